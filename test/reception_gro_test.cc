// SPDX-License-Identifier: BSD-2-Clause
// Coalesced reads through the reception threads: datagrams sent as segmentation offload buffers
// reach the handlers one by one, as they were sent, whether the socket coalesces or not.
#include "reception_flow.hh"

#include <quorix/quorix.hh>

#include "test_util.hh"
#include "udp_segment_sender.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix_test;

namespace {

constexpr uint16_t FLOW_PORT = 29200;
constexpr uint16_t CAPTURE_PORT = 29201;
constexpr uint16_t SENDER_PORT = 29202;
constexpr uint16_t STREAM_PORT = 29204;
constexpr uint16_t PAIR_PORT = 29206;
constexpr size_t SLOT = MAX_ETHERNET_UDP_PAYLOAD;

template <typename Pred> bool wait_for(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

// An RTP-looking datagram (version 2) whose bytes tell its place in the burst (size >= 1).
std::vector<uint8_t> datagram(uint16_t id, size_t size)
{
    std::vector<uint8_t> d = pattern(size, static_cast<uint8_t>(id));
    d[0] = 0x80;
    if (size >= 4) {
        d[2] = static_cast<uint8_t>(id >> 8);
        d[3] = static_cast<uint8_t>(id);
    }
    return d;
}

// What one send puts on the wire: datagrams of segment bytes but the last, sent as one buffer
// (segment > 0) or as a plain datagram.
struct send_step {
    size_t count;
    size_t segment;
    size_t tail; // size of the last datagram, 0 for none shorter
    bool delivered;
};

struct mode_case {
    const char *name;
    bool gro;
    bool inline_processing;
    int busy_poll_us;
};

class ReceptionGro : public ::testing::TestWithParam<mode_case> {
protected:
    void SetUp() override
    {
        sock_ = make_socket(FLOW_PORT);
        ASSERT_TRUE(sock_);
        int size = 1 << 20;
        sock_->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        flow_.set_poll_timeout_ms(20);
        flow_.install_handler(HANDLER_RTP, std::make_shared<std::atomic<uint32_t>>(1), record(), nullptr);
        const mode_case &m = GetParam();
        flow_.set_inline_processing(m.inline_processing);
        flow_.set_busy_poll_us(m.busy_poll_us);
        if (m.gro)
            ASSERT_TRUE(sock_->request_udp_gro());
        else
            sock_->set_udp_gro(std::make_shared<std::atomic<uint32_t>>(1), false);
    }
    void TearDown() override
    {
        release_first();
        flow_.stop();
    }

    packet_handler_fn record()
    {
        return [this](void *, int, uint8_t *data, size_t size, frame::rtp_frame **) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (hold_first_ && received_.empty()) {
                held_ = true;
                gate_cv_.notify_all();
                // The bytes are taken after the wait: a slot written over meanwhile shows.
                gate_cv_.wait(lock, [this] { return !hold_first_; });
            }
            received_.emplace_back(data, data + size);
            return RTP_OK;
        };
    }
    // The handlers stay in the first datagram from now on until release_first(), so what comes
    // meanwhile waits in the ring.
    void hold_first() { hold_first_ = true; }
    bool wait_held()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return gate_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; });
    }
    void release_first()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_first_ = false;
        }
        gate_cv_.notify_all();
    }
    size_t received_count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    bool wait_for_count(size_t count)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received_count() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return received_count() >= count;
    }
    bool last_received_is(const std::vector<uint8_t> &datagram)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !received_.empty() && received_.back() == datagram;
    }
    bool wait_for_last(const std::vector<uint8_t> &datagram)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!last_received_is(datagram) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return last_received_is(datagram);
    }

    // Sends the steps before the threads start, so that they meet them queued and read them in
    // one batch; returns the datagrams the handlers must see.
    std::vector<std::vector<uint8_t>> queue(const std::vector<send_step> &steps)
    {
        std::vector<std::vector<uint8_t>> expected;
        uint16_t id = 0;
        for (const send_step &s : steps) {
            std::vector<uint8_t> buffer;
            for (size_t i = 0; i < s.count; ++i) {
                size_t size = i + 1 == s.count && s.tail ? s.tail : s.segment;
                std::vector<uint8_t> d = size ? datagram(id++, size) : std::vector<uint8_t>{};
                if (s.delivered)
                    expected.push_back(d);
                buffer.insert(buffer.end(), d.begin(), d.end());
            }
            bool sent = s.count > 1 ? sender_.send(FLOW_PORT, buffer, static_cast<uint16_t>(s.segment))
                                    : sender_.send_plain(FLOW_PORT, buffer);
            EXPECT_TRUE(sent);
        }
        return expected;
    }

    std::shared_ptr<quorix::socket> sock_;
    reception_flow flow_{false};
    segment_sender sender_;
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    bool hold_first_ = false;
    bool held_ = false;
    std::vector<std::vector<uint8_t>> received_;
};

TEST_P(ReceptionGro, BurstReachesHandlersDatagramByDatagram)
{
    const std::vector<send_step> steps = {
        {1, 200, 0, true},        {10, 1000, 0, true},
        {1, SLOT, 0, true},       {8, 1200, 500, true}, // ends in a shorter datagram
        {1, SLOT + 28, 0, false}, {5, 1464, 0, true},
        {3, 1600, 0, false}, // larger than a slot: all three dropped, coalesced or not
        {1, 0, 0, false},    // empty
        {3, SLOT, 1, true},       {1, 100, 0, true},
    };
    testing::internal::CaptureStderr();
    std::vector<std::vector<uint8_t>> expected = queue(steps);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    bool all = wait_for_count(expected.size());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(all) << received_count() << " of " << expected.size();
    flow_.stop();

    ASSERT_EQ(received_.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(received_[i], expected[i]) << "datagram " << i;
    EXPECT_EQ(flow_.get_dropped_packets(), 4u);
    EXPECT_EQ(flow_.get_received_packets(), expected.size());
    if (GetParam().gro) {
        EXPECT_EQ(flow_.get_coalesced_reads(), 5u);
        EXPECT_NE(log.find("Dropping 3 datagrams of a coalesced read with 1600-byte segments"), std::string::npos)
            << log;
    } else {
        EXPECT_EQ(flow_.get_coalesced_reads(), 0u);
    }
    if (GetParam().inline_processing) {
        EXPECT_GT(flow_.get_inline_packets(), 0u);
    }
}

// Random mixes of what a batch can hold (plain, empty, too long, coalesced with or without a
// shorter tail, coalesced with segments too large) keep the sound datagrams, in order: every
// combination of moves down over dropped reads and moves up for split ones.
TEST_P(ReceptionGro, RandomBatchesKeepOrder)
{
    std::mt19937 rng(1234);
    auto pick = [&rng](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    for (int round = 0; round < 12; ++round) {
        std::vector<send_step> steps;
        size_t bytes = 0, dropped = 0, length = pick(5, 40);
        while (steps.size() < length && bytes < 60000) {
            send_step s{1, pick(1, SLOT), 0, true};
            switch (pick(0, 5)) {
            case 0:
                s.segment = pick(SLOT + 1, 2000), s.delivered = false, ++dropped;
                break;
            case 1:
                s.segment = 0, s.delivered = false;
                break;
            case 2:
                s.count = pick(2, 5), s.segment = pick(SLOT + 1, 3000), s.delivered = false, dropped += s.count;
                break;
            case 3:
            case 4:
                s.count = pick(2, 20), s.tail = pick(0, 1) ? pick(1, s.segment) : 0;
                break;
            default:
                break;
            }
            bytes += s.count * s.segment;
            steps.push_back(s);
        }
        flow_.stop();
        received_.clear();
        uint64_t dropped_before = flow_.get_dropped_packets();
        testing::internal::CaptureStderr();
        std::vector<std::vector<uint8_t>> expected = queue(steps);
        ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
        bool all = wait_for_count(expected.size());
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(all) << "round " << round << ": " << received_count() << " of " << expected.size();
        flow_.stop();
        ASSERT_EQ(received_, expected) << "round " << round;
        EXPECT_EQ(flow_.get_dropped_packets() - dropped_before, dropped) << "round " << round;
    }
}

// A coalesced read longer than the free ring keeps its first datagrams; the rest are dropped as
// arrivals at a full ring are, and reception goes on.
TEST_P(ReceptionGro, ReadLongerThanTheRingKeepsItsHead)
{
    flow_.set_buffer_size(16 * SLOT);
    std::vector<std::vector<uint8_t>> expected = queue({{40, 1000, 0, true}});
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    ASSERT_TRUE(wait_for_count(16)) << received_count();
    std::vector<std::vector<uint8_t>> next = queue({{1, 300, 0, true}});
    // Without coalescing, more of the first burst may still be coming in behind the 16th.
    ASSERT_TRUE(wait_for_last(next[0])) << received_count();
    flow_.stop();

    // Read one by one, how many find a free slot depends on the processing thread's pace.
    ASSERT_GE(received_.size(), 17u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(received_[i], expected[i]) << "datagram " << i;
    EXPECT_EQ(received_.back(), next[0]);
    if (GetParam().gro) {
        EXPECT_EQ(received_.size(), 17u);
        EXPECT_EQ(flow_.get_dropped_packets(), 24u);
    }
}

// More coalesced reads at once than staging areas may stay held: the first batch's slots point into
// their reads' areas, the batches read behind it before the handlers run are copied out, and every
// datagram comes out as it was sent.
TEST_P(ReceptionGro, ManyCoalescedReadsAtOnce)
{
    std::vector<std::vector<uint8_t>> expected = queue(std::vector<send_step>(200, send_step{3, 120, 40, true}));
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    ASSERT_TRUE(wait_for_count(expected.size())) << received_count();
    flow_.stop();
    EXPECT_EQ(received_, expected);
    EXPECT_EQ(flow_.get_dropped_packets(), 0u);
    if (GetParam().gro) {
        EXPECT_EQ(flow_.get_coalesced_reads(), 200u);
    }
}

// A coalesced read that finds the ring nearly full behind a datagram not yet handled (the chain is
// held up before it, here by a dispatch on another thread) fills the free slots and no more: the
// datagram ahead is handled as it came, and the read keeps its first datagrams.
TEST_P(ReceptionGro, ReadIntoANearlyFullRingLeavesTheDatagramAhead)
{
    if (GetParam().inline_processing)
        GTEST_SKIP() << "inline processing reads a socket only between chains";
    flow_.set_buffer_size(16 * SLOT);
    hold_first();
    std::vector<uint8_t> elsewhere = datagram(999, 200);
    std::thread dispatcher([&] { flow_.process_datagram(elsewhere.data(), elsewhere.size(), 0); });
    ASSERT_TRUE(wait_held());
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    std::vector<std::vector<uint8_t>> ahead = queue({{1, 300, 0, true}});
    ASSERT_TRUE(wait_for([&] { return flow_.get_pending_packets() == 1; }));
    std::vector<std::vector<uint8_t>> burst = queue({{40, 1000, 0, true}});
    bool read = wait_for([&] { return flow_.get_received_packets() + flow_.get_dropped_packets() == 41; });
    release_first();
    dispatcher.join();
    ASSERT_TRUE(read) << flow_.get_received_packets() << " read, " << flow_.get_dropped_packets() << " dropped";
    ASSERT_TRUE(wait_for_count(17)) << received_count();
    flow_.stop();

    ASSERT_EQ(received_.size(), 17u);
    EXPECT_EQ(received_[0], elsewhere);
    EXPECT_EQ(received_[1], ahead[0]);
    for (size_t i = 2; i < 17; ++i)
        EXPECT_EQ(received_[i], burst[i - 2]) << "datagram " << i;
    EXPECT_EQ(flow_.get_dropped_packets(), 25u);
}

// Coalesced reads queued behind a datagram still in its handlers, more than there are staging
// areas: no area that slots still point into is read into again, and the reads beyond what may be
// held are copied out.
TEST_P(ReceptionGro, ReadsBehindABusyChainKeepTheirAreas)
{
    if (GetParam().inline_processing)
        GTEST_SKIP() << "inline processing reads a socket only between chains";
    hold_first();
    std::vector<std::vector<uint8_t>> expected = queue({{1, 300, 0, true}});
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    ASSERT_TRUE(wait_held());
    std::vector<std::vector<uint8_t>> reads = queue(std::vector<send_step>(150, send_step{3, 120, 40, true}));
    expected.insert(expected.end(), reads.begin(), reads.end());
    ASSERT_TRUE(wait_for([&] { return flow_.get_received_packets() == expected.size(); }))
        << flow_.get_received_packets();
    release_first();
    ASSERT_TRUE(wait_for_count(expected.size())) << received_count();
    flow_.stop();
    EXPECT_EQ(received_, expected);
    if (GetParam().gro) {
        EXPECT_EQ(flow_.get_coalesced_reads(), 150u);
        EXPECT_GT(flow_.get_copied_coalesced_reads(), 0u);
    }
}

// Every staging area comes back once its datagrams are handled: coalesced reads handled one after
// another, more of them than there are areas, are all split in place, none copied.
TEST_P(ReceptionGro, StagingAreasComeBackAfterTheirDatagrams)
{
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    size_t total = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<uint8_t>> expected = queue({{4, 500, 100, true}});
        total += expected.size();
        ASSERT_TRUE(wait_for_count(total)) << "round " << round;
        ASSERT_TRUE(last_received_is(expected.back())) << "round " << round;
    }
    // The last slot is released just after its handler returned.
    EXPECT_TRUE(wait_for([&] { return flow_.get_held_staging_areas() == 0; })) << flow_.get_held_staging_areas();
    EXPECT_EQ(flow_.get_copied_coalesced_reads(), 0u);
    if (GetParam().gro) {
        EXPECT_EQ(flow_.get_coalesced_reads(), 200u);
    }
}

INSTANTIATE_TEST_SUITE_P(modes, ReceptionGro,
                         ::testing::Values(mode_case{"gro", true, false, 0}, mode_case{"no_gro", false, false, 0},
                                           mode_case{"gro_inline", true, true, 0},
                                           mode_case{"gro_busy_poll", true, false, 200}),
                         [](const ::testing::TestParamInfo<mode_case> &info) { return std::string(info.param.name); });

// Sends captured datagrams again, each run of equal sizes (and a shorter last one) as one
// segmentation offload buffer, the way a GSO sender puts a fragmented unit on the wire.
void resend_coalesced(segment_sender &sender, uint16_t port, const std::vector<std::vector<uint8_t>> &datagrams)
{
    size_t i = 0;
    while (i < datagrams.size()) {
        size_t segment = datagrams[i].size();
        std::vector<uint8_t> buffer = datagrams[i++];
        size_t count = 1;
        while (i < datagrams.size() && datagrams[i].size() <= segment && count < 32 &&
               buffer.size() + datagrams[i].size() <= 60000) {
            bool shorter = datagrams[i].size() < segment;
            buffer.insert(buffer.end(), datagrams[i].begin(), datagrams[i].end());
            ++i, ++count;
            if (shorter)
                break;
        }
        EXPECT_TRUE(count > 1 ? sender.send(port, buffer, static_cast<uint16_t>(segment))
                              : sender.send_plain(port, buffer));
        // Paced per buffer, so the socket buffer never overflows whatever its size.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// An H.265 unit of many fragments, coalesced on the way in, comes out of a stream as it went in;
// so it does with coalescing turned off.
TEST(ReceptionGroStream, FragmentedUnitArrivesWhole)
{
    std::vector<uint8_t> unit = {0x26, 0x01};
    std::vector<uint8_t> body = pattern(150000, 3);
    unit.insert(unit.end(), body.begin(), body.end());

    capture wire(CAPTURE_PORT);
    ASSERT_TRUE(wire.ok());
    std::vector<std::vector<uint8_t>> datagrams;
    {
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        quorix::media_stream *tx = s->create_stream(SENDER_PORT, CAPTURE_PORT, RTP_FORMAT_H265, RCE_SEND_ONLY);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(tx->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL), RTP_OK);
        datagrams = wire.all(SIZE_MAX, 500);
        ctx.destroy_session(s);
    }
    ASSERT_GT(datagrams.size(), 100u);

    for (bool gro : {true, false}) {
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1");
        quorix::media_stream *rx =
            s->create_stream(STREAM_PORT, RTP_FORMAT_H265, RCE_RECEIVE_ONLY | RCE_NO_H26X_PREPEND_SC);
        ASSERT_NE(rx, nullptr);
        if (!gro) {
            ASSERT_EQ(rx->configure_ctx(RCC_UDP_GRO, 0), RTP_OK);
        }
        EXPECT_EQ(rx->get_configuration_value(RCC_UDP_GRO), gro ? 1 : 0);
        segment_sender sender;
        resend_coalesced(sender, STREAM_PORT, datagrams);
        quorix::frame::rtp_frame *f = rx->pull_frame(3000);
        ASSERT_NE(f, nullptr) << (gro ? "gro" : "no gro");
        EXPECT_TRUE(std::vector<uint8_t>(f->payload, f->payload + f->payload_len) == unit) << f->payload_len;
        quorix::frame::dealloc_frame(f);
        ctx.destroy_session(s);
    }
}

// The library's own batched sender coalesces a fragmented unit's packets; its receiver splits
// them again, unit after unit.
void quorix_pair_exchange(const char *address)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session(address);
    quorix::media_stream *rx = s->create_stream(PAIR_PORT, RTP_FORMAT_H265, RCE_RECEIVE_ONLY | RCE_NO_H26X_PREPEND_SC);
    quorix::media_stream *tx =
        s->create_stream(PAIR_PORT + 2, PAIR_PORT, RTP_FORMAT_H265, RCE_SEND_ONLY | RCE_SYSTEM_CALL_CLUSTERING);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->get_configuration_value(RCC_UDP_GSO), 1);
    for (uint8_t round = 0; round < 3; ++round) {
        std::vector<uint8_t> unit = {0x26, 0x01};
        std::vector<uint8_t> body = pattern(60000 + 1000 * round, round);
        unit.insert(unit.end(), body.begin(), body.end());
        ASSERT_EQ(tx->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL), RTP_OK);
        quorix::frame::rtp_frame *f = rx->pull_frame(3000);
        ASSERT_NE(f, nullptr) << int(round);
        EXPECT_TRUE(std::vector<uint8_t>(f->payload, f->payload + f->payload_len) == unit) << f->payload_len;
        quorix::frame::dealloc_frame(f);
    }
    ctx.destroy_session(s);
}

TEST(ReceptionGroStream, QuorixSenderToQuorixReceiver)
{
    for (const char *address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        quorix_pair_exchange(address);
    }
}

} // namespace
