// SPDX-License-Identifier: BSD-2-Clause
// VP8, VP9, AV1 and Opus payload formats without the network: hand-built packets fed to a format
// object's receive handler, and send-then-receive round trips through the socket's send-side hook.

#include "formats/av1.hh"
#include "formats/opus.hh"
#include "formats/vp8.hh"
#include "formats/vp9.hh"
#include "global.hh"
#include "log.hh"
#include "packet_fixture.hh"
#include "rtp.hh"
#include "socket.hh"

#include <quorix/frame.hh>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace quorix;
using namespace quorix::formats;
using bytes = std::vector<uint8_t>;

const bool every_line_written = (log_state::set_rate_limiting(false), true);

constexpr uint16_t kSinkPort = 22003;

std::unique_ptr<media> make_format(rtp_format_t fmt, std::shared_ptr<quorix::socket> s, std::shared_ptr<rtp> r,
                                   int flags)
{
    switch (fmt) {
    case RTP_FORMAT_VP8:
        return std::make_unique<vp8>(s, r, flags);
    case RTP_FORMAT_VP9:
        return std::make_unique<vp9>(s, r, flags);
    case RTP_FORMAT_AV1:
        return std::make_unique<av1>(s, r, flags);
    default:
        return std::make_unique<opus>(s, r, flags);
    }
}

std::shared_ptr<quorix::socket> make_socket()
{
    auto s = std::make_shared<quorix::socket>(0);
    EXPECT_EQ(s->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
    return s;
}

struct packet {
    uint16_t seq = 0;
    uint32_t ts = 0;
    bool marker = false;
    bytes payload;
};

// A sending format object whose packets are captured instead of sent.
class sender {
public:
    explicit sender(rtp_format_t fmt, size_t payload_size = MAX_IPV4_MEDIA_PAYLOAD)
        : ssrc_(std::make_shared<std::atomic<uint32_t>>(0x5eed1234u)), socket_(make_socket()),
          rtp_(std::make_shared<rtp>(fmt, ssrc_, false)), format_(make_format(fmt, socket_, rtp_, 0))
    {
        rtp_->set_payload_size(payload_size);
        EXPECT_EQ(socket_->install_handler(ssrc_, this, &sender::capture), RTP_OK);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(kSinkPort);
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    rtp_error_t push(bytes frame, const frame_times &times = frame_times())
    {
        return format_->push_frame(addr_, addr6_, frame.data(), frame.size(), 0, ssrc_->load(), times);
    }
    std::vector<packet> packets;

private:
    static rtp_error_t capture(void *arg, buf_vec &pkt)
    {
        bytes raw;
        for (auto &b : pkt)
            raw.insert(raw.end(), b.second, b.second + b.first);
        packet p;
        p.seq = static_cast<uint16_t>(raw[2] << 8 | raw[3]);
        p.ts = static_cast<uint32_t>(raw[4]) << 24 | static_cast<uint32_t>(raw[5]) << 16 |
               static_cast<uint32_t>(raw[6]) << 8 | raw[7];
        p.marker = (raw[1] & 0x80) != 0;
        p.payload.assign(raw.begin() + RTP_HDR_SIZE, raw.end());
        static_cast<sender *>(arg)->packets.push_back(std::move(p));
        return RTP_OK;
    }

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<quorix::socket> socket_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<media> format_;
    sockaddr_in addr_{};
    sockaddr_in6 addr6_{};
};

// A receiving format object; delivered frames are kept in delivery order.
class receiver {
public:
    explicit receiver(rtp_format_t fmt, int rce_flags = 0)
        : ssrc_(std::make_shared<std::atomic<uint32_t>>(0x0badcafeu)), socket_(make_socket()),
          rtp_(std::make_shared<rtp>(fmt, ssrc_, false)), format_(make_format(fmt, socket_, rtp_, rce_flags)),
          flags_(rce_flags)
    {
        if (auto *v = dynamic_cast<framed_video *>(format_.get()))
            v->on_unit_given_up(
                &given_up, [](void *arg, uint32_t ts) { static_cast<std::vector<uint32_t> *>(arg)->push_back(ts); });
    }

    rtp_error_t feed(const packet &p)
    {
        frame::rtp_header h;
        h.version = 2;
        h.marker = p.marker ? 1 : 0;
        h.seq = p.seq;
        h.timestamp = p.ts;
        h.ssrc = 0x5eed1234u;
        frame::rtp_frame *f = in_.set(h, p.payload.data(), p.payload.size());
        rtp_error_t ret = handle(&f);
        if (ret == RTP_PKT_READY && f) {
            // A format without reassembly hands the borrowed packet on, as the reception flow expects.
            delivered.emplace_back(f->payload, f->payload + f->payload_len);
            if (in_.owned(f))
                (void)frame::dealloc_frame(f);
        } else if (ret == RTP_MULTIPLE_PKTS_READY) {
            frame::rtp_frame *q = nullptr;
            while (format_->frame_getter(&q) == RTP_PKT_READY) {
                delivered.emplace_back(q->payload, q->payload + q->payload_len);
                (void)frame::dealloc_frame(q);
            }
        }
        return ret;
    }
    void feed_all(const std::vector<packet> &pkts)
    {
        for (const packet &p : pkts)
            (void)feed(p);
    }
    uint64_t refused() const { return format_->refused_packets(); }
    void use_clock(std::chrono::steady_clock::time_point (*now)()) { format_->get_media_frame_info()->now = now; }

    std::vector<bytes> delivered;
    std::vector<uint32_t> given_up;

private:
    rtp_error_t handle(frame::rtp_frame **f)
    {
        if (auto *v = dynamic_cast<framed_video *>(format_.get()))
            return v->packet_handler(nullptr, flags_, nullptr, 0, f);
        return static_cast<opus *>(format_.get())->packet_handler(nullptr, flags_, nullptr, 0, f);
    }

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<quorix::socket> socket_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<media> format_;
    quorix_test::borrowed_packet in_;
    int flags_;
};

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An OBU with its size field.
bytes obu(uint8_t type, const bytes &payload)
{
    uint8_t size[8];
    const size_t n = write_leb128(static_cast<uint32_t>(payload.size()), size);
    return cat({{static_cast<uint8_t>(type << 3 | 0x02)}, bytes(size, size + n), payload});
}

// The reassembly's clock, moved by the tests.
std::chrono::steady_clock::time_point fake_time;
std::chrono::steady_clock::time_point fake_now()
{
    return fake_time;
}

const bytes TD = {0x12, 0x00};
const bytes SEQ_HEADER = obu(AV1_OBU_SEQUENCE_HEADER, {0x00, 0x00, 0x00, 0x0a, 0x0b});
// A frame OBU of a key frame (show_existing_frame 0, frame_type 0) and of an inter frame.
const bytes KEY_FRAME = obu(AV1_OBU_FRAME, {0x10, 0x11, 0x12, 0x13});
const bytes INTER_FRAME = obu(AV1_OBU_FRAME, {0x30, 0x21, 0x22});

// One packet with the marker, as a single-packet frame.
struct single_packet_case {
    const char *name;
    rtp_format_t fmt;
    bytes payload;
    bytes frame; // empty: refused
};

class SinglePacket : public ::testing::TestWithParam<single_packet_case> {};

TEST_P(SinglePacket, DeliversTheFrameOrRefusesThePacket)
{
    const single_packet_case &c = GetParam();
    receiver r(c.fmt);
    r.feed({1000, 90000, true, c.payload});
    if (c.frame.empty()) {
        EXPECT_TRUE(r.delivered.empty());
        EXPECT_EQ(r.refused(), 1u);
    } else {
        ASSERT_EQ(r.delivered.size(), 1u);
        EXPECT_EQ(r.delivered[0], c.frame);
        EXPECT_EQ(r.refused(), 0u);
    }
}

// VP8 descriptors of RFC 7741 section 4.2; VP9 of RFC 9628 section 4.2; AV1 elements of the AV1
// payload format's sections 4.4 and 4.5, each built by hand. An AV1 unit with nothing before it
// is only known to begin where N = 1, so the accepted AV1 rows set it.
const bytes VP8_KEY = {0x10, 0x02, 0x00, 0x9d}; // key frame tag (P = 0)
INSTANTIATE_TEST_SUITE_P(
    Descriptors, SinglePacket,
    ::testing::Values(
        single_packet_case{"vp8_minimal", RTP_FORMAT_VP8, cat({{0x10}, VP8_KEY}), VP8_KEY},
        single_packet_case{"vp8_picture_id_7", RTP_FORMAT_VP8, cat({{0x90, 0x80, 0x11}, VP8_KEY}), VP8_KEY},
        single_packet_case{"vp8_all_extensions", RTP_FORMAT_VP8, cat({{0x90, 0xf0, 0x81, 0x23, 0x05, 0x60}, VP8_KEY}),
                           VP8_KEY},
        single_packet_case{"vp8_x_without_extension_byte", RTP_FORMAT_VP8, {0x90}, {}},
        single_packet_case{"vp8_extensions_past_packet", RTP_FORMAT_VP8, {0x90, 0xf0, 0x81, 0x23}, {}},
        single_packet_case{"vp8_descriptor_only", RTP_FORMAT_VP8, {0x90, 0x80, 0x11}, {}},
        single_packet_case{
            "vp9_non_flexible_layers", RTP_FORMAT_VP9, {0xac, 0x85, 0x01, 0x00, 0x07, 0xaa, 0xbb}, {0xaa, 0xbb}},
        single_packet_case{"vp9_flexible_two_references", RTP_FORMAT_VP9, {0xdc, 0x12, 0x03, 0x04, 0xaa}, {0xaa}},
        single_packet_case{
            "vp9_flexible_four_references", RTP_FORMAT_VP9, {0xdc, 0x12, 0x03, 0x03, 0x03, 0x04, 0xaa}, {}},
        // SS: two layers with sizes, one picture group of two references.
        single_packet_case{"vp9_scalability_structure",
                           RTP_FORMAT_VP9,
                           {0x0e, 0x38, 0x01, 0x40, 0x00, 0xb4, 0x02, 0x80, 0x01, 0x68, 0x01, 0x08, 0x01, 0x02, 0xaa},
                           {0xaa}},
        // N_G = 255 picture groups promised, three present.
        single_packet_case{"vp9_picture_groups_past_packet", RTP_FORMAT_VP9, {0x0e, 0x08, 0xff, 0x00, 0x00, 0x00}, {}},
        // Eight spatial layers with sizes: 32 bytes promised, 4 present.
        single_packet_case{"vp9_layer_sizes_past_packet", RTP_FORMAT_VP9, {0x0e, 0xf0, 0x01, 0x40, 0x00, 0xb4}, {}},
        // Layer indices naming spatial layer 5 of a one-layer structure.
        single_packet_case{"vp9_layer_beyond_structure", RTP_FORMAT_VP9, {0x2e, 0x0a, 0x00, 0x00, 0xaa}, {}},
        single_packet_case{"vp9_picture_id_past_packet", RTP_FORMAT_VP9, {0x8c, 0x80}, {}},
        // W = 1: one element without its length.
        single_packet_case{"av1_one_element", RTP_FORMAT_AV1, cat({{0x18, 0x30, 0x10, 0x11}}),
                           cat({TD, {0x32, 0x02, 0x10, 0x11}})},
        // W = 2: the first with its length; a temporal delimiter among them is dropped.
        single_packet_case{"av1_two_elements_delimiter_dropped",
                           RTP_FORMAT_AV1,
                           {0x28, 0x01, 0x10, 0x30, 0x10},
                           cat({TD, {0x32, 0x01, 0x10}})},
        // W = 0: every element with its length; one keeps its own size field, one has an extension.
        single_packet_case{"av1_lengths_and_size_fields",
                           RTP_FORMAT_AV1,
                           {0x08, 0x03, 0x0a, 0x01, 0xee, 0x03, 0x34, 0x28, 0x55},
                           cat({TD, {0x0a, 0x01, 0xee}, {0x36, 0x28, 0x01, 0x55}})},
        single_packet_case{"av1_w3_two_elements", RTP_FORMAT_AV1, {0x30, 0x01, 0x30, 0x01, 0x30}, {}},
        single_packet_case{"av1_length_past_packet", RTP_FORMAT_AV1, {0x00, 0x05, 0x30, 0x10}, {}},
        single_packet_case{"av1_empty_element", RTP_FORMAT_AV1, {0x00, 0x00, 0x01, 0x30}, {}},
        single_packet_case{"av1_obu_size_past_element", RTP_FORMAT_AV1, {0x18, 0x32, 0x09, 0x10}, {}},
        single_packet_case{"av1_header_only", RTP_FORMAT_AV1, {0x10}, {}},
        single_packet_case{"opus_one_frame", RTP_FORMAT_OPUS, {0xfc, 0x01, 0x02}, {0xfc, 0x01, 0x02}},
        single_packet_case{"opus_empty", RTP_FORMAT_OPUS, {}, {}}),
    [](const ::testing::TestParamInfo<single_packet_case> &i) { return std::string(i.param.name); });

struct round_trip_case {
    const char *name;
    rtp_format_t fmt;
    bytes frame;
    size_t payload_size;
    size_t min_packets;
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

// In order, reversed and shuffled, every frame comes out as it went in.
TEST_P(RoundTrip, FramesComeOutExactInAnyArrivalOrder)
{
    const round_trip_case &c = GetParam();
    sender s(c.fmt, c.payload_size);
    ASSERT_EQ(s.push(c.frame), RTP_OK);
    ASSERT_GE(s.packets.size(), c.min_packets);
    for (size_t i = 0; i < s.packets.size(); ++i) {
        EXPECT_LE(s.packets[i].payload.size(), c.payload_size);
        EXPECT_EQ(s.packets[i].marker, i + 1 == s.packets.size());
    }
    std::vector<packet> orders[3] = {s.packets, s.packets, s.packets};
    std::reverse(orders[1].begin(), orders[1].end());
    std::shuffle(orders[2].begin(), orders[2].end(), std::mt19937(7));
    for (const auto &order : orders) {
        receiver r(c.fmt);
        r.feed_all(order);
        ASSERT_EQ(r.delivered.size(), 1u);
        EXPECT_EQ(r.delivered[0], c.frame);
        EXPECT_EQ(r.refused(), 0u);
    }
}

const bytes VP8_FRAME = cat({VP8_KEY, pattern(5000, 3)});
// A VP9 key frame's first bytes: frame marker 2, profile 0, show_existing 0, frame_type 0.
const bytes VP9_FRAME = cat({{0x82, 0x49, 0x83, 0x42}, pattern(7000, 5)});
const bytes AV1_UNIT = cat(
    {TD, SEQ_HEADER, {0x32, 0xe8, 0x1f}, pattern(4072, 9), obu(AV1_OBU_FRAME, pattern(90, 1)), obu(15, pattern(3, 2))});
const bytes AV1_INTER = cat({TD, obu(AV1_OBU_FRAME, cat({{0x30}, pattern(5000, 4)}))});

INSTANTIATE_TEST_SUITE_P(
    Formats, RoundTrip,
    ::testing::Values(round_trip_case{"vp8_one_packet", RTP_FORMAT_VP8, VP8_KEY, 1200, 1},
                      round_trip_case{"vp8_fragments", RTP_FORMAT_VP8, VP8_FRAME, 1200, 5},
                      round_trip_case{"vp9_fragments", RTP_FORMAT_VP9, VP9_FRAME, 1000, 8},
                      round_trip_case{"av1_one_packet", RTP_FORMAT_AV1, cat({TD, SEQ_HEADER, KEY_FRAME}), 1200, 1},
                      // An OBU of 4072 bytes across packets, then two small ones aggregated.
                      round_trip_case{"av1_fragments_and_aggregates", RTP_FORMAT_AV1, AV1_UNIT, 1000, 5},
                      round_trip_case{"av1_small_payload", RTP_FORMAT_AV1, AV1_UNIT, 60, 70}),
    [](const ::testing::TestParamInfo<round_trip_case> &i) { return std::string(i.param.name); });

// A frame of one packet goes out at once, without being held, unless a frame it may end or begin
// is open: arriving while a frame of another timestamp still waits for its last packet, and again
// as a duplicate then and once nothing is held, it is delivered once, and the open frame after it.
struct beside_open_case {
    const char *name;
    rtp_format_t fmt;
    bytes open_frame, whole_frame;
};

class WholeFrameBesideOpenOne : public ::testing::TestWithParam<beside_open_case> {};

TEST_P(WholeFrameBesideOpenOne, IsDeliveredOnceAndTheOpenFrameStillCompletes)
{
    const beside_open_case &c = GetParam();
    sender s(c.fmt, 1000);
    ASSERT_EQ(s.push(c.open_frame), RTP_OK);
    ASSERT_EQ(s.push(c.whole_frame), RTP_OK);
    ASSERT_GE(s.packets.size(), 3u);
    packet whole = s.packets.back();
    whole.ts = s.packets.front().ts + 3000;
    ASSERT_TRUE(whole.marker);
    const packet open_last = s.packets[s.packets.size() - 2];
    std::vector<packet> order(s.packets.begin(), s.packets.end() - 2);
    order.insert(order.end(), {whole, whole, open_last, whole});

    receiver r(c.fmt);
    r.feed_all(order);
    ASSERT_EQ(r.delivered.size(), 2u);
    EXPECT_EQ(r.delivered[0], c.whole_frame);
    EXPECT_EQ(r.delivered[1], c.open_frame);
    EXPECT_EQ(r.refused(), 0u);
    EXPECT_TRUE(r.given_up.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, WholeFrameBesideOpenOne,
                         ::testing::Values(beside_open_case{"vp8", RTP_FORMAT_VP8, VP8_FRAME, VP8_KEY},
                                           beside_open_case{"vp9", RTP_FORMAT_VP9, VP9_FRAME, {0x82, 0x49, 0x83, 0x42}},
                                           beside_open_case{"av1", RTP_FORMAT_AV1, AV1_UNIT, cat({TD, INTER_FRAME})}),
                         [](const ::testing::TestParamInfo<beside_open_case> &i) { return std::string(i.param.name); });

// The descriptors the sender writes, as the payload formats define them.
TEST(CodecSender, DescriptorsMarkFramesAndKeyFrames)
{
    sender v8(RTP_FORMAT_VP8, 1000);
    ASSERT_EQ(v8.push(VP8_FRAME), RTP_OK);
    ASSERT_GE(v8.packets.size(), 2u);
    EXPECT_EQ(v8.packets[0].payload[0], 0x90);        // X, S, partition 0
    EXPECT_EQ(v8.packets[1].payload[0], 0x80);        // X, no S
    EXPECT_EQ(v8.packets[0].payload[1], 0x80);        // I
    EXPECT_EQ(v8.packets[0].payload[2] & 0x80, 0x80); // 15-bit picture ID

    sender v9(RTP_FORMAT_VP9, 1000);
    ASSERT_EQ(v9.push(VP9_FRAME), RTP_OK);
    bytes inter = VP9_FRAME;
    inter[0] = 0x86; // frame_type 1
    ASSERT_EQ(v9.push(inter), RTP_OK);
    const auto &p = v9.packets;
    const size_t n = p.size() / 2;
    EXPECT_EQ(p[0].payload[0], 0x8a);     // I, B, V: key frame, SS on its first packet
    EXPECT_EQ(p[1].payload[0], 0x80);     // I only
    EXPECT_EQ(p[n - 1].payload[0], 0x84); // I, E
    EXPECT_EQ(p[n].payload[0], 0xc8);     // I, P, B: inter frame
    EXPECT_EQ(((p[n].payload[1] & 0x7f) << 8 | p[n].payload[2]),
              (((p[0].payload[1] & 0x7f) << 8 | p[0].payload[2]) + 1) & 0x7fff);

    sender a(RTP_FORMAT_AV1, 1000);
    ASSERT_EQ(a.push(AV1_UNIT), RTP_OK);
    ASSERT_EQ(a.push(cat({TD, INTER_FRAME})), RTP_OK);
    EXPECT_EQ(a.packets[0].payload[0], 0x48); // Y, W = 0, N: a new sequence begins
    EXPECT_EQ(a.packets[1].payload[0] & 0xc8, 0xc0);
    EXPECT_EQ(a.packets.back().payload, (bytes{0x10, 0x30, 0x30, 0x21, 0x22})); // W = 1, no size field, no TD
}

// With enforcement, frames before the first key frame and after an incomplete one are given up
// (the stream asks for a key frame through the callback) until a key frame arrives.
TEST(CodecDependencies, KeyFramesGateDeliveryAfterALoss)
{
    struct codec {
        rtp_format_t fmt;
        bytes key, inter;
        size_t without_enforcement; // frames delivered
    };
    bytes vp9_inter = VP9_FRAME;
    vp9_inter[0] = 0x86;
    bytes vp8_inter = VP8_FRAME;
    vp8_inter[0] |= 0x01;
    // An AV1 unit at the stream's start is only known to begin with N = 1: the first inter never is.
    const codec codecs[] = {{RTP_FORMAT_VP8, VP8_FRAME, vp8_inter, 5},
                            {RTP_FORMAT_VP9, VP9_FRAME, vp9_inter, 5},
                            {RTP_FORMAT_AV1, AV1_UNIT, AV1_INTER, 4}};
    for (const codec &c : codecs) {
        SCOPED_TRACE(c.fmt);
        sender s(c.fmt, 1000);
        for (const bytes *f : {&c.inter, &c.key, &c.inter, &c.inter, &c.inter, &c.key}) {
            ASSERT_EQ(s.push(*f), RTP_OK);
        }
        // Frames by timestamp; the fourth loses a packet and expires before the fifth arrives.
        std::vector<std::vector<packet>> frames;
        for (const packet &p : s.packets) {
            if (frames.empty() || frames.back().back().ts != p.ts)
                frames.emplace_back();
            frames.back().push_back(p);
        }
        ASSERT_EQ(frames.size(), 6u);
        ASSERT_GE(frames[3].size(), 2u);
        frames[3].erase(frames[3].begin() + 1);

        receiver r(c.fmt, RCE_H26X_DEPENDENCY_ENFORCEMENT);
        receiver plain(c.fmt);
        r.use_clock(&fake_now);
        plain.use_clock(&fake_now);
        for (const auto &f : frames) {
            fake_time += std::chrono::seconds(1);
            r.feed_all(f);
            plain.feed_all(f);
        }
        EXPECT_EQ(plain.delivered.size(), c.without_enforcement);
        // Delivered: the key, the inter after it, the last key. Given up: the first inter, the
        // incomplete one and the inter after it.
        ASSERT_EQ(r.delivered.size(), 3u);
        EXPECT_EQ(r.delivered[0], c.key);
        EXPECT_EQ(r.delivered[1], c.inter);
        EXPECT_EQ(r.delivered[2], c.key);
        EXPECT_EQ(r.given_up, (std::vector<uint32_t>{frames[0][0].ts, frames[3][0].ts, frames[4][0].ts}));
    }
}

// 100000 one-byte OBUs (padding, header only) in one temporal unit: refused once whole.
TEST(Av1Bounds, TemporalUnitOfTooManyObusIsRefused)
{
    receiver r(RTP_FORMAT_AV1);
    size_t left = 100000;
    for (uint16_t seq = 0; left; ++seq) {
        packet p{seq, 3000, false, {static_cast<uint8_t>(seq ? 0x00 : 0x08)}};
        for (; left && p.payload.size() + 2 <= 1200; --left)
            p.payload.insert(p.payload.end(), {0x01, 0x78});
        p.marker = left == 0;
        ASSERT_NE(r.feed(p), RTP_GENERIC_ERROR);
    }
    EXPECT_TRUE(r.delivered.empty());
    EXPECT_EQ(r.refused(), 1u);
}

// Marker on the first packet of each talkspurt only: the first, after a DTX push, after a
// timestamp jump; a packet larger than the payload is refused, never fragmented.
TEST(OpusSender, MarkerStartsEachTalkspurtAndNothingIsFragmented)
{
    sender s(RTP_FORMAT_OPUS, 200);
    const bytes packet20ms = {0xfc, 0x11, 0x22, 0x33}; // CELT 20 ms, one frame
    frame_times t;
    t.has_ts = true;
    const uint32_t stamps[] = {0, 960, 1920, 2880, 9600, 10560};
    for (uint32_t ts : stamps) {
        t.ts = ts;
        ASSERT_EQ(s.push(packet20ms, t), RTP_OK);
        if (ts == 1920) {
            t.ts = 2880;
            ASSERT_EQ(s.push({0xfc}, t), RTP_OK); // DTX: not sent
        }
    }
    std::vector<bool> markers;
    for (const packet &p : s.packets)
        markers.push_back(p.marker);
    EXPECT_EQ(markers, (std::vector<bool>{true, false, false, true, true, false}));
    EXPECT_EQ(s.push(pattern(201, 0xfc)), RTP_INVALID_VALUE);
    EXPECT_EQ(s.push({0xff, 0x00, 0x01}), RTP_INVALID_VALUE); // code 3 with no frames
    EXPECT_EQ(s.packets.size(), 6u);
}

TEST(OpusSender, PacketDurationFromTheTocByte)
{
    struct row {
        bytes packet;
        uint32_t samples;
    };
    const row rows[] = {
        {{0x00}, 480},        // SILK 10 ms
        {{0x18}, 2880},       // SILK 60 ms
        {{0x60}, 480},        // hybrid 10 ms
        {{0x79}, 1920},       // hybrid 20 ms, two frames
        {{0x80}, 120},        // CELT 2.5 ms
        {{0xfb, 0x06}, 5760}, // CELT 20 ms, six frames: 120 ms
        {{0xfb, 0x07}, 0},    // 140 ms
        {{0x1b, 0x03}, 0},    // three 60 ms frames
        {{0xfb}, 0},          // code 3 without its count
    };
    for (const row &r : rows)
        EXPECT_EQ(opus::packet_samples(r.packet.data(), r.packet.size()), r.samples) << int(r.packet[0]);
}

} // namespace
