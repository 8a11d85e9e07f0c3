// SPDX-License-Identifier: BSD-2-Clause
#include "crypto.hh"

#include "debug.hh"

#ifdef __RTP_CRYPTO__
#include <openssl/crypto.h>
#endif

namespace quorix {
namespace crypto {

// Wraps OpenSSL's EVP interface for ciphers, MACs, digests and random bytes, or, in a build
// without __RTP_CRYPTO__, replaces each operation with a stub that ends the process. Keyed objects
// get a context from new_cipher() or new_hmac() at construction, hold it alone and free it in
// their destructor. A failed set-up leaves that context null, and the methods test for null, so
// the failure shows at use and not in the constructor. Cipher data goes through run_cipher(), MAC
// data through mac_update() and mac_final(). Contexts carry stream state between calls and have no
// lock, so one object must not be used by two threads at once.
void cleanse(void *data, size_t len)
{
    if (!data || !len)
        return;
#ifdef __RTP_CRYPTO__
    OPENSSL_cleanse(data, len);
#else
    // Writes through a volatile pointer count as observable, so the compiler has to keep them even
    // when the buffer is never read again.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
    while (len--)
        *p++ = 0;
#endif
}

// Gathers the differing bits of every byte and has no early exit, so the time depends on len
// alone. Bytes 0x5A and 0x5B leave 0x01 in diff, which no later byte can clear. With len 0 the
// result is true.
bool equal_tags(const uint8_t *a, const uint8_t *b, size_t len)
{
    uint8_t diff = 0;
    for (size_t i = 0; i < len; ++i)
        diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace crypto
} // namespace quorix

#ifdef __RTP_CRYPTO__

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <mutex>

namespace quorix {
namespace crypto {

namespace {

// The enumerator values are the row numbers of the tables in aes_cipher(), so both must keep the
// same order.
enum class mode { ecb, ctr, cfb, gcm };

// Fetched once per algorithm and kept: an implicit fetch per object would search the provider each time.
const EVP_CIPHER *aes_cipher(mode m, size_t key_size)
{
    static const char *names[4][3] = {
        {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
        {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"},
        {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"},
        {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"},
    };
    static EVP_CIPHER *fetched[4][3] = {};
    // One flag per table slot: threads asking for the same cipher wait for a single fetch, while
    // other slots are not held up.
    static std::once_flag once[4][3];
    if (key_size != 16 && key_size != 24 && key_size != 32) {
        LOG_ERROR("Invalid AES key size: %zu bytes", key_size);
        return nullptr;
    }
    size_t i = static_cast<size_t>(m);
    // Maps the key size to a column: 16 / 8 - 2 = 0, 24 gives 1 and 32 gives 2. The size check
    // above keeps the index inside the table.
    size_t k = key_size / 8 - 2;
    // The fetch runs once even if it fails; the slot then stays null, and later calls return that
    // null.
    std::call_once(once[i][k], [&] { fetched[i][k] = EVP_CIPHER_fetch(nullptr, names[i][k], nullptr); });
    return fetched[i][k];
}

// Returns a context the caller must free, or null on a bad key size or any OpenSSL failure. A null
// iv sets only the key: ECB needs no IV, and GCM gets its own in start().
EVP_CIPHER_CTX *new_cipher(mode m, const uint8_t *key, size_t key_size, const uint8_t *iv, bool enc)
{
    const EVP_CIPHER *cipher = aes_cipher(m, key_size);
    EVP_CIPHER_CTX *ctx = cipher ? EVP_CIPHER_CTX_new() : nullptr;
    if (!ctx)
        return nullptr;
    if (EVP_CipherInit_ex2(ctx, cipher, key, iv, enc ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Advances the context's stream by len bytes, so consecutive calls continue one another. A null
// context, left by a failed constructor, is reported here as RTP_INVALID_VALUE; null buffers are
// accepted only with len 0.
rtp_error_t run_cipher(EVP_CIPHER_CTX *ctx, uint8_t *out, const uint8_t *in, size_t len)
{
    if (!ctx || (len && (!out || !in)))
        return RTP_INVALID_VALUE;
    // EVP takes int lengths; split rather than truncate.
    while (len > 0) {
        int chunk = len > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(len);
        int written = 0;
        // Output must match input byte for byte. A shorter count would mean that bytes were held
        // back in the context, and the out pointer would no longer line up with in.
        if (EVP_CipherUpdate(ctx, out, &written, in, chunk) != 1 || written != chunk)
            return RTP_GENERIC_ERROR;
        out += chunk;
        in += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return RTP_OK;
}

EVP_MAC_CTX *new_hmac(const char *digest, const uint8_t *key, size_t key_size)
{
    static EVP_MAC *mac = nullptr;
    static std::once_flag once;
    // The fetched HMAC method is shared by all contexts and kept for the life of the process; the
    // digest is chosen per context through params.
    std::call_once(once, [] { mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr); });
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    if (!ctx)
        return nullptr;
    // A length of 0 makes OpenSSL take strlen() of the digest name, and the end marker is required
    // because the array carries no count. The const_cast is there because the constructor function
    // takes a plain char pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx, key, key_size, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void mac_update(EVP_MAC_CTX *ctx, const uint8_t *data, size_t len)
{
    if (ctx && len)
        (void)EVP_MAC_update(ctx, data, len);
}

// Ends the MAC and copies its first size bytes; mac_reset() must come before the next message. The
// size must not exceed EVP_MAX_MD_SIZE, which the callers keep by asking for at most 32.
bool mac_final(EVP_MAC_CTX *ctx, uint8_t *digest, size_t size)
{
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t full_len = 0;
    // EVP_MAC_final() needs room for the whole MAC, so truncation happens afterwards: for a
    // 10-byte SHA-1 tag, full_len is 20 and the first 10 bytes are copied out.
    if (!ctx || EVP_MAC_final(ctx, full, &full_len, sizeof(full)) != 1)
        full_len = 0;
    // A failed MAC must never look like a valid one: zeros do not match any tag by chance. (A MAC
    // is no secret: nothing to wipe.)
    if (full_len < size)
        std::memset(full + full_len, 0, size - full_len);
    std::memcpy(digest, full, size);
    return full_len >= size;
}

void mac_reset(EVP_MAC_CTX *ctx)
{
    // A null key keeps the current key (and its precomputed pads).
    if (ctx)
        (void)EVP_MAC_init(ctx, nullptr, 0, nullptr);
}

} // namespace

// Fixed at build time; the other branch of the #ifdef returns false.
bool enabled()
{
    return true;
}

hmac::sha1::sha1(const uint8_t *key, size_t key_size) : ctx_(new_hmac("SHA1", key, key_size)) {}
hmac::sha1::~sha1()
{
    EVP_MAC_CTX_free(ctx_);
}
void hmac::sha1::update(const uint8_t *data, size_t len)
{
    mac_update(ctx_, data, len);
}
bool hmac::sha1::final(uint8_t *digest, size_t size)
{
    // Clamped to SHA-1's 20 bytes: a size of 32 writes 20 and leaves the last 12 bytes of the
    // caller's buffer as they were.
    return mac_final(ctx_, digest, size > 20 ? 20 : size);
}
void hmac::sha1::reset()
{
    mac_reset(ctx_);
}

hmac::sha256::sha256(const uint8_t *key, size_t key_size) : ctx_(new_hmac("SHA256", key, key_size)) {}
hmac::sha256::~sha256()
{
    EVP_MAC_CTX_free(ctx_);
}
void hmac::sha256::update(const uint8_t *data, size_t len)
{
    mac_update(ctx_, data, len);
}
void hmac::sha256::final(uint8_t *digest)
{
    (void)mac_final(ctx_, digest, 32);
}
void hmac::sha256::reset()
{
    mac_reset(ctx_);
}

sha256::sha256() : ctx_(EVP_MD_CTX_new())
{
    // On failure the context is dropped, so update() does nothing and final() writes zeros.
    if (ctx_ && EVP_DigestInit_ex2(ctx_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}
sha256::~sha256()
{
    EVP_MD_CTX_free(ctx_);
}
void sha256::update(const uint8_t *data, size_t len)
{
    if (ctx_ && len)
        (void)EVP_DigestUpdate(ctx_, data, len);
}
// Ends the object's only digest, as there is no reset(). Failure is not returned; it shows only as
// 32 zero bytes.
void sha256::final(uint8_t *digest)
{
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1 || len != 32)
        std::memset(digest, 0, 32);
}

aes::ecb::ecb(const uint8_t *key, size_t key_size) : ctx_(new_cipher(mode::ecb, key, key_size, nullptr, true)) {}
aes::ecb::~ecb()
{
    EVP_CIPHER_CTX_free(ctx_);
}
rtp_error_t aes::ecb::encrypt(uint8_t *out, const uint8_t *in, size_t len)
{
    // A partial block would stay buffered in the context, since EVP_CipherFinal_ex() is never
    // called here, so it is refused before any data goes in.
    if (len % 16)
        return RTP_INVALID_VALUE;
    return run_cipher(ctx_, out, in, len);
}

aes::ctr::ctr(const uint8_t *key, size_t key_size, const uint8_t *iv)
    : ctx_(new_cipher(mode::ctr, key, key_size, iv, true))
{
}
aes::ctr::~ctr()
{
    EVP_CIPHER_CTX_free(ctx_);
}
rtp_error_t aes::ctr::encrypt(uint8_t *out, const uint8_t *in, size_t len)
{
    return run_cipher(ctx_, out, in, len);
}
// Uses the same context as encrypt(), and thus the same keystream position: after encrypting 10
// bytes, decrypt() goes on at keystream byte 10 unless set_iv() is called in between.
rtp_error_t aes::ctr::decrypt(uint8_t *out, const uint8_t *in, size_t len)
{
    return run_cipher(ctx_, out, in, len);
}
rtp_error_t aes::ctr::set_iv(const uint8_t *iv)
{
    if (!ctx_ || !iv)
        return RTP_INVALID_VALUE;
    // The null cipher and key keep what the constructor set, and -1 keeps the direction. Any
    // unused part of the last keystream block is dropped.
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, -1, nullptr) == 1 ? RTP_OK : RTP_GENERIC_ERROR;
}

// CFB is not symmetric like CTR: decryption needs a context of its own.
aes::cfb::cfb(const uint8_t *key, size_t key_size, const uint8_t *iv)
    : enc_(new_cipher(mode::cfb, key, key_size, iv, true)), dec_(new_cipher(mode::cfb, key, key_size, iv, false))
{
}
aes::cfb::~cfb()
{
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
}
rtp_error_t aes::cfb::encrypt(uint8_t *out, const uint8_t *in, size_t len)
{
    return run_cipher(enc_, out, in, len);
}
rtp_error_t aes::cfb::decrypt(uint8_t *out, const uint8_t *in, size_t len)
{
    return run_cipher(dec_, out, in, len);
}

// Only the key and the direction are set here; start() must supply an IV before any data.
aes::gcm::gcm(const uint8_t *key, size_t key_size, bool encrypt)
    : ctx_(new_cipher(mode::gcm, key, key_size, nullptr, encrypt))
{
}
aes::gcm::~gcm()
{
    EVP_CIPHER_CTX_free(ctx_);
}
rtp_error_t aes::gcm::start(const uint8_t *iv)
{
    if (!ctx_ || !iv)
        return RTP_INVALID_VALUE;
    // A null key keeps the key schedule; the direction stays the one given at construction.
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv, -1, nullptr) == 1 ? RTP_OK : RTP_GENERIC_ERROR;
}
rtp_error_t aes::gcm::add_aad(const uint8_t *aad, size_t len)
{
    int written = 0;
    if (!ctx_ || (len && !aad) || len > INT_MAX)
        return RTP_INVALID_VALUE;
    if (len == 0)
        return RTP_OK;
    // A null output pointer is how EVP tells AAD from text. AAD has to come before the first
    // update() of the packet.
    return EVP_CipherUpdate(ctx_, nullptr, &written, aad, static_cast<int>(len)) == 1 ? RTP_OK : RTP_GENERIC_ERROR;
}
rtp_error_t aes::gcm::update(uint8_t *out, const uint8_t *in, size_t len)
{
    return run_cipher(ctx_, out, in, len);
}
// The tag can be read only after EVP_CipherFinal_ex() has completed it. GCM adds no bytes at that
// point; rest merely gives the call somewhere to write.
rtp_error_t aes::gcm::seal(uint8_t *tag)
{
    int written = 0;
    uint8_t rest[16];
    if (!ctx_ || !tag || EVP_CipherFinal_ex(ctx_, rest, &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, tag) != 1)
        return RTP_GENERIC_ERROR;
    return RTP_OK;
}
rtp_error_t aes::gcm::open(const uint8_t *tag)
{
    int written = 0;
    uint8_t rest[16];
    // The expected tag has to be set before the final call, because that call does the comparison.
    if (!ctx_ || !tag || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, const_cast<uint8_t *>(tag)) != 1)
        return RTP_GENERIC_ERROR;
    return EVP_CipherFinal_ex(ctx_, rest, &written) == 1 ? RTP_OK : RTP_AUTH_TAG_MISMATCH;
}

// Fills out in chunks because RAND_bytes() takes an int length. On failure, earlier chunks may
// already be written, so the buffer counts only when RTP_OK is returned. Null is accepted with len
// 0.
rtp_error_t random::generate_random(uint8_t *out, size_t len)
{
    if (!out && len)
        return RTP_INVALID_VALUE;
    while (len > 0) {
        int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        if (RAND_bytes(out, chunk) != 1) {
            LOG_ERROR("Failed to generate random bytes");
            return RTP_GENERIC_ERROR;
        }
        out += chunk;
        len -= static_cast<size_t>(chunk);
    }
    return RTP_OK;
}

} // namespace crypto
} // namespace quorix

#else // !__RTP_CRYPTO__

#include <cstdlib>

// std::exit() does not return, which is why stubs with a result type need no return statement. The
// do/while (0) makes the macro act as one statement.
#define QUORIX_NO_CRYPTO(name)                                                                                         \
    do {                                                                                                               \
        quorix_debug(QUORIX_LEVEL_ERROR, name, "Recompile Quorix with -D__RTP_CRYPTO__");                              \
        std::exit(1);                                                                                                  \
    } while (0)

namespace quorix {
namespace crypto {

bool enabled()
{
    return false;
}

// Constructing is harmless in this build: ctx_ keeps its null default, so valid() is false and the
// destructor has nothing to free.
hmac::sha1::sha1(const uint8_t *, size_t) {}
hmac::sha1::~sha1() {}
void hmac::sha1::update(const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("update");
}
bool hmac::sha1::final(uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("final");
}
void hmac::sha1::reset()
{
    QUORIX_NO_CRYPTO("reset");
}

hmac::sha256::sha256(const uint8_t *, size_t) {}
hmac::sha256::~sha256() {}
void hmac::sha256::update(const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("update");
}
void hmac::sha256::final(uint8_t *)
{
    QUORIX_NO_CRYPTO("final");
}
void hmac::sha256::reset()
{
    QUORIX_NO_CRYPTO("reset");
}

sha256::sha256() {}
sha256::~sha256() {}
void sha256::update(const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("update");
}
void sha256::final(uint8_t *)
{
    QUORIX_NO_CRYPTO("final");
}

aes::ecb::ecb(const uint8_t *, size_t) {}
aes::ecb::~ecb() {}
rtp_error_t aes::ecb::encrypt(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("encrypt");
}

aes::ctr::ctr(const uint8_t *, size_t, const uint8_t *) {}
aes::ctr::~ctr() {}
rtp_error_t aes::ctr::encrypt(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("encrypt");
}
rtp_error_t aes::ctr::decrypt(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("decrypt");
}
rtp_error_t aes::ctr::set_iv(const uint8_t *)
{
    QUORIX_NO_CRYPTO("set_iv");
}

aes::cfb::cfb(const uint8_t *, size_t, const uint8_t *) {}
aes::cfb::~cfb() {}
rtp_error_t aes::cfb::encrypt(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("encrypt");
}
rtp_error_t aes::cfb::decrypt(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("decrypt");
}

// As with the MACs, valid() reports false, so a caller can find out before start() would end the
// process.
aes::gcm::gcm(const uint8_t *, size_t, bool) {}
aes::gcm::~gcm() {}
rtp_error_t aes::gcm::start(const uint8_t *)
{
    QUORIX_NO_CRYPTO("start");
}
rtp_error_t aes::gcm::add_aad(const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("add_aad");
}
rtp_error_t aes::gcm::update(uint8_t *, const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("update");
}
rtp_error_t aes::gcm::seal(uint8_t *)
{
    QUORIX_NO_CRYPTO("seal");
}
rtp_error_t aes::gcm::open(const uint8_t *)
{
    QUORIX_NO_CRYPTO("open");
}

// Unlike the other classes here, construction itself ends the process.
dh::dh()
{
    QUORIX_NO_CRYPTO("dh");
}
dh::~dh() {}
rtp_error_t dh::generate_keys()
{
    QUORIX_NO_CRYPTO("generate_keys");
}
rtp_error_t dh::get_pk(uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("get_pk");
}
rtp_error_t dh::set_remote_pk(uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("set_remote_pk");
}
rtp_error_t dh::get_shared_secret(uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("get_shared_secret");
}

rtp_error_t random::generate_random(uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("generate_random");
}

// The checksum needs no OpenSSL but belongs to the same build switch, so it stops here too.
uint32_t crc32::calculate_crc32(const uint8_t *, size_t)
{
    QUORIX_NO_CRYPTO("calculate_crc32");
}
bool crc32::verify_crc32(const uint8_t *, size_t, uint32_t)
{
    QUORIX_NO_CRYPTO("verify_crc32");
}

} // namespace crypto
} // namespace quorix

#endif // __RTP_CRYPTO__
