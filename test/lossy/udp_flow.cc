// SPDX-License-Identifier: BSD-2-Clause
#include "udp_flow.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace lossy {

namespace {

// Paces numbered, time-stamped datagrams out of the calling thread while a second thread logs what
// arrives, then turns the log into counts, delays, gaps and rates. Only the receiver thread
// touches the log until it has been stopped and joined; the summary runs after that. Both ends
// read the same steady clock in one process, so a one-way delay is a plain subtraction. Feedback
// goes the other way, from the receiver's socket back to the sender's, where it is only counted.
constexpr int64_t FEEDBACK_EVERY_US = 50000;
constexpr int64_t DRAIN_US = 1000000; // after the last datagram, for what is still queued
constexpr size_t HEADER = 12;         // sequence number, send time

int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Host byte order is enough, as the same process writes and reads the value. The copy also avoids
// an unaligned access: the time sits at offset 4, right behind the sequence number.
void put64(uint8_t *p, int64_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

int64_t get64(const uint8_t *p)
{
    int64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

struct arrival {
    uint32_t seq;
    int64_t sent_us, at_us;
};

// Receives until told to stop; answers with a small feedback datagram every 50 ms.
void receive(int fd, bool feedback, const std::atomic<bool> &stop, std::vector<arrival> &out,
             std::atomic<uint64_t> &feedback_sent)
{
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    bool have_peer = false;
    int64_t next_feedback = now_us() + FEEDBACK_EVERY_US;
    while (!stop) {
        // The 10 ms timeout keeps the loop turning on a silent link, so that it still notices the
        // stop flag and sends feedback that is due.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) {
            from_len = sizeof(from);
            const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            // The cast keeps the comparison signed; otherwise an error return of -1 would convert
            // to a huge size and pass as a full header.
            if (n >= static_cast<ssize_t>(HEADER)) {
                uint32_t seq;
                std::memcpy(&seq, buf.data(), 4);
                out.push_back({seq, get64(buf.data() + 4), now_us()});
                have_peer = true;
            }
        }
        if (feedback && have_peer && now_us() >= next_feedback) {
            const uint8_t report[64] = {'f', 'b'};
            if (::sendto(fd, report, sizeof(report), 0, reinterpret_cast<const sockaddr *>(&from), from_len) > 0)
                ++feedback_sent;
            // Stepping from the scheduled time, not from now, keeps a late pass from stretching
            // the average interval.
            next_feedback += FEEDBACK_EVERY_US;
        }
    }
}

void count_feedback(int fd, uint64_t &received)
{
    uint8_t buf[256];
    // Never blocks: it empties the queue and stops at the first error, including "nothing
    // waiting", so the send loop can call it after each datagram.
    while (::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        ++received;
}

void summarise(std::vector<arrival> &arrivals, int64_t start_us, const flow_plan &plan, flow_result &r)
{
    std::vector<bool> seen(r.sent, false);
    std::vector<double> delays;
    const int64_t half_us = start_us + static_cast<int64_t>(plan.duration_ms) * 500;
    uint64_t first_bytes = 0, second_bytes = 0;
    int64_t prev = start_us;
    for (const arrival &a : arrivals) {
        // The range test comes first because it guards the index into seen. Numbers that were
        // never sent are counted with the duplicates.
        if (a.seq >= r.sent || seen[a.seq]) {
            ++r.duplicates;
            continue;
        }
        seen[a.seq] = true;
        ++r.received;
        delays.push_back(static_cast<double>(a.at_us - a.sent_us) / 1000.0);
        (a.at_us < half_us ? first_bytes : second_bytes) += plan.datagram_bytes;
        // Arrivals after the sending period are left out, so the drain does not show up as a gap.
        // The first gap runs from the start of the flow.
        if (a.at_us < start_us + static_cast<int64_t>(plan.duration_ms) * 1000)
            r.longest_gap_us = std::max(r.longest_gap_us, a.at_us - prev);
        prev = a.at_us;
    }
    if (!delays.empty()) {
        double sum = 0;
        for (double d : delays)
            sum += d;
        r.mean_delay_ms = sum / static_cast<double>(delays.size());
        std::sort(delays.begin(), delays.end());
        // The index stays below the size: 100 delays give index 95, a single one gives 0.
        r.p95_delay_ms = delays[delays.size() * 95 / 100];
    }
    const double half_s = plan.duration_ms / 2000.0;
    r.first_half_kbit = static_cast<double>(first_bytes) * 8 / 1000 / half_s;
    r.second_half_kbit = static_cast<double>(second_bytes) * 8 / 1000 / half_s;
    r.rate_kbit = (r.first_half_kbit + r.second_half_kbit) / 2;
}

} // namespace

int udp_socket(const std::string &addr, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The FORCE options may exceed the system-wide buffer limits but need CAP_NET_ADMIN; without
    // it the default sizes stay.
    const int size = 16 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

flow_result run_flow(int tx_fd, int rx_fd, const std::string &to_addr, uint16_t to_port, const flow_plan &plan,
                     bool feedback)
{
    flow_result r;
    std::vector<arrival> arrivals;
    // Room for about a million arrivals up front, so that reallocation does not disturb the
    // receiver's timing.
    arrivals.reserve(1 << 20);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> feedback_sent{0};
    std::thread receiver(receive, rx_fd, feedback, std::cref(stop), std::ref(arrivals), std::ref(feedback_sent));

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    ::inet_pton(AF_INET, to_addr.c_str(), &to.sin_addr);
    std::vector<uint8_t> datagram(std::max<size_t>(plan.datagram_bytes, HEADER), 0x5a);
    // Bits times 1000 over kbit/s gives microseconds: 1200 bytes at 15000 kbit/s is 9600000 /
    // 15000 = 640. The offered rate must not be zero, and the result must be at least 1 or the
    // send loop would not advance.
    const int64_t interval_us = static_cast<int64_t>(plan.datagram_bytes) * 8 * 1000 / plan.offered_kbit;
    const int64_t start = now_us();
    const int64_t end = start + static_cast<int64_t>(plan.duration_ms) * 1000;
    int64_t next_tick = start;
    // Send times follow the schedule, not the previous send, so after a delay the overdue
    // datagrams go out without waiting and the offered rate holds.
    for (int64_t due = start; due < end; due += interval_us) {
        while (now_us() < due)
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(due - now_us(), 200)));
        if (plan.tick && now_us() >= next_tick) {
            plan.tick((now_us() - start) / 1000);
            next_tick += 10000;
        }
        // Numbers run from 0 to sent - 1, which the summary relies on to size and index its table.
        const auto seq = static_cast<uint32_t>(r.sent);
        std::memcpy(datagram.data(), &seq, 4);
        put64(datagram.data() + 4, now_us());
        // A datagram the shaper refuses at once still counts as sent: the shaper counts the drop.
        (void)::sendto(tx_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        ++r.sent;
        if (feedback)
            count_feedback(tx_fd, r.feedback_received);
    }
    const int64_t drain_end = now_us() + DRAIN_US;
    while (now_us() < drain_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (feedback)
            count_feedback(tx_fd, r.feedback_received);
    }
    stop = true;
    // The join must come before the log is read, as the receiver may still be appending to it.
    receiver.join();
    if (feedback) {
        // Gives the last reports time to cross the link before the final count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        count_feedback(tx_fd, r.feedback_received);
    }
    r.feedback_sent = feedback_sent;
    summarise(arrivals, start, plan, r);
    return r;
}

} // namespace lossy
