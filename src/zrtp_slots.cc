// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp.hh"

#include "datagram_sender.hh"
#include "debug.hh"
#include "zrtp/receiver.hh"

#include <cstring>

namespace quorix {

using namespace zrtp_msg;

namespace {

struct slot_kind {
    uint64_t type;
    const char *duplicate_log; // null: duplicates are dropped silently
};

const slot_kind SLOT_KINDS[8] = {
    {ZRTP_FT_HELLO, nullptr},
    {ZRTP_FT_HELLO_ACK, nullptr},
    {ZRTP_FT_COMMIT, "Already got Commit, discarding new one"},
    {ZRTP_FT_DH_PART1, "Already got DHPart1, discarding new one"},
    {ZRTP_FT_DH_PART2, "Already got DHPart2, discarding new one"},
    {ZRTP_FT_CONFIRM1, "Already got Confirm1, discarding new one"},
    {ZRTP_FT_CONFIRM2, "Already got Confirm2, discarding new one"},
    {ZRTP_FT_CONF2_ACK, "Already got Conf2ACK, discarding new one"},
};

} // namespace

int zrtp::slot_index(uint64_t type)
{
    for (int i = 0; i < 8; ++i)
        if (SLOT_KINDS[i].type == type)
            return i;
    return -1;
}

bool zrtp::slot_held(uint64_t type)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    return i >= 0 && slots_[i].len != 0;
}

bool zrtp::holds_message(uint64_t type)
{
    return slot_held(type);
}

size_t zrtp::copy_slot(uint64_t type, uint8_t *out)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    if (i < 0)
        return 0;
    std::memcpy(out, slots_[i].data, slots_[i].len);
    return slots_[i].len;
}

void zrtp::clear_slot(uint64_t type)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    if (i >= 0)
        slots_[i].len = 0;
}

bool zrtp::wait_pass(std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(slots_mtx_);
    return !slots_cv_.wait_until(lock, until, [this] { return cancelled_.load(); });
}

void zrtp::record_finished_responder(const uint8_t *confirm2, const uint8_t *conf2ack)
{
    finished_responder done;
    done.stream = local_sender_.get();
    done.sender = local_sender_;
    done.addr = remote_addr_;
    done.addr6 = remote_ip6_addr_;
    std::memcpy(done.confirm2, confirm2, sizeof(done.confirm2));
    std::memcpy(done.conf2ack, conf2ack, sizeof(done.conf2ack));

    std::lock_guard<std::mutex> lock(slots_mtx_);
    for (finished_responder &entry : finished_) {
        if (entry.stream == done.stream) {
            entry = done;
            return;
        }
    }
    finished_.push_back(done);
}

// The initiator retransmits Confirm2 until it sees our Conf2ACK; if that was lost after we
// finished, answer the identical retransmission again.
bool zrtp::answer_finished_confirm2(const void *stream, const uint8_t *packet, size_t size)
{
    if (size != ZRTP_CONFIRM_SIZE || read_u64_le(packet + 16) != ZRTP_FT_CONFIRM2)
        return false;

    finished_responder answer;
    {
        std::lock_guard<std::mutex> lock(slots_mtx_);
        const finished_responder *match = nullptr;
        for (const finished_responder &entry : finished_)
            if (entry.stream == stream && std::memcmp(entry.confirm2, packet, size) == 0)
                match = &entry;
        if (!match)
            return false;
        answer = *match;
    }
    std::shared_ptr<datagram_sender> sender = answer.sender.lock();
    if (sender) {
        (void)sender->sendto(answer.addr, answer.addr6, answer.conf2ack, sizeof(answer.conf2ack), 0);
        LOG_DEBUG("ConfACK sent");
    }
    return true;
}

rtp_error_t zrtp::packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)rce_flags;
    (void)out;
    zrtp_packet_check check = check_zrtp_packet(read_ptr, size);
    if (check.kind != zrtp_packet_kind::kept)
        return check.result;

    if (answer_finished_confirm2(arg, read_ptr, size))
        return RTP_OK;

    int i = slot_index(check.type);
    std::lock_guard<std::mutex> lock(slots_mtx_);
    // Only the stream running the exchange feeds it; late messages of other streams are dropped.
    if (i < 0 || arg != run_stream_)
        return RTP_OK;
    received_slot &slot = slots_[i];
    if (slot.len) {
        if (SLOT_KINDS[i].duplicate_log)
            LOG_DEBUG("%s", SLOT_KINDS[i].duplicate_log);
        return RTP_OK;
    }
    std::memcpy(slot.data, read_ptr, size);
    slot.len = size;
    slots_cv_.notify_all();
    return RTP_OK;
}

} // namespace quorix
