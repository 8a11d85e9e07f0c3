// SPDX-License-Identifier: BSD-2-Clause
// The elements a reassembled frame carries: those of its lowest numbered packet, whatever the
// arrival order, in one block the frame releases.

#include "ext_element_block.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace quorix;

namespace {

struct packet {
    std::vector<uint8_t> bytes;
    frame::rtp_ext_element element;
    frame::rtp_frame frame;

    explicit packet(uint8_t marker) : bytes(5, marker)
    {
        element = {7, static_cast<uint16_t>(bytes.size()), bytes.data()};
        frame.ext_elements = &element;
        frame.ext_element_count = 1;
    }
};

struct order_case {
    const char *name;
    std::vector<uint32_t> arrivals; // extended sequence numbers; each packet's bytes are its number
    uint32_t first;
};

class FirstPacketElements : public ::testing::TestWithParam<order_case> {};

TEST_P(FirstPacketElements, TheLowestNumberedPacketsGoWithTheFrame)
{
    const order_case &c = GetParam();
    first_packet_elements kept;
    for (uint32_t ext : c.arrivals)
        kept.offer(ext, packet(static_cast<uint8_t>(ext)).frame);
    frame::rtp_frame *f = frame::alloc_rtp_frame();
    ASSERT_NE(f, nullptr);
    kept.give_to(c.first + 1, *f); // a frame starting elsewhere gets nothing
    EXPECT_EQ(f->ext_elements, nullptr);
    kept.give_to(c.first, *f);
    ASSERT_EQ(f->ext_element_count, 1u);
    EXPECT_EQ(f->ext_elements[0].id, 7);
    EXPECT_EQ(std::vector<uint8_t>(f->ext_elements[0].data, f->ext_elements[0].data + f->ext_elements[0].len),
              std::vector<uint8_t>(5, static_cast<uint8_t>(c.first)));
    EXPECT_EQ(frame::dealloc_frame(f), RTP_OK); // one block, one release (ASan checks it)
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstPacketElements,
                         ::testing::Values(order_case{"in_order", {10, 11, 12}, 10},
                                           order_case{"first_last", {11, 12, 10}, 10},
                                           // Extended numbers wrap too: 0xffffffff comes before 0.
                                           order_case{"across_the_wrap", {0, 1, 0xffffffffu}, 0xffffffffu}),
                         [](const ::testing::TestParamInfo<order_case> &info) { return std::string(info.param.name); });

} // namespace
