// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/messages.hh"

#include "debug.hh"

#include <cstring>

namespace quorix {
namespace zrtp_msg {

namespace {

constexpr size_t VERSION_OFFSET = 24;
constexpr size_t CLIENT_OFFSET = 28;
constexpr size_t HASH_OFFSET = 44;
constexpr size_t ZID_OFFSET = 76;
constexpr size_t MAC_OFFSET = 92;
const char VERSION_TEXT[4] = {'1', '.', '1', '0'};
const char CLIENT_ID[16] = {'Q', 'u', 'o', 'r', 'i', 'x', ',', 'Q', 'R', 'X', ',', 'H', 'A', 'L', 'M', ' '};

} // namespace

/* Hello (RFC 6189 section 5.2), 104 bytes:
 *
 *   0  start, type "Hello   "
 *  24  version "1.10"
 *  28  client id "Quorix,QRX,HALM "
 *  44  H3 (32)
 *  76  ZID (12)
 *  88  flags and algorithm counts: all zero, so no algorithm lists follow
 *  92  MAC (8): HMAC-SHA-256 under H2 over bytes 0..80 only
 * 100  CRC
 */
hello::hello(zrtp_session &session)
{
    LOG_DEBUG("Constructing ZRTP Hello");
    allocate_frame(ZRTP_HELLO_SIZE);
    uint8_t *msg = bytes();
    set_zrtp_start(msg, session, ZRTP_FT_HELLO);
    std::memcpy(msg + VERSION_OFFSET, VERSION_TEXT, sizeof(VERSION_TEXT));
    std::memcpy(msg + CLIENT_OFFSET, CLIENT_ID, sizeof(CLIENT_ID));
    std::memcpy(msg + HASH_OFFSET, session.hash_ctx.o_hash[3], ZRTP_HASH_SIZE);
    std::memcpy(msg + ZID_OFFSET, session.o_zid, ZRTP_ZID_SIZE);
    write_mac(msg, MAC_OFFSET, session.hash_ctx.o_hash[2], ZRTP_HELLO_MAC_COVERAGE);
    write_crc();
    session.l_msg.hello.store(msg, len_);
}

rtp_error_t hello::parse_msg(const uint8_t *packet, size_t size, zrtp_session &session)
{
    if (size < ZRTP_HELLO_SIZE)
        return RTP_INVALID_VALUE;

    if (std::memcmp(packet + VERSION_OFFSET, VERSION_TEXT, sizeof(VERSION_TEXT)) == 0) {
        session.capabilities.version = ZRTP_VERSION;
    } else {
        LOG_ERROR_LIMITED("Invalid ZRTP version!");
        session.capabilities.version = 0;
    }

    // Algorithm lists are never sent, so the peer offers the mandatory set only.
    session.capabilities.hash_algos[0] = S256;
    session.capabilities.cipher_algos[0] = AES1;
    session.capabilities.auth_tags[0] = HS32;
    session.capabilities.auth_tags[1] = HS80;
    session.capabilities.key_agreements[0] = DH3k;
    session.capabilities.sas_types[0] = B32;

    session.hash_ctx.r_mac[3] = read_u64_le(packet + MAC_OFFSET);
    std::memcpy(session.hash_ctx.r_hash[3], packet + HASH_OFFSET, ZRTP_HASH_SIZE);
    std::memcpy(session.r_zid, packet + ZID_OFFSET, ZRTP_ZID_SIZE);
    session.r_msg.hello.store(packet, size);
    return RTP_OK;
}

} // namespace zrtp_msg
} // namespace quorix
