// SPDX-License-Identifier: BSD-2-Clause
// ZRTP exchange time between two local peers, through the public API: each round creates two
// sessions on loopback, a Diffie-Hellman stream pair and then a multistream stream pair, and times
// each pair's create_stream calls (both sides run at once; the slower side counts). The reference,
// measured in the same run, is the Diffie-Hellman arithmetic itself: two key pairs and two shared
// results, which no exchange can beat.
//
// Usage: zrtp_bench [rounds]   (default 15)

#include <quorix/quorix.hh>

#include "crypto.hh"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr int SRTP_ZRTP = RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_NO_H26X_PREPEND_SC;
constexpr uint16_t PORT_BASE = 29400; // each round takes 8 ports above the last

double ms_since(clk::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
}

struct stream_pair {
    quorix::media_stream *a = nullptr;
    quorix::media_stream *b = nullptr;
    double ms = 0;
};

stream_pair create_both(quorix::session *sa, quorix::session *sb, uint16_t port_a, uint16_t port_b, int flags)
{
    stream_pair p;
    auto t0 = clk::now();
    auto fa = std::async(std::launch::async, [=] { return sa->create_stream(port_a, port_b, RTP_FORMAT_H265, flags); });
    auto fb = std::async(std::launch::async, [=] { return sb->create_stream(port_b, port_a, RTP_FORMAT_H265, flags); });
    p.a = fa.get();
    p.b = fb.get();
    p.ms = ms_since(t0);
    return p;
}

// Both sides' key pairs and shared results, the floor of a Diffie-Hellman exchange.
double dh_arithmetic_ms()
{
    auto t0 = clk::now();
    quorix::crypto::dh a, b;
    uint8_t pa[384], pb[384], sa[384], sb[384];
    a.generate_keys();
    b.generate_keys();
    a.get_pk(pa, sizeof(pa));
    b.get_pk(pb, sizeof(pb));
    a.set_remote_pk(pb, sizeof(pb));
    b.set_remote_pk(pa, sizeof(pa));
    a.get_shared_secret(sa, sizeof(sa));
    b.get_shared_secret(sb, sizeof(sb));
    return ms_since(t0);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double fastest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    if (rounds <= 0 || rounds > 500) {
        std::fprintf(stderr, "usage: %s [rounds 1-500]\n", argv[0]);
        return 2;
    }
    if (!quorix::crypto::enabled()) {
        std::fprintf(stderr, "zrtp_bench needs the build with cryptography\n");
        return 2;
    }
    quorix::set_log_level(quorix::log_level::error);

    std::vector<double> dh_ms, msm_ms, ref_ms;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        auto base = static_cast<uint16_t>(PORT_BASE + 8 * r);
        quorix::context ctx_a, ctx_b;
        quorix::session *sa = ctx_a.create_session("127.0.0.1");
        quorix::session *sb = ctx_b.create_session("127.0.0.1");
        stream_pair dh = create_both(sa, sb, base, static_cast<uint16_t>(base + 2), SRTP_ZRTP);
        stream_pair msm = create_both(sa, sb, static_cast<uint16_t>(base + 4), static_cast<uint16_t>(base + 6),
                                      SRTP_ZRTP | RCE_ZRTP_MULTISTREAM_MODE);
        if (dh.a && dh.b)
            dh_ms.push_back(dh.ms);
        else
            ++failures;
        if (msm.a && msm.b)
            msm_ms.push_back(msm.ms);
        else
            ++failures;
        ctx_a.destroy_session(sa);
        ctx_b.destroy_session(sb);
        ref_ms.push_back(dh_arithmetic_ms());
    }

    double ref = median(ref_ms);
    std::printf("ZRTP exchange between local peers, %d rounds (median / fastest, ms)\n", rounds);
    std::printf("  Diffie-Hellman arithmetic (reference) %8.2f / %8.2f\n", ref, fastest(ref_ms));
    std::printf("  Diffie-Hellman exchange               %8.2f / %8.2f   %.1fx the reference (goal <= 50 ms)\n",
                median(dh_ms), fastest(dh_ms), ref > 0 ? median(dh_ms) / ref : 0.0);
    std::printf("  multistream exchange                  %8.2f / %8.2f   (goal <= 20 ms)\n", median(msm_ms),
                fastest(msm_ms));
    if (failures)
        std::printf("  failed exchanges: %d\n", failures);
    return failures ? 1 : 0;
}
