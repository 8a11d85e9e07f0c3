// SPDX-License-Identifier: BSD-2-Clause
#include "sdp.hh"

#include <gtest/gtest.h>

#include <string>

namespace {

// Baseline that the tests alter field by field. Whatever is not set here, such as origin, srtp,
// rtcp and feedback, keeps its default, and the golden text depends on those defaults too.
quorix::sdp::description h265_to(const std::string &address, uint16_t port)
{
    quorix::sdp::description d;
    d.format = RTP_FORMAT_H265;
    d.payload_type = 107;
    d.clock_rate = 90000;
    d.address = address;
    d.port = port;
    // SDP prints the session id in decimal, so 0x12345678 appears as 305419896 in the expected o=
    // lines.
    d.session_id = 0x12345678;
    return d;
}

} // namespace

// Compares the whole text, so an extra line, a changed order or a line ending other than CRLF
// fails here. With origin unset, the o= line repeats the destination address.
TEST(sdp, h265_unicast_golden)
{
    std::string out;
    ASSERT_EQ(quorix::sdp::write(h265_to("127.0.0.1", 5004), out), RTP_OK);
    EXPECT_EQ(out, "v=0\r\n"
                   "o=- 305419896 0 IN IP4 127.0.0.1\r\n"
                   "s=quorix\r\n"
                   "c=IN IP4 127.0.0.1\r\n"
                   "t=0 0\r\n"
                   "m=video 5004 RTP/AVP 107\r\n"
                   "a=rtpmap:107 H265/90000\r\n");
}

// One line each that differs from the plain H.265 description.
TEST(sdp, lines_follow_the_stream)
{
    // Each change is applied to a fresh baseline, and line is a fragment looked up anywhere in the
    // output. A fragment that spans several lines also pins their order and that nothing stands
    // between them.
    struct {
        const char *name;
        void (*change)(quorix::sdp::description &);
        std::string line;
    } cases[] = {
        {"H.264 with its packetization mode",
         [](quorix::sdp::description &d) {
             d.format = RTP_FORMAT_H264;
             d.payload_type = 106;
         },
         "a=rtpmap:106 H264/90000\r\na=fmtp:106 packetization-mode=1\r\n"},
        {"configured payload type and clock rate",
         [](quorix::sdp::description &d) {
             // The payload type has to show up in both the m= and the rtpmap line, while the clock
             // rate appears in the rtpmap line alone.
             d.payload_type = 96;
             d.clock_rate = 45000;
         },
         "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H265/45000\r\n"},
        {"RTCP on port + 1", [](quorix::sdp::description &d) { d.rtcp = true; }, "a=rtcp:5005\r\n"},
        {"RTCP multiplexed",
         [](quorix::sdp::description &d) {
             d.rtcp = true;
             d.rtcp_mux = true;
         },
         "a=rtcp-mux\r\n"},
        {"IPv6", [](quorix::sdp::description &d) { d.address = "::1"; }, "c=IN IP6 ::1\r\n"},
        {"IPv4 multicast has a TTL", [](quorix::sdp::description &d) { d.address = "239.1.2.3"; },
         "c=IN IP4 239.1.2.3/1\r\n"},
        {"origin is the local address", [](quorix::sdp::description &d) { d.origin = "10.0.0.2"; },
         "o=- 305419896 0 IN IP4 10.0.0.2\r\n"},
        {"SRTP profile", [](quorix::sdp::description &d) { d.srtp = true; }, "m=video 5004 RTP/SAVP 107\r\n"},
        {"stereo audio names its channels",
         [](quorix::sdp::description &d) {
             // The case sets no channel count, yet /2 is expected, so it follows from the format.
             // The media type turns to audio as well.
             d.format = RTP_FORMAT_OPUS;
             d.payload_type = 105;
             d.clock_rate = 48000;
         },
         "m=audio 5004 RTP/AVP 105\r\na=rtpmap:105 opus/48000/2\r\n"},
        {"feedback: AVPF profile, NACK and PLI", [](quorix::sdp::description &d) { d.feedback = true; },
         "m=video 5004 RTP/AVPF 107\r\na=rtpmap:107 H265/90000\r\na=rtcp-fb:107 nack\r\na=rtcp-fb:107 nack pli\r\n"},
        {"feedback with SRTP",
         [](quorix::sdp::description &d) {
             d.feedback = true;
             d.srtp = true;
         },
         "m=video 5004 RTP/SAVPF 107\r\n"},
        {"RTX payload type listed and tied to the media one",
         [](quorix::sdp::description &d) {
             // Both payload types are listed on the m= line, the RTX rtpmap repeats the media
             // clock rate of 90000, and apt=107 points back to the media payload type.
             d.feedback = true;
             d.rtx_payload_type = 97;
         },
         "m=video 5004 RTP/AVPF 107 97\r\na=rtpmap:107 H265/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 "
         "apt=107\r\na=rtcp-fb:107 nack\r\n"},
        {"transport-wide feedback alone: AVPF, no NACK",
         [](quorix::sdp::description &d) { d.transport_fb = quorix::sdp::description::transport_feedback::twcc; },
         "m=video 5004 RTP/AVPF 107\r\na=rtpmap:107 H265/90000\r\na=rtcp-fb:107 transport-cc\r\n"},
        {"RFC 8888 feedback under SRTP",
         [](quorix::sdp::description &d) {
             // This feedback line uses * instead of a payload type, unlike the transport-cc and
             // nack lines.
             d.transport_fb = quorix::sdp::description::transport_feedback::ccfb;
             d.srtp = true;
         },
         "m=video 5004 RTP/SAVPF 107\r\na=rtpmap:107 H265/90000\r\na=rtcp-fb:* ack ccfb\r\n"},
        {"generic is PCMU",
         [](quorix::sdp::description &d) {
             d.format = RTP_FORMAT_GENERIC;
             d.payload_type = 0;
             d.clock_rate = 8000;
         },
         "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
    };
    for (auto &c : cases) {
        // Rebuilt for each case so that one change cannot leak into the next.
        quorix::sdp::description d = h265_to("127.0.0.1", 5004);
        c.change(d);
        std::string out;
        ASSERT_EQ(quorix::sdp::write(d, out), RTP_OK) << c.name;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ":\n" << out;
        // No case sets a key, so even the SRTP ones must not produce a crypto line.
        EXPECT_EQ(out.find("a=crypto"), std::string::npos) << c.name;
    }
}

// RFC 4568 section 6.1's example key: inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz
TEST(sdp, crypto_line_only_with_a_key)
{
    // 30 bytes are the 16-byte key and 14-byte salt of AES_CM_128. As 30 divides by 3, the base64
    // text has 40 characters and no padding.
    const std::string key_and_salt = "YS___semctl () {\t220;}\n}\nunles";
    ASSERT_EQ(key_and_salt.size(), 30u);
    quorix::sdp::description d = h265_to("127.0.0.1", 5004);
    d.srtp = true;
    d.crypto_suite = "AES_CM_128_HMAC_SHA1_80";
    std::string out;
    ASSERT_EQ(quorix::sdp::write(d, out), RTP_OK);
    EXPECT_EQ(out.find("a=crypto"), std::string::npos) << "a suite without a key writes nothing";

    // The description receives a pointer and a length, so the string must stay alive until write
    // has returned.
    d.key_and_salt = reinterpret_cast<const uint8_t *>(key_and_salt.data());
    d.key_and_salt_len = key_and_salt.size();
    ASSERT_EQ(quorix::sdp::write(d, out), RTP_OK);
    EXPECT_NE(out.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
              std::string::npos)
        << out;
}

TEST(sdp, base64_padding)
{
    const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    const char *expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"}; // RFC 4648 section 10
    // Lengths 0 to 6 meet each remainder of a division by 3 at least twice: 1 left over gives two
    // padding signs, 2 give one, 0 gives none. For n = 4, "foob" becomes Zm9vYg==.
    for (size_t n = 0; n <= sizeof(bytes); ++n)
        EXPECT_EQ(quorix::sdp::base64(bytes, n), expected[n]) << n;
}

// Each case spoils one field of a description that is otherwise accepted, so the refusal can only
// come from that field.
TEST(sdp, refuses_what_it_cannot_describe)
{
    struct {
        const char *name;
        void (*change)(quorix::sdp::description &);
    } cases[] = {
        {"host name", [](quorix::sdp::description &d) { d.address = "localhost"; }},
        {"no address", [](quorix::sdp::description &d) { d.address = ""; }},
        {"port 0", [](quorix::sdp::description &d) { d.port = 0; }},
        {"unknown format", [](quorix::sdp::description &d) { d.format = static_cast<rtp_format_t>(50); }},
        {"origin not numeric", [](quorix::sdp::description &d) { d.origin = "host.example"; }},
    };
    for (auto &c : cases) {
        quorix::sdp::description d = h265_to("127.0.0.1", 5004);
        c.change(d);
        // A preset text shows that a refusal leaves the caller's string alone instead of clearing
        // it or leaving half a description.
        std::string out = "untouched";
        EXPECT_EQ(quorix::sdp::write(d, out), RTP_INVALID_VALUE) << c.name;
        EXPECT_EQ(out, "untouched") << c.name;
    }
}
