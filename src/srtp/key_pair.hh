// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Master keys of a keying exchange that gives each direction its own key and salt (DTLS-SRTP), with
// the protection profile that decides cipher, key and salt sizes.

#include <cstddef>
#include <cstdint>

namespace quorix {

enum class srtp_profile { aes128_cm_sha1_80, aead_aes_128_gcm, aead_aes_256_gcm };

struct srtp_key_pair {
    srtp_profile profile = srtp_profile::aes128_cm_sha1_80;
    size_t key_len = 0;
    size_t salt_len = 0;
    uint8_t send_key[32] = {};
    uint8_t send_salt[14] = {};
    uint8_t receive_key[32] = {};
    uint8_t receive_salt[14] = {};

    srtp_key_pair() = default;
    srtp_key_pair(const srtp_key_pair &) = delete;
    srtp_key_pair &operator=(const srtp_key_pair &) = delete;
    ~srtp_key_pair() { clear(); }
    void clear();
};

// The stream flags that select the profile's transform: AES-GCM and its key size, and RFC 3711's
// 160-bit authentication key for counter mode.
int srtp_profile_flags(srtp_profile profile);
size_t srtp_profile_key_size(srtp_profile profile);
size_t srtp_profile_salt_size(srtp_profile profile);

} // namespace quorix
