// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/messages.hh"

#include "crypto.hh"
#include "debug.hh"

#include <cstring>
#include <stdexcept>

namespace quorix {
namespace zrtp_msg {

namespace {

constexpr size_t HASH_OFFSET = 24;
constexpr size_t ZID_OFFSET = 56;
constexpr size_t HASH_ALGO_OFFSET = 68;
constexpr size_t CIPHER_ALGO_OFFSET = 72;
constexpr size_t AUTH_TAG_OFFSET = 76;
constexpr size_t KEY_AGREEMENT_OFFSET = 80;
constexpr size_t SAS_TYPE_OFFSET = 84;
constexpr size_t HVI_OFFSET = 88;
constexpr size_t MAC_OFFSET = 120;

} // namespace

/* Commit (RFC 6189 section 5.4), 132 bytes, length field 29 in both modes:
 *
 *   0  start, type "Commit  "
 *  24  H2 (32)
 *  56  ZID (12)
 *  68  "S256" | 72 "AES1" | 76 "HS32" | 80 "DH3k" or "Mult" | 84 "B32 "
 *  88  hvi (32); multistream: a 16-byte nonce and 16 zero bytes
 * 120  MAC (8): HMAC-SHA-256 under H1 over bytes 0..119
 * 128  CRC
 */
commit::commit(zrtp_session &session)
{
    LOG_DEBUG("Create ZRTP Commit message!");
    allocate_frame(ZRTP_COMMIT_SIZE);
    uint8_t *msg = bytes();
    set_zrtp_start(msg, session, ZRTP_FT_COMMIT);

    if (session.key_agreement_type == MULT) {
        std::memset(session.hash_ctx.o_hvi, 0, sizeof(session.hash_ctx.o_hvi));
        if (crypto::random::generate_random(session.hash_ctx.o_hvi, ZRTP_MSM_NONCE_SIZE) != RTP_OK)
            throw std::runtime_error("no random bytes for the multistream nonce");
    }

    std::memcpy(msg + HASH_OFFSET, session.hash_ctx.o_hash[2], ZRTP_HASH_SIZE);
    std::memcpy(msg + ZID_OFFSET, session.o_zid, ZRTP_ZID_SIZE);
    write_u32_le(msg + HASH_ALGO_OFFSET, session.hash_algo);
    write_u32_le(msg + CIPHER_ALGO_OFFSET, session.cipher_algo);
    write_u32_le(msg + AUTH_TAG_OFFSET, session.auth_tag_type);
    write_u32_le(msg + KEY_AGREEMENT_OFFSET, session.key_agreement_type);
    write_u32_le(msg + SAS_TYPE_OFFSET, session.sas_type);
    std::memcpy(msg + HVI_OFFSET, session.hash_ctx.o_hvi, ZRTP_HASH_SIZE);
    write_mac(msg, MAC_OFFSET, session.hash_ctx.o_hash[1], len_ - ZRTP_HEADER_SIZE);
    write_crc();
    session.l_msg.commit.store(msg, len_);
}

// RFC 6189 section 4.2: the larger hvi (or nonce) keeps the initiator role; compared from the
// last byte down, as this system's peers do.
bool are_we_initiator(const uint8_t *o_hvi, const uint8_t *r_hvi, bool multistream)
{
    for (int i = multistream ? 15 : 31; i >= 0; --i) {
        if (o_hvi[i] != r_hvi[i])
            return o_hvi[i] > r_hvi[i];
    }
    return true;
}

rtp_error_t commit::parse_msg(const uint8_t *packet, size_t size, zrtp_session &session)
{
    if (size < ZRTP_COMMIT_SIZE)
        return RTP_INVALID_VALUE;

    session.hash_algo = read_u32_le(packet + HASH_ALGO_OFFSET);
    session.cipher_algo = read_u32_le(packet + CIPHER_ALGO_OFFSET);
    session.auth_tag_type = read_u32_le(packet + AUTH_TAG_OFFSET);
    session.key_agreement_type = read_u32_le(packet + KEY_AGREEMENT_OFFSET);
    session.sas_type = read_u32_le(packet + SAS_TYPE_OFFSET);

    size_t hvi_size = session.key_agreement_type == MULT ? ZRTP_MSM_NONCE_SIZE : ZRTP_HASH_SIZE;
    std::memset(session.hash_ctx.r_hvi, 0, sizeof(session.hash_ctx.r_hvi));
    std::memcpy(session.hash_ctx.r_hvi, packet + HVI_OFFSET, hvi_size);
    session.hash_ctx.r_mac[2] = read_u64_le(packet + MAC_OFFSET);
    std::memcpy(session.hash_ctx.r_hash[2], packet + HASH_OFFSET, ZRTP_HASH_SIZE);
    session.r_msg.commit.store(packet, size);
    return RTP_OK;
}

} // namespace zrtp_msg
} // namespace quorix
