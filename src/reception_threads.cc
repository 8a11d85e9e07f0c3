// SPDX-License-Identifier: BSD-2-Clause
// The two threads of a reception flow: the receiver moves batches of datagrams from the socket into
// ring slots with recvmmsg, the processing thread runs the handler chain on them.

#include "reception_flow.hh"

#include "debug.hh"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace quorix {

namespace {

void set_fifo_priority(std::thread &thread, int priority)
{
    // Real-time priority needs privileges; without them the threads simply run at normal priority.
    sched_param param{};
    param.sched_priority = priority;
    (void)pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins up to us microseconds until ready() holds.
template <typename Ready> bool spin_until(int us, Ready ready)
{
    if (us <= 0)
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    do {
        for (int i = 0; i < 64; ++i) {
            if (ready())
                return true;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < end);
    return ready();
}

} // namespace

rtp_error_t reception_flow::start(std::shared_ptr<socket> socket, int rce_flags)
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (active_)
        return RTP_OK;

    {
        std::lock_guard<std::mutex> ring_lock(ring_mutex_);
        if (!create_ring_buffer())
            return RTP_MEMORY_ERROR;
    }
    drain_wake_fd();
    socket->request_udp_gro();
    should_stop_ = false;
    rce_flags_ = rce_flags;
    {
        std::lock_guard<std::mutex> pl(pause_mtx_);
        running_threads_ = 2;
    }
    LOG_DEBUG("Creating receiving threads and setting priorities");
    processor_ = std::make_unique<std::thread>(&reception_flow::process_packet, this, rce_flags);
    receiver_ = std::make_unique<std::thread>(&reception_flow::receiver, this, socket);

    int max = sched_get_priority_max(SCHED_FIFO);
    set_fifo_priority(*receiver_, max);
    set_fifo_priority(*processor_, max - 1);

    active_ = true;
    return RTP_OK;
}

rtp_error_t reception_flow::stop()
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (!active_)
        return RTP_OK;

    should_stop_ = true;
    wake_receiver();
    {
        std::lock_guard<std::mutex> wl(wait_mtx_);
    }
    process_cond_.notify_all();
    {
        std::lock_guard<std::mutex> pl(pause_mtx_);
    }
    pause_cv_.notify_all();
    {
        // A puller between its check of should_stop_ and its wait would miss a bare notify.
        std::lock_guard<std::mutex> fl(frames_mtx_);
    }
    frames_cv_.notify_all();

    if (receiver_ && receiver_->joinable())
        receiver_->join();
    if (processor_ && processor_->joinable())
        processor_->join();
    receiver_.reset();
    processor_.reset();

    free_queued_frames();
    {
        // An idle port costs no ring memory; start maps a fresh one.
        std::lock_guard<std::mutex> ring_lock(ring_mutex_);
        destroy_ring_buffer();
    }
    gro_staging_.release();
    active_ = false;
    return RTP_OK;
}

void reception_flow::wake_receiver()
{
    if (wake_fd_ < 0)
        return;
    uint64_t one = 1;
    // Fails only when the counter is saturated, which already means "wake up".
    (void)!::write(wake_fd_, &one, sizeof(one));
}

void reception_flow::drain_wake_fd()
{
    if (wake_fd_ < 0)
        return;
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof(count));
}

// Pauses both threads at a point where neither holds a slot. False when the flow is not running.
bool reception_flow::pause_threads()
{
    std::unique_lock<std::mutex> lock(pause_mtx_);
    if (running_threads_ == 0)
        return false;
    pause_requested_ = true;
    wake_receiver();
    {
        std::lock_guard<std::mutex> wl(wait_mtx_);
    }
    process_cond_.notify_all();
    pause_cv_.wait(lock, [this] { return parked_threads_ >= running_threads_; });
    return true;
}

void reception_flow::resume_threads()
{
    {
        std::lock_guard<std::mutex> lock(pause_mtx_);
        pause_requested_ = false;
    }
    pause_cv_.notify_all();
}

void reception_flow::park_if_requested()
{
    if (!pause_requested_)
        return;
    std::unique_lock<std::mutex> lock(pause_mtx_);
    ++parked_threads_;
    pause_cv_.notify_all();
    pause_cv_.wait(lock, [this] { return !pause_requested_ || should_stop_; });
    --parked_threads_;
}

// Moves datagrams that follow a dropped one (too long, empty) down over it, so the published
// slots stay contiguous. Rare: only a misconfigured or hostile peer sends such datagrams. A
// coalesced read is kept as one entry here and split afterwards, see expand_batch.
unsigned reception_flow::compact_batch(int64_t first, mmsghdr *msgs, unsigned got, bool gro)
{
    size_t n = ring_buffer_.size();
    batch_entry entries[RECEIVE_BATCH_SIZE];
    unsigned kept = 0;
    size_t total = 0;
    bool empty_seen = false;
    for (unsigned i = 0; i < got; ++i) {
        unsigned len = msgs[i].msg_len;
        if (len == 0) {
            if (!empty_seen)
                LOG_WARN("Failed to read anything from socket");
            empty_seen = true;
            continue;
        }
        size_t segment = 0;
        if (gro && gro_segment_size(msgs[i].msg_hdr, &segment) && (segment == 0 || len > segment)) {
            if (stage_coalesced(first + i, i, msgs[i], segment, entries[kept]))
                total += entries[kept++].plan.datagrams;
            continue;
        }
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || len > payload_size_) {
            ++dropped_packets_;
            static thread_local bool reported = false; // a peer with a larger MTU sends them all the time
            if (!reported) {
                LOG_WARN("Dropping datagrams larger than %zu bytes (got %u); raise RCC_MTU_SIZE to receive them",
                         payload_size_, len);
                reported = true;
            }
            continue;
        }
        Buffer &dst = ring_buffer_[static_cast<size_t>(first + kept) % n];
        if (kept != i)
            std::memcpy(dst.data, ring_buffer_[static_cast<size_t>(first + i) % n].data, len);
        dst.read.store(static_cast<int>(len), std::memory_order_relaxed);
        entries[kept].staged = nullptr;
        entries[kept].plan.datagrams = 1;
        entries[kept].plan.last_size = len;
        ++kept;
        ++total;
    }
    return total == kept ? kept : expand_batch(first, entries, kept, total);
}

// The read's first bytes went to its slot, the rest to the staging area just after the room left
// for them: copying the first part over makes the whole read contiguous there.
bool reception_flow::stage_coalesced(int64_t slot_index, unsigned message, const mmsghdr &msg, size_t segment_size,
                                     batch_entry &entry)
{
    size_t total = msg.msg_len;
    size_t stored = std::min(total, GRO_STAGING_SIZE);
    uint8_t *area = gro_staging_.area(message);
    const Buffer &slot = ring_buffer_[static_cast<size_t>(slot_index) % ring_buffer_.size()];
    std::memcpy(area, slot.data, std::min(stored, payload_size_));
    entry.staged = area;
    entry.plan = plan_gro_split(total, stored, segment_size, payload_size_);
    ++coalesced_reads_;
    if (entry.plan.fault == gro_fault::none)
        reported_gro_fault_ = gro_fault::none;
    else
        report_gro_fault(entry.plan);
    return entry.plan.datagrams > 0;
}

void reception_flow::report_gro_fault(const gro_split_plan &plan)
{
    dropped_packets_ += plan.dropped;
    if (plan.fault == reported_gro_fault_)
        return;
    reported_gro_fault_ = plan.fault;
    LOG_WARN("Dropping %zu datagrams of a coalesced read with %zu-byte segments: %s", plan.dropped, plan.segment_size,
             gro_fault_text(plan.fault));
}

void reception_flow::report_ring_full(int64_t first)
{
    static thread_local int64_t reported_at = -2;
    if (reported_at != first) {
        LOG_DEBUG("Ring buffer is full, dropping packets");
        reported_at = first;
    }
}

// Spreads the batch's entries over consecutive slots, a coalesced read's datagrams one per slot in
// their order. Every entry moves up or stays, so going from the last entry down never overwrites
// a datagram not yet moved. Datagrams for which the ring has no free slot are dropped.
unsigned reception_flow::expand_batch(int64_t first, const batch_entry *entries, unsigned kept, size_t total)
{
    size_t n = ring_buffer_.size();
    size_t avail = kept;
    while (avail < total && avail < n &&
           ring_buffer_[static_cast<size_t>(first + static_cast<int64_t>(avail)) % n].read.load(
               std::memory_order_acquire) == 0)
        ++avail;
    if (avail < total) {
        dropped_packets_ += total - avail;
        report_ring_full(first);
    }
    size_t out = total;
    for (unsigned e = kept; e-- > 0;) {
        const batch_entry &entry = entries[e];
        out -= entry.plan.datagrams;
        const uint8_t *src = entry.staged ? entry.staged : ring_buffer_[static_cast<size_t>(first + e) % n].data;
        for (size_t m = entry.plan.datagrams; m-- > 0;) {
            if (out + m >= avail)
                continue;
            Buffer &dst = ring_buffer_[static_cast<size_t>(first + static_cast<int64_t>(out + m)) % n];
            size_t size = entry.plan.size_of(m);
            if (dst.data != src + entry.plan.offset_of(m))
                std::memcpy(dst.data, src + entry.plan.offset_of(m), size);
            dst.read.store(static_cast<int>(size), std::memory_order_relaxed);
        }
    }
    return static_cast<unsigned>(std::min(avail, total));
}

// One recvmmsg into the free slots after the last published one. Returns the datagrams now held
// unpublished in those slots, 0 when none (the socket is drained or the ring was full); fatal asks
// the thread to stop; drained tells that the socket had fewer datagrams than there was room for.
// With gro, each message may come coalesced: what does not fit its slot spills into the message's
// staging area, and its control message gives the segment size to split it by.
int reception_flow::receive_batch(int fd, uint8_t *discard, bool gro, bool *fatal, bool *drained)
{
    size_t n = ring_buffer_.size();
    int64_t first = last_ring_write_index_.load(std::memory_order_relaxed) + 1;

    mmsghdr msgs[RECEIVE_BATCH_SIZE];
    iovec iov[RECEIVE_BATCH_SIZE][2];
    alignas(cmsghdr) uint8_t control[RECEIVE_BATCH_SIZE][CMSG_SPACE(sizeof(int))];
    unsigned room = 0;
    while (room < RECEIVE_BATCH_SIZE && room < n &&
           ring_buffer_[static_cast<size_t>(first + room) % n].read.load(std::memory_order_acquire) == 0)
        ++room;

    // A full ring still drains the socket, into one scratch buffer: the new datagrams are dropped
    // and the pending ones kept.
    bool full = room == 0;
    unsigned want = full ? RECEIVE_BATCH_SIZE : room;
    size_t spill = gro && !full && payload_size_ < GRO_STAGING_SIZE ? GRO_STAGING_SIZE - payload_size_ : 0;
    for (unsigned i = 0; i < want; ++i) {
        iov[i][0].iov_base = full ? discard : ring_buffer_[static_cast<size_t>(first + i) % n].data;
        iov[i][0].iov_len = payload_size_;
        iov[i][1].iov_base = spill ? gro_staging_.area(i) + payload_size_ : nullptr;
        iov[i][1].iov_len = spill;
        std::memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = spill ? 2 : 1;
        if (gro) {
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof(control[i]);
        }
        msgs[i].msg_len = 0;
    }

    int got;
    do {
        got = ::recvmmsg(fd, msgs, want, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    *drained = got < static_cast<int>(want);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        LOG_ERROR("recvfrom(2) failed! Reception flow cannot continue %d!", RTP_GENERIC_ERROR);
        *fatal = true;
        return 0;
    }
    if (full) {
        for (int i = 0; i < got; ++i) {
            size_t segment = 0;
            bool coalesced = gro && gro_segment_size(msgs[i].msg_hdr, &segment) && segment > 0;
            dropped_packets_ += coalesced ? (msgs[i].msg_len + segment - 1) / segment : 1;
        }
        report_ring_full(first);
        return 0;
    }
    return static_cast<int>(compact_batch(first, msgs, static_cast<unsigned>(got), gro));
}

void reception_flow::publish_batch(int64_t last)
{
    // Sequentially consistent with the processing thread's flag, so that either it sees the new
    // index before it sleeps or this sees it sleeping and wakes it.
    last_ring_write_index_.store(last, std::memory_order_seq_cst);
    if (processor_sleeping_.load(std::memory_order_seq_cst)) {
        {
            std::lock_guard<std::mutex> wl(wait_mtx_);
        }
        process_cond_.notify_one();
    }
}

// Runs the chain on the receiver itself when the processing thread has finished everything
// published: nothing older can still be in flight, so order and exclusion hold.
bool reception_flow::run_batch_inline(int64_t first, unsigned count)
{
    std::unique_lock<std::mutex> lock(handlers_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || ring_done_index_.load(std::memory_order_acquire) != first - 1)
        return false;
    size_t n = ring_buffer_.size();
    for (unsigned i = 0; i < count; ++i) {
        Buffer &slot = ring_buffer_[static_cast<size_t>(first + i) % n];
        dispatch_locked(slot.data, static_cast<size_t>(slot.read.load(std::memory_order_relaxed)), rce_flags_);
        slot.read.store(0, std::memory_order_relaxed);
    }
    processed_packets_ += count;
    inline_packets_ += count;
    return true;
}

void reception_flow::receiver(const std::shared_ptr<socket> &socket)
{
    uint64_t total = 0;
    std::unique_ptr<uint8_t[]> discard;
    size_t discard_size = 0;
    int fd = socket->get_raw_socket();
    // With busy polling the receiver keeps reading for a while after the last datagram; the poll
    // below is reached only once that window has passed.
    std::chrono::steady_clock::time_point spin_end{};
    bool spinning = false;

    while (!should_stop_) {
        park_if_requested();
        if (should_stop_)
            break;
        if (discard_size < payload_size_) {
            discard.reset(new uint8_t[payload_size_]);
            discard_size = payload_size_;
        }

        bool gro = socket->udp_gro_on();
        if (gro && !gro_staging_.ensure()) {
            LOG_ERROR("Failed to allocate memory for coalesced reads, reading datagrams one by one");
            socket->refuse_udp_gro();
            gro = false;
        }

        bool fatal = false, drained = false;
        int64_t first = last_ring_write_index_.load(std::memory_order_relaxed) + 1;
        int got = receive_batch(fd, discard.get(), gro, &fatal, &drained);
        if (fatal) {
            should_stop_ = true;
            break;
        }
        if (got > 0) {
            total += static_cast<uint64_t>(got);
            received_packets_ += static_cast<uint64_t>(got);
            if (!inline_processing_ || !run_batch_inline(first, static_cast<unsigned>(got)))
                publish_batch(first + got - 1);
            spinning = false;
            // A short batch emptied the socket: straight to poll, without a read that would only
            // say so.
            if (!drained || busy_poll_us_ > 0)
                continue;
        }

        int busy = busy_poll_us_;
        if (busy > 0) {
            auto now = std::chrono::steady_clock::now();
            if (!spinning) {
                spinning = true;
                spin_end = now + std::chrono::microseconds(busy);
            }
            if (now < spin_end) {
                cpu_relax();
                continue;
            }
        }
        spinning = false;

        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int ret = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, poll_timeout_ms_);
        if (ret < 0 && errno != EINTR) {
            LOG_ERROR("poll(2) failed");
            break;
        }
        if (ret > 0 && (fds[1].revents & POLLIN))
            drain_wake_fd();
    }

    LOG_DEBUG("Total read packets from buffer: %li", static_cast<long>(total));

    std::lock_guard<std::mutex> pl(pause_mtx_);
    --running_threads_;
    pause_cv_.notify_all();
}

bool reception_flow::ring_has_datagrams() const
{
    return ring_read_index_.load(std::memory_order_relaxed) != last_ring_write_index_.load(std::memory_order_acquire);
}

// Blocks until a datagram is published, the flow stops or a pause is asked. False on stop.
bool reception_flow::wait_for_datagrams()
{
    if (ring_has_datagrams())
        return true;
    if (spin_until(busy_poll_us_, [this] { return should_stop_ || pause_requested_ || ring_has_datagrams(); }))
        return !should_stop_;

    std::unique_lock<std::mutex> lock(wait_mtx_);
    processor_sleeping_.store(true, std::memory_order_seq_cst);
    process_cond_.wait(lock, [this] {
        return should_stop_ || pause_requested_ ||
               ring_read_index_.load(std::memory_order_relaxed) !=
                   last_ring_write_index_.load(std::memory_order_seq_cst);
    });
    processor_sleeping_.store(false, std::memory_order_relaxed);
    return !should_stop_;
}

void reception_flow::process_packet(int rce_flags)
{
    uint64_t total = 0;

    while (!should_stop_) {
        if (!wait_for_datagrams())
            break;

        while (!should_stop_ && !pause_requested_ && ring_has_datagrams()) {
            int64_t idx = ring_read_index_.load(std::memory_order_relaxed) + 1;
            ring_read_index_.store(idx, std::memory_order_relaxed);
            Buffer &slot = ring_buffer_[static_cast<size_t>(idx) % ring_buffer_.size()];
            int len = slot.read.load(std::memory_order_relaxed);
            if (len <= 0) {
                LOG_DEBUG("Found invalid frame in read buffer: %li. R: %lli, W: %lli", static_cast<long>(len),
                          static_cast<long long>(idx), static_cast<long long>(last_ring_write_index_.load()));
            } else {
                dispatch(slot.data, static_cast<size_t>(len), rce_flags);
                ++total;
            }
            // Releases the slot to the receiver only after the handlers are done with it; a
            // datagram counts as processed once its slot is free again.
            slot.read.store(0, std::memory_order_release);
            ring_done_index_.store(idx, std::memory_order_release);
            if (len > 0)
                ++processed_packets_;
        }

        park_if_requested();
    }

    LOG_DEBUG("Total processed packets: %li", static_cast<long>(total));

    std::lock_guard<std::mutex> pl(pause_mtx_);
    --running_threads_;
    pause_cv_.notify_all();
}

} // namespace quorix
