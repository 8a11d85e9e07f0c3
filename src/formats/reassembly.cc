// SPDX-License-Identifier: BSD-2-Clause
#include "formats/reassembly.hh"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorix {
namespace formats {

namespace {
// Holds the packets of fragmented frames until a run of them can be joined into one block. A
// packet's extended sequence number picks its slot in a power-of-two ring, and its timestamp picks
// the unit that groups it with the rest of its frame. Payloads are copied into pooled blocks
// (hold) or straight into a growing assembly (hold_in_place); join then gives the assembly away as
// it is or copies the run into a new block. The caller must empty a slot before filling it, and
// close a unit that no longer holds anything.
constexpr size_t MIN_ASSEMBLY_BYTES = 4096;
constexpr size_t UNIT_INDEX_RESERVE = 4096;

// What the join leaves out of a packet: data written in place was stripped already.
size_t skipped(const packet_slot &s, size_t skip)
{
    return (s.flags & SLOT_IN_PLACE) ? 0 : std::min<size_t>(skip, s.len);
}
} // namespace

// Widens a 16-bit sequence number by taking the signed 16-bit step from the highest one seen, so
// reordering and wrap-around both work. With the highest at 65534, seq 3 is a step of 5 and gives
// 65539, and seq 65530 is a step of -4 and gives 65530.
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
    // The first packet received need not be the stream's lowest; a late one moves this down,
    // possibly wrapping below zero, which the signed difference allows for.
    if (ext_diff(ext, lowest_) < 0)
        lowest_ = ext;
    return ext;
}

uint32_t timestamp_index::find(uint32_t ts) const
{
    // An empty table is not probed: its slots are spread over more lines than the cache keeps.
    if (count_ == 0)
        return NO_INDEX;
    // An absent timestamp ends at an empty entry, whose value is NO_INDEX already, so one return
    // serves both outcomes. The loop ends because reserve keeps at least half the table empty.
    for (size_t i = home(ts);; i = (i + 1) & (table_.size() - 1)) {
        if (table_[i].value == NO_INDEX || table_[i].ts == ts)
            return table_[i].value;
    }
}

void timestamp_index::reserve(size_t entries)
{
    size_t size = 8;
    // The size stays a power of two for the probe mask and at least twice the entries: 5 entries
    // need 16 places. The table never shrinks.
    while (size < 2 * entries)
        size <<= 1;
    if (size <= table_.size())
        return;
    std::vector<entry> old(size);
    old.swap(table_);
    count_ = 0;
    // Every entry is inserted anew, since its home depends on the table size. The nested reserve
    // returns at once because the table is already large enough.
    for (const entry &e : old)
        if (e.value != NO_INDEX)
            insert(e.ts, e.value);
}

void timestamp_index::insert(uint32_t ts, uint32_t value)
{
    reserve(count_ + 1);
    size_t i = home(ts);
    while (table_[i].value != NO_INDEX && table_[i].ts != ts)
        i = (i + 1) & (table_.size() - 1);
    // A timestamp already present has its value replaced and is not counted again.
    count_ += table_[i].value == NO_INDEX ? 1 : 0;
    table_[i] = {ts, value};
}

// Linear probing without tombstones: the entries after the hole move back into it if their home
// position allows (Knuth's algorithm R).
void timestamp_index::erase(uint32_t ts)
{
    if (find(ts) == NO_INDEX)
        return;
    const size_t mask = table_.size() - 1;
    size_t hole = home(ts);
    while (table_[hole].ts != ts || table_[hole].value == NO_INDEX)
        hole = (hole + 1) & mask;
    for (size_t j = (hole + 1) & mask; table_[j].value != NO_INDEX; j = (j + 1) & mask) {
        const size_t h = home(table_[j].ts);
        // Entry j may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
        if (!stays) {
            table_[hole] = table_[j];
            hole = j;
        }
    }
    table_[hole] = entry{};
    --count_;
}

// Remembers the last capacity_ distinct timestamps: order_ is a ring in order of insertion, index_
// answers the lookups. Inserting a timestamp already present does not renew its age.
void dropped_timestamps::insert(uint32_t ts)
{
    if (order_.empty()) {
        index_.reserve(capacity_);
        order_.resize(capacity_);
    }
    if (contains(ts))
        return;
    if (count_ == capacity_) {
        index_.erase(order_[oldest_]);
        oldest_ = (oldest_ + 1) % capacity_;
        --count_;
    }
    // When the ring was full, this is the place just vacated: with capacity 4 and oldest_ moved
    // from 1 to 2, (2 + 3) % 4 = 1.
    order_[(oldest_ + count_) % capacity_] = ts;
    ++count_;
    index_.insert(ts, 0);
}

bool fragment_store::add_chunk()
{
    try {
        // Room for every block of every chunk is reserved before the chunk exists, so neither the
        // loop below nor a later release has to allocate, and a failure here leaves the store
        // usable as it was.
        free_.reserve((chunks_.size() + 1) * BLOCKS_PER_CHUNK);
        chunks_.reserve(chunks_.size() + 1);
        chunks_.emplace_back(new uint8_t[BLOCK_BYTES * BLOCKS_PER_CHUNK]);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Pushed from the last block to the first, so that put, which takes from the back, uses the
    // chunk in ascending order.
    for (size_t i = BLOCKS_PER_CHUNK; i-- > 0;)
        free_.push_back(chunks_.back().get() + i * BLOCK_BYTES);
    return true;
}

// Copies the bytes into a pooled block, or into one of their own when they exceed BLOCK_BYTES. An
// empty payload takes a block too, so null always means that memory ran out.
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

// The length alone tells which kind of block this is, so it must be the one given to put.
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
    if (blocks_)
        blocks_->release();
}

uint8_t *reassembly_window::new_block(size_t size, size_t least, size_t most, size_t *cap)
{
    if (!blocks_)
        blocks_ = unit_blocks::create();
    if (blocks_)
        return blocks_->take(size, least, most, cap);
    *cap = size;
    // Without the shared blocks the capacity is exactly the size asked for.
    return new (std::nothrow) uint8_t[size];
}

void reassembly_window::free_block(uint8_t *block, size_t cap)
{
    if (!block)
        return;
    if (blocks_)
        blocks_->put(block, cap, keep_limit());
    else
        delete[] block;
}

// Names the lender of the block the last join gave away, and does so once. A block that join made
// by copying has none and gives null, so this must be called before the next join.
void *reassembly_window::owner_of(const uint8_t *block)
{
    if (!block || block != handed_ || !blocks_)
        return nullptr;
    handed_ = nullptr;
    return blocks_->hand_out(const_cast<uint8_t *>(block), handed_cap_, keep_limit());
}

void reassembly_window::set_bounds(uint32_t window, size_t max_bytes)
{
    max_bytes_ = max_bytes;
    // The slot of a packet depends on the mask, so the window changes size only while no unit is
    // open. requested_window_ is left alone until then, and a later call with the same value tries
    // again.
    if (window == requested_window_ || by_ts_.size() != 0)
        return;
    requested_window_ = window;
    uint32_t size = 2;
    // Rounded up to a power of two: 1000 gives 1024 slots and a mask of 1023.
    while (size < window && size < (1u << 30))
        size <<= 1;
    if (size == mask_ + 1)
        return;
    mask_ = size - 1;
    slots_.clear();
    slots_.shrink_to_fit();
    units_.clear();
    units_.shrink_to_fit();
    // These are indices into units_, which was just emptied. last_found_ may stay stale, since
    // unit() checks it against the size.
    free_units_.clear();
}

void reassembly_window::allocate()
{
    if (!slots_.empty())
        return;
    // Unit records for the most the window can hold (untouched capacity costs address space only), the
    // index for more units open at once than a stream has but under a flood: opening a unit
    // allocates nothing.
    slots_.resize(static_cast<size_t>(mask_) + 1);
    units_.reserve(static_cast<size_t>(mask_) + 1);
    by_ts_.reserve(std::min<size_t>(static_cast<size_t>(mask_) + 1, UNIT_INDEX_RESERVE));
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
    if (last_found_ != NO_INDEX && last_found_ < units_.size()) {
        reassembly_unit &u = units_[last_found_];
        if (u.open && u.ts == ts)
            return &u;
    }
    const uint32_t index = by_ts_.find(ts);
    if (index == NO_INDEX)
        return nullptr;
    last_found_ = index;
    return &units_[index];
}

// The timestamp must not be open already. Null means that as many units are open as there are
// slots; the caller then has to close one first.
reassembly_unit *reassembly_window::open_unit(uint32_t ts, std::chrono::steady_clock::time_point now)
{
    allocate();
    uint32_t index;
    if (!free_units_.empty()) {
        index = free_units_.back();
        free_units_.pop_back();
    } else if (units_.size() <= mask_) {
        // Never grows past the capacity reserved in allocate, so pointers to other units stay
        // valid.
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
    by_ts_.insert(ts, index);
    last_found_ = index;
    return &u;
}

// Drops whatever the unit still holds and returns its payload bytes, then takes it out of the age
// list and the index and frees its record for reuse.
size_t reassembly_window::close_unit(reassembly_unit &u, size_t *packets)
{
    size_t bytes = 0, count = 0;
    // consume moves the head on to the next slot and clears the length, so the length is added
    // first.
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
    u.first_elements.reset();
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

// Keeps a copy of the payload in the store, whole, with no bytes stripped. On false nothing has
// changed. The slot must be empty, as place overwrites it without releasing anything.
bool reassembly_window::hold(reassembly_unit &u, uint32_t ext, const frame::rtp_frame &pkt, uint8_t flags, run *joined)
{
    allocate();
    uint8_t *data = store_.put(pkt.payload, pkt.payload_len);
    if (!data)
        return false;
    held_bytes_ += pkt.payload_len;
    place(u, ext, pkt.header, data, pkt.payload_len, flags, joined);
    return true;
}

// Fills the slot, links it at the head of its unit's list and merges it with the runs on either
// side. It leaves held_bytes_ to the caller, because stored and in-place packets are counted
// differently.
void reassembly_window::place(reassembly_unit &u, uint32_t ext, const frame::rtp_header &header, uint8_t *data,
                              size_t len, uint8_t flags, run *joined)
{
    const uint32_t index = u.index;
    packet_slot &s = slot_of(ext);
    s.data = data;
    s.len = static_cast<uint32_t>(len);
    s.header = header;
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
    // received counts every packet ever placed and is not lowered when one is consumed, so lo and
    // hi span all of them.
    if (u.received++ == 0) {
        u.lo = u.hi = ext;
    } else {
        if (ext_diff(ext, u.lo) < 0)
            u.lo = ext;
        if (ext_diff(ext, u.hi) > 0)
            u.hi = ext;
    }
    ++u.held;

    // The neighbours, if held, are ends of their runs: this slot was empty until now.
    run r{ext, ext};
    packet_slot *left = held(ext - 1);
    if (left && linked(*left, s))
        r.first = left->run_end;
    packet_slot *right = held(ext + 1);
    if (right && linked(s, *right))
        r.last = right->run_end;
    // Only the two ends of a run point at each other; what lies between goes stale. With 10 to 12
    // and 14 to 15 held, placing 13 gives the run 10 to 15, and only slots 10 and 15 are written.
    slot_of(r.first).run_end = r.last;
    slot_of(r.last).run_end = r.first;
    if (joined)
        *joined = r;
}

// The assembly that `ext` continues: its left neighbour is the assembly's last packet and would link
// to it. -1 if none.
int reassembly_window::appendable(const reassembly_unit &u, uint32_t ext, uint8_t flags)
{
    const packet_slot *left = held(ext - 1);
    if (!left || !(left->flags & SLOT_IN_PLACE) || left->unit != u.index || (left->flags & SLOT_BOUNDARY_AFTER) ||
        (flags & SLOT_BOUNDARY_BEFORE))
        return -1;
    const unit_assembly &a = assemblies_[left->assembly];
    return a.buf && a.next == ext ? left->assembly : -1;
}

// The guess: a little more than the last unit joined, or some fragments' worth, within what the byte
// bound leaves; a lying or short-lived first fragment so never makes the window hold more.
int reassembly_window::start_assembly(size_t need, const uint8_t *prefix, size_t prefix_len)
{
    int index = -1;
    for (size_t i = 0; i < ASSEMBLIES && index < 0; ++i)
        if (assemblies_[i].users == 0)
            index = static_cast<int>(i);
    const size_t room = held_bytes_ < max_bytes_ ? max_bytes_ - held_bytes_ : 0;
    // With need 1200 and 40000 bytes joined last, the guess is the largest of 45000, 19200 and
    // 4096, hence 45000; with only 30000 left under the bound it becomes 30000.
    const size_t cap = std::min(std::max({last_joined_ + last_joined_ / 8, 16 * need, MIN_ASSEMBLY_BYTES}), room);
    if (index < 0 || cap < need + prefix_len)
        return -1;
    unit_assembly &a = assemblies_[index];
    a = unit_assembly{};
    // A kept block of three quarters of the guess or more: one that needs growing grows once at most.
    size_t got = 0;
    a.buf = new_block(cap, std::max(need + prefix_len, cap - cap / 4), room, &got);
    if (!a.buf)
        return -1;
    a.cap = got;
    // An assembly counts with its whole capacity from the start, so packets added to it later do
    // not change held_bytes_.
    held_bytes_ += got;
    if (prefix_len)
        std::memcpy(a.buf, prefix, prefix_len);
    a.len = a.prefix = prefix_len;
    return index;
}

// Grows the block by half (at least to fit), repointing the slots that lie in it; never past the
// byte bound, the copy included: fragments overrunning the guess then wait in the store.
bool reassembly_window::reserve(uint8_t index, size_t n)
{
    unit_assembly &a = assemblies_[index];
    if (a.cap - a.len >= n)
        return true;
    // The old block is still held while the new one is filled.
    const size_t room = held_bytes_ < max_bytes_ ? max_bytes_ - held_bytes_ : 0;
    // With 7800 of 8000 bytes used, 1200 more wanted and a room of 10000, the half step of 12000
    // is cut to 10000. With a room of 8500 even the 9000 needed do not fit and the call fails.
    const size_t cap = std::max(a.len + n, std::min(a.cap + a.cap / 2, room));
    if (cap > room)
        return false;
    size_t got = 0;
    auto *buf = new_block(cap, cap, room, &got);
    if (!buf)
        return false;
    std::memcpy(buf, a.buf, a.len);
    for (uint32_t e = a.first; e != a.next; ++e) {
        packet_slot *s = held(e);
        // A number in this range may have been taken out and held again elsewhere, so each slot is
        // checked before its pointer is moved.
        if (s && (s->flags & SLOT_IN_PLACE) && s->assembly == index)
            s->data = buf + (s->data - a.buf);
    }
    free_block(a.buf, a.cap);
    held_bytes_ += got - a.cap;
    a.buf = buf;
    a.cap = got;
    return true;
}

// Copies the bytes to the end of the block, which reserve must have made large enough, and points
// the slot there. The slot's ext must be set already, as it decides which packet may follow.
void reassembly_window::append(uint8_t index, packet_slot &s, const uint8_t *bytes, size_t n)
{
    unit_assembly &a = assemblies_[index];
    s.data = a.buf + a.len;
    s.len = static_cast<uint32_t>(n);
    s.assembly = index;
    s.flags |= SLOT_IN_PLACE;
    if (n)
        std::memcpy(s.data, bytes, n);
    a.len += n;
    a.next = s.ext + 1;
    ++a.users;
}

// Writes the payload, less its first skip bytes, into the assembly it continues or into a new one.
// False means that the packet was not taken and the caller can still hold it in the store.
bool reassembly_window::hold_in_place(reassembly_unit &u, uint32_t ext, const frame::rtp_frame &pkt, size_t skip,
                                      const uint8_t *prefix, size_t prefix_len, bool may_start, uint8_t flags,
                                      run *joined)
{
    allocate();
    if (pkt.payload_len < skip)
        return false;
    const size_t n = pkt.payload_len - skip;
    int index = appendable(u, ext, flags);
    if (index >= 0) {
        if (!reserve(static_cast<uint8_t>(index), n))
            return false;
    } else {
        const packet_slot *left = held(ext - 1);
        // A left neighbour of the same frame that cannot be appended to rules out a new block: the
        // frame would begin before it, so this packet is left to the store.
        const bool linked_left =
            left && left->unit == u.index && !(left->flags & SLOT_BOUNDARY_AFTER) && !(flags & SLOT_BOUNDARY_BEFORE);
        if (!may_start || linked_left || (index = start_assembly(n, prefix, prefix_len)) < 0)
            return false;
        assemblies_[index].first = ext;
    }
    const auto at = static_cast<uint8_t>(index);
    unit_assembly &a = assemblies_[at];
    // place comes before append because it overwrites the slot's flags, which would lose
    // SLOT_IN_PLACE.
    place(u, ext, pkt.header, a.buf + a.len, n, flags, joined);
    append(at, slot_of(ext), pkt.payload + skip, n);
    absorb(at, skip);
    return true;
}

// Stored packets that the assembly's last one links to arrived early; now that the gap is filled they
// move in, so the run stays one block. Where the block cannot grow they stay: the join copies.
void reassembly_window::absorb(uint8_t index, size_t skip)
{
    for (;;) {
        unit_assembly &a = assemblies_[index];
        packet_slot *s = held(a.next);
        if (!s || (s->flags & SLOT_IN_PLACE) || !linked(slot_of(a.next - 1), *s) || s->len < skip ||
            !reserve(index, s->len - skip))
            return;
        // append redirects the slot and shortens its length, so the old block and its full length
        // are saved first; both are needed to release it and to correct held_bytes_.
        uint8_t *stored = s->data;
        const size_t len = s->len;
        append(index, *s, stored + skip, len - skip);
        held_bytes_ -= len;
        store_.release(stored, len);
    }
}

// The block lives as long as one packet in it does. After join has given it away, buf is null and
// cap is 0, so this only resets the record.
void reassembly_window::release_user(uint8_t index)
{
    unit_assembly &a = assemblies_[index];
    if (--a.users > 0)
        return;
    free_block(a.buf, a.cap);
    held_bytes_ -= a.cap;
    a = unit_assembly{};
}

// The prefix stands at the front of the block, so it belongs to a run only if that run starts with
// the block's first packet.
const uint8_t *reassembly_window::assembly_prefix(const packet_slot &first, size_t *len) const
{
    if (!(first.flags & SLOT_IN_PLACE))
        return nullptr;
    const unit_assembly &a = assemblies_[first.assembly];
    if (!a.buf || a.first != first.ext)
        return nullptr;
    *len = a.prefix;
    return a.buf;
}

bool reassembly_window::is_whole_assembly(run r) const
{
    const packet_slot &first = slots_[r.first & mask_];
    const packet_slot &last = slots_[r.last & mask_];
    if (!(first.flags & SLOT_IN_PLACE) || !(last.flags & SLOT_IN_PLACE) || first.assembly != last.assembly)
        return false;
    const unit_assembly &a = assemblies_[first.assembly];
    // The count of users matters as well as the ends: if a packet in the middle was taken out and
    // replaced by a stored one, the ends still match but the block is not the whole frame.
    return a.buf && a.first == r.first && a.next == r.last + 1 && a.users == r.last - r.first + 1;
}

// Turns a run into one block owned by the caller and consumes its packets. Null means that memory
// ran out, and the run is then still held. The unit stays open even when this empties it.
uint8_t *reassembly_window::join(run r, size_t skip, const uint8_t *prefix, size_t prefix_len, size_t *len)
{
    uint8_t *block = nullptr;
    handed_ = nullptr; // only the block of this join may be named by owner_of
    if (is_whole_assembly(r)) {
        unit_assembly &a = assemblies_[slot_of(r.first).assembly];
        block = a.buf;
        *len = a.len;
        handed_ = block;
        handed_cap_ = a.cap;
        held_bytes_ -= a.cap;
        a.buf = nullptr; // the block is the caller's now; consuming the run frees the record
        a.cap = 0;
    } else {
        size_t own_prefix = 0;
        // A prefix written when the assembly was started takes the place of the one passed in.
        if (const uint8_t *p = assembly_prefix(slot_of(r.first), &own_prefix)) {
            prefix = p;
            prefix_len = own_prefix;
        }
        size_t size = prefix_len;
        // The loop tests for the last packet after handling it, so a run whose numbers wrap past
        // zero is covered too.
        for (uint32_t e = r.first;; ++e) {
            const packet_slot &s = slot_of(e);
            size += s.len - skipped(s, skip);
            if (e == r.last)
                break;
        }
        // At least one byte, so that an empty frame still gets a block of its own.
        block = new (std::nothrow) uint8_t[size ? size : 1];
        if (!block)
            return nullptr;
        if (prefix_len)
            std::memcpy(block, prefix, prefix_len);
        size_t off = prefix_len;
        for (uint32_t e = r.first;; ++e) {
            const packet_slot &s = slot_of(e);
            const size_t from = skipped(s, skip);
            if (s.len > from)
                std::memcpy(block + off, s.data + from, s.len - from);
            off += s.len - from;
            if (e == r.last)
                break;
        }
        *len = size;
    }
    for (uint32_t e = r.first;; ++e) {
        consume(slot_of(e));
        if (e == r.last)
            break;
    }
    // The next assembly's size is guessed from this.
    last_joined_ = *len;
    return block;
}

// Records that a packet was seen and which boundaries it marks, without holding data. The slot
// must be empty, since its old contents are overwritten and not released.
void reassembly_window::remember(uint32_t ext, uint32_t ts, uint8_t flags)
{
    allocate();
    packet_slot &s = slot_of(ext);
    s = packet_slot{};
    s.ext = ext;
    s.ts = ts;
    s.flags = static_cast<uint8_t>(flags | SLOT_SEEN);
}

// Unlinks a held packet from its unit and gives up its bytes. ext, ts and the other flags stay, so
// the slot still tells of the packet as a duplicate or a frame boundary. Run ends are not repaired
// here; take does that when only part of a run goes.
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
    // An in-place packet's bytes are counted through its block, so they come off held_bytes_ only
    // when the last user lets go.
    if (s.flags & SLOT_IN_PLACE) {
        s.flags = static_cast<uint8_t>(s.flags & ~SLOT_IN_PLACE);
        release_user(s.assembly);
    } else {
        held_bytes_ -= s.len;
        store_.release(s.data, s.len);
    }
    s.data = nullptr;
    s.len = 0;
}

// Removes one packet from anywhere in a run. The ends are found by walking, since an inner slot's
// run_end may be stale.
void reassembly_window::take(packet_slot &s)
{
    const uint32_t ext = s.ext;
    uint32_t first = ext, last = ext;
    while (linked_to_next(first - 1))
        --first;
    while (linked_to_next(last))
        ++last;
    // Taking 12 out of 10 to 15 leaves the runs 10 to 11 and 13 to 15, whose ends are paired anew.
    // A side with no packets left has nothing to repair.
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
