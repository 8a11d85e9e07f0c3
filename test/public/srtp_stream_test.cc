// SPDX-License-Identifier: BSD-2-Clause
// SRTP/SRTCP between two streams on loopback with keys from the application. UDP ports 24800-24899.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

// Pushes frames through SRTP-protected streams on loopback and checks that what arrives, what is
// refused and what is counted match the keys in use. Most tests build a secured_link, give both
// ends their keys through key(), then push on tx and compare what rx pulls. The others create
// streams directly, and some add a raw UDP socket to measure datagrams on the wire or to inject
// plain or forged ones. Sending works only after add_srtp_ctx has succeeded, so keying comes
// before the first expected delivery. Each test keeps to its own offsets from PORT_BASE, so that
// it does not meet another test's traffic.
constexpr uint16_t PORT_BASE = 24800;
// Both flags are needed for a stream that accepts add_srtp_ctx; RCE_SRTP alone gives one that
// refuses keys, as without_key_management_nothing_is_sent_or_received checks.
const int USER = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;

using quorix::frame::rtp_frame;

// The key is one byte repeated, so equal fills give matching keys and different fills give a
// deliberate mismatch.
std::vector<uint8_t> key_of(int flags, uint8_t fill)
{
    // The length must follow the key size flags because add_srtp_ctx is handed a bare pointer with
    // no length. RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_256 gives 32 bytes, and flags without a size
    // give 16.
    size_t n = (flags & RCE_SRTP_KEYSIZE_192) ? 24 : (flags & RCE_SRTP_KEYSIZE_256) ? 32 : 16;
    return std::vector<uint8_t>(n, fill);
}

// The salt add_srtp_ctx reads: 14 bytes, 12 with AES-GCM.
std::vector<uint8_t> salt_of(uint8_t fill, int flags = 0)
{
    // The default flags of 0 give 14 bytes, so a caller whose stream may use AES-GCM has to pass
    // its flags.
    return std::vector<uint8_t>((flags & RCE_SRTP_AES_GCM) ? 12 : 14, fill);
}

// What the receiver hands over: H.265 units get their start code back.
std::vector<uint8_t> delivered(rtp_format_t fmt, std::vector<uint8_t> frame)
{
    // The frame is taken by value, so the caller's copy keeps its length: a 200-byte unit stays
    // 200 bytes while the expected result is 204.
    if (fmt == RTP_FORMAT_H265)
        frame.insert(frame.begin(), {0, 0, 0, 1});
    return frame;
}

// A frame of the format: an H.265 unit (with its two-byte header) or generic bytes.
std::vector<uint8_t> frame_of(rtp_format_t fmt, size_t size, uint8_t seed)
{
    std::vector<uint8_t> v(size);
    // Neighbouring bytes differ by 13, so two zeros never follow each other and no H.265 start
    // code can appear inside a unit. The pattern repeats only every 256 bytes, which makes most
    // misplaced fragments show up in a comparison.
    for (size_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13);
    // The header overwrites the first two pattern bytes, so an H.265 size must be at least 2.
    if (fmt == RTP_FORMAT_H265) {
        v[0] = 0x26; // IDR_W_RADL
        v[1] = 0x01;
    }
    return v;
}

// A one-way sender and receiver, each in a context of its own so that they share no library state
// through it. The constructor only stores the streams; a test has to check tx and rx, or the
// result of key(), before using them.
struct secured_link {
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_session = nullptr, *rx_session = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;

    secured_link(uint16_t port, rtp_format_t fmt, int flags)
    {
        tx_session = tx_ctx.create_session("127.0.0.1");
        rx_session = rx_ctx.create_session("127.0.0.1");
        // The one port number is where the receiver listens and where the sender sends. The
        // direction flags decide which role each stream takes.
        rx = rx_session->create_stream(port, fmt, RCE_RECEIVE_ONLY | flags);
        tx = tx_session->create_stream(port, fmt, RCE_SEND_ONLY | flags);
    }
    // The sender's session goes first, so nothing more is sent while the receiver is being taken
    // down.
    ~secured_link()
    {
        tx_ctx.destroy_session(tx_session);
        rx_ctx.destroy_session(rx_session);
    }
    // Returns false if either stream is null or either end refuses its key. Both ends get the same
    // salt, so different fills make the key the only thing that differs. The sender is keyed
    // first, and if that fails the receiver is left without keys.
    bool key(int flags, uint8_t tx_fill, uint8_t rx_fill)
    {
        std::vector<uint8_t> k1 = key_of(flags, tx_fill), k2 = key_of(flags, rx_fill), salt = salt_of(0x77, flags);
        return tx && rx && tx->add_srtp_ctx(k1.data(), salt.data()) == RTP_OK &&
               rx->add_srtp_ctx(k2.data(), salt.data()) == RTP_OK;
    }
};

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The flags list only what is special to the case; the test body adds USER and, for
// generic frames, RCE_FRAGMENT_GENERIC.
struct round_trip_case {
    const char *name;
    rtp_format_t fmt;
    int flags;
};

// Tests on this fixture run under the suite name srtp/srtp_streams, apart from the plain
// TEST(srtp_streams, ...) ones below. A filter of srtp_streams.* therefore leaves them out.
class srtp_streams : public ::testing::TestWithParam<round_trip_case> {};

// Both sizes go over the same link in turn, so the second frame also shows that the two ends stay
// in step after the first.
TEST_P(srtp_streams, frames_arrive_whole_small_and_fragmented)
{
    const round_trip_case &c = GetParam();
    // Generic frames are split and reassembled only with RCE_FRAGMENT_GENERIC, which the 5000-byte
    // frame needs. The H.265 format fragments without it.
    const int flags = USER | c.flags | (c.fmt == RTP_FORMAT_GENERIC ? RCE_FRAGMENT_GENERIC : 0);
    // The static value lives across the cases run in one process, so each case gets a fresh port:
    // the ten cases take 24800, 24802 and so on up to 24818. Up to twenty cases fit before they
    // reach the other tests' ports, which begin at PORT_BASE + 40.
    static uint16_t next_port = PORT_BASE;
    uint16_t port = next_port;
    next_port = static_cast<uint16_t>(next_port + 2);
    secured_link link(port, c.fmt, flags);
    ASSERT_NE(link.tx, nullptr);
    ASSERT_NE(link.rx, nullptr);
    ASSERT_TRUE(link.key(flags, 0x42, 0x42));
    if (flags & RCE_SRTP_AUTHENTICATE_RTP) {
        // The MTU reads back as set; the tag's room comes out of the payload (checked on the wire below).
        EXPECT_EQ(link.tx->get_configuration_value(RCC_MTU_SIZE), 1492);
    }

    // 200 bytes fit in one packet, while 5000 exceed the 1492-byte MTU and must travel as several
    // packets, each protected separately. The size cast to a byte is also the seed, 200 and 136,
    // so the two frames differ in content as well as in length.
    for (size_t size : {size_t(200), size_t(5000)}) {
        std::vector<uint8_t> frame = frame_of(c.fmt, size, static_cast<uint8_t>(size));
        // Taken before the push, so the expected bytes do not depend on what the push does to the
        // buffer.
        std::vector<uint8_t> sent = delivered(c.fmt, frame);
        ASSERT_EQ(link.tx->push_frame(frame.data(), frame.size(), RTP_NO_H26X_SCL), RTP_OK);
        // The frame is compared with a newly built one, because encryption in place would leave
        // ciphertext in the caller's buffer.
        EXPECT_EQ(frame, frame_of(c.fmt, size, static_cast<uint8_t>(size))) << "the caller's bytes stay in clear";
        rtp_frame *f = link.rx->pull_frame(3000);
        ASSERT_NE(f, nullptr) << size;
        EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), sent) << size;
        quorix::frame::dealloc_frame(f);
    }
}

// Adds an authentication tag to RTP packets. Without it, and without AES-GCM, a receiver cannot
// tell an altered or wrongly keyed packet from a good one.
const int AUTH = RCE_SRTP_AUTHENTICATE_RTP;
INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_streams,
    ::testing::Values(round_trip_case{"h265_aes128", RTP_FORMAT_H265, 0},
                      round_trip_case{"generic_aes128", RTP_FORMAT_GENERIC, 0},
                      round_trip_case{"h265_authenticated", RTP_FORMAT_H265, AUTH},
                      round_trip_case{"generic_authenticated_160", RTP_FORMAT_GENERIC, AUTH | RCE_SRTP_AUTH_KEY_160},
                      round_trip_case{"h265_null_cipher", RTP_FORMAT_H265, AUTH | RCE_SRTP_NULL_CIPHER},
                      round_trip_case{"generic_replay_protection", RTP_FORMAT_GENERIC, RCE_SRTP_REPLAY_PROTECTION},
                      round_trip_case{"h265_aes192", RTP_FORMAT_H265, RCE_SRTP_KEYSIZE_192 | AUTH},
                      round_trip_case{"generic_aes256", RTP_FORMAT_GENERIC, RCE_SRTP_KEYSIZE_256},
                      round_trip_case{"h265_aes_gcm_128", RTP_FORMAT_H265, RCE_SRTP_AES_GCM},
                      round_trip_case{"generic_aes_gcm_256", RTP_FORMAT_GENERIC,
                                      RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_256 | RCE_SRTP_REPLAY_PROTECTION}),
    [](const ::testing::TestParamInfo<round_trip_case> &info) { return std::string(info.param.name); });

// Walks a stream through its keying states in order: waiting, refused incomplete keys, keyed,
// refused second keys, and finally a delivery that shows the refusals changed nothing.
TEST(srtp_streams, waiting_for_keys_until_add_srtp_ctx)
{
    secured_link link(PORT_BASE + 40, RTP_FORMAT_H265, USER);
    ASSERT_NE(link.tx, nullptr);
    std::vector<uint8_t> frame = frame_of(RTP_FORMAT_H265, 100, 1);
    EXPECT_EQ(link.tx->push_frame(frame.data(), frame.size(), RTP_NO_H26X_SCL), RTP_NOT_INITIALIZED);
    EXPECT_EQ(link.rx->pull_frame(0), nullptr);
    std::vector<uint8_t> k = key_of(USER, 1), salt = salt_of(2);
    // A null key or salt must leave the stream as it was. The push below still reports missing
    // keys, and the later key() call still succeeds.
    EXPECT_EQ(link.tx->add_srtp_ctx(nullptr, salt.data()), RTP_INVALID_VALUE);
    EXPECT_EQ(link.tx->add_srtp_ctx(k.data(), nullptr), RTP_INVALID_VALUE);
    EXPECT_EQ(link.tx->push_frame(frame.data(), frame.size(), RTP_NO_H26X_SCL), RTP_NOT_INITIALIZED)
        << "still waiting for keys";
    ASSERT_TRUE(link.key(USER, 1, 1));
    // This key equals the one in use, but its salt is filled with 2 and not the link's 0x77. If
    // the call took effect despite its result, the receiver would decrypt the next frame to
    // different bytes and the comparison below would fail.
    EXPECT_EQ(link.tx->add_srtp_ctx(k.data(), salt.data()), RTP_INVALID_VALUE) << "no re-keying";
    std::vector<uint8_t> sent = delivered(RTP_FORMAT_H265, frame);
    ASSERT_EQ(link.tx->push_frame(frame.data(), frame.size(), RTP_NO_H26X_SCL), RTP_OK);
    rtp_frame *f = link.rx->pull_frame(3000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), sent);
    quorix::frame::dealloc_frame(f);
}

// Each stream encrypts with its own keys: neither may do it in the buffer both were given.
TEST(srtp_streams, one_buffer_pushed_to_two_streams_reaches_both)
{
    const int flags = USER | RCE_SRTP_AUTHENTICATE_RTP;
    secured_link first(PORT_BASE + 54, RTP_FORMAT_H265, flags), second(PORT_BASE + 56, RTP_FORMAT_H265, flags);
    ASSERT_TRUE(first.key(flags, 5, 5));
    ASSERT_TRUE(second.key(flags, 6, 6));
    std::vector<uint8_t> frame = frame_of(RTP_FORMAT_H265, 300, 9);
    // Both pushes come before either pull. If the first encrypted in place, the second stream
    // would encrypt that ciphertext and its receiver would get the wrong bytes.
    for (secured_link *link : {&first, &second})
        ASSERT_EQ(link->tx->push_frame(frame.data(), frame.size(), RTP_NO_H26X_SCL), RTP_OK);
    for (secured_link *link : {&first, &second}) {
        rtp_frame *f = link->rx->pull_frame(3000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(f->payload, f->payload + f->payload_len), delivered(RTP_FORMAT_H265, frame));
        quorix::frame::dealloc_frame(f);
    }
}

TEST(srtp_streams, destroyed_while_waiting_for_keys_releases_its_ports)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    const uint16_t port = PORT_BASE + 60;
    // The remote port is port + 2 because RTCP takes the port after the RTP one, which leaves port
    // + 1 to this stream.
    quorix::media_stream *m = s->create_stream(port, port + 2, RTP_FORMAT_H265, USER | RCE_RTCP);
    ASSERT_NE(m, nullptr);
    // Shows that the port is held even before keys arrive; without this the checks after
    // destroy_stream could pass on a port that was never bound.
    EXPECT_FALSE(loopback::port_free(port));
    EXPECT_EQ(s->destroy_stream(m), RTP_OK);
    EXPECT_TRUE(loopback::port_free(port));
    EXPECT_TRUE(loopback::port_free(port + 1));
    ctx.destroy_session(s);
}

// A full packet with its tag fills the default MTU exactly, over either IP version.
TEST(srtp_streams, authentication_leaves_room_for_the_tag_over_ipv6_too)
{
    // The IP header size is listed per case because the MTU covers the whole IP packet, so IPv6
    // leaves 20 bytes less for the datagram. AES-GCM is included without AUTH because it brings a
    // tag of its own.
    const struct {
        const char *address;
        int family;
        size_t ip_header;
        int flags;
    } cases[] = {{"127.0.0.1", AF_INET, 20, AUTH},
                 {"::1", AF_INET6, 40, AUTH},
                 {"127.0.0.1", AF_INET, 20, RCE_SRTP_AES_GCM},
                 {"::1", AF_INET6, 40, RCE_SRTP_AES_GCM}};
    for (const auto &c : cases) {
        // A raw socket takes the receiver's place so that the datagram is measured as sent, with
        // its tag still on. It is bound before the push so that the first packet has somewhere to
        // arrive.
        loopback::udp peer(c.family);
        ASSERT_TRUE(peer.bind_any(PORT_BASE + 48));
        quorix::context ctx;
        quorix::session *s = ctx.create_session(c.address);
        ASSERT_NE(s, nullptr);
        quorix::media_stream *m = s->create_stream(PORT_BASE + 46, PORT_BASE + 48, RTP_FORMAT_H265, USER | c.flags);
        ASSERT_NE(m, nullptr);
        // No case sets a key size, so flags of 0 give the right 16 bytes, but the salt does depend
        // on the cipher.
        std::vector<uint8_t> k = key_of(0, 3), salt = salt_of(4, c.flags);
        ASSERT_EQ(m->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
        // Far more than one packet holds, so the first datagram is a full fragment and its size
        // shows the limit.
        std::vector<uint8_t> nal(5000, 0x33);
        nal[0] = 0x02; // H.265 NAL unit header: a trailing picture
        nal[1] = 0x01;
        ASSERT_EQ(m->push_frame(nal.data(), nal.size(), RTP_NO_H26X_SCL), RTP_OK);
        // The 8 is the UDP header. IPv4 gives 1492 - 20 - 8 = 1464 bytes and IPv6 gives 1492 - 40
        // - 8 = 1444. A tag added on top of a full packet would exceed these, and too much room
        // set aside would fall short.
        EXPECT_EQ(peer.receive(2000).size(), 1492 - c.ip_header - 8) << c.address << " flags " << c.flags;
        ctx.destroy_session(s);
    }
}

// The RTX stream would need SRTP contexts of its own; refused rather than sent in the clear.
TEST(srtp_streams, rtx_is_refused)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 62, PORT_BASE + 64, RTP_FORMAT_H265, USER);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> k = key_of(0, 3), salt = salt_of(4);
    // Keys are set first, so the refusal below cannot come from a stream that is still waiting for
    // them.
    ASSERT_EQ(m->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 97), RTP_NOT_SUPPORTED);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("RTX with SRTP is not supported"), std::string::npos) << log;
    // The refused call must leave RTX off, not store the payload type and merely report an error.
    EXPECT_EQ(m->get_configuration_value(RCC_RTX_PAYLOAD_TYPE), 0);
    ctx.destroy_session(s);
}

TEST(srtp_streams, wrong_key_delivers_nothing)
{
    // The two passes differ because only a tag lets the receiver notice a wrong key. Each pass
    // builds and destroys its own link, so both can use the same port.
    for (int flags : {USER, USER | AUTH}) {
        secured_link link(PORT_BASE + 42, RTP_FORMAT_GENERIC, flags);
        ASSERT_TRUE(link.key(flags, 0x10, 0x11));
        std::vector<uint8_t> frame = frame_of(RTP_FORMAT_GENERIC, 300, 3);
        ASSERT_EQ(link.tx->push_frame(frame.data(), frame.size(), 0), RTP_OK);
        rtp_frame *f = link.rx->pull_frame(500);
        if (flags & AUTH) {
            EXPECT_EQ(f, nullptr) << "refused by its tag";
        } else if (f) {
            // Without authentication the receiver cannot tell: it delivers noise, never the frame.
            EXPECT_NE(std::vector<uint8_t>(f->payload, f->payload + f->payload_len),
                      frame_of(RTP_FORMAT_GENERIC, 300, 3));
        }
        // Placed after both branches, so that a frame which should not have arrived is released
        // too.
        if (f)
            quorix::frame::dealloc_frame(f);
    }
}

// Wait for a condition that the reception threads make true, with a generous watchdog.
template <typename F> bool eventually(F done)
{
    // Checks every 10 ms, at most 500 times, so it gives up after about five seconds and returns
    // as soon as the condition holds.
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asks once more after the loop, so a condition met during the last sleep still counts.
    return done();
}

// Counts occurrences of the text anywhere, so it need not be a whole log line.
size_t count_of(const std::string &text, const std::string &line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// Every forged packet is counted; the log says so a few times a second, not once a packet.
TEST(srtp_streams, wrong_key_is_counted_and_logged_within_the_rate_limit)
{
    const int flags = USER | AUTH;
    secured_link link(PORT_BASE + 66, RTP_FORMAT_GENERIC, flags);
    ASSERT_TRUE(link.key(flags, 0x10, 0x11));
    std::vector<uint8_t> frame = frame_of(RTP_FORMAT_GENERIC, 100, 3);
    // Each 100-byte frame fits in one packet, so the number of pushes is also the number of
    // failures expected.
    const uint64_t packets = 2000;
    ::testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < packets; ++i)
        ASSERT_EQ(link.tx->push_frame(frame.data(), frame.size(), 0), RTP_OK);
    // The result is ignored on purpose: if a datagram was dropped the exact count is never
    // reached, the wait runs out, and the looser check below decides.
    eventually([&] { return link.rx->get_stats().security.srtp_auth_failures == packets; });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = ::testing::internal::GetCapturedStderr();
    // A loaded machine may drop a few datagrams on loopback; the rest are all counted.
    EXPECT_GE(link.rx->get_stats().security.srtp_auth_failures, packets * 9 / 10);
    EXPECT_EQ(link.rx->pull_frame(10), nullptr);
    size_t lines = count_of(log, "Authentication tag mismatch");
    EXPECT_GT(lines, 0u);
    // Allows five lines for each second, with two seconds added for the partly used ones at either
    // end. A run of 0.3 s may log 10 lines and one of 5.2 s may log 35, both far below one line
    // for each of the 2000 packets.
    EXPECT_LE(lines, 5 * (static_cast<size_t>(seconds) + 2)) << "lines over " << seconds << " s";
}

// Both directions share key and salt: the stream's own packets coming back are refused and counted.
TEST(srtp_streams, own_packets_reflected_back_are_refused)
{
    const int flags = USER | AUTH | RCE_SRTP_REPLAY_PROTECTION;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // Local and remote port are the same, so the stream sends to itself and one add_srtp_ctx call
    // keys both directions.
    quorix::media_stream *m = s->create_stream(PORT_BASE + 68, PORT_BASE + 68, RTP_FORMAT_GENERIC, flags);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> k = key_of(flags, 5), salt = salt_of(6);
    ASSERT_EQ(m->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
    std::vector<uint8_t> frame = frame_of(RTP_FORMAT_GENERIC, 100, 1);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(m->push_frame(frame.data(), frame.size(), 0), RTP_OK);
    eventually([&] { return m->get_stats().security.srtp_own_ssrc_dropped == 200; });
    // Allows a tenth of the 200 packets to be lost on a loaded machine, like the check in the
    // wrong-key test.
    EXPECT_GE(m->get_stats().security.srtp_own_ssrc_dropped, 180u);
    EXPECT_EQ(m->pull_frame(10), nullptr);
    // The reflected packets carry valid tags, since the key is the same, so they must be counted
    // under their SSRC and not as authentication failures.
    EXPECT_EQ(m->get_stats().security.srtp_auth_failures, 0u);
    ctx.destroy_session(s);
}

// A sender that restarts under a new SSRC with the same key is received like the first one.
TEST(srtp_streams, a_sender_restarted_under_a_new_ssrc_is_received)
{
    const int flags = USER | AUTH | RCE_SRTP_REPLAY_PROTECTION;
    const uint16_t port = PORT_BASE + 70;
    quorix::context rx_ctx;
    quorix::session *rx_session = rx_ctx.create_session("127.0.0.1");
    quorix::media_stream *rx = rx_session->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY | flags);
    ASSERT_NE(rx, nullptr);
    std::vector<uint8_t> k = key_of(flags, 7), salt = salt_of(8);
    ASSERT_EQ(rx->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
    std::vector<uint8_t> frame = frame_of(RTP_FORMAT_GENERIC, 100, 1);
    // The receiver lives through both runs while each run makes a new sender with a new context.
    // No SSRC is configured, so each sender uses the one the library gives it.
    for (int run = 0; run < 2; ++run) {
        quorix::context tx_ctx;
        quorix::session *tx_session = tx_ctx.create_session("127.0.0.1");
        quorix::media_stream *tx = tx_session->create_stream(port, RTP_FORMAT_GENERIC, RCE_SEND_ONLY | flags);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(tx->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
        int got = 0;
        for (int i = 0; i < 300; ++i) {
            ASSERT_EQ(tx->push_frame(frame.data(), frame.size(), 0), RTP_OK);
            // Pulling after each push keeps the two in step, so a missing frame is one the
            // receiver refused and not one that overflowed a queue.
            if (rtp_frame *f = rx->pull_frame(200)) {
                ++got;
                quorix::frame::dealloc_frame(f);
            }
        }
        // The count is exact so that even the first packets of the second sender must be accepted.
        // A replay window carried over from the first SSRC could reject them.
        EXPECT_EQ(got, 300) << "sender " << run;
        tx_ctx.destroy_session(tx_session);
    }
    EXPECT_EQ(rx->get_stats().security.srtp_auth_failures, 0u);
    EXPECT_EQ(rx->get_stats().security.srtp_replays, 0u);
    rx_ctx.destroy_session(rx_session);
}

TEST(srtp_streams, without_key_management_nothing_is_sent_or_received)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 44, PORT_BASE + 44, RTP_FORMAT_GENERIC, RCE_SRTP);
    ASSERT_NE(m, nullptr);
    std::vector<uint8_t> frame(100, 7);
    // Differs from the RTP_NOT_INITIALIZED of a stream waiting for keys: this one can never be
    // keyed, as the add_srtp_ctx check below shows.
    EXPECT_EQ(m->push_frame(frame.data(), frame.size(), 0), RTP_GENERIC_ERROR);
    loopback::udp peer;
    // A well-formed plain RTP packet: version 2, payload type 96, sequence 1, timestamp 1, SSRC
    // 0x01020304 and four payload bytes. Nothing in its form gives a reason to drop it, so only
    // the SRTP setting can keep it from being delivered.
    std::vector<uint8_t> plain = {0x80, 96, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4, 9, 9, 9, 9};
    ASSERT_TRUE(peer.send_to("127.0.0.1", PORT_BASE + 44, plain));
    EXPECT_EQ(m->pull_frame(300), nullptr);
    std::vector<uint8_t> k = key_of(0, 1), salt = salt_of(1);
    EXPECT_EQ(m->add_srtp_ctx(k.data(), salt.data()), RTP_NOT_SUPPORTED);
    ctx.destroy_session(s);
}

// Both directions with RTCP: reports are protected, verified and reach the hooks; a forged report
// (right SSRC, no valid tag) never does.
void exchange_reports_and_refuse_forged_ones(int flags, uint16_t pa, uint16_t pb)
{
    quorix::context ctx_a, ctx_b;
    quorix::session *sa = ctx_a.create_session("127.0.0.1");
    quorix::session *sb = ctx_b.create_session("127.0.0.1");
    quorix::media_stream *a = sa->create_stream(pa, pb, RTP_FORMAT_H265, flags);
    quorix::media_stream *b = sb->create_stream(pb, pa, RTP_FORMAT_H265, flags);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> k = key_of(flags, 9), salt = salt_of(8, flags);
    ASSERT_EQ(a->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
    ASSERT_EQ(b->add_srtp_ctx(k.data(), salt.data()), RTP_OK);
    // Read from the stream itself, so the forged report names the very sender that b is hearing.
    const uint32_t a_ssrc = a->get_ssrc();

    // Atomic because the hook runs on a library thread while the loop below reads the count.
    std::atomic<int> genuine{0}, forged{0};
    ASSERT_EQ(
        b->get_rtcp()->install_sender_hook(std::function<void(std::unique_ptr<quorix::frame::rtcp_sender_report>)>(
            [&](std::unique_ptr<quorix::frame::rtcp_sender_report> sr) {
                // The packet count is tested before the SSRC because the forged report carries a's
                // SSRC too; in the other order it would be counted as genuine.
                if (sr->sender_info.pkt_cnt == 0xDEADBEEF)
                    ++forged;
                else if (sr->ssrc == a_ssrc)
                    ++genuine;
            })),
        RTP_OK);

    // An SR from a's SSRC with a packet count no real report has, and trailing bytes of noise.
    std::vector<uint8_t> fake = {0x80,
                                 200,
                                 0x00,
                                 0x06,
                                 uint8_t(a_ssrc >> 24),
                                 uint8_t(a_ssrc >> 16),
                                 uint8_t(a_ssrc >> 8),
                                 uint8_t(a_ssrc),
                                 0,
                                 0,
                                 0,
                                 1,
                                 0,
                                 0,
                                 0,
                                 2,
                                 0,
                                 0,
                                 0,
                                 3,
                                 0xDE,
                                 0xAD,
                                 0xBE,
                                 0xEF,
                                 0,
                                 0,
                                 0,
                                 5};
    // The 28-byte report, whose length field of 6 means seven 32-bit words, grows to 42 bytes, or
    // 48 with AES-GCM. The noise lies where a protected report has its index and tag, so the
    // forgery has to be refused by verification.
    fake.resize(fake.size() + (flags & RCE_SRTP_AES_GCM ? 20 : 14), 0x5C);
    loopback::udp forger;

    // Paced, so that the loop outlasts a's first report interval after it has heard b (up to ~5 s);
    // it ends at the first genuine report.
    std::vector<uint8_t> unit = {0x26, 0x01, 0xaf, 0x10, 0x22};
    for (int i = 0; i < 1000 && genuine == 0; ++i) {
        ASSERT_EQ(a->push_frame(unit.data(), unit.size(), RTP_NO_H26X_SCL), RTP_OK);
        // b receives RTCP on the port after its RTP port. A forgery goes out on every pass, so
        // some are sure to be sent before the genuine report ends the loop.
        ASSERT_TRUE(forger.send_to("127.0.0.1", pb + 1, fake));
        // Takes b's media off its queue; the frames themselves are not checked here.
        if (rtp_frame *f = b->pull_frame(20))
            quorix::frame::dealloc_frame(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(genuine.load(), 0);
    EXPECT_EQ(forged.load(), 0);
    // Shows that forgeries reached b and failed verification; a zero forged count alone would also
    // fit reports that were lost on the way.
    EXPECT_GT(b->get_stats().security.srtp_auth_failures, 0u) << "forged reports are counted";
    ctx_a.destroy_session(sa);
    ctx_b.destroy_session(sb);
}

TEST(srtp_streams, srtcp_reports_are_exchanged_and_forged_ones_refused)
{
    // The two runs cover the separate tag and AES-GCM, on different ports so that late packets
    // from the first cannot reach the second.
    exchange_reports_and_refuse_forged_ones(USER | RCE_RTCP | AUTH, PORT_BASE + 50, PORT_BASE + 52);
    exchange_reports_and_refuse_forged_ones(USER | RCE_RTCP | RCE_SRTP_AES_GCM, PORT_BASE + 72, PORT_BASE + 74);
}

} // namespace

#endif // __RTP_CRYPTO__
