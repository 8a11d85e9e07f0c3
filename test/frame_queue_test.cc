// SPDX-License-Identifier: BSD-2-Clause
#include "frame_queue.hh"

#include "rtp.hh"
#include "test_util.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix_test;

namespace {

// Both the capturing socket and the destination address use this port, so what the queue sends
// over loopback comes back to the test. Tests can thus check the bytes on the wire as well as the
// buffers the handler saw before sending.
constexpr uint16_t CAPTURE_PORT = 21000;

// Records the shape of every packet the socket is about to send.
struct observed {
    // One entry per packet in the order the handler saw them, each listing the packet's buffer
    // sizes. A header with three separate payload pieces reads {12, 2, 3, 4}.
    std::vector<std::vector<size_t>> packets;
};

// Keeps only the sizes, never the pointers, so the record stays valid once the transaction and its
// buffers are gone.
rtp_error_t observe(void *arg, buf_vec &packet)
{
    std::vector<size_t> sizes;
    for (auto &b : packet)
        sizes.push_back(b.first);
    static_cast<observed *>(arg)->packets.push_back(sizes);
    return RTP_OK;
}

// Stands in for SRTP's cipher: rewrites every payload buffer in place. arg: the packets carry a tag.
rtp_error_t scramble(void *arg, buf_vec &packet)
{
    // Buffer 0 is the RTP header and stays readable. With a tag the last buffer is left out too,
    // so {12, 9, 10} has only its 9-byte payload rewritten.
    size_t end = packet.size() - (*static_cast<bool *>(arg) ? 1 : 0);
    for (size_t i = 1; i < end; ++i)
        for (size_t j = 0; j < packet[i].first; ++j)
            packet[i].second[j] ^= 0xFF;
    return RTP_OK;
}

// Simulated clock: sleeping advances it and is recorded.
struct sim_clock {
    // Starts far from zero, so a queue that took a zero time as a real previous frame would not
    // look right by chance.
    std::chrono::steady_clock::time_point t{std::chrono::seconds(1000000)};
    std::vector<int64_t> sleeps;

    // Both callbacks capture this, so the sim_clock must stay alive and in place for as long as
    // the queue may ask for the time or sleep.
    pacing_clock get()
    {
        return pacing_clock{[this] { return t; },
                            [this](std::chrono::nanoseconds d) {
                                sleeps.push_back(d.count());
                                t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
                            }};
    }
};

class FrameQueueTest : public ::testing::Test {
protected:
    // May be called again within a test: it replaces the socket, the RTP context and the queue, so
    // sequence numbers and pacing start afresh. It does not clear seen_, which a test looping over
    // cases must do itself.
    void make(int flags, rtp_format_t fmt = RTP_FORMAT_GENERIC)
    {
        ssrc_ = std::make_shared<std::atomic<uint32_t>>(0x01020304);
        sock_ = make_socket(0);
        ASSERT_TRUE(sock_);
        rtp_ = std::make_shared<rtp>(fmt, ssrc_, false);
        q_.reset(new frame_queue(sock_, rtp_, flags));
        sock_->install_handler(ssrc_, &seen_, observe);
    }

    rtp_error_t flush() { return q_->flush_queue(dst_, dst6_, ssrc_->load()); }

    capture cap_{CAPTURE_PORT};
    sockaddr_in dst_ = loopback(CAPTURE_PORT);
    sockaddr_in6 dst6_{};
    // The same atomic is given to the RTP context, used as the key for the socket handler and read
    // by flush(), so all three agree on the stream.
    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<quorix::socket> sock_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<frame_queue> q_;
    observed seen_;
};

} // namespace

TEST_F(FrameQueueTest, MarkerOnLastPacketAndConsecutiveSequenceAcrossWrap)
{
    ASSERT_TRUE(cap_.ok());
    make(0);
    // Steps the counter up to 65534 so that the three packets take 65534, 65535 and 0 and the wrap
    // falls inside one frame.
    while (rtp_->get_sequence() != 65534)
        rtp_->inc_sequence();

    uint8_t a[100], b[200], c[300];
    std::memset(a, 1, sizeof(a));
    ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
    ASSERT_EQ(RTP_OK, q_->enqueue_message(a, sizeof(a)));
    ASSERT_EQ(RTP_OK, q_->enqueue_message(b, sizeof(b)));
    ASSERT_EQ(RTP_OK, q_->enqueue_message(c, sizeof(c)));
    ASSERT_EQ(RTP_OK, flush());
    EXPECT_FALSE(q_->has_transaction());

    auto pkts = cap_.all(3);
    ASSERT_EQ(3u, pkts.size());
    const uint16_t seqs[] = {65534, 65535, 0};
    // Each payload behind the 12-byte RTP header: 100, 200 and 300 bytes become 112, 212 and 312.
    const size_t sizes[] = {112, 212, 312};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sizes[i], pkts[i].size());
        EXPECT_EQ(0x80, pkts[i][0]);
        // The marker is the top bit of the second header byte. No message asked for it, yet the
        // last packet of a frame of several must carry it.
        EXPECT_EQ(i == 2 ? 0x80 : 0x00, pkts[i][1] & 0x80) << i;
        EXPECT_EQ(seqs[i], rd16(pkts[i], 2));
        // Bytes 4 to 7 hold the timestamp, which must be the same in every packet of one frame.
        EXPECT_EQ(rd32(pkts[0], 4), rd32(pkts[i], 4));
        EXPECT_EQ(0x01020304u, rd32(pkts[i], 8));
    }
    EXPECT_EQ(0, std::memcmp(pkts[0].data() + 12, a, sizeof(a)));
    // The counter holds the number the next packet will use, one past the 0 that went out last.
    EXPECT_EQ(1, rtp_->get_sequence());
}

// A frame of one packet does not get the marker just for being last: the third argument of
// enqueue_message decides. The 22 bytes expected are the header and 10 bytes of payload.
TEST_F(FrameQueueTest, SinglePacketCarriesMarkerOnlyWhenAsked)
{
    ASSERT_TRUE(cap_.ok());
    make(0);
    uint8_t a[10] = {};
    for (bool m : {false, true}) {
        ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
        ASSERT_EQ(RTP_OK, q_->enqueue_message(a, sizeof(a), m));
        ASSERT_EQ(RTP_OK, flush());
        auto p = cap_.next();
        ASSERT_EQ(22u, p.size());
        EXPECT_EQ(m ? 0x80 : 0, p[1] & 0x80);
    }
}

TEST_F(FrameQueueTest, InvalidUseIsRefused)
{
    make(0);
    uint8_t a[4] = {};
    testing::internal::CaptureStderr();
    // Up to the next init_transaction nothing is open, so these calls must fail without leaving a
    // transaction behind.
    EXPECT_EQ(RTP_INVALID_VALUE, q_->deinit_transaction());
    EXPECT_EQ(nullptr, q_->get_buffer_vector());
    EXPECT_EQ(nullptr, q_->get_active_dataptr());
    EXPECT_EQ(RTP_INVALID_VALUE, q_->init_transaction(static_cast<uint8_t *>(nullptr), false));
    EXPECT_EQ(RTP_INVALID_VALUE, q_->init_transaction(std::unique_ptr<uint8_t[]>(), false));
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(a, 0));

    ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
    EXPECT_EQ(a, q_->get_active_dataptr());
    // A refused message leaves the transaction open and empty, as has_transaction() confirms
    // below. The flush that finds nothing to send fails too, but it does end the transaction.
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(nullptr, 4));
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(a, 0));
    buf_vec empty;
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(empty));
    EXPECT_TRUE(q_->has_transaction());
    EXPECT_EQ(RTP_INVALID_VALUE, flush());
    EXPECT_FALSE(q_->has_transaction());
    std::string log = testing::internal::GetCapturedStderr();

    // Looks for each text anywhere in the log, so the order of the messages and whatever is
    // printed around them do not matter.
    for (const char *msg :
         {"Trying to deinit transaction, no active transaction!", "No active transaction",
          "Tried to enqueue invalid message", "Tried to enqueue an empty buffer", "Cannot send an empty packet!"})
        EXPECT_NE(std::string::npos, log.find(msg)) << msg;
    EXPECT_TRUE(seen_.packets.empty());
}

// After the move only the queue owns the block, so raw may be used until flush() ends the
// transaction and not after. The last byte, at 12 + 63 = 75, shows the whole payload went out.
TEST_F(FrameQueueTest, OwnedDataLivesUntilTheTransactionEnds)
{
    ASSERT_TRUE(cap_.ok());
    make(0);
    std::unique_ptr<uint8_t[]> data(new uint8_t[64]);
    std::memset(data.get(), 0x5A, 64);
    uint8_t *raw = data.get();
    ASSERT_EQ(RTP_OK, q_->init_transaction(std::move(data), false));
    EXPECT_EQ(raw, q_->get_active_dataptr());
    ASSERT_EQ(RTP_OK, q_->enqueue_message(raw, 64));
    ASSERT_EQ(RTP_OK, flush());
    auto p = cap_.next();
    ASSERT_EQ(76u, p.size());
    EXPECT_EQ(0x5A, p[75]);
}

TEST_F(FrameQueueTest, FrameBeyondPacketLimitIsDroppedWhole)
{
    make(0);
    uint8_t a[1] = {7};
    ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
    for (int i = 0; i < MAX_QUEUED_MSGS; ++i)
        ASSERT_EQ(RTP_OK, q_->enqueue_message(a, 1));
    testing::internal::CaptureStderr();
    // Both overloads must refuse the packet over the limit. That refusal also spoils the frame:
    // flush() fails although 5000 valid packets are queued, and the handler sees none of them, so
    // a receiver never gets a truncated frame.
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(a, 1));
    buf_vec one{{1, a}};
    EXPECT_EQ(RTP_INVALID_VALUE, q_->enqueue_message(one));
    EXPECT_EQ(RTP_INVALID_VALUE, flush());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Frame needs more than 5000 packets, the most one frame may have"));
    EXPECT_FALSE(q_->has_transaction());
    EXPECT_TRUE(seen_.packets.empty());

    // The queue stays usable.
    ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
    ASSERT_EQ(RTP_OK, q_->enqueue_message(a, 1));
    EXPECT_EQ(RTP_OK, flush());
    EXPECT_EQ(1u, seen_.packets.size());
}

TEST_F(FrameQueueTest, SrtpGetsOneContiguousPayload)
{
    // The three pieces of 2, 3 and 4 bytes are joined into one of 9 when a cipher has to run over
    // them. Authentication adds a 10-byte buffer for the tag, and with the null cipher the pieces
    // stay separate.
    struct {
        int flags;
        std::vector<size_t> expected;
    } cases[] = {
        {0, {12, 2, 3, 4}},
        {RCE_SRTP, {12, 9}},
        {RCE_SRTP | RCE_SRTP_AUTHENTICATE_RTP, {12, 9, 10}},
        {RCE_SRTP | RCE_SRTP_NULL_CIPHER, {12, 2, 3, 4}},
    };
    for (auto &c : cases) {
        seen_.packets.clear();
        make(c.flags);
        uint8_t a[2] = {1, 2}, b[3] = {3, 4, 5}, d[4] = {6, 7, 8, 9};
        ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
        buf_vec *bufs = q_->get_buffer_vector();
        ASSERT_NE(nullptr, bufs);
        *bufs = {{2, a}, {3, b}, {4, d}};
        ASSERT_EQ(RTP_OK, q_->enqueue_message(*bufs));
        ASSERT_EQ(RTP_OK, flush());
        ASSERT_EQ(1u, seen_.packets.size()) << c.flags;
        EXPECT_EQ(c.expected, seen_.packets[0]) << c.flags;
        // Takes the packet off the capturing socket before the next case; its content is not
        // checked here.
        cap_.all(1, 200);
    }
}

// The caller keeps its bytes after the push, also when one buffer goes out twice (the same frame
// to two streams); data the queue owns may be encrypted where it lies.
TEST_F(FrameQueueTest, SrtpLeavesTheCallersBytesAlone)
{
    ASSERT_TRUE(cap_.ok());
    const int AUTH = RCE_SRTP_AUTHENTICATE_RTP;
    struct {
        int flags;
        bool owned;
        bool as_list; // a two-buffer list instead of one message
        int packets;  // each carrying the same bytes
    } cases[] = {
        {RCE_SRTP, false, false, 2},       {RCE_SRTP, false, true, 2}, {RCE_SRTP | AUTH, false, false, 2},
        {RCE_SRTP | AUTH, false, true, 2}, {RCE_SRTP, true, false, 1}, {RCE_SRTP | AUTH, true, true, 1},
    };
    const std::vector<uint8_t> original = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint8_t> scrambled(original);
    for (auto &b : scrambled)
        b ^= 0xFF;
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " owned " << c.owned << " list " << c.as_list);
        make(c.flags);
        bool tag = c.flags & AUTH;
        // The handler reads tag through this pointer during flush(), so tag must outlive the
        // flush; both end with this round of the loop.
        sock_->install_handler(ssrc_, &tag, scramble);
        std::vector<uint8_t> data(original);
        if (c.owned) {
            std::unique_ptr<uint8_t[]> owned(new uint8_t[data.size()]);
            std::memcpy(owned.get(), data.data(), data.size());
            ASSERT_EQ(RTP_OK, q_->init_transaction(std::move(owned), false));
        } else {
            ASSERT_EQ(RTP_OK, q_->init_transaction(data.data(), false));
        }
        // For borrowed data this is the caller's own buffer, for owned data the queue's block, so
        // the packets below refer to the memory under test in either case.
        uint8_t *p = q_->get_active_dataptr();
        for (int i = 0; i < c.packets; ++i) {
            buf_vec list{{2, p}, {data.size() - 2, p + 2}};
            ASSERT_EQ(RTP_OK, c.as_list ? q_->enqueue_message(list) : q_->enqueue_message(p, data.size()));
        }
        ASSERT_EQ(RTP_OK, flush());
        // Not enough alone for two packets: flipping the same bytes twice in place turns 1 into
        // 254 and back into 1. The payload check below catches that, as at least one packet would
        // then go out unscrambled.
        EXPECT_EQ(original, data);
        for (auto &pkt : cap_.all(static_cast<size_t>(c.packets))) {
            ASSERT_EQ(12 + original.size() + (tag ? 10 : 0), pkt.size());
            EXPECT_EQ(scrambled, std::vector<uint8_t>(pkt.begin() + 12, pkt.begin() + 12 + 9));
        }
    }
}

// The four formats in the loop get an area for media headers with each transaction, while Opus
// must get a null pointer.
TEST_F(FrameQueueTest, MediaHeaderAreaBySizeOfFormat)
{
    for (auto fmt : {RTP_FORMAT_H264, RTP_FORMAT_H265, RTP_FORMAT_H266, RTP_FORMAT_ATLAS}) {
        make(0, fmt);
        uint8_t a[1];
        ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
        EXPECT_NE(nullptr, q_->get_media_headers()) << fmt;
    }
    make(0, RTP_FORMAT_OPUS);
    uint8_t a[1];
    ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
    EXPECT_EQ(nullptr, q_->get_media_headers());
}

TEST(FrameQueueFps, IntervalFromRate)
{
    // The interval is 1e9 * den / num nanoseconds, cut to a whole number: 30000/1001 gives
    // 33366666. The order of the rows matters, as one queue runs them all and the disabled rows
    // expect the 2000000000 left by 1/2.
    struct {
        ssize_t num, den;
        bool enabled;
        int64_t interval;
    } cases[] = {
        {30, 1, true, 33333333},       {25, 1, true, 40000000},
        {30000, 1001, true, 33366666}, {60000, 1001, true, 16683333},
        {1, 2, true, 2000000000},      {0, 1, false, 2000000000}, // disabled, interval kept
        {30, 0, false, 2000000000},    {-30, 1, false, 2000000000},
    };
    auto ssrc = std::make_shared<std::atomic<uint32_t>>(1);
    frame_queue q(make_socket(0), std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false), 0);
    for (auto &c : cases) {
        q.set_fps(c.num, c.den);
        EXPECT_EQ(c.enabled, q.fps_enabled()) << c.num << "/" << c.den;
        EXPECT_EQ(c.interval, q.get_frame_interval().count()) << c.num << "/" << c.den;
    }
    q.set_fps(30, 1);
    // The gaps match four fifths of the interval divided by the packet count: 33333333 * 4 / 5 is
    // 26666666, and a tenth of that is 2666666.
    EXPECT_EQ(2666666, q.fragment_gap(10).count());
    EXPECT_EQ(26666666, q.fragment_gap(1).count());
}

// Frame-rate pacing: the first frame after set_fps sets the rhythm; after it no frame leaves
// sooner than one interval after the one before, however fast frames are pushed, and a late frame
// re-anchors the rhythm rather than letting the next ones catch up in a burst.
TEST_F(FrameQueueTest, FrameRatePacingSchedule)
{
    ASSERT_TRUE(cap_.ok());
    make(RCE_FRAME_RATE);
    sim_clock clk;
    q_->set_pacing_clock(clk.get());
    q_->set_fps(30, 1);
    const int64_t iv = 33333333;

    uint8_t a[8] = {};
    // The second argument of init_transaction is the inverse of new_frame: true keeps the
    // timestamp of the previous frame, which exempts the unit from waiting.
    auto send = [&](bool new_frame = true) {
        ASSERT_EQ(RTP_OK, q_->init_transaction(a, !new_frame));
        ASSERT_EQ(RTP_OK, q_->enqueue_message(a, sizeof(a)));
        ASSERT_EQ(RTP_OK, flush());
    };

    // A pusher far faster than the rate: twelve frames take eleven intervals.
    for (int i = 0; i < 12; ++i)
        send();
    // Sending takes no simulated time, so each frame after the first has to sleep the full
    // interval.
    EXPECT_EQ(std::vector<int64_t>(11, iv), clk.sleeps);

    // Further units of one frame (same timestamp) do not wait again.
    clk.sleeps.clear();
    send(false);
    send(false);
    EXPECT_TRUE(clk.sleeps.empty());

    // A frame 20 ms after the last waits the rest of the interval.
    clk.t += std::chrono::milliseconds(20);
    send();
    // The units sent in between did not move the rhythm: the wait is 33333333 - 20000000 =
    // 13333333, counted from the last new frame.
    EXPECT_EQ(std::vector<int64_t>{iv - 20000000}, clk.sleeps);

    // A late frame leaves at once; the next one is a full interval behind it.
    clk.sleeps.clear();
    clk.t += std::chrono::milliseconds(100);
    send();
    send();
    // Only the second frame sleeps. Were the rhythm kept from before the 100 ms delay, its turn
    // would already have passed and it would leave at once.
    EXPECT_EQ(std::vector<int64_t>{iv}, clk.sleeps);

    // set_fps starts a new rhythm: its first frame does not wait.
    clk.sleeps.clear();
    q_->set_fps(25, 1);
    send();
    send();
    EXPECT_EQ(std::vector<int64_t>{40000000}, clk.sleeps);
    // All frames reached the wire: 12, then 2 further units, 1, 2 and 2.
    EXPECT_EQ(19u, cap_.all(19).size());
}

TEST_F(FrameQueueTest, FragmentPacingSpreadsPacketsOverTheInterval)
{
    ASSERT_TRUE(cap_.ok());
    make(RCE_FRAME_RATE | RCE_PACE_FRAGMENT_SENDING);
    sim_clock clk;
    q_->set_pacing_clock(clk.get());
    q_->set_fps(30, 1);

    uint8_t a[8] = {};
    auto send = [&](int packets) {
        ASSERT_EQ(RTP_OK, q_->init_transaction(a, false));
        for (int i = 0; i < packets; ++i)
            ASSERT_EQ(RTP_OK, q_->enqueue_message(a, sizeof(a)));
        ASSERT_EQ(RTP_OK, flush());
    };

    // The first frame after set_fps only sets the rhythm: its packets go out at once.
    send(10);
    EXPECT_TRUE(clk.sleeps.empty());
    clk.t += std::chrono::milliseconds(20);
    send(10); // waits for its turn, then spreads its packets
    // One wait of 13333333 for the frame's turn, then 9 gaps between its 10 packets. The gaps add
    // up to 23999994, so the last packet leaves before the next frame is due.
    std::vector<int64_t> want(1, 33333333 - 20000000);
    want.insert(want.end(), 9, 2666666);
    EXPECT_EQ(want, clk.sleeps);
    EXPECT_EQ(20u, seen_.packets.size());
    EXPECT_EQ(20u, cap_.all(20).size());
}
