// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/links.hh"

#include "crypto.hh"
#include "zrtp/messages.hh"

#include <algorithm>
#include <cstring>

namespace quorix {
namespace zrtp_msg {

namespace {

// Where each message carries its chain image and its MAC (see the message builders).
constexpr size_t HELLO_H3_OFFSET = 44;
constexpr size_t HELLO_MAC_OFFSET = 92;
constexpr size_t COMMIT_H2_OFFSET = 24;
constexpr size_t COMMIT_ALGOS_OFFSET = 68;
constexpr size_t COMMIT_HVI_OFFSET = 88;
constexpr size_t COMMIT_MAC_OFFSET = 120;
constexpr size_t DH_H1_OFFSET = 24;
constexpr size_t CONFIRM_MAC_OFFSET = 24;
constexpr size_t CONFIRM_ENCRYPTED_OFFSET = 48;
// The ciphertext spans bytes 48 to 87, and its MAC sits ahead of it at byte 24.
constexpr size_t CONFIRM_ENCRYPTED_SIZE = 40;

// Shared result for a message that passes; the reason stays null because only refusals and
// failures are logged.
constexpr arrival_verdict TAKE = {arrival::take, nullptr};

void sha256_of(const uint8_t *data, size_t len, uint8_t *out)
{
    crypto::sha256 sha;
    sha.update(data, len);
    sha.final(out);
}

// Whether hashing `preimage` `times` times gives `image`.
bool hashes_to(const uint8_t *preimage, int times, const uint8_t *image)
{
    // Work on a copy, since the loop hashes the buffer in place and the preimage belongs to the
    // received packet.
    uint8_t h[ZRTP_HASH_SIZE];
    std::memcpy(h, preimage, sizeof(h));
    for (int i = 0; i < times; ++i)
        sha256_of(h, sizeof(h), h);
    return std::memcmp(h, image, sizeof(h)) == 0;
}

// The key must be 32 bytes long. Both sides are read as little-endian numbers, so this compares
// the first 8 bytes of the HMAC with the 8 bytes stored in the message.
bool mac_matches(const uint8_t *key, const uint8_t *data, size_t coverage, const uint8_t *mac)
{
    return truncated_mac(key, ZRTP_HASH_SIZE, data, coverage) == read_u64_le(mac);
}

// The peer's Hello, keyed with its H2.
bool hello_mac_matches(const uint8_t *hello, const uint8_t *h2)
{
    return mac_matches(h2, hello, ZRTP_HELLO_MAC_COVERAGE, hello + HELLO_MAC_OFFSET);
}

// A Hello is the first message of its chain, so there is no earlier image to link it to. The only
// test is that its H3 is not on the list of used ones; without a list every Hello is taken.
arrival_verdict check_hello(const uint8_t *packet, const arrival_context &ctx)
{
    chain_image h3 = hello_h3(packet);
    if (ctx.earlier_h3 && std::find(ctx.earlier_h3->begin(), ctx.earlier_h3->end(), h3) != ctx.earlier_h3->end())
        return {arrival::refuse, "ZRTP Hello repeats an earlier exchange"};
    return TAKE;
}

arrival_verdict check_commit(const uint8_t *packet, const arrival_context &ctx)
{
    if (!ctx.hello)
        return {arrival::refuse, "ZRTP Commit before the peer's Hello"};
    // The order follows the five 4-byte words at offsets 68, 72, 76, 80 and 84. Only the fourth
    // depends on the exchange's mode: i = 3 reads offset 80 and must equal ctx.key_agreement.
    const uint32_t wanted[5] = {S256, AES1, HS32, ctx.key_agreement, B32};
    for (size_t i = 0; i < 5; ++i)
        if (read_u32_le(packet + COMMIT_ALGOS_OFFSET + 4 * i) != wanted[i])
            return {arrival::refuse, "ZRTP Commit for another key agreement or algorithm"};
    // The Commit reveals H2, one hash below the H3 in the Hello, so a single round must reproduce
    // it.
    const uint8_t *h2 = packet + COMMIT_H2_OFFSET;
    if (!hashes_to(h2, 1, ctx.hello + HELLO_H3_OFFSET))
        return {arrival::refuse, "ZRTP Commit does not link to the peer's Hello"};
    // This has to follow the link test: only an H2 that hashes to the stored H3 shows that a bad
    // MAC means an altered Hello, which is a failure and not a mere refusal.
    if (!hello_mac_matches(ctx.hello, h2))
        return {arrival::fail, "Hash mismatch for Hello Message!"};
    return TAKE;
}

arrival_verdict check_dh_part1(const uint8_t *packet, const arrival_context &ctx)
{
    if (!ctx.hello)
        return {arrival::refuse, "ZRTP DHPart1 before the peer's Hello"};
    // The responder sends no Commit, so its chain jumps from H3 in the Hello to H1 here, and two
    // rounds are needed.
    const uint8_t *h1 = packet + DH_H1_OFFSET;
    if (!hashes_to(h1, 2, ctx.hello + HELLO_H3_OFFSET))
        return {arrival::refuse, "ZRTP DHPart1 does not link to the peer's Hello"};
    // The Hello's MAC is keyed with H2, which DHPart1 does not carry, so it is recomputed from H1.
    uint8_t h2[ZRTP_HASH_SIZE];
    sha256_of(h1, ZRTP_HASH_SIZE, h2);
    if (!hello_mac_matches(ctx.hello, h2))
        return {arrival::fail, "Hash mismatch for Hello Message!"};
    return TAKE;
}

// Besides the link, the DHPart2 must be the one the Commit's hvi was computed over, together with
// our own Hello (RFC 6189 section 4.4.1.1).
arrival_verdict check_dh_part2(const uint8_t *packet, size_t size, const arrival_context &ctx)
{
    if (!ctx.commit || !ctx.own_hello)
        return {arrival::refuse, "ZRTP DHPart2 before the peer's Commit"};
    // The initiator's Commit already disclosed H2, so H1 is only one round away from it.
    const uint8_t *h1 = packet + DH_H1_OFFSET;
    if (!hashes_to(h1, 1, ctx.commit + COMMIT_H2_OFFSET))
        return {arrival::refuse, "ZRTP DHPart2 does not link to the peer's Commit"};
    uint8_t hvi[ZRTP_HASH_SIZE];
    crypto::sha256 sha;
    // The hash takes the whole DHPart2, CRC included, and then our Hello; swapping the two updates
    // would give another hvi.
    sha.update(packet, size);
    sha.update(ctx.own_hello, ctx.own_hello_len);
    sha.final(hvi);
    if (std::memcmp(hvi, ctx.commit + COMMIT_HVI_OFFSET, sizeof(hvi)) != 0)
        return {arrival::refuse, "ZRTP DHPart2 does not match the Commit's hvi"};
    // H1 keys the Commit's MAC. The coverage leaves out the last 12 bytes, which are the 8-byte
    // MAC and the 4-byte CRC, so it ends at offset 120 where the MAC begins.
    if (!mac_matches(h1, ctx.commit, ZRTP_COMMIT_SIZE - ZRTP_HEADER_SIZE, ctx.commit + COMMIT_MAC_OFFSET))
        return {arrival::fail, "Hash mismatch for Commit Message!"};
    return TAKE;
}

arrival_verdict check_confirm(const uint8_t *packet, const arrival_context &ctx)
{
    // The key comes from the shared secret, so a Confirm cannot be judged until that has been
    // derived.
    if (!ctx.confirm_key)
        return {arrival::refuse, "ZRTP Confirm before its key is known"};
    // A mismatch concerns this packet alone and says nothing about an earlier message, so it is
    // refused and the exchange goes on.
    if (!mac_matches(ctx.confirm_key, packet + CONFIRM_ENCRYPTED_OFFSET, CONFIRM_ENCRYPTED_SIZE,
                     packet + CONFIRM_MAC_OFFSET))
        return {arrival::refuse, "ZRTP Confirm MAC does not verify"};
    return TAKE;
}

} // namespace

// Returns a copy, so the image stays valid after the packet buffer is gone. The caller must supply
// at least 76 bytes.
chain_image hello_h3(const uint8_t *hello)
{
    chain_image h3;
    std::memcpy(h3.data(), hello + HELLO_H3_OFFSET, h3.size());
    return h3;
}

// Only judges the packet and changes no state. The size matters to DHPart2 alone, whose full
// length goes into the hvi.
arrival_verdict check_arrival(uint64_t type, const uint8_t *packet, size_t size, const arrival_context &ctx)
{
    switch (type) {
    case ZRTP_FT_HELLO:
        return check_hello(packet, ctx);
    case ZRTP_FT_COMMIT:
        return check_commit(packet, ctx);
    case ZRTP_FT_DH_PART1:
        return check_dh_part1(packet, ctx);
    case ZRTP_FT_DH_PART2:
        return check_dh_part2(packet, size, ctx);
    case ZRTP_FT_CONFIRM1:
    case ZRTP_FT_CONFIRM2:
        return check_confirm(packet, ctx);
    default:
        return TAKE; // HelloACK and Conf2ACK carry nothing to check
    }
}

} // namespace zrtp_msg
} // namespace quorix
