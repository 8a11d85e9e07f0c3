// SPDX-License-Identifier: BSD-2-Clause
// ZRTP-keyed streams through the public objects: two sessions on loopback agree on keys when their
// streams are created, exchange H.265 frames, and add a second stream in multistream mode.

#include "crypto_required.hh"
#include "socketfactory.hh"
#include "zrtp.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

// These tests run ZRTP key exchanges over loopback and check both outcomes: pairs of streams that
// must carry identical bytes in each direction, and attempts that must end in a null stream or an
// error code. The successful cases create both ends concurrently through create_both and then pass
// them to expect_frames_both_ways. Each test takes its own port offsets from PORT_BASE, so sockets
// of one do not meet those of another.
constexpr uint16_t PORT_BASE = 28100; // UDP ports 28100-28139
constexpr int SRTP_ZRTP = RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP;

using quorix::media_stream;

struct stream_pair {
    media_stream *a = nullptr;
    media_stream *b = nullptr;
};

// Both ends create their stream at once; each create_stream blocks for the exchange.
stream_pair create_both(quorix::session *sa, quorix::session *sb, uint16_t port_a, uint16_t port_b, int flags)
{
    // launch::async is essential: a deferred call would only start inside get(), and the first end
    // would then wait for a peer that had not begun.
    auto fa = std::async(std::launch::async, [=] {
        return sa->create_stream(port_a, port_b, RTP_FORMAT_H265, flags | RCE_NO_H26X_PREPEND_SC);
    });
    auto fb = std::async(std::launch::async, [=] {
        return sb->create_stream(port_b, port_a, RTP_FORMAT_H265, flags | RCE_NO_H26X_PREPEND_SC);
    });
    return {fa.get(), fb.get()};
}

// `size` counts the bytes after the two fixed ones, so 200 gives a unit of 202 bytes. The filler
// wraps modulo 256 and starts at `seed`.
std::vector<uint8_t> h265_unit(size_t size, uint8_t seed)
{
    std::vector<uint8_t> unit = {0x26, 0x01};
    for (size_t i = 0; i < size; ++i)
        unit.push_back(static_cast<uint8_t>(seed + i * 13));
    return unit;
}

// A failed ASSERT here leaves only this helper; the calling test carries on with its next
// statement.
void expect_frames_both_ways(media_stream *a, media_stream *b)
{
    for (auto [tx, rx] : {std::make_pair(a, b), std::make_pair(b, a)}) {
        // One unit fits a usual 1500-byte Ethernet MTU and the other does not. Cast to a byte, the
        // sizes give the seeds 200 and 136, so the two patterns start differently.
        for (size_t size : {200u, 5000u}) {
            // SRTP encrypts a borrowed buffer in place, so the comparison keeps its own copy.
            const std::vector<uint8_t> unit = h265_unit(size, static_cast<uint8_t>(size));
            std::vector<uint8_t> sent = unit;
            ASSERT_EQ(tx->push_frame(sent.data(), sent.size(), RTP_NO_H26X_SCL), RTP_OK);
            quorix::frame::rtp_frame *f = rx->pull_frame(3000);
            ASSERT_NE(f, nullptr) << size;
            EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), unit);
            quorix::frame::dealloc_frame(f);
        }
    }
}

struct two_sessions {
    explicit two_sessions(const char *address = "127.0.0.1")
        : a(ctx_a.create_session(address)), b(ctx_b.create_session(address))
    {
    }
    // The contexts must stay declared before the session pointers: members are initialised in
    // declaration order, and a and b are created from them. The destructor body likewise runs
    // while both contexts still exist.
    quorix::context ctx_a, ctx_b;
    quorix::session *a;
    quorix::session *b;
    ~two_sessions()
    {
        ctx_a.destroy_session(a);
        ctx_b.destroy_session(b);
    }
};

} // namespace

TEST(media_stream_zrtp, diffie_hellman_stream_then_multistream_stream_carry_h265_frames)
{
    two_sessions s;
    stream_pair first = create_both(s.a, s.b, PORT_BASE, PORT_BASE + 2, SRTP_ZRTP);
    ASSERT_NE(first.a, nullptr);
    ASSERT_NE(first.b, nullptr);
    expect_frames_both_ways(first.a, first.b);

    // Multistream mode relies on a finished Diffie-Hellman stream in the same session, so this
    // pair can only follow the first one.
    stream_pair second = create_both(s.a, s.b, PORT_BASE + 4, PORT_BASE + 6,
                                     SRTP_ZRTP | RCE_ZRTP_MULTISTREAM_MODE | RCE_SRTP_AUTHENTICATE_RTP);
    ASSERT_NE(second.a, nullptr);
    ASSERT_NE(second.b, nullptr);
    expect_frames_both_ways(second.a, second.b);
    // The first pair is used again to show that the second exchange left its keys working.
    expect_frames_both_ways(first.a, first.b);
}

TEST(media_stream_zrtp, exchange_over_ipv6)
{
    two_sessions s("::1");
    stream_pair p = create_both(s.a, s.b, PORT_BASE + 34, PORT_BASE + 36, SRTP_ZRTP);
    ASSERT_NE(p.a, nullptr);
    ASSERT_NE(p.b, nullptr);
    expect_frames_both_ways(p.a, p.b);
}

TEST(media_stream_zrtp, zrtp_with_192_or_256_bit_keys_is_refused_at_once)
{
    two_sessions s;
    // No peer is started on the other port, so the null result must come without any exchange.
    for (int size : {RCE_SRTP_KEYSIZE_192, RCE_SRTP_KEYSIZE_256})
        EXPECT_EQ(s.a->create_stream(PORT_BASE + 10, PORT_BASE + 12, RTP_FORMAT_H265, SRTP_ZRTP | size), nullptr);
}

TEST(media_stream_zrtp, destroying_the_session_during_the_exchange_ends_it_with_an_error)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // Nobody answers on the other port, so the exchange runs until it is cancelled.
    auto creating = std::async(std::launch::async, [s] {
        return s->create_stream(PORT_BASE + 20, PORT_BASE + 22, RTP_FORMAT_H265, SRTP_ZRTP);
    });
    // Gives the other thread time to get into the exchange before its session is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.destroy_session(s);
    // Collected only after the destroy: waiting first would sit out the unanswered exchange
    // instead of cancelling it.
    EXPECT_EQ(creating.get(), nullptr);
}

TEST(media_stream_zrtp, peer_that_never_answers_fails_the_stream_with_rtp_timeout)
{
    auto sfp = std::make_shared<quorix::socketfactory>(0);
    quorix::media_stream stream("zrtp@test", "127.0.0.1", "", PORT_BASE + 30, PORT_BASE + 32, RTP_FORMAT_H265, sfp,
                                SRTP_ZRTP);
    // Calling init_auto_zrtp directly with an engine of the test's own exposes the error code,
    // where create_stream only returns null, and lets the engine's state be examined afterwards.
    auto engine = std::make_shared<quorix::zrtp>();
    EXPECT_EQ(stream.init_auto_zrtp(engine), RTP_TIMEOUT);
    // A failed exchange must leave the engine neither marked busy nor counted as having finished
    // Diffie-Hellman.
    EXPECT_FALSE(engine->is_zrtp_busy());
    EXPECT_FALSE(engine->has_dh_finished());
}
