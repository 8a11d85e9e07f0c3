// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The XOR both FEC formats are built on: the recoverable fields of RTP packets and their bytes after
// the 12-byte fixed header (CSRC list, extension, payload, padding), XORed together.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {

constexpr size_t RTP_FIXED_HEADER = 12;

struct fec_fields {
    uint8_t bits = 0; // P, X and CC of the first header byte (version cleared)
    uint8_t mpt = 0;  // marker and payload type
    uint32_t ts = 0;
    uint16_t length = 0; // bytes after the fixed header

    void add(const uint8_t *pkt, size_t len);
};

void xor_bytes(uint8_t *dst, const uint8_t *src, size_t n);

// One FEC packet being built: the media packets XORed in so far. Preallocated to the MTU.
class fec_accumulator {
public:
    explicit fec_accumulator(size_t mtu) : body_(mtu, 0) {}

    // False (and nothing changes) if pkt is not a whole RTP packet that fits the MTU.
    bool add(const uint8_t *pkt, size_t len);
    void reset();

    const fec_fields &fields() const { return fields_; }
    const uint8_t *body() const { return body_.data(); }
    size_t body_len() const { return used_; }
    size_t count() const { return count_; }

private:
    std::vector<uint8_t> body_;
    fec_fields fields_;
    size_t used_ = 0;
    size_t count_ = 0;
};

} // namespace quorix
