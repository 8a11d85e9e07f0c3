// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The certificate a DTLS endpoint presents, and certificate fingerprints in the text form SDP's
// a=fingerprint carries ("sha-256 AB:CD:..."). Peers are authenticated by fingerprint, not by a
// chain, so any key type the peer uses is fine.

#include <quorix/util.hh>

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorix {

constexpr size_t DTLS_FINGERPRINT_SIZE = 32; // SHA-256

class dtls_certificate {
public:
    // A fresh self-signed ECDSA P-256 certificate; null if OpenSSL fails.
    static std::shared_ptr<dtls_certificate> generate();
    // The application's certificate and private key, PEM. key_pem is wiped once read.
    static std::shared_ptr<dtls_certificate> from_pem(const std::string &cert_pem, std::string &key_pem);

    ~dtls_certificate();
    dtls_certificate(const dtls_certificate &) = delete;
    dtls_certificate &operator=(const dtls_certificate &) = delete;

    X509 *x509() const { return cert_; }
    EVP_PKEY *private_key() const { return key_; }
    // "sha-256 AB:CD:...", 32 bytes as upper-case hex pairs.
    const std::string &fingerprint() const { return fingerprint_; }

private:
    dtls_certificate(X509 *cert, EVP_PKEY *key);

    X509 *cert_;
    EVP_PKEY *key_;
    std::string fingerprint_;
};

// The SHA-256 digest of a certificate's DER form; false if OpenSSL fails.
bool certificate_digest(X509 *cert, uint8_t (&out)[DTLS_FINGERPRINT_SIZE]);
std::string fingerprint_text(const uint8_t (&digest)[DTLS_FINGERPRINT_SIZE]);
// Reads "sha-256 AB:CD:..." (hash name and hex case-insensitive); false for another hash or form.
bool parse_fingerprint(const std::string &text, uint8_t (&out)[DTLS_FINGERPRINT_SIZE]);

} // namespace quorix
