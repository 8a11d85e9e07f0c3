// SPDX-License-Identifier: BSD-2-Clause
// What FEC costs a sending stream per media packet: 100 KB frames (generic, fragmented) pushed to a
// loopback port with FEC off, ULPFEC at 20 % (own payload type and inside RED) and ST 2022-1 10 x 10,
// rounds alternating. The pushing thread's CPU time per media packet, its ratio to FEC off, and
// the encoding's share: what is left after the extra datagrams are charged at the cost of a media
// packet with FEC off.
//
// Usage: fec_stream_bench [frames per round]   (default 2000)

#include <quorix/quorix.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

namespace {

constexpr uint16_t SRC_PORT = 31700;
constexpr uint16_t SINK_PORT = 31710;
constexpr size_t FRAME = 100000;
constexpr int ROUNDS = 5;

struct mode {
    const char *name;
    std::vector<std::pair<int, ssize_t>> keys;
};

struct figures {
    double ns_per_media = 0;
    double fec_per_media = 0;
};

double thread_ns()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

figures run(const mode &m, size_t frames)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *st =
        s->create_stream(SRC_PORT, SINK_PORT, RTP_FORMAT_GENERIC, RCE_SEND_ONLY | RCE_FRAGMENT_GENERIC);
    figures f;
    if (!st)
        return f;
    for (const auto &kv : m.keys)
        (void)st->configure_ctx(kv.first, kv.second);
    std::vector<uint8_t> frame(FRAME, 0x5a);
    const double t0 = thread_ns();
    for (size_t i = 0; i < frames; ++i)
        (void)st->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS);
    const double ns = thread_ns() - t0;
    const quorix::stream_stats stats = st->get_stats();
    const bool shares_ssrc = !m.keys.empty() && m.keys[0].first == RCC_ULPFEC_PAYLOAD_TYPE;
    const double fec = static_cast<double>(stats.fec.fec_packets_sent);
    const double media = static_cast<double>(stats.packets_sent) - (shares_ssrc ? fec : 0.0);
    f.ns_per_media = media > 0 ? ns / media : 0;
    f.fec_per_media = media > 0 ? fec / media : 0;
    ctx.destroy_session(s);
    return f;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const size_t frames = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 2000;
    // Takes the datagrams without reading them: the kernel drops what its buffer cannot hold.
    const int sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SINK_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        std::perror("sink");
        return 1;
    }
    const std::vector<mode> modes = {
        {"off", {}},
        {"ULPFEC 20 %", {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_FEC_PERCENT, 20}}},
        {"ULPFEC 20 % in RED", {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_RED_PAYLOAD_TYPE, 116}, {RCC_FEC_PERCENT, 20}}},
        {"ST 2022-1 10 x 10", {{RCC_ST2022_1_COLUMNS, 10}, {RCC_ST2022_1_ROWS, 10}}},
    };
    std::vector<std::vector<double>> ns(modes.size()), extra(modes.size());
    for (int r = 0; r < ROUNDS; ++r) {
        for (size_t i = 0; i < modes.size(); ++i) {
            const figures f = run(modes[i], frames);
            ns[i].push_back(f.ns_per_media);
            extra[i].push_back(f.fec_per_media);
        }
    }
    const double base = median(ns[0]);
    std::printf("send path CPU per media packet, 100 KB frames, median of %d rounds of %zu frames\n", ROUNDS, frames);
    for (size_t i = 0; i < modes.size(); ++i) {
        const double t = median(ns[i]), fec = median(extra[i]);
        const double encode = t - base * (1.0 + fec);
        std::printf("  %-20s %7.1f ns  ratio %.3f  FEC packets per media packet %.3f  encoding %.1f ns = %.1f %%\n",
                    modes[i].name, t, t / base, fec, encode, 100.0 * encode / t);
    }
    close(sink);
    return 0;
}
