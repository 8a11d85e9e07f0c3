// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <string>

namespace quorix {
namespace hostname {

// Both return "" (and log the reason) when the system cannot tell.
std::string get_hostname();
std::string get_username();

} // namespace hostname
} // namespace quorix
