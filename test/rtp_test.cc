// SPDX-License-Identifier: BSD-2-Clause
#include "packet_record.hh"
#include "rtp.hh"

#include <quorix/frame.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;

namespace {

// Makes the shared SSRC that an rtp object is built on. The object reads it through the pointer,
// so a test that keeps its own copy can change the SSRC afterwards.
std::shared_ptr<std::atomic<uint32_t>> cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

// Simulated wall clock for automatic timestamps.
std::chrono::system_clock::time_point fake_now;
// Handed to set_wall_clock() by address, and a plain function carries no state, so the time lives
// in fake_now. A test sets that before its first header and moves it by hand.
std::chrono::system_clock::time_point fake_clock()
{
    return fake_now;
}

// Reads bytes 4 to 7, the timestamp, in network byte order. The casts keep the shift by 24 out of
// signed int, where a high first byte would overflow.
uint32_t header_ts(const uint8_t *h)
{
    return (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
}

// Result of one parse. frame starts as null so that a refused packet can be told from an accepted
// one, and rec is kept beside it because the handler works on both.
struct parsed {
    rtp_error_t ret;
    packet_record rec;
    frame::rtp_frame *frame = nullptr;
};

// Parses with no flags set. The frame points into bytes, so the vector must outlive p and must not
// be resized meanwhile. An empty vector is passed as null explicitly, as its data() may be either.
void parse(rtp &r, std::vector<uint8_t> &bytes, parsed &p)
{
    p.ret = r.packet_handler(&p.rec, 0, bytes.empty() ? nullptr : bytes.data(), bytes.size(), &p.frame);
}

} // namespace

TEST(RtpHeader, GoldenBytesWithExplicitTimestamp)
{
    rtp r(RTP_FORMAT_H265, cell(0x11223344), false);
    r.set_dynamic_payload(96);
    frame_times given;
    given.has_ts = true;
    given.ts = 0xAABBCCDD;
    // The starting number is taken from the object instead of being assumed, and the expected
    // bytes are built from it.
    uint16_t seq = r.get_sequence();

    uint8_t h[12] = {};
    r.fill_header(h, false, given);
    const uint8_t expected[12] = {
        0x80, // V=2, P=0, X=0, CC=0
        0x60, // M=0, PT=96
        uint8_t(seq >> 8),
        uint8_t(seq), // sequence number
        0xAA,
        0xBB,
        0xCC,
        0xDD, // timestamp
        0x11,
        0x22,
        0x33,
        0x44, // SSRC
    };
    // A whole-header comparison, so a stray marker, extension or CSRC bit in the first two bytes
    // fails too.
    EXPECT_EQ(0, std::memcmp(h, expected, 12));

    // use_old_ts with an explicit timestamp still writes it; its sampling time is kept for the
    // sender reports.
    given.has_ntp = true;
    given.ntp = 0x0102030405060708ull;
    r.fill_header(h, true, given);
    EXPECT_EQ(0xAABBCCDDu, header_ts(h));
    EXPECT_EQ(r.get_sampling_ntp(), given.ntp);

    // A null buffer is ignored.
    r.fill_header(nullptr, false);
}

TEST(RtpHeader, PayloadTypeKeepsSevenBitsAndSsrcFollowsTheCell)
{
    auto ssrc = cell(1);
    rtp r(RTP_FORMAT_GENERIC, ssrc, false);
    // The top bit of header byte 1 is the marker. A payload type of 0xFF must be cut to 0x7F, or
    // it would set the marker on every packet.
    r.set_dynamic_payload(0xFF);
    uint8_t h[12];
    r.fill_header(h, false);
    EXPECT_EQ(0x7F, h[1]);
    // Changed after construction: the next header has to carry the new value, so the SSRC is read
    // on each fill and not cached.
    ssrc->store(0xDEADBEEF);
    r.fill_header(h, false);
    EXPECT_EQ(0xDE, h[8]);
    EXPECT_EQ(0xEF, h[11]);
    EXPECT_EQ(0xDEADBEEFu, r.get_ssrc());
}

TEST(RtpHeader, SequenceWrapsAndIsWrittenBigEndian)
{
    rtp r(RTP_FORMAT_GENERIC, cell(5), false);
    // Ends from any starting number after at most 65535 steps, since the sequence number has 16
    // bits.
    while (r.get_sequence() != 0xFFFF)
        r.inc_sequence();
    uint8_t h[12] = {};
    r.update_sequence(h);
    EXPECT_EQ(0xFF, h[2]);
    EXPECT_EQ(0xFF, h[3]);
    // 0xFFFF + 1 wraps to 0, and the header bytes must follow.
    r.inc_sequence();
    EXPECT_EQ(0, r.get_sequence());
    r.update_sequence(h);
    EXPECT_EQ(0, h[2]);
    EXPECT_EQ(0, h[3]);
    // Null is ignored here, as it is by fill_header().
    r.update_sequence(nullptr);
}

TEST(RtpHeader, AutomaticTimestampsFollowTheClockRate)
{
    rtp r(RTP_FORMAT_H264, cell(7), false);
    ASSERT_EQ(90000u, r.get_clock_rate());
    r.set_wall_clock(&fake_clock);
    // The date itself does not matter; a fixed start makes the differences below exact.
    fake_now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

    uint8_t a[12], b[12], c[12];
    r.fill_header(a, false);
    uint64_t ntp_a = r.get_sampling_ntp();
    EXPECT_EQ(header_ts(a), r.get_rtp_ts());
    EXPECT_NE(0u, ntp_a);

    fake_now += std::chrono::milliseconds(40);
    r.fill_header(b, false);
    // 40 ms at 90000 Hz is 0.04 * 90000 = 3600 units. The check uses a difference because the
    // starting timestamp is not known, and unsigned subtraction stays right if the timestamp wraps
    // in between.
    EXPECT_EQ(3600u, header_ts(b) - header_ts(a));

    // Every packet of one frame shares the frame's timestamp.
    fake_now += std::chrono::milliseconds(40);
    // The clock has moved on by another 40 ms, but true asks for the timestamp of the frame in
    // progress, so b's value comes back.
    r.fill_header(c, true);
    EXPECT_EQ(header_ts(b), header_ts(c));

    // An explicit timestamp leaves the automatic state untouched, and the next frame without one
    // is the clock's again.
    uint32_t before = r.get_rtp_ts();
    frame_times given;
    given.has_ts = true;
    given.ts = 12345;
    r.fill_header(c, false, given);
    EXPECT_EQ(12345u, header_ts(c));
    EXPECT_EQ(before, r.get_rtp_ts());
    r.fill_header(c, false);
    // The clock stands 80 ms after a, which is 7200 units. Neither the reused timestamp nor the
    // explicit 12345 has shifted the base.
    EXPECT_EQ(7200u, header_ts(c) - header_ts(a));
}

TEST(RtpHeader, TimestampArithmetic)
{
    // The result is base plus us * rate / 1000000, rounded down, modulo 2^32. One second at 90000
    // Hz from 100 gives 90100; 1000 us at 8000 Hz is 8 units, which takes 0xFFFFFFFF to 7; 999 us
    // at 1000 Hz is 0.999 of a unit and adds nothing.
    struct {
        uint32_t base;
        int64_t us;
        uint32_t rate;
        uint32_t expected;
    } cases[] = {
        {0, 0, 90000, 0},
        {100, 1000000, 90000, 90100},
        {0xFFFFFFF0u, 1000, 8000, 0xFFFFFFF8u}, // 8 units
        {0xFFFFFFFFu, 1000, 8000, 7},           // wraps past 2^32
        {0, 999, 1000, 0},                      // truncated
        {0, 40000, 90000, 3600},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expected, rtp::timestamp_after(c.base, c.us, c.rate)) << c.base << " " << c.us;
}

TEST(RtpState, DefaultsByFormat)
{
    // The format is held as an int so that 50, which the constructor reports as unknown, can stand
    // in the same table.
    struct {
        int fmt;
        uint32_t rate;
    } cases[] = {
        {RTP_FORMAT_GENERIC, 8000},
        {RTP_FORMAT_DVI4_64, 16000},
        {RTP_FORMAT_L16_STEREO, 44100},
        {RTP_FORMAT_L16_MONO, 44100},
        {RTP_FORMAT_DVI4_441, 11025},
        {RTP_FORMAT_DVI4_882, 22050},
        {RTP_FORMAT_OPUS, 48000},
        {RTP_FORMAT_H266, 90000},
        {RTP_FORMAT_ATLAS, 90000},
        {RTP_FORMAT_L8, 8000},
        {50, 8000},
        {RTP_FORMAT_G729E, 8000},
    };
    for (auto &c : cases) {
        rtp r(static_cast<rtp_format_t>(c.fmt), cell(1), false);
        EXPECT_EQ(c.rate, r.get_clock_rate()) << c.fmt;
        // Until set_dynamic_payload() is called, both payload types equal the format number.
        EXPECT_EQ(c.fmt, r.get_payload());
        EXPECT_EQ(c.fmt, r.get_dynamic_payload());
    }

    // Formats L8 and 50 both end at 8000 Hz, so the rate cannot tell them apart. The messages,
    // logged during construction, show which branch was taken.
    testing::internal::CaptureStderr();
    rtp l8(RTP_FORMAT_L8, cell(1), false);
    rtp unknown(static_cast<rtp_format_t>(50), cell(1), false);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Using variable clock rate format, please set rate manually. Using 8000"));
    EXPECT_NE(std::string::npos, log.find("Unknown RTP format, setting clock rate to 8000"));

    // The last constructor argument costs 20 bytes of payload: 1452 without it, 1432 with it.
    EXPECT_EQ(1452u, rtp(RTP_FORMAT_GENERIC, cell(1), false).get_payload_size());
    EXPECT_EQ(1432u, rtp(RTP_FORMAT_GENERIC, cell(1), true).get_payload_size());
    EXPECT_EQ(500u, rtp(RTP_FORMAT_GENERIC, cell(1), true).get_pkt_max_delay());
}

// RCC_PKT_MAX_DELAY may be set while the processing thread reads the limit for reassembly;
// a data race here is what the thread sanitizer build reports.
TEST(RtpState, MaxDelayChangesWhileTheReceiveSideReadsIt)
{
    rtp r(RTP_FORMAT_H265, cell(1), false);
    std::atomic<bool> done{false};
    // Stands in for the processing thread and reads as fast as it can until done is set.
    std::thread reader([&] {
        while (!done) {
            size_t d = r.get_pkt_max_delay();
            // 500 is also the default, so a read that comes before the first write passes as well.
            // Any other value would be a torn or stray one.
            EXPECT_TRUE(d == 500 || d == 100) << d;
        }
    });
    for (int i = 0; i < 10000; ++i)
        r.set_pkt_max_delay(i % 2 ? 500 : 100);
    // Has to come before join(), or the reader would loop forever and the test would hang.
    done = true;
    reader.join();
}

TEST(RtpParse, FullHeaderWithCsrcExtensionAndPadding)
{
    // Offsets used below: CSRCs at 12, extension header at 20, its data at 24, payload at 28,
    // padding at 31, 34 bytes in all.
    std::vector<uint8_t> d = {
        0xB2,                   // V=2, P=1, X=1, CC=2
        0xE0,                   // M=1, PT=96
        0x12, 0x34,             // seq
        0x01, 0x02, 0x03, 0x04, // timestamp
        0xA1, 0xA2, 0xA3, 0xA4, // SSRC
        0xC1, 0xC2, 0xC3, 0xC4, // CSRC 1
        0xD1, 0xD2, 0xD3, 0xD4, // CSRC 2
        0xBE, 0xDE, 0x00, 0x01, // extension: type 0xBEDE, one word
        0xE1, 0xE2, 0xE3, 0xE4, // extension data
        'p',  'a',  'y',        // payload
        0x00, 0x00, 0x03,       // padding of 3
    };
    rtp r(RTP_FORMAT_GENERIC, cell(1), false);
    parsed p;
    parse(r, d, p);
    // RTP_PKT_MODIFIED is the handler's success value: the packet was parsed and a frame was set.
    ASSERT_EQ(RTP_PKT_MODIFIED, p.ret);
    auto *f = p.frame;
    ASSERT_TRUE(p.rec.is(f));
    EXPECT_EQ(2, f->header.version);
    EXPECT_EQ(1, f->header.padding);
    EXPECT_EQ(1, f->header.ext);
    EXPECT_EQ(2, f->header.cc);
    EXPECT_EQ(1, f->header.marker);
    EXPECT_EQ(96, f->header.payload);
    EXPECT_EQ(0x1234, f->header.seq);
    EXPECT_EQ(0x01020304u, f->header.timestamp);
    EXPECT_EQ(0xA1A2A3A4u, f->header.ssrc);
    ASSERT_NE(nullptr, f->csrc);
    // CSRCs stay in network byte order.
    EXPECT_EQ(0, std::memcmp(f->csrc, d.data() + 12, 8));
    ASSERT_NE(nullptr, f->ext);
    EXPECT_EQ(0xBEDE, f->ext->type);
    // The wire counts 32-bit words and the frame counts bytes, so one word becomes 4.
    EXPECT_EQ(4, f->ext->len);
    EXPECT_EQ(0, std::memcmp(f->ext->data, d.data() + 24, 4));
    // The count in the last byte includes that byte, so 3 covers the two zeros and the 0x03. Of
    // the 6 bytes behind the extension, 3 remain as payload.
    EXPECT_EQ(3u, f->padding_len);
    ASSERT_EQ(3u, f->payload_len);
    EXPECT_EQ(0, std::memcmp(f->payload, "pay", 3));
    EXPECT_EQ(d.data(), f->dgram);
    EXPECT_EQ(d.size(), f->dgram_size);
    // Borrowed from the datagram, not copied.
    EXPECT_EQ(d.data() + 28, f->payload);
    EXPECT_EQ(d.data() + 24, f->ext->data);
}

// Truncated, lying and malformed datagrams: refused without reading past their end (run under
// AddressSanitizer each vector is a heap block of exactly its size).
TEST(RtpParse, RejectionTable)
{
    // The code returned tells the kind of refusal. Too short or a wrong version is
    // RTP_PKT_NOT_HANDLED, bad CSRC or padding counts are RTP_GENERIC_ERROR, and bad extensions
    // are RTP_INVALID_VALUE. Padding must be at least 1 and leave some payload: 3 of 3 bytes is
    // refused, 1 of 3 leaves 2. It is measured against what follows the extension, so the last row
    // fails with 2 of 2.
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        rtp_error_t expected;
        size_t payload_len; // when accepted
    } cases[] = {
        {"empty", {}, RTP_PKT_NOT_HANDLED, 0},
        {"11 bytes", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, RTP_PKT_NOT_HANDLED, 0},
        {"version 1", {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RTP_PKT_NOT_HANDLED, 0},
        {"version 0", {0x00, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RTP_PKT_NOT_HANDLED, 0},
        {"header only", {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RTP_PKT_MODIFIED, 0},
        {"3 CSRCs in 8 bytes", {0x83, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2}, RTP_GENERIC_ERROR, 0},
        {"2 CSRCs exactly", {0x82, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2}, RTP_PKT_MODIFIED, 0},
        {"15 CSRCs, none present", {0x8F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RTP_GENERIC_ERROR, 0},
        {"extension header cut", {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE}, RTP_INVALID_VALUE, 0},
        {"extension length lies",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 1, 2, 3, 4},
         RTP_INVALID_VALUE,
         0},
        // 16384 words would be 0 bytes if cut to 16 bits; it must still be refused.
        {"extension length wraps",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0x40, 0x00, 9},
         RTP_INVALID_VALUE,
         0},
        {"extension exactly",
         {0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4},
         RTP_PKT_MODIFIED,
         0},
        {"extension after CSRC cut", {0x91, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0xBE}, RTP_INVALID_VALUE, 0},
        {"padding 0", {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 0}, RTP_GENERIC_ERROR, 0},
        {"padding equals payload", {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 3}, RTP_GENERIC_ERROR, 0},
        {"padding exceeds payload", {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 200}, RTP_GENERIC_ERROR, 0},
        {"padding with no payload", {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, RTP_GENERIC_ERROR, 0},
        {"padding 1", {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 1}, RTP_PKT_MODIFIED, 2},
        {"padding after extension", {0xB0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 'x', 2}, RTP_GENERIC_ERROR, 0},
    };
    rtp r(RTP_FORMAT_GENERIC, cell(1), false);
    // Opened once around the whole loop, as most rows are expected to log an error.
    testing::internal::CaptureStderr();
    for (auto &c : cases) {
        // The handler takes a non-const pointer, so it gets a copy made to the exact size, where a
        // sanitizer can see any read past the end.
        std::vector<uint8_t> bytes = c.bytes;
        parsed p;
        parse(r, bytes, p);
        EXPECT_EQ(c.expected, p.ret) << c.name;
        if (c.expected == RTP_PKT_MODIFIED) {
            ASSERT_NE(nullptr, p.frame) << c.name;
            EXPECT_EQ(c.payload_len, p.frame->payload_len) << c.name;
        } else {
            // On refusal the output pointer must stay null, so that a caller cannot pick up a
            // half-parsed frame.
            EXPECT_EQ(nullptr, p.frame) << c.name;
        }
    }
    testing::internal::GetCapturedStderr();
}

// Under SRTP the last byte is a tag byte or ciphertext, so the count is left to the SRTP handler:
// packets plain RTP would refuse for their last byte are parsed whole.
TEST(RtpParse, SrtpLeavesThePaddingInThePayload)
{
    // The first two are refused by the table above for their counts of 0 and 200. The third is
    // accepted there, but with its last byte stripped as padding.
    const std::vector<std::vector<uint8_t>> packets = {
        {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 0},
        {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 200},
        {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 'b', 1},
    };
    rtp r(RTP_FORMAT_GENERIC, cell(1), false);
    for (auto bytes : packets) {
        parsed p;
        // Called directly because the parse() helper passes no flags, and RCE_SRTP is the flag
        // that changes the treatment of padding.
        p.ret = r.packet_handler(&p.rec, RCE_SRTP, bytes.data(), bytes.size(), &p.frame);
        ASSERT_EQ(RTP_PKT_MODIFIED, p.ret);
        // The P bit is still reported, so a later stage can tell that padding has to be removed,
        // while a padding_len of 0 says that none has been yet.
        EXPECT_EQ(1, p.frame->header.padding);
        EXPECT_EQ(0u, p.frame->padding_len);
        // Everything behind the 12-byte header stays in the payload, the last byte included.
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.end()),
                  std::vector<uint8_t>(p.frame->payload, p.frame->payload + p.frame->payload_len));
    }
}

TEST(RtpParse, MessagesOfRefusedPackets)
{
    rtp r(RTP_FORMAT_GENERIC, cell(1), false);
    // Each packet fails one check only: the first has version 2 in its top bits but is a byte
    // short, and the second is long enough but 0x40 >> 6 gives version 1.
    std::vector<uint8_t> small(11, 0x80), v1(12, 0x40);
    // CC=3 needs 12 bytes of CSRCs and 8 follow the header. That 8, not the datagram's 20, is the
    // total length named in the message.
    std::vector<uint8_t> csrc = {0x83, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2};
    testing::internal::CaptureStderr();
    parsed a, b, c;
    parse(r, small, a);
    parse(r, v1, b);
    parse(r, csrc, c);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Received RTP packet is too small to contain header"));
    EXPECT_NE(std::string::npos, log.find("Received RTP packet with invalid version"));
    EXPECT_NE(std::string::npos, log.find("Invalid frame length, 3 CSRC entries, total length 8"));
}

// The difference is taken modulo 2^16 and read as a signed 16-bit number, so 0 after 65535 is one
// step ahead. At exactly half the range, 32768, the direction is ambiguous and the result is
// negative.
TEST(SeqDiff, WrapAware)
{
    EXPECT_EQ(1, seq_diff(0, 65535));
    EXPECT_EQ(-1, seq_diff(65535, 0));
    EXPECT_EQ(2, seq_diff(12, 10));
    EXPECT_EQ(-32768, seq_diff(32768, 0));
    EXPECT_EQ(32767, seq_diff(32767, 0));
}
