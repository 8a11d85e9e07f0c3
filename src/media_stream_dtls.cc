// SPDX-License-Identifier: BSD-2-Clause
// The DTLS-SRTP branch of a media stream: the stream runs from its creation with unkeyed SRTP
// contexts, so it sends no media and drops what it receives, until a handshake with the peer of
// the given fingerprint has installed the exported keys. The handshake shares the RTP port; the
// RTCP port (without RCE_RTCP_MUX) needs none, as SRTCP is keyed from the same export.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "dtls/identity.hh"
#include "reception_flow.hh"
#include "sdp.hh"
#include "socket.hh"

#include <algorithm>

#ifdef __RTP_CRYPTO__
#include "dtls/keying.hh"
#include "srtp/srtcp.hh"
#include "srtp/srtp.hh"
#endif

namespace quorix {

namespace {

constexpr std::chrono::milliseconds ASYNC_HANDSHAKE_TIMEOUT{10000};
// Longer waits are cut to this, so a deadline never overflows the clock.
constexpr size_t LONGEST_WAIT_MS = size_t{24} * 3600 * 1000;
// The handshake fails by itself at its time-out; the wait gives it this much longer to say so.
constexpr std::chrono::milliseconds OUTCOME_GRACE{1000};

} // namespace

struct media_stream::impl::dtls_side {
    std::shared_ptr<dtls_identity> identity;
    std::string peer_fingerprint;
    dtls_setup role = dtls_setup::active;
    bool peer_set = false;
#ifdef __RTP_CRYPTO__
    // Shared with the calls waiting for it, which may outlive the stream: its end wakes them.
    std::shared_ptr<dtls_keying> keying;
    ~dtls_side()
    {
        if (keying)
            keying->cancel();
    }
#endif
};

void media_stream::impl::set_dtls_identity(std::shared_ptr<dtls_identity> identity)
{
    dtls_ = std::make_shared<dtls_side>();
    dtls_->identity = std::move(identity);
}

rtp_error_t media_stream::impl::set_dtls_peer(const std::string &fingerprint, dtls_setup role)
{
    if (!(rce_flags_ & RCE_SRTP_KMNGMNT_DTLS) || !dtls_)
        return RTP_NOT_SUPPORTED;
#ifdef __RTP_CRYPTO__
    if (dtls_->keying)
        return RTP_INITIALIZED;
    uint8_t digest[DTLS_FINGERPRINT_SIZE];
    if (!parse_fingerprint(fingerprint, digest)) {
        LOG_ERROR("Invalid argument fingerprint: a DTLS peer is named by \"sha-256\" and 32 hex pairs");
        return RTP_INVALID_VALUE;
    }
    dtls_->peer_fingerprint = fingerprint;
    dtls_->role = role;
    dtls_->peer_set = true;
    return RTP_OK;
#else
    (void)fingerprint;
    (void)role;
    return RTP_NOT_SUPPORTED;
#endif
}

rtp_error_t media_stream::impl::start_dtls(size_t timeout_ms)
{
    rtp_error_t ret = begin_dtls(timeout_ms);
#ifdef __RTP_CRYPTO__
    if (ret != RTP_OK)
        return ret;
    // Nothing of the stream is touched from here on: it may be destroyed while this waits.
    std::shared_ptr<dtls_keying> keying = dtls_->keying;
    return keying->wait(std::chrono::milliseconds(timeout_ms) + OUTCOME_GRACE);
#else
    return ret;
#endif
}

rtp_error_t media_stream::impl::start_dtls_async()
{
    return begin_dtls(static_cast<size_t>(ASYNC_HANDSHAKE_TIMEOUT.count()));
}

rtp_error_t media_stream::impl::wait_dtls(size_t timeout_ms)
{
#ifdef __RTP_CRYPTO__
    if (!dtls_ || !dtls_->keying)
        return (rce_flags_ & RCE_SRTP_KMNGMNT_DTLS) ? RTP_NOT_INITIALIZED : RTP_NOT_SUPPORTED;
    std::shared_ptr<dtls_keying> keying = dtls_->keying;
    return keying->wait(std::chrono::milliseconds(std::min(timeout_ms, LONGEST_WAIT_MS)));
#else
    (void)timeout_ms;
    return RTP_NOT_SUPPORTED;
#endif
}

rtp_error_t media_stream::impl::begin_dtls(size_t timeout_ms)
{
#ifdef __RTP_CRYPTO__
    if (!(rce_flags_ & RCE_SRTP_KMNGMNT_DTLS) || !dtls_)
        return RTP_NOT_SUPPORTED;
    if (dtls_->keying)
        return RTP_INITIALIZED;
    if (!dtls_->peer_set) {
        LOG_ERROR("set_dtls_peer names the peer before the handshake");
        return RTP_NOT_READY;
    }
    if (!initialized_ || !reception_flow_ || !srtp_ || !srtcp_)
        return RTP_NOT_INITIALIZED;
    if (timeout_ms == 0 || timeout_ms > LONGEST_WAIT_MS || remote_address_.empty() || dst_port_ == 0 ||
        src_port_ == 0) {
        LOG_ERROR("DTLS-SRTP needs a time-out, the peer's address and port, and a local port");
        return RTP_INVALID_VALUE;
    }
    dtls_config config;
    config.role = dtls_->role == dtls_setup::active ? dtls_role::client : dtls_role::server;
    config.certificate = dtls_->identity ? dtls_->identity->certificate() : nullptr;
    config.peer_fingerprint = dtls_->peer_fingerprint;
    config.profiles = dtls_stream_profiles(rce_flags_);
    config.timeout = std::chrono::milliseconds(timeout_ms);
    if (!config.certificate)
        return RTP_GENERIC_ERROR;

    dtls_keying_targets targets;
    targets.sender = socket_;
    targets.peer4 = remote_sockaddr_;
    targets.peer6 = remote_sockaddr_ip6_;
    targets.srtp = srtp_;
    targets.srtcp = srtcp_;
    targets.rce_flags = rce_flags_;
    targets.counters = security_;
    dtls_->keying = std::make_shared<dtls_keying>(std::move(targets));
    rtp_error_t ret = install_dtls_handler();
    if (ret == RTP_OK)
        ret = dtls_->keying->start(config);
    return ret;
#else
    (void)timeout_ms;
    return RTP_NOT_SUPPORTED;
#endif
}

bool media_stream::impl::dtls_media_allowed() const
{
    if (!(rce_flags_ & RCE_SRTP_KMNGMNT_DTLS))
        return true;
#ifdef __RTP_CRYPTO__
    return dtls_ && dtls_->keying && dtls_->keying->media_allowed();
#else
    return false;
#endif
}

void media_stream::impl::describe_dtls(sdp::description &d) const
{
    if (!(rce_flags_ & RCE_SRTP_KMNGMNT_DTLS) || !dtls_ || !dtls_->identity)
        return;
    d.dtls_fingerprint = dtls_->identity->fingerprint();
    if (dtls_->peer_set)
        d.dtls_setup = dtls_->role == dtls_setup::active ? "active" : "passive";
}

rtp_error_t media_stream::impl::install_dtls_handler()
{
#ifdef __RTP_CRYPTO__
    // The flow removes the handler, under the lock it runs it with, before the stream frees dtls_.
    dtls_keying *keying = dtls_->keying.get();
    reception_flow *flow = reception_flow_.get();
    return reception_flow_->install_handler(
        HANDLER_DTLS, remote_ssrc_,
        [keying, flow](void *, int, uint8_t *ptr, size_t size, frame::rtp_frame **) {
            keying->receive(ptr, size, flow->datagram_source());
            return RTP_OK;
        },
        nullptr);
#else
    return RTP_NOT_SUPPORTED;
#endif
}

} // namespace quorix
