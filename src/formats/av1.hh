// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// AV1 payload format (AOMedia, "RTP Payload Format for AV1"): an aggregation header and OBU elements
// in each packet, OBUs cut across packets where they do not fit. A pushed frame and a received one
// are one temporal unit in the low-overhead bitstream format (every OBU with its size field); a
// received one begins with a temporal delimiter, so received frames written one after another form
// a stream that decoders read as it is.

#include "formats/framed_video.hh"

#include <vector>

namespace quorix {
namespace formats {

// More OBUs than this in one temporal unit is refused: 4096 tile groups plus headers, metadata and
// the layers of a picture fit in it.
constexpr size_t AV1_MAX_OBUS_PER_UNIT = 8192;
// Elements in one packet on sending: each costs the socket up to three buffers.
constexpr size_t AV1_MAX_ELEMENTS_PER_PACKET = 64;

enum av1_obu_type : uint8_t {
    AV1_OBU_SEQUENCE_HEADER = 1,
    AV1_OBU_TEMPORAL_DELIMITER = 2,
    AV1_OBU_FRAME_HEADER = 3,
    AV1_OBU_FRAME = 6,
    AV1_OBU_TILE_LIST = 8,
};

// Reads a leb128 value of at most eight bytes; returns its length, 0 when it runs past `len` or
// exceeds 32 bits.
size_t read_leb128(const uint8_t *p, size_t len, uint32_t *value);
size_t write_leb128(uint32_t value, uint8_t *out);

class av1 : public framed_video {
public:
    av1(std::shared_ptr<datagram_sender> sender, std::shared_ptr<rtp> rtp_ctx, int rce_flags);

protected:
    rtp_error_t push_media_frame(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *data, size_t data_len, int rtp_flags,
                                 uint32_t ssrc, const frame_times &times) override;
    bool read_descriptor(uint8_t *payload, size_t len, packet_view &view) override;
    // Not used: AV1 cuts OBU elements, not a frame.
    size_t max_descriptor() const override { return 1; }
    void begin_frame(const uint8_t *data, size_t len) override;
    size_t write_descriptor(piece_position pos, uint8_t *out) override;

private:
    struct element {
        uint8_t header[2]; // the OBU header without its size field
        uint8_t header_len;
        const uint8_t *payload;
        size_t payload_len;
        size_t size() const { return header_len + payload_len; }
    };
    // The OBUs of a pushed temporal unit to send; false when it is not in the low-overhead format.
    bool split_unit(const uint8_t *data, size_t len, bool *new_sequence);
    rtp_error_t send_elements(sockaddr_in &addr, sockaddr_in6 &addr6, uint32_t ssrc, bool new_sequence);

    // Receiving: an OBU of the unit being joined.
    struct obu_layout {
        uint8_t header[2];  // with its size field flag set
        size_t header_len;  // 1, or 2 with the extension
        size_t skip;        // header and the OBU's own size field, if it had one
        size_t bytes = 0;   // over all its fragments
        size_t payload = 0; // after `skip`
        uint32_t declared = 0;
        bool has_size, keep;
    };
    template <typename Packets> size_t lay_out_unit(const Packets &packets);
    template <typename Packets> void write_unit(const Packets &packets, uint8_t *out);
    static uint8_t *join_unit(void *owner, reassembly_window &w, reassembly_window::run r, size_t *len);
    static frame::rtp_frame *whole_unit(void *owner, const frame::rtp_frame &pkt);

    std::vector<element> elements_;
    std::vector<uint8_t> scratch_; // aggregation headers and lengths of the unit being sent
    std::vector<obu_layout> obus_; // of the unit being joined, grown to the largest unit
};

} // namespace formats
} // namespace quorix
