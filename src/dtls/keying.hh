// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// DTLS-SRTP keying of one media stream: runs a dtls_endpoint over the stream's socket, with a
// thread of its own for the retransmission timers while the handshake lasts, and installs the
// exported keys into the stream's SRTP and SRTCP contexts the moment the peer is verified. Until
// then the contexts stay unkeyed, so no media goes out and none is accepted.
//
// receive() runs on a reception thread, start() and wait() on the application's; the endpoint is
// used under one lock.

#include "dtls/endpoint.hh"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace quorix {

class base_srtp;
struct security_counters;

// The profiles a stream can switch to: its tag sizes are fixed when it is created, so the AES-GCM
// flag offers both GCM profiles (128-bit keys first) and no flag counter mode alone.
std::vector<srtp_profile> dtls_stream_profiles(int rce_flags);

struct dtls_keying_targets {
    std::shared_ptr<datagram_sender> sender;
    sockaddr_in peer4{};
    sockaddr_in6 peer6{};
    std::shared_ptr<base_srtp> srtp;
    std::shared_ptr<base_srtp> srtcp;
    int rce_flags = 0;
    std::shared_ptr<security_counters> counters;
};

class dtls_keying {
public:
    using clock = dtls_endpoint::clock;

    explicit dtls_keying(dtls_keying_targets targets);
    // Ends a handshake still running (waiters get RTP_GENERIC_ERROR) and joins the timer thread.
    void cancel();
    ~dtls_keying();
    dtls_keying(const dtls_keying &) = delete;
    dtls_keying &operator=(const dtls_keying &) = delete;

    // Once: the client's first flight goes out, the server waits for a ClientHello.
    rtp_error_t start(const dtls_config &config);
    // RTP_OK once keyed, the failure once failed (or the peer closed it), RTP_TIMEOUT while the handshake still runs
    // after timeout, RTP_NOT_INITIALIZED before start().
    rtp_error_t wait(std::chrono::milliseconds timeout);
    // A datagram whose first byte names a DTLS record; from is its sender (null if unknown).
    void receive(const uint8_t *data, size_t size, const sockaddr *from);
    // Keyed and the peer has not closed the association since.
    bool media_allowed() const;

private:
    enum class phase { idle, running, keyed, failed };

    void run_timers();
    // After every call into the endpoint: keys installed, or the failure taken over.
    void settle_locked();
    rtp_error_t install_keys_locked();
    void drop(const char *why, size_t size);

    dtls_keying_targets targets_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<dtls_endpoint> endpoint_;
    std::thread timers_;
    phase phase_ = phase::idle;
    rtp_error_t outcome_ = RTP_NOT_INITIALIZED;
    bool stopping_ = false;
    std::atomic<bool> media_allowed_{false};
    uint64_t strangers_seen_ = 0;
};

} // namespace quorix
