// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// One DTLS 1.2 association for DTLS-SRTP keying (RFC 5764) with one peer address. It owns no
// socket: records go out through a datagram_sender, received ones are handed in, and the caller's
// clock drives retransmissions (next_timer() says when on_timer() is due). The server answers a
// ClientHello with a HelloVerifyRequest cookie before it keeps any state (RFC 6347 section 4.2.1);
// datagrams from other addresses are dropped and counted. Renegotiation is refused.
//
// Not thread-safe: one thread at a time calls it.

#include "datagram_sender.hh"
#include "dtls/certificate.hh"
#include "srtp/key_pair.hh"

#include <openssl/types.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorix {

enum class dtls_role { client, server };
enum class dtls_state { idle, handshaking, connected, failed };

// Profiles in order of preference.
std::vector<srtp_profile> dtls_srtp_profiles(bool prefer_gcm);

struct dtls_config {
    dtls_role role = dtls_role::client;
    // Null: a self-signed certificate is made for this endpoint.
    std::shared_ptr<dtls_certificate> certificate;
    // The peer's a=fingerprint, "sha-256 AB:CD:...".
    std::string peer_fingerprint;
    std::vector<srtp_profile> profiles = dtls_srtp_profiles(false);
    // From start() to a verified peer, or the handshake fails with RTP_TIMEOUT.
    std::chrono::milliseconds timeout{10000};
    // Largest datagram sent.
    size_t mtu = 1200;
};

class dtls_endpoint {
public:
    using clock = std::chrono::steady_clock;

    // The peer is peer4 for an IPv4 sender, peer6 for an IPv6 one, as datagram_sender takes them.
    dtls_endpoint(datagram_sender &sender, const sockaddr_in &peer4, const sockaddr_in6 &peer6);
    ~dtls_endpoint();
    dtls_endpoint(const dtls_endpoint &) = delete;
    dtls_endpoint &operator=(const dtls_endpoint &) = delete;

    // Once: the client sends its ClientHello, the server waits for one.
    rtp_error_t start(const dtls_config &config, clock::time_point now);
    // One received DTLS datagram; from null means the caller has already matched it to the peer.
    // RTP_OK while the handshake runs or once connected, the failure once it failed (also when the
    // peer closes the association after the handshake).
    rtp_error_t receive(const uint8_t *data, size_t size, const sockaddr *from, clock::time_point now);
    // Retransmits a lost flight when DTLS's timer ran out; fails the handshake at its time-out.
    rtp_error_t on_timer(clock::time_point now);
    // When on_timer() is next due; clock::time_point::max() when nothing is pending.
    clock::time_point next_timer(clock::time_point now) const;

    dtls_state state() const { return state_; }
    // RTP_OK unless failed: RTP_TIMEOUT, RTP_AUTH_TAG_MISMATCH (fingerprint), RTP_NOT_SUPPORTED (no
    // common SRTP profile), RTP_GENERIC_ERROR (handshake refused).
    rtp_error_t error() const { return error_; }
    // Once connected: the profile and each direction's master key and salt (RFC 5764 section 4.2).
    rtp_error_t export_keys(srtp_key_pair &out) const;
    const std::string &local_fingerprint() const;
    uint64_t strangers_dropped() const { return strangers_dropped_; }

private:
    struct bio_glue;

    rtp_error_t make_context(const dtls_config &config);
    rtp_error_t drive();
    rtp_error_t listen();
    rtp_error_t handshake();
    rtp_error_t verify_peer();
    rtp_error_t fail(rtp_error_t error, const char *why);
    bool from_peer(const sockaddr *from) const;

    static int generate_cookie(SSL *ssl, unsigned char *cookie, unsigned int *len);
    static int verify_cookie(SSL *ssl, const unsigned char *cookie, unsigned int len);

    datagram_sender &sender_;
    sockaddr_in peer4_;
    sockaddr_in6 peer6_;
    std::shared_ptr<dtls_certificate> certificate_;
    uint8_t expected_digest_[DTLS_FINGERPRINT_SIZE] = {};
    uint8_t cookie_secret_[32] = {};
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::unique_ptr<bio_glue> glue_;
    dtls_role role_ = dtls_role::client;
    dtls_state state_ = dtls_state::idle;
    rtp_error_t error_ = RTP_OK;
    bool listening_ = false;
    clock::time_point deadline_{};
    uint64_t strangers_dropped_ = 0;
};

} // namespace quorix
