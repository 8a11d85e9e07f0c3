// SPDX-License-Identifier: BSD-2-Clause
// The reader of a shared RTCP port: routing of datagrams to the RTCP instances by the sender SSRC of
// their first packet, and its start/stop lifecycle.

#include "rtcp_reader.hh"

#include "rtcp_test_access.hh"
#include "socket.hh"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix::rtcp_test;

namespace {

constexpr uint16_t READER_PORT = 23200;
constexpr uint16_t SENDER_PORT = 23201;

std::vector<uint8_t> sender_report(uint32_t ssrc)
{
    std::vector<uint8_t> p = {0x80, 0xc8, 0x00, 0x06};
    put32(p, ssrc);
    for (int i = 0; i < 5; ++i)
        put32(p, 0);
    return p;
}

// An RTCP instance whose sender-report hook records who reached it.
struct stream {
    stream(uint32_t expected_remote, std::mutex &m, std::condition_variable &cv)
        : remote(std::make_shared<std::atomic<uint32_t>>(expected_remote)), mutex(m), cond(cv)
    {
        auto own = std::make_shared<std::atomic<uint32_t>>(expected_remote + 1000);
        instance = std::make_shared<rtcp>(std::make_shared<rtp>(RTP_FORMAT_GENERIC, own, false), own, remote,
                                          "reader@test", nullptr, RCE_RTCP);
        instance->install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)>(
            [this](std::unique_ptr<frame::rtcp_sender_report> sr) {
                std::lock_guard<std::mutex> lock(mutex);
                senders.push_back(sr->ssrc);
                cond.notify_all();
            }));
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return senders.size();
    }

    std::shared_ptr<std::atomic<uint32_t>> remote;
    std::shared_ptr<rtcp> instance;
    std::vector<uint32_t> senders;
    std::mutex &mutex;
    std::condition_variable &cond;
};

class RtcpReader : public testing::Test {
protected:
    void SetUp() override
    {
        sock_ = std::make_shared<quorix::socket>(RCE_NO_FLAGS);
        ASSERT_EQ(sock_->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
        sockaddr_in addr = udp_peer::loopback(READER_PORT);
        ASSERT_EQ(sock_->bind(addr), RTP_OK);
        peer_.reset(new udp_peer(SENDER_PORT));
        ASSERT_TRUE(peer_->bound());
        reader_ = std::make_shared<rtcp_reader>();
        reader_->set_socket(sock_);
        testing::internal::CaptureStderr(); // keeps the instances' log lines out of the test output
    }

    void TearDown() override
    {
        reader_->stop();
        testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<stream> add(uint32_t expected_remote)
    {
        std::unique_ptr<stream> s(new stream(expected_remote, mutex_, cond_));
        reader_->map_ssrc_to_rtcp(s->remote, s->instance);
        return s;
    }

    void send(const std::vector<uint8_t> &datagram) { peer_->send_to(READER_PORT, datagram); }

    bool wait_for(std::function<bool()> done)
    {
        return wait_until(mutex_, cond_, [&] { return done(); });
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::shared_ptr<quorix::socket> sock_;
    std::unique_ptr<udp_peer> peer_;
    std::shared_ptr<rtcp_reader> reader_;
};

} // namespace

TEST_F(RtcpReader, OneStreamGetsEveryDatagram)
{
    auto a = add(0x10);
    reader_->start();
    reader_->start(); // a second start while running does nothing

    send({0x80, 0xc9, 0x00}); // shorter than 8 bytes: handed on all the same
    send(sender_report(0x99));
    ASSERT_TRUE(wait_for([&] { return a->senders.size() == 1; }));
    EXPECT_EQ(a->senders[0], 0x99u);
    // Both datagrams went through the instance's running average: (64 -> 60 -> 57).
    EXPECT_EQ(rtcp_test_access::avg_rtcp_size(*a->instance), 57u);
}

TEST_F(RtcpReader, SeveralStreamsRouteBySenderSsrc)
{
    auto a = add(0x10);
    auto b = add(0x20);
    auto c = add(0x20); // expects the same source as b
    reader_->start();

    send(sender_report(0x30)); // nobody's: dropped
    send(sender_report(0x20));
    send({0x80, 0xc9, 0x00}); // too short to name a sender: dropped
    send(sender_report(0x10));
    ASSERT_TRUE(wait_for([&] { return a->senders.size() == 1; }));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(a->senders, std::vector<uint32_t>{0x10});
    EXPECT_EQ(b->senders, std::vector<uint32_t>{0x20});
    EXPECT_EQ(c->senders, std::vector<uint32_t>{0x20});
    EXPECT_EQ(rtcp_test_access::avg_rtcp_size(*a->instance), 61u); // only its own SR reached it
}

TEST_F(RtcpReader, FollowsAChangedRemoteSsrc)
{
    auto a = add(0x10);
    auto b = add(0x20);
    reader_->start();
    a->remote->store(0x11);
    send(sender_report(0x10));
    send(sender_report(0x11));
    ASSERT_TRUE(wait_for([&] { return a->senders.size() == 1; }));
    EXPECT_EQ(a->senders[0], 0x11u);
    EXPECT_EQ(b->count(), 0u);
}

TEST_F(RtcpReader, EmptyDatagramsAreIgnored)
{
    auto a = add(0x10);
    reader_->start();
    send({});
    send(sender_report(0x42));
    ASSERT_TRUE(wait_for([&] { return a->senders.size() == 1; }));
    EXPECT_EQ(rtcp_test_access::avg_rtcp_size(*a->instance), 61u); // the empty one never reached it
}

TEST_F(RtcpReader, LastStreamToLeaveStopsTheReader)
{
    auto a = add(0x10);
    auto b = add(0x20);
    reader_->start();

    EXPECT_EQ(reader_->clear_rtcp_from_reader(a->remote), 0);
    EXPECT_EQ(reader_->clear_rtcp_from_reader(a->remote), 0); // already gone: b remains
    send(sender_report(0x99));                                // one instance left: it gets everything
    ASSERT_TRUE(wait_for([&] { return b->senders.size() == 1; }));

    EXPECT_EQ(reader_->clear_rtcp_from_reader(b->remote), 1);
    // Stopped: the thread is joined and nothing is read any more, even for a stream mapped again.
    reader_->map_ssrc_to_rtcp(b->remote, b->instance);
    send(sender_report(0x98));
    EXPECT_EQ(reader_->clear_rtcp_from_reader(b->remote), 1);
    EXPECT_EQ(b->count(), 1u);

    // And it can be started again for a new stream on the port.
    auto d = add(0x30);
    reader_->start();
    ASSERT_TRUE(wait_for([&] { return d->senders.size() == 1; })); // the datagram that waited in the socket
    EXPECT_EQ(d->senders[0], 0x98u);
}

// Streams of one port may start from several threads at once: one reader thread results, and
// stopping while others start never leaves a running thread behind.
TEST_F(RtcpReader, ConcurrentStartsAndStopsAreSafe)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < 6; ++i)
            callers.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                if (i == 5)
                    reader_->stop();
                else
                    reader_->start();
            });
        go = true;
        for (auto &t : callers)
            t.join();
        reader_->stop();
    }
}
