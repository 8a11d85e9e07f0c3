// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/base.hh"

#include "debug.hh"
#include "security_counters.hh"

#include <cstring>

namespace quorix {

// Turns master keys and salts into one keyed context per direction and supplies the per-packet
// steps built on them: IVs, replay checks and own-SSRC refusal. init() runs init_srtp_context()
// for the local and then the remote context, which derives the session keys through derive_key()
// and hands them to key_primitives(). After that a packet only needs start_keystream() or
// start_aead(), depending on aead_. On receive, is_replay() belongs after tag verification and
// accept_index() after that, since the first only asks the index window and the second advances
// it.
base_srtp::base_srtp()
    : local_srtp_ctx_(std::make_shared<srtp_ctx>()), remote_srtp_ctx_(std::make_shared<srtp_ctx>()),
      use_null_cipher_(false), keyed_(false)
{
}

// The getters hand out shared pointers, so a context may outlive this object. Wiping here removes
// the keys regardless; a remaining holder finds null key pointers and no primitives.
base_srtp::~base_srtp()
{
    cleanup_context(local_srtp_ctx_);
    cleanup_context(remote_srtp_ctx_);
}

// The order of the tests is the precedence: the ZRTP flag gives 16 bytes even when a key size flag
// is also set, and 192 bits wins over 256 if both are.
uint32_t base_srtp::get_key_size(int rce_flags) const
{
    if (rce_flags & RCE_SRTP_KMNGMNT_ZRTP)
        return 16;
    if (rce_flags & RCE_SRTP_KEYSIZE_192)
        return 24;
    if (rce_flags & RCE_SRTP_KEYSIZE_256)
        return 32;
    return 16;
}

size_t base_srtp::get_salt_size(int rce_flags)
{
    return (rce_flags & RCE_SRTP_AES_GCM) ? SRTP_GCM_SALT_SIZE : SRTP_SALT_SIZE;
}

rtp_error_t base_srtp::init(int type, int rce_flags, const uint8_t *local_key, const uint8_t *remote_key,
                            const uint8_t *local_salt, const uint8_t *remote_salt)
{
    if (!local_key || !remote_key || !local_salt || !remote_salt)
        return RTP_INVALID_VALUE;
    // A second run would overwrite the key pointers without freeing them and set roc back to 0,
    // which under the same key would repeat IVs already used.
    if (is_keyed()) {
        LOG_ERROR("SRTP context already has its keys");
        return RTP_INVALID_VALUE;
    }
    // AES-GCM always encrypts (RFC 7714 has no 192-bit suite) and authenticates.
    if ((rce_flags & RCE_SRTP_AES_GCM) && (rce_flags & (RCE_SRTP_NULL_CIPHER | RCE_SRTP_KEYSIZE_192)))
        return RTP_NOT_SUPPORTED;

    use_null_cipher_ = rce_flags & RCE_SRTP_NULL_CIPHER;
    // Must be set before the contexts are built: init_srtp_context() and key_primitives() read
    // aead_, not the flags, to choose between AEAD and cipher plus MAC.
    aead_ = rce_flags & RCE_SRTP_AES_GCM;
    rtp_error_t ret = init_srtp_context(local_srtp_ctx_, type, rce_flags, local_key, local_salt, true);
    if (ret == RTP_OK)
        ret = init_srtp_context(remote_srtp_ctx_, type, rce_flags, remote_key, remote_salt, false);
    // The local context may be complete when the remote one fails, so both are wiped. That nulls
    // their pointers, and as keyed_ is still false, init() can be tried again.
    if (ret != RTP_OK) {
        cleanup_context(local_srtp_ctx_);
        cleanup_context(remote_srtp_ctx_);
        aead_ = false;
        return ret;
    }
    // is_replayed_packet() tests the same flag in the remote context, so the list is not consulted
    // unless it was allocated here.
    if (rce_flags & RCE_SRTP_REPLAY_PROTECTION)
        replay_list_.allocate();
    sources_.set_replay_protection(rce_flags & RCE_SRTP_REPLAY_PROTECTION);
    // Stored last with release order: a thread that sees true through the acquire load in
    // is_keyed() also sees the finished contexts and replay setup.
    keyed_.store(true, std::memory_order_release);
    return RTP_OK;
}

rtp_error_t base_srtp::init(int type, int rce_flags, const srtp_key_pair &keys)
{
    // Lengths must match the profile exactly, so a pair that was never filled, with both lengths
    // 0, is refused.
    if (keys.key_len != srtp_profile_key_size(keys.profile) || keys.salt_len != srtp_profile_salt_size(keys.profile))
        return RTP_INVALID_VALUE;
    // Every flag the profile decides is cleared first, because a leftover one would change the
    // result. With a 128-bit GCM profile, a stray RCE_SRTP_KEYSIZE_256 would make get_key_size()
    // return 32 for a 16-byte key, and a stray null cipher flag would make init() refuse.
    constexpr int profile_bits = RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_192 | RCE_SRTP_KEYSIZE_256 |
                                 RCE_SRTP_AUTH_KEY_160 | RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_NULL_CIPHER;
    const int flags = (rce_flags & ~profile_bits) | srtp_profile_flags(keys.profile);
    return init(type, flags, keys.send_key, keys.receive_key, keys.send_salt, keys.receive_salt);
}

rtp_error_t base_srtp::init_srtp_context(const std::shared_ptr<srtp_ctx> &ctx, int type, int rce_flags,
                                         const uint8_t *key, const uint8_t *salt, bool sending)
{
    ctx->roc = 0;
    ctx->type = type;
    ctx->hmac = HMAC_SHA1;
    ctx->n_e = get_key_size(rce_flags);
    ctx->enc = ctx->n_e == 16 ? AES_128 : ctx->n_e == 24 ? AES_192 : AES_256;
    ctx->rce_flags = rce_flags;
    ctx->auth_key_len = (rce_flags & RCE_SRTP_AUTH_KEY_160) ? SRTP_AUTH_KEY_SIZE_160 : SRTP_AUTH_KEY_SIZE;

    ctx->master_key = new uint8_t[ctx->n_e];
    std::memcpy(ctx->master_key, key, ctx->n_e);
    // A 96-bit master salt takes the first bytes of the 112-bit one, the rest stays zero: the KDF
    // input of RFC 7714 section 11, where the key identifier lines up as with 112 bits.
    const size_t salt_size = get_salt_size(rce_flags);
    std::memcpy(ctx->master_salt, salt, salt_size);

    // The labels lie in threes, encryption, authentication, salting, so base + 1 and base + 2 pick
    // the rest: 0, 1, 2 for SRTP and 3, 4, 5 for SRTCP.
    int base = type == SRTCP ? SRTCP_ENCRYPTION : SRTP_ENCRYPTION;
    ctx->enc_key = new uint8_t[ctx->n_e];
    rtp_error_t ret = derive_key(base, ctx->n_e, ctx->master_key, ctx->master_salt, ctx->enc_key, ctx->n_e);
    // AES-GCM authenticates with the encryption key: no authentication key.
    if (ret == RTP_OK && !aead_)
        ret = derive_key(base + 1, ctx->n_e, ctx->master_key, ctx->master_salt, ctx->auth_key, ctx->auth_key_len);
    if (ret == RTP_OK)
        ret = derive_key(base + 2, ctx->n_e, ctx->master_key, ctx->master_salt, ctx->salt_key, salt_size);
    if (ret != RTP_OK)
        return ret;
    return key_primitives(*ctx, sending);
}

rtp_error_t base_srtp::key_primitives(srtp_ctx &ctx, bool sending)
{
    if (aead_) {
        ctx.aead = std::make_unique<crypto::aes::gcm>(ctx.enc_key, ctx.n_e, sending);
        if (!ctx.aead->valid()) {
            LOG_ERROR("Failed to create the AES-GCM context of an SRTP key");
            return RTP_GENERIC_ERROR;
        }
        return RTP_OK;
    }
    // Only a placeholder: start_keystream() sets the real IV before each packet.
    uint8_t zero_iv[16] = {};
    ctx.cipher = std::make_unique<crypto::aes::ctr>(ctx.enc_key, ctx.n_e, zero_iv);
    ctx.mac = std::make_unique<crypto::hmac::sha1>(ctx.auth_key, ctx.auth_key_len);
    // Without a MAC every tag would come out the same: no stream at all is better.
    if (!ctx.mac->valid()) {
        LOG_ERROR("Failed to create the HMAC context of an SRTP key");
        return RTP_GENERIC_ERROR;
    }
    return RTP_OK;
}

/* AES-CM key derivation (RFC 3711 section 4.3.1/4.3.3, rate 0), all offsets in bytes:
 *
 *   x  = master salt (14) | 00 00,  x[7] ^= label      (key id = label | 48-bit index 0)
 *   block j = AES-ECB(master key, x with x[14..15] = j)
 *   out = block 0 | block 1 | ...  cut to out_len */
rtp_error_t base_srtp::derive_key(int label, size_t key_size, uint8_t *key, uint8_t *salt, uint8_t *out, size_t out_len)
{
    uint8_t x[16] = {};
    std::memcpy(x, salt, SRTP_SALT_SIZE);
    x[7] ^= static_cast<uint8_t>(label);

    crypto::aes::ecb ecb(key, key_size);
    uint8_t block[16];
    rtp_error_t ret = RTP_OK;
    // Each round yields 16 bytes and the last is cut to fit. A 20-byte authentication key takes 16
    // bytes from block 0 and 4 from block 1; a 14-byte salt takes part of block 0.
    for (size_t done = 0, j = 0; done < out_len && ret == RTP_OK; ++j) {
        x[14] = static_cast<uint8_t>(j >> 8);
        x[15] = static_cast<uint8_t>(j);
        ret = ecb.encrypt(block, x, sizeof(block));
        size_t n = out_len - done < sizeof(block) ? out_len - done : sizeof(block);
        std::memcpy(out + done, block, n);
        done += n;
    }
    crypto::cleanse(block, sizeof(block));
    crypto::cleanse(x, sizeof(x));
    return ret;
}

// Can run repeatedly on one context, as after a failed init() and again in the destructor: freed
// pointers are nulled and the arrays are merely zeroed again. n_e must still hold the size used
// for the allocation.
void base_srtp::cleanup_context(const std::shared_ptr<srtp_ctx> &ctx)
{
    if (!ctx)
        return;
    if (ctx->master_key) {
        crypto::cleanse(ctx->master_key, ctx->n_e);
        delete[] ctx->master_key;
        ctx->master_key = nullptr;
    }
    if (ctx->enc_key) {
        crypto::cleanse(ctx->enc_key, ctx->n_e);
        delete[] ctx->enc_key;
        ctx->enc_key = nullptr;
    }
    crypto::cleanse(ctx->master_salt, sizeof(ctx->master_salt));
    crypto::cleanse(ctx->auth_key, sizeof(ctx->auth_key));
    crypto::cleanse(ctx->salt_key, sizeof(ctx->salt_key));
    // The EVP contexts wipe their key schedules when freed.
    ctx->cipher.reset();
    ctx->mac.reset();
    ctx->aead.reset();
}

/* Counter-mode IV (RFC 3711 section 4.1.1), 16 bytes:
 *
 *   0..3   0            4..7  SSRC          8..13  index (48 bits; SRTCP: 31-bit index)
 *   14..15 0 (block counter)
 *   then bytes 0..13 ^= session salt */
rtp_error_t base_srtp::create_iv(uint8_t *out, uint32_t ssrc, uint64_t index, uint8_t *salt)
{
    if (!out || !salt)
        return RTP_INVALID_VALUE;
    std::memset(out, 0, 16);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    // Writes 8 bytes from offset 6, overlapping the SSRC's last two. XOR keeps those intact as
    // long as the index fits 48 bits, its top two bytes then being zero. Index 0x10002 (ROC 1,
    // sequence 2) puts 01 in byte 11 and 02 in byte 13.
    for (int i = 0; i < 8; ++i)
        out[6 + i] ^= static_cast<uint8_t>(index >> (56 - 8 * i));
    for (size_t i = 0; i < SRTP_SALT_SIZE; ++i)
        out[i] ^= salt[i];
    return RTP_OK;
}

rtp_error_t base_srtp::start_keystream(srtp_ctx &ctx, uint32_t ssrc, uint64_t index)
{
    uint8_t iv[16];
    if (!ctx.cipher || create_iv(iv, ssrc, index, ctx.salt_key) != RTP_OK) {
        LOG_ERROR_LIMITED("Failed to create IV, unable to encrypt the RTP packet!");
        return RTP_INVALID_VALUE;
    }
    return ctx.cipher->set_iv(iv);
}

/* AES-GCM IV (RFC 7714 sections 8.1 and 9.1), 12 bytes:
 *
 *   0..1  0      2..5  SSRC      6..11  SRTP: ROC | SEQ (48-bit index); SRTCP: 0 0 | 0 | 31-bit index
 *   then bytes 0..11 ^= session salt */
void base_srtp::create_gcm_iv(uint8_t *out, uint32_t ssrc, uint64_t index, const uint8_t *salt)
{
    out[0] = 0;
    out[1] = 0;
    for (int i = 0; i < 4; ++i)
        out[2 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    // Here the index starts right after the SSRC with no overlap: 0x10002 gives bytes 6 to 11 as
    // 00 00 00 01 00 02.
    for (int i = 0; i < 6; ++i)
        out[6 + i] = static_cast<uint8_t>(index >> (40 - 8 * i));
    for (size_t i = 0; i < SRTP_GCM_SALT_SIZE; ++i)
        out[i] ^= salt[i];
}

rtp_error_t base_srtp::start_aead(srtp_ctx &ctx, uint32_t ssrc, uint64_t index)
{
    uint8_t iv[crypto::aes::gcm::IV_SIZE];
    if (!ctx.aead) {
        LOG_ERROR_LIMITED("Failed to create IV, unable to encrypt the RTP packet!");
        return RTP_INVALID_VALUE;
    }
    create_gcm_iv(iv, ssrc, index, ctx.salt_key);
    return ctx.aead->start(iv);
}

void base_srtp::attach_stream(std::shared_ptr<std::atomic<uint32_t>> own_ssrc,
                              std::shared_ptr<security_counters> counters)
{
    own_ssrc_ = std::move(own_ssrc);
    security_ = std::move(counters);
}

// Taking a pointer to member lets one null check cover every counter; before attach_stream()
// nothing is counted.
void base_srtp::count(std::atomic<uint64_t> security_counters::*counter)
{
    if (security_)
        security_counters::count((*security_).*counter);
}

void base_srtp::count_auth_failure()
{
    count(&security_counters::srtp_auth_failures);
}

bool base_srtp::is_own_ssrc(uint32_t ssrc)
{
    if (!own_ssrc_ || own_ssrc_->load(std::memory_order_relaxed) != ssrc)
        return false;
    count(&security_counters::srtp_own_ssrc_dropped);
    LOG_WARN_LIMITED("Received a packet of this stream's own SSRC %u (reflected?), discarding", ssrc);
    return true;
}

// Compares the first 8 bytes of the tag, so digest must have at least that many. Asking also
// records: a second call with the same tag returns true.
bool base_srtp::is_replayed_packet(uint8_t *digest)
{
    if (!(remote_srtp_ctx_->rce_flags & RCE_SRTP_REPLAY_PROTECTION))
        return false;
    uint64_t tag = 0;
    std::memcpy(&tag, digest, sizeof(tag));
    if (replay_list_.contains(tag))
        return true;
    replay_list_.insert(tag);
    return false;
}

bool base_srtp::is_replay(const source_state *source, uint64_t index, uint8_t *tag)
{
    // The window is asked first, so an index it refuses leaves the tag list untouched. A null
    // source, meaning no packet accepted yet, is judged by its tag alone.
    if ((source && source->window.refuses(index)) || is_replayed_packet(tag)) {
        count(&security_counters::srtp_replays);
        LOG_ERROR_LIMITED("Replayed packet received, discarding!");
        return true;
    }
    return false;
}

source_state &base_srtp::accept_index(source_state *source, uint32_t ssrc, uint64_t index)
{
    source_state &s = source ? *source : sources_.admit(ssrc);
    s.window.accept(index);
    sources_.touch(s);
    return s;
}

// Big-endian whatever the host order: 0x00010203 becomes 00 01 02 03. out needs room for 4 bytes.
void base_srtp::write_tag_roc(uint8_t *out, uint32_t roc)
{
    out[0] = static_cast<uint8_t>(roc >> 24);
    out[1] = static_cast<uint8_t>(roc >> 16);
    out[2] = static_cast<uint8_t>(roc >> 8);
    out[3] = static_cast<uint8_t>(roc);
}

} // namespace quorix
