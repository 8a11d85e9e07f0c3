// SPDX-License-Identifier: BSD-2-Clause
// DTLS-SRTP handshake time on loopback UDP: two endpoints of this process, each on its own socket,
// from the ClientHello to both sides holding SRTP keys. Certificates are made once, as a context
// would, so the figure is the handshake itself; the cost of making one is printed beside it.

#include "util/dtls_udp.hh"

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
    return 0;
}
