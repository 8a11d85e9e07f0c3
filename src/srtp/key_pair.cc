// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/key_pair.hh"

#include <quorix/util.hh>

#include "crypto.hh"

namespace quorix {

// Wipes exchanged master keys and maps each protection profile to the stream flags, key size and
// salt size that base_srtp::init() checks and applies.
void srtp_key_pair::clear()
{
    crypto::cleanse(send_key, sizeof(send_key));
    crypto::cleanse(send_salt, sizeof(send_salt));
    crypto::cleanse(receive_key, sizeof(receive_key));
    crypto::cleanse(receive_salt, sizeof(receive_salt));
    // Zero matches no profile's size, so init() refuses a cleared pair.
    key_len = 0;
    salt_len = 0;
}

int srtp_profile_flags(srtp_profile profile)
{
    switch (profile) {
    case srtp_profile::aead_aes_128_gcm:
        return RCE_SRTP_AES_GCM;
    case srtp_profile::aead_aes_256_gcm:
        return RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_256;
    case srtp_profile::aes128_cm_sha1_80:
        break;
    }
    // Without this flag, counter mode would derive a 16-byte authentication key.
    return RCE_SRTP_AUTH_KEY_160;
}

size_t srtp_profile_key_size(srtp_profile profile)
{
    return profile == srtp_profile::aead_aes_256_gcm ? 32 : 16;
}

size_t srtp_profile_salt_size(srtp_profile profile)
{
    return profile == srtp_profile::aes128_cm_sha1_80 ? 14 : 12;
}

} // namespace quorix
