// SPDX-License-Identifier: BSD-2-Clause
#include "crypto.hh"

#include "debug.hh"

#ifdef __RTP_CRYPTO__

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace quorix {
namespace crypto {

namespace {

// RFC 3526 section 4, the group ZRTP calls DH3k. OpenSSL knows it by this name.
char GROUP_NAME[] = "modp_3072";
// 256-bit exponents: twice the group's 128-bit strength (RFC 3526 section 8).
constexpr int PRIVATE_BITS = 256;

// Carries out a Diffie-Hellman exchange in one fixed group through OpenSSL's EVP interface.
// generate_keys fills own_, get_pk exports its public half, set_remote_pk checks the peer's value
// and stores it in remote_, and get_shared_secret needs both. A stored key is replaced only once
// its successor is complete, so a failed call leaves the earlier one usable. Smart pointers with
// OpenSSL deleters free the temporary contexts and numbers on every return path.
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// Clears the number's memory before releasing it.
struct bn_free {
    void operator()(BIGNUM *bn) const { BN_clear_free(bn); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;

} // namespace

dh::dh() {}

dh::~dh()
{
    // Either key may still be null, which EVP_PKEY_free accepts.
    EVP_PKEY_free(own_);
    EVP_PKEY_free(remote_);
}

rtp_error_t dh::generate_keys()
{
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    int priv_bits = PRIVATE_BITS;
    // The array holds a pointer to priv_bits, not its value, so that variable must live until the
    // parameters are set.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, GROUP_NAME, 0),
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_bits),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1) {
        LOG_ERROR("Failed to generate a Diffie-Hellman key pair");
        return RTP_GENERIC_ERROR;
    }
    EVP_PKEY_free(own_);
    own_ = key;
    return RTP_OK;
}

rtp_error_t dh::get_pk(uint8_t *pk, size_t len)
{
    // A larger buffer is accepted, but only its first 384 bytes are written.
    if (!own_ || !pk || len < VALUE_SIZE)
        return RTP_INVALID_VALUE;
    // Must start null so that OpenSSL allocates the number; bn_ptr then takes ownership.
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(own_, OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1)
        return RTP_GENERIC_ERROR;
    bn_ptr pub(raw);
    // Pads on the left: a value that fits in 383 bytes gets one leading zero, keeping the width
    // fixed.
    return BN_bn2binpad(pub.get(), pk, static_cast<int>(VALUE_SIZE)) == static_cast<int>(VALUE_SIZE)
               ? RTP_OK
               : RTP_GENERIC_ERROR;
}

rtp_error_t dh::set_remote_pk(uint8_t *pk, size_t len)
{
    if (!pk || len != VALUE_SIZE)
        return RTP_INVALID_VALUE;
    bn_ptr pub(BN_bin2bn(pk, static_cast<int>(len), nullptr));
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    // The builder refers to pub until OSSL_PARAM_BLD_to_param copies it, so pub must outlive that
    // call. The builder itself can go right after.
    if (pub && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, GROUP_NAME, 0) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.get()) == 1)
        params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);

    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    EVP_PKEY *key = nullptr;
    // On failure key stays null, and freeing it below is harmless. On success it has its own copy
    // of the parameters, which are freed either way.
    bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    OSSL_PARAM_free(params);
    if (ok) {
        // The full public-key check: 1 < y < p - 1 and y^q = 1, so no small-subgroup value slips in.
        pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        ok = check && EVP_PKEY_public_check(check.get()) == 1;
    }
    if (!ok) {
        LOG_ERROR("Invalid Diffie-Hellman public value from the peer");
        EVP_PKEY_free(key);
        return RTP_INVALID_VALUE;
    }
    EVP_PKEY_free(remote_);
    remote_ = key;
    return RTP_OK;
}

rtp_error_t dh::get_shared_secret(uint8_t *ss, size_t len)
{
    if (!own_ || !remote_ || !ss || len < VALUE_SIZE)
        return RTP_INVALID_VALUE;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own_, nullptr));
    // Goes in as the room available and comes back as the bytes written.
    size_t out_len = VALUE_SIZE;
    // Padded to the group size: ZRTP hashes the secret as a fixed-width value.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), remote_) != 1 || EVP_PKEY_derive(ctx.get(), ss, &out_len) != 1 ||
        out_len != VALUE_SIZE) {
        LOG_ERROR("Failed to compute the Diffie-Hellman shared secret");
        // Wipes all len bytes, so no partly written secret is left with the caller.
        OPENSSL_cleanse(ss, len);
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

} // namespace crypto
} // namespace quorix

#endif // __RTP_CRYPTO__
