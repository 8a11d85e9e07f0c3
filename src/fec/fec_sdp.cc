// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_sdp.hh"

#include <cstdio>

namespace quorix {

namespace {

// Only the first m= line is extended, and it needs a CRLF both before and after it; otherwise sdp
// stays unchanged.
void add_to_m_line(std::string &sdp, unsigned pt)
{
    const size_t m = sdp.find("\r\nm=");
    if (m == std::string::npos)
        return;
    // Starting at m + 2 skips the CRLF in front of m=, which would otherwise match and put the
    // payload type ahead of the line.
    const size_t end = sdp.find("\r\n", m + 2);
    if (end != std::string::npos)
        sdp.insert(end, " " + std::to_string(pt));
}

std::string parity_section(const char *proto, uint16_t port, unsigned pt, const fec_sdp &f, int mid)
{
    char line[160];
    std::snprintf(line, sizeof(line),
                  "m=application %u %s %u\r\na=rtpmap:%u 2dparityfec/%u\r\na=fmtp:%u L=%zu;D=%zu\r\na=mid:%d\r\n",
                  static_cast<unsigned>(port), proto, pt, pt, f.clock_rate, pt, f.columns, f.rows, mid);
    return line;
}

} // namespace

void fec_sdp_append(const fec_sdp &f, std::string &sdp)
{
    char line[160];
    if (f.ulpfec_pt) {
        if (f.red_pt) {
            add_to_m_line(sdp, f.red_pt);
            // Media 96, RED 97 and ULPFEC 98 give a=fmtp:97 96/98.
            std::snprintf(line, sizeof(line), "a=rtpmap:%u red/%u\r\na=fmtp:%u %u/%u\r\n", unsigned{f.red_pt},
                          f.clock_rate, unsigned{f.red_pt}, unsigned{f.media_pt}, unsigned{f.ulpfec_pt});
            sdp += line;
        }
        add_to_m_line(sdp, f.ulpfec_pt);
        std::snprintf(line, sizeof(line), "a=rtpmap:%u ulpfec/%u\r\n", unsigned{f.ulpfec_pt}, f.clock_rate);
        sdp += line;
    }
    if (!f.columns || !f.rows)
        return;
    const size_t m = sdp.find("\r\nm=");
    if (m == std::string::npos)
        return;
    // Inserted just before m=, so the group stands at session level.
    sdp.insert(m + 2, "a=group:FEC 1 2 3\r\n");
    // Must precede the parity sections: appended after them, it would label the last of those
    // instead of the media.
    sdp += "a=mid:1\r\n";
    sdp += parity_section("RTP/AVP", static_cast<uint16_t>(f.port + 2), f.st2022_1_pt, f, 2);
    sdp += parity_section("RTP/AVP", static_cast<uint16_t>(f.port + 4), f.st2022_1_pt, f, 3);
}

} // namespace quorix
