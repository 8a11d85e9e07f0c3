// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// The session: streams toward one peer.

#include <quorix/util.hh>

#include <cstdint>
#include <memory>
#include <string>

namespace quorix {

class media_stream;

/// Communication with one peer address (or one local/remote address pair). Creates and owns the
/// media streams toward it; obtained from context::create_session. Streams may be created and
/// destroyed from several threads at once.
class session {
public:
    /// Destroys every stream the session still holds.
    ~session();

    session(const session &) = delete;
    session &operator=(const session &) = delete;

    /// A stream with one port: the local port with ::RCE_RECEIVE_ONLY, otherwise the destination
    /// port (with ::RCE_SEND_ONLY; without it a warning is logged). See the four-argument form.
    media_stream *create_stream(uint16_t port, rtp_format_t fmt, int rce_flags);
    /// A started stream from local port src_port to the peer's dst_port with payload format fmt and
    /// ::RTP_CTX_ENABLE_FLAGS rce_flags (fixed for its lifetime). Streams on the same local port share
    /// one socket and its reception threads. Host names among the session's addresses are resolved
    /// here (see context::create_session). Null on failure: the reason is logged and left in
    /// ::rtp_errno: ::RTP_NOT_SUPPORTED for contradictory flags (::RCE_SEND_ONLY with ::RCE_RECEIVE_ONLY,
    /// ::RCE_SRTP_KMNGMNT_ZRTP with ::RCE_SRTP_KMNGMNT_USER, both key sizes) and an unknown format,
    /// ::RTP_INVALID_VALUE for a missing address or port (a stream that sends, anything but
    /// ::RCE_RECEIVE_ONLY, needs a dst_port other than 0) or a host name that does not resolve. The
    /// session owns the stream; release it with destroy_stream().
    media_stream *create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);

    /// Stops and deletes a stream: its last RTCP report (with BYE) goes out, its threads end and its
    /// ports are released. ::RTP_INVALID_VALUE for null, ::RTP_NOT_FOUND for a stream this session
    /// does not hold; each logs one line.
    rtp_error_t destroy_stream(media_stream *stream);

    /// The remote address the session was created for.
    std::string &get_key();

private:
    // Created by the context alone.
    class impl;
    friend struct session_access;
    explicit session(std::unique_ptr<impl> s);

    std::unique_ptr<impl> impl_;
};

} // namespace quorix
