// SPDX-License-Identifier: BSD-2-Clause
// Context and session: session creation, stream creation rules, ownership and clean failure.
// UDP ports 24000-24099.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks on real sockets how a context hands out sessions and sessions hand out streams, and that
// failures and destruction give everything back. Calls that return a pointer report their reason
// in rtp_errno, so tests set it to RTP_OK first and read it right after. loopback::port_free then
// shows whether a port is still held. Two parameterised groups cover refused arguments and ports
// that are already taken; the rest send frames, destroy objects in unusual orders or use several
// threads. Ports are offsets from this base, which keeps tests out of each other's way.
constexpr uint16_t PORT_BASE = 24000;

TEST(context_test, create_session_needs_an_address)
{
    quorix::context ctx;
    // Reset before the call, so the code read afterwards can only come from it.
    rtp_errno = RTP_OK;
    EXPECT_EQ(ctx.create_session(std::string()), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);
    rtp_errno = RTP_OK;
    EXPECT_EQ(ctx.create_session(std::string(), std::string()), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);
    EXPECT_EQ(ctx.destroy_session(nullptr), RTP_INVALID_VALUE);

    // One empty address is allowed as long as the other is given. This overload takes the remote
    // address first.
    quorix::session *remote_only = ctx.create_session("127.0.0.1", "");
    quorix::session *local_only = ctx.create_session("", "127.0.0.1");
    ASSERT_NE(remote_only, nullptr);
    ASSERT_NE(local_only, nullptr);
    EXPECT_EQ(remote_only->get_key(), "127.0.0.1");
    // The key is the remote address, so a session that has only a local one gives an empty key.
    EXPECT_EQ(local_only->get_key(), "");

    // The pair is (local, remote).
    quorix::session *pair = ctx.create_session(std::make_pair(std::string("127.0.0.2"), std::string("127.0.0.3")));
    ASSERT_NE(pair, nullptr);
    // The pair puts the local address first, the reverse of the two-string overload, so the key is
    // its second member.
    EXPECT_EQ(pair->get_key(), "127.0.0.3");

    EXPECT_EQ(ctx.destroy_session(remote_only), RTP_OK);
    EXPECT_EQ(ctx.destroy_session(local_only), RTP_OK);
    EXPECT_EQ(ctx.destroy_session(pair), RTP_OK);
}

TEST(context_test, cname_is_host_then_user)
{
    quorix::context ctx;
    const std::string &cname = ctx.get_cname();
    // Only the shape is tested, since the names depend on the machine: an at sign with text on
    // both sides. For a@b the sign is at 1 and the size is 3, so 1 > 0 and 2 < 3 both hold.
    size_t at = cname.find('@');
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);
    EXPECT_LT(at + 1, cname.size());
#ifdef __RTP_CRYPTO__
    // The test is compiled with the same macro as its expectation, so library and test must agree
    // on the crypto build.
    EXPECT_TRUE(ctx.crypto_enabled());
#else
    EXPECT_FALSE(ctx.crypto_enabled());
#endif
}

// Selects how the test below calls create_session with the row's address: alone, as the remote, as
// the local, or as the remote beside the local address 127.0.0.1.
enum class kind { one_address, remote_only, local_only, mixed_families };

// One set of arguments that create_stream must refuse, with the reason expected in rtp_errno. The
// format is a plain int so that a row can hold a number that is no known format, such as 50; the
// test casts it at the call.
struct refusal {
    const char *name;
    kind session_kind;
    std::string address;
    uint16_t src_port;
    uint16_t dst_port;
    int fmt;
    int flags;
    rtp_error_t expected_errno;
};

// Has no state of its own: each row builds its context and session inside the test body.
class create_stream_refusal : public ::testing::TestWithParam<refusal> {};

TEST_P(create_stream_refusal, returns_null_with_the_reason)
{
    const refusal &r = GetParam();
    quorix::context ctx;
    quorix::session *s = nullptr;
    switch (r.session_kind) {
    case kind::one_address:
        // One address without a role: whether it is the local or the remote one is settled when a
        // stream is created.
        s = ctx.create_session(r.address);
        break;
    case kind::remote_only:
        s = ctx.create_session(r.address, "");
        break;
    case kind::local_only:
        s = ctx.create_session("", r.address);
        break;
    case kind::mixed_families:
        s = ctx.create_session(r.address, "127.0.0.1");
        break;
    }
    // The session must exist even for an address that cannot be parsed, such as 300.1.1.1.
    // Addresses are judged by create_stream, which is where the refusal is expected.
    ASSERT_NE(s, nullptr);

    rtp_errno = RTP_OK;
    EXPECT_EQ(s->create_stream(r.src_port, r.dst_port, static_cast<rtp_format_t>(r.fmt), r.flags), nullptr);
    EXPECT_EQ(rtp_errno, r.expected_errno);

    // Nothing was left bound: the same local port is still free.
    if (r.src_port) {
        // Probed while the session is still alive, so it is the failed call that must have
        // released the port and not the session's destruction. Rows with source port 0 have no
        // port to probe.
        EXPECT_TRUE(loopback::port_free(r.src_port));
    }
    ctx.destroy_session(s);
}

// All rows can share this port because a refused stream must leave it free; a row that leaked it
// would fail its own check.
const uint16_t P = PORT_BASE;
// Conflicting flags and the unknown format expect RTP_NOT_SUPPORTED; a missing or unusable
// address, port or companion flag expects RTP_INVALID_VALUE. A new row needs a unique name made of
// letters, digits and underscores, since the lambda at the end turns it into the test's name.
INSTANTIATE_TEST_SUITE_P(
    session_test, create_stream_refusal,
    ::testing::Values(
        refusal{"send_and_receive_only", kind::one_address, "127.0.0.1", P, P, 0, RCE_SEND_ONLY | RCE_RECEIVE_ONLY,
                RTP_NOT_SUPPORTED},
        refusal{"receive_only_without_local_address", kind::remote_only, "127.0.0.1", P, 0, 0, RCE_RECEIVE_ONLY,
                RTP_INVALID_VALUE},
        refusal{"send_only_without_remote_address", kind::local_only, "127.0.0.1", 0, P, 0, RCE_SEND_ONLY,
                RTP_INVALID_VALUE},
        refusal{"receive_only_without_source_port", kind::one_address, "127.0.0.1", 0, P, 0, RCE_RECEIVE_ONLY,
                RTP_INVALID_VALUE},
        refusal{"send_only_without_destination_port", kind::one_address, "127.0.0.1", P, 0, 0, RCE_SEND_ONLY,
                RTP_INVALID_VALUE},
        // Meant as a numeric address: never looked up as a name.
        refusal{"remote_address_that_does_not_parse", kind::remote_only, "1.2.3.4.5", P, P + 2, 0, 0,
                RTP_INVALID_VALUE},
        // A reserved name that never resolves (RFC 6761).
        refusal{"host_name_without_address", kind::remote_only, "nowhere.invalid", P, P + 2, 0, 0, RTP_INVALID_VALUE},
        refusal{"local_address_that_does_not_parse", kind::local_only, "300.1.1.1", P, 0, 0, RCE_RECEIVE_ONLY,
                RTP_INVALID_VALUE},
        refusal{"ipv4_local_with_ipv6_peer", kind::mixed_families, "::1", P, P + 2, 0, 0, RTP_INVALID_VALUE},
        // Sending would go to port 0.
        refusal{"sender_without_destination_port", kind::one_address, "127.0.0.1", P, 0, 0, RCE_NO_FLAGS,
                RTP_INVALID_VALUE},
        refusal{"unknown_format", kind::one_address, "127.0.0.1", P, 0, 50, RCE_RECEIVE_ONLY, RTP_NOT_SUPPORTED},
        // The keys come either from ZRTP or from the application.
        refusal{"zrtp_and_user_keys", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_KMNGMNT_USER, RTP_NOT_SUPPORTED},
        refusal{"two_key_sizes", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_KEYSIZE_192 | RCE_SRTP_KEYSIZE_256, RTP_NOT_SUPPORTED},
        // AES-GCM has no 192-bit suite and always encrypts; its 96-bit salts do not come from ZRTP.
        refusal{"aes_gcm_with_192_bit_keys", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM | RCE_SRTP_KEYSIZE_192, RTP_NOT_SUPPORTED},
        refusal{"aes_gcm_with_null_cipher", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM | RCE_SRTP_NULL_CIPHER, RTP_NOT_SUPPORTED},
        refusal{"aes_gcm_with_zrtp", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_SRTP_AES_GCM, RTP_NOT_SUPPORTED},
        // Declared before the features behind them are built.
        // Congestion control hears the peer's feedback over RTCP and paces by itself.
        refusal{"congestion_control_without_rtcp", kind::one_address, "127.0.0.1", P, P + 2, 0, RCE_CONGESTION_CONTROL,
                RTP_INVALID_VALUE},
        refusal{"congestion_control_without_remote_port", kind::one_address, "127.0.0.1", P, 0, 0,
                RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_RECEIVE_ONLY, RTP_INVALID_VALUE},
        refusal{"congestion_control_with_frame_rate", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_FRAME_RATE, RTP_NOT_SUPPORTED},
        refusal{"congestion_control_with_fragment_pacing", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_RTCP | RCE_CONGESTION_CONTROL | RCE_PACE_FRAGMENT_SENDING, RTP_NOT_SUPPORTED},
        // DTLS-SRTP brings the keys and its profile the key size; it keys nothing without SRTP.
        refusal{"dtls_and_user_keys", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KMNGMNT_USER, RTP_NOT_SUPPORTED},
        refusal{"dtls_and_zrtp", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KMNGMNT_ZRTP, RTP_NOT_SUPPORTED},
        refusal{"dtls_with_a_key_size", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_KEYSIZE_256, RTP_NOT_SUPPORTED},
        refusal{"dtls_with_null_cipher", kind::one_address, "127.0.0.1", P, P + 2, 0,
                RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS | RCE_SRTP_NULL_CIPHER, RTP_NOT_SUPPORTED},
        refusal{"dtls_without_srtp", kind::one_address, "127.0.0.1", P, P + 2, 0, RCE_SRTP_KMNGMNT_DTLS,
                RTP_INVALID_VALUE}),
    [](const ::testing::TestParamInfo<refusal> &info) { return std::string(info.param.name); });

#ifndef __RTP_CRYPTO__
TEST(session_test, srtp_is_refused_without_the_crypto_build)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    // The cast gives both elements the type int, which the braced list needs to have a single
    // type. SRTP is refused with and without a choice of key management.
    for (int flags : {int(RCE_SRTP), RCE_SRTP | RCE_SRTP_KMNGMNT_USER}) {
        rtp_errno = RTP_OK;
        EXPECT_EQ(s->create_stream(P, P + 2, RTP_FORMAT_H265, flags), nullptr);
        // A general error and not RTP_NOT_SUPPORTED, which the table above expects for flags that
        // conflict.
        EXPECT_EQ(rtp_errno, RTP_GENERIC_ERROR);
        EXPECT_TRUE(loopback::port_free(P));
    }
    ctx.destroy_session(s);
}
#endif

TEST(session_test, one_address_session_becomes_the_local_address_of_receivers)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    // With RCE_RECEIVE_ONLY the single port is the local one to bind. Without a direction flag the
    // same argument is a destination, as port_without_purpose_is_a_destination_and_binds_nothing
    // shows.
    quorix::media_stream *rx = s->create_stream(PORT_BASE + 10, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    // A taken port shows that the stream really bound it, which gives the free port at the end its
    // meaning.
    EXPECT_FALSE(loopback::port_free(PORT_BASE + 10));
    uint8_t data[] = {1};
    // A receive-only stream has nowhere to send to, so pushing must fail with an error.
    EXPECT_EQ(rx->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_GENERIC_ERROR);
    ctx.destroy_session(s);
    // Destroying the session destroyed its stream and released the port.
    EXPECT_TRUE(loopback::port_free(PORT_BASE + 10));
}

// One context serves IPv6 and IPv4 sessions side by side, in either order.
TEST(session_test, ipv4_and_ipv6_sessions_share_a_context)
{
    quorix::context ctx;
    quorix::session *v6 = ctx.create_session("::1");
    quorix::session *v4 = ctx.create_session("127.0.0.1");
    ASSERT_NE(v6, nullptr);
    ASSERT_NE(v4, nullptr);
    // IPv6 comes both before and after IPv4, so neither family may leave something in the context
    // that breaks the other.
    for (quorix::session *s : {v6, v4, v6}) {
        // Each family has its own pair: 24014 and 24016 for IPv6, 24024 and 24026 for IPv4.
        const uint16_t port = s == v6 ? PORT_BASE + 14 : PORT_BASE + 24;
        quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
        // Sends from port + 2 to the receiver's port, both on the session's one address.
        quorix::media_stream *tx = s->create_stream(port + 2, port, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
        ASSERT_NE(rx, nullptr);
        ASSERT_NE(tx, nullptr);
        uint8_t data[] = {9, 8, 7};
        ASSERT_EQ(tx->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
        quorix::frame::rtp_frame *f = rx->pull_frame(2000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->payload_len, sizeof(data));
        // A pulled frame belongs to the caller, who must hand it back here.
        quorix::frame::dealloc_frame(f);
        // Both streams have to go before the next round: the third one binds the same IPv6 ports
        // as the first.
        s->destroy_stream(tx);
        s->destroy_stream(rx);
    }
    ctx.destroy_session(v4);
    ctx.destroy_session(v6);
}

// Host names are resolved when a stream is created: the streams work with the numeric address, of
// the family that the other address of the stream has.
TEST(session_test, host_names_are_resolved)
{
    const uint16_t port = PORT_BASE + 76;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("localhost");
    ASSERT_NE(s, nullptr);
    // Receiver and sender are opened from the same name, so the frame arrives only if the address
    // the sender picks is one the receiver listens on.
    quorix::media_stream *rx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    quorix::media_stream *tx = s->create_stream(port + 2, port, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(s->get_key(), "localhost"); // the session keeps the name
    uint8_t data[] = {4, 5, 6};
    ASSERT_EQ(tx->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    quorix::frame::rtp_frame *f = rx->pull_frame(2000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload_len, sizeof(data));
    quorix::frame::dealloc_frame(f);

    // Toward a name from an IPv4 local address: its IPv4 address, whatever else it has.
    loopback::udp peer;
    // Bound before anything is sent, as a datagram toward a port nobody holds would be lost.
    ASSERT_TRUE(peer.bind_any(port + 4));
    quorix::session *pair = ctx.create_session("localhost", "127.0.0.1");
    quorix::media_stream *m = pair->create_stream(port + 6, port + 4, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(m, nullptr);
    std::string sdp;
    ASSERT_EQ(m->write_sdp(sdp), RTP_OK);
    // The description shows the address the stream really uses. It must be the IPv4 one, in
    // numbers, because the local address is IPv4.
    EXPECT_NE(sdp.find("c=IN IP4 127.0.0.1"), std::string::npos) << sdp;
    ASSERT_EQ(m->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    // The RTP header takes 12 bytes, so 3 bytes of data arrive as a datagram of 15.
    EXPECT_EQ(peer.receive(2000).size(), 12 + sizeof(data));
    ctx.destroy_session(pair);
    ctx.destroy_session(s);
}

// A session without a local address binds the wildcard address, whatever address an earlier
// session of the context bound: traffic to any of the host's addresses reaches its streams.
TEST(session_test, session_without_local_address_binds_every_address)
{
    const uint16_t port = PORT_BASE + 94;
    quorix::context ctx;
    quorix::session *bound = ctx.create_session("127.0.0.1", "127.0.0.1");
    ASSERT_NE(bound->create_stream(port + 4, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY), nullptr);
    quorix::session *open = ctx.create_session("127.0.0.1", "");
    // Both ports and no direction flag: the stream can send and also listens on its source port.
    quorix::media_stream *rx = open->create_stream(port, port + 2, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    ASSERT_NE(rx, nullptr);

    loopback::udp peer;
    // A hand-made packet of 13 bytes: 12 of RTP header and one of payload, which is why
    // payload_len must be 1 below.
    const std::vector<uint8_t> pkt = {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0xAB};
    ASSERT_TRUE(peer.send_to("127.0.0.2", port, pkt));
    quorix::frame::rtp_frame *f = rx->pull_frame(2000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->payload_len, 1u);
    quorix::frame::dealloc_frame(f);
    ctx.destroy_session(open);
    ctx.destroy_session(bound);
}

// The README's pattern, a one-address session toward a peer that is not one of this host's
// addresses, sets up without a single error line.
TEST(session_test, quick_start_toward_a_remote_peer_logs_no_error)
{
    quorix::context ctx;
    // An address from the range reserved for documentation, so no host running the test should
    // have it as its own. It can serve as the remote address but cannot be bound.
    quorix::session *s = ctx.create_session("192.0.2.10");
    ASSERT_NE(s, nullptr);
    // Only the stream's creation is captured, and the capture ends before the first check, so
    // messages of the test framework do not mix in.
    testing::internal::CaptureStderr();
    quorix::media_stream *m = s->create_stream(PORT_BASE + 18, PORT_BASE + 28, RTP_FORMAT_H265, RCE_NO_FLAGS);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(m, nullptr);
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_EQ(err.find("Cannot assign requested address"), std::string::npos) << err;
    // The address is not local, yet the source port must be bound, or the peer's packets could not
    // come back.
    EXPECT_FALSE(loopback::port_free(PORT_BASE + 18));
    ctx.destroy_session(s);
}

TEST(session_test, port_without_purpose_is_a_destination_and_binds_nothing)
{
    const uint16_t port = PORT_BASE + 12;
    loopback::udp peer;
    // The peer takes the port before the stream exists. A stream that tried to bind it would
    // collide with this socket instead of sending to it.
    ASSERT_TRUE(peer.bind_any(port));

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    ASSERT_NE(tx, nullptr);

    uint8_t data[] = {1, 2, 3, 4};
    ASSERT_EQ(tx->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    std::vector<uint8_t> got = peer.receive(2000);
    ASSERT_EQ(got.size(), 12 + sizeof(data));
    // The payload starts after the 12 header bytes and must arrive unchanged.
    EXPECT_EQ(0, std::memcmp(got.data() + 12, data, sizeof(data)));
    ctx.destroy_session(s);
}

TEST(session_test, destroy_stream_only_for_own_streams)
{
    quorix::context ctx;
    // Both sessions have the same address, so the stream's owner has to be told by the session
    // itself and not by its key.
    quorix::session *a = ctx.create_session("127.0.0.1");
    quorix::session *b = ctx.create_session("127.0.0.1");
    quorix::media_stream *sa = a->create_stream(PORT_BASE + 20, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(sa, nullptr);

    EXPECT_EQ(b->destroy_stream(nullptr), RTP_INVALID_VALUE);
    // A foreign stream is reported as not found, while null is an invalid argument.
    EXPECT_EQ(b->destroy_stream(sa), RTP_NOT_FOUND);
    uint8_t data[] = {9, 9};
    // The stream still sends, so the refused call did not touch it, and its owner can then destroy
    // it normally.
    EXPECT_EQ(sa->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    EXPECT_EQ(a->destroy_stream(sa), RTP_OK);
    ctx.destroy_session(a);
    ctx.destroy_session(b);
}

TEST(session_test, session_outlives_its_context)
{
    auto ctx = std::make_unique<quorix::context>();
    quorix::session *s = ctx->create_session("127.0.0.1");
    // The context goes first; the session must still be able to create streams without it.
    ctx.reset();
    quorix::media_stream *rx = s->create_stream(PORT_BASE + 22, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    EXPECT_NE(rx, nullptr);
    // There is no context left to call destroy_session on, so the session is deleted directly.
    // That must also destroy its stream and release the port.
    delete s;
    EXPECT_TRUE(loopback::port_free(PORT_BASE + 22));
}

// A failed creation must leave no socket, port or thread behind: the same stream can be created
// again once the cause is gone.
struct busy_port {
    const char *name;
    bool local_address; // bind to 127.0.0.1 rather than the wildcard address
    // With RCE_RTCP the stream needs a second local port, one above the RTP port.
    int flags;
    uint16_t busy_offset; // which port another process holds: 0 the RTP port, 1 the RTCP port
};

// The tuple holds the failure to stage and the RTP port to use. The port is kept apart from the
// description because each case has its own.
class creation_failure : public ::testing::TestWithParam<std::tuple<busy_port, uint16_t>> {};

TEST_P(creation_failure, releases_everything_it_opened)
{
    const busy_port &b = std::get<0>(GetParam());
    const uint16_t port = std::get<1>(GetParam());

    quorix::context ctx;
    quorix::session *s =
        b.local_address ? ctx.create_session("127.0.0.1", "127.0.0.1") : ctx.create_session("127.0.0.1", "");
    ASSERT_NE(s, nullptr);

    {
        // Stands in for the other process. The inner block ends its life, and with it the hold on
        // the port, before the checks for free ports.
        loopback::udp other;
        // With an offset of 1 only the RTCP port is taken: for 24050 that is 24051. The RTP port
        // is available then, so a creation that has already bound it must let go of it again.
        ASSERT_TRUE(other.bind_any(port + b.busy_offset));
        rtp_errno = RTP_OK;
        EXPECT_EQ(s->create_stream(port, port + 10, RTP_FORMAT_H265, b.flags), nullptr);
        EXPECT_EQ(rtp_errno, RTP_BIND_ERROR);
        // Twice, so a leaked socket from the first attempt would show up as a different failure.
        rtp_errno = RTP_OK;
        EXPECT_EQ(s->create_stream(port, port + 10, RTP_FORMAT_H265, b.flags), nullptr);
        EXPECT_EQ(rtp_errno, RTP_BIND_ERROR);
    }
    // Both ports are checked in each case, also where the flags ask for no RTCP.
    EXPECT_TRUE(loopback::port_free(port));
    EXPECT_TRUE(loopback::port_free(port + 1));

    // The very arguments that failed twice must now succeed, on the same session, which shows that
    // the failures left nothing behind in it.
    quorix::media_stream *ok = s->create_stream(port, port + 10, RTP_FORMAT_H265, b.flags);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(s->destroy_stream(ok), RTP_OK);
    EXPECT_TRUE(loopback::port_free(port));
    EXPECT_TRUE(loopback::port_free(port + 1));
    ctx.destroy_session(s);
}

// Ports lie 10 apart, so a case's RTP and RTCP ports never meet those of another. The destination,
// port + 10, is only an address to send to and is not bound.
INSTANTIATE_TEST_SUITE_P(
    session_test, creation_failure,
    ::testing::Values(
        std::make_tuple(busy_port{"wildcard_rtp_port_taken", false, RCE_NO_FLAGS, 0}, uint16_t(PORT_BASE + 30)),
        std::make_tuple(busy_port{"local_rtp_port_taken", true, RCE_NO_FLAGS, 0}, uint16_t(PORT_BASE + 40)),
        std::make_tuple(busy_port{"rtcp_port_taken", false, RCE_RTCP, 1}, uint16_t(PORT_BASE + 50)),
        std::make_tuple(busy_port{"local_rtcp_port_taken", true, RCE_RTCP, 1}, uint16_t(PORT_BASE + 60))),
    [](const ::testing::TestParamInfo<std::tuple<busy_port, uint16_t>> &info) {
        return std::string(std::get<0>(info.param).name);
    });

TEST(session_test, unknown_format_releases_the_port)
{
    const uint16_t port = PORT_BASE + 70;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // All formats are tried on one port, so a refusal that kept it would show at once in the check
    // below, labelled with the format.
    for (int fmt : {1, 2, 12, 50, 95, 113}) {
        EXPECT_EQ(s->create_stream(port, static_cast<rtp_format_t>(fmt), RCE_RECEIVE_ONLY), nullptr) << fmt;
        EXPECT_TRUE(loopback::port_free(port)) << fmt;
    }
    // A known format on the same session and port works after all the refusals.
    quorix::media_stream *ok = s->create_stream(port, RTP_FORMAT_OPUS, RCE_RECEIVE_ONLY);
    EXPECT_NE(ok, nullptr);
    ctx.destroy_session(s);
}

TEST(session_test, rtcp_toward_port_65535_is_refused_without_mux)
{
    // The RTCP destination would be port 0; nothing is sent since creation fails.
    const uint16_t port = PORT_BASE + 80;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // RTCP goes one above the RTP destination, and 65535 + 1 does not fit into 16 bits.
    EXPECT_EQ(s->create_stream(port, 65535, RTP_FORMAT_GENERIC, RCE_RTCP), nullptr);
    EXPECT_TRUE(loopback::port_free(port));
    // The local RTCP port is checked as well, since the fault lies on the remote side and both
    // local ports are usable.
    EXPECT_TRUE(loopback::port_free(port + 1));
    ctx.destroy_session(s);
}

// Streams of one session may be created and destroyed from several threads at once.
TEST(session_test, streams_come_and_go_from_several_threads)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    std::vector<std::thread> workers;
    // Counted by all workers at once, hence atomic. They only count, and the check is left to the
    // main thread.
    std::atomic<int> failures{0};
    // Each worker has a port of its own, 24090 to 24093, so a failure cannot come from two workers
    // wanting the same one, only from the session they share.
    for (uint16_t w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            // Each round opens the port that the previous one closed, so destroy_stream must have
            // released it by the time it returns.
            for (int round = 0; round < 10; ++round) {
                quorix::media_stream *m = s->create_stream(PORT_BASE + 90 + w, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
                if (!m || s->destroy_stream(m) != RTP_OK)
                    ++failures;
            }
        });
    // All workers must be done before the counter is read and the session they use is destroyed.
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(failures, 0);
    for (uint16_t w = 0; w < 4; ++w)
        EXPECT_TRUE(loopback::port_free(PORT_BASE + 90 + w));
    ctx.destroy_session(s);
}

} // namespace
