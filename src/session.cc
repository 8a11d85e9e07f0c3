#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include "debug.hh"
#include "socket.hh"
#include "socketfactory.hh"

#include <new>
#include <vector>

namespace quorix {

namespace {

// SRTP streams need the SRTP/ZRTP stack, which this library does not carry yet; the crypto
// build refuses them the same way as a build without it.
bool srtp_available()
{
    return false;
}

// An address that does not parse, or whose family differs from the sockets the factory makes,
// would silently become 0.0.0.0 in the socket address.
bool address_usable(const std::string &address, bool factory_ipv6)
{
    if (address.empty())
        return true;
    int family = socket::check_family(address);
    if (family < 0)
        return false;
    if ((family == 2) != factory_ipv6) {
        LOG_ERROR("Address %s does not match the address family of the local interface", address.c_str());
        return false;
    }
    return true;
}

} // namespace

session::session(std::string cname, std::string addr, std::shared_ptr<socketfactory> sfp)
    : generic_address_(std::move(addr)), cname_(std::move(cname)), sf_(std::move(sfp))
{
    if (sf_)
        sf_->set_local_interface(generic_address_);
}

session::session(std::string cname, std::string remote_addr, std::string local_addr, std::shared_ptr<socketfactory> sfp)
    : remote_address_(std::move(remote_addr)), local_address_(std::move(local_addr)), cname_(std::move(cname)),
      sf_(std::move(sfp))
{
    if (sf_ && !local_address_.empty())
        sf_->set_local_interface(local_address_);
}

session::~session()
{
    std::vector<media_stream *> streams;
    streams.reserve(streams_.size());
    for (auto &entry : streams_)
        streams.push_back(entry.second);
    for (media_stream *stream : streams)
        destroy_stream(stream);
    streams_.clear();
    sf_.reset();
}

media_stream *session::create_stream(uint16_t port, rtp_format_t fmt, int rce_flags)
{
    if (rce_flags & RCE_RECEIVE_ONLY)
        return create_stream(port, 0, fmt, rce_flags);
    if (!(rce_flags & RCE_SEND_ONLY))
        LOG_WARN("You haven't specified the purpose of port with rce_flags. Using it as destination port and not "
                 "binding");
    return create_stream(0, port, fmt, rce_flags);
}

media_stream *session::create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags)
{
    if (rce_flags & RCE_OBSOLETE)
        LOG_WARN("You are using a flag that has either been removed or has been enabled by default. Consider "
                 "updating RCE flags");

    if ((rce_flags & RCE_SEND_ONLY) && (rce_flags & RCE_RECEIVE_ONLY)) {
        LOG_ERROR("Cannot both use RCE_SEND_ONLY and RCE_RECEIVE_ONLY!");
        rtp_errno = RTP_NOT_SUPPORTED;
        return nullptr;
    }

    // Streams may be created from several threads; each works on its own copy of the addresses.
    std::string remote_address, local_address;
    {
        std::lock_guard<std::mutex> lock(session_mtx_);
        if (!generic_address_.empty()) {
            if (rce_flags & RCE_RECEIVE_ONLY)
                local_address_ = generic_address_;
            else
                remote_address_ = generic_address_;
        }
        remote_address = remote_address_;
        local_address = local_address_;
    }

    if (generic_address_.empty()) {
        if ((rce_flags & RCE_RECEIVE_ONLY) && local_address.empty()) {
            LOG_ERROR("RCE_RECEIVE_ONLY requires local address!");
            rtp_errno = RTP_INVALID_VALUE;
            return nullptr;
        }
        if ((rce_flags & RCE_SEND_ONLY) && remote_address.empty()) {
            LOG_ERROR("RCE_SEND_ONLY requires remote address!");
            rtp_errno = RTP_INVALID_VALUE;
            return nullptr;
        }
    }

    if ((rce_flags & RCE_RECEIVE_ONLY) && src_port == 0) {
        LOG_ERROR("RCE_RECEIVE_ONLY requires source port!");
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }
    if ((rce_flags & RCE_SEND_ONLY) && dst_port == 0) {
        LOG_ERROR("RCE_SEND_ONLY requires destination port!");
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }

    if (!sf_ || !address_usable(remote_address, sf_->get_ipv6()) || !address_usable(local_address, sf_->get_ipv6())) {
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }

    if (rce_flags & RCE_SRTP_REPLAY_PROTECTION)
        rce_flags |= RCE_SRTP_AUTHENTICATE_RTP;

    media_stream *stream = nullptr;
    try {
        stream = new media_stream(cname_, remote_address, local_address, src_port, dst_port, fmt, sf_, rce_flags);
    } catch (...) {
        LOG_ERROR("Failed to allocate a media stream");
        rtp_errno = RTP_MEMORY_ERROR;
        return nullptr;
    }

    if (!(rce_flags & RCE_SRTP)) {
        rtp_error_t ret = stream->init(zrtp_);
        if (ret != RTP_OK) {
            LOG_ERROR("Failed to initialize media stream %s:%d/%d", remote_address.c_str(), src_port, dst_port);
            rtp_errno = ret;
            delete stream;
            return nullptr;
        }
    } else if (!srtp_available()) {
        LOG_ERROR("Recompile Quorix with -D__RTP_CRYPTO__");
        rtp_errno = RTP_GENERIC_ERROR;
        delete stream;
        return nullptr;
    }

    try {
        std::lock_guard<std::mutex> lock(session_mtx_);
        streams_[stream->get_key()] = stream;
    } catch (...) {
        LOG_ERROR("Failed to allocate a media stream");
        rtp_errno = RTP_MEMORY_ERROR;
        delete stream;
        return nullptr;
    }
    return stream;
}

rtp_error_t session::destroy_stream(media_stream *stream)
{
    if (!stream) {
        LOG_ERROR("Invalid argument stream: null");
        return RTP_INVALID_VALUE;
    }

    // Found by pointer rather than through stream->get_key(), so a pointer this session does not
    // hold is never dereferenced. The table is shared with create_stream on other threads; the
    // stream itself is torn down outside the lock.
    {
        std::lock_guard<std::mutex> lock(session_mtx_);
        auto it = streams_.begin();
        while (it != streams_.end() && it->second != stream)
            ++it;
        if (it == streams_.end()) {
            LOG_ERROR("Invalid argument stream: not a stream of this session");
            return RTP_NOT_FOUND;
        }
        streams_.erase(it);
    }
    delete stream;
    return RTP_OK;
}

std::string &session::get_key()
{
    return remote_address_;
}

} // namespace quorix
