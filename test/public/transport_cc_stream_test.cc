// SPDX-License-Identifier: BSD-2-Clause
// Transport-wide feedback between two streams on loopback (RCE_TRANSPORT_CC): a relay drops chosen
// media packets, the receiver reports every packet on its timer, and the sender learns each one
// exactly once, received or lost, in TWCC and RFC 8888, in clear and under SRTP; and 70000 packets
// across the 16-bit wrap. UDP ports 33600-33799.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives pairs of loopback streams and checks the sender's feedback counters against what was
// really sent. In the first test media passes through a relay thread that discards packets by
// count, so the relay's own tally is the reference for the reported losses; the second connects
// its streams directly. Both push frames, poll the sender's statistics until received plus lost
// covers everything sent or a deadline passes, then wait and read again. Both ends must be
// configured before the first push, and the relays must outlive the streams that send through
// them.
constexpr uint16_t PORT_BASE = 33600;
// One case uses offsets 0 to 21 from its base, so a step of 22 keeps neighbours apart: the six
// cases cover 33600 to 33731.
constexpr uint16_t LINK_SLOT = 22;

// Forwards datagrams from one loopback port to another; while dropping, every `every`-th media
// packet is dropped (RTCP passes).
class relay {
public:
    // The thread starts only once the bind has succeeded and every member is initialised, so
    // callers must check ok() before relying on forwarding.
    relay(uint16_t listen, uint16_t to, unsigned every) : to_(to), every_(every)
    {
        ok_ = in_.bind_any(listen);
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    // A relay whose bind failed has no thread, and joining it would throw, hence the joinable()
    // test. The join comes before the sockets and atomics used by run() are destroyed.
    ~relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    void stop_dropping() { dropping_ = false; }
    unsigned dropped() const { return dropped_; }

private:
    void run()
    {
        unsigned media = 0;
        while (!stop_) {
            // An empty result leads back to the loop condition, which is how a quiet relay notices
            // stop_.
            std::vector<uint8_t> d = in_.receive(20);
            if (d.empty())
                continue;
            // The second byte stays readable under SRTP, so the test works for encrypted cases
            // too. An RTP packet with the marker bit and payload type 72 to 78 would also be taken
            // for RTCP (128 + 72 = 200).
            const bool rtcp = d.size() >= 2 && d[1] >= 200 && d[1] <= 206;
            // The short-circuit order matters: media advances only for non-RTCP packets while
            // dropping is on, and a zero every_ never reaches the modulo. With every_ at 7,
            // packets 7, 14, 21 and so on are lost.
            if (!rtcp && every_ && dropping_ && ++media % every_ == 0) {
                ++dropped_;
                continue;
            }
            (void)out_.send_to("127.0.0.1", to_, d);
        }
    }

    loopback::udp in_, out_;
    uint16_t to_;
    unsigned every_;
    bool ok_ = false;
    // Written by the test thread while run() reads them, hence atomic.
    std::atomic<bool> stop_{false}, dropping_{true};
    std::atomic<unsigned> dropped_{0};
    std::thread thread_;
};

struct link_case {
    const char *name;
    // Added to the flags that all cases share.
    int flags;
    bool rfc8888;
    unsigned drop_every; // 0: no loss
};

class transport_feedback : public ::testing::TestWithParam<link_case> {};

TEST_P(transport_feedback, every_packet_is_reported_once)
{
    const link_case &c = GetParam();
    // Shared by all parameters of this test, so each case run takes fresh ports: the third gets
    // 33600 + 22 * 2 = 33644.
    static uint16_t slot = 0;
    const uint16_t base = static_cast<uint16_t>(PORT_BASE + LINK_SLOT * slot++);
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = tx_ctx.create_session("127.0.0.1");
    quorix::session *rx_s = rx_ctx.create_session("127.0.0.1");
    {
        // The sender's target is base + 10, forwarded to the receiver at base + 20. The receiver
        // sends straight to base, so its feedback bypasses both relays and is not thinned out.
        relay media(static_cast<uint16_t>(base + 10), static_cast<uint16_t>(base + 20), c.drop_every);
        relay reports(static_cast<uint16_t>(base + 11), static_cast<uint16_t>(base + 21), 0);
        ASSERT_TRUE(media.ok() && reports.ok());
        const int flags = c.flags | RCE_RTCP | RCE_TRANSPORT_CC | RCE_FRAGMENT_GENERIC;
        quorix::media_stream *rx =
            rx_s->create_stream(static_cast<uint16_t>(base + 20), base, RTP_FORMAT_GENERIC, flags);
        quorix::media_stream *tx =
            tx_s->create_stream(base, static_cast<uint16_t>(base + 10), RTP_FORMAT_GENERIC, flags);
        // Under SRTP a null stream counts as a build lacking crypto and skips the case; in the
        // other cases it fails below.
        if ((c.flags & RCE_SRTP) && !rx)
            GTEST_SKIP() << "built without crypto";
        ASSERT_NE(rx, nullptr);
        ASSERT_NE(tx, nullptr);
        if (c.flags & RCE_SRTP) {
            std::vector<uint8_t> k(16, 0x42), salt(14, 0x77);
            ASSERT_EQ(RTP_OK, tx->add_srtp_ctx(k.data(), salt.data()));
            ASSERT_EQ(RTP_OK, rx->add_srtp_ctx(k.data(), salt.data()));
        }
        for (quorix::media_stream *m : {rx, tx}) {
            ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_TRANSPORT_CC_RFC8888, c.rfc8888 ? 1 : 0));
            ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
        }

        // Too large for one Ethernet-sized packet, so each frame is fragmented and the checks
        // compare with packets_sent rather than with the 200 frames.
        std::vector<uint8_t> frame(4000, 0x5a);
        for (int i = 0; i < 200; ++i) {
            if (i == 190)
                media.stop_dropping(); // the receiver learns of a lost last packet only from a later one
            ASSERT_EQ(RTP_OK, tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }

        quorix::stream_stats sent;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Running into the deadline is not an error here; the equality checks below then fail with
        // the actual counts.
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sent = tx->get_stats();
        } while (sent.feedback.packets_reported_received + sent.feedback.packets_reported_lost < sent.packets_sent &&
                 std::chrono::steady_clock::now() < deadline);
        // Anything repeated would show in a later report.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sent = tx->get_stats();
        const quorix::stream_stats got = rx->get_stats();

        // Equality catches both directions: a packet never settled leaves the sum short, one
        // settled twice pushes it over.
        EXPECT_EQ(sent.packets_sent, sent.feedback.packets_reported_received + sent.feedback.packets_reported_lost);
        // Holds only if loopback itself loses nothing. Without dropping, it requires zero reported
        // losses.
        EXPECT_EQ(media.dropped(), sent.feedback.packets_reported_lost);
        EXPECT_GT(sent.feedback.reports_received, 0u);
        EXPECT_EQ(0u, sent.feedback.feedback_rejected);
        // The receiver's snapshot is taken after the sender's, so it may already include reports
        // the sender had not yet counted.
        EXPECT_GE(got.feedback.reports_sent, sent.feedback.reports_received);
        EXPECT_EQ(0u, got.feedback.packets_reported_received); // it sent no media
        EXPECT_EQ(0u, got.security.srtp_auth_failures);
        // Destroyed inside the block, while the relays still run; the sessions follow after the
        // relays have joined.
        rx_s->destroy_stream(rx);
        tx_s->destroy_stream(tx);
    }
    rx_ctx.destroy_session(rx_s);
    tx_ctx.destroy_session(tx_s);
}

// The loss cases drop one media packet in 7. The NACK case runs without loss, so it checks that
// the two features coexist, not that lost packets are repaired.
INSTANTIATE_TEST_SUITE_P(transport_cc, transport_feedback,
                         ::testing::Values(link_case{"twcc", 0, false, 0}, link_case{"twcc_with_loss", 0, false, 7},
                                           link_case{"rfc8888_with_loss", 0, true, 7},
                                           link_case{"twcc_with_nack", RCE_NACK, false, 0},
                                           link_case{"twcc_under_srtp", RCE_SRTP | RCE_SRTP_KMNGMNT_USER, false, 7},
                                           link_case{"rfc8888_under_srtp", RCE_SRTP | RCE_SRTP_KMNGMNT_USER, true, 7}),
                         [](const ::testing::TestParamInfo<link_case> &info) { return std::string(info.param.name); });

// 70000 packets: the transport-wide number (from 0) and the RTP one both cross the 16-bit wrap, and
// each packet is still settled exactly once.
class transport_feedback_wrap : public ::testing::TestWithParam<bool> {};

TEST_P(transport_feedback_wrap, seventy_thousand_packets_are_each_reported_once)
{
    // Bases 33750 and 33754 lie above the last port of the relayed cases, and each run stays
    // within four ports.
    const uint16_t base = static_cast<uint16_t>(PORT_BASE + 150 + (GetParam() ? 4 : 0));
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // No fragmentation flag: each 100-byte frame must travel as one packet, which is what lets
    // PACKETS be compared with packets_sent.
    const int flags = RCE_RTCP | RCE_TRANSPORT_CC;
    quorix::media_stream *rx = s->create_stream(static_cast<uint16_t>(base + 2), base, RTP_FORMAT_GENERIC, flags);
    quorix::media_stream *tx = s->create_stream(base, static_cast<uint16_t>(base + 2), RTP_FORMAT_GENERIC, flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    for (quorix::media_stream *m : {rx, tx})
        ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_TRANSPORT_CC_RFC8888, GetParam() ? 1 : 0));
    const std::vector<uint8_t> frame(100, 0x11);
    // 70000 - 65536 = 4464, so that many transport-wide numbers are used a second time.
    constexpr uint32_t PACKETS = 70000;
    for (uint32_t i = 0; i < PACKETS; ++i) {
        ASSERT_EQ(RTP_OK, tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS));
        // A pause after every 64 packets, 1093 in all, keeps the burst from overrunning the
        // receiver. Some loss is still tolerated, since only the sum of received and lost is
        // checked.
        if (i % 64 == 63)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    quorix::stream_stats sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sent = tx->get_stats();
    } while (sent.feedback.packets_reported_received + sent.feedback.packets_reported_lost < PACKETS &&
             std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sent = tx->get_stats();
    EXPECT_EQ(PACKETS, sent.packets_sent);
    EXPECT_EQ(PACKETS, sent.feedback.packets_reported_received + sent.feedback.packets_reported_lost);
    EXPECT_EQ(0u, sent.feedback.feedback_rejected);
    s->destroy_stream(rx);
    s->destroy_stream(tx);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(transport_cc, transport_feedback_wrap, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "rfc8888" : "twcc");
                         });

} // namespace
