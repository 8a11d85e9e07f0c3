// SPDX-License-Identifier: BSD-2-Clause
// H.26x and V3C payload formats: start-code scan, packet headers per codec, send-then-receive
// round trips without the network (packets are captured at the socket's send-side hook and fed
// to a second format object's receive handler), fragment arrival orders, malformed packets,
// dependency enforcement, garbage collection and real encoded clips.

#include "formats/h264.hh"
#include "formats/h265.hh"
#include "formats/h266.hh"
#include "formats/h26x.hh"
#include "formats/v3c.hh"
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorix;
using namespace quorix::formats;
using bytes = std::vector<uint8_t>;

// The tests look for the lines that packets cause, many times from one call site.
const bool every_line_written = (log_state::set_rate_limiting(false), true);

// Destination of the captured packets; nothing listens there.
constexpr uint16_t kSinkPort = 22001;

std::unique_ptr<h26x> make_format(rtp_format_t fmt, std::shared_ptr<quorix::socket> s, std::shared_ptr<rtp> r,
                                  int flags)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return std::make_unique<h264>(s, r, flags);
    case RTP_FORMAT_H265:
        return std::make_unique<h265>(s, r, flags);
    case RTP_FORMAT_H266:
        return std::make_unique<h266>(s, r, flags);
    default:
        return std::make_unique<v3c>(s, r, flags);
    }
}

const char *fmt_name(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return "H264";
    case RTP_FORMAT_H265:
        return "H265";
    case RTP_FORMAT_H266:
        return "H266";
    default:
        return "V3C";
    }
}

std::shared_ptr<quorix::socket> make_socket()
{
    auto s = std::make_shared<quorix::socket>(0);
    EXPECT_EQ(s->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
    return s;
}

struct packet {
    bytes raw; // RTP header + payload, as handed to the kernel

    uint16_t seq() const { return static_cast<uint16_t>(raw[2] << 8 | raw[3]); }
    uint32_t ts() const
    {
        return static_cast<uint32_t>(raw[4]) << 24 | static_cast<uint32_t>(raw[5]) << 16 |
               static_cast<uint32_t>(raw[6]) << 8 | raw[7];
    }
    bool marker() const { return (raw[1] & 0x80) != 0; }
    bytes payload() const { return bytes(raw.begin() + RTP_HDR_SIZE, raw.end()); }
};

// A sending format object whose packets are captured instead of read from a socket.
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

    rtp_error_t push(bytes frame, int rtp_flags = 0)
    {
        return format_->push_frame(addr_, addr6_, frame.data(), frame.size(), rtp_flags, ssrc_->load());
    }

    std::vector<packet> fetch_all_packets()
    {
        std::vector<packet> out;
        out.swap(packets_);
        return out;
    }

    // Moves the next sequence number to `seq`.
    void set_sequence(uint16_t seq)
    {
        while (rtp_->get_sequence() != seq)
            rtp_->inc_sequence();
    }

    h26x &format() { return *format_; }

    // The send hook refuses the packet with this index (counting every packet offered).
    void fail_packet(size_t index) { fail_index_ = index; }

private:
    static rtp_error_t capture(void *arg, buf_vec &pkt)
    {
        auto *self = static_cast<sender *>(arg);
        if (self->offered_++ == self->fail_index_)
            return RTP_SEND_ERROR;
        packet p;
        for (auto &b : pkt)
            p.raw.insert(p.raw.end(), b.second, b.second + b.first);
        static_cast<sender *>(arg)->packets_.push_back(std::move(p));
        return RTP_OK;
    }

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<quorix::socket> socket_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<h26x> format_;
    sockaddr_in addr_{};
    sockaddr_in6 addr6_{};
    std::vector<packet> packets_;
    size_t offered_ = 0;
    size_t fail_index_ = SIZE_MAX;
};

frame::rtp_frame *to_frame(const packet &p, quorix_test::borrowed_packet &in)
{
    frame::rtp_header h;
    h.version = 2;
    h.marker = p.marker() ? 1 : 0;
    h.payload = p.raw[1] & 0x7F;
    h.seq = p.seq();
    h.timestamp = p.ts();
    h.ssrc = 0x5eed1234u;
    return in.set(h, p.raw.data() + RTP_HDR_SIZE, p.raw.size() - RTP_HDR_SIZE);
}

packet make_packet(uint16_t seq, uint32_t ts, const bytes &payload, bool marker = false)
{
    packet p;
    const uint8_t header[12] = {0x80,
                                static_cast<uint8_t>(marker ? 0x80 | 107 : 107),
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(ts >> 24),
                                static_cast<uint8_t>(ts >> 16),
                                static_cast<uint8_t>(ts >> 8),
                                static_cast<uint8_t>(ts),
                                0x5e,
                                0xed,
                                0x12,
                                0x34};
    p.raw.reserve(sizeof(header) + payload.size());
    p.raw.assign(header, header + sizeof(header));
    p.raw.insert(p.raw.end(), payload.begin(), payload.end());
    return p;
}

// A receiving format object; delivered frames are kept as byte vectors, in delivery order.
class receiver {
public:
    explicit receiver(rtp_format_t fmt, int rce_flags = 0)
        : ssrc_(std::make_shared<std::atomic<uint32_t>>(0x0badcafeu)), socket_(make_socket()),
          rtp_(std::make_shared<rtp>(fmt, ssrc_, false)), format_(make_format(fmt, socket_, rtp_, rce_flags)),
          flags_(rce_flags)
    {
        format_->on_unit_given_up(
            given_up_.get(), [](void *arg, uint32_t ts) { static_cast<std::vector<uint32_t> *>(arg)->push_back(ts); });
    }

    rtp_error_t feed(const packet &p)
    {
        frame::rtp_frame *f = to_frame(p, in_);
        rtp_error_t ret = format_->packet_handler(nullptr, flags_, nullptr, 0, &f);
        if (ret == RTP_PKT_READY) {
            EXPECT_TRUE(in_.owned(f)) << "a delivered unit is the application's own";
            if (in_.owned(f))
                keep(f);
        } else if (ret == RTP_MULTIPLE_PKTS_READY) {
            frame::rtp_frame *q = nullptr;
            while (format_->frame_getter(&q) == RTP_PKT_READY)
                keep(q);
        }
        return ret;
    }

    std::vector<rtp_error_t> feed_all(const std::vector<packet> &pkts)
    {
        std::vector<rtp_error_t> out;
        for (auto &p : pkts)
            out.push_back(feed(p));
        return out;
    }

    std::vector<bytes> delivered;
    std::vector<frame::rtp_header> headers;
    std::shared_ptr<rtp> rtp_ctx() { return rtp_; }
    // Timestamps of the access units given up with fragments missing, in order.
    const std::vector<uint32_t> &given_up() const { return *given_up_; }

private:
    void keep(frame::rtp_frame *f)
    {
        delivered.emplace_back(f->payload, f->payload + f->payload_len);
        headers.push_back(f->header);
        frame::dealloc_frame(f);
    }

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<quorix::socket> socket_;
    std::shared_ptr<rtp> rtp_;
    std::unique_ptr<h26x> format_;
    quorix_test::borrowed_packet in_;
    int flags_;
    std::shared_ptr<std::vector<uint32_t>> given_up_ = std::make_shared<std::vector<uint32_t>>();
};

// Two-byte (one for H.264) NAL header of an inter-coded slice, and of a key picture.
bytes inter_header(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return {0x41};
    case RTP_FORMAT_H265:
        return {0x02, 0x01};
    case RTP_FORMAT_H266:
        return {0x00, 0x01};
    default:
        return {0x40, 0x09}; // type 32, layer id 1
    }
}

bytes intra_header(rtp_format_t fmt)
{
    switch (fmt) {
    case RTP_FORMAT_H264:
        return {0x65};
    case RTP_FORMAT_H265:
        return {0x26, 0x01};
    case RTP_FORMAT_H266:
        return {0x00, 0x39};
    default:
        return {0x40, 0x01}; // layer id 0
    }
}

// A NAL unit of `size` bytes: the header, then non-zero filler that never forms a start code.
bytes make_unit(const bytes &header, size_t size, uint8_t seed = 0)
{
    bytes u(header.begin(), header.begin() + std::min(header.size(), size));
    for (size_t i = u.size(); i < size; ++i)
        u.push_back(static_cast<uint8_t>((i * 7 + seed * 13) % 255 + 1));
    return u;
}

struct built_frame {
    bytes data;
    std::vector<bytes> units;
};

// An access unit in byte-stream form: a four-byte start code before the first unit, three-byte
// ones before the others. V3C frames are one unit without start code.
built_frame make_frame(rtp_format_t fmt, const std::vector<size_t> &sizes, const bytes &header = {})
{
    built_frame f;
    const bytes hdr = header.empty() ? inter_header(fmt) : header;
    for (size_t i = 0; i < sizes.size(); ++i) {
        f.units.push_back(make_unit(hdr, sizes[i], static_cast<uint8_t>(i)));
        if (fmt == RTP_FORMAT_ATLAS) {
            f.data = f.units.back();
            break;
        }
        static const uint8_t sc4[] = {0, 0, 0, 1};
        f.data.insert(f.data.end(), sc4 + (i == 0 ? 0 : 1), sc4 + 4);
        f.data.insert(f.data.end(), f.units.back().begin(), f.units.back().end());
    }
    return f;
}

bytes start_code(rtp_format_t fmt, int rce_flags = 0)
{
    if (fmt == RTP_FORMAT_ATLAS || (rce_flags & RCE_NO_H26X_PREPEND_SC))
        return {};
    if (fmt == RTP_FORMAT_H264)
        return {0, 0, 1};
    return {0, 0, 0, 1};
}

std::vector<bytes> with_start_codes(rtp_format_t fmt, const std::vector<bytes> &units, int rce_flags = 0)
{
    std::vector<bytes> out;
    for (auto &u : units) {
        bytes b = start_code(fmt, rce_flags);
        b.insert(b.end(), u.begin(), u.end());
        out.push_back(b);
    }
    return out;
}

bytes prefix(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

/* ------------------------------------------------------------------------------------------- */
/* Start-code scan                                                                             */
/* ------------------------------------------------------------------------------------------- */

struct scan_case {
    const char *name;
    rtp_format_t fmt; // H.264 advances the window by 1 byte, the others by 4
    bytes data;
    size_t offset;
    ssize_t result;
    uint8_t start_len;
};

TEST(H26xStartCodeScan, Table)
{
    const std::vector<scan_case> cases = {
        {"three-byte code at 0", RTP_FORMAT_H265, {0, 0, 1, 0x65, 0x88, 0x11, 0x22, 0x33}, 0, 3, 3},
        {"four-byte code at 0", RTP_FORMAT_H265, {0, 0, 0, 1, 0x65, 0x88, 0x11, 0x22}, 0, 4, 4},
        {"code after one byte", RTP_FORMAT_H265, {0xAA, 0, 0, 0, 1, 0x65, 0x11, 0x22}, 0, 5, 4},
        {"h264 three-byte code", RTP_FORMAT_H264, {0, 0, 1, 0x65, 0x88, 0x11, 0x22, 0x33}, 0, 3, 3},
        {"h264 four-byte code", RTP_FORMAT_H264, {0, 0, 0, 1, 0x65, 0x88, 0x11, 0x22}, 0, 4, 4},
        {"h264 code after one byte", RTP_FORMAT_H264, {0xAA, 0, 0, 0, 1, 0x65, 0x11, 0x22}, 0, 5, 4},
        {"h264 XX 00 00 01 is three bytes", RTP_FORMAT_H264, {0xAA, 0, 0, 1, 0x65, 0x11, 0x22, 0x33}, 0, 4, 3},
        {"code split over two windows", RTP_FORMAT_H265, {0x11, 0x22, 0x33, 0, 0, 1, 0x44, 0x55}, 0, 6, 3},
        {"four-byte code split over windows", RTP_FORMAT_H265, {0x11, 0x22, 0, 0, 0, 1, 0x44, 0x55}, 0, 6, 4},
        {"code after an 8-byte skip",
         RTP_FORMAT_H265,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x0D},
         0,
         12,
         4},
        {"zero before offset never lengthens", RTP_FORMAT_H264, {0x11, 0, 0, 0, 1, 0x65, 0x22, 0x33}, 2, 5, 3},
        {"code starting before offset is not found",
         RTP_FORMAT_H264,
         {0, 0, 1, 0x65, 0x22, 0x33, 0x44, 0x55},
         1,
         -1,
         0},
        {"scan from a unit finds the next code",
         RTP_FORMAT_H265,
         {0, 0, 0, 1, 0x40, 0x01, 0x77, 0x88, 0, 0, 1, 0x42, 0x01, 0x99, 0xAA, 0xBB},
         4,
         11,
         3},
        {"no start code", RTP_FORMAT_H265, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0, -1, 0},
        {"len equal to offset", RTP_FORMAT_H265, {0, 0, 1, 0x40}, 4, -1, 0},
        // The bytes after the last whole four-byte window are looked at too.
        {"h265 code in the trailing bytes is seen",
         RTP_FORMAT_H265,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0, 1},
         0,
         10,
         3},
        {"h265 short unit ending the frame",
         RTP_FORMAT_H265,
         {0x40, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0, 0, 1, 0x4A, 0x01},
         0,
         11,
         3},
        {"h265 four-byte code in the trailing bytes",
         RTP_FORMAT_H265,
         {0x40, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 1, 0x4A, 0x01},
         0,
         11,
         4},
        {"h264 code in the last three bytes after a skip",
         RTP_FORMAT_H264,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0, 0, 1},
         3,
         14,
         3},
        {"h265 code ending a whole window is seen", RTP_FORMAT_H265, {0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 1}, 0, 8, 3},
        {"h264 code in the last bytes is seen",
         RTP_FORMAT_H264,
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0, 1},
         0,
         10,
         3},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender s(c.fmt);
        bytes data = c.data;
        uint8_t start_len = 0;
        EXPECT_EQ(s.format().find_h26x_start_code(data.data(), data.size(), c.offset, start_len), c.result);
        if (c.result >= 0) {
            EXPECT_EQ(start_len, c.start_len);
        }
    }
}

TEST(H26xStartCodeScan, InvalidParameters)
{
    sender s(RTP_FORMAT_H265);
    bytes data = {0, 0, 1, 0x40};
    uint8_t start_len = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.format().find_h26x_start_code(nullptr, 4, 0, start_len), -1);
    EXPECT_EQ(s.format().find_h26x_start_code(data.data(), 0, 0, start_len), -1);
    EXPECT_EQ(s.format().find_h26x_start_code(data.data(), 2, 3, start_len), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid parameter found for start code lookup"), std::string::npos);
}

// The first e >= offset + 2 with data[e-2..e] = 00 00 01, or -1.
ssize_t reference_scan(const bytes &d, size_t offset, size_t limit, uint8_t &start_len)
{
    for (size_t e = offset + 2; e < limit; ++e) {
        if (d[e - 2] == 0 && d[e - 1] == 0 && d[e] == 1) {
            start_len = (e >= offset + 3 && d[e - 3] == 0) ? 4 : 3;
            return static_cast<ssize_t>(e + 1);
        }
    }
    return -1;
}

// Random buffers rich in zero bytes against a byte-by-byte reference, for both window steps:
// every start code is found, the ones in the last bytes of the buffer too.
TEST(H26xStartCodeScan, MatchesByteByByteReference)
{
    std::mt19937 rng(20240521);
    for (rtp_format_t fmt : {RTP_FORMAT_H264, RTP_FORMAT_H265}) {
        sender s(fmt);
        for (int iter = 0; iter < 20000; ++iter) {
            bytes d(4 + rng() % 60);
            for (auto &b : d) {
                const unsigned r = rng() % 10;
                b = r < 4 ? 0 : (r < 6 ? 1 : static_cast<uint8_t>(rng() % 256));
            }
            const size_t offset = rng() % (d.size() + 1);
            uint8_t got_len = 0, want_len = 0;
            const ssize_t got = s.format().find_h26x_start_code(d.data(), d.size(), offset, got_len);
            const ssize_t want = reference_scan(d, offset, d.size(), want_len);
            ASSERT_EQ(got, want) << "iteration " << iter;
            if (got >= 0) {
                ASSERT_EQ(got_len, want_len) << "iteration " << iter;
            }
        }
    }
}

/* ------------------------------------------------------------------------------------------- */
/* Packet headers per codec                                                                    */
/* ------------------------------------------------------------------------------------------- */

struct expected_packet {
    bytes head; // leading payload bytes
    size_t payload_len;
    bool marker;
};

struct header_case {
    const char *name;
    rtp_format_t fmt;
    std::vector<bytes> units; // the frame's NAL units, each starting with its header
    int rtp_flags;
    std::vector<expected_packet> packets;
    size_t payload_size = MAX_IPV4_MEDIA_PAYLOAD;
};

bytes unit(std::initializer_list<uint8_t> header, size_t size)
{
    return make_unit(bytes(header), size);
}

bytes frame_of(rtp_format_t fmt, const std::vector<bytes> &units, int rtp_flags)
{
    if (fmt == RTP_FORMAT_ATLAS || (rtp_flags & RTP_NO_H26X_SCL)) {
        bytes all;
        for (auto &u : units)
            all.insert(all.end(), u.begin(), u.end());
        return all;
    }
    bytes f;
    for (auto &u : units) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), u.begin(), u.end());
    }
    return f;
}

TEST(H26xPacketHeaders, Table)
{
    const std::vector<header_case> cases = {
        // STAP-A: NRI is the largest of the units (1 and 3): 0x60 | 24 = 0x78.
        {"h264 stap-a",
         RTP_FORMAT_H264,
         {unit({0x21}, 100), unit({0x65}, 100)},
         0,
         {{{0x78, 0x00, 0x64, 0x21}, 1 + 2 + 100 + 2 + 100, true}}},
        // F is the OR of the units' F bits (RFC 6184 5.7.1): 0x80 | 0x40 | 24.
        {"h264 stap-a carries a unit's F bit",
         RTP_FORMAT_H264,
         {unit({0x41}, 100), unit({0xA1}, 100)},
         0,
         {{{0xD8, 0x00, 0x64, 0x41}, 1 + 2 + 100 + 2 + 100, true}}},
        // FU-A of an IDR unit with NRI 3: indicator 0x7C, headers S/M/E 0x85/0x05/0x45; 2999
        // bytes of unit data in pieces of 1452 - 2.
        {"h264 fu-a",
         RTP_FORMAT_H264,
         {unit({0x65}, 3000)},
         0,
         {{{0x7C, 0x85}, 1452, false}, {{0x7C, 0x05}, 1452, false}, {{0x7C, 0x45}, 2 + 99, true}}},
        {"h265 ap",
         RTP_FORMAT_H265,
         {unit({0x40, 0x01}, 20), unit({0x42, 0x01}, 30)},
         0,
         {{{0x60, 0x01, 0x00, 0x14, 0x40, 0x01}, 2 + 2 + 20 + 2 + 30, true}}},
        // RFC 7798 4.4.2: F the OR of the units', layer id and TID the lowest of the units'.
        {"h265 ap header takes the units' layer and tid",
         RTP_FORMAT_H265,
         {unit({0x03, 0x0B}, 20), unit({0x03, 0x0B}, 20)},
         0,
         {{{0x61, 0x0B, 0x00, 0x14, 0x03, 0x0B}, 46, true}}},
        {"h265 ap header: lowest layer, lowest tid, any F",
         RTP_FORMAT_H265,
         {unit({0x02, 0x13}, 20), unit({0x82, 0x0A}, 20), unit({0x03, 0x1C}, 20)},
         0,
         {{{0xE0, 0x0A, 0x00, 0x14, 0x02, 0x13}, 68, true}}},
        // 3000-byte IDR_W_RADL: 2998 bytes of unit data as 1449 + 1449 + 100.
        {"h265 fu",
         RTP_FORMAT_H265,
         {unit({0x26, 0x01}, 3000)},
         0,
         {{{0x62, 0x01, 0x93}, 1452, false}, {{0x62, 0x01, 0x13}, 1452, false}, {{0x62, 0x01, 0x53}, 103, true}}},
        {"h265 fu copies the second header byte",
         RTP_FORMAT_H265,
         {unit({0x03, 0x0B}, 2000)},
         0,
         {{{0x62, 0x0B, 0x81}, 1452, false}, {{0x62, 0x0B, 0x41}, 3 + 2000 - 2 - 1449, true}}},
        {"h266 ap",
         RTP_FORMAT_H266,
         {unit({0x00, 0x39}, 40), unit({0x00, 0x01}, 50)},
         0,
         {{{0x38, 0x01, 0x00, 0x28, 0x00, 0x39}, 2 + 2 + 40 + 2 + 50, true}}},
        {"h266 fu",
         RTP_FORMAT_H266,
         {unit({0x00, 0x39}, 3000)},
         0,
         {{{0x00, 0xE9, 0x87}, 1452, false}, {{0x00, 0xE9, 0x07}, 1452, false}, {{0x00, 0xE9, 0x47}, 103, true}}},
        {"h266 fu keeps layer id and tid",
         RTP_FORMAT_H266,
         {unit({0x05, 0x03}, 2000)},
         0,
         {{{0x05, 0xEB, 0x80}, 1452, false}, {{0x05, 0xEB, 0x40}, 3 + 2000 - 2 - 1449, true}}},
        {"v3c fu",
         RTP_FORMAT_ATLAS,
         {unit({0x40, 0x01}, 3000)},
         0,
         {{{0x72, 0x01, 0xA0}, 1452, false}, {{0x72, 0x01, 0x20}, 1452, false}, {{0x72, 0x01, 0x60}, 103, true}}},
        {"v3c fu keeps the top layer-id bit",
         RTP_FORMAT_ATLAS,
         {unit({0x41, 0x09}, 2000)},
         0,
         {{{0x73, 0x09, 0xA0}, 1452, false}, {{0x73, 0x09, 0x60}, 3 + 2000 - 2 - 1449, true}}},
        // F stays in the payload header; in the FU header it would stand on the end bit.
        {"v3c fu of a unit with the F bit",
         RTP_FORMAT_ATLAS,
         {unit({0xC0, 0x01}, 2000)},
         0,
         {{{0xF2, 0x01, 0xA0}, 1452, false}, {{0xF2, 0x01, 0x60}, 3 + 2000 - 2 - 1449, true}}},
        // A V3C frame is one unit whatever it holds: never split, never aggregated.
        {"v3c small frame with start codes inside",
         RTP_FORMAT_ATLAS,
         {unit({0x40, 0x01}, 10), {0, 0, 1}, unit({0x42, 0x01}, 10)},
         0,
         {{{0x40, 0x01}, 23, true}}},
        {"unit of exactly the payload size is sent whole",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 1452)},
         0,
         {{{0x02, 0x01}, 1452, true}}},
        {"one byte more gives two fragments",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 1453)},
         0,
         {{{0x62, 0x01, 0x81}, 1452, false}, {{0x62, 0x01, 0x41}, 3 + 2, true}}},
        {"do-not-aggregate sends singles",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 100), unit({0x02, 0x01}, 100)},
         RTP_H26X_DO_NOT_AGGR,
         {{{0x02, 0x01}, 100, false}, {{0x02, 0x01}, 100, true}}},
        // 100, 1400, 100: the first and third fit the budget but the leading run is one unit,
        // so every unit leaves on its own.
        {"short leading run goes out singly",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 100), unit({0x04, 0x01}, 1400), unit({0x06, 0x01}, 100)},
         0,
         {{{0x02, 0x01}, 100, false}, {{0x04, 0x01}, 1400, false}, {{0x06, 0x01}, 100, true}}},
        // 100, 100, 1400, 100: the first two form the packet, the rest go in frame order.
        {"units after the run go alone",
         RTP_FORMAT_H264,
         {unit({0x41}, 100), unit({0x41}, 100), unit({0x45}, 1400), unit({0x47}, 100)},
         0,
         {{{0x58, 0x00, 0x64, 0x41}, 205, false}, {{0x45}, 1400, false}, {{0x47}, 100, true}}},
        // The marker ends the access unit: on the last FU only when the unit ends the frame.
        {"fragmented unit before a small one",
         RTP_FORMAT_H265,
         {unit({0x26, 0x01}, 2000), unit({0x02, 0x01}, 100)},
         0,
         {{{0x62, 0x01, 0x93}, 1452, false},
          {{0x62, 0x01, 0x53}, 3 + 2000 - 2 - 1449, false},
          {{0x02, 0x01}, 100, true}}},
        // Units of 47 and 49 bytes would make a 102-byte packet: 2 + (2 + 47) + (2 + 49).
        {"aggregation stays within the payload size",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 47), unit({0x02, 0x01}, 49)},
         0,
         {{{0x02, 0x01}, 47, false}, {{0x02, 0x01}, 49, true}},
         100},
        {"aggregation filling the payload size exactly",
         RTP_FORMAT_H265,
         {unit({0x02, 0x01}, 47), unit({0x02, 0x01}, 47)},
         0,
         {{{0x60, 0x01, 0x00, 0x2F}, 100, true}},
         100},
        {"no-scan flag keeps start codes as data",
         RTP_FORMAT_H265,
         {unit({0x40, 0x01}, 10), {0, 0, 1}, unit({0x42, 0x01}, 10)},
         RTP_NO_H26X_SCL,
         {{{0x40, 0x01}, 23, true}}},
        {"no-scan flag fragments a long buffer",
         RTP_FORMAT_H265,
         {unit({0x26, 0x01}, 3000)},
         RTP_NO_H26X_SCL,
         {{{0x62, 0x01, 0x93}, 1452, false}, {{0x62, 0x01, 0x13}, 1452, false}, {{0x62, 0x01, 0x53}, 103, true}}},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender s(c.fmt, c.payload_size);
        ASSERT_EQ(s.push(frame_of(c.fmt, c.units, c.rtp_flags), c.rtp_flags), RTP_OK);
        auto pkts = s.fetch_all_packets();
        ASSERT_EQ(pkts.size(), c.packets.size());
        for (size_t i = 0; i < pkts.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            const bytes pl = pkts[i].payload();
            EXPECT_EQ(prefix(pl, c.packets[i].head.size()), c.packets[i].head);
            EXPECT_EQ(pl.size(), c.packets[i].payload_len);
            EXPECT_EQ(pkts[i].marker(), c.packets[i].marker);
            EXPECT_EQ(pkts[i].ts(), pkts[0].ts());
            EXPECT_EQ(pkts[i].seq(), static_cast<uint16_t>(pkts[0].seq() + i));
        }
    }
}

TEST(H26xSending, BytesBeforeTheFirstStartCodeAreNotSent)
{
    sender s(RTP_FORMAT_H265);
    const bytes u = unit({0x02, 0x01}, 100);
    bytes f = {0xAA, 0xBB, 0xCC, 0, 0, 0, 1};
    f.insert(f.end(), u.begin(), u.end());
    ASSERT_EQ(s.push(f), RTP_OK);
    auto pkts = s.fetch_all_packets();
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(pkts[0].payload(), u);
}

TEST(H26xSending, FrameWithoutStartCodeIsRefused)
{
    sender s(RTP_FORMAT_H265);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.push(unit({0x02, 0x01}, 100)), RTP_INVALID_VALUE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Did not find any NAL units in frame. Cannot send."), std::string::npos);
    EXPECT_TRUE(s.fetch_all_packets().empty());

    sockaddr_in addr{};
    sockaddr_in6 addr6{};
    uint8_t byte = 0;
    EXPECT_EQ(s.format().push_frame(addr, addr6, nullptr, 10, 0, 0), RTP_INVALID_VALUE);
    EXPECT_EQ(s.format().push_frame(addr, addr6, &byte, 0, 0, 0), RTP_INVALID_VALUE);
}

// The aggregation packet's size fields and unit bytes, byte for byte.
TEST(H26xSending, AggregationPacketGoldenBytes)
{
    sender s(RTP_FORMAT_H265);
    ASSERT_EQ(s.push({0, 0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 1, 0x42, 0x01, 0xBB, 0xCC, 0xDD}), RTP_OK);
    auto pkts = s.fetch_all_packets();
    ASSERT_EQ(pkts.size(), 1u);
    const bytes kAggregationPacket = {
        0x60, 0x01,       // payload header: type 48, layer 0, tid + 1 = 1
        0x00, 0x03,       // size of unit 1
        0x40, 0x01, 0xAA, // unit 1 (the VPS-like unit before the three-byte start code)
        0x00, 0x05,       // size of unit 2
        0x42, 0x01, 0xBB, 0xCC, 0xDD,
    };
    EXPECT_EQ(pkts[0].payload(), kAggregationPacket);
    EXPECT_TRUE(pkts[0].marker()); // the whole access unit
}

// A unit that fails to leave fails the push even when the units after it are sent.
TEST(H26xSending, FailedSendOfOneUnitFailsTheFrame)
{
    for (size_t failing : {0, 1, 3}) {
        SCOPED_TRACE("failing packet " + std::to_string(failing));
        sender s(RTP_FORMAT_H265);
        s.fail_packet(failing); // 0: the aggregation packet, 1: the single unit, 3: a fragment
        built_frame f = make_frame(RTP_FORMAT_H265, {20, 30, 1400, 3000});
        testing::internal::CaptureStderr();
        EXPECT_NE(s.push(f.data), RTP_OK);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.fetch_all_packets().size(), failing == 3 ? 3u : 4u);
    }
}

TEST(H26xSending, TinyPayloadSizeIsRefusedForFragmentation)
{
    sender s(RTP_FORMAT_H265, 3); // no room for unit data behind the 3 header bytes
    testing::internal::CaptureStderr();
    EXPECT_NE(s.push(make_frame(RTP_FORMAT_H265, {100}).data), RTP_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s.fetch_all_packets().empty());
}

/* ------------------------------------------------------------------------------------------- */
/* Round trips                                                                                 */
/* ------------------------------------------------------------------------------------------- */

class H26xRoundTrip : public testing::TestWithParam<rtp_format_t> {};

// How the packets reach the receiver: as sent, or with the marker bit cleared or set on all of
// them (H.26x reception does not depend on it).
enum class marker_bits { as_sent, cleared, all_set };

// Sends each frame, feeds every packet to a receiver and compares what it delivers with the
// units pushed. Every frame's last packet, and no other, carries the marker bit.
void round_trip(rtp_format_t fmt, const std::vector<std::vector<size_t>> &frames, int rtp_flags = 0, int rce_flags = 0,
                int seq_start = -1, marker_bits markers = marker_bits::as_sent)
{
    sender s(fmt);
    if (seq_start >= 0)
        s.set_sequence(static_cast<uint16_t>(seq_start));
    receiver r(fmt, rce_flags);
    // Slow builds (sanitizers) must not see big units collected while their fragments arrive.
    r.rtp_ctx()->set_pkt_max_delay(60000);

    std::vector<bytes> expected;
    for (auto &sizes : frames) {
        built_frame f = make_frame(fmt, sizes, intra_header(fmt));
        ASSERT_EQ(s.push(f.data, rtp_flags), RTP_OK);
        auto pkts = s.fetch_all_packets();
        for (size_t i = 0; i < pkts.size(); ++i) {
            packet &p = pkts[i];
            EXPECT_LE(p.payload().size(), MAX_IPV4_MEDIA_PAYLOAD);
            EXPECT_EQ(p.marker(), i + 1 == pkts.size()) << "packet " << i << " of " << pkts.size();
            if (markers == marker_bits::cleared)
                p.raw[1] &= 0x7F;
            else if (markers == marker_bits::all_set)
                p.raw[1] |= 0x80;
            r.feed(p);
        }
        auto units = with_start_codes(fmt, f.units, rce_flags);
        expected.insert(expected.end(), units.begin(), units.end());
    }
    ASSERT_EQ(r.delivered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.delivered[i], expected[i]) << "unit " << i;
}

TEST_P(H26xRoundTrip, SingleUnits)
{
    round_trip(GetParam(), {{100}, {1452}, {2}});
}

TEST_P(H26xRoundTrip, FragmentedUnits)
{
    round_trip(GetParam(), {{1453}, {3000}, {20000}});
}

TEST_P(H26xRoundTrip, AggregatedUnits)
{
    round_trip(GetParam(), {{100, 200}, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20}});
}

TEST_P(H26xRoundTrip, MixedFrames)
{
    round_trip(GetParam(), {{30, 40, 5000, 70, 1452, 1453, 60}, {100, 1400, 100}, {700, 700, 700}});
}

TEST_P(H26xRoundTrip, DoNotAggregate)
{
    round_trip(GetParam(), {{100, 200, 300}}, RTP_H26X_DO_NOT_AGGR);
}

TEST_P(H26xRoundTrip, WithoutStartCodes)
{
    round_trip(GetParam(), {{100, 200}, {5000}, {300}}, 0, RCE_NO_H26X_PREPEND_SC);
}

// A unit whose fragments carry 65534, 65535, 0, 1, ... is joined.
TEST_P(H26xRoundTrip, SequenceWrapInsideAUnit)
{
    round_trip(GetParam(), {{6000}, {100, 100}, {3000}}, 0, 0, 65533);
}

// Intra pictures of several megabytes: over 3000 fragments each, straddling the sequence wrap.
TEST_P(H26xRoundTrip, BigFrames)
{
    round_trip(GetParam(), {{4500000}, {100}, {3000000}}, 0, 0, 64000);
}

TEST_P(H26xRoundTrip, ReceptionIgnoresTheMarker)
{
    for (marker_bits m : {marker_bits::cleared, marker_bits::all_set}) {
        SCOPED_TRACE(m == marker_bits::cleared ? "markers cleared" : "markers set");
        round_trip(GetParam(), {{30, 40, 5000, 70, 1452, 1453, 60}, {3000}, {100, 200}}, 0, 0, -1, m);
    }
}

// Pairs of units around the aggregation budget of a 100-byte payload: no packet is larger, and
// every unit arrives.
TEST_P(H26xRoundTrip, AggregationBudgetBoundary)
{
    const rtp_format_t fmt = GetParam();
    for (size_t a = 40; a <= 56; ++a) {
        for (size_t b = 40; b <= 56; ++b) {
            SCOPED_TRACE(std::to_string(a) + " + " + std::to_string(b));
            sender s(fmt, 100);
            receiver r(fmt);
            built_frame f = make_frame(fmt, {a, b}, intra_header(fmt));
            ASSERT_EQ(s.push(f.data), RTP_OK);
            for (auto &p : s.fetch_all_packets()) {
                ASSERT_LE(p.payload().size(), 100u);
                r.feed(p);
            }
            EXPECT_EQ(r.delivered, with_start_codes(fmt, f.units));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, H26xRoundTrip,
                         testing::Values(RTP_FORMAT_H264, RTP_FORMAT_H265, RTP_FORMAT_H266, RTP_FORMAT_ATLAS),
                         [](const testing::TestParamInfo<rtp_format_t> &i) { return fmt_name(i.param); });

/* ------------------------------------------------------------------------------------------- */
/* Fragment arrival orders                                                                     */
/* ------------------------------------------------------------------------------------------- */

struct order_case {
    const char *name;
    std::vector<size_t> order; // indices into the S, M, E fragments of one unit
    std::vector<rtp_error_t> results;
    bool delivered;
};

class H26xFragmentOrder : public testing::TestWithParam<rtp_format_t> {};

TEST_P(H26xFragmentOrder, Table)
{
    const rtp_format_t fmt = GetParam();
    const std::vector<order_case> cases = {
        {"S M E", {0, 1, 2}, {RTP_OK, RTP_OK, RTP_PKT_READY}, true},
        {"M E S", {1, 2, 0}, {RTP_OK, RTP_OK, RTP_PKT_READY}, true},
        {"E M S", {2, 1, 0}, {RTP_OK, RTP_OK, RTP_PKT_READY}, true},
        {"S S M E", {0, 0, 1, 2}, {RTP_OK, RTP_GENERIC_ERROR, RTP_OK, RTP_PKT_READY}, true},
        {"S M E E", {0, 1, 2, 2}, {RTP_OK, RTP_OK, RTP_PKT_READY, RTP_GENERIC_ERROR}, true},
        // E waits for the missing M instead of starting a join that would fail.
        {"S E M", {0, 2, 1}, {RTP_OK, RTP_OK, RTP_PKT_READY}, true},
        {"S E", {0, 2}, {RTP_OK, RTP_OK}, false},
    };

    built_frame f = make_frame(fmt, {3000}, intra_header(fmt));
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender s(fmt);
        ASSERT_EQ(s.push(f.data), RTP_OK);
        auto pkts = s.fetch_all_packets();
        ASSERT_EQ(pkts.size(), 3u);

        receiver r(fmt);
        std::vector<rtp_error_t> results;
        testing::internal::CaptureStderr();
        for (size_t i : c.order)
            results.push_back(r.feed(pkts[i]));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(results, c.results);

        if (c.delivered) {
            ASSERT_EQ(r.delivered.size(), 1u);
            EXPECT_EQ(r.delivered[0], with_start_codes(fmt, f.units)[0]);
            EXPECT_EQ(r.headers[0].timestamp, pkts[0].ts());
        } else {
            EXPECT_TRUE(r.delivered.empty());
        }
        EXPECT_EQ(err.find("Missing fragment in reconstruction"), std::string::npos);
        if (c.order.size() > 1 && c.order[0] == c.order[1]) {
            EXPECT_NE(err.find("duplicate ts and seq num received, discarding frame"), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, H26xFragmentOrder,
                         testing::Values(RTP_FORMAT_H264, RTP_FORMAT_H265, RTP_FORMAT_H266, RTP_FORMAT_ATLAS),
                         [](const testing::TestParamInfo<rtp_format_t> &i) { return fmt_name(i.param); });

// Two fragmented units A (3 fragments) and B (2) of one access unit around a single unit S.
// Each fragmented unit is delivered when its last fragment arrives, whatever the order; an end
// fragment of one unit never starts a join across another unit's gap.
TEST(H26xFragmentOrder, TwoUnitsOfOneAccessUnit)
{
    struct two_unit_case {
        const char *name;
        std::vector<size_t> order; // 0-2 A, 3 S, 4-5 B
        std::vector<rtp_error_t> results;
        std::vector<size_t> delivered; // indices of the frame's units: 0 A, 1 S, 2 B
    };
    const std::vector<two_unit_case> cases = {
        {"in order",
         {0, 1, 2, 3, 4, 5},
         {RTP_OK, RTP_OK, RTP_PKT_READY, RTP_PKT_READY, RTP_OK, RTP_PKT_READY},
         {0, 1, 2}},
        {"interleaved",
         {3, 1, 0, 2, 5, 4},
         {RTP_PKT_READY, RTP_OK, RTP_OK, RTP_PKT_READY, RTP_OK, RTP_PKT_READY},
         {1, 0, 2}},
        {"B ends before A",
         {3, 1, 0, 5, 2, 4},
         {RTP_PKT_READY, RTP_OK, RTP_OK, RTP_OK, RTP_PKT_READY, RTP_PKT_READY},
         {1, 0, 2}},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender s(RTP_FORMAT_H265);
        built_frame f = make_frame(RTP_FORMAT_H265, {3000, 100, 2000}, intra_header(RTP_FORMAT_H265));
        ASSERT_EQ(s.push(f.data), RTP_OK);
        auto pkts = s.fetch_all_packets();
        ASSERT_EQ(pkts.size(), 3u + 1u + 2u);

        receiver r(RTP_FORMAT_H265);
        std::vector<rtp_error_t> results;
        testing::internal::CaptureStderr();
        for (size_t i : c.order)
            results.push_back(r.feed(pkts[i]));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(results, c.results);

        auto want = with_start_codes(RTP_FORMAT_H265, f.units);
        ASSERT_EQ(r.delivered.size(), c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(r.delivered[i], want[c.delivered[i]]) << "delivery " << i;
    }
}

/* ------------------------------------------------------------------------------------------- */
/* Malformed and unusual received packets                                                      */
/* ------------------------------------------------------------------------------------------- */

struct receive_case {
    const char *name;
    rtp_format_t fmt;
    bytes payload;
    rtp_error_t result;
    std::vector<bytes> delivered;
    const char *message; // expected in the log, or null
};

TEST(H26xReception, PacketTable)
{
    const char *kLying = "The received aggregation packet claims to be larger than packet!";
    const char *kInvalid = "invalid frame received!";
    const std::vector<receive_case> cases = {
        {"h265 single unit",
         RTP_FORMAT_H265,
         {0x65, 0x88, 0x11},
         RTP_PKT_READY,
         {{0, 0, 0, 1, 0x65, 0x88, 0x11}},
         nullptr},
        {"h266 single unit",
         RTP_FORMAT_H266,
         {0x65, 0x88, 0x11},
         RTP_PKT_READY,
         {{0, 0, 0, 1, 0x65, 0x88, 0x11}},
         nullptr},
        {"h264 single unit",
         RTP_FORMAT_H264,
         {0x65, 0x88, 0x11},
         RTP_PKT_READY,
         {{0, 0, 1, 0x65, 0x88, 0x11}},
         nullptr},
        {"v3c single unit has no start code",
         RTP_FORMAT_ATLAS,
         {0x40, 0x01, 0x11},
         RTP_PKT_READY,
         {{0x40, 0x01, 0x11}},
         nullptr},
        {"v3c type 56 is delivered unchanged",
         RTP_FORMAT_ATLAS,
         {0x70, 0x01, 0x00, 0x02, 0xAA, 0xBB},
         RTP_PKT_READY,
         {{0x70, 0x01, 0x00, 0x02, 0xAA, 0xBB}},
         nullptr},
        {"v3c type 56 with low bit", RTP_FORMAT_ATLAS, {0x71, 0x01}, RTP_PKT_READY, {{0x71, 0x01}}, nullptr},
        {"one-byte h265 unit", RTP_FORMAT_H265, {0x40}, RTP_PKT_READY, {{0, 0, 0, 1, 0x40}}, nullptr},
        {"h265 F bit set is a single unit",
         RTP_FORMAT_H265,
         {0xE2, 0x01, 0x93, 0x55},
         RTP_PKT_READY,
         {{0, 0, 0, 1, 0xE2, 0x01, 0x93, 0x55}},
         nullptr},
        {"h265 ap of two units",
         RTP_FORMAT_H265,
         {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x03, 0x42, 0x01, 0x07},
         RTP_MULTIPLE_PKTS_READY,
         {{0, 0, 0, 1, 0x40, 0x01}, {0, 0, 0, 1, 0x42, 0x01, 0x07}},
         nullptr},
        {"h266 ap by first byte 0x39",
         RTP_FORMAT_H266,
         {0x39, 0x01, 0x00, 0x02, 0xAA, 0xBB},
         RTP_MULTIPLE_PKTS_READY,
         {{0, 0, 0, 1, 0xAA, 0xBB}},
         nullptr},
        {"h264 stap-a",
         RTP_FORMAT_H264,
         {0x78, 0x00, 0x01, 0x65, 0x00, 0x02, 0x41, 0x9A},
         RTP_MULTIPLE_PKTS_READY,
         {{0, 0, 1, 0x65}, {0, 0, 1, 0x41, 0x9A}},
         nullptr},
        // STAP-B: the decoding order number after the header is skipped.
        {"h264 stap-b",
         RTP_FORMAT_H264,
         {0x79, 0x12, 0x34, 0x00, 0x02, 0x65, 0x11},
         RTP_MULTIPLE_PKTS_READY,
         {{0, 0, 1, 0x65, 0x11}},
         nullptr},
        {"ap size lies", RTP_FORMAT_H265, {0x60, 0x01, 0x00, 0x0A, 0x40, 0x01, 0x02}, RTP_GENERIC_ERROR, {}, kLying},
        {"second ap size lies",
         RTP_FORMAT_H265,
         {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x05, 0x42},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        {"ap with half a size field",
         RTP_FORMAT_H265,
         {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        {"stap-a size lies", RTP_FORMAT_H264, {0x78, 0x01, 0x00, 0x65}, RTP_GENERIC_ERROR, {}, kLying},
        {"h266 ap size lies", RTP_FORMAT_H266, {0x38, 0x01, 0xFF, 0xFF, 0x01}, RTP_GENERIC_ERROR, {}, kLying},
        // Sizes that run just past the packet: by one byte, by two.
        {"ap size one byte past", RTP_FORMAT_H265, {0x60, 0x01, 0x00, 0x03, 0x40, 0x01}, RTP_GENERIC_ERROR, {}, kLying},
        {"ap size two bytes past",
         RTP_FORMAT_H265,
         {0x60, 0x01, 0x00, 0x04, 0x40, 0x01},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        {"second ap size one byte past",
         RTP_FORMAT_H265,
         {0x60, 0x01, 0x00, 0x01, 0x40, 0x00, 0x02, 0x42},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        {"stap-a size one byte past", RTP_FORMAT_H264, {0x78, 0x00, 0x02, 0x65}, RTP_GENERIC_ERROR, {}, kLying},
        {"stap-a size two bytes past", RTP_FORMAT_H264, {0x78, 0x00, 0x03, 0x65}, RTP_GENERIC_ERROR, {}, kLying},
        {"h266 ap size two bytes past",
         RTP_FORMAT_H266,
         {0x38, 0x01, 0x00, 0x04, 0xAA, 0xBB},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        // RFC 9328 aggregation packet: type 28 where H.266 has its type (0x00 0xE1), split like ours.
        {"h266 rfc 9328 ap",
         RTP_FORMAT_H266,
         {0x00, 0xE1, 0x00, 0x02, 0x00, 0x39, 0x00, 0x03, 0x00, 0x01, 0x07},
         RTP_MULTIPLE_PKTS_READY,
         {{0, 0, 0, 1, 0x00, 0x39}, {0, 0, 0, 1, 0x00, 0x01, 0x07}},
         nullptr},
        {"h266 rfc 9328 ap size one byte past",
         RTP_FORMAT_H266,
         {0x00, 0xE1, 0x00, 0x03, 0xAA, 0xBB},
         RTP_GENERIC_ERROR,
         {},
         kLying},
        {"h266 rfc 9328 ap without units", RTP_FORMAT_H266, {0x00, 0xE1}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"empty payload", RTP_FORMAT_H265, {}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h264 empty payload", RTP_FORMAT_H264, {}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h265 ap without units", RTP_FORMAT_H265, {0x60, 0x01}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h264 stap-a without units", RTP_FORMAT_H264, {0x78, 0x00}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h264 stap-b cut in its order number",
         RTP_FORMAT_H264,
         {0x79, 0x12, 0x34, 0x00},
         RTP_GENERIC_ERROR,
         {},
         kInvalid},
        {"h265 fu without fu header", RTP_FORMAT_H265, {0x62, 0x01}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h264 fu-a without fu header", RTP_FORMAT_H264, {0x7C}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h266 fu without fu header", RTP_FORMAT_H266, {0x00, 0xE9}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"v3c fu without fu header", RTP_FORMAT_ATLAS, {0x72, 0x01}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h265 fu with start and end", RTP_FORMAT_H265, {0x62, 0x01, 0xD3, 0x11}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h264 fu with start and end", RTP_FORMAT_H264, {0x7C, 0xC5, 0x11}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"h266 fu with start and end", RTP_FORMAT_H266, {0x00, 0xE9, 0xC7, 0x11}, RTP_GENERIC_ERROR, {}, kInvalid},
        {"v3c fu with start and end", RTP_FORMAT_ATLAS, {0x72, 0x01, 0xE0, 0x11}, RTP_GENERIC_ERROR, {}, kInvalid},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        receiver r(c.fmt);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.feed(make_packet(100, 9000, c.payload)), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.delivered, c.delivered);
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

// Fragments of two access units under one sequence number (65536 packets apart): the newer one
// replaces the older, which then misses that fragment; the older unit must not be joined with the
// newer unit's bytes, nor take the newer fragment with it.
TEST(H26xReception, SequenceCollisionAcrossAccessUnits)
{
    receiver r(RTP_FORMAT_H265);
    const std::vector<packet> arrivals = {
        make_packet(10, 100, {0x62, 0x01, 0x93, 0xA1}), // A start
        make_packet(11, 100, {0x62, 0x01, 0x13, 0xA2}), // A middle
        make_packet(11, 200, {0x62, 0x01, 0x93, 0xB1}), // B start, same sequence number
        make_packet(12, 100, {0x62, 0x01, 0x53, 0xA3}), // A end
        make_packet(12, 200, {0x62, 0x01, 0x53, 0xB2}), // B end
    };
    testing::internal::CaptureStderr();
    const auto results = r.feed_all(arrivals);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(results, (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_OK, RTP_OK, RTP_PKT_READY}));
    EXPECT_EQ(r.delivered, (std::vector<bytes>{{0, 0, 0, 1, 0x26, 0x01, 0xB1, 0xB2}}));
    EXPECT_NE(err.find("::make_room] Found an existing fragment with same sequence number 11! Fragment ts: 100, "
                       "current ts: 200"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Missing fragment in reconstruction"), std::string::npos) << err;
}

bytes fu(uint8_t kind, uint8_t fill, size_t size = 1)
{
    bytes p = {0x62, 0x01, static_cast<uint8_t>(kind | 0x01)}; // H.265 FU of a TRAIL_R unit
    p.insert(p.end(), size, fill);
    return p;
}
constexpr uint8_t kStart = 0x80, kMiddle = 0x00, kEnd = 0x40;

// An incomplete access unit still open when the sequence numbers come round again: the new unit
// on the same numbers is joined from its own fragments only, the old one is given up without a
// collision, and its late fragment is refused.
TEST(H26xReception, SequenceNumbersReusedAfterAWrap)
{
    receiver r(RTP_FORMAT_H265);
    std::vector<rtp_error_t> results;
    testing::internal::CaptureStderr();
    results.push_back(r.feed(make_packet(100, 1, fu(kStart, 0xA1))));
    results.push_back(r.feed(make_packet(101, 1, fu(kMiddle, 0xA2)))); // 102, its end, comes late
    for (uint32_t n = 102; n < 100 + 65536; ++n)
        r.feed(make_packet(static_cast<uint16_t>(n), 2, {0x02, 0x01, 0x55}));
    results.push_back(r.feed(make_packet(100, 3, fu(kStart, 0xB1))));
    results.push_back(r.feed(make_packet(101, 3, fu(kMiddle, 0xB2))));
    results.push_back(r.feed(make_packet(102, 3, fu(kEnd, 0xB3))));
    results.push_back(r.feed(make_packet(102, 1, fu(kEnd, 0xA3))));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(results, (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_OK, RTP_OK, RTP_PKT_READY, RTP_GENERIC_ERROR}));
    EXPECT_EQ(r.delivered.back(), (bytes{0, 0, 0, 1, 0x02, 0x01, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(err.find("Found an existing fragment"), std::string::npos);
    EXPECT_NE(err.find("Received an RTP packet belonging to an old, dropped access unit! Timestamp: 1, seq: 102"),
              std::string::npos);
}

// What a peer can make the receiver hold is bounded: fragments in the window, access units, bytes.
// Past a bound the oldest access units are given up, and their late fragments refused; a fresh
// unit afterwards is still joined.
TEST(H26xReception, HeldStateIsBounded)
{
    struct flood_case {
        const char *name;
        uint32_t window;
        size_t bytes;
        std::vector<packet> flood;
        packet late; // of the first access unit flooded
    };
    std::vector<packet> long_unit = {make_packet(10, 1, fu(kStart, 1))};
    for (uint16_t s = 11; s < 200; ++s)
        long_unit.push_back(make_packet(s, 1, fu(kMiddle, 2)));
    std::vector<packet> many_starts;
    for (uint16_t s = 10; s < 210; ++s)
        many_starts.push_back(make_packet(static_cast<uint16_t>(s * 2), s == 10 ? 1 : s, fu(kStart, 3)));
    std::vector<packet> big_fragments = {make_packet(10, 1, fu(kStart, 4, 1400))};
    for (uint16_t s = 11; s < 30; ++s)
        big_fragments.push_back(make_packet(s, 1, fu(kMiddle, 4, 1400)));

    const std::vector<flood_case> cases = {
        {"unit longer than the window", 64, REASSEMBLY_BYTES, long_unit, make_packet(200, 1, fu(kEnd, 2))},
        {"more units than the window", 64, REASSEMBLY_BYTES, many_starts, make_packet(21, 1, fu(kEnd, 3))},
        {"more bytes than the bound", 16384, 10000, big_fragments, make_packet(30, 1, fu(kEnd, 4))},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        receiver r(RTP_FORMAT_H265);
        r.rtp_ctx()->set_reassembly_window(c.window);
        r.rtp_ctx()->set_reassembly_bytes(c.bytes);
        testing::internal::CaptureStderr();
        r.feed_all(c.flood);
        EXPECT_EQ(r.feed(c.late), RTP_GENERIC_ERROR);
        const auto fresh = r.feed_all({make_packet(1000, 7, fu(kStart, 9)), make_packet(1001, 7, fu(kEnd, 9))});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Received an RTP packet belonging to an old, dropped access unit! Timestamp: 1"),
                  std::string::npos);
        EXPECT_EQ(fresh, (std::vector<rtp_error_t>{RTP_OK, RTP_PKT_READY}));
        EXPECT_TRUE(r.delivered.empty() || r.delivered.back() == (bytes{0, 0, 0, 1, 0x02, 0x01, 9, 9}));
    }
}

TEST(H26xReception, AggregatedUnitsShareThePacketHeader)
{
    receiver r(RTP_FORMAT_H265);
    EXPECT_EQ(r.feed(make_packet(4321, 777, {0x60, 0x01, 0x00, 0x01, 0x40, 0x00, 0x01, 0x42})),
              RTP_MULTIPLE_PKTS_READY);
    ASSERT_EQ(r.headers.size(), 2u);
    for (auto &h : r.headers) {
        EXPECT_EQ(h.seq, 4321);
        EXPECT_EQ(h.timestamp, 777u);
    }
}

TEST(H26xReception, RepeatedSinglePacketIsRefused)
{
    receiver r(RTP_FORMAT_H265);
    const packet p = make_packet(5, 1000, {0x02, 0x01, 0x33});
    EXPECT_EQ(r.feed(p), RTP_PKT_READY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed(p), RTP_GENERIC_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("duplicate ts and seq num received, discarding frame"),
              std::string::npos);
    // Same sequence number under another timestamp is a different packet.
    EXPECT_EQ(r.feed(make_packet(5, 2000, {0x02, 0x01, 0x33})), RTP_PKT_READY);
    EXPECT_EQ(r.delivered.size(), 2u);
}

// Shuffled, repeated and missing packets, and random payloads of every packet kind: whatever
// arrives, each delivered frame is one of the units sent, and nothing is read out of bounds
// (the sanitizer builds run this too).
TEST_P(H26xRoundTrip, NothingDeliveredThatWasNotSent)
{
    const rtp_format_t fmt = GetParam();
    std::mt19937 rng(99);
    for (int iter = 0; iter < 200; ++iter) {
        sender s(fmt);
        s.set_sequence(static_cast<uint16_t>(65530 + rng() % 8));
        built_frame f = make_frame(fmt, {3000, 60, 70, 4500, 1453}, intra_header(fmt));
        ASSERT_EQ(s.push(f.data), RTP_OK);
        auto pkts = s.fetch_all_packets();

        std::vector<packet> arrivals;
        for (auto &p : pkts) {
            const unsigned r = rng() % 10;
            if (r == 0)
                continue; // lost
            arrivals.push_back(p);
            if (r == 1)
                arrivals.push_back(p); // repeated
        }
        std::shuffle(arrivals.begin(), arrivals.end(), rng);
        for (int g = 0; g < 5; ++g) {
            bytes junk(rng() % 8);
            for (auto &b : junk)
                b = static_cast<uint8_t>(rng());
            if (!junk.empty())
                junk[0] = static_cast<uint8_t>(std::vector<uint8_t>{0x60, 0x62, 0x78, 0x7C, 0x38, 0x72}[rng() % 6]);
            arrivals.push_back(make_packet(static_cast<uint16_t>(rng()), pkts[0].ts() + 1, junk));
        }

        receiver r(fmt);
        testing::internal::CaptureStderr();
        r.feed_all(arrivals);
        testing::internal::GetCapturedStderr();

        const auto sent = with_start_codes(fmt, f.units);
        for (auto &d : r.delivered) {
            if (std::find(sent.begin(), sent.end(), d) != sent.end())
                continue;
            // Junk may pass as a single unit; it is then delivered unchanged behind a start code.
            const bytes sc = start_code(fmt);
            ASSERT_TRUE(d.size() >= sc.size() && std::equal(sc.begin(), sc.end(), d.begin()) &&
                        d.size() - sc.size() < 8)
                << "iteration " << iter << ": a frame of " << d.size() << " bytes that was never sent";
        }
    }
}

/* ------------------------------------------------------------------------------------------- */
/* Dependency enforcement and garbage collection                                               */
/* ------------------------------------------------------------------------------------------- */

std::vector<packet> fragments_of(rtp_format_t fmt, sender &s, const bytes &header, size_t size)
{
    EXPECT_EQ(s.push(make_frame(fmt, {size}, header).data), RTP_OK);
    return s.fetch_all_packets();
}

class H26xDependency : public testing::TestWithParam<rtp_format_t> {};

TEST_P(H26xDependency, InterUnitsWaitForAKeyUnit)
{
    const rtp_format_t fmt = GetParam();
    sender s(fmt);
    receiver r(fmt, RCE_H26X_DEPENDENCY_ENFORCEMENT);

    auto inter1 = fragments_of(fmt, s, inter_header(fmt), 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a new RTP timestamp
    auto small = make_frame(fmt, {100}, inter_header(fmt));
    ASSERT_EQ(s.push(small.data), RTP_OK);
    auto single = s.fetch_all_packets();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto key = fragments_of(fmt, s, intra_header(fmt), 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto inter2 = fragments_of(fmt, s, inter_header(fmt), 3000);
    ASSERT_NE(inter1[0].ts(), key[0].ts());

    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed_all(inter1), (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_GENERIC_ERROR}));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("::passes_dependency_check] Dropping h26x access unit because of missing reference. Timestamp: " +
                 std::to_string(inter1[0].ts())),
        std::string::npos)
        << err;

    // Single units are never held back.
    EXPECT_EQ(r.feed(single[0]), RTP_PKT_READY);
    // A late repeat of the dropped access unit is refused.
    packet late = inter1[1];
    late.raw[3] ^= 0x40; // another sequence number, same timestamp
    EXPECT_EQ(r.feed(late), RTP_GENERIC_ERROR);

    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed_all(key), (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_PKT_READY}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("::passes_dependency_check] Found a key frame at ts " +
                                                          std::to_string(key[0].ts())),
              std::string::npos);
    EXPECT_EQ(r.feed_all(inter2), (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_PKT_READY}));
    ASSERT_EQ(r.delivered.size(), 3u);
    // Only the unit dropped for its missing reference was given up.
    EXPECT_EQ(r.given_up(), std::vector<uint32_t>{inter1[0].ts()});
}

// The collector removes every access unit once it is older than the packet delay, complete or
// not. Removing those whose units were all delivered loses no reference, so the inter units after
// them still arrive; removing one that misses a fragment holds them back until the next key unit.
TEST_P(H26xDependency, CollectingCompleteAccessUnitsKeepsTheReference)
{
    const rtp_format_t fmt = GetParam();
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "middle fragment lost");
        sender s(fmt);
        receiver r(fmt, RCE_H26X_DEPENDENCY_ENFORCEMENT);
        r.rtp_ctx()->set_pkt_max_delay(20);

        auto key = fragments_of(fmt, s, intra_header(fmt), 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto inter1 = fragments_of(fmt, s, inter_header(fmt), 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto inter2 = fragments_of(fmt, s, inter_header(fmt), 3000);
        ASSERT_NE(key[0].ts(), inter1[0].ts());
        ASSERT_NE(inter1[0].ts(), inter2[0].ts());
        if (!complete)
            inter1.erase(inter1.begin() + 1);

        testing::internal::CaptureStderr();
        EXPECT_EQ(r.feed_all(key), (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_PKT_READY}));
        r.feed_all(inter1);
        // Past the collection interval and the packet delay: the next fragment collects both.
        std::this_thread::sleep_for(std::chrono::milliseconds(GARBAGE_COLLECTION_INTERVAL_MS + 50));
        const auto results = r.feed_all(inter2);
        testing::internal::GetCapturedStderr();

        if (complete) {
            EXPECT_EQ(results, (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_PKT_READY}));
            EXPECT_EQ(r.delivered.size(), 3u);
            EXPECT_TRUE(r.given_up().empty());
        } else {
            EXPECT_EQ(results, (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_GENERIC_ERROR}));
            EXPECT_EQ(r.delivered.size(), 1u);
            // The incomplete unit, then inter2 for its missing reference.
            EXPECT_EQ(r.given_up(), (std::vector<uint32_t>{inter1[0].ts(), inter2[0].ts()}));
        }
    }
}

// Any intra random-access picture received whole clears the wait, whether it came alone, in an
// aggregation packet or in fragments, and whichever key type it is.
TEST(H26xDependencyKeys, AnyWholeKeyPictureClearsTheWait)
{
    struct key_case {
        const char *name;
        rtp_format_t fmt;
        bytes header;
        std::vector<size_t> sizes; // {100} alone, {100, 100} aggregated, {3000} fragmented
    };
    const std::vector<key_case> cases = {
        {"h264 idr alone", RTP_FORMAT_H264, {0x65}, {100}},
        {"h264 idr aggregated", RTP_FORMAT_H264, {0x65}, {100, 100}},
        {"h265 idr_w_radl alone", RTP_FORMAT_H265, {0x26, 0x01}, {100}},
        {"h265 idr_n_lp alone", RTP_FORMAT_H265, {0x28, 0x01}, {100}},
        {"h265 bla_w_lp aggregated", RTP_FORMAT_H265, {0x20, 0x01}, {100, 100}},
        {"h265 cra fragmented", RTP_FORMAT_H265, {0x2A, 0x01}, {3000}},
        {"h266 idr_n_lp alone", RTP_FORMAT_H266, {0x00, 0x41}, {100}},
        {"h266 cra fragmented", RTP_FORMAT_H266, {0x00, 0x49}, {3000}},
        {"h266 gdr aggregated", RTP_FORMAT_H266, {0x00, 0x51}, {100, 100}},
        {"v3c layer 0 alone", RTP_FORMAT_ATLAS, {0x40, 0x01}, {100}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sender s(c.fmt);
        receiver r(c.fmt, RCE_H26X_DEPENDENCY_ENFORCEMENT);
        ASSERT_EQ(s.push(make_frame(c.fmt, c.sizes, c.header).data), RTP_OK);
        auto key = s.fetch_all_packets();
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a new RTP timestamp
        auto inter = fragments_of(c.fmt, s, inter_header(c.fmt), 3000);

        testing::internal::CaptureStderr();
        r.feed_all(key);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Found a key frame at ts " + std::to_string(key[0].ts())), std::string::npos) << err;
        EXPECT_EQ(r.feed_all(inter), (std::vector<rtp_error_t>{RTP_OK, RTP_OK, RTP_PKT_READY}));
        EXPECT_EQ(r.delivered.size(), c.sizes.size() + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, H26xDependency,
                         testing::Values(RTP_FORMAT_H264, RTP_FORMAT_H265, RTP_FORMAT_H266, RTP_FORMAT_ATLAS),
                         [](const testing::TestParamInfo<rtp_format_t> &i) { return fmt_name(i.param); });

// An access unit older than the packet delay is dropped by the next collection, and its
// late fragments are refused afterwards; a fresh access unit still completes.
TEST(H26xGarbageCollection, StaleAccessUnitIsDroppedAndItsLatePacketsRefused)
{
    sender s(RTP_FORMAT_H265);
    receiver r(RTP_FORMAT_H265);
    r.rtp_ctx()->set_pkt_max_delay(20);

    auto stale = fragments_of(RTP_FORMAT_H265, s, intra_header(RTP_FORMAT_H265), 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto fresh = fragments_of(RTP_FORMAT_H265, s, intra_header(RTP_FORMAT_H265), 3000);

    EXPECT_EQ(r.feed(stale[0]), RTP_OK);
    // Past both the collection interval and the packet delay of the stale unit.
    std::this_thread::sleep_for(std::chrono::milliseconds(GARBAGE_COLLECTION_INTERVAL_MS + 50));
    EXPECT_EQ(r.feed(fresh[0]), RTP_OK);

    testing::internal::CaptureStderr();
    EXPECT_EQ(r.feed(stale[1]), RTP_GENERIC_ERROR);
    EXPECT_EQ(r.feed(stale[2]), RTP_GENERIC_ERROR);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Received an RTP packet belonging to an old, dropped access unit!"), std::string::npos);

    EXPECT_EQ(r.feed(fresh[1]), RTP_OK);
    EXPECT_EQ(r.feed(fresh[2]), RTP_PKT_READY);
    ASSERT_EQ(r.delivered.size(), 1u);
}

/* ------------------------------------------------------------------------------------------- */
/* Encoded clips                                                                               */
/* ------------------------------------------------------------------------------------------- */

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NAL units of a byte stream: a unit ends where the next start code begins, the zero before
// 00 00 01 counting as part of a four-byte start code.
std::vector<std::pair<size_t, size_t>> split_nal_units(const bytes &d)
{
    std::vector<std::pair<size_t, size_t>> starts; // (unit offset, start code length)
    for (size_t i = 2; i < d.size(); ++i) {
        if (d[i - 2] == 0 && d[i - 1] == 0 && d[i] == 1)
            starts.emplace_back(i + 1, (i >= 3 && d[i - 3] == 0) ? 4 : 3);
    }
    std::vector<std::pair<size_t, size_t>> units; // (offset, size)
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1].first - starts[k + 1].second : d.size();
        units.emplace_back(starts[k].first, end - starts[k].first);
    }
    return units;
}

struct clip_case {
    const char *file;
    rtp_format_t fmt;
};

class H26xClip : public testing::TestWithParam<clip_case> {};

// Every access unit (delimited by its access unit delimiter) is pushed as one frame; the
// receiver must hand back exactly the clip's NAL units, in order, byte for byte.
TEST_P(H26xClip, EveryNalUnitArrivesIntact)
{
    const clip_case c = GetParam();
    const bytes clip = read_file(std::string(QUORIX_TEST_DATA_DIR) + "/" + c.file);
    ASSERT_FALSE(clip.empty()) << c.file;

    auto is_aud = [&](size_t off) {
        return c.fmt == RTP_FORMAT_H264 ? (clip[off] & 0x1F) == 9 : ((clip[off] >> 1) & 0x3F) == 35;
    };

    const auto units = split_nal_units(clip);
    std::vector<size_t> au_starts; // indices into units
    for (size_t i = 0; i < units.size(); ++i) {
        if (is_aud(units[i].first))
            au_starts.push_back(i);
    }
    ASSERT_GT(au_starts.size(), 30u);
    ASSERT_EQ(au_starts[0], 0u);

    sender s(c.fmt);
    receiver r(c.fmt);
    size_t fragmented_units = 0, aggregation_packets = 0;
    std::vector<bytes> expected;

    for (size_t a = 0; a < au_starts.size(); ++a) {
        const size_t first = au_starts[a];
        const size_t last = a + 1 < au_starts.size() ? au_starts[a + 1] : units.size();
        // The frame runs from the first unit's start code to the end of the last unit.
        const size_t sc = clip[units[first].first - 4] == 0 ? 4 : 3;
        const size_t begin = units[first].first - sc;
        const size_t end = units[last - 1].first + units[last - 1].second;
        ASSERT_EQ(s.push(bytes(clip.begin() + begin, clip.begin() + end)), RTP_OK) << "access unit " << a;

        for (size_t u = first; u < last; ++u) {
            bytes b = start_code(c.fmt);
            b.insert(b.end(), clip.begin() + units[u].first, clip.begin() + units[u].first + units[u].second);
            expected.push_back(b);
        }

        for (auto &p : s.fetch_all_packets()) {
            const bytes pl = p.payload();
            const uint8_t type = c.fmt == RTP_FORMAT_H264 ? (pl[0] & 0x1F) : (pl[0] >> 1);
            if (type == (c.fmt == RTP_FORMAT_H264 ? 24 : 48))
                ++aggregation_packets;
            if (type == (c.fmt == RTP_FORMAT_H264 ? 28 : 49) && p.marker())
                ++fragmented_units;
            r.feed(p);
        }
    }

    EXPECT_GT(fragmented_units, 0u);
    EXPECT_GT(aggregation_packets, 0u);
    ASSERT_EQ(r.delivered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(r.delivered[i], expected[i]) << "unit " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, H26xClip,
                         testing::Values(clip_case{"testsrc2_320x240.h265", RTP_FORMAT_H265},
                                         clip_case{"testsrc2_320x240.h264", RTP_FORMAT_H264}),
                         [](const testing::TestParamInfo<clip_case> &i) { return fmt_name(i.param.fmt); });

} // namespace
