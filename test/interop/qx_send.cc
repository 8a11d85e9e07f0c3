// SPDX-License-Identifier: BSD-2-Clause
// Interop sender: pushes a clip (or generated frames) through one quorix stream, one access
// unit per frame interval, so that an independent receiver can be judged on what it rebuilds.
//
//   qx_send --format h264|h265|h266|atlas|generic|vp8|vp9|av1|opus --addr ADDR --port PORT
//           [--src-port PORT] [--file CLIP] [--frames N] [--fps N] [--mtu BYTES] [--pt N]
//           [--srtp PROFILE --srtp-key HEX] [--rtcp 1] [--write-sdp PATH]
//           [--nack 1] [--rtx PT] [--linger-ms N] [--ext 1] [--dtls ROLE --dtls-peer FP]
//           [--key RCC=VALUE]...
//
// --key sets a configuration key by its number after the others (the FEC keys, for one).
// --ext 1 registers header extensions (transport-wide number ID 1, abs-send-time ID 2): every packet
// carries a block a receiver that does not know them must skip.
// With --write-sdp the stream writes its session description to PATH (with --srtp including the
// a=crypto line) and the program ends without sending: the receiver is then configured from what
// quorix says about the stream.
//
// --srtp protects the stream (profiles in qx_srtp.hh); --rtcp sends reports (needs --src-port).
// --dtls keys it by DTLS-SRTP (qx_dtls.hh, needs --src-port) before the first frame.
// --nack 1 answers NACKs (RCE_NACK, with RTCP), as RTX packets of payload type PT with --rtx; the
// stream then stays --linger-ms after the last frame for the late ones, and the recovery figures
// are printed ("qx_send: recovery ...").
// With --file the Annex-B clip is cut into access units (H.264, H.265); for VP8, VP9, AV1 and
// Opus it holds records of frames (a 4-byte big-endian length, then the frame), as qx_recv writes. Without it N frames
// are generated: H.266 access units of parameter sets and slices, V3C atlas units, or
// generic payloads (fragmented with RCE_FRAGMENT_GENERIC when larger than one packet).

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/quorix.hh>
#include <quorix/session.hh>

#include "qx_dtls.hh"
#include "qx_srtp.hh"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct options {
    std::string format;
    std::string addr = "127.0.0.1";
    std::string file;
    std::string sdp_path;
    int port = 0;
    int src_port = 0;
    int frames = 10;
    int fps = 25;
    int mtu = 0;
    int pt = 0;
    std::string srtp;
    std::string srtp_key;
    bool rtcp = false;
    bool batch = false; // RCE_SYSTEM_CALL_CLUSTERING, which sends with segmentation offload
    bool nack = false;
    int rtx = 0;
    int linger_ms = 0;
    bool ext = false;
    qx_interop::dtls_options dtls;
    std::vector<std::pair<int, long>> keys;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "qx_send: %s\n", why);
    std::exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + a).c_str());
        std::string v = argv[++i];
        if (a == "--format")
            o.format = v;
        else if (a == "--addr")
            o.addr = v;
        else if (a == "--file")
            o.file = v;
        else if (a == "--write-sdp")
            o.sdp_path = v;
        else if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--src-port")
            o.src_port = std::atoi(v.c_str());
        else if (a == "--frames")
            o.frames = std::atoi(v.c_str());
        else if (a == "--fps")
            o.fps = std::atoi(v.c_str());
        else if (a == "--mtu")
            o.mtu = std::atoi(v.c_str());
        else if (a == "--pt")
            o.pt = std::atoi(v.c_str());
        else if (a == "--srtp")
            o.srtp = v;
        else if (a == "--srtp-key")
            o.srtp_key = v;
        else if (a == "--rtcp")
            o.rtcp = v == "1";
        else if (a == "--ext")
            o.ext = v == "1";
        else if (a == "--batch")
            o.batch = v == "1";
        else if (a == "--nack")
            o.nack = v == "1";
        else if (a == "--rtx")
            o.rtx = std::atoi(v.c_str());
        else if (a == "--linger-ms")
            o.linger_ms = std::atoi(v.c_str());
        else if (a == "--key" && v.find('=') != std::string::npos)
            o.keys.emplace_back(std::atoi(v.c_str()), std::atol(v.c_str() + v.find('=') + 1));
        else if (!o.dtls.take(a, v))
            usage(("unknown option " + a).c_str());
    }
    if (o.port <= 0 || o.fps <= 0)
        usage("--port and a positive --fps are required");
    return o;
}

using bytes = std::vector<uint8_t>;

// One NAL unit of a byte stream: where its header starts and where the unit (with the
// start code of the next one excluded) ends.
struct nal_span {
    size_t begin;
    size_t end;
    size_t prefix; // start-code length in front of `begin`
};

std::vector<nal_span> split_nals(const bytes &d)
{
    std::vector<nal_span> out;
    size_t i = 0;
    while (i + 3 <= d.size()) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            size_t prefix = (i > 0 && d[i - 1] == 0) ? 4 : 3;
            if (!out.empty())
                out.back().end = i + 3 - prefix;
            out.push_back({i + 3, d.size(), prefix});
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

bool is_h264(const std::string &f)
{
    return f == "h264";
}

// Access-unit boundaries: a prefix non-VCL unit or the first slice of a picture opens a new
// access unit once the current one holds a picture.
std::vector<bytes> access_units(const bytes &d, bool h264)
{
    std::vector<bytes> aus;
    size_t au_begin = std::string::npos;
    bool has_vcl = false;
    for (const nal_span &n : split_nals(d)) {
        if (n.end <= n.begin)
            continue;
        unsigned type = h264 ? (d[n.begin] & 0x1F) : ((d[n.begin] >> 1) & 0x3F);
        bool vcl = h264 ? (type >= 1 && type <= 5) : (type < 32);
        bool prefix_type = h264 ? ((type >= 6 && type <= 11) || type == 13 || type == 14 || type == 15)
                                : ((type >= 32 && type <= 36) || type == 39 || (type >= 41 && type <= 44));
        size_t hdr = h264 ? 1 : 2;
        bool first_slice = vcl && n.end > n.begin + hdr && (d[n.begin + hdr] & 0x80);
        size_t unit_start = n.begin - n.prefix;
        if (au_begin == std::string::npos) {
            au_begin = unit_start;
        } else if (has_vcl && ((!vcl && prefix_type) || first_slice)) {
            aus.emplace_back(d.begin() + au_begin, d.begin() + unit_start);
            au_begin = unit_start;
            has_vcl = false;
        }
        has_vcl = has_vcl || vcl;
    }
    if (au_begin != std::string::npos)
        aus.emplace_back(d.begin() + au_begin, d.end());
    return aus;
}

rtp_format_t codec_format(const std::string &name)
{
    return name == "vp8"    ? RTP_FORMAT_VP8
           : name == "vp9"  ? RTP_FORMAT_VP9
           : name == "av1"  ? RTP_FORMAT_AV1
           : name == "opus" ? RTP_FORMAT_OPUS
                            : RTP_FORMAT_GENERIC;
}

std::vector<bytes> records(const bytes &d)
{
    std::vector<bytes> out;
    for (size_t at = 0; d.size() - at >= 4;) {
        const size_t n = static_cast<size_t>(d[at]) << 24 | static_cast<size_t>(d[at + 1]) << 16 |
                         static_cast<size_t>(d[at + 2]) << 8 | d[at + 3];
        at += 4;
        if (n > d.size() - at)
            break;
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return out;
}

// Filler bytes that never contain 0x00, so generated units hold no start-code emulation.
void fill(bytes &b, size_t n, uint32_t seed)
{
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>(1 + (seed >> 16) % 255));
    }
}

void append_unit(bytes &au, std::initializer_list<uint8_t> header, size_t body, uint32_t seed)
{
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), header);
    fill(au, body, seed);
}

// Generated frames. H.266 headers: byte 0 = F/reserved/layer id, byte 1 = type << 3 | tid+1.
std::vector<bytes> generated(const std::string &format, int frames)
{
    std::vector<bytes> out;
    for (int i = 0; i < frames; ++i) {
        bytes au;
        uint32_t seed = 0x1234u + static_cast<uint32_t>(i);
        if (format == "h266") {
            bool idr = (i % 5) == 0;
            if (idr) {
                append_unit(au, {0x00, 15 << 3 | 1}, 40, seed);      // SPS
                append_unit(au, {0x00, 16 << 3 | 1}, 12, seed + 1);  // PPS
                append_unit(au, {0x00, 7 << 3 | 1}, 5000, seed + 2); // IDR_W_RADL, fragmented
            } else {
                append_unit(au, {0x00, 0 << 3 | 1}, 2200, seed + 3); // TRAIL, fragmented
                append_unit(au, {0x00, 0 << 3 | 1}, 300, seed + 4);  // second slice, single
            }
        } else if (format == "atlas") {
            // One NAL unit per push, without start code: alternately fragmented and single.
            uint8_t h0 = static_cast<uint8_t>((i % 2) ? 0x40 : 0x02); // type 32 or 1
            au.push_back(h0);
            au.push_back(0x01);
            fill(au, (i % 2) ? 3000 : 400, seed);
        } else {
            fill(au, (i % 3) == 0 ? 4000 : 160 + 37 * static_cast<size_t>(i), seed);
        }
        out.push_back(std::move(au));
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);

    rtp_format_t fmt;
    int rce = RCE_SEND_ONLY;
    int push_flags = RTP_NO_FLAGS;
    if (o.format == "h264")
        fmt = RTP_FORMAT_H264;
    else if (o.format == "h265")
        fmt = RTP_FORMAT_H265;
    else if (o.format == "h266")
        fmt = RTP_FORMAT_H266;
    else if (o.format == "atlas")
        fmt = RTP_FORMAT_ATLAS;
    else if (o.format == "generic") {
        fmt = RTP_FORMAT_GENERIC;
        rce |= RCE_FRAGMENT_GENERIC;
    } else if (!(fmt = codec_format(o.format)))
        usage("unknown --format");

    std::vector<bytes> frames;
    if (!o.file.empty()) {
        if (fmt != RTP_FORMAT_H264 && fmt != RTP_FORMAT_H265 && !codec_format(o.format))
            usage("--file needs --format h264, h265, vp8, vp9, av1 or opus");
        std::ifstream in(o.file, std::ios::binary);
        if (!in)
            usage(("cannot read " + o.file).c_str());
        bytes clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        frames = codec_format(o.format) ? records(clip) : access_units(clip, is_h264(o.format));
    } else {
        frames = generated(o.format, o.frames);
    }
    if (frames.empty())
        usage("nothing to send");
    if (o.rtcp)
        rce |= RCE_RTCP;
    if (o.nack)
        rce |= RCE_RTCP | RCE_NACK;
    if (o.batch)
        rce |= RCE_SYSTEM_CALL_CLUSTERING;
    std::vector<uint8_t> key, salt;
    if (!o.srtp.empty()) {
        int f = qx_interop::srtp_flags(o.srtp);
        if (f < 0 || !qx_interop::split_key(o.srtp_key, f, key, salt))
            usage("unknown --srtp profile or --srtp-key of the wrong length");
        rce |= f;
    }

    if (o.dtls.on() && !o.src_port)
        usage("--dtls needs --src-port");
    rce = o.dtls.flags(rce);

    quorix::context ctx;
    quorix::session *sess = ctx.create_session(o.addr);
    if (!sess) {
        std::fprintf(stderr, "qx_send: create_session(%s) failed\n", o.addr.c_str());
        return 1;
    }
    quorix::media_stream *st =
        o.src_port ? sess->create_stream(static_cast<uint16_t>(o.src_port), static_cast<uint16_t>(o.port), fmt, rce)
                   : sess->create_stream(static_cast<uint16_t>(o.port), fmt, rce);
    if (!st) {
        std::fprintf(stderr, "qx_send: create_stream failed (rtp_errno %d)\n", static_cast<int>(rtp_errno));
        ctx.destroy_session(sess);
        return 1;
    }
    if (!key.empty() && st->add_srtp_ctx(key.data(), salt.data()) != RTP_OK) {
        std::fprintf(stderr, "qx_send: add_srtp_ctx failed\n");
        return 1;
    }
    if (o.mtu && st->configure_ctx(RCC_MTU_SIZE, o.mtu) != RTP_OK) {
        std::fprintf(stderr, "qx_send: RCC_MTU_SIZE %d refused\n", o.mtu);
        return 1;
    }
    if (o.ext && (st->register_extension(
                      1, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01") != RTP_OK ||
                  st->register_extension(2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time") != RTP_OK)) {
        std::fprintf(stderr, "qx_send: header extensions refused\n");
        return 1;
    }
    if (o.pt && st->configure_ctx(RCC_DYN_PAYLOAD_TYPE, o.pt) != RTP_OK) {
        std::fprintf(stderr, "qx_send: RCC_DYN_PAYLOAD_TYPE %d refused\n", o.pt);
        return 1;
    }
    if (o.rtx && st->configure_ctx(RCC_RTX_PAYLOAD_TYPE, o.rtx) != RTP_OK) {
        std::fprintf(stderr, "qx_send: RCC_RTX_PAYLOAD_TYPE %d refused\n", o.rtx);
        return 1;
    }
    for (const auto &k : o.keys) {
        if (st->configure_ctx(k.first, k.second) != RTP_OK) {
            std::fprintf(stderr, "qx_send: key %d = %ld refused\n", k.first, k.second);
            return 1;
        }
    }
    if (fmt == RTP_FORMAT_ATLAS)
        push_flags |= RTP_NO_H26X_SCL;
    if (!o.sdp_path.empty()) {
        std::string sdp;
        // With SRTP keys the description carries them: FFmpeg is keyed by its a=crypto line.
        rtp_error_t r =
            st->write_sdp(sdp, key.empty() ? quorix::sdp_keys::omit : quorix::sdp_keys::include_crypto_line);
        std::ofstream out(o.sdp_path, std::ios::binary | std::ios::trunc);
        out << sdp;
        ctx.destroy_session(sess);
        if (r != RTP_OK || !out) {
            std::fprintf(stderr, "qx_send: write_sdp failed: %s\n", quorix::error_string(r));
            return 1;
        }
        return 0;
    }

    if (o.dtls.on() && (!o.dtls.start(st, "qx_send") || !o.dtls.finish(st, "qx_send"))) {
        ctx.destroy_session(sess);
        return 1;
    }

    // Explicit timestamps in decode order, one clock step per access unit.
    const uint32_t step = (fmt == RTP_FORMAT_OPUS ? 48000u : 90000u) / static_cast<uint32_t>(o.fps);
    const uint32_t ts0 = 0x10000000u;
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * static_cast<long long>(i) / o.fps));
        rtp_error_t r =
            st->push_frame(frames[i].data(), frames[i].size(), ts0 + step * static_cast<uint32_t>(i), push_flags);
        if (r != RTP_OK) {
            std::fprintf(stderr, "qx_send: push_frame of frame %zu (%zu bytes) returned %d\n", i, frames[i].size(),
                         static_cast<int>(r));
            ++failures;
        }
    }
    std::fprintf(stderr, "qx_send: pushed %zu frames, %d failed\n", frames.size(), failures);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.linger_ms));
    if (o.nack) {
        quorix::recovery_stats r = st->get_stats().recovery;
        std::fprintf(stderr, "qx_send: recovery: %u NACKs received, %u packets retransmitted, %u refused\n",
                     r.nacks_received, r.packets_retransmitted, r.retransmissions_refused);
    }
    if (!o.keys.empty())
        std::fprintf(stderr, "qx_send: fec: %llu packets sent\n",
                     static_cast<unsigned long long>(st->get_stats().fec.fec_packets_sent));
    sess->destroy_stream(st);
    ctx.destroy_session(sess);
    return failures ? 1 : 0;
}
