// SPDX-License-Identifier: BSD-2-Clause
// The arrival checks of received ZRTP messages against what the exchange has taken before: a
// message that does not link to the peer's hash chain is refused, one that links but unlocks a MAC
// that does not verify fails the exchange.

#include "crypto.hh"
#include "crypto_required.hh"
#include "zrtp/links.hh"
#include "zrtp/messages.hh"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace quorix;
using namespace quorix::zrtp_msg;

namespace {

// Builds one peer's ZRTP messages from a session with a real SHA-256 hash chain, then passes them
// one at a time to check_arrival with a context of what the exchange already holds. A table row
// picks the arriving datagram and may alter a held message, the session or the context before the
// check. Refusal is expected when the arrival is a replay, does not link, does not fit the
// exchange or has nothing to be checked against. Failure is expected when the arrival links but
// the earlier message it unlocks was altered.
typedef std::vector<uint8_t> datagram;

datagram bytes_of(const zrtp_message &m)
{
    return datagram(m.data(), m.data() + m.size());
}

// The last four bytes hold the CRC of everything before them, low byte first. The datagram must
// have at least four bytes, or the subtraction wraps around.
void fix_crc(datagram &p)
{
    size_t n = p.size() - 4;
    write_u32_le(p.data() + n, crypto::crc32::calculate_crc32(p.data(), n));
}

// Sets directly what messages are built from, so no exchange has to run first. Each call draws
// fresh random values, so two sessions share neither chain nor keys.
zrtp_session with_chain()
{
    zrtp_session s;
    zrtp_hash_ctx &h = s.hash_ctx;
    crypto::random::generate_random(h.o_hash[0], sizeof(h.o_hash[0]));
    // Each element is the SHA-256 of the one before, so a revealed o_hash[2] is checked by hashing
    // it once and comparing the result with o_hash[3].
    for (int i = 1; i < 4; ++i) {
        crypto::sha256 sha;
        sha.update(h.o_hash[i - 1], 32);
        sha.final(h.o_hash[i]);
    }
    // Only the initiator's keys are filled: Confirm2 is the initiator's message, and context()
    // hands out this same hmac_keyi to check it.
    crypto::random::generate_random(s.key_ctx.hmac_keyi, sizeof(s.key_ctx.hmac_keyi));
    crypto::random::generate_random(s.key_ctx.zrtp_keyi, sizeof(s.key_ctx.zrtp_keyi));
    s.hash_algo = S256;
    s.cipher_algo = AES1;
    s.auth_tag_type = HS32;
    s.key_agreement_type = DH3k;
    s.sas_type = B32;
    return s;
}

// A Diffie-Hellman initiator's messages as its responder receives them, and the responder's Hello.
struct peer_messages {
    zrtp_session peer = with_chain();
    zrtp_session other = with_chain(); // someone else's chain
    datagram own_hello, hello, commit, dh_part2, confirm2, dh_part1;
    std::vector<chain_image> earlier;

    peer_messages()
    {
        zrtp_session responder = with_chain();
        // The builders need their qualified names here, because the members hello and commit hide
        // them.
        own_hello = bytes_of(zrtp_msg::hello(responder));
        hello = bytes_of(zrtp_msg::hello(peer));
        dh_part2 = bytes_of(dh_key_exchange(peer, 2));
        // Built on the same chain as the peer's other messages, so that it links to the peer's
        // Hello in the DHPart1 rows.
        dh_part1 = bytes_of(dh_key_exchange(peer, 1));
        // The hvi commits the peer to its DHPart2: it is the hash of DHPart2 followed by the
        // responder's Hello. Both must exist before it is computed, and it must be in the session
        // before the Commit is built.
        crypto::sha256 sha;
        sha.update(dh_part2.data(), dh_part2.size());
        sha.update(own_hello.data(), own_hello.size());
        sha.final(peer.hash_ctx.o_hvi);
        commit = bytes_of(zrtp_msg::commit(peer));
        confirm2 = bytes_of(confirm(peer, 2));
    }

    // The context points into this object instead of copying, so a byte flipped later in a held
    // message is seen by the check. The object must outlive the context, and held datagrams must
    // not be resized. A null argument stands for a message that has not arrived.
    arrival_context context(const datagram *held_hello, const datagram *held_commit) const
    {
        arrival_context ctx;
        ctx.key_agreement = DH3k;
        ctx.own_hello = own_hello.data();
        ctx.own_hello_len = own_hello.size();
        ctx.confirm_key = peer.key_ctx.hmac_keyi;
        ctx.hello = held_hello ? held_hello->data() : nullptr;
        ctx.commit = held_commit ? held_commit->data() : nullptr;
        ctx.earlier_h3 = &earlier;
        return ctx;
    }
};

struct arrival_case {
    const char *name;
    uint64_t type;
    std::function<void(peer_messages &m, datagram &arriving, arrival_context &ctx)> setup;
    arrival expected;
};

} // namespace

TEST(zrtp_links, each_arrival_is_taken_refused_or_ends_the_exchange_by_its_link_to_what_came_before)
{
    // Changes the datagram in place, so pointers already in the context stay valid, and leaves it
    // with a matching CRC.
    auto flip = [](datagram &p, size_t at) {
        p[at] ^= 0x01;
        fix_crc(p);
    };
    const arrival_case cases[] = {
        {"Hello", ZRTP_FT_HELLO, [](peer_messages &m, datagram &a, arrival_context &) { a = m.hello; }, arrival::take},
        {"Hello of an earlier exchange", ZRTP_FT_HELLO,
         [](peer_messages &m, datagram &a, arrival_context &) {
             a = m.hello;
             // The context points at this list, so an entry added after the context was made still
             // counts.
             m.earlier.push_back(hello_h3(m.hello.data()));
         },
         arrival::refuse},
        {"Commit", ZRTP_FT_COMMIT, [](peer_messages &m, datagram &a, arrival_context &) { a = m.commit; },
         arrival::take},
        {"Commit before any Hello", ZRTP_FT_COMMIT,
         [](peer_messages &m, datagram &a, arrival_context &ctx) {
             a = m.commit;
             ctx.hello = nullptr;
         },
         arrival::refuse},
        {"Commit of another chain", ZRTP_FT_COMMIT,
         [](peer_messages &m, datagram &a, arrival_context &) { a = bytes_of(commit(m.other)); }, arrival::refuse},
        {"Commit for multistream in a Diffie-Hellman exchange", ZRTP_FT_COMMIT,
         [](peer_messages &m, datagram &a, arrival_context &) {
             // This Commit is on the peer's own chain, so the refusal comes from its asking for
             // multistream while the context says DH3k.
             m.peer.key_agreement_type = MULT;
             a = bytes_of(commit(m.peer));
         },
         arrival::refuse},
        {"Commit revealing an altered Hello", ZRTP_FT_COMMIT,
         [flip](peer_messages &m, datagram &a, arrival_context &) {
             a = m.commit;
             // Byte 30 is in the client identifier, outside the H3, so the Commit still links but
             // the Hello's MAC no longer verifies.
             flip(m.hello, 30);
         },
         arrival::fail},
        {"DHPart1", ZRTP_FT_DH_PART1, [](peer_messages &m, datagram &a, arrival_context &) { a = m.dh_part1; },
         arrival::take},
        {"DHPart1 of another chain", ZRTP_FT_DH_PART1,
         [](peer_messages &m, datagram &a, arrival_context &) { a = bytes_of(dh_key_exchange(m.other, 1)); },
         arrival::refuse},
        {"DHPart1 revealing an altered Hello", ZRTP_FT_DH_PART1,
         [flip](peer_messages &m, datagram &a, arrival_context &) {
             a = m.dh_part1;
             flip(m.hello, 30);
         },
         arrival::fail},
        {"DHPart2", ZRTP_FT_DH_PART2, [](peer_messages &m, datagram &a, arrival_context &) { a = m.dh_part2; },
         arrival::take},
        {"DHPart2 with another public value", ZRTP_FT_DH_PART2,
         [flip](peer_messages &m, datagram &a, arrival_context &) {
             a = m.dh_part2;
             // Byte 100 is in the public value, so the hash of this DHPart2 no longer equals the
             // hvi in the held Commit.
             flip(a, 100);
         },
         arrival::refuse},
        {"DHPart2 before the Commit", ZRTP_FT_DH_PART2,
         [](peer_messages &m, datagram &a, arrival_context &ctx) {
             a = m.dh_part2;
             ctx.commit = nullptr;
         },
         arrival::refuse},
        {"DHPart2 revealing an altered Commit", ZRTP_FT_DH_PART2,
         [flip](peer_messages &m, datagram &a, arrival_context &) {
             a = m.dh_part2;
             flip(m.commit, 70); // an algorithm byte: outside the chain image and the hvi
         },
         arrival::fail},
        {"Confirm2", ZRTP_FT_CONFIRM2, [](peer_messages &m, datagram &a, arrival_context &) { a = m.confirm2; },
         arrival::take},
        {"Confirm2 under another key", ZRTP_FT_CONFIRM2,
         [](peer_messages &m, datagram &a, arrival_context &) { a = bytes_of(confirm(m.other, 2)); }, arrival::refuse},
        {"Confirm2 before its key is known", ZRTP_FT_CONFIRM2,
         [](peer_messages &m, datagram &a, arrival_context &ctx) {
             a = m.confirm2;
             // The message itself is genuine; without the key it cannot be verified, which refuses
             // it but does not end the exchange.
             ctx.confirm_key = nullptr;
         },
         arrival::refuse},
    };
    for (const arrival_case &c : cases) {
        SCOPED_TRACE(c.name);
        peer_messages m;
        datagram arriving;
        // Made before setup runs, so that a row can clear one of its pointers.
        arrival_context ctx = m.context(&m.hello, &m.commit);
        c.setup(m, arriving, ctx);
        EXPECT_EQ(check_arrival(c.type, arriving.data(), arriving.size(), ctx).what, c.expected);
    }
}
