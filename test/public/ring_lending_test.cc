// SPDX-License-Identifier: BSD-2-Clause
// Frames of one packet keep their payload in the receive ring's slot they were read into, up to
// RCC_LENT_RING_SLOTS per port; the rest are copies. Lent payloads stay intact while the ring wraps
// many times under them, come back with dealloc_frame, and outlive the stream they came from.
// UDP ports 26500-26599.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 26500;
constexpr int WAIT_MS = 3000;
constexpr size_t FRAME_BYTES = 900;
// Small enough that a run of frames wraps it several times while lent ones are kept.
constexpr int RING_BYTES = 8 * 1500;

using quorix::frame::rtp_frame;

std::vector<uint8_t> pattern(uint8_t seed, const std::vector<uint8_t> &prefix)
{
    std::vector<uint8_t> v(FRAME_BYTES);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = i < prefix.size() ? prefix[i] : static_cast<uint8_t>(seed * 31 + i);
    return v;
}

struct lending_case {
    const char *name;
    rtp_format_t fmt;
    int flags;
    std::vector<uint8_t> prefix; // the NAL header of an H.26x unit
    int lent_slots;              // -1: the default
    size_t expect_lent;          // of the frames pulled and kept
};

const lending_case cases[] = {
    {"generic", RTP_FORMAT_GENERIC, 0, {}, 4, 4},
    {"generic_fragmenting", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, {}, 4, 4},
    {"h265_without_start_code", RTP_FORMAT_H265, RCE_NO_H26X_PREPEND_SC, {0x26, 0x01}, 4, 4},
    // The start code goes over the header's last bytes, in front of the unit.
    {"h265_with_start_code", RTP_FORMAT_H265, 0, {0x26, 0x01}, 4, 4},
    {"off", RTP_FORMAT_GENERIC, 0, {}, 0, 0},
    {"default", RTP_FORMAT_GENERIC, 0, {}, -1, 64},
};

void PrintTo(const lending_case &c, std::ostream *os)
{
    *os << c.name;
}

struct receiver {
    quorix::context tx_ctx;
    quorix::context rx_ctx;
    quorix::session *tx_session = nullptr;
    quorix::session *rx_session = nullptr;
    quorix::media_stream *tx = nullptr;
    quorix::media_stream *rx = nullptr;

    receiver(uint16_t port, const lending_case &c)
    {
        tx_session = tx_ctx.create_session("127.0.0.1");
        rx_session = rx_ctx.create_session("127.0.0.1");
        rx = rx_session->create_stream(port, c.fmt, RCE_RECEIVE_ONLY | c.flags);
        tx = tx_session->create_stream(port, c.fmt, RCE_SEND_ONLY | c.flags);
    }
    ~receiver() { close(); }
    void close()
    {
        tx_ctx.destroy_session(tx_session);
        rx_ctx.destroy_session(rx_session);
        tx_session = rx_session = nullptr;
    }

    // Sends `count` frames and pulls them all, kept.
    std::vector<rtp_frame *> exchange(const lending_case &c, size_t count, uint8_t first_seed)
    {
        std::vector<rtp_frame *> got;
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> data = pattern(static_cast<uint8_t>(first_seed + i), c.prefix);
            if (!c.prefix.empty()) // an H.26x unit goes in with its start code
                data.insert(data.begin(), {0, 0, 0, 1});
            EXPECT_EQ(RTP_OK, tx->push_frame(data.data(), data.size(), RTP_NO_FLAGS));
            // One at a time: the small ring would drop a burst.
            if (rtp_frame *f = rx->pull_frame(WAIT_MS))
                got.push_back(f);
        }
        return got;
    }
};

size_t check_and_count_lent(const lending_case &c, const std::vector<rtp_frame *> &frames, uint8_t first_seed)
{
    size_t lent = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<uint8_t> want = pattern(static_cast<uint8_t>(first_seed + i), c.prefix);
        const rtp_frame *f = frames[i];
        std::vector<uint8_t> have(f->payload, f->payload + f->payload_len);
        if (!(c.flags & RCE_NO_H26X_PREPEND_SC) && c.fmt != RTP_FORMAT_GENERIC)
            want.insert(want.begin(), {0, 0, 0, 1});
        EXPECT_EQ(want, have) << c.name << " frame " << i;
        lent += f->payload_lender != nullptr;
    }
    return lent;
}

void release(std::vector<rtp_frame *> &frames)
{
    for (rtp_frame *f : frames)
        EXPECT_EQ(RTP_OK, quorix::frame::dealloc_frame(f));
    frames.clear();
}

class ring_lending : public ::testing::TestWithParam<lending_case> {};

TEST_P(ring_lending, lends_up_to_the_count_and_takes_slots_back)
{
    const lending_case &c = GetParam();
    const uint16_t port = static_cast<uint16_t>(PORT_BASE + 2 * (&c - cases));
    receiver r(port, c);
    ASSERT_NE(nullptr, r.rx);
    ASSERT_NE(nullptr, r.tx);
    if (c.lent_slots >= 0) {
        ASSERT_EQ(RTP_OK, r.rx->configure_ctx(RCC_LENT_RING_SLOTS, c.lent_slots));
    }
    ASSERT_EQ(RTP_OK, r.rx->configure_ctx(RCC_RING_BUFFER_SIZE, RING_BYTES));

    // More frames than the ring has slots, many times over, while the lent ones are kept.
    const size_t count = c.expect_lent + 40;
    std::vector<rtp_frame *> kept = r.exchange(c, count, 0);
    ASSERT_EQ(count, kept.size()) << c.name;
    EXPECT_EQ(c.expect_lent, check_and_count_lent(c, kept, 0)) << c.name;
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(i < c.expect_lent, kept[i]->payload_lender != nullptr) << c.name << " frame " << i;
    release(kept);

    // Released slots are lent again.
    kept = r.exchange(c, c.expect_lent + 2, 100);
    ASSERT_EQ(c.expect_lent + 2, kept.size()) << c.name;
    EXPECT_EQ(c.expect_lent, check_and_count_lent(c, kept, 100)) << c.name;
    release(kept);
}

INSTANTIATE_TEST_SUITE_P(kinds, ring_lending, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<lending_case> &info) {
                             return std::string(info.param.name);
                         });

// The ring's memory stays with the frames still holding slots of it: reading them after their stream,
// session and context are gone is what the address sanitizer (or an unmapped page) would catch.
TEST(ring_lending_lifetime, kept_frames_outlive_their_stream)
{
    const lending_case &c = cases[0];
    std::vector<rtp_frame *> kept;
    {
        receiver r(PORT_BASE + 40, c);
        ASSERT_NE(nullptr, r.rx);
        ASSERT_EQ(RTP_OK, r.rx->configure_ctx(RCC_LENT_RING_SLOTS, 4));
        kept = r.exchange(c, 6, 7);
        ASSERT_EQ(6u, kept.size());
    }
    EXPECT_EQ(4u, check_and_count_lent(c, kept, 7));
    release(kept);
}

} // namespace
