// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtcp.hh"

#include <gtest/gtest.h>

#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

// Sends a hand-built receiver report from one SRTCP context to another and checks which bytes
// change, what the tag covers and which packets are refused. srtcp_link keys the two ends, and
// receiver_report() leaves room for the trailer that protection fills in. Encryption and
// decryption both work in the caller's buffer, so the tests copy a packet whenever they need its
// earlier bytes. With replay protection on, an accepted packet changes what the receiver takes
// next, so the order of deliveries matters.
const int USER = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
constexpr uint32_t SSRC = 0x0A0B0C0D;

// Each end uses one key for both directions, so what tx protects, rx can verify. An rx_fill other
// than 0x11 gives rx a different master key under the same salt.
struct srtcp_link {
    explicit srtcp_link(int flags, uint8_t rx_fill = 0x11) : flags(flags)
    {
        std::vector<uint8_t> key(16, 0x11), rx_key(16, rx_fill), salt(14, 0x22);
        // EXPECT is used because GoogleTest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(tx.init(quorix::SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(rx.init(quorix::SRTCP, flags, rx_key.data(), rx_key.data(), salt.data(), salt.data()), RTP_OK);
    }
    int flags;
    quorix::srtcp tx, rx;
};

// An RR with one report block (32 bytes) and room for the 14 trailing bytes.
std::vector<uint8_t> receiver_report()
{
    // The length field counts 32-bit words minus one: 7 stands for 8 words, the 8 bytes here plus
    // the 24 added below. The last four bytes equal SSRC.
    std::vector<uint8_t> p = {0x81, 201, 0x00, 0x07, 0x0A, 0x0B, 0x0C, 0x0D};
    for (int i = 0; i < 24; ++i)
        p.push_back(static_cast<uint8_t>(0x40 + i));
    p.resize(p.size() + quorix::SRTCP_TRAILER_BYTES, 0);
    return p;
}

uint32_t index_word(const std::vector<uint8_t> &p)
{
    // The trailer is a 4-byte index word followed by a 10-byte tag, so in the 46-byte test packet
    // the word starts at offset 32. The packet must hold at least 14 bytes, or the subtraction
    // wraps.
    size_t at = p.size() - 14;
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

TEST(srtcp, protected_report_carries_e_flag_and_index_and_is_restored)
{
    srtcp_link link(USER);
    std::vector<uint8_t> plain = receiver_report();
    std::vector<uint8_t> p = plain;
    ASSERT_EQ(link.tx.handle_rtcp_encryption(USER, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    // The top bit is the E flag and the low 31 bits hold index 1.
    EXPECT_EQ(index_word(p), 0x80000001u);
    // The header and sender SSRC stay readable; only the 24 bytes after them are encrypted.
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8), std::vector<uint8_t>(plain.begin(), plain.begin() + 8));
    EXPECT_NE(std::vector<uint8_t>(p.begin() + 8, p.end() - 14),
              std::vector<uint8_t>(plain.begin() + 8, plain.end() - 14));

    ASSERT_EQ(link.rx.handle_rtcp_decryption(USER, SSRC, p.data(), p.size()), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end() - 14), std::vector<uint8_t>(plain.begin(), plain.end() - 14));
}

TEST(srtcp, null_cipher_sends_clear_e_flag_and_is_only_verified)
{
    const int flags = USER | RCE_SRTP_NULL_CIPHER;
    srtcp_link link(flags);
    std::vector<uint8_t> plain = receiver_report();
    std::vector<uint8_t> p = plain;
    ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 7, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    EXPECT_EQ(index_word(p), 7u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end() - 14), std::vector<uint8_t>(plain.begin(), plain.end() - 14));
    // A receiver without the null cipher verifies it and, with the E flag clear, leaves it as is.
    srtcp_link encrypting(USER);
    std::vector<uint8_t> q = plain;
    // Both ends were keyed with plain USER flags; the null cipher is requested only by the flags
    // of this call.
    ASSERT_EQ(encrypting.tx.handle_rtcp_encryption(flags, 7, SSRC, q.data(), static_cast<uint32_t>(q.size())), RTP_OK);
    EXPECT_EQ(encrypting.rx.handle_rtcp_decryption(USER, SSRC, q.data(), q.size()), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.end() - 14), std::vector<uint8_t>(plain.begin(), plain.end() - 14));
}

TEST(srtcp, tampered_short_wrong_key_and_replayed_reports_are_refused)
{
    const int flags = USER | RCE_SRTP_REPLAY_PROTECTION;
    srtcp_link link(flags);
    std::vector<uint8_t> good = receiver_report();
    ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 1, SSRC, good.data(), static_cast<uint32_t>(good.size())), RTP_OK);

    // The flipped bits hit the clear header, the encrypted body, the E flag (offset 32) and the
    // last tag byte (offset 45). None of these failures may stop the intact packet from being
    // accepted later.
    for (size_t at : {size_t(0), size_t(9), good.size() - 14, good.size() - 1}) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= 0x80;
        EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, bad.data(), bad.size()), RTP_AUTH_TAG_MISMATCH) << at;
    }
    // At 21 bytes this is one short of the 8-byte header plus the 14-byte trailer.
    std::vector<uint8_t> shorter(good.begin(), good.begin() + 21);
    EXPECT_NE(link.rx.handle_rtcp_decryption(flags, SSRC, shorter.data(), shorter.size()), RTP_OK);

    srtcp_link other(flags, 0x12);
    std::vector<uint8_t> foreign = good;
    EXPECT_EQ(other.rx.handle_rtcp_decryption(flags, SSRC, foreign.data(), foreign.size()), RTP_AUTH_TAG_MISMATCH);

    // Copied before delivery, because decryption overwrites good and a replay must carry the
    // original protected bytes.
    std::vector<uint8_t> copy = good;
    EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, good.data(), good.size()), RTP_OK);
    EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, copy.data(), copy.size()), RTP_AUTH_TAG_MISMATCH)
        << "a replay";

    // Far behind the highest accepted index: refused even though its tag is not in the list.
    std::vector<uint8_t> old = receiver_report(), newest = receiver_report();
    ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 2, SSRC, old.data(), static_cast<uint32_t>(old.size())), RTP_OK);
    ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 40000, SSRC, newest.data(), static_cast<uint32_t>(newest.size())),
              RTP_OK);
    // Delivering index 40000 first leaves the unseen index 2 trailing by 39998.
    EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, newest.data(), newest.size()), RTP_OK);
    EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, old.data(), old.size()), RTP_AUTH_TAG_MISMATCH);
}

TEST(srtcp, without_srtp_nothing_changes_and_unkeyed_refuses)
{
    quorix::srtcp unkeyed;
    std::vector<uint8_t> p = receiver_report(), before = p;
    // Without RCE_SRTP both calls succeed even though no key was set; with USER the missing key is
    // an error, and the buffer still stays untouched.
    EXPECT_EQ(unkeyed.handle_rtcp_encryption(RCE_RTCP, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    EXPECT_EQ(unkeyed.handle_rtcp_decryption(RCE_RTCP, SSRC, p.data(), p.size()), RTP_OK);
    EXPECT_EQ(p, before);
    EXPECT_NE(unkeyed.handle_rtcp_encryption(USER, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    EXPECT_NE(unkeyed.handle_rtcp_decryption(USER, SSRC, p.data(), p.size()), RTP_OK);
    EXPECT_EQ(p, before);
}

} // namespace

#endif // __RTP_CRYPTO__
