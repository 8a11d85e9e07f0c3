// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// DTLS-SRTP options shared by the interop helpers: --dtls active|passive names this side's role,
// --dtls-peer the peer certificate's fingerprint ("sha-256 AB:..."). A DTLS stream sends and
// receives on one port, so it is created with both a local and a remote port.

#include <quorix/media_stream.hh>
#include <quorix/util.hh>

#include <chrono>
#include <cstdio>
#include <string>

namespace qx_interop {

struct dtls_options {
    std::string role; // empty: no DTLS
    std::string peer_fingerprint;

    bool on() const { return !role.empty(); }
    // Takes --dtls and --dtls-peer; false for any other option.
    bool take(const std::string &option, const std::string &value)
    {
        if (option == "--dtls")
            role = value;
        else if (option == "--dtls-peer")
            peer_fingerprint = value;
        else
            return false;
        return true;
    }
    // The stream flags: keyed by DTLS-SRTP, and neither send- nor receive-only.
    int flags(int rce) const
    {
        return on() ? (rce & ~(RCE_SEND_ONLY | RCE_RECEIVE_ONLY)) | RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS : rce;
    }
    // Names the peer and starts the handshake; finish() waits for it.
    bool start(quorix::media_stream *stream, const char *who)
    {
        if (role != "active" && role != "passive") {
            std::fprintf(stderr, "%s: --dtls is active or passive\n", who);
            return false;
        }
        const quorix::dtls_setup setup = role == "active" ? quorix::dtls_setup::active : quorix::dtls_setup::passive;
        rtp_error_t r = stream->set_dtls_peer(peer_fingerprint, setup);
        if (r == RTP_OK)
            r = stream->start_dtls_async();
        if (r != RTP_OK)
            std::fprintf(stderr, "%s: DTLS start failed: %s\n", who, quorix::error_string(r));
        started_ = std::chrono::steady_clock::now();
        return r == RTP_OK;
    }
    bool finish(quorix::media_stream *stream, const char *who)
    {
        const rtp_error_t r = stream->wait_dtls(15000);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
        std::fprintf(stderr, "%s: DTLS handshake: %s after %.1f ms\n", who, quorix::error_string(r), ms);
        return r == RTP_OK;
    }

private:
    std::chrono::steady_clock::time_point started_;
};

} // namespace qx_interop
