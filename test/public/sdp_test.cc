// SPDX-License-Identifier: BSD-2-Clause
// media_stream::write_sdp: what a receiver needs to receive the stream, never its keys unless asked.
// UDP ports 27600-27627 and 25000-25003.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Opens streams on loopback addresses and compares the text from write_sdp with what a receiver
// has to be told: addresses, ports, payload types, feedback and, on request, keys. The tests open
// their streams through create, which makes the session on its first call and keeps it for the
// rest of the test; TearDown then destroys the session and its streams. Where a setting can change
// on a live stream, the test calls configure_ctx and describes the same stream again. SRTP tests
// must install keys with add_srtp_ctx before a description can succeed.
class stream_sdp : public testing::Test {
protected:
    void SetUp() override { quorix::set_log_level(quorix::log_level::warning); }
    void TearDown() override
    {
        // A test that skips before calling create has no session, hence the check.
        if (session_)
            ctx_.destroy_session(session_);
    }

    // Gives null if either the session or the stream cannot be made, so callers assert on the
    // result before using it. The stream belongs to the session, and tests never destroy it
    // themselves.
    quorix::media_stream *create(const std::string &remote, const std::string &local, uint16_t src, uint16_t dst,
                                 rtp_format_t fmt, int flags)
    {
        // The addresses count only on the first call of a test. Later calls, as in the AES-GCM
        // loop, add a stream to the same session whatever addresses they pass.
        if (!session_)
            session_ = ctx_.create_session(remote, local);
        return session_ ? session_->create_stream(src, dst, fmt, flags) : nullptr;
    }

    quorix::context ctx_;
    // Null until create succeeds. It is released through ctx_, which is still alive because
    // TearDown runs before the fixture's members are destroyed.
    quorix::session *session_ = nullptr;
};

// Drops each carriage return so that expected text can be written with plain newlines. The result
// no longer shows whether a line ended in CRLF, so tests that care about the line ending search
// the raw text instead.
std::string lines_of(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out += c;
    return out;
}

} // namespace

TEST_F(stream_sdp, sending_stream_describes_its_destination)
{
    quorix::media_stream *m = create("127.0.0.1", "127.0.0.1", 27600, 27602, RTP_FORMAT_H264, RCE_RTCP);
    ASSERT_NE(m, nullptr);
    std::string sdp;
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The whole text is compared, so an added, missing or reordered line fails. The SSRC is read
    // from the stream because it is not fixed by the test. The media port is the destination,
    // 27602, not the source 27600, and RTCP is announced one above it, 27603.
    EXPECT_EQ(lines_of(sdp), "v=0\n"
                             "o=- " +
                                 std::to_string(m->get_ssrc()) +
                                 " 0 IN IP4 127.0.0.1\n"
                                 "s=quorix\n"
                                 "c=IN IP4 127.0.0.1\n"
                                 "t=0 0\n"
                                 "m=video 27602 RTP/AVP 106\n"
                                 "a=rtpmap:106 H264/90000\n"
                                 "a=fmtp:106 packetization-mode=1\n"
                                 "a=rtcp:27603\n");

    // The configuration of the moment is what is described.
    ASSERT_EQ(m->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 96), RTP_OK);
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The new number has to appear both in the media line and in the rtpmap line, or a receiver
    // could not match the two. Searching the raw text also checks the CRLF endings.
    EXPECT_NE(sdp.find("m=video 27602 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"), std::string::npos) << sdp;
}

// Feedback and RTX as the GStreamer and browser receivers read them (RFC 4585, RFC 4588).
TEST_F(stream_sdp, nack_and_rtx_are_described)
{
    // RCE_NACK is what moves the profile from RTP/AVP to RTP/AVPF and brings the rtcp-fb lines.
    quorix::media_stream *m = create("127.0.0.1", "127.0.0.1", 25000, 25002, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 97), RTP_OK);
    std::string sdp;
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // One search string covers the whole block, so the lines must follow each other in this order.
    // Payload type 97 is listed after 107, and apt=107 tells the receiver which media the
    // retransmissions belong to. Feedback is attached to 107 alone.
    EXPECT_NE(lines_of(sdp).find("m=video 25002 RTP/AVPF 107 97\n"
                                 "a=rtpmap:107 H265/90000\n"
                                 "a=rtpmap:97 rtx/90000\n"
                                 "a=fmtp:97 apt=107\n"
                                 "a=rtcp-fb:107 nack\n"
                                 "a=rtcp-fb:107 nack pli\n"
                                 "a=rtcp:25003\n"),
              std::string::npos)
        << sdp;

    // RTX off again: plain retransmission needs no payload type of its own.
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 0), RTP_OK);
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // Searching for the bare word covers the rtpmap line, and the media line below ends right
    // after 107, so 97 must be gone from the list as well. The profile stays AVPF because NACK is
    // still on.
    EXPECT_EQ(sdp.find("rtx"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=video 25002 RTP/AVPF 107\r\n"), std::string::npos) << sdp;
}

// Transport-wide feedback as GStreamer and browsers read it, with the extension it relies on.
TEST_F(stream_sdp, transport_wide_feedback_is_described)
{
    quorix::media_stream *m =
        create("127.0.0.1", "127.0.0.1", 27622, 27624, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK | RCE_TRANSPORT_CC);
    ASSERT_NE(m, nullptr);
    std::string sdp;
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The transport-cc line comes on top of the two NACK lines, and the extmap line must follow
    // it, since a receiver can only report on packets whose extension id, here 5, it knows.
    EXPECT_NE(
        lines_of(sdp).find("m=video 27624 RTP/AVPF 107\n"
                           "a=rtpmap:107 H265/90000\n"
                           "a=rtcp-fb:107 nack\n"
                           "a=rtcp-fb:107 nack pli\n"
                           "a=rtcp-fb:107 transport-cc\n"
                           "a=extmap:5 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"),
        std::string::npos)
        << sdp;
    ASSERT_EQ(m->configure_ctx(RCC_TRANSPORT_CC_RFC8888, 1), RTP_OK);
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The RFC 8888 format replaces the transport-wide one on the same stream. It is announced for
    // all payload types with an asterisk instead of for 107.
    EXPECT_NE(sdp.find("a=rtcp-fb:* ack ccfb\r\n"), std::string::npos) << sdp;
    // This matches the feedback line only: the extension's URI spells it transport-wide-cc, which
    // does not contain this text.
    EXPECT_EQ(sdp.find("transport-cc"), std::string::npos) << sdp;
}

TEST_F(stream_sdp, receive_only_stream_describes_its_local_port)
{
    // With no remote address and destination port 0, the description can only come from the local
    // side: address ::1, hence IP6, and port 27604.
    quorix::media_stream *m = create("", "::1", 27604, 0, RTP_FORMAT_H265, RCE_RECEIVE_ONLY | RCE_RTCP | RCE_RTCP_MUX);
    ASSERT_NE(m, nullptr);
    std::string sdp;
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    EXPECT_NE(sdp.find("c=IN IP6 ::1\r\n"), std::string::npos) << sdp;
    // With multiplexing, a=rtcp-mux stands directly after the rtpmap line, where a separate RTCP
    // port would otherwise be announced.
    EXPECT_NE(sdp.find("m=video 27604 RTP/AVP 107\r\na=rtpmap:107 H265/90000\r\na=rtcp-mux\r\n"), std::string::npos)
        << sdp;
}

TEST_F(stream_sdp, crypto_line_only_on_request)
{
    quorix::media_stream *m = create("127.0.0.1", "127.0.0.1", 27606, 27608, RTP_FORMAT_H265, RCE_NO_FLAGS);
    ASSERT_NE(m, nullptr);
    // A marker value: a refused call must leave the caller's string as it was, not emptied or half
    // written.
    std::string sdp = "untouched";
    EXPECT_EQ(m->write_sdp(sdp, quorix::sdp_keys::include_crypto_line), RTP_NOT_SUPPORTED);
    EXPECT_EQ(sdp, "untouched");
    // The same stream can be described without keys, so the refusal above comes from the request
    // and not from the stream.
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    EXPECT_EQ(sdp.find("a=crypto"), std::string::npos);
}

// A stream with RFC 3711's parameters and application keys: the crypto line carries key and salt, and
// only when asked for. UDP ports 27610-27613.
TEST_F(stream_sdp, crypto_line_holds_the_master_key)
{
    if (!ctx_.crypto_enabled())
        GTEST_SKIP() << "built without crypto";
    // RCE_SRTP_AUTH_KEY_160 is what makes this a standard suite. The same flags without it are
    // refused a crypto line in crypto_line_refused_for_non_standard_srtp.
    const int standard = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160;
    quorix::media_stream *m = create("127.0.0.1", "127.0.0.1", 27610, 27612, RTP_FORMAT_H265, standard);
    ASSERT_NE(m, nullptr);
    std::string sdp;
    // Even a description without keys is refused until add_srtp_ctx has run.
    EXPECT_EQ(m->write_sdp(sdp), RTP_NOT_INITIALIZED) << "the stream starts with its keys";

    // RFC 4568 section 6.1's example: 16 bytes of key, 14 of salt.
    const std::string key_and_salt = "YS___semctl () {\t220;}\n}\nunles";
    // The 30 characters split into 16 for the key and 14 for the salt. The crypto line joins them
    // again, and 30 bytes make exactly 40 base64 characters with no padding.
    std::vector<uint8_t> key(key_and_salt.begin(), key_and_salt.begin() + 16);
    std::vector<uint8_t> salt(key_and_salt.begin() + 16, key_and_salt.end());
    ASSERT_EQ(m->add_srtp_ctx(key.data(), salt.data()), RTP_OK);

    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The secure profile is announced even when the keys are withheld, so the receiver knows that
    // it needs them.
    EXPECT_NE(sdp.find("m=video 27612 RTP/SAVP 107\r\n"), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("a=crypto"), std::string::npos) << sdp;
    // Looks for the encoded key itself too, in case it turned up under some other attribute.
    EXPECT_EQ(sdp.find("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"), std::string::npos);

    ASSERT_EQ(m->write_sdp(sdp, quorix::sdp_keys::include_crypto_line), RTP_OK);
    EXPECT_NE(sdp.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"),
              std::string::npos)
        << sdp;
}

// AES-GCM streams (RFC 7714 section 14.2): key and 12-byte salt in the line. UDP ports 27620-27627.
TEST_F(stream_sdp, crypto_line_names_the_aes_gcm_suite)
{
    if (!ctx_.crypto_enabled())
        GTEST_SKIP() << "built without crypto";
    // Each row gives the extra flags, the key length and the full line expected. Without a key
    // size flag the key has 16 bytes.
    const struct {
        int flags;
        size_t key_size;
        const char *line;
    } cases[] = {
        {0, 16, "a=crypto:1 AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw==\r\n"},
        {RCE_SRTP_KEYSIZE_256, 32,
         "a=crypto:1 AEAD_AES_256_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=\r\n"},
    };
    // The loop's streams live side by side until TearDown, so each needs its own ports: 27620 to
    // 27622 first, then 27624 to 27626.
    uint16_t port = 27620;
    for (const auto &c : cases) {
        quorix::media_stream *m =
            create("127.0.0.1", "127.0.0.1", port, static_cast<uint16_t>(port + 2), RTP_FORMAT_H265,
                   RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM | c.flags);
        port = static_cast<uint16_t>(port + 4);
        ASSERT_NE(m, nullptr);
        // Key and salt share one buffer: 16 + 12 = 28 bytes for the first row, 32 + 12 = 44 for
        // the second.
        std::vector<uint8_t> key_and_salt(c.key_size + 12);
        // Counting bytes make each position distinct, so a swapped, shifted or shortened key or
        // salt changes the base64 text.
        for (size_t i = 0; i < key_and_salt.size(); ++i)
            key_and_salt[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(m->add_srtp_ctx(key_and_salt.data(), key_and_salt.data() + c.key_size), RTP_OK);
        std::string sdp;
        ASSERT_EQ(m->write_sdp(sdp, quorix::sdp_keys::include_crypto_line), RTP_OK);
        EXPECT_NE(sdp.find(c.line), std::string::npos) << sdp;
    }
}

// This library's own SRTP variant (128-bit authentication keys) is no standard suite.
TEST_F(stream_sdp, crypto_line_refused_for_non_standard_srtp)
{
    if (!ctx_.crypto_enabled())
        GTEST_SKIP() << "built without crypto";
    quorix::media_stream *m = create("127.0.0.1", "127.0.0.1", 27614, 27616, RTP_FORMAT_H265,
                                     RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP);
    ASSERT_NE(m, nullptr);
    // Valid keys are installed first, so the refusal can only be about the suite and not about a
    // stream still waiting for its keys.
    std::vector<uint8_t> key(16, 0x11), salt(14, 0x22);
    ASSERT_EQ(m->add_srtp_ctx(key.data(), salt.data()), RTP_OK);
    std::string sdp = "untouched";
    EXPECT_EQ(m->write_sdp(sdp, quorix::sdp_keys::include_crypto_line), RTP_NOT_SUPPORTED);
    EXPECT_EQ(sdp, "untouched");
}
