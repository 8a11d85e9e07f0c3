// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// An H.265 Annex B clip cut into access units (at access unit delimiters) and NAL units, and a
// ledger that decides for every delivered unit whether it is one that was sent, corrupted or a
// second delivery. Units are identified by the RTP timestamp of their frame and their bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lossy {

struct unit_span {
    size_t offset; // first byte after the start code, within the access unit
    size_t size;
};

struct access_unit {
    std::vector<uint8_t> bytes; // with start codes, as pushed
    std::vector<unit_span> units;
};

// Access units of the file; empty when it cannot be read.
std::vector<access_unit> load_h265_clip(const std::string &path);

struct ledger_counts {
    uint64_t sent = 0;
    uint64_t delivered = 0;
    uint64_t corrupted = 0; // delivered bytes that match no unit of their frame
    uint64_t twice = 0;     // a unit delivered more often than it was sent
    uint64_t unknown_ts = 0;
};

// Frames are pushed with timestamps base + index * step; index modulo the clip length names the
// access unit. All storage is reserved up front, so recording allocates nothing.
class ledger {
public:
    ledger(const std::vector<access_unit> &clip, size_t frames, uint32_t ts_base, uint32_t ts_step);

    void sent(size_t frames) { sent_frames_ = frames; }
    // `data` without a start code.
    void record(uint32_t ts, const uint8_t *data, size_t len);
    ledger_counts counts() const;
    // "frame/unit" of every unit sent and never delivered, for the failure message.
    std::string missing() const;
    uint64_t arrivals() const { return arrivals_.load(); }

private:
    void classify(uint32_t ts, const uint8_t *data, size_t len);

    const std::vector<access_unit> &clip_;
    size_t frames_;
    uint32_t ts_base_, ts_step_;
    size_t max_units_ = 0;
    size_t sent_frames_ = 0;
    std::vector<uint8_t> seen_; // frames_ x max_units_
    std::atomic<uint64_t> arrivals_{0};
    uint64_t delivered_ = 0, corrupted_ = 0, twice_ = 0, unknown_ts_ = 0;
};

} // namespace lossy
