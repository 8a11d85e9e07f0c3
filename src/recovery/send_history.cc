// SPDX-License-Identifier: BSD-2-Clause
#include "recovery/send_history.hh"

#include "byte_order.hh"

#include <cstring>
#include <new>

namespace quorix {

namespace {

// Keeps the newest sent datagrams in a ring of equal slots, with a parallel array for each one's
// number, size and times. The kept numbers are consecutive, so a lookup needs only the distance
// from the newest, not a search. newest_ and count_ alone decide which slots are valid. Nothing
// here locks: the caller serialises the calls, and a view from find holds only until the next
// store or resize.
constexpr size_t RTP_HEADER_BYTES = 12;
constexpr size_t MAX_DATAGRAM_BYTES = 65535;
// Whatever count and MTU the application sets, the history's one block stays within this.
constexpr size_t MAX_HISTORY_BYTES = size_t{256} * 1024 * 1024;

size_t datagram_size(const buf_vec &datagram)
{
    size_t total = 0;
    for (const auto &buffer : datagram)
        total += buffer.first;
    return total;
}

} // namespace

send_history::send_history(size_t packets, int64_t max_age_ms, size_t slot_bytes) : max_age_ms_(max_age_ms)
{
    (void)allocate(packets, slot_bytes);
}

bool send_history::allocate(size_t packets, size_t slot_bytes)
{
    if (packets == 0 || packets > MAX_NACK_HISTORY_PACKETS || slot_bytes == 0 || slot_bytes > MAX_DATAGRAM_BYTES ||
        packets * slot_bytes > MAX_HISTORY_BYTES)
        return false;
    // Left uninitialised: the pages of slots never used are never touched.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[packets * slot_bytes]);
    std::unique_ptr<slot[]> slots(new (std::nothrow) slot[packets]);
    // Both blocks must exist before either member is replaced, so a failure leaves the old ring
    // usable.
    if (!block || !slots)
        return false;
    block_ = std::move(block);
    slots_ = std::move(slots);
    capacity_ = packets;
    slot_bytes_ = slot_bytes;
    newest_ = 0;
    count_ = 0;
    return true;
}

bool send_history::resize(size_t packets)
{
    if (packets == capacity_)
        return true;
    return allocate(packets, slot_bytes_);
}

bool send_history::store(const buf_vec &datagram, int64_t now_ms)
{
    const size_t total = datagram_size(datagram);
    if (total < RTP_HEADER_BYTES || total > MAX_DATAGRAM_BYTES || capacity_ == 0)
        return false;
    // Only a larger MTU than the stream started with gets here, once.
    if (total > slot_bytes_ && !allocate(capacity_, total))
        return false;

    const size_t index = count_ == 0 ? 0 : (newest_ + 1) % capacity_;
    uint8_t *dst = bytes_of(index);
    for (const auto &buffer : datagram) {
        std::memcpy(dst, buffer.second, buffer.first);
        dst += buffer.first;
    }

    // Read from the copy, since the header may be split over several buffers. The comparison
    // wraps, so 0 after 65535 continues the run, while a repeated number restarts it with this
    // packet alone.
    const uint16_t seq = read_u16_be(bytes_of(index) + 2);
    // Lookup relies on consecutive numbers; anything else (a new sequence) starts the history again.
    if (count_ != 0 && seq != static_cast<uint16_t>(slots_[newest_].seq + 1))
        count_ = 0;

    slots_[index] = slot{seq, static_cast<uint32_t>(total), now_ms, NEVER_RESENT_MS};
    newest_ = index;
    if (count_ < capacity_)
        ++count_;
    return true;
}

const send_history::slot *send_history::locate(uint16_t seq, size_t *index) const
{
    if (count_ == 0)
        return nullptr;
    // Unsigned 16-bit distance: with newest 2, number 65534 is 4 back, while 3, not sent yet,
    // comes out as 65535 back. In a ring of 8 with newest_ at 1, 4 back is slot 5.
    const size_t back = static_cast<uint16_t>(slots_[newest_].seq - seq);
    if (back >= count_)
        return nullptr;
    *index = (newest_ + capacity_ - back) % capacity_;
    const slot &s = slots_[*index];
    return s.seq == seq ? &s : nullptr;
}

packet_view send_history::find(uint16_t seq, int64_t now_ms) const
{
    size_t index = 0;
    // A packet exactly max_age_ms_ old is still found; an empty view means unknown or too old.
    const slot *s = locate(seq, &index);
    if (!s || now_ms - s->sent_ms > max_age_ms_)
        return {};
    return {bytes_of(index), s->size, s->resent_ms};
}

// sent_ms stays as it was, so sending again does not prolong a packet's life.
void send_history::note_resent(uint16_t seq, int64_t now_ms)
{
    size_t index = 0;
    if (locate(seq, &index))
        slots_[index].resent_ms = now_ms;
}

} // namespace quorix
