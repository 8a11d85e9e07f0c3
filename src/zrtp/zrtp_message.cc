// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/messages.hh"

#include "crypto.hh"
#include "datagram_sender.hh"
#include "debug.hh"

#include <cstring>
#include <new>

namespace quorix {
namespace zrtp_msg {

/* Common start of every message (RFC 6189 section 5.1, this system's byte orders):
 *
 *  0      2      4             8             12     14     16                     24
 *  +------+------+-------------+-------------+------+------+----------------------+
 *  | 0x00 | seq  | "ZRTP"      | SSRC        | 0x5a | len  | type block (8 chars) |
 *  | 0x00 | (LE) | (BE magic)  | (BE)        | 0x50 | (LE) |                      |
 *  +------+------+-------------+-------------+------+------+----------------------+
 *
 * len = (packet size - 12) / 4 - 1 words; the packet ends with a little-endian CRC-32C.
 */

zrtp_message::~zrtp_message()
{
    if (frame_)
        frame::dealloc_frame(frame_);
}

void zrtp_message::allocate_frame(size_t size)
{
    frame_ = frame::alloc_zrtp_frame(size);
    if (!frame_)
        throw std::bad_alloc();
    len_ = size;
}

size_t zrtp_message::header_length_to_packet(uint16_t len)
{
    return static_cast<size_t>(len) * 4 + 16;
}

uint16_t zrtp_message::packet_to_header_len(size_t size)
{
    if (size % 4 != 0) {
        log_platform_error("ZRTP message length is not divisible by 32-bit word");
        return 0;
    }
    return static_cast<uint16_t>((size - ZRTP_HEADER_SIZE) / 4 - 1);
}

void zrtp_message::set_zrtp_start_base(uint8_t *msg, uint64_t type)
{
    msg[0] = 0;
    msg[1] = 0;
    write_u32_be(msg + 4, ZRTP_MAGIC);
    write_u16_le(msg + 12, ZRTP_PREAMBLE);
    uint16_t length = packet_to_header_len(len_);
    write_u16_le(msg + 14, length);
    write_u64_le(msg + 16, type);
    LOG_DEBUG("Constructed ZRTP header. Size: %lu, Length-field: %u", static_cast<unsigned long>(len_),
              static_cast<unsigned>(length));
}

void zrtp_message::set_zrtp_start(uint8_t *msg, zrtp_session &session, uint64_t type)
{
    set_zrtp_start_base(msg, type);
    write_u32_be(msg + 8, session.ssrc);
    write_u16_le(msg + 2, session.seq++);
}

uint64_t truncated_mac(const uint8_t *key, size_t key_size, const uint8_t *data, size_t len)
{
    uint8_t full[32];
    crypto::hmac::sha256 mac(key, key_size);
    mac.update(data, len);
    mac.final(full);
    return read_u64_le(full);
}

void zrtp_message::write_mac(uint8_t *msg, size_t mac_offset, const uint8_t *key, size_t coverage)
{
    write_u64_le(msg + mac_offset, truncated_mac(key, ZRTP_HASH_SIZE, msg, coverage));
}

void zrtp_message::write_crc()
{
    uint8_t *msg = bytes();
    write_u32_le(msg + len_ - ZRTP_CRC_SIZE, crypto::crc32::calculate_crc32(msg, len_ - ZRTP_CRC_SIZE));
}

rtp_error_t zrtp_message::send_msg(const std::shared_ptr<datagram_sender> &sender, sockaddr_in &addr,
                                   sockaddr_in6 &addr6)
{
    if (!sender)
        return RTP_INVALID_VALUE;
    rtp_error_t ret = sender->sendto(addr, addr6, bytes(), len_, 0);
    if (ret != RTP_OK)
        log_platform_error("Failed to send ZRTP message");
    return ret;
}

/* HelloACK and Conf2ACK: the common start and the CRC, nothing else (28 bytes). */

hello_ack::hello_ack(zrtp_session &session)
{
    LOG_DEBUG("Constructing ZRTP Hello ACK");
    allocate_frame(ZRTP_HELLO_ACK_SIZE);
    // HelloACK does not take a sequence number of its own.
    set_zrtp_start_base(bytes(), ZRTP_FT_HELLO_ACK);
    write_u32_be(bytes() + 8, session.ssrc);
    write_crc();
}

confack::confack(zrtp_session &session)
{
    LOG_DEBUG("Create ZRTP Conf2ACK message!");
    allocate_frame(ZRTP_CONFACK_SIZE);
    set_zrtp_start(bytes(), session, ZRTP_FT_CONF2_ACK);
    write_crc();
}

} // namespace zrtp_msg
} // namespace quorix
