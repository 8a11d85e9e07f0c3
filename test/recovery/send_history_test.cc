// SPDX-License-Identifier: BSD-2-Clause
// The send history and the retransmitter on it: lookup across the sequence wrap, the count and age
// bounds, odd datagrams, and NACK floods that must stay within the rate and the history.

#include "recovery/retransmitter.hh"
#include "recovery/send_history.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace quorix;

namespace {

// An RTP datagram whose payload bytes tell its sequence number apart.
std::vector<uint8_t> rtp_datagram(uint16_t seq, size_t payload = 100)
{
    std::vector<uint8_t> d(12 + payload);
    d[0] = 0x80;
    d[1] = 96;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    for (size_t i = 12; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(seq * 7 + i);
    return d;
}

// As the frame queue hands it to the socket: header and payload in separate buffers.
buf_vec as_buffers(std::vector<uint8_t> &d)
{
    return buf_vec{{12, d.data()}, {d.size() - 12, d.data() + 12}};
}

bool holds(const send_history &h, uint16_t seq, int64_t now)
{
    packet_view v = h.find(seq, now);
    return v && std::vector<uint8_t>(v.data, v.data + v.size) == rtp_datagram(seq);
}

void send_range(send_history &h, uint16_t first, unsigned count, int64_t now)
{
    for (unsigned i = 0; i < count; ++i) {
        auto d = rtp_datagram(static_cast<uint16_t>(first + i));
        buf_vec b = as_buffers(d);
        ASSERT_TRUE(h.store(b, now));
    }
}

} // namespace

TEST(SendHistory, KeepsTheNewestAcrossTheWrap)
{
    struct row {
        const char *name;
        uint16_t first;
        unsigned sent;
        size_t capacity;
    };
    const row rows[] = {
        {"fewer than capacity", 100, 5, 8},
        {"exactly capacity", 100, 8, 8},
        {"wraps the ring", 100, 21, 8},
        {"wraps the sequence space", 65530, 13, 8},
        {"odd capacity over the wrap", 65533, 10, 5},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        send_history h(r.capacity, 1000, 1500);
        send_range(h, r.first, r.sent, 0);
        const unsigned kept = std::min<unsigned>(r.sent, static_cast<unsigned>(r.capacity));
        for (unsigned i = 0; i < r.sent; ++i) {
            const uint16_t seq = static_cast<uint16_t>(r.first + i);
            EXPECT_EQ(i >= r.sent - kept, holds(h, seq, 0)) << "seq " << seq;
        }
        // Never sent: the next numbers, and numbers far behind that alias nothing.
        EXPECT_FALSE(h.find(static_cast<uint16_t>(r.first + r.sent), 0));
        EXPECT_FALSE(h.find(static_cast<uint16_t>(r.first + r.sent + 30000), 0));
        EXPECT_FALSE(h.find(static_cast<uint16_t>(r.first - 1), 0));
    }
}

TEST(SendHistory, AgeBoundsWhatIsFound)
{
    send_history h(16, 1000, 1500);
    send_range(h, 10, 1, 5000);
    send_range(h, 11, 1, 5600);
    EXPECT_TRUE(holds(h, 10, 6000));  // exactly the age bound
    EXPECT_FALSE(holds(h, 10, 6001)); // one past it
    EXPECT_TRUE(holds(h, 11, 6001));
    h.set_max_age_ms(100);
    EXPECT_FALSE(holds(h, 11, 6001));
}

TEST(SendHistory, OddDatagrams)
{
    send_history h(4, 1000, 200);
    std::vector<uint8_t> tiny(11, 0x80);
    buf_vec b{{tiny.size(), tiny.data()}};
    EXPECT_FALSE(h.store(b, 0)); // shorter than an RTP header
    EXPECT_EQ(0u, h.size());

    // Larger than the slots: they grow and the datagram is kept whole.
    send_range(h, 1, 1, 0);
    auto big = rtp_datagram(2, 1400);
    buf_vec bb = as_buffers(big);
    ASSERT_TRUE(h.store(bb, 0));
    packet_view v = h.find(2, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(big, std::vector<uint8_t>(v.data, v.data + v.size));

    // A jump in the numbers (another sequence) drops what came before rather than mislabel it.
    send_range(h, 3, 2, 0);
    send_range(h, 900, 1, 0);
    EXPECT_FALSE(h.find(3, 0));
    EXPECT_FALSE(h.find(4, 0));
    EXPECT_TRUE(holds(h, 900, 0));

    // Refused sizes leave the history as it was.
    EXPECT_FALSE(h.resize(0));
    EXPECT_FALSE(h.resize(MAX_NACK_HISTORY_PACKETS + 1));
    EXPECT_TRUE(holds(h, 900, 0));

    // The largest count with the largest datagrams would be 2 GiB: such a datagram is not kept, and
    // what was kept stays.
    ASSERT_TRUE(h.resize(MAX_NACK_HISTORY_PACKETS));
    send_range(h, 1000, 1, 0);
    auto huge = rtp_datagram(1001, 65000);
    buf_vec hb = as_buffers(huge);
    EXPECT_FALSE(h.store(hb, 0));
    EXPECT_TRUE(holds(h, 1000, 0));
}

namespace {

struct wire {
    std::vector<std::vector<uint8_t>> sent;
    rtp_error_t result = RTP_OK;
    retransmitter::send_fn fn()
    {
        return [this](const uint8_t *d, size_t n) {
            sent.emplace_back(d, d + n);
            return result;
        };
    }
};

void capture_range(retransmitter &r, uint16_t first, unsigned count, int64_t now)
{
    for (unsigned i = 0; i < count; ++i) {
        auto d = rtp_datagram(static_cast<uint16_t>(first + i));
        buf_vec b = as_buffers(d);
        r.capture(b, now);
    }
}

} // namespace

TEST(Retransmitter, AnswersWithTheBytesFirstSentAndRefusesTheRest)
{
    wire w;
    retransmitter r(64, 1000, 1500, w.fn());
    capture_range(r, 65534, 4, 0); // 65534, 65535, 0, 1

    const uint16_t asked[] = {65535, 0, 2, 40000, 65535};
    r.answer_nack(asked, 5, 10);
    ASSERT_EQ(2u, w.sent.size());
    EXPECT_EQ(rtp_datagram(65535), w.sent[0]);
    EXPECT_EQ(rtp_datagram(0), w.sent[1]);
    EXPECT_EQ(2u, r.packets_retransmitted());
    EXPECT_EQ(2u, r.retransmissions_refused()); // 2 not sent yet, 40000 never
    EXPECT_EQ(1u, r.repeats_ignored());         // 65535 just sent

    // Too old, or the network refused it: refused, not counted as sent.
    r.answer_nack(asked, 1, 2000);
    w.result = RTP_SEND_ERROR;
    const uint16_t one = 1;
    r.answer_nack(&one, 1, 10);
    EXPECT_EQ(2u, r.packets_retransmitted());
    EXPECT_EQ(4u, r.retransmissions_refused());
}

// A packet goes out again once per round trip however often it is asked for: a repeat within the
// window left the receiver before the retransmission could reach it.
TEST(Retransmitter, RepeatsWithinARoundTripAreIgnored)
{
    struct row {
        const char *name;
        int64_t rtt_ms;    // -1: none measured
        size_t copies;     // of packet 7 in the first NACK, at 100
        int64_t again_ms;  // a second NACK naming it this much later, -1 for none
        uint32_t expected; // retransmissions of packet 7
    };
    const row rows[] = {
        {"one NACK naming it 256 times", 40, 256, -1, 1},
        {"asked again within the round trip", 40, 1, 39, 1},
        {"asked again a round trip later", 40, 1, 40, 2},
        {"no round trip: within the default window", -1, 1, DEFAULT_REPEAT_WINDOW_MS - 1, 1},
        {"no round trip: after the default window", -1, 1, DEFAULT_REPEAT_WINDOW_MS, 2},
        {"a short round trip counts as the floor", 2, 1, MIN_REPEAT_WINDOW_MS - 1, 1},
        {"after the floor", 2, 1, MIN_REPEAT_WINDOW_MS, 2},
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.name);
        wire w;
        retransmitter r(64, 1000, 1500, w.fn());
        r.set_round_trip_ms(rw.rtt_ms);
        capture_range(r, 0, 10, 0);
        const std::vector<uint16_t> first(rw.copies, 7);
        r.answer_nack(first.data(), first.size(), 100);
        const size_t asked = rw.copies + (rw.again_ms >= 0 ? 1 : 0);
        if (rw.again_ms >= 0)
            r.answer_nack(first.data(), 1, 100 + rw.again_ms);
        EXPECT_EQ(rw.expected, r.packets_retransmitted());
        EXPECT_EQ(asked - rw.expected, r.repeats_ignored());
        EXPECT_EQ(0u, r.retransmissions_refused());
        for (const auto &d : w.sent)
            EXPECT_EQ(rtp_datagram(7), d);
    }
}

// A flood of NACKs buys at most one retransmission per packet originally sent, plus a bounded burst,
// even when each round of the flood comes after the repeat window.
TEST(Retransmitter, FloodStaysWithinTheSendRate)
{
    struct row {
        const char *name;
        unsigned originals;
        uint32_t allowed;
    };
    const row rows[] = {
        {"few packets sent", 10, 10},
        {"more than the burst", 3000, RETRANSMIT_BURST},
    };
    constexpr int ROUNDS = 20;
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.name);
        wire w;
        retransmitter r(4096, MAX_NACK_HISTORY_MS, 1500, w.fn());
        capture_range(r, 0, rw.originals, 0);
        std::vector<uint16_t> flood(rw.originals);
        for (unsigned i = 0; i < rw.originals; ++i)
            flood[i] = static_cast<uint16_t>(i);
        int64_t now = 1;
        auto flood_rounds = [&] {
            for (int round = 0; round < ROUNDS; ++round, now += DEFAULT_REPEAT_WINDOW_MS)
                r.answer_nack(flood.data(), flood.size(), now);
        };
        flood_rounds();
        EXPECT_EQ(rw.allowed, r.packets_retransmitted());
        EXPECT_EQ(ROUNDS * flood.size() - rw.allowed, r.retransmissions_refused());

        // Each new original buys one more.
        capture_range(r, static_cast<uint16_t>(rw.originals), 3, now);
        flood_rounds();
        EXPECT_EQ(rw.allowed + 3, r.packets_retransmitted());
    }
}
