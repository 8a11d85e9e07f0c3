// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Key contexts shared by SRTP and SRTCP: session keys derived from a master key and salt (RFC 3711
// section 4.3, key derivation rate 0), counter-mode or AES-GCM (RFC 7714) IVs, and the replay list
// of accepted tags.

#include <quorix/util.hh>

#include "crypto.hh"
#include "srtp/key_pair.hh"
#include "srtp/replay_list.hh"
#include "srtp/source_table.hh"
#include "srtp/tag_size.hh"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

struct security_counters;

enum STYPE { SRTP = 0, SRTCP = 1 };
enum ETYPE { AES_128 = 0, AES_192 = 1, AES_256 = 2 };
enum HTYPE { HMAC_SHA1 = 0 };
enum LABELS {
    SRTP_ENCRYPTION = 0,
    SRTP_AUTHENTICATION = 1,
    SRTP_SALTING = 2,
    SRTCP_ENCRYPTION = 3,
    SRTCP_AUTHENTICATION = 4,
    SRTCP_SALTING = 5,
};

constexpr size_t SRTP_SALT_SIZE = 14;
constexpr size_t SRTP_AUTH_TAG_SIZE = 10;
// AES-GCM (RFC 7714): 96-bit master and session salts, 128-bit tags.
constexpr size_t SRTP_GCM_SALT_SIZE = 12;
constexpr size_t SRTP_GCM_TAG_SIZE = 16;
// This system's own HMAC key is 128 bits; RCE_SRTP_AUTH_KEY_160 selects RFC 3711's 160 bits.
constexpr size_t SRTP_AUTH_KEY_SIZE = 16;
constexpr size_t SRTP_AUTH_KEY_SIZE_160 = 20;

// One direction's keys and counters. Key bytes are wiped before they are freed.
struct srtp_ctx {
    uint8_t *master_key = nullptr;
    uint8_t master_salt[SRTP_SALT_SIZE] = {};
    uint8_t *enc_key = nullptr;
    uint8_t auth_key[SRTP_AUTH_KEY_SIZE_160] = {};
    uint8_t salt_key[SRTP_SALT_SIZE] = {};
    int type = SRTP;
    uint32_t roc = 0; // the sender's roll-over counter; the receiver keeps one per source
    int enc = AES_128;
    int hmac = HMAC_SHA1;
    size_t n_e = 0;
    int rce_flags = 0;
    // No master key identifier is sent or expected.
    uint8_t *mki = nullptr;
    size_t mki_size = 0;
    bool mki_present = false;

    size_t auth_key_len = 0;
    // Keyed once when the context is initialised; per packet only the IV / MAC state is reset.
    std::unique_ptr<crypto::aes::ctr> cipher;
    std::unique_ptr<crypto::hmac::sha1> mac;
    // With RCE_SRTP_AES_GCM in place of cipher and mac: encrypting for the local context,
    // decrypting for the remote one.
    std::unique_ptr<crypto::aes::gcm> aead;
};

class base_srtp {
public:
    base_srtp();
    virtual ~base_srtp();

    base_srtp(const base_srtp &) = delete;
    base_srtp &operator=(const base_srtp &) = delete;

    // Keys are get_key_size(rce_flags) bytes, salts get_salt_size(rce_flags). Once only: a context is
    // never re-keyed.
    rtp_error_t init(int type, int rce_flags, const uint8_t *local_key, const uint8_t *remote_key,
                     const uint8_t *local_salt, const uint8_t *remote_salt);
    // Keys of both directions from a keying exchange: the profile replaces the cipher, key size and
    // authentication key flags of rce_flags.
    rtp_error_t init(int type, int rce_flags, const srtp_key_pair &keys);

    std::shared_ptr<srtp_ctx> get_local_ctx() { return local_srtp_ctx_; }
    std::shared_ptr<srtp_ctx> get_remote_ctx() { return remote_srtp_ctx_; }
    bool use_null_cipher() const { return use_null_cipher_; }
    // False until init succeeded; the packet paths refuse everything until then.
    bool is_keyed() const { return keyed_.load(std::memory_order_acquire); }

    uint32_t get_key_size(int rce_flags) const;
    static size_t get_salt_size(int rce_flags);
    // True once keyed for AES-GCM.
    bool uses_aead() const { return aead_; }
    // Called after the tag verified: true if the tag was accepted before; otherwise the tag is
    // remembered. (is_replay() also asks the index window, counts and logs.)
    bool is_replayed_packet(uint8_t *digest);

    // The stream's own SSRC, whose packets are refused on receive (both directions share key and
    // salt, so a reflected packet would pass every other check), and the counts of refusals.
    void attach_stream(std::shared_ptr<std::atomic<uint32_t>> own_ssrc, std::shared_ptr<security_counters> counters);
    // Receiving state of a remote SSRC; null before its first accepted packet.
    const source_state *source(uint32_t ssrc) const { return sources_.find(ssrc); }

protected:
    rtp_error_t create_iv(uint8_t *out, uint32_t ssrc, uint64_t index, uint8_t *salt);
    // XORs the keystream of one packet index over the buffers, as one continuous run.
    rtp_error_t start_keystream(srtp_ctx &ctx, uint32_t ssrc, uint64_t index);
    static void write_tag_roc(uint8_t *out, uint32_t roc);
    // The 12-byte AES-GCM IV (RFC 7714 sections 8.1 and 9.1).
    static void create_gcm_iv(uint8_t *out, uint32_t ssrc, uint64_t index, const uint8_t *salt);
    // Starts the AEAD of one packet index; the caller then feeds AAD and text.
    rtp_error_t start_aead(srtp_ctx &ctx, uint32_t ssrc, uint64_t index);
    // The keyed primitives of one context from its session keys.
    rtp_error_t key_primitives(srtp_ctx &ctx, bool sending);

    // True (counted and logged) for a packet of the stream's own SSRC.
    bool is_own_ssrc(uint32_t ssrc);
    // After the tag verified: true (counted and logged) if the source accepted this index before, it
    // lies a whole window or more behind, or its tag was accepted before.
    bool is_replay(const source_state *source, uint64_t index, uint8_t *tag);
    void count_auth_failure();
    // Records an accepted index of the source, creating its state on its first packet.
    source_state &accept_index(source_state *source, uint32_t ssrc, uint64_t index);

    std::shared_ptr<srtp_ctx> local_srtp_ctx_;
    std::shared_ptr<srtp_ctx> remote_srtp_ctx_;
    bool use_null_cipher_;
    bool aead_ = false;
    replay_list replay_list_;
    source_table sources_;

private:
    rtp_error_t init_srtp_context(const std::shared_ptr<srtp_ctx> &ctx, int type, int rce_flags, const uint8_t *key,
                                  const uint8_t *salt, bool sending);
    rtp_error_t derive_key(int label, size_t key_size, uint8_t *key, uint8_t *salt, uint8_t *out, size_t out_len);
    void cleanup_context(const std::shared_ptr<srtp_ctx> &ctx);

    void count(std::atomic<uint64_t> security_counters::*counter);

    std::atomic<bool> keyed_;
    std::shared_ptr<std::atomic<uint32_t>> own_ssrc_;
    std::shared_ptr<security_counters> security_;
};

} // namespace quorix
