// SPDX-License-Identifier: BSD-2-Clause
// The reception threads and their steps in a flow: a thread woken by a socket moves batches of
// datagrams into ring slots with recvmmsg and runs the handler chain on the flow's ring, unless the
// other thread is running it already; the second thread joins in only while the first is held up.

#include "reception_threads.hh"

#include "debug.hh"
#include "reception_flow.hh"
#include "thread_name.hh"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace quorix {

namespace {

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Ready sockets taken per epoll_wait; the others come on the next call.
constexpr int EPOLL_EVENTS = 64;
// Batches read from one socket before the thread turns to the chain and the next ready socket, so
// one busy port cannot hold back the others.
constexpr int BATCHES_PER_TURN = 4;
// Slots run from one ring before the thread looks at the sockets again.
constexpr unsigned SLOTS_PER_TURN = BATCHES_PER_TURN * RECEIVE_BATCH_SIZE;
// A datagram wakes the first thread whose set holds the socket and that waits, not both.
constexpr uint32_t SOCKET_EVENTS = EPOLLIN | EPOLLEXCLUSIVE;
// How long the first thread may stay in one chain turn before the second reads for it: the socket
// buffer holds what comes meanwhile. While datagrams come the second looks every WATCH_MS, and
// WATCH_STUCK_MS after a look that found the first in a chain: a look is a wake-up, and with a pair
// per port a shorter period cost more than the reading it guards.
constexpr int WATCH_MS = 50;
constexpr int WATCH_STUCK_MS = 2;
// Datagrams per millisecond above which the socket buffer holds only milliseconds: the second
// thread then looks every WATCH_STUCK_MS whether the first still reads.
constexpr uint64_t HEAVY_PER_MS = 100;
// How long the second thread keeps its sockets after the last reason to help.
constexpr int HELP_HOLD_MS = 20;

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_scheduling(std::thread &thread, bool realtime, int priority)
{
    if (!thread.joinable())
        return;
    // Real-time priority needs privileges; without them the threads simply run at normal priority.
    sched_param param{};
    param.sched_priority = realtime ? priority : 0;
    (void)pthread_setschedparam(thread.native_handle(), realtime ? SCHED_FIFO : SCHED_OTHER, &param);
}

} // namespace

reception_threads::reception_threads(bool realtime)
    : epoll_fd_{::epoll_create1(EPOLL_CLOEXEC), ::epoll_create1(EPOLL_CLOEXEC)},
      wake_fd_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)}, stop_(false),
      realtime_(realtime), backlog_(false), first_turns_(0), first_datagrams_(0), first_in_chain_(false),
      help_wanted_ns_(0), helping_(false), seen_turns_(0), seen_datagrams_(0), seen_in_chain_(false),
      seen_heavy_(false), seen_since_ns_(0), last_look_ns_(0), next_member_(0)
{
    if (epoll_fd_[0] < 0 || epoll_fd_[1] < 0)
        log_platform_error("epoll_create1(2) failed");
    if (wake_fd_[0] < 0 || wake_fd_[1] < 0)
        log_platform_error("eventfd(2) failed");
    // A wake-up descriptor per thread: one shared by both would be read by the first thread awake
    // and leave the other asleep.
    for (int self = 0; self < 2 && ok(); ++self) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (::epoll_ctl(epoll_fd_[self], EPOLL_CTL_ADD, wake_fd_[self], &ev) < 0) {
            log_platform_error("epoll_ctl(2) failed");
            ::close(wake_fd_[self]);
            wake_fd_[self] = -1;
        }
    }
    if (!ok())
        return;

    LOG_DEBUG("Creating receiving threads and setting priorities");
    std::lock_guard<std::mutex> lock(threads_mtx_);
    for (int i = 0; i < 2; ++i)
        workers_[i] = std::thread(&reception_threads::worker_loop, this, i);
    apply_priorities();
}

reception_threads::~reception_threads()
{
    stop_ = true;
    wake_receiver();
    for (auto &worker : workers_) {
        if (worker.joinable())
            worker.join();
    }
    for (int fd : epoll_fd_) {
        if (fd >= 0)
            ::close(fd);
    }
    for (int fd : wake_fd_) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool reception_threads::watch(int self, int fd, reception_flow *flow)
{
    epoll_event ev{};
    ev.events = SOCKET_EVENTS;
    ev.data.ptr = flow;
    if (::epoll_ctl(epoll_fd_[self], EPOLL_CTL_ADD, fd, &ev) == 0)
        return true;
    log_platform_error("epoll_ctl(2) failed");
    return false;
}

// ENOENT for a set the socket is not in (the second thread's, unhelped; both after a failed read).
// Under members_mtx_.
void reception_threads::unwatch(reception_flow *flow, int fd)
{
    for (int set : epoll_fd_)
        (void)::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
    flow->helped_ = false;
}

// Under members_mtx_.
void reception_threads::leave_second_set(reception_flow *flow, int fd)
{
    if (flow->helped_ && (::epoll_ctl(epoll_fd_[1], EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT))
        flow->helped_ = false;
}

bool reception_threads::attach(reception_flow *flow, int fd)
{
    {
        std::lock_guard<std::mutex> lock(members_mtx_);
        if (!watch(0, fd, flow))
            return false;
        flow->engine_users_ = 0;
        flow->helped_ = false;
        members_.push_back(member{flow, fd});
    }
    settings_changed();
    // Its ring may already hold datagrams (a flow moving between threads), and its poll settings
    // may differ from those the threads wait with.
    notify_published();
    return true;
}

void reception_threads::detach(reception_flow *flow)
{
    std::unique_lock<std::mutex> lock(members_mtx_);
    auto it = std::find_if(members_.begin(), members_.end(), [flow](const member &m) { return m.flow == flow; });
    if (it == members_.end())
        return;
    unwatch(flow, it->fd);
    members_.erase(it);
    settings_changed();
    members_cv_.wait(lock, [flow] { return flow->engine_users_ == 0; });
}

size_t reception_threads::flow_count()
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    return members_.size();
}

void reception_threads::notify_published()
{
    backlog_.store(true, std::memory_order_seq_cst);
    wake_receiver();
}

void reception_threads::wake_receiver()
{
    uint64_t one = 1;
    // Fails only when the counter is saturated, which already means "wake up".
    for (int fd : wake_fd_) {
        if (fd >= 0)
            (void)!::write(fd, &one, sizeof(one));
    }
}

// Inline, the socket waits for the thread running its chain: never in the second set.
void reception_threads::update_inline(reception_flow *flow)
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    for (auto &m : members_) {
        if (m.flow == flow && flow->inline_processing_)
            leave_second_set(flow, m.fd);
    }
}

// The first thread is held up: the socket of only (all sockets, when null) joins the second set.
void reception_threads::start_helping(reception_flow *only)
{
    help_wanted_ns_.store(steady_ns(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(members_mtx_);
    for (auto &m : members_) {
        if ((only && m.flow != only) || m.flow->helped_ || m.flow->inline_processing_ || m.flow->should_stop_)
            continue;
        m.flow->helped_ = watch(1, m.fd, m.flow);
        helping_ = helping_ || m.flow->helped_;
    }
}

void reception_threads::stop_helping()
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    for (auto &m : members_)
        leave_second_set(m.flow, m.fd);
    helping_ = false;
}

// The first thread is held up when it stays in one chain turn for WATCH_STUCK_MS, or when after
// heavy traffic it read nothing for as long while a socket has datagrams (it was not scheduled: a
// virtual processor taken away, a higher priority); it has kept up when it is out of its chains and
// no reason to help came for the hold time. Returns how long until the next look, -1 when the first
// ran nothing since the last one. The second thread's states (the diagram in docs/ARCHITECTURE.md,
// "The two reception threads"): resting (-1: the poll time-out), watching (WATCH_MS), close watch
// (WATCH_STUCK_MS) and helping (HELP_HOLD_MS); serve_socket joins a socket that fell behind.
int reception_threads::look_at_first()
{
    uint64_t turns = first_turns_.load(std::memory_order_relaxed);
    uint64_t datagrams = first_datagrams_.load(std::memory_order_relaxed);
    bool in_chain = first_in_chain_.load(std::memory_order_relaxed);
    int64_t now = steady_ns();
    uint64_t came = datagrams - seen_datagrams_;
    bool heavy = now > last_look_ns_ && came * 1000000 >= HEAVY_PER_MS * static_cast<uint64_t>(now - last_look_ns_);
    bool stalled = seen_heavy_ && came == 0; // heavy traffic, then nothing read
    bool traffic = turns != seen_turns_ || in_chain;
    bool still = now - seen_since_ns_ >= int64_t{WATCH_STUCK_MS} * 1000000;
    if (turns != seen_turns_ || in_chain != seen_in_chain_) {
        seen_turns_ = turns;
        seen_in_chain_ = in_chain;
        seen_since_ns_ = now;
    } else if (still && (in_chain || (stalled && sockets_readable()))) {
        start_helping(nullptr);
    }
    // A stall not yet long enough is looked at again soon; a long one with nothing to read is the
    // end of the traffic.
    seen_heavy_ = heavy || (stalled && !still);
    seen_datagrams_ = datagrams;
    last_look_ns_ = now;
    if (helping_ && !in_chain &&
        now - help_wanted_ns_.load(std::memory_order_relaxed) >= int64_t{HELP_HOLD_MS} * 1000000)
        stop_helping();
    if (helping_)
        return HELP_HOLD_MS; // helping
    if (in_chain || seen_heavy_)
        return WATCH_STUCK_MS;      // close watch
    return traffic ? WATCH_MS : -1; // watching, resting
}

// Whether a socket the first thread serves alone has datagrams waiting.
bool reception_threads::sockets_readable()
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    poll_fds_.clear();
    for (auto &m : members_) {
        if (!m.flow->inline_processing_ && !m.flow->helped_)
            poll_fds_.push_back(pollfd{m.fd, POLLIN, 0});
    }
    return !poll_fds_.empty() && ::poll(poll_fds_.data(), poll_fds_.size(), 0) > 0;
}

// The poll time-out bounds every wait, as the first thread's.
int reception_threads::helper_timeout(int poll_timeout_ms, int look_ms)
{
    if (look_ms < 0)
        return poll_timeout_ms;
    return poll_timeout_ms < 0 ? look_ms : std::min(look_ms, poll_timeout_ms);
}

void reception_threads::set_realtime(bool on)
{
    realtime_ = on;
    std::lock_guard<std::mutex> lock(threads_mtx_);
    apply_priorities();
}

void reception_threads::apply_priorities()
{
    // The threads do the same work, so they get the same priority.
    int max = sched_get_priority_max(SCHED_FIFO);
    for (auto &worker : workers_)
        set_scheduling(worker, realtime_, max);
}

// Takes a member for one of the threads; false when it left the set (a stale epoll event) or failed.
bool reception_threads::acquire(reception_flow *flow)
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    // Pointers compared, never followed, before the flow is known to be a member: a stale event may
    // name one already gone.
    for (auto &m : members_) {
        if (m.flow != flow)
            continue;
        if (flow->should_stop_) {
            // Until detach, a readable socket of a stopping flow would wake both threads for ever.
            unwatch(flow, m.fd);
            return false;
        }
        ++flow->engine_users_;
        return true;
    }
    return false;
}

// The next member after the last one served that has datagrams waiting, taken as by acquire.
reception_flow *reception_threads::acquire_next_with_work()
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    size_t n = members_.size();
    for (size_t k = 0; k < n; ++k) {
        size_t i = (next_member_ + k) % n;
        reception_flow *flow = members_[i].flow;
        if (!flow->should_stop_ && flow->ring_has_datagrams()) {
            next_member_ = (i + 1) % n;
            ++flow->engine_users_;
            return flow;
        }
    }
    return nullptr;
}

void reception_threads::release(reception_flow *flow)
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    if (--flow->engine_users_ == 0)
        members_cv_.notify_all();
}

std::atomic<uint64_t> reception_threads::settings_epoch_{0};

// The shortest poll time-out and the longest busy-poll window any member asks for.
reception_threads::wait_settings reception_threads::members_wait_settings(int self)
{
    const uint64_t epoch = settings_epoch_.load(std::memory_order_acquire);
    if (epoch == settings_seen_[self])
        return settings_[self];
    wait_settings w;
    std::lock_guard<std::mutex> lock(members_mtx_);
    for (auto &m : members_) {
        int timeout = m.flow->poll_timeout_ms_;
        if (w.timeout_ms < 0 || timeout < w.timeout_ms)
            w.timeout_ms = timeout;
        w.busy_poll_us = std::max(w.busy_poll_us, m.flow->busy_poll_us_.load());
        w.helpable = w.helpable || !m.flow->inline_processing_;
    }
    settings_[self] = w;
    settings_seen_[self] = epoch;
    return w;
}

void reception_threads::fail_all_members()
{
    std::lock_guard<std::mutex> lock(members_mtx_);
    for (auto &m : members_)
        m.flow->fail();
}

// Runs the flow's ring unless the other thread is running it: that one then takes what this one
// published, as it looks at the ring again after giving the chain up. The flag and the write index
// are sequentially consistent, so one of the two always sees the other's step.
void reception_threads::run_chain(int self, reception_flow *flow, bool by_reader)
{
    while (!flow->chain_busy_.exchange(true, std::memory_order_seq_cst)) {
        unsigned ran;
        if (self == 0) {
            first_turns_.fetch_add(1, std::memory_order_relaxed);
            first_in_chain_.store(true, std::memory_order_relaxed);
        }
        {
            std::lock_guard<std::mutex> turn(flow->process_turn_);
            ran = flow->process_packet(SLOTS_PER_TURN);
        }
        if (self == 0)
            first_in_chain_.store(false, std::memory_order_relaxed);
        if (by_reader)
            flow->inline_packets_ += ran;
        flow->chain_busy_.store(false, std::memory_order_seq_cst);
        if (flow->last_ring_write_index_.load(std::memory_order_seq_cst) ==
                flow->ring_read_index_.load(std::memory_order_relaxed) ||
            flow->should_stop_)
            return;
        if (ran == SLOTS_PER_TURN) {
            // A long backlog: the sockets get a look before the rest.
            backlog_.store(true, std::memory_order_seq_cst);
            return;
        }
    }
}

void reception_threads::serve_socket(int self, reception_flow *flow)
{
    if (!acquire(flow))
        return;
    bool fatal;
    bool backlog = false;
    size_t read = 0;
    {
        // Waits, never spins, while the other thread reads it: at equal FIFO priority on one
        // processor a spinning thread would keep the reader from ever finishing.
        std::lock_guard<std::mutex> turn(flow->receive_turn_);
        fatal = !flow->receive_ready(&read, &backlog);
    }
    if (self == 0 && read > 0)
        first_datagrams_.fetch_add(read, std::memory_order_relaxed);
    // A whole turn of full batches left datagrams in the socket: the first thread is falling
    // behind, the second takes the socket too. (A count of datagrams would not tell: one coalesced
    // read brings dozens.)
    if (backlog) {
        if (flow->helped_)
            help_wanted_ns_.store(steady_ns(), std::memory_order_relaxed);
        else
            start_helping(flow);
    }
    if (read > 0)
        run_chain(self, flow, true);
    if (fatal) {
        // The flow's streams see it stopped, as before; the other members go on.
        flow->fail();
        std::lock_guard<std::mutex> lock(members_mtx_);
        for (auto &m : members_) {
            if (m.flow == flow)
                unwatch(flow, m.fd);
        }
    }
    release(flow);
}

void reception_threads::serve_backlog(int self)
{
    // One turn per flow with datagrams waiting; the last flow found is looked at once more by
    // run_chain itself.
    for (size_t i = 0, n = flow_count(); i < n && !stop_; ++i) {
        reception_flow *flow = acquire_next_with_work();
        if (!flow)
            return;
        run_chain(self, flow, false);
        release(flow);
    }
}

void reception_threads::worker_loop(int self)
{
    name_this_thread("qx-rx", self);
    epoll_event events[EPOLL_EVENTS];
    // With busy polling a thread keeps looking for a while after the last datagram; it blocks only
    // once that window has passed.
    std::chrono::steady_clock::time_point last_data{};
    int look_ms = -1; // the second thread's next look at the first

    while (!stop_) {
        bool backlog = backlog_.exchange(false, std::memory_order_seq_cst);
        if (backlog)
            serve_backlog(self);
        wait_settings w = members_wait_settings(self);
        int timeout = self == 0 ? w.timeout_ms : helper_timeout(w.timeout_ms, look_ms);
        if (backlog_.load(std::memory_order_relaxed) ||
            (w.busy_poll_us > 0 &&
             std::chrono::steady_clock::now() < last_data + std::chrono::microseconds(w.busy_poll_us)))
            timeout = 0;
        int n = ::epoll_wait(epoll_fd_[self], events, EPOLL_EVENTS, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LOG_ERROR("poll(2) failed");
            fail_all_members();
            break;
        }
        bool data = false;
        for (int i = 0; i < n && !stop_; ++i) {
            if (!events[i].data.ptr) {
                uint64_t count = 0;
                (void)!::read(wake_fd_[self], &count, sizeof(count));
                continue;
            }
            serve_socket(self, static_cast<reception_flow *>(events[i].data.ptr));
            data = true;
        }
        // Inline flows never get help: with only those the second thread has nothing to watch.
        if (self == 1)
            look_ms = w.helpable ? look_at_first() : -1;
        if (data && w.busy_poll_us > 0)
            last_data = std::chrono::steady_clock::now();
        else if (n == 0 && timeout == 0)
            cpu_relax();
    }
}

// Moves datagrams that follow a dropped one (too long, empty) down over it, so the published
// slots stay contiguous. Rare: only a misconfigured or hostile peer sends such datagrams. A
// coalesced read is kept as one entry here and split afterwards, see expand_batch.
unsigned reception_flow::compact_batch(int64_t first, mmsghdr *msgs, unsigned got, bool gro)
{
    const size_t at = static_cast<size_t>(first) % ring_buffer_.size();
    batch_entry *entries = batch_entries_;
    unsigned kept = 0;
    size_t total = 0;
    bool empty_seen = false;
    for (unsigned i = 0; i < got; ++i) {
        unsigned len = msgs[i].msg_len;
        if (len == 0) {
            if (!empty_seen)
                LOG_WARN_LIMITED("Failed to read anything from socket");
            empty_seen = true;
            continue;
        }
        size_t segment = 0;
        if (gro && gro_segment_size(msgs[i].msg_hdr, &segment) && (segment == 0 || len > segment)) {
            if (stage_coalesced(slot_after(at, i), i, msgs[i], segment, entries[kept]))
                total += entries[kept++].plan.datagrams;
            continue;
        }
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || len > payload_size_) {
            ++dropped_packets_;
            static thread_local bool reported = false; // a peer with a larger MTU sends them all the time
            if (!reported) {
                LOG_WARN_LIMITED(
                    "Dropping datagrams larger than %zu bytes (got %u); raise RCC_MTU_SIZE to receive them",
                    payload_size_, len);
                reported = true;
            }
            continue;
        }
        Buffer &dst = slot_after(at, kept);
        if (kept != i) {
            std::memcpy(dst.data, slot_after(at, i).data, len);
            dst.source = slot_after(at, i).source;
        }
        dst.read.store(static_cast<int>(len), std::memory_order_relaxed);
        // Whole: the entries are kept from batch to batch, and a coalesced read's plan must not linger.
        entries[kept] = batch_entry{};
        entries[kept].plan.datagrams = 1;
        entries[kept].plan.last_size = len;
        ++kept;
        ++total;
    }
    return total == kept ? kept : expand_batch(first, entries, kept, total);
}

// The read's first bytes went to its slot, the rest to the staging area just after the room left
// for them: copying the first part over makes the whole read contiguous there.
bool reception_flow::stage_coalesced(const Buffer &slot, unsigned message, const mmsghdr &msg, size_t segment_size,
                                     batch_entry &entry)
{
    size_t total = msg.msg_len;
    size_t stored = std::min(total, GRO_STAGING_SIZE);
    uint8_t *area = gro_staging_.area(batch_areas_[message]);
    std::memcpy(area, slot.data, std::min(stored, payload_size_));
    entry.staged = area;
    entry.area = batch_areas_[message];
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
    LOG_WARN_LIMITED("Dropping %zu datagrams of a coalesced read with %zu-byte segments: %s", plan.dropped,
                     plan.segment_size, gro_fault_text(plan.fault));
}

void reception_flow::report_ring_full(int64_t first)
{
    static thread_local int64_t reported_at = -2;
    if (reported_at != first) {
        LOG_DEBUG_LIMITED("Ring buffer is full, dropping packets");
        reported_at = first;
    }
}

// Spreads the batch's entries over consecutive slots, a coalesced read's datagrams one per slot in
// their order: the slots point into the read's staging area, which they hold until released, or,
// when too many areas are held, get a copy. Every entry moves up or stays, so going from the last
// entry down never overwrites a datagram not yet moved. Datagrams for which the ring has no free
// slot are dropped.
unsigned reception_flow::expand_batch(int64_t first, const batch_entry *entries, unsigned kept, size_t total)
{
    const size_t n = ring_buffer_.size();
    const size_t at = static_cast<size_t>(first) % n;
    size_t avail = kept;
    while (avail < total && avail < n && slot_after(at, avail).read.load(std::memory_order_acquire) == 0)
        ++avail;
    if (avail < total) {
        dropped_packets_ += total - avail;
        report_ring_full(first);
    }
    size_t out = total;
    for (unsigned e = kept; e-- > 0;) {
        const batch_entry &entry = entries[e];
        out -= entry.plan.datagrams;
        uint8_t *src = entry.staged ? entry.staged : slot_after(at, e).data;
        const sockaddr_in6 source = slot_after(at, e).source; // every part of a read has its sender
        bool point = entry.staged && gro_staging_.may_hold();
        if (entry.staged && !point)
            ++copied_coalesced_reads_;
        uint32_t pointing = 0;
        for (size_t m = entry.plan.datagrams; m-- > 0;) {
            if (out + m >= avail)
                continue;
            Buffer &dst = slot_after(at, out + m);
            size_t size = entry.plan.size_of(m);
            if (point) {
                dst.data = src + entry.plan.offset_of(m);
                ++pointing;
            } else if (dst.data != src + entry.plan.offset_of(m)) {
                std::memcpy(dst.data, src + entry.plan.offset_of(m), size);
            }
            dst.source = source;
            dst.read.store(static_cast<int>(size), std::memory_order_relaxed);
        }
        if (pointing > 0)
            gro_staging_.hold(static_cast<size_t>(entry.area), pointing);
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
    const size_t at = static_cast<size_t>(first) % n;
    unsigned room = 0;
    while (room < batch_hint_ && room < n && slot_after(at, room).read.load(std::memory_order_acquire) == 0)
        ++room;

    // A full ring still drains the socket, into one scratch buffer: the new datagrams are dropped
    // and the pending ones kept.
    bool full = room == 0;
    unsigned want = full ? RECEIVE_BATCH_SIZE : room;
    size_t spill = gro && !full && payload_size_ < GRO_STAGING_SIZE ? GRO_STAGING_SIZE - payload_size_ : 0;
    // Held areas stay below all but a batch of them, so every message finds one; should one not,
    // the batch is shorter, and with none a coalesced read is cut short and dropped, never written
    // over datagrams still pointed at.
    if (spill) {
        size_t free_areas = gro_staging_.pick_free(want, batch_areas_);
        if (free_areas == 0)
            spill = 0;
        else
            want = std::min(want, static_cast<unsigned>(free_areas));
    }
    for (unsigned i = 0; i < want; ++i) {
        iov[i][0].iov_base = full ? discard : slot_after(at, i).data;
        iov[i][0].iov_len = payload_size_;
        iov[i][1].iov_base = spill ? gro_staging_.area(batch_areas_[i]) + payload_size_ : nullptr;
        iov[i][1].iov_len = spill;
        std::memset(&msgs[i].msg_hdr, 0, sizeof(msgs[i].msg_hdr));
        if (!full) {
            msgs[i].msg_hdr.msg_name = &slot_after(at, i).source;
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in6);
        }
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
    // Messages set up for the next read: twice what came, so a datagram per wake-up does not pay for
    // a batch of 64, while a burst is back at full batches within a turn.
    batch_hint_ = got <= 0 ? MIN_BATCH_HINT
                           : std::max(MIN_BATCH_HINT, std::min(RECEIVE_BATCH_SIZE, 2 * static_cast<unsigned>(got)));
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

// Reads the socket until it is drained or a few batches came in, publishing each batch; backlog
// tells that the socket may hold more. False when it failed for good.
bool reception_flow::receive_ready(size_t *read, bool *backlog)
{
    if (discard_size_ < payload_size_) {
        discard_.reset(new uint8_t[payload_size_]);
        discard_size_ = payload_size_;
    }
    bool gro = socket_->udp_gro_on();
    if (gro && !gro_staging_.ensure()) {
        LOG_ERROR("Failed to allocate memory for coalesced reads, reading datagrams one by one");
        socket_->refuse_udp_gro();
        gro = false;
    }
    int fd = socket_->get_raw_socket();
    for (int turn = 0; turn < BATCHES_PER_TURN; ++turn) {
        bool fatal = false, drained = false;
        int64_t first = last_ring_write_index_.load(std::memory_order_relaxed) + 1;
        int got = receive_batch(fd, discard_.get(), gro, &fatal, &drained);
        if (fatal)
            return false;
        if (got > 0) {
            *read += static_cast<size_t>(got);
            received_packets_ += static_cast<uint64_t>(got);
            last_ring_write_index_.store(first + got - 1, std::memory_order_seq_cst);
        }
        // A short batch emptied the socket: back to the wait, without a read that would only say so.
        if (drained)
            return true;
    }
    *backlog = true;
    return true;
}

bool reception_flow::ring_has_datagrams() const
{
    return ring_read_index_.load(std::memory_order_relaxed) != last_ring_write_index_.load(std::memory_order_acquire);
}

bool reception_flow::process_datagram_in_ring(const uint8_t *datagram, size_t size, int rce_flags)
{
    {
        std::lock_guard<std::mutex> ring_lock(ring_mutex_);
        if (!ring_block_ && !create_ring_buffer())
            return false;
    }
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    const int64_t next = last_ring_write_index_ + 1;
    Buffer &slot = ring_buffer_[static_cast<size_t>(next) % ring_buffer_.size()];
    if (active_ || !datagram || size == 0 || size > payload_size_ || slot.read.load(std::memory_order_acquire) != 0)
        return false;
    std::memcpy(slot.data, datagram, size);
    slot.read.store(static_cast<int>(size), std::memory_order_relaxed);
    last_ring_write_index_ = next;
    ring_read_index_ = next;
    const int flags = rce_flags_;
    rce_flags_ = rce_flags;
    gro_release_batch releases(gro_staging_);
    run_slot(slot, next, releases);
    rce_flags_ = flags;
    return true;
}

// The chain on one taken slot, which is then free again; false when it held nothing. Under the
// handlers' lock.
bool reception_flow::run_slot(Buffer &slot, int64_t idx, gro_release_batch &releases)
{
    int len = slot.read.load(std::memory_order_relaxed);
    if (len <= 0) {
        LOG_DEBUG_LIMITED("Found invalid frame in read buffer: %li. R: %lli, W: %lli", static_cast<long>(len),
                          static_cast<long long>(idx), static_cast<long long>(last_ring_write_index_.load()));
    } else {
        datagram_source_ = reinterpret_cast<const sockaddr *>(&slot.source);
        // Only a datagram in the slot's own block may go with a frame; a split one stays in its area.
        lend_scope lending(lender_, slot.data == slot.own ? slot.data : nullptr, static_cast<size_t>(len));
        dispatch_locked(slot.data, static_cast<size_t>(len), rce_flags_);
        datagram_source_ = nullptr;
        if (lending.replacement())
            slot.data = slot.own = lending.replacement();
    }
    // A slot that pointed into a coalesced read's area gets its own memory back.
    if (slot.data != slot.own) {
        (void)releases.add(slot.data);
        slot.data = slot.own;
    }
    // Releases the slot to the readers only after the handlers are done with it; a datagram counts
    // as processed once its slot is free again.
    slot.read.store(0, std::memory_order_release);
    return len > 0;
}

// Runs the handlers on up to max published datagrams, oldest first; returns how many it took.
// The handlers' lock is taken once for the turn, not once a datagram, and handed between two
// datagrams to a stream being installed or removed: a removed stream's datagrams still in the ring
// then find no handlers and are dropped.
unsigned reception_flow::process_packet(unsigned max)
{
    unsigned taken = 0;
    uint64_t processed = 0;
    handlers_mutex_.lock_for_chain();
    std::lock_guard<handlers_lock> lock(handlers_mutex_, std::adopt_lock);
    const size_t n = ring_buffer_.size();
    if (n == 0)
        return 0;
    size_t at = static_cast<size_t>(ring_read_index_.load(std::memory_order_relaxed) + 1) % n;
    gro_release_batch releases(gro_staging_);
    for (; taken < max && !should_stop_ && ring_has_datagrams(); at = at + 1 < n ? at + 1 : 0) {
        handlers_mutex_.let_waiters_in();
        if (should_stop_)
            break;
        int64_t idx = ring_read_index_.load(std::memory_order_relaxed) + 1;
        ring_read_index_.store(idx, std::memory_order_relaxed);
        if (run_slot(ring_buffer_[at], idx, releases))
            ++processed;
        ++taken;
    }
    processed_packets_ += processed;
    return taken;
}

} // namespace quorix
