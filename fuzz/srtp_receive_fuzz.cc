// SPDX-License-Identifier: BSD-2-Clause
// SRTP and SRTCP reception: received datagrams checked and unprotected by keyed contexts, and a
// protect/unprotect invariant on the same bytes.
//
// Input: byte 0 selects the flags (bit 0 RTP authentication, bit 1 null cipher, bit 2 replay
// protection, bit 3 256-bit keys, bit 4 the 160-bit authentication key, bit 5 AES-GCM, which drops
// the null cipher); then datagrams, each behind a
// 16-bit big-endian length. Each datagram goes (1) as received through the RTP parser and the SRTP
// receive handler, (2) as an RTCP compound through SRTCP verification, and (3) when it parses as RTP,
// is protected by the sender, must be accepted by the receiver and give back its payload, and with
// authentication must be refused once one byte of it is changed.

#include "fuzz_util.hh"
#include "srtp/srtcp.hh"
#include "srtp/srtp.hh"

#include <vector>

namespace {

int flags_of(uint8_t b)
{
    int f = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
    if (b & 1)
        f |= RCE_SRTP_AUTHENTICATE_RTP;
    if (b & 2)
        f |= RCE_SRTP_NULL_CIPHER | RCE_SRTP_AUTHENTICATE_RTP;
    if (b & 4)
        f |= RCE_SRTP_REPLAY_PROTECTION | RCE_SRTP_AUTHENTICATE_RTP;
    if (b & 8)
        f |= RCE_SRTP_KEYSIZE_256;
    if (b & 16)
        f |= RCE_SRTP_AUTH_KEY_160;
    if (b & 32)
        f = (f & ~RCE_SRTP_NULL_CIPHER) | RCE_SRTP_AES_GCM | RCE_SRTP_AUTHENTICATE_RTP;
    return f;
}

template <typename Context> void key(Context &c, int type, int flags)
{
    uint8_t k[32], s[14];
    for (int i = 0; i < 32; ++i)
        k[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int i = 0; i < 14; ++i)
        s[i] = static_cast<uint8_t>(i * 5 + 3);
    c.init(type, flags, k, k, s, s);
}

// Result of the receive chain for one datagram; the payload when it was accepted.
rtp_error_t unprotect(quorix::rtp &parser, quorix::srtp &rx, int flags, quorix_fuzz::datagram &d,
                      std::vector<uint8_t> *payload)
{
    quorix::packet_record rec;
    quorix::frame::rtp_frame *f = nullptr;
    rtp_error_t ret = parser.packet_handler(&rec, flags, d.data.get(), d.size, &f);
    if (ret != RTP_PKT_MODIFIED || !f)
        return RTP_GENERIC_ERROR;
    ret = quorix::srtp::recv_packet_handler(&rx, flags, d.data.get(), d.size, &f);
    if (ret >= 0 && f->payload_len > d.size)
        __builtin_trap();
    if (ret >= 0 && payload)
        payload->assign(f->payload, f->payload + f->payload_len);
    return ret;
}

quorix_fuzz::datagram copy_of(const std::vector<uint8_t> &bytes)
{
    quorix_fuzz::datagram d;
    d.size = bytes.size();
    d.data.reset(new uint8_t[d.size ? d.size : 1]);
    if (d.size)
        std::memcpy(d.data.get(), bytes.data(), d.size);
    return d;
}

// Protects a datagram's RTP payload (the sender sees header and payload in separate buffers) and
// checks that the receiver restores it. Sequence numbers are the sender's own: consecutive from the
// first one, as a real sender's are.
void round_trip(quorix::rtp &parser, quorix::srtp &tx, quorix::srtp &rx, int flags, const quorix_fuzz::datagram &d,
                int &next_seq)
{
    if (d.size < 12 || (d.data[0] >> 6) != 2 || (d.data[0] & 0x3F) != 0)
        return; // no padding, CSRCs or extension: the sender never writes them
    bool auth = flags & RCE_SRTP_AUTHENTICATE_RTP;
    std::vector<uint8_t> header(d.data.get(), d.data.get() + 12), payload(d.data.get() + 12, d.data.get() + d.size);
    if (next_seq < 0)
        next_seq = header[2] << 8 | header[3];
    header[2] = static_cast<uint8_t>(next_seq >> 8);
    header[3] = static_cast<uint8_t>(next_seq);
    next_seq = (next_seq + 1) & 0xFFFF;
    std::vector<uint8_t> sent = payload, tag(quorix::srtp_tag_size(flags));
    quorix::buf_vec buffers{{12, header.data()}, {sent.size(), sent.data()}};
    if (auth)
        buffers.emplace_back(tag.size(), tag.data());
    if (quorix::srtp::send_packet_handler(&tx, buffers) != RTP_OK)
        __builtin_trap();
    std::vector<uint8_t> wire = header;
    wire.insert(wire.end(), sent.begin(), sent.end());
    if (auth)
        wire.insert(wire.end(), tag.begin(), tag.end());

    if (auth) {
        std::vector<uint8_t> changed = wire;
        changed[(d.data[1] * 31u + d.size) % changed.size()] ^= 0x04;
        quorix_fuzz::datagram bad = copy_of(changed);
        if (unprotect(parser, rx, flags, bad, nullptr) >= 0)
            __builtin_trap();
    }
    quorix_fuzz::datagram good = copy_of(wire);
    std::vector<uint8_t> got;
    rtp_error_t ret = unprotect(parser, rx, flags, good, &got);
    // A replayed payload (the same tag) may be refused; anything accepted must be the original.
    if (ret >= 0 && got != payload)
        __builtin_trap();
    if (ret < 0 && !(flags & RCE_SRTP_REPLAY_PROTECTION))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    const int flags = flags_of(data[0]);
    quorix::rtp parser(RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false);
    quorix::srtp rx(flags), tx(flags), loop_rx(flags);
    quorix::srtcp rtcp_rx;
    key(rx, quorix::SRTP, flags);
    key(tx, quorix::SRTP, flags);
    key(loop_rx, quorix::SRTP, flags);
    key(rtcp_rx, quorix::SRTCP, flags);

    int next_seq = -1;
    for (auto &d : quorix_fuzz::split_datagrams(data + 1, size - 1)) {
        unprotect(parser, rx, flags, d, nullptr);
        uint32_t ssrc =
            d.size >= 8 ? (uint32_t(d.data[4]) << 24 | uint32_t(d.data[5]) << 16 | uint32_t(d.data[6]) << 8 | d.data[7])
                        : 0;
        quorix_fuzz::datagram rtcp = copy_of(std::vector<uint8_t>(d.data.get(), d.data.get() + d.size));
        (void)rtcp_rx.handle_rtcp_decryption(flags, ssrc, rtcp.data.get(), rtcp.size);
        round_trip(parser, tx, loop_rx, flags, d, next_seq);
    }
    return 0;
}
