// SPDX-License-Identifier: BSD-2-Clause
#include "crypto.hh"

#include "hex.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quorix_test::bytes_of;
using quorix_test::hex;
namespace crypto = quorix::crypto;

#ifdef __RTP_CRYPTO__

// Holds the crypto facade to published vectors and to its rules for bad input. Which tests exist
// depends on __RTP_CRYPTO__: with it, MACs, hashes, ciphers, key agreement, random bytes and
// checksums run for real; without it, a single test checks that use ends the process. The stateful
// objects take their input in steps and keep a position between calls, so several tests split the
// data or restart an object to show that only the bytes matter. Buffers are often filled with a
// marker first, to reveal what a call wrote.
TEST(crypto, enabled_in_the_crypto_build)
{
    EXPECT_TRUE(crypto::enabled());
}

// HMAC vectors: RFC 2202 section 3 (SHA-1) and RFC 4231 section 4 (SHA-256), test cases 1 and 2.
struct mac_vector {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    // Both digests are in hex and at full length; the truncated tag is derived from the SHA-1 one.
    std::string sha1;
    std::string sha256;
};

const mac_vector kMacVectors[] = {
    {std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
};

TEST(crypto, hmac_vectors_in_pieces_truncated_and_after_reset)
{
    for (const auto &v : kMacVectors) {
        crypto::hmac::sha1 sha1(v.key.data(), v.key.size());
        crypto::hmac::sha256 sha256(v.key.data(), v.key.size());
        // The second round runs on the same objects after reset, which must drop the old data but
        // keep the key.
        for (int round = 0; round < 2; ++round) {
            // Fed in two pieces: the MAC must not depend on how the data is split.
            size_t half = v.data.size() / 2;
            sha1.update(v.data.data(), half);
            sha1.update(v.data.data() + half, v.data.size() - half);
            std::vector<uint8_t> out1(20);
            sha1.final(out1.data(), 20);
            EXPECT_EQ(out1, hex(v.sha1)) << "round " << round;
            sha1.reset();

            sha256.update(v.data.data(), v.data.size());
            std::vector<uint8_t> out256(32);
            sha256.final(out256.data());
            EXPECT_EQ(out256, hex(v.sha256)) << "round " << round;
            sha256.reset();
        }
        // The SRTP tag: the first 10 bytes only, nothing written past them.
        std::vector<uint8_t> tag(12, 0xEE);
        sha1.update(v.data.data(), v.data.size());
        sha1.final(tag.data(), 10);
        std::vector<uint8_t> expected = hex(v.sha1);
        expected.resize(10);
        // The two markers stand for bytes 10 and 11 of the buffer, which a 10-byte tag must leave
        // as they were.
        expected.push_back(0xEE);
        expected.push_back(0xEE);
        EXPECT_EQ(tag, expected);
        sha1.reset();
    }
}

// A MAC context that could not be created says so, and its output is never taken for a MAC.
TEST(crypto, hmac_without_a_context_is_invalid_and_final_fails)
{
    crypto::hmac::sha1 broken(nullptr, 0);
    EXPECT_FALSE(broken.valid());
    std::vector<uint8_t> tag(10, 0xEE);
    // Feeding an object without a context must be harmless, since update returns nothing the test
    // could check.
    broken.update(tag.data(), tag.size());
    EXPECT_FALSE(broken.final(tag.data(), tag.size()));
    // The failed call overwrites the 0xEE filling with zeros, so a caller that misses the result
    // does not send old buffer contents as a tag.
    EXPECT_EQ(tag, std::vector<uint8_t>(10, 0));

    std::vector<uint8_t> key(16, 1);
    crypto::hmac::sha1 good(key.data(), key.size());
    EXPECT_TRUE(good.valid());
    // No update came first: the MAC of an empty message is valid, so only the missing context
    // explains the failure above.
    EXPECT_TRUE(good.final(tag.data(), tag.size()));
}

TEST(crypto, sha256_fips_180_vectors)
{
    // FIPS 180-2 appendix B.1 and B.2.
    const std::pair<std::string, std::string> vectors[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &v : vectors) {
        crypto::sha256 sha;
        sha.update(reinterpret_cast<const uint8_t *>(v.first.data()), v.first.size());
        std::vector<uint8_t> digest(32);
        sha.final(digest.data());
        EXPECT_EQ(digest, hex(v.second)) << v.first;
    }
}

// FIPS 197 appendix C.1-C.3: key 00 01 02 ..., plaintext 00112233445566778899aabbccddeeff.
TEST(crypto, aes_ecb_fips_197_vectors_for_each_key_size)
{
    const std::pair<size_t, std::string> vectors[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    for (const auto &v : vectors) {
        std::vector<uint8_t> key(v.first);
        for (size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<uint8_t>(i);
        crypto::aes::ecb ecb(key.data(), key.size());
        std::vector<uint8_t> out(16);
        ASSERT_EQ(ecb.encrypt(out.data(), plain.data(), 16), RTP_OK);
        EXPECT_EQ(out, hex(v.second)) << v.first * 8 << "-bit key";
    }
    // Any 16 bytes serve as the key here, because only the length of the input, one byte short of
    // a block, is under test.
    crypto::aes::ecb ecb(plain.data(), 16);
    uint8_t out[16];
    EXPECT_NE(ecb.encrypt(out, plain.data(), 15), RTP_OK) << "ECB encrypts whole blocks only";
}

// NIST SP 800-38A F.5.1 (CTR-AES128.Encrypt) and F.3.13 (CFB128-AES128.Encrypt), two blocks each.
const std::string kSp800Key = "2b7e151628aed2a6abf7158809cf4f3c";
// Two AES blocks, shared by the CTR, CFB and GCM tests, so a change here invalidates the expected
// ciphertexts of the first two.
const std::string kSp800Plain = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";

TEST(crypto, aes_ctr_sp800_38a_vector_in_place_and_after_set_iv)
{
    std::vector<uint8_t> key = hex(kSp800Key);
    std::vector<uint8_t> iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<uint8_t> expected = hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
    crypto::aes::ctr ctr(key.data(), key.size(), iv.data());

    std::vector<uint8_t> data = hex(kSp800Plain);
    // An odd split point: the keystream must carry on across calls within a block.
    ASSERT_EQ(ctr.encrypt(data.data(), data.data(), 7), RTP_OK);
    // The first call used 7 of the first block's 16 keystream bytes. This one has to take the
    // remaining 9 before it moves on to the second block, or the output differs from byte 7
    // onwards.
    ASSERT_EQ(ctr.encrypt(data.data() + 7, data.data() + 7, data.size() - 7), RTP_OK);
    EXPECT_EQ(data, expected);

    // Same key and IV again restores the input.
    ASSERT_EQ(ctr.set_iv(iv.data()), RTP_OK);
    // CTR applies the same keystream both ways. Without the set_iv above, it would continue with
    // the third block's keystream and not restore the text.
    ASSERT_EQ(ctr.decrypt(data.data(), data.data(), data.size()), RTP_OK);
    EXPECT_EQ(data, hex(kSp800Plain));
}

TEST(crypto, aes_cfb_sp800_38a_vector_both_ways)
{
    std::vector<uint8_t> key = hex(kSp800Key);
    std::vector<uint8_t> iv = hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> cipher = hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
    std::vector<uint8_t> data = hex(kSp800Plain);

    crypto::aes::cfb enc(key.data(), key.size(), iv.data());
    ASSERT_EQ(enc.encrypt(data.data(), data.data(), data.size()), RTP_OK);
    EXPECT_EQ(data, cipher);

    // A second object, because CFB feeds ciphertext back into its state: after two blocks the
    // encryptor no longer stands at the IV, where decryption must begin.
    crypto::aes::cfb dec(key.data(), key.size(), iv.data());
    ASSERT_EQ(dec.decrypt(data.data(), data.data(), data.size()), RTP_OK);
    EXPECT_EQ(data, hex(kSp800Plain));
}

// GCM test cases 1 and 2 of McGrew and Viega's GCM paper (also in NIST's GCM validation): zero
// key and IV, no text or one zero block. Then a packet with AAD, fed in pieces and opened again under
// the same key schedule, and refused with any tag bit changed.
TEST(crypto, aes_gcm_vectors_pieces_and_tag_check)
{
    const std::vector<uint8_t> key(16, 0), iv(12, 0);
    // The last argument sets the direction, sealing or opening. Either object then handles one
    // message after another, each begun by start, then AAD, then text, and closed by the tag step.
    crypto::aes::gcm seal(key.data(), key.size(), true), open(key.data(), key.size(), false);
    ASSERT_TRUE(seal.valid());
    uint8_t tag[16];
    ASSERT_EQ(seal.start(iv.data()), RTP_OK);
    ASSERT_EQ(seal.seal(tag), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("58e2fccefa7e3061367f1d57a4e7455a"));
    std::vector<uint8_t> block(16, 0);
    // A new start under the same key must clear what the empty message left behind, or the second
    // published tag would not match.
    ASSERT_EQ(seal.start(iv.data()), RTP_OK);
    ASSERT_EQ(seal.update(block.data(), block.data(), block.size()), RTP_OK);
    ASSERT_EQ(seal.seal(tag), RTP_OK);
    EXPECT_EQ(block, hex("0388dace60b6a392f328c2b971b2fe78"));
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), hex("ab6e47d42cec13bdf53a67b21257bddf"));

    const std::vector<uint8_t> aad = hex("8040f17b8041f8d35501a0b2"), plain = hex(kSp800Plain);
    std::vector<uint8_t> data = plain;
    ASSERT_EQ(seal.start(iv.data()), RTP_OK);
    ASSERT_EQ(seal.add_aad(aad.data(), 5), RTP_OK);
    // The AAD is split 5 and 7 and the text 7 and 25, neither on a block boundary. Opening takes
    // both whole, so the tag must not depend on the pieces.
    ASSERT_EQ(seal.add_aad(aad.data() + 5, aad.size() - 5), RTP_OK);
    ASSERT_EQ(seal.update(data.data(), data.data(), 7), RTP_OK);
    ASSERT_EQ(seal.update(data.data() + 7, data.data() + 7, data.size() - 7), RTP_OK);
    ASSERT_EQ(seal.seal(tag), RTP_OK);
    // The bits tried are -1, 36, 73 and 110. The first leaves the tag intact; the others flip a
    // bit in bytes 4, 9 and 13.
    for (int bit = -1; bit < 128; bit += 37) {
        std::vector<uint8_t> text = data, t(tag, tag + 16);
        if (bit >= 0)
            t[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        ASSERT_EQ(open.start(iv.data()), RTP_OK);
        ASSERT_EQ(open.add_aad(aad.data(), aad.size()), RTP_OK);
        ASSERT_EQ(open.update(text.data(), text.data(), text.size()), RTP_OK);
        EXPECT_EQ(open.open(t.data()), bit < 0 ? RTP_OK : RTP_AUTH_TAG_MISMATCH) << "bit " << bit;
        // Text comes out of update before the tag is checked, so a caller must hold it back until
        // open returns RTP_OK.
        EXPECT_EQ(text, plain) << "the text decrypts whatever the tag";
    }
}

TEST(crypto, aes_refuses_key_sizes_it_has_no_cipher_for)
{
    uint8_t key[20] = {};
    uint8_t iv[16] = {};
    uint8_t block[16] = {};
    crypto::aes::ctr ctr(key, sizeof(key), iv);
    // AES has keys of 16, 24 or 32 bytes. The constructor cannot return an error, so a wrong size
    // shows at the first use.
    EXPECT_NE(ctr.encrypt(block, block, sizeof(block)), RTP_OK);
    crypto::aes::ecb ecb(key, 8);
    EXPECT_NE(ecb.encrypt(block, block, sizeof(block)), RTP_OK);
}

TEST(crypto, dh3k_both_sides_agree_on_a_padded_secret)
{
    crypto::dh alice, bob;
    ASSERT_EQ(alice.generate_keys(), RTP_OK);
    ASSERT_EQ(bob.generate_keys(), RTP_OK);
    // 384 bytes are the 3072 bits of the group; public values and secrets both have this fixed
    // size.
    std::vector<uint8_t> pk_a(384), pk_b(384), ss_a(384), ss_b(384);
    ASSERT_EQ(alice.get_pk(pk_a.data(), pk_a.size()), RTP_OK);
    ASSERT_EQ(bob.get_pk(pk_b.data(), pk_b.size()), RTP_OK);
    EXPECT_NE(pk_a, pk_b);
    // Each side needs its own keys and then the peer's public value before it can derive the
    // secret.
    ASSERT_EQ(alice.set_remote_pk(pk_b.data(), pk_b.size()), RTP_OK);
    ASSERT_EQ(bob.set_remote_pk(pk_a.data(), pk_a.size()), RTP_OK);
    ASSERT_EQ(alice.get_shared_secret(ss_a.data(), ss_a.size()), RTP_OK);
    ASSERT_EQ(bob.get_shared_secret(ss_b.data(), ss_b.size()), RTP_OK);
    EXPECT_EQ(ss_a, ss_b);
    // Both buffers began as zeros, so equality alone would also hold if neither had been written.
    EXPECT_NE(ss_a, std::vector<uint8_t>(384, 0));
}

TEST(crypto, dh3k_refuses_degenerate_peer_values)
{
    // RFC 3526 section 4: p = 2^3072 - 2^3008 - 1 + 2^64 * ..., so p - 1 ends in ...fe.
    std::vector<uint8_t> zero(384, 0), one(384, 0), all_ones(384, 0xFF);
    // The values are big-endian, so the last byte is the lowest and this makes the number 1. As a
    // peer value, 0 or 1 would give that same number as the secret whatever the private key.
    one[383] = 1;
    crypto::dh d;
    ASSERT_EQ(d.generate_keys(), RTP_OK);
    EXPECT_NE(d.set_remote_pk(zero.data(), zero.size()), RTP_OK);
    EXPECT_NE(d.set_remote_pk(one.data(), one.size()), RTP_OK);
    EXPECT_NE(d.set_remote_pk(all_ones.data(), all_ones.size()), RTP_OK) << "above p";
    EXPECT_NE(d.set_remote_pk(one.data(), 100), RTP_OK) << "wrong length";
    std::vector<uint8_t> ss(384);
    // A refused value must not be kept, so after these attempts there is still nothing to derive a
    // secret from.
    EXPECT_NE(d.get_shared_secret(ss.data(), ss.size()), RTP_OK) << "no peer value stored";
}

TEST(crypto, random_bytes_differ_between_draws)
{
    std::vector<uint8_t> a(32), b(32);
    ASSERT_EQ(crypto::random::generate_random(a.data(), a.size()), RTP_OK);
    ASSERT_EQ(crypto::random::generate_random(b.data(), b.size()), RTP_OK);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, while a generator that wrote
    // nothing would leave both buffers zero and fail here.
    EXPECT_NE(a, b);
}

TEST(crypto, crc32c_check_values)
{
    // "123456789" is the catalogue check value of CRC-32C; 32 zero and 32 0xFF bytes are the
    // examples of RFC 3720 appendix B.4.
    std::vector<uint8_t> digits = bytes_of("123456789");
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(crypto::crc32::calculate_crc32(digits.data(), digits.size()), 0xE3069283u);
    EXPECT_EQ(crypto::crc32::calculate_crc32(zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(crypto::crc32::calculate_crc32(ones.data(), ones.size()), 0x62A8AB43u);
    EXPECT_TRUE(crypto::crc32::verify_crc32(digits.data(), digits.size(), 0xE3069283u));
    // The checksum covers nine digits, so it must not pass for the first eight.
    EXPECT_FALSE(crypto::crc32::verify_crc32(digits.data(), digits.size() - 1, 0xE3069283u));
}

#else // !__RTP_CRYPTO__

TEST(crypto, disabled_build_keeps_the_interface_and_stops_on_use)
{
    EXPECT_FALSE(crypto::enabled());
    uint8_t key[16] = {};
    crypto::aes::ctr ctr(key, sizeof(key), key); // constructing does nothing
    // The statement runs in a child process, so its exit does not end the test run. Both the exit
    // code and the message on stderr have to match.
    EXPECT_EXIT(ctr.encrypt(key, key, sizeof(key)), testing::ExitedWithCode(1),
                "Recompile Quorix with -D__RTP_CRYPTO__");
    // Here the constructor itself ends the process, unlike that of the cipher above, which waits
    // for the first operation.
    EXPECT_EXIT(crypto::dh(), testing::ExitedWithCode(1), "Recompile Quorix with -D__RTP_CRYPTO__");
}

#endif // __RTP_CRYPTO__

} // namespace
