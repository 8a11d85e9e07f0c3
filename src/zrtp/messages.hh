// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The ZRTP messages this system sends (RFC 6189 section 5), each built whole by its constructor
// from the session state, and the parsers that store a received one into that state. Parsers are
// only given packets that passed the receive checks (receiver.hh), so their sizes are exact.

#include "zrtp/defines.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

class datagram_sender;

namespace zrtp_msg {

class zrtp_message {
public:
    zrtp_message() = default;
    virtual ~zrtp_message();

    zrtp_message(const zrtp_message &) = delete;
    zrtp_message &operator=(const zrtp_message &) = delete;

    rtp_error_t send_msg(const std::shared_ptr<datagram_sender> &sender, sockaddr_in &addr, sockaddr_in6 &addr6);

    const uint8_t *data() const { return reinterpret_cast<const uint8_t *>(frame_); }
    size_t size() const { return len_; }

    static size_t header_length_to_packet(uint16_t len);
    static uint16_t packet_to_header_len(size_t size);

protected:
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(frame_); }
    void allocate_frame(size_t size);
    void set_zrtp_start_base(uint8_t *msg, uint64_t type);
    void set_zrtp_start(uint8_t *msg, zrtp_session &session, uint64_t type);
    // First 8 bytes of HMAC-SHA-256 under a 32-byte key over the packet's first `coverage` bytes.
    static void write_mac(uint8_t *msg, size_t mac_offset, const uint8_t *key, size_t coverage);
    // CRC-32C of everything before the last 4 bytes, stored little-endian in them.
    void write_crc();

    frame::zrtp_frame *frame_ = nullptr;
    size_t len_ = 0;
};

// First 8 bytes of HMAC-SHA-256 over `data`, as the little-endian number the MAC fields hold.
uint64_t truncated_mac(const uint8_t *key, size_t key_size, const uint8_t *data, size_t len);

class hello : public zrtp_message {
public:
    explicit hello(zrtp_session &session);
    static rtp_error_t parse_msg(const uint8_t *packet, size_t size, zrtp_session &session);
};

class hello_ack : public zrtp_message {
public:
    explicit hello_ack(zrtp_session &session);
};

class commit : public zrtp_message {
public:
    explicit commit(zrtp_session &session);
    static rtp_error_t parse_msg(const uint8_t *packet, size_t size, zrtp_session &session);
};

class dh_key_exchange : public zrtp_message {
public:
    dh_key_exchange(zrtp_session &session, int part);
    static rtp_error_t parse_msg(const uint8_t *packet, size_t size, zrtp_session &session);
};

class confirm : public zrtp_message {
public:
    confirm(zrtp_session &session, int part);
    // RTP_INVALID_VALUE, and nothing stored, when the MAC over the ciphertext does not verify.
    static rtp_error_t parse_msg(const uint8_t *packet, size_t size, zrtp_session &session);
};

// Role resolution of two Commits (RFC 6189 section 4.2) from the own and the peer's hvi.
bool are_we_initiator(const uint8_t *o_hvi, const uint8_t *r_hvi, bool multistream);

class confack : public zrtp_message {
public:
    explicit confack(zrtp_session &session);
};

} // namespace zrtp_msg
} // namespace quorix
