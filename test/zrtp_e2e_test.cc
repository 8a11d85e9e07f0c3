// SPDX-License-Identifier: BSD-2-Clause
// Two processes of the ZRTP example, each its own session, agree on keys through a relay of ours
// and exchange H.265 frames on a Diffie-Hellman stream and a multistream stream. The relay drops
// the first message of each ZRTP kind, and sees the media, which must never show the frames'
// plaintext.

#include "bench/program_runner.hh"
#include "crypto_required.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t A_PORT = 28000, A_RELAY = 28010, B_PORT = 28020, B_RELAY = 28030; // UDP ports 28000-28039
const char MARKER[] = "quorix-zrtp-example";

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Forwards A's streams to B and B's to A (ports and ports + 2), looking at every datagram. Each
// side sees the other's datagrams come from the relay port it sends to, as from a peer.
class relay {
public:
    relay()
    {
        const uint16_t routes[4][2] = {
            {A_RELAY, B_PORT}, {A_RELAY + 2, B_PORT + 2}, {B_RELAY, A_PORT}, {B_RELAY + 2, A_PORT + 2}};
        for (const auto &r : routes) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a = loopback(r[0]);
            ok_ = ok_ && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
            fds_.push_back(fd);
            to_.push_back(loopback(r[1]));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~relay()
    {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            ::close(fd);
    }
    bool ok() const { return ok_; }

    std::atomic<int> zrtp{0}, rtp{0}, plaintext{0}, dropped{0};

private:
    // False for the datagram to drop.
    bool inspect(const uint8_t *p, size_t n)
    {
        if (std::search(p, p + n, MARKER, MARKER + sizeof(MARKER) - 1) != p + n)
            ++plaintext;
        if (n >= 24 && std::memcmp(p + 4, "ZRTP", 4) == 0) {
            ++zrtp;
            if (dropped_kinds_.insert(std::string(reinterpret_cast<const char *>(p + 16), 8)).second) {
                ++dropped;
                return false;
            }
        } else if (n >= 12 && (p[0] >> 6) == 2) {
            ++rtp;
        }
        return true;
    }

    void run()
    {
        std::vector<pollfd> polls;
        for (int fd : fds_)
            polls.push_back({fd, POLLIN, 0});
        uint8_t buf[65536];
        while (!stop_) {
            if (::poll(polls.data(), polls.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < polls.size(); ++i) {
                if (!(polls[i].revents & POLLIN))
                    continue;
                ssize_t n = ::recv(fds_[i], buf, sizeof(buf), 0);
                if (n <= 0)
                    continue;
                if (!inspect(buf, static_cast<size_t>(n)))
                    continue;
                // Out of the route the other way: A_RELAY's datagrams leave from B_RELAY and so on.
                size_t out = (i + 2) % fds_.size();
                ::sendto(fds_[out], buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&to_[i]),
                         sizeof(to_[i]));
            }
        }
    }

    std::set<std::string> dropped_kinds_; // relay thread only
    std::vector<int> fds_;
    std::vector<sockaddr_in> to_;
    bool ok_ = true;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace

TEST(zrtp_e2e, two_processes_exchange_encrypted_h265_on_zrtp_keyed_streams_despite_lost_messages)
{
#ifndef ZRTP_PEER_BIN
    GTEST_SKIP() << "built without the examples";
#else
    relay r;
    ASSERT_TRUE(r.ok());
    bench_test::temp_dir dir;
    bench_test::child a({ZRTP_PEER_BIN, "127.0.0.1", std::to_string(A_PORT), std::to_string(A_RELAY), "20"}, dir.path(),
                        "a");
    bench_test::child b({ZRTP_PEER_BIN, "127.0.0.1", std::to_string(B_PORT), std::to_string(B_RELAY), "20"}, dir.path(),
                        "b");
    EXPECT_EQ(a.wait(), 0) << bench_test::read_file(dir.file("a.out"));
    EXPECT_EQ(b.wait(), 0) << bench_test::read_file(dir.file("b.out"));
    EXPECT_EQ(r.dropped.load(), 8) << "one of each: Hello, HelloACK, Commit, DHPart1/2, Confirm1/2, Conf2ACK";
    EXPECT_GE(r.rtp.load(), 4 * 20);
    EXPECT_EQ(r.plaintext.load(), 0) << "frame contents crossed the wire in the clear";
#endif
}
