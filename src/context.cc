// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/context.hh>
#include <quorix/version.hh>

#include "crypto.hh"
#include "debug.hh"
#include "dtls/identity.hh"
#include "hostname.hh"
#include "session_impl.hh"
#include "socketfactory.hh"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace quorix {

namespace {

// Sets up what the sessions of one context have in common, a CNAME, a socket factory and a DTLS
// identity, and creates sessions from them. The constructor swallows exceptions, so a failed setup
// shows only later, when new_session finds no impl or no factory and returns null with rtp_errno
// set. The create_session overloads check their addresses first, then hand new_session a lambda
// that builds the session.
std::string generate_string(size_t length)
{
    // Ten digits and 26 letters in each case make the 62 that the index below is reduced by;
    // change both together.
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i)
        out += alphabet[std::rand() % 62];
    return out;
}

// Every null return leaves its reason in rtp_errno.
template <typename inside, typename make_fn> session *new_session(const inside *c, make_fn make)
{
    if (!c || !c->sfp) {
        rtp_errno = RTP_MEMORY_ERROR; // the context itself could not be set up
        return nullptr;
    }
    try {
        // make runs before new_session returns, so the lambdas may capture the caller's addresses
        // by reference.
        return make(*c);
    } catch (...) {
        LOG_ERROR("Failed to allocate a session");
        rtp_errno = RTP_MEMORY_ERROR;
        return nullptr;
    }
}

std::string generate_cname()
{
    std::string host = hostname::get_hostname();
    std::string user = hostname::get_username();
    if (host.empty())
        host = generate_string(10);
    // Stable across restarts, unlike a random name, and never the empty part of a malformed "host@".
    if (user.empty())
        user = std::to_string(geteuid());
    return host + "@" + user;
}

} // namespace

struct context::impl {
    std::string cname;
    std::shared_ptr<socketfactory> sfp;
    // Created with the impl itself, so code that finds impl_ set can use dtls without a null
    // check.
    std::shared_ptr<dtls_identity> dtls = std::make_shared<dtls_identity>();
};

context::context()
{
    try {
        LOG_INFO("Quorix version: %s", get_version().c_str());
        impl_ = std::make_unique<impl>();
        impl_->cname = generate_cname();
        impl_->sfp = std::make_shared<socketfactory>(RCE_NO_FLAGS);
    } catch (...) {
        // Without a factory every create_session is refused; the constructor itself must not throw.
        LOG_ERROR("Failed to allocate the context");
        // impl_ may already exist when a later step throws; it is kept, so the DTLS calls still
        // work while sessions are refused.
        if (impl_)
            impl_->sfp.reset();
    }
}

context::~context() = default;

session *context::create_session(std::string address)
{
    if (address.empty()) {
        LOG_ERROR("Please specify the address you want to communicate with!");
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }
    return new_session(impl_.get(), [&](const impl &c) {
        auto inside = std::make_unique<session_access::impl>(c.cname, address, c.sfp);
        inside->set_dtls_identity(c.dtls);
        return session_access::wrap(std::move(inside));
    });
}

session *context::create_session(std::string remote_addr, std::string local_addr)
{
    // Either address may be empty, just not both.
    if (remote_addr.empty() && local_addr.empty()) {
        LOG_ERROR("Please specify at least one address for create_session");
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }
    return new_session(impl_.get(), [&](const impl &c) {
        auto inside = std::make_unique<session_access::impl>(c.cname, remote_addr, local_addr, c.sfp);
        inside->set_dtls_identity(c.dtls);
        return session_access::wrap(std::move(inside));
    });
}

session *context::create_session(std::pair<std::string, std::string> addresses)
{
    // The pair holds the local address first and the remote second, the reverse of the
    // two-argument overload.
    return create_session(std::move(addresses.second), std::move(addresses.first));
}

rtp_error_t context::destroy_session(session *s)
{
    if (!s) {
        LOG_ERROR("Invalid argument session: null");
        return RTP_INVALID_VALUE;
    }
    // The caller's pointer dangles from here on, so a session must be passed in only once.
    delete s;
    return RTP_OK;
}

std::string &context::get_cname()
{
    // Only an allocation failure in the constructor leaves no inside; the name is then empty.
    static std::string none;
    // The reference is to the live name: a change through it reaches sessions created afterwards,
    // as create_session reads cname at each call.
    return impl_ ? impl_->cname : none;
}

bool context::crypto_enabled() const
{
    return crypto::enabled();
}

std::string context::dtls_fingerprint()
{
    return impl_ ? impl_->dtls->fingerprint() : std::string();
}

rtp_error_t context::set_dtls_certificate(const std::string &cert_pem, std::string &key_pem)
{
    return impl_ ? impl_->dtls->use_pem(cert_pem, key_pem) : RTP_MEMORY_ERROR;
}

} // namespace quorix
