// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Per-stream RTP state: SSRC, sequence numbers, timestamps, payload type and the parser of
// incoming RTP datagrams (the first handler of a stream's reception chain).

#include "frame_times.hh"
#include "rtp_extensions.hh"
#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorix {

struct packet_record;
class transport_cc;
class fec_send_path;

class rtp {
public:
    typedef std::chrono::system_clock::time_point wall_time;
    typedef wall_time (*wall_clock_fn)();

    rtp(rtp_format_t fmt, std::shared_ptr<std::atomic<uint32_t>> ssrc, bool ipv6);
    ~rtp();

    rtp(const rtp &) = delete;
    rtp &operator=(const rtp &) = delete;

    uint32_t get_ssrc() const;
    uint16_t get_sequence() const;
    void inc_sequence();
    void inc_sent_pkts();
    size_t get_sent_pkts() const { return sent_pkts_; }
    // Writes the current sequence number into bytes 2-3 of a 12-byte RTP header.
    void update_sequence(uint8_t *buffer);

    uint32_t get_clock_rate() const;
    void set_clock_rate(uint32_t rate);
    // The payload bytes a packet may carry: the room left by the MTU less the largest extension block.
    size_t get_payload_size() const;
    // The room the MTU leaves after the fixed header, before any extension block.
    size_t get_payload_room() const { return payload_size_; }
    void set_payload_size(size_t payload_size);
    size_t get_pkt_max_delay() const;
    void set_pkt_max_delay(size_t delay);
    // How long the formats keep an incomplete frame: RCC_PKT_MAX_DELAY, or the playout delay when
    // that is shorter (a frame is of no use after its deadline).
    size_t get_frame_lifetime() const
    {
        const size_t playout = playout_delay_.load(std::memory_order_relaxed);
        const size_t max_delay = delay_.load(std::memory_order_relaxed);
        return playout && playout < max_delay ? playout : max_delay;
    }
    void set_playout_delay(size_t ms) { playout_delay_.store(ms, std::memory_order_relaxed); }
    size_t get_playout_delay() const { return playout_delay_.load(std::memory_order_relaxed); }
    // Bounds of the receive-side reassembly (RCC_REASSEMBLY_WINDOW, RCC_REASSEMBLY_BYTES).
    uint32_t get_reassembly_window() const { return reassembly_window_; }
    void set_reassembly_window(uint32_t packets) { reassembly_window_ = packets; }
    size_t get_reassembly_bytes() const { return reassembly_bytes_; }
    void set_reassembly_bytes(size_t bytes) { reassembly_bytes_ = bytes; }
    rtp_format_t get_payload() const;
    uint8_t get_dynamic_payload() const;
    void set_dynamic_payload(uint8_t payload);
    uint64_t get_sampling_ntp() const;
    uint32_t get_rtp_ts() const;

    // Writes the 12-byte fixed header (marker clear) into buffer, stamped with the frame's own
    // timestamp where times give one, else from the clock (use_old_ts: as the frame's earlier packets).
    void fill_header(uint8_t *buffer, bool use_old_ts, const frame_times &times = frame_times());

    // Reception handler of type 1: parses one datagram into the packet_record `args` and points
    // *out at its frame, which borrows the datagram (see packet_record.hh).
    rtp_error_t packet_handler(void *args, int rce_flags, uint8_t *packet, size_t size, frame::rtp_frame **out);
    // The arrival for transport-wide feedback of a packet the chain verified (the handler's record).
    void note_arrival(const packet_record &rec);

    // RTP timestamp base + elapsed microseconds in clock-rate units, kept to 32 bits.
    static uint32_t timestamp_after(uint32_t base, int64_t elapsed_us, uint32_t clock_rate);

    // Header extensions: registered before the first packet leaves (RTP_INVALID_VALUE after), then
    // read by the send path without locking; the receive parse takes the lock.
    rtp_error_t register_extension(unsigned id, hdrext::ext_form form, std::string_view uri, size_t length,
                                   hdrext::ext_kind kind, bool builtin);
    // Another ID for a registered extension, under the same rule as registration.
    rtp_error_t move_extension(std::string_view uri, unsigned id);
    const hdrext::ext_registry &extensions() const { return ext_registry_; }
    bool has_extensions() const { return ext_max_block_ != 0; }
    size_t max_extension_block() const { return ext_max_block_; }
    // The stream's next transport-wide sequence number, for the packet of this RTP header and size;
    // every transmission takes one, and the stream's transport_cc logs it as sent now.
    uint16_t next_transport_seq(const uint8_t *header, size_t size);
    // With RCE_TRANSPORT_CC, before the first packet: where sent and received packets are noted.
    void set_transport_cc(transport_cc *t) { transport_cc_.store(t, std::memory_order_release); }
    // A retransmission in an RTX packet is a new transport packet: its copy of the original's block
    // gets a new transport-wide number and send time. Nothing for a packet without a block.
    // packet_size: the whole datagram's, when packet holds only its leading buffer (the pacer's).
    void restamp_extensions(uint8_t *packet, size_t len, size_t packet_size = 0);
    uint64_t malformed_extension_blocks() const { return ext_reader_.malformed_blocks(); }
    // The built-ins of the last received packet that carried any.
    hdrext::ext_received last_received_extensions() const;

    // The stream's FEC send path, set once before the first push; the frame queue hands it each flush.
    void set_fec_path(std::shared_ptr<fec_send_path> fec) { fec_ = std::move(fec); }
    fec_send_path *fec_path() const { return fec_.get(); }

    // Replaces the wall clock used for automatic timestamps (tests drive it by hand).
    void set_wall_clock(wall_clock_fn clock) { wall_clock_ = clock; }

private:
    void set_default_clock_rate(rtp_format_t fmt);
    // transport_seq: the block's transport-wide number, -1 for none. The elements for the
    // application go into the record.
    rtp_error_t read_extension_block(packet_record &rec, int32_t &transport_seq);
    void count_unreadable_block(const uint8_t *packet, size_t size, uint8_t cc);

    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    uint32_t ts_;
    uint16_t seq_;
    rtp_format_t fmt_;
    uint8_t payload_;
    uint32_t clock_rate_;
    wall_time wc_start_;
    size_t sent_pkts_;
    std::atomic<uint64_t> sampling_ntp_;
    std::atomic<uint32_t> rtp_ts_;
    size_t payload_size_;
    // Read by the reception processing thread while the application may reconfigure it.
    std::atomic<size_t> delay_;
    std::atomic<size_t> playout_delay_{0};
    std::atomic<uint32_t> reassembly_window_;
    std::atomic<size_t> reassembly_bytes_;
    wall_clock_fn wall_clock_;
    hdrext::ext_registry ext_registry_;
    size_t ext_max_block_ = 0;
    std::atomic<uint16_t> transport_seq_{0};
    std::atomic<transport_cc *> transport_cc_{nullptr};
    std::atomic<bool> ext_registered_{false};
    mutable std::mutex ext_mutex_; // registry changes against the receive parse
    hdrext::ext_reader ext_reader_{ext_registry_};
    hdrext::ext_received ext_scratch_;
    hdrext::ext_received ext_last_;
    std::shared_ptr<fec_send_path> fec_;
};

// Signed distance from sequence number b to a, wrap-aware (RFC 3550 A.1 style).
inline int16_t seq_diff(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

} // namespace quorix
