// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp.hh"

#include "crypto.hh"
#include "debug.hh"
#include "zrtp/messages.hh"

#include <cstring>
#include <strings.h>

namespace quorix {

using namespace zrtp_msg;

namespace {

// Derives and checks the key material kept in session_. A Diffie-Hellman run hashes its transcript
// into total_hash, mixes that with the shared result into s0, and expands s0 into the keys of
// key_ctx; a multistream run makes s0 from the earlier session key instead. total_hash is part of
// every derivation, so it has to be final before derive_key is called. validate_session checks the
// peer's earlier messages against its hash chain, get_srtp_keys expands s0 for the media streams,
// and cleanse_secrets wipes the results.
void sha256_of(const uint8_t *data, size_t len, uint8_t *out)
{
    crypto::sha256 sha;
    sha.update(data, len);
    sha.final(out);
}

// A message that was not stored adds nothing to the hash.
void update_stored(crypto::sha256 &sha, const zrtp_stored_msg &msg)
{
    if (msg.data)
        sha.update(msg.data.get(), msg.len);
}

} // namespace

/* KDF of RFC 6189 section 4.5.1, with this system's byte orders:
 *   HMAC-SHA-256(key, 01 00 00 00 || label || ZIDi || ZIDr || total_hash || 00 || L as 32-bit BE)
 * truncated to the first L bits.
 */
void zrtp::derive_key(const uint8_t *key, const char *label, uint32_t bits, uint8_t *out)
{
    // This counter is 1 in little-endian, while the one for s0 below is 1 in big-endian. Both ends
    // must hash identical bytes, so neither may be changed alone.
    const uint8_t counter[4] = {1, 0, 0, 0};
    const uint8_t zero = 0;
    uint8_t length[4];
    write_u32_be(length, bits);
    const bool initiator = session_.role == INITIATOR;

    crypto::hmac::sha256 mac(key, ZRTP_HASH_SIZE);
    mac.update(counter, sizeof(counter));
    mac.update(reinterpret_cast<const uint8_t *>(label), std::strlen(label));
    // The initiator's ZID goes first on both sides. Ordering by own and remote instead would give
    // the two ends different keys.
    mac.update(initiator ? session_.o_zid : session_.r_zid, ZRTP_ZID_SIZE);
    mac.update(initiator ? session_.r_zid : session_.o_zid, ZRTP_ZID_SIZE);
    mac.update(session_.hash_ctx.total_hash, ZRTP_HASH_SIZE);
    mac.update(&zero, 1);
    // The length is part of the MAC input, so 128 bits under a label are not the first half of the
    // 256 bits under the same label.
    mac.update(length, sizeof(length));

    uint8_t full[32];
    mac.final(full);
    // bits must be a multiple of 8 and at most 256, the size of full: 128 copies 16 bytes. Callers
    // have to ensure this, as get_srtp_keys does for its arguments.
    std::memcpy(out, full, bits / 8);
    // A plain memset just before the return could be optimised away.
    explicit_bzero(full, sizeof(full));
}

void zrtp::derive_key(const char *label, uint32_t bits, uint8_t *out)
{
    derive_key(session_.secrets.s0, label, bits, out);
}

// RFC 6189 section 4.4.1.4, without retained or auxiliary shared secrets.
rtp_error_t zrtp::generate_shared_secrets_dh()
{
    zrtp_dh_ctx &d = session_.dh_ctx;
    rtp_error_t ret = dh_ ? dh_->set_remote_pk(d.remote_public, sizeof(d.remote_public)) : RTP_GENERIC_ERROR;
    if (ret == RTP_OK)
        ret = dh_->get_shared_secret(d.dh_result, sizeof(d.dh_result));
    if (ret != RTP_OK) {
        LOG_ERROR("The peer's Diffie-Hellman value is unusable");
        explicit_bzero(d.dh_result, sizeof(d.dh_result));
        return RTP_GENERIC_ERROR;
    }

    const bool initiator = session_.role == INITIATOR;
    const zrtp_messages &own = session_.l_msg;
    const zrtp_messages &peer = session_.r_msg;
    crypto::sha256 transcript;
    update_stored(transcript, initiator ? peer.hello : own.hello);
    update_stored(transcript, initiator ? own.commit : peer.commit);
    update_stored(transcript, initiator ? peer.dh : own.dh);
    update_stored(transcript, initiator ? own.dh : peer.dh);
    transcript.final(session_.hash_ctx.total_hash);

    const uint8_t counter[4] = {0, 0, 0, 1};
    const uint8_t no_secret_lengths[12] = {};
    crypto::sha256 s0;
    s0.update(counter, sizeof(counter));
    s0.update(d.dh_result, sizeof(d.dh_result));
    s0.update(reinterpret_cast<const uint8_t *>("ZRTP-HMAC-KDF"), 13);
    s0.update(initiator ? session_.o_zid : session_.r_zid, ZRTP_ZID_SIZE);
    s0.update(initiator ? session_.r_zid : session_.o_zid, ZRTP_ZID_SIZE);
    s0.update(session_.hash_ctx.total_hash, ZRTP_HASH_SIZE);
    s0.update(no_secret_lengths, sizeof(no_secret_lengths));
    s0.final(session_.secrets.s0);
    explicit_bzero(d.dh_result, sizeof(d.dh_result));
    dh_.reset(); // the private value is not needed again

    zrtp_key_ctx &k = session_.key_ctx;
    derive_key("ZRTP Session Key", 256, k.zrtp_sess_key);
    derive_key("SAS", 256, k.sas_hash);
    derive_confirm_keys();
    return RTP_OK;
}

// The Confirm keys of both roles from this exchange's s0 (RFC 6189 section 4.5.3), and the peer's
// HMAC key for the receive side's check of its Confirm.
void zrtp::derive_confirm_keys()
{
    zrtp_key_ctx &k = session_.key_ctx;
    derive_key("Initiator ZRTP key", 128, k.zrtp_keyi);
    derive_key("Responder ZRTP key", 128, k.zrtp_keyr);
    derive_key("Initiator HMAC key", 256, k.hmac_keyi);
    derive_key("Responder HMAC key", 256, k.hmac_keyr);
    publish_confirm_key(session_.role == INITIATOR ? k.hmac_keyr : k.hmac_keyi);
}

// RFC 6189 section 4.4.3: fresh s0 from the Diffie-Hellman run's session key, and the Confirm keys
// from it, for the role the exchange has now. The session key itself stays the Diffie-Hellman one.
void zrtp::generate_shared_secrets_msm()
{
    const bool initiator = session_.role == INITIATOR;
    crypto::sha256 transcript;
    update_stored(transcript, initiator ? session_.r_msg.hello : session_.l_msg.hello);
    update_stored(transcript, initiator ? session_.l_msg.commit : session_.r_msg.commit);
    transcript.final(session_.hash_ctx.total_hash);

    uint8_t s0[32];
    derive_key(session_.key_ctx.zrtp_sess_key, "ZRTP MSK", 256, s0);
    std::memcpy(session_.secrets.s0, s0, sizeof(s0));
    explicit_bzero(s0, sizeof(s0));
    derive_confirm_keys();
}

bool zrtp::verify_hash(const uint8_t *key, const uint8_t *data, size_t len, uint64_t expected)
{
    // Null data counts as a mismatch, so a message that was never stored fails validation. Only
    // the first 8 bytes of the HMAC are compared, as one little-endian integer.
    return data && truncated_mac(key, ZRTP_HASH_SIZE, data, len) == expected;
}

/* The peer's H0 from its Confirm unlocks the MACs of everything it sent before (RFC 6189
 * section 9): H1 keys the Commit, H2 the Hello, H0 the DHPart (none in multistream mode). The
 * images must also chain to the hashes the messages carried. */
rtp_error_t zrtp::validate_session()
{
    zrtp_hash_ctx &h = session_.hash_ctx;
    uint8_t chain[4][32];
    std::memcpy(chain[0], h.r_hash[0], ZRTP_HASH_SIZE);
    for (int i = 1; i < 4; ++i)
        sha256_of(chain[i - 1], ZRTP_HASH_SIZE, chain[i]);

    const zrtp_messages &peer = session_.r_msg;
    if (std::memcmp(chain[3], h.r_hash[3], ZRTP_HASH_SIZE) != 0 ||
        !verify_hash(chain[2], peer.hello.data.get(), ZRTP_HELLO_MAC_COVERAGE, h.r_mac[3])) {
        LOG_ERROR("Hash mismatch for Hello Message!");
        return RTP_INVALID_VALUE;
    }
    if (session_.role == RESPONDER &&
        (std::memcmp(chain[2], h.r_hash[2], ZRTP_HASH_SIZE) != 0 ||
         !verify_hash(chain[1], peer.commit.data.get(), peer.commit.len - ZRTP_HEADER_SIZE, h.r_mac[2]))) {
        LOG_ERROR("Hash mismatch for Commit Message!");
        return RTP_INVALID_VALUE;
    }
    if (session_.key_agreement_type != MULT &&
        (std::memcmp(chain[1], h.r_hash[1], ZRTP_HASH_SIZE) != 0 ||
         !verify_hash(chain[0], peer.dh.data.get(), peer.dh.len - ZRTP_HEADER_SIZE, h.r_mac[1]))) {
        LOG_ERROR("Hash mismatch for DHPart1/DHPart2 Message!");
        return RTP_INVALID_VALUE;
    }
    LOG_DEBUG("All hashes match!");
    return RTP_OK;
}

rtp_error_t zrtp::get_srtp_keys(uint8_t *our_mkey, uint32_t okey_len, uint8_t *their_mkey, uint32_t tkey_len,
                                uint8_t *our_msalt, uint32_t osalt_len, uint8_t *their_msalt, uint32_t tsalt_len)
{
    // All four lengths are in bits, and each buffer must hold length / 8 bytes: 112 writes 14
    // bytes.
    if (!our_mkey || !their_mkey || !our_msalt || !their_msalt || !okey_len || !tkey_len || !osalt_len || !tsalt_len)
        return RTP_INVALID_VALUE;
    // The KDF gives at most 256 bits, in whole bytes.
    for (uint32_t len : {okey_len, tkey_len, osalt_len, tsalt_len})
        if (len > 256 || len % 8 != 0)
            return RTP_INVALID_VALUE;
    if (!initialized_)
        return RTP_NOT_INITIALIZED;

    const bool initiator = session_.role == INITIATOR;
    // Labels follow the role, so what one end derives as its own key the other derives as the
    // peer's. Swapping a pair would leave each side unable to decrypt the other.
    derive_key(initiator ? "Initiator SRTP master key" : "Responder SRTP master key", okey_len, our_mkey);
    derive_key(initiator ? "Initiator SRTP master salt" : "Responder SRTP master salt", osalt_len, our_msalt);
    derive_key(initiator ? "Responder SRTP master key" : "Initiator SRTP master key", tkey_len, their_mkey);
    derive_key(initiator ? "Responder SRTP master salt" : "Initiator SRTP master salt", tsalt_len, their_msalt);
    return RTP_OK;
}

void zrtp::cleanse_secrets()
{
    // Once s0 and zrtp_sess_key are gone, neither SRTP keys nor a further multistream s0 can be
    // derived from this session.
    explicit_bzero(&session_.secrets, sizeof(session_.secrets));
    explicit_bzero(&session_.key_ctx, sizeof(session_.key_ctx));
    explicit_bzero(&session_.dh_ctx, sizeof(session_.dh_ctx));
    explicit_bzero(session_.hash_ctx.o_hash, sizeof(session_.hash_ctx.o_hash));
    explicit_bzero(session_.hash_ctx.total_hash, sizeof(session_.hash_ctx.total_hash));
}

} // namespace quorix
