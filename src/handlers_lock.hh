// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The lock of a flow's handler sets. The chain takes it once for a ring turn and offers it between
// datagrams; installers and removers announce themselves before they wait, so the chain lets them
// in after the datagram in hand. A plain mutex retaken at once after each turn let a ring that
// never emptied (a slow hook under a flood) keep a stream's teardown waiting for as long as the
// traffic lasted. With no one waiting, a turn costs one lock and a load per datagram.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quorix {

class handlers_lock {
public:
    // For installers and removers; usable with lock_guard and scoped_lock.
    void lock()
    {
        waiting_.fetch_add(1, std::memory_order_seq_cst);
        mutex_.lock();
        {
            // Under gate_, so the chain cannot miss the last waiter's leaving.
            std::lock_guard<std::mutex> gate(gate_);
            waiting_.fetch_sub(1, std::memory_order_seq_cst);
        }
        gate_cv_.notify_all();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    // The chain's own: taking it announces nothing.
    void lock_for_chain() { mutex_.lock(); }
    // Between two datagrams of a turn: with someone waiting, the chain steps aside until every
    // waiter has had the lock, blocking rather than spinning (a waiter may run at a lower priority
    // on the same processor). The handler sets may have changed when it returns.
    void let_waiters_in()
    {
        if (waiting_.load(std::memory_order_seq_cst) == 0)
            return;
        mutex_.unlock();
        {
            std::unique_lock<std::mutex> gate(gate_);
            gate_cv_.wait(gate, [this] { return waiting_.load(std::memory_order_seq_cst) == 0; });
        }
        mutex_.lock();
    }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
    std::mutex gate_;
    std::condition_variable gate_cv_;
};

} // namespace quorix
