// SPDX-License-Identifier: BSD-2-Clause
#ifdef __RTP_CRYPTO__

#include "dtls/certificate.hh"

#include "crypto.hh"
#include "debug.hh"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

namespace quorix {

namespace {

// Self-signed, valid from a day back (clock skew) for 30 days: the certificate lives as long as the
// process that made it, and only its fingerprint is checked.
X509 *self_signed(EVP_PKEY *key)
{
    X509 *cert = X509_new();
    uint8_t serial[8];
    // The serial number is 8 random bytes. X509_free() accepts null, so one branch serves both
    // failures.
    if (!cert || RAND_bytes(serial, sizeof(serial)) != 1) {
        X509_free(cert);
        return nullptr;
    }
    serial[0] &= 0x7f; // positive
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    // The name belongs to the certificate: the entry added below changes its subject in place, and
    // copying it to the issuer makes the certificate self-signed.
    X509_NAME *name = X509_get_subject_name(cert);
    // Version 2 means X.509 v3, as the field counts from zero. The chain stops at the first
    // failure, and signing comes last because the signature covers all the fields set before it.
    bool ok = bn && X509_set_version(cert, 2) == 1 && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("quorix"),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
              X509_sign(cert, key, EVP_sha256()) > 0;
    BN_free(bn);
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Gives 0 to 15 for a hex digit of either case, such as 15 for 'f', and -1 for anything else. The
// unsigned char cast is needed because toupper() is undefined for negative values.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
}

} // namespace

// Takes over both pointers, which the destructor frees. The fingerprint is worked out once here
// and is not set if the digest fails.
dtls_certificate::dtls_certificate(X509 *cert, EVP_PKEY *key) : cert_(cert), key_(key)
{
    uint8_t digest[DTLS_FINGERPRINT_SIZE];
    if (certificate_digest(cert_, digest))
        fingerprint_ = fingerprint_text(digest);
}

dtls_certificate::~dtls_certificate()
{
    X509_free(cert_);
    // Frees the private scalar with BN_clear_free: the key bytes are wiped.
    EVP_PKEY_free(key_);
}

std::shared_ptr<dtls_certificate> dtls_certificate::generate()
{
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *cert = key ? self_signed(key) : nullptr;
    if (!cert) {
        LOG_ERROR("Failed to create the DTLS certificate");
        // The constructor has not run yet, so the key is still this function's to free; it may be
        // null.
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<dtls_certificate>(new dtls_certificate(cert, key));
}

// Empties the caller's key_pem whether or not loading succeeds, so a second attempt needs the key
// text again.
std::shared_ptr<dtls_certificate> dtls_certificate::from_pem(const std::string &cert_pem, std::string &key_pem)
{
    // The memory BIOs read straight from the strings without copying them, so parsing must be
    // finished before the key text is wiped.
    BIO *cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    BIO *key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cert_bio);
    BIO_free(key_bio);
    // Wiping comes before clear(), which only resets the length and would leave the key bytes in
    // memory.
    crypto::cleanse(&key_pem[0], key_pem.size());
    key_pem.clear();
    if (!cert || !key || X509_check_private_key(cert, key) != 1) {
        LOG_ERROR("The DTLS certificate or its private key cannot be read, or they do not match");
        X509_free(cert);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::shared_ptr<dtls_certificate>(new dtls_certificate(cert, key));
}

// Hashes the DER form of the certificate. The contents of out count only when true is returned.
bool certificate_digest(X509 *cert, uint8_t (&out)[DTLS_FINGERPRINT_SIZE])
{
    unsigned int len = 0;
    return cert && X509_digest(cert, EVP_sha256(), out, &len) == 1 && len == DTLS_FINGERPRINT_SIZE;
}

// Writes upper-case pairs with colons between them: bytes 0x0A, 0xFF begin the text as "sha-256
// 0A:FF".
std::string fingerprint_text(const uint8_t (&digest)[DTLS_FINGERPRINT_SIZE])
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text = "sha-256 ";
    for (size_t i = 0; i < DTLS_FINGERPRINT_SIZE; ++i) {
        if (i)
            text += ':';
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

/* "sha-256" SP 32 x (two hex digits), ':' between them (RFC 8122 section 5). */
bool parse_fingerprint(const std::string &text, uint8_t (&out)[DTLS_FINGERPRINT_SIZE])
{
    static const char prefix[] = "sha-256 ";
    const size_t prefix_len = sizeof(prefix) - 1;
    // The exact length, 8 + 32 * 3 - 1 = 103 characters, keeps every index below within the text.
    if (text.size() != prefix_len + DTLS_FINGERPRINT_SIZE * 3 - 1)
        return false;
    // The algorithm name matches in either case, so "SHA-256 " is accepted too.
    for (size_t i = 0; i < prefix_len; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    for (size_t i = 0; i < DTLS_FINGERPRINT_SIZE; ++i) {
        // Each byte takes three characters: byte 1 has its digits at 11 and 12 and its colon at
        // 13. The last byte has no colon to check.
        const size_t at = prefix_len + i * 3;
        const int hi = hex_value(text[at]);
        const int lo = hex_value(text[at + 1]);
        if (hi < 0 || lo < 0 || (i + 1 < DTLS_FINGERPRINT_SIZE && text[at + 2] != ':'))
            return false;
        // "4a" gives 4 << 4 | 10 = 0x4A. A later bad digit still returns false with the earlier
        // bytes already written.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace quorix

#endif // __RTP_CRYPTO__
