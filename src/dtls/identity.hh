// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The certificate a context's DTLS-SRTP streams present: made on first use (self-signed ECDSA
// P-256) unless the application gave its own, then the same for every stream of the context, so
// one fingerprint goes into the signalling.

#include <quorix/util.hh>

#include <memory>
#include <mutex>
#include <string>

namespace quorix {

class dtls_certificate;

class dtls_identity {
public:
    // Null in a build without crypto or when OpenSSL fails.
    std::shared_ptr<dtls_certificate> certificate();
    // "sha-256 AB:CD:..."; empty where certificate() is null.
    std::string fingerprint();
    // The application's certificate and key (PEM) for the streams started from now on; key_pem is
    // wiped once read. RTP_INVALID_VALUE when they do not parse or do not match.
    rtp_error_t use_pem(const std::string &cert_pem, std::string &key_pem);

private:
    std::mutex mutex_;
    std::shared_ptr<dtls_certificate> certificate_;
};

} // namespace quorix
