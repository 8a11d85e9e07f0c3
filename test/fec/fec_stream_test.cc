// SPDX-License-Identifier: BSD-2-Clause
// FEC on streams: a sender's ULPFEC (own payload type or inside RED, with and without SRTP) and
// ST 2022-1 rebuild, at the receiving stream, exactly the media packets a relay drops; the keys'
// refusals. UDP ports 34000-34099.

#include "public/loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 34000;
constexpr uint8_t H265_PT = RTP_FORMAT_H265; // the stream's payload type by default
constexpr uint8_t ULPFEC_PT = 115;
constexpr uint8_t RED_PT = 116;
// Frames from this timestamp on only complete the last FEC groups and matrices; none is dropped.
constexpr uint32_t FILLER_TS = 1000000;

// Forwards one port to another, dropping before the fillers every `every`-th media packet (counted
// from `offset`) and every `fec_every`-th second FEC packet after media.
class relay {
public:
    relay(uint16_t listen, uint16_t to, unsigned every, unsigned offset, unsigned fec_every = 0)
        : to_(to), every_(every), offset_(offset), fec_every_(fec_every)
    {
        ok_ = in_.bind_any(listen);
        // Slow builds (the thread sanitizer's) must not lose what the test did not drop.
        const int bytes = 8 << 20;
        (void)::setsockopt(in_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    std::atomic<unsigned> dropped{0}, fec_dropped{0};

private:
    // Media: the stream's type, or RED whose primary block is (no extension on these packets).
    static bool is_media(const std::vector<uint8_t> &d)
    {
        if (d.size() < 13 || (d[0] >> 6) != 2)
            return false;
        const uint8_t pt = d[1] & 0x7f;
        return pt == H265_PT || (pt == RED_PT && (d[12] & 0x7f) == H265_PT);
    }
    bool drop(const std::vector<uint8_t> &d)
    {
        const bool media = is_media(d);
        fecs_in_row_ = media ? 0 : fecs_in_row_ + 1;
        const bool second_fec = fecs_in_row_ == 2;
        if (loopback::be32(d.data() + 4) >= FILLER_TS)
            return false;
        if (media && every_ && ++media_ % every_ == offset_) {
            ++dropped;
            return true;
        }
        if (second_fec && fec_every_ && ++second_fecs_ % fec_every_ == 0) {
            ++fec_dropped;
            return true;
        }
        return false;
    }
    void run()
    {
        while (!stop_) {
            std::vector<uint8_t> d = in_.receive(20);
            if (d.size() < 12 || drop(d))
                continue;
            (void)out_.send_to("127.0.0.1", to_, d);
        }
    }

    loopback::udp in_, out_;
    uint16_t to_;
    unsigned every_, offset_, fec_every_;
    unsigned media_ = 0, second_fecs_ = 0;
    unsigned fecs_in_row_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> trail_r(size_t size, unsigned n)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(n * 31 + i * 13);
    v[0] = 0x02;
    v[1] = 0x01;
    return v;
}

struct fec_case {
    const char *name;
    int flags;
    std::vector<std::pair<int, ssize_t>> keys; // on both streams
    unsigned drop_every;                       // media packets; 0 drops none
    unsigned drop_fec_every = 0;               // second FEC packets of a group
    size_t unit_bytes = 0;                     // 0: 3000 to 12000 bytes, a few packets
};

class fec_link : public ::testing::TestWithParam<fec_case> {};

// tx (base) -> relay (base + 10) -> rx (base + 20), with the ST 2022-1 ports (+ 2, + 4) and tx's
// reports (+ 1) relayed faithfully alongside; rx's reports and NACKs go straight to tx.
TEST_P(fec_link, receiver_rebuilds_exactly_what_the_relay_drops)
{
    const fec_case &c = GetParam();
    const uint16_t base = PORT_BASE;
    relay media(base + 10, base + 20, c.drop_every, 3, c.drop_fec_every), columns(base + 12, base + 22, 0, 0),
        rows(base + 14, base + 24, 0, 0), reports(base + 11, base + 21, 0, 0);
    ASSERT_TRUE(media.ok() && columns.ok() && rows.ok() && reports.ok());
    quorix::context tx_ctx, rx_ctx;
    if ((c.flags & RCE_SRTP) && !tx_ctx.crypto_enabled())
        GTEST_SKIP() << "built without crypto";
    quorix::session *tx_s = tx_ctx.create_session("127.0.0.1"), *rx_s = rx_ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = rx_s->create_stream(base + 20, base, RTP_FORMAT_H265, c.flags);
    quorix::media_stream *tx = tx_s->create_stream(base, base + 10, RTP_FORMAT_H265, c.flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    if (c.flags & RCE_SRTP) {
        std::vector<uint8_t> key(16, 0x42), salt(14, 0x24);
        ASSERT_EQ(RTP_OK, rx->add_srtp_ctx(key.data(), salt.data()));
        ASSERT_EQ(RTP_OK, tx->add_srtp_ctx(key.data(), salt.data()));
    }
    const bool nack = c.flags & RCE_NACK;
    for (quorix::media_stream *m : {rx, tx}) {
        for (const auto &kv : c.keys)
            ASSERT_EQ(RTP_OK, m->configure_ctx(kv.first, kv.second)) << kv.first;
        // Early feedback is spaced by the session bandwidth; the default would hold NACKs for seconds.
        if (nack) {
            ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
        }
    }

    constexpr unsigned FRAMES = 40;
    std::map<uint32_t, std::vector<uint8_t>> sent;
    for (unsigned i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> f = trail_r(c.unit_bytes ? c.unit_bytes : 3000 + 1500 * (i % 7), i);
        const uint32_t ts = 90000 + i * 3000;
        ASSERT_EQ(RTP_OK, tx->push_frame(f.data(), f.size(), ts, RTP_NO_H26X_SCL));
        f.insert(f.begin(), {0, 0, 0, 1});
        sent[ts] = f;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (unsigned i = 0; i < 10; ++i) {
        std::vector<uint8_t> f = trail_r(3000, i);
        ASSERT_EQ(RTP_OK, tx->push_frame(f.data(), f.size(), FILLER_TS + i * 3000, RTP_NO_H26X_SCL));
    }
    std::map<uint32_t, std::vector<uint8_t>> received;
    for (;;) {
        quorix::frame::rtp_frame *f = rx->pull_frame(1000);
        if (!f)
            break;
        received[f->header.timestamp].assign(f->payload, f->payload + f->payload_len);
        quorix::frame::dealloc_frame(f);
    }
    if (c.drop_every || c.drop_fec_every) {
        EXPECT_GT(media.dropped.load() + media.fec_dropped.load(), 5u);
    }
    for (const auto &s : sent)
        EXPECT_EQ(received[s.first], s.second) << "frame " << s.first;
    const quorix::stream_stats rs = rx->get_stats(), ts = tx->get_stats();
    const bool fec = !c.keys.empty();
    EXPECT_EQ(ts.fec.fec_packets_sent > 0, fec);
    EXPECT_EQ(rs.fec.fec_packets_received > 0, fec);
    EXPECT_EQ(rs.fec.packets_rebuilt, fec ? media.dropped.load() : 0u);
    EXPECT_EQ(rs.fec.fec_packets_refused, 0u);
    // What FEC rebuilds, and FEC packets, are not asked for; without FEC the losses are.
    if (nack) {
        EXPECT_EQ(rs.recovery.nacks_sent > 0, !fec);
    }
    tx_ctx.destroy_session(tx_s);
    rx_ctx.destroy_session(rx_s);
}

INSTANTIATE_TEST_SUITE_P(
    fec_stream_test, fec_link,
    ::testing::Values(
        fec_case{"ulpfec", 0, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}}, 11},
        fec_case{"ulpfec_consecutive", 0, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}, {RCC_FEC_MASK, 1}}, 11},
        fec_case{"ulpfec_in_red", 0, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}, {RCC_RED_PAYLOAD_TYPE, RED_PT}}, 11},
        // The relay reads the RED block header: in the clear, but authenticated.
        fec_case{"ulpfec_in_red_with_srtp",
                 RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_NULL_CIPHER | RCE_SRTP_AUTHENTICATE_RTP,
                 {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}, {RCC_RED_PAYLOAD_TYPE, RED_PT}},
                 11},
        fec_case{"ulpfec_with_srtp", RCE_SRTP | RCE_SRTP_KMNGMNT_USER, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}}, 11},
        fec_case{"st2022_1_5x4", 0, {{RCC_ST2022_1_COLUMNS, 5}, {RCC_ST2022_1_ROWS, 4}}, 11},
        fec_case{"ulpfec_no_losses", 0, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}, {RCC_FEC_PERCENT, 50}}, 0},
        // Units of about 45 packets: groups close inside them, their FEC must not split the fragments.
        fec_case{"ulpfec_groups_inside_units", 0, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}}, 11, 0, 60000},
        fec_case{"ulpfec_with_nack", RCE_RTCP | RCE_NACK, {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}}, 11},
        fec_case{"ulpfec_with_nack_fec_lost",
                 RCE_RTCP | RCE_NACK,
                 {{RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT}, {RCC_FEC_PERCENT, 100}},
                 0,
                 3}),
    [](const ::testing::TestParamInfo<fec_case> &i) { return std::string(i.param.name); });

} // namespace
