// SPDX-License-Identifier: BSD-2-Clause
// The ZRTP engine end to end on loopback: Diffie-Hellman and multistream exchanges, role
// resolution, altered messages and the key material both sides derive.

#include "zrtp_pair.hh"

#include "zrtp/messages.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

using namespace quorix;
using namespace quorix::zrtp_msg;
using namespace quorix_test;

namespace {

// Two sessions' engines with one endpoint (stream) each; the link applies to both directions unless
// b is given one of its own.
struct engine_pair {
    // The engines must be declared before the endpoints, because members are initialised in
    // declaration order and the endpoints take these pointers.
    std::shared_ptr<zrtp> engine_a = std::make_shared<zrtp>();
    std::shared_ptr<zrtp> engine_b = std::make_shared<zrtp>();
    zrtp_endpoint a{engine_a, 0x1111};
    zrtp_endpoint b{engine_b, 0x2222};

    explicit engine_pair(zrtp_link_fn link = nullptr) : engine_pair(link, link) {}
    engine_pair(zrtp_link_fn link_a, zrtp_link_fn link_b)
    {
        a.start_receiving(std::move(link_a));
        b.start_receiving(std::move(link_b));
    }

    // Both runs are started before either is waited for, since neither side can finish the
    // exchange without the other.
    void run(bool perform_dh, rtp_error_t &ra, rtp_error_t &rb)
    {
        auto fa = a.run(b, perform_dh);
        auto fb = b.run(a, perform_dh);
        ra = fa.get();
        rb = fb.get();
    }
};

// Rewrites the first message of one type that crosses the link.
zrtp_link_fn alter_first(uint64_t type, std::function<void(std::vector<uint8_t> &)> change)
{
    // Shared by the copies of the link in both endpoints, so one message is altered in total, not
    // one per direction.
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [=](std::vector<uint8_t> &p) {
        // The type is tested first, so messages of other types do not use up the single
        // alteration.
        if (zrtp_type_of(p.data(), p.size()) == type && !done->exchange(true)) {
            change(p);
            zrtp_fix_crc(p);
        }
        return true;
    };
}

// Rewrites every message of one type that crosses the link: whenever the receiving exchange starts,
// it sees only altered ones.
zrtp_link_fn alter_every(uint64_t type, std::function<void(std::vector<uint8_t> &)> change)
{
    return [=](std::vector<uint8_t> &p) {
        if (zrtp_type_of(p.data(), p.size()) == type) {
            change(p);
            zrtp_fix_crc(p);
        }
        return true;
    };
}

// Runs both sides and returns the result of the one that ends first; the other is then cancelled.
rtp_error_t first_result(engine_pair &pair)
{
    auto fa = pair.a.run(pair.b, true);
    auto fb = pair.b.run(pair.a, true);
    for (;;) {
        if (fa.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
            pair.engine_b->cancel();
            fb.get();
            return fa.get();
        }
        if (fb.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
            pair.engine_a->cancel();
            fa.get();
            return fb.get();
        }
    }
}

zrtp_link_fn drop_first(uint64_t type, int count = 1)
{
    // With a count of 2, the matching messages find 2, 1 and then 0: two are dropped and the third
    // passes. The count covers both directions together.
    auto left = std::make_shared<std::atomic<int>>(count);
    return [=](std::vector<uint8_t> &p) { return zrtp_type_of(p.data(), p.size()) != type || left->fetch_sub(1) <= 0; };
}

} // namespace

TEST(zrtp_engine, diffie_hellman_exchange_gives_both_sides_mirrored_keys)
{
    engine_pair pair;
    rtp_error_t ra, rb;
    pair.run(true, ra, rb);
    ASSERT_EQ(ra, RTP_OK);
    ASSERT_EQ(rb, RTP_OK);
    // One side must end as initiator and the other as responder, because equal roles would not
    // give mirrored keys.
    EXPECT_NE(pair.engine_a->get_role(), pair.engine_b->get_role());

    srtp_material ka, kb;
    ASSERT_EQ(fetch_keys(*pair.engine_a, ka), RTP_OK);
    ASSERT_EQ(fetch_keys(*pair.engine_b, kb), RTP_OK);
    EXPECT_TRUE(keys_mirror(ka, kb));
}

TEST(zrtp_engine, multistream_exchange_on_new_streams_derives_fresh_mirrored_keys)
{
    engine_pair pair;
    rtp_error_t ra, rb;
    pair.run(true, ra, rb);
    ASSERT_EQ(ra, RTP_OK);
    ASSERT_EQ(rb, RTP_OK);
    srtp_material dh_a, dh_b;
    // Saved before the second run, because the same engine hands out the new stream's keys
    // afterwards.
    fetch_keys(*pair.engine_a, dh_a);

    // Second streams of the same two sessions: new sockets, same engines.
    zrtp_endpoint a2(pair.engine_a, 0x3333), b2(pair.engine_b, 0x4444);
    a2.start_receiving(nullptr);
    b2.start_receiving(nullptr);
    auto fa = a2.run(b2, false);
    auto fb = b2.run(a2, false);
    ASSERT_EQ(fa.get(), RTP_OK);
    ASSERT_EQ(fb.get(), RTP_OK);

    srtp_material ms_a, ms_b;
    ASSERT_EQ(fetch_keys(*pair.engine_a, ms_a), RTP_OK);
    ASSERT_EQ(fetch_keys(*pair.engine_b, ms_b), RTP_OK);
    EXPECT_TRUE(keys_mirror(ms_a, ms_b));
    // Mirrored keys alone would also be seen if both engines had kept the Diffie-Hellman keys, so
    // the new key is compared with the old one too.
    EXPECT_NE(std::memcmp(ms_a.our_key, dh_a.our_key, 16), 0);
    (void)dh_b;
}

TEST(zrtp_engine, multistream_without_a_diffie_hellman_run_is_refused)
{
    auto engine = std::make_shared<zrtp>();
    zrtp_endpoint a(engine, 1), b(std::make_shared<zrtp>(), 2);
    // Neither endpoint is receiving, and b only supplies an address: the refusal has to come from
    // the engine's own state, not from a peer's answer.
    EXPECT_EQ(a.run(b, false).get(), RTP_GENERIC_ERROR);
    srtp_material k;
    EXPECT_EQ(fetch_keys(*engine, k), RTP_NOT_INITIALIZED);
}

TEST(zrtp_engine, simultaneous_commits_leave_one_initiator)
{
    // Losing each side's first Commit makes both send one and meet in the hvi comparison.
    engine_pair pair(drop_first(ZRTP_FT_COMMIT, 2));
    rtp_error_t ra, rb;
    pair.run(true, ra, rb);
    ASSERT_EQ(ra, RTP_OK);
    ASSERT_EQ(rb, RTP_OK);
    EXPECT_NE(pair.engine_a->get_role(), pair.engine_b->get_role());
    srtp_material ka, kb;
    fetch_keys(*pair.engine_a, ka);
    fetch_keys(*pair.engine_b, kb);
    EXPECT_TRUE(keys_mirror(ka, kb));
}

// Only the first message of the type is altered, so a later retransmission arrives intact. Both
// runs must end well and agree on keys, which shows that the altered copy was dropped without
// spoiling the state.
TEST(zrtp_engine, altered_messages_are_discarded_and_the_genuine_retransmission_completes)
{
    struct alteration {
        const char *name;
        uint64_t type;
        // Counted from the start of the datagram. The message body begins at 24, after 12 header
        // bytes, 4 for preamble and length, and 8 for the type.
        size_t offset;
    } cases[] = {
        {"Confirm1 ciphertext", ZRTP_FT_CONFIRM1, 60},
        {"Confirm2 ciphertext", ZRTP_FT_CONFIRM2, 60},
        {"Confirm2 MAC", ZRTP_FT_CONFIRM2, 24},
        {"DHPart2 public value", ZRTP_FT_DH_PART2, 100},
    };
    for (const alteration &c : cases) {
        SCOPED_TRACE(c.name);
        size_t offset = c.offset;
        engine_pair pair(alter_first(c.type, [offset](std::vector<uint8_t> &p) { p[offset] ^= 0x01; }));
        rtp_error_t ra, rb;
        pair.run(true, ra, rb);
        EXPECT_EQ(ra, RTP_OK);
        EXPECT_EQ(rb, RTP_OK);
        srtp_material ka, kb;
        fetch_keys(*pair.engine_a, ka);
        fetch_keys(*pair.engine_b, kb);
        EXPECT_TRUE(keys_mirror(ka, kb));
    }
}

TEST(zrtp_engine, peer_hello_of_another_version_ends_the_run)
{
    // The side that receives only altered Hellos gives up; the other is then left alone.
    engine_pair pair(alter_every(ZRTP_FT_HELLO, [](std::vector<uint8_t> &p) { p[27] = '1'; }), nullptr);
    EXPECT_EQ(first_result(pair), RTP_NOT_SUPPORTED);
}

TEST(zrtp_engine, altered_hello_fails_its_receiver_when_the_next_message_reveals_its_key)
{
    // A client-id byte, outside the hash chain but inside the Hello's MAC: the receiver finds out
    // from the Commit or DHPart1 whose chain image keys that MAC, before any Confirm is sent.
    auto confirms = std::make_shared<std::atomic<int>>(0);
    zrtp_link_fn count_confirms = [=](std::vector<uint8_t> &p) {
        uint64_t type = zrtp_type_of(p.data(), p.size());
        if (type == ZRTP_FT_CONFIRM1 || type == ZRTP_FT_CONFIRM2)
            ++*confirms;
        return true;
    };
    zrtp_link_fn alter = alter_every(ZRTP_FT_HELLO, [](std::vector<uint8_t> &p) { p[30] ^= 0x20; });
    engine_pair pair([=](std::vector<uint8_t> &p) { return count_confirms(p) && alter(p); }, count_confirms);
    EXPECT_EQ(first_result(pair), RTP_INVALID_VALUE);
    EXPECT_EQ(confirms->load(), 0);
}

TEST(zrtp_engine, multistream_commit_altered_under_the_diffie_hellman_chain_never_gives_differing_keys)
{
    // The Diffie-Hellman run sent each side's H1 in the clear. Flipping a nonce byte of a
    // multistream Commit and recomputing its MAC with the sender's H1 must not leave both sides
    // reporting success with different keys.
    constexpr uint32_t DH_TO_MSM_SSRC = 0x2222;
    auto h1_by_ssrc = std::make_shared<std::map<uint32_t, std::vector<uint8_t>>>();
    auto mtx = std::make_shared<std::mutex>();
    auto altered = std::make_shared<std::atomic<bool>>(false);
    zrtp_link_fn link = [=](std::vector<uint8_t> &p) {
        uint64_t type = zrtp_type_of(p.data(), p.size());
        uint32_t ssrc = read_u32_be(p.data() + 8);
        std::lock_guard<std::mutex> lock(*mtx);
        if (type == ZRTP_FT_DH_PART1 || type == ZRTP_FT_DH_PART2)
            h1_by_ssrc->emplace(ssrc, std::vector<uint8_t>(p.begin() + 24, p.begin() + 56));
        auto h1 = h1_by_ssrc->find(ssrc - DH_TO_MSM_SSRC);
        if (type == ZRTP_FT_COMMIT && h1 != h1_by_ssrc->end() && !altered->exchange(true)) {
            p[90] ^= 0x01;
            write_u64_le(p.data() + 120, truncated_mac(h1->second.data(), 32, p.data(), 120));
            zrtp_fix_crc(p);
        }
        return true;
    };
    engine_pair pair(link);
    rtp_error_t ra, rb;
    pair.run(true, ra, rb);
    ASSERT_EQ(ra, RTP_OK);
    ASSERT_EQ(rb, RTP_OK);

    zrtp_endpoint a2(pair.engine_a, 0x1111 + DH_TO_MSM_SSRC), b2(pair.engine_b, 0x2222 + DH_TO_MSM_SSRC);
    a2.start_receiving(link);
    b2.start_receiving(link);
    auto fa = a2.run(b2, false);
    auto fb = b2.run(a2, false);
    // A refused exchange runs until its schedule ends; what matters is how it ends, not when.
    auto watchdog = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (fa.wait_until(watchdog) != std::future_status::ready || fb.wait_until(watchdog) != std::future_status::ready) {
        pair.engine_a->cancel();
        pair.engine_b->cancel();
    }
    ra = fa.get();
    rb = fb.get();
    EXPECT_TRUE(altered->load());
    if (ra == RTP_OK && rb == RTP_OK) {
        srtp_material ka, kb;
        fetch_keys(*pair.engine_a, ka);
        fetch_keys(*pair.engine_b, kb);
        EXPECT_TRUE(keys_mirror(ka, kb));
    }
}

TEST(zrtp_engine, cancel_ends_a_running_exchange_with_an_error)
{
    auto engine = std::make_shared<zrtp>();
    zrtp_endpoint a(engine, 1), silent(std::make_shared<zrtp>(), 2);
    auto run = a.run(silent, true);
    // Gives the run time to start, yet stays far below the 4200 ms at which the Hello schedule
    // gives up, so the error comes from the cancel and not from a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    engine->cancel();
    EXPECT_EQ(run.get(), RTP_GENERIC_ERROR);
}

TEST(zrtp_engine, a_finished_responder_is_forgotten_once_its_stream_is_gone)
{
    auto engine_a = std::make_shared<zrtp>(), engine_b = std::make_shared<zrtp>();
    zrtp *responder = nullptr;
    {
        zrtp_endpoint a(engine_a, 0x1111), b(engine_b, 0x2222);
        a.start_receiving(nullptr);
        b.start_receiving(nullptr);
        auto fa = a.run(b, true);
        auto fb = b.run(a, true);
        ASSERT_EQ(fa.get(), RTP_OK);
        ASSERT_EQ(fb.get(), RTP_OK);
        responder = engine_a->get_role() == RESPONDER ? engine_a.get() : engine_b.get();
        // It still answers a repeated Confirm2 while its stream lives.
        EXPECT_EQ(responder->finished_responders(), 1u);
    }
    EXPECT_EQ(responder->finished_responders(), 0u);
}

// Each of the first four calls has one bad argument: a null buffer, a zero length, 113 bits that
// are not whole bytes, and 512 bits. The last call is well formed and gets RTP_NOT_INITIALIZED, so
// arguments are judged even on an engine that has no keys yet.
TEST(zrtp_engine, get_srtp_keys_refuses_missing_buffers_and_odd_lengths)
{
    zrtp engine;
    uint8_t k[32], s[32];
    EXPECT_EQ(engine.get_srtp_keys(nullptr, 128, k, 128, s, 112, s, 112), RTP_INVALID_VALUE);
    EXPECT_EQ(engine.get_srtp_keys(k, 0, k, 128, s, 112, s, 112), RTP_INVALID_VALUE);
    EXPECT_EQ(engine.get_srtp_keys(k, 128, k, 128, s, 113, s, 112), RTP_INVALID_VALUE);
    EXPECT_EQ(engine.get_srtp_keys(k, 128, k, 128, s, 112, s, 512), RTP_INVALID_VALUE);
    EXPECT_EQ(engine.get_srtp_keys(k, 128, k, 128, s, 112, s, 112), RTP_NOT_INITIALIZED);
}
