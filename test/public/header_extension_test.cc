// SPDX-License-Identifier: BSD-2-Clause
// RTP header extensions registered on streams: the blocks on the wire as a raw receiver sees them,
// the wire without registrations, registration rules, SDP lines, delivery between two streams (also
// under SRTP) and malformed blocks from a raw sender. UDP ports 32100-32199.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Exercises RTP header extensions over loopback sockets, with the library at one end or at both.
// The sending tests build a `link`, register elements before the first push, push a frame, then
// drain the raw socket and take the datagrams apart with `parse` or by fixed offsets. The delivery
// tests join two streams of one session and compare the pulled frame with the pushed one, while
// the last test feeds hand-made packets to a receiver. Registration must come before the first
// push, and at the same IDs on both ends. Tests and table rows use separate ports, so no socket is
// shared between them.
constexpr uint16_t PORT_BASE = 32100;
constexpr int MTU = 1200;
// 1200 - 28 = 1172 bytes, the largest UDP payload a datagram may have here. The RTP header, the
// extension block and the media all have to fit in it.
constexpr size_t MAX_DATAGRAM = MTU - 28; // IPv4 and UDP headers
const std::string TWCC = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
const std::string ABS_SEND_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
const std::string NTP_64 = "urn:ietf:params:rtp-hdrext:ntp-64";
const std::string APP_URI = "urn:example:app-frame";
const std::string APP_PACKET_URI = "urn:example:app-packet";

using quorix::extension_form;
using quorix::extension_placement;
using quorix::frame::rtp_frame;

// Fills the frame with a pattern that depends on position: the step of 7 repeats only after 256
// bytes, so lost, swapped or shifted fragments show up in a comparison. Different seeds give
// different frames. For H.265 the first two bytes are overwritten with a NAL unit header, so
// `size` must be at least 2 there.
std::vector<uint8_t> frame_of(rtp_format_t fmt, size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    if (fmt == RTP_FORMAT_H265) {
        v[0] = 0x26; // IDR_W_RADL
        v[1] = 0x01;
    }
    return v;
}

// One received datagram: its fixed header fields and the elements of its extension block by ID.
struct wire_packet {
    bool x = false;
    uint16_t profile = 0;
    bool malformed = false;
    std::map<uint8_t, std::vector<uint8_t>> elements;
    size_t size = 0;
    // Twelve is the fixed RTP header without CSRC entries; `parse` moves it behind the block when
    // the X bit is set.
    size_t payload_offset = 12;
};

// Reads the block independently of the library, so that a mistake shared by its writer and reader
// would still show. It expects at least a full fixed header, plus the four block header bytes when
// X is set, and a CSRC count of zero, because the block is looked for at byte 12. If an ID occurs
// twice, the later element replaces the earlier one.
wire_packet parse(const std::vector<uint8_t> &d)
{
    wire_packet p;
    p.size = d.size();
    p.x = (d[0] & 0x10) != 0;
    if (!p.x)
        return p;
    p.profile = static_cast<uint16_t>((d[12] << 8) | d[13]);
    // The length field counts 32-bit words after the four-byte block header. A value of 3 gives
    // len = 12 and a payload offset of 16 + 12 = 28.
    const size_t len = 4 * static_cast<size_t>((d[14] << 8) | d[15]);
    p.payload_offset = 16 + len;
    p.malformed = p.payload_offset > d.size();
    const bool one_byte = p.profile == 0xBEDE;
    for (size_t at = 16; !p.malformed && at < 16 + len;) {
        // A zero byte is padding, one byte long in both forms, and has no length after it.
        if (d[at] == 0) {
            ++at;
            continue;
        }
        uint8_t id = one_byte ? d[at] >> 4 : d[at];
        // The one-byte form stores the length minus one in the low four bits: 0x32 is ID 3 with 2
        // + 1 = 3 bytes. The two-byte form stores the length itself in a second byte, so zero is
        // possible there.
        size_t n = one_byte ? (d[at] & 0x0F) + 1u : d[at + 1];
        at += one_byte ? 1 : 2;
        // Compared with the end of the block, not of the datagram: an element reaching into the
        // payload is malformed too. Setting the flag ends the loop, and elements read before it
        // stay in the map.
        p.malformed = at + n > 16 + len;
        if (!p.malformed)
            p.elements[id].assign(d.begin() + at, d.begin() + at + n);
        at += n;
    }
    return p;
}

// A sending stream aimed at a raw socket. It takes two ports, `port` for the socket and `port + 1`
// for the stream, which is why callers step their ports by two.
struct link {
    quorix::context ctx;
    quorix::session *session = nullptr;
    quorix::media_stream *tx = nullptr;
    loopback::udp raw;

    link(uint16_t port, rtp_format_t fmt, int flags = 0)
    {
        // The socket is bound before the stream exists, so no datagram can go out before there is
        // a receiver. Expectations are used here because fatal assertions cannot return from a
        // constructor; tests check `tx` themselves.
        EXPECT_TRUE(raw.bind_any(port));
        session = ctx.create_session("127.0.0.1");
        tx = session->create_stream(port + 1, port, fmt, RCE_SEND_ONLY | flags);
        EXPECT_NE(tx, nullptr);
        EXPECT_EQ(tx->configure_ctx(RCC_MTU_SIZE, MTU), RTP_OK);
    }
    // The destructor body runs before the members are destroyed, so `ctx` is still alive when it
    // takes the session back.
    ~link() { ctx.destroy_session(session); }

    // Collects datagrams until the socket stays quiet. The first wait is longer to allow for the
    // start of sending, the later ones only bridge gaps within a frame. An empty result from
    // `receive` ends the loop, so nothing received gives an empty list.
    std::vector<std::vector<uint8_t>> drain()
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto d = raw.receive(500); !d.empty(); d = raw.receive(100))
            out.push_back(std::move(d));
        return out;
    }
};

uint16_t be16(const std::vector<uint8_t> &v)
{
    return static_cast<uint16_t>((v[0] << 8) | v[1]);
}

struct wire_case {
    const char *name;
    uint16_t port;
    rtp_format_t fmt;
    int flags;
    size_t frame_size;
    // One form for all the elements of a row; mixed forms on one stream occur in the SDP and
    // delivery tests.
    extension_form form;
    bool twcc, abs_time, ntp, app_frame, app_packet;
};

// IDs of the one-byte form; the two-byte rows add 100, so that their blocks must take that form.
constexpr uint8_t ID_TWCC = 3, ID_ABS = 4, ID_NTP = 5, ID_APP_FRAME = 6, ID_APP_PACKET = 7;
// All eight bytes differ, so a wrong byte order or a shifted copy cannot compare equal.
constexpr uint64_t SAMPLING_NTP = 0x0123456789abcdefULL;

class wire : public ::testing::TestWithParam<wire_case> {};

// Two frames pushed with a sampling time and application bytes; every datagram is checked.
TEST_P(wire, blocks_carry_the_registered_elements_within_the_mtu)
{
    const wire_case &c = GetParam();
    // ID 3 becomes 103 in a two-byte row, which four bits cannot hold.
    auto id = [&c](uint8_t base) {
        return static_cast<uint8_t>(base + (c.form == extension_form::two_byte ? 100 : 0));
    };
    link l(c.port, c.fmt, c.flags);
    ASSERT_NE(l.tx, nullptr);
    const bool any = c.twcc || c.abs_time || c.ntp || c.app_frame || c.app_packet;
    if (c.twcc) {
        ASSERT_EQ(l.tx->register_extension(id(ID_TWCC), TWCC, c.form), RTP_OK);
    }
    if (c.abs_time) {
        ASSERT_EQ(l.tx->register_extension(id(ID_ABS), ABS_SEND_TIME, c.form), RTP_OK);
    }
    if (c.ntp) {
        ASSERT_EQ(l.tx->register_extension(id(ID_NTP), NTP_64, c.form), RTP_OK);
    }
    if (c.app_frame) {
        ASSERT_EQ(l.tx->register_extension(id(ID_APP_FRAME), APP_URI, 5, extension_placement::first_packet, c.form),
                  RTP_OK);
    }
    if (c.app_packet) {
        ASSERT_EQ(
            l.tx->register_extension(id(ID_APP_PACKET), APP_PACKET_URI, 2, extension_placement::every_packet, c.form),
            RTP_OK);
    }

    const uint8_t frame_bytes[5] = {1, 2, 3, 4, 5}, packet_bytes[2] = {0xaa, 0xbb};
    // Both elements are handed over in every row, registered or not. Rows without the registration
    // still expect RTP_OK and no such element on the wire, so bytes for an unregistered ID must
    // not fail the push.
    const quorix::extension_bytes app[2] = {{id(ID_APP_FRAME), frame_bytes, 5}, {id(ID_APP_PACKET), packet_bytes, 2}};
    quorix::push_options options;
    options.has_ts = true;
    options.ts = 90000;
    options.has_ntp = true;
    options.ntp = SAMPLING_NTP;
    options.extensions = app;
    options.extension_count = 2;
    const std::vector<uint8_t> frame = frame_of(c.fmt, c.frame_size, 9);
    // The H.265 frame is one NAL unit with no start code in front, so it is pushed with
    // RTP_NO_H26X_SCL.
    const int push_flags = c.fmt == RTP_FORMAT_H265 ? RTP_NO_H26X_SCL : RTP_NO_FLAGS;
    ASSERT_EQ(l.tx->push_frame(frame.data(), frame.size(), options, push_flags), RTP_OK);
    // Only the packet count of the first frame is kept. The second frame is the one examined,
    // since it alone can show that the transport-wide number continues across frames.
    const size_t first_frame_packets = l.drain().size();
    ASSERT_GT(first_frame_packets, 0u);
    options.ts += 3000;
    ASSERT_EQ(l.tx->push_frame(frame.data(), frame.size(), options, push_flags), RTP_OK);
    std::vector<std::vector<uint8_t>> got = l.drain();
    ASSERT_EQ(got.size(), first_frame_packets);

    size_t largest = 0;
    int twcc_prev = -1;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const wire_packet p = parse(got[i]);
        largest = std::max(largest, p.size);
        EXPECT_LE(p.size, MAX_DATAGRAM);
        const bool first = i == 0;
        // The marker sits in the header before the block as in the plain one.
        const bool last = i + 1 == got.size();
        // The marker is expected on the last packet, except for a generic frame that fits in one
        // packet, which goes out without it.
        EXPECT_EQ((got[i][1] & 0x80) != 0, last && (got.size() > 1 || c.fmt == RTP_FORMAT_H265));
        // Elements of every packet force a block everywhere, those of the first packet only there.
        // In the first_packet_only_h265 row, packet 0 has the X bit and the others must have a
        // plain header.
        const bool expect_block = c.twcc || c.abs_time || c.app_packet || (first && (c.ntp || c.app_frame));
        ASSERT_EQ(p.x, expect_block);
        if (!p.x)
            continue;
        // Fatal, because the `at()` lookups below rely on a fully parsed block.
        ASSERT_FALSE(p.malformed);
        EXPECT_EQ(p.profile, c.form == extension_form::one_byte ? 0xBEDE : 0x1000);
        EXPECT_EQ(p.elements.count(id(ID_TWCC)), c.twcc ? 1u : 0u);
        EXPECT_EQ(p.elements.count(id(ID_ABS)), c.abs_time ? 1u : 0u);
        EXPECT_EQ(p.elements.count(id(ID_NTP)), first && c.ntp ? 1u : 0u);
        EXPECT_EQ(p.elements.count(id(ID_APP_FRAME)), first && c.app_frame ? 1u : 0u);
        EXPECT_EQ(p.elements.count(id(ID_APP_PACKET)), c.app_packet ? 1u : 0u);
        if (c.twcc) {
            ASSERT_EQ(p.elements.at(id(ID_TWCC)).size(), 2u);
            // The first frame took numbers 0 .. n-1: the second one goes on from n.
            const int seq = be16(p.elements.at(id(ID_TWCC)));
            // If the first frame took 5 packets, they had numbers 0 to 4; this one must begin at 5
            // and then rise by one per packet.
            EXPECT_EQ(seq, twcc_prev < 0 ? static_cast<int>(first_frame_packets) : twcc_prev + 1);
            twcc_prev = seq;
        }
        if (c.abs_time) {
            // The value depends on the moment of sending, so only its three-byte length can be
            // checked.
            EXPECT_EQ(p.elements.at(id(ID_ABS)).size(), 3u);
        }
        if (first && c.ntp) {
            uint64_t v = 0;
            for (uint8_t b : p.elements.at(id(ID_NTP)))
                v = (v << 8) | b;
            EXPECT_EQ(v, SAMPLING_NTP);
        }
        if (first && c.app_frame) {
            EXPECT_EQ(p.elements.at(id(ID_APP_FRAME)), std::vector<uint8_t>(frame_bytes, frame_bytes + 5));
        }
        if (c.app_packet) {
            EXPECT_EQ(p.elements.at(id(ID_APP_PACKET)), std::vector<uint8_t>(packet_bytes, packet_bytes + 2));
        }
    }
    // Without registrations the packets fill the MTU as they always did.
    if (!any && got.size() > 1) {
        // Checks the opposite of the upper limit above: space for a block must not be reserved
        // when nothing is registered. A frame in one packet need not fill the MTU and is left out.
        EXPECT_EQ(largest, MAX_DATAGRAM);
    }
}

const extension_form ONE = extension_form::one_byte, TWO = extension_form::two_byte;
// Ports rise by two per row because each `link` takes a pair. The rows cover both forms,
// fragmented frames and one single packet, and elements of every packet as well as of the first
// alone.
INSTANTIATE_TEST_SUITE_P(
    streams, wire,
    ::testing::Values(
        wire_case{"none_generic", PORT_BASE, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, 5000, ONE, false, false, false,
                  false, false},
        wire_case{"none_h265", PORT_BASE + 2, RTP_FORMAT_H265, 0, 5000, ONE, false, false, false, false, false},
        wire_case{"twcc_generic", PORT_BASE + 4, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, 5000, ONE, true, false,
                  false, false, false},
        wire_case{"all_one_byte_generic", PORT_BASE + 6, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, 5000, ONE, true,
                  true, true, true, true},
        wire_case{"all_one_byte_h265", PORT_BASE + 8, RTP_FORMAT_H265, 0, 5000, ONE, true, true, true, true, true},
        wire_case{"all_two_byte_h265", PORT_BASE + 10, RTP_FORMAT_H265, 0, 5000, TWO, true, true, true, true, true},
        wire_case{"first_packet_only_h265", PORT_BASE + 12, RTP_FORMAT_H265, 0, 5000, ONE, false, false, true, true,
                  false},
        wire_case{"single_packet_generic", PORT_BASE + 14, RTP_FORMAT_GENERIC, 0, 100, TWO, true, false, true, false,
                  true}),
    [](const ::testing::TestParamInfo<wire_case> &i) { return std::string(i.param.name); });

// Without registrations a frame goes out as the fixed header and the frame, nothing between.
TEST(header_extensions, no_registration_keeps_the_wire_as_it_was)
{
    link l(PORT_BASE + 20, RTP_FORMAT_GENERIC);
    ASSERT_NE(l.tx, nullptr);
    const std::vector<uint8_t> frame = frame_of(RTP_FORMAT_GENERIC, 300, 1);
    ASSERT_EQ(l.tx->push_frame(frame.data(), frame.size(), 1234u, RTP_NO_FLAGS), RTP_OK);
    std::vector<std::vector<uint8_t>> got = l.drain();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t> &d = got[0];
    ASSERT_EQ(d.size(), 12 + frame.size());
    // 0x80 is version 2 with padding, extension and CSRC count all zero; an X bit would make it
    // 0x90.
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], 0x00);
    EXPECT_EQ(loopback::be32(d.data() + 4), 1234u);
    EXPECT_EQ(loopback::be32(d.data() + 8), l.tx->get_ssrc());
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.end()), frame);
}

// A nonzero `app_length` selects the overload for application elements, zero the one for built-in
// URIs.
struct registration_case {
    const char *name;
    unsigned id;
    std::string uri;
    extension_form form;
    size_t app_length; // 0: a built-in
    rtp_error_t expected;
};

TEST(header_extensions, registration_checks_ids_uris_and_lengths)
{
    // The rows sit on both sides of the limits. One-byte IDs end at 14, and the four length bits
    // reach 16 bytes, so 17 is refused. ID 0 is refused even in the two-byte form, as it marks
    // padding, while 255 and a 200-byte element fit that form.
    const registration_case cases[] = {
        {"one_byte_id_14", 14, TWCC, ONE, 0, RTP_OK},
        {"one_byte_id_15", 15, TWCC, ONE, 0, RTP_INVALID_VALUE},
        {"id_0", 0, TWCC, TWO, 0, RTP_INVALID_VALUE},
        {"two_byte_id_255", 255, NTP_64, TWO, 0, RTP_OK},
        {"unknown_builtin_uri", 3, "urn:example:nothing", ONE, 0, RTP_INVALID_VALUE},
        {"app_one_byte_17_bytes", 3, APP_URI, ONE, 17, RTP_INVALID_VALUE},
        {"app_two_byte_200_bytes", 200, APP_URI, TWO, 200, RTP_OK},
    };
    // Each case gets a new stream, so an earlier registration cannot cause a refusal as a
    // duplicate. Seven pairs take 32130 to 32143, below the ports of the next test.
    uint16_t port = PORT_BASE + 30;
    for (const registration_case &c : cases) {
        SCOPED_TRACE(c.name);
        link l(port, RTP_FORMAT_GENERIC);
        port = static_cast<uint16_t>(port + 2);
        ASSERT_NE(l.tx, nullptr);
        rtp_error_t r = c.app_length ? l.tx->register_extension(c.id, c.uri, c.app_length,
                                                                extension_placement::every_packet, c.form)
                                     : l.tx->register_extension(c.id, c.uri, c.form);
        EXPECT_EQ(r, c.expected);
    }
}

TEST(header_extensions, registration_is_refused_twice_and_after_the_first_push)
{
    link l(PORT_BASE + 50, RTP_FORMAT_GENERIC);
    ASSERT_NE(l.tx, nullptr);
    ASSERT_EQ(l.tx->register_extension(1, TWCC), RTP_OK);
    // The ID is taken here, the URI in the line after; either one alone is enough for a refusal.
    EXPECT_EQ(l.tx->register_extension(1, ABS_SEND_TIME), RTP_INVALID_VALUE);
    EXPECT_EQ(l.tx->register_extension(2, TWCC), RTP_INVALID_VALUE);
    const std::vector<uint8_t> frame(10, 1);
    ASSERT_EQ(l.tx->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS), RTP_OK);
    // ID and URI are both unused, so only the earlier push can be the reason for the refusal.
    EXPECT_EQ(l.tx->register_extension(2, ABS_SEND_TIME), RTP_INVALID_VALUE);
    // Bytes of the wrong length for a registered element refuse the push.
    link m(PORT_BASE + 52, RTP_FORMAT_GENERIC);
    ASSERT_EQ(m.tx->register_extension(2, APP_URI, 4, extension_placement::first_packet), RTP_OK);
    // Three bytes for an element registered with four. The length given at registration is exact,
    // not an upper limit.
    const quorix::extension_bytes wrong{2, frame.data(), 3};
    quorix::push_options options;
    options.extensions = &wrong;
    options.extension_count = 1;
    EXPECT_EQ(m.tx->push_frame(frame.data(), frame.size(), options, RTP_NO_FLAGS), RTP_INVALID_VALUE);
}

TEST(header_extensions, sdp_announces_the_extensions)
{
    link l(PORT_BASE + 60, RTP_FORMAT_H265);
    ASSERT_NE(l.tx, nullptr);
    std::string sdp;
    ASSERT_EQ(l.tx->write_sdp(sdp), RTP_OK);
    EXPECT_EQ(sdp.find("a=extmap"), std::string::npos);
    ASSERT_EQ(l.tx->register_extension(3, TWCC), RTP_OK);
    ASSERT_EQ(l.tx->write_sdp(sdp), RTP_OK);
    // The trailing line break in the search text proves that nothing follows the URI on the line.
    EXPECT_NE(sdp.find("a=extmap:3 " + TWCC + "\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("a=extmap-allow-mixed"), std::string::npos);
    // ID 20 and 40 bytes are both beyond the one-byte form. With this registration next to the
    // one-byte one, the stream must announce that it mixes forms.
    ASSERT_EQ(l.tx->register_extension(20, APP_URI, 40, extension_placement::first_packet, TWO), RTP_OK);
    ASSERT_EQ(l.tx->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find("a=extmap-allow-mixed\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=extmap:20 " + APP_URI + "\r\n"), std::string::npos);
}

// Both ends register the same extensions; frames arrive whole, in clear and under SRTP.
struct delivery_case {
    const char *name;
    uint16_t port;
    rtp_format_t fmt;
    int flags;
};

class delivery : public ::testing::TestWithParam<delivery_case> {};

// Used on both ends so that their IDs agree. ID 40 needs the two-byte form, the other three use
// the default. A failed assertion leaves only this helper, not the calling test.
void register_all(quorix::media_stream *s)
{
    ASSERT_EQ(s->register_extension(1, TWCC), RTP_OK);
    ASSERT_EQ(s->register_extension(2, ABS_SEND_TIME), RTP_OK);
    ASSERT_EQ(s->register_extension(3, NTP_64), RTP_OK);
    ASSERT_EQ(s->register_extension(40, APP_URI, 20, extension_placement::first_packet, TWO), RTP_OK);
}

// The first packet's registered elements come with the frame, in block order, whether it took one
// packet or several; the transport-wide number and abs-send-time stay with the library.
void expect_frame_elements(const rtp_frame &f, const uint8_t (&app_bytes)[20])
{
    // Four elements are registered but two are expected, since the number and the send time are
    // not passed on. The check is fatal because both entries are indexed below.
    ASSERT_EQ(f.ext_element_count, 2u);
    ASSERT_NE(f.ext_elements, nullptr);
    EXPECT_EQ(f.ext_elements[0].id, 3);
    ASSERT_EQ(f.ext_elements[0].len, 8);
    uint64_t ntp = 0;
    for (int i = 0; i < 8; ++i)
        ntp = ntp << 8 | f.ext_elements[0].data[i];
    EXPECT_EQ(ntp, SAMPLING_NTP);
    EXPECT_EQ(f.ext_elements[1].id, 40);
    ASSERT_EQ(f.ext_elements[1].len, 20);
    EXPECT_EQ(std::vector<uint8_t>(f.ext_elements[1].data, f.ext_elements[1].data + 20),
              std::vector<uint8_t>(app_bytes, app_bytes + 20));
}

TEST_P(delivery, frames_with_extensions_arrive_whole)
{
    const delivery_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // The two streams mirror each other's ports, ten apart, so rows two apart do not collide.
    quorix::media_stream *rx = s->create_stream(c.port, c.port + 10, c.fmt, RCE_RECEIVE_ONLY | c.flags);
    quorix::media_stream *tx = s->create_stream(c.port + 10, c.port, c.fmt, RCE_SEND_ONLY | c.flags);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    // Both ends get the same key and salt, and get them before the first frame is pushed.
    if (c.flags & RCE_SRTP) {
        std::vector<uint8_t> key(16, 0x42), salt(14, 0x24);
        ASSERT_EQ(tx->add_srtp_ctx(key.data(), salt.data()), RTP_OK);
        ASSERT_EQ(rx->add_srtp_ctx(key.data(), salt.data()), RTP_OK);
    }
    register_all(tx);
    register_all(rx);
    const uint8_t app_bytes[20] = {7, 7, 7};
    const quorix::extension_bytes app{40, app_bytes, sizeof(app_bytes)};
    // 100 bytes go in one packet, 4000 need several. The size also serves as timestamp and, cut to
    // a byte, as seed: 4000 becomes 160, so the two frames differ in content.
    for (size_t size : {100, 4000}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> frame = frame_of(c.fmt, size, static_cast<uint8_t>(size));
        quorix::push_options options;
        options.has_ts = true;
        options.ts = static_cast<uint32_t>(size);
        options.has_ntp = true;
        options.ntp = SAMPLING_NTP;
        options.extensions = &app;
        options.extension_count = 1;
        ASSERT_EQ(tx->push_frame(frame.data(), frame.size(), options, RTP_NO_H26X_SCL), RTP_OK);
        rtp_frame *f = rx->pull_frame(3000);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> got(f->payload, f->payload + f->payload_len);
        std::vector<uint8_t> want = frame;
        // The receiver puts a four-byte start code in front of an H.265 unit, so a 4000-byte frame
        // comes back as 4004 bytes.
        if (c.fmt == RTP_FORMAT_H265)
            want.insert(want.begin(), {0, 0, 0, 1});
        EXPECT_EQ(got, want);
        expect_frame_elements(*f, app_bytes);
        // The pulled frame belongs to the test. The element pointers are read before this call.
        quorix::frame::dealloc_frame(f);
    }
    EXPECT_EQ(rx->get_malformed_extension_blocks(), 0u);
    ctx.destroy_session(s);
}

// The comma before the SRTP rows is inside the condition, so the list stays valid with and without
// __RTP_CRYPTO__.
INSTANTIATE_TEST_SUITE_P(
    streams, delivery,
    ::testing::Values(delivery_case{"generic", PORT_BASE + 70, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC},
                      delivery_case{"h265", PORT_BASE + 72, RTP_FORMAT_H265, 0}
#ifdef __RTP_CRYPTO__
                      ,
                      delivery_case{"h265_srtp", PORT_BASE + 74, RTP_FORMAT_H265,
                                    RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP},
                      delivery_case{"generic_srtp_gcm", PORT_BASE + 76, RTP_FORMAT_GENERIC,
                                    RCE_FRAGMENT_GENERIC | RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM}
#endif
                      ),
    [](const ::testing::TestParamInfo<delivery_case> &i) { return std::string(i.param.name); });

// A raw sender's packets: with a registered receiver a block whose element runs past it is counted
// and dropped, its packet delivered without it; one longer than its packet is counted and takes the
// packet with it; a sound block and an unregistered ID pass.
TEST(header_extensions, malformed_blocks_are_counted_and_dropped)
{
    const uint16_t port = PORT_BASE + 90;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = s->create_stream(port, port + 1, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->register_extension(1, TWCC), RTP_OK);
    loopback::udp raw;
    const std::vector<uint8_t> payload = {9, 8, 7, 6};
    // Builds a header-only packet with the marker, sets the X bit and appends block and payload,
    // which puts the block right at byte 12. Each sequence number gets its own timestamp, so every
    // packet is a frame of its own.
    auto with_block = [&](uint16_t seq, std::vector<uint8_t> block) {
        std::vector<uint8_t> p = loopback::rtp_packet(0x5eed, seq, 1000u * seq, {}, true);
        p[0] |= 0x10;
        p.insert(p.end(), block.begin(), block.end());
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    };
    struct row {
        const char *name;
        std::vector<uint8_t> block;
        // `sound` decides whether the malformed counter stays put and whether the frame keeps its
        // block; `delivered` whether a frame comes out at all.
        bool sound;
        bool delivered;
    };
    // In the first row 0x11 is ID 1 with two bytes, 0 and 5, then padding. 0x1F claims 16 bytes
    // where 3 are left, and the two-byte row claims 9 where 2 are left. 0x90 is ID 9 with one
    // byte.
    const row rows[] = {
        {"sound", {0xBE, 0xDE, 0, 1, 0x11, 0, 5, 0}, true, true},
        {"element_past_block", {0xBE, 0xDE, 0, 1, 0x1F, 0, 5, 0}, false, true},
        {"two_byte_length_past_block", {0x10, 0x00, 0, 1, 0x01, 9, 5, 0}, false, true},
        {"unregistered_id", {0xBE, 0xDE, 0, 1, 0x90, 5, 0, 0}, true, true},
        // Nine words promised, two follow: no payload can be found behind it.
        {"block_longer_than_packet", {0xBE, 0xDE, 0, 9, 0x11, 0, 5, 0}, false, false},
    };
    uint16_t seq = 1;
    uint64_t malformed = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(raw.send_to("127.0.0.1", port, with_block(seq++, r.block)));
        // When no frame should come, the whole wait is spent, so it is kept short. It also gives
        // the receiver time to count the block before the counter is read.
        rtp_frame *f = rx->pull_frame(r.delivered ? 2000 : 300);
        ASSERT_EQ(f != nullptr, r.delivered);
        if (f) {
            EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), payload);
            // The raw block stays on the frame even when its only ID is unregistered; a malformed
            // one is withheld although the payload arrives.
            EXPECT_EQ(f->ext != nullptr, r.sound);
            EXPECT_EQ(f->ext_element_count, 0u); // the transport-wide number is the library's
            quorix::frame::dealloc_frame(f);
        }
        // The counter runs over the life of the stream, so the expected value accumulates: 0, 1,
        // 2, 2, 3 over the five rows.
        malformed += r.sound ? 0 : 1;
        EXPECT_EQ(rx->get_malformed_extension_blocks(), malformed);
    }
    ctx.destroy_session(s);
}

} // namespace
