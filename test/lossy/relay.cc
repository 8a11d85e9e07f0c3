// SPDX-License-Identifier: BSD-2-Clause
#include "relay.hh"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace lossy {

namespace {

// A worker thread receives UDP datagrams on one bound socket and passes them to a fixed
// destination, damaging the flow on the way by seeded dice. Each datagram is either lost, put
// aside in a single held slot, or handed to send_delayed(), which sends it at once or queues it in
// a ring ordered by due time. The loop empties that ring between receives. Once the thread runs,
// the random state, held slot and ring are its alone and need no lock; the counters and stop flag
// are atomic because other threads use them.
constexpr size_t MAX_DATAGRAM = 65536;
constexpr int POLL_MS = 5; // a held datagram goes out at the latest this much later

sockaddr_in address(const std::string &host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

// A seed of 0 becomes 1, since xorshift never leaves the all-zero state.
relay::relay(const std::string &listen_addr, uint16_t listen_port, const std::string &to_addr, uint16_t to_port,
             impairment how)
    : to_(address(to_addr, to_port)), how_(how), state_(how.seed ? how.seed : 1), buf_(MAX_DATAGRAM),
      held_(MAX_DATAGRAM)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 32 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
    sockaddr_in a = address(listen_addr, listen_port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    // Set only after a successful bind, so ok() stays false and no thread starts when the address
    // or port cannot be taken.
    fd_ = fd;
    if (!how_.trace_path.empty())
        trace_ = std::fopen(how_.trace_path.c_str(), "w");
    out_fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(out_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size));
    // Started last, because run() uses the sockets and the trace file without synchronization.
    thread_ = std::thread(&relay::run, this);
}

relay::~relay()
{
    // The thread must be joined before its sockets and trace file are closed. It notices the flag
    // soon even without traffic, as no poll waits longer than POLL_MS.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (trace_)
        std::fclose(trace_);
}

relay_counts relay::counts() const
{
    // Each counter is loaded on its own, so totals read while traffic flows may not add up
    // exactly.
    return {received_.load(), dropped_.load(), duplicated_.load(), reordered_.load(), overflowed_.load(), sent_.load()};
}

// xorshift32: tiny, seeded, and the same sequence on every machine.
unsigned relay::roll()
{
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % 100;
}

bool relay::starts_burst()
{
    if (!how_.burst_permille)
        return roll() < how_.burst_percent;
    // Steps the same state as roll(), so setting burst_permille changes every later draw for that
    // seed.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % 1000 < how_.burst_permille;
}

// Random loss, or the next datagram of a burst: a seeded schedule of losses.
bool relay::lose()
{
    if (burst_left_ == 0 && how_.burst_length && starts_burst())
        burst_left_ = how_.burst_length;
    // With burst_length 10, the datagram that starts the burst and the next nine are dropped,
    // without a further draw.
    if (burst_left_) {
        --burst_left_;
        return true;
    }
    return roll() < how_.drop_percent;
}

void relay::trace(const char *what, size_t len)
{
    if (trace_)
        std::fprintf(trace_, "%lld %zu %s\n", static_cast<long long>(now_us()), len, what);
}

void relay::run()
{
    pollfd p{fd_, POLLIN, 0};
    while (!stop_) {
        const int ready = ::poll(&p, 1, poll_timeout_ms());
        // Runs before the receive on every pass, so steady input cannot keep due datagrams
        // waiting.
        release_due();
        if (ready <= 0) {
            // No datagram came to overtake the held one, so it is let go instead of waiting for
            // more traffic.
            release_held();
            continue;
        }
        ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
        // Empty datagrams are not forwarded, which lets held_len_ == 0 mean that nothing is held.
        if (n <= 0)
            continue;
        ++received_;
        forward(buf_.data(), static_cast<size_t>(n));
    }
    // On shutdown the held datagram joins the ring first, then everything left is sent without
    // waiting for its due time.
    release_held();
    while (line_.count) {
        emit(&line_.bytes[line_.head * delay_line::SLOT_BYTES], line_.len[line_.head]);
        line_.head = (line_.head + 1) % delay_line::SLOTS;
        --line_.count;
    }
}

int relay::poll_timeout_ms() const
{
    if (!line_.count)
        return POLL_MS;
    const int64_t wait_us = line_.due_us[line_.head] - now_us();
    // Rounded up to whole milliseconds so the loop doesn't spin on zero timeouts: 1200 us left
    // gives 2 ms, 300 us gives 1 ms.
    return wait_us <= 0 ? 0 : static_cast<int>(std::min<int64_t>(POLL_MS, (wait_us + 999) / 1000));
}

// Sends what has waited long enough. Without a delay, datagrams go out at once.
void relay::emit(const uint8_t *data, size_t len)
{
    ++sent_;
    trace("sent", len);
    ::sendto(out_fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to_), sizeof(to_));
}

void relay::release_due()
{
    const int64_t now = now_us();
    while (line_.count && line_.due_us[line_.head] <= now) {
        emit(&line_.bytes[line_.head * delay_line::SLOT_BYTES], line_.len[line_.head]);
        line_.head = (line_.head + 1) % delay_line::SLOTS;
        --line_.count;
    }
}

void relay::forward(const uint8_t *data, size_t len)
{
    trace("received", len);
    if (lose()) {
        ++dropped_;
        trace("dropped", len);
        return;
    }
    if (held_len_ == 0 && roll() < how_.reorder_percent) {
        std::memcpy(held_.data(), data, len);
        held_len_ = len;
        // Gives 1 to 3. With 2, the next two datagrams that survive loss go first and the held one
        // follows the second.
        held_for_ = 1 + static_cast<int>(roll() % 3);
        ++reordered_;
        return;
    }
    send_delayed(data, len);
    if (roll() < how_.duplicate_percent) {
        send_delayed(data, len);
        ++duplicated_;
    }
    // Lost datagrams return earlier and don't count as having passed the held one.
    if (held_len_ && --held_for_ <= 0)
        release_held();
}

void relay::send_delayed(const uint8_t *data, size_t len)
{
    if (!how_.delay_ms && !how_.jitter_ms) {
        emit(data, len);
        return;
    }
    if (line_.count == delay_line::SLOTS || len > delay_line::SLOT_BYTES) {
        ++overflowed_;
        trace("overflowed", len);
        return;
    }
    // The free slot after the newest entry, wrapping round: head 4095 with count 1 gives slot 0.
    const size_t slot = (line_.head + line_.count) % delay_line::SLOTS;
    std::memcpy(&line_.bytes[slot * delay_line::SLOT_BYTES], data, len);
    line_.len[slot] = len;
    // Jitter never reorders: a datagram is due no earlier than the one before it.
    const int64_t jitter_us = how_.jitter_ms ? static_cast<int64_t>(roll()) * how_.jitter_ms * 10 : 0;
    // With delay 10, jitter 20 and a roll of 50, the datagram is due 10 + 10 = 20 ms from now, or
    // at the previous due time if that is later. Due times therefore never decrease along the
    // ring, and looking at its head is enough to find the next one.
    last_due_us_ = std::max(last_due_us_, now_us() + static_cast<int64_t>(how_.delay_ms) * 1000 + jitter_us);
    line_.due_us[slot] = last_due_us_;
    ++line_.count;
}

void relay::release_held()
{
    if (!held_len_)
        return;
    send_delayed(held_.data(), held_len_);
    held_len_ = 0;
}

} // namespace lossy
