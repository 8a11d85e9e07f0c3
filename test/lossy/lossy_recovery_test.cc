// SPDX-License-Identifier: BSD-2-Clause
// Loss recovery over a real link: two network namespaces joined by a veth pair, nftables dropping
// 1, 5 or 10 % of the datagrams in each direction (media and reports one way, reports with the
// NACKs the other), and relays of our own adding 20 ms to each direction. Ten seconds of H.265 at
// 30 fps, 1280x720 and 1920x1080 at 20 Mbit/s, with and without RCE_NACK. With it, at 5 % loss
// at least 99.5 % of the NAL units arrive exact; with or without it, nothing corrupted and nothing
// twice. The figures go to stdout. Ports are inside the test's own namespaces (27210-27299).

#include "netns_link.hh"
#include "relay.hh"
#include "stream_run.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using lossy::netns_link;

// tx sends RTP to a relay on its side (RELAY_PORT) that forwards to rx (RX_PORT); tx's reports go
// through a second relay on RELAY_PORT + 1. rx sends its reports to a relay on its side
// (BACK_RELAY_PORT + 1) that forwards to tx's RTCP port (TX_PORT + 1).
constexpr uint16_t TX_PORT = 27210;
constexpr uint16_t RELAY_PORT = 27220;
constexpr uint16_t RX_PORT = 27230;
constexpr uint16_t BACK_RELAY_PORT = 27240;
constexpr unsigned DELAY_MS = 20;
constexpr double REQUIRED_WITH_NACK = 0.995; // at 5 % loss and below

struct recovery_case {
    const char *clip; // "720p" or "1080p"
    unsigned loss_percent;
    bool nack;
};

// The streams' session bandwidth, as an application would set it: RTCP spaces early feedback by
// 360 s / kbit/s. The 720p clip is about 2.7 Mbit/s, under H.265's default of 3000.
ssize_t session_kbps(const recovery_case &c)
{
    return std::string(c.clip) == "720p" ? 3000 : 20000;
}

std::string case_name(const recovery_case &c)
{
    return std::string(c.clip) + "_" + std::to_string(c.loss_percent) + "pct_" + (c.nack ? "nack" : "plain");
}

struct streams {
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = nullptr, *rx_s = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    std::unique_ptr<lossy::relay> media, reports, back;

    ~streams()
    {
        if (rx_s)
            rx_ctx.destroy_session(rx_s);
        if (tx_s)
            tx_ctx.destroy_session(tx_s);
    }
};

void set_up(netns_link &net, streams &s, int flags)
{
    lossy::impairment delay;
    delay.delay_ms = DELAY_MS;
    const std::string rx_addr = netns_link::address(netns_link::RX), tx_addr = netns_link::address(netns_link::TX);
    ASSERT_TRUE(net.in(netns_link::RX, [&] {
        s.back = std::make_unique<lossy::relay>("127.0.0.1", BACK_RELAY_PORT + 1, tx_addr, TX_PORT + 1, delay);
        s.rx_s = s.rx_ctx.create_session("127.0.0.1");
        s.rx = s.rx_s ? s.rx_s->create_stream(RX_PORT, BACK_RELAY_PORT, RTP_FORMAT_H265, flags) : nullptr;
    }));
    ASSERT_TRUE(net.in(netns_link::TX, [&] {
        s.media = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT, rx_addr, RX_PORT, delay);
        s.reports = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT + 1, rx_addr, RX_PORT + 1, delay);
        s.tx_s = s.tx_ctx.create_session("127.0.0.1");
        s.tx = s.tx_s ? s.tx_s->create_stream(TX_PORT, RELAY_PORT, RTP_FORMAT_H265, flags) : nullptr;
    }));
    ASSERT_TRUE(s.media->ok() && s.reports->ok() && s.back->ok());
    ASSERT_NE(s.rx, nullptr);
    ASSERT_NE(s.tx, nullptr);
}

void set_bandwidth(streams &s, ssize_t kbps)
{
    ASSERT_EQ(RTP_OK, s.tx->configure_ctx(RCC_SESSION_BANDWIDTH, kbps));
    ASSERT_EQ(RTP_OK, s.rx->configure_ctx(RCC_SESSION_BANDWIDTH, kbps));
}

void print_figures(const recovery_case &c, const lossy::run_result &r, const quorix::recovery_stats &sent,
                   const quorix::recovery_stats &received)
{
    const double exact = r.units.sent ? static_cast<double>(r.units.delivered) / r.units.sent : 0.0;
    std::printf("%s, %u %% loss each way, RCE_NACK %s: %llu of %llu NAL units exact (%.2f %%)\n", c.clip,
                c.loss_percent, c.nack ? "on" : "off", (unsigned long long)r.units.delivered,
                (unsigned long long)r.units.sent, 100.0 * exact);
    std::printf("  receiver: %u NACKs sent, %u packets recovered, %u given up, %u repeats dropped; sender: %u NACKs "
                "received, %u packets retransmitted, %u refused\n",
                received.nacks_sent, received.packets_recovered, received.packets_given_up, received.duplicates_dropped,
                sent.nacks_received, sent.packets_retransmitted, sent.retransmissions_refused);
}

// What the receiver counted of the sender, for a failure message.
std::string receiver_view(quorix::media_stream &rx)
{
    const quorix::stream_stats st = rx.get_stats();
    if (st.sources.empty())
        return "knows no source";
    const quorix::source_stats &src = st.sources.front();
    return "got " + std::to_string(src.packets_received) + " up to " + std::to_string(src.extended_highest_seq) + ", " +
           std::to_string(src.cumulative_lost) + " lost";
}

class lossy_recovery : public ::testing::TestWithParam<recovery_case> {};

TEST_P(lossy_recovery, units_arrive_exact)
{
    const recovery_case &c = GetParam();
    auto clip = lossy::load_h265_clip(std::string(c.clip) == "720p" ? RECOVERY_CLIP_720P : RECOVERY_CLIP_1080P);
    if (clip.empty())
        GTEST_SKIP() << "no " << c.clip << " test clip (made by make_recovery_clips.sh with ffmpeg)";
    netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "lossy link not available: " << net.error();
    lossy::run_plan plan;
    plan.fps = 30;
    plan.frames = clip.size();
    // Media and the sender's reports lost toward rx, the receiver's reports and NACKs toward tx.
    // The losses start once the receiver has the stream's first packet: a packet lost before it can
    // never be asked for (nothing tells the receiver it existed), and the clip's first packet carries
    // four of its NAL units, which alone would take the run below its bound one time in twenty.
    bool rules_loaded = false;
    plan.after_first_arrival = [&] {
        rules_loaded = net.nft(netns_link::RX, lossy::nft_random_drop_rules(c.loss_percent, {RX_PORT, RX_PORT + 1})) &&
                       net.nft(netns_link::TX, lossy::nft_random_drop_rules(c.loss_percent, {TX_PORT + 1}));
    };
    lossy::ledger book(clip, plan.frames, plan.ts_base, 90000 / plan.fps);
    streams s;
    set_up(net, s, RCE_RTCP | (c.nack ? RCE_NACK : 0));
    if (HasFatalFailure())
        return;
    set_bandwidth(s, session_kbps(c));
    if (HasFatalFailure())
        return;

    lossy::run_result r = lossy::stream_clip(s.tx, s.rx, clip, plan, book);
    ASSERT_TRUE(rules_loaded) << "nftables refused the drop rules (is the nftables package installed?)";
    const quorix::recovery_stats sent = s.tx->get_stats().recovery, received = s.rx->get_stats().recovery;
    print_figures(c, r, sent, received);
    std::printf("  link: tx sent %u, the media relay got %llu, rx %s\n", s.tx->get_stats().packets_sent,
                (unsigned long long)s.media->counts().received, receiver_view(*s.rx).c_str());
    if (r.units.delivered < r.units.sent)
        std::printf("  missing (frame/unit): %s\n", book.missing().c_str());

    EXPECT_EQ(r.push_failures, 0u);
    EXPECT_EQ(r.units.corrupted, 0u);
    EXPECT_EQ(r.units.twice, 0u);
    EXPECT_EQ(r.units.unknown_ts, 0u);
    EXPECT_EQ(s.media->counts().overflowed, 0u);
    if (c.nack) {
        EXPECT_GT(sent.packets_retransmitted, 0u);
        EXPECT_GT(received.packets_recovered, 0u);
        if (c.loss_percent <= 5) {
            EXPECT_GE(static_cast<double>(r.units.delivered), REQUIRED_WITH_NACK * r.units.sent)
                << "missing (frame/unit): " << book.missing();
        }
    } else {
        EXPECT_EQ(sent.packets_retransmitted, 0u);
        EXPECT_EQ(received.nacks_sent, 0u);
    }
}

std::vector<recovery_case> all_cases()
{
    std::vector<recovery_case> cases;
    for (const char *clip : {"720p", "1080p"})
        for (unsigned loss : {1u, 5u, 10u})
            for (bool nack : {true, false})
                cases.push_back({clip, loss, nack});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(link, lossy_recovery, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<recovery_case> &i) { return case_name(i.param); });

} // namespace
