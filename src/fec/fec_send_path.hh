// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The sending side of a stream's FEC: it sees each flush of clear media packets after they are
// built and before any send-side handler (SRTP) runs, and adds what the stream's FEC asks for:
//   - ULPFEC packets on the media SSRC, in the media's sequence space: a group's FEC packets follow
//     the last media packet of the flush that closed it, so later flushes are numbered after them;
//   - with RED, every media packet and FEC body as the primary block of a RED packet;
//   - ST 2022-1 row and column packets, sent on their own ports once the media has left.
// Retransmissions never pass here. Used by one pushing thread at a time; settings change under
// the same lock the push holds.

#include "buffers.hh"
#include "datagram_sender.hh"
#include "fec/st2022_1.hh"
#include "fec/ulpfec.hh"

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace quorix {

class rtp;

struct fec_send_settings {
    uint8_t ulpfec_pt = 0; // 0: no ULPFEC
    uint8_t red_pt = 0;    // with ulpfec_pt: ULPFEC and media travel inside RED
    unsigned percent = 20;
    fec_mask_kind kind = fec_mask_kind::spread;
    size_t columns = 0; // ST 2022-1 L and D; both non-zero turn it on
    size_t rows = 0;
    size_t max_packet = 1500; // largest clear media packet the stream builds
    size_t tag_size = 0;      // SRTP authentication tag room every packet carries
};

// Media packets per ULPFEC group: with the percentages people use (5, 10, 20, 25, 50) it gives a
// whole number of FEC packets, and it fits the long mask.
constexpr size_t ULPFEC_SEND_GROUP = 20;
// Bytes a FEC packet adds to the largest packet it protects: ULPFEC header, long mask and RED
// header, or the ST 2022-1 header. Media packets leave this room under the MTU.
constexpr size_t ULPFEC_SEND_OVERHEAD = ULPFEC_HEADER + ULPFEC_LEVEL_LONG + 1;
constexpr size_t ST2022_1_SEND_OVERHEAD = ST2022_1_HEADER;

class fec_send_path {
public:
    void configure(const fec_send_settings &settings);
    fec_send_settings settings() const;
    bool active() const { return active_.load(std::memory_order_relaxed); }
    // Room the media packets leave for FEC under the MTU.
    size_t reserved_bytes() const;

    // Where the ST 2022-1 packets go: senders bound to their own ports, and the peer's media
    // address, whose port + 2 takes the columns and + 4 the rows.
    void set_st2022_1_senders(std::shared_ptr<datagram_sender> columns, std::shared_ptr<datagram_sender> rows,
                              const sockaddr_in &addr, const sockaddr_in6 &addr6);

    // Adds FEC to one flush of media packets (renumbering them around ULPFEC packets, which take
    // their sequence numbers from r). frame_end closes the open ULPFEC group. Buffer lists come
    // from spares where it has any, so they return to the queue with the flush's own.
    void protect(pkt_vec &packets, bool frame_end, std::vector<buf_vec> &spares, rtp &r);
    // Sends the ST 2022-1 packets the last protect made, after the media they cover.
    void after_send();

    uint64_t packets_sent() const { return packets_sent_.load(std::memory_order_relaxed); }
    // FEC bytes (whole datagram payloads, RED and RTP headers included) and media bytes seen: the
    // overhead congestion control takes off the target.
    uint64_t bytes_sent() const { return fec_bytes_.load(std::memory_order_relaxed); }
    uint64_t media_bytes() const { return media_bytes_.load(std::memory_order_relaxed); }
    // FEC bytes per media byte so far (0 before any media).
    double overhead_share() const;

private:
    // One FEC packet: RTP header, payload (RED header, FEC header and body) and, at the end of
    // its bytes, the room of its SRTP tag.
    struct fec_slot {
        std::vector<uint8_t> bytes;
        size_t len = 0;
    };

    void rebuild_encoders();
    size_t gather(const buf_vec &packet, uint8_t *out) const;
    void wrap_in_red(buf_vec &packet, size_t index);
    fec_slot &take_slot();
    void emit_ulpfec(size_t count, uint32_t ts, uint32_t ssrc, std::vector<buf_vec> &spares);
    void close_group(uint32_t ts, uint32_t ssrc, std::vector<buf_vec> &spares);
    void add_st2022_1(const uint8_t *pkt, size_t len, uint32_t ts);

    mutable std::mutex mutex_;
    fec_send_settings settings_;
    bool dirty_ = false;
    std::atomic<bool> active_{false};
    std::unique_ptr<ulpfec_encoder> ulpfec_;
    std::unique_ptr<st2022_1_encoder> st_;
    std::shared_ptr<datagram_sender> st_columns_, st_rows_;
    sockaddr_in st_addr_[2]{};
    sockaddr_in6 st_addr6_[2]{};
    uint16_t st_seq_[2] = {0, 0};

    // The open ULPFEC group's clear packets: its FEC count is known once it closes.
    std::vector<fec_slot> group_;
    size_t group_count_ = 0;
    pkt_vec staged_;
    pkt_vec deferred_; // FEC packets of the flush, sent after its media
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> red_bytes_; // the RED header byte of each media packet of a flush
    std::vector<fec_slot> slots_;    // FEC packets of one flush, reused
    size_t used_slots_ = 0;
    struct st_packet {
        bool row;
        size_t slot;
    };
    std::vector<st_packet> st_queue_;

    std::atomic<uint64_t> packets_sent_{0};
    std::atomic<uint64_t> fec_bytes_{0};
    std::atomic<uint64_t> media_bytes_{0};
};

} // namespace quorix
