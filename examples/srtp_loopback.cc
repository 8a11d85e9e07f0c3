// SPDX-License-Identifier: BSD-2-Clause
// SRTP with keys the application gives: a sender and a receiver on this machine share a master key
// and salt (here fresh random bytes; in practice agreed out of band, e.g. through an SDP a=crypto line
// over a protected channel). Nothing is sent until the keys are in place, and a frame is only
// delivered when its authentication tag verifies.
// Usage: quorix_srtp_loopback [send port] [receive port]
#include <quorix/quorix.hh>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    uint16_t send_port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8888);
    uint16_t receive_port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8890);

    quorix::context ctx;
    if (!ctx.crypto_enabled()) {
        std::fprintf(stderr, "this build of quorix has no SRTP (QUORIX_CRYPTO=OFF)\n");
        return 1;
    }
    // 16-byte AES-128 master key and 14-byte salt; RFC 3711's parameters (160-bit HMAC-SHA1 keys,
    // 80-bit tags), as libsrtp, GStreamer and FFmpeg use them.
    std::random_device random;
    std::vector<uint8_t> key(16), salt(14);
    for (auto *v : {&key, &salt})
        for (auto &b : *v)
            b = static_cast<uint8_t>(random());
    const int srtp = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160;

    // The receiving side stands for another program: a context and session of its own.
    quorix::context peer;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    quorix::session *ps = peer.create_session("127.0.0.1", "127.0.0.1");
    quorix::media_stream *rx =
        ps ? ps->create_stream(receive_port, 0, RTP_FORMAT_H265, srtp | RCE_RECEIVE_ONLY) : nullptr;
    quorix::media_stream *tx =
        s && rx ? s->create_stream(send_port, receive_port, RTP_FORMAT_H265, srtp | RCE_SEND_ONLY) : nullptr;
    // Each stream starts once it has its keys.
    rtp_error_t ret = tx ? rx->add_srtp_ctx(key.data(), salt.data()) : rtp_errno;
    if (ret == RTP_OK)
        ret = tx->add_srtp_ctx(key.data(), salt.data());
    if (ret != RTP_OK) {
        std::fprintf(stderr, "cannot start SRTP: %s\n", quorix::error_string(ret));
        ctx.destroy_session(s);
        peer.destroy_session(ps);
        return 1;
    }

    // One IDR slice (shortened), sent encrypted and authenticated.
    uint8_t unit[] = {0, 0, 0, 1, 0x26, 0x01, 0xaf, 0x13, 0x37, 0x42};
    // SRTP encrypts a copy: unit still holds the plain bytes to compare with below.
    ret = tx->push_frame(unit, sizeof(unit), RTP_NO_FLAGS);
    quorix::frame::rtp_frame *f = ret == RTP_OK ? rx->pull_frame(2000) : nullptr;
    bool ok = f && f->payload_len == sizeof(unit) && std::equal(unit, unit + sizeof(unit), f->payload);
    std::printf("%s\n", ok ? "decrypted and verified the unit" : "nothing arrived intact");
    quorix::frame::dealloc_frame(f);
    ctx.destroy_session(s);
    peer.destroy_session(ps);
    return ok ? 0 : 1;
}
