// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// The context, the first object of an application.

#include <quorix/util.hh>

#include <memory>
#include <string>
#include <utility>

namespace quorix {

class session;

/// The first object of an application: holds the CNAME (RFC 3550 section 6.5.1) and the socket
/// factory shared by everything created through it. Create one per application; it must outlive
/// nothing but may be outlived by its sessions. Its calls may be made from several threads.
class context {
public:
    /// Generates the CNAME (host\@user: the login name, else the effective user's name, else the user id
    /// in decimal) and the socket factory; logs the library version.
    context();
    /// Releases the socket factory reference; sessions still alive keep working.
    ~context();

    context(const context &) = delete;
    context &operator=(const context &) = delete;

    /// A session toward one address: the peer for sending streams, the local address for receive-only
    /// streams. A numeric IPv4 or IPv6 address, or a host name ("localhost"), which each
    /// session::create_stream resolves to its first address of the family the stream can use (that of
    /// the stream's other address where it has one); a name without one fails that creation with
    /// ::RTP_INVALID_VALUE. Null (and one log line) when the address is empty.
    /// Release it with destroy_session().
    session *create_session(std::string address);
    /// A session from local_addr to remote_addr (numeric addresses or host names, as above); either may
    /// be empty, not both.
    session *create_session(std::string remote_addr, std::string local_addr);
    /// A session from addresses.first (local) to addresses.second (remote).
    session *create_session(std::pair<std::string, std::string> addresses);

    /// Deletes the session and every stream it still holds. Null gives ::RTP_INVALID_VALUE and one
    /// log line. Do not use the session or its streams afterwards.
    rtp_error_t destroy_session(session *s);

    /// The CNAME that the RTCP of every stream of this context sends.
    std::string &get_cname();
    /// Whether this build of the library can run SRTP (the crypto build).
    bool crypto_enabled() const;

    /// The SHA-256 fingerprint of the certificate every DTLS-SRTP stream of this context presents,
    /// as an a=fingerprint attribute carries it ("sha-256 AB:CD:..."): a self-signed ECDSA P-256
    /// certificate made on the first call unless set_dtls_certificate gave one. Empty without the
    /// crypto build.
    std::string dtls_fingerprint();
    /// The application's certificate and private key (PEM, any key type OpenSSL takes) for the
    /// DTLS-SRTP streams started from now on; key_pem is wiped once read. ::RTP_INVALID_VALUE when
    /// they do not parse or do not match, ::RTP_NOT_SUPPORTED without the crypto build.
    rtp_error_t set_dtls_certificate(const std::string &cert_pem, std::string &key_pem);

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace quorix
