// SPDX-License-Identifier: BSD-2-Clause
// Forged and stale ZRTP messages put in front of the genuine ones, from the peer's address or from
// another port: each is refused, and the genuine exchange completes with mirrored keys.

#include "zrtp_pair.hh"

#include "zrtp/messages.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

using namespace quorix;
using namespace quorix::zrtp_msg;
using namespace quorix_test;

namespace {

typedef std::vector<uint8_t> datagram;
// The first message of each type that crossed in the earlier exchange, in either direction.
typedef std::map<uint64_t, datagram> recording;

datagram bytes_of(const zrtp_message &m)
{
    return datagram(m.data(), m.data() + m.size());
}

// A session of nobody in the exchange, with a hash chain and keys of its own.
zrtp_session stranger_session()
{
    zrtp_session s;
    crypto::random::generate_random(s.hash_ctx.o_hash[0], sizeof(s.hash_ctx.o_hash));
    crypto::random::generate_random(s.key_ctx.hmac_keyr, sizeof(s.key_ctx.hmac_keyr));
    crypto::random::generate_random(s.key_ctx.zrtp_keyr, sizeof(s.key_ctx.zrtp_keyr));
    s.key_agreement_type = DH3k;
    return s;
}

// Both endpoints' receiving threads may record into one recording: one lock for all of them.
zrtp_link_fn recorder(std::shared_ptr<recording> into)
{
    static std::mutex mtx;
    return [into](datagram &p) {
        std::lock_guard<std::mutex> lock(mtx);
        into->emplace(zrtp_type_of(p.data(), p.size()), p);
        return true;
    };
}

// Hands the forged datagrams to the endpoint's engine, as if they came from `source`, just before
// the first genuine message of type `before` that reaches its running exchange (one may come before
// the exchange starts); counts how many it handed over and how many the engine refused.
struct injection_counts {
    std::atomic<int> injected{0};
    std::atomic<int> refused{0};
};

zrtp_link_fn inject_before(zrtp_endpoint *self, uint64_t before, std::function<std::vector<datagram>()> forge,
                           std::function<sockaddr_in()> source, std::shared_ptr<injection_counts> counts)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [=](datagram &p) {
        if (zrtp_type_of(p.data(), p.size()) != before || !self->engine().runs_exchange_for(self->sock().get()) ||
            done->exchange(true))
            return true;
        sockaddr_in from = source();
        for (datagram &f : forge()) {
            rtp_error_t r =
                self->engine().receive(self->sock().get(), reinterpret_cast<sockaddr *>(&from), f.data(), f.size());
            ++counts->injected;
            if (r != RTP_OK)
                ++counts->refused;
        }
        return true;
    };
}

struct forgery {
    const char *name;
    bool perform_dh; // of the exchange the forgeries meet; an earlier Diffie-Hellman one always runs
    uint64_t before;
    bool from_peer; // else from another port
    std::function<std::vector<datagram>(const recording &earlier)> forge;
};

} // namespace

TEST(zrtp_forgery, forged_and_stale_messages_are_refused_and_the_genuine_exchange_completes)
{
    const forgery cases[] = {
        {"Conf2ACK during the Hello phase", true, ZRTP_FT_HELLO, true,
         [](const recording &) {
             zrtp_session s = stranger_session();
             return std::vector<datagram>{bytes_of(confack(s))};
         }},
        {"Conf2ACK from another port", true, ZRTP_FT_HELLO, false,
         [](const recording &) {
             zrtp_session s = stranger_session();
             return std::vector<datagram>{bytes_of(confack(s))};
         }},
        {"random Confirm1 before the Commit phase ends", true, ZRTP_FT_HELLO, true,
         [](const recording &) {
             zrtp_session s = stranger_session();
             return std::vector<datagram>{bytes_of(confirm(s, 1))};
         }},
        {"random Confirm1 just before the genuine one", true, ZRTP_FT_CONFIRM1, true,
         [](const recording &) {
             zrtp_session s = stranger_session();
             return std::vector<datagram>{bytes_of(confirm(s, 1))};
         }},
        {"DHPart1 of a stranger", true, ZRTP_FT_DH_PART1, true,
         [](const recording &) {
             zrtp_session s = stranger_session();
             return std::vector<datagram>{bytes_of(dh_key_exchange(s, 1))};
         }},
        {"Commit of the earlier exchange", true, ZRTP_FT_COMMIT, true,
         [](const recording &earlier) { return std::vector<datagram>{earlier.at(ZRTP_FT_COMMIT)}; }},
        {"three Hellos of a stranger", true, ZRTP_FT_HELLO, false,
         [](const recording &) {
             std::vector<datagram> hellos;
             for (int i = 0; i < 3; ++i) {
                 zrtp_session s = stranger_session();
                 hellos.push_back(bytes_of(hello(s)));
             }
             return hellos;
         }},
        {"Hello of the earlier exchange from another port", true, ZRTP_FT_HELLO, false,
         [](const recording &earlier) { return std::vector<datagram>{earlier.at(ZRTP_FT_HELLO)}; }},
        {"Hello of the earlier exchange from the peer's address", true, ZRTP_FT_HELLO, true,
         [](const recording &earlier) { return std::vector<datagram>{earlier.at(ZRTP_FT_HELLO)}; }},
        {"Diffie-Hellman Commit replayed into multistream from another port", false, ZRTP_FT_HELLO, false,
         [](const recording &earlier) { return std::vector<datagram>{earlier.at(ZRTP_FT_COMMIT)}; }},
        {"Diffie-Hellman Commit replayed into multistream from the peer's address", false, ZRTP_FT_COMMIT, true,
         [](const recording &earlier) { return std::vector<datagram>{earlier.at(ZRTP_FT_COMMIT)}; }},
    };
    for (const forgery &c : cases) {
        SCOPED_TRACE(c.name);
        auto engine_a = std::make_shared<zrtp>(), engine_b = std::make_shared<zrtp>();
        auto earlier = std::make_shared<recording>();
        {
            zrtp_endpoint a(engine_a, 0x1111), b(engine_b, 0x2222);
            a.start_receiving(recorder(earlier));
            b.start_receiving(recorder(earlier));
            auto fa = a.run(b, true);
            auto fb = b.run(a, true);
            ASSERT_EQ(fa.get(), RTP_OK);
            ASSERT_EQ(fb.get(), RTP_OK);
        }

        zrtp_endpoint a(engine_a, 0x3333), b(engine_b, 0x4444);
        auto counts = std::make_shared<injection_counts>();
        auto source = [&c](zrtp_endpoint &peer) {
            return [&c, &peer] {
                sockaddr_in from = peer.address();
                if (!c.from_peer)
                    from.sin_port = htons(static_cast<uint16_t>(ntohs(from.sin_port) + 1));
                return from;
            };
        };
        a.start_receiving(inject_before(
            &a, c.before, [&c, earlier] { return c.forge(*earlier); }, source(b), counts));
        b.start_receiving(inject_before(
            &b, c.before, [&c, earlier] { return c.forge(*earlier); }, source(a), counts));
        auto fa = a.run(b, c.perform_dh);
        auto fb = b.run(a, c.perform_dh);
        EXPECT_EQ(fa.get(), RTP_OK);
        EXPECT_EQ(fb.get(), RTP_OK);
        EXPECT_GT(counts->injected.load(), 0);
        EXPECT_EQ(counts->refused.load(), counts->injected.load());

        srtp_material ka, kb;
        EXPECT_EQ(fetch_keys(*engine_a, ka), RTP_OK);
        EXPECT_EQ(fetch_keys(*engine_b, kb), RTP_OK);
        EXPECT_TRUE(keys_mirror(ka, kb));
    }
}
