// SPDX-License-Identifier: BSD-2-Clause
#include "security_counters.hh"
#include "srtp/srtcp.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

// Checks that quorix::srtcp protects RTCP reports and refuses altered, foreign, repeated or stale
// ones, under both HMAC and AES-GCM. A test builds a report with zeroed room for its trailer, has
// the sending context protect it under an index the test chooses, and gives it to a receiving
// context with the same key and salt. Both calls work in place on the caller's buffer, so tests
// copy a report before a call whenever they need the earlier bytes. Refusals are told apart by
// return code and by the counters attached to the receiver.
const int USER = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
const int GCM = USER | RCE_SRTP_AES_GCM | RCE_SRTP_AUTHENTICATE_RTP;
constexpr uint32_t SSRC = 0x0A0B0C0D;

// A sender and a receiver whose keys match by default. An rx_fill other than 0x11 gives the
// receiver a different key, so reports from this tx or another default link fail their tag there.
struct srtcp_link {
    explicit srtcp_link(int flags, uint8_t rx_fill = 0x11) : flags(flags)
    {
        // Only 16 or 32 bytes are chosen, so flags must ask for a 128- or 256-bit key: init takes
        // bare pointers and no length.
        const size_t n = (flags & RCE_SRTP_KEYSIZE_256) ? 32 : 16;
        std::vector<uint8_t> key(n, 0x11), rx_key(n, rx_fill), salt(14, 0x22);
        // Key and salt are each passed twice, so both directions use the same material and rx can
        // open what tx protects. EXPECT is used because gtest's ASSERT macros cannot return from a
        // constructor.
        EXPECT_EQ(tx.init(quorix::SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(rx.init(quorix::SRTCP, flags, rx_key.data(), rx_key.data(), salt.data(), salt.data()), RTP_OK);
    }
    int flags;
    quorix::srtcp tx, rx;
};

// An RR with one report block (32 bytes) and room for the trailing bytes (14, 20 with AES-GCM).
std::vector<uint8_t> receiver_report(int flags = USER)
{
    // 0x81 is version 2 with one report block, 201 is the RR type, and length 7 means 32 / 4 - 1
    // words. The last four bytes are SSRC.
    std::vector<uint8_t> p = {0x81, 201, 0x00, 0x07, 0x0A, 0x0B, 0x0C, 0x0D};
    for (int i = 0; i < 24; ++i)
        p.push_back(static_cast<uint8_t>(0x40 + i));
    // The size passed to the handlers includes this room. A report is 46 bytes with HMAC and 52
    // with AES-GCM.
    p.resize(p.size() + quorix::srtcp_trailer_size(flags), 0);
    return p;
}

// The E flag and index word: before the HMAC tag, after the AES-GCM one.
uint32_t index_word(const std::vector<uint8_t> &p, int flags = USER)
{
    // With AES-GCM the word is at 52 - 4 = 48; with HMAC it is at 46 - 14 = 32, directly after the
    // report.
    size_t at = (flags & RCE_SRTP_AES_GCM) ? p.size() - 4 : p.size() - 14;
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

TEST(srtcp, protected_report_carries_e_flag_and_index_and_is_restored)
{
    for (int flags : {USER, GCM, GCM | RCE_SRTP_KEYSIZE_256}) {
        srtcp_link link(flags);
        const long trailer = static_cast<long>(quorix::srtcp_trailer_size(flags));
        std::vector<uint8_t> plain = receiver_report(flags);
        std::vector<uint8_t> p = plain;
        ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
        // Index 1 with the E flag in the top bit.
        EXPECT_EQ(index_word(p, flags), 0x80000001u);
        // The header and sender SSRC stay readable; encryption starts at byte 8.
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8),
                  std::vector<uint8_t>(plain.begin(), plain.begin() + 8));
        // The trailer is left out because it changes even without encryption and would let this
        // check pass by itself.
        EXPECT_NE(std::vector<uint8_t>(p.begin() + 8, p.end() - trailer),
                  std::vector<uint8_t>(plain.begin() + 8, plain.end() - trailer));

        ASSERT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, p.data(), p.size()), RTP_OK);
        EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end() - trailer),
                  std::vector<uint8_t>(plain.begin(), plain.end() - trailer));
    }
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
    // A receiver without the null cipher verifies the clear report and, its E flag being clear,
    // leaves it as it is.
    quorix::srtcp encrypting;
    // Same fill bytes as srtcp_link, so the tag verifies and only the cipher flag differs.
    std::vector<uint8_t> key(16, 0x11), salt(14, 0x22);
    ASSERT_EQ(encrypting.init(quorix::SRTCP, USER, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    std::vector<uint8_t> q = p;
    ASSERT_EQ(encrypting.handle_rtcp_decryption(USER, SSRC, q.data(), q.size()), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.end() - 14), std::vector<uint8_t>(plain.begin(), plain.end() - 14));
}

// quorix sends AES-GCM SRTCP encrypted; a report sent with E = 0 is verified over all of it and
// read as it is, and its E flag cannot be set afterwards.
TEST(srtcp, gcm_report_with_clear_e_flag_is_verified_over_the_whole_packet)
{
    srtcp_link link(GCM);
    std::vector<uint8_t> plain = receiver_report(GCM);
    std::vector<uint8_t> sent = plain;
    ASSERT_EQ(link.tx.handle_rtcp_encryption(GCM, 9, SSRC, sent.data(), static_cast<uint32_t>(sent.size())), RTP_OK);
    // The same report as a sender that does not encrypt makes it: GMAC over it and the index word 9.
    std::vector<uint8_t> clear = plain;
    const size_t text = clear.size() - 20;
    // The word is big-endian and its other bytes are still zero, so this gives index 9 with E = 0.
    clear[clear.size() - 1] = 9;
    std::vector<uint8_t> iv(12), key(16);
    {
        auto ctx = link.tx.get_local_ctx();
        key.assign(ctx->enc_key, ctx->enc_key + 16);
        uint32_t index = 9;
        // The IV is two zero bytes, the SSRC, two zero bytes and the 32-bit index, XORed with the
        // first 12 salt bytes. Filling only the last index byte is enough for an index below 256.
        uint8_t id[12] = {0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0, 0, uint8_t(index)};
        for (size_t i = 0; i < 12; ++i)
            iv[i] = static_cast<uint8_t>(id[i] ^ ctx->salt_key[i]);
    }
    quorix::crypto::aes::gcm gmac(key.data(), key.size(), true);
    ASSERT_EQ(gmac.start(iv.data()), RTP_OK);
    // The authenticated data is the report followed by the index word, in that order, skipping the
    // 16 tag bytes between them. Nothing is encrypted, so seal only produces the tag, written at
    // offset 32.
    ASSERT_EQ(gmac.add_aad(clear.data(), text), RTP_OK);
    ASSERT_EQ(gmac.add_aad(clear.data() + clear.size() - 4, 4), RTP_OK);
    ASSERT_EQ(gmac.seal(clear.data() + text), RTP_OK);

    std::vector<uint8_t> flipped = clear;
    // Sets E in the top byte of the index word. That word is authenticated, so the tag no longer
    // matches.
    flipped[flipped.size() - 4] |= 0x80;
    EXPECT_EQ(link.rx.handle_rtcp_decryption(GCM, SSRC, flipped.data(), flipped.size()), RTP_AUTH_TAG_MISMATCH);
    ASSERT_EQ(link.rx.handle_rtcp_decryption(GCM, SSRC, clear.data(), clear.size()), RTP_OK);
    EXPECT_EQ(std::vector<uint8_t>(clear.begin(), clear.begin() + static_cast<long>(text)),
              std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<long>(text)));
}

TEST(srtcp, tampered_short_wrong_key_and_replayed_reports_are_refused)
{
    for (int flags : {USER | RCE_SRTP_REPLAY_PROTECTION, GCM | RCE_SRTP_REPLAY_PROTECTION}) {
        srtcp_link link(flags);
        auto counters = std::make_shared<quorix::security_counters>();
        // The receiver's own SSRC must differ from SSRC, or the reports would be dropped as its
        // own before the checks meant here.
        link.rx.attach_stream(std::make_shared<std::atomic<uint32_t>>(0xFEEDFEED), counters);
        std::vector<uint8_t> good = receiver_report(flags);
        const size_t trailer = quorix::srtcp_trailer_size(flags);
        ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 1, SSRC, good.data(), static_cast<uint32_t>(good.size())),
                  RTP_OK);

        // First header byte, ciphertext, E flag, first and last tag byte.
        const size_t e_flag = (flags & RCE_SRTP_AES_GCM) ? good.size() - 4 : good.size() - 14;
        // With HMAC the offsets are 0, 9, 32, 32, 41 and 45, as the trailer starts with the index
        // word; with AES-GCM they are 0, 9, 48, 32, 47 and 51.
        for (size_t at : {size_t(0), size_t(9), e_flag, good.size() - trailer, good.size() - 5, good.size() - 1}) {
            std::vector<uint8_t> bad = good;
            bad[at] ^= 0x80;
            EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, bad.data(), bad.size()), RTP_AUTH_TAG_MISMATCH) << at;
        }
        // One failure for each offset above, so this number must change with that list.
        EXPECT_EQ(counters->srtp_auth_failures.load(), 6u);
        // One byte less than header plus trailer: 21 bytes with HMAC, 27 with AES-GCM.
        std::vector<uint8_t> shorter(good.begin(), good.begin() + static_cast<long>(8 + trailer - 1));
        EXPECT_NE(link.rx.handle_rtcp_decryption(flags, SSRC, shorter.data(), shorter.size()), RTP_OK);

        srtcp_link other(flags, 0x12);
        std::vector<uint8_t> foreign = good;
        EXPECT_EQ(other.rx.handle_rtcp_decryption(flags, SSRC, foreign.data(), foreign.size()), RTP_AUTH_TAG_MISMATCH);

        // Taken before the first decryption, which overwrites good; the replay needs the bytes as
        // they were sent.
        std::vector<uint8_t> copy = good;
        // Acceptance here also shows that the forged copies bearing index 1 did not mark it as
        // seen.
        EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, good.data(), good.size()), RTP_OK);
        // A replay returns the same code as a bad tag, so only srtp_replays tells the two apart.
        EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, copy.data(), copy.size()), RTP_AUTH_TAG_MISMATCH)
            << "a replay";
        EXPECT_EQ(counters->srtp_replays.load(), 1u);
    }
}

// Reports whose tags were never seen, after index 40000: a whole window (2^15) or more behind is
// refused; each SSRC has a window of its own.
void check_replay_window_edges_and_sources(int flags)
{
    // With 40000 as the newest index, 40000 - 32768 = 7232 is refused and 7233 is the lowest one
    // accepted.
    struct {
        const char *name;
        uint32_t ssrc, index;
        bool accepted;
    } cases[] = {
        {"far behind", SSRC, 2, false},
        {"exactly a window behind", SSRC, 40000 - 32768, false},
        {"the oldest index in the window", SSRC, 40000 - 32767, true},
        {"a little behind", SSRC, 39990, true},
        {"another source starting low", SSRC + 1, 2, true},
    };
    for (auto &c : cases) {
        // A fresh link for each case, so the window holds nothing but index 40000.
        srtcp_link link(flags);
        auto counters = std::make_shared<quorix::security_counters>();
        link.rx.attach_stream(std::make_shared<std::atomic<uint32_t>>(0xFEEDFEED), counters);
        std::vector<uint8_t> newest = receiver_report(flags), later = receiver_report(flags);
        ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, 40000, SSRC, newest.data(), uint32_t(newest.size())), RTP_OK);
        // The index comes from the caller, so the sender can go back from 40000 to 2. For the
        // other source only the ssrc argument changes; the report bytes still name SSRC.
        ASSERT_EQ(link.tx.handle_rtcp_encryption(flags, c.index, c.ssrc, later.data(), uint32_t(later.size())), RTP_OK);
        // The newest report has to be accepted first, since it sets the top of the window.
        ASSERT_EQ(link.rx.handle_rtcp_decryption(flags, SSRC, newest.data(), newest.size()), RTP_OK) << c.name;
        EXPECT_EQ(link.rx.handle_rtcp_decryption(flags, c.ssrc, later.data(), later.size()),
                  c.accepted ? RTP_OK : RTP_AUTH_TAG_MISMATCH)
            << c.name;
        // A report too far behind counts as a replay even though it was never received before.
        EXPECT_EQ(counters->srtp_replays.load(), c.accepted ? 0u : 1u) << c.name;
    }
}

TEST(srtcp, replay_window_edges_and_sources)
{
    for (int flags : {USER | RCE_SRTP_REPLAY_PROTECTION, GCM | RCE_SRTP_REPLAY_PROTECTION})
        check_replay_window_edges_and_sources(flags);
}

TEST(srtcp, reports_of_the_own_ssrc_and_forged_ones_are_counted)
{
    srtcp_link link(USER);
    auto counters = std::make_shared<quorix::security_counters>();
    auto own = std::make_shared<std::atomic<uint32_t>>(SSRC);
    link.rx.attach_stream(own, counters);
    std::vector<uint8_t> p = receiver_report();
    ASSERT_EQ(link.tx.handle_rtcp_encryption(USER, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    std::vector<uint8_t> copy = p;
    // The report is authentic; it is refused only because its SSRC is the receiver's own.
    EXPECT_NE(link.rx.handle_rtcp_decryption(USER, SSRC, copy.data(), copy.size()), RTP_OK);
    EXPECT_EQ(counters->srtp_own_ssrc_dropped.load(), 1u);
    // The receiver shares this atomic, so the new value applies to the next report without
    // attaching again.
    own->store(0x12345678);
    std::vector<uint8_t> forged = p;
    // Byte 20 lies in the encrypted report block, bytes 8 to 31.
    forged[20] ^= 1;
    EXPECT_EQ(link.rx.handle_rtcp_decryption(USER, SSRC, forged.data(), forged.size()), RTP_AUTH_TAG_MISMATCH);
    EXPECT_EQ(counters->srtp_auth_failures.load(), 1u);
    EXPECT_EQ(link.rx.handle_rtcp_decryption(USER, SSRC, p.data(), p.size()), RTP_OK);
}

TEST(srtcp, without_srtp_nothing_changes_and_unkeyed_refuses)
{
    quorix::srtcp unkeyed;
    std::vector<uint8_t> p = receiver_report(), before = p;
    // Without RCE_SRTP in the flags both calls succeed and leave the buffer alone, even though
    // init was never called.
    EXPECT_EQ(unkeyed.handle_rtcp_encryption(RCE_RTCP, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    EXPECT_EQ(unkeyed.handle_rtcp_decryption(RCE_RTCP, SSRC, p.data(), p.size()), RTP_OK);
    EXPECT_EQ(p, before);
    EXPECT_NE(unkeyed.handle_rtcp_encryption(USER, 1, SSRC, p.data(), static_cast<uint32_t>(p.size())), RTP_OK);
    EXPECT_NE(unkeyed.handle_rtcp_decryption(USER, SSRC, p.data(), p.size()), RTP_OK);
    // A refusal for lack of keys must also leave the report unmodified.
    EXPECT_EQ(p, before);
}

} // namespace

#endif // __RTP_CRYPTO__
