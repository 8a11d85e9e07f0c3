// SPDX-License-Identifier: BSD-2-Clause
// A 1280x720 H.265 clip looped for 20 s at 60 frames/s over a real link: two network namespaces
// joined by a veth pair, nftables on the receiving side dropping 5 % at random or 10 % in bursts of
// ten, and a relay on the sending side duplicating 1 % and reordering 2 %. Every delivered NAL unit
// is one that was sent, none arrives twice, and the library's live heap levels off, with and
// without dependency enforcement. Ports are inside the test's own namespaces.

#include "netns_link.hh"
#include "relay.hh"
#include "run_checks.hh"
#include "stream_run.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr uint16_t RELAY_PORT = 27200;
constexpr uint16_t RECEIVER_PORT = 27202;
constexpr double MAX_GROWTH = 0.10;

struct link_case {
    const char *loss; // nft_drop_rules kind
    bool enforcement;
};

class lossy_link : public ::testing::TestWithParam<link_case> {};

TEST_P(lossy_link, delivered_units_are_exact_and_heap_levels_off)
{
    const link_case &lc = GetParam();
    auto clip = lossy::load_h265_clip(LOSSY_CLIP);
    if (clip.empty())
        GTEST_SKIP() << "no test clip at " << LOSSY_CLIP << " (made by make_clip.sh with ffmpeg)";
    lossy::netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "lossy link not available: " << net.error();
    ASSERT_TRUE(net.nft(lossy::netns_link::RX, lossy::nft_drop_rules(lc.loss, RECEIVER_PORT)))
        << "nftables refused the drop rules (is the nftables package installed?)";

    lossy::run_plan plan; // 1200 frames at 60 fps
    lossy::ledger book(clip, plan.frames, plan.ts_base, 90000 / plan.fps);
    const int rx_flags = RCE_RECEIVE_ONLY | (lc.enforcement ? RCE_H26X_DEPENDENCY_ENFORCEMENT : 0);

    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = nullptr, *rx_s = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    std::unique_ptr<lossy::relay> relay;
    lossy::impairment how;
    how.duplicate_percent = 1;
    how.reorder_percent = 2;
    how.seed = 0x16;
    ASSERT_TRUE(net.in(lossy::netns_link::RX, [&] {
        rx_s = rx_ctx.create_session(lossy::netns_link::address(lossy::netns_link::RX));
        rx = rx_s ? rx_s->create_stream(RECEIVER_PORT, RTP_FORMAT_H265, rx_flags) : nullptr;
    }));
    ASSERT_TRUE(net.in(lossy::netns_link::TX, [&] {
        relay = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT,
                                               lossy::netns_link::address(lossy::netns_link::RX), RECEIVER_PORT, how);
        tx_s = tx_ctx.create_session("127.0.0.1");
        tx = tx_s ? tx_s->create_stream(RELAY_PORT, RTP_FORMAT_H265, RCE_SEND_ONLY) : nullptr;
    }));
    ASSERT_TRUE(relay->ok());
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);

    lossy::run_result r = lossy::stream_clip(tx, rx, clip, plan, book);
    rx_ctx.destroy_session(rx_s);
    tx_ctx.destroy_session(tx_s);

    auto rc = relay->counts();
    std::printf("%s loss, enforcement %s: relay %llu datagrams, %llu duplicated, %llu reordered\n", lc.loss,
                lc.enforcement ? "on" : "off", (unsigned long long)rc.received, (unsigned long long)rc.duplicated,
                (unsigned long long)rc.reordered);
    lossy::check_run(r, MAX_GROWTH);
    EXPECT_GT(r.units.delivered, 0u);
    EXPECT_LT(r.units.delivered, r.units.sent); // the link did lose something
}

INSTANTIATE_TEST_SUITE_P(loss, lossy_link,
                         ::testing::Values(link_case{"random", false}, link_case{"random", true},
                                           link_case{"burst", false}, link_case{"burst", true}),
                         [](const ::testing::TestParamInfo<link_case> &i) {
                             return std::string(i.param.loss) + (i.param.enforcement ? "_enforced" : "_plain");
                         });

} // namespace
