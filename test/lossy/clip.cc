// SPDX-License-Identifier: BSD-2-Clause
#include "clip.hh"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lossy {

namespace {

// Splits a byte stream at its start codes into access units, then judges received units against
// them. The ledger keeps a reference to the clip, so the clip must outlive it and stay unchanged.
// record passes each unit to classify, which marks a slot in seen_ or raises a counter; counts and
// missing then report on the frames announced through sent().
constexpr uint8_t H265_AUD = 35;

// Start codes of `data`: position of the 00 00 01 and the length of the prefix (3 or 4).
struct start_code {
    size_t at;
    size_t len;
};

std::vector<start_code> start_codes(const std::vector<uint8_t> &data)
{
    std::vector<start_code> out;
    for (size_t i = 0; i + 3 <= data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero in front belongs to the prefix, not to the unit before: 00 00 00 01 matches
            // at i = 1 and yields position 0, length 4.
            bool four = i > 0 && data[i - 1] == 0;
            out.push_back({four ? i - 1 : i, four ? 4u : 3u});
            i += 2;
        }
    }
    return out;
}

} // namespace

std::vector<access_unit> load_h265_clip(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto codes = start_codes(data);
    std::vector<access_unit> clip;
    for (size_t i = 0; i < codes.size(); ++i) {
        size_t begin = codes[i].at + codes[i].len;
        size_t end = i + 1 < codes.size() ? codes[i + 1].at : data.size();
        if (begin >= end)
            continue;
        // The type is in bits 1 to 6 of the first byte: 0x46 >> 1 is 35, a delimiter. The empty
        // check gives leading units an access unit even without one, so back() is valid.
        if (((data[begin] >> 1) & 0x3f) == H265_AUD || clip.empty())
            clip.emplace_back();
        access_unit &au = clip.back();
        size_t prefix_at = au.bytes.size();
        au.bytes.insert(au.bytes.end(), data.begin() + codes[i].at, data.begin() + end);
        au.units.push_back({prefix_at + codes[i].len, end - begin});
    }
    return clip;
}

// Needs a non-empty clip and a nonzero ts_step, since classify divides by both.
ledger::ledger(const std::vector<access_unit> &clip, size_t frames, uint32_t ts_base, uint32_t ts_step)
    : clip_(clip), frames_(frames), ts_base_(ts_base), ts_step_(ts_step)
{
    for (auto &au : clip_)
        max_units_ = std::max(max_units_, au.units.size());
    seen_.assign(frames_ * max_units_, 0);
}

void ledger::record(uint32_t ts, const uint8_t *data, size_t len)
{
    classify(ts, data, len);
    // Published last: a reader that sees the count also sees the verdicts before it.
    arrivals_.fetch_add(1);
}

void ledger::classify(uint32_t ts, const uint8_t *data, size_t len)
{
    ++delivered_;
    // Unsigned subtraction survives timestamp wrap: base 4294966796 and ts 1000 give 1500, which
    // is index 1 at a step of 1500.
    uint32_t delta = ts - ts_base_;
    size_t index = delta / ts_step_;
    if (delta % ts_step_ || index >= frames_) {
        ++unknown_ts_;
        return;
    }
    const access_unit &au = clip_[index % clip_.size()];
    bool matched_before = false;
    for (size_t u = 0; u < au.units.size(); ++u) {
        const unit_span &s = au.units[u];
        if (s.size != len || std::memcmp(au.bytes.data() + s.offset, data, len) != 0)
            continue;
        // Identical units in one frame have a slot each: with two of them, the first two
        // deliveries fill the slots and the third counts as twice.
        uint8_t &seen = seen_[index * max_units_ + u];
        if (!seen) {
            seen = 1;
            return;
        }
        matched_before = true;
    }
    ++(matched_before ? twice_ : corrupted_);
}

ledger_counts ledger::counts() const
{
    ledger_counts c;
    for (size_t f = 0; f < sent_frames_ && f < frames_; ++f)
        c.sent += clip_[f % clip_.size()].units.size();
    c.delivered = delivered_;
    c.corrupted = corrupted_;
    c.twice = twice_;
    c.unknown_ts = unknown_ts_;
    return c;
}

std::string ledger::missing() const
{
    std::string out;
    for (size_t f = 0; f < sent_frames_ && f < frames_; ++f)
        for (size_t u = 0; u < clip_[f % clip_.size()].units.size(); ++u)
            if (!seen_[f * max_units_ + u])
                out += (out.empty() ? "" : " ") + std::to_string(f) + "/" + std::to_string(u);
    return out;
}

} // namespace lossy
