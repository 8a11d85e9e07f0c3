// SPDX-License-Identifier: BSD-2-Clause
// The session description of a stream with FEC: what a peer needs to take its RED, ULPFEC and
// ST 2022-1 packets apart. UDP ports 34120-34139.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct sdp_case {
    const char *name;
    std::vector<std::pair<int, ssize_t>> keys;
    const char *expected; // the description from its m= line on
};

class fec_sdp : public ::testing::TestWithParam<sdp_case> {};

TEST_P(fec_sdp, lists_the_fec_payload_types_and_their_lines)
{
    const sdp_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(34120, 34130, RTP_FORMAT_H265, 0);
    ASSERT_NE(m, nullptr);
    for (const auto &kv : c.keys)
        ASSERT_EQ(RTP_OK, m->configure_ctx(kv.first, kv.second));
    std::string sdp;
    ASSERT_EQ(RTP_OK, m->write_sdp(sdp));
    const size_t group = sdp.find("a=group:"), media = sdp.find("m=video");
    ASSERT_NE(media, std::string::npos);
    EXPECT_EQ((group == std::string::npos ? "" : sdp.substr(group, media - group)) + sdp.substr(media), c.expected);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(
    fec_sdp_test, fec_sdp,
    ::testing::Values(
        sdp_case{"none", {}, "m=video 34130 RTP/AVP 107\r\na=rtpmap:107 H265/90000\r\n"},
        sdp_case{"ulpfec",
                 {{RCC_ULPFEC_PAYLOAD_TYPE, 115}},
                 "m=video 34130 RTP/AVP 107 115\r\na=rtpmap:107 H265/90000\r\na=rtpmap:115 ulpfec/90000\r\n"},
        sdp_case{"ulpfec_in_red",
                 {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_RED_PAYLOAD_TYPE, 116}},
                 "m=video 34130 RTP/AVP 107 116 115\r\na=rtpmap:107 H265/90000\r\na=rtpmap:116 red/90000\r\n"
                 "a=fmtp:116 107/115\r\na=rtpmap:115 ulpfec/90000\r\n"},
        sdp_case{"st2022_1",
                 {{RCC_ST2022_1_COLUMNS, 10}, {RCC_ST2022_1_ROWS, 5}},
                 "a=group:FEC 1 2 3\r\nm=video 34130 RTP/AVP 107\r\na=rtpmap:107 H265/90000\r\na=mid:1\r\n"
                 "m=application 34132 RTP/AVP 96\r\na=rtpmap:96 2dparityfec/90000\r\na=fmtp:96 L=10;D=5\r\n"
                 "a=mid:2\r\nm=application 34134 RTP/AVP 96\r\na=rtpmap:96 2dparityfec/90000\r\n"
                 "a=fmtp:96 L=10;D=5\r\na=mid:3\r\n"}),
    [](const ::testing::TestParamInfo<sdp_case> &i) { return std::string(i.param.name); });

} // namespace
