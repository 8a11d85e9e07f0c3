// SPDX-License-Identifier: BSD-2-Clause
// What the send history of RCE_NACK costs per datagram, beside what sending that datagram costs: the
// history's capture (one copy into a preallocated slot, a clock read, a lock) against one sendmsg of
// the same datagram to a loopback port, both measured in this run. Also the lookup a NACK pays per
// asked packet, before its own send.
//
// Usage: recovery_bench [datagrams]   (default 200000)

#include "recovery/retransmitter.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 27095;
// With the 12-byte header this makes a 1464-byte datagram, below the 1500 that both retransmitters
// are built with.
constexpr size_t kPayload = 1452;
constexpr int kRounds = 5;

struct datagram {
    std::vector<uint8_t> header = std::vector<uint8_t>(12);
    std::vector<uint8_t> payload = std::vector<uint8_t>(kPayload, 0x5a);
    // The returned pieces point into this object's own vectors, so the datagram must outlive them
    // and neither vector may be resized meanwhile.
    quorix::buf_vec buffers() { return {{header.size(), header.data()}, {payload.size(), payload.data()}}; }
    // Writes the sequence number in network byte order: 0x1234 puts 0x12 in byte 2 and 0x34 in
    // byte 3. The 0x80 in byte 0 marks RTP version 2.
    void number(uint16_t seq)
    {
        header[0] = 0x80;
        header[2] = static_cast<uint8_t>(seq >> 8);
        header[3] = static_cast<uint8_t>(seq);
    }
};

// Reads the clock itself, so call it straight after the timed loop. `n` must not be zero; main
// refuses that count.
double ns_per(clk::time_point t0, size_t n)
{
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / static_cast<double>(n);
}

double capture_ns(size_t n)
{
    quorix::retransmitter r(quorix::DEFAULT_NACK_HISTORY_PACKETS, quorix::DEFAULT_NACK_HISTORY_MS, 1500,
                            [](const uint8_t *, size_t) { return RTP_OK; });
    datagram d;
    for (uint16_t s = 0; s < quorix::DEFAULT_NACK_HISTORY_PACKETS; ++s) { // every slot touched once
        d.number(s);
        quorix::buf_vec b = d.buffers();
        quorix::retransmitter::capture_handler(&r, b);
    }
    const auto t0 = clk::now();
    // The cast wraps the sequence number at 65536, so the default 200000 datagrams run through the
    // 16-bit range about three times. Numbering the datagram and building its buffer list are part
    // of the measured time.
    for (size_t i = 0; i < n; ++i) {
        d.number(static_cast<uint16_t>(i));
        quorix::buf_vec b = d.buffers();
        quorix::retransmitter::capture_handler(&r, b);
    }
    return ns_per(t0, n);
}

double lookup_ns(size_t n)
{
    size_t sent = 0;
    quorix::retransmitter r(quorix::DEFAULT_NACK_HISTORY_PACKETS, 1000000, 1500, [&sent](const uint8_t *, size_t) {
        ++sent;
        return RTP_OK;
    });
    datagram d;
    for (uint16_t s = 0; s < quorix::DEFAULT_NACK_HISTORY_PACKETS; ++s) {
        d.number(s);
        quorix::buf_vec b = d.buffers();
        r.capture(b, 0);
    }
    std::vector<uint16_t> asked(256);
    for (size_t i = 0; i < asked.size(); ++i)
        asked[i] = static_cast<uint16_t>(i * 13 % quorix::DEFAULT_NACK_HISTORY_PACKETS);
    const auto t0 = clk::now();
    size_t done = 0;
    int64_t now = 0;
    while (done < n) {
        // Tokens come from sending: one capture per retransmission keeps the bucket from running dry.
        for (size_t i = 0; i < asked.size(); ++i) {
            d.number(static_cast<uint16_t>(quorix::DEFAULT_NACK_HISTORY_PACKETS + done + i));
            quorix::buf_vec b = d.buffers();
            r.capture(b, 0);
        }
        // Each round past the repeat window, so every entry is sent again rather than ignored.
        r.answer_nack(asked.data(), asked.size(), now);
        now += quorix::DEFAULT_REPEAT_WINDOW_MS;
        done += asked.size();
    }
    const double ns = ns_per(t0, done);
    return sent ? ns : -1;
}

double send_ns(size_t n)
{
    const int sink = ::socket(AF_INET, SOCK_DGRAM, 0), out = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSinkPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || out < 0 || ::bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        std::fprintf(stderr, "cannot bind the loopback sink on port %u\n", kSinkPort);
        return -1;
    }
    datagram d;
    std::vector<uint8_t> flat(12 + kPayload, 0x5a);
    std::vector<uint8_t> drain(65536);
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i) {
        (void)::sendto(out, flat.data(), flat.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // True at i = 63, 127, 191 and so on. MSG_DONTWAIT makes recv fail once the queue is
        // empty, which ends the inner loop instead of blocking.
        if ((i & 63) == 63) // keep the sink's buffer from filling, outside the timed share mostly
            while (::recv(sink, drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
            }
    }
    // Taken before the sockets are closed, so that closing them is not timed.
    const double ns = ns_per(t0, n);
    ::close(sink);
    ::close(out);
    return ns;
}

// Takes a copy, so the caller's order of rounds is kept. The vector must not be empty; five rounds
// give index 2, the true middle.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // atol gives 0 for text that is not a number, so such an argument ends in the usage message
    // below.
    const size_t n = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 200000;
    if (n == 0) {
        std::fprintf(stderr, "usage: %s [datagrams]\n", argv[0]);
        return 1;
    }
    std::vector<double> capture, lookup, send;
    // Each round runs all three measurements, so a slow spell of the machine tends to touch them
    // alike instead of spoiling just one.
    for (int round = 0; round < kRounds; ++round) {
        capture.push_back(capture_ns(n));
        lookup.push_back(lookup_ns(n));
        send.push_back(send_ns(n));
    }
    const double c = median(capture), l = median(lookup), s = median(send);
    std::printf("send history of RCE_NACK, %zu-byte datagrams, medians of %d rounds of %zu\n", 12 + kPayload, kRounds,
                n);
    std::printf("  capture per datagram sent:       %8.1f ns\n", c);
    std::printf("  lookup + capture per NACKed one: %8.1f ns\n", l);
    std::printf("  sendto of the datagram (ref.):   %8.1f ns\n", s);
    // A failed send measurement yields -1; the test then prints 0 instead of a negative ratio.
    std::printf("capture / send: %.3f (the history's share of a send; under 0.10 is the goal)\n", s > 0 ? c / s : 0);
    return 0;
}
