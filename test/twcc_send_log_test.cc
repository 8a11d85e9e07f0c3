// SPDX-License-Identifier: BSD-2-Clause
// The sender's send log: feedback matched to what was sent, each packet settled once, reports
// about packets never sent refused and counted; and the whole path (generator, packets, parser,
// send log) over 70000 packets across the 16-bit wrap with loss, reordering and duplicates.

#include "feedback_test_util.hh"
#include "twcc_generator.hh"
#include "twcc_send_log.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

using namespace quorix;
using feedback_test::bytes;

namespace {

struct collector : feedback_observer {
    void on_packet_results(const packet_result *r, size_t n) override
    {
        ++calls;
        results.insert(results.end(), r, r + n);
    }
    size_t calls = 0;
    std::vector<packet_result> results;
};

twcc_feedback report(uint16_t base, const std::vector<int64_t> &arrivals) // -1: lost
{
    twcc_feedback fb;
    fb.base_seq = base;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        twcc_status s;
        s.seq = static_cast<uint16_t>(base + i);
        s.received = arrivals[i] >= 0;
        s.arrival_us = s.received ? arrivals[i] : 0;
        fb.packets.push_back(s);
    }
    return fb;
}

} // namespace

TEST(TwccSendLog, SettlesEachSentPacketOnce)
{
    twcc_send_log log(64);
    for (uint16_t i = 0; i < 4; ++i)
        log.on_sent(static_cast<uint16_t>(65534 + i), 100 * i, 1000 + i);
    collector c;
    ASSERT_EQ(log.on_feedback(report(65534, {5000, -1, 5300}), &c), RTP_OK);
    ASSERT_EQ(c.results.size(), 3u);
    EXPECT_EQ(c.results[0].seq, 65534);
    EXPECT_EQ(c.results[0].send_us, 0);
    EXPECT_EQ(c.results[0].size, 1000u);
    EXPECT_EQ(c.results[0].arrival_us, 5000);
    EXPECT_FALSE(c.results[1].received);
    EXPECT_EQ(c.results[2].seq, 0);
    EXPECT_EQ(c.results[2].send_us, 200);

    // The same feedback again settles nothing; the last packet is still open.
    ASSERT_EQ(log.on_feedback(report(65534, {5000, -1, 5300, 5400}), &c), RTP_OK);
    ASSERT_EQ(c.results.size(), 4u);
    EXPECT_EQ(c.results[3].seq, 1);
    EXPECT_EQ(log.counts().packets_reported_received, 3u);
    EXPECT_EQ(log.counts().packets_reported_lost, 1u);
    EXPECT_EQ(log.counts().reports_repeated, 3u);
    EXPECT_EQ(log.counts().reports_refused, 0u);
}

TEST(TwccSendLog, RefusesReportsAboutPacketsNeverSent)
{
    struct row {
        const char *name;
        twcc_feedback fb;
        size_t settled, refused;
    };
    const row rows[] = {
        {"after the newest sent", report(102, {1, 2, 3}), 2, 1},
        {"before the oldest sent", report(97, {1, 2, 3, 4}), 1, 3},
        {"half a circle away", report(32868, {1, 2}), 0, 2},
        {"pushed out of the log", report(90, {1}), 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        twcc_send_log log(4);
        log.on_sent(90, 0, 100); // pushed out by 102: four are kept
        for (uint16_t s = 100; s <= 103; ++s)
            log.on_sent(s, 0, 100);
        collector c;
        testing::internal::CaptureStderr();
        EXPECT_EQ(log.on_feedback(r.fb, &c), RTP_INVALID_VALUE);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.results.size(), r.settled);
        EXPECT_EQ(log.counts().reports_refused, r.refused);
    }
    twcc_send_log empty;
    EXPECT_EQ(empty.on_feedback(report(0, {1}), nullptr), RTP_INVALID_VALUE);
}

// Sent every 100 us, arriving 20 ms later with jitter, 2 % lost, 3 % reordered by up to 3 ms, 1 %
// duplicated; feedback every 50 ms of the receiver's clock. Every sent packet is settled exactly
// once: received with its arrival time (to the 250 us of the wire) or lost, lost being the ones
// dropped and the ones that arrived after feedback had called them lost.
TEST(TwccSendLog, SeventyThousandPacketsAcrossTheWrapAreEachReportedOnce)
{
    constexpr size_t PACKETS = 70000;
    constexpr uint16_t FIRST_SEQ = 60000;
    std::mt19937 rng(70000);
    struct arrival {
        int64_t at_us;
        size_t index;
    };
    std::vector<arrival> arrivals;
    std::vector<int64_t> arrived_at(PACKETS, -1);
    for (size_t i = 0; i < PACKETS; ++i) {
        // A receiver learns of the first and last losses from the packets around them: the run
        // starts and ends with an arrival.
        const unsigned roll = (i == 0 || i == PACKETS - 1) ? 50 : rng() % 100;
        if (roll < 2)
            continue;
        int64_t at = static_cast<int64_t>(i) * 100 + 20000 + static_cast<int64_t>(rng() % 200);
        if (roll < 5)
            at += static_cast<int64_t>(rng() % 3000);
        arrivals.push_back({at, i});
        if (roll == 99)
            arrivals.push_back({at + 50, i});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival &a, const arrival &b) { return a.at_us < b.at_us; });

    twcc_send_log log(8192);
    twcc_generator gen(feedback_generator_config{});
    collector c;
    size_t rejected = 0;
    bytes buf(64 * 1024);
    twcc_feedback fb;
    auto feedback = [&] {
        size_t ptr = 0;
        while (gen.write_next(buf.data(), ptr, buf.size()))
            ;
        ASSERT_TRUE(feedback_test::for_each_packet(
            buf.data(), ptr, [&](const uint8_t *b, size_t at, size_t end, const frame::rtcp_header &h) {
                ASSERT_EQ(parse_twcc_packet(b, at, end, h, fb), RTP_OK);
                rejected += log.on_feedback(fb, &c) != RTP_OK;
            }));
    };
    // One clock for both ends: sends, arrivals and feedback in time order.
    size_t next_send = 0, next_arrival = 0;
    int64_t next_feedback = 50000;
    while (next_send < PACKETS || next_arrival < arrivals.size()) {
        const int64_t send_at = next_send < PACKETS ? static_cast<int64_t>(next_send) * 100 : INT64_MAX;
        const int64_t arrive_at = next_arrival < arrivals.size() ? arrivals[next_arrival].at_us : INT64_MAX;
        if (next_feedback <= std::min(send_at, arrive_at)) {
            feedback();
            next_feedback += 50000;
        } else if (send_at <= arrive_at) {
            log.on_sent(static_cast<uint16_t>(FIRST_SEQ + next_send), send_at, 1200);
            ++next_send;
        } else {
            const arrival &a = arrivals[next_arrival++];
            gen.on_packet(static_cast<uint16_t>(FIRST_SEQ + a.index), a.at_us);
            if (arrived_at[a.index] < 0)
                arrived_at[a.index] = a.at_us;
        }
    }
    feedback();

    std::vector<int> settled(PACKETS, 0);
    size_t lost = 0;
    for (const packet_result &r : c.results) {
        const int64_t index = r.send_us / 100;
        ASSERT_LT(index, static_cast<int64_t>(PACKETS));
        ++settled[static_cast<size_t>(index)];
        if (r.received) {
            EXPECT_EQ(r.arrival_us, arrived_at[static_cast<size_t>(index)] / 250 * 250);
        } else {
            ++lost;
        }
    }
    EXPECT_EQ(std::count(settled.begin(), settled.end(), 1), static_cast<long>(PACKETS));
    EXPECT_EQ(rejected, 0u);
    EXPECT_EQ(log.counts().packets_reported_received + log.counts().packets_reported_lost, PACKETS);
    EXPECT_EQ(log.counts().packets_reported_lost, lost);
    EXPECT_EQ(lost, static_cast<size_t>(std::count(arrived_at.begin(), arrived_at.end(), -1)) + gen.counts().late);
    EXPECT_EQ(log.counts().reports_refused, 0u);
    EXPECT_EQ(log.counts().reports_repeated, 0u);
    EXPECT_GT(gen.counts().duplicates, 0u);
}
