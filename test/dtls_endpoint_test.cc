// SPDX-License-Identifier: BSD-2-Clause
// Two DTLS-SRTP endpoints in one process, their records carried through memory.

#include "dtls/certificate.hh"
#include "dtls/endpoint.hh"
#include "srtp/base.hh"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

using quorix::dtls_endpoint;
using quorix::dtls_role;
using quorix::dtls_state;
using quorix::srtp_profile;
using clock_type = dtls_endpoint::clock;
using datagram = std::vector<uint8_t>;

sockaddr_in address(uint32_t host, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(port);
    return a;
}

// Queues what an endpoint sends, for the test to deliver, drop or damage.
class memory_sender : public quorix::datagram_sender {
public:
    rtp_error_t sendto(sockaddr_in &, sockaddr_in6 &, uint8_t *buf, size_t len, int) override
    {
        queue.emplace_back(buf, buf + len);
        ++sent;
        return RTP_OK;
    }
    rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::buf_vec &, int) override
    {
        return RTP_NOT_SUPPORTED;
    }
    rtp_error_t sendto(uint32_t, sockaddr_in &, sockaddr_in6 &, quorix::pkt_vec &, int, int *,
                       quorix::send_coalescing) override
    {
        return RTP_NOT_SUPPORTED;
    }
    std::string destination_text(const sockaddr_in &, const sockaddr_in6 &) const override { return "memory"; }

    std::deque<datagram> queue;
    size_t sent = 0;
};

const sockaddr_in kClientAddr = address(0x0a000001, 5000);
const sockaddr_in kServerAddr = address(0x0a000002, 6000);

struct side {
    side(const sockaddr_in &peer) : self(peer), endpoint(out, peer, sockaddr_in6{}) {}
    sockaddr_in self; // the peer's view of this side: where its datagrams come from
    memory_sender out;
    dtls_endpoint endpoint;
};

// A client and a server, each knowing the other's fingerprint unless a test changes it.
struct pair_fixture {
    pair_fixture() : client(kServerAddr), server(kClientAddr)
    {
        client.self = kClientAddr;
        server.self = kServerAddr;
        client_cfg.role = dtls_role::client;
        server_cfg.role = dtls_role::server;
        client_cfg.certificate = quorix::dtls_certificate::generate();
        server_cfg.certificate = quorix::dtls_certificate::generate();
        client_cfg.peer_fingerprint = server_cfg.certificate->fingerprint();
        server_cfg.peer_fingerprint = client_cfg.certificate->fingerprint();
        client_cfg.timeout = server_cfg.timeout = std::chrono::milliseconds(1500);
    }

    void start()
    {
        const auto now = clock_type::now();
        ASSERT_EQ(server.endpoint.start(server_cfg, now), RTP_OK);
        ASSERT_EQ(client.endpoint.start(client_cfg, now), RTP_OK);
    }

    // Delivers queued datagrams (through filter, which may change or drop them) and runs the timers
    // until neither side is handshaking or the watchdog ends it.
    void run(const std::function<bool(bool to_server, datagram &)> &filter = nullptr)
    {
        const auto watchdog = clock_type::now() + std::chrono::seconds(10);
        while (handshaking() && clock_type::now() < watchdog) {
            bool moved = deliver(client, server, true, filter) | deliver(server, client, false, filter);
            const auto now = clock_type::now();
            for (side *s : {&client, &server})
                if (s->endpoint.next_timer(now) <= now)
                    (void)s->endpoint.on_timer(now);
            if (!moved)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool handshaking() const
    {
        return client.endpoint.state() == dtls_state::handshaking || server.endpoint.state() == dtls_state::handshaking;
    }

    static bool deliver(side &from, side &to, bool to_server, const std::function<bool(bool, datagram &)> &filter)
    {
        bool moved = false;
        while (!from.out.queue.empty()) {
            datagram d = std::move(from.out.queue.front());
            from.out.queue.pop_front();
            moved = true;
            if (filter && !filter(to_server, d))
                continue;
            (void)to.endpoint.receive(d.data(), d.size(), reinterpret_cast<const sockaddr *>(&from.self),
                                      clock_type::now());
        }
        return moved;
    }

    side client;
    side server;
    quorix::dtls_config client_cfg;
    quorix::dtls_config server_cfg;
};

std::vector<uint8_t> bytes(const uint8_t *p, size_t n)
{
    return std::vector<uint8_t>(p, p + n);
}

void expect_mirrored(const quorix::srtp_key_pair &client, const quorix::srtp_key_pair &server)
{
    ASSERT_EQ(client.key_len, server.key_len);
    ASSERT_EQ(client.salt_len, server.salt_len);
    EXPECT_EQ(bytes(client.send_key, client.key_len), bytes(server.receive_key, server.key_len));
    EXPECT_EQ(bytes(client.receive_key, client.key_len), bytes(server.send_key, server.key_len));
    EXPECT_EQ(bytes(client.send_salt, client.salt_len), bytes(server.receive_salt, server.salt_len));
    EXPECT_EQ(bytes(client.receive_salt, client.salt_len), bytes(server.send_salt, server.salt_len));
    EXPECT_NE(bytes(client.send_key, client.key_len), bytes(client.receive_key, client.key_len));
}

struct handshake_case {
    const char *name;
    bool client_prefers_gcm;
    std::vector<srtp_profile> server_profiles;
    srtp_profile expected;
    size_t key_len, salt_len;
    bool lose_first_flights; // each side's first datagram lost: DTLS's timers resend it
};

class dtls_handshake : public ::testing::TestWithParam<handshake_case> {};

TEST_P(dtls_handshake, both_sides_connect_and_export_mirrored_keys_of_the_profile)
{
    const handshake_case &c = GetParam();
    pair_fixture f;
    f.client_cfg.profiles = quorix::dtls_srtp_profiles(c.client_prefers_gcm);
    f.server_cfg.profiles = c.server_profiles;
    f.start();
    bool lost[2] = {false, false};
    f.run([&](bool to_server, datagram &) {
        if (!c.lose_first_flights || lost[to_server])
            return true;
        lost[to_server] = true;
        return false;
    });
    ASSERT_EQ(f.client.endpoint.state(), dtls_state::connected) << f.client.endpoint.error();
    ASSERT_EQ(f.server.endpoint.state(), dtls_state::connected) << f.server.endpoint.error();
    quorix::srtp_key_pair ck, sk;
    ASSERT_EQ(f.client.endpoint.export_keys(ck), RTP_OK);
    ASSERT_EQ(f.server.endpoint.export_keys(sk), RTP_OK);
    EXPECT_EQ(ck.profile, c.expected);
    EXPECT_EQ(sk.profile, c.expected);
    EXPECT_EQ(ck.key_len, c.key_len);
    EXPECT_EQ(ck.salt_len, c.salt_len);
    expect_mirrored(ck, sk);

    // SRTP contexts keyed from the pairs: what the client encrypts with, the server decrypts with.
    quorix::base_srtp client_srtp, server_srtp;
    ASSERT_EQ(client_srtp.init(quorix::SRTP, RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS, ck), RTP_OK);
    ASSERT_EQ(server_srtp.init(quorix::SRTP, RCE_SRTP | RCE_SRTP_KMNGMNT_DTLS, sk), RTP_OK);
    const auto client_send = client_srtp.get_local_ctx(), server_receive = server_srtp.get_remote_ctx();
    EXPECT_EQ(bytes(client_send->enc_key, c.key_len), bytes(server_receive->enc_key, c.key_len));
    EXPECT_EQ(bytes(client_send->salt_key, c.salt_len), bytes(server_receive->salt_key, c.salt_len));
    EXPECT_NE(bytes(client_send->enc_key, c.key_len), bytes(client_srtp.get_remote_ctx()->enc_key, c.key_len));
}

const std::vector<srtp_profile> kAll = quorix::dtls_srtp_profiles(false);

// The server's order decides (OpenSSL picks the server's first profile the client offers).
INSTANTIATE_TEST_SUITE_P(
    profiles, dtls_handshake,
    ::testing::Values(
        handshake_case{"cm_sha1_80", false, kAll, srtp_profile::aes128_cm_sha1_80, 16, 14, false},
        handshake_case{"gcm_128_preferred", true, quorix::dtls_srtp_profiles(true), srtp_profile::aead_aes_128_gcm, 16,
                       12, false},
        handshake_case{
            "gcm_256_only", true, {srtp_profile::aead_aes_256_gcm}, srtp_profile::aead_aes_256_gcm, 32, 12, false},
        handshake_case{"first_flights_lost", false, kAll, srtp_profile::aes128_cm_sha1_80, 16, 14, true}),
    [](const ::testing::TestParamInfo<handshake_case> &info) { return std::string(info.param.name); });

// The same two certificates with the roles swapped: who writes which key follows the role.
TEST(dtls_endpoint, swapped_roles_swap_the_key_directions)
{
    pair_fixture first, second;
    second.client_cfg.certificate = first.server_cfg.certificate;
    second.server_cfg.certificate = first.client_cfg.certificate;
    second.client_cfg.peer_fingerprint = first.client_cfg.certificate->fingerprint();
    second.server_cfg.peer_fingerprint = first.server_cfg.certificate->fingerprint();
    for (pair_fixture *f : {&first, &second}) {
        f->start();
        f->run();
        ASSERT_EQ(f->client.endpoint.state(), dtls_state::connected);
        ASSERT_EQ(f->server.endpoint.state(), dtls_state::connected);
    }
    quorix::srtp_key_pair ck, sk;
    ASSERT_EQ(second.client.endpoint.export_keys(ck), RTP_OK);
    ASSERT_EQ(second.server.endpoint.export_keys(sk), RTP_OK);
    expect_mirrored(ck, sk);
}

// Failures that end the handshake: the side that sees the fault reports it and exports nothing.
TEST(dtls_endpoint, wrong_fingerprint_fails_and_exports_no_keys)
{
    pair_fixture f;
    f.server_cfg.peer_fingerprint = quorix::dtls_certificate::generate()->fingerprint();
    f.start();
    f.run();
    EXPECT_EQ(f.server.endpoint.state(), dtls_state::failed);
    EXPECT_EQ(f.server.endpoint.error(), RTP_AUTH_TAG_MISMATCH);
    quorix::srtp_key_pair keys;
    EXPECT_EQ(f.server.endpoint.export_keys(keys), RTP_NOT_READY);
    EXPECT_EQ(keys.key_len, 0u);
}

TEST(dtls_endpoint, no_profile_in_common_fails_on_both_sides)
{
    pair_fixture f;
    f.client_cfg.profiles = {srtp_profile::aead_aes_256_gcm};
    f.server_cfg.profiles = {srtp_profile::aes128_cm_sha1_80, srtp_profile::aead_aes_128_gcm};
    f.start();
    f.run();
    EXPECT_EQ(f.client.endpoint.error(), RTP_NOT_SUPPORTED);
    EXPECT_EQ(f.server.endpoint.error(), RTP_NOT_SUPPORTED);
}

TEST(dtls_endpoint, start_refuses_a_missing_or_malformed_peer_fingerprint)
{
    pair_fixture f;
    f.client_cfg.peer_fingerprint = "sha-1 AB:CD";
    EXPECT_EQ(f.client.endpoint.start(f.client_cfg, clock_type::now()), RTP_INVALID_VALUE);
    EXPECT_EQ(f.client.endpoint.state(), dtls_state::idle);
}

// Damaged records are dropped by DTLS; the handshake then ends at its time-out, not earlier with a
// crash nor never.
TEST(dtls_endpoint, truncated_records_end_in_a_timeout)
{
    for (size_t keep : {size_t{1}, size_t{12}, size_t{13}, size_t{40}}) {
        pair_fixture f;
        f.client_cfg.timeout = f.server_cfg.timeout = std::chrono::milliseconds(400);
        f.start();
        const auto begin = clock_type::now();
        f.run([&](bool, datagram &d) {
            if (d.size() > keep)
                d.resize(keep);
            return true;
        });
        EXPECT_EQ(f.client.endpoint.error(), RTP_TIMEOUT) << keep;
        EXPECT_EQ(f.server.endpoint.error(), RTP_TIMEOUT) << keep;
        EXPECT_LT(clock_type::now() - begin, std::chrono::seconds(5)) << keep;
        EXPECT_GT(f.client.out.sent, 1u) << "the ClientHello is retransmitted";
    }
}

TEST(dtls_endpoint, silent_peer_times_out_after_retransmitting)
{
    pair_fixture f;
    f.client_cfg.timeout = std::chrono::milliseconds(500);
    ASSERT_EQ(f.client.endpoint.start(f.client_cfg, clock_type::now()), RTP_OK);
    const auto watchdog = clock_type::now() + std::chrono::seconds(5);
    while (f.client.endpoint.state() == dtls_state::handshaking && clock_type::now() < watchdog) {
        std::this_thread::sleep_until(std::min(f.client.endpoint.next_timer(clock_type::now()), watchdog));
        (void)f.client.endpoint.on_timer(clock_type::now());
    }
    EXPECT_EQ(f.client.endpoint.error(), RTP_TIMEOUT);
    EXPECT_GE(f.client.out.sent, 3u); // 0, 100 and 300 ms
}

// ClientHellos from other addresses never reach OpenSSL and get no answer; ClientHellos from the
// peer without a cookie get only a HelloVerifyRequest. The real handshake still goes through.
TEST(dtls_endpoint, client_hello_flood_is_refused_or_answered_statelessly)
{
    pair_fixture f;
    f.start();
    ASSERT_FALSE(f.client.out.queue.empty());
    const datagram hello = f.client.out.queue.front();
    constexpr int flood = 500;
    for (int i = 0; i < flood; ++i) {
        const sockaddr_in stranger = address(0xc0a80000 + static_cast<uint32_t>(i), static_cast<uint16_t>(1024 + i));
        ASSERT_EQ(f.server.endpoint.receive(hello.data(), hello.size(), reinterpret_cast<const sockaddr *>(&stranger),
                                            clock_type::now()),
                  RTP_OK);
    }
    EXPECT_EQ(f.server.endpoint.strangers_dropped(), static_cast<uint64_t>(flood));
    EXPECT_TRUE(f.server.out.queue.empty());

    for (int i = 0; i < flood; ++i)
        (void)f.server.endpoint.receive(hello.data(), hello.size(), reinterpret_cast<const sockaddr *>(&kClientAddr),
                                        clock_type::now());
    ASSERT_EQ(f.server.out.queue.size(), static_cast<size_t>(flood));
    // Record type 22 (handshake), message type 3 (HelloVerifyRequest) after the 13-byte header.
    for (const datagram &d : f.server.out.queue)
        ASSERT_TRUE(d.size() > 13 && d[0] == 22 && d[13] == 3);
    f.server.out.queue.clear();

    f.run();
    EXPECT_EQ(f.client.endpoint.state(), dtls_state::connected);
    EXPECT_EQ(f.server.endpoint.state(), dtls_state::connected);
}

struct fingerprint_case {
    const char *text;
    bool valid;
};

TEST(dtls_certificate, fingerprint_text_round_trips_and_malformed_text_is_refused)
{
    auto cert = quorix::dtls_certificate::generate();
    ASSERT_TRUE(cert);
    const std::string fp = cert->fingerprint();
    ASSERT_EQ(fp.rfind("sha-256 ", 0), 0u);
    uint8_t digest[quorix::DTLS_FINGERPRINT_SIZE];
    ASSERT_TRUE(quorix::parse_fingerprint(fp, digest));
    EXPECT_EQ(quorix::fingerprint_text(digest), fp);

    std::string lower = fp;
    for (char &ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string upper_name = "SHA-256" + fp.substr(7);
    std::string bad_hex = fp;
    bad_hex[8] = 'G';
    std::string no_colon = fp;
    no_colon[10] = '-';
    const std::pair<std::string, bool> cases[] = {
        {lower, true},
        {upper_name, true},
        {bad_hex, false},
        {no_colon, false},
        {fp.substr(0, fp.size() - 3), false},
        {"sha-1 " + fp.substr(8), false},
        {fp + ":00", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quorix::parse_fingerprint(c.first, digest), c.second) << c.first;
}

TEST(dtls_certificate, application_pem_is_used_and_its_key_text_wiped)
{
    auto made = quorix::dtls_certificate::generate();
    ASSERT_TRUE(made);
    BIO *cert_bio = BIO_new(BIO_s_mem());
    BIO *key_bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_X509(cert_bio, made->x509()), 1);
    ASSERT_EQ(PEM_write_bio_PrivateKey(key_bio, made->private_key(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char *p = nullptr;
    long n = BIO_get_mem_data(cert_bio, &p);
    const std::string cert_pem(p, static_cast<size_t>(n));
    n = BIO_get_mem_data(key_bio, &p);
    std::string key_pem(p, static_cast<size_t>(n));
    BIO_free(cert_bio);
    BIO_free(key_bio);

    auto loaded = quorix::dtls_certificate::from_pem(cert_pem, key_pem);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->fingerprint(), made->fingerprint());
    EXPECT_TRUE(key_pem.empty());

    std::string other_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(quorix::dtls_certificate::from_pem(cert_pem, other_key));
}

} // namespace

#endif // __RTP_CRYPTO__
