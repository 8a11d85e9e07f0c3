// SPDX-License-Identifier: BSD-2-Clause
#include "socket.hh"

#include <quorix/log.hh>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorix::buf_vec;
using quorix::pkt_vec;
using quorix::socket;

// Ports of this file: 20000-20099.
constexpr short kPortV4 = 20010;
constexpr short kPortV6 = 20011;
// Destination for the recorded sends; no test binds it, because the recorder hands nothing to the
// kernel.
constexpr short kPortBatch = 20012;
// The fixture tests use it as a mere destination, while the appended buffer test really binds it.
constexpr short kPortHandler = 20013;
// The number is also spelled out in the log text the busy port test expects, so both must change
// together.
constexpr short kPortBusy = 20014;
constexpr short kPortRecv = 20015;
// The expected local address string repeats this number, as it does for the IPv6 group port below.
constexpr short kPortMcast4 = 20016;
constexpr short kPortMcast6 = 20017;
constexpr short kPortPlain = 20018;

using ssrc_cell = std::shared_ptr<std::atomic<uint32_t>>;
// Handlers are tied to the cell itself, not to a copy of the number: tests store a new value
// through it later and pass the same pointer to remove handlers.
ssrc_cell make_cell(uint32_t value)
{
    return std::make_shared<std::atomic<uint32_t>>(value);
}

// Waits for a datagram without making the test depend on how fast it arrives.
bool readable(socket &s)
{
    // A timeout (0) or an error (-1) gives false after at most ten seconds, so callers assert on
    // this before a receive that would otherwise block forever.
    pollfd fd = {s.get_raw_socket(), POLLIN, 0};
    return ::poll(&fd, 1, 10000) == 1;
}

// ---- sendmmsg seam: records the size of every call instead of sending ----

struct first_message {
    // The pointers are kept for comparison by address and are not followed later. Equality with
    // the caller's objects shows that the socket passes them on without copying.
    void *name;
    socklen_t namelen;
    size_t iovlen;
    void *first_buffer;
};

// The recorder has no context argument, so its log and its settings are globals shared by the
// tests; reset_recorder has to run before each recorded scenario.
std::vector<unsigned int> mmsg_calls;
std::vector<first_message> mmsg_first_messages; // copied at call time: the arrays are freed afterwards
int mmsg_accept_limit = 0;                      // > 0: accept at most this many messages per call
int mmsg_fail_on_call = -1;                     // index of the call that fails with ENOBUFS

// Replaces sendmmsg(2) with the same contract: it returns the number of messages accepted, or -1
// with errno set. A call that fails is logged too, so it counts in mmsg_calls.
int recording_sendmmsg(int, mmsghdr *msgs, unsigned int count, int)
{
    // Taken before the push, so the index is zero-based: mmsg_fail_on_call = 1 makes the second
    // call fail.
    int index = static_cast<int>(mmsg_calls.size());
    mmsg_calls.push_back(count);
    // Reads the first message without looking at count, so the socket must not call with an empty
    // batch. The "nothing" case below expects no call at all.
    const msghdr &m = msgs[0].msg_hdr;
    mmsg_first_messages.push_back(
        {m.msg_name, m.msg_namelen, m.msg_iovlen, m.msg_iovlen ? m.msg_iov[0].iov_base : nullptr});
    if (index == mmsg_fail_on_call) {
        errno = ENOBUFS;
        return -1;
    }
    // With a limit of 1000, an offer of 1024 returns 1000, and an offer of 500 is accepted whole.
    if (mmsg_accept_limit > 0 && count > static_cast<unsigned int>(mmsg_accept_limit))
        return mmsg_accept_limit;
    return static_cast<int>(count);
}

// Restores the limit and the failure index as well as the logs, so that a fault set up by one test
// does not reach the next.
void reset_recorder()
{
    mmsg_calls.clear();
    mmsg_first_messages.clear();
    mmsg_accept_limit = 0;
    mmsg_fail_on_call = -1;
}

// storage owns the bytes and vec points into them, so the object has to outlive the send. A copy
// would have a vec that still points at the buffers of the object it was copied from.
struct packets {
    std::vector<std::vector<uint8_t>> storage;
    pkt_vec vec;

    explicit packets(size_t count, size_t size = 20)
    {
        storage.resize(count);
        for (size_t i = 0; i < count; ++i) {
            // The first byte tells the packets of a small batch apart. It wraps after 255, so
            // tests with large batches compare buffer addresses instead.
            storage[i].assign(size, static_cast<uint8_t>(i));
            vec.push_back({{size, storage[i].data()}});
        }
    }
};

std::unique_ptr<socket> make_v4_socket(int flags = 0)
{
    // The check is EXPECT_EQ because the fatal ASSERT_ macros of GoogleTest can only be used in
    // functions that return void.
    auto s = std::make_unique<socket>(flags);
    EXPECT_EQ(s->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
    return s;
}

// The batching tests count one message per datagram: the send path without segmentation offload.
void no_offload(socket &s)
{
    // The cell is a throwaway one and belongs to no handler of the tests. With offload on, several
    // datagrams could travel as one message, and counts such as 1024, 1024, 452 would no longer
    // hold.
    s.set_udp_gso(std::make_shared<std::atomic<uint32_t>>(0), false);
}

// ---- address helpers ----

TEST(socket_address, to_string)
{
    sockaddr_in v4 = socket::create_sockaddr(AF_INET, "127.0.0.1", 8888);
    EXPECT_EQ(socket::sockaddr_to_string(v4), "127.0.0.1:8888");
    EXPECT_EQ(socket::sockaddr_to_string(socket::create_sockaddr(AF_INET, INADDR_LOOPBACK, -1)), "127.0.0.1:65535");
    EXPECT_EQ(socket::sockaddr_to_string(socket::create_sockaddr(AF_INET, "not an address", 5004)), "0.0.0.0:5004");

    EXPECT_EQ(socket::sockaddr_ip6_to_string(socket::create_ip6_sockaddr("::1", 8888)), "::1:8888");
    EXPECT_EQ(socket::sockaddr_ip6_to_string(socket::create_ip6_sockaddr("fe80::1:2", 5004)), "fe80::1:2:5004");
    EXPECT_EQ(socket::sockaddr_ip6_to_string(socket::create_ip6_sockaddr_any(5004)), ":::5004");
}

TEST(socket_address, created_fields_are_in_network_order)
{
    sockaddr_in v4 = socket::create_sockaddr(AF_INET, 0x7f000001u, 20000);
    EXPECT_EQ(v4.sin_family, AF_INET);
    EXPECT_EQ(v4.sin_addr.s_addr, htonl(0x7f000001u));
    EXPECT_EQ(v4.sin_port, htons(20000));

    sockaddr_in6 any = socket::create_ip6_sockaddr_any(20000);
    EXPECT_EQ(any.sin6_family, AF_INET6);
    EXPECT_EQ(std::memcmp(&any.sin6_addr, &in6addr_any, sizeof(in6addr_any)), 0);
    EXPECT_EQ(any.sin6_port, htons(20000));
}

TEST(socket_address, multicast_edges)
{
    struct {
        const char *address;
        bool multicast;
    } v4[] = {{"224.0.0.0", true},  {"239.255.255.255", true}, {"224.0.0.1", true}, {"223.255.255.255", false},
              {"240.0.0.0", false}, {"127.0.0.1", false},      {"0.0.0.0", false}};
    for (auto &c : v4) {
        sockaddr_in addr = socket::create_sockaddr(AF_INET, c.address, 0);
        EXPECT_EQ(socket::is_multicast(addr), c.multicast) << c.address;
    }
    // For IPv6 the first byte 0xff decides. An IPv4 multicast address mapped into IPv6 does not
    // count.
    struct {
        const char *address;
        bool multicast;
    } v6[] = {{"ff02::1", true},  {"ff00::", true}, {"ff0e::1234", true},
              {"fe80::1", false}, {"::1", false},   {"::ffff:224.0.0.1", false}};
    for (auto &c : v6) {
        sockaddr_in6 addr = socket::create_ip6_sockaddr(c.address, 0);
        EXPECT_EQ(socket::is_multicast(addr), c.multicast) << c.address;
    }
}

TEST(socket_address, check_family)
{
    // The result is 1 for IPv4, 2 for IPv6 and -1 for anything else, not an AF_ constant. Names
    // are not resolved, and an address with a port attached is refused.
    struct {
        const char *address;
        int family;
    } cases[] = {{"127.0.0.1", 1},  {"239.1.2.3", 1}, {"::1", 2},        {"fe80::1", 2},
                 {"localhost", -1}, {"", -1},         {"256.1.1.1", -1}, {"1.2.3.4:5000", -1}};
    for (auto &c : cases) {
        // The verdict is also logged, so each call is captured separately to pair its line with
        // its address.
        testing::internal::CaptureStderr();
        EXPECT_EQ(socket::check_family(c.address), c.family) << c.address;
        std::string out = testing::internal::GetCapturedStderr();
        const char *line = c.family == 2   ? "Using an IPv6 address\n"
                           : c.family == 1 ? "Using an IPv4 address\n"
                                           : "Invalid IP address\n";
        EXPECT_NE(out.find(line), std::string::npos) << c.address << ": " << out;
    }
}

TEST(socket_lifecycle, path_string_and_counters_line)
{
    auto s = make_v4_socket();
    EXPECT_EQ(s->get_socket_path_string(), "Not implemented");
    EXPECT_FALSE(s->is_ipv6());

    uint8_t byte = 1;
    sockaddr_in dst = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortPlain);
    // sendto takes a destination for both families. An IPv4 socket uses the first one, and this
    // merely fills the other parameter.
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    int sent = 0;
    EXPECT_EQ(s->sendto(dst, unused, &byte, 1, 0, &sent), RTP_OK);
    EXPECT_EQ(sent, 1);

    testing::internal::CaptureStderr();
    // The destructor writes the counters line, so the socket has to be destroyed while stderr is
    // captured. Other tests wrap reset in a capture to keep that line out of their output.
    s.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Quorix][DEBUG][::~socket] Socket total sent packets is 1 and received packets is 0\n");
}

// Zero is a valid descriptor, so a socket that never opened one must not treat 0 as its own when
// it is destroyed.
TEST(socket_lifecycle, uninitialised_socket_leaves_descriptor_zero_alone)
{
    // Make sure descriptor 0 is open, whatever the test runner gave us.
    if (fcntl(0, F_GETFD) == -1) {
        // open returns the lowest free number, normally 0 here. If it is another one, dup2 copies
        // it to 0 and the spare is closed.
        int fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        if (fd != 0) {
            ASSERT_EQ(dup2(fd, 0), 0);
            close(fd);
        }
    }
    testing::internal::CaptureStderr();
    {
        // The inner block ends its life at once, which runs the destructor under test inside the
        // capture.
        socket never_opened(0);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "destroying an unopened socket closed standard input";
}

TEST(socket_lifecycle, second_bind_to_a_busy_port_fails)
{
    // The first socket stays alive to the end, so the port remains taken for both attempts of the
    // second.
    auto first = make_v4_socket();
    auto second = make_v4_socket();
    sockaddr_in addr = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortBusy);
    ASSERT_EQ(first->bind(addr), RTP_OK);

    testing::internal::CaptureStderr();
    EXPECT_EQ(second->bind(addr), RTP_BIND_ERROR);
    std::string out = testing::internal::GetCapturedStderr();
    // The reason is built with strerror at run time, because its wording belongs to the C library
    // and not to this test.
    EXPECT_NE(out.find("[::bind] Binding to port 20014 failed: " + std::string(std::strerror(EADDRINUSE)) + "\n"),
              std::string::npos)
        << out;

    // The reason is part of the log line, so an application's callback gets it and stderr nothing.
    std::vector<std::string> lines;
    // The lambda captures nothing and gets the vector through the argument pointer, so lines must
    // live as long as the callback is registered.
    quorix::set_log_callback(
        [](void *arg, quorix::log_level, const char *, const char *message) {
            static_cast<std::vector<std::string> *>(arg)->push_back(message);
        },
        &lines);
    testing::internal::CaptureStderr();
    EXPECT_EQ(second->bind(addr), RTP_BIND_ERROR);
    out = testing::internal::GetCapturedStderr();
    // Unregistered before lines goes out of scope, and before later tests that expect log text on
    // stderr, which stays empty while a callback is set.
    quorix::set_log_callback(nullptr, nullptr);
    EXPECT_EQ(out, "");
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Binding to port 20014 failed: " + std::string(std::strerror(EADDRINUSE)));
}

// ---- datagrams over loopback ----

void exchange(socket &tx, socket &rx, sockaddr_in &dst, sockaddr_in6 &dst6)
{
    // The remaining eight header bytes are zero. Header, payload header and payload are separate
    // buffers of one datagram, so sent must be 12 + 2 + 100 = 114.
    uint8_t header[12] = {0x80, 0x60, 0x00, 0x01};
    uint8_t payload_header[2] = {0x1c, 0x85};
    uint8_t payload[100];
    for (size_t i = 0; i < sizeof(payload); ++i)
        payload[i] = static_cast<uint8_t>(i);
    buf_vec datagram = {{sizeof(header), header}, {sizeof(payload_header), payload_header}, {sizeof(payload), payload}};

    int sent = 0;
    ASSERT_EQ(tx.sendto(0x1234, dst, dst6, datagram, 0, &sent), RTP_OK);
    EXPECT_EQ(sent, 114);

    // The receiver has to see the three buffers joined in order: the header at offset 0, the
    // payload header at 12 and the payload at 14.
    ASSERT_TRUE(readable(rx));
    uint8_t buffer[1500];
    sockaddr_in from4 = {};
    sockaddr_in6 from6 = {};
    int received = 0;
    ASSERT_EQ(rx.recvfrom(buffer, sizeof(buffer), 0, &from4, &from6, &received), RTP_OK);
    ASSERT_EQ(received, 114);
    EXPECT_EQ(std::memcmp(buffer, header, 12), 0);
    EXPECT_EQ(std::memcmp(buffer + 12, payload_header, 2), 0);
    EXPECT_EQ(std::memcmp(buffer + 14, payload, sizeof(payload)), 0);
    // rfind from position 0 is a prefix test. Only the address is compared, because the sender
    // never binds and the kernel picks its port.
    if (rx.is_ipv6())
        EXPECT_EQ(socket::sockaddr_ip6_to_string(from6).rfind("::1:", 0), 0u);
    else
        EXPECT_EQ(socket::sockaddr_to_string(from4).rfind("127.0.0.1:", 0), 0u);

    // The batched path delivers every datagram, in order.
    packets batch(5);
    ASSERT_EQ(tx.sendto(0x1234, dst, dst6, batch.vec, 0, &sent), RTP_OK);
    // The count is in bytes over the whole batch, 5 × 20, not in packets.
    EXPECT_EQ(sent, 100);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(readable(rx));
        ASSERT_EQ(rx.recv(buffer, sizeof(buffer), 0, &received), RTP_OK);
        ASSERT_EQ(received, 20);
        // packets fills packet i with the value i, so the first byte shows that the order was
        // kept.
        EXPECT_EQ(buffer[0], i);
    }
}

TEST(socket_transfer, ipv4_loopback)
{
    // The sender clusters its system calls here, while the IPv6 test below passes no flags, so
    // exchange runs over both ways of sending a batch.
    auto tx = make_v4_socket(RCE_SYSTEM_CALL_CLUSTERING);
    auto rx = make_v4_socket();
    sockaddr_in addr = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortV4);
    ASSERT_EQ(rx->bind(addr), RTP_OK);
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    exchange(*tx, *rx, addr, unused);
}

TEST(socket_transfer, ipv6_loopback)
{
    socket tx(0), rx(0);
    ASSERT_EQ(tx.init(AF_INET6, SOCK_DGRAM, 0), RTP_OK);
    ASSERT_EQ(rx.init(AF_INET6, SOCK_DGRAM, 0), RTP_OK);
    EXPECT_TRUE(rx.is_ipv6());
    sockaddr_in6 addr = socket::create_ip6_sockaddr("::1", kPortV6);
    testing::internal::CaptureStderr();
    rtp_error_t bound = rx.bind_ip6(addr);
    testing::internal::GetCapturedStderr();
    // A machine without an IPv6 loopback address skips the test instead of failing it.
    if (bound != RTP_OK)
        GTEST_SKIP() << "::1 is not available on this machine, IPv6 loopback not tested";
    sockaddr_in unused = socket::create_sockaddr(AF_INET, INADDR_ANY, 0);
    exchange(tx, rx, unused, addr);
}

// Groups whose membership the kernel never reports on the wire (all-hosts, interface-local), sent with
// TTL/hops 0 so that nothing leaves the machine.
TEST(socket_multicast, ipv4_group_binds_wildcard_and_receives)
{
    auto rx = make_v4_socket();
    sockaddr_in group = socket::create_sockaddr(AF_INET, "224.0.0.1", kPortMcast4);
    testing::internal::CaptureStderr();
    // Given a group address, bind also joins the group, and a refused join is returned as a bind
    // error.
    rtp_error_t bound = rx->bind(group);
    std::string out = testing::internal::GetCapturedStderr();
    if (bound != RTP_OK)
        GTEST_SKIP() << "the kernel refused to join 224.0.0.1: " << out;

    // Asks the kernel what was really bound: the wildcard address with the port of the group, not
    // the group address itself.
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(rx->get_raw_socket(), reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(socket::sockaddr_to_string(local), "0.0.0.0:20016");

    auto tx = make_v4_socket();
    // Loopback has to be on for the sending host to get its own datagram; with a TTL of 0 that is
    // the only way it can arrive.
    unsigned char ttl = 0, loop = 1;
    ASSERT_EQ(tx->setsockopt(IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)), RTP_OK);
    ASSERT_EQ(tx->setsockopt(IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)), RTP_OK);
    uint8_t data[4] = {1, 2, 3, 4};
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    // A host without a route for the group cannot send to it, which says nothing about the
    // receiver under test.
    if (tx->sendto(group, unused, data, sizeof(data), 0) != RTP_OK)
        GTEST_SKIP() << "no multicast route on this machine";
    ASSERT_TRUE(readable(*rx));
    uint8_t buffer[16];
    int received = 0;
    ASSERT_EQ(rx->recv(buffer, sizeof(buffer), 0, &received), RTP_OK);
    EXPECT_EQ(received, 4);
}

TEST(socket_multicast, ipv6_group_binds_wildcard)
{
    socket rx(0);
    ASSERT_EQ(rx.init(AF_INET6, SOCK_DGRAM, 0), RTP_OK);
    sockaddr_in6 group = socket::create_ip6_sockaddr("ff01::1234", kPortMcast6);
    testing::internal::CaptureStderr();
    rtp_error_t bound = rx.bind_ip6(group);
    std::string out = testing::internal::GetCapturedStderr();
    if (bound != RTP_OK)
        GTEST_SKIP() << "the kernel refused to join ff01::1234: " << out;

    // Only the bound address is checked for IPv6; no datagram is sent to this group.
    sockaddr_in6 local = {};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(rx.get_raw_socket(), reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(socket::sockaddr_ip6_to_string(local), ":::20017");
}

TEST(socket_multicast, failed_join_is_a_bind_error)
{
    // A unicast descriptor of the other family cannot join an IPv4 group.
    socket rx(0);
    ASSERT_EQ(rx.init(AF_INET6, SOCK_DGRAM, 0), RTP_OK);
    sockaddr_in group = socket::create_sockaddr(AF_INET, "224.0.0.1", kPortMcast4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rx.bind(group), RTP_BIND_ERROR);
    testing::internal::GetCapturedStderr();
}

// ---- batching through the sendmmsg seam ----

TEST(socket_batching, calls_per_packet_count)
{
    // calls lists the number of messages expected in each system call. A clustered call takes at
    // most 1024, so 2500 packets split into 1024 + 1024 + 452, while without the flag each packet
    // gets its own call.
    struct {
        const char *name;
        size_t packets;
        int flags;
        std::vector<unsigned int> calls;
    } cases[] = {
        {"2500 clustered", 2500, RCE_SYSTEM_CALL_CLUSTERING, {1024, 1024, 452}},
        {"2500 one by one", 2500, 0, std::vector<unsigned int>(2500, 1)},
        {"exactly one batch", 1024, RCE_SYSTEM_CALL_CLUSTERING, {1024}},
        {"one past a batch", 1025, RCE_SYSTEM_CALL_CLUSTERING, {1024, 1}},
        {"single packet", 1, RCE_SYSTEM_CALL_CLUSTERING, {1}},
        {"nothing", 0, RCE_SYSTEM_CALL_CLUSTERING, {}},
    };
    for (auto &c : cases) {
        auto s = make_v4_socket(c.flags);
        s->set_sendmmsg_function(recording_sendmmsg);
        no_offload(*s);
        reset_recorder();
        packets p(c.packets);
        sockaddr_in dst = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortBatch);
        sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
        // An odd start value proves that sendto writes the count even for an empty batch, where 0
        // is expected.
        int sent = -7;
        EXPECT_EQ(s->sendto(1, dst, unused, p.vec, 0, &sent), RTP_OK) << c.name;
        EXPECT_EQ(mmsg_calls, c.calls) << c.name;
        EXPECT_EQ(sent, static_cast<int>(20 * c.packets)) << c.name;

        // Each call starts at the next unsent datagram and carries the IPv4 destination.
        size_t offset = 0;
        // offset adds up the batches already taken, so for 2500 clustered packets the three calls
        // must begin at packets 0, 1024 and 2048.
        for (size_t i = 0; i < mmsg_calls.size(); ++i) {
            const first_message &m = mmsg_first_messages[i];
            EXPECT_EQ(m.namelen, sizeof(sockaddr_in));
            EXPECT_EQ(m.name, static_cast<void *>(&dst));
            ASSERT_EQ(m.iovlen, 1u);
            EXPECT_EQ(m.first_buffer, p.storage[offset].data()) << c.name << " call " << i;
            offset += mmsg_calls[i];
        }
        testing::internal::CaptureStderr();
        s.reset();
        testing::internal::GetCapturedStderr();
    }
}

TEST(socket_batching, partly_accepted_batch_is_offered_again)
{
    auto s = make_v4_socket(RCE_SYSTEM_CALL_CLUSTERING);
    s->set_sendmmsg_function(recording_sendmmsg);
    no_offload(*s);
    reset_recorder();
    // The recorder accepts 1000 of the 1024 offered, so the next offer must start at packet 1000,
    // not 1024. The third starts at 2000 with the last 500, which are taken whole.
    mmsg_accept_limit = 1000;
    packets p(2500);
    sockaddr_in dst = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortBatch);
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    EXPECT_EQ(s->sendto(1, dst, unused, p.vec, 0), RTP_OK);
    EXPECT_EQ(mmsg_calls, (std::vector<unsigned int>{1024, 1024, 500}));
    ASSERT_EQ(mmsg_first_messages.size(), 3u);
    EXPECT_EQ(mmsg_first_messages[1].first_buffer, p.storage[1000].data());
    EXPECT_EQ(mmsg_first_messages[2].first_buffer, p.storage[2000].data());
    testing::internal::CaptureStderr();
    s.reset();
    testing::internal::GetCapturedStderr();
}

TEST(socket_batching, failed_call_stops_the_send)
{
    auto s = make_v4_socket(RCE_SYSTEM_CALL_CLUSTERING);
    s->set_sendmmsg_function(recording_sendmmsg);
    no_offload(*s);
    reset_recorder();
    // The second call fails. The error is returned although the first 1024 packets were already
    // accepted, and the remaining 452 are not offered.
    mmsg_fail_on_call = 1;
    packets p(2500);
    sockaddr_in dst = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortBatch);
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->sendto(1, dst, unused, p.vec, 0), RTP_SEND_ERROR);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mmsg_calls, (std::vector<unsigned int>{1024, 1024}));
    EXPECT_NE(out.find("[::log_platform_error] sendmmsg(2) failed: " + std::string(std::strerror(ENOBUFS)) + " " +
                       std::to_string(ENOBUFS) + "\n\n"),
              std::string::npos)
        << out;

    // The single-datagram path goes through the same function.
    reset_recorder();
    // The index restarts with the recorder, so 0 makes the very next call fail. On failure the
    // byte count is -1, not 0.
    mmsg_fail_on_call = 0;
    uint8_t byte = 0;
    buf_vec one = {{1, &byte}};
    int sent = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s->sendto(1, dst, unused, one, 0, &sent), RTP_SEND_ERROR);
    out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, -1);
    EXPECT_NE(out.find("Failed to send RTP frame: " + std::string(std::strerror(ENOBUFS)) + "!\n"), std::string::npos)
        << out;
    testing::internal::CaptureStderr();
    s.reset();
    testing::internal::GetCapturedStderr();
}

// ---- send-side handlers ----

struct handler_log {
    // Serves as the argument of counting_handler, so one instance can gather the calls of several
    // installed handlers.
    int calls = 0;
    int fail_on_call = -1; // 1-based
    // Returned only on the call named by fail_on_call; the calls before and after it succeed.
    rtp_error_t failure = RTP_OK;
};

rtp_error_t counting_handler(void *arg, buf_vec &)
{
    auto *log = static_cast<handler_log *>(arg);
    ++log->calls;
    // calls is already incremented here, so it matches the 1-based fail_on_call, and the default
    // of -1 never matches.
    return log->calls == log->fail_on_call ? log->failure : RTP_OK;
}

// Global because the handler adds just a pointer to the packet. The bytes are read when the
// datagram is sent, after the handler has returned, so a local array would be gone by then.
uint8_t tag[4] = {0xaa, 0xbb, 0xcc, 0xdd};
rtp_error_t append_tag(void *, buf_vec &packet)
{
    packet.push_back({sizeof(tag), tag});
    return RTP_OK;
}

// Each test gets a new socket wired to the recorder, so no traffic leaves. Segmentation offload is
// not switched off here, hence the tests check handler calls and byte totals, and count messages
// only for single datagrams.
class socket_handlers : public testing::Test {
protected:
    void SetUp() override
    {
        s_ = make_v4_socket(RCE_SYSTEM_CALL_CLUSTERING);
        s_->set_sendmmsg_function(recording_sendmmsg);
        reset_recorder();
        dst_ = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortHandler);
        unused_ = socket::create_ip6_sockaddr_any(0);
    }
    // Destroys the socket inside a capture, since its destructor logs the counters.
    void TearDown() override
    {
        testing::internal::CaptureStderr();
        s_.reset();
        testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<socket> s_;
    sockaddr_in dst_;
    sockaddr_in6 unused_;
};

TEST_F(socket_handlers, only_the_sending_streams_handlers_run)
{
    // The first argument of sendto is compared with the current value of each cell. Two handlers
    // on the same cell both run for each packet, so 5 packets give 10 calls.
    ssrc_cell mine = make_cell(0x11111111), other = make_cell(0x22222222);
    handler_log my_log, other_log;
    ASSERT_EQ(s_->install_handler(mine, &my_log, counting_handler), RTP_OK);
    ASSERT_EQ(s_->install_handler(mine, &my_log, counting_handler), RTP_OK); // several per key
    ASSERT_EQ(s_->install_handler(other, &other_log, counting_handler), RTP_OK);

    packets p(5);
    EXPECT_EQ(s_->sendto(0x11111111, dst_, unused_, p.vec, 0), RTP_OK);
    EXPECT_EQ(my_log.calls, 10);
    EXPECT_EQ(other_log.calls, 0);

    // Handlers follow the current value of the cell, not the value at installation.
    mine->store(0x33333333);
    // No cell holds 0x11111111 any more, so the count stays at 10; the single packet sent under
    // the new value then adds 2.
    EXPECT_EQ(s_->sendto(0x11111111, dst_, unused_, p.vec, 0), RTP_OK);
    EXPECT_EQ(my_log.calls, 10);
    EXPECT_EQ(s_->sendto(0x33333333, dst_, unused_, p.vec[0], 0), RTP_OK);
    EXPECT_EQ(my_log.calls, 12);

    // Removal drops every handler of that cell and only those.
    EXPECT_EQ(s_->remove_handler(mine), RTP_OK);
    EXPECT_EQ(s_->sendto(0x33333333, dst_, unused_, p.vec, 0), RTP_OK);
    EXPECT_EQ(s_->sendto(0x22222222, dst_, unused_, p.vec, 0), RTP_OK);
    EXPECT_EQ(my_log.calls, 12);
    EXPECT_EQ(other_log.calls, 5);
}

TEST_F(socket_handlers, failure_on_third_packet_sends_nothing)
{
    ssrc_cell mine = make_cell(7);
    handler_log log;
    // Handlers run over the whole batch before the first system call. A failure at packet 3
    // therefore ends the pass after 3 calls with nothing sent, and the handler's own error code is
    // returned.
    log.fail_on_call = 3;
    log.failure = RTP_AUTH_TAG_MISMATCH;
    ASSERT_EQ(s_->install_handler(mine, &log, counting_handler), RTP_OK);

    packets p(10);
    int sent = 12345;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_->sendto(7, dst_, unused_, p.vec, 0, &sent), RTP_AUTH_TAG_MISMATCH);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.calls, 3) << "the pass stops at the failing packet";
    EXPECT_TRUE(mmsg_calls.empty()) << "no packet of the batch may leave";
    EXPECT_NE(out.find("[::sendto] Malformed packet\n"), std::string::npos) << out;

    // The single-datagram path passes the code through too, and the lock was released.
    log.calls = 0;
    log.fail_on_call = 1;
    log.failure = RTP_MEMORY_ERROR;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_->sendto(7, dst_, unused_, p.vec[0], 0), RTP_MEMORY_ERROR);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mmsg_calls.empty());
    // The handler has been called once since its counter was cleared, so this second call is past
    // fail_on_call and the packet goes out.
    EXPECT_EQ(s_->sendto(7, dst_, unused_, p.vec[0], 0), RTP_OK);
    EXPECT_EQ(mmsg_calls.size(), 1u);
}

TEST_F(socket_handlers, null_handler_or_cell_refused_and_lock_stays_free)
{
    ssrc_cell mine = make_cell(9);
    handler_log log;
    EXPECT_EQ(s_->install_handler(mine, &log, nullptr), RTP_INVALID_VALUE);
    // The cell is the key a handler is matched and removed by, so an entry without one is refused
    // like an entry without a function.
    EXPECT_EQ(s_->install_handler(nullptr, &log, counting_handler), RTP_INVALID_VALUE);

    // Both calls below need handlers_mutex_; a leaked lock would hang here.
    EXPECT_EQ(s_->install_handler(mine, &log, counting_handler), RTP_OK);
    packets p(1);
    EXPECT_EQ(s_->sendto(9, dst_, unused_, p.vec[0], 0), RTP_OK);
    EXPECT_EQ(log.calls, 1) << "the refused entries must not have been added";
}

TEST_F(socket_handlers, too_many_buffers_refused_before_handlers)
{
    ssrc_cell mine = make_cell(5);
    handler_log log;
    ASSERT_EQ(s_->install_handler(mine, &log, counting_handler), RTP_OK);

    uint8_t byte = 0;
    // All entries point at the same byte: the limit concerns the number of buffers, and 256 of one
    // byte each give a sent count of 256.
    buf_vec at_limit(256, {1, &byte});
    buf_vec over_limit(257, {1, &byte});
    int sent = 0;

    EXPECT_EQ(s_->sendto(5, dst_, unused_, at_limit, 0, &sent), RTP_OK);
    EXPECT_EQ(sent, 256);
    ASSERT_EQ(mmsg_calls.size(), 1u);
    EXPECT_EQ(mmsg_first_messages[0].iovlen, 256u);

    // Clears the accepted call so that an empty log below proves the refusal. The handler counter
    // is left alone and must still read 1.
    reset_recorder();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_->sendto(5, dst_, unused_, over_limit, 0, &sent), RTP_INVALID_VALUE);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(mmsg_calls.empty());
    EXPECT_EQ(log.calls, 1) << "handlers must not see a packet that is refused";
    EXPECT_NE(out.find("Packet has 257 buffers, at most 256 fit in one datagram"), std::string::npos) << out;

    // A handler that pushes the packet over the limit is caught too.
    ssrc_cell tagged = make_cell(6);
    ASSERT_EQ(s_->install_handler(tagged, nullptr, append_tag), RTP_OK);
    testing::internal::CaptureStderr();
    // A copy, because at_limit is sent again at the end. It passes the check made before the
    // handlers, grows to 257 and is refused by a second check after them, which leaves the added
    // buffer in place.
    buf_vec grows = at_limit; // the handler appends to the packet it is given
    EXPECT_EQ(s_->sendto(6, dst_, unused_, grows, 0), RTP_INVALID_VALUE);
    EXPECT_EQ(grows.size(), 257u);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(mmsg_calls.empty());

    // The lock is free again.
    EXPECT_EQ(s_->sendto(5, dst_, unused_, at_limit, 0), RTP_OK);
}

TEST(socket_handler_rewrite, appended_buffer_reaches_the_peer)
{
    // No recorder is installed here, so the datagram takes the real system call and the handler's
    // change is seen from the receiving side.
    auto tx = make_v4_socket();
    auto rx = make_v4_socket();
    sockaddr_in addr = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortHandler);
    ASSERT_EQ(rx->bind(addr), RTP_OK);
    sockaddr_in6 unused = socket::create_ip6_sockaddr_any(0);
    ssrc_cell cell = make_cell(42);
    ASSERT_EQ(tx->install_handler(cell, nullptr, append_tag), RTP_OK);

    uint8_t body[3] = {1, 2, 3};
    buf_vec packet = {{3, body}};
    int sent = 0;
    ASSERT_EQ(tx->sendto(42, addr, unused, packet, 0, &sent), RTP_OK);
    // 3 bytes of body plus the 4-byte tag: the count covers what the handler added.
    EXPECT_EQ(sent, 7);

    ASSERT_TRUE(readable(*rx));
    uint8_t buffer[16];
    int received = 0;
    ASSERT_EQ(rx->recv(buffer, sizeof(buffer), 0, &received), RTP_OK);
    const uint8_t expected[] = {1, 2, 3, 0xaa, 0xbb, 0xcc, 0xdd};
    ASSERT_EQ(received, 7);
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof(expected)), 0);
}

// ---- receive errors ----

TEST(socket_receive, errors_and_empty_queue)
{
    auto rx = make_v4_socket();
    sockaddr_in addr = socket::create_sockaddr(AF_INET, "127.0.0.1", kPortRecv);
    ASSERT_EQ(rx->bind(addr), RTP_OK);
    uint8_t buffer[64];
    // Set to 99 again before most calls, so that a value left by the previous call cannot pass for
    // a fresh result.
    int n = 99;

    EXPECT_EQ(rx->recv(nullptr, sizeof(buffer), 0, &n), RTP_INVALID_VALUE);
    EXPECT_EQ(n, -1);
    n = 99;
    EXPECT_EQ(rx->recv(buffer, 0, 0, &n), RTP_INVALID_VALUE);
    EXPECT_EQ(n, -1);
    // The byte count is optional; refusing bad arguments must work without it as well.
    EXPECT_EQ(rx->recv(nullptr, 0, 0), RTP_INVALID_VALUE);

    n = 99;
    // An empty queue is reported apart from a failure: RTP_INTERRUPTED with a count of 0, against
    // an error code with -1.
    EXPECT_EQ(rx->recv(buffer, sizeof(buffer), MSG_DONTWAIT, &n), RTP_INTERRUPTED);
    EXPECT_EQ(n, 0);
    n = 99;
    EXPECT_EQ(rx->recvfrom(buffer, sizeof(buffer), MSG_DONTWAIT, &n), RTP_INTERRUPTED);
    EXPECT_EQ(n, 0);

    // An unopened descriptor is a plain failure, reported with the system's text.
    socket closed(0);
    // get_raw_socket returns a reference, which lets the test plant an invalid descriptor. The
    // system calls then fail with EBADF.
    closed.get_raw_socket() = -1;
    testing::internal::CaptureStderr();
    n = 99;
    EXPECT_EQ(closed.recv(buffer, sizeof(buffer), 0, &n), RTP_GENERIC_ERROR);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(closed.recvfrom(buffer, sizeof(buffer), 0, &n), RTP_GENERIC_ERROR);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[::__recv] recv(2) failed: " + std::string(std::strerror(EBADF)) + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[::__recvfrom] recvfrom failed: "), std::string::npos) << out;
}

TEST(socket_options, setsockopt_failure_is_reported)
{
    auto s = make_v4_socket();
    // Linux silently lowers a receive buffer request above the system limit, so this succeeds
    // without special rights.
    int size = 4 * 1024 * 1024;
    EXPECT_EQ(s->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), RTP_OK);
    testing::internal::CaptureStderr();
    // A length of 1 is too short for the int this option takes, so the kernel refuses the call.
    EXPECT_EQ(s->setsockopt(SOL_SOCKET, SO_RCVBUF, &size, 1), RTP_GENERIC_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to set socket options\n"), std::string::npos);
}

} // namespace
