// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The session behind the public class: its streams, their creation and the ZRTP engine they share.

#include <quorix/session.hh>

#include "media_stream_impl.hh"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorix {

class socketfactory;
class dtls_identity;
class zrtp;

class session::impl {
public:
    impl(std::string cname, std::string addr, std::shared_ptr<socketfactory> sfp);
    impl(std::string cname, std::string remote_addr, std::string local_addr, std::shared_ptr<socketfactory> sfp);
    // Waits for the creations still running, then destroys every stream the session still holds.
    ~impl();

    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    media_stream *create_stream(uint16_t port, rtp_format_t fmt, int rce_flags);
    media_stream *create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);
    rtp_error_t destroy_stream(media_stream *stream);
    std::string &get_key();
    // The context's DTLS certificate, for the session's DTLS-SRTP streams.
    void set_dtls_identity(std::shared_ptr<dtls_identity> identity) { dtls_identity_ = std::move(identity); }

private:
    media_stream *create_stream_unguarded(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);
    // The steps of create_stream_unguarded; the rtp_error_t ones log their own refusals.
    void copy_stream_addresses(int rce_flags, std::string &remote_address, std::string &local_address);
    rtp_error_t check_stream_endpoints(int rce_flags, const std::string &remote_address,
                                       const std::string &local_address, uint16_t src_port, uint16_t dst_port);
    rtp_error_t set_up_stream(stream_access::impl &stream, int rce_flags, const std::string &remote_address,
                              uint16_t src_port, uint16_t dst_port);
    rtp_error_t register_stream(media_stream *stream);
    // The RCE_SRTP branch of create_stream: the stream's set-up by its key-management flags.
    rtp_error_t init_srtp_stream(stream_access::impl &stream, int rce_flags);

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
    std::shared_ptr<dtls_identity> dtls_identity_;
};

// The session's inside, for the context that creates sessions.
struct session_access {
    using impl = session::impl;
    static session *wrap(std::unique_ptr<impl> s) { return new session(std::move(s)); }
};

} // namespace quorix
