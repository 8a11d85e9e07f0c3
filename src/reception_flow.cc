// SPDX-License-Identifier: BSD-2-Clause
#include "reception_flow.hh"
#include "byte_order.hh"

#include "debug.hh"
#include "dtls/demux.hh"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace quorix {

namespace {

constexpr uint32_t ZRTP_MAGIC_COOKIE = 0x5a525450;

// Dispatch is the chain's step, and its lines, which a peer's datagrams cause, carry the name of
// the function that runs it; one rate limit per line.
enum dispatch_line { HOLEPUNCHER_PACKET, NO_RTP_HANDLER };

template <dispatch_line line> void process_packet()
{
    if (line == HOLEPUNCHER_PACKET)
        LOG_DEBUG_LIMITED("Holepuncher packet");
    else
        LOG_DEBUG_LIMITED("RTP handler is not (yet?) installed");
}

} // namespace

reception_flow::reception_flow(bool ipv6)
    : should_stop_(true), engine_users_(0), discard_size_(0), poll_timeout_ms_(100), ring_block_(nullptr),
      ring_block_bytes_(0), slot_count_(0), ring_read_index_(-1), last_ring_write_index_(-1), chain_busy_(false),
      buffer_size_kbytes_(DEFAULT_INITIAL_BUFFER_SIZE), payload_size_(MAX_ETHERNET_UDP_PAYLOAD), active_(false),
      rce_flags_(0), busy_poll_us_(0), inline_processing_(false), realtime_(true), realtime_set_(false),
      sharing_(false), dropped_packets_(0), received_packets_(0), processed_packets_(0), inline_packets_(0),
      coalesced_reads_(0), copied_coalesced_reads_(0)
{
    (void)ipv6;
    slot_count_ = slot_count_for(buffer_size_kbytes_, payload_size_);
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
    socket->request_udp_gro();
    should_stop_ = false;
    rce_flags_ = rce_flags;
    socket_ = std::move(socket);
    if (!move_to_threads(shared_threads_)) {
        should_stop_ = true;
        socket_.reset();
        std::lock_guard<std::mutex> ring_lock(ring_mutex_);
        destroy_ring_buffer();
        return RTP_GENERIC_ERROR;
    }
    active_ = true;
    return RTP_OK;
}

// Leaves the threads serving the flow, if any, for the given shared ones or, when null, a pair of
// its own. The ring and what it holds stay as they are. Under active_mutex_.
bool reception_flow::move_to_threads(const std::shared_ptr<reception_threads> &shared)
{
    if (threads_) {
        threads_->detach(this);
        threads_.reset(); // a pair of the flow's own ends here
    }
    auto threads = shared ? shared : std::make_shared<reception_threads>(realtime_);
    if (!threads->ok() || !threads->attach(this, socket_->get_raw_socket()))
        return false;
    if (shared && realtime_set_)
        threads->set_realtime(realtime_);
    threads_ = std::move(threads);
    return true;
}

rtp_error_t reception_flow::stop()
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (!active_)
        return RTP_OK;

    {
        // A puller between its check of should_stop_ and its wait would miss a bare notify.
        std::lock_guard<std::mutex> fl(frames_mtx_);
        should_stop_ = true;
    }
    frames_cv_.notify_all();
    if (threads_)
        threads_->detach(this);
    threads_.reset();
    socket_.reset();
    LOG_DEBUG("Total read packets from buffer: %li", static_cast<long>(received_packets_));
    LOG_DEBUG("Total processed packets: %li", static_cast<long>(processed_packets_));

    free_queued_frames();
    {
        // An idle port costs no ring memory; start maps a fresh one.
        std::lock_guard<std::mutex> ring_lock(ring_mutex_);
        destroy_ring_buffer();
    }
    // With the threads gone and the ring empty no slot may point into an area; one still held
    // leaked, and every read since the last 64 leaked was copied instead of split in place.
    if (!ring_has_datagrams() && gro_staging_.held() > 0)
        LOG_WARN("%zu staging areas of coalesced reads were never given back", gro_staging_.held());
    gro_staging_.release();
    active_ = false;
    return RTP_OK;
}

// The socket failed for good: the flow's streams see it stopped, as after stop.
void reception_flow::fail()
{
    {
        std::lock_guard<std::mutex> fl(frames_mtx_);
        should_stop_ = true;
    }
    frames_cv_.notify_all();
}

size_t reception_flow::slot_count_for(ssize_t buffer_size, size_t payload_size) const
{
    size_t count = buffer_size > 0 && payload_size > 0 ? static_cast<size_t>(buffer_size) / payload_size : 0;
    // A ring smaller than one slot would drop everything.
    return count == 0 ? 1 : count;
}

void reception_flow::destroy_ring_buffer()
{
    if (lender_)
        lender_->release();
    lender_ = nullptr;
    ring_block_ = nullptr;
    ring_block_bytes_ = 0;
    ring_buffer_.clear();
    ring_buffer_.shrink_to_fit();
}

// One anonymous mapping for all slots and the spares that replace lent ones: the kernel hands its
// pages back on munmap, where thousands of heap blocks would stay with the allocator after the flow
// is gone, and spares never lent cost no memory.
bool reception_flow::create_ring_buffer()
{
    destroy_ring_buffer();

    if (payload_size_ == 0)
        payload_size_ = 1;
    size_t count = slot_count_for(buffer_size_kbytes_, payload_size_);
    const size_t spares = lent_slots_;
    size_t bytes = (count + spares) * payload_size_;
    void *block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ring_read_index_ = -1;
    last_ring_write_index_ = -1;
    if (block == MAP_FAILED) {
        LOG_ERROR("Failed to allocate memory for ring buffer");
        slot_count_ = 0;
        return false;
    }
    lender_ = ring_lender::create(static_cast<uint8_t *>(block), bytes, payload_size_, spares);
    if (!lender_) {
        ::munmap(block, bytes);
        slot_count_ = 0;
        return false;
    }
    ring_block_ = static_cast<uint8_t *>(block);
    ring_block_bytes_ = bytes;
    ring_buffer_ = std::vector<Buffer>(count);
    for (size_t i = 0; i < count; ++i)
        ring_buffer_[i].data = ring_buffer_[i].own = ring_block_ + i * payload_size_;
    slot_count_ = count;
    return true;
}

size_t reception_flow::get_ring_slot_count() const
{
    return slot_count_;
}

void reception_flow::rebuild_ring(ssize_t buffer_size, size_t payload_size)
{
    std::lock_guard<std::mutex> active_lock(active_mutex_);
    std::lock_guard<std::mutex> ring_lock(ring_mutex_);

    if (payload_size == 0)
        payload_size = 1;
    if (!active_) {
        // The memory is mapped when the flow starts.
        buffer_size_kbytes_ = buffer_size;
        payload_size_ = payload_size;
        slot_count_ = slot_count_for(buffer_size_kbytes_, payload_size_);
        return;
    }

    // Neither thread is in the ring while both turns are held here.
    std::scoped_lock turns(receive_turn_, process_turn_);

    // Datagrams still waiting move over to the new ring, so a reconfiguration does not lose them;
    // one longer than the new slot is dropped, as on reception, rather than cut into a corrupt unit.
    struct pending_datagram {
        std::unique_ptr<uint8_t[]> bytes;
        int len;
        sockaddr_in6 source;
    };
    std::vector<pending_datagram> pending;
    if (!ring_buffer_.empty()) {
        size_t n = ring_buffer_.size();
        for (int64_t i = ring_read_index_ + 1; i <= last_ring_write_index_; ++i) {
            Buffer &slot = ring_buffer_[static_cast<size_t>(i) % n];
            int len = slot.read;
            if (len <= 0)
                continue;
            std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
            std::memcpy(copy.get(), slot.data, len);
            pending.push_back({std::move(copy), len, slot.source});
            slot.read = 0;
        }
    }

    buffer_size_kbytes_ = buffer_size;
    payload_size_ = payload_size;
    create_ring_buffer();
    gro_staging_.forget_holds();

    size_t n = ring_buffer_.size();
    int64_t w = -1;
    for (auto &p : pending) {
        if (static_cast<size_t>(w + 1) >= n || static_cast<size_t>(p.len) > payload_size_) {
            ++dropped_packets_;
            continue;
        }
        ++w;
        std::memcpy(ring_buffer_[w].data, p.bytes.get(), p.len);
        ring_buffer_[w].source = p.source;
        ring_buffer_[w].read = p.len;
    }
    last_ring_write_index_ = w;
    if (w >= 0 && threads_)
        threads_->notify_published();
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

void reception_flow::set_lent_slots(size_t slots)
{
    lent_slots_ = slots;
    rebuild_ring(buffer_size_kbytes_, payload_size_);
}

size_t reception_flow::get_lent_now()
{
    std::lock_guard<std::mutex> lock(ring_mutex_);
    return lender_ ? lender_->lent() : 0;
}

void reception_flow::set_poll_timeout_ms(int timeout_ms)
{
    poll_timeout_ms_ = timeout_ms;
    reception_threads::settings_changed();
}

int reception_flow::get_poll_timeout_ms() const
{
    return poll_timeout_ms_;
}

void reception_flow::set_busy_poll_us(int us)
{
    busy_poll_us_ = us < 0 ? 0 : us;
    reception_threads::settings_changed();
}

int reception_flow::get_busy_poll_us() const
{
    return busy_poll_us_;
}

void reception_flow::set_inline_processing(bool on)
{
    inline_processing_ = on;
    reception_threads::settings_changed();
    std::lock_guard<std::mutex> lock(active_mutex_);
    if (threads_)
        threads_->update_inline(this);
}

bool reception_flow::get_inline_processing() const
{
    return inline_processing_;
}

void reception_flow::set_realtime_scheduling(bool on)
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    realtime_ = on;
    realtime_set_ = true;
    if (threads_)
        threads_->set_realtime(on);
}

bool reception_flow::get_realtime_scheduling() const
{
    return realtime_;
}

rtp_error_t reception_flow::set_shared_threads(std::shared_ptr<reception_threads> threads)
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    bool unchanged = threads ? threads == threads_ : !shared_threads_;
    shared_threads_ = std::move(threads);
    sharing_ = shared_threads_ != nullptr;
    if (!active_ || unchanged)
        return RTP_OK;
    if (move_to_threads(shared_threads_))
        return RTP_OK;
    // Back on a pair of its own rather than on no threads at all.
    shared_threads_.reset();
    sharing_ = false;
    (void)move_to_threads(nullptr);
    return RTP_GENERIC_ERROR;
}

bool reception_flow::get_shared_threads() const
{
    return sharing_;
}

bool reception_flow::is_active()
{
    std::lock_guard<std::mutex> lock(active_mutex_);
    return active_;
}

void reception_flow::free_queued_frames()
{
    std::lock_guard<std::mutex> lock(frames_mtx_);
    for (auto *f : frames_)
        frame::dealloc_frame(f);
    frames_.clear();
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
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    dispatch_locked(p, size, rce_flags);
}

void reception_flow::dispatch_locked(uint8_t *p, size_t size, int rce_flags)
{
    // This library's ZRTP may start with a byte DTLS uses too; its cookie tells it apart.
    if (is_dtls_first_byte(p[0]) && !is_zrtp(p, size)) {
        offer_dtls_to_all_locked(p, size, rce_flags);
        return;
    }
    if (!rtx_routes_.empty() && rtx_routes_.map(&p, &size, explicit_ssrcs_) == rtx_routes::outcome::refused)
        return;

    uint32_t key = 0;
    bool is_rtcp = false;
    handler *set = find_handler_set(p, size, key, is_rtcp);
    if (set && !is_rtcp && !rtx_routes_.empty())
        rtx_routes_.note_media(key, p, size);

    uint8_t version = p[0] >> 6;

    if (!set) {
        if (is_zrtp(p, size)) {
            offer_zrtp_to_all_locked(p, size, rce_flags);
            return;
        }
        if (version == 3)
            quorix::process_packet<HOLEPUNCHER_PACKET>();
        return;
    }

    frame::rtp_frame *frame = nullptr;
    if (set->has_flags)
        rce_flags = set->rce_flags;

    if (is_rtcp && (rce_flags & RCE_RTCP_MUX)) {
        if (size >= 2 && p[1] >= 200 && p[1] <= 204 && set->rtcp.handler)
            (void)set->rtcp.handler(nullptr, rce_flags, p, size, &frame);
    } else if (is_zrtp(p, size)) {
        if (set->zrtp.handler)
            (void)set->zrtp.handler(nullptr, rce_flags, p, size, &frame);
    } else if (version == 3) {
        quorix::process_packet<HOLEPUNCHER_PACKET>();
    } else if (version == 2) {
        run_rtp_chain(*set, key, rce_flags, p, size, &frame);
    }

    if (frame && !record_.is(frame))
        frame::dealloc_frame(frame);
}

bool reception_flow::is_zrtp(const uint8_t *p, size_t size)
{
    return size >= 8 && (p[0] >> 6) == 0 && read_u32_be(p + 4) == ZRTP_MAGIC_COOKIE;
}

// A ZRTP message names its sender's SSRC, which a stream in its key exchange does not know yet, so
// with several streams on the socket none is found by it: each stream's ZRTP handler is offered
// the message and takes it only if it comes from that stream's peer.
void reception_flow::offer_zrtp_to_all_locked(uint8_t *p, size_t size, int rce_flags)
{
    for (auto &entry : packet_handlers_) {
        handler &set = entry.second;
        if (!set.zrtp.handler)
            continue;
        frame::rtp_frame *frame = nullptr;
        (void)set.zrtp.handler(nullptr, set.has_flags ? set.rce_flags : rce_flags, p, size, &frame);
        if (frame && !record_.is(frame))
            frame::dealloc_frame(frame);
    }
}

// DTLS records carry no SSRC; each stream's handshake takes only its own peer's.
void reception_flow::offer_dtls_to_all_locked(uint8_t *p, size_t size, int rce_flags)
{
    for (auto &entry : packet_handlers_) {
        handler &set = entry.second;
        frame::rtp_frame *frame = nullptr;
        if (set.dtls.handler)
            (void)set.dtls.handler(set.dtls.args, set.has_flags ? set.rce_flags : rce_flags, p, size, &frame);
    }
}

reception_flow::handler *reception_flow::find_handler_set(const uint8_t *p, size_t size, uint32_t &key, bool &is_rtcp)
{
    if (packet_handlers_.size() == 1) {
        key = packet_handlers_.begin()->first;
        // A lone stream still has to tell multiplexed RTCP from RTP; RTP never uses the
        // marker/type bytes 200-204 that RTCP packet types occupy (RFC 5761, section 4).
        is_rtcp = size >= 2 && p[1] >= 200 && p[1] <= 204;
        return &packet_handlers_.begin()->second;
    }
    // RTCP carries the sender's SSRC at offset 4, RTP at offset 8; RTCP is tried first.
    if (size >= 8) {
        auto it = packet_handlers_.find(read_u32_be(p + 4));
        if (it != packet_handlers_.end()) {
            key = it->first;
            is_rtcp = true;
            return &it->second;
        }
    }
    if (size >= 12) {
        auto it = packet_handlers_.find(read_u32_be(p + 8));
        if (it != packet_handlers_.end()) {
            key = it->first;
            return &it->second;
        }
    }
    return nullptr;
}

// Whatever frame is left in *frame afterwards belongs to the caller, unless it is the record.
void reception_flow::run_rtp_chain(handler &set, uint32_t key, int rce_flags, uint8_t *p, size_t size,
                                   frame::rtp_frame **frame)
{
    rtp_error_t ret = RTP_PKT_MODIFIED;
    if (set.rtp.handler)
        ret = set.rtp.handler(&record_, rce_flags, p, size, frame);
    else
        quorix::process_packet<NO_RTP_HANDLER>();

    if (!*frame || ret != RTP_PKT_MODIFIED)
        return;

    if ((rce_flags & RCE_SRTP) && set.srtp.handler)
        ret = set.srtp.handler(set.srtp.args, rce_flags, p, size, frame);

    // After SRTP, so that a forged packet cannot report an arrival to the sender.
    if (ret >= 0 && *frame && record_.is(*frame) && set.arrival.handler)
        (void)set.arrival.handler(&record_, rce_flags, p, size, frame);

    bool fec_only = false;
    if (ret >= 0 && *frame && set.fec && set.fec->active() && set.fec->handle(*frame, &fec_only) < 0)
        return;

    if (ret >= 0 && *frame && (rce_flags & RCE_RTCP) && set.rtcp_common.handler)
        ret = set.rtcp_common.handler(set.rtcp_common.args, rce_flags, p, size, frame);

    // Loss recovery sees exactly the packets the payload format would be given, and keeps repeats from it.
    if (*frame && (ret == RTP_PKT_MODIFIED || ret == RTP_PKT_NOT_HANDLED) && set.recovery.handler)
        ret = set.recovery.handler(set.recovery.args, rce_flags, p, size, frame);

    if (!fec_only && *frame && (ret == RTP_PKT_MODIFIED || ret == RTP_PKT_NOT_HANDLED) && set.media.handler)
        ret = set.media.handler(set.media.args, rce_flags, p, size, frame);

    deliver_ready(set, key, ret, frame);
    if (set.fec)
        run_rebuilt(set, key, rce_flags);
}

// Rebuilt packets are clear and were never received: loss recovery and reassembly see them, the
// receive statistics and SRTP do not.
void reception_flow::run_rebuilt(handler &set, uint32_t key, int rce_flags)
{
    uint8_t *pkt = nullptr;
    size_t len = 0;
    const int flags = rce_flags & ~(RCE_SRTP | RCE_SRTP_AUTHENTICATE_RTP);
    while (set.fec->next_rebuilt(&pkt, &len)) {
        frame::rtp_frame *frame = nullptr;
        rtp_error_t ret = set.rtp.handler ? set.rtp.handler(&record_, flags, pkt, len, &frame) : RTP_PKT_NOT_HANDLED;
        if (frame && ret == RTP_PKT_MODIFIED && set.recovery.handler)
            ret = set.recovery.handler(set.recovery.args, flags, pkt, len, &frame);
        if (frame && (ret == RTP_PKT_MODIFIED || ret == RTP_PKT_NOT_HANDLED) && set.media.handler)
            ret = set.media.handler(set.media.args, flags, pkt, len, &frame);
        deliver_ready(set, key, ret, &frame);
        if (frame && !record_.is(frame))
            frame::dealloc_frame(frame);
    }
}

void reception_flow::deliver_ready(handler &set, uint32_t key, rtp_error_t ret, frame::rtp_frame **frame)
{
    if (ret == RTP_PKT_READY && *frame) {
        // A packet delivered as it is (a format without reassembly) leaves the borrowed record.
        frame::rtp_frame *f = record_.is(*frame) ? frame_from_packet(**frame) : *frame;
        *frame = nullptr;
        if (f)
            return_frame(f, key);
    } else if (ret == RTP_MULTIPLE_PKTS_READY && set.getter) {
        frame::rtp_frame *f = nullptr;
        while (set.getter(&f) == RTP_PKT_READY) {
            if (f)
                return_frame(f, key);
            f = nullptr;
        }
    }
}

void reception_flow::return_frame(frame::rtp_frame *frame, uint32_t set_key)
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

    // A stream that chose its remote SSRC pulls only that SSRC; anything else its handlers produce
    // (a lone stream takes every datagram of the port) would wait in the queue for ever.
    if (frame->header.ssrc != set_key && explicit_ssrcs_.count(set_key)) {
        frame::dealloc_frame(frame);
        return;
    }

    // The slot behind dgram is reused once the chain returns, long before a pull takes the frame.
    frame->dgram = nullptr;
    frame->dgram_size = 0;
    {
        std::lock_guard<std::mutex> lock(frames_mtx_);
        frames_.push_back(frame);
    }
    frames_cv_.notify_all();
}

rtp_error_t reception_flow::install_handler(int type, const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                            packet_handler_fn handler_fn, void *args)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();

    if (type < HANDLER_RTP || type > HANDLER_ARRIVAL) {
        LOG_ERROR("Invalid type, only types 1-5 are allowed");
        return RTP_OK;
    }

    std::lock_guard<handlers_lock> lock(handlers_mutex_);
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
    case HANDLER_RECOVERY:
        slot = &set.recovery;
        break;
    case HANDLER_DTLS:
        slot = &set.dtls;
        break;
    case HANDLER_ARRIVAL:
        slot = &set.arrival;
        break;
    default:
        slot = &set.rtcp_common;
        break;
    }
    slot->handler = std::move(handler_fn);
    slot->args = args;
    return RTP_OK;
}

rtp_error_t reception_flow::install_getter(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                           frame_getter_fn getter)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    packet_handlers_[key].getter = std::move(getter);
    return RTP_OK;
}

void reception_flow::run_rebuilt(const fec_receive_path *fec)
{
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    for (auto &entry : packet_handlers_) {
        handler &set = entry.second;
        if (set.fec.get() == fec)
            run_rebuilt(set, entry.first, set.has_flags ? set.rce_flags : rce_flags_);
    }
}

rtp_error_t reception_flow::install_fec(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                        std::shared_ptr<fec_receive_path> fec)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    packet_handlers_[remote_ssrc->load()].fec = std::move(fec);
    return RTP_OK;
}

rtp_error_t reception_flow::install_stream_flags(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                                 int rce_flags)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    handler &set = packet_handlers_[remote_ssrc->load()];
    set.rce_flags = rce_flags;
    set.has_flags = true;
    return RTP_OK;
}

rtp_error_t reception_flow::remove_handlers(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    uint32_t key = remote_ssrc->load();
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    rtx_routes_.remove(remote_ssrc);
    return packet_handlers_.erase(key) ? RTP_OK : RTP_INVALID_VALUE;
}

rtp_error_t reception_flow::install_rtx_route(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc, uint8_t rtx_pt,
                                              uint8_t media_pt, std::shared_ptr<std::atomic<uint32_t>> refused)
{
    if (!remote_ssrc)
        return RTP_INVALID_VALUE;
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    if (rtx_pt == 0) {
        rtx_routes_.remove(remote_ssrc);
        return RTP_OK;
    }
    return rtx_routes_.add(rtx_pt, media_pt, remote_ssrc, std::move(refused));
}

void reception_flow::hand_out_from(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                   const frame_getter_fn &getter)
{
    std::lock_guard<handlers_lock> lock(handlers_mutex_);
    const uint32_t key = remote_ssrc->load();
    frame::rtp_frame *f = nullptr;
    while (getter(&f) == RTP_PKT_READY) {
        if (f)
            return_frame(f, key);
        f = nullptr;
    }
}

rtp_error_t reception_flow::install_receive_hook(void *arg, recv_hook hook, uint32_t remote_ssrc)
{
    if (!hook)
        return RTP_INVALID_VALUE;
    std::lock_guard<std::mutex> lock(hooks_mutex_);
    hooks_[remote_ssrc] = receive_pkt_hook{arg, hook};
    return RTP_OK;
}

int reception_flow::clear_stream_from_flow(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc)
{
    std::scoped_lock lock(hooks_mutex_, handlers_mutex_);
    if (remote_ssrc) {
        uint32_t key = remote_ssrc->load();
        hooks_.erase(key);
        packet_handlers_.erase(key);
        explicit_ssrcs_.erase(key);
        rtx_routes_.remove(remote_ssrc);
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

    explicit_ssrcs_.erase(old_remote_ssrc);
    explicit_ssrcs_.insert(new_remote_ssrc);

    auto kit = hooks_.find(old_remote_ssrc);
    if (kit != hooks_.end()) {
        receive_pkt_hook moved = kit->second;
        hooks_.erase(kit);
        hooks_.emplace(new_remote_ssrc, moved);
    }
    return RTP_OK;
}

// The oldest frame the puller may take: any, or the oldest of its remote SSRC. Frames of other
// streams of the port stay queued for their own pullers and never hide this one's.
frame::rtp_frame *reception_flow::take_front(std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc)
{
    if (!remote_ssrc || !*remote_ssrc) {
        if (frames_.empty())
            return nullptr;
        frame::rtp_frame *f = frames_.front();
        frames_.pop_front();
        return f;
    }
    uint32_t wanted = (*remote_ssrc)->load();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if ((*it)->header.ssrc == wanted) {
            frame::rtp_frame *f = *it;
            frames_.erase(it);
            return f;
        }
    }
    return nullptr;
}

// timeout_ms < 0 waits until a frame arrives or the flow stops.
frame::rtp_frame *reception_flow::pull_common(ssize_t timeout_ms, std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc)
{
    std::unique_lock<std::mutex> lock(frames_mtx_);
    frame::rtp_frame *f = nullptr;
    auto ready = [&] { return should_stop_ || (f = take_front(remote_ssrc)) != nullptr; };
    if (timeout_ms < 0)
        frames_cv_.wait(lock, ready);
    else
        frames_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);

    if (should_stop_ && f) {
        // Stopped while a frame was taken: stop wins, as it always has; the frame is freed with the queue.
        frames_.push_front(f);
        return nullptr;
    }
    return f;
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
