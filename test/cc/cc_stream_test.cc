// SPDX-License-Identifier: BSD-2-Clause
// Congestion control on streams over loopback: every format's frames arrive whole or are counted
// as dropped by the pacer, a reused borrowed buffer does not change what was pushed, the target
// is never 0 and reaches the hook; feedback that lies moves the estimate only within its bounds.

#include <quorix/quorix.hh>

#include "twcc_packets.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each stream takes a media port and the next one up for RTCP, so the first test uses 31400 to
// 31403 and the hostile one 31420 to 31423.
constexpr uint16_t PORT_BASE = 31400;

struct format_case {
    const char *name;
    rtp_format_t fmt;
    // Given to both the sender and the receiver, so that the two agree on fragmentation.
    int extra_flags;
    size_t frame_size;
};

// A frame whose bytes say which frame it is: H.26x frames are one NAL unit after a start code.
std::vector<uint8_t> make_frame(const format_case &c, size_t index)
{
    // Fill values run from 0x40 to 0x7f, index 64 starting at 0x40 again. None is 0, so the body
    // cannot contain a start code, and none is 0xee, which the test writes over a pushed buffer.
    std::vector<uint8_t> f(c.frame_size, static_cast<uint8_t>(0x40 + index % 64));
    if (c.fmt != RTP_FORMAT_GENERIC) {
        const uint8_t start[] = {0, 0, 0, 1};
        std::memcpy(f.data(), start, sizeof(start));
        f[4] = c.fmt == RTP_FORMAT_H264 ? 0x65 : 0x26; // an IDR slice
        f[5] = 0x01;
    }
    return f;
}

class cc_stream : public ::testing::TestWithParam<format_case> {};

} // namespace

TEST_P(cc_stream, FramesArriveWholeOrAreCountedAsDropped)
{
    const format_case &c = GetParam();
    const uint16_t port = PORT_BASE;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *tx =
        s->create_stream(port, port + 2, c.fmt, RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_SEND_ONLY | c.extra_flags);
    ASSERT_NE(tx, nullptr) << rtp_errno;
    quorix::media_stream *rx =
        s->create_stream(port + 2, port, c.fmt, RCE_RTCP | RCE_TRANSPORT_CC | RCE_RECEIVE_ONLY | c.extra_flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(tx->configure_ctx(RCC_START_BITRATE, 8000000), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_PACER_MAX_DELAY, 100), RTP_OK);

    // Atomic, as the hook may run on another thread than the one reading it here. The hook is
    // given its address, so it must outlive the stream.
    std::atomic<uint64_t> heard{0};
    ASSERT_EQ(tx->install_target_bitrate_hook(
                  &heard, [](void *arg, uint64_t bps) { static_cast<std::atomic<uint64_t> *>(arg)->store(bps); }),
              RTP_OK);
    EXPECT_EQ(rx->install_target_bitrate_hook(nullptr, nullptr), RTP_INVALID_VALUE);

    // The frames are pushed without a pause: forty of 30000 bytes are 9.6 Mbit, or 1.2 s at the
    // start rate. Drops by the pacer are therefore legitimate and only have to be counted.
    const size_t frames = 40;
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < frames; ++i) {
        // The overwrite below spares the first six bytes, so an H.26x frame sent from the reused
        // buffer would keep its start code and NAL header and could still arrive, with 0xee in its
        // body for the check to find.
        buffer = make_frame(c, i);
        ASSERT_EQ(tx->push_frame(buffer.data(), buffer.size(), RTP_NO_FLAGS), RTP_OK);
        // The caller may reuse a borrowed buffer as soon as the push returns.
        std::memset(buffer.data() + 6, 0xee, buffer.size() - 6);
    }

    size_t received = 0, wrong = 0;
    for (;;) {
        // The first pull that returns nothing ends the loop, so a frame that never comes shows up
        // in the sum below and does not hang the test.
        quorix::frame::rtp_frame *f = rx->pull_frame(500);
        if (!f)
            break;
        ++received;
        const uint8_t *end = f->payload + f->payload_len;
        // The length test must come first, since end[-32] needs that many bytes. Only the tail is
        // compared, as the head may hold a NAL header; a scribbled 0xee falls outside 0x40 to
        // 0x7f.
        if (f->payload_len < 64 || end[-1] < 0x40 || end[-1] >= 0x80 || end[-32] != end[-1])
            ++wrong;
        quorix::frame::dealloc_frame(f);
    }
    const quorix::stream_stats stats = tx->get_stats();
    EXPECT_EQ(wrong, 0u) << c.name << ": bytes of a reused buffer were sent";
    // Each frame must be in exactly one of the two counts: if 12 of the 40 are dropped, 28 have to
    // arrive. A frame lost without being counted breaks the sum.
    EXPECT_EQ(received + stats.congestion.frames_dropped_by_pacer, frames) << c.name;
    EXPECT_GT(stats.congestion.target_bitrate, 0u);
    EXPECT_GT(stats.feedback.packets_reported_received, 0u) << "the peer's feedback did not reach the sender";
    EXPECT_GT(stats.congestion.pacing_bitrate, stats.congestion.target_bitrate);
    EXPECT_GT(heard.load(), 0u) << "the hook did not hear the target";
    EXPECT_EQ(rx->get_stats().congestion.target_bitrate, 0u) << "a stream without the flag has no target";

    s->destroy_stream(tx);
    s->destroy_stream(rx);
    ctx.destroy_session(s);
}

// The sizes choose the path: 20000 bytes need the fragmentation flag, 1000 fit in one packet, and
// 30000-byte NAL units have to be split. The name becomes part of the test's name, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    cc, cc_stream,
    ::testing::Values(format_case{"generic_fragmented", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, 20000},
                      format_case{"generic_single", RTP_FORMAT_GENERIC, 0, 1000},
                      format_case{"h264", RTP_FORMAT_H264, 0, 30000}, format_case{"h265", RTP_FORMAT_H265, 0, 30000},
                      format_case{"h266", RTP_FORMAT_H266, 0, 30000}),
    [](const ::testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

// A hostile receiver: it takes the media in and answers with transport-wide feedback that lies. The
// estimate stays within its bounds and the stream keeps sending.
namespace {

constexpr uint16_t HOSTILE_PORT = PORT_BASE + 20;

struct hostile_case {
    // Runs on the peer's thread after every status has been filled in as received. The value
    // passed as n is the index of the report's first packet, so 0 for the first report.
    const char *name;
    // Fills one feedback packet's statuses and reference time; n counts the packets sent so far.
    void (*lie)(quorix::twcc_feedback &fb, int n);
    bool cut_to_min; // the loss bound ends at the minimum
};

class cc_hostile_feedback : public ::testing::TestWithParam<hostile_case> {};

// Returns a socket the caller must close, or -1. The 20 ms receive timeout lets the peer's loop
// get back to its stop flag and its report timer when no media comes.
int bound_udp(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

} // namespace

TEST_P(cc_hostile_feedback, EstimateStaysWithinBoundsAndSendingGoesOn)
{
    const hostile_case &c = GetParam();
    constexpr uint64_t MIN = 200000, MAX = 5000000;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *tx =
        s->create_stream(HOSTILE_PORT, HOSTILE_PORT + 2, RTP_FORMAT_GENERIC,
                         RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_FRAGMENT_GENERIC | RCE_SEND_ONLY);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(tx->configure_ctx(RCC_MIN_BITRATE, MIN), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_MAX_BITRATE, MAX), RTP_OK);
    ASSERT_EQ(tx->configure_ctx(RCC_START_BITRATE, 1000000), RTP_OK);
    const int media = bound_udp(HOSTILE_PORT + 2), rtcp = bound_udp(HOSTILE_PORT + 3);
    // These checks may return early only because the thread does not exist yet: destroying an
    // unjoined thread would terminate the process, so the code after its start uses EXPECT alone.
    ASSERT_GE(media, 0);
    ASSERT_GE(rtcp, 0);

    std::atomic<bool> done{false};
    std::atomic<int> received{0};
    // The peer: counts media datagrams (the transport-wide numbers run from 0 in sending order) and
    // every 50 ms reports those not yet reported, as the case lies about them.
    std::thread peer([&] {
        uint8_t buf[2048];
        int reported = 0, packets = 0;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(HOSTILE_PORT + 1);
        auto last = std::chrono::steady_clock::now();
        while (!done) {
            if (::recv(media, buf, sizeof(buf), 0) > 0)
                received = ++packets;
            if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(50) || packets == reported)
                continue;
            last = std::chrono::steady_clock::now();
            quorix::twcc_feedback fb;
            fb.sender_ssrc = 0x1234;
            fb.media_ssrc = tx->get_ssrc();
            fb.base_seq = static_cast<uint16_t>(reported);
            fb.fb_count = static_cast<uint8_t>(reported);
            // At most 1000 statuses go into one report, which keeps it within the out buffer; the
            // rest wait for the next one, since reported advances only by the statuses included.
            for (int i = reported; i < packets && i - reported < 1000; ++i) {
                quorix::twcc_status st;
                st.seq = static_cast<uint16_t>(i);
                st.received = true;
                st.arrival_us = 0;
                fb.packets.push_back(st);
            }
            c.lie(fb, reported);
            reported += static_cast<int>(fb.packets.size());
            // ptr starts behind these eight bytes, so the feedback follows as the second part of a
            // compound packet. The last four bytes repeat sender_ssrc.
            uint8_t out[8192] = {0x80, 201, 0, 1, 0, 0, 0x12, 0x34}; // an empty receiver report first
            size_t ptr = 8;
            if (quorix::construct_twcc_packet(out, ptr, fb))
                ::sendto(rtcp, out, ptr, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        }
    });

    std::vector<uint8_t> frame;
    int last_received = 0;
    for (int i = 0; i < 90; ++i) {
        const quorix::congestion_stats cs = tx->get_stats().congestion;
        EXPECT_GE(cs.delay_based_bitrate, MIN) << c.name << " at frame " << i;
        EXPECT_LE(cs.delay_based_bitrate, MAX) << c.name << " at frame " << i;
        EXPECT_GE(cs.loss_based_bitrate, MIN) << c.name << " at frame " << i;
        EXPECT_LE(cs.loss_based_bitrate, MAX) << c.name << " at frame " << i;
        EXPECT_GT(cs.target_bitrate, 0u) << c.name;
        // One frame's share of the target at 30 fps: 1 Mbit/s gives 4166 + 1 bytes. The + 1 keeps
        // the frame from being empty however small the target.
        frame.assign(cs.target_bitrate / 8 / 30 + 1, static_cast<uint8_t>(i));
        EXPECT_EQ(tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS), RTP_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
        if (i % 30 == 29) {
            EXPECT_GT(received.load(), last_received) << c.name << ": nothing sent in second " << i / 30;
            last_received = received.load();
        }
    }
    const quorix::stream_stats st = tx->get_stats();
    EXPECT_GT(st.feedback.reports_received, 0u) << c.name << ": no feedback heard";
    if (c.cut_to_min) {
        EXPECT_EQ(st.congestion.loss_based_bitrate, MIN) << c.name;
    }
    // The order matters: the peer reads the sockets and asks tx for its SSRC, so it has to be
    // joined before either is torn down.
    done = true;
    peer.join();
    ::close(media);
    ::close(rtcp);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(
    cc, cc_hostile_feedback,
    ::testing::Values(hostile_case{"arrivals_before_sending",
                                   [](quorix::twcc_feedback &fb, int n) {
                                       // Each report further in the past than the one before.
                                       fb.reference_time = -(n + 1) * 100;
                                       // With n = 40 the reference time is -4100 units of 64 ms,
                                       // or -262.4 s, and packet 2 lies another 2 ms earlier, so
                                       // arrivals run backwards inside a report as well.
                                       for (size_t i = 0; i < fb.packets.size(); ++i)
                                           fb.packets[i].arrival_us =
                                               fb.reference_time * int64_t{64000} - static_cast<int64_t>(i) * 1000;
                                   },
                                   false},
                      hostile_case{"arrivals_hours_apart",
                                   [](quorix::twcc_feedback &fb, int) {
                                       // Two hours forward, then back, report by report.
                                       static int reports = 0;
                                       // 112500 units of 64 ms are 7200 s. The static counter
                                       // makes the reports alternate between 0 and two hours; it
                                       // needs no lock, as only the peer's thread calls this.
                                       fb.reference_time = static_cast<int32_t>((reports++ % 2) * 112500);
                                       for (size_t i = 0; i < fb.packets.size(); ++i)
                                           fb.packets[i].arrival_us =
                                               fb.reference_time * int64_t{64000} + static_cast<int64_t>(i) * 250;
                                   },
                                   false},
                      hostile_case{"all_lost",
                                   [](quorix::twcc_feedback &fb, int) {
                                       // A fully lost window halves the rate in use, so from 1
                                       // Mbit/s the bound can go to 500, 250 and then the minimum
                                       // of 200 kbit/s: a few reports are enough for cut_to_min to
                                       // hold.
                                       for (auto &p : fb.packets)
                                           p.received = false;
                                   },
                                   true}),
    [](const ::testing::TestParamInfo<hostile_case> &info) { return std::string(info.param.name); });
