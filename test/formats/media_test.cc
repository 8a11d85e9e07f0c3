// SPDX-License-Identifier: BSD-2-Clause
#include "formats/media.hh"

#include "packet_fixture.hh"
#include "reception_flow.hh"
#include "rtp.hh"
#include "test_util.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace quorix;
using namespace quorix_test;
using frame::rtp_frame;

namespace {

// Drives the generic media format from both ends and checks the frames and packets that come out.
// The reassembly tests hand parsed packets straight to packet_handler and look at what each one
// delivers and how many frames stay open, with time taken from a variable the tests advance. The
// send tests read the datagrams back from a loopback port and check their headers and sizes. The
// loopback tests join a sender to a receiver through a real socket and a reception_flow, which
// calls the RTP handler and the media handler that the fixture installs.
constexpr uint16_t RECV_PORT = 21500;
constexpr uint16_t CAPTURE_PORT = 21501;

std::shared_ptr<std::atomic<uint32_t>> cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

// Shared by every reassembler and not reset between tests, so a test may rely on differences in
// time but not on the value itself.
std::chrono::steady_clock::time_point fake_time{std::chrono::seconds(100)};
std::chrono::steady_clock::time_point fake_now()
{
    return fake_time;
}

// A parsed packet as the RTP handler would hand it to the format.
rtp_frame *packet(borrowed_packet &in, uint32_t ts, uint16_t seq, bool marker, const std::string &payload)
{
    frame::rtp_header h;
    h.version = 2;
    h.timestamp = ts;
    h.seq = seq;
    h.marker = marker;
    // The payload is copied into the slot, so the string may go away afterwards. The returned
    // frame lies inside the fixture object and is overwritten by the next set.
    return in.set(h, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
}

// A receiving generic format fed parsed packets directly. Each case starts a stream of its own:
// where a frame starts is known from the packets received before it.
class reassembler {
public:
    reassembler()
        : rtp_(std::make_shared<rtp>(RTP_FORMAT_GENERIC, cell(1), false)),
          fmt_(make_socket(0), rtp_, RCE_FRAGMENT_GENERIC)
    {
        // Expiry now follows fake_time, so a test passes the delay limit by adding to a variable
        // instead of sleeping.
        fmt_.get_media_frame_info()->now = &fake_now;
    }
    ~reassembler() { release(); }

    // Hands one packet to the format and records what that packet alone delivered. A single ready
    // frame stays in out_ until the next feed, so its header can still be inspected; several ready
    // frames are copied to delivered and freed here, so tests of that case read delivered rather
    // than result().
    rtp_error_t feed(uint32_t ts, uint16_t seq, bool marker, const std::string &payload,
                     int flags = RCE_FRAGMENT_GENERIC)
    {
        // Has to come before packet(): out_ is about to be reassigned, and a frame still owned
        // from the previous feed would leak.
        release();
        out_ = packet(in_, ts, seq, marker, payload);
        rtp_error_t ret = fmt_.packet_handler(fmt_.get_media_frame_info(), flags, nullptr, 0, &out_);
        delivered.clear();
        if (ret == RTP_PKT_READY)
            delivered.push_back(result());
        if (ret == RTP_MULTIPLE_PKTS_READY) {
            rtp_frame *f = nullptr;
            // The getter hands over one frame per call, in delivery order, and each belongs to the
            // caller once taken.
            while (fmt_.frame_getter(&f) == RTP_PKT_READY) {
                delivered.emplace_back(reinterpret_cast<char *>(f->payload), f->payload_len);
                frame::dealloc_frame(f);
            }
        }
        return ret;
    }

    std::string result() const
    {
        return out_ ? std::string(reinterpret_cast<char *>(out_->payload), out_->payload_len) : "<none>";
    }
    size_t open_frames() { return fmt_.get_media_frame_info()->open_frames(); }

    // A frame the format allocated is freed, but the borrowed record is not, since it is a member
    // of in_ and never came from the allocator. owned() tells them apart, and a null out_ yields
    // null as well.
    void release()
    {
        if (rtp_frame *f = in_.owned(out_))
            frame::dealloc_frame(f);
        // Cleared so that a second release, from the next feed or the destructor, does not free
        // the same frame twice.
        out_ = nullptr;
    }

    // Must stay declared before fmt_, whose initializer uses it: members are built in declaration
    // order.
    std::shared_ptr<rtp> rtp_;
    formats::media fmt_;
    borrowed_packet in_;
    rtp_frame *out_ = nullptr;
    std::vector<std::string> delivered; // by the last feed
};

// Gives a test one stream through inheritance. The table tests build a local reassembler per case
// instead, so that sequence numbers of one case do not act as history for the next.
class MediaReassembly : public ::testing::Test, public reassembler {};

} // namespace

TEST_F(MediaReassembly, OrderOfArrivalTable)
{
    struct step {
        uint16_t seq;
        bool marker;
        const char *payload;
        rtp_error_t expected;
    };
    // Each case is one three-packet frame, ready at the step that closes its last gap. With 10, 12
    // (marker), 11, the marker alone delivers nothing and 11 completes "abc". The duplicate
    // carries "X", so keeping the later copy would show up as "Xbc".
    struct {
        const char *name;
        std::vector<step> steps;
        const char *frame;
    } cases[] = {
        {"in order", {{10, false, "a", RTP_OK}, {11, false, "b", RTP_OK}, {12, true, "c", RTP_PKT_READY}}, "abc"},
        {"wrap inside the frame",
         {{65535, false, "a", RTP_OK}, {0, false, "b", RTP_OK}, {1, true, "c", RTP_PKT_READY}},
         "abc"},
        {"first packet late",
         {{11, false, "b", RTP_OK}, {10, false, "a", RTP_OK}, {12, true, "c", RTP_PKT_READY}},
         "abc"},
        {"middle packet last",
         {{10, false, "a", RTP_OK}, {12, true, "c", RTP_OK}, {11, false, "b", RTP_PKT_READY}},
         "abc"},
        {"late first packet across the wrap",
         {{0, false, "b", RTP_OK}, {65535, false, "a", RTP_OK}, {1, true, "c", RTP_PKT_READY}},
         "abc"},
        {"duplicate discarded",
         {{10, false, "a", RTP_OK}, {10, false, "X", RTP_OK}, {11, false, "b", RTP_OK}, {12, true, "c", RTP_PKT_READY}},
         "abc"},
    };
    const uint32_t ts = 1000;
    for (auto &c : cases) {
        reassembler r;
        rtp_error_t last = RTP_OK;
        for (auto &s : c.steps) {
            last = r.feed(ts, s.seq, s.marker, s.payload);
            EXPECT_EQ(s.expected, last) << c.name << " seq " << s.seq;
            // A packet that is merely held must leave no frame in out_, or a caller would take it
            // for a delivery.
            if (s.expected == RTP_OK) {
                EXPECT_EQ(nullptr, r.out_) << c.name;
            }
        }
        ASSERT_EQ(RTP_PKT_READY, last) << c.name;
        EXPECT_EQ(c.frame, r.result()) << c.name;
        EXPECT_EQ(ts, r.out_->header.timestamp);
        EXPECT_EQ(0u, r.open_frames()) << c.name;
    }
}

// Frames pushed with one explicit timestamp share it on the wire; a packet of the next frame must
// neither fill the place of a lost one nor be thrown away with the frame before it.
TEST_F(MediaReassembly, FramesSharingATimestamp)
{
    struct step {
        uint16_t seq;
        bool marker;
        const char *payload;
        rtp_error_t expected;
        const char *frame; // delivered frame, or null
    };
    // In the first case 11 is lost, so 10, 12 and 13 deliver nothing even though three packets of
    // one timestamp and a marker are held. In the second, 13 arrives before the marker 12; 12
    // completes "abc" without taking 13 along, and 14 then completes "de".
    struct {
        const char *name;
        std::vector<step> steps;
    } cases[] = {
        {"lost middle packet, next frame follows",
         {{10, false, "a", RTP_OK, nullptr}, {12, true, "c", RTP_OK, nullptr}, {13, false, "d", RTP_OK, nullptr}}},
        {"next frame overtakes the marker",
         {{10, false, "a", RTP_OK, nullptr},
          {11, false, "b", RTP_OK, nullptr},
          {13, false, "d", RTP_OK, nullptr},
          {12, true, "c", RTP_PKT_READY, "abc"},
          {14, true, "e", RTP_PKT_READY, "de"}}},
        {"back to back in order",
         {{10, false, "a", RTP_OK, nullptr},
          {11, true, "b", RTP_PKT_READY, "ab"},
          {12, false, "c", RTP_OK, nullptr},
          {13, true, "d", RTP_PKT_READY, "cd"}}},
    };
    const uint32_t ts = 2000;
    for (auto &c : cases) {
        reassembler r;
        for (auto &s : c.steps) {
            EXPECT_EQ(s.expected, r.feed(ts, s.seq, s.marker, s.payload)) << c.name << " seq " << s.seq;
            EXPECT_EQ(s.frame ? s.frame : "<none>", r.result()) << c.name << " seq " << s.seq;
        }
        // Whatever stays incomplete expires with the next packet after the delay limit.
        fake_time += std::chrono::seconds(1);
        // Continues the sequence directly, at a new timestamp and with a marker, so it is a
        // complete frame whatever is still held. In the first case that is 14, arriving while 10,
        // 12 and 13 are waiting; the count of zero afterwards shows they were dropped.
        const uint16_t next = static_cast<uint16_t>(c.steps.back().seq + 1);
        EXPECT_EQ(RTP_PKT_READY, r.feed(ts + 100000, next, true, "z"));
        EXPECT_EQ(0u, r.open_frames()) << c.name;
    }
}

// A frame is delivered only when every packet from its first to its marker is held, whatever the
// arrival order: a marker arriving early neither ends the frame before it nor cuts its own short.
TEST(MediaReassemblyOrder, FramesEndAtTheirOwnMarker)
{
    struct step {
        uint32_t ts;
        uint16_t seq;
        bool marker;
        const char *payload;
        // Frames this step delivers, in order; empty if the packet is only held. Comparing it
        // covers both ready codes, so the return value of feed is not checked here.
        std::vector<std::string> delivered;
    };
    // A start is known once the packet before it is held and carries a marker. In the first case
    // 42 ends a frame, so 43 starts one and 44 completes "de" while 41 is still absent. In the
    // last case 43 and 44 must wait, because until 42 arrives nothing says that 43 is a first
    // packet.
    struct {
        const char *name;
        std::vector<step> steps;
    } cases[] = {
        // Frames 40-42 and 43-44 of one timestamp, the second frame's marker before the first's.
        {"markers out of order",
         {{9, 40, false, "a", {}},
          {9, 42, true, "c", {}},
          {9, 43, false, "d", {}},
          {9, 44, true, "e", {"de"}},
          {9, 41, false, "b", {"abc"}}}},
        // The first packet of a frame arrives after its marker.
        {"first packet after the marker",
         {{1, 10, true, "s", {"s"}}, {2, 12, false, "b", {}}, {2, 13, true, "c", {}}, {2, 11, false, "a", {"abc"}}}},
        // One packet completes its own frame and the one after it, which waited for that boundary.
        {"two frames at once",
         {{9, 40, false, "a", {}},
          {9, 41, false, "b", {}},
          {9, 43, false, "d", {}},
          {9, 44, true, "e", {}},
          {9, 42, true, "c", {"abc", "de"}}}},
    };
    for (auto &c : cases) {
        reassembler r;
        for (auto &s : c.steps) {
            r.feed(s.ts, s.seq, s.marker, s.payload);
            EXPECT_EQ(s.delivered, r.delivered) << c.name << " seq " << s.seq;
        }
        EXPECT_EQ(0u, r.open_frames()) << c.name;
    }
}

// The flags go to the handler with each call, so one format object can be driven both ways: seq 13
// has no marker and would be held as a fragment, but with flags 0 it is a frame at once.
TEST_F(MediaReassembly, SinglePacketsAndUnfragmentedStreams)
{
    // A marker packet of a new timestamp is a frame of its own.
    EXPECT_EQ(RTP_PKT_READY, feed(5, 12, true, "solo"));
    EXPECT_EQ("solo", result());
    // Without fragmentation every packet is a frame, marker or not.
    EXPECT_EQ(RTP_PKT_READY, feed(6, 13, false, "x", 0));
    EXPECT_EQ("x", result());
    EXPECT_EQ(0u, open_frames());
}

TEST_F(MediaReassembly, IncompleteFramesExpire)
{
    // The limit is in milliseconds. The first frame is 400 ms old when seq 4 arrives and 600 ms
    // old when seq 5 does, on either side of it.
    rtp_->set_pkt_max_delay(500);
    EXPECT_EQ(RTP_OK, feed(7, 1, false, "a"));
    EXPECT_EQ(RTP_OK, feed(7, 2, false, "b")); // 3, the marker, never comes
    EXPECT_EQ(1u, open_frames());

    fake_time += std::chrono::milliseconds(400);
    EXPECT_EQ(RTP_OK, feed(8, 4, false, "c"));
    EXPECT_EQ(2u, open_frames());

    // 2 has the other timestamp and no marker, so the lost 3 was still its frame's and 4 starts one.
    fake_time += std::chrono::milliseconds(200);
    // The frame of timestamp 7 is dropped here, while that of timestamp 8 is only 200 ms old and
    // is completed as "cd" by the same call.
    EXPECT_EQ(RTP_PKT_READY, feed(8, 5, true, "d"));
    EXPECT_EQ("cd", result());
    EXPECT_EQ(0u, open_frames());
}

namespace {

// Sends to a loopback port that cap_ listens on. make() has to run before push(), and each call
// replaces the stream and the format while the capture stays open, so every case must read all of
// its packets or they would turn up in the next one.
class MediaSend : public ::testing::Test {
protected:
    void make(int flags)
    {
        ssrc_ = cell(0xCAFE);
        rtp_ = std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc_, false);
        fmt_.reset(new formats::media(make_socket(0), rtp_, flags));
    }
    rtp_error_t push(std::vector<uint8_t> &data)
    {
        return fmt_->push_frame(dst_, dst6_, data.data(), data.size(), 0, ssrc_->load());
    }

    capture cap_{CAPTURE_PORT};
    sockaddr_in dst_ = loopback(CAPTURE_PORT);
    sockaddr_in6 dst6_{};
    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<formats::media> fmt_;
};

} // namespace

TEST_F(MediaSend, PacketLayoutTable)
{
    // At most 1452 payload bytes fit a packet: 3000 splits into 1452 + 1452 + 96, and 2904 into
    // exactly two with no empty third. With flags 0 the frame stays whole and unmarked, and an
    // excess size only causes a warning.
    struct {
        int flags;
        size_t size;
        std::vector<size_t> payloads;
        std::vector<bool> markers;
        bool warns;
    } cases[] = {
        {RCE_FRAGMENT_GENERIC, 3000, {1452, 1452, 96}, {false, false, true}, false},
        {RCE_FRAGMENT_GENERIC, 2904, {1452, 1452}, {false, true}, false},
        {RCE_FRAGMENT_GENERIC, 1452, {1452}, {true}, false},
        {RCE_FRAGMENT_GENERIC, 100, {100}, {true}, false},
        {0, 3000, {3000}, {false}, true},
        {0, 100, {100}, {false}, false},
    };
    ASSERT_TRUE(cap_.ok());
    for (auto &c : cases) {
        make(c.flags);
        auto data = pattern(c.size);
        // Read before the push, which advances it.
        uint16_t first = rtp_->get_sequence();
        testing::internal::CaptureStderr();
        ASSERT_EQ(RTP_OK, push(data));
        std::string log = testing::internal::GetCapturedStderr();
        // Compared in both directions, so a warning on a frame that fits fails too. The size can
        // stand in the text because 3000 is the only size that warns.
        EXPECT_EQ(c.warns, log.find("Packet is larger (3000 bytes) than maximum payload size (1452 bytes)") !=
                               std::string::npos);
        EXPECT_EQ(c.warns, log.find("Consider using RCE_FRAGMENT_GENERIC!") != std::string::npos);

        auto pkts = cap_.all(c.payloads.size());
        ASSERT_EQ(c.payloads.size(), pkts.size()) << c.size;
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < pkts.size(); ++i) {
            // 12 bytes is the fixed RTP header without CSRC entries. Below, the top bit of byte 1
            // is the marker, and the sequence number, timestamp and SSRC start at bytes 2, 4 and
            // 8.
            EXPECT_EQ(c.payloads[i] + 12, pkts[i].size());
            EXPECT_EQ(c.markers[i], (pkts[i][1] & 0x80) != 0) << c.size << " packet " << i;
            // The cast makes the expected number wrap as the 16-bit field does, since the stream
            // may start anywhere.
            EXPECT_EQ(static_cast<uint16_t>(first + i), rd16(pkts[i], 2));
            EXPECT_EQ(rd32(pkts[0], 4), rd32(pkts[i], 4));
            EXPECT_EQ(0xCAFEu, rd32(pkts[i], 8));
            joined.insert(joined.end(), pkts[i].begin() + 12, pkts[i].end());
        }
        EXPECT_EQ(data, joined);
    }
}

TEST_F(MediaSend, RefusesEmptyFrames)
{
    make(0);
    std::vector<uint8_t> none;
    EXPECT_EQ(RTP_INVALID_VALUE, fmt_->push_frame(dst_, dst6_, nullptr, 10, 0, 1));
    uint8_t b[1];
    EXPECT_EQ(RTP_INVALID_VALUE, fmt_->push_frame(dst_, dst6_, b, 0, 0, 1));
    EXPECT_EQ(RTP_INVALID_VALUE, fmt_->push_frame(dst_, dst6_, std::unique_ptr<uint8_t[]>(), 10, 0, 1));
    std::unique_ptr<uint8_t[]> owned(new uint8_t[5]());
    ASSERT_TRUE(cap_.ok());
    EXPECT_EQ(RTP_OK, fmt_->push_frame(dst_, dst6_, std::move(owned), 5, 0, 1));
    // 12 header bytes plus 5 of payload. As this is the first datagram captured, it also shows
    // that the refused pushes put nothing on the wire.
    EXPECT_EQ(17u, cap_.next().size());
}

// Whole frames over loopback through socket, frame queue, reception flow and both format sides.
class MediaLoopback : public ::testing::TestWithParam<std::tuple<int, size_t>> {
protected:
    // Builds the receiving side completely, handlers and getter included, before reception starts,
    // and the sender last.
    void SetUp() override
    {
        flags_ = std::get<0>(GetParam());
        // Without fragmentation a frame is one datagram; let the receiver take the largest.
        if (!(flags_ & RCE_FRAGMENT_GENERIC))
            flow_.set_payload_size(65535);

        recv_sock_ = make_socket(RECV_PORT);
        ASSERT_TRUE(recv_sock_);
        // A frame of 100000 bytes leaves as 69 datagrams in a burst, and a larger buffer keeps
        // them while the reader lags. The system may grant less; the result is not checked.
        int rcvbuf = 8 * 1024 * 1024;
        recv_sock_->setsockopt(SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        recv_rtp_ = std::make_shared<rtp>(RTP_FORMAT_GENERIC, cell(2), false);
        receiver_.reset(new formats::media(recv_sock_, recv_rtp_, flags_));
        using namespace std::placeholders;
        flow_.install_handler(HANDLER_RTP, remote_,
                              std::bind(&rtp::packet_handler, recv_rtp_.get(), _1, _2, _3, _4, _5), nullptr);
        // The last argument is the frame info that holds the reassembly state; feed() passes the
        // same thing to packet_handler by hand.
        flow_.install_handler(HANDLER_MEDIA, remote_,
                              std::bind(&formats::media::packet_handler, receiver_.get(), _1, _2, _3, _4, _5),
                              receiver_->get_media_frame_info());
        flow_.install_getter(remote_, std::bind(&formats::media::frame_getter, receiver_.get(), _1));
        ASSERT_EQ(RTP_OK, flow_.start(recv_sock_, flags_));

        send_ssrc_ = cell(0x5EED);
        send_rtp_ = std::make_shared<rtp>(RTP_FORMAT_GENERIC, send_ssrc_, false);
        sender_.reset(new formats::media(make_socket(0), send_rtp_, flags_));
    }
    // The handlers hold raw pointers to recv_rtp_ and receiver_, so reception has to end before
    // the members are destroyed.
    void TearDown() override { flow_.stop(); }

    int flags_ = 0;
    // Handlers and getter are installed under this SSRC. It is a separate cell from send_ssrc_,
    // but the values must match for the sender's packets to reach them.
    std::shared_ptr<std::atomic<uint32_t>> remote_ = cell(0x5EED);
    std::shared_ptr<quorix::socket> recv_sock_;
    std::shared_ptr<rtp> recv_rtp_;
    std::unique_ptr<formats::media> receiver_;
    reception_flow flow_{false};
    std::shared_ptr<std::atomic<uint32_t>> send_ssrc_;
    std::shared_ptr<rtp> send_rtp_;
    std::unique_ptr<formats::media> sender_;
};

TEST_P(MediaLoopback, FramesArriveWhole)
{
    size_t size = std::get<1>(GetParam());
    // Start close to the wrap so multi-packet frames carry 65535 -> 0 inside them.
    while (send_rtp_->get_sequence() != 65530)
        send_rtp_->inc_sequence();

    sockaddr_in dst = loopback(RECV_PORT);
    sockaddr_in6 dst6{};
    // With 100000 bytes the first frame takes 65530 to 65535 and then 0 to 62.
    for (uint8_t n = 0; n < 3; ++n) {
        auto data = pattern(size, n);
        // Keeps the size warning of large unfragmented frames out of the test output; the text is
        // discarded.
        testing::internal::CaptureStderr();
        ASSERT_EQ(RTP_OK, sender_->push_frame(dst, dst6, data.data(), data.size(), 0, send_ssrc_->load()));
        testing::internal::GetCapturedStderr();
        rtp_frame *f = flow_.pull_frame(5000);
        ASSERT_NE(nullptr, f) << "frame " << int(n);
        ASSERT_EQ(size, f->payload_len);
        EXPECT_EQ(0, std::memcmp(data.data(), f->payload, size)) << "frame " << int(n);
        EXPECT_EQ(0x5EEDu, f->header.ssrc);
        frame::dealloc_frame(f);
    }
    // Three pushes give exactly three frames, so nothing may be left to pull.
    EXPECT_EQ(nullptr, flow_.pull_frame(0));
    EXPECT_EQ(0u, receiver_->get_media_frame_info()->open_frames());
}

// With fragmentation the sizes make 1, 3 and 69 packets. Without it, 60000 bytes plus the header
// still fit a single IPv4 UDP datagram, which carries at most 65507.
INSTANTIATE_TEST_SUITE_P(Sizes, MediaLoopback,
                         ::testing::Values(std::make_tuple(RCE_FRAGMENT_GENERIC, size_t(100)),
                                           std::make_tuple(RCE_FRAGMENT_GENERIC, size_t(3000)),
                                           std::make_tuple(RCE_FRAGMENT_GENERIC, size_t(100000)),
                                           std::make_tuple(0, size_t(100)), std::make_tuple(0, size_t(3000)),
                                           std::make_tuple(0, size_t(60000))));

// Without fragmentation a frame larger than a UDP datagram cannot leave; the push says so.
TEST(MediaOversized, UnfragmentedFrameBeyondUdpLimitFails)
{
    auto ssrc = cell(3);
    formats::media fmt(make_socket(0), std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false), 0);
    sockaddr_in dst = loopback(CAPTURE_PORT);
    sockaddr_in6 dst6{};
    auto data = pattern(100000);
    testing::internal::CaptureStderr();
    // 100000 bytes plus 12 of header exceed what one datagram can hold, so the failure comes from
    // sending, not from checking the arguments.
    EXPECT_EQ(RTP_SEND_ERROR, fmt.push_frame(dst, dst6, data.data(), data.size(), 0, 3));
    testing::internal::GetCapturedStderr();
}
