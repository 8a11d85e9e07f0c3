// SPDX-License-Identifier: BSD-2-Clause
// The playout stage around a payload format: without a delay or access units it is not there at
// all; with the adaptive mode its delay follows the measured jitter within the bounds.

#include "playout/playout_stage.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace quorix;
using namespace quorix::playout;

namespace {

int64_t fake_now = 0;
int64_t fake_clock()
{
    return fake_now;
}

frame::rtp_frame *copy_of(const frame::rtp_frame &pkt)
{
    frame::rtp_frame *f = frame::alloc_rtp_frame(1);
    f->header = pkt.header;
    return f;
}

struct passthrough_case {
    const char *name;
    rtp_error_t format_returns;
    bool format_replaces_frame;
};

struct passthrough : testing::TestWithParam<passthrough_case> {};

// Delay 0 and no access units: the format's result and frame reach the chain untouched.
TEST_P(passthrough, FormatAloneWithoutDelay)
{
    const passthrough_case &c = GetParam();
    playout_stage stage(false, RTP_FORMAT_GENERIC, copy_of);
    frame::rtp_frame packet;
    frame::rtp_frame *produced = frame::alloc_rtp_frame(1);
    frame::rtp_frame *out = &packet;
    int calls = 0;
    handler_fn format = [&](void *, int, uint8_t *, size_t, frame::rtp_frame **o) {
        ++calls;
        if (c.format_replaces_frame)
            *o = produced;
        return c.format_returns;
    };
    getter_fn getter = [&](frame::rtp_frame **o) {
        *o = produced;
        return RTP_PKT_READY;
    };
    EXPECT_EQ(stage.handle(format, getter, nullptr, 0, nullptr, 0, &out), c.format_returns);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out, c.format_replaces_frame ? produced : &packet);
    frame::rtp_frame *taken = nullptr;
    EXPECT_EQ(stage.take(getter, &taken), RTP_PKT_READY);
    EXPECT_EQ(taken, produced);
    (void)frame::dealloc_frame(produced);
}

INSTANTIATE_TEST_SUITE_P(Cases, passthrough,
                         testing::Values(passthrough_case{"ready_packet", RTP_PKT_READY, false},
                                         passthrough_case{"ready_frame", RTP_PKT_READY, true},
                                         passthrough_case{"more_ready", RTP_MULTIPLE_PKTS_READY, false},
                                         passthrough_case{"held", RTP_OK, false},
                                         passthrough_case{"refused", RTP_GENERIC_ERROR, false}),
                         [](const testing::TestParamInfo<passthrough_case> &i) { return i.param.name; });

struct short_unit_case {
    const char *name;
    std::vector<uint16_t> refused; // packets (one NAL unit each) the format refuses
    bool duplicate;                // packet 2 comes twice; the second copy is refused
    bool pull_in_format;           // another thread pulls while the format has a marker packet
    bool incomplete_units;
    std::vector<size_t> units; // NAL units of each access unit handed out
    uint64_t incomplete;
};

struct short_units : testing::TestWithParam<short_unit_case> {};

// Every packet of an access unit arrives, but one NAL unit does not reach the buffer: the format
// refuses its packet (its unit given up past its lifetime, with no notice), or the unit is closed
// at its marker while the marker's NAL unit is still in the format. A short unit is never whole.
TEST_P(short_units, UnitShortOfANalUnitIsNotWhole)
{
    const short_unit_case &c = GetParam();
    playout_stage stage(true, RTP_FORMAT_H264, copy_of);
    stage.set_clock(fake_clock);
    fake_now = 0;
    stage.set_delay(100);
    stage.set_incomplete_units(c.incomplete_units);
    std::vector<uint16_t> given;
    std::vector<size_t> units;
    auto pull = [&] {
        frame::rtp_frame *f = nullptr;
        while (stage.take(nullptr, &f) == RTP_PKT_READY) {
            units.push_back(f->payload_len);
            (void)frame::dealloc_frame(f);
        }
    };
    handler_fn format = [&](void *, int, uint8_t *, size_t, frame::rtp_frame **o) {
        const uint16_t seq = (*o)->header.seq;
        if (c.pull_in_format && (*o)->header.marker)
            pull();
        const bool again = std::find(given.begin(), given.end(), seq) != given.end();
        given.push_back(seq);
        if (again || std::find(c.refused.begin(), c.refused.end(), seq) != c.refused.end()) {
            *o = nullptr;
            return RTP_GENERIC_ERROR;
        }
        return RTP_PKT_READY;
    };
    std::vector<uint16_t> order = {1, 2, 3, 4, 5, 6};
    if (c.duplicate)
        order.insert(order.begin() + 2, 2);
    for (uint16_t seq : order) {
        frame::rtp_frame packet;
        packet.header.seq = seq;
        packet.header.timestamp = seq <= 3 ? 1000 : 4000; // access units 1-3 and 4-6
        packet.header.marker = seq == 3 || seq == 6;
        frame::rtp_frame *out = &packet;
        (void)stage.handle(format, nullptr, nullptr, 0, nullptr, 0, &out);
        pull();
    }
    EXPECT_EQ(units, c.units);
    EXPECT_EQ(stage.stats().access_units_incomplete, c.incomplete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, short_units,
    testing::Values(short_unit_case{"none", {}, false, false, false, {3, 3}, 0},
                    short_unit_case{"middle_refused", {2}, false, false, false, {3}, 1},
                    short_unit_case{"last_refused", {3}, false, false, false, {3}, 1},
                    short_unit_case{"refused_handed_out_short", {5}, false, false, true, {3, 2}, 1},
                    short_unit_case{"duplicate_refused", {}, true, false, false, {3, 3}, 0},
                    short_unit_case{"pulled_while_the_marker_is_in_the_format", {}, false, true, false, {3, 3}, 0}),
    [](const testing::TestParamInfo<short_unit_case> &i) { return i.param.name; });

struct adaptive_case {
    const char *name;
    int64_t jitter_ms; // every fourth frame arrives this much late
    int64_t rtt_ms;
    int64_t min_ms, max_ms;
    int64_t low, high; // where the delay settles
};

struct adaptive : testing::TestWithParam<adaptive_case> {};

TEST_P(adaptive, DelayFollowsJitterAndRoundTripWithinBounds)
{
    const adaptive_case &c = GetParam();
    playout_stage stage(false, RTP_FORMAT_GENERIC, copy_of);
    stage.set_clock(fake_clock);
    stage.set_clock_rate(90000);
    stage.set_round_trip([&c] { return c.rtt_ms; });
    fake_now = 0;
    stage.set_delay(100);
    stage.set_adaptive_bounds(c.min_ms, c.max_ms);
    EXPECT_EQ(stage.delay_ms(), c.max_ms); // nothing measured yet
    handler_fn format = [](void *, int, uint8_t *, size_t, frame::rtp_frame **) { return RTP_PKT_READY; };
    for (int i = 0; i < 400; ++i) {
        fake_now = 1000 + i * 33 + (i % 4 == 0 ? c.jitter_ms : 0);
        frame::rtp_frame packet;
        packet.header.seq = static_cast<uint16_t>(i);
        packet.header.timestamp = static_cast<uint32_t>(i) * 2970;
        packet.header.marker = 1;
        frame::rtp_frame *out = &packet;
        (void)stage.handle(format, nullptr, nullptr, 0, nullptr, 0, &out);
        frame::rtp_frame *f = nullptr;
        while (stage.take(nullptr, &f) == RTP_PKT_READY)
            (void)frame::dealloc_frame(f);
    }
    EXPECT_GE(stage.delay_ms(), c.low);
    EXPECT_LE(stage.delay_ms(), c.high);
    EXPECT_EQ(stage.stats().delay_ms, static_cast<double>(stage.delay_ms()));
}

INSTANTIATE_TEST_SUITE_P(Cases, adaptive,
                         testing::Values(adaptive_case{"jitter_and_round_trip", 40, 30, 10, 500, 68, 74},
                                         adaptive_case{"held_at_the_lower_bound", 0, -1, 50, 500, 50, 50},
                                         adaptive_case{"held_at_the_upper_bound", 400, 200, 10, 250, 250, 250}),
                         [](const testing::TestParamInfo<adaptive_case> &i) { return i.param.name; });

} // namespace
