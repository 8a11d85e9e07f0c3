// SPDX-License-Identifier: BSD-2-Clause
// The session description of a media stream, with its SRTP master key only on request.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "sdp.hh"
#include "srtp/srtp.hh"

#include <cstring>

namespace quorix {
namespace {

constexpr size_t MAX_KEY_AND_SALT = 32 + SRTP_SALT_SIZE;

// RFC 4568 section 6.2, RFC 6188 and RFC 7714 section 14.2: the suites whose keys and tags this
// library's SRTP produces.
const char *crypto_suite(size_t key_size, bool gcm)
{
    if (gcm)
        return key_size == 16 ? "AEAD_AES_128_GCM" : key_size == 32 ? "AEAD_AES_256_GCM" : nullptr;
    switch (key_size) {
    case 16:
        return "AES_CM_128_HMAC_SHA1_80";
    case 24:
        return "AES_192_CM_HMAC_SHA1_80";
    case 32:
        return "AES_256_CM_HMAC_SHA1_80";
    default:
        return nullptr;
    }
}

// Does not stay behind in freed stack memory; the compiler may not drop the stores.
void wipe(uint8_t *p, size_t n)
{
    volatile uint8_t *v = p;
    while (n--)
        *v++ = 0;
}

} // namespace

rtp_error_t media_stream::impl::write_sdp(std::string &sdp, sdp_keys keys) const
{
    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    bool receive_only = (rce_flags_ & RCE_RECEIVE_ONLY) != 0;
    sdp::description d;
    d.format = fmt_;
    d.payload_type = rtp_->get_dynamic_payload();
    d.clock_rate = rtp_->get_clock_rate();
    d.address = receive_only ? local_address_ : remote_address_;
    d.port = receive_only ? src_port_ : dst_port_;
    d.origin = local_address_;
    d.session_id = ssrc_->load();
    d.rtcp = (rce_flags_ & RCE_RTCP) != 0;
    d.rtcp_mux = (rce_flags_ & RCE_RTCP_MUX) != 0;
    d.srtp = (rce_flags_ & RCE_SRTP) != 0;
    d.feedback = (rce_flags_ & RCE_NACK) != 0;
    d.transport_fb = transport_feedback_sdp();
    d.rtx_payload_type = rtx_->get_payload_type();
    d.extmap = hdrext::extmap_sdp(rtp_->extensions());
    if (keys == sdp_keys::omit)
        return sdp::write(d, sdp);

    // An a=crypto line promises RFC 3711's SRTP: 160-bit authentication keys and an 80-bit tag on
    // every packet; or RFC 7714's AES-GCM, whose tags need no key of their own. Other configurations
    // of this library cannot be described by one.
    const bool gcm = (rce_flags_ & RCE_SRTP_AES_GCM) != 0;
    const int standard =
        RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | (gcm ? 0 : RCE_SRTP_AUTH_KEY_160);
    std::shared_ptr<srtp_ctx> ctx = srtp_ && srtp_->is_keyed() ? srtp_->get_local_ctx() : nullptr;
    const char *suite = ctx ? crypto_suite(ctx->n_e, gcm) : nullptr;
    if ((rce_flags_ & standard) != standard || (rce_flags_ & RCE_SRTP_NULL_CIPHER) || !suite) {
        LOG_ERROR("Invalid argument keys: an a=crypto line needs application-given SRTP keys and RCE_SRTP | "
                  "RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160 without a null cipher, "
                  "or RCE_SRTP_AES_GCM");
        return RTP_NOT_SUPPORTED;
    }
    uint8_t key_and_salt[MAX_KEY_AND_SALT];
    std::memcpy(key_and_salt, ctx->master_key, ctx->n_e);
    const size_t salt_size = base_srtp::get_salt_size(rce_flags_);
    std::memcpy(key_and_salt + ctx->n_e, ctx->master_salt, salt_size);
    d.key_and_salt = key_and_salt;
    d.key_and_salt_len = ctx->n_e + salt_size;
    d.crypto_suite = suite;
    rtp_error_t ret = sdp::write(d, sdp);
    wipe(key_and_salt, sizeof(key_and_salt));
    return ret;
}

} // namespace quorix
