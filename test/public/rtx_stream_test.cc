// SPDX-License-Identifier: BSD-2-Clause
// A receiving stream with an RTX payload type: a retransmission that arrives as an RTX packet
// (RFC 4588) completes the unit it belongs to, whatever SSRC the peer's RTX stream has, and the
// remote SSRC the application chose still filters on the original SSRC; two quorix streams in RTX
// mode recover what a relay drops. UDP ports 25010-25019 and 30100-30121.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t PORT_BASE = 25010;
constexpr uint8_t H265_PT = 107;
constexpr uint8_t RTX_PT = 97;
constexpr uint32_t MEDIA_SSRC = 0x0A0B0C0D;
constexpr uint32_t RTX_SSRC = 0x5EED5EED; // the peer's own choice
const std::string TRANSPORT_WIDE_CC = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Originals of 1472 bytes, the most the receive buffers take by default: the RTX packet of the middle
// one is two bytes more.
constexpr size_t FRAGMENT = 1472 - 12 - 3;

std::vector<uint8_t> rtp(uint8_t pt, uint16_t seq, uint32_t ssrc, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> d = {0x80,
                              pt,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              0x00,
                              0x01,
                              0x5F,
                              0x90,
                              uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8),
                              uint8_t(ssrc)};
    d.resize(12 + payload.size());
    std::memcpy(d.data() + 12, payload.data(), payload.size());
    return d;
}

// An H.265 TRAIL_R unit of three fragments, and its fragmentation units (RFC 7798 section 4.4.3).
std::vector<uint8_t> nal_unit()
{
    std::vector<uint8_t> nal = {0x02, 0x01};
    for (size_t i = 0; i < 3 * FRAGMENT; ++i)
        nal.push_back(static_cast<uint8_t>(i * 7 + 3));
    return nal;
}

std::vector<uint8_t> fragment(const std::vector<uint8_t> &nal, int index)
{
    uint8_t fu_header = 1 | (index == 0 ? 0x80 : 0) | (index == 2 ? 0x40 : 0);
    std::vector<uint8_t> p = {49 << 1, 0x01, fu_header};
    auto begin = nal.begin() + 2 + static_cast<long>(index * FRAGMENT);
    p.insert(p.end(), begin, begin + FRAGMENT);
    return p;
}

std::vector<uint8_t> as_rtx(uint16_t osn, const std::vector<uint8_t> &payload, uint16_t rtx_seq)
{
    std::vector<uint8_t> p = {uint8_t(osn >> 8), uint8_t(osn)};
    p.insert(p.end(), payload.begin(), payload.end());
    return rtp(RTX_PT, rtx_seq, RTX_SSRC, p);
}

struct receiver {
    quorix::context ctx;
    quorix::session *session = nullptr;
    quorix::media_stream *stream = nullptr;

    explicit receiver(uint16_t port)
    {
        session = ctx.create_session("127.0.0.1");
        stream = session ? session->create_stream(port, RTP_FORMAT_H265, RCE_RECEIVE_ONLY) : nullptr;
    }
    ~receiver() { ctx.destroy_session(session); }

    std::vector<uint8_t> pull(uint32_t *ssrc)
    {
        quorix::frame::rtp_frame *f = stream->pull_frame(2000);
        if (!f)
            return {};
        *ssrc = f->header.ssrc;
        std::vector<uint8_t> out(f->payload, f->payload + f->payload_len);
        quorix::frame::dealloc_frame(f);
        return out;
    }
};

std::vector<uint8_t> with_start_code(std::vector<uint8_t> nal)
{
    nal.insert(nal.begin(), {0, 0, 0, 1});
    return nal;
}

} // namespace

TEST(rtx_stream, retransmission_as_rtx_completes_the_unit)
{
    struct {
        const char *name;
        bool choose_remote_ssrc;
        bool extension; // the RTX packet carries its original's header extension block
    } cases[] = {{"remote SSRC learnt from the media", false, false},
                 {"remote SSRC chosen", true, false},
                 {"header extension on the RTX packet", false, true}};
    uint16_t port = PORT_BASE;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        receiver rx(port);
        ASSERT_NE(rx.stream, nullptr);
        if (c.choose_remote_ssrc) {
            ASSERT_EQ(rx.stream->configure_ctx(RCC_REMOTE_SSRC, MEDIA_SSRC), RTP_OK);
        }
        ASSERT_EQ(rx.stream->configure_ctx(RCC_RTX_PAYLOAD_TYPE, RTX_PT), RTP_OK);

        loopback::udp peer;
        const std::vector<uint8_t> nal = nal_unit();
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, rtp(H265_PT, 100, MEDIA_SSRC, fragment(nal, 0))));
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, rtp(H265_PT, 102, MEDIA_SSRC, fragment(nal, 2))));
        // Filtered on the RTX SSRC, this would be dropped; on the original SSRC it completes the unit.
        std::vector<uint8_t> retransmission = as_rtx(101, fragment(nal, 1), 7);
        if (c.extension) {
            ASSERT_EQ(rx.stream->register_extension(1, TRANSPORT_WIDE_CC), RTP_OK);
            // The test's originals fill the default receive buffers; the block needs room beyond them.
            ASSERT_EQ(rx.stream->configure_ctx(RCC_MTU_SIZE, 1600), RTP_OK);
            retransmission[0] |= 0x10;
            const uint8_t block[] = {0xBE, 0xDE, 0x00, 0x01, 0x11, 0x00, 0x2A, 0x00};
            retransmission.insert(retransmission.begin() + 12, block, block + sizeof(block));
        }
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, retransmission));

        uint32_t ssrc = 0;
        EXPECT_EQ(rx.pull(&ssrc), with_start_code(nal));
        EXPECT_EQ(ssrc, MEDIA_SSRC);
        port += 2;
    }
}

// A stream without the key sees an RTX packet as an ordinary packet of its SSRC and payload type.
TEST(rtx_stream, without_the_key_rtx_packets_are_ordinary)
{
    receiver rx(PORT_BASE + 6);
    ASSERT_NE(rx.stream, nullptr);
    loopback::udp peer;
    // A single-unit H.265 packet behind the two OSN bytes 0x02 0x01 reads as a TRAIL_R unit.
    const std::vector<uint8_t> unit = {0xAB, 0xCD};
    ASSERT_TRUE(peer.send_to("127.0.0.1", PORT_BASE + 6, as_rtx(0x0201, unit, 9)));
    uint32_t ssrc = 0;
    EXPECT_EQ(rx.pull(&ssrc), with_start_code({0x02, 0x01, 0xAB, 0xCD}));
    EXPECT_EQ(ssrc, RTX_SSRC);
    EXPECT_EQ(rx.stream->get_stats().recovery.rtx_refused, 0u);
}

// RTX packets the stream cannot use are dropped and counted in its statistics, and do not disturb
// the media that follows.
TEST(rtx_stream, unusable_rtx_packets_are_counted)
{
    const uint16_t port = PORT_BASE + 8;
    receiver rx(port);
    ASSERT_NE(rx.stream, nullptr);
    ASSERT_EQ(rx.stream->configure_ctx(RCC_RTX_PAYLOAD_TYPE, RTX_PT), RTP_OK);
    loopback::udp peer;
    const std::vector<uint8_t> single = {0x02, 0x01, 0xAB, 0xCD};
    std::vector<uint8_t> padded = as_rtx(5, single, 3);
    padded[0] |= 0x20;
    const std::vector<std::vector<uint8_t>> unusable = {
        as_rtx(4, single, 1),                 // before any media: no source to give it to
        rtp(H265_PT, 10, MEDIA_SSRC, single), // the media (delivered)
        rtp(RTX_PT, 2, RTX_SSRC, {0x00}),     // one byte: no original sequence number
        padded,
    };
    for (const auto &d : unusable)
        ASSERT_TRUE(peer.send_to("127.0.0.1", port, d));
    ASSERT_TRUE(peer.send_to("127.0.0.1", port, rtp(H265_PT, 11, MEDIA_SSRC, single)));
    uint32_t ssrc = 0;
    EXPECT_EQ(rx.pull(&ssrc), with_start_code(single));
    EXPECT_EQ(rx.pull(&ssrc), with_start_code(single));
    EXPECT_EQ(rx.stream->get_stats().recovery.rtx_refused, 3u);
}

namespace {

constexpr uint16_t LINK_BASE = 30100;
constexpr uint32_t FILLER_TS = 1u << 30; // frames from here on are never dropped

// Forwards datagrams between two loopback ports, dropping the first copy of every 7th original media
// packet (payload type 107, none of the fillers); RTX packets always pass and are counted.
class media_relay {
public:
    media_relay(uint16_t listen, uint16_t to, bool drops) : to_(to), drops_(drops)
    {
        ok_ = in_.bind_any(listen);
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }
    ~media_relay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return ok_; }
    std::atomic<unsigned> dropped{0}, rtx{0}, plain_again{0};
    // With a transport-wide number as the only extension (ID 1): media and RTX packets without one,
    // and numbers seen twice.
    std::atomic<unsigned> without_twcc{0}, twcc_again{0};

private:
    void run()
    {
        std::set<uint16_t> seen, twcc;
        unsigned originals = 0;
        while (!stop_) {
            std::vector<uint8_t> d = in_.receive(20);
            if (d.empty())
                continue;
            if (drops_ && d.size() >= 20)
                count_twcc(d, twcc);
            if (drops_ && d.size() >= 12 && (d[1] & 0x7F) == RTX_PT) {
                ++rtx;
            } else if (drops_ && d.size() >= 12 && (d[1] & 0x7F) == H265_PT) {
                const uint16_t seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
                if (!seen.insert(seq).second) {
                    ++plain_again;
                } else if (++originals % 7 == 3 && loopback::be32(d.data() + 4) < FILLER_TS) {
                    ++dropped;
                    continue;
                }
            }
            (void)out_.send_to("127.0.0.1", to_, d);
        }
    }

    void count_twcc(const std::vector<uint8_t> &d, std::set<uint16_t> &twcc)
    {
        const uint8_t pt = d[1] & 0x7F;
        if (pt != RTX_PT && pt != H265_PT)
            return;
        if (!(d[0] & 0x10) || d[12] != 0xBE || d[13] != 0xDE || d[16] != 0x11) {
            ++without_twcc;
            return;
        }
        if (!twcc.insert(static_cast<uint16_t>(d[17] << 8 | d[18])).second)
            ++twcc_again;
    }

    loopback::udp in_, out_;
    uint16_t to_;
    bool drops_;
    std::atomic<bool> stop_{false};
    bool ok_ = false;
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

} // namespace

// tx (base) sends RTP through the dropping relay (base + 10) to rx (base + 20), its reports through a
// faithful one (base + 11 -> base + 21); rx's reports and NACKs go straight to tx (base + 1).
// With a transport-wide number registered every retransmission is a new transport packet: its RTX
// packet carries the original's block with a number of its own.
class rtx_link : public ::testing::TestWithParam<bool> {};

TEST_P(rtx_link, quorix_streams_recover_losses_with_rtx)
{
    const bool twcc = GetParam();
    const uint16_t base = LINK_BASE;
    media_relay media(base + 10, base + 20, true), reports(base + 11, base + 21, false);
    ASSERT_TRUE(media.ok() && reports.ok());
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = tx_ctx.create_session("127.0.0.1"), *rx_s = rx_ctx.create_session("127.0.0.1");
    const int flags = RCE_RTCP | RCE_NACK;
    quorix::media_stream *rx = rx_s->create_stream(base + 20, base, RTP_FORMAT_H265, flags);
    quorix::media_stream *tx = tx_s->create_stream(base, base + 10, RTP_FORMAT_H265, flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    for (quorix::media_stream *m : {rx, tx}) {
        ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, RTX_PT));
        // Early feedback is spaced by the session bandwidth; the default would hold NACKs for seconds.
        ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
        if (twcc) {
            ASSERT_EQ(RTP_OK, m->register_extension(1, TRANSPORT_WIDE_CC));
        }
    }

    constexpr unsigned FRAMES = 30;
    std::map<uint32_t, std::vector<uint8_t>> sent;
    for (unsigned i = 0; i < FRAMES; ++i) {
        std::vector<uint8_t> f = trail_r(5000, i);
        const uint32_t ts = 90000 + i * 3000;
        ASSERT_EQ(RTP_OK, tx->push_frame(f.data(), f.size(), ts, RTP_NO_H26X_SCL));
        sent[ts] = with_start_code(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A loss shows only once a later packet arrives: small frames keep coming until the test's are in.
    std::map<uint32_t, int> arrivals;
    uint32_t filler_ts = FILLER_TS;
    auto take = [&](quorix::frame::rtp_frame *f) {
        const uint32_t ts = f->header.timestamp;
        if (ts < FILLER_TS) {
            EXPECT_EQ(sent[ts], std::vector<uint8_t>(f->payload, f->payload + f->payload_len));
            EXPECT_EQ(f->header.ssrc, tx->get_ssrc());
            ++arrivals[ts];
        }
        quorix::frame::dealloc_frame(f);
    };
    while (arrivals.size() < FRAMES && filler_ts < FILLER_TS + 100 * 3000) {
        if (quorix::frame::rtp_frame *f = rx->pull_frame(50)) {
            take(f);
            continue;
        }
        std::vector<uint8_t> filler = trail_r(100, 0);
        ASSERT_EQ(RTP_OK, tx->push_frame(filler.data(), filler.size(), filler_ts, RTP_NO_H26X_SCL));
        filler_ts += 3000;
    }
    while (quorix::frame::rtp_frame *f = rx->pull_frame(200))
        take(f);

    EXPECT_EQ(FRAMES, arrivals.size());
    for (const auto &a : arrivals)
        EXPECT_EQ(1, a.second) << "frame " << (a.first - 90000) / 3000 << " arrived more than once";
    ASSERT_GT(media.dropped.load(), 0u);
    EXPECT_GE(media.rtx.load(), media.dropped.load());
    EXPECT_EQ(0u, media.plain_again.load()) << "retransmitted as the original packets in RTX mode";
    // Not an exact count: on a slow machine a retransmission may come after the receiver's last ask
    // and count as given up, though it still completes its frame (checked above).
    EXPECT_GT(rx->get_stats().recovery.packets_recovered, 0u);
    EXPECT_EQ(rx->get_stats().recovery.rtx_refused, 0u);
    if (twcc) {
        EXPECT_EQ(0u, media.without_twcc.load());
        EXPECT_EQ(0u, media.twcc_again.load());
    }
    rx_ctx.destroy_session(rx_s);
    tx_ctx.destroy_session(tx_s);
}

INSTANTIATE_TEST_SUITE_P(extensions, rtx_link, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "twcc" : "none"; });
