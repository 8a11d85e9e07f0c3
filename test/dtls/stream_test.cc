// SPDX-License-Identifier: BSD-2-Clause
// DTLS-SRTP through streams on loopback: the handshake keys both directions, nothing is sent or
// accepted before it, and hostile or mismatched peers fail it cleanly. UDP ports 33400-33599.

#include "../public/loopback.hh"
#include "dtls/certificate.hh"
#include "dtls/endpoint.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

using quorix::dtls_setup;
using quorix::frame::rtp_frame;
using steady = std::chrono::steady_clock;

constexpr uint16_t PORT_BASE = 33400;
const int DTLS = RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS;
const char *const HOST = "127.0.0.1";

uint16_t next_ports()
{
    static uint16_t next = PORT_BASE;
    uint16_t p = next;
    next = static_cast<uint16_t>(next + 4); // RTP and RTCP of two streams
    return p;
}

// An H.26x unit of the format (IDR header) or generic bytes; the receiver hands H.26x units out
// behind a start code.
std::vector<uint8_t> frame_of(rtp_format_t fmt, size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    if (fmt == RTP_FORMAT_H265) {
        v[0] = 0x26;
        v[1] = 0x01;
    } else if (fmt == RTP_FORMAT_H264) {
        v[0] = 0x65;
    }
    return v;
}

std::vector<uint8_t> delivered(rtp_format_t fmt, std::vector<uint8_t> v)
{
    if (fmt == RTP_FORMAT_H265)
        v.insert(v.begin(), {0, 0, 0, 1});
    else if (fmt == RTP_FORMAT_H264)
        v.insert(v.begin(), {0, 0, 1});
    return v;
}

uint64_t dtls_dropped(quorix::media_stream *s)
{
    return s->get_stats().security.dtls_records_dropped;
}

// Two contexts (two certificates), a stream in each toward the other: a is active, b passive.
struct dtls_pair {
    quorix::context a_ctx, b_ctx;
    quorix::session *a_session, *b_session;
    quorix::media_stream *a = nullptr, *b = nullptr;
    uint16_t port;

    dtls_pair(rtp_format_t fmt, int a_flags, int b_flags, const char *host = HOST) : port(next_ports())
    {
        a_session = a_ctx.create_session(host);
        b_session = b_ctx.create_session(host);
        a = a_session->create_stream(port, static_cast<uint16_t>(port + 2), fmt, a_flags);
        b = b_session->create_stream(static_cast<uint16_t>(port + 2), port, fmt, b_flags);
    }
    ~dtls_pair()
    {
        a_ctx.destroy_session(a_session);
        b_ctx.destroy_session(b_session);
    }
    bool introduce()
    {
        return a && b && a->set_dtls_peer(b_ctx.dtls_fingerprint(), dtls_setup::active) == RTP_OK &&
               b->set_dtls_peer(a_ctx.dtls_fingerprint(), dtls_setup::passive) == RTP_OK;
    }
};

void expect_frames_arrive(rtp_format_t fmt, quorix::media_stream *from, quorix::media_stream *to, uint8_t seed)
{
    for (size_t size : {size_t(300), size_t(6000)}) {
        std::vector<uint8_t> f = frame_of(fmt, size, seed);
        ASSERT_EQ(from->push_frame(f.data(), f.size(), RTP_NO_H26X_SCL), RTP_OK) << size;
        rtp_frame *got = to->pull_frame(3000);
        ASSERT_NE(got, nullptr) << size;
        EXPECT_EQ(std::vector<uint8_t>(got->payload, got->payload + got->payload_len), delivered(fmt, f)) << size;
        quorix::frame::dealloc_frame(got);
    }
}

struct keyed_case {
    const char *name;
    rtp_format_t fmt;
    int flags;
    bool blocking; // start_dtls on two threads instead of start_dtls_async + wait_dtls
    const char *host = HOST;
};

class dtls_streams : public ::testing::TestWithParam<keyed_case> {};

TEST_P(dtls_streams, handshake_keys_both_directions_and_nothing_flows_before_it)
{
    const keyed_case &c = GetParam();
    const int flags = DTLS | c.flags | (c.fmt == RTP_FORMAT_GENERIC ? RCE_FRAGMENT_GENERIC : 0);
    dtls_pair p(c.fmt, flags, flags, c.host);
    ASSERT_NE(p.a, nullptr);
    ASSERT_NE(p.b, nullptr);

    std::vector<uint8_t> early = frame_of(c.fmt, 300, 1);
    EXPECT_NE(p.a->push_frame(early.data(), early.size(), RTP_NO_H26X_SCL), RTP_OK) << "no media before the handshake";
    EXPECT_EQ(p.a->start_dtls_async(), RTP_NOT_READY) << "the peer is named first";
    ASSERT_TRUE(p.introduce());

    if (c.blocking) {
        rtp_error_t b_result = RTP_GENERIC_ERROR;
        std::thread server([&] { b_result = p.b->start_dtls(3000); });
        EXPECT_EQ(p.a->start_dtls(3000), RTP_OK);
        server.join();
        EXPECT_EQ(b_result, RTP_OK);
    } else {
        ASSERT_EQ(p.b->start_dtls_async(), RTP_OK);
        ASSERT_EQ(p.a->start_dtls_async(), RTP_OK);
        EXPECT_EQ(p.a->wait_dtls(3000), RTP_OK);
        EXPECT_EQ(p.b->wait_dtls(3000), RTP_OK);
    }
    EXPECT_EQ(p.a->start_dtls_async(), RTP_INITIALIZED);
    EXPECT_EQ(p.b->pull_frame(50), nullptr) << "the frame refused before the handshake never went out";

    expect_frames_arrive(c.fmt, p.a, p.b, 10);
    expect_frames_arrive(c.fmt, p.b, p.a, 20);

    if ((flags & RCE_RTCP) && !(flags & RCE_RTCP_MUX)) {
        // SRTCP on the RTCP port is keyed from the RTP port's handshake.
        bool report = false;
        const auto until = steady::now() + std::chrono::seconds(8);
        while (!report && steady::now() < until) {
            for (const quorix::source_stats &s : p.b->get_stats().sources)
                report = report || s.sender_info_valid;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(report) << "no sender report verified on the RTCP port";
    }
    for (quorix::media_stream *s : {p.a, p.b}) {
        EXPECT_EQ(s->get_stats().security.srtp_auth_failures, 0u);
        EXPECT_EQ(dtls_dropped(s), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    dtls_stream_test, dtls_streams,
    ::testing::Values(keyed_case{"h265_counter_mode_rtcp_mux", RTP_FORMAT_H265, RCE_RTCP | RCE_RTCP_MUX, false},
                      keyed_case{"h264_gcm_rtcp_mux", RTP_FORMAT_H264, RCE_SRTP_AES_GCM | RCE_RTCP | RCE_RTCP_MUX,
                                 false},
                      keyed_case{"generic_rtcp_on_its_own_port", RTP_FORMAT_GENERIC, RCE_RTCP, false},
                      keyed_case{"h265_blocking_start", RTP_FORMAT_H265, 0, true},
                      keyed_case{"h265_over_ipv6", RTP_FORMAT_H265, RCE_RTCP | RCE_RTCP_MUX, false, "::1"}),
    [](const ::testing::TestParamInfo<keyed_case> &info) { return std::string(info.param.name); });

TEST(dtls_stream, session_description_names_the_certificate_and_the_role)
{
    dtls_pair p(RTP_FORMAT_H265, DTLS | RCE_NACK | RCE_RTCP | RCE_RTCP_MUX, DTLS | RCE_RTCP | RCE_RTCP_MUX);
    ASSERT_NE(p.a, nullptr);
    std::string sdp;
    ASSERT_EQ(p.a->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find(" UDP/TLS/RTP/SAVPF "), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=fingerprint:" + p.a_ctx.dtls_fingerprint() + "\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos) << "no role chosen yet\n" << sdp;
    ASSERT_TRUE(p.introduce());
    ASSERT_EQ(p.a->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find("a=setup:active\r\n"), std::string::npos) << sdp;
    ASSERT_EQ(p.b->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find(" UDP/TLS/RTP/SAVP "), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=setup:passive\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("a=crypto"), std::string::npos) << "the keys never travel in the description";
    EXPECT_EQ(p.b->write_sdp(sdp, quorix::sdp_keys::include_crypto_line), RTP_NOT_SUPPORTED);
}

TEST(dtls_stream, calls_refuse_streams_and_fingerprints_they_do_not_fit)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    quorix::media_stream *user = s->create_stream(port, port + 2, RTP_FORMAT_H265, RCE_SRTP | RCE_SRTP_KMNGMNT_USER);
    quorix::media_stream *dtls = s->create_stream(port + 2, port, RTP_FORMAT_H265, DTLS);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(dtls, nullptr);
    const std::string fp = ctx.dtls_fingerprint();
    EXPECT_EQ(fp.rfind("sha-256 ", 0), 0u) << fp;
    EXPECT_EQ(fp, ctx.dtls_fingerprint()) << "one certificate per context";
    EXPECT_EQ(user->set_dtls_peer(fp, dtls_setup::active), RTP_NOT_SUPPORTED);
    EXPECT_EQ(user->start_dtls_async(), RTP_NOT_SUPPORTED);
    EXPECT_EQ(dtls->wait_dtls(0), RTP_NOT_INITIALIZED);
    for (const char *bad : {"sha-1 AB:CD", "sha-256 AB:CD", "", "sha-256"})
        EXPECT_EQ(dtls->set_dtls_peer(bad, dtls_setup::active), RTP_INVALID_VALUE) << bad;
    ctx.destroy_session(s);
}

std::string pem_of(bool (*write)(BIO *, const quorix::dtls_certificate &), const quorix::dtls_certificate &cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    std::string text;
    if (bio && write(bio, cert)) {
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        text.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return text;
}

TEST(dtls_stream, application_certificate_is_presented_and_its_key_text_wiped)
{
    std::shared_ptr<quorix::dtls_certificate> own = quorix::dtls_certificate::generate();
    const std::string cert =
        pem_of([](BIO *b, const quorix::dtls_certificate &c) { return PEM_write_bio_X509(b, c.x509()) == 1; }, *own);
    std::string key = pem_of(
        [](BIO *b, const quorix::dtls_certificate &c) {
            return PEM_write_bio_PrivateKey(b, c.private_key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
        },
        *own);
    ASSERT_FALSE(cert.empty());
    ASSERT_FALSE(key.empty());

    dtls_pair p(RTP_FORMAT_H265, DTLS, DTLS);
    std::string garbage = "-----BEGIN PRIVATE KEY-----\nnot a key\n";
    EXPECT_EQ(p.a_ctx.set_dtls_certificate(cert, garbage), RTP_INVALID_VALUE);
    EXPECT_TRUE(garbage.empty());
    EXPECT_EQ(p.a_ctx.set_dtls_certificate(cert, key), RTP_OK);
    EXPECT_TRUE(key.empty()) << "the key text is wiped once read";
    EXPECT_EQ(p.a_ctx.dtls_fingerprint(), own->fingerprint());
    ASSERT_TRUE(p.introduce());
    ASSERT_EQ(p.b->start_dtls_async(), RTP_OK);
    EXPECT_EQ(p.a->start_dtls(3000), RTP_OK);
    EXPECT_EQ(p.b->wait_dtls(3000), RTP_OK);
    expect_frames_arrive(RTP_FORMAT_H265, p.a, p.b, 40);
}

TEST(dtls_stream, destroy_during_the_handshake_ends_it)
{
    quorix::context ctx, other;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    quorix::media_stream *m = s->create_stream(port, port + 2, RTP_FORMAT_H265, DTLS);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->set_dtls_peer(other.dtls_fingerprint(), dtls_setup::active), RTP_OK);
    ASSERT_EQ(m->start_dtls_async(), RTP_OK);
    EXPECT_EQ(m->wait_dtls(50), RTP_TIMEOUT) << "nobody answers";
    const auto before = steady::now();
    EXPECT_EQ(s->destroy_stream(m), RTP_OK);
    // Watchdog only: the 10-second handshake must not hold the stream.
    EXPECT_LT(steady::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(loopback::port_free(port));
    ctx.destroy_session(s);
}

TEST(dtls_stream, destroy_ends_a_blocking_start_on_another_thread)
{
    quorix::context ctx, other;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(static_cast<uint16_t>(port + 2)));
    quorix::media_stream *m = s->create_stream(port, static_cast<uint16_t>(port + 2), RTP_FORMAT_H265, DTLS);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->set_dtls_peer(other.dtls_fingerprint(), dtls_setup::active), RTP_OK);
    rtp_error_t result = RTP_OK;
    std::thread caller([&] { result = m->start_dtls(10000); });
    EXPECT_FALSE(peer.receive(3000).empty()) << "no ClientHello: the handshake never started";
    const auto before = steady::now();
    EXPECT_EQ(s->destroy_stream(m), RTP_OK);
    caller.join();
    EXPECT_EQ(result, RTP_GENERIC_ERROR);
    // Watchdog only: the 10-second handshake must not hold the caller.
    EXPECT_LT(steady::now() - before, std::chrono::seconds(5));
    ctx.destroy_session(s);
}

// Peers that must never get keys, each failing within the handshake time-out.
struct refusal_case {
    const char *name;
    int a_flags, b_flags;
    bool wrong_fingerprint; // a is given a third certificate's fingerprint for b
    rtp_error_t a_result;
};

class dtls_refusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(dtls_refusals, no_keys_and_no_media)
{
    const refusal_case &c = GetParam();
    dtls_pair p(RTP_FORMAT_H265, DTLS | c.a_flags, DTLS | c.b_flags);
    ASSERT_NE(p.a, nullptr);
    ASSERT_NE(p.b, nullptr);
    quorix::context third;
    ASSERT_EQ(p.a->set_dtls_peer(c.wrong_fingerprint ? third.dtls_fingerprint() : p.b_ctx.dtls_fingerprint(),
                                 dtls_setup::active),
              RTP_OK);
    ASSERT_EQ(p.b->set_dtls_peer(p.a_ctx.dtls_fingerprint(), dtls_setup::passive), RTP_OK);
    rtp_error_t b_result = RTP_OK;
    std::thread server([&] { b_result = p.b->start_dtls(1000); });
    EXPECT_EQ(p.a->start_dtls(1000), c.a_result);
    server.join();
    // The server may finish first: the client's refusal then closes the association it has.
    const auto until = steady::now() + std::chrono::seconds(2);
    while (b_result == RTP_OK && steady::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        b_result = p.b->wait_dtls(0);
    }
    EXPECT_NE(b_result, RTP_OK);
    std::vector<uint8_t> f = frame_of(RTP_FORMAT_H265, 300, 3);
    for (quorix::media_stream *s : {p.a, p.b}) {
        EXPECT_NE(s->push_frame(f.data(), f.size(), RTP_NO_H26X_SCL), RTP_OK);
        EXPECT_EQ(s->pull_frame(20), nullptr);
    }
    EXPECT_GT(dtls_dropped(p.a), 0u) << "the failure is counted";
}

INSTANTIATE_TEST_SUITE_P(
    dtls_stream_test, dtls_refusals,
    ::testing::Values(refusal_case{"wrong_fingerprint", 0, 0, true, RTP_AUTH_TAG_MISMATCH},
                      refusal_case{"no_profile_in_common", RCE_SRTP_AES_GCM, 0, false, RTP_NOT_SUPPORTED}),
    [](const ::testing::TestParamInfo<refusal_case> &info) { return std::string(info.param.name); });

// A real ClientHello, as a stranger would replay it, made by an endpoint of this library.
std::vector<uint8_t> client_hello()
{
    struct keep : quorix::datagram_sender {
        std::vector<uint8_t> first;
        rtp_error_t sendto(sockaddr_in &, sockaddr_in6 &, uint8_t *buf, size_t len, int) override
        {
            if (first.empty())
                first.assign(buf, buf + len);
            return RTP_OK;
        }
        rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::buf_vec &, int) override
        {
            return RTP_NOT_SUPPORTED;
        }
        rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::pkt_vec &, int, int *,
                           quorix::send_coalescing) override
        {
            return RTP_NOT_SUPPORTED;
        }
        std::string destination_text(const sockaddr_in &, const sockaddr_in6 &) const override { return "-"; }
    } sender;
    quorix::dtls_endpoint e(sender, sockaddr_in{}, sockaddr_in6{});
    quorix::dtls_config cfg;
    cfg.peer_fingerprint = quorix::dtls_certificate::generate()->fingerprint();
    (void)e.start(cfg, steady::now());
    return sender.first;
}

TEST(dtls_stream, strangers_client_hellos_are_counted_and_the_peer_still_connects)
{
    dtls_pair p(RTP_FORMAT_H265, DTLS, DTLS);
    ASSERT_TRUE(p.introduce());
    const std::vector<uint8_t> hello = client_hello();
    ASSERT_GT(hello.size(), 13u);
    ASSERT_EQ(p.b->start_dtls_async(), RTP_OK);
    std::vector<std::unique_ptr<loopback::udp>> strangers;
    for (int i = 0; i < 16; ++i) {
        strangers.push_back(std::make_unique<loopback::udp>());
        for (int k = 0; k < 8; ++k)
            EXPECT_TRUE(strangers.back()->send_to(HOST, p.port + 2, hello));
    }
    ASSERT_EQ(p.a->start_dtls_async(), RTP_OK);
    EXPECT_EQ(p.a->wait_dtls(3000), RTP_OK);
    EXPECT_EQ(p.b->wait_dtls(3000), RTP_OK);
    EXPECT_GT(dtls_dropped(p.b), 0u);

    // After the handshake: a stranger's record is counted, the media goes on.
    const uint64_t before = dtls_dropped(p.b);
    EXPECT_TRUE(strangers.front()->send_to(HOST, p.port + 2, hello));
    expect_frames_arrive(RTP_FORMAT_H265, p.a, p.b, 30);
    EXPECT_EQ(dtls_dropped(p.b), before + 1);
}

// A peer this test plays with raw sockets and OpenSSL, at the stream's remote port.
struct scripted_peer {
    loopback::udp sock;
    uint16_t port;
    std::shared_ptr<quorix::dtls_certificate> cert = quorix::dtls_certificate::generate();
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;

    explicit scripted_peer(uint16_t p) : port(p) { (void)sock.bind_any(p); }
    ~scripted_peer()
    {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    // Connects to the stream at stream_port offering profiles; true once the handshake completed.
    bool handshake(uint16_t stream_port, const char *profiles)
    {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(stream_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(sock.fd(), reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0)
            return false;
        ::fcntl(sock.fd(), F_SETFL, O_NONBLOCK);
        ctx = SSL_CTX_new(DTLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx, cert->x509());
        SSL_CTX_use_PrivateKey(ctx, cert->private_key());
        SSL_CTX_set_tlsext_use_srtp(ctx, profiles);
        ssl = SSL_new(ctx);
        BIO *bio = BIO_new_dgram(sock.fd(), BIO_NOCLOSE);
        BIO_ADDR *peer = BIO_ADDR_new();
        BIO_ADDR_rawmake(peer, AF_INET, &to.sin_addr, sizeof(to.sin_addr), to.sin_port);
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, peer);
        BIO_ADDR_free(peer);
        SSL_set_bio(ssl, bio, bio);
        return pump([this] { return SSL_connect(ssl); });
    }

    // Runs step until it returns 1 or fails, for at most two seconds.
    template <typename fn> bool pump(fn step)
    {
        const auto until = steady::now() + std::chrono::seconds(2);
        while (steady::now() < until) {
            const int ret = step();
            if (ret == 1)
                return true;
            const int err = SSL_get_error(ssl, ret);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return false;
            pollfd pfd{sock.fd(), POLLIN, 0};
            (void)::poll(&pfd, 1, 10);
            (void)DTLSv1_handle_timeout(ssl);
        }
        return false;
    }
};

TEST(dtls_stream, peer_offering_only_profiles_this_library_lacks_fails_the_handshake)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    scripted_peer peer(static_cast<uint16_t>(port + 2));
    quorix::media_stream *m = s->create_stream(port, peer.port, RTP_FORMAT_H265, DTLS);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->set_dtls_peer(peer.cert->fingerprint(), dtls_setup::passive), RTP_OK);
    ASSERT_EQ(m->start_dtls_async(), RTP_OK);
    (void)peer.handshake(port, "SRTP_AES128_CM_SHA1_32");
    EXPECT_EQ(m->wait_dtls(3000), RTP_NOT_SUPPORTED);
    EXPECT_GT(dtls_dropped(m), 0u);
    ctx.destroy_session(s);
}

TEST(dtls_stream, renegotiation_is_refused_and_counted_and_the_keys_stay)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    scripted_peer peer(static_cast<uint16_t>(port + 2));
    quorix::media_stream *m = s->create_stream(port, peer.port, RTP_FORMAT_H265, DTLS);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->set_dtls_peer(peer.cert->fingerprint(), dtls_setup::passive), RTP_OK);
    ASSERT_EQ(m->start_dtls_async(), RTP_OK);
    ASSERT_TRUE(peer.handshake(port, "SRTP_AES128_CM_SHA1_80"));
    ASSERT_EQ(m->wait_dtls(3000), RTP_OK);

    ASSERT_EQ(SSL_renegotiate(peer.ssl), 1);
    EXPECT_FALSE(peer.pump([&] { return SSL_do_handshake(peer.ssl); })) << "the stream never renegotiates";
    EXPECT_GT(dtls_dropped(m), 0u);
    EXPECT_EQ(m->wait_dtls(0), RTP_OK);
    std::vector<uint8_t> f = frame_of(RTP_FORMAT_H265, 300, 4);
    EXPECT_EQ(m->push_frame(f.data(), f.size(), RTP_NO_H26X_SCL), RTP_OK);
    ctx.destroy_session(s);
}

TEST(dtls_stream, cut_records_and_clear_media_from_the_peer_address_get_nowhere)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session(HOST);
    uint16_t port = next_ports();
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(static_cast<uint16_t>(port + 2)));
    quorix::media_stream *m = s->create_stream(port, static_cast<uint16_t>(port + 2), RTP_FORMAT_H265, DTLS);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->set_dtls_peer(ctx.dtls_fingerprint(), dtls_setup::passive), RTP_OK);
    ASSERT_EQ(m->start_dtls_async(), RTP_OK);

    std::vector<uint8_t> hello = client_hello();
    for (size_t cut : {size_t(1), size_t(13), hello.size() - 1}) {
        EXPECT_TRUE(peer.send_to(HOST, port, std::vector<uint8_t>(hello.begin(), hello.begin() + cut)));
    }
    std::vector<uint8_t> padded = hello;
    padded.push_back(0x16);
    EXPECT_TRUE(peer.send_to(HOST, port, padded));
    EXPECT_TRUE(peer.send_to(HOST, port, loopback::rtp_packet(0x1234, 1, 0, {0x26, 0x01, 1, 2, 3}, true, 96)));
    EXPECT_EQ(m->pull_frame(200), nullptr) << "clear media before the handshake";
    EXPECT_EQ(m->wait_dtls(0), RTP_TIMEOUT) << "still waiting for a whole ClientHello";
    EXPECT_EQ(dtls_dropped(m), 4u);
    ctx.destroy_session(s);
}

} // namespace

#endif // __RTP_CRYPTO__
