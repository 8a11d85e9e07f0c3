// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Receiving machinery of one socket: a ring of pre-allocated slots that a reception thread fills
// from the socket, and the handler chain a reception thread runs on them. The two threads
// (reception_threads) are the flow's own, or shared with other flows of the context.

#include "fec/fec_receive_path.hh"
#include "global.hh"
#include "gro_split.hh"
#include "handlers_lock.hh"
#include "packet_record.hh"
#include "reception_threads.hh"
#include "ring_lending.hh"
#include "rtx_routes.hh"
#include "socket.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorix {

constexpr ssize_t DEFAULT_INITIAL_BUFFER_SIZE = 4194304;
// Largest ring RCC_RING_BUFFER_SIZE accepts. The ring is mapped when the flow starts and the pages
// are touched only as datagrams arrive, but a bigger one would hold seconds of a fast stream.
constexpr ssize_t MAX_RING_BUFFER_SIZE = ssize_t{256} * 1024 * 1024;
// Datagrams taken from the socket per recvmmsg call, and so at most per wake-up.
constexpr unsigned RECEIVE_BATCH_SIZE = 64;
// Ring slots per port that single-datagram frames may keep (RCC_LENT_RING_SLOTS): a batch's worth.
constexpr size_t DEFAULT_LENT_RING_SLOTS = 64;
constexpr size_t MAX_LENT_RING_SLOTS = 4096;

// Receive handler: args as given at installation, the flow's RCE flags, the whole datagram (valid
// only during the call) and the frame built along the chain (null at the start of a datagram). The
// RTP handler (type 1) gets the flow's packet_record as args and points the frame at it; a handler
// that replaces the frame with one of its own allocation gives that one to the flow.
typedef std::function<rtp_error_t(void *args, int rce_flags, uint8_t *datagram, size_t size, frame::rtp_frame **out)>
    packet_handler_fn;
// Hands out frames a payload format completed beyond the one returned in the chain.
typedef std::function<rtp_error_t(frame::rtp_frame **out)> frame_getter_fn;
// Application receive callback.
typedef void (*recv_hook)(void *arg, frame::rtp_frame *frame);

// Installation types of the handler slots.
enum reception_handler_type : int {
    HANDLER_RTP = 1,
    HANDLER_RTCP = 2,
    HANDLER_ZRTP = 3,
    HANDLER_SRTP = 4,
    HANDLER_MEDIA = 5,
    HANDLER_RTCP_COMMON = 6,
    HANDLER_RECOVERY = 7, // loss recovery: sees each verified packet, drops repeats (RCE_NACK)
    HANDLER_DTLS = 8,     // DTLS records (first byte 20-63), offered to every set that has one
    HANDLER_ARRIVAL = 9,  // transport-wide arrivals: sees each packet once SRTP verified it (RCE_TRANSPORT_CC)
};

class reception_flow {
public:
    struct packet_handler {
        packet_handler_fn handler; // empty: slot not installed
        void *args = nullptr;
    };

    // Handler set of one remote SSRC.
    struct handler {
        packet_handler rtp;         // type 1
        packet_handler rtcp;        // type 2, multiplexed RTCP
        packet_handler zrtp;        // type 3
        packet_handler srtp;        // type 4
        packet_handler media;       // type 5
        packet_handler rtcp_common; // type 6, reception statistics
        packet_handler recovery;    // type 7, gap tracking; RTP_PKT_NOT_HANDLED passes the packet on
        packet_handler dtls;        // type 8, the stream's DTLS-SRTP handshake
        packet_handler arrival;     // type 9, given the packet record, observes only
        frame_getter_fn getter;
        std::shared_ptr<fec_receive_path> fec; // FEC of the stream: rebuilds before the statistics
        // The flags of the stream the set belongs to; streams sharing a socket may differ in them
        // (fragmentation, SRTP, RTCP), so each set is handled by its own.
        int rce_flags = 0;
        bool has_flags = false;
    };

    struct receive_pkt_hook {
        void *arg = nullptr;
        recv_hook hook = nullptr;
    };

    // One ring slot. read > 0 while the slot holds a datagram not yet consumed. A slot's bytes live
    // in the ring's one mapping: own is its block there (a spare once its first was lent to a
    // frame), data where its datagram is, own or a coalesced read's staging area. source is the
    // sender's address (IPv4 or IPv6).
    struct Buffer {
        uint8_t *data = nullptr;
        uint8_t *own = nullptr;
        std::atomic<int> read{0};
        sockaddr_in6 source{};
    };

    explicit reception_flow(bool ipv6);
    ~reception_flow();

    reception_flow(const reception_flow &) = delete;
    reception_flow &operator=(const reception_flow &) = delete;

    rtp_error_t start(std::shared_ptr<socket> socket, int rce_flags);
    rtp_error_t stop();
    bool is_active();

    rtp_error_t install_handler(int type, const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                                packet_handler_fn handler, void *args);
    rtp_error_t install_getter(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc, frame_getter_fn getter);
    rtp_error_t install_fec(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc,
                            std::shared_ptr<fec_receive_path> fec);
    // Runs what FEC on ports of its own rebuilt through the chain of the stream it belongs to, from
    // another thread (found by the FEC itself: the set's key may have followed a learnt SSRC).
    void run_rebuilt(const fec_receive_path *fec);
    // The stream's own RCE flags for its handler set; without them the set runs with the flags of the
    // stream that started the flow.
    rtp_error_t install_stream_flags(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc, int rce_flags);
    rtp_error_t remove_handlers(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc);
    rtp_error_t install_receive_hook(void *arg, recv_hook hook, uint32_t remote_ssrc);
    // Hands out what `getter` yields from a thread outside the chain (a playout deadline), in turn
    // with the chain's own frames.
    void hand_out_from(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc, const frame_getter_fn &getter);
    // 1 when no stream is left on the flow, else 0.
    int clear_stream_from_flow(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc);
    rtp_error_t update_remote_ssrc(uint32_t old_remote_ssrc, uint32_t new_remote_ssrc);
    // RTX packets (RFC 4588) of rtx_pt become original packets of the stream of remote_ssrc, with
    // media_pt, before the SSRC demultiplexing; rtx_pt 0 removes the stream's route.
    rtp_error_t install_rtx_route(const std::shared_ptr<std::atomic<uint32_t>> &remote_ssrc, uint8_t rtx_pt,
                                  uint8_t media_pt, std::shared_ptr<std::atomic<uint32_t>> refused = nullptr);

    frame::rtp_frame *pull_frame();
    frame::rtp_frame *pull_frame(ssize_t timeout_ms);
    frame::rtp_frame *pull_frame(std::shared_ptr<std::atomic<uint32_t>> remote_ssrc);
    frame::rtp_frame *pull_frame(ssize_t timeout_ms, std::shared_ptr<std::atomic<uint32_t>> remote_ssrc);

    void set_buffer_size(const ssize_t &bytes);
    ssize_t get_buffer_size() const;
    void set_payload_size(const size_t &bytes);
    size_t get_payload_size() const;
    void set_poll_timeout_ms(int timeout_ms);
    int get_poll_timeout_ms() const;
    // Microseconds both threads keep polling the sockets after the last datagram before they block
    // (RCC_BUSY_POLL); 0 blocks at once.
    void set_busy_poll_us(int us);
    int get_busy_poll_us() const;
    // With it, a socket is read again only once the thread that read it has run the chain on what
    // it read: one thread per socket at a time, fewer wake-ups in a burst, but a slow hook holds up
    // the reading (RCC_INLINE_PROCESSING).
    void set_inline_processing(bool on);
    bool get_inline_processing() const;
    // FIFO priorities for the threads (RCC_REALTIME_SCHEDULING); applies at once, to shared threads
    // too (the last value any of their flows set holds).
    void set_realtime_scheduling(bool on);
    // Most ring slots single-datagram frames may keep at once (RCC_LENT_RING_SLOTS); a running
    // flow takes it with a new ring, its datagrams moved over.
    void set_lent_slots(size_t slots);
    size_t get_lent_slots() const { return lent_slots_; }
    // Slots out with frames now, of the current ring.
    size_t get_lent_now();
    bool get_realtime_scheduling() const;
    // Threads shared with other flows (RCC_SHARED_THREADS), or null for a pair of the flow's own.
    // Applies at once: a running flow moves over with the datagrams its ring holds.
    rtp_error_t set_shared_threads(std::shared_ptr<reception_threads> threads);
    bool get_shared_threads() const;

    // Ring geometry and counters, for diagnostics and tests. The slot count is the one the ring has
    // (or will have once the flow starts: the memory is mapped only then).
    size_t get_ring_slot_count() const;
    bool is_ring_allocated() const { return ring_block_ != nullptr; }
    uint64_t get_dropped_packets() const { return dropped_packets_; }
    uint64_t get_received_packets() const { return received_packets_; }
    uint64_t get_processed_packets() const { return processed_packets_; }
    // Datagrams whose handlers ran on the thread that read them, right after the read.
    uint64_t get_inline_packets() const { return inline_packets_; }
    // RTX packets of a registered payload type that could not be turned back into originals.
    uint64_t get_refused_rtx_packets() const { return rtx_routes_.get_refused_packets(); }
    // Reads that came coalesced (UDP GRO) and were split into their datagrams.
    uint64_t get_coalesced_reads() const { return coalesced_reads_; }
    // Of those, the ones copied out into the slots because too many staging areas were held: only
    // under a backlog of many coalesced reads, or when areas leak.
    uint64_t get_copied_coalesced_reads() const { return copied_coalesced_reads_; }
    // Staging areas that ring slots point into; 0 whenever the ring is empty.
    size_t get_held_staging_areas() const { return gro_staging_.held(); }
    // Datagrams in the ring not yet taken by the chain.
    int64_t get_pending_packets() const { return last_ring_write_index_ - ring_read_index_; }

    // Runs the dispatch of one datagram as a reception thread would; used by tests to drive
    // the handler chain without threads or sockets.
    void process_datagram(uint8_t *datagram, size_t size, int rce_flags);
    // As process_datagram, but through the ring as a datagram read from the socket: copied into the
    // next slot (the ring mapped if the flow has none), published and processed, with the slot lent
    // to the frame it makes. False when the ring is full or cannot be mapped. For tests and fuzzing
    // of a flow without threads.
    bool process_datagram_in_ring(const uint8_t *datagram, size_t size, int rce_flags);

    // The sender of the datagram whose handlers are running, for handlers that check it (ZRTP);
    // null outside a handler or when it is not known. Read only from the handlers themselves.
    const sockaddr *datagram_source() const { return datagram_source_; }

private:
    friend class reception_threads;

    size_t slot_count_for(ssize_t buffer_size, size_t payload_size) const;
    bool create_ring_buffer();
    void destroy_ring_buffer();
    void rebuild_ring(ssize_t buffer_size, size_t payload_size);
    bool move_to_threads(const std::shared_ptr<reception_threads> &threads);
    void fail();

    // Steps of the two threads, each under its turn lock.
    // False when the socket failed for good; read counts the datagrams published, backlog tells that
    // the turn ended with the socket perhaps not drained.
    bool receive_ready(size_t *read, bool *backlog);
    // A datagram kept from a batch, in its slot, or a coalesced read to split from its staging area.
    struct batch_entry {
        uint8_t *staged = nullptr;
        int area = -1;       // the staging area staged is in
        gro_split_plan plan; // for a datagram in its slot: one of last_size bytes
    };
    int receive_batch(int fd, uint8_t *discard, bool gro, bool *fatal, bool *drained);
    unsigned compact_batch(int64_t first, mmsghdr *msgs, unsigned got, bool gro);
    bool stage_coalesced(const Buffer &slot, unsigned message, const mmsghdr &msg, size_t segment_size,
                         batch_entry &entry);
    unsigned expand_batch(int64_t first, const batch_entry *entries, unsigned kept, size_t total);
    // Slot i after the one at ring position at (i below the ring size): no division per datagram.
    Buffer &slot_after(size_t at, size_t i)
    {
        size_t k = at + i;
        return ring_buffer_[k < ring_buffer_.size() ? k : k - ring_buffer_.size()];
    }
    void report_gro_fault(const gro_split_plan &plan);
    void report_ring_full(int64_t first);
    unsigned process_packet(unsigned max);
    bool run_slot(Buffer &slot, int64_t idx, gro_release_batch &releases);
    bool ring_has_datagrams() const;
    void dispatch(uint8_t *datagram, size_t size, int rce_flags);
    static bool is_zrtp(const uint8_t *p, size_t size);
    void offer_zrtp_to_all_locked(uint8_t *p, size_t size, int rce_flags);
    void offer_dtls_to_all_locked(uint8_t *p, size_t size, int rce_flags);
    void dispatch_locked(uint8_t *datagram, size_t size, int rce_flags);
    handler *find_handler_set(const uint8_t *datagram, size_t size, uint32_t &key, bool &is_rtcp);
    void run_rtp_chain(handler &set, uint32_t key, int rce_flags, uint8_t *datagram, size_t size,
                       frame::rtp_frame **frame);
    void deliver_ready(handler &set, uint32_t key, rtp_error_t ret, frame::rtp_frame **frame);
    void run_rebuilt(handler &set, uint32_t key, int rce_flags);
    void return_frame(frame::rtp_frame *frame, uint32_t set_key);
    void free_queued_frames();
    frame::rtp_frame *take_front(std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc);
    frame::rtp_frame *pull_common(ssize_t timeout_ms, std::shared_ptr<std::atomic<uint32_t>> *remote_ssrc);

    // The packet the chain is working on; used by one thread at a time, under handlers_mutex_.
    packet_record record_;
    std::deque<frame::rtp_frame *> frames_;
    std::mutex frames_mtx_;
    std::condition_variable frames_cv_;
    std::unordered_map<uint32_t, receive_pkt_hook> hooks_;
    std::atomic<bool> should_stop_;
    // The threads serving the flow while it runs, the shared ones it is to use, and its socket.
    std::shared_ptr<reception_threads> threads_;
    std::shared_ptr<reception_threads> shared_threads_;
    std::shared_ptr<socket> socket_;
    // Held by the thread reading the socket and by the one running the chain, and both by a ring
    // rebuild, which so finds neither in the ring.
    std::mutex receive_turn_;
    std::mutex process_turn_;
    // How many of the threads are inside the flow; guarded by the threads' member lock.
    int engine_users_;
    // The socket is in the second thread's set too; written under the threads' member lock.
    std::atomic<bool> helped_{false};
    std::unique_ptr<uint8_t[]> discard_;
    size_t discard_size_;
    std::unordered_map<uint32_t, handler> packet_handlers_;
    std::atomic<int> poll_timeout_ms_;
    std::vector<Buffer> ring_buffer_;
    const sockaddr *datagram_source_ = nullptr; // the processing thread's, under handlers_mutex_
    uint8_t *ring_block_;                       // every slot's bytes, one anonymous mapping given back at stop
    size_t ring_block_bytes_;
    ring_lender *lender_ = nullptr; // owns the mapping; keeps it while frames hold blocks of it
    std::atomic<size_t> lent_slots_{DEFAULT_LENT_RING_SLOTS};
    size_t slot_count_;
    handlers_lock handlers_mutex_;
    std::mutex ring_mutex_;
    std::mutex active_mutex_;
    std::mutex hooks_mutex_;
    // Monotonic counts of slots taken and published, -1 at start; the slot is the value modulo
    // the ring size, so an empty ring and a full ring cannot be confused.
    std::atomic<int64_t> ring_read_index_;
    std::atomic<int64_t> last_ring_write_index_;
    // Set while a thread runs the flow's chain; the other then leaves the ring to it.
    std::atomic<bool> chain_busy_;
    ssize_t buffer_size_kbytes_;
    size_t payload_size_;
    bool active_;
    int rce_flags_;
    std::atomic<int> busy_poll_us_;
    std::atomic<bool> inline_processing_;
    std::atomic<bool> realtime_;
    bool realtime_set_; // RCC_REALTIME_SCHEDULING given: shared threads take it when the flow joins them
    std::atomic<bool> sharing_;
    // Handler-set keys that are a remote SSRC the application chose (RCC_REMOTE_SSRC): frames of
    // another SSRC coming out of such a set can never be pulled, so they are not queued.
    std::unordered_set<uint32_t> explicit_ssrcs_;
    // Under handlers_mutex_, as the handler sets.
    rtx_routes rtx_routes_;

    std::atomic<uint64_t> dropped_packets_;
    std::atomic<uint64_t> received_packets_;
    std::atomic<uint64_t> processed_packets_;
    std::atomic<uint64_t> inline_packets_;
    std::atomic<uint64_t> coalesced_reads_;
    std::atomic<uint64_t> copied_coalesced_reads_;

    // Where coalesced reads spill over their first slot (slots point into it until their datagrams
    // are handled: twice a batch of areas, so a batch always finds one free per message), the areas
    // of the batch being read, and the fault last warned about, so a peer sending bad reads costs
    // one line per episode. All but the slots' releases under receive_turn_.
    gro_staging gro_staging_{size_t{2} * RECEIVE_BATCH_SIZE, RECEIVE_BATCH_SIZE};
    uint16_t batch_areas_[RECEIVE_BATCH_SIZE] = {};
    // The entries of the batch being read, kept here: set up afresh on the stack they cost more
    // than a short batch's reading.
    batch_entry batch_entries_[RECEIVE_BATCH_SIZE];
    gro_fault reported_gro_fault_ = gro_fault::none;
    // Messages the next read sets up (under receive_turn_).
    static constexpr unsigned MIN_BATCH_HINT = 8;
    unsigned batch_hint_ = MIN_BATCH_HINT;
};

} // namespace quorix
