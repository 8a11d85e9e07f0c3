// SPDX-License-Identifier: BSD-2-Clause
// Reception of RTCP datagrams: the compound walk, the parsers of SR, RR, SDES, BYE and APP packets
// (RFC 3550 sections 6.4-6.7), and delivery of the parsed records to hooks or to the participant's
// slot for its kind.
//
// Every read is checked against the end of its packet, and every packet end lies inside the walked
// part of the datagram, so no input can make a parser read past the datagram.

#include "rtcp.hh"

#include "debug.hh"
#include "rtcp_packets.hh"
#include "srtp/srtcp.hh"
#include "srtp/tag_size.hh"
#include "transport_cc.hh"

#include <cstring>

namespace quorix {

namespace {

// A datagram enters at handle_incoming_packet, is decrypted if SRTCP is in use, and is cut into
// packets by walk_compound, which sends each through dispatch_packet to the parser of its type.
// The report, SDES and APP parsers register an unknown sender, build a heap record and give it up
// to a deliver function; BYE removes participants instead. A delivered record goes to the
// installed hook, or else waits in the participant's slot until a getter takes it. Each of these
// kinds has its own mutex for hooks and slot, and it is taken before participants_mutex_ wherever
// both are held.
void copy_header(const frame::rtcp_header &from, frame::rtcp_header &to)
{
    to.version = from.version;
    to.padding = from.padding;
    to.count = from.count;
    to.pkt_type = from.pkt_type;
    to.length = from.length;
}

// Lets walk_compound count a refused feedback packet although no feedback parser ever saw it.
bool is_feedback_type(uint8_t pkt_type)
{
    return pkt_type == frame::RTCP_FT_RTPFB || pkt_type == frame::RTCP_FT_PSFB;
}

bool is_transport_feedback(const frame::rtcp_header &header)
{
    return header.pkt_type == frame::RTCP_FT_RTPFB && (header.fmt == RTCP_RTPFB_TWCC || header.fmt == RTCP_RTPFB_CCFB);
}

} // namespace

/* Compound walk. Each packet starts with the common header (RFC 3550 section 6.4.1):
 *
 *  0  V=2 (2 bits) | P (1) | count (5)
 *  1  packet type
 *  2  length: 32-bit words minus one
 *
 * A packet that is not version 2, claims more bytes than remain, or is padded stops the walk; the
 * packets before it have been handled in full. */
rtp_error_t rtcp_impl::handle_incoming_packet(void *args, int rce_flags, uint8_t *buffer, size_t size,
                                              frame::rtp_frame **out)
{
    (void)args;
    (void)rce_flags;
    (void)out;

    if (!buffer || size == 0)
        return RTP_INVALID_VALUE;
    // Taken first: the delay since an SR that its DLSR reports back starts when the SR arrived,
    // before its verification and parsing.
    const clock::hrc::hrc_t arrival = clock::hrc::now();

    LOG_DEBUG_LIMITED("Received an RTCP packet with size: %li", static_cast<long>(size));
    const size_t datagram_size = size;

    uint32_t sender_ssrc = 0;
    // A lone empty RR is exactly 8 bytes and still names its sender, whose silence it must end.
    if (size >= 8) {
        sender_ssrc = read_u32_be(buffer + 4);
    }
    if (srtcp_) {
        rtp_error_t ret = srtcp_->handle_rtcp_decryption(rce_flags_, sender_ssrc, buffer, size);
        if (ret != RTP_OK) {
            LOG_ERROR_LIMITED("Failed at decryption");
            return ret;
        }
        // The SRTCP trailer follows the compound.
        if (rce_flags_ & RCE_SRTP)
            size -= srtcp_trailer_size(rce_flags_);
    }
    // Only a packet that passed verification may move the report interval.
    update_avg_rtcp_size(datagram_size);

    return walk_compound(buffer, size, sender_ssrc, arrival);
}

rtp_error_t rtcp_impl::walk_compound(uint8_t *buffer, size_t size, uint32_t sender_ssrc, clock::hrc::hrc_t arrival)
{
    size_t read_ptr = 0;
    size_t remaining = size;
    int packets = 0;

    while (remaining > 0) {
        ++packets;
        frame::rtcp_header header;
        size_t n = 0;
        rtp_error_t ret = read_packet_header(buffer, read_ptr, remaining, packets, header, n);
        if (ret != RTP_OK) {
            if (is_feedback_type(header.pkt_type) && (rce_flags_ & RCE_NACK))
                feedback_rejected_++;
            return ret;
        }
        size_t packet_end = read_ptr + n - RTCP_HEADER_SIZE;

        {
            std::lock_guard<std::mutex> lock(participants_mutex_);
            ms_since_last_rep_[sender_ssrc] = 0;
        }

        ret = dispatch_packet(buffer, read_ptr, packet_end, header, sender_ssrc, arrival);
        if (ret != RTP_OK) {
            LOG_WARN_LIMITED("Error parsing RTCP packet");
            return ret;
        }

        read_ptr = packet_end;
        remaining -= n;
    }

    if (packets < 2)
        LOG_WARN_LIMITED("Received RTCP packet was not a compound packet!");
    else
        LOG_DEBUG_LIMITED("Received a compound RTCP frame with %i packets and size: %li", packets,
                          static_cast<long>(size));
    return RTP_OK;
}

// Reads the common header at read_ptr and checks it against what remains of the datagram; n is the
// packet's length in bytes.
rtp_error_t rtcp_impl::read_packet_header(const uint8_t *buffer, size_t &read_ptr, size_t remaining, int packet_no,
                                          frame::rtcp_header &header, size_t &n)
{
    if (remaining <= 3) {
        LOG_ERROR_LIMITED("Didn't get enough data for an rtcp header. Packet # %i Got data: %lli", packet_no,
                          static_cast<long long>(remaining));
        return RTP_INVALID_VALUE;
    }

    read_rtcp_header(buffer, read_ptr, header);
    n = rtcp_length_in_bytes(header.length);
    LOG_DEBUG_LIMITED("Handling packet # %i with size %li and remaining packet amount %li", packet_no,
                      static_cast<long>(n), static_cast<long>(remaining));

    if (header.version != 2) {
        LOG_ERROR_LIMITED("Packet # %i has invalid header version %u", packet_no, header.version);
        return RTP_INVALID_VALUE;
    }
    if (remaining < n) {
        LOG_ERROR_LIMITED("Received a partial RTCP packet, not supported!");
        return RTP_NOT_SUPPORTED;
    }
    if (header.padding) {
        LOG_ERROR_LIMITED("Cannot handle padded packets!");
        return RTP_INVALID_VALUE;
    }
    return RTP_OK;
}

rtp_error_t rtcp_impl::dispatch_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end, frame::rtcp_header &header,
                                       uint32_t sender_ssrc, clock::hrc::hrc_t arrival)
{
    switch (header.pkt_type) {
    case frame::RTCP_FT_SR:
        return handle_sender_report_packet(buffer, read_ptr, packet_end, header, arrival);
    case frame::RTCP_FT_RR:
        return handle_receiver_report_packet(buffer, read_ptr, packet_end, header);
    case frame::RTCP_FT_SDES:
        return handle_sdes_packet(buffer, read_ptr, packet_end, header, sender_ssrc);
    case frame::RTCP_FT_BYE:
        return handle_bye_packet(buffer, read_ptr, packet_end, header);
    case frame::RTCP_FT_APP:
        return handle_app_packet(buffer, read_ptr, packet_end, header);
    case frame::RTCP_FT_RTPFB:
    case frame::RTCP_FT_PSFB:
        if (transport_cc_ && is_transport_feedback(header)) {
            // Refused feedback was counted and logged there; the compound's other packets still count.
            transport_cc_->on_feedback(buffer, read_ptr, packet_end, header);
            return RTP_OK;
        }
        if (rce_flags_ & RCE_NACK)
            return handle_feedback_packet(buffer, read_ptr, packet_end, header);
        LOG_ERROR_LIMITED("Invalid packet type (%u)!", header.pkt_type);
        return RTP_INVALID_VALUE;
    default:
        LOG_ERROR_LIMITED("Invalid packet type (%u)!", header.pkt_type);
        return RTP_INVALID_VALUE;
    }
}

// The caller has checked that 4 bytes remain.
void rtcp_impl::read_rtcp_header(const uint8_t *buffer, size_t &read_ptr, frame::rtcp_header &header)
{
    // Example: the bytes 81 c9 00 07 give version 2, no padding, count 1, type 201 (RR) and length
    // 7, which is 32 bytes in all.
    header.version = (buffer[read_ptr] >> 6) & 0x3;
    header.padding = (buffer[read_ptr] >> 5) & 0x1;
    header.count = buffer[read_ptr] & 0x1f;
    header.pkt_type = buffer[read_ptr + 1];
    header.length = read_u16_be(buffer + read_ptr + 2);
    read_ptr += RTCP_HEADER_SIZE;
}

void rtcp_impl::read_ssrc(const uint8_t *buffer, size_t &read_ptr, uint32_t &out)
{
    // Unchecked: the caller must have made sure that 4 bytes are left in the packet.
    out = read_u32_be(buffer + read_ptr);
    read_ptr += SSRC_CSRC_SIZE;
}

size_t rtcp_impl::rtcp_length_in_bytes(uint16_t length)
{
    // Widened before the arithmetic, so the largest field, 65535, gives 262144 instead of wrapping
    // in 16 bits. A field of 0 gives 4, the bare header.
    return (static_cast<size_t>(length) + 1) * 4;
}

/* Report blocks (RFC 3550 section 6.4.1), 24 bytes each:
 *
 *  0 SSRC | 4 fraction (8) + cumulative lost (24) | 8 extended highest seq | 12 jitter | 16 LSR | 20 DLSR
 *
 * Blocks the packet promises but does not hold are skipped with a warning each. */
void rtcp_impl::read_reports(const uint8_t *buffer, size_t &read_ptr, size_t packet_end, uint8_t count,
                             std::vector<frame::rtcp_report_block> &reports)
{
    for (int i = 0; i < count; ++i) {
        if (read_ptr + REPORT_BLOCK_SIZE > packet_end) {
            LOG_WARN_LIMITED("Received rtcp packet is smaller than the indicated number of reports!"
                             "Read: %i/%i, Read ptr: %i, Packet End: %i",
                             i, count, static_cast<int>(read_ptr), static_cast<int>(packet_end));
            continue;
        }

        frame::rtcp_report_block block;
        const uint8_t *p = buffer + read_ptr;
        block.ssrc = read_u32_be(p);
        uint32_t word = read_u32_be(p + 4);
        block.fraction = static_cast<uint8_t>(word >> 24);
        block.lost = static_cast<int32_t>(word & 0xffffff);
        block.last_seq = read_u32_be(p + 8);
        block.jitter = read_u32_be(p + 12);
        block.lsr = read_u32_be(p + 16);
        block.dlsr = read_u32_be(p + 20);
        reports.push_back(block);
        read_ptr += REPORT_BLOCK_SIZE;
    }
}

/* Sender report (RFC 3550 section 6.4.1):
 *
 *  0 header | 4 sender SSRC | 8 NTP msw | 12 NTP lsw | 16 RTP ts | 20 packets | 24 octets | 28 blocks
 *
 * A length too small for the sender SSRC and sender information is refused. */
rtp_error_t rtcp_impl::handle_sender_report_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                                   frame::rtcp_header &header, clock::hrc::hrc_t arrival)
{
    if (read_ptr + SSRC_CSRC_SIZE + SENDER_INFO_SIZE > packet_end) {
        LOG_ERROR_LIMITED("Sender report too short for its sender information: %zu bytes",
                          packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }

    auto *sr = new frame::rtcp_sender_report();
    copy_header(header, sr->header);
    read_ssrc(buffer, read_ptr, sr->ssrc);

    if (!is_participant(sr->ssrc)) {
        LOG_INFO_LIMITED("Got an SR from a previously unknown participant SSRC %lu",
                         static_cast<unsigned long>(sr->ssrc));
        add_participant(sr->ssrc);
    }

    const uint8_t *p = buffer + read_ptr;
    sr->sender_info.ntp_msw = read_u32_be(p);
    sr->sender_info.ntp_lsw = read_u32_be(p + 4);
    sr->sender_info.rtp_ts = read_u32_be(p + 8);
    sr->sender_info.pkt_cnt = read_u32_be(p + 12);
    sr->sender_info.byte_cnt = read_u32_be(p + 16);
    read_ptr += SENDER_INFO_SIZE;

    {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(sr->ssrc);
        if (it != participants_.end()) {
            receiver_statistics &stats = it->second->stats;
            stats.sr_ts = arrival;
            stats.lsr = (sr->sender_info.ntp_msw << 16) | (sr->sender_info.ntp_lsw >> 16);
            stats.have_sender_info = true;
            stats.sender_pkt_cnt = sr->sender_info.pkt_cnt;
            stats.sender_byte_cnt = sr->sender_info.byte_cnt;
        }
    }

    read_reports(buffer, read_ptr, packet_end, header.count, sr->report_blocks);
    note_round_trip(sr->ssrc, sr->report_blocks);
    deliver_sr(sr);
    return RTP_OK;
}

// The round trip to a reporter, from its block on our stream (RFC 3550 section 6.4.1). Blocks on other
// sources say nothing about us; a block without LSR (no SR of ours reached it yet) gives none. An
// impossible LSR/DLSR pair is clamped to 0 and counted, never shown as a negative or huge time.
void rtcp_impl::note_round_trip(uint32_t reporter, const std::vector<frame::rtcp_report_block> &blocks)
{
    const uint32_t own = ssrc_->load();
    // Same format as LSR, the middle 32 bits of NTP time in units of 1/65536 s, so the two can be
    // subtracted. It is read before the lock so that waiting for the mutex does not lengthen the
    // measured time.
    const uint32_t arrival = static_cast<uint32_t>(clock::ntp::now() >> 16);

    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(reporter);
    // The result lives in the reporter's statistics, so without an entry there is nowhere to keep
    // it.
    if (it == participants_.end())
        return;
    receiver_statistics &stats = it->second->stats;
    for (const auto &block : blocks) {
        if (block.ssrc != own || block.lsr == 0)
            continue;
        stats.have_rtt = true;
        // RFC 3550 defines the round trip as arrival - LSR - DLSR. Arrival 0x1a000, LSR 0x10000
        // and DLSR 0x8000 (half a second) leave 0x2000, or 125 ms. If several blocks report on our
        // stream, the last one stands.
        if (!rtcp_stats::round_trip_ms(arrival, block.lsr, block.dlsr, stats.rtt_ms))
            stats.rtt_clamped++;
    }
}

/* Receiver report (RFC 3550 section 6.4.2): 0 header | 4 sender SSRC | 8 blocks. */
rtp_error_t rtcp_impl::handle_receiver_report_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                                     frame::rtcp_header &header)
{
    if (read_ptr + SSRC_CSRC_SIZE > packet_end) {
        LOG_ERROR_LIMITED("Receiver report too short for its sender SSRC: %zu bytes",
                          packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }

    auto *rr = new frame::rtcp_receiver_report();
    copy_header(header, rr->header);
    read_ssrc(buffer, read_ptr, rr->ssrc);

    if (!is_participant(rr->ssrc)) {
        LOG_INFO_LIMITED("Got an RR from a previously unknown participant SSRC %lu",
                         static_cast<unsigned long>(rr->ssrc));
        add_initial_participant(clock_rate_);
        add_participant(rr->ssrc);
    }

    read_reports(buffer, read_ptr, packet_end, header.count, rr->report_blocks);
    note_round_trip(rr->ssrc, rr->report_blocks);
    deliver_rr(rr);
    return RTP_OK;
}

/* Source description (RFC 3550 section 6.5). Chunks are read to the end of the packet, whatever the
 * count says:
 *
 *  0 SSRC | 4 type (1) length (1) data ... | 0 (end of items) | zero padding to the next word
 *
 * Offsets are those of the datagram, where packets start on word boundaries, so rounding read_ptr
 * skips a chunk's padding. An item whose data would run past the packet keeps null data. */
rtp_error_t rtcp_impl::handle_sdes_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                          frame::rtcp_header &header, uint32_t sender_ssrc)
{
    if (!is_participant(sender_ssrc)) {
        LOG_INFO_LIMITED("Got an SDES packet from a previously unknown participant SSRC %lu",
                         static_cast<unsigned long>(sender_ssrc));
        add_participant(sender_ssrc);
    }

    auto *sdes = new frame::rtcp_sdes_packet();
    copy_header(header, sdes->header);

    while (read_ptr + SSRC_CSRC_SIZE <= packet_end) {
        frame::rtcp_sdes_chunk chunk;
        read_ssrc(buffer, read_ptr, chunk.ssrc);

        while (read_ptr + 2 <= packet_end && buffer[read_ptr] != 0) {
            frame::rtcp_sdes_item item;
            item.type = buffer[read_ptr];
            item.length = buffer[read_ptr + 1];
            read_ptr += 2;
            if (read_ptr + item.length <= packet_end) {
                item.data = new uint8_t[item.length ? item.length : 1];
                if (item.length)
                    std::memcpy(item.data, buffer + read_ptr, item.length);
                read_ptr += item.length;
            }
            chunk.items.push_back(item);
        }

        if (read_ptr < packet_end && buffer[read_ptr] == 0)
            read_ptr = (read_ptr & ~static_cast<size_t>(3)) + 4;

        sdes->chunks.push_back(std::move(chunk));
    }

    deliver_sdes(sdes, sender_ssrc);
    return RTP_OK;
}

/* Goodbye (RFC 3550 section 6.6): 0 header | 4 SSRC ... | optional reason (ignored). */
rtp_error_t rtcp_impl::handle_bye_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                         frame::rtcp_header &header)
{
    for (int i = 0; i < header.count && read_ptr + SSRC_CSRC_SIZE <= packet_end; ++i) {
        uint32_t ssrc = 0;
        read_ssrc(buffer, read_ptr, ssrc);

        std::unique_ptr<rtcp_participant> leaving;
        {
            std::lock_guard<std::mutex> lock(participants_mutex_);
            auto it = participants_.find(ssrc);
            if (it == participants_.end()) {
                LOG_WARN_LIMITED("Participant %lu is not part of this group!", static_cast<unsigned long>(ssrc));
                continue;
            }
            LOG_DEBUG_LIMITED("Destroying participant with BYE");
            leaving = std::move(it->second);
            participants_.erase(it);
            ms_since_last_rep_.erase(ssrc);
            keep_departed(ssrc, *leaving, false);
        }
    }

    if (members_ > 0)
        members_--;
    return RTP_OK;
}

/* Application-defined (RFC 3550 section 6.7): 0 header (count = subtype) | 4 SSRC | 8 name | 12 data.
 * A length too small for the SSRC and name is refused, so the data length never goes negative. */
rtp_error_t rtcp_impl::handle_app_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                         frame::rtcp_header &header)
{
    if (read_ptr + SSRC_CSRC_SIZE + APP_NAME_SIZE > packet_end) {
        LOG_ERROR_LIMITED("APP packet too short for its SSRC and name: %zu bytes",
                          packet_end - read_ptr + RTCP_HEADER_SIZE);
        return RTP_INVALID_VALUE;
    }

    auto *app = new frame::rtcp_app_packet();
    copy_header(header, app->header);
    read_ssrc(buffer, read_ptr, app->ssrc);

    if (!is_participant(app->ssrc)) {
        LOG_WARN_LIMITED("Got an APP packet from an unknown participant");
        add_participant(app->ssrc);
    }

    std::memcpy(app->name, buffer + read_ptr, APP_NAME_SIZE);
    read_ptr += APP_NAME_SIZE;

    app->payload_len = packet_end - read_ptr;
    if (app->payload_len) {
        app->payload = new uint8_t[app->payload_len];
        std::memcpy(app->payload, buffer + read_ptr, app->payload_len);
    }

    deliver_app(app);
    return RTP_OK;
}

// ---- delivery: a hook of the kind, else the participant's slot (kind lock, then participants) ----

void rtcp_impl::deliver_sr(frame::rtcp_sender_report *sr)
{
    std::lock_guard<std::mutex> kind_lock(sr_mutex_);
    if (sender_hook_) {
        sender_hook_(sr);
    } else if (sr_hook_f_) {
        sr_hook_f_(std::shared_ptr<frame::rtcp_sender_report>(sr));
    } else if (sr_hook_u_) {
        sr_hook_u_(std::unique_ptr<frame::rtcp_sender_report>(sr));
    } else {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(sr->ssrc);
        if (it == participants_.end()) {
            delete sr;
            return;
        }
        it->second->sr_frame.reset(sr);
    }
}

void rtcp_impl::deliver_rr(frame::rtcp_receiver_report *rr)
{
    std::lock_guard<std::mutex> kind_lock(rr_mutex_);
    if (receiver_hook_) {
        receiver_hook_(rr);
    } else if (rr_hook_f_) {
        rr_hook_f_(std::shared_ptr<frame::rtcp_receiver_report>(rr));
    } else if (rr_hook_u_) {
        rr_hook_u_(std::unique_ptr<frame::rtcp_receiver_report>(rr));
    } else {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(rr->ssrc);
        if (it == participants_.end()) {
            delete rr;
            return;
        }
        it->second->rr_frame.reset(rr);
    }
}

void rtcp_impl::deliver_sdes(frame::rtcp_sdes_packet *sdes, uint32_t ssrc)
{
    std::lock_guard<std::mutex> kind_lock(sdes_mutex_);
    if (sdes_hook_) {
        sdes_hook_(sdes);
    } else if (sdes_hook_f_) {
        sdes_hook_f_(std::shared_ptr<frame::rtcp_sdes_packet>(sdes));
    } else if (sdes_hook_u_) {
        sdes_hook_u_(std::unique_ptr<frame::rtcp_sdes_packet>(sdes));
    } else {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(ssrc);
        if (it == participants_.end()) {
            frame::dealloc_sdes_packet(sdes);
            return;
        }
        it->second->sdes_frame.reset(sdes);
    }
}

void rtcp_impl::deliver_app(frame::rtcp_app_packet *app)
{
    std::lock_guard<std::mutex> kind_lock(app_mutex_);
    if (app_hook_) {
        app_hook_(app);
    } else if (app_hook_f_) {
        app_hook_f_(std::shared_ptr<frame::rtcp_app_packet>(app));
    } else if (app_hook_u_) {
        app_hook_u_(std::unique_ptr<frame::rtcp_app_packet>(app));
    } else {
        std::lock_guard<std::mutex> lock(participants_mutex_);
        auto it = participants_.find(app->ssrc);
        if (it == participants_.end()) {
            frame::dealloc_app_packet(app);
            return;
        }
        it->second->app_frame.reset(app);
    }
}

// ---- hooks ----

namespace {

// Sets one form of a kind's hook and clears the other two, under the kind's lock.
template <typename Set, typename Other1, typename Other2, typename Value>
rtp_error_t install_hook_form(std::mutex &mutex, Set &set, Other1 &other1, Other2 &other2, Value value)
{
    // An empty function or null pointer is refused and the current hook stays; removing hooks is
    // the job of remove_all_hooks.
    if (!value)
        return RTP_INVALID_VALUE;
    // Deliveries hold the same mutex during the hook call, so once an installer returns, the
    // replaced hook is no longer running.
    std::lock_guard<std::mutex> lock(mutex);
    set = std::move(value);
    other1 = nullptr;
    other2 = nullptr;
    return RTP_OK;
}

} // namespace

rtp_error_t rtcp_impl::install_sender_hook(void (*hook)(frame::rtcp_sender_report *))
{
    // The form to set goes first and the two to clear after it. All three must belong to the kind
    // guarded by the mutex; were two left set, deliver_sr would use just the first it tests.
    return install_hook_form(sr_mutex_, sender_hook_, sr_hook_f_, sr_hook_u_, hook);
}

rtp_error_t rtcp_impl::install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)> hook)
{
    // With this form the record is wrapped in a shared_ptr, so the hook may keep or share it
    // beyond the call.
    return install_hook_form(sr_mutex_, sr_hook_f_, sender_hook_, sr_hook_u_, std::move(hook));
}

rtp_error_t rtcp_impl::install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)> hook)
{
    // Here the record is moved into the hook as its sole owner and dies with the unique_ptr.
    return install_hook_form(sr_mutex_, sr_hook_u_, sender_hook_, sr_hook_f_, std::move(hook));
}

rtp_error_t rtcp_impl::install_receiver_hook(void (*hook)(frame::rtcp_receiver_report *))
{
    // The receiver hooks use their own mutex, so changing them does not wait for a sender report
    // being delivered.
    return install_hook_form(rr_mutex_, receiver_hook_, rr_hook_f_, rr_hook_u_, hook);
}

rtp_error_t rtcp_impl::install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)> hook)
{
    return install_hook_form(rr_mutex_, rr_hook_f_, receiver_hook_, rr_hook_u_, std::move(hook));
}

rtp_error_t rtcp_impl::install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)> hook)
{
    return install_hook_form(rr_mutex_, rr_hook_u_, receiver_hook_, rr_hook_f_, std::move(hook));
}

rtp_error_t rtcp_impl::install_sdes_hook(void (*hook)(frame::rtcp_sdes_packet *))
{
    // While an SDES hook is set, new packets bypass the slot, but one already stored there stays
    // until it is fetched or replaced, or its participant goes.
    return install_hook_form(sdes_mutex_, sdes_hook_, sdes_hook_f_, sdes_hook_u_, hook);
}

rtp_error_t rtcp_impl::install_sdes_hook(std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)> hook)
{
    return install_hook_form(sdes_mutex_, sdes_hook_f_, sdes_hook_, sdes_hook_u_, std::move(hook));
}

rtp_error_t rtcp_impl::install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)> hook)
{
    return install_hook_form(sdes_mutex_, sdes_hook_u_, sdes_hook_, sdes_hook_f_, std::move(hook));
}

rtp_error_t rtcp_impl::install_app_hook(void (*hook)(frame::rtcp_app_packet *))
{
    // Concerns received APP packets; the hooks that supply outgoing ones are kept separately,
    // under send_app_mutex_.
    return install_hook_form(app_mutex_, app_hook_, app_hook_f_, app_hook_u_, hook);
}

rtp_error_t rtcp_impl::install_app_hook(std::function<void(std::shared_ptr<frame::rtcp_app_packet>)> hook)
{
    return install_hook_form(app_mutex_, app_hook_f_, app_hook_, app_hook_u_, std::move(hook));
}

rtp_error_t rtcp_impl::install_app_hook(std::function<void(std::unique_ptr<frame::rtcp_app_packet>)> hook)
{
    return install_hook_form(app_mutex_, app_hook_u_, app_hook_, app_hook_f_, std::move(hook));
}

rtp_error_t rtcp_impl::remove_all_hooks()
{
    {
        // The locks are taken one after another and never together, so no lock order arises here.
        // The removal is therefore not a single step: a report of a later kind can still reach its
        // hook while earlier kinds are already cleared. Each block waits for a running delivery of
        // its kind.
        std::lock_guard<std::mutex> lock(sr_mutex_);
        sender_hook_ = nullptr;
        sr_hook_f_ = nullptr;
        sr_hook_u_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(rr_mutex_);
        receiver_hook_ = nullptr;
        rr_hook_f_ = nullptr;
        rr_hook_u_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(sdes_mutex_);
        sdes_hook_ = nullptr;
        sdes_hook_f_ = nullptr;
        sdes_hook_u_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(app_mutex_);
        app_hook_ = nullptr;
        app_hook_f_ = nullptr;
        app_hook_u_ = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(send_app_mutex_);
        // List and flag change under one lock, so that they agree for whoever reads them under it.
        outgoing_app_hooks_.clear();
        hooked_app_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(fb_mutex_);
        fb_hook_ = nullptr;
        fb_hook_f_ = nullptr;
        fb_hook_u_ = nullptr;
    }
    return RTP_OK;
}

// ---- getters: the kind's lock, then the participants' ----

frame::rtcp_sender_report *rtcp_impl::get_sender_packet(uint32_t ssrc)
{
    std::lock_guard<std::mutex> kind_lock(sr_mutex_);
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return nullptr;
    return it->second->sr_frame.release();
}

frame::rtcp_receiver_report *rtcp_impl::get_receiver_packet(uint32_t ssrc)
{
    std::lock_guard<std::mutex> kind_lock(rr_mutex_);
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return nullptr;
    return it->second->rr_frame.release();
}

frame::rtcp_sdes_packet *rtcp_impl::get_sdes_packet(uint32_t ssrc)
{
    std::lock_guard<std::mutex> kind_lock(sdes_mutex_);
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return nullptr;
    return it->second->sdes_frame.release();
}

frame::rtcp_app_packet *rtcp_impl::get_app_packet(uint32_t ssrc)
{
    std::lock_guard<std::mutex> kind_lock(app_mutex_);
    std::lock_guard<std::mutex> lock(participants_mutex_);
    auto it = participants_.find(ssrc);
    if (it == participants_.end())
        return nullptr;
    return it->second->app_frame.release();
}

} // namespace quorix
