#include "reception_flow.hh"

#include "debug.hh"

#include <poll.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <new>

namespace quorix {

namespace {

constexpr uint32_t ZRTP_MAGIC_COOKIE = 0x5a525450;
// Dispatch is a step of the processing thread; its lines carry that thread's function name.
constexpr const char *DISPATCH_LOG_NAME = "process_packet";

uint32_t read_u32_be(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void set_fifo_priority(std::thread &thread, int priority)
{
    // Real-time priority needs privileges; without them the threads simply run at normal priority.
    sched_param param{};
    param.sched_priority = priority;
    (void)pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
}

} // namespace

reception_flow::reception_flow(bool ipv6)
    : should_stop_(true), poll_timeout_ms_(100), ring_read_index_(-1), last_ring_write_index_(-1),
      buffer_size_kbytes_(DEFAULT_INITIAL_BUFFER_SIZE), payload_size_(MAX_IPV4_PAYLOAD), active_(false),
      pause_requested_(false), parked_threads_(0), running_threads_(0), dropped_packets_(0), received_packets_(0),
      processed_packets_(0)
{
    (void)ipv6;
    create_ring_buffer();
}

reception_flow::~reception_flow()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(hooks_mutex_);
        hooks_.clear();
    }
    destroy_ring_buffer();
    free_queued_frames();
}

void reception_flow::destroy_ring_buffer()
{
    for (auto &slot : ring_buffer_)
        delete[] slot.data;
    ring_buffer_.clear();
}

void reception_flow::create_ring_buffer()
{
    destroy_ring_buffer();

    if (payload_size_ == 0)
        payload_size_ = 1;
    size_t count = buffer_size_kbytes_ > 0 ? static_cast<size_t>(buffer_size_kbytes_) / payload_size_ : 0;
    // A ring smaller than one slot would drop everything.
    if (count == 0)
        count = 1;

    std::vector<Buffer> ring(count);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t *data = new (std::nothrow) uint8_t[payload_size_];
        if (!data) {
            LOG_ERROR("Failed to allocate memory for ring buffer");
            continue;
        }
        ring[kept++].data = data;
    }
    ring_buffer_ = std::vector<Buffer>(kept);
    for (size_t i = 0; i < kept; ++i)
        ring_buffer_[i].data = ring[i].data;

    ring_read_index_ = -1;
    last_ring_write_index_ = -1;
}

size_t reception_flow::get_ring_slot_count() const
{
    return ring_buffer_.size();
}

// Pauses both threads at a point where neither holds a slot. False when the flow is not running.
bool reception_flow::pause_threads()
{
    std::unique_lock<std::mutex> lock(pause_mtx_);
    if (running_threads_ == 0)
        return false;
    pause_requested_ = true;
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

void reception_flow::rebuild_ring(ssize_t buffer_size, size_t payload_size)
{
    std::lock_guard<std::mutex> active_lock(active_mutex_);
    std::lock_guard<std::mutex> ring_lock(ring_mutex_);

    bool paused = pause_threads();

    // Datagrams still waiting move over to the new ring, so a reconfiguration does not lose them;
    // one longer than the new slot is dropped, as on reception, rather than cut into a corrupt unit.
    std::vector<std::pair<std::unique_ptr<uint8_t[]>, int>> pending;
    if (!ring_buffer_.empty()) {
        int64_t r = ring_read_index_;
        int64_t w = last_ring_write_index_;
        size_t n = ring_buffer_.size();
        for (int64_t i = r + 1; i <= w; ++i) {
            Buffer &slot = ring_buffer_[static_cast<size_t>(i) % n];
            int len = slot.read;
            if (len <= 0)
                continue;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
            std::memcpy(copy.get(), slot.data, len);
            pending.emplace_back(std::move(copy), len);
            slot.read = 0;
        }
    }

    buffer_size_kbytes_ = buffer_size;
    payload_size_ = payload_size;
    create_ring_buffer();

    size_t n = ring_buffer_.size();
    int64_t w = -1;
    for (auto &p : pending) {
        if (static_cast<size_t>(w + 1) >= n || static_cast<size_t>(p.second) > payload_size_) {
            ++dropped_packets_;
            continue;
        }
        ++w;
        int len = p.second;
        std::memcpy(ring_buffer_[w].data, p.first.get(), len);
        ring_buffer_[w].read = len;
    }
    ring_read_index_ = -1;
    last_ring_write_index_ = w;

    if (paused)
        resume_threads();
}

void reception_flow::set_buffer_size(const ssize_t &bytes)
{
    rebuild_ring(bytes, payload_size_);
}

ssize_t reception_flow::get_buffer_size() const
{
    return buffer_size_kbytes_;
}

void reception_flow::set_payload_size(const size_t &bytes)
{
    rebuild_ring(buffer_size_kbytes_, bytes);
}

size_t reception_flow::get_payload_size() const
{
    return payload_size_;
}

void reception_flow::set_poll_timeout_ms(int timeout_ms)
{
    poll_timeout_ms_ = timeout_ms;
}

int reception_flow::get_poll_timeout_ms() const
{
    return poll_timeout_ms_;
}

bool reception_flow::is_active()
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    return active_;
}

rtp_error_t reception_flow::start(std::shared_ptr<socket> socket, int rce_flags)
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (active_)
        return RTP_OK;

    should_stop_ = false;
    {
        std::lock_guard<std::mutex> pl(pause_mtx_);
        running_threads_ = 2;
    }
    LOG_DEBUG("Creating receiving threads and setting priorities");
    processor_.reset(new std::thread(&reception_flow::process_packet, this, rce_flags));
    receiver_.reset(new std::thread(&reception_flow::receiver, this, socket));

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
    active_ = false;
    return RTP_OK;
}

void reception_flow::free_queued_frames()
{
    std::lock_guard<std::mutex> lock(frames_mtx_);
    for (auto *f : frames_)
        frame::dealloc_frame(f);
    frames_.clear();
}

void reception_flow::receiver(std::shared_ptr<socket> socket)
{
    uint64_t total = 0;
    bool full_reported = false;
    bool oversize_reported = false; // once per run: a peer with a larger MTU sends them all the time
    // Datagrams that find the ring full are read into this and dropped, so the socket drains.
    std::unique_ptr<uint8_t[]> discard;
    size_t discard_size = 0;

    while (!should_stop_) {
        park_if_requested();
        if (should_stop_)
            break;

        pollfd fds{};
        fds.fd = socket->get_raw_socket();
        fds.events = POLLIN;
        int ret = ::poll(&fds, 1, poll_timeout_ms_);
        if (ret < 0 && errno == EINTR)
            continue; // a signal for the application, not a fault of the socket
        if (ret < 0) {
            LOG_ERROR("poll(2) failed");
            break;
        }
        if (ret == 0 || !(fds.revents & POLLIN))
            continue;

        while (!should_stop_ && !pause_requested_) {
            size_t n = ring_buffer_.size();
            int64_t next = last_ring_write_index_.load(std::memory_order_relaxed) + 1;
            Buffer &slot = ring_buffer_[static_cast<size_t>(next) % n];

            uint8_t *target = slot.data;
            bool full = slot.read.load(std::memory_order_acquire) != 0;
            if (full) {
                if (!discard || discard_size < payload_size_) {
                    discard.reset(new uint8_t[payload_size_]);
                    discard_size = payload_size_;
                }
                target = discard.get();
            }

            // MSG_TRUNC reports a datagram's real length, so one longer than a slot can be told
            // from one that fits and dropped: cut short, it would reach the format as a corrupt unit.
            int nread = 0;
            rtp_error_t r = socket->recvfrom(target, payload_size_, MSG_DONTWAIT | MSG_TRUNC, &nread);
            if (r == RTP_INTERRUPTED)
                break;
            if (r != RTP_OK) {
                LOG_ERROR("recvfrom(2) failed! Reception flow cannot continue %d!", r);
                should_stop_ = true;
                break;
            }
            if (nread == 0) {
                LOG_WARN("Failed to read anything from socket");
                break;
            }
            if (static_cast<size_t>(nread) > payload_size_) {
                ++dropped_packets_;
                if (!oversize_reported) {
                    LOG_WARN("Dropping datagrams larger than %zu bytes (got %d); raise RCC_MTU_SIZE to receive them",
                             payload_size_, nread);
                    oversize_reported = true;
                }
                continue;
            }
            if (full) {
                ++dropped_packets_;
                if (!full_reported) {
                    LOG_DEBUG("Ring buffer is full, dropping packets");
                    full_reported = true;
                }
                continue;
            }
            full_reported = false;
            slot.read.store(nread, std::memory_order_relaxed);
            last_ring_write_index_.store(next, std::memory_order_release);
            ++total;
            ++received_packets_;
        }

        {
            std::lock_guard<std::mutex> wl(wait_mtx_);
        }
        process_cond_.notify_one();
    }

    LOG_DEBUG("Total read packets from buffer: %li", static_cast<long>(total));

    std::lock_guard<std::mutex> pl(pause_mtx_);
    --running_threads_;
    pause_cv_.notify_all();
}

void reception_flow::process_packet(int rce_flags)
{
    uint64_t total = 0;

    while (!should_stop_) {
        {
            std::unique_lock<std::mutex> lock(wait_mtx_);
            process_cond_.wait(lock, [this] {
                return should_stop_ || pause_requested_ ||
                       ring_read_index_.load(std::memory_order_relaxed) !=
                           last_ring_write_index_.load(std::memory_order_acquire);
            });
        }
        if (should_stop_)
            break;

        while (!should_stop_ && !pause_requested_ &&
               ring_read_index_.load(std::memory_order_relaxed) !=
                   last_ring_write_index_.load(std::memory_order_acquire)) {
            int64_t idx = ring_read_index_.load(std::memory_order_relaxed) + 1;
            ring_read_index_.store(idx, std::memory_order_relaxed);
            Buffer &slot = ring_buffer_[static_cast<size_t>(idx) % ring_buffer_.size()];
            int len = slot.read.load(std::memory_order_relaxed);
            if (len <= 0) {
                LOG_DEBUG("Found invalid frame in read buffer: %li. R: %lli, W: %lli", static_cast<long>(len),
                          static_cast<long long>(idx), static_cast<long long>(last_ring_write_index_.load()));
                continue;
            }
            dispatch(slot.data, static_cast<size_t>(len), rce_flags);
            // Releases the slot to the receiver only after the handlers are done with it.
            slot.read.store(0, std::memory_order_release);
            ++total;
            ++processed_packets_;
        }

        park_if_requested();
    }

    LOG_DEBUG("Total processed packets: %li", static_cast<long>(total));

    std::lock_guard<std::mutex> pl(pause_mtx_);
    --running_threads_;
    pause_cv_.notify_all();
}

void reception_flow::process_datagram(uint8_t *datagram, size_t size, int rce_flags)
{
    if (!datagram || size == 0)
        return;
    dispatch(datagram, size, rce_flags);
}

void reception_flow::dispatch(uint8_t *p, size_t size, int rce_flags)
{
    // Handlers of the flow run under this lock, so a stream cannot be removed while one of its
    // datagrams (or its hook) is being handled.
    std::lock_guard<std::mutex> lock(handlers_mutex_);

    handler *set = nullptr;
    bool is_rtcp = false;

    if (packet_handlers_.size() == 1) {
        set = &packet_handlers_.begin()->second;
        // A lone stream still has to tell multiplexed RTCP from RTP; RTP never uses the
        // marker/type bytes 200-204 that RTCP packet types occupy (RFC 5761, section 4).
        is_rtcp = size >= 2 && p[1] >= 200 && p[1] <= 204;
    } else {
        if (size >= 8) {
            auto it = packet_handlers_.find(read_u32_be(p + 4));
            if (it != packet_handlers_.end()) {
                set = &it->second;
                is_rtcp = true;
            }
        }
        if (!set && size >= 12) {
            auto it = packet_handlers_.find(read_u32_be(p + 8));
            if (it != packet_handlers_.end())
                set = &it->second;
        }
    }

    uint8_t version = p[0] >> 6;

    if (!set) {
        if (version == 3)
            quorix_debug(QUORIX_LEVEL_DEBUG, DISPATCH_LOG_NAME, "Holepuncher packet");
        return;
    }

    frame::rtp_frame *frame = nullptr;

    if (is_rtcp && (rce_flags & RCE_RTCP_MUX)) {
        if (size >= 2 && p[1] >= 200 && p[1] <= 204 && set->rtcp.handler)
            (void)set->rtcp.handler(nullptr, rce_flags, p, size, &frame);
    } else if (version == 0 && size >= 8 && read_u32_be(p + 4) == ZRTP_MAGIC_COOKIE) {
        if (set->zrtp.handler)
            (void)set->zrtp.handler(nullptr, rce_flags, p, size, &frame);
    } else if (version == 3) {
        quorix_debug(QUORIX_LEVEL_DEBUG, DISPATCH_LOG_NAME, "Holepuncher packet");
    } else if (version == 2) {
        rtp_error_t ret = RTP_PKT_MODIFIED;
        if (set->rtp.handler)
            ret = set->rtp.handler(nullptr, rce_flags, p, size, &frame);
        else
            quorix_debug(QUORIX_LEVEL_DEBUG, DISPATCH_LOG_NAME, "RTP handler is not (yet?) installed");

        if (frame && ret == RTP_PKT_MODIFIED) {
            if ((rce_flags & RCE_SRTP) && set->srtp.handler)
                ret = set->srtp.handler(set->srtp.args, rce_flags, p, size, &frame);

            if (ret >= 0 && frame && (rce_flags & RCE_RTCP) && set->rtcp_common.handler)
                ret = set->rtcp_common.handler(set->rtcp_common.args, rce_flags, p, size, &frame);

            if (frame && (ret == RTP_PKT_MODIFIED || ret == RTP_PKT_NOT_HANDLED) && set->media.handler)
                ret = set->media.handler(set->media.args, rce_flags, p, size, &frame);

            if (ret == RTP_PKT_READY && frame) {
                return_frame(frame);
                frame = nullptr;
            } else if (ret == RTP_MULTIPLE_PKTS_READY && set->getter) {
                frame::rtp_frame *f = nullptr;
                while (set->getter(&f) == RTP_PKT_READY) {
                    if (f)
                        return_frame(f);
                    f = nullptr;
                }
            }
        }
    }

    if (frame)
        frame::dealloc_frame(frame);
}

void reception_flow::return_frame(frame::rtp_frame *frame)
{
    receive_pkt_hook hook;
    {
        std::lock_guard<std::mutex> lock(hooks_mutex_);
        if (hooks_.size() == 1) {
            hook = hooks_.begin()->second;
        } else {
            auto it = hooks_.find(frame->header.ssrc);
            if (it != hooks_.end())
                hook = it->second;
        }
    }

    if (hook.hook) {
        hook.hook(hook.arg, frame);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(frames_mtx_);
        frames_.push_back(frame);
    }
    frames_cv_.notify_all();
}

rtp_error_t reception_flow::install_handler(int type, std::shared_ptr<std::atomic<uint32_t>> remote_ssrc,
                                            packet_handler_fn handler_fn, void *args)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();

    if (type < HANDLER_RTP || type > HANDLER_RTCP_COMMON) {
        LOG_ERROR("Invalid type, only types 1-5 are allowed");
        return RTP_OK;
    }

    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handler &set = packet_handlers_[key];
    packet_handler *slot = nullptr;
    switch (type) {
    case HANDLER_RTP:
        slot = &set.rtp;
        break;
    case HANDLER_RTCP:
        slot = &set.rtcp;
        break;
    case HANDLER_ZRTP:
        slot = &set.zrtp;
        break;
    case HANDLER_SRTP:
        slot = &set.srtp;
        break;
    case HANDLER_MEDIA:
        slot = &set.media;
        break;
    default:
        slot = &set.rtcp_common;
        break;
    }
    slot->handler = std::move(handler_fn);
    slot->args = args;
    return RTP_OK;
}

rtp_error_t reception_flow::install_getter(std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, frame_getter_fn getter)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    packet_handlers_[key].getter = std::move(getter);
    return RTP_OK;
}

rtp_error_t reception_flow::remove_handlers(std::shared_ptr<std::atomic<uint32_t>> remote_ssrc)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    return packet_handlers_.erase(key) ? RTP_OK : RTP_INVALID_VALUE;
}

rtp_error_t reception_flow::install_receive_hook(void *arg, recv_hook hook, uint32_t remote_ssrc)
{
    if (!hook)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    hooks_[remote_ssrc] = receive_pkt_hook{arg, hook};
    return RTP_OK;
}

int reception_flow::clear_stream_from_flow(std::shared_ptr<std::atomic<uint32_t>> remote_ssrc)
{
    std::scoped_lock lock(hooks_mutex_, handlers_mutex_);
    if (remote_ssrc) {
        uint32_t key = remote_ssrc->load();
        hooks_.erase(key);
        packet_handlers_.erase(key);
    }
    return hooks_.empty() && packet_handlers_.empty() ? 1 : 0;
}

rtp_error_t reception_flow::update_remote_ssrc(uint32_t old_remote_ssrc, uint32_t new_remote_ssrc)
{
    if (old_remote_ssrc == new_remote_ssrc)
        return RTP_OK;

    std::scoped_lock lock(hooks_mutex_, handlers_mutex_);

    // Taking a key another stream of this port already listens on would silently drop this
    // stream's handlers, and its teardown would later remove the other stream's.
    if (packet_handlers_.count(new_remote_ssrc) || hooks_.count(new_remote_ssrc)) {
        LOG_ERROR("Remote SSRC %u is already used by another stream on this port", new_remote_ssrc);
        return RTP_SSRC_COLLISION;
    }

    auto hit = packet_handlers_.find(old_remote_ssrc);
    if (hit != packet_handlers_.end()) {
        handler moved = std::move(hit->second);
        packet_handlers_.erase(hit);
        packet_handlers_.emplace(new_remote_ssrc, std::move(moved));
    }

    auto kit = hooks_.find(old_remote_ssrc);
    if (kit != hooks_.end()) {
        receive_pkt_hook moved = kit->second;
        hooks_.erase(kit);
        hooks_.emplace(new_remote_ssrc, moved);
    }
    return RTP_OK;
}

frame::rtp_frame *reception_flow::take_front(std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc)
{
    if (frames_.empty())
        return nullptr;
    frame::rtp_frame *f = frames_.front();
    if (remote_ssrc && *remote_ssrc && f->header.ssrc != (*remote_ssrc)->load())
        return nullptr;
    frames_.pop_front();
    return f;
}

// timeout_ms < 0 waits until a frame arrives or the flow stops.
frame::rtp_frame *reception_flow::pull_common(ssize_t timeout_ms, std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc)
{
    std::unique_lock<std::mutex> lock(frames_mtx_);
    auto ready = [this] { return !frames_.empty() || should_stop_; };
    if (timeout_ms < 0)
        frames_cv_.wait(lock, ready);
    else
        frames_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);

    if (should_stop_)
        return nullptr;
    return take_front(remote_ssrc);
}

frame::rtp_frame *reception_flow::pull_frame()
{
    return pull_common(-1, nullptr);
}

frame::rtp_frame *reception_flow::pull_frame(ssize_t timeout_ms)
{
    return pull_common(timeout_ms < 0 ? 0 : timeout_ms, nullptr);
}

frame::rtp_frame *reception_flow::pull_frame(std::shared_ptr<std::atomic<uint32_t>> remote_ssrc)
{
    return pull_common(-1, &remote_ssrc);
}

frame::rtp_frame *reception_flow::pull_frame(ssize_t timeout_ms, std::shared_ptr<std::atomic<uint32_t>> remote_ssrc)
{
    return pull_common(timeout_ms < 0 ? 0 : timeout_ms, &remote_ssrc);
}

} // namespace quorix
