#pragma once

// Communication with one peer address (or one local/remote address pair); creates and owns the
// media streams toward it.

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

class session {
public:
    session(std::string cname, std::string addr, std::shared_ptr<socketfactory> sfp);
    session(std::string cname, std::string remote_addr, std::string local_addr, std::shared_ptr<socketfactory> sfp);
    ~session();

    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // With RCE_RECEIVE_ONLY the port is the local port, otherwise the destination port.
    media_stream *create_stream(uint16_t port, rtp_format_t fmt, int rce_flags);
    // Null on failure; the reason is logged and, for argument errors, left in rtp_errno.
    media_stream *create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);

    // RTP_NOT_FOUND for a stream this session does not hold.
    rtp_error_t destroy_stream(media_stream *stream);

    std::string &get_key();

private:
    media_stream *create_stream_unguarded(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags);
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
