// SPDX-License-Identifier: BSD-2-Clause
// DTLS-SRTP handshake time on loopback UDP: two endpoints of this process, each on its own socket,
// from the ClientHello to both sides holding SRTP keys. Certificates are made once, as a context
// would, so the figure is the handshake itself; the cost of making one is printed beside it.
//
// Then the same through two streams (start_dtls_async on both, until both wait_dtls return), and
// how long the first frame each side pushes at once takes to reach the other, against the round
// trip of a frame there and back on the keyed streams measured in the same round. Ports 34000 on;
// run it in a network namespace of its own.

#include "util/dtls_udp.hh"

#include <quorix/quorix.hh>

#include <cstdio>
#include <cstdlib>

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

bool one_handshake(const quorix::dtls_config &client_cfg, const quorix::dtls_config &server_cfg, double &ms)
{
    quorix_bench::udp_link client_link, server_link;
    if (!client_link.ok() || !server_link.ok())
        return false;
    quorix::dtls_endpoint client(client_link, quorix_bench::udp_link::loopback(server_link.port()), sockaddr_in6{});
    quorix::dtls_endpoint server(server_link, quorix_bench::udp_link::loopback(client_link.port()), sockaddr_in6{});
    const auto start = clock_type::now();
    if (server.start(server_cfg, start) != RTP_OK || client.start(client_cfg, start) != RTP_OK)
        return false;
    const bool done =
        quorix_bench::run_handshakes({{&client_link, &client}, {&server_link, &server}}, std::chrono::seconds(5));
    quorix::srtp_key_pair keys;
    const bool keyed = done && client.export_keys(keys) == RTP_OK && server.export_keys(keys) == RTP_OK;
    ms = ms_since(start);
    return keyed;
}

struct stream_round {
    double handshake_ms = 0;
    double first_media_ms = 0; // the later of the two directions, from the pusher's keyed moment
    double round_trip_ms = 0;
};

// A small frame from one stream to the other; the time it took, or a negative one when it did not arrive.
double one_way_ms(quorix::media_stream *from, quorix::media_stream *to, clock_type::time_point since)
{
    uint8_t frame[200] = {};
    if (from->push_frame(frame, sizeof(frame), RTP_NO_FLAGS) != RTP_OK)
        return -1;
    quorix::frame::rtp_frame *got = to->pull_frame(1000);
    const double ms = ms_since(since);
    if (!got)
        return -1;
    quorix::frame::dealloc_frame(got);
    return ms;
}

bool one_stream_round(quorix::context &a_ctx, quorix::context &b_ctx, uint16_t port, int flags, stream_round &out)
{
    quorix::session *a_session = a_ctx.create_session("127.0.0.1");
    quorix::session *b_session = b_ctx.create_session("127.0.0.1");
    const int f = RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS | RCE_FRAGMENT_GENERIC | flags;
    quorix::media_stream *a = a_session->create_stream(port, static_cast<uint16_t>(port + 2), RTP_FORMAT_GENERIC, f);
    quorix::media_stream *b = b_session->create_stream(static_cast<uint16_t>(port + 2), port, RTP_FORMAT_GENERIC, f);
    bool ok = a && b && a->set_dtls_peer(b_ctx.dtls_fingerprint(), quorix::dtls_setup::active) == RTP_OK &&
              b->set_dtls_peer(a_ctx.dtls_fingerprint(), quorix::dtls_setup::passive) == RTP_OK;
    const auto start = clock_type::now();
    ok = ok && b->start_dtls_async() == RTP_OK && a->start_dtls_async() == RTP_OK;
    // The server is keyed first (it sends the last flight); it pushes at once, as an application would.
    ok = ok && b->wait_dtls(5000) == RTP_OK;
    const auto b_keyed = clock_type::now();
    const double to_a = ok ? one_way_ms(b, a, b_keyed) : -1;
    ok = ok && a->wait_dtls(5000) == RTP_OK;
    const auto a_keyed = clock_type::now();
    out.handshake_ms = std::chrono::duration<double, std::milli>(std::max(a_keyed, b_keyed) - start).count();
    const double to_b = ok ? one_way_ms(a, b, a_keyed) : -1;
    const auto echo = clock_type::now();
    const double there = ok ? one_way_ms(a, b, echo) : -1;
    const double back = there >= 0 ? one_way_ms(b, a, echo) : -1;
    out.first_media_ms = std::max(to_a, to_b);
    out.round_trip_ms = back;
    ok = ok && to_a >= 0 && to_b >= 0 && back >= 0;
    a_ctx.destroy_session(a_session);
    b_ctx.destroy_session(b_session);
    return ok;
}

// The reference: the first frame each way on streams whose keys the application gives, from the
// moment both have them; the same cold start of a stream's send and receive paths, without DTLS.
bool one_user_keyed_round(quorix::context &ctx, uint16_t port, int flags, double &first_ms)
{
    quorix::session *session = ctx.create_session("127.0.0.1");
    const int f = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160 |
                  RCE_FRAGMENT_GENERIC | flags;
    quorix::media_stream *a = session->create_stream(port, static_cast<uint16_t>(port + 2), RTP_FORMAT_GENERIC, f);
    quorix::media_stream *b = session->create_stream(static_cast<uint16_t>(port + 2), port, RTP_FORMAT_GENERIC, f);
    uint8_t key[16] = {1, 2, 3}, salt[14] = {4, 5, 6};
    bool ok = a && b && a->add_srtp_ctx(key, salt) == RTP_OK && b->add_srtp_ctx(key, salt) == RTP_OK;
    const auto keyed = clock_type::now();
    const double to_a = ok ? one_way_ms(b, a, keyed) : -1;
    const auto second = clock_type::now();
    const double to_b = ok ? one_way_ms(a, b, second) : -1;
    first_ms = std::max(to_a, to_b);
    ctx.destroy_session(session);
    return ok && to_a >= 0 && to_b >= 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool stream_rows(int rounds)
{
    quorix::context a_ctx, b_ctx;
    (void)a_ctx.dtls_fingerprint(); // the certificates are made here, outside the rounds
    (void)b_ctx.dtls_fingerprint();
    for (int flags : {0, int(RCE_SRTP_AES_GCM)}) {
        std::vector<double> handshake, first, trip, ratio, reference;
        for (int i = 0; i < rounds; ++i) {
            double user_first = 0;
            if (!one_user_keyed_round(a_ctx, static_cast<uint16_t>(34000 + 4 * (i % 200)), flags, user_first)) {
                std::fprintf(stderr, "reference round %d failed\n", i);
                return false;
            }
            reference.push_back(user_first);
            stream_round r;
            if (!one_stream_round(a_ctx, b_ctx, static_cast<uint16_t>(34000 + 4 * (i % 200)), flags, r)) {
                std::fprintf(stderr, "stream round %d failed\n", i);
                return false;
            }
            handshake.push_back(r.handshake_ms);
            first.push_back(r.first_media_ms);
            trip.push_back(r.round_trip_ms);
            ratio.push_back(r.first_media_ms / r.round_trip_ms);
        }
        std::printf("streams %-22s rounds %d  handshake median %.2f ms (max %.2f, goal <= 20 ms)\n"
                    "  first media after it median %.3f ms; first frame of application-keyed streams %.3f ms "
                    "(ratio %.2f); a frame's round trip once running %.3f ms (ratio %.2f, goal <= 1)\n",
                    flags ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80", rounds, median(handshake),
                    *std::max_element(handshake.begin(), handshake.end()), median(first), median(reference),
                    median(first) / median(reference), median(trip), median(ratio));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    auto start = clock_type::now();
    quorix::dtls_config client_cfg, server_cfg;
    client_cfg.certificate = quorix::dtls_certificate::generate();
    const double cert_ms = ms_since(start);
    server_cfg.certificate = quorix::dtls_certificate::generate();
    if (!client_cfg.certificate || !server_cfg.certificate)
        return 1;
    server_cfg.role = quorix::dtls_role::server;
    client_cfg.peer_fingerprint = server_cfg.certificate->fingerprint();
    server_cfg.peer_fingerprint = client_cfg.certificate->fingerprint();

    for (bool gcm : {false, true}) {
        client_cfg.profiles = server_cfg.profiles = quorix::dtls_srtp_profiles(gcm);
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            double ms = 0;
            if (!one_handshake(client_cfg, server_cfg, ms)) {
                std::fprintf(stderr, "handshake %d failed\n", i);
                return 1;
            }
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        std::printf("dtls handshake %-22s rounds %d  median %.2f ms  p90 %.2f ms  max %.2f ms (goal <= 20 ms)\n",
                    gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80", rounds, times[times.size() / 2],
                    times[times.size() * 9 / 10], times.back());
    }
    std::printf("certificate (ECDSA P-256, self-signed) made in %.2f ms\n", cert_ms);
    return stream_rows(rounds) ? 0 : 1;
}
