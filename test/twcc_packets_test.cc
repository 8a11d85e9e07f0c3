// SPDX-License-Identifier: BSD-2-Clause
// Transport-wide feedback packets: written byte-exact, parsed back, chunked into the fewest chunks
// the greedy rule gives, cut to fit a size, and refused when malformed or hostile.

#include "feedback_test_util.hh"
#include "twcc_packets.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace quorix;
using feedback_test::bytes;

namespace {

rtp_error_t parse(const bytes &packet, twcc_feedback &out)
{
    return parse_twcc_packet(packet.data(), 4, packet.size(), feedback_test::header_at(packet.data()), out);
}

bytes built(const twcc_feedback &fb)
{
    const size_t size = get_twcc_packet_size(fb);
    bytes out(size + 8, 0xee);
    size_t ptr = 0;
    EXPECT_TRUE(construct_twcc_packet(out.data(), ptr, fb));
    EXPECT_EQ(ptr, size);
    EXPECT_EQ(out[size], 0xee); // nothing past the packet
    out.resize(ptr);
    return out;
}

void add(twcc_feedback &fb, bool received, int64_t arrival_us)
{
    twcc_status s;
    s.seq = static_cast<uint16_t>(fb.base_seq + fb.packets.size());
    s.received = received;
    s.arrival_us = received ? arrival_us : 0;
    fb.packets.push_back(s);
}

twcc_feedback common(uint16_t base_seq, int32_t reference_time, uint8_t fb_count)
{
    twcc_feedback fb;
    fb.sender_ssrc = 0x11223344;
    fb.media_ssrc = 0xa1a2a3a4;
    fb.base_seq = base_seq;
    fb.reference_time = reference_time;
    fb.fb_count = fb_count;
    return fb;
}

// Across the wrap: two small deltas, a loss, a large delta and a negative one (a reordered packet).
const bytes kMixed = {
    0x8f, 205,  0x00, 0x06, // V=2, FMT 15 (transport-wide CC), RTPFB, length 6 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0xa1, 0xa2, 0xa3, 0xa4, // media source SSRC
    0xff, 0xfe, 0x00, 0x05, // base sequence number 65534, 5 statuses
    0x00, 0x00, 0x10, 0x07, // reference time 16 (x 64 ms), feedback packet count 7
    0xd4, 0xa0,             // 2-bit vector: small, small, not received, large, large, (2 unused)
    0x02, 0x0a,             // small deltas: 2 and 10 (x 250 us)
    0x01, 0x2c, 0xff, 0xfc, // large deltas: +300 and -4
};

twcc_feedback mixed()
{
    twcc_feedback fb = common(65534, 16, 7);
    add(fb, true, 1024000 + 500);
    add(fb, true, 1024500 + 2500);
    add(fb, false, 0);
    add(fb, true, 1027000 + 75000);
    add(fb, true, 1102000 - 1000);
    return fb;
}

// Runs: twenty losses and three arrivals; a negative reference time; one byte of padding.
const bytes kRuns = {
    0x8f, 205,  0x00, 0x06, // V=2, FMT 15, RTPFB, length 6 words
    0x11, 0x22, 0x33, 0x44, // sender SSRC
    0xa1, 0xa2, 0xa3, 0xa4, // media source SSRC
    0x00, 0x64, 0x00, 0x17, // base sequence number 100, 23 statuses
    0xff, 0xff, 0xff, 0x00, // reference time -1 (x 64 ms), feedback packet count 0
    0x00, 0x14, 0x20, 0x03, // run of 20 not received, run of 3 small deltas
    0x01, 0x01, 0x01, 0x00, // small deltas 1, 1, 1 and a zero byte of padding
};

twcc_feedback runs()
{
    twcc_feedback fb = common(100, -1, 0);
    for (int i = 0; i < 20; ++i)
        add(fb, false, 0);
    for (int i = 1; i <= 3; ++i)
        add(fb, true, -64000 + 250 * i);
    return fb;
}

void expect_same(const twcc_feedback &got, const twcc_feedback &want)
{
    EXPECT_EQ(got.sender_ssrc, want.sender_ssrc);
    EXPECT_EQ(got.media_ssrc, want.media_ssrc);
    EXPECT_EQ(got.base_seq, want.base_seq);
    EXPECT_EQ(got.reference_time, want.reference_time);
    EXPECT_EQ(got.fb_count, want.fb_count);
    ASSERT_EQ(got.packets.size(), want.packets.size());
    for (size_t i = 0; i < want.packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.packets[i].seq, want.packets[i].seq);
        EXPECT_EQ(got.packets[i].received, want.packets[i].received);
        if (want.packets[i].received) { // on the wire in 250 us
            EXPECT_EQ(got.packets[i].arrival_us, want.packets[i].arrival_us / 250 * 250);
        }
    }
}

// '0' not received, '1' a small delta (250 us), '2' a large one (64 ms).
twcc_feedback from_symbols(const std::string &symbols)
{
    twcc_feedback fb = common(1, 0, 0);
    int64_t t = 0;
    for (char c : symbols) {
        t += c == '1' ? 250 : c == '2' ? 64000 : 0;
        add(fb, c != '0', t);
    }
    return fb;
}

std::vector<uint16_t> chunks_of(const bytes &packet, size_t count)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<uint16_t>((packet[20 + 2 * i] << 8) | packet[21 + 2 * i]));
    return out;
}

twcc_feedback random_feedback(std::mt19937 &rng, size_t count)
{
    twcc_feedback fb = common(static_cast<uint16_t>(rng()), static_cast<int32_t>(rng() % 1000), 3);
    int64_t t = fb.reference_time * 64000 + static_cast<int64_t>(rng() % 64000);
    for (size_t i = 0; i < count; ++i) {
        const unsigned roll = rng() % 100;
        if (roll < 10) {
            add(fb, false, 0);
            continue;
        }
        // Mostly small steps, some large, some back in time (reordering).
        t += roll < 80 ? static_cast<int64_t>(rng() % 2000) : roll < 90 ? 100000 : -static_cast<int64_t>(rng() % 5000);
        add(fb, true, t);
    }
    return fb;
}

} // namespace

TEST(TwccPackets, WriterProducesTheGoldenBytes)
{
    EXPECT_EQ(built(mixed()), kMixed);
    EXPECT_EQ(built(runs()), kRuns);
    EXPECT_EQ(get_twcc_packet_size(mixed()), kMixed.size());
}

TEST(TwccPackets, ParserReadsTheGoldenBytesBack)
{
    twcc_feedback out;
    ASSERT_EQ(parse(kMixed, out), RTP_OK);
    expect_same(out, mixed());
    ASSERT_EQ(parse(kRuns, out), RTP_OK);
    expect_same(out, runs());
}

TEST(TwccPackets, ChunksFollowTheSymbols)
{
    struct row {
        const char *name;
        std::string symbols;
        std::vector<uint16_t> chunks;
    };
    const row rows[] = {
        {"14 alternating: one full 1-bit vector", "10101010101010", {0xaaaa}},
        {"15 alternating: the vector, then a run of one", "101010101010101", {0xaaaa, 0x2001}},
        {"a run of seven small, then a large", "11111112", {0x2007, 0x4001}},
        {"small and large mixed: a 2-bit vector of seven", "12121212", {0xd999, 0x4001}},
        {"a last vector of two", "01", {0x9000}},
        {"a run longer than 13 bits goes on in another chunk", std::string(8192, '0') + "1", {0x1fff, 0x9000}},
        {"a run of seven large", "2222222", {0x4007}},
        {"a run of 8191 small", std::string(8191, '1'), {0x3fff}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        twcc_feedback fb = from_symbols(r.symbols);
        bytes packet = built(fb);
        EXPECT_EQ(chunks_of(packet, r.chunks.size()), r.chunks);
        twcc_feedback back;
        ASSERT_EQ(parse(packet, back), RTP_OK);
        expect_same(back, fb);
    }
}

TEST(TwccPackets, RandomFeedbackRoundTrips)
{
    std::mt19937 rng(26);
    for (size_t count : {1, 2, 13, 14, 15, 200, 3000}) {
        SCOPED_TRACE(count);
        twcc_feedback fb = random_feedback(rng, count);
        twcc_feedback back;
        ASSERT_EQ(parse(built(fb), back), RTP_OK);
        expect_same(back, fb);
    }
}

TEST(TwccPackets, WhatCannotBeWrittenIsNotWritten)
{
    twcc_feedback gap = mixed();
    gap.packets[2].seq = 9; // does not follow base_seq
    twcc_feedback far = mixed();
    far.packets[4].arrival_us = far.packets[3].arrival_us + 32768 * 250; // one past a 16-bit delta
    twcc_feedback too_many = from_symbols(std::string(TWCC_MAX_STATUSES + 1, '0'));
    twcc_feedback empty;
    for (const twcc_feedback *fb : {&gap, &far, &too_many, &empty}) {
        EXPECT_EQ(get_twcc_packet_size(*fb), 0u);
        bytes out(64);
        size_t ptr = 0;
        EXPECT_FALSE(construct_twcc_packet(out.data(), ptr, *fb));
        EXPECT_EQ(ptr, 0u);
    }
    EXPECT_EQ(twcc_statuses_that_fit(far, 1000), 4u);
}

// The cut is as long as fits: the statuses it keeps fit, one more would not.
TEST(TwccPackets, FittingCutsAtTheSizeLimit)
{
    std::mt19937 rng(8);
    twcc_feedback fb = random_feedback(rng, 2000);
    for (size_t max_bytes : {24, 25, 28, 40, 64, 101, 300, 1200}) {
        SCOPED_TRACE(max_bytes);
        const size_t n = twcc_statuses_that_fit(fb, max_bytes);
        twcc_feedback cut = fb;
        cut.packets.resize(n);
        ASSERT_GT(n, 0u);
        EXPECT_LE(get_twcc_packet_size(cut), max_bytes);
        cut.packets.push_back(fb.packets[n]);
        EXPECT_GT(get_twcc_packet_size(cut), max_bytes);
    }
}

TEST(TwccPackets, ParserRefusesMalformedAndHostilePackets)
{
    auto with = [](bytes b, size_t at, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    auto resized = [](bytes b, size_t size) {
        b.resize(size, 0);
        b[3] = static_cast<uint8_t>(size / 4 - 1);
        return b;
    };
    // 20000 statuses, all lost: three run chunks would carry them in six bytes.
    bytes twenty_thousand = with(resized(kMixed, 28), 14, {0x4e, 0x20});
    twenty_thousand = with(twenty_thousand, 20, {0x1f, 0xff, 0x1f, 0xff, 0x0f, 0x42, 0, 0});
    // Eight large deltas of +32767 sum to 65.5 s; eight of -32768 to -65.5 s.
    bytes forward = with(resized(kMixed, 40), 14, {0x00, 0x08});
    forward = with(forward, 20, {0x40, 0x08, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff,
                                 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f, 0xff, 0,    0});
    bytes backward = forward;
    for (size_t i = 22; i < 38; i += 2)
        backward = with(backward, i, {0x80, 0x00});
    struct row {
        const char *name;
        bytes packet;
        rtp_error_t expected;
    };
    const row rows[] = {
        {"too short for the header", resized(kMixed, 16), RTP_INVALID_VALUE},
        {"no statuses", with(kMixed, 14, {0, 0}), RTP_INVALID_VALUE},
        {"20000 statuses", twenty_thousand, RTP_INVALID_VALUE},
        {"status count past the end", with(kMixed, 14, {0x00, 0x08}), RTP_INVALID_VALUE},
        {"chunks missing", resized(kMixed, 20), RTP_INVALID_VALUE},
        {"deltas missing", resized(kMixed, 24), RTP_INVALID_VALUE},
        {"reserved symbol in a run", with(kMixed, 20, {0x60, 0x05}), RTP_INVALID_VALUE},
        {"reserved symbol in a vector", with(kMixed, 20, {0xd4, 0xb0}), RTP_INVALID_VALUE},
        {"deltas summing past a minute", forward, RTP_INVALID_VALUE},
        {"deltas summing back past a minute", backward, RTP_INVALID_VALUE},
        {"a word behind the deltas", resized(kMixed, 32), RTP_INVALID_VALUE},
        {"Generic NACK is not this parser's", with(kMixed, 0, {0x81}), RTP_NOT_SUPPORTED},
        {"payload-specific feedback is not this parser's", with(kMixed, 1, {206}), RTP_NOT_SUPPORTED},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        twcc_feedback out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(r.packet, out), r.expected);
        testing::internal::GetCapturedStderr();
    }
    // A reserved symbol past the status count is unused, as are a vector's unused slots.
    twcc_feedback out;
    EXPECT_EQ(parse(with(kMixed, 20, {0xd4, 0xa3}), out), RTP_OK);
}
