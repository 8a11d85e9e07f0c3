// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/base.hh"
#include "srtp/replay_list.hh"
#include "srtp/replay_window.hh"
#include "srtp/srtcp.hh"
#include "srtp/srtp.hh"

#include "hex.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

using quorix_test::hex;

// Checks the SRTP and SRTCP protectors against published byte vectors: key derivation,
// counter-mode and GCM IVs, keystreams, whole AEAD packets, keying from an exchanged key pair, and
// the two replay filters. The vector tables hold hex text that the tests turn into bytes, feed to
// a protector or cipher, and compare with what the context or packet buffer then holds. Small
// derived classes such as this one lift inherited IV builders and context pointers into reach. A
// protector has to be keyed before its contexts are read or a packet is handled. The code is built
// only where __RTP_CRYPTO__ is defined.
class base_access : public quorix::base_srtp {
public:
    using base_srtp::create_iv;
};

// Key derivation (labels 0-2): RFC 3711 appendix B.3. The 192- and 256-bit derivations are checked
// against libsrtp2 in the interop suite.
struct kdf_vector {
    const char *source;
    // OR-ed into the init flags to choose the master key length; 0 keeps the 128-bit default.
    int key_flag;
    std::string master_key, master_salt;
    std::string cipher_key, cipher_salt, auth_key;
};

const kdf_vector kKdfVectors[] = {
    {"RFC 3711 B.3", 0, "e1f97a0d3e018be0d64fa32c06de4139", "0ec675ad498afeebb6960b3aabe6",
     "c61e7a93744f39ee10734afe3ff7a087", "30cbbc08863d8c85d49db34a9ae1", "cebe321f6ff7716b6fd4ab49af256a156d38baa4"},
};

TEST(srtp_base, key_derivation_vectors)
{
    for (const auto &v : kKdfVectors) {
        std::vector<uint8_t> key = hex(v.master_key), salt = hex(v.master_salt);
        quorix::base_srtp ctx;
        int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTH_KEY_160 | v.key_flag;
        // One master key and salt serve both directions, so the local and remote contexts must
        // derive identical session keys.
        ASSERT_EQ(ctx.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        auto local = ctx.get_local_ctx();
        // Asserted before the comparisons because n_e sets how many bytes are read from enc_key; a
        // wrong length must end the test first.
        ASSERT_EQ(local->n_e, key.size()) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->enc_key, local->enc_key + local->n_e), hex(v.cipher_key)) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->salt_key, local->salt_key + 14), hex(v.cipher_salt)) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->auth_key, local->auth_key + 20), hex(v.auth_key)) << v.source;

        // This system's own 128-bit authentication key is the first 16 bytes of the same output.
        quorix::base_srtp short_key;
        // Without this flag the context falls back to the 16-byte authentication key. The cipher
        // key and salt settings stay as they were.
        flags &= ~RCE_SRTP_AUTH_KEY_160;
        ASSERT_EQ(short_key.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(short_key.get_local_ctx()->auth_key_len, 16u);
        std::vector<uint8_t> first16 = hex(v.auth_key);
        first16.resize(16);
        // The first half read the local context; reading the remote one here covers the other
        // direction as well.
        auto remote = short_key.get_remote_ctx();
        EXPECT_EQ(std::vector<uint8_t>(remote->auth_key, remote->auth_key + 16), first16) << v.source;
    }
}

// The length of the keystream text decides how many blocks are checked: 48 bytes (three blocks)
// for the 128-bit key, 16 for the 192-bit one and 32 for the 256-bit one.
struct keystream_vector {
    const char *source;
    std::string session_key;
    std::string keystream; // first blocks for SSRC 0, index 0
};

// Counter-mode keystream: RFC 3711 appendix B.2 (128-bit), RFC 6188 sections 7.1 (192) and 7.2 (256).
const keystream_vector kKeystreamVectors[] = {
    {"RFC 3711 B.2", "2b7e151628aed2a6abf7158809cf4f3c",
     "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0"},
    {"RFC 6188 7.1", "eab234764e517b2d3d160d587d8c86219740f65f99b6bcf7", "35096cba4610028dc1b57503804ce37c"},
    {"RFC 6188 7.2", "57f82fe3613fd170a85ec93c40b1f0922ec4cb0dc025b58272147cc438944a98",
     "92bdd28a93c3f52511c677d08b5515a49da71b2378a854f67050756ded165bac"},
};

TEST(srtp_base, aes_cm_keystream_vectors)
{
    // Session salt F0F1...FD of all three vectors; IV = salt ^ (SSRC, index) = salt | 0000.
    std::vector<uint8_t> salt = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd");
    for (const auto &v : kKeystreamVectors) {
        base_access b;
        uint8_t iv[16];
        ASSERT_EQ(b.create_iv(iv, 0, 0, salt.data()), RTP_OK);
        // The 14 salt bytes come through unchanged because SSRC and index are 0. The last two
        // bytes stay zero as the block counter, which runs 0000, 0001, 0002 across the three
        // blocks of the first vector.
        EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
        std::vector<uint8_t> key = hex(v.session_key);
        std::vector<uint8_t> expected = hex(v.keystream);
        // Counter mode XORs the keystream into the data, so encrypting zeros in place leaves the
        // bare keystream in the buffer.
        std::vector<uint8_t> stream(expected.size(), 0);
        quorix::crypto::aes::ctr ctr(key.data(), key.size(), iv);
        ASSERT_EQ(ctr.encrypt(stream.data(), stream.data(), stream.size()), RTP_OK);
        EXPECT_EQ(stream, expected) << v.source;
    }
}

// A protector keyed with session keys as given, bypassing the key derivation, as the AEAD vectors
// give their keys.
template <class protector> class session_keyed : public protector {
public:
    using protector::protector;

    // Runs init with an all-zero master key only to get the contexts set up, then writes the given
    // session key and salt over the derived ones and calls key_primitives so that the ciphers use
    // them. The order matters: init would replace keys written earlier, and ciphers keyed by init
    // would still hold the derived keys.
    rtp_error_t key(int flags, const std::vector<uint8_t> &key, const std::vector<uint8_t> &salt)
    {
        // The master key has the length of the session key, so init sizes enc_key to fit the copy
        // below. The master salt is 14 bytes although the GCM session salt copied later is 12.
        std::vector<uint8_t> master(key.size(), 0), master_salt(14, 0);
        rtp_error_t ret =
            this->init(quorix::SRTP, flags, master.data(), master.data(), master_salt.data(), master_salt.data());
        // Both directions get the same session key, so one object can protect and another
        // unprotect the same vector.
        for (bool sending : {true, false}) {
            quorix::srtp_ctx &ctx = sending ? *this->local_srtp_ctx_ : *this->remote_srtp_ctx_;
            std::memcpy(ctx.enc_key, key.data(), key.size());
            std::memcpy(ctx.salt_key, salt.data(), salt.size());
            // Once a step has failed, ret is left alone, so a later success cannot hide the first
            // error.
            if (ret == RTP_OK)
                ret = this->key_primitives(ctx, sending);
        }
        return ret;
    }
};

// One packet with its plain and wire forms. The RTCP rows end in a word made of the E bit and the
// 31-bit index: 800005d4 is E = 1 with index 0x5d4, and 000005d4 is the same index with E = 0.
struct aead_vector {
    const char *source;
    int key_flag;
    bool master; // key and salt are master ones, through the key derivation; else the session's
    bool rtcp;
    // Passed to the RTCP sender as the packet's index; RTP rows leave it 0, since their index
    // comes from the sequence number in the header.
    uint32_t srtcp_index;
    std::string plain;      // RTP packet or RTCP compound
    std::string protected_; // on the wire; for RTCP E = 0, what a sender that does not encrypt sends
};

// AES-GCM (RFC 7714 section 16, RTP, and 17, RTCP: the same session key 000102..., salt "Quid pro quo"
// and packets, with the outputs the RFC prints; OpenSSL's AES-GCM gives the same bytes). The rows
// "libsrtp2" take the same bytes as master key and salt: what libsrtp2 2.5 (aes_gcm_*_16_auth, its
// first SRTCP index 1) sends for the same packets.
const std::string kGallia = "8040f17b8041f8d35501a0b2 47616c6c696120657374206f6d6e697320646976697361"
                            "20696e2070617274657320747265 73";
// 52 bytes, of which the first eight, ending in SSRC 4d617273, stay readable on the wire when the
// rest is encrypted.
const std::string kMarsReport = "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61"
                                "deadbeefdeadbeefdeadbeefdeadbeefdeadbeef";
const aead_vector kAeadVectors[] = {
    {"RFC 7714 16.1 (AEAD_AES_128_GCM RTP)", 0, false, false, 0, kGallia,
     "8040f17b8041f8d35501a0b2 f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833"
     " 899d7f27beb16a9152cf765ee4390cce"},
    {"RFC 7714 16.2 (AEAD_AES_256_GCM RTP)", RCE_SRTP_KEYSIZE_256, false, false, 0, kGallia,
     "8040f17b8041f8d35501a0b2 32b1de78a822fe12ef9f78fa332e33aab18012389a58e2f3b50b2a0276ffae0f1ba63799b87b"
     " 7aa3db36dfffd6b0f9bb7878d7a76c13"},
    {"RFC 7714 17.1 (AEAD_AES_128_GCM RTCP)", 0, false, true, 0x5d4, kMarsReport,
     "81c8000d4d617273 63e94885dcdab67ca727d7662f6b7e997ff5c0f76c06f32dc676a5f1730d6fda4ce09b4686303ded0bb9275b"
     "c84aa45896cf4d2fc5abf872 45d9eade 800005d4"},
    {"RFC 7714 17.1 (AEAD_AES_128_GCM RTCP, E = 0)", 0, false, true, 0x5d4, kMarsReport,
     "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeef"
     "deadbeef 841dd9683dd78ec92ae58790125f62b3 000005d4"},
    {"RFC 7714 17.2 (AEAD_AES_256_GCM RTCP)", RCE_SRTP_KEYSIZE_256, false, true, 0x5d4, kMarsReport,
     "81c8000d4d617273 d50ae4d1f5ce5d304ba297e47d470c282c3ece5dbffe0a50a2eaa5c1110555be8415f658c61de0476f1b6fad"
     "1d1eb30c4446839f57ff6f6c b26ac3be 800005d4"},
    {"RFC 7714 17.2 (AEAD_AES_256_GCM RTCP, E = 0)", RCE_SRTP_KEYSIZE_256, false, true, 0x5d4, kMarsReport,
     "81c8000d4d6172734e5450314e545032525450200000042a0000e9304c756e61deadbeefdeadbeefdeadbeefdeadbeef"
     "deadbeef 91db4afbfeee5a978fab4393ed2615fe 000005d4"},
    {"libsrtp2 AEAD_AES_128_GCM RTP", 0, true, false, 0, kGallia,
     "8040f17b8041f8d35501a0b2 92cb0ecff0a0db188f7bff6b523933aacef8ae9585ed378a627836cb2d6a731d6c3490d92538"
     " 7db18c0661762d59e50ad553d241535a"},
    {"libsrtp2 AEAD_AES_256_GCM RTP", RCE_SRTP_KEYSIZE_256, true, false, 0, kGallia,
     "8040f17b8041f8d35501a0b2 df5b1e1f065082d0567f12496f9de28ac7f237738c1577d4f1a9f1b89420cd94a57fec994be3"
     " e31c8ef3a25e1890b801251d3e1293c7"},
    {"libsrtp2 AEAD_AES_128_GCM RTCP", 0, true, true, 1, kMarsReport,
     "81c8000d4d617273 6e525f96a03f0774056b3c595dc5fc69f9f17ef57a412beed41b52140f81a7b04c2c30f3a32afc8021dfbd46"
     "339c88a7f76cae84 d03f3da7e4e1053a 80000001"},
    {"libsrtp2 AEAD_AES_256_GCM RTCP", RCE_SRTP_KEYSIZE_256, true, true, 1, kMarsReport,
     "81c8000d4d617273 82e8741a30d28f9fb257d16c53ce11eaa47d257c0ae25eb5f20e89591d532df8ecd98a5391cc446edd535fb3"
     "d8a79b042381a9af 6ed2150d26656043 80000001"},
};

// Keys a protector the way its row asks. Session rows go through session_keyed::key, master rows
// through the real key derivation. The derivation must be told RTP or RTCP, because the two derive
// different keys from one master key.
template <class protector>
rtp_error_t keyed(session_keyed<protector> &p, const aead_vector &v, int flags, std::vector<uint8_t> key,
                  std::vector<uint8_t> salt)
{
    if (!v.master)
        return p.key(flags, key, salt);
    return p.init(v.rtcp ? quorix::SRTCP : quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data());
}

// Builds the frame the receive handler expects from raw bytes, for packets with a plain 12-byte
// header: no CSRC list and no extension. The frame points into dgram, so the vector must outlive
// it and must not reallocate meanwhile. At least 12 bytes are needed, or the payload length wraps
// around.
quorix::frame::rtp_frame parsed_rtp(std::vector<uint8_t> &dgram)
{
    quorix::frame::rtp_frame f;
    // Header fields are big-endian on the wire: bytes f1 7b give sequence number 0xf17b.
    f.header.seq = static_cast<uint16_t>(dgram[2] << 8 | dgram[3]);
    f.header.timestamp = static_cast<uint32_t>(dgram[4] << 24 | dgram[5] << 16 | dgram[6] << 8 | dgram[7]);
    f.header.ssrc = static_cast<uint32_t>(dgram[8] << 24 | dgram[9] << 16 | dgram[10] << 8 | dgram[11]);
    f.dgram = dgram.data();
    f.dgram_size = dgram.size();
    f.payload = dgram.data() + 12;
    // Still counts the 16-byte tag at the end; the receive handler takes it off.
    f.payload_len = dgram.size() - 12;
    return f;
}

// Each vector is protected to its bytes (quorix sends RTCP only with E = 1) and unprotected back to
// the plain packet; with any bit changed it is refused.
TEST(srtp_base, aes_gcm_vectors_both_ways)
{
    // The 12-byte GCM salt, two bytes shorter than the counter-mode one.
    const std::vector<uint8_t> salt = hex("517569642070726f2071756f");
    for (const auto &v : kAeadVectors) {
        const int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM | RCE_SRTP_AUTHENTICATE_RTP | v.key_flag;
        // The only non-zero key_flag in the table is the 256-bit one, so the key is 00..0f or
        // 00..1f.
        std::vector<uint8_t> key(v.key_flag ? 32 : 16);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(i);
        const std::vector<uint8_t> plain = hex(v.plain), wire = hex(v.protected_);
        const bool encrypted = wire[wire.size() - 4] & 0x80;
        std::vector<uint8_t> out = plain;
        std::vector<uint8_t> back = wire;
        if (v.rtcp) {
            // Sender and receiver are separate objects, so the receiver works from its own state
            // and not from what sending left behind.
            session_keyed<quorix::srtcp> tx, rx;
            ASSERT_EQ(keyed(tx, v, flags, key, salt), RTP_OK);
            ASSERT_EQ(keyed(rx, v, flags, key, salt), RTP_OK);
            // Room for the trailer the sender writes: a 16-byte tag and the 4-byte word with E bit
            // and index. The 52-byte report becomes 72 bytes, and the handler is given that full
            // size.
            out.resize(plain.size() + 20);
            ASSERT_EQ(tx.handle_rtcp_encryption(flags, v.srtcp_index, 0x4d617273, out.data(), out.size()), RTP_OK);
            ASSERT_EQ(rx.handle_rtcp_decryption(flags, 0x4d617273, back.data(), back.size()), RTP_OK) << v.source;
            // Decryption works in place and leaves the vector's length alone, so the 20 trailer
            // bytes are dropped before comparing with the plain report.
            back.resize(back.size() - 20);
            std::vector<uint8_t> forged = wire;
            // Byte 9 lies just past the 8-byte clear header. It is ciphertext in the E = 1 rows
            // and readable but authenticated data in the E = 0 rows, so both kinds of coverage are
            // tried.
            forged[9] ^= 0x01;
            // The receiver has already taken this index once, yet the error must still be the tag
            // mismatch.
            EXPECT_EQ(rx.handle_rtcp_decryption(flags, 0x4d617273, forged.data(), forged.size()), RTP_AUTH_TAG_MISMATCH)
                << v.source;
        } else {
            session_keyed<quorix::srtp> tx(flags), rx(flags);
            ASSERT_EQ(keyed(tx, v, flags, key, salt), RTP_OK);
            ASSERT_EQ(keyed(rx, v, flags, key, salt), RTP_OK);
            uint8_t tag[16] = {};
            // The send handler takes the packet in pieces: header, payload encrypted in place, and
            // a last buffer that receives the tag. For the 50-byte packet these are 12, 38 and 16
            // bytes, and appending the tag gives the 66-byte wire form.
            quorix::buf_vec buffers{{12, out.data()}, {plain.size() - 12, out.data() + 12}, {16, tag}};
            ASSERT_EQ(quorix::srtp::send_packet_handler(&tx, buffers), RTP_OK);
            out.insert(out.end(), tag, tag + 16);
            quorix::frame::rtp_frame frame = parsed_rtp(back);
            quorix::frame::rtp_frame *f = &frame;
            // RTP_PKT_MODIFIED is the success result here: it tells the caller that the packet was
            // changed in place.
            ASSERT_EQ(quorix::srtp::recv_packet_handler(&rx, flags, nullptr, 0, &f), RTP_PKT_MODIFIED) << v.source;
            // payload_len has been shortened by the tag, from 54 to 38, so 50 bytes remain to
            // compare.
            back.resize(12 + frame.payload_len);
            std::vector<uint8_t> forged = wire;
            forged[1] ^= 0x01; // in the header: covered as AAD
            quorix::frame::rtp_frame bad = parsed_rtp(forged);
            quorix::frame::rtp_frame *b = &bad;
            // The RTP handler reports a failed tag as a generic error, unlike the RTCP one, which
            // names the mismatch.
            EXPECT_EQ(quorix::srtp::recv_packet_handler(&rx, flags, nullptr, 0, &b), RTP_GENERIC_ERROR) << v.source;
        }
        if (encrypted) {
            EXPECT_EQ(out, wire) << v.source;
        }
        EXPECT_EQ(back, plain) << v.source;
    }
}

TEST(srtp_base, gcm_iv_places_ssrc_and_index_under_the_salt)
{
    struct gcm_access : quorix::base_srtp {
        using base_srtp::create_gcm_iv;
    };
    // With a zero salt the XOR changes nothing, so the IV shows the bare layout: two zero bytes,
    // four of SSRC, six of index.
    const uint8_t zero_salt[12] = {};
    uint8_t iv[12];
    // RTP: ROC 0x0A0B0C0D, sequence 0xEEFF; SRTCP: the 31-bit index in the last four bytes.
    gcm_access::create_gcm_iv(iv, 0x11223344, 0x0A0B0C0DEEFFull, zero_salt);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 12), hex("0000112233440a0b0c0deeff"));
    gcm_access::create_gcm_iv(iv, 0x11223344, 0x7FFFFFFF, zero_salt);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 12), hex("00001122334400007fffffff"));
    std::vector<uint8_t> salt = hex("517569642070726f2071756f");
    // The raw block 0000 5501a0b2 00000000f17b is XORed with the salt: 69^55 = 3c and 64^01 = 65
    // in the SSRC part, 75^f1 = 84 and 6f^7b = 14 at the end.
    gcm_access::create_gcm_iv(iv, 0x5501a0b2, 0xf17b, salt.data());
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 12), hex("51753c6580c2726f20718414")) << "RFC 7714 16.1.1";
}

TEST(srtp_base, iv_places_ssrc_and_index_under_the_salt)
{
    base_access b;
    // Again a zero salt to expose the layout, here that of counter mode: four zero bytes, the
    // SSRC, the 48-bit index, and two zero bytes left for the block counter.
    uint8_t salt[14] = {};
    uint8_t iv[16];
    ASSERT_EQ(b.create_iv(iv, 0x11223344, 0x0000AABBCCDDEEFFull, salt), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("0000000011223344aabbccddeeff0000"));
    // A null output buffer or null salt is refused with an error, not dereferenced.
    EXPECT_EQ(b.create_iv(nullptr, 0, 0, salt), RTP_INVALID_VALUE);
    EXPECT_EQ(b.create_iv(iv, 0, 0, nullptr), RTP_INVALID_VALUE);
}

TEST(srtp_base, key_size_by_flags)
{
    quorix::base_srtp b;
    EXPECT_EQ(b.get_key_size(RCE_SRTP), 16u);
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KEYSIZE_192), 24u);
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KEYSIZE_256), 32u);
    // ZRTP key management wins over the key size flag: the size stays 16 bytes even with the
    // 256-bit flag set.
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_KEYSIZE_256), 16u);
}

// The three init calls on rtp_side depend on their order: a call that fails on its arguments must
// leave the object unkeyed and still usable, the next one keys it, and the last is refused because
// it is keyed.
TEST(srtp_base, srtp_and_srtcp_of_one_key_derive_different_keys_and_init_checks_its_arguments)
{
    std::vector<uint8_t> key(32, 0x42), salt(14, 0x17);
    quorix::base_srtp rtp_side, rtcp_side;
    int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_KEYSIZE_256;

    EXPECT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), nullptr), RTP_INVALID_VALUE);
    EXPECT_FALSE(rtp_side.is_keyed());
    // The null pointer shows that the arguments are checked before any key storage is set up.
    EXPECT_EQ(rtp_side.get_local_ctx()->enc_key, nullptr);

    ASSERT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    ASSERT_EQ(rtcp_side.init(quorix::SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    auto a = rtp_side.get_local_ctx(), b = rtcp_side.get_local_ctx();
    // Same master key, salt and flags on both sides, so only the SRTP or SRTCP choice can make the
    // session keys differ.
    EXPECT_NE(std::vector<uint8_t>(a->enc_key, a->enc_key + 32), std::vector<uint8_t>(b->enc_key, b->enc_key + 32));
    EXPECT_NE(std::vector<uint8_t>(a->salt_key, a->salt_key + 14), std::vector<uint8_t>(b->salt_key, b->salt_key + 14));
    // A 256-bit key takes two counter blocks: the second half is not zeros nor a copy of the first.
    std::vector<uint8_t> second(a->enc_key + 16, a->enc_key + 32);
    EXPECT_NE(second, std::vector<uint8_t>(16, 0));
    EXPECT_NE(second, std::vector<uint8_t>(a->enc_key, a->enc_key + 16));

    EXPECT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_INVALID_VALUE)
        << "a keyed context is never re-keyed";
}

// A key pair from a keying exchange: each direction keyed from its own master key, the transform
// chosen by the profile whatever the stream's cipher flags say.
TEST(srtp_base, key_pair_keys_each_direction_and_its_profile_picks_the_transform)
{
    struct profile_case {
        quorix::srtp_profile profile;
        size_t key, salt;
        bool aead;
        // Expected length in bytes; compared only for the profile that is not AEAD.
        size_t auth_key;
    };
    const profile_case cases[] = {
        {quorix::srtp_profile::aes128_cm_sha1_80, 16, 14, false, quorix::SRTP_AUTH_KEY_SIZE_160},
        {quorix::srtp_profile::aead_aes_128_gcm, 16, 12, true, quorix::SRTP_AUTH_KEY_SIZE},
        {quorix::srtp_profile::aead_aes_256_gcm, 32, 12, true, quorix::SRTP_AUTH_KEY_SIZE},
    };
    for (const profile_case &c : cases) {
        quorix::srtp_key_pair keys;
        keys.profile = c.profile;
        keys.key_len = c.key;
        keys.salt_len = c.salt;
        // Four different fill bytes make a swapped direction, or a key taken for a salt, show up
        // in the checks below.
        std::memset(keys.send_key, 0x11, sizeof(keys.send_key));
        std::memset(keys.receive_key, 0x22, sizeof(keys.receive_key));
        std::memset(keys.send_salt, 0x33, sizeof(keys.send_salt));
        std::memset(keys.receive_salt, 0x44, sizeof(keys.receive_salt));
        quorix::base_srtp ctx;
        // Flags of another cipher and key size are overridden by the profile.
        ASSERT_EQ(ctx.init(quorix::SRTP, RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_KEYSIZE_192, keys), RTP_OK);
        auto local = ctx.get_local_ctx(), remote = ctx.get_remote_ctx();
        // 16 or 32 bytes as the profile says, never the 24 that the 192-bit flag would give.
        EXPECT_EQ(local->n_e, c.key);
        EXPECT_EQ(ctx.uses_aead(), c.aead);
        EXPECT_EQ(std::vector<uint8_t>(local->master_key, local->master_key + c.key),
                  std::vector<uint8_t>(c.key, 0x11));
        EXPECT_EQ(std::vector<uint8_t>(remote->master_key, remote->master_key + c.key),
                  std::vector<uint8_t>(c.key, 0x22));
        // The directions must not share a session key, since their master keys differ.
        EXPECT_NE(std::memcmp(local->enc_key, remote->enc_key, c.key), 0);
        EXPECT_EQ(remote->master_salt[0], 0x44);
        if (!c.aead) {
            EXPECT_EQ(local->auth_key_len, c.auth_key);
        }

        quorix::base_srtp wrong_size;
        // Swaps 16 and 32 so that the length contradicts the profile; init must refuse the pair
        // instead of cutting or padding the key.
        keys.key_len = c.key == 16 ? 32 : 16;
        EXPECT_EQ(wrong_size.init(quorix::SRTP, RCE_SRTP | RCE_SRTP_KMNGMNT_USER, keys), RTP_INVALID_VALUE);
    }
}

TEST(srtp_base, replay_list_is_bounded_and_forgets_the_oldest)
{
    quorix::replay_list list;
    list.insert(1);
    EXPECT_FALSE(list.contains(1)) << "nothing is kept before allocation";
    list.allocate();
    // The multiplier is odd, so the products are distinct modulo 2^64 and the list fills with
    // exactly CAPACITY tags. The first is 0, which must count as an ordinary tag and not as an
    // empty slot.
    for (uint64_t t = 0; t < quorix::replay_list::CAPACITY; ++t)
        list.insert(t * 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(list.size(), quorix::replay_list::CAPACITY);
    EXPECT_TRUE(list.contains(0));
    list.insert(0xDEADBEEF);
    EXPECT_EQ(list.size(), quorix::replay_list::CAPACITY);
    EXPECT_FALSE(list.contains(0)) << "the oldest tag left";
    EXPECT_TRUE(list.contains(0xDEADBEEF));
    // The one insertion past capacity may push out only tag 0; the others must all still be found.
    for (uint64_t t = 1; t < quorix::replay_list::CAPACITY; ++t)
        ASSERT_TRUE(list.contains(t * 0x9E3779B97F4A7C15ull)) << t;
    // Tags sharing one home slot form a long probe run; evicting them one by one must keep every
    // other tag findable.
    quorix::replay_list runs;
    runs.allocate();
    const uint64_t colliding = 1000, slots = 2 * quorix::replay_list::CAPACITY;
    for (uint64_t t = 1; t <= colliding; ++t)
        runs.insert(t * slots);
    // These CAPACITY - 1000 tags fill the list to the brim behind the 1000 colliding ones. They
    // stay below CAPACITY, so none equals a multiple of slots.
    for (uint64_t t = colliding; t < quorix::replay_list::CAPACITY; ++t)
        runs.insert(t);
    // Each insertion into the full list evicts the oldest tag, so these 1000 remove exactly the
    // first colliding run while building a second one.
    for (uint64_t t = 0; t < colliding; ++t)
        runs.insert(0xABCD0000ull + t * slots);
    for (uint64_t t = 1; t <= colliding; ++t)
        ASSERT_FALSE(runs.contains(t * slots)) << t;
    for (uint64_t t = colliding; t < quorix::replay_list::CAPACITY; ++t)
        ASSERT_TRUE(runs.contains(t)) << t;
    for (uint64_t t = 0; t < colliding; ++t)
        ASSERT_TRUE(runs.contains(0xABCD0000ull + t * slots)) << t;
}

// Indexes share bits a window apart: moving forward must clear what an earlier lap left.
TEST(srtp_base, replay_window_slides_and_forgets_only_what_left_it)
{
    const uint64_t W = quorix::replay_window::WINDOW;
    // Each row accepts its indexes in order, then asks about probe. With highest index 4 + W the
    // window still holds 5, so 5 is refused as a repeat; with 5 + W it has left and is refused as
    // too old. In the lap rows, moving from 4 + W to 8 + W must clear the bit that 5 shares with 5
    // + W, yet keep the one for 10.
    struct {
        const char *name;
        std::vector<uint64_t> accepted;
        uint64_t probe;
        bool refused;
    } cases[] = {
        {"accepted before", {5, 9, 7}, 7, true},
        {"never accepted, behind", {5, 9}, 7, false},
        {"ahead", {5}, 6, false},
        {"the oldest index kept", {5, 5 + W - 1}, 5, true},
        {"a whole window behind", {5, 5 + W}, 5, true},
        {"a bit left by the previous lap", {5, 10, 4 + W, 8 + W}, 5 + W, false},
        {"kept from the previous lap", {5, 10, 4 + W, 8 + W}, 10, true},
        {"after a jump of more than a window", {5, 6, 7, 7 + 3 * W}, 7 + 3 * W - 1, false},
        {"the index of the jump", {5, 7 + 3 * W}, 7 + 3 * W, true},
        {"cleared over several words", {1, 130, 300}, 130, true},
        {"cleared stale bits over several words", {1, 130, 130 + W - 2, 300 + W}, 130 + W, false},
    };
    for (auto &c : cases) {
        quorix::replay_window w;
        w.allocate();
        for (uint64_t i : c.accepted) {
            // The accepted indexes must themselves pass the filter, as refuses is asked before
            // accept for a real packet too.
            ASSERT_FALSE(w.refuses(i)) << c.name << " " << i;
            w.accept(i);
        }
        EXPECT_EQ(w.refuses(c.probe), c.refused) << c.name;
    }
    // Without allocate there is no bitmap, but accept still tracks the highest index.
    quorix::replay_window no_bitmap;
    no_bitmap.accept(5);
    EXPECT_FALSE(no_bitmap.refuses(5)) << "without replay protection nothing is refused";
    EXPECT_EQ(no_bitmap.highest(), 5u);
}

} // namespace

#endif // __RTP_CRYPTO__
