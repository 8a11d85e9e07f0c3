// SPDX-License-Identifier: BSD-2-Clause
// The pacer between the formats and the socket, on its own threads: a push only queues (borrowed
// bytes are copied), batches stay within the burst budget, late frames go whole, and a hook that
// blocks does not hold the sending.

#include "cc/stream_control.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::cc;

namespace {

constexpr size_t PACKET = 1000;

// Records what reaches the socket: the packets of each batch, as bytes.
class recording_sender : public datagram_sender {
public:
    rtp_error_t sendto(sockaddr_in &, sockaddr_in6 &, uint8_t *buf, size_t len, int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raw.emplace_back(buf, buf + len);
        return RTP_OK;
    }
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &a, sockaddr_in6 &a6, buf_vec &packet, int flags) override
    {
        pkt_vec one{packet};
        return sendto(ssrc, a, a6, one, flags, nullptr, send_coalescing::allowed);
    }
    rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, pkt_vec &packets, int, int *, send_coalescing) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batches.push_back(packets.size());
        for (const buf_vec &p : packets) {
            std::vector<uint8_t> bytes;
            for (const auto &part : p)
                bytes.insert(bytes.end(), part.second, part.second + part.first);
            sent.push_back(std::move(bytes));
        }
        return RTP_OK;
    }
    std::string destination_text(const sockaddr_in &, const sockaddr_in6 &) const override { return "test"; }

    size_t sent_count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent.size();
    }

    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<std::vector<uint8_t>> raw;
    std::vector<size_t> batches;
};

struct fixture {
    explicit fixture(uint64_t start_bps, int64_t max_delay_ms)
    {
        stream_control_settings s;
        s.estimate.min_bitrate = start_bps / 2;
        s.estimate.start_bitrate = start_bps;
        s.estimate.max_bitrate = start_bps * 4;
        s.estimate.probing = false;
        s.max_queue_delay_us = max_delay_ms * 1000;
        s.probe_padding = false;
        out = std::make_shared<recording_sender>();
        control = std::make_unique<stream_control>(out, s);
        EXPECT_EQ(control->start(), RTP_OK);
    }

    // One frame of `packets` packets of two parts each (a header of 12 bytes, then payload), all
    // bytes numbered by frame and packet (byte 5 by frame alone), then the caller's buffer scribbled over as a reused
    // one would be.
    void push(uint8_t frame, size_t packets)
    {
        std::vector<uint8_t> buffer(packets * PACKET);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<uint8_t>(frame + i / PACKET);
        for (size_t i = 0; i < packets; ++i)
            buffer[i * PACKET + 5] = frame;
        pkt_vec pkts(packets);
        for (size_t i = 0; i < packets; ++i) {
            uint8_t *p = buffer.data() + i * PACKET;
            p[2] = static_cast<uint8_t>(next_seq >> 8);
            p[3] = static_cast<uint8_t>(next_seq++);
            pkts[i] = {{12, p}, {PACKET - 12, p + 12}};
        }
        control->begin_frame();
        ASSERT_EQ(control->sendto(1234, addr, addr6, pkts, 0, nullptr, send_coalescing::allowed), RTP_OK);
        control->end_frame();
        std::memset(buffer.data(), 0xee, buffer.size());
    }

    // Until the pacer holds nothing (a generous watchdog, not a timing goal).
    void drain()
    {
        for (int i = 0; i < 20000; ++i) {
            congestion_stats stats;
            control->fill(stats);
            if (stats.queue_delay_ms == 0.0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the pacer never drained";
    }

    sockaddr_in addr{};
    sockaddr_in6 addr6{};
    uint16_t next_seq = 65000; // the RTP sequence number in bytes 2-3, across the wrap
    std::shared_ptr<recording_sender> out;
    std::unique_ptr<stream_control> control;
};

} // namespace

TEST(CcStreamControl, PushQueuesCopiesAndSendsInBudgetedBatches)
{
    // 1 Mbit/s: paced at 2.5 Mbit/s, 5 ms of it is 1562 bytes, so a batch holds at most two packets.
    fixture f(1000000, 5000);
    for (uint8_t frame = 0; frame < 20; ++frame)
        f.push(static_cast<uint8_t>(frame * 10), 10);
    f.drain();
    f.control->stop();
    ASSERT_EQ(f.out->sent.size(), 200u);
    for (size_t i = 0; i < f.out->sent.size(); ++i) {
        ASSERT_EQ(f.out->sent[i].size(), PACKET);
        EXPECT_EQ(f.out->sent[i][4], static_cast<uint8_t>(i)) << "packet " << i << " is not the pushed bytes";
        EXPECT_EQ(f.out->sent[i][PACKET - 1], static_cast<uint8_t>(i));
    }
    for (size_t i = 1; i < f.out->batches.size(); ++i)
        EXPECT_LE(f.out->batches[i], 2u) << "batch " << i;
    congestion_stats stats;
    f.control->fill(stats);
    EXPECT_EQ(stats.frames_dropped_by_pacer, 0u);
    EXPECT_EQ(stats.target_bitrate, f.control->target_bitrate());
    EXPECT_GT(stats.target_bitrate, 0u);
    EXPECT_LT(stats.target_bitrate, 1000000u) << "headers are not subtracted";
}

TEST(CcStreamControl, LateFramesAreDroppedWholeAndCounted)
{
    struct row {
        const char *name;
        int64_t max_delay_ms;
        std::vector<size_t> frames; // packets of each
    };
    const row rows[] = {
        {"a burst far over the rate", 50, std::vector<size_t>(10, 10)},
        {"frames larger than the ring", 50, {3000, 3000, 3000}},
        {"a frame larger than the ring between two that fit", 5000, {10, 3000, 10}},
    };
    for (const row &r : rows) {
        fixture f(100000, r.max_delay_ms);
        for (size_t i = 0; i < r.frames.size(); ++i)
            f.push(static_cast<uint8_t>(i), r.frames[i]);
        f.drain();
        f.control->stop();
        congestion_stats stats;
        f.control->fill(stats);
        // Byte 5 says which frame a packet is of: each frame's packets left all together or not at all.
        size_t frames_sent = 0;
        for (size_t i = 0; i < f.out->sent.size(); ++frames_sent) {
            const size_t frame = f.out->sent[i][5];
            ASSERT_LT(frame, r.frames.size());
            for (size_t k = 0; k < r.frames[frame]; ++k, ++i) {
                ASSERT_LT(i, f.out->sent.size()) << r.name << ": frame " << frame << " half sent";
                ASSERT_EQ(f.out->sent[i][5], frame) << r.name << ": frame " << frame << " half sent";
            }
        }
        EXPECT_EQ(frames_sent + stats.frames_dropped_by_pacer, r.frames.size()) << r.name;
        EXPECT_GE(stats.frames_dropped_by_pacer, 1u) << r.name;
        // What never left gives its sequence numbers back: the receiver sees no gap.
        const auto seq = [&](size_t k) { return (f.out->sent[k][2] << 8) | f.out->sent[k][3]; };
        for (size_t i = 1; i < f.out->sent.size(); ++i)
            EXPECT_EQ(seq(i), (seq(i - 1) + 1) & 0xffff) << r.name << " at packet " << i;
    }
}

TEST(CcStreamControl, ExtraPacketsPassAtOnceAndOutsideAFrame)
{
    fixture f(1000000, 1000);
    uint8_t retransmission[PACKET] = {7};
    EXPECT_EQ(f.control->sendto(f.addr, f.addr6, retransmission, sizeof(retransmission), 0), RTP_OK);
    EXPECT_EQ(f.out->raw.size(), 1u);
    f.control->stop();
}

TEST(CcStreamControl, BlockingHookDoesNotStopSending)
{
    fixture f(1000000, 5000);
    struct gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<uint64_t> first{0};
        std::atomic<int> calls{0};
    } g;
    f.control->install_target_hook(&g, [](void *arg, uint64_t bps) {
        auto *gt = static_cast<gate *>(arg);
        if (gt->calls++ == 0)
            gt->first = bps;
        std::unique_lock<std::mutex> lock(gt->mutex);
        gt->cv.wait(lock, [gt] { return gt->open; });
    });
    for (int i = 0; i < 200 && g.calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g.calls.load(), 1) << "the hook did not hear the start rate";
    EXPECT_EQ(g.first.load(), f.control->target_bitrate());
    for (uint8_t frame = 0; frame < 5; ++frame)
        f.push(frame, 10);
    f.drain();
    EXPECT_EQ(f.out->sent_count(), 50u);
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.open = true;
    }
    g.cv.notify_all();
    f.control->stop();
}

// FEC's declared rate leaves the target, as headers do, but never below the minimum.
TEST(CcStreamControl, FecRateComesOutOfTheTarget)
{
    fixture f(1000000, 5000);
    const uint64_t without = f.control->target_bitrate();
    f.control->set_fec_rate(200000);
    EXPECT_LE(f.control->target_bitrate() + 150000, without);
    f.control->set_fec_rate(0);
    EXPECT_EQ(f.control->target_bitrate(), without);
    f.control->stop();
}
