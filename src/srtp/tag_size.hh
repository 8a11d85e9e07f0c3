// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Bytes that SRTP and SRTCP add to a packet, by the stream's flags: the sizes the packet builders
// reserve before the protection fills them.

#include <quorix/util.hh>

#include <cstddef>

namespace quorix {

// AES-GCM (RFC 7714) tags are 16 bytes; HMAC-SHA-1 tags are truncated to 10 (RFC 3711).
inline size_t srtp_tag_size(int rce_flags)
{
    return ((rce_flags & RCE_SRTP) && (rce_flags & RCE_SRTP_AES_GCM)) ? 16 : 10;
}

// The tag and the word of E flag and SRTCP index behind a protected compound.
inline size_t srtcp_trailer_size(int rce_flags)
{
    return 4 + srtp_tag_size(rce_flags);
}

} // namespace quorix
