// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Session descriptions (RFC 8866) of one RTP stream, for receivers that are configured by SDP
// (ffmpeg -i x.sdp, GStreamer's sdpdemux, VLC).

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorix {
namespace sdp {

struct description {
    rtp_format_t format = RTP_FORMAT_GENERIC;
    uint8_t payload_type = 0;
    uint32_t clock_rate = 0;
    std::string address; // where the media goes (c= line)
    uint16_t port = 0;   // m= line
    std::string origin;  // o= line address; the c= address when empty
    uint32_t session_id = 0;
    bool rtcp = false;
    bool rtcp_mux = false;
    bool srtp = false; // RTP/SAVP instead of RTP/AVP
    // RFC 4585 feedback (RCE_NACK): the AVPF profile and rtcp-fb lines for NACK and PLI.
    bool feedback = false;
    // Transport-wide feedback (RCE_TRANSPORT_CC): the AVPF profile and "a=rtcp-fb:<pt> transport-cc",
    // or RFC 8888's "a=rtcp-fb:* ack ccfb".
    enum class transport_feedback : uint8_t { none, twcc, ccfb } transport_fb = transport_feedback::none;
    // RFC 4588 RTX payload type (RCC_RTX_PAYLOAD_TYPE), 0 for none: listed in the m= line with its
    // rtpmap and the apt= of the media payload type.
    uint8_t rtx_payload_type = 0;
    // The a=extmap lines (RFC 8285) of the stream's header extensions, CRLF-ended; empty for none.
    std::string extmap;
    // An a=crypto line (RFC 4568) only when the key is given: master key and salt, concatenated.
    const uint8_t *key_and_salt = nullptr;
    size_t key_and_salt_len = 0;
    const char *crypto_suite = nullptr;
};

// RTP_INVALID_VALUE for an address that is not numeric, port 0 or a format without an encoding name.
rtp_error_t write(const description &d, std::string &out);

// RFC 4648 base64 with padding.
std::string base64(const uint8_t *data, size_t len);

} // namespace sdp
} // namespace quorix
