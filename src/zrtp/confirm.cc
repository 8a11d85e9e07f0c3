// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/messages.hh"

#include "crypto.hh"
#include "debug.hh"

#include <cstring>
#include <stdexcept>

namespace quorix {
namespace zrtp_msg {

namespace {

constexpr size_t CONFIRM_MAC_OFFSET = 24;
constexpr size_t IV_OFFSET = 32;
constexpr size_t IV_SIZE = 16;
constexpr size_t ENCRYPTED_OFFSET = 48;
constexpr size_t ENCRYPTED_SIZE = 40; // H0, flags word, cache expiration
constexpr size_t ZRTP_KEY_SIZE = 16;

} // namespace

/* Confirm1 / Confirm2 (RFC 6189 section 5.7), 92 bytes:
 *
 *   0  start, type "Confirm1" (responder) or "Confirm2" (initiator)
 *  24  confirm MAC (8): HMAC-SHA-256 under the sender's HMAC key over the ciphertext 48..87
 *  32  CFB IV (16, random)
 *  48  H0 (32)            \
 *  80  flags word, zero    > AES-128-CFB under the sender's ZRTP key
 *  84  cache expiry, zero /
 *  88  CRC
 */
confirm::confirm(zrtp_session &session, int part)
{
    LOG_DEBUG("Create ZRTP Confirm%d message!", part);
    allocate_frame(ZRTP_CONFIRM_SIZE);
    uint8_t *msg = bytes();
    set_zrtp_start(msg, session, part == 1 ? ZRTP_FT_CONFIRM1 : ZRTP_FT_CONFIRM2);

    const zrtp_key_ctx &keys = session.key_ctx;
    const uint8_t *zrtp_key = part == 1 ? keys.zrtp_keyr : keys.zrtp_keyi;
    const uint8_t *hmac_key = part == 1 ? keys.hmac_keyr : keys.hmac_keyi;

    if (crypto::random::generate_random(msg + IV_OFFSET, IV_SIZE) != RTP_OK)
        throw std::runtime_error("no random bytes for the Confirm IV");
    std::memcpy(msg + ENCRYPTED_OFFSET, session.hash_ctx.o_hash[0], ZRTP_HASH_SIZE);
    crypto::aes::cfb cipher(zrtp_key, ZRTP_KEY_SIZE, msg + IV_OFFSET);
    if (cipher.encrypt(msg + ENCRYPTED_OFFSET, msg + ENCRYPTED_OFFSET, ENCRYPTED_SIZE) != RTP_OK)
        throw std::runtime_error("Confirm encryption failed");

    write_u64_le(msg + CONFIRM_MAC_OFFSET,
                 truncated_mac(hmac_key, ZRTP_HASH_SIZE, msg + ENCRYPTED_OFFSET, ENCRYPTED_SIZE));
    write_crc();
}

rtp_error_t confirm::parse_msg(const uint8_t *packet, size_t size, zrtp_session &session)
{
    if (size < ZRTP_CONFIRM_SIZE)
        return RTP_INVALID_VALUE;

    bool from_responder = read_u64_le(packet + 16) == ZRTP_FT_CONFIRM1;
    const zrtp_key_ctx &keys = session.key_ctx;
    const uint8_t *zrtp_key = from_responder ? keys.zrtp_keyr : keys.zrtp_keyi;
    const uint8_t *hmac_key = from_responder ? keys.hmac_keyr : keys.hmac_keyi;

    uint64_t mac = truncated_mac(hmac_key, ZRTP_HASH_SIZE, packet + ENCRYPTED_OFFSET, ENCRYPTED_SIZE);
    uint64_t cmac = read_u64_le(packet + CONFIRM_MAC_OFFSET);
    if (mac != cmac) {
        // Truncated to 32 bits: the log shows that they differ, not the values themselves.
        LOG_INFO_LIMITED("mac %u, cmac %u", static_cast<uint32_t>(mac), static_cast<uint32_t>(cmac));
        return RTP_INVALID_VALUE;
    }

    uint8_t plain[ENCRYPTED_SIZE];
    crypto::aes::cfb cipher(zrtp_key, ZRTP_KEY_SIZE, packet + IV_OFFSET);
    if (cipher.decrypt(plain, packet + ENCRYPTED_OFFSET, ENCRYPTED_SIZE) != RTP_OK) {
        explicit_bzero(plain, sizeof(plain));
        return RTP_INVALID_VALUE;
    }
    std::memcpy(session.hash_ctx.r_hash[0], plain, ZRTP_HASH_SIZE);
    session.hash_ctx.r_mac[0] = 0;
    explicit_bzero(plain, sizeof(plain));
    return RTP_OK;
}

} // namespace zrtp_msg
} // namespace quorix
