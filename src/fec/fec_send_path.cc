// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_send_path.hh"

#include "byte_order.hh"
#include "debug.hh"
#include "rtp.hh"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorix {

// Only stores the settings: the encoders are rebuilt by the next protect, so active() can turn
// true before they exist.
void fec_send_path::configure(const fec_send_settings &settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
    dirty_ = true;
    active_.store(settings.ulpfec_pt != 0 || (settings.columns && settings.rows), std::memory_order_relaxed);
}

fec_send_settings fec_send_path::settings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

size_t fec_send_path::reserved_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t room = 0;
    if (settings_.ulpfec_pt)
        room = ULPFEC_SEND_OVERHEAD;
    // The larger overhead is enough, not the sum: the two formats protect the same media in
    // separate packets.
    if (settings_.columns && settings_.rows)
        room = std::max(room, ST2022_1_SEND_OVERHEAD);
    return room;
}

// Index 0 is columns and 1 is rows, here as in st_seq_ and after_send. Media port 5004 gives 5006
// and 5008.
void fec_send_path::set_st2022_1_senders(std::shared_ptr<datagram_sender> columns,
                                         std::shared_ptr<datagram_sender> rows, const sockaddr_in &addr,
                                         const sockaddr_in6 &addr6)
{
    std::lock_guard<std::mutex> lock(mutex_);
    st_columns_ = std::move(columns);
    st_rows_ = std::move(rows);
    for (int i = 0; i < 2; ++i) {
        const uint16_t port = static_cast<uint16_t>(ntohs(addr.sin_port) + 2 * (i + 1));
        const uint16_t port6 = static_cast<uint16_t>(ntohs(addr6.sin6_port) + 2 * (i + 1));
        st_addr_[i] = addr;
        st_addr_[i].sin_port = htons(port);
        st_addr6_[i] = addr6;
        st_addr6_[i].sin6_port = htons(port6);
    }
}

double fec_send_path::overhead_share() const
{
    const uint64_t media = media_bytes();
    return media ? static_cast<double>(bytes_sent()) / static_cast<double>(media) : 0.0;
}

// Runs with mutex_ held. Packets waiting in an open ULPFEC group are dropped from protection,
// while st_seq_ carries on, so the row and column streams keep their numbering.
void fec_send_path::rebuild_encoders()
{
    dirty_ = false;
    ulpfec_.reset();
    st_.reset();
    // gather checks against the size of scratch_ whichever buffer it fills, so the group's slots
    // must be given the same size.
    scratch_.assign(settings_.max_packet, 0);
    group_.assign(ULPFEC_SEND_GROUP, fec_slot{});
    for (auto &slot : group_)
        slot.bytes.assign(settings_.max_packet, 0);
    group_count_ = 0;
    if (settings_.ulpfec_pt) {
        ulpfec_config cfg;
        cfg.percent = settings_.percent;
        cfg.kind = settings_.kind;
        cfg.group = ULPFEC_SEND_GROUP;
        cfg.mtu = settings_.max_packet;
        ulpfec_ = std::make_unique<ulpfec_encoder>(cfg);
    }
    if (settings_.columns && settings_.rows) {
        st2022_1_config cfg;
        cfg.columns = settings_.columns;
        cfg.rows = settings_.rows;
        cfg.pt = 96;
        cfg.mtu = settings_.max_packet;
        st_ = std::make_unique<st2022_1_encoder>(cfg);
        // A shape the encoder rejects, such as 300 rows, leaves st_ null, which protect takes as
        // ST 2022-1 being off.
        if (!st_->valid())
            st_.reset();
    }
}

// The clear packet as it will leave, without its tag room: one contiguous copy for the XOR.
size_t fec_send_path::gather(const buf_vec &packet, uint8_t *out) const
{
    // With a tag configured, the last buffer is the tag's room and holds no media yet.
    const size_t end = packet.size() - (settings_.tag_size ? 1 : 0);
    size_t len = 0;
    for (size_t i = 0; i < end; ++i) {
        // A packet over max_packet yields 0; protect still passes it on, but without FEC cover.
        if (len + packet[i].first > scratch_.size())
            return 0;
        std::memcpy(out + len, packet[i].second, packet[i].first);
        len += packet[i].first;
    }
    return len;
}

// RFC 2198 with only the primary block: the media's payload type moves into the one-byte block
// header, which the RED packet carries in front of the payload (and SRTP encrypts with it).
void fec_send_path::wrap_in_red(buf_vec &packet, size_t index)
{
    // Marker with type 96 is 0xE0: the block header becomes 0x60 and, with RED type 97, the second
    // header byte becomes 0xE1.
    uint8_t *header = packet[0].second;
    red_bytes_[index] = header[1] & 0x7f;
    header[1] = static_cast<uint8_t>((header[1] & 0x80) | settings_.red_pt);
    packet.insert(packet.begin() + 1, {1, &red_bytes_[index]});
}

fec_send_path::fec_slot &fec_send_path::take_slot()
{
    // Growing slots_ moves the slots but not their heap bytes, so buffer pointers already handed
    // out stay valid. A fec_slot reference does not survive the next call, which is why st_queue_
    // keeps indexes.
    if (used_slots_ == slots_.size()) {
        slots_.emplace_back();
        slots_.back().bytes.resize(RTP_FIXED_HEADER + 1 + settings_.max_packet + ULPFEC_SEND_OVERHEAD +
                                   ST2022_1_SEND_OVERHEAD + settings_.tag_size);
    }
    return slots_[used_slots_++];
}

// Leaves the sequence number unwritten: protect fills it in once all media packets of the flush
// have theirs.
void fec_send_path::emit_ulpfec(size_t count, uint32_t ts, uint32_t ssrc, std::vector<buf_vec> &spares)
{
    const bool red = settings_.red_pt != 0;
    for (size_t i = 0; i < count; ++i) {
        fec_slot &slot = take_slot();
        uint8_t *b = slot.bytes.data();
        b[0] = 0x80;
        b[1] = red ? settings_.red_pt : settings_.ulpfec_pt;
        write_u32_be(b + 4, ts);
        write_u32_be(b + 8, ssrc);
        size_t pos = RTP_FIXED_HEADER;
        if (red)
            b[pos++] = settings_.ulpfec_pt;
        // The tag's room is held back from the capacity, so the body cannot run into the tag
        // buffer taken from the slot's end.
        const size_t body = ulpfec_->write_fec(i, b + pos, slot.bytes.size() - pos - settings_.tag_size);
        if (body == 0)
            continue;
        slot.len = pos + body;
        buf_vec packet;
        if (!spares.empty()) {
            packet = std::move(spares.back());
            spares.pop_back();
        }
        packet.clear();
        packet.emplace_back(RTP_FIXED_HEADER, b);
        packet.emplace_back(slot.len - RTP_FIXED_HEADER, b + RTP_FIXED_HEADER);
        if (settings_.tag_size)
            packet.emplace_back(settings_.tag_size, b + slot.bytes.size() - settings_.tag_size);
        deferred_.push_back(std::move(packet));
        packets_sent_.fetch_add(1, std::memory_order_relaxed);
        fec_bytes_.fetch_add(slot.len, std::memory_order_relaxed);
    }
}

void fec_send_path::add_st2022_1(const uint8_t *pkt, size_t len, uint32_t ts)
{
    // With L = 5 and D = 4, packets 5, 10, 15 and 20 each complete a row, and packet 20 also
    // completes the five columns. A row must be written now, as the next packet resets its
    // accumulator.
    const st2022_1_encoder::ready r = st_->add_media(pkt, len);
    if (r.row) {
        fec_slot &slot = take_slot();
        slot.len = st_->write_row(st_seq_[1]++, ts, slot.bytes.data(), slot.bytes.size());
        st_queue_.push_back({true, used_slots_ - 1});
    }
    for (size_t c = 0; r.columns && c < settings_.columns; ++c) {
        fec_slot &slot = take_slot();
        slot.len = st_->write_column(c, st_seq_[0]++, ts, slot.bytes.data(), slot.bytes.size());
        st_queue_.push_back({false, used_slots_ - 1});
    }
}

// The group's FEC packets are made now and leave after the flush's last media packet: a unit's
// fragments keep consecutive numbers, which receivers (this library's too) reassemble them by.
void fec_send_path::close_group(uint32_t ts, uint32_t ssrc, std::vector<buf_vec> &spares)
{
    // The encoder is given the real packet count first, which may be below ULPFEC_SEND_GROUP at a
    // frame end.
    ulpfec_->start_group(group_count_);
    size_t closed = 0;
    for (size_t i = 0; i < group_count_; ++i)
        closed = ulpfec_->add_media(group_[i].bytes.data(), group_[i].len);
    // Zero after the last packet means the group has not closed by itself.
    if (!closed)
        closed = ulpfec_->flush();
    group_count_ = 0;
    emit_ulpfec(closed, ts, ssrc, spares);
}

void fec_send_path::protect(pkt_vec &packets, bool frame_end, std::vector<buf_vec> &spares, rtp &r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dirty_)
        rebuild_encoders();
    // Slots are reused from here on, so the previous flush's FEC packets must have left before
    // protect is called again.
    used_slots_ = 0;
    st_queue_.clear();
    if ((!ulpfec_ && !st_) || packets.empty())
        return;
    // Sized before the loop because RED buffers point into this vector; growing it midway would
    // leave them dangling.
    if (red_bytes_.size() < packets.size())
        red_bytes_.resize(packets.size());
    staged_.clear();
    uint16_t seq = read_u16_be(packets[0][0].second + 2);
    const uint32_t ts = read_u32_be(packets[0][0].second + 4);
    const uint32_t ssrc = read_u32_be(packets[0][0].second + 8);
    const size_t before = packets.size();
    for (size_t i = 0; i < packets.size(); ++i) {
        buf_vec &packet = packets[i];
        // Numbered before gather, so the copy the encoders read carries the number that is sent.
        write_u16_be(packet[0].second + 2, seq++);
        // ULPFEC needs the copy until its group closes; ST 2022-1 alone XORs it at once, so one
        // scratch buffer will do.
        uint8_t *clear = ulpfec_ ? group_[group_count_].bytes.data() : scratch_.data();
        const size_t len = gather(packet, clear);
        media_bytes_.fetch_add(len, std::memory_order_relaxed);
        if (ulpfec_ && len)
            group_[group_count_++].len = len;
        if (st_ && len)
            add_st2022_1(clear, len, ts);
        // Wrapped only after gather, so the FEC covers the media packet with its own payload type,
        // as it is after RED is removed.
        if (ulpfec_ && settings_.red_pt)
            wrap_in_red(packet, i);
        staged_.push_back(std::move(packet));
        const bool last = i + 1 == packets.size() && frame_end;
        // Starting with no open group, 45 packets ending a frame close groups after 20, 40 and 45.
        // Without frame_end the last 5 stay open for the next flush.
        if (ulpfec_ && group_count_ && (group_count_ == ULPFEC_SEND_GROUP || last))
            close_group(ts, ssrc, spares);
    }
    // Media numbered 100 to 109 with two FEC packets gives those 110 and 111.
    for (buf_vec &fec : deferred_) {
        write_u16_be(fec[0].second + 2, seq++);
        staged_.push_back(std::move(fec));
    }
    deferred_.clear();
    // Advances r once per added FEC packet, so the next flush does not reuse their numbers.
    for (size_t i = before; i < staged_.size(); ++i)
        r.inc_sequence();
    packets.swap(staged_);
    staged_.clear();
}

void fec_send_path::after_send()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const st_packet &p : st_queue_) {
        const std::shared_ptr<datagram_sender> &to = p.row ? st_rows_ : st_columns_;
        fec_slot &slot = slots_[p.slot];
        // Length 0 marks a packet the encoder could not write.
        if (!to || slot.len == 0)
            continue;
        const int i = p.row ? 1 : 0;
        if (to->sendto(st_addr_[i], st_addr6_[i], slot.bytes.data(), slot.len, 0) != RTP_OK) {
            LOG_WARN_LIMITED("Failed to send an ST 2022-1 FEC packet");
            continue;
        }
        // Counted only once sent, unlike ULPFEC packets, which are counted when built.
        packets_sent_.fetch_add(1, std::memory_order_relaxed);
        fec_bytes_.fetch_add(slot.len, std::memory_order_relaxed);
    }
    // Emptied even after failures: a lost FEC packet is not retried.
    st_queue_.clear();
}

} // namespace quorix
