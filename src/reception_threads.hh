// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The two threads that serve reception flows: a receiver waiting on the sockets of all its flows
// at once (one epoll set) and a processing thread taking their rings in turn. A flow has a pair of
// its own by default; flows that share threads (RCC_SHARED_THREADS) are served by one pair, so many
// ports cost two wake-ups per burst instead of two per port.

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
    bool ok() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

    // The flow's socket joins the receiver's set; its ring is served from now on.
    bool attach(reception_flow *flow, int fd);
    // Returns once neither thread works on the flow any more and neither will again.
    void detach(reception_flow *flow);
    // A flow published datagrams: wakes the processing thread if it sleeps.
    void notify_published();
    // Wakes the receiver so it takes the members' current poll time-out and busy-poll settings.
    void wake_receiver();

    // Applies at once to both threads.
    void set_realtime(bool on);
    size_t flow_count();

private:
    struct member {
        reception_flow *flow;
        int fd;
    };
    struct wait_settings {
        int timeout_ms = -1;
        int busy_poll_us = 0;
    };

    void receiver_loop();
    void processor_loop();
    void receive_from(reception_flow *flow);
    bool acquire(reception_flow *flow);
    reception_flow *acquire_next_with_work();
    void release(reception_flow *flow);
    wait_settings members_wait_settings();
    void wait_for_work(uint64_t seen);
    void apply_priorities();
    void fail_all_members();

    int epoll_fd_;
    int wake_fd_;
    std::atomic<bool> stop_;
    std::atomic<bool> realtime_;

    // Members and, per member, how many of the two threads are inside it (reception_flow's
    // engine_users_), so detach can wait until none is.
    std::mutex members_mtx_;
    std::condition_variable members_cv_;
    std::vector<member> members_;
    size_t next_member_;

    // Bumped by every publish: the processing thread sleeps only while it stays unchanged.
    std::atomic<uint64_t> work_seq_;
    std::atomic<bool> processor_sleeping_;
    std::mutex wait_mtx_;
    std::condition_variable work_cv_;

    std::mutex threads_mtx_;
    std::thread receiver_;
    std::thread processor_;
};

} // namespace quorix
