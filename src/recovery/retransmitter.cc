// SPDX-License-Identifier: BSD-2-Clause
#include "recovery/retransmitter.hh"

#include "recovery/clock_ms.hh"

#include <algorithm>

namespace quorix {

// Stores outgoing datagrams and sends them again when a NACK names them. Each packet stored earns
// a token and each one sent again spends one; the count starts at zero, so after three stored
// packets at most three can go out again. One mutex covers the history, the tokens and the repeat
// window.
retransmitter::retransmitter(size_t packets, int64_t max_age_ms, size_t slot_bytes, send_fn send)
    : history_(packets, max_age_ms, slot_bytes), send_(std::move(send))
{
}

rtp_error_t retransmitter::capture_handler(void *arg, buf_vec &packet)
{
    static_cast<retransmitter *>(arg)->capture(packet, coarse_steady_ms());
    // Keeping is best effort: a datagram that could not be kept is still sent.
    return RTP_OK;
}

void retransmitter::capture(const buf_vec &packet, int64_t now_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (history_.store(packet, now_ms) && tokens_ < RETRANSMIT_BURST)
        ++tokens_;
}

void retransmitter::answer_nack(const uint16_t *seqs, size_t count, int64_t now_ms)
{
    // Held across the sends, because each view points into the history, where a capture could
    // overwrite it. send_ must therefore not call back into a method that takes this lock.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
        const packet_view packet = history_.find(seqs[i], now_ms);
        // Sent (or sent again) less than a round trip ago: the answer may still be on its way.
        if (packet && packet.resent_ms > now_ms - repeat_window_ms_) {
            ++repeats_ignored_;
            continue;
        }
        // A failed send costs no token and leaves the resent time alone, so the next NACK can try
        // again at once.
        if (!packet || tokens_ == 0 || send_again(packet) != RTP_OK) {
            ++refused_;
            continue;
        }
        history_.note_resent(seqs[i], now_ms);
        --tokens_;
        ++retransmitted_;
    }
}

void retransmitter::set_round_trip_ms(int64_t rtt_ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A round trip of 4 gives 10, 80 gives 80, and -1 gives 20.
    repeat_window_ms_ = rtt_ms < 0 ? DEFAULT_REPEAT_WINDOW_MS : std::max(MIN_REPEAT_WINDOW_MS, rtt_ms);
}

rtp_error_t retransmitter::send_again(const packet_view &packet)
{
    return send_(packet.data, packet.size);
}

rtp_error_t retransmitter::set_history_packets(size_t packets)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // On failure the old history stays in use; a changed size empties it.
    return history_.resize(packets) ? RTP_OK : RTP_MEMORY_ERROR;
}

void retransmitter::set_history_ms(int64_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    history_.set_max_age_ms(ms);
}

size_t retransmitter::history_packets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.capacity();
}

int64_t retransmitter::history_ms() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return history_.max_age_ms();
}

} // namespace quorix
