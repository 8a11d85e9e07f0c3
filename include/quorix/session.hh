// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// The session: streams toward one peer.

#include <quorix/util.hh>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorix {

class media_stream;
class socketfactory;
class zrtp;

/// Communication with one peer address (or one local/remote address pair). Creates and owns the
/// media streams toward it; obtained from context::create_session. Streams may be created and
/// destroyed from several threads at once.
class session {
public:
    /// Used by context::create_session; applications do not construct sessions themselves.
    session(std::string cname, std::string addr, std::shared_ptr<socketfactory> sfp);
    /// Used by context::create_session with a local and a remote address.
    session(std::string cname, std::string remote_addr, std::string local_addr, std::shared_ptr<socketfactory> sfp);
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
    media_stream *create_stream_unguarded(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);
    // The steps of create_stream_unguarded; the rtp_error_t ones log their own refusals.
    void copy_stream_addresses(int rce_flags, std::string &remote_address, std::string &local_address);
    rtp_error_t check_stream_endpoints(int rce_flags, const std::string &remote_address,
                                       const std::string &local_address, uint16_t src_port, uint16_t dst_port);
    rtp_error_t set_up_stream(media_stream *stream, int rce_flags, const std::string &remote_address, uint16_t src_port,
                              uint16_t dst_port);
    rtp_error_t register_stream(media_stream *stream);
    // The RCE_SRTP branch of create_stream: the stream's set-up by its key-management flags.
    rtp_error_t init_srtp_stream(media_stream *stream, int rce_flags);

    std::shared_ptr<zrtp> zrtp_;
    // create_stream calls still running, which the destructor waits for: a ZRTP exchange may
    // keep one inside the session for seconds.
    int creating_ = 0;
    bool closing_ = false;
    std::condition_variable creating_cv_;
    std::string generic_address_;
    std::string remote_address_;
    std::string local_address_;
    std::unordered_map<uint32_t, media_stream *> streams_;
    std::mutex session_mtx_;
    std::string cname_;
    std::shared_ptr<socketfactory> sf_;
};

} // namespace quorix
