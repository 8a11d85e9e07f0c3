// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/base.hh"
#include "srtp/replay_list.hh"
#include "srtp/replay_window.hh"

#include "hex.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

using quorix_test::hex;

class base_access : public quorix::base_srtp {
public:
    using base_srtp::create_iv;
};

// Key derivation (labels 0-2): RFC 3711 appendix B.3. The 192- and 256-bit derivations are checked
// against libsrtp2 in the interop suite.
struct kdf_vector {
    const char *source;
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
        ASSERT_EQ(ctx.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        auto local = ctx.get_local_ctx();
        ASSERT_EQ(local->n_e, key.size()) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->enc_key, local->enc_key + local->n_e), hex(v.cipher_key)) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->salt_key, local->salt_key + 14), hex(v.cipher_salt)) << v.source;
        EXPECT_EQ(std::vector<uint8_t>(local->auth_key, local->auth_key + 20), hex(v.auth_key)) << v.source;

        // This system's own 128-bit authentication key is the first 16 bytes of the same output.
        quorix::base_srtp short_key;
        flags &= ~RCE_SRTP_AUTH_KEY_160;
        ASSERT_EQ(short_key.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(short_key.get_local_ctx()->auth_key_len, 16u);
        std::vector<uint8_t> first16 = hex(v.auth_key);
        first16.resize(16);
        auto remote = short_key.get_remote_ctx();
        EXPECT_EQ(std::vector<uint8_t>(remote->auth_key, remote->auth_key + 16), first16) << v.source;
    }
}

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
        EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("f0f1f2f3f4f5f6f7f8f9fafbfcfd0000"));
        std::vector<uint8_t> key = hex(v.session_key);
        std::vector<uint8_t> expected = hex(v.keystream);
        std::vector<uint8_t> stream(expected.size(), 0);
        quorix::crypto::aes::ctr ctr(key.data(), key.size(), iv);
        ASSERT_EQ(ctr.encrypt(stream.data(), stream.data(), stream.size()), RTP_OK);
        EXPECT_EQ(stream, expected) << v.source;
    }
}

TEST(srtp_base, iv_places_ssrc_and_index_under_the_salt)
{
    base_access b;
    uint8_t salt[14] = {};
    uint8_t iv[16];
    ASSERT_EQ(b.create_iv(iv, 0x11223344, 0x0000AABBCCDDEEFFull, salt), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(iv, iv + 16), hex("0000000011223344aabbccddeeff0000"));
    EXPECT_EQ(b.create_iv(nullptr, 0, 0, salt), RTP_INVALID_VALUE);
    EXPECT_EQ(b.create_iv(iv, 0, 0, nullptr), RTP_INVALID_VALUE);
}

TEST(srtp_base, key_size_by_flags)
{
    quorix::base_srtp b;
    EXPECT_EQ(b.get_key_size(RCE_SRTP), 16u);
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KEYSIZE_192), 24u);
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KEYSIZE_256), 32u);
    EXPECT_EQ(b.get_key_size(RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_KEYSIZE_256), 16u);
}

TEST(srtp_base, srtp_and_srtcp_of_one_key_derive_different_keys_and_init_checks_its_arguments)
{
    std::vector<uint8_t> key(32, 0x42), salt(14, 0x17);
    quorix::base_srtp rtp_side, rtcp_side;
    int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_KEYSIZE_256;

    EXPECT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), nullptr), RTP_INVALID_VALUE);
    EXPECT_FALSE(rtp_side.is_keyed());
    EXPECT_EQ(rtp_side.get_local_ctx()->enc_key, nullptr);

    ASSERT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    ASSERT_EQ(rtcp_side.init(quorix::SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    auto a = rtp_side.get_local_ctx(), b = rtcp_side.get_local_ctx();
    EXPECT_NE(std::vector<uint8_t>(a->enc_key, a->enc_key + 32), std::vector<uint8_t>(b->enc_key, b->enc_key + 32));
    EXPECT_NE(std::vector<uint8_t>(a->salt_key, a->salt_key + 14), std::vector<uint8_t>(b->salt_key, b->salt_key + 14));
    // A 256-bit key takes two counter blocks: the second half is not zeros nor a copy of the first.
    std::vector<uint8_t> second(a->enc_key + 16, a->enc_key + 32);
    EXPECT_NE(second, std::vector<uint8_t>(16, 0));
    EXPECT_NE(second, std::vector<uint8_t>(a->enc_key, a->enc_key + 16));

    EXPECT_EQ(rtp_side.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_INVALID_VALUE)
        << "a keyed context is never re-keyed";
}

TEST(srtp_base, replay_list_is_bounded_and_forgets_the_oldest)
{
    quorix::replay_list list;
    list.insert(1);
    EXPECT_FALSE(list.contains(1)) << "nothing is kept before allocation";
    list.allocate();
    for (uint64_t t = 0; t < quorix::replay_list::CAPACITY; ++t)
        list.insert(t * 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(list.size(), quorix::replay_list::CAPACITY);
    EXPECT_TRUE(list.contains(0));
    list.insert(0xDEADBEEF);
    EXPECT_EQ(list.size(), quorix::replay_list::CAPACITY);
    EXPECT_FALSE(list.contains(0)) << "the oldest tag left";
    EXPECT_TRUE(list.contains(0xDEADBEEF));
    for (uint64_t t = 1; t < quorix::replay_list::CAPACITY; ++t)
        ASSERT_TRUE(list.contains(t * 0x9E3779B97F4A7C15ull)) << t;
    // Tags sharing one home slot form a long probe run; evicting them one by one must keep every
    // other tag findable.
    quorix::replay_list runs;
    runs.allocate();
    const uint64_t colliding = 1000, slots = 2 * quorix::replay_list::CAPACITY;
    for (uint64_t t = 1; t <= colliding; ++t)
        runs.insert(t * slots);
    for (uint64_t t = colliding; t < quorix::replay_list::CAPACITY; ++t)
        runs.insert(t);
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
            ASSERT_FALSE(w.refuses(i)) << c.name << " " << i;
            w.accept(i);
        }
        EXPECT_EQ(w.refuses(c.probe), c.refused) << c.name;
    }
    quorix::replay_window no_bitmap;
    no_bitmap.accept(5);
    EXPECT_FALSE(no_bitmap.refuses(5)) << "without replay protection nothing is refused";
    EXPECT_EQ(no_bitmap.highest(), 5u);
}

} // namespace

#endif // __RTP_CRYPTO__
