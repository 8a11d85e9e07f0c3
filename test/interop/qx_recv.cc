// SPDX-License-Identifier: BSD-2-Clause
// Interop receiver: one receive-only quorix stream whose receive hook records every frame
// (one NAL unit each for the video formats) exactly as delivered.
//
//   qx_recv --format h264|h265|h266|atlas|generic|vp8|vp9|av1|opus --addr ADDR --port PORT --out FILE
//           [--idle-ms N] [--max-ms N] [--mtu BYTES] [--ready FILE]
//           [--srtp PROFILE --srtp-key HEX] [--rtcp-peer PORT] [--nack 1] [--rtx PT]
//           [--dtls ROLE --dtls-peer FP --remote-port PORT]
//           [--access-units 1] [--playout-delay MS]
//           [--key RCC=VALUE]...
//
// --key sets a configuration key by its number (the FEC keys, for one); the FEC figures are then
// printed ("qx_recv: fec ...").
// --srtp unprotects (profiles in qx_srtp.hh). --rtcp-peer PORT runs RTCP toward that remote RTP
// port and counts the sender reports that reach the hook ("qx_recv: N sender reports").
// --nack 1 (with --rtcp-peer) asks for lost packets (RCE_NACK), --rtx PT takes the retransmissions
// as RTX packets of that payload type; the recovery figures are printed ("qx_recv: recovery ...").
// --dtls keys the stream by DTLS-SRTP (qx_dtls.hh) with the peer at --remote-port.
// --access-units 1 records one frame per access unit (RCE_H26X_ACCESS_UNITS), --playout-delay MS
// hands frames out in order behind that delay (RCC_PLAYOUT_DELAY).
// FILE given with --ready is created once the receive hook is installed (and the handshake started).
// FILE holds one record per delivered frame: a 4-byte big-endian length, then the payload.
// The program ends by itself: N ms after the last frame (--idle-ms, default 1500) or after
// --max-ms in total (default 20000), whichever comes first.

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/quorix.hh>
#include <quorix/rtcp.hh>
#include <quorix/session.hh>

#include "qx_dtls.hh"
#include "qx_srtp.hh"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct recorder {
    std::mutex lock;
    std::vector<uint8_t> records;
    size_t frames = 0;
    std::atomic<long long> last_ns{0};
};

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *rec = static_cast<recorder *>(arg);
    if (!frame)
        return;
    {
        std::lock_guard<std::mutex> g(rec->lock);
        uint32_t n = static_cast<uint32_t>(frame->payload_len);
        uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
        rec->records.insert(rec->records.end(), len, len + 4);
        if (n)
            rec->records.insert(rec->records.end(), frame->payload, frame->payload + n);
        ++rec->frames;
    }
    rec->last_ns = clock_type::now().time_since_epoch().count();
    quorix::frame::dealloc_frame(frame);
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "qx_recv: %s\n", why);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    std::string format, addr = "127.0.0.1", out, ready;
    std::string srtp, srtp_key;
    int port = 0, idle_ms = 1500, max_ms = 20000, mtu = 0, rtcp_peer = 0, rtx = 0;
    bool nack = false, access_units = false;
    int playout_delay = 0;
    qx_interop::dtls_options dtls;
    int remote_port = 0;
    std::vector<std::pair<int, long>> keys;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + a).c_str());
        std::string v = argv[++i];
        if (a == "--format")
            format = v;
        else if (a == "--addr")
            addr = v;
        else if (a == "--out")
            out = v;
        else if (a == "--ready")
            ready = v;
        else if (a == "--port")
            port = std::atoi(v.c_str());
        else if (a == "--idle-ms")
            idle_ms = std::atoi(v.c_str());
        else if (a == "--max-ms")
            max_ms = std::atoi(v.c_str());
        else if (a == "--mtu")
            mtu = std::atoi(v.c_str());
        else if (a == "--srtp")
            srtp = v;
        else if (a == "--srtp-key")
            srtp_key = v;
        else if (a == "--rtcp-peer")
            rtcp_peer = std::atoi(v.c_str());
        else if (a == "--nack")
            nack = v == "1";
        else if (a == "--access-units")
            access_units = v == "1";
        else if (a == "--playout-delay")
            playout_delay = std::atoi(v.c_str());
        else if (a == "--rtx")
            rtx = std::atoi(v.c_str());
        else if (a == "--remote-port")
            remote_port = std::atoi(v.c_str());
        else if (a == "--key" && v.find('=') != std::string::npos)
            keys.emplace_back(std::atoi(v.c_str()), std::atol(v.c_str() + v.find('=') + 1));
        else if (!dtls.take(a, v))
            usage(("unknown option " + a).c_str());
    }
    rtp_format_t fmt;
    int rce = RCE_RECEIVE_ONLY;
    if (format == "h264")
        fmt = RTP_FORMAT_H264;
    else if (format == "h265")
        fmt = RTP_FORMAT_H265;
    else if (format == "h266")
        fmt = RTP_FORMAT_H266;
    else if (format == "atlas")
        fmt = RTP_FORMAT_ATLAS;
    else if (format == "generic") {
        fmt = RTP_FORMAT_GENERIC;
        rce |= RCE_FRAGMENT_GENERIC;
    } else if (format == "vp8")
        fmt = RTP_FORMAT_VP8;
    else if (format == "vp9")
        fmt = RTP_FORMAT_VP9;
    else if (format == "av1")
        fmt = RTP_FORMAT_AV1;
    else if (format == "opus")
        fmt = RTP_FORMAT_OPUS;
    else
        usage("unknown --format");
    if (port <= 0 || out.empty())
        usage("--port and --out are required");
    std::vector<uint8_t> key, salt;
    if (!srtp.empty()) {
        int f = qx_interop::srtp_flags(srtp);
        if (f < 0 || !qx_interop::split_key(srtp_key, f, key, salt))
            usage("unknown --srtp profile or --srtp-key of the wrong length");
        rce |= f;
    }
    if (rtcp_peer)
        rce |= RCE_RTCP;
    if (access_units)
        rce |= RCE_H26X_ACCESS_UNITS;
    if (nack) {
        if (!rtcp_peer)
            usage("--nack needs --rtcp-peer");
        rce |= RCE_NACK;
    }

    if (dtls.on() && !remote_port)
        usage("--dtls needs --remote-port");
    rce = dtls.flags(rce);
    const int remote = rtcp_peer ? rtcp_peer : remote_port;

    recorder rec;
    quorix::context ctx;
    // RTCP needs the remote address too; a one-address session makes a receiver's address local.
    quorix::session *sess = remote ? ctx.create_session(addr, addr) : ctx.create_session(addr);
    if (!sess)
        usage("create_session failed");
    quorix::media_stream *st =
        remote ? sess->create_stream(static_cast<uint16_t>(port), static_cast<uint16_t>(remote), fmt, rce)
               : sess->create_stream(static_cast<uint16_t>(port), fmt, rce);
    if (!st) {
        std::fprintf(stderr, "qx_recv: create_stream failed (rtp_errno %d)\n", static_cast<int>(rtp_errno));
        ctx.destroy_session(sess);
        return 1;
    }
    if (!key.empty() && st->add_srtp_ctx(key.data(), salt.data()) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: add_srtp_ctx failed\n");
        return 1;
    }
    std::atomic<int> sender_reports{0};
    if (rtcp_peer &&
        st->get_rtcp()->install_sender_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_sender_report>)>(
            [&](std::unique_ptr<quorix::frame::rtcp_sender_report>) { ++sender_reports; })) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: install_sender_hook failed\n");
        return 1;
    }
    // Datagrams larger than the default path MTU need larger reception buffers.
    if (mtu && st->configure_ctx(RCC_MTU_SIZE, mtu) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: RCC_MTU_SIZE %d refused\n", mtu);
        return 1;
    }
    if (rtx && st->configure_ctx(RCC_RTX_PAYLOAD_TYPE, rtx) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: RCC_RTX_PAYLOAD_TYPE %d refused\n", rtx);
        return 1;
    }
    if (playout_delay && st->configure_ctx(RCC_PLAYOUT_DELAY, playout_delay) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: RCC_PLAYOUT_DELAY %d refused\n", playout_delay);
        return 1;
    }
    for (const auto &k : keys) {
        if (st->configure_ctx(k.first, k.second) != RTP_OK) {
            std::fprintf(stderr, "qx_recv: key %d = %ld refused\n", k.first, k.second);
            return 1;
        }
    }
    if (st->install_receive_hook(&rec, on_frame) != RTP_OK) {
        std::fprintf(stderr, "qx_recv: install_receive_hook failed\n");
        return 1;
    }
    // Frames completed before the hook was in place wait in the pull queue.
    while (quorix::frame::rtp_frame *early = st->pull_frame(0))
        on_frame(&rec, early);
    std::fprintf(stderr, "qx_recv: listening on %s port %d\n", addr.c_str(), port);
    if (dtls.on() && !dtls.start(st, "qx_recv"))
        return 1;
    if (!ready.empty()) {
        if (FILE *r = std::fopen(ready.c_str(), "w"))
            std::fclose(r);
    }
    if (dtls.on() && !dtls.finish(st, "qx_recv"))
        return 1;

    const auto start = clock_type::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = clock_type::now();
        long long last = rec.last_ns.load();
        if (last && now - clock_type::time_point(clock_type::duration(last)) > std::chrono::milliseconds(idle_ms))
            break;
        if (now - start > std::chrono::milliseconds(max_ms))
            break;
    }

    if (nack) {
        quorix::recovery_stats r = st->get_stats().recovery;
        std::fprintf(stderr, "qx_recv: recovery: %u NACKs sent, %u packets recovered, %u given up\n", r.nacks_sent,
                     r.packets_recovered, r.packets_given_up);
    }
    if (!keys.empty()) {
        quorix::fec_stats f = st->get_stats().fec;
        std::fprintf(stderr, "qx_recv: fec: %llu FEC packets, %llu rebuilt, %llu refused\n",
                     static_cast<unsigned long long>(f.fec_packets_received),
                     static_cast<unsigned long long>(f.packets_rebuilt),
                     static_cast<unsigned long long>(f.fec_packets_refused));
    }
    // Stop reception before reading the records, so the hook no longer runs.
    sess->destroy_stream(st);
    ctx.destroy_session(sess);

    FILE *f = std::fopen(out.c_str(), "wb");
    if (!f)
        usage("cannot write --out");
    std::fwrite(rec.records.data(), 1, rec.records.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "qx_recv: %zu frames delivered\n", rec.frames);
    if (rtcp_peer)
        std::fprintf(stderr, "qx_recv: %d sender reports\n", sender_reports.load());
    return 0;
}
