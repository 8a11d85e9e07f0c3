// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Every cryptographic operation of the library goes through these small classes, each a direct use
// of one published primitive. With __RTP_CRYPTO__ they run on OpenSSL 3 libcrypto; without it the
// interface stays, construction of the plain classes does nothing and every operation ends the
// process with a message (the library refuses SRTP and ZRTP first, so none is reached through it).
//
// Keyed objects (the ciphers and MACs) pay their key schedule once at construction. SRTP keeps one
// object per session key and per packet only calls set_iv() or reset(), so the packet paths do no
// key schedule and allocate nothing.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;
struct evp_md_ctx_st;
struct evp_pkey_st;

namespace quorix {
namespace crypto {

// True when built with __RTP_CRYPTO__.
bool enabled();

namespace hmac {

// HMAC-SHA-1 (RFC 2104). final() writes the first `size` bytes (at most 20) of the MAC; false (and
// zeros written) when no MAC could be computed.
class sha1 {
public:
    sha1(const uint8_t *key, size_t key_size);
    ~sha1();
    sha1(const sha1 &) = delete;
    sha1 &operator=(const sha1 &) = delete;

    // False when the MAC context could not be created: nothing it computes is a MAC.
    bool valid() const { return ctx_ != nullptr; }
    void update(const uint8_t *data, size_t len);
    bool final(uint8_t *digest, size_t size);
    // Starts a new MAC under the same key, without a new key schedule.
    void reset();

private:
    evp_mac_ctx_st *ctx_ = nullptr;
};

// HMAC-SHA-256; final() writes the 32-byte MAC.
class sha256 {
public:
    sha256(const uint8_t *key, size_t key_size);
    ~sha256();
    sha256(const sha256 &) = delete;
    sha256 &operator=(const sha256 &) = delete;

    void update(const uint8_t *data, size_t len);
    void final(uint8_t *digest);
    void reset();

private:
    evp_mac_ctx_st *ctx_ = nullptr;
};

} // namespace hmac

// SHA-256 (FIPS 180-4); final() writes the 32-byte digest.
class sha256 {
public:
    sha256();
    ~sha256();
    sha256(const sha256 &) = delete;
    sha256 &operator=(const sha256 &) = delete;

    void update(const uint8_t *data, size_t len);
    void final(uint8_t *digest);

private:
    evp_md_ctx_st *ctx_ = nullptr;
};

namespace aes {

// AES (FIPS 197) in ECB mode over whole 16-byte blocks; keys of 16, 24 or 32 bytes.
class ecb {
public:
    ecb(const uint8_t *key, size_t key_size);
    ~ecb();
    ecb(const ecb &) = delete;
    ecb &operator=(const ecb &) = delete;

    rtp_error_t encrypt(uint8_t *out, const uint8_t *in, size_t len);

private:
    evp_cipher_ctx_st *ctx_ = nullptr;
};

// AES in counter mode (NIST SP 800-38A): the 16-byte IV is a big-endian counter. Encryption and
// decryption are the same XOR with the keystream; in place (out == in) is allowed.
class ctr {
public:
    ctr(const uint8_t *key, size_t key_size, const uint8_t *iv);
    ~ctr();
    ctr(const ctr &) = delete;
    ctr &operator=(const ctr &) = delete;

    rtp_error_t encrypt(uint8_t *out, const uint8_t *in, size_t len);
    rtp_error_t decrypt(uint8_t *out, const uint8_t *in, size_t len);
    // Restarts the keystream at a new IV under the same key.
    rtp_error_t set_iv(const uint8_t *iv);

private:
    evp_cipher_ctx_st *ctx_ = nullptr;
};

// AES-GCM (NIST SP 800-38D) with 12-byte IVs and 16-byte tags, one direction per object. A packet
// is start(iv), then its AAD in one or more add_aad() calls, then its text in one or more update()
// calls (in place allowed), then seal() or open(). The key schedule is paid once, at construction.
class gcm {
public:
    static constexpr size_t IV_SIZE = 12;
    static constexpr size_t TAG_SIZE = 16;

    gcm(const uint8_t *key, size_t key_size, bool encrypt);
    ~gcm();
    gcm(const gcm &) = delete;
    gcm &operator=(const gcm &) = delete;

    bool valid() const { return ctx_ != nullptr; }
    rtp_error_t start(const uint8_t *iv);
    rtp_error_t add_aad(const uint8_t *aad, size_t len);
    rtp_error_t update(uint8_t *out, const uint8_t *in, size_t len);
    // Encrypting object: writes the tag of everything since start().
    rtp_error_t seal(uint8_t *tag);
    // Decrypting object: RTP_AUTH_TAG_MISMATCH unless `tag` is the tag of everything since start().
    // The text update() gave out is not authentic until then.
    rtp_error_t open(const uint8_t *tag);

private:
    evp_cipher_ctx_st *ctx_ = nullptr;
};

// AES in CFB mode with 128-bit feedback; 16-byte IV, in place allowed.
class cfb {
public:
    cfb(const uint8_t *key, size_t key_size, const uint8_t *iv);
    ~cfb();
    cfb(const cfb &) = delete;
    cfb &operator=(const cfb &) = delete;

    rtp_error_t encrypt(uint8_t *out, const uint8_t *in, size_t len);
    rtp_error_t decrypt(uint8_t *out, const uint8_t *in, size_t len);

private:
    evp_cipher_ctx_st *enc_ = nullptr;
    evp_cipher_ctx_st *dec_ = nullptr;
};

} // namespace aes

// Finite-field Diffie-Hellman over the 3072-bit MODP group of RFC 3526 (generator 2), ZRTP's DH3k.
// Public values and the shared secret are 384 bytes, big-endian, left-padded with zeros.
class dh {
public:
    static constexpr size_t VALUE_SIZE = 384;

    dh();
    ~dh();
    dh(const dh &) = delete;
    dh &operator=(const dh &) = delete;

    rtp_error_t generate_keys();
    rtp_error_t get_pk(uint8_t *pk, size_t len);
    // Refuses a value outside 2 .. p - 2 (RFC 6189 section 4.4.1.1).
    rtp_error_t set_remote_pk(uint8_t *pk, size_t len);
    rtp_error_t get_shared_secret(uint8_t *ss, size_t len);

private:
    evp_pkey_st *own_ = nullptr;
    evp_pkey_st *remote_ = nullptr;
};

namespace random {
// Cryptographically secure random bytes (OpenSSL's DRBG).
rtp_error_t generate_random(uint8_t *out, size_t len);
} // namespace random

// Overwrites key material in a way the compiler cannot drop (OPENSSL_cleanse); also in the build
// without crypto, where it is a volatile wipe.
void cleanse(void *data, size_t len);

// Compares two authentication tags in time independent of where they differ.
bool equal_tags(const uint8_t *a, const uint8_t *b, size_t len);

namespace crc32 {
// CRC-32C (Castagnoli), the checksum ZRTP packets carry; the plain value, without any wire byte order.
uint32_t calculate_crc32(const uint8_t *data, size_t len);
bool verify_crc32(const uint8_t *data, size_t len, uint32_t crc);
} // namespace crc32

} // namespace crypto
} // namespace quorix
