// SPDX-License-Identifier: BSD-2-Clause
// FEC against a long round trip: 1080p H.265 (20 Mbit/s, 30 fps) between two network namespaces,
// 50 ms each way, 2 % of the datagrams lost at random and about 1 % in bursts of three (the
// relays' seeded schedule, each direction and port its own; two cases without the bursts). For
// no recovery, NACK, ULPFEC at 20 %, ST 2022-1 10 x 10 and ULPFEC with NACK it prints the share
// of NAL units whole within 50 ms of the first packet of their access unit reaching the receiver
// (the test's own clock). It checks that nothing is delivered corrupted or twice and that the FEC
// rebuilt packets. Ports are inside the test's own namespaces (27310-27399).

#include "clip.hh"
#include "netns_link.hh"
#include "relay.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using lossy::netns_link;
using steady = std::chrono::steady_clock;

// tx -> impairing relays on tx's side (RELAY_PORT, + 2 and + 4 for ST 2022-1) -> the tap on rx's
// side (TAP_PORT), which notes when each access unit's first packet arrives -> rx (RX_PORT). tx's
// reports go through RELAY_PORT + 1; rx's reports and NACKs through BACK_RELAY_PORT + 1.
constexpr uint16_t TX_PORT = 27310;
constexpr uint16_t RELAY_PORT = 27320;
constexpr uint16_t RX_PORT = 27330;
constexpr uint16_t BACK_RELAY_PORT = 27340;
constexpr uint16_t TAP_PORT = 27350;
constexpr unsigned ONE_WAY_MS = 50;
constexpr auto DEADLINE = std::chrono::milliseconds(50);
constexpr unsigned FPS = 30;
constexpr uint32_t TS_BASE = 0x10000000;
constexpr uint32_t TS_STEP = 90000 / FPS;

struct deadline_case {
    const char *name;
    bool nack;
    std::vector<std::pair<int, ssize_t>> keys; // on both streams
    bool bursts = true;                        // false: the 2 % random loss alone
};

lossy::impairment link_loss(uint32_t seed, bool bursts = true)
{
    lossy::impairment how;
    how.delay_ms = ONE_WAY_MS;
    how.drop_percent = 2;
    how.burst_permille = bursts ? 3 : 0;
    how.burst_length = bursts ? 3 : 0;
    how.seed = seed;
    return how;
}

// Forwards datagrams at once, noting the arrival of the first packet of each access unit.
class tap {
public:
    tap(uint16_t listen, uint16_t to, size_t frames) : first_(frames), to_(to)
    {
        in_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        out_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listen);
        ok_ = ::bind(in_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        thread_ = std::thread([this] { run(); });
    }
    ~tap()
    {
        stop_ = true;
        thread_.join();
        ::close(in_);
        ::close(out_);
    }
    bool ok() const { return ok_; }
    // Zero for a unit of which nothing arrived.
    steady::time_point first(size_t frame)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frame < first_.size() ? first_[frame] : steady::time_point();
    }

private:
    void run()
    {
        std::vector<uint8_t> buf(65536);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(to_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pollfd p{in_, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(in_, buf.data(), buf.size(), 0);
            if (n < 12)
                continue;
            note(buf.data());
            (void)::sendto(out_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        }
    }
    void note(const uint8_t *d)
    {
        const uint32_t ts = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
        const size_t frame = (ts - TS_BASE) / TS_STEP;
        std::lock_guard<std::mutex> lock(mutex_);
        if (frame < first_.size() && first_[frame] == steady::time_point())
            first_[frame] = steady::now();
    }

    std::mutex mutex_;
    std::vector<steady::time_point> first_;
    uint16_t to_;
    int in_ = -1, out_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each delivered unit, as the receive hook got it: exact or not, and when.
struct deliveries {
    const std::vector<lossy::access_unit> *clip = nullptr;
    std::mutex mutex;
    std::vector<std::vector<steady::time_point>> on_time; // per frame and unit: when delivered exact
    uint64_t corrupted = 0, twice = 0;

    void record(uint32_t ts, const uint8_t *data, size_t len)
    {
        const auto now = steady::now();
        const size_t frame = (ts - TS_BASE) / TS_STEP;
        std::lock_guard<std::mutex> lock(mutex);
        if (frame >= on_time.size()) {
            ++corrupted;
            return;
        }
        const lossy::access_unit &au = (*clip)[frame % clip->size()];
        for (size_t u = 0; u < au.units.size(); ++u) {
            const lossy::unit_span &span = au.units[u];
            if (span.size == len && std::memcmp(au.bytes.data() + span.offset, data, len) == 0) {
                if (on_time[frame][u] != steady::time_point())
                    ++twice;
                on_time[frame][u] = now;
                return;
            }
        }
        ++corrupted;
    }
};

void on_frame(void *arg, quorix::frame::rtp_frame *f)
{
    auto *d = static_cast<deliveries *>(arg);
    // The H.265 receiver hands units out with a start code.
    size_t skip = f->payload_len >= 4 && f->payload[2] == 1 ? 3 : 4;
    if (f->payload_len < skip)
        skip = 0;
    d->record(f->header.timestamp, f->payload + skip, f->payload_len - skip);
    quorix::frame::dealloc_frame(f);
}

class fec_deadline : public ::testing::TestWithParam<deadline_case> {};

TEST_P(fec_deadline, units_whole_within_the_deadline)
{
    const deadline_case &c = GetParam();
    const std::vector<lossy::access_unit> clip = lossy::load_h265_clip(RECOVERY_CLIP_1080P);
    if (clip.empty())
        GTEST_SKIP() << "no 1080p test clip (made by make_recovery_clips.sh with ffmpeg)";
    netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "lossy link not available: " << net.error();

    const size_t frames = clip.size();
    deliveries got;
    got.clip = &clip;
    for (size_t i = 0; i < frames; ++i)
        got.on_time.emplace_back(clip[i % clip.size()].units.size());

    lossy::impairment delay;
    delay.delay_ms = ONE_WAY_MS;
    const std::string rx_addr = netns_link::address(netns_link::RX), tx_addr = netns_link::address(netns_link::TX);
    const int flags = RCE_RTCP | (c.nack ? RCE_NACK : 0);
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = nullptr, *rx_s = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    std::unique_ptr<lossy::relay> media, columns, rows, reports, back;
    std::unique_ptr<tap> arrivals;
    ASSERT_TRUE(net.in(netns_link::RX, [&] {
        arrivals = std::make_unique<tap>(TAP_PORT, RX_PORT, frames);
        back = std::make_unique<lossy::relay>("127.0.0.1", BACK_RELAY_PORT + 1, tx_addr, TX_PORT + 1,
                                              link_loss(7, c.bursts));
        rx_s = rx_ctx.create_session("127.0.0.1");
        rx = rx_s ? rx_s->create_stream(RX_PORT, BACK_RELAY_PORT, RTP_FORMAT_H265, flags) : nullptr;
    }));
    ASSERT_TRUE(net.in(netns_link::TX, [&] {
        media = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT, rx_addr, TAP_PORT, link_loss(1, c.bursts));
        reports = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT + 1, rx_addr, RX_PORT + 1, delay);
        columns =
            std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT + 2, rx_addr, RX_PORT + 2, link_loss(3, c.bursts));
        rows =
            std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT + 4, rx_addr, RX_PORT + 4, link_loss(5, c.bursts));
        tx_s = tx_ctx.create_session("127.0.0.1");
        tx = tx_s ? tx_s->create_stream(TX_PORT, RELAY_PORT, RTP_FORMAT_H265, flags) : nullptr;
    }));
    ASSERT_TRUE(arrivals->ok() && media->ok() && reports->ok() && back->ok() && columns->ok() && rows->ok());
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    // In the stream's namespace: the ST 2022-1 keys open the FEC ports.
    const auto configure = [&](quorix::media_stream *m) {
        ASSERT_EQ(RTP_OK, m->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
        for (const auto &kv : c.keys)
            ASSERT_EQ(RTP_OK, m->configure_ctx(kv.first, kv.second)) << kv.first;
    };
    ASSERT_TRUE(net.in(netns_link::RX, [&] { configure(rx); }));
    ASSERT_TRUE(net.in(netns_link::TX, [&] { configure(tx); }));
    if (HasFatalFailure())
        return;
    ASSERT_EQ(RTP_OK, rx->install_receive_hook(&got, on_frame));

    const auto start = steady::now();
    for (size_t i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * static_cast<long long>(i) / FPS));
        const lossy::access_unit &au = clip[i % clip.size()];
        ASSERT_EQ(RTP_OK, tx->push_frame(au.bytes.data(), au.bytes.size(), TS_BASE + static_cast<uint32_t>(i) * TS_STEP,
                                         RTP_NO_FLAGS));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const quorix::stream_stats rs = rx->get_stats();
    rx_ctx.destroy_session(rx_s);

    size_t units = 0, whole = 0, in_time = 0;
    for (size_t i = 0; i < frames; ++i) {
        const steady::time_point first = arrivals->first(i);
        for (const steady::time_point &t : got.on_time[i]) {
            ++units;
            whole += t != steady::time_point();
            in_time += t != steady::time_point() && first != steady::time_point() && t - first <= DEADLINE;
        }
    }
    std::printf("fec_deadline %s: %zu of %zu NAL units whole (%.2f %%), %zu within 50 ms (%.2f %%); %llu FEC "
                "packets received, %llu packets rebuilt, %u NACKs sent; link: %llu of %llu media datagrams lost\n",
                c.name, whole, units, 100.0 * whole / units, in_time, 100.0 * in_time / units,
                (unsigned long long)rs.fec.fec_packets_received, (unsigned long long)rs.fec.packets_rebuilt,
                rs.recovery.nacks_sent, (unsigned long long)media->counts().dropped,
                (unsigned long long)media->counts().received);
    EXPECT_EQ(got.corrupted, 0u);
    EXPECT_EQ(got.twice, 0u);
    EXPECT_EQ(rs.fec.fec_packets_refused, 0u);
    EXPECT_EQ(rs.fec.packets_rebuilt > 0, !c.keys.empty());
    tx_ctx.destroy_session(tx_s);
}

INSTANTIATE_TEST_SUITE_P(
    link, fec_deadline,
    ::testing::Values(
        deadline_case{"nothing", false, {}}, deadline_case{"nack", true, {}},
        deadline_case{"ulpfec_20", false, {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_FEC_PERCENT, 20}}},
        deadline_case{"st2022_1_10x10", false, {{RCC_ST2022_1_COLUMNS, 10}, {RCC_ST2022_1_ROWS, 10}}},
        deadline_case{"ulpfec_20_nack", true, {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_FEC_PERCENT, 20}}},
        // The goal's condition: 2 % random loss, no bursts.
        deadline_case{"random_only_nothing", false, {}, false},
        deadline_case{"random_only_ulpfec_20", false, {{RCC_ULPFEC_PAYLOAD_TYPE, 115}, {RCC_FEC_PERCENT, 20}}, false}),
    [](const ::testing::TestParamInfo<deadline_case> &i) { return std::string(i.param.name); });

} // namespace
