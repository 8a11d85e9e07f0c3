// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// SRTP options shared by the interop helpers: a profile name of the peers' (libsrtp, GStreamer,
// SDES) and the master key followed by the master salt (14 bytes, 12 for AES-GCM) in hex.

#include <quorix/util.hh>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace qx_interop {

// Enable flags of a profile; -1 for an unknown name. The interoperable profiles authenticate with
// RFC 3711's 160-bit key; without authentication the key length does not matter.
inline int srtp_flags(const std::string &profile)
{
    const int user = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
    const int auth = RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160;
    if (profile == "aes128-null")
        return user;
    if (profile == "aes128-sha1-80")
        return user | auth;
    if (profile == "null-sha1-80")
        return user | auth | RCE_SRTP_NULL_CIPHER;
    if (profile == "aes192-sha1-80")
        return user | auth | RCE_SRTP_KEYSIZE_192;
    if (profile == "aes256-sha1-80")
        return user | auth | RCE_SRTP_KEYSIZE_256;
    if (profile == "aes128-gcm")
        return user | RCE_SRTP_AES_GCM;
    if (profile == "aes256-gcm")
        return user | RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_256;
    return -1;
}

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Key and salt of the hex string for a stream of these flags; false when the length does not fit.
inline bool split_key(const std::string &hex, int flags, std::vector<uint8_t> &key, std::vector<uint8_t> &salt)
{
    size_t n = (flags & RCE_SRTP_KEYSIZE_192) ? 24 : (flags & RCE_SRTP_KEYSIZE_256) ? 32 : 16;
    size_t salt_size = (flags & RCE_SRTP_AES_GCM) ? 12 : 14;
    std::vector<uint8_t> all = from_hex(hex);
    if (all.size() != n + salt_size)
        return false;
    key.assign(all.begin(), all.begin() + static_cast<long>(n));
    salt.assign(all.begin() + static_cast<long>(n), all.end());
    return true;
}

} // namespace qx_interop
