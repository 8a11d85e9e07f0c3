// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/messages.hh"

#include "debug.hh"

#include <cstring>

namespace quorix {
namespace zrtp_msg {

namespace {

constexpr size_t HASH_OFFSET = 24;
constexpr size_t RS1_ID_OFFSET = 56;
constexpr size_t RS2_ID_OFFSET = 64;
constexpr size_t AUX_ID_OFFSET = 72;
constexpr size_t PBX_ID_OFFSET = 80;
constexpr size_t PK_OFFSET = 88;
constexpr size_t MAC_OFFSET = 472;
constexpr size_t LABEL_SIZE = 9;

} // namespace

/* DHPart1 / DHPart2 (RFC 6189 sections 5.5, 5.6), 484 bytes:
 *
 *   0  start, type "DHPart1 " (responder) or "DHPart2 " (initiator)
 *  24  H1 (32)
 *  56  rs1ID | 64 rs2ID | 72 auxsecretID | 80 pbxsecretID (8 each)
 *  88  DH3k public value (384, big-endian)
 * 472  MAC (8): HMAC-SHA-256 under H0 over bytes 0..471
 * 480  CRC
 *
 * The secret IDs are HMACs of the sender's role label ("Responder"/"Initiator", 9 bytes), except
 * the auxiliary one, which is over the sender's H3.
 */
dh_key_exchange::dh_key_exchange(zrtp_session &session, int part)
{
    LOG_DEBUG("Create ZRTP DHPart%d message", part);
    allocate_frame(ZRTP_DH_SIZE);
    uint8_t *msg = bytes();
    set_zrtp_start(msg, session, part == 1 ? ZRTP_FT_DH_PART1 : ZRTP_FT_DH_PART2);

    const uint8_t *label = reinterpret_cast<const uint8_t *>(part == 1 ? "Responder" : "Initiator");
    zrtp_secrets &s = session.secrets;
    write_u64_le(msg + RS1_ID_OFFSET, truncated_mac(s.rs1, sizeof(s.rs1), label, LABEL_SIZE));
    write_u64_le(msg + RS2_ID_OFFSET, truncated_mac(s.rs2, sizeof(s.rs2), label, LABEL_SIZE));
    write_u64_le(msg + AUX_ID_OFFSET,
                 truncated_mac(s.raux, sizeof(s.raux), session.hash_ctx.o_hash[3], ZRTP_HASH_SIZE));
    write_u64_le(msg + PBX_ID_OFFSET, truncated_mac(s.rpbx, sizeof(s.rpbx), label, LABEL_SIZE));

    std::memcpy(msg + HASH_OFFSET, session.hash_ctx.o_hash[1], ZRTP_HASH_SIZE);
    std::memcpy(msg + PK_OFFSET, session.dh_ctx.public_key, ZRTP_DH_PK_SIZE);
    write_mac(msg, MAC_OFFSET, session.hash_ctx.o_hash[0], len_ - ZRTP_HEADER_SIZE);
    write_crc();
    session.l_msg.dh.store(msg, len_);
}

rtp_error_t dh_key_exchange::parse_msg(const uint8_t *packet, size_t size, zrtp_session &session)
{
    if (size < ZRTP_DH_SIZE)
        return RTP_INVALID_VALUE;

    LOG_DEBUG_LIMITED("Parsing DHPart1/DHPart2 message...");
    std::memcpy(session.dh_ctx.remote_public, packet + PK_OFFSET, ZRTP_DH_PK_SIZE);
    // No retained secrets are kept between runs, so the secret IDs match nothing.
    session.secrets.s1 = nullptr;
    session.secrets.s2 = nullptr;
    session.secrets.s3 = nullptr;
    session.hash_ctx.r_mac[1] = read_u64_le(packet + MAC_OFFSET);
    std::memcpy(session.hash_ctx.r_hash[1], packet + HASH_OFFSET, ZRTP_HASH_SIZE);
    session.r_msg.dh.store(packet, size);
    return RTP_OK;
}

} // namespace zrtp_msg
} // namespace quorix
