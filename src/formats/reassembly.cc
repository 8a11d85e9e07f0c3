// SPDX-License-Identifier: BSD-2-Clause
#include "formats/reassembly.hh"

#include <cstring>
#include <new>

namespace quorix {
namespace formats {

// Widens a 16-bit number to 32 bits by taking the candidate nearest the highest so far: the
// difference modulo 65536 is read as signed. With highest 65535, number 2 gives step 3 and becomes
// 65538; a late 65534 then gives step -4 and becomes 65534 again. The first number is taken as it
// is.
uint32_t seq_extender::extend(uint16_t seq)
{
    if (!started_) {
        started_ = true;
        highest_ = lowest_ = seq;
        return seq;
    }
    const int16_t step = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
    const uint32_t ext = highest_ + static_cast<uint32_t>(static_cast<int32_t>(step));
    if (ext_diff(ext, highest_) > 0)
        highest_ = ext;
    if (ext_diff(ext, lowest_) < 0)
        lowest_ = ext;
    return ext;
}

bool dropped_timestamps::contains(uint32_t ts) const
{
    if (index_.empty())
        return false;
    // The probe ends because the table has at least twice as many slots as entries, so an unused
    // one is met sooner or later.
    for (size_t i = home(ts);; i = (i + 1) & (index_.size() - 1)) {
        if (!index_[i].used)
            return false;
        if (index_[i].ts == ts)
            return true;
    }
}

void dropped_timestamps::insert(uint32_t ts)
{
    if (index_.empty()) {
        // A power of two lets the probe wrap with a mask: a capacity of 100 gives 256 slots.
        size_t slots = 2;
        while (slots < 2 * capacity_)
            slots <<= 1;
        index_.resize(slots);
        order_.resize(capacity_);
    }
    if (contains(ts))
        return;
    // order_ is a ring of the timestamps in insertion order; when it is full, its oldest entry
    // leaves the index as well, so both hold the same set.
    if (count_ == capacity_) {
        erase(order_[oldest_]);
        oldest_ = (oldest_ + 1) % capacity_;
        --count_;
    }
    order_[(oldest_ + count_) % capacity_] = ts;
    ++count_;
    size_t i = home(ts);
    while (index_[i].used)
        i = (i + 1) & (index_.size() - 1);
    index_[i] = {ts, true};
}

// Linear probing without tombstones: the entries after the hole move back into it if their home
// position allows (Knuth's algorithm R).
void dropped_timestamps::erase(uint32_t ts)
{
    const size_t mask = index_.size() - 1;
    size_t hole = home(ts);
    while (index_[hole].ts != ts || !index_[hole].used)
        hole = (hole + 1) & mask;
    for (size_t j = (hole + 1) & mask; index_[j].used; j = (j + 1) & mask) {
        const size_t h = home(index_[j].ts);
        // Entry j may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        // With hole 7 and j 1 after a wrap, a home of 0 stays, while a home of 6 moves back, since
        // its probe would otherwise stop at the hole.
        if (!stays) {
            index_[hole] = index_[j];
            hole = j;
        }
    }
    index_[hole] = entry{};
}

bool fragment_store::add_chunk()
{
    try {
        // Room for the blocks of all chunks is reserved here, so release() can return a block
        // without allocating. Reserving chunks_ before the new keeps emplace_back from throwing
        // with the chunk unowned.
        free_.reserve((chunks_.size() + 1) * BLOCKS_PER_CHUNK);
        chunks_.reserve(chunks_.size() + 1);
        chunks_.emplace_back(new uint8_t[BLOCK_BYTES * BLOCKS_PER_CHUNK]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (size_t i = BLOCKS_PER_CHUNK; i-- > 0;)
        free_.push_back(chunks_.back().get() + i * BLOCK_BYTES);
    return true;
}

// Copies the bytes into a pooled block, or into an allocation of their own when they exceed
// BLOCK_BYTES. An empty payload still takes a block, because a non-null pointer is what marks a
// slot as held. Null means out of memory.
uint8_t *fragment_store::put(const uint8_t *bytes, size_t len)
{
    uint8_t *block = nullptr;
    if (len > BLOCK_BYTES) {
        block = new (std::nothrow) uint8_t[len];
    } else if (!free_.empty() || add_chunk()) {
        block = free_.back();
        free_.pop_back();
    }
    if (block && len)
        std::memcpy(block, bytes, len);
    return block;
}

// The length must be the one given to put(), as it alone tells a pooled block from a separate
// allocation.
void fragment_store::release(uint8_t *block, size_t len)
{
    if (len > BLOCK_BYTES)
        delete[] block;
    else
        free_.push_back(block);
}

reassembly_window::reassembly_window(uint32_t window, size_t max_bytes)
{
    set_bounds(window, max_bytes);
}

reassembly_window::~reassembly_window()
{
    release_all();
}

void reassembly_window::set_bounds(uint32_t window, size_t max_bytes)
{
    max_bytes_ = max_bytes;
    // The byte bound applies at once, but slot positions depend on the mask, so the size waits
    // until no unit is open. The request is not recorded until then, and a later call tries it
    // again.
    if (window == requested_window_ || !by_ts_.empty())
        return;
    requested_window_ = window;
    uint32_t size = 2;
    while (size < window && size < (1u << 30))
        size <<= 1;
    if (size == mask_ + 1)
        return;
    mask_ = size - 1;
    slots_.clear();
    slots_.shrink_to_fit();
    units_.clear();
    free_units_.clear();
}

void reassembly_window::allocate()
{
    if (!slots_.empty())
        return;
    slots_.resize(static_cast<size_t>(mask_) + 1);
    by_ts_.reserve(256);
}

void reassembly_window::release_all()
{
    while (oldest_ != NO_INDEX)
        (void)close_unit(units_[oldest_]);
}

// Most packets belong to the unit of the packet before them, so the last unit found is tried first;
// a record reused since is told apart by its state.
reassembly_unit *reassembly_window::unit(uint32_t ts)
{
    // The size check matters after set_bounds() has emptied units_ and left the index behind.
    if (last_found_ != NO_INDEX && last_found_ < units_.size()) {
        reassembly_unit &u = units_[last_found_];
        if (u.open && u.ts == ts)
            return &u;
    }
    auto it = by_ts_.find(ts);
    if (it == by_ts_.end())
        return nullptr;
    last_found_ = it->second;
    return &units_[it->second];
}

// Appends a unit at the newest end of the age list, reusing a closed record first. The timestamp
// must not be open already. Null means that as many units as slots are open, and the caller has to
// close one.
reassembly_unit *reassembly_window::open_unit(uint32_t ts, std::chrono::steady_clock::time_point now)
{
    allocate();
    uint32_t index;
    if (!free_units_.empty()) {
        index = free_units_.back();
        free_units_.pop_back();
    } else if (units_.size() <= mask_) {
        index = static_cast<uint32_t>(units_.size());
        units_.emplace_back();
    } else {
        return nullptr;
    }

    reassembly_unit &u = units_[index];
    u = reassembly_unit{};
    u.index = index;
    u.ts = ts;
    u.first_seen = now;
    u.open = true;
    u.older = newest_;
    if (newest_ != NO_INDEX)
        units_[newest_].newer = index;
    newest_ = index;
    if (oldest_ == NO_INDEX)
        oldest_ = index;
    by_ts_[ts] = index;
    last_found_ = index;
    return &u;
}

size_t reassembly_window::close_unit(reassembly_unit &u, size_t *packets)
{
    size_t bytes = 0, count = 0;
    // consume() unlinks the head each time, which moves the loop on.
    while (u.head != NO_INDEX) {
        packet_slot &s = slots_[u.head];
        bytes += s.len;
        ++count;
        consume(s);
    }
    if (packets)
        *packets = count;

    const uint32_t index = u.index;
    if (u.older != NO_INDEX)
        units_[u.older].newer = u.newer;
    else
        oldest_ = u.newer;
    if (u.newer != NO_INDEX)
        units_[u.newer].older = u.older;
    else
        newest_ = u.older;
    by_ts_.erase(u.ts);
    u.open = false;
    free_units_.push_back(index);
    return bytes;
}

bool reassembly_window::linked_to_next(uint32_t ext)
{
    packet_slot *a = held(ext);
    packet_slot *b = held(ext + 1);
    return a && b && linked(*a, *b);
}

bool reassembly_window::hold(reassembly_unit &u, uint32_t ext, const frame::rtp_frame &pkt, uint8_t flags, run *joined)
{
    allocate();
    // Copying first means a failed allocation leaves the window and the unit unchanged. The slot
    // must hold no data by now, or its block would be lost when overwritten.
    uint8_t *data = store_.put(pkt.payload, pkt.payload_len);
    if (!data)
        return false;
    const uint32_t index = u.index;
    packet_slot &s = slot_of(ext);
    s.data = data;
    s.len = static_cast<uint32_t>(pkt.payload_len);
    s.header = pkt.header;
    s.ext = ext;
    s.ts = u.ts;
    s.run_end = ext;
    s.unit = index;
    s.flags = static_cast<uint8_t>(flags | SLOT_SEEN);
    s.prev = NO_INDEX;
    s.next = u.head;
    if (u.head != NO_INDEX)
        slots_[u.head].prev = ext & mask_;
    u.head = ext & mask_;
    // received does not fall when fragments are consumed, so lo and hi keep covering the numbers
    // of units already joined.
    if (u.received++ == 0) {
        u.lo = u.hi = ext;
    } else {
        if (ext_diff(ext, u.lo) < 0)
            u.lo = ext;
        if (ext_diff(ext, u.hi) > 0)
            u.hi = ext;
    }
    ++u.held;
    held_bytes_ += s.len;

    // The neighbours, if held, are ends of their runs: this slot was empty until now.
    run r{ext, ext};
    packet_slot *left = held(ext - 1);
    if (left && linked(*left, s))
        r.first = left->run_end;
    packet_slot *right = held(ext + 1);
    if (right && linked(s, *right))
        r.last = right->run_end;
    // Only the two ends of a run have a valid run_end, each naming the other; inner slots may be
    // stale. If 12 links 10-11 to 13-14, just slots 10 and 14 are rewritten.
    slot_of(r.first).run_end = r.last;
    slot_of(r.last).run_end = r.first;
    if (joined)
        *joined = r;
    return true;
}

// Records a packet without data or unit, so find() can still report it. The slot must be empty,
// since it is reset without releasing a block.
void reassembly_window::remember(uint32_t ext, uint32_t ts, uint8_t flags)
{
    allocate();
    packet_slot &s = slot_of(ext);
    s = packet_slot{};
    s.ext = ext;
    s.ts = ts;
    s.flags = static_cast<uint8_t>(flags | SLOT_SEEN);
}

// Unlinks the slot from its unit and frees its data, but leaves ext, ts and flags for duplicate
// and boundary checks. Runs are not repaired and an emptied unit stays open; both are up to the
// caller.
void reassembly_window::consume(packet_slot &s)
{
    reassembly_unit &u = units_[s.unit];
    if (s.prev != NO_INDEX)
        slots_[s.prev].next = s.next;
    else
        u.head = s.next;
    if (s.next != NO_INDEX)
        slots_[s.next].prev = s.prev;
    s.prev = s.next = NO_INDEX;
    --u.held;
    held_bytes_ -= s.len;
    // The length is cleared only after this call, which needs it.
    store_.release(s.data, s.len);
    s.data = nullptr;
    s.len = 0;
}

void reassembly_window::take(packet_slot &s)
{
    const uint32_t ext = s.ext;
    uint32_t first = ext, last = ext;
    // The ends are found by walking, because the run_end of an inner slot cannot be relied on.
    // Taking 12 out of 10-14 leaves the runs 10-11 and 13-14. This has to come before consume(),
    // which breaks the links.
    while (linked_to_next(first - 1))
        --first;
    while (linked_to_next(last))
        ++last;
    if (first != ext) {
        slot_of(first).run_end = ext - 1;
        slot_of(ext - 1).run_end = first;
    }
    if (last != ext) {
        slot_of(last).run_end = ext + 1;
        slot_of(ext + 1).run_end = last;
    }
    consume(s);
}

} // namespace formats
} // namespace quorix
