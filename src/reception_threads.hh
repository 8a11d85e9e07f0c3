// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The two threads that serve reception flows. Each waits on the sockets of all their flows at once
// (an epoll set of its own; every socket is in both, exclusively, so the kernel wakes the first
// thread when it waits and the second only while the first is busy). The thread woken reads the
// socket into the flow's ring and runs the handler chain itself, unless the other is running that
// flow's chain already, which then takes the new datagrams after its own. A datagram so reaches its
// hook with one wake-up, and a slow hook does not stop the socket being read. A flow has a pair of its own by default;
// flows that share threads (RCC_SHARED_THREADS) are served by one pair, so many ports cost a wake-up per burst instead
// of one per port.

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
    bool ok() const { return epoll_fd_[0] >= 0 && epoll_fd_[1] >= 0 && wake_fd_ >= 0; }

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
    size_t flow_count();

private:
    struct member {
        reception_flow *flow;
        int fd;
        bool second; // in the second thread's set too
    };
    struct wait_settings {
        int timeout_ms = -1;
        int busy_poll_us = 0;
    };

    void worker_loop(int self);
    void serve_socket(reception_flow *flow);
    void serve_backlog();
    void run_chain(reception_flow *flow, bool by_reader);
    bool watch(int self, int fd, reception_flow *flow);
    void unwatch(int fd);
    bool acquire(reception_flow *flow);
    reception_flow *acquire_next_with_work();
    void release(reception_flow *flow);
    wait_settings members_wait_settings();
    void apply_priorities();
    void fail_all_members();

    int epoll_fd_[2];
    int wake_fd_;
    std::atomic<bool> stop_;
    std::atomic<bool> realtime_;
    // Some ring may hold datagrams that no thread is about to run: look at every ring before waiting.
    std::atomic<bool> backlog_;

    // Members and, per member, how many of the two threads are inside it (reception_flow's
    // engine_users_), so detach can wait until none is.
    std::mutex members_mtx_;
    std::condition_variable members_cv_;
    std::vector<member> members_;
    size_t next_member_;

    std::mutex threads_mtx_;
    std::thread workers_[2];
};

} // namespace quorix
