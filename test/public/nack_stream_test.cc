// SPDX-License-Identifier: BSD-2-Clause
// Loss recovery between two streams on loopback: a relay drops chosen packets the first time they
// pass, the receiver asks for them, the sender sends them again, and every frame arrives exact and
// once. Also what creation refuses and what a flood of hostile NACKs does. UDP ports 29800-29999.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 29800;
// A link uses base, +1, +10, +11, +20 and +21 (recovery_link below); the range holds nine such slots.
constexpr uint16_t LINK_SLOT = 22;
constexpr uint16_t LINK_SLOTS = 9;
constexpr ssize_t SESSION_KBPS = 20000;
constexpr uint32_t FILLER_TS = 1u << 30; // frames from here on are never dropped
// Generic fragments carry no start bit: a frame whose first packet is the stream's very first lost
// one cannot be told from a whole frame, so the first packets always pass.
constexpr unsigned SPARED_PACKETS = 8;

using quorix::frame::rtp_frame;

// Forwards UDP datagrams from one loopback port to another, dropping the first copy of every RTP
// packet whose sequence number is `phase` modulo `every` (every == 0: drops nothing), except the
// first few and the fillers, and the first copy of the `nth` distinct packet (0: none).
class dropping_relay {
public:
    dropping_relay(uint16_t listen, uint16_t to, unsigned every, unsigned phase, unsigned nth = 0)
        : to_(to), every_(every), phase_(phase), nth_(nth), seen_(65536, false)
    {
        ok_ = in_.bind_any(listen);
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~dropping_relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    unsigned dropped() const { return dropped_; }
    unsigned originals() const { return originals_; } // distinct sequence numbers seen

private:
    void run()
    {
        while (!stop_) {
            std::vector<uint8_t> d = in_.receive(20);
            if (d.empty())
                continue;
            const bool rtcp = d.size() >= 2 && d[1] >= 200 && d[1] <= 204; // multiplexed reports pass
            if ((every_ || nth_) && d.size() >= 12 && !rtcp) {
                const uint16_t seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
                const bool first = !seen_[seq];
                seen_[seq] = true;
                originals_ += first ? 1 : 0;
                const uint32_t ts = loopback::be32(d.data() + 4);
                const bool periodic = every_ && originals_ > SPARED_PACKETS && ts < FILLER_TS && seq % every_ == phase_;
                if (first && (periodic || originals_ == nth_)) {
                    ++dropped_;
                    continue;
                }
            }
            (void)out_.send_to("127.0.0.1", to_, d);
        }
    }

    loopback::udp in_, out_;
    uint16_t to_;
    unsigned every_, phase_, nth_;
    std::vector<bool> seen_;
    std::atomic<unsigned> dropped_{0}, originals_{0};
    std::atomic<bool> stop_{false};
    bool ok_ = false;
    std::thread thread_;
};

// tx (base) sends RTP through a dropping relay (base + 10) to rx (base + 20) and its reports through
// a faithful one (base + 11 -> base + 21); rx's reports and NACKs go straight to tx (base + 1). With
// RCE_RTCP_MUX the reports share the RTP ports and the dropping relay passes them.
struct recovery_link {
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s, *rx_s;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    dropping_relay media, reports;

    recovery_link(uint16_t base, rtp_format_t fmt, int flags, unsigned every, unsigned nth = 0)
        : tx_s(tx_ctx.create_session("127.0.0.1")), rx_s(rx_ctx.create_session("127.0.0.1")),
          media(static_cast<uint16_t>(base + 10), static_cast<uint16_t>(base + 20), every, 3, nth),
          reports(static_cast<uint16_t>(base + 11), static_cast<uint16_t>(base + 21), 0, 0)
    {
        const int all = flags | RCE_RTCP | RCE_NACK;
        rx = rx_s->create_stream(static_cast<uint16_t>(base + 20), base, fmt, all);
        tx = tx_s->create_stream(base, static_cast<uint16_t>(base + 10), fmt, all);
    }
    ~recovery_link()
    {
        rx_ctx.destroy_session(rx_s);
        tx_ctx.destroy_session(tx_s);
    }
    bool key()
    {
        std::vector<uint8_t> k(16, 0x42), salt(14, 0x77);
        return tx->add_srtp_ctx(k.data(), salt.data()) == RTP_OK && rx->add_srtp_ctx(k.data(), salt.data()) == RTP_OK;
    }
};

// The base of the next slot whose ports are all free, 0 when none is left: a port another program
// holds costs a slot, not the case.
uint16_t free_link_base()
{
    static uint16_t next_slot = 0;
    while (next_slot < LINK_SLOTS) {
        const uint16_t base = static_cast<uint16_t>(PORT_BASE + LINK_SLOT * next_slot++);
        bool free = true;
        for (uint16_t offset : {0, 1, 10, 11, 20, 21}) {
            loopback::udp probe;
            free = free && probe.bind_any(static_cast<uint16_t>(base + offset));
        }
        if (free)
            return base;
    }
    return 0;
}

std::vector<uint8_t> frame_of(rtp_format_t fmt, size_t size, unsigned n)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(n * 31 + i * 13);
    if (fmt == RTP_FORMAT_H265) {
        v[0] = 0x02; // TRAIL_R
        v[1] = 0x01;
    }
    return v;
}

struct recovery_case {
    const char *name;
    rtp_format_t fmt;
    int flags;
    bool srtp;
};

class nack_streams : public ::testing::TestWithParam<recovery_case> {};

TEST_P(nack_streams, lost_packets_are_sent_again_and_frames_arrive_once)
{
    const recovery_case &c = GetParam();
    const uint16_t base = free_link_base();
    ASSERT_NE(base, 0) << "every port slot from " << PORT_BASE << " on has a port in use";
    recovery_link link(base, c.fmt, c.flags, 7);
    ASSERT_TRUE(link.media.ok() && link.reports.ok());
    if (c.srtp && !link.tx)
        GTEST_SKIP() << "built without crypto";
    ASSERT_NE(link.tx, nullptr);
    ASSERT_NE(link.rx, nullptr);
    if (c.srtp) {
        ASSERT_TRUE(link.key());
    }
    // Early feedback is spaced by RTCP's reduced minimum interval, 360 s / session kbit/s: tell RTCP
    // what the stream really uses (the generic default, 64 kbit/s, would space NACKs 5.6 s apart).
    ASSERT_EQ(RTP_OK, link.rx->configure_ctx(RCC_SESSION_BANDWIDTH, SESSION_KBPS));
    ASSERT_EQ(RTP_OK, link.tx->configure_ctx(RCC_SESSION_BANDWIDTH, SESSION_KBPS));

    // Frames of several packets each, paced like a stream; the last packet sent may be one that is
    // dropped, which only the NACK timer can ask for.
    constexpr unsigned FRAMES = 40;
    constexpr size_t SIZE = 5000;
    std::map<uint32_t, std::vector<uint8_t>> sent;
    for (unsigned i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> f = frame_of(c.fmt, SIZE, i);
        const uint32_t ts = 90000 + i * 3000;
        ASSERT_EQ(RTP_OK, link.tx->push_frame(f.data(), f.size(), ts, RTP_NO_H26X_SCL));
        sent[ts] = c.fmt == RTP_FORMAT_H265 ? (f.insert(f.begin(), {0, 0, 0, 1}), f) : f;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A lost packet shows only once a later one arrives: like a live stream, small frames keep coming
    // (never dropped) until the test frames are in.
    std::map<uint32_t, int> arrivals;
    uint32_t filler_ts = FILLER_TS;
    auto take = [&](rtp_frame *f) {
        const uint32_t ts = f->header.timestamp;
        if (ts < FILLER_TS) {
            ASSERT_EQ(1u, sent.count(ts));
            const std::vector<uint8_t> got(f->payload, f->payload + f->payload_len);
            EXPECT_TRUE(sent[ts] == got) << "frame " << (ts - 90000) / 3000 << ": " << got.size() << " bytes, "
                                         << sent[ts].size() << " sent";
            ++arrivals[ts];
        }
        quorix::frame::dealloc_frame(f);
    };
    while (arrivals.size() < FRAMES && filler_ts < FILLER_TS + 100 * 3000) {
        if (rtp_frame *f = link.rx->pull_frame(50)) {
            take(f);
            continue;
        }
        std::vector<uint8_t> filler = frame_of(c.fmt, 100, 0);
        ASSERT_EQ(RTP_OK, link.tx->push_frame(filler.data(), filler.size(), filler_ts, RTP_NO_H26X_SCL));
        filler_ts += 3000;
    }
    while (rtp_frame *f = link.rx->pull_frame(200))
        take(f);
    const quorix::recovery_stats r = link.rx->get_stats().recovery;
    EXPECT_EQ(FRAMES, arrivals.size()) << "dropped " << link.media.dropped() << ", recovered " << r.packets_recovered
                                       << ", given up " << r.packets_given_up << ", NACKs " << r.nacks_sent;
    for (const auto &a : arrivals)
        EXPECT_EQ(1, a.second) << "frame " << (a.first - 90000) / 3000 << " arrived more than once";

    const quorix::recovery_stats tx = link.tx->get_stats().recovery, rx = link.rx->get_stats().recovery;
    ASSERT_GT(link.media.dropped(), 0u);
    // Every frame arrived, so every dropped packet came back. How the receiver counts them depends on
    // timing: on a slow run a late original is asked for too, and a retransmission may come after
    // the last retry gave it up.
    EXPECT_GT(rx.packets_recovered, 0u);
    EXPECT_GE(tx.packets_retransmitted, link.media.dropped());
    EXPECT_EQ(0u, tx.retransmissions_refused);
    // Retransmissions are not new packets in the sender's statistics.
    EXPECT_EQ(link.media.originals(), link.tx->get_stats().packets_sent);
}

INSTANTIATE_TEST_SUITE_P(
    recovery, nack_streams,
    ::testing::Values(recovery_case{"h265", RTP_FORMAT_H265, 0, false},
                      recovery_case{"generic_fragmented", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, false},
                      recovery_case{"h265_rtcp_mux", RTP_FORMAT_H265, RCE_RTCP_MUX, false},
                      recovery_case{"h265_srtp_replay_protected", RTP_FORMAT_H265,
                                    RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_REPLAY_PROTECTION, true}),
    [](const ::testing::TestParamInfo<recovery_case> &info) { return std::string(info.param.name); });

// The end of the last frame lost, and nothing sent after it: no later packet shows the gap, yet the
// frame arrives whole, its end asked for because the newest packet did not end a frame.
TEST(nack_streams_tail, last_packet_of_the_last_frame)
{
    struct row {
        const char *name;
        rtp_format_t fmt;
        int flags;
    };
    const row rows[] = {
        {"h265", RTP_FORMAT_H265, 0},
        {"generic_fragmented", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC},
    };
    uint16_t base = PORT_BASE + 200;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        constexpr unsigned FRAMES = 3;
        constexpr size_t SIZE = 5000; // four packets each
        recovery_link link(base, r.fmt, r.flags, 0, FRAMES * 4);
        base = static_cast<uint16_t>(base + 40);
        ASSERT_TRUE(link.media.ok() && link.reports.ok());
        ASSERT_NE(link.tx, nullptr);
        ASSERT_NE(link.rx, nullptr);
        ASSERT_EQ(RTP_OK, link.rx->configure_ctx(RCC_SESSION_BANDWIDTH, SESSION_KBPS));
        ASSERT_EQ(RTP_OK, link.tx->configure_ctx(RCC_SESSION_BANDWIDTH, SESSION_KBPS));
        for (unsigned i = 0; i < FRAMES; ++i) {
            std::vector<uint8_t> f = frame_of(r.fmt, SIZE, i);
            ASSERT_EQ(RTP_OK, link.tx->push_frame(f.data(), f.size(), 90000 + i * 3000, RTP_NO_H26X_SCL));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        unsigned delivered = 0;
        while (delivered < FRAMES) {
            rtp_frame *f = link.rx->pull_frame(2000);
            if (!f)
                break;
            EXPECT_EQ(90000 + delivered * 3000, f->header.timestamp);
            quorix::frame::dealloc_frame(f);
            ++delivered;
        }
        EXPECT_EQ(1u, link.media.dropped());
        EXPECT_EQ(FRAMES, delivered);
        EXPECT_EQ(1u, link.rx->get_stats().recovery.packets_recovered);
    }
}

// An RR from `sender` followed by one Generic NACK about `media` (RFC 4585 section 6.2.1), its
// length field as given: header, sender SSRC, media SSRC, then PID/BLP pairs.
std::vector<uint8_t> nack_compound(uint32_t sender, uint32_t media, const std::vector<uint16_t> &pids,
                                   uint16_t length_words)
{
    std::vector<uint8_t> p = {0x80, 201, 0x00, 0x01};
    auto put32 = [&p](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
    };
    put32(sender);
    p.insert(p.end(), {0x81, 205, static_cast<uint8_t>(length_words >> 8), static_cast<uint8_t>(length_words)});
    put32(sender);
    put32(media);
    for (uint16_t pid : pids)
        put32(static_cast<uint32_t>(pid) << 16 | 0xffff); // the packet and the 16 after it
    return p;
}

// Hostile NACKs at the sender: for packets long delivered, never sent, with a lying length, and a
// flood of them. The sender stays within its history and its rate; the receiver delivers nothing twice.
TEST(nack_streams_hostile, floods_and_lies_are_bounded)
{
    const uint16_t base = free_link_base();
    ASSERT_NE(base, 0) << "every port slot from " << PORT_BASE << " on has a port in use";
    recovery_link link(base, RTP_FORMAT_H265, 0, 0); // a faithful relay
    ASSERT_NE(link.tx, nullptr);
    ASSERT_NE(link.rx, nullptr);
    constexpr unsigned FRAMES = 20;
    for (unsigned i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> f = frame_of(RTP_FORMAT_H265, 3000, i);
        ASSERT_EQ(RTP_OK, link.tx->push_frame(f.data(), f.size(), 1000 + i * 3000, RTP_NO_H26X_SCL));
    }
    unsigned delivered = 0;
    while (delivered < FRAMES) {
        rtp_frame *f = link.rx->pull_frame(3000);
        ASSERT_NE(f, nullptr);
        quorix::frame::dealloc_frame(f);
        ++delivered;
    }

    const uint32_t tx_ssrc = link.tx->get_ssrc(), rx_ssrc = link.rx->get_ssrc();
    const uint32_t originals = link.tx->get_stats().packets_sent;
    loopback::udp attacker;
    std::vector<uint16_t> everything;
    for (unsigned pid = 0; pid < 65536; pid += 17)
        everything.push_back(static_cast<uint16_t>(pid));
    for (int round = 0; round < 50; ++round) {
        // Every sequence number there is, 17 per pair: the kept ones were delivered long ago.
        for (size_t at = 0; at < everything.size(); at += 200) {
            std::vector<uint16_t> part(everything.begin() + at,
                                       everything.begin() + std::min(everything.size(), at + 200));
            (void)attacker.send_to("127.0.0.1", base + 1,
                                   nack_compound(rx_ssrc, tx_ssrc, part, static_cast<uint16_t>(2 + part.size())));
        }
        // Lengths that claim more than the datagram holds, or less than the two SSRCs.
        (void)attacker.send_to("127.0.0.1", base + 1, nack_compound(rx_ssrc, tx_ssrc, {1, 2}, 200));
        (void)attacker.send_to("127.0.0.1", base + 1, nack_compound(rx_ssrc, tx_ssrc, {}, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    rtp_frame *extra = link.rx->pull_frame(300);
    EXPECT_EQ(nullptr, extra) << "a retransmission was delivered as a second frame";
    if (extra)
        quorix::frame::dealloc_frame(extra);
    const quorix::recovery_stats tx = link.tx->get_stats().recovery;
    EXPECT_GT(tx.packets_retransmitted, 0u);
    EXPECT_LE(tx.packets_retransmitted, originals + 512u);
    EXPECT_GT(tx.retransmissions_refused, 0u);
    // Still a working stream.
    std::vector<uint8_t> f = frame_of(RTP_FORMAT_H265, 3000, 99);
    ASSERT_EQ(RTP_OK, link.tx->push_frame(f.data(), f.size(), 999999, RTP_NO_H26X_SCL));
    rtp_frame *last = link.rx->pull_frame(3000);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(999999u, last->header.timestamp);
    quorix::frame::dealloc_frame(last);
}

// RCE_NACK and RCE_TRANSPORT_CC need RTCP both ways: refused, with the reason in rtp_errno, where it cannot run.
TEST(nack_streams_refused, without_rtcp_or_a_remote_port)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    struct row {
        const char *name;
        bool both_ports;
        int flags;
    };
    const row rows[] = {
        {"no RCE_RTCP", true, RCE_NACK},
        {"no remote port", false, RCE_NACK | RCE_RTCP},
        // Transport-wide feedback travels the same way.
        {"transport-wide, no RCE_RTCP", true, RCE_TRANSPORT_CC},
        {"transport-wide, no remote port", false, RCE_TRANSPORT_CC | RCE_RTCP},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        rtp_errno = RTP_OK;
        quorix::media_stream *m = r.both_ports
                                      ? s->create_stream(PORT_BASE + 150, PORT_BASE + 152, RTP_FORMAT_H265, r.flags)
                                      : s->create_stream(PORT_BASE + 150, RTP_FORMAT_H265, r.flags);
        EXPECT_EQ(nullptr, m);
        EXPECT_EQ(RTP_INVALID_VALUE, rtp_errno);
    }
    ctx.destroy_session(s);
}

} // namespace
