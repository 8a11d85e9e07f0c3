// SPDX-License-Identifier: BSD-2-Clause
#include "session_impl.hh"

#include "media_stream_impl.hh"

#include "crypto.hh"
#include "debug.hh"
#include "hostname.hh"
#include "socket.hh"
#include "socketfactory.hh"
#include "zrtp.hh"

#include <initializer_list>
#include <new>
#include <vector>

namespace quorix {

namespace {

// An address that does not parse would silently become 0.0.0.0 in the socket address, and one
// stream's socket cannot reach a local and a remote address of two families.
bool addresses_usable(const std::string &remote, const std::string &local)
{
    // Family 0 stands for an address that was not given. It passes both tests below, so a stream
    // with only one address is accepted, while a negative family is refused.
    const int remote_family = remote.empty() ? 0 : socket::check_family(remote);
    const int local_family = local.empty() ? 0 : socket::check_family(local);
    if (remote_family < 0 || local_family < 0)
        return false;
    if (remote_family && local_family && remote_family != local_family) {
        LOG_ERROR("Address %s does not match the address family of the local interface", remote.c_str());
        return false;
    }
    return true;
}

// Host names become numeric addresses once per stream, so that every component works with one
// address of one family: the family of a numeric address among the two where there is one, else
// that of the remote name's first address (a peer may have one family only, this host rarely);
// each name then takes its first address of that family.
rtp_error_t resolve_host_names(std::string &remote, std::string &local)
{
    int family = hostname::numeric_family(local);
    if (!family)
        family = hostname::numeric_family(remote);
    for (std::string *address : {&remote, &local}) {
        rtp_error_t ret = hostname::to_numeric(*address, family, *address);
        if (ret != RTP_OK)
            return ret;
        if (!family)
            family = hostname::numeric_family(*address);
    }
    return RTP_OK;
}

// Warnings and refusals that depend on the flags alone: each refused pair asks for two things at
// once that exclude each other.
rtp_error_t check_flag_combinations(int rce_flags)
{
    if (rce_flags & RCE_OBSOLETE)
        LOG_WARN("You are using a flag that has either been removed or has been enabled by default. Consider "
                 "updating RCE flags");

    static const struct {
        int flags;
        const char *message;
    } contradictions[] = {
        {RCE_SEND_ONLY | RCE_RECEIVE_ONLY, "Cannot both use RCE_SEND_ONLY and RCE_RECEIVE_ONLY!"},
        {RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_KMNGMNT_USER,
         "Cannot both use RCE_SRTP_KMNGMNT_ZRTP and RCE_SRTP_KMNGMNT_USER: the keys come from one of them"},
        {RCE_SRTP_KEYSIZE_192 | RCE_SRTP_KEYSIZE_256, "Cannot both use RCE_SRTP_KEYSIZE_192 and RCE_SRTP_KEYSIZE_256!"},
        // AES-GCM has 128- and 256-bit suites only and always encrypts (RFC 7714); its salts are
        // 96 bits, which this system's ZRTP does not derive.
        {RCE_SRTP | RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_192, "RCE_SRTP_AES_GCM has no 192-bit keys"},
        {RCE_SRTP | RCE_SRTP_AES_GCM | RCE_SRTP_NULL_CIPHER,
         "Cannot both use RCE_SRTP_AES_GCM and RCE_SRTP_NULL_CIPHER!"},
        {RCE_SRTP | RCE_SRTP_AES_GCM | RCE_SRTP_KMNGMNT_ZRTP,
         "RCE_SRTP_AES_GCM needs keys given with add_srtp_ctx, not RCE_SRTP_KMNGMNT_ZRTP"},
        // DTLS-SRTP brings the keys, and its negotiated profile decides cipher and key size.
        {RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KMNGMNT_USER, "RCE_SRTP_KMNGMNT_DTLS brings its own keys, not add_srtp_ctx"},
        {RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KMNGMNT_ZRTP, "Cannot both use RCE_SRTP_KMNGMNT_DTLS and ZRTP"},
        {RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KEYSIZE_192, "With RCE_SRTP_KMNGMNT_DTLS the profile sets the key size"},
        {RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KEYSIZE_256, "With RCE_SRTP_KMNGMNT_DTLS the profile sets the key size"},
        {RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_NULL_CIPHER, "DTLS-SRTP has no null-cipher profile"},
        // The pacer spaces the packets and lets a push return at once.
        {RCE_CONGESTION_CONTROL | RCE_FRAME_RATE, "RCE_CONGESTION_CONTROL paces by itself: drop RCE_FRAME_RATE"},
        {RCE_CONGESTION_CONTROL | RCE_PACE_FRAGMENT_SENDING,
         "RCE_CONGESTION_CONTROL paces by itself: drop RCE_PACE_FRAGMENT_SENDING"},
    };
    for (const auto &c : contradictions) {
        if ((rce_flags & c.flags) == c.flags) {
            LOG_ERROR("%s", c.message);
            return RTP_NOT_SUPPORTED;
        }
    }

    if ((rce_flags & RCE_SRTP_KMNGMNT_DTLS) && !(rce_flags & RCE_SRTP)) {
        LOG_ERROR("RCE_SRTP_KMNGMNT_DTLS keys SRTP: it needs RCE_SRTP");
        return RTP_INVALID_VALUE;
    }
    return RTP_OK;
}

} // namespace

session::impl::impl(std::string cname, std::string addr, std::shared_ptr<socketfactory> sfp)
    : generic_address_(std::move(addr)), cname_(std::move(cname)), sf_(std::move(sfp))
{
}

session::impl::impl(std::string cname, std::string remote_addr, std::string local_addr,
                    std::shared_ptr<socketfactory> sfp)
    : remote_address_(std::move(remote_addr)), local_address_(std::move(local_addr)), cname_(std::move(cname)),
      sf_(std::move(sfp))
{
}

session::impl::~impl()
{
    {
        // A stream still in its ZRTP exchange on another thread ends it with an error.
        std::unique_lock<std::mutex> lock(session_mtx_);
        closing_ = true;
        if (zrtp_)
            zrtp_->cancel();
        creating_cv_.wait(lock, [this] { return creating_ == 0; });
    }
    std::vector<media_stream *> streams;
    streams.reserve(streams_.size());
    for (auto &entry : streams_)
        streams.push_back(entry.second);
    for (media_stream *stream : streams)
        destroy_stream(stream);
    streams_.clear();
    sf_.reset();
}

media_stream *session::impl::create_stream(uint16_t port, rtp_format_t fmt, int rce_flags)
{
    if (rce_flags & RCE_RECEIVE_ONLY)
        return create_stream(port, 0, fmt, rce_flags);
    if (!(rce_flags & RCE_SEND_ONLY))
        LOG_WARN("You haven't specified the purpose of port with rce_flags. Using it as destination port and not "
                 "binding");
    return create_stream(0, port, fmt, rce_flags);
}

media_stream *session::impl::create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags)
{
    {
        std::lock_guard<std::mutex> lock(session_mtx_);
        if (closing_) {
            rtp_errno = RTP_GENERIC_ERROR;
            return nullptr;
        }
        ++creating_;
    }
    media_stream *stream = create_stream_unguarded(src_port, dst_port, fmt, rce_flags);
    // Notified under the lock: once it is released the destructor may free the session.
    std::lock_guard<std::mutex> lock(session_mtx_);
    --creating_;
    creating_cv_.notify_all();
    return stream;
}

media_stream *session::impl::create_stream_unguarded(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt,
                                                     int rce_flags)
{
    rtp_error_t ret = check_flag_combinations(rce_flags);
    if (ret != RTP_OK) {
        rtp_errno = ret;
        return nullptr;
    }

    // Streams may be created from several threads; each works on its own copy of the addresses.
    std::string remote_address, local_address;
    copy_stream_addresses(rce_flags, remote_address, local_address);
    ret = resolve_host_names(remote_address, local_address);
    if (ret != RTP_OK) {
        rtp_errno = ret;
        return nullptr;
    }

    ret = check_stream_endpoints(rce_flags, remote_address, local_address, src_port, dst_port);
    if (ret != RTP_OK) {
        rtp_errno = ret;
        return nullptr;
    }

    // AES-GCM tags every packet: the frame queue then reserves the tag's room.
    if ((rce_flags & RCE_SRTP_REPLAY_PROTECTION) || ((rce_flags & RCE_SRTP) && (rce_flags & RCE_SRTP_AES_GCM)))
        rce_flags |= RCE_SRTP_AUTHENTICATE_RTP;
    // DTLS-SRTP's profiles all authenticate, counter mode with RFC 3711's 160-bit keys.
    if ((rce_flags & RCE_SRTP) && (rce_flags & RCE_SRTP_KMNGMNT_DTLS))
        rce_flags |= RCE_SRTP_AUTHENTICATE_RTP | ((rce_flags & RCE_SRTP_AES_GCM) ? 0 : RCE_SRTP_AUTH_KEY_160);

    media_stream *stream = nullptr;
    try {
        auto inside = std::make_unique<stream_access::impl>(cname_, remote_address, local_address, src_port, dst_port,
                                                            fmt, sf_, rce_flags);
        ret = set_up_stream(*inside, rce_flags, remote_address, src_port, dst_port);
        if (ret == RTP_OK)
            stream = stream_access::wrap(std::move(inside));
    } catch (...) {
        LOG_ERROR("Failed to allocate a media stream");
        ret = RTP_MEMORY_ERROR;
    }
    if (ret == RTP_OK)
        ret = register_stream(stream);
    if (ret != RTP_OK) {
        rtp_errno = ret;
        delete stream;
        return nullptr;
    }
    return stream;
}

void session::impl::copy_stream_addresses(int rce_flags, std::string &remote_address, std::string &local_address)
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

rtp_error_t session::impl::check_stream_endpoints(int rce_flags, const std::string &remote_address,
                                                  const std::string &local_address, uint16_t src_port,
                                                  uint16_t dst_port)
{
    if (generic_address_.empty()) {
        if ((rce_flags & RCE_RECEIVE_ONLY) && local_address.empty()) {
            LOG_ERROR("RCE_RECEIVE_ONLY requires local address!");
            return RTP_INVALID_VALUE;
        }
        if ((rce_flags & RCE_SEND_ONLY) && remote_address.empty()) {
            LOG_ERROR("RCE_SEND_ONLY requires remote address!");
            return RTP_INVALID_VALUE;
        }
    }

    if ((rce_flags & RCE_RECEIVE_ONLY) && src_port == 0) {
        LOG_ERROR("RCE_RECEIVE_ONLY requires source port!");
        return RTP_INVALID_VALUE;
    }
    if ((rce_flags & RCE_SEND_ONLY) && dst_port == 0) {
        LOG_ERROR("RCE_SEND_ONLY requires destination port!");
        return RTP_INVALID_VALUE;
    }
    if (!(rce_flags & RCE_RECEIVE_ONLY) && dst_port == 0) {
        // Its packets would go to port 0, which no peer can listen on.
        LOG_ERROR("Invalid argument dst_port: 0; a stream that sends needs a destination port (or RCE_RECEIVE_ONLY)");
        return RTP_INVALID_VALUE;
    }

    if (!sf_ || !addresses_usable(remote_address, local_address))
        return RTP_INVALID_VALUE;
    return RTP_OK;
}

rtp_error_t session::impl::set_up_stream(stream_access::impl &stream, int rce_flags, const std::string &remote_address,
                                         uint16_t src_port, uint16_t dst_port)
{
    if (!(rce_flags & RCE_SRTP)) {
        rtp_error_t ret = stream.init(zrtp_);
        if (ret != RTP_OK)
            LOG_ERROR("Failed to initialize media stream %s:%d/%d", remote_address.c_str(), src_port, dst_port);
        return ret;
    }
    if (!crypto::enabled()) {
        LOG_ERROR("Recompile Quorix with -D__RTP_CRYPTO__");
        return RTP_GENERIC_ERROR;
    }
    if ((rce_flags & RCE_SRTP_KMNGMNT_ZRTP) && (rce_flags & (RCE_SRTP_KEYSIZE_192 | RCE_SRTP_KEYSIZE_256))) {
        LOG_ERROR("Only 128-bit keys are supported with ZRTP");
        return RTP_INVALID_VALUE;
    }
    rtp_error_t ret = init_srtp_stream(stream, rce_flags);
    if (ret != RTP_OK)
        LOG_ERROR("Failed to initialize media stream %s:%d/%d", remote_address.c_str(), src_port, dst_port);
    return ret;
}

rtp_error_t session::impl::register_stream(media_stream *stream)
{
    try {
        std::lock_guard<std::mutex> lock(session_mtx_);
        if (closing_)
            return RTP_GENERIC_ERROR;
        streams_[stream->get_key()] = stream;
    } catch (...) {
        LOG_ERROR("Failed to allocate a media stream");
        return RTP_MEMORY_ERROR;
    }
    return RTP_OK;
}

rtp_error_t session::impl::init_srtp_stream(stream_access::impl &stream, int rce_flags)
{
    std::shared_ptr<zrtp> engine;
    {
        // One engine per session, shared by its SRTP streams.
        std::lock_guard<std::mutex> lock(session_mtx_);
        try {
            if (!zrtp_)
                zrtp_ = std::make_shared<zrtp>();
        } catch (...) {
            return RTP_MEMORY_ERROR;
        }
        engine = zrtp_;
    }

    if (rce_flags & RCE_SRTP_KMNGMNT_ZRTP) {
        if (!(rce_flags & (RCE_ZRTP_DIFFIE_HELLMAN_MODE | RCE_ZRTP_MULTISTREAM_MODE)))
            LOG_INFO("ZRTP mode not selected, using Diffie-Hellman mode");
        // Runs the key agreement with the peer on this thread; can take seconds.
        return stream.init_auto_zrtp(engine);
    }
    if (rce_flags & RCE_SRTP_KMNGMNT_DTLS) {
        // Runs unkeyed until the application starts the handshake.
        stream.set_dtls_identity(dtls_identity_);
        return stream.init(nullptr);
    }
    if (rce_flags & RCE_SRTP_KMNGMNT_USER) {
        LOG_DEBUG("SRTP with user-managed keys enabled, postpone initialization");
        return stream.init(engine);
    }
    // Created, but its contexts never get keys: it sends nothing and drops what it receives.
    LOG_ERROR("SRTP key management scheme not specified!");
    return stream.init(engine);
}

rtp_error_t session::impl::destroy_stream(media_stream *stream)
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

std::string &session::impl::get_key()
{
    return remote_address_;
}

} // namespace quorix

namespace quorix {

session::session(std::unique_ptr<impl> s) : impl_(std::move(s)) {}

session::~session() = default;

media_stream *session::create_stream(uint16_t port, rtp_format_t fmt, int rce_flags)
{
    return impl_->create_stream(port, fmt, rce_flags);
}

media_stream *session::create_stream(uint16_t src_port, uint16_t dst_port, rtp_format_t fmt, int rce_flags)
{
    return impl_->create_stream(src_port, dst_port, fmt, rce_flags);
}

rtp_error_t session::destroy_stream(media_stream *stream)
{
    return impl_->destroy_stream(stream);
}

std::string &session::get_key()
{
    return impl_->get_key();
}

} // namespace quorix
