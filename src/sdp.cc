// SPDX-License-Identifier: BSD-2-Clause
#include "sdp.hh"

#include "debug.hh"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace quorix {
namespace sdp {
namespace {

// Encoding names of RFC 3551 section 4.5/5 tables (the static payload types), RFC 6184 (H.264),
// RFC 7798 (H.265), RFC 9328 (H.266), RFC 7587 (Opus); V3C atlas data has no registered name, "v3c"
// is the one of its RTP payload format draft.
struct encoding {
    rtp_format_t format;
    const char *media;
    const char *name;
    unsigned channels; // 0: not written
};

// Several formats share a name, such as the four DVI4 entries: only the clock rate in the rtpmap
// line tells those apart, and it comes from the description, not from this table.
const encoding ENCODINGS[] = {
    {RTP_FORMAT_PCMU, "audio", "PCMU", 0},       {RTP_FORMAT_GSM, "audio", "GSM", 0},
    {RTP_FORMAT_G723, "audio", "G723", 0},       {RTP_FORMAT_DVI4_32, "audio", "DVI4", 0},
    {RTP_FORMAT_DVI4_64, "audio", "DVI4", 0},    {RTP_FORMAT_LPC, "audio", "LPC", 0},
    {RTP_FORMAT_PCMA, "audio", "PCMA", 0},       {RTP_FORMAT_G722, "audio", "G722", 0},
    {RTP_FORMAT_L16_STEREO, "audio", "L16", 2},  {RTP_FORMAT_L16_MONO, "audio", "L16", 0},
    {RTP_FORMAT_G728, "audio", "G728", 0},       {RTP_FORMAT_DVI4_441, "audio", "DVI4", 0},
    {RTP_FORMAT_DVI4_882, "audio", "DVI4", 0},   {RTP_FORMAT_G729, "audio", "G729", 0},
    {RTP_FORMAT_G726_40, "audio", "G726-40", 0}, {RTP_FORMAT_G726_32, "audio", "G726-32", 0},
    {RTP_FORMAT_G726_24, "audio", "G726-24", 0}, {RTP_FORMAT_G726_16, "audio", "G726-16", 0},
    {RTP_FORMAT_G729D, "audio", "G729D", 0},     {RTP_FORMAT_G729E, "audio", "G729E", 0},
    {RTP_FORMAT_GSM_EFR, "audio", "GSM-EFR", 0}, {RTP_FORMAT_L8, "audio", "L8", 0},
    {RTP_FORMAT_VDVI, "audio", "VDVI", 0},       {RTP_FORMAT_OPUS, "audio", "opus", 2},
    {RTP_FORMAT_H264, "video", "H264", 0},       {RTP_FORMAT_H265, "video", "H265", 0},
    {RTP_FORMAT_H266, "video", "H266", 0},       {RTP_FORMAT_ATLAS, "video", "v3c", 0},
};

// Returns a pointer into the static table, or null for a format it does not list, which write()
// turns into RTP_INVALID_VALUE.
const encoding *find_encoding(rtp_format_t format)
{
    for (const auto &e : ENCODINGS)
        if (e.format == format)
            return &e;
    return nullptr;
}

// "IN IP4 192.0.2.1", with the TTL of 1 that RFC 8866 section 5.7 requires for IPv4 multicast (the
// kernel's default TTL, which the library does not change).
bool connection_address(const std::string &address, std::string &out)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        out = "IN IP4 " + address + (IN_MULTICAST(ntohl(v4.s_addr)) ? "/1" : "");
        return true;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        out = "IN IP6 " + address;
        return true;
    }
    // Host names end up here too, since inet_pton parses numeric addresses only; out is then left
    // untouched.
    return false;
}

// RFC 4588 section 8.1 (RTX at the media's clock rate, apt= naming the media payload type) and
// RFC 4585 section 4.2 (the feedback the stream answers).
std::string feedback_lines(const description &d)
{
    // Large enough for each text formatted below: the longest, the RTX pair with three-digit
    // payload types and a ten-digit clock rate, takes 49 characters.
    char line[128];
    std::string s;
    unsigned pt = d.payload_type;
    // With RTX type 97, media type 96 and a 90000 Hz clock this gives "a=rtpmap:97 rtx/90000" and
    // "a=fmtp:97 apt=96".
    if (d.rtx_payload_type) {
        std::snprintf(line, sizeof(line), "a=rtpmap:%u rtx/%u\r\na=fmtp:%u apt=%u\r\n",
                      static_cast<unsigned>(d.rtx_payload_type), d.clock_rate,
                      static_cast<unsigned>(d.rtx_payload_type), pt);
        s += line;
    }
    if (d.feedback) {
        std::snprintf(line, sizeof(line), "a=rtcp-fb:%u nack\r\na=rtcp-fb:%u nack pli\r\n", pt, pt);
        s += line;
    }
    if (d.transport_fb == description::transport_feedback::twcc) {
        std::snprintf(line, sizeof(line), "a=rtcp-fb:%u transport-cc\r\n", pt);
        s += line;
    } else if (d.transport_fb == description::transport_feedback::ccfb) {
        // The asterisk applies the line to all payload types of the media section, so no number is
        // formatted in.
        s += "a=rtcp-fb:* ack ccfb\r\n"; // RFC 8888 section 6
    }
    return s;
}

} // namespace

std::string base64(const uint8_t *data, size_t len)
{
    // Five lines; the build without crypto has no library that offers it.
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of three bytes yields four characters: 30 bytes need 40, and 31 need 44.
    out.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        // Packs up to three bytes into the upper end of a 24-bit value; missing ones stay zero.
        // The single byte 0x4D gives 0x4D0000, whose first two 6-bit groups are 19 and 16, so the
        // result is "TQ==".
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len)
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len)
            v |= data[i + 2];
        out += ALPHABET[(v >> 18) & 0x3F];
        out += ALPHABET[(v >> 12) & 0x3F];
        out += i + 1 < len ? ALPHABET[(v >> 6) & 0x3F] : '=';
        out += i + 2 < len ? ALPHABET[v & 0x3F] : '=';
    }
    return out;
}

// Checks the description first, then builds the text in a local string and assigns it to out at
// the very end, so a refused description leaves out unchanged. Line order matters: what follows
// the m= line belongs to that media section, while the lines before it describe the session.
rtp_error_t write(const description &d, std::string &out)
{
    const encoding *enc = find_encoding(d.format);
    std::string connection, origin;
    if (!enc) {
        LOG_ERROR("Invalid argument format: %d has no SDP encoding name", static_cast<int>(d.format));
        return RTP_INVALID_VALUE;
    }
    if (!connection_address(d.address, connection) || d.port == 0) {
        LOG_ERROR("Invalid argument address: \"%s\" port %u (a numeric address and a port are needed)",
                  d.address.c_str(), static_cast<unsigned>(d.port));
        return RTP_INVALID_VALUE;
    }
    // The result also goes through connection_address, so a multicast address used as fallback
    // arrives with "/1", which is cut off below.
    if (!connection_address(d.origin.empty() ? d.address : d.origin, origin)) {
        LOG_ERROR("Invalid argument origin: \"%s\" is not a numeric address", d.origin.c_str());
        return RTP_INVALID_VALUE;
    }
    // The origin carries no TTL.
    origin = origin.substr(0, origin.find('/'));

    char line[256];
    std::string s = "v=0\r\n";
    std::snprintf(line, sizeof(line), "o=- %u 0 %s\r\n", d.session_id, origin.c_str());
    s += line;
    s += "s=quorix\r\nc=" + connection + "\r\nt=0 0\r\n";
    // Either kind of feedback needs the AVPF profile, as plain AVP does not define rtcp-fb lines.
    // An SRTP stream with transport-wide feedback alone thus gets RTP/SAVPF.
    const bool avpf = d.feedback || d.transport_fb != description::transport_feedback::none;
    const char *profile = avpf ? (d.srtp ? "RTP/SAVPF" : "RTP/AVPF") : (d.srtp ? "RTP/SAVP" : "RTP/AVP");
    // Both formats take the same arguments in the same order; without RTX the last one is surplus,
    // which printf functions ignore. With RTX the line reads like "m=video 5004 RTP/AVPF 96 97".
    std::snprintf(line, sizeof(line), d.rtx_payload_type ? "m=%s %u %s %u %u\r\n" : "m=%s %u %s %u\r\n", enc->media,
                  static_cast<unsigned>(d.port), profile, static_cast<unsigned>(d.payload_type),
                  static_cast<unsigned>(d.rtx_payload_type));
    s += line;
    // The channel count is the surplus argument here when it is 0. Opus at 48000 Hz on type 111
    // gives "a=rtpmap:111 opus/48000/2".
    std::snprintf(line, sizeof(line), enc->channels ? "a=rtpmap:%u %s/%u/%u\r\n" : "a=rtpmap:%u %s/%u\r\n",
                  static_cast<unsigned>(d.payload_type), enc->name, d.clock_rate, enc->channels);
    s += line;
    // Single NAL units, STAP-A and FU-A (RFC 6184 section 6.3); without it a receiver assumes mode 0.
    if (d.format == RTP_FORMAT_H264) {
        std::snprintf(line, sizeof(line), "a=fmtp:%u packetization-mode=1\r\n", static_cast<unsigned>(d.payload_type));
        s += line;
    }
    s += feedback_lines(d);
    // Appended as it stands, so it must bring its own line endings or the next attribute would run
    // into it.
    s += d.extmap;
    // Multiplexing wins over a separate RTCP port: with both flags set only a=rtcp-mux is written.
    // Otherwise RTCP is announced one port above the media, 5005 for 5004.
    if (d.rtcp_mux) {
        s += "a=rtcp-mux\r\n";
    } else if (d.rtcp) {
        std::snprintf(line, sizeof(line), "a=rtcp:%u\r\n", static_cast<unsigned>(d.port) + 1);
        s += line;
    }
    // Needs key, length and suite together; if one is absent the line is left out without an
    // error. When written, the description contains the master key itself, merely base64-encoded,
    // so it must be handled as a secret.
    if (d.key_and_salt && d.key_and_salt_len && d.crypto_suite)
        s += std::string("a=crypto:1 ") + d.crypto_suite + " inline:" + base64(d.key_and_salt, d.key_and_salt_len) +
             "\r\n";
    out = s;
    return RTP_OK;
}

} // namespace sdp
} // namespace quorix
