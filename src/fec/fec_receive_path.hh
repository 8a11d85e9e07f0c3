// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The receiving side of a stream's FEC, on the reception chain after SRTP and before the receive
// statistics, loss recovery and reassembly. It unwraps RED, keeps a copy of every clear media
// packet for the decoders, takes FEC packets in, drops media packets it already holds (received or
// rebuilt) and hands the packets it rebuilt back to the chain, which runs them through loss
// recovery (its duplicate check) and reassembly but not the receive statistics. ST 2022-1 packets
// arrive on their own ports through add_st2022_1.

#include "fec/fec_counters.hh"
#include "fec/red.hh"
#include "fec/st2022_1.hh"
#include "fec/ulpfec.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorix {

struct fec_receive_settings {
    uint8_t ulpfec_pt = 0;
    uint8_t red_pt = 0;
    bool st2022_1 = false;
    size_t max_packet = 1500;
};

// Rebuilt packets waiting for the chain after one datagram: a row and its columns at the most.
constexpr size_t FEC_REBUILT_SLOTS = 64;

class fec_receive_path {
public:
    void configure(const fec_receive_settings &settings);
    // Told the numbers of the media's sequence space known to be FEC packets, whether they arrived or
    // not, so that loss recovery does not ask for them.
    void set_not_media(std::function<void(uint32_t ssrc, uint16_t seq)> fn);
    bool active() const { return active_.load(std::memory_order_relaxed); }

    // The chain's handler: RTP_OK when the packet was FEC or a duplicate and goes no further than
    // the receive statistics and loss recovery (*consumed tells which), RTP_PKT_MODIFIED for media.
    rtp_error_t handle(frame::rtp_frame *frame, bool *fec_only);
    // One ST 2022-1 FEC datagram from its port; true when it rebuilt packets.
    bool add_st2022_1(const uint8_t *pkt, size_t len);
    // The next packet rebuilt, valid until the next call; false when none waits.
    bool next_rebuilt(uint8_t **pkt, size_t *len);

    uint64_t fec_received() const { return fec_received_.load(std::memory_order_relaxed); }
    uint64_t rebuilt() const { return counters_.recovered.load(std::memory_order_relaxed); }
    uint64_t refused() const;
    uint64_t duplicates() const { return duplicates_.load(std::memory_order_relaxed); }

private:
    struct rebuilt_slot {
        std::vector<uint8_t> bytes;
        size_t len = 0;
    };

    void keep_rebuilt(const uint8_t *pkt, size_t len);
    void add_media(const uint8_t *pkt, size_t len);
    rtp_error_t unwrap_red(frame::rtp_frame *frame, bool *fec_only);
    bool is_duplicate(uint16_t seq) const;
    static void mark_fec(frame::rtp_frame *frame, bool *fec_only);
    void add_ulpfec(const uint8_t *body, size_t len, const frame::rtp_header &header);

    std::mutex mutex_;
    fec_receive_settings settings_;
    std::atomic<bool> active_{false};
    fec_counters counters_;
    std::function<void(uint32_t, uint16_t)> not_media_;
    uint16_t last_fec_base_ = 0;
    uint16_t last_fec_seq_ = 0;
    bool has_last_fec_ = false;
    std::unique_ptr<ulpfec_decoder> ulpfec_;
    std::unique_ptr<st2022_1_decoder> st_;
    std::vector<uint8_t> scratch_;
    std::vector<rebuilt_slot> rebuilt_;
    size_t rebuilt_count_ = 0;
    size_t rebuilt_taken_ = 0;
    std::atomic<uint64_t> fec_received_{0};
    std::atomic<uint64_t> duplicates_{0};
    std::atomic<uint64_t> rebuilt_dropped_{0};
};

} // namespace quorix
