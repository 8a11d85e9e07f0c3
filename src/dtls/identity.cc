// SPDX-License-Identifier: BSD-2-Clause
#include "dtls/identity.hh"

#include "crypto.hh"

#ifdef __RTP_CRYPTO__
#include "dtls/certificate.hh"
#endif

namespace quorix {

// Keeps one certificate behind mutex_: certificate() generates it under the lock on first request,
// so concurrent first callers share it, and fingerprint() goes through the same path.
std::shared_ptr<dtls_certificate> dtls_identity::certificate()
{
#ifdef __RTP_CRYPTO__
    std::lock_guard<std::mutex> lock(mutex_);
    if (!certificate_)
        certificate_ = dtls_certificate::generate();
    return certificate_;
#else
    return nullptr;
#endif
}

std::string dtls_identity::fingerprint()
{
#ifdef __RTP_CRYPTO__
    std::shared_ptr<dtls_certificate> cert = certificate();
    if (cert)
        return cert->fingerprint();
#endif
    return {};
}

rtp_error_t dtls_identity::use_pem(const std::string &cert_pem, std::string &key_pem)
{
#ifdef __RTP_CRYPTO__
    std::shared_ptr<dtls_certificate> cert = dtls_certificate::from_pem(cert_pem, key_pem);
    if (!cert)
        return RTP_INVALID_VALUE;
    // Locked only after parsing succeeds: a bad PEM leaves the current certificate in place, and
    // holders of the old one keep it alive.
    std::lock_guard<std::mutex> lock(mutex_);
    certificate_ = std::move(cert);
    return RTP_OK;
#else
    crypto::cleanse(&key_pem[0], key_pem.size());
    key_pem.clear();
    (void)cert_pem;
    return RTP_NOT_SUPPORTED;
#endif
}

} // namespace quorix
