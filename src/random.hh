// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <cstdint>

namespace quorix {
namespace random {

// Process-wide source for SSRCs, initial sequence numbers and timestamp bases; never returns 0.
// Safe to call from several threads.
uint32_t generate_32();

} // namespace random
} // namespace quorix
