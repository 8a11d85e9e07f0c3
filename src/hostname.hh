// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include <quorix/util.hh>

#include <string>

namespace quorix {
namespace hostname {

// Both return "" (and log the reason) when the system cannot tell.
std::string get_hostname();
// The login name, else the name of the effective user; "" (and one error line) when neither is known.
std::string get_username();

// AF_INET or AF_INET6 for a numeric address, 0 for anything else.
int numeric_family(const std::string &address);

// A numeric address, or a host name resolved to its first address of family (AF_INET, AF_INET6, or
// AF_UNSPEC for either) in numeric form. Text that only looks numeric (digits and dots, or a colon)
// is left as it is, for the caller's own check. RTP_INVALID_VALUE, with one error line, when the
// name has no such address.
rtp_error_t to_numeric(const std::string &address, int family, std::string &numeric);

} // namespace hostname
} // namespace quorix
