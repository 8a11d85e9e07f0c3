// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The two threads that serve reception flows. The first waits on the sockets of all their flows at
// once, reads a socket into its flow's ring and runs the handler chain itself: a datagram reaches
// its hook with one wake-up. The second keeps an eye on the first and takes sockets into an epoll
// set of its own (exclusively, so the kernel wakes it only while the first is busy) when the first
// falls behind (a read found a long backlog) or stays in one chain turn (a slow hook); it then reads
// and runs chains as the first does, and lets the sockets go once the first has kept up for a while.
// Watching, not waiting on every socket, is what keeps a datagram arriving while the first thread
// is waking up from waking the second too: on a virtual machine a wake-up costs more than the read.
// A flow has a pair of its own by default; flows that share threads (RCC_SHARED_THREADS) are served
// by one pair, so many ports cost a wake-up per burst instead of one per port.

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quorix {

class reception_flow;

class reception_threads {
public:
    // realtime: FIFO priorities where permitted (RCC_REALTIME_SCHEDULING).
    explicit reception_threads(bool realtime);
    ~reception_threads();

    reception_threads(const reception_threads &) = delete;
    reception_threads &operator=(const reception_threads &) = delete;

    // False when the epoll set or the wake-up descriptor could not be made.
    bool ok() const { return epoll_fd_[0] >= 0 && epoll_fd_[1] >= 0 && wake_fd_[0] >= 0 && wake_fd_[1] >= 0; }

    // The flow's socket joins the epoll set; its ring is served from now on.
    bool attach(reception_flow *flow, int fd);
    // Returns once neither thread works on the flow any more and neither will again.
    void detach(reception_flow *flow);
    // A flow's ring holds datagrams no thread may be about to run (a ring rebuilt, a flow moved
    // between threads): a thread looks at every ring.
    void notify_published();
    // Wakes the threads so they take the members' current poll time-out and busy-poll settings.
    void wake_receiver();
    // The flow's RCC_INLINE_PROCESSING changed: its socket wakes the second thread only without it.
    void update_inline(reception_flow *flow);

    // Applies at once to both threads.
    void set_realtime(bool on);
    // Some flow's poll time-out, busy-poll window or inline setting changed: the threads gather
    // their members' settings again before their next wait (rather than before every wait, which
    // with hundreds of members would cost more than the read).
    static void settings_changed() { settings_epoch_.fetch_add(1, std::memory_order_release); }
    size_t flow_count();

private:
    struct member {
        reception_flow *flow;
        int fd;
    };
    struct wait_settings {
        int timeout_ms = -1;
        int busy_poll_us = 0;
        bool helpable = false; // some member is not inline
    };

    void worker_loop(int self);
    void serve_socket(int self, reception_flow *flow);
    void serve_backlog(int self);
    void run_chain(int self, reception_flow *flow, bool by_reader);
    // The second thread's watch: takes the sockets into the second set when the first is held up,
    // lets them go when it has kept up; returns when to look again.
    int look_at_first();
    static int helper_timeout(int poll_timeout_ms, int look_ms);
    bool sockets_readable();
    void start_helping(reception_flow *only);
    void stop_helping();
    void leave_second_set(reception_flow *flow, int fd);
    bool watch(int self, int fd, reception_flow *flow);
    void unwatch(reception_flow *flow, int fd);
    bool acquire(reception_flow *flow);
    reception_flow *acquire_next_with_work();
    void release(reception_flow *flow);
    wait_settings members_wait_settings(int self);
    void apply_priorities();
    void fail_all_members();

    int epoll_fd_[2];
    int wake_fd_[2];
    std::atomic<bool> stop_;
    std::atomic<bool> realtime_;
    // Some ring may hold datagrams that no thread is about to run: look at every ring before waiting.
    std::atomic<bool> backlog_;

    // Chain turns the first thread began, datagrams it read, and whether it is in a chain turn;
    // read by the second's watch.
    std::atomic<uint64_t> first_turns_;
    std::atomic<uint64_t> first_datagrams_;
    std::atomic<bool> first_in_chain_;
    // Steady-clock nanoseconds of the last reason to help; some socket is in the second set.
    std::atomic<int64_t> help_wanted_ns_;
    std::atomic<bool> helping_;
    // The second thread's last look: the turn and the datagram count it saw, whether traffic was
    // heavy, since when the turn is the same, and when it looked; the descriptors it polls.
    uint64_t seen_turns_;
    uint64_t seen_datagrams_;
    bool seen_in_chain_;
    bool seen_heavy_;
    int64_t seen_since_ns_;
    int64_t last_look_ns_;
    std::vector<pollfd> poll_fds_;

    // Members and, per member, how many of the two threads are inside it (reception_flow's
    // engine_users_), so detach can wait until none is.
    std::mutex members_mtx_;
    std::condition_variable members_cv_;
    std::vector<member> members_;
    size_t next_member_;

    std::mutex threads_mtx_;
    std::thread workers_[2];

    static std::atomic<uint64_t> settings_epoch_;
    // Each thread's gathered settings and the epoch they are of.
    wait_settings settings_[2];
    uint64_t settings_seen_[2] = {~uint64_t{0}, ~uint64_t{0}};
};

} // namespace quorix
