// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Shared driver of the H.264, H.265, H.266 and V3C payload formats: start-code scan, NAL unit split,
// single NAL unit packets, aggregation and fragmentation on sending; duplicate and late packet
// filtering, aggregation split, fragment join, garbage collection and dependency enforcement on
// reception. The codec classes only supply header sizes, header bytes and type tables.

#include "formats/media.hh"
#include "formats/reassembly.hh"

#include <quorix/clock.hh>
#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace quorix {

namespace formats {

enum FRAG_TYPE {
    FT_INVALID = -2, // malformed: FU with both start and end bit, or too short for its headers
    FT_NOT_FRAG = -1,
    FT_START = 1,
    FT_MIDDLE = 2,
    FT_END = 3,
    FT_AGGR = 4,
    FT_STAP_B = 5,
};

enum NAL_TYPE {
    NT_INTRA = 0,
    NT_INTER = 1,
    NT_OTHER = 255,
};

constexpr int GARBAGE_COLLECTION_INTERVAL_MS = 100;
constexpr size_t DROPPED_TS_MEMORY = 600;
constexpr size_t DROPPED_FRAGMENT_OVERHEAD = 40;
// A repeat is recognised by its extended sequence number, which only reaches back half the 16-bit
// space; one entry per 16-bit number covers that.
constexpr uint32_t DUPLICATE_HISTORY_SIZE = 1u << 16;
// A start code and the longest NAL header.
constexpr size_t UNIT_PREFIX_MAX = 8;

struct nal_info {
    size_t offset = 0;
    size_t prefix_len = 0;
    size_t size = 0;
    bool aggregate = false;
    bool was_aggregated = false;
};

// Units collected for one aggregation packet, and the buffers the packet is sent from. Each unit's
// size entry in `nalus` doubles as storage for its big-endian size field until the record is cleared.
struct aggregation_packet {
    uint8_t header[2] = {0, 0};
    buf_vec nalus;
    buf_vec aggr_pkt;

    void clear()
    {
        nalus.clear();
        aggr_pkt.clear();
    }
};

// What a codec's aggregation packet may carry, and the lines it logs when it cannot be built.
struct aggregation_limits {
    size_t max_unit_size; // units of this size or more do not fit the 16-bit size field
    const char *too_large;
    const char *enqueue_failed;
};

// What a codec's NAL units and payload headers look like; each codec class gives one.
struct h26x_layout {
    uint8_t payload_header_size; // of aggregation packets and FUs (the FU indicator for H.264)
    uint8_t nal_header_size;
    uint8_t fu_header_size;
    uint8_t start_code_range; // the codec's window step; the scan finds every start code whatever it is
    uint8_t start_code_len;   // start code put in front of received units: 3 (00 00 01) or 4
    // The type field of a NAL unit header, (data[type_byte] >> type_shift) & type_mask; the same
    // field of an FU's payload header carries the FU type, and the FU header the unit's type.
    uint8_t type_byte;
    uint8_t type_shift;
    uint8_t type_mask;
};

// Packets seen lately, by extended sequence number: a repeat (same number, same timestamp) is found
// by one lookup. Allocated with the first packet.
class duplicate_history {
public:
    bool seen_before(uint32_t ext, uint32_t ts);

private:
    std::vector<uint32_t> ext_;
    std::vector<uint32_t> ts_;
};

class h26x : public media {
public:
    h26x(std::shared_ptr<datagram_sender> sender, const std::shared_ptr<rtp> &rtp, int rce_flags,
         const h26x_layout &layout);
    ~h26x() override;

    // Index of the first byte after the first start code at or after `offset`, or -1.
    ssize_t find_h26x_start_code(uint8_t *data, size_t len, size_t offset, uint8_t &start_len);

    // Receive handler of the stream (type 5); `args`, `read_ptr` and `size` are unused.
    rtp_error_t packet_handler(void *args, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

    // Called on the receiving thread with the RTP timestamp of every access unit given up undelivered:
    // dropped with fragments missing (expired, pushed out of the window) or for a missing reference;
    // null removes it. Set before reception starts.
    void on_unit_given_up(void *arg, void (*callback)(void *arg, uint32_t ts))
    {
        given_up_arg_ = arg;
        given_up_ = callback;
    }
    rtp_error_t frame_getter(frame::rtp_frame **frame);

protected:
    rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                                 uint32_t ssrc, const frame_times &times) override;

    virtual rtp_error_t add_aggregate_packet(uint8_t *data, size_t data_len);
    virtual rtp_error_t finalize_aggregation_pkt();
    virtual void clear_aggregation_info();
    // Writes the payload header of an FU of the unit at `nal` (the FU indicator for H.264) into
    // `header`, get_payload_header_size() bytes.
    virtual void write_fu_payload_header(const uint8_t *nal, uint8_t *header) const = 0;
    // Writes the header of an aggregation packet of `units` into `header` and returns its length;
    // 0 for a codec without aggregation packets.
    virtual size_t write_aggregation_header(const buf_vec &units, uint8_t *header) const;
    virtual aggregation_limits get_aggregation_limits() const;
    uint8_t get_nal_type(const uint8_t *data) const
    {
        return static_cast<uint8_t>((data[layout_.type_byte] >> layout_.type_shift) & layout_.type_mask);
    }
    uint8_t get_payload_header_size() const { return layout_.payload_header_size; }
    uint8_t get_nal_header_size() const { return layout_.nal_header_size; }
    uint8_t get_fu_header_size() const { return layout_.fu_header_size; }
    uint8_t get_start_code_range() const { return layout_.start_code_range; }
    uint8_t get_start_code_len() const { return layout_.start_code_len; }
    virtual FRAG_TYPE get_fragment_type(frame::rtp_frame *frame) const = 0;
    // Writes the NAL header of a joined unit at complete_payload + fptr: the FU's payload header
    // with the unit's type from the FU header put in the type field.
    void get_nal_header_from_fu_headers(size_t fptr, uint8_t *frame_payload, uint8_t *complete_payload);
    frame::rtp_frame *allocate_rtp_frame_with_startcode(bool add_start_code, const frame::rtp_header &header,
                                                        size_t payload_size_without_startcode, size_t &fptr);
    // Replaces the borrowed single NAL unit packet *out with a frame of its own, start code included.
    rtp_error_t deliver_single_unit(int rce_flags, frame::rtp_frame **out);

    void scl(uint8_t *data, size_t data_len, size_t packet_size, std::vector<nal_info> &nals, bool &can_be_aggregated);
    rtp_error_t fu_division(uint8_t *data, size_t data_len, size_t payload_size);
    rtp_error_t single_nal_unit(uint8_t *data, size_t data_len);
    rtp_error_t divide_frame_to_fus(uint8_t *data, size_t &data_left, size_t payload_size, buf_vec &buffers,
                                    uint8_t *fu_headers);
    void initialize_fu_headers(uint8_t nal_type, uint8_t *fu_headers);

    // Start/middle/end classification of an FU header byte (bit 7 start, bit 6 end).
    static FRAG_TYPE fu_kind(uint8_t fu_header);

    // Reference class of a NAL unit from its header (one byte for H.264, two for the others).
    virtual NAL_TYPE classify_nal_header(const uint8_t *header) const = 0;

private:
    // Sending: the units of one frame, the aggregation packet and the transactions they leave in.
    bool split_frame(uint8_t *data, size_t data_len, size_t payload_size, int rtp_flags);
    size_t mark_aggregated(bool should_aggregate, int rtp_flags);
    rtp_error_t send_aggregation(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t run, uint32_t ssrc,
                                 bool end_of_frame);
    rtp_error_t send_unit(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, const nal_info &unit,
                          size_t payload_size, uint32_t ssrc, const frame_times &times, bool end_of_frame, bool &built);

    const h26x_layout layout_;
    std::vector<nal_info> nals_; // reused by every push, so a frame does not allocate its unit list
    aggregation_packet aggr_pkt_info_;

    // Reception.
    bool is_duplicate_frame(uint32_t timestamp, uint16_t seq_num, uint32_t ext);
    rtp_error_t handle_aggregation_packet(frame::rtp_frame **out, uint8_t payload_header_size, int rce_flags);
    reassembly_unit *initialize_new_access_unit(uint32_t ts);
    rtp_error_t handle_fragment(frame::rtp_frame **out, int rce_flags, FRAG_TYPE frag_type, uint32_t ext);
    bool make_room(frame::rtp_frame *f, uint32_t ext, uint32_t fragment_ts);
    rtp_error_t scan_access_unit(frame::rtp_frame **out, const frame::rtp_header &header, int rce_flags,
                                 reassembly_unit &au, reassembly_window::run run);
    NAL_TYPE fragment_nal_class(uint8_t *fu_payload);
    void note_key_unit(int rce_flags, const uint8_t *header, size_t len, uint32_t ts);
    bool passes_dependency_check(int rce_flags, NAL_TYPE nal_type, uint32_t ts);
    rtp_error_t reconstruction(frame::rtp_frame **out, const frame::rtp_header &header, int rce_flags,
                               reassembly_window::run run);
    // Writes the start code (unless left out) and the NAL header a joined unit begins with; returns
    // their length, at most UNIT_PREFIX_MAX.
    size_t unit_prefix(int rce_flags, uint8_t *fu_payload, uint8_t *prefix);
    NAL_TYPE run_nal_class(const packet_slot &first);
    size_t fu_headers_size() const { return get_payload_header_size() + get_fu_header_size(); }
    size_t drop_access_unit(uint32_t ts, bool missing_reference = false);
    void remember_dropped(uint32_t ts);
    void garbage_collect_lost_frames(size_t timout);
    void enforce_byte_bound(uint32_t keep_ts);

    std::deque<frame::rtp_frame *> queued_;
    seq_extender seqs_;
    duplicate_history history_;
    reassembly_window window_;
    dropped_timestamps dropped_ts_{DROPPED_TS_MEMORY};

protected:
    std::shared_ptr<rtp> rtp_ctx_;

private:
    std::chrono::steady_clock::time_point last_garbage_collection_;
    int64_t last_garbage_collection_coarse_ms_ = 0; // the same moment on the coarse clock
    bool discard_until_key_frame_ = true;
    void *given_up_arg_ = nullptr;
    void (*given_up_)(void *arg, uint32_t ts) = nullptr;
};

} // namespace formats
} // namespace quorix
