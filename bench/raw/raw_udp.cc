// SPDX-License-Identifier: BSD-2-Clause
// raw_udp: the references the benchmark suite measures quorix against, written as plainly as the
// system calls allow, so a row's ratio shows what the library adds.
//
//   raw_udp send  --port P [--ports N] --frame BYTES (or --clip FILE) --rate PKT/S (0: unpaced) --seconds S
//                 [--gso 1] [--sleep 1]
//                 sendmmsg of RTP H.265 packets (single units, or fragmentation units of 1464-byte
//                 datagrams like quorix sends), frames round robin over N ports; --clip sends the NAL
//                 units of an H.265 byte stream in turn; --gso 1 hands each run of equal-size
//                 datagrams to the kernel as one UDP segmentation offload buffer; --sleep 1 sleeps
//                 between paced sends instead of spinning
//   raw_udp count --port P [--ports N] [--idle MS] [--seconds S] [--gro 1] [--rcvbuf BYTES]
//                 recvmmsg counter of datagrams on N ports; --gro 1 takes coalesced reads (UDP_GRO)
//                 and counts the datagrams in them; --rcvbuf asks for that socket buffer as an
//                 application would (capped at net.core.rmem_max) instead of forcing 64 MiB
//   raw_udp echo  --port P [--seconds S]   returns every datagram to its sender
//   raw_udp rtt   --port P --peer Q --frame BYTES --count K   (or --chunks FILE) [--interval MS]
//                 MS: one frame every MS milliseconds, as a paced sender (lagprobe) sends, instead of
//                 the next one right after the last came back
//                 sends a frame as datagrams, waits for all of them to come back
//
// Every mode prints one line of key=value pairs; cpu_us is the process's user+system time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/suite_util.hh"

namespace {

using clk = std::chrono::steady_clock;

constexpr size_t DATAGRAM = 1464; // what quorix sends at its default MTU
constexpr size_t RTP_HDR = 12;
constexpr unsigned BATCH = 64;
// One segmentation offload buffer: at most 64 segments and what one UDP datagram holds.
constexpr size_t GSO_SEGMENTS = 64;
constexpr size_t GSO_BYTES = 65487;

struct options {
    std::string mode;
    int port = 0, ports = 1, peer = 0, idle_ms = 300, count = 100, interval_ms = 0;
    size_t frame = 10000;
    double rate = 0, seconds = 1;
    bool gso = false, gro = false, sleep = false;
    std::string chunks, clip;
};

// Receive buffer: 0 forces 64 MiB past net.core.rmem_max; a size asks for it as an application
// would, capped at rmem_max as quorix's request is.
int g_rcvbuf = 0;

options parse(int argc, char **argv)
{
    options o;
    o.mode = argc > 1 ? argv[1] : "";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            o.port = std::atoi(v.c_str());
        else if (k == "--ports")
            o.ports = std::atoi(v.c_str());
        else if (k == "--peer")
            o.peer = std::atoi(v.c_str());
        else if (k == "--interval")
            o.interval_ms = std::atoi(v.c_str());
        else if (k == "--rcvbuf")
            g_rcvbuf = std::atoi(v.c_str());
        else if (k == "--idle")
            o.idle_ms = std::atoi(v.c_str());
        else if (k == "--count")
            o.count = std::atoi(v.c_str());
        else if (k == "--frame")
            o.frame = std::strtoul(v.c_str(), nullptr, 10);
        else if (k == "--rate")
            o.rate = std::atof(v.c_str());
        else if (k == "--seconds")
            o.seconds = std::atof(v.c_str());
        else if (k == "--chunks")
            o.chunks = v;
        else if (k == "--clip")
            o.clip = v;
        else if (k == "--gso")
            o.gso = v == "1";
        else if (k == "--gro")
            o.gro = v == "1";
        else if (k == "--sleep")
            o.sleep = v == "1";
    }
    return o;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int udp_socket(int port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 64 << 20;
    if (g_rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &g_rcvbuf, sizeof(g_rcvbuf));
    else
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof(big));
    if (port) {
        sockaddr_in a = loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            std::perror("bind");
            std::exit(1);
        }
    }
    return fd;
}

// The datagrams of one H.265 access unit of `frame` bytes (one NAL unit of type 1).
std::vector<std::vector<uint8_t>> h265_packets(size_t frame, uint16_t &seq, uint32_t ts, uint32_t ssrc)
{
    std::vector<std::vector<uint8_t>> out;
    auto header = [&](std::vector<uint8_t> &d, bool marker) {
        d[0] = 0x80;
        d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
        d[2] = seq >> 8, d[3] = seq & 0xff, ++seq;
        d[4] = ts >> 24, d[5] = ts >> 16, d[6] = ts >> 8, d[7] = ts;
        d[8] = ssrc >> 24, d[9] = ssrc >> 16, d[10] = ssrc >> 8, d[11] = ssrc;
    };
    size_t body = frame > 2 ? frame - 2 : 1; // the NAL unit header travels in the packet
    if (body + 2 + RTP_HDR <= DATAGRAM) {
        std::vector<uint8_t> d(RTP_HDR + 2 + body, 0x5a);
        header(d, true);
        d[12] = 1 << 1, d[13] = 1;
        out.push_back(std::move(d));
        return out;
    }
    size_t chunk = DATAGRAM - RTP_HDR - 3;
    for (size_t off = 0; off < body; off += chunk) {
        size_t n = std::min(chunk, body - off);
        bool last = off + n >= body;
        std::vector<uint8_t> d(RTP_HDR + 3 + n, 0x5a);
        header(d, last);
        d[12] = 49 << 1, d[13] = 1;
        d[14] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | 1);
        out.push_back(std::move(d));
    }
    return out;
}

using datagram = std::vector<uint8_t>;

// How one frame leaves: its messages (one per datagram, or one per offload buffer) and how many
// datagrams each carries. Built once; the datagrams' bytes change in place from frame to frame.
struct frame_plan {
    std::vector<datagram> packets;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<std::vector<uint8_t>> control;
    std::vector<unsigned> per_msg;
};

// Runs as the kernel cuts them: datagrams of one size, the last may be shorter.
size_t run_length(const std::vector<datagram> &p, size_t first)
{
    size_t n = 1, bytes = p[first].size();
    while (first + n < p.size() && n < GSO_SEGMENTS && p[first + n].size() <= p[first].size() &&
           bytes + p[first + n].size() <= GSO_BYTES) {
        bytes += p[first + n].size();
        if (p[first + n++].size() < p[first].size())
            break;
    }
    return n;
}

void plan_messages(frame_plan &f, sockaddr_in *dst, bool gso)
{
    f.iov.resize(f.packets.size());
    for (size_t i = 0; i < f.packets.size(); ++i)
        f.iov[i] = {f.packets[i].data(), f.packets[i].size()};
    for (size_t i = 0; i < f.packets.size();) {
        size_t n = gso ? run_length(f.packets, i) : 1;
        mmsghdr m{};
        m.msg_hdr.msg_name = dst;
        m.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        m.msg_hdr.msg_iov = &f.iov[i];
        m.msg_hdr.msg_iovlen = n;
        f.msgs.push_back(m);
        f.control.emplace_back(n > 1 ? CMSG_SPACE(sizeof(uint16_t)) : 0);
        f.per_msg.push_back(static_cast<unsigned>(n));
        i += n;
    }
    // The control buffers are in place now; point the messages at them.
    for (size_t k = 0; k < f.msgs.size(); ++k) {
        if (f.control[k].empty())
            continue;
        msghdr &h = f.msgs[k].msg_hdr;
        h.msg_control = f.control[k].data();
        h.msg_controllen = f.control[k].size();
        cmsghdr *c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t segment = static_cast<uint16_t>(h.msg_iov[0].iov_len);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    }
}

// The NAL unit sizes a port sends in turn: the clip's, or one unit of --frame bytes.
std::vector<size_t> unit_sizes(const options &o)
{
    if (o.clip.empty())
        return {o.frame};
    std::vector<size_t> sizes;
    for (auto &u : clip_units(o.clip))
        sizes.push_back(u.size());
    return sizes;
}

int run_send(const options &o)
{
    int fd = udp_socket(0);
    std::vector<sockaddr_in> dst;
    for (int i = 0; i < o.ports; ++i)
        dst.push_back(loopback(o.port + i));
    std::vector<uint16_t> seq(o.ports, 0);

    // The frames of every port prepared up front; sequence numbers and timestamps advance as they go.
    const std::vector<size_t> sizes = unit_sizes(o);
    std::vector<std::vector<frame_plan>> frames(o.ports);
    for (int i = 0; i < o.ports; ++i) {
        frames[i].resize(sizes.size());
        for (size_t u = 0; u < sizes.size(); ++u) {
            frames[i][u].packets = h265_packets(sizes[u], seq[i], 0, 0x1000 + i);
            plan_messages(frames[i][u], &dst[i], o.gso);
        }
    }

    uint64_t packets = 0, frames_sent = 0, calls = 0;
    double c0 = cpu_us();
    auto t0 = clk::now();
    auto end = t0 + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    double interval = o.rate > 0 ? 1.0 / o.rate : 0;
    auto next = t0;
    for (uint32_t ts = 0; clk::now() < end; ts += 3000) {
        int p = static_cast<int>(frames_sent % o.ports);
        frame_plan &f = frames[p][(frames_sent / o.ports) % sizes.size()];
        for (auto &d : f.packets) {
            uint16_t s = seq[p]++;
            d[2] = s >> 8, d[3] = s & 0xff;
            d[4] = ts >> 24, d[5] = ts >> 16, d[6] = ts >> 8, d[7] = ts;
        }
        for (size_t k = 0; k < f.msgs.size(); k += BATCH) {
            unsigned n = static_cast<unsigned>(std::min<size_t>(BATCH, f.msgs.size() - k));
            unsigned datagrams = 0;
            for (unsigned j = 0; j < n; ++j)
                datagrams += f.per_msg[k + j];
            if (interval > 0) {
                next += std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(interval * datagrams));
                wait_until(next, o.sleep);
            }
            unsigned done = 0;
            while (done < n) {
                int r = sendmmsg(fd, f.msgs.data() + k + done, n - done, 0);
                ++calls;
                if (r > 0)
                    done += static_cast<unsigned>(r);
                else if (r < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR) {
                    std::perror("sendmmsg");
                    return 1;
                }
            }
            packets += datagrams;
        }
        ++frames_sent;
    }
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("packets=%llu frames=%llu seconds=%.4f pps=%.0f cpu_us=%.0f per_frame=%.1f calls=%llu\n",
                static_cast<unsigned long long>(packets), static_cast<unsigned long long>(frames_sent), secs,
                packets / secs, cpu_us() - c0, frames_sent ? double(packets) / frames_sent : 0.0,
                static_cast<unsigned long long>(calls));
    return 0;
}

// Datagrams in one read: a coalesced one says its segment size in a control message.
unsigned datagrams_in(const mmsghdr &m)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&m.msg_hdr), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
            if (segment > 0)
                return static_cast<unsigned>((m.msg_len + segment - 1) / segment);
        }
    }
    return 1;
}

int run_count(const options &o)
{
    std::vector<pollfd> fds;
    for (int i = 0; i < o.ports; ++i) {
        fds.push_back({udp_socket(o.port + i), POLLIN, 0});
        int on = 1;
        if (o.gro && setsockopt(fds.back().fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0)
            std::perror("UDP_GRO");
    }
    // A coalesced read is up to 64 KiB.
    const size_t size = o.gro ? 65536 : 2048;
    std::vector<uint8_t> storage(BATCH * size);
    static uint8_t control[BATCH][CMSG_SPACE(sizeof(int))];
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    uint64_t packets = 0, reads = 0;
    double c0 = cpu_us();
    auto start = clk::now(), first = start, last = start;
    for (;;) {
        int timeout = packets ? o.idle_ms : static_cast<int>(o.seconds * 1000);
        if (::poll(fds.data(), fds.size(), timeout) <= 0)
            break;
        for (auto &p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            for (;;) {
                for (unsigned i = 0; i < BATCH; ++i) {
                    iov[i] = {storage.data() + i * size, size};
                    std::memset(&msgs[i], 0, sizeof(mmsghdr));
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    if (o.gro) {
                        msgs[i].msg_hdr.msg_control = control[i];
                        msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
                    }
                }
                int r = recvmmsg(p.fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
                if (r <= 0)
                    break;
                if (!packets)
                    first = clk::now();
                for (int i = 0; i < r; ++i)
                    packets += o.gro ? datagrams_in(msgs[i]) : 1;
                reads += static_cast<unsigned>(r);
            }
        }
        last = clk::now();
    }
    double secs = std::chrono::duration<double>(last - first).count();
    // The idle wait at the end is poll time, not work: it adds nothing to cpu_us.
    std::printf("packets=%llu reads=%llu seconds=%.4f cpu_us=%.0f\n", static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(reads), secs, cpu_us() - c0);
    return 0;
}

int run_echo(const options &o)
{
    int fd = udp_socket(o.port);
    static uint8_t bufs[BATCH][2048];
    sockaddr_in from[BATCH];
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    auto end = clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(o.seconds));
    while (clk::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        for (unsigned i = 0; i < BATCH; ++i) {
            iov[i] = {bufs[i], sizeof(bufs[i])};
            std::memset(&msgs[i], 0, sizeof(mmsghdr));
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int r = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (r <= 0)
            continue;
        for (int i = 0; i < r; ++i)
            iov[i].iov_len = msgs[i].msg_len;
        int done = 0;
        while (done < r) {
            int s = sendmmsg(fd, msgs + done, static_cast<unsigned>(r - done), 0);
            if (s > 0)
                done += s;
        }
    }
    return 0;
}

int run_rtt(const options &o)
{
    int fd = udp_socket(o.port);
    sockaddr_in peer = loopback(o.peer);
    static uint8_t rx[2048];
    std::vector<double> rtts;
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto next = clk::now();
    for (size_t size : frame_sizes(o.chunks, o.count, o.frame)) {
        if (o.interval_ms > 0) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(o.interval_ms);
        }
        auto pkts = h265_packets(size, seq, ts += 3000, 0x2000);
        std::vector<mmsghdr> msgs(pkts.size());
        std::vector<iovec> iov(pkts.size());
        for (size_t i = 0; i < pkts.size(); ++i) {
            iov[i] = {pkts[i].data(), pkts[i].size()};
            std::memset(&msgs[i], 0, sizeof(mmsghdr));
            msgs[i].msg_hdr.msg_name = &peer;
            msgs[i].msg_hdr.msg_namelen = sizeof(peer);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        auto t0 = clk::now();
        size_t sent = 0, back = 0;
        while (sent < pkts.size()) {
            int s =
                sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(std::min<size_t>(1024, pkts.size() - sent)), 0);
            if (s > 0)
                sent += static_cast<size_t>(s);
        }
        while (back < pkts.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                break; // lost: counted as missing
            while (recv(fd, rx, sizeof(rx), MSG_DONTWAIT) > 0)
                ++back;
        }
        if (back == pkts.size())
            rtts.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    }
    print_rtts(rtts);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    if (o.mode == "send")
        return run_send(o);
    if (o.mode == "count")
        return run_count(o);
    if (o.mode == "echo")
        return run_echo(o);
    if (o.mode == "rtt")
        return run_rtt(o);
    std::fprintf(stderr, "usage: raw_udp send|count|echo|rtt --port P ...\n");
    return 2;
}
