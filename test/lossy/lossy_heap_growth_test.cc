// SPDX-License-Identifier: BSD-2-Clause
// Live allocations of a receiving H.265 stream under sustained loss and reordering level off: after
// the first quarter of a 20-second run at 400 frames/s the library holds no more (in blocks and in
// bytes, within 10 %) than it does at the end. Loopback; the relay loses 5 % and reorders 5 %.
// UDP ports 27100-27109.

#include "clip.hh"
#include "relay.hh"
#include "run_checks.hh"
#include "stream_run.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

constexpr uint16_t RELAY_PORT = 27100;
constexpr uint16_t RECEIVER_PORT = 27102;
constexpr double MAX_GROWTH = 0.10;

TEST(heap_growth, allocations_level_off_under_loss_and_reordering)
{
    auto clip = lossy::load_h265_clip(LOSSY_CLIP);
    if (clip.empty())
        GTEST_SKIP() << "no test clip at " << LOSSY_CLIP << " (made by make_clip.sh with ffmpeg)";

    lossy::run_plan plan;
    plan.fps = 400;
    plan.frames = 8000;
    lossy::ledger book(clip, plan.frames, plan.ts_base, 90000 / plan.fps);

    lossy::impairment how;
    how.drop_percent = 5;
    how.reorder_percent = 5;
    how.seed = 16;
    lossy::relay relay("127.0.0.1", RELAY_PORT, "127.0.0.1", RECEIVER_PORT, how);
    ASSERT_TRUE(relay.ok());

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *rx = s->create_stream(RECEIVER_PORT, RTP_FORMAT_H265, RCE_RECEIVE_ONLY);
    quorix::media_stream *tx = s->create_stream(RELAY_PORT, RTP_FORMAT_H265, RCE_SEND_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);

    lossy::run_result r = lossy::stream_clip(tx, rx, clip, plan, book);
    ctx.destroy_session(s);

    auto rc = relay.counts();
    std::printf("relay: %llu datagrams, %llu dropped, %llu reordered\n", (unsigned long long)rc.received,
                (unsigned long long)rc.dropped, (unsigned long long)rc.reordered);
    lossy::check_run(r, MAX_GROWTH);
    EXPECT_GT(r.units.delivered, r.units.sent / 2);
}

} // namespace
