// SPDX-License-Identifier: BSD-2-Clause
#ifdef __RTP_CRYPTO__

#include "dtls/endpoint.hh"

#include "crypto.hh"
#include "debug.hh"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace quorix {

namespace {

// Runs one DTLS handshake in memory and turns its result into SRTP master keys. start() builds the
// OpenSSL objects, then start() and receive() both go through drive(), which picks the cookie
// exchange, the handshake or the post-handshake read from state_ and listening_. OpenSSL reaches
// the network only through bio_glue: receive() lends it one datagram to read, and its writes go
// straight to the sender. A finished handshake counts as connected only after verify_peer() has
// matched the certificate digest and found an SRTP profile, and export_keys() depends on that. The
// failed state is final.
const char DTLS_SRTP_EXPORTER[] = "EXTRACTOR-dtls_srtp";

// These are OpenSSL's own profile names, not just log text: profile_list() passes them to
// SSL_CTX_set_tlsext_use_srtp(), which rejects a name it does not know.
const char *profile_name(srtp_profile profile)
{
    switch (profile) {
    case srtp_profile::aead_aes_128_gcm:
        return "SRTP_AEAD_AES_128_GCM";
    case srtp_profile::aead_aes_256_gcm:
        return "SRTP_AEAD_AES_256_GCM";
    case srtp_profile::aes128_cm_sha1_80:
        break;
    }
    return "SRTP_AES128_CM_SHA1_80";
}

bool profile_of_id(unsigned long id, srtp_profile &out)
{
    switch (id) {
    case SRTP_AES128_CM_SHA1_80:
        out = srtp_profile::aes128_cm_sha1_80;
        return true;
    case SRTP_AEAD_AES_128_GCM:
        out = srtp_profile::aead_aes_128_gcm;
        return true;
    case SRTP_AEAD_AES_256_GCM:
        out = srtp_profile::aead_aes_256_gcm;
        return true;
    default:
        return false;
    }
}

std::string profile_list(const std::vector<srtp_profile> &profiles)
{
    std::string list;
    for (srtp_profile p : profiles) {
        if (!list.empty())
            list += ':';
        list += profile_name(p);
    }
    return list;
}

// Peers are authenticated by fingerprint after the handshake, so every certificate passes here.
int accept_any_certificate(int /*preverify*/, X509_STORE_CTX * /*store*/)
{
    return 1;
}

// Retransmission timer: 100 ms first, doubling up to 2 s (OpenSSL's own starts at a full second,
// too slow for a call set-up).
unsigned int retransmit_timer_us(SSL * /*ssl*/, unsigned int previous_us)
{
    constexpr unsigned int first_us = 100000;
    constexpr unsigned int max_us = 2000000;
    // OpenSSL passes 0 for the first timer, so the waits run 100, 200, 400, 800, 1600 and then
    // 2000 ms. The cap also keeps the doubling far from overflow.
    return previous_us == 0 ? first_us : std::min(previous_us * 2, max_us);
}

// Takes the oldest queued error and discards the rest, so call it after SSL_get_error(), which
// looks at the same per-thread queue.
std::string openssl_error_text()
{
    char text[256] = "no OpenSSL error";
    const unsigned long e = ERR_get_error();
    if (e)
        ERR_error_string_n(e, text, sizeof(text));
    ERR_clear_error();
    return text;
}

} // namespace

std::vector<srtp_profile> dtls_srtp_profiles(bool prefer_gcm)
{
    if (prefer_gcm)
        return {srtp_profile::aead_aes_128_gcm, srtp_profile::aead_aes_256_gcm, srtp_profile::aes128_cm_sha1_80};
    return {srtp_profile::aes128_cm_sha1_80, srtp_profile::aead_aes_128_gcm, srtp_profile::aead_aes_256_gcm};
}

// A BIO that reads the one datagram being handed in and writes each record flight datagram to the
// sender, keeping datagram boundaries both ways.
struct dtls_endpoint::bio_glue {
    dtls_endpoint *owner = nullptr;
    // Borrowed from the caller of receive(), which clears it before returning; null means there is
    // nothing to read.
    const uint8_t *pending = nullptr;
    size_t pending_size = 0;
    size_t mtu = 1200;
    std::vector<uint8_t> out;
    BIO *bio = nullptr;

    static const BIO_METHOD *method();
    static int write(BIO *b, const char *data, int len);
    static int read(BIO *b, char *data, int len);
    static long ctrl(BIO *b, int cmd, long num, void *ptr);
};

int dtls_endpoint::bio_glue::write(BIO *b, const char *data, int len)
{
    auto *glue = static_cast<bio_glue *>(BIO_get_data(b));
    if (!glue || len < 0)
        return -1;
    glue->out.assign(data, data + len);
    dtls_endpoint &e = *glue->owner;
    if (e.sender_.sendto(e.peer4_, e.peer6_, glue->out.data(), glue->out.size(), 0) != RTP_OK) {
        LOG_WARN_LIMITED("Failed to send a DTLS datagram of %d bytes", len);
        return -1;
    }
    return len;
}

int dtls_endpoint::bio_glue::read(BIO *b, char *data, int len)
{
    auto *glue = static_cast<bio_glue *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!glue || !glue->pending) {
        // Retry, not end of file: OpenSSL then reports SSL_ERROR_WANT_READ, which handshake()
        // takes as waiting for the peer. start() relies on it, since it drives with nothing
        // pending.
        BIO_set_retry_read(b);
        return -1;
    }
    // A datagram longer than the buffer is cut, as a datagram socket would.
    const size_t n = std::min(glue->pending_size, static_cast<size_t>(len < 0 ? 0 : len));
    std::memcpy(data, glue->pending, n);
    // One read uses up the datagram, so the next read in the same drive() asks for a retry instead
    // of seeing these bytes again.
    glue->pending = nullptr;
    glue->pending_size = 0;
    return static_cast<int>(n);
}

long dtls_endpoint::bio_glue::ctrl(BIO *b, int cmd, long /*num*/, void * /*ptr*/)
{
    auto *glue = static_cast<bio_glue *>(BIO_get_data(b));
    switch (cmd) {
    // write() has already sent everything, but OpenSSL flushes after a flight and treats 0 as a
    // failure, so this case cannot fall to the default.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return glue ? static_cast<long>(glue->mtu) : 0;
    case BIO_CTRL_PENDING:
        return glue && glue->pending ? static_cast<long>(glue->pending_size) : 0;
    default:
        // Peer addresses, timeouts and the rest: the endpoint handles them, not the BIO.
        return 0;
    }
}

const BIO_METHOD *dtls_endpoint::bio_glue::method()
{
    // Built once, on first use, and shared by the BIOs of every endpoint; it is never freed.
    // Initialising a local static is thread-safe.
    static BIO_METHOD *const m = [] {
        BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorix datagram");
        if (bm) {
            BIO_meth_set_write(bm, write);
            BIO_meth_set_read(bm, read);
            BIO_meth_set_ctrl(bm, ctrl);
            BIO_meth_set_create(bm, [](BIO *b) {
                // OpenSSL refuses to read or write a BIO that is not marked initialised.
                BIO_set_init(b, 1);
                return 1;
            });
        }
        return bm;
    }();
    return m;
}

dtls_endpoint::dtls_endpoint(datagram_sender &sender, const sockaddr_in &peer4, const sockaddr_in6 &peer6)
    : sender_(sender), peer4_(peer4), peer6_(peer6)
{
}

dtls_endpoint::~dtls_endpoint()
{
    // glue_ is destroyed after this body, so the BIO callbacks still have valid data while the SSL
    // goes away. Both frees accept null, for an endpoint that never started.
    SSL_free(ssl_); // frees the BIO with it
    SSL_CTX_free(ctx_);
    crypto::cleanse(cookie_secret_, sizeof(cookie_secret_));
}

const std::string &dtls_endpoint::local_fingerprint() const
{
    static const std::string none;
    return certificate_ ? certificate_->fingerprint() : none;
}

rtp_error_t dtls_endpoint::start(const dtls_config &config, clock::time_point now)
{
    if (state_ != dtls_state::idle)
        return RTP_INITIALIZED;
    if (!parse_fingerprint(config.peer_fingerprint, expected_digest_) || config.profiles.empty() || config.mtu < 256 ||
        config.timeout.count() <= 0) {
        LOG_ERROR("DTLS needs the peer's sha-256 fingerprint, an SRTP profile, an MTU and a time-out");
        return RTP_INVALID_VALUE;
    }
    role_ = config.role;
    certificate_ = config.certificate ? config.certificate : dtls_certificate::generate();
    if (!certificate_)
        return RTP_GENERIC_ERROR;
    rtp_error_t ret = make_context(config);
    if (ret != RTP_OK)
        return ret;
    // Set before drive(), which chooses its step by state_. With nothing received yet, a client
    // sends its ClientHello here and a server only finds that there is nothing to read.
    state_ = dtls_state::handshaking;
    deadline_ = now + config.timeout;
    return drive();
}

rtp_error_t dtls_endpoint::make_context(const dtls_config &config)
{
    ERR_clear_error();
    ctx_ = SSL_CTX_new(DTLS_method());
    glue_ = std::make_unique<bio_glue>();
    if (!ctx_ || RAND_bytes(cookie_secret_, sizeof(cookie_secret_)) != 1)
        return fail(RTP_GENERIC_ERROR, "cannot create the DTLS context");
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_QUERY_MTU | SSL_OP_COOKIE_EXCHANGE);
    // As a server, SSL_VERIFY_PEER is what makes OpenSSL ask the client for a certificate, and the
    // second flag ends the handshake if none comes; verify_peer() needs one to compare.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
    SSL_CTX_set_cookie_generate_cb(ctx_, generate_cookie);
    SSL_CTX_set_cookie_verify_cb(ctx_, verify_cookie);
    // Returns 0 on success, unlike the rest.
    if (SSL_CTX_use_certificate(ctx_, certificate_->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, certificate_->private_key()) != 1 ||
        SSL_CTX_set_tlsext_use_srtp(ctx_, profile_list(config.profiles).c_str()) != 0)
        return fail(RTP_GENERIC_ERROR, "cannot set up the DTLS certificate or SRTP profiles");

    ssl_ = SSL_new(ctx_);
    glue_->bio = BIO_new(bio_glue::method());
    if (!ssl_ || !glue_->bio) {
        // The SSL has not taken the BIO yet, so it is freed by hand; BIO_free() accepts null.
        BIO_free(glue_->bio);
        glue_->bio = nullptr;
        return fail(RTP_GENERIC_ERROR, "cannot create the DTLS connection");
    }
    glue_->owner = this;
    glue_->mtu = config.mtu;
    // The callbacks find their glue through this pointer, so it is set before the SSL can use the
    // BIO.
    BIO_set_data(glue_->bio, glue_.get());
    // One BIO both ways: the SSL takes the one reference.
    SSL_set_bio(ssl_, glue_->bio, glue_->bio);
    SSL_set_app_data(ssl_, this);
    SSL_set_mtu(ssl_, static_cast<long>(config.mtu));
    DTLS_set_timer_cb(ssl_, retransmit_timer_us);
    if (role_ == dtls_role::client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
    return RTP_OK;
}

// Ports and addresses are compared as stored, both in network byte order. The families must match
// too, so an IPv4-mapped IPv6 source is a stranger to a peer known only by its IPv4 address.
bool dtls_endpoint::from_peer(const sockaddr *from) const
{
    if (!from)
        return true;
    if (from->sa_family == AF_INET && peer4_.sin_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(from);
        return in->sin_port == peer4_.sin_port && in->sin_addr.s_addr == peer4_.sin_addr.s_addr;
    }
    if (from->sa_family == AF_INET6 && peer6_.sin6_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(from);
        return in6->sin6_port == peer6_.sin6_port &&
               std::memcmp(&in6->sin6_addr, &peer6_.sin6_addr, sizeof(in6->sin6_addr)) == 0;
    }
    return false;
}

rtp_error_t dtls_endpoint::receive(const uint8_t *data, size_t size, const sockaddr *from, clock::time_point now)
{
    if (state_ == dtls_state::failed)
        return error_;
    if (state_ == dtls_state::idle || !data || size == 0)
        return RTP_INVALID_VALUE;
    if (!from_peer(from)) {
        ++strangers_dropped_;
        LOG_WARN_LIMITED("Dropped a DTLS datagram of %zu bytes from an address other than the peer's", size);
        // Success, so that a datagram from elsewhere does not end the handshake.
        return RTP_OK;
    }
    // Checked here too, since a datagram can arrive after the deadline but before on_timer() runs.
    if (state_ == dtls_state::handshaking && now >= deadline_)
        return fail(RTP_TIMEOUT, "the handshake timed out");
    glue_->pending = data;
    glue_->pending_size = size;
    rtp_error_t ret = drive();
    // drive() may return without reading the datagram, and data is the caller's again after this
    // call.
    glue_->pending = nullptr;
    glue_->pending_size = 0;
    return ret;
}

rtp_error_t dtls_endpoint::drive()
{
    if (state_ == dtls_state::handshaking)
        return (role_ == dtls_role::server && !listening_) ? listen() : handshake();
    if (state_ != dtls_state::connected)
        return error_;
    // After the handshake only alerts and refused renegotiations arrive; application data is unused.
    uint8_t sink[256];
    ERR_clear_error();
    const int n = SSL_read(ssl_, sink, sizeof(sink));
    crypto::cleanse(sink, sizeof(sink));
    const int err = n <= 0 ? SSL_get_error(ssl_, n) : SSL_ERROR_NONE;
    if (err == SSL_ERROR_SSL)
        LOG_WARN_LIMITED("DTLS record refused after the handshake: %s", openssl_error_text().c_str());
    // Authenticated under the session's keys, so only the peer can end it.
    if (err == SSL_ERROR_ZERO_RETURN)
        return fail(RTP_GENERIC_ERROR, "the peer closed the association");
    return RTP_OK;
}

// Stateless until the ClientHello returns the cookie of our HelloVerifyRequest: a forged source
// address costs one answer and nothing kept.
rtp_error_t dtls_endpoint::listen()
{
    BIO_ADDR *client = BIO_ADDR_new();
    if (!client)
        return fail(RTP_MEMORY_ERROR, "out of memory");
    ERR_clear_error();
    const int ret = DTLSv1_listen(ssl_, client);
    BIO_ADDR_free(client);
    if (ret < 0)
        return fail(RTP_GENERIC_ERROR, "cannot listen for a ClientHello");
    // 0 means no ClientHello with a good cookie yet; the next datagram comes back here through
    // drive().
    if (ret == 0) {
        ERR_clear_error();
        return RTP_OK;
    }
    // True once the cookie has been accepted. The ClientHello that carried it is still held by the
    // SSL, so the handshake goes on at once, and drive() no longer calls listen().
    listening_ = true;
    return handshake();
}

rtp_error_t dtls_endpoint::handshake()
{
    // SSL_get_error() also looks at the thread's error queue, so an old entry would turn a plain
    // wait into SSL_ERROR_SSL.
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1)
        return verify_peer();
    const int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return RTP_OK;
    LOG_ERROR_LIMITED("DTLS handshake failed: %s", openssl_error_text().c_str());
    return fail(RTP_GENERIC_ERROR, "the handshake failed");
}

// Decides whether the finished handshake is with the expected peer and gave a usable profile. On a
// refusal SSL_shutdown() sends a close_notify to tell the peer; its result changes nothing here.
rtp_error_t dtls_endpoint::verify_peer()
{
    X509 *peer = SSL_get0_peer_certificate(ssl_);
    uint8_t digest[DTLS_FINGERPRINT_SIZE];
    if (!certificate_digest(peer, digest) || CRYPTO_memcmp(digest, expected_digest_, sizeof(digest)) != 0) {
        if (peer)
            LOG_ERROR_LIMITED("The DTLS peer's certificate is %s, not the fingerprint given for the peer",
                              fingerprint_text(digest).c_str());
        (void)SSL_shutdown(ssl_);
        return fail(RTP_AUTH_TAG_MISMATCH, "the peer's certificate does not match its fingerprint");
    }
    srtp_profile profile{};
    const SRTP_PROTECTION_PROFILE *selected = SSL_get_selected_srtp_profile(ssl_);
    if (!selected || !profile_of_id(selected->id, profile)) {
        (void)SSL_shutdown(ssl_);
        return fail(RTP_NOT_SUPPORTED, "no SRTP profile in common with the peer");
    }
    state_ = dtls_state::connected;
    LOG_DEBUG_LIMITED("DTLS-SRTP handshake done, profile %s", profile_name(profile));
    return RTP_OK;
}

rtp_error_t dtls_endpoint::fail(rtp_error_t error, const char *why)
{
    LOG_ERROR_LIMITED("DTLS-SRTP keying failed: %s", why);
    state_ = dtls_state::failed;
    error_ = error;
    return error;
}

rtp_error_t dtls_endpoint::on_timer(clock::time_point now)
{
    if (state_ != dtls_state::handshaking)
        return state_ == dtls_state::failed ? error_ : RTP_OK;
    if (now >= deadline_)
        return fail(RTP_TIMEOUT, "the handshake timed out");
    ERR_clear_error();
    // Returns 0 when no timer has run out and 1 after a resend, so a call that comes early does
    // nothing.
    if (DTLSv1_handle_timeout(ssl_) < 0)
        return fail(RTP_TIMEOUT, "the peer stopped answering");
    return RTP_OK;
}

dtls_endpoint::clock::time_point dtls_endpoint::next_timer(clock::time_point now) const
{
    if (state_ != dtls_state::handshaking)
        return clock::time_point::max();
    timeval tv{};
    // OpenSSL gives the time left, not a point in time: with 0 s and 100000 us left, due is now +
    // 100 ms. No timer runs while a server waits for its first ClientHello, so then the deadline
    // alone counts.
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
        const auto due = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        return std::min(due, deadline_);
    }
    return deadline_;
}

/* Keying material (RFC 5764 section 4.2), 2 * (key + salt) bytes:
 *
 *   client_write_key | server_write_key | client_write_salt | server_write_salt */
rtp_error_t dtls_endpoint::export_keys(srtp_key_pair &out) const
{
    if (state_ != dtls_state::connected)
        return RTP_NOT_READY;
    const SRTP_PROTECTION_PROFILE *selected = SSL_get_selected_srtp_profile(ssl_);
    if (!selected || !profile_of_id(selected->id, out.profile))
        return RTP_NOT_SUPPORTED;
    const size_t key = srtp_profile_key_size(out.profile);
    const size_t salt = srtp_profile_salt_size(out.profile);
    // Room for a 32-byte AES-256 key and a 14-byte AES-CM salt, each for both directions: 92
    // bytes, enough for any of the profiles.
    uint8_t material[2 * (32 + 14)];
    // The label goes in without its terminating NUL, 19 bytes, and with no context value, as RFC
    // 5764 has it.
    if (SSL_export_keying_material(ssl_, material, 2 * (key + salt), DTLS_SRTP_EXPORTER, sizeof(DTLS_SRTP_EXPORTER) - 1,
                                   nullptr, 0, 0) != 1) {
        crypto::cleanse(material, sizeof(material));
        return RTP_GENERIC_ERROR;
    }
    const uint8_t *client_key = material;
    // For a 16-byte key and a 14-byte salt, the four parts of the 60 bytes start at 0, 16, 32 and
    // 46.
    const uint8_t *server_key = material + key;
    const uint8_t *client_salt = material + 2 * key;
    const uint8_t *server_salt = client_salt + salt;
    const bool client = role_ == dtls_role::client;
    out.key_len = key;
    out.salt_len = salt;
    std::memcpy(out.send_key, client ? client_key : server_key, key);
    // Each side sends with the keys of its own role, so one end's send_key is the other end's
    // receive_key.
    std::memcpy(out.receive_key, client ? server_key : client_key, key);
    std::memcpy(out.send_salt, client ? client_salt : server_salt, salt);
    std::memcpy(out.receive_salt, client ? server_salt : client_salt, salt);
    crypto::cleanse(material, sizeof(material));
    return RTP_OK;
}

// The peer address is fixed (strangers never get this far), so the cookie is a MAC of it under a
// secret of this endpoint.
int dtls_endpoint::generate_cookie(SSL *ssl, unsigned char *cookie, unsigned int *len)
{
    auto *self = static_cast<dtls_endpoint *>(SSL_get_app_data(ssl));
    if (!self)
        return 0;
    // Covers both address structures, whichever is in use; neither changes after construction, so
    // the same cookie can be computed again instead of stored.
    uint8_t addr[sizeof(sockaddr_in) + sizeof(sockaddr_in6)];
    std::memcpy(addr, &self->peer4_, sizeof(sockaddr_in));
    std::memcpy(addr + sizeof(sockaddr_in), &self->peer6_, sizeof(sockaddr_in6));
    return HMAC(EVP_sha256(), self->cookie_secret_, sizeof(self->cookie_secret_), addr, sizeof(addr), cookie, len) ? 1
                                                                                                                   : 0;
}

int dtls_endpoint::verify_cookie(SSL *ssl, const unsigned char *cookie, unsigned int len)
{
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expected_len = 0;
    // The lengths are compared first, so CRYPTO_memcmp() never reads past either buffer.
    if (generate_cookie(ssl, expected, &expected_len) != 1 || len != expected_len)
        return 0;
    return CRYPTO_memcmp(cookie, expected, len) == 0 ? 1 : 0;
}

} // namespace quorix

#endif // __RTP_CRYPTO__
