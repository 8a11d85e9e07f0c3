// SPDX-License-Identifier: BSD-2-Clause
#include "gro_split.hh"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>
#include <string>
#include <vector>

using namespace quorix;

namespace {

constexpr size_t SLOT = 1472;

struct split_case {
    const char *name;
    // total is the length of the whole read and stored is how much of it the buffer holds. They
    // differ only in the truncated cases.
    size_t total, stored, segment;
    // last_size is compared only when at least one datagram is expected to survive, so it is left
    // at 0 in the other cases.
    size_t datagrams, last_size, dropped;
    gro_fault fault;
};

class gro_split_test : public ::testing::TestWithParam<split_case> {};

TEST_P(gro_split_test, plan_keeps_whole_segments_and_drops_the_rest)
{
    const split_case &c = GetParam();
    gro_split_plan plan = plan_gro_split(c.total, c.stored, c.segment, SLOT);
    EXPECT_EQ(plan.datagrams, c.datagrams);
    EXPECT_EQ(plan.dropped, c.dropped);
    EXPECT_EQ(plan.fault, c.fault);
    // Without a datagram there is no last one to measure, and datagrams - 1 would wrap.
    if (plan.datagrams == 0)
        return;
    EXPECT_EQ(plan.size_of(plan.datagrams - 1), c.last_size);
    // The datagrams cover the stored bytes from the start, never past them nor past a slot.
    size_t end = 0;
    for (size_t i = 0; i < plan.datagrams; ++i) {
        // Each offset must equal the sum of the sizes before it, which rules out gaps and
        // overlaps.
        EXPECT_EQ(plan.offset_of(i), end);
        EXPECT_LE(plan.size_of(i), SLOT);
        EXPECT_GT(plan.size_of(i), 0u);
        end += plan.size_of(i);
    }
    EXPECT_LE(end, c.stored);
    // Without a fault no byte may be lost. After a truncation the datagrams may end short of the
    // stored bytes, as with 65000 of 65536.
    if (c.fault == gro_fault::none) {
        EXPECT_EQ(end, c.total);
    }
}

// A partial segment counts as one datagram, kept or dropped. 3617 bytes in segments of 1200 give
// three full ones and a tail of 17, while 1483 bytes in segments of 1473 drop two. In
// cut_mid_segment 70000 bytes make 70 segments, of which 65 lie whole within 65536 bytes, so 5 are
// dropped. A zero segment size gives nothing to divide by, and the read counts as one dropped
// datagram.
INSTANTIATE_TEST_SUITE_P(
    cases, gro_split_test,
    ::testing::Values(split_case{"whole_segments", 14640, 14640, 1464, 10, 1464, 0, gro_fault::none},
                      split_case{"shorter_tail", 3 * 1200 + 17, 3 * 1200 + 17, 1200, 4, 17, 0, gro_fault::none},
                      split_case{"one_byte_tail", 1001, 1001, 1000, 2, 1, 0, gro_fault::none},
                      split_case{"segment_fills_slot", 2 * SLOT, 2 * SLOT, SLOT, 2, SLOT, 0, gro_fault::none},
                      split_case{"tiny_segments", 48, 48, 12, 4, 12, 0, gro_fault::none},
                      split_case{"empty_read", 0, 0, 1000, 0, 0, 0, gro_fault::none},
                      split_case{"zero_segment", 3000, 3000, 0, 0, 0, 1, gro_fault::zero_segment},
                      split_case{"segment_past_slot", 3 * 1600, 3 * 1600, 1600, 0, 0, 3, gro_fault::segment_too_large},
                      split_case{"segment_past_slot_tail", 1473 + 10, 1483, SLOT + 1, 0, 0, 2,
                                 gro_fault::segment_too_large},
                      // Longer than its buffer: the cut segment and everything after it are lost.
                      split_case{"cut_mid_segment", 70000, 65536, 1000, 65, 1000, 5, gro_fault::truncated},
                      split_case{"cut_at_boundary", 70000, 65000, 1000, 65, 1000, 5, gro_fault::truncated},
                      split_case{"cut_before_first", 5000, 900, 1000, 0, 0, 5, gro_fault::truncated}),
    [](const ::testing::TestParamInfo<split_case> &info) { return std::string(info.param.name); });

// A control buffer holding the given messages, as recvmsg would fill it.
struct control_buffer {
    // Aligned for cmsghdr because add() writes the headers straight into this array.
    alignas(cmsghdr) uint8_t bytes[256] = {};
    msghdr hdr{};
    size_t used = 0;

    // The header points into this same object, so a copy would still refer to the original's
    // bytes.
    control_buffer() { hdr.msg_control = bytes; }
    // Appends one message. cmsg_len takes CMSG_LEN, the header plus the exact data, whereas the
    // position advances by CMSG_SPACE, which adds the padding that keeps the next header aligned.
    void add(int level, int type, const void *data, size_t len)
    {
        auto *c = reinterpret_cast<cmsghdr *>(bytes + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(len);
        std::memcpy(CMSG_DATA(c), data, len);
        used += CMSG_SPACE(len);
        hdr.msg_controllen = used;
    }
};

TEST(gro_segment_size_test, reads_the_gro_message_among_others)
{
    int segment = 1464, ttl = 64;
    size_t found = 0;

    control_buffer none;
    none.hdr.msg_controllen = 0;
    EXPECT_FALSE(gro_segment_size(none.hdr, &found));

    // A message of another level and type must not be taken for a segment size.
    control_buffer other;
    other.add(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    EXPECT_FALSE(gro_segment_size(other.hdr, &found));

    // The wanted message comes second, so the search has to step past the first one to find it.
    control_buffer both;
    both.add(IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    both.add(SOL_UDP, UDP_GRO, &segment, sizeof(segment));
    ASSERT_TRUE(gro_segment_size(both.hdr, &found));
    EXPECT_EQ(found, 1464u);

    // Too short to hold the size: not taken for one.
    uint16_t half = 1464;
    control_buffer short_one;
    short_one.add(SOL_UDP, UDP_GRO, &half, sizeof(half));
    EXPECT_FALSE(gro_segment_size(short_one.hdr, &found));

    // A negative size is no size: the split refuses it as 0.
    int negative = -5;
    control_buffer bad;
    bad.add(SOL_UDP, UDP_GRO, &negative, sizeof(negative));
    // The message is still reported as found. The 0 then leads to the zero_segment fault of the
    // table above rather than to a huge unsigned size.
    ASSERT_TRUE(gro_segment_size(bad.hdr, &found));
    EXPECT_EQ(found, 0u);
}

} // namespace
