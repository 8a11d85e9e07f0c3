// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The receive side both FEC formats share: a window of the media packets seen, the FEC packets
// still waiting, and the loop that rebuilds a packet whenever a FEC packet misses exactly one of
// the packets it covers, repeated while a rebuilt packet completes another FEC packet (which is how
// ST 2022-1 rows and columns help each other). Everything is allocated up front.

#include "fec/fec_counters.hh"
#include "fec/fec_xor.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorix {

// The most media packets one FEC packet may cover (an ST 2022-1 row or column of 256).
constexpr size_t FEC_MAX_COVERED = 256;

// One received FEC packet, as the format's parser hands it over.
struct fec_protection {
    fec_fields fields;
    uint16_t base = 0;
    std::array<uint16_t, FEC_MAX_COVERED> offsets{};
    size_t covered = 0;
    const uint8_t *body = nullptr;
    size_t body_len = 0;
};

class fec_rebuilder {
public:
    using deliver_fn = std::function<void(const uint8_t *pkt, size_t len)>;

    // window: media packets kept (rounded up to a power of two); pending: FEC packets kept.
    fec_rebuilder(size_t mtu, size_t window, size_t pending, fec_counters &counters, deliver_fn deliver);

    // A clear RTP packet of the protected stream (at least the fixed header, checked by the caller).
    void add_media(const uint8_t *pkt, size_t len);
    void add_protection(const fec_protection &p);
    // A packet of the media's sequence space that is no media (ULPFEC's own): what precedes it was sent.
    void note_sequence(uint16_t seq);

    // Newest media sequence number seen, for the formats' "never sent" checks.
    bool has_media() const { return has_media_; }
    uint16_t newest() const { return newest_; }
    // The packet is in the window, received or rebuilt: another copy of it is a duplicate.
    bool holds(uint16_t seq) const { return find(seq) != nullptr; }
    size_t mtu() const { return mtu_; }

private:
    struct media_slot {
        std::vector<uint8_t> data;
        size_t len = 0;
        uint16_t seq = 0;
        bool valid = false;
    };
    struct pending_fec {
        fec_fields fields;
        uint16_t base = 0;
        std::array<uint16_t, FEC_MAX_COVERED> offsets{};
        size_t covered = 0;
        std::vector<uint8_t> body;
        size_t body_len = 0;
        bool active = false;
    };
    enum class state { waiting, done };

    const media_slot *find(uint16_t seq) const;
    bool evicted(uint16_t seq) const;
    void store(const uint8_t *pkt, size_t len);
    state try_rebuild(pending_fec &f);
    bool rebuild(const pending_fec &f, uint16_t seq);
    bool header_fits(const uint8_t *pkt, size_t len) const;
    void run();

    size_t mtu_;
    fec_counters &counters_;
    deliver_fn deliver_;
    std::vector<media_slot> media_;
    std::vector<pending_fec> pending_;
    size_t next_pending_ = 0;
    size_t active_ = 0;
    std::vector<uint8_t> scratch_;
    uint32_t ssrc_ = 0;
    uint16_t newest_ = 0;
    bool has_media_ = false;
};

} // namespace quorix
