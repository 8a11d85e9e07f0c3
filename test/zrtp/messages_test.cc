// SPDX-License-Identifier: BSD-2-Clause
// ZRTP messages byte by byte: fixed layouts, sequence numbers, MAC coverage, CRC position and byte
// order, and what the parsers store.

#include "crypto.hh"
#include "crypto_required.hh"
#include "zrtp/messages.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::zrtp_msg;

namespace {

// A session as the engine leaves it before building messages: chain, ZID, keys, DH value.
struct session_fixture {
    zrtp_session s;

    // Random values differ between two fixtures, so a field that matches the peer's after parsing
    // can only have come from the message.
    session_fixture()
    {
        s.ssrc = 0xdeadbeef;
        crypto::random::generate_random(s.hash_ctx.o_hash[0], 32);
        // Each hash is the SHA-256 of the one before it, so H1 to H3 all follow from the random H0
        // and the loop has to run upwards.
        for (int i = 1; i < 4; ++i) {
            crypto::sha256 sha;
            sha.update(s.hash_ctx.o_hash[i - 1], 32);
            sha.final(s.hash_ctx.o_hash[i]);
        }
        crypto::random::generate_random(s.o_zid, sizeof(s.o_zid));
        crypto::random::generate_random(s.hash_ctx.o_hvi, 32);
        crypto::random::generate_random(s.dh_ctx.public_key, sizeof(s.dh_ctx.public_key));
        // Filled as raw bytes, which works only while key_ctx holds plain data without pointers or
        // objects of its own.
        crypto::random::generate_random(reinterpret_cast<uint8_t *>(&s.key_ctx), sizeof(s.key_ctx));
        // These choices appear in Commit, in this order, as the text S256AES1HS32DH3kB32 with a
        // trailing space.
        s.hash_algo = S256;
        s.cipher_algo = AES1;
        s.auth_tag_type = HS32;
        s.key_agreement_type = DH3k;
        s.sas_type = B32;
    }
};

std::vector<uint8_t> bytes_of(const zrtp_message &m)
{
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

// The MAC is cut to 64 bits and compared as an integer with the little-endian field in the packet.
// The buffer must hold at least len bytes.
uint64_t mac_over(const uint8_t *key, const std::vector<uint8_t> &p, size_t len)
{
    return truncated_mac(key, 32, p.data(), len);
}

// Expected wire form of one message kind. Offsets count from the first byte of the packet, and the
// type is padded with spaces to 8 characters.
struct layout {
    const char *type;
    size_t size;
    // Counts 32-bit words without the 12-byte packet header and the 4-byte CRC: Hello has (104 -
    // 16) / 4 = 22.
    uint16_t length_field;
    size_t mac_offset; // 0: no MAC
    int mac_key;       // index into the own hash chain
    // Number of bytes from the packet start that go into the MAC. For Commit and DHPart that is
    // everything before the MAC; for Hello it is less.
    size_t mac_coverage;
    std::function<std::unique_ptr<zrtp_message>(zrtp_session &)> build;
};

// The MAC key is the hash one step below the one the message carries: Hello carries H3 and uses
// H2, Commit carries H2 and uses H1, DHPart carries H1 and uses H0. The receiver can therefore
// check a MAC only after a later message reveals its key. Confirm has zeros here because its MAC
// does not use the chain; a separate test covers it.
const layout LAYOUTS[] = {
    {"Hello   ", 104, 22, 92, 2, 81, [](zrtp_session &s) { return std::make_unique<hello>(s); }},
    {"HelloACK", 28, 3, 0, 0, 0, [](zrtp_session &s) { return std::make_unique<hello_ack>(s); }},
    {"Commit  ", 132, 29, 120, 1, 120, [](zrtp_session &s) { return std::make_unique<commit>(s); }},
    {"DHPart1 ", 484, 117, 472, 0, 472, [](zrtp_session &s) { return std::make_unique<dh_key_exchange>(s, 1); }},
    {"DHPart2 ", 484, 117, 472, 0, 472, [](zrtp_session &s) { return std::make_unique<dh_key_exchange>(s, 2); }},
    {"Confirm1", 92, 19, 0, 0, 0, [](zrtp_session &s) { return std::make_unique<confirm>(s, 1); }},
    {"Confirm2", 92, 19, 0, 0, 0, [](zrtp_session &s) { return std::make_unique<confirm>(s, 2); }},
    {"Conf2ACK", 28, 3, 0, 0, 0, [](zrtp_session &s) { return std::make_unique<confack>(s); }},
};

} // namespace

TEST(zrtp_messages, every_kind_has_its_fixed_layout_header_mac_and_little_endian_crc)
{
    for (const layout &l : LAYOUTS) {
        SCOPED_TRACE(l.type);
        session_fixture f;
        std::vector<uint8_t> p = bytes_of(*l.build(f.s));
        // Stops here on a wrong size, since the reads below use fixed offsets.
        ASSERT_EQ(p.size(), l.size);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 0);
        EXPECT_EQ(std::memcmp(p.data() + 4, "ZRTP", 4), 0);
        EXPECT_EQ(read_u32_be(p.data() + 8), 0xdeadbeefu);
        // The preamble and the length are stored low byte first, unlike the big-endian SSRC above:
        // a length of 117 is the bytes 0x75 and 0x00.
        EXPECT_EQ(p[12], 0x5a);
        EXPECT_EQ(p[13], 0x50);
        EXPECT_EQ(p[14], l.length_field & 0xff);
        EXPECT_EQ(p[15], l.length_field >> 8);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.data() + 16), 8), l.type);
        EXPECT_EQ(zrtp_message::header_length_to_packet(l.length_field), l.size);

        // The CRC covers everything before itself, including the MAC, so a builder has to write it
        // last.
        uint32_t crc = crypto::crc32::calculate_crc32(p.data(), l.size - 4);
        const uint8_t crc_le[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
        EXPECT_EQ(std::memcmp(p.data() + l.size - 4, crc_le, 4), 0);

        if (l.mac_offset) {
            EXPECT_EQ(read_u64_le(p.data() + l.mac_offset),
                      mac_over(f.s.hash_ctx.o_hash[l.mac_key], p, l.mac_coverage));
        }
    }
}

TEST(zrtp_messages, hello_carries_version_client_h3_and_zid)
{
    session_fixture f;
    hello h(f.s);
    std::vector<uint8_t> p = bytes_of(h);
    EXPECT_EQ(std::memcmp(p.data() + 24, "1.10", 4), 0);
    // The client identifier fills exactly 16 bytes, trailing space included.
    EXPECT_EQ(std::memcmp(p.data() + 28, "Quorix,QRX,HALM ", 16), 0);
    EXPECT_EQ(std::memcmp(p.data() + 44, f.s.hash_ctx.o_hash[3], 32), 0);
    EXPECT_EQ(std::memcmp(p.data() + 76, f.s.o_zid, 12), 0);
    EXPECT_EQ(read_u32_le(p.data() + 88), 0u);
    // The session keeps a copy of the finished packet, CRC included. The length is asserted first
    // so that the comparison stays inside the copy.
    ASSERT_EQ(f.s.l_msg.hello.len, p.size());
    EXPECT_EQ(std::memcmp(f.s.l_msg.hello.data.get(), p.data(), p.size()), 0);
}

TEST(zrtp_messages, hello_mac_covers_exactly_the_first_81_bytes)
{
    session_fixture f;
    hello h(f.s);
    std::vector<uint8_t> p = bytes_of(h);
    const uint8_t *h2 = f.s.hash_ctx.o_hash[2];
    uint64_t mac = read_u64_le(p.data() + 92);
    // Byte 80 is the last one covered and 81 the first one not covered. The ZID occupies bytes 76
    // to 87, so only its first five bytes count.
    for (size_t i : {0u, 30u, 80u}) {
        std::vector<uint8_t> changed = p;
        changed[i] ^= 1;
        EXPECT_NE(mac_over(h2, changed, 81), mac) << "byte " << i;
    }
    for (size_t i : {81u, 87u, 91u}) {
        std::vector<uint8_t> changed = p;
        changed[i] ^= 1;
        EXPECT_EQ(mac_over(h2, changed, 81), mac) << "byte " << i;
    }
}

TEST(zrtp_messages, sequence_numbers_advance_per_message_except_hello_ack)
{
    session_fixture f;
    // Chosen so that the third number taken carries into the high byte: 0x01fe, 0x01ff, 0x0200.
    // The HelloACK built in between has 0 and uses up no number, so the order of construction
    // matters.
    f.s.seq = 0x01fe;
    commit c1(f.s), c2(f.s);
    hello_ack ack(f.s);
    confack conf2ack(f.s);
    EXPECT_EQ(read_u16_le(c1.data() + 2), 0x01fe);
    EXPECT_EQ(c1.data()[2], 0xfe); // little-endian on the wire
    EXPECT_EQ(read_u16_le(c2.data() + 2), 0x01ff);
    EXPECT_EQ(read_u16_le(ack.data() + 2), 0);
    EXPECT_EQ(read_u16_le(conf2ack.data() + 2), 0x0200);
}

TEST(zrtp_messages, commit_fields_and_multistream_nonce)
{
    session_fixture f;
    commit dh_commit(f.s);
    const uint8_t *p = dh_commit.data();
    EXPECT_EQ(std::memcmp(p + 24, f.s.hash_ctx.o_hash[2], 32), 0);
    EXPECT_EQ(std::memcmp(p + 56, f.s.o_zid, 12), 0);
    EXPECT_EQ(std::memcmp(p + 68, "S256AES1HS32DH3kB32 ", 20), 0);
    EXPECT_EQ(std::memcmp(p + 88, f.s.hash_ctx.o_hvi, 32), 0);

    // In multistream mode a 16-byte nonce, taken from the first half of the own hvi, replaces the
    // 32-byte hash value. The other 16 bytes are zero, so the packet keeps its size and the length
    // field stays 29.
    f.s.key_agreement_type = MULT;
    commit msm(f.s);
    const uint8_t *m = msm.data();
    EXPECT_EQ(std::memcmp(m + 80, "Mult", 4), 0);
    EXPECT_EQ(read_u16_le(m + 14), 29);
    EXPECT_EQ(std::memcmp(m + 88, f.s.hash_ctx.o_hvi, 16), 0);
    const uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(m + 104, zeros, 16), 0);
    // Guards the check above: an all-zero nonce could not be told apart from the fill.
    EXPECT_NE(std::memcmp(m + 88, zeros, 16), 0);
    // Building the second Commit replaced the stored copy of the first.
    EXPECT_EQ(std::memcmp(f.s.l_msg.commit.data.get(), m, 132), 0);
}

TEST(zrtp_messages, dh_part_carries_h1_public_value_and_role_labelled_secret_ids)
{
    session_fixture f;
    dh_key_exchange part1(f.s, 1), part2(f.s, 2);
    EXPECT_EQ(std::memcmp(part1.data() + 24, f.s.hash_ctx.o_hash[1], 32), 0);
    EXPECT_EQ(std::memcmp(part1.data() + 88, f.s.dh_ctx.public_key, 384), 0);
    // The id of a retained secret is a MAC under that secret over the sender's role, 9 characters
    // without the terminator. Part 1 is sent by the responder and part 2 by the initiator, so the
    // same secret gives different ids.
    uint64_t rs1_responder = truncated_mac(f.s.secrets.rs1, 32, reinterpret_cast<const uint8_t *>("Responder"), 9);
    uint64_t rs1_initiator = truncated_mac(f.s.secrets.rs1, 32, reinterpret_cast<const uint8_t *>("Initiator"), 9);
    // The auxiliary secret's id is taken over the own H3 instead of a role label.
    uint64_t aux = truncated_mac(f.s.secrets.raux, 32, f.s.hash_ctx.o_hash[3], 32);
    EXPECT_EQ(read_u64_le(part1.data() + 56), rs1_responder);
    EXPECT_EQ(read_u64_le(part2.data() + 56), rs1_initiator);
    EXPECT_EQ(read_u64_le(part1.data() + 72), aux);
    // The last one built is the own DHPart.
    EXPECT_EQ(std::memcmp(f.s.l_msg.dh.data.get(), part2.data(), 484), 0);
}

TEST(zrtp_messages, parsers_store_the_peer_fields)
{
    session_fixture peer, us;
    hello h(peer.s);
    commit c(peer.s);
    dh_key_exchange d(peer.s, 2);

    ASSERT_EQ(hello::parse_msg(h.data(), h.size(), us.s), RTP_OK);
    // The text 1.10 is stored as the number 110.
    EXPECT_EQ(us.s.capabilities.version, 110u);
    EXPECT_EQ(std::memcmp(us.s.hash_ctx.r_hash[3], peer.s.hash_ctx.o_hash[3], 32), 0);
    EXPECT_EQ(std::memcmp(us.s.r_zid, peer.s.o_zid, 12), 0);
    EXPECT_EQ(us.s.hash_ctx.r_mac[3], read_u64_le(h.data() + 92));

    ASSERT_EQ(commit::parse_msg(c.data(), c.size(), us.s), RTP_OK);
    EXPECT_EQ(std::memcmp(us.s.hash_ctx.r_hvi, peer.s.hash_ctx.o_hvi, 32), 0);
    EXPECT_EQ(std::memcmp(us.s.hash_ctx.r_hash[2], peer.s.hash_ctx.o_hash[2], 32), 0);
    EXPECT_EQ(us.s.r_msg.commit.len, 132u);

    ASSERT_EQ(dh_key_exchange::parse_msg(d.data(), d.size(), us.s), RTP_OK);
    EXPECT_EQ(std::memcmp(us.s.dh_ctx.remote_public, peer.s.dh_ctx.public_key, 384), 0);
    EXPECT_EQ(std::memcmp(us.s.hash_ctx.r_hash[1], peer.s.hash_ctx.o_hash[1], 32), 0);

    // Byte 27 is the last character of the version, so 1.10 becomes 1.11, which is recorded as
    // version 0.
    std::vector<uint8_t> other_version = bytes_of(h);
    other_version[27] = '1';
    hello::parse_msg(other_version.data(), other_version.size(), us.s);
    EXPECT_EQ(us.s.capabilities.version, 0u);
}

TEST(zrtp_messages, confirm_decrypts_to_h0_only_when_its_mac_verifies)
{
    session_fixture sender;
    session_fixture receiver;
    receiver.s.key_ctx = sender.s.key_ctx; // both sides derived the same keys

    for (int part : {1, 2}) {
        SCOPED_TRACE(part);
        confirm c(sender.s, part);
        std::vector<uint8_t> p = bytes_of(c);
        // H0 is not in the clear.
        EXPECT_NE(std::memcmp(p.data() + 48, sender.s.hash_ctx.o_hash[0], 32), 0);

        // The MAC covers the ciphertext, not the IV (a changed IV garbles H0 and fails validation).
        for (size_t offset : {24u, 31u, 48u, 70u, 87u}) {
            std::vector<uint8_t> altered = p;
            altered[offset] ^= 0x80;
            // A known marker shows that a refused message leaves the stored H0 alone. It is reset
            // before each attempt because part 1 has already stored the correct value when part 2
            // runs.
            std::memset(receiver.s.hash_ctx.r_hash[0], 0x55, 32);
            EXPECT_EQ(confirm::parse_msg(altered.data(), altered.size(), receiver.s), RTP_INVALID_VALUE) << offset;
            EXPECT_EQ(receiver.s.hash_ctx.r_hash[0][0], 0x55);
        }
        ASSERT_EQ(confirm::parse_msg(p.data(), p.size(), receiver.s), RTP_OK);
        EXPECT_EQ(std::memcmp(receiver.s.hash_ctx.r_hash[0], sender.s.hash_ctx.o_hash[0], 32), 0);
    }
}

TEST(zrtp_messages, larger_hvi_from_the_last_byte_keeps_the_initiator_role)
{
    // Both values are zero except at index, where they get own and peer. The comparison starts at
    // byte 31, or at byte 15 for multistream, and goes down to byte 0; the first difference
    // decides and the larger value is the initiator. Identical values give true.
    struct hvi_case {
        const char *name;
        int index;
        uint8_t own, peer;
        bool multistream;
        bool initiator;
    } cases[] = {
        {"last byte larger", 31, 2, 1, false, true},
        {"last byte smaller", 31, 1, 2, false, false},
        {"first byte only, DH compares it", 0, 2, 1, false, true},
        {"multistream starts at byte 15", 15, 1, 2, true, false},
        {"multistream ignores bytes 16..31", 20, 1, 2, true, true},
        {"identical", 0, 7, 7, false, true},
    };
    for (const hvi_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t own[32] = {}, peer[32] = {};
        own[c.index] = c.own;
        peer[c.index] = c.peer;
        EXPECT_EQ(are_we_initiator(own, peer, c.multistream), c.initiator);
    }
    uint8_t own[32] = {}, peer[32] = {};
    own[0] = 9; // loses: byte 31 is compared first
    peer[31] = 1;
    EXPECT_FALSE(are_we_initiator(own, peer, false));
}
