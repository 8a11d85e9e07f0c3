// SPDX-License-Identifier: BSD-2-Clause
// RTCP figures checked against the packets themselves: two streams talk through a relay of this test
// that drops a known set of RTP packets and delays others, and records everything it forwards. Every
// report block is then recomputed from that record with RFC 3550 A.1, A.3 and A.8. Also: an empty
// receiver report multiplexed on a port with two streams reaches the right one. UDP ports 24700-24799.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t A_PORT = 24700, B_PORT = 24710, RELAY_A = 24720, RELAY_B = 24730, MUX_PORT = 24740;
constexpr int PACKETS = 200;
constexpr uint32_t TS_STEP = 1800; // 20 ms at 90 kHz
constexpr double CLOCK_RATE = 90000.0;

// How far the relay's forwarding time may lie from the receiver's own arrival clock: the DLSR check
// compares the two, and sanitizer builds run the receiving threads several times slower.
// The same holds for jitter: the receiver's hook, the test's view of its arrival clock, runs after
// the frame is put together, which sanitizers make slow and uneven enough to move single arrivals by
// milliseconds; there the check only keeps the figure in the right range.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double DLSR_SLACK_MS = 0.5;
constexpr double JITTER_RELATIVE = 2.0;
constexpr double JITTER_FLOOR = 450.0; // 5 ms at 90 kHz
constexpr double SR_NOTED_WITHIN_S = 0.100;
#else
constexpr double DLSR_SLACK_MS = 0.1;
constexpr double JITTER_RELATIVE = 0.2;
constexpr double JITTER_FLOOR = 15.0;
constexpr double SR_NOTED_WITHIN_S = 0.020; // from the relay forwarding an SR to the reporter noting it
#endif

double realtime_s()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Middle 32 bits of an NTP time, as a report block's LSR carries it.
uint32_t ntp_middle(uint32_t msw, uint32_t lsw)
{
    return (msw << 16) | (lsw >> 16);
}

struct forwarded_rtp {
    uint32_t ext_seq; // unwrapped from the first packet
    uint32_t ts;
    double at; // wall time just before it was handed to the receiver
};

// When the receiving application got each frame (by RTP timestamp): its hook runs on the thread that
// counts the packet for RTCP, right after it, so this is the receiver's own arrival clock.
struct arrivals {
    std::mutex m;
    std::map<uint32_t, double> at;
    std::map<uint32_t, double> sr_at; // sender reports by the middle of their NTP time, from the SR hook
};

struct captured_rtcp {
    std::vector<uint8_t> bytes;
    double arrived;   // kernel receive time at the relay
    double forwarded; // just before it was handed on
};

// One direction of the relay: RTP and RTCP from one stream, on to the other.
struct direction {
    loopback::udp rtp, rtcp;
    uint16_t to_rtp_port;
    std::set<int> drop;                  // indexes of RTP packets in arrival order
    std::function<double(int)> delay_ms; // per index; the order of packets is always kept
    int next_index = 0;
    uint16_t last_seq = 0;
    uint32_t cycles = 0;
    bool first = true;
    std::deque<std::pair<double, std::vector<uint8_t>>> held; // release time, datagram
    std::vector<forwarded_rtp> forwarded;
    std::vector<captured_rtcp> reports;
};

bool receive_stamped(int fd, std::vector<uint8_t> &out, double &arrived)
{
    out.resize(65536);
    char control[256];
    iovec iov{out.data(), out.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    out.resize(static_cast<size_t>(n));
    arrived = realtime_s();
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof(t));
            arrived = t.tv_sec + t.tv_nsec / 1e9;
        }
    }
    return true;
}

// A relay between two streams of this host. Each side sends to the relay's ports; the relay hands
// the datagrams to the other side's ports from the socket they arrived on.
class relay {
public:
    relay(direction &a_to_b, direction &b_to_a) : dirs_{&a_to_b, &b_to_a}
    {
        int one = 1;
        for (direction *d : dirs_)
            for (int fd : {d->rtp.fd(), d->rtcp.fd()})
                ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
        thread_ = std::thread([this] { run(); });
    }
    ~relay()
    {
        stop_ = true;
        thread_.join();
    }
    std::mutex &lock() { return m_; }

private:
    void on_rtp(direction &d, std::vector<uint8_t> &dgram, double arrived)
    {
        int index = d.next_index++;
        if (d.drop.count(index))
            return;
        d.held.emplace_back(std::max(arrived + d.delay_ms(index) / 1000.0,
                                     d.held.empty() ? 0.0 : d.held.back().first), // never reordered
                            std::move(dgram));
    }

    void release_due(direction &d)
    {
        while (!d.held.empty() && d.held.front().first <= realtime_s()) {
            std::vector<uint8_t> dgram = std::move(d.held.front().second);
            d.held.pop_front();
            uint16_t seq = static_cast<uint16_t>(dgram[2] << 8 | dgram[3]);
            if (!d.first && seq < d.last_seq)
                d.cycles++;
            d.first = false;
            d.last_seq = seq;
            double at = realtime_s();
            d.rtp.send_to("127.0.0.1", d.to_rtp_port, dgram);
            d.forwarded.push_back({(d.cycles << 16) | seq, loopback::be32(&dgram[4]), at});
        }
    }

    void run()
    {
        std::vector<uint8_t> dgram;
        while (!stop_) {
            pollfd fds[4] = {{dirs_[0]->rtp.fd(), POLLIN, 0},
                             {dirs_[0]->rtcp.fd(), POLLIN, 0},
                             {dirs_[1]->rtp.fd(), POLLIN, 0},
                             {dirs_[1]->rtcp.fd(), POLLIN, 0}};
            ::poll(fds, 4, 1);
            std::lock_guard<std::mutex> guard(m_);
            for (int i = 0; i < 2; ++i) {
                direction &d = *dirs_[i];
                double arrived = 0;
                while (receive_stamped(d.rtp.fd(), dgram, arrived))
                    on_rtp(d, dgram, arrived);
                while (receive_stamped(d.rtcp.fd(), dgram, arrived)) {
                    double at = realtime_s();
                    d.rtcp.send_to("127.0.0.1", static_cast<uint16_t>(d.to_rtp_port + 1), dgram);
                    d.reports.push_back({dgram, arrived, at});
                }
                release_due(d);
            }
        }
    }

    direction *dirs_[2];
    std::mutex m_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct block {
    uint32_t ssrc;
    uint8_t fraction;
    uint32_t lost;
    uint32_t ext_seq;
    uint32_t jitter;
    uint32_t lsr;
    uint32_t dlsr;
};

struct parsed_report {
    uint32_t sender = 0;
    bool is_sr = false;
    uint32_t ntp_msw = 0, ntp_lsw = 0;
    std::vector<block> blocks;
    std::vector<uint32_t> bye;
};

parsed_report parse(const std::vector<uint8_t> &p)
{
    parsed_report out;
    size_t off = 0;
    while (off + 4 <= p.size()) {
        uint8_t count = p[off] & 0x1f, type = p[off + 1];
        size_t len = (static_cast<size_t>(p[off + 2] << 8 | p[off + 3]) + 1) * 4;
        if (off + len > p.size())
            break;
        const uint8_t *q = &p[off];
        size_t first_block = 0;
        if (type == 200 || type == 201) {
            out.sender = loopback::be32(q + 4);
            out.is_sr = type == 200;
            if (out.is_sr) {
                out.ntp_msw = loopback::be32(q + 8);
                out.ntp_lsw = loopback::be32(q + 12);
            }
            first_block = out.is_sr ? 28 : 8;
            for (size_t i = 0; i < count && first_block + 24 * (i + 1) <= len; ++i) {
                const uint8_t *b = q + first_block + 24 * i;
                out.blocks.push_back({loopback::be32(b), b[4], loopback::be32(b + 4) & 0xffffff, loopback::be32(b + 8),
                                      loopback::be32(b + 12), loopback::be32(b + 16), loopback::be32(b + 20)});
            }
        } else if (type == 203) {
            for (size_t i = 0; i < count && 4 + 4 * (i + 1) <= len; ++i)
                out.bye.push_back(loopback::be32(q + 4 + 4 * i));
        }
        off += len;
    }
    return out;
}

// What a receiver that got exactly `media` should report once its highest number is ext_seq.
struct expected_figures {
    uint32_t expected = 0, received = 0, lost = 0;
    double jitter = 0;
};

// RFC 3550 A.1, A.8 over the forwarded packets, with this library's probation: the first packet is
// counted, the second is not, the third ends probation and starts the counting period. Jitter is
// taken from the receiver's arrival times when given: on a busy machine its threads wake up late
// (tens of ms at times), which is jitter the receiver sees and the relay, one hop before, does not.
expected_figures recompute(const std::vector<forwarded_rtp> &media, uint32_t ext_seq,
                           const std::map<uint32_t, double> *received_at = nullptr)
{
    expected_figures f;
    const uint32_t base = media.at(2).ext_seq;
    double last_transit = 0;
    bool have_transit = false;
    for (size_t i = 0; i < media.size() && media[i].ext_seq <= ext_seq; ++i) {
        if (i == 1)
            continue;
        if (i >= 2)
            f.received++;
        double at = media[i].at;
        if (received_at) {
            auto it = received_at->find(media[i].ts);
            EXPECT_NE(it, received_at->end()) << "frame " << media[i].ts << " never reached the receiver";
            if (it != received_at->end()) {
                EXPECT_GE(it->second, media[i].at - 0.001); // not before the relay sent it
                at = it->second;
            }
        }
        double transit = at * CLOCK_RATE - media[i].ts;
        if (have_transit)
            f.jitter += (std::fabs(transit - last_transit) - f.jitter) / 16.0;
        last_transit = transit;
        have_transit = true;
    }
    f.expected = ext_seq - base + 1;
    f.lost = f.expected > f.received ? f.expected - f.received : 0;
    return f;
}

void on_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    double now = realtime_s();
    arrivals *seen = static_cast<arrivals *>(arg);
    {
        std::lock_guard<std::mutex> lock(seen->m);
        seen->at.emplace(frame->header.timestamp, now);
    }
    quorix::frame::dealloc_frame(frame);
}

// Checks every block that `reporter` sent on `source`'s media against the record of that media, and
// the LSR/DLSR against the source's sender reports that the relay handed to the reporter.
void check_blocks(const direction &reports_dir, const direction &media_dir, uint32_t source, arrivals &received,
                  int &blocks_checked, std::vector<double> &dlsr_residual_ms)
{
    std::lock_guard<std::mutex> lock(received.m);
    uint32_t expected_prior = 0, received_prior = 0;
    std::vector<parsed_report> source_srs;
    std::vector<double> source_sr_forwarded;
    for (const auto &r : media_dir.reports) {
        parsed_report p = parse(r.bytes);
        if (p.is_sr && p.sender == source) {
            source_srs.push_back(p);
            source_sr_forwarded.push_back(r.forwarded);
        }
    }
    const uint32_t base = media_dir.forwarded.at(2).ext_seq;

    for (const auto &r : reports_dir.reports) {
        for (const block &b : parse(r.bytes).blocks) {
            if (b.ssrc != source)
                continue;
            SCOPED_TRACE("block at " + std::to_string(r.arrived) + " on ext seq " + std::to_string(b.ext_seq));
            // Both count wraps from the source's first packets (a wrap within probation would differ).
            const uint32_t ext = b.ext_seq;
            if (ext < base) { // the source's first packet alone, before probation ended
                EXPECT_EQ(b.lost, 0u);
                EXPECT_EQ(b.fraction, 0u);
                continue;
            }
            expected_figures f = recompute(media_dir.forwarded, ext, &received.at);
            EXPECT_EQ(b.lost, f.lost);

            uint32_t expected_interval = f.expected - expected_prior;
            int32_t lost_interval = static_cast<int32_t>(expected_interval - (f.received - received_prior));
            uint32_t fraction = expected_interval == 0 || lost_interval <= 0
                                    ? 0
                                    : std::min(255u, (static_cast<uint32_t>(lost_interval) << 8) / expected_interval);
            EXPECT_EQ(b.fraction, fraction);
            expected_prior = f.expected;
            received_prior = f.received;

            EXPECT_LE(std::fabs(b.jitter - f.jitter), std::max(JITTER_RELATIVE * f.jitter, JITTER_FLOOR))
                << "reported " << b.jitter << ", recomputed " << f.jitter;

            if (b.lsr != 0) {
                // LSR: exactly the middle of an SR of the source that reached the reporter before it.
                size_t k = source_srs.size();
                for (size_t i = 0; i < source_srs.size(); ++i)
                    if (ntp_middle(source_srs[i].ntp_msw, source_srs[i].ntp_lsw) == b.lsr)
                        k = i;
                ASSERT_LT(k, source_srs.size()) << "LSR " << b.lsr << " is no SR of the source";
                // And the latest one: a later SR had not reached the reporter in time for this block.
                for (size_t i = k + 1; i < source_srs.size(); ++i)
                    EXPECT_GT(source_sr_forwarded[i], r.arrived - SR_NOTED_WITHIN_S)
                        << "SR " << i << " was older than LSR's";
                double held_ms = (r.arrived - source_sr_forwarded[k]) * 1000.0;
                ASSERT_GT(held_ms, 0.0);
                // The reporter held the SR for less than the relay saw pass, by its own latencies.
                double dlsr_ms = b.dlsr * 1000.0 / 65536.0;
                EXPECT_LE(dlsr_ms, held_ms + 1000.0 / 65536.0);
                // And, by its own clock, from the SR hook (right after it noted the SR) to the report.
                auto got = received.sr_at.find(b.lsr);
                ASSERT_NE(got, received.sr_at.end());
                dlsr_residual_ms.push_back((r.arrived - got->second) * 1000.0 - dlsr_ms);
            }
            blocks_checked++;
        }
    }
}

TEST(rtcp_accuracy, every_report_block_matches_the_packets_through_a_lossy_relay)
{
    for (uint16_t p : {A_PORT, B_PORT, RELAY_A, RELAY_B})
        for (uint16_t q : {p, static_cast<uint16_t>(p + 1)})
            ASSERT_TRUE(loopback::port_free(q)) << q;

    direction a_to_b, b_to_a;
    ASSERT_TRUE(a_to_b.rtp.bind_any(RELAY_A) && a_to_b.rtcp.bind_any(RELAY_A + 1));
    ASSERT_TRUE(b_to_a.rtp.bind_any(RELAY_B) && b_to_a.rtcp.bind_any(RELAY_B + 1));
    a_to_b.to_rtp_port = B_PORT;
    b_to_a.to_rtp_port = A_PORT;
    // 28 of A's packets, in singles and a burst; 11 of B's. Many of the rest are held 6-16 ms, so that
    // the jitter they cause stands well above the receivers' own wake-up times on a busy machine.
    a_to_b.drop = {10, 17,  23,  31,  32,  40,  55,  60,  61,  62,  63,  64,  77,  90,
                   99, 100, 120, 121, 133, 140, 151, 160, 170, 171, 180, 185, 190, 195};
    b_to_a.drop = {8, 9, 30, 66, 67, 68, 101, 140, 150, 175, 176};
    a_to_b.delay_ms = [](int i) { return i % 2 == 1 ? 6.0 + (i * 7) % 11 : 0.0; };
    b_to_a.delay_ms = [](int i) { return i % 3 == 1 ? 12.0 : 0.0; };
    ASSERT_EQ(a_to_b.drop.size(), 28u);

    relay r(a_to_b, b_to_a);
    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session("127.0.0.1");
    quorix::session *sb = ctx_b.create_session("127.0.0.1");
    quorix::media_stream *a = sa->create_stream(A_PORT, RELAY_A, RTP_FORMAT_H265, RCE_RTCP);
    quorix::media_stream *b = sb->create_stream(B_PORT, RELAY_B, RTP_FORMAT_H265, RCE_RTCP);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 2 Mbit/s: reports every 75-220 ms, a few packets apart.
    ASSERT_EQ(a->configure_ctx(RCC_SESSION_BANDWIDTH, 2000), RTP_OK);
    ASSERT_EQ(b->configure_ctx(RCC_SESSION_BANDWIDTH, 2000), RTP_OK);
    arrivals at_a, at_b_side;
    a->install_receive_hook(&at_a, on_frame);
    b->install_receive_hook(&at_b_side, on_frame);
    for (auto side : {std::make_pair(a, &at_a), std::make_pair(b, &at_b_side)}) {
        arrivals *seen = side.second;
        side.first->get_rtcp()->install_sender_hook(
            std::function<void(std::unique_ptr<quorix::frame::rtcp_sender_report>)>(
                [seen](std::unique_ptr<quorix::frame::rtcp_sender_report> sr) {
                    double now = realtime_s();
                    std::lock_guard<std::mutex> lock(seen->m);
                    seen->sr_at.emplace(ntp_middle(sr->sender_info.ntp_msw, sr->sender_info.ntp_lsw), now);
                }));
    }
    const uint32_t ssrc_a = a->get_ssrc(), ssrc_b = b->get_ssrc();

    // Both send one small H.265 unit every 20 ms.
    uint8_t unit[] = {0, 0, 0, 1, 0x26, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < PACKETS; ++i) {
        ASSERT_EQ(a->push_frame(unit, sizeof(unit), 1000u + i * TS_STEP, RTP_NO_FLAGS), RTP_OK);
        ASSERT_EQ(b->push_frame(unit, sizeof(unit), 5000u + i * TS_STEP, RTP_NO_FLAGS), RTP_OK);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the last reports on the last packets

    // The figures for the application say what the reports say.
    quorix::stream_stats at_b = b->get_stats();
    ASSERT_EQ(at_b.sources.size(), 1u);
    {
        std::lock_guard<std::mutex> guard(r.lock());
        expected_figures f = recompute(a_to_b.forwarded, a_to_b.forwarded.back().ext_seq);
        EXPECT_EQ(at_b.sources[0].ssrc, ssrc_a);
        // Every packet that arrived, probation's too; the loss keeps the reports' own arithmetic.
        EXPECT_EQ(at_b.sources[0].packets_received, static_cast<uint32_t>(a_to_b.forwarded.size()));
        EXPECT_EQ(at_b.sources[0].cumulative_lost, f.lost);
        EXPECT_EQ(f.lost, 28u); // every dropped packet, none more, none less
    }
    EXPECT_TRUE(at_b.sources[0].rtt_valid);
    EXPECT_GE(at_b.sources[0].rtt_ms, 0.0);
    EXPECT_LT(at_b.sources[0].rtt_ms, 1000.0);
    EXPECT_TRUE(at_b.sources[0].sender_info_valid);
    EXPECT_EQ(at_b.packets_sent, static_cast<uint32_t>(PACKETS));

    // A leaves first; its BYE empties B's table, and B must still say BYE when it leaves.
    sa->destroy_stream(a);
    for (int i = 0; i < 200 && !b->get_rtcp()->get_participants().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(b->get_rtcp()->get_participants().empty());
    sb->destroy_stream(b);
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);
    for (int i = 0; i < 200; ++i) { // the relay reads the last datagrams on its own thread
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(r.lock());
        if (!a_to_b.reports.empty() && !parse(a_to_b.reports.back().bytes).bye.empty() && !b_to_a.reports.empty() &&
            !parse(b_to_a.reports.back().bytes).bye.empty())
            break;
    }

    std::lock_guard<std::mutex> guard(r.lock());
    EXPECT_EQ(parse(a_to_b.reports.back().bytes).bye, std::vector<uint32_t>{ssrc_a});
    EXPECT_EQ(parse(b_to_a.reports.back().bytes).bye, std::vector<uint32_t>{ssrc_b});

    int blocks_checked = 0;
    std::vector<double> residual_ms;
    check_blocks(b_to_a, a_to_b, ssrc_a, at_b_side, blocks_checked, residual_ms); // B's blocks on A's media
    check_blocks(a_to_b, b_to_a, ssrc_b, at_a, blocks_checked, residual_ms);      // A's blocks on B's media
    EXPECT_GE(blocks_checked, 20);
    ASSERT_GE(residual_ms.size(), 10u);
    // DLSR within 0.1 ms of the time the reporter held the SR, for the median block: on a busy
    // machine a report thread preempted between its DLSR and its send makes the odd block late, and a
    // hook thread preempted after noting the SR the odd block early. A DLSR cut to whole
    // milliseconds falls short by 0.5 ms on average and fails this.
    std::sort(residual_ms.begin(), residual_ms.end());
    const double median = residual_ms[residual_ms.size() / 2];
    EXPECT_LE(std::fabs(median), DLSR_SLACK_MS);
}

// An empty RR (8 bytes) multiplexed on a port that two streams share reaches the stream that
// expects its sender, and only that one.
TEST(rtcp_accuracy, empty_receiver_report_on_a_shared_port_reaches_its_stream)
{
    ASSERT_TRUE(loopback::port_free(MUX_PORT));
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    const int flags = RCE_RTCP | RCE_RTCP_MUX;
    quorix::media_stream *one = s->create_stream(MUX_PORT, MUX_PORT + 2, RTP_FORMAT_GENERIC, flags);
    quorix::media_stream *two = s->create_stream(MUX_PORT, MUX_PORT + 4, RTP_FORMAT_GENERIC, flags);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(one->configure_ctx(RCC_REMOTE_SSRC, 0x1111), RTP_OK);
    ASSERT_EQ(two->configure_ctx(RCC_REMOTE_SSRC, 0x2222), RTP_OK);

    std::atomic<int> at_one{0}, at_two{0};
    one->get_rtcp()->install_receiver_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_receiver_report>)>(
        [&](std::unique_ptr<quorix::frame::rtcp_receiver_report>) { at_one++; }));
    two->get_rtcp()->install_receiver_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_receiver_report>)>(
        [&](std::unique_ptr<quorix::frame::rtcp_receiver_report> rr) {
            if (rr->ssrc == 0x2222 && rr->report_blocks.empty())
                at_two++;
        }));

    loopback::udp peer;
    ASSERT_TRUE(peer.send_to("127.0.0.1", MUX_PORT, {0x80, 201, 0x00, 0x01, 0x00, 0x00, 0x22, 0x22}));
    for (int i = 0; i < 200 && at_two == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(at_two, 1);
    EXPECT_EQ(at_one, 0);

    s->destroy_stream(one);
    s->destroy_stream(two);
    ctx.destroy_session(s);
}

} // namespace
