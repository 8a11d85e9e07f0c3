// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Key pictures of received H.26x NAL units, for the playout buffer's dependency enforcement. A
// received unit may begin with a start code; no NAL unit header of these formats reads 00 00, so
// one in front is told apart.

#include "playout/playout_buffer.hh"

#include <quorix/util.hh>

namespace quorix {
namespace playout {

// The test for the format, or null for a format without key pictures.
key_test key_test_for(rtp_format_t fmt);

} // namespace playout
} // namespace quorix
