// SPDX-License-Identifier: BSD-2-Clause
// The ZRTP branch of a media stream: the exchange at creation and the SRTP keys it yields.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "reception_flow.hh"
#include "rtp.hh"
#include "security_counters.hh"
#include "socket.hh"
#include "srtp/srtcp.hh"
#include "srtp/srtp.hh"
#include "zrtp.hh"

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace quorix {

namespace {

constexpr auto ENGINE_POLL_INTERVAL = std::chrono::milliseconds(10);
constexpr long ENGINE_WAIT_SECONDS = 10;

// Polls every 10 ms until `ready`, giving up once more than 10 whole seconds have passed or the
// engine's owner is going away.
bool wait_for_engine(zrtp &engine, const std::function<bool()> &ready)
{
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        if (engine.is_cancelled())
            return false;
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() > ENGINE_WAIT_SECONDS)
            return false;
        std::this_thread::sleep_for(ENGINE_POLL_INTERVAL);
    }
    return true;
}

} // namespace

bool media_stream::impl::uses_zrtp() const
{
    return (rce_flags_ & (RCE_ZRTP_DIFFIE_HELLMAN_MODE | RCE_ZRTP_MULTISTREAM_MODE | RCE_SRTP_KMNGMNT_ZRTP)) && zrtp_;
}

rtp_error_t media_stream::impl::install_zrtp_handler()
{
    // The engine tells the streams apart by their socket and takes messages only from the peer of
    // the exchange it runs; every message it refuses counts as dropped for this stream.
    zrtp *engine = zrtp_.get();
    socket *stream_socket = socket_.get();
    reception_flow *flow = reception_flow_.get();
    std::shared_ptr<security_counters> counters = security_;
    return reception_flow_->install_handler(
        HANDLER_ZRTP, remote_ssrc_,
        [engine, stream_socket, flow, counters](void *, int, uint8_t *ptr, size_t size, frame::rtp_frame **) {
            rtp_error_t ret = engine->receive(stream_socket, flow->datagram_source(), ptr, size);
            if (ret != RTP_OK && ret != RTP_PKT_NOT_HANDLED && counters)
                security_counters::count(counters->zrtp_messages_dropped);
            return ret;
        },
        nullptr);
}

rtp_error_t media_stream::impl::wait_for_diffie_hellman()
{
    LOG_DEBUG("Sleeping non-DH performing stream until DH has finished");
    if (!wait_for_engine(*zrtp_, [this] { return zrtp_->has_dh_finished(); })) {
        LOG_ERROR("Giving up on DH after 10 seconds");
        return RTP_TIMEOUT;
    }
    if (!wait_for_engine(*zrtp_, [this] { return !zrtp_->is_zrtp_busy(); })) {
        LOG_ERROR("Giving up on MSM after 10 seconds");
        return RTP_TIMEOUT;
    }
    return RTP_OK;
}

// The exchange itself; the receive handlers for media follow once the keys are in.
rtp_error_t media_stream::impl::start_zrtp()
{
    if (!zrtp_) {
        LOG_ERROR("ZRTP not found, stream %i", static_cast<int>(ssrc_->load()));
        return RTP_GENERIC_ERROR;
    }
    const bool perform_dh = !(rce_flags_ & RCE_ZRTP_MULTISTREAM_MODE);
    if (!perform_dh) {
        rtp_error_t ret = wait_for_diffie_hellman();
        if (ret != RTP_OK)
            return ret;
    }

    // One exchange at a time per session, and the keys are read before the next one starts.
    std::unique_lock<std::mutex> exchange = zrtp_->lock_exchange();
    zrtp_->set_zrtp_busy(true);
    rtp_error_t ret = zrtp_->init(rtp_->get_ssrc(), socket_, remote_sockaddr_, remote_sockaddr_ip6_, perform_dh, ipv6_);
    if (ret != RTP_OK) {
        LOG_WARN("Failed to initialize ZRTP for media stream!");
    } else if ((ret = install_zrtp_keys()) == RTP_OK) {
        zrtp_->dh_has_finished();
    }
    zrtp_->set_zrtp_busy(false);
    return ret;
}

rtp_error_t media_stream::impl::install_zrtp_keys()
{
    rtp_error_t ret = init_srtp_with_zrtp(rce_flags_, SRTP, srtp_, zrtp_);
    if (ret == RTP_OK)
        ret = init_srtp_with_zrtp(rce_flags_, SRTCP, srtcp_, zrtp_);
    return ret;
}

rtp_error_t media_stream::impl::init_srtp_with_zrtp(int rce_flags, int type, const std::shared_ptr<base_srtp> &ctx,
                                                    const std::shared_ptr<zrtp> &zrtp)
{
    constexpr uint32_t SALT_BITS = 112;
    // ZRTP key management always asks for 128-bit keys; the buffers hold the largest key size.
    uint8_t local_key[32], remote_key[32], local_salt[14], remote_salt[14];
    uint32_t key_size = ctx ? ctx->get_key_size(rce_flags) : 0;
    rtp_error_t ret = RTP_INVALID_VALUE;
    if (ctx && zrtp && key_size <= sizeof(local_key))
        ret = zrtp->get_srtp_keys(local_key, key_size * 8, remote_key, key_size * 8, local_salt, SALT_BITS, remote_salt,
                                  SALT_BITS);
    if (ret != RTP_OK)
        LOG_WARN("Failed to initialize SRTP for media stream!");
    else
        ret = ctx->init(type, rce_flags, local_key, remote_key, local_salt, remote_salt);

    for (uint8_t *secret : {local_key, remote_key})
        explicit_bzero(secret, sizeof(local_key));
    for (uint8_t *secret : {local_salt, remote_salt})
        explicit_bzero(secret, sizeof(local_salt));
    return ret;
}

} // namespace quorix
