// SPDX-License-Identifier: BSD-2-Clause
// What ULPFEC and ST 2022-1 encoding cost per media packet, beside what the send path pays for the
// same packet in this run: building it (header written, payload copied into the datagram) and one
// sendmsg of it to a loopback port. Also the decoder's cost per media packet fed to it.
//
// Usage: fec_bench [packets]   (default 200000)

#include "byte_order.hh"
#include "fec/st2022_1.hh"
#include "fec/ulpfec.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;

// Size of the whole datagram, fixed 12-byte RTP header included, which leaves 1188 bytes of
// payload.
constexpr size_t kPacket = 1200;
constexpr int kRounds = 5;

std::vector<uint8_t> g_payload(kPacket - 12, 0x5a);
// The one buffer every benchmark shares: each build() overwrites the packet before it, so whatever
// is to be done with a packet must happen before the next call.
std::vector<uint8_t> g_packet(kPacket);

// Writes a version 2 header with payload type 96 and the marker bit clear, then copies the payload
// behind it. Eight consecutive packets share a timestamp: seq 17 gives 17 / 8 = 2, hence 180000.
// Callers cast their counter to 16 bits, so in a run of 200000 packets the sequence number wraps
// three times.
void build(uint16_t seq)
{
    uint8_t *p = g_packet.data();
    p[0] = 0x80;
    p[1] = 96;
    quorix::write_u16_be(p + 2, seq);
    quorix::write_u32_be(p + 4, 90000u * (seq / 8));
    quorix::write_u32_be(p + 8, 0x11223344);
    std::memcpy(p + 12, g_payload.data(), g_payload.size());
}

// Reads the clock itself, so it has to be called straight after the measured loop, before any
// cleanup.
double ns_per(clk::time_point t0, size_t n)
{
    return std::chrono::duration<double, std::nano>(clk::now() - t0).count() / static_cast<double>(n);
}

double build_ns(size_t n)
{
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i) {
        build(static_cast<uint16_t>(i));
        // Emits no instruction, but tells the compiler that the packet's memory may be read here;
        // without it the stores of all but the last build could be removed and the loop would
        // measure nothing.
        asm volatile("" : : "r"(g_packet.data()) : "memory");
    }
    return ns_per(t0, n);
}

// The port is left at 0 for the kernel to choose, and getsockname puts the chosen one into addr,
// which then serves as the destination. Nothing reads rx: once its buffer is full the kernel
// discards the datagrams, and the sender still pays for its system call.
double send_ns(size_t n)
{
    const int rx = socket(AF_INET, SOCK_DGRAM, 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &alen) != 0) {
        std::perror("loopback socket");
        std::exit(1);
    }
    // Built once, outside the timed loop, because main adds the build cost to this figure
    // separately.
    build(1);
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i)
        (void)sendto(tx, g_packet.data(), g_packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                     sizeof(addr));
    const double ns = ns_per(t0, n);
    close(tx);
    close(rx);
    return ns;
}

double ulpfec_ns(size_t n, quorix::fec_mask_kind kind)
{
    quorix::ulpfec_encoder enc({20, kind, 10, 1500});
    std::vector<uint8_t> out(1600);
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i) {
        build(static_cast<uint16_t>(i));
        // The number of FEC packets that can be written after this media packet; at 0 the inner
        // loop is skipped.
        const size_t ready = enc.add_media(g_packet.data(), g_packet.size());
        for (size_t j = 0; j < ready; ++j)
            enc.write_fec(j, out.data(), out.size());
    }
    // The loop above also builds each packet, so a fresh build-only run of the same length is
    // subtracted. As a difference of two timings, the result carries the noise of both.
    return ns_per(t0, n) - build_ns(n);
}

// 5 x 5 with rows and columns: 40 % overhead; 10 x 2 columns only is the 20 % shape of ST 2022-1.
double st2022_1_ns(size_t n, size_t columns, size_t rows, bool row_fec)
{
    quorix::st2022_1_encoder enc({columns, rows, true, row_fec, 100, 1500});
    std::vector<uint8_t> out(1600);
    uint16_t fec_seq = 0;
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i) {
        build(static_cast<uint16_t>(i));
        const auto r = enc.add_media(g_packet.data(), g_packet.size());
        if (r.row)
            enc.write_row(fec_seq++, 0, out.data(), out.size());
        // Column packets are written together, one per column, when the encoder reports them. With
        // 5 x 5 and both directions, 25 media packets bring 5 row and 5 column packets: 10 / 25 =
        // 40 %.
        for (size_t c = 0; r.columns && c < columns; ++c)
            enc.write_column(c, fec_seq++, 0, out.data(), out.size());
    }
    return ns_per(t0, n) - build_ns(n);
}

// One packet in ten lost, each rebuilt from the group's FEC.
double ulpfec_decode_ns(size_t n)
{
    quorix::ulpfec_encoder enc({20, quorix::fec_mask_kind::spread, 10, 1500});
    quorix::fec_counters counters;
    size_t rebuilt = 0;
    // The callback counts through a reference, so rebuilt is declared before the decoder and
    // outlives it.
    quorix::ulpfec_decoder dec(1500, counters, [&rebuilt](const uint8_t *, size_t) { ++rebuilt; });
    std::vector<uint8_t> out(1600);
    // Media and FEC packets draw from this one sequence, so it runs ahead of i, which counts media
    // packets only.
    uint16_t seq = 0;
    const auto t0 = clk::now();
    for (size_t i = 0; i < n; ++i) {
        build(seq++);
        const size_t ready = enc.add_media(g_packet.data(), g_packet.size());
        // The encoder has seen every packet, but the decoder misses those at i = 4, 14, 24 and so
        // on.
        if (i % 10 != 4)
            dec.add_media(g_packet.data(), g_packet.size());
        for (size_t j = 0; j < ready; ++j) {
            const size_t len = enc.write_fec(j, out.data(), out.size());
            dec.add_fec(out.data(), len, seq++);
        }
    }
    const double ns = ns_per(t0, n) - build_ns(n);
    // A mismatch only prints a warning; the timing is returned either way. With 200000 packets,
    // 20000 are expected back.
    if (rebuilt != n / 10)
        std::fprintf(stderr, "rebuilt %zu of %zu lost\n", rebuilt, n / 10);
    return ns;
}

template <typename F> double best_of(F f)
{
    double best = 1e18;
    for (int r = 0; r < kRounds; ++r)
        best = std::min(best, f());
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
    const double b = best_of([n] { return build_ns(n); });
    const double s = best_of([n] { return send_ns(n); });
    // Denominator of the last column: with 100 ns to build and 900 ns to send, a 50 ns encoder
    // shows as 50 % of build/copy and 5 % of build + send.
    const double send_path = b + s;
    std::printf("%zu-byte packets, best of %d rounds of %zu\n", kPacket, kRounds, n);
    std::printf("  build/copy               %8.1f ns/packet\n", b);
    std::printf("  sendto (loopback)        %8.1f ns/packet\n", s);
    auto row = [&](const char *name, double ns) {
        std::printf("  %-24s %8.1f ns/packet  %6.1f %% of build/copy  %5.1f %% of build + send\n", name, ns,
                    100.0 * ns / b, 100.0 * ns / send_path);
    };
    row("ULPFEC 20 % spread", best_of([n] { return ulpfec_ns(n, quorix::fec_mask_kind::spread); }));
    row("ULPFEC 20 % consecutive", best_of([n] { return ulpfec_ns(n, quorix::fec_mask_kind::consecutive); }));
    row("ST 2022-1 10x2 columns", best_of([n] { return st2022_1_ns(n, 10, 2, false); }));
    row("ST 2022-1 5x5 both", best_of([n] { return st2022_1_ns(n, 5, 5, true); }));
    row("ULPFEC decode, 10 % lost", best_of([n] { return ulpfec_decode_ns(n); }));
    return 0;
}
