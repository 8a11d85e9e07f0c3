// SPDX-License-Identifier: BSD-2-Clause
#ifdef __RTP_CRYPTO__

#include "dtls/keying.hh"

#include "debug.hh"
#include "dtls/demux.hh"
#include "security_counters.hh"
#include "srtp/base.hh"

namespace quorix {

// Runs a stream's DTLS handshake and installs its keys for SRTP and SRTCP. start(), receive() and
// a timer thread each drive endpoint_ under mutex_, as it takes one caller at a time, and then
// call settle_locked(), which turns the endpoint's state into phase_ and outcome_, installs the
// keys and wakes wait(). phase_ goes from idle to running, then to keyed or failed, and a keyed
// stream fails when the peer closes. cancel() ends a running handshake and joins the thread.
std::vector<srtp_profile> dtls_stream_profiles(int rce_flags)
{
    if (rce_flags & RCE_SRTP_AES_GCM)
        return {srtp_profile::aead_aes_128_gcm, srtp_profile::aead_aes_256_gcm};
    return {srtp_profile::aes128_cm_sha1_80};
}

dtls_keying::dtls_keying(dtls_keying_targets targets) : targets_(std::move(targets)) {}

dtls_keying::~dtls_keying()
{
    cancel();
}

void dtls_keying::cancel()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        if (phase_ == phase::running) {
            phase_ = phase::failed;
            outcome_ = RTP_GENERIC_ERROR;
            LOG_INFO("DTLS handshake ended: the stream is going away");
        }
    }
    // Outside the lock: run_timers() needs mutex_ to wake and see stopping_, so joining with it
    // held would deadlock.
    changed_.notify_all();
    if (timers_.joinable())
        timers_.join();
}

rtp_error_t dtls_keying::start(const dtls_config &config)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ != phase::idle)
        return RTP_INITIALIZED;
    if (!targets_.sender || !targets_.srtp || !targets_.srtcp)
        return RTP_NOT_INITIALIZED;
    endpoint_ = std::make_unique<dtls_endpoint>(*targets_.sender, targets_.peer4, targets_.peer6);
    // Set before the endpoint starts, since settle_locked() ignores an idle phase.
    phase_ = phase::running;
    (void)endpoint_->start(config, clock::now());
    settle_locked();
    if (phase_ == phase::failed)
        return outcome_;
    // The new thread blocks on mutex_ until this method returns and releases it.
    timers_ = std::thread([this] { run_timers(); });
    return RTP_OK;
}

rtp_error_t dtls_keying::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (phase_ == phase::idle)
        return RTP_NOT_INITIALIZED;
    // This time-out ends only the wait; the handshake goes on and wait() can be called again.
    if (!changed_.wait_for(lock, timeout, [this] { return phase_ != phase::running; }))
        return RTP_TIMEOUT;
    return outcome_;
}

bool dtls_keying::media_allowed() const
{
    return media_allowed_.load(std::memory_order_acquire);
}

void dtls_keying::receive(const uint8_t *data, size_t size, const sockaddr *from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dtls_records_complete(data, size)) {
        drop("a datagram whose DTLS records do not add up", size);
        return;
    }
    if (phase_ == phase::idle) {
        // The handler is installed just before start(): a peer that started first sends again.
        LOG_DEBUG_LIMITED("DTLS record of %zu bytes before the handshake started, not kept", size);
        return;
    }
    if (phase_ == phase::failed) {
        drop("a DTLS record after the handshake failed", size);
        return;
    }
    // Both are read before settle_locked() changes them: the datagram that completes the handshake
    // is not counted as dropped, and a stranger's, which settle_locked() counts, is not counted
    // twice.
    const bool keyed = phase_ == phase::keyed;
    const uint64_t strangers = strangers_seen_;
    (void)endpoint_->receive(data, size, from, clock::now());
    settle_locked();
    // The endpoint answers what is due (a repeated last flight, a refused renegotiation); nothing
    // after the handshake carries anything this stream uses.
    if (keyed && strangers_seen_ == strangers)
        drop("a DTLS record from the peer after the handshake", size);
}

void dtls_keying::run_timers()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && phase_ == phase::running) {
        const clock::time_point due = endpoint_->next_timer(clock::now());
        // Also returns on a notification or for no reason; before due, the loop just asks
        // next_timer() again.
        changed_.wait_until(lock, due);
        if (stopping_ || phase_ != phase::running)
            break;
        if (clock::now() >= due) {
            (void)endpoint_->on_timer(clock::now());
            settle_locked();
        }
    }
}

void dtls_keying::settle_locked()
{
    const uint64_t strangers = endpoint_->strangers_dropped();
    // strangers is a running total, so only the growth is added: 5 now with 3 seen adds 2.
    if (targets_.counters && strangers > strangers_seen_)
        targets_.counters->dtls_records_dropped.fetch_add(strangers - strangers_seen_, std::memory_order_relaxed);
    strangers_seen_ = strangers;
    if (phase_ == phase::keyed && endpoint_->state() == dtls_state::failed) {
        // The keys stay installed, but media_allowed() turns false: the peer is gone.
        media_allowed_.store(false, std::memory_order_release);
        phase_ = phase::failed;
        outcome_ = endpoint_->error();
        changed_.notify_all();
        return;
    }
    if (phase_ != phase::running)
        return;
    if (endpoint_->state() == dtls_state::failed) {
        phase_ = phase::failed;
        outcome_ = endpoint_->error();
        if (targets_.counters)
            security_counters::count(targets_.counters->dtls_records_dropped);
    } else if (endpoint_->state() == dtls_state::connected) {
        outcome_ = install_keys_locked();
        phase_ = outcome_ == RTP_OK ? phase::keyed : phase::failed;
        // Released after the keys are in: a thread that reads true in media_allowed() also sees
        // the initialised SRTP and SRTCP objects.
        media_allowed_.store(phase_ == phase::keyed, std::memory_order_release);
    } else {
        return;
    }
    changed_.notify_all();
}

// If SRTCP fails after SRTP was initialised, the result is still an error, so settle_locked()
// marks the stream failed and media stays off.
rtp_error_t dtls_keying::install_keys_locked()
{
    srtp_key_pair keys;
    rtp_error_t ret = endpoint_->export_keys(keys);
    if (ret == RTP_OK)
        ret = targets_.srtp->init(SRTP, targets_.rce_flags, keys);
    if (ret == RTP_OK)
        ret = targets_.srtcp->init(SRTCP, targets_.rce_flags, keys);
    if (ret != RTP_OK)
        LOG_ERROR("DTLS-SRTP keys could not be installed (%d)", static_cast<int>(ret));
    // keys cleanses itself here.
    return ret;
}

void dtls_keying::drop(const char *why, size_t size)
{
    if (targets_.counters)
        security_counters::count(targets_.counters->dtls_records_dropped);
    LOG_WARN_LIMITED("Dropped %s (%zu bytes)", why, size);
}

} // namespace quorix

#endif // __RTP_CRYPTO__
