// SPDX-License-Identifier: BSD-2-Clause
// The emulated link: capacity from a token bucket on the veth egress (or on a namespace's own
// loopback), delay, jitter and burst loss from the relay on a seeded schedule, random loss from
// nftables, capacity changes on a schedule. A paced UDP flow over-runs the capacity; every datagram
// is accounted for once (arrived, or counted by the relay, the shaper or nftables), nothing stalls,
// and the shaper's rate stays within generous bounds. Rates and delays are printed: they depend on
// the machine. Traces (the relay's per datagram, tc and nft counters each second) go to files in the
// working directory.

#include "netns_link.hh"
#include "relay.hh"
#include "udp_flow.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

using lossy::netns_link;

constexpr uint16_t SENDER_PORT = 27300;
constexpr uint16_t RELAY_PORT = 27302;
constexpr uint16_t RECEIVER_PORT = 27304;
constexpr int64_t MAX_STALL_US = 1000000;

struct link_case {
    const char *name;
    unsigned capacity_kbit;
    unsigned later_capacity_kbit; // from half-time on; 0 keeps it
    unsigned delay_ms, jitter_ms;
    unsigned burst_percent, burst_length;
    unsigned nft_loss_percent;
};

class emulated_link : public ::testing::TestWithParam<link_case> {};

std::string trace_name(const char *name, const char *what)
{
    return std::string("emulated_") + name + "." + what;
}

void print(const char *name, const lossy::flow_result &r, unsigned capacity_kbit)
{
    std::printf("%s: capacity %u kbit/s, offered 15000: achieved %.0f kbit/s (halves %.0f / %.0f), delay mean %.1f ms, "
                "p95 %.1f ms; %llu sent, %llu arrived\n",
                name, capacity_kbit, r.rate_kbit, r.first_half_kbit, r.second_half_kbit, r.mean_delay_ms,
                r.p95_delay_ms, static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received));
}

uint64_t lines_with(const std::string &path, const std::string &word)
{
    std::ifstream f(path);
    uint64_t n = 0;
    for (std::string line; std::getline(f, line);)
        n += line.find(word) != std::string::npos;
    return n;
}

bool have_tools()
{
    return std::system("command -v tc >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") == 0;
}

TEST_P(emulated_link, every_datagram_is_accounted_for_and_the_rate_is_the_shapers)
{
    const link_case &lc = GetParam();
    if (!have_tools())
        GTEST_SKIP() << "tc or nft is not installed";
    netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "emulated link not available: " << net.error();
    lossy::flow_plan plan;
    std::vector<lossy::capacity_step> steps = {{0, lc.capacity_kbit}};
    if (lc.later_capacity_kbit)
        steps.push_back({plan.duration_ms / 2, lc.later_capacity_kbit});
    lossy::capacity_schedule capacity(net, netns_link::TX, steps);
    ASSERT_TRUE(capacity.poll(0)) << "tc refused the token bucket";
    ASSERT_TRUE(net.nft(netns_link::RX, lossy::nft_counted_drop_rules(lc.nft_loss_percent, RECEIVER_PORT)));

    lossy::impairment how;
    how.delay_ms = lc.delay_ms;
    how.jitter_ms = lc.jitter_ms;
    how.burst_percent = lc.burst_percent;
    how.burst_length = lc.burst_length;
    how.seed = 0x2027;
    how.trace_path = trace_name(lc.name, "relay");
    std::unique_ptr<lossy::relay> relay;
    int tx = -1, rx = -1;
    ASSERT_TRUE(
        net.in(netns_link::RX, [&] { rx = lossy::udp_socket(netns_link::address(netns_link::RX), RECEIVER_PORT); }));
    ASSERT_TRUE(net.in(netns_link::TX, [&] {
        tx = lossy::udp_socket("127.0.0.1", SENDER_PORT);
        relay = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT, netns_link::address(netns_link::RX),
                                               RECEIVER_PORT, how);
    }));
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    ASSERT_TRUE(relay->ok());

    std::ofstream counters(trace_name(lc.name, "counters"));
    int64_t next_second = 0;
    plan.tick = [&](int64_t elapsed_ms) {
        capacity.poll(elapsed_ms);
        if (elapsed_ms >= next_second) {
            counters << "t=" << elapsed_ms << " ms\n"
                     << net.tc_stats(netns_link::TX) << net.nft_counters(netns_link::RX) << "\n";
            next_second += 1000;
        }
    };
    lossy::flow_result r = lossy::run_flow(tx, rx, "127.0.0.1", RELAY_PORT, plan, false);
    // run_flow waited a second after the last datagram: the relay's delay line is empty by now.
    const lossy::relay_counts rc = relay->counts();
    relay.reset();
    ::close(tx);
    ::close(rx);
    const unsigned long long shaped = lossy::tc_dropped(net.tc_stats(netns_link::TX));
    const unsigned long long filtered = lossy::nft_counted(net.nft_counters(netns_link::RX));
    print(lc.name, r, lc.capacity_kbit);
    std::printf("%s: relay dropped %llu, token bucket dropped %llu, nftables dropped %llu\n", lc.name,
                static_cast<unsigned long long>(rc.dropped), shaped, filtered);

    EXPECT_EQ(capacity.applied(), steps.size());
    EXPECT_EQ(rc.received, r.sent);
    EXPECT_EQ(rc.received, rc.dropped + rc.overflowed + rc.sent - rc.duplicated);
    EXPECT_EQ(rc.sent, r.received + shaped + filtered);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_LT(r.longest_gap_us, MAX_STALL_US);
    EXPECT_EQ(lines_with(trace_name(lc.name, "relay"), " received"), rc.received);
    const double later = lc.later_capacity_kbit ? lc.later_capacity_kbit : lc.capacity_kbit;
    EXPECT_LT(r.first_half_kbit, 1.3 * lc.capacity_kbit + 500);
    EXPECT_GT(r.first_half_kbit, 0.3 * lc.capacity_kbit);
    EXPECT_LT(r.second_half_kbit, 1.3 * later + 1000); // the queue of the higher rate drains first
    EXPECT_GT(r.second_half_kbit, 0.3 * later);
}

// No drops in these rows but the shaper's: the offered 15 Mbit/s over-runs it.
INSTANTIATE_TEST_SUITE_P(link, emulated_link,
                         ::testing::Values(link_case{"tbf_10mbit_50ms", 10000, 0, 50, 0, 0, 0, 0},
                                           link_case{"capacity_10_to_3mbit", 10000, 3000, 20, 0, 0, 0, 0},
                                           link_case{"jitter_bursts_random_loss", 10000, 0, 30, 20, 1, 10, 2}),
                         [](const ::testing::TestParamInfo<link_case> &info) { return info.param.name; });

// The second form: one namespace's loopback, shaped, carries the media and the feedback the
// receiver sends back every 50 ms through the same queue.
TEST(emulated_loopback, feedback_shares_the_media_queue)
{
    if (!have_tools())
        GTEST_SKIP() << "tc or nft is not installed";
    lossy::netns_loopback net;
    if (!net.ok())
        GTEST_SKIP() << "emulated link not available: " << net.error();
    ASSERT_TRUE(net.shape(10000)) << "tc refused the token bucket";
    int tx = -1, rx = -1;
    ASSERT_TRUE(net.in([&] {
        tx = lossy::udp_socket("127.0.0.1", SENDER_PORT);
        rx = lossy::udp_socket("127.0.0.1", RECEIVER_PORT);
    }));
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    lossy::flow_plan plan;
    std::ofstream counters(trace_name("loopback", "counters"));
    int64_t next_second = 0;
    plan.tick = [&](int64_t elapsed_ms) {
        if (elapsed_ms >= next_second) {
            counters << "t=" << elapsed_ms << " ms\n" << net.tc_stats() << "\n";
            next_second += 1000;
        }
    };
    lossy::flow_result r = lossy::run_flow(tx, rx, "127.0.0.1", RECEIVER_PORT, plan, true);
    ::close(tx);
    ::close(rx);
    const unsigned long long shaped = lossy::tc_dropped(net.tc_stats());
    print("loopback", r, 10000);
    std::printf("loopback: feedback %llu sent, %llu back; token bucket dropped %llu\n",
                static_cast<unsigned long long>(r.feedback_sent), static_cast<unsigned long long>(r.feedback_received),
                shaped);

    EXPECT_EQ(r.sent + r.feedback_sent, r.received + r.feedback_received + shaped);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_GT(r.feedback_received, 0u);
    EXPECT_LT(r.longest_gap_us, MAX_STALL_US);
    EXPECT_LT(r.rate_kbit, 1.3 * 10000 + 500);
    EXPECT_GT(r.rate_kbit, 0.3 * 10000);
}

} // namespace
