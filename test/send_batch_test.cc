// SPDX-License-Identifier: BSD-2-Clause
// Batched sends with UDP segmentation offload: the runs a frame is cut into, the datagrams a plain
// receiver gets (the same as without offload, for every payload format), and the fallback when the
// kernel refuses.
#include "send_batch.hh"

#include "formats/h264.hh"
#include "formats/h265.hh"
#include "formats/h266.hh"
#include "formats/media.hh"
#include "formats/v3c.hh"
#include "rtp.hh"
#include "socket.hh"
#include "test_util.hh"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using quorix::buf_vec;
using quorix::pkt_vec;
using quorix::send_batch;
using quorix::send_coalescing;
using bytes = std::vector<uint8_t>;

// Ports of this file: 29000-29049.
constexpr uint16_t kWirePort = 29000;
constexpr uint16_t kFallbackPort = 29001;
// The pacing test binds the port after this one, so its count can't pick up datagrams of the
// format tests.
constexpr uint16_t kFormatPort = 29002;

// The shared value by which the tests name a stream to the socket. The format tests also hand the
// same cell to the RTP state as its SSRC.
std::shared_ptr<std::atomic<uint32_t>> make_cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

// Datagrams of the given sizes, each of `parts` buffers, with bytes that differ by position.
struct datagrams {
    // Owns the bytes; vec holds raw pointers into them. The storage must not change or go away
    // while a batch built from vec is in use.
    std::vector<bytes> storage;
    pkt_vec vec;

    explicit datagrams(const std::vector<size_t> &sizes, size_t parts = 1)
    {
        storage.reserve(sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i)
            storage.push_back(quorix_test::pattern(sizes[i], static_cast<uint8_t>(i)));
        for (auto &d : storage) {
            buf_vec packet;
            // Rounds up, so the last buffer is the short one: 700 bytes in 3 parts become 234, 234
            // and 232. An empty datagram skips the loop and ends up as a packet without buffers.
            size_t step = (d.size() + parts - 1) / parts, off = 0;
            while (off < d.size()) {
                size_t n = std::min(step, d.size() - off);
                packet.push_back({n, d.data() + off});
                off += n;
            }
            vec.push_back(packet);
        }
    }
};

// Gives count equal sizes and then the tail: repeated(5, 1464, {700}) describes six datagrams, the
// last one shorter.
std::vector<size_t> repeated(size_t count, size_t size, std::vector<size_t> tail = {})
{
    std::vector<size_t> v(count, size);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// ---- the runs a frame is cut into ----

// Messages of a build, as datagram counts per message; negative: a single datagram sent plainly.
std::vector<int> message_shape(send_batch &b, size_t datagram_count)
{
    std::vector<int> shape;
    for (size_t i = 0; i < b.message_count(); ++i) {
        // A batch gives just the first datagram of a message, so a message ends where the next
        // begins, and the last one ends at the datagram count.
        size_t end = i + 1 < b.message_count() ? b.first_packet(i + 1) : datagram_count;
        int n = static_cast<int>(end - b.first_packet(i));
        shape.push_back(b.is_segmented(i) ? n : -n);
    }
    return shape;
}

// Checks the grouping alone, without a socket: the messages are built and inspected but not sent.
TEST(gso_runs, frames_are_cut_where_the_kernel_would_cut_them)
{
    struct {
        const char *name;
        std::vector<size_t> sizes;
        size_t parts;
        // The caps follow from sums. 44 × 1464 is 64416 bytes, while 45 would make 65880, more
        // than a UDP datagram can hold. With 20 buffers per datagram, 51 take 1020 of the 1024 and
        // a 52nd would need 1040. A shorter datagram may only end a run, since the kernel cuts at
        // one fixed size and leaves the remainder to the last segment.
        std::vector<int> shape;
    } cases[] = {
        {"fragments with a shorter last", repeated(5, 1464, {700}), 3, {6}},
        {"a longer datagram starts a run", {100, 1464, 1464, 1464}, 1, {-1, 3}},
        {"a shorter datagram closes a run", {1464, 1464, 200, 1464, 1464}, 1, {3, 2}},
        {"equal neighbours only", {10, 20, 30}, 1, {-1, -1, -1}},
        {"64 segments at most", repeated(130, 100), 1, {64, 64, 2}},
        {"64 KiB at most", repeated(50, 1464), 1, {44, 6}},
        {"1024 buffers at most", repeated(100, 400), 20, {51, 49}},
        {"one datagram", {1464}, 1, {-1}},
        {"too big to pair", {40000, 40000}, 1, {-1, -1}},
        {"empty datagram never joins", {100, 0, 100, 100}, 1, {-1, -1, 2}},
    };
    for (auto &c : cases) {
        datagrams d(c.sizes, c.parts);
        send_batch b;
        sockaddr_in to = quorix_test::loopback(kWirePort);
        // Starts at datagram 0 with coalescing allowed; the second build below changes both
        // arguments.
        b.build(d.vec, 0, &to, sizeof(to), true);
        EXPECT_EQ(message_shape(b, d.vec.size()), c.shape) << c.name;

        // Every message gathers its datagrams' buffers in order and names the segment size.
        for (size_t i = 0; i < b.message_count(); ++i) {
            const msghdr &m = b.messages()[i].msg_hdr;
            // The message points at the caller's address instead of a copy, so the address has to
            // live until the send is done.
            EXPECT_EQ(m.msg_name, static_cast<void *>(&to)) << c.name;
            // An empty datagram has no buffers, so neither side of the comparison below would have
            // an element 0.
            if (m.msg_iovlen) {
                // Equal pointers, not just equal bytes: the payload is gathered from where it lies
                // and is not copied.
                EXPECT_EQ(m.msg_iov[0].iov_base, d.vec[b.first_packet(i)][0].second) << c.name;
            }
            if (!b.is_segmented(i))
                continue;
            // Only segmented messages carry this control message. The seam below relies on that to
            // tell them from plain ones.
            const cmsghdr *cm = CMSG_FIRSTHDR(&m);
            ASSERT_NE(cm, nullptr) << c.name;
            EXPECT_EQ(cm->cmsg_level, SOL_UDP);
            EXPECT_EQ(cm->cmsg_type, UDP_SEGMENT);
            uint16_t segment = 0;
            // Copied out because the data of a control message need not be aligned for a direct
            // read.
            std::memcpy(&segment, CMSG_DATA(cm), sizeof(segment));
            // The first datagram sets the segment size. For 1464, 1464, 200 it is 1464, and the
            // 200 bytes are what is left at the end.
            EXPECT_EQ(segment, c.sizes[b.first_packet(i)]) << c.name;
        }

        // Without coalescing, and from a later datagram on (the fallback's rebuild), one each.
        b.build(d.vec, 1, &to, sizeof(to), false);
        // Starting at 1 leaves the first datagram out. With a single datagram nothing remains,
        // hence the check before first_packet(0) is read.
        EXPECT_EQ(b.message_count(), d.vec.size() - 1) << c.name;
        EXPECT_EQ(b.segmented_count(), 0u) << c.name;
        if (b.message_count()) {
            // Positions count from the start of the whole vector, not from where the build began,
            // so the fallback can use them directly to resume.
            EXPECT_EQ(b.first_packet(0), 1u) << c.name;
        }
    }
}

// ---- on the wire ----

// Counts the offload buffers handed to the kernel, then sends for real; or refuses them.
struct seam {
    // Static because the socket is given plain functions. The counts therefore outlast a test and
    // have to be reset.
    static size_t segmented, messages;
    static int refuse_with; // errno for a message with UDP_SEGMENT, 0: pass
    static int probe_error; // errno of the support query, 0: pass

    static int sendmmsg(int fd, mmsghdr *msgs, unsigned int count, int flags)
    {
        // As the kernel does: the messages before the refused one count as sent, the error comes next call.
        for (unsigned int i = 0; refuse_with && i < count; ++i) {
            // No control data means a plain datagram, which is let through even while refusing.
            if (msgs[i].msg_hdr.msg_controllen == 0)
                continue;
            if (i == 0) {
                errno = refuse_with;
                return -1;
            }
            // Cuts the call off before the refused message, which also ends this loop. With a
            // plain message followed by a segmented one, the first call sends 1 and the next one,
            // starting at the segmented message, fails.
            count = i;
        }
        int n = ::sendmmsg(fd, msgs, count, flags);
        // Counts what the kernel accepted, which may be less than was asked for. On an error n is
        // -1 and nothing is counted.
        for (int i = 0; i < n; ++i) {
            ++messages;
            if (msgs[i].msg_hdr.msg_controllen)
                ++segmented;
        }
        return n;
    }
    static int getsockopt(int fd, int level, int name, void *value, socklen_t *length)
    {
        // While set, it fails whichever option is asked for.
        if (probe_error) {
            errno = probe_error;
            return -1;
        }
        return ::getsockopt(fd, level, name, value, length);
    }
    // Clears the errors to inject as well as the counts, so a test has to call it before it sets
    // them.
    static void reset()
    {
        segmented = messages = 0;
        refuse_with = probe_error = 0;
    }
};
size_t seam::segmented = 0, seam::messages = 0;
int seam::refuse_with = 0, seam::probe_error = 0;

// A plain receiver without UDP_GRO: recvmmsg, one datagram per message.
std::vector<bytes> receive_all(int fd, size_t count)
{
    std::vector<bytes> out;
    // 65536 bytes hold the largest UDP datagram, so a coalesced buffer that was wrongly delivered
    // whole would show at its full length instead of being cut.
    std::vector<bytes> bufs(64, bytes(65536));
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds without data end the wait. The caller then gets fewer datagrams than it
        // asked for and its size check fails, instead of the test hanging.
        if (::poll(&p, 1, 2000) <= 0)
            break;
        mmsghdr msgs[64];
        iovec iov[64];
        for (unsigned i = 0; i < 64; ++i) {
            iov[i] = {bufs[i].data(), bufs[i].size()};
            // Set up anew each round because recvmmsg writes its results into these headers.
            std::memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // Takes whatever is queued, up to 64, so the result may exceed count. Surplus datagrams
        // thus show up in the caller's size check.
        int n = ::recvmmsg(fd, msgs, 64, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < n; ++i)
            out.emplace_back(bufs[i].begin(), bufs[i].begin() + msgs[i].msg_len);
    }
    return out;
}

class plain_receiver {
public:
    explicit plain_receiver(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        // Asks for 16 MiB, since the tests send a whole frame before they read any of it.
        // SO_RCVBUFFORCE needs a privilege; without it the call fails, the result is ignored and
        // the default size stays.
        int size = 16 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        sockaddr_in a = quorix_test::loopback(port);
        // A constructor has no return value, so the outcome is kept for ok(). A failed socket()
        // ends up here too, as bind then fails on the invalid descriptor.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    }
    ~plain_receiver() { ::close(fd_); }
    bool ok() const { return ok_; }
    std::vector<bytes> take(size_t count) { return receive_all(fd_, count); }

private:
    int fd_;
    bool ok_ = false;
};

// Has static storage because the packet keeps only a pointer to it until the send is finished.
uint8_t kTag[10] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9};
size_t tag_calls = 0;

// Stands for SRTP: one tag per datagram, appended before anything is coalesced.
rtp_error_t append_tag(void *, buf_vec &packet)
{
    ++tag_calls;
    // Adds a buffer to the packet instead of writing behind the payload, so the datagram's own
    // storage stays as it was for the later comparison.
    packet.push_back({sizeof(kTag), kTag});
    return RTP_OK;
}

class gso_wire : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rx_.ok());
        // Offload depends on this flag: a socket made without batching reports it as inactive.
        s_ = quorix_test::make_socket(0, RCE_SYSTEM_CALL_CLUSTERING);
        ASSERT_NE(s_, nullptr);
        s_->set_sendmmsg_function(seam::sendmmsg);
        s_->set_getsockopt_function(seam::getsockopt);
        // The seam's state is shared by all tests, so what an earlier one counted or injected must
        // go.
        seam::reset();
    }
    void TearDown() override
    {
        // Keeps whatever the socket writes to stderr while it goes away out of the test output.
        testing::internal::CaptureStderr();
        s_.reset();
        testing::internal::GetCapturedStderr();
    }

    // Sends the datagrams and checks that the receiver got exactly them, each with `suffix`.
    void send_and_compare(datagrams &d, const bytes &suffix, const char *name)
    {
        sockaddr_in6 unused{};
        int sent = 0;
        // The IPv6 address is only there to fill the parameter; the socket under test sends to
        // dst_.
        ASSERT_EQ(s_->sendto(7, dst_, unused, d.vec, 0, &sent), RTP_OK) << name;
        auto got = rx_.take(d.storage.size());
        // Has to stop the check here on a mismatch, because the loop below indexes d.storage by
        // the received count.
        ASSERT_EQ(got.size(), d.storage.size()) << name;
        size_t total = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            bytes want = d.storage[i];
            want.insert(want.end(), suffix.begin(), suffix.end());
            EXPECT_EQ(got[i], want) << name << " datagram " << i;
            total += want.size();
        }
        // The reported size includes what the handlers appended. In the tagged test it is 20 ×
        // 1000 + 300 + 21 × 10 = 20510.
        EXPECT_EQ(sent, static_cast<int>(total)) << name;
    }

    plain_receiver rx_{kWirePort};
    std::shared_ptr<quorix::socket> s_;
    sockaddr_in dst_ = quorix_test::loopback(kWirePort);
};

TEST_F(gso_wire, receiver_gets_the_datagrams_it_would_get_without_offload)
{
    struct {
        const char *name;
        std::vector<size_t> sizes;
        size_t parts;
        // Number of offload messages expected. For 69 × 1464 + 422 the size cap gives runs of 44
        // and 26. The mixed sizes split into 12 alone, 1464 three times closed by 80, the other 80
        // alone, and 1464 with 500, so two runs. 3000 datagrams at 64 per run need 47.
        size_t segmented;
    } cases[] = {
        {"fragments with a shorter last", repeated(69, 1464, {422}), 3, 2},
        {"mixed sizes", {12, 1464, 1464, 1464, 80, 80, 1464, 500}, 2, 2},
        {"more datagrams than one call takes", repeated(3000, 64), 1, 47},
        {"no run", {10, 20, 30, 40}, 1, 0},
    };
    for (auto &c : cases) {
        datagrams d(c.sizes, c.parts);
        seam::reset();
        send_and_compare(d, {}, c.name);
        EXPECT_EQ(seam::segmented, c.segmented) << c.name;
    }
}

TEST_F(gso_wire, send_handlers_see_each_datagram_before_coalescing)
{
    auto cell = make_cell(7);
    ASSERT_EQ(s_->install_handler(cell, nullptr, append_tag), RTP_OK);
    datagrams d(repeated(20, 1000, {300}), 2);
    tag_calls = 0;
    send_and_compare(d, bytes(kTag, kTag + sizeof(kTag)), "tagged");
    // 20 full datagrams and the shorter one: the handler ran once for each, although a single
    // message carried them all.
    EXPECT_EQ(tag_calls, 21u);
    EXPECT_EQ(seam::segmented, 1u);
}

TEST_F(gso_wire, ipv6_destination)
{
    // Needs its own socket and receiver because the fixture's are IPv4. Only the send function is
    // replaced here, so the support query reaches the real kernel.
    auto s6 = std::make_shared<quorix::socket>(RCE_SYSTEM_CALL_CLUSTERING);
    ASSERT_EQ(s6->init(AF_INET6, SOCK_DGRAM, 0), RTP_OK);
    s6->set_sendmmsg_function(seam::sendmmsg);
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a = quorix::socket::create_ip6_sockaddr("::1", kWirePort + 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback";
    }
    datagrams d(repeated(45, 1464, {9}));
    sockaddr_in unused{};
    // The address roles are swapped compared with the IPv4 sends: here the IPv4 one is the filler.
    ASSERT_EQ(s6->sendto(7, unused, a, d.vec, 0), RTP_OK);
    auto got = receive_all(fd, d.storage.size());
    ::close(fd);
    EXPECT_EQ(got, d.storage);
    EXPECT_EQ(seam::segmented, 2u); // 45 × 1464 bytes exceed one IPv6 buffer
    testing::internal::CaptureStderr();
    s6.reset();
    testing::internal::GetCapturedStderr();
}

// ---- refusal and switching off ----

TEST_F(gso_wire, refusal_falls_back_for_good_with_one_line)
{
    struct {
        const char *name;
        int send_error, probe_error;
    } cases[] = {
        {"send EINVAL", EINVAL, 0},
        {"send EIO", EIO, 0},
        {"send ENOPROTOOPT", ENOPROTOOPT, 0},
        {"kernel without the option", 0, ENOPROTOOPT},
    };
    for (auto &c : cases) {
        // A refusal lasts for the life of a socket, so each case needs a new one.
        s_ = quorix_test::make_socket(0, RCE_SYSTEM_CALL_CLUSTERING);
        s_->set_sendmmsg_function(seam::sendmmsg);
        s_->set_getsockopt_function(seam::getsockopt);
        seam::reset();
        seam::refuse_with = c.send_error;
        seam::probe_error = c.probe_error;
        // Still active although the seam is already set to refuse: the socket finds out by
        // sending, not beforehand.
        EXPECT_TRUE(s_->udp_gso_active()) << c.name;

        // A plain datagram first, so the refusal comes in the middle of a call.
        datagrams d(std::vector<size_t>{50, 1464, 1464, 1464, 100, 1464, 1464});
        testing::internal::CaptureStderr();
        send_and_compare(d, {}, c.name);
        // The second send shows that the fallback holds: offload is not tried again and nothing
        // more is logged.
        send_and_compare(d, {}, c.name);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(seam::segmented, 0u) << c.name;
        EXPECT_FALSE(s_->udp_gso_active()) << c.name;
        const std::string line = "UDP segmentation offload refused (" +
                                 std::string(std::strerror(c.send_error ? c.send_error : c.probe_error)) + ")";
        EXPECT_NE(log.find("INFO"), std::string::npos) << log;
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // First and last occurrence at the same place means the line was written exactly once over
        // both sends.
        EXPECT_EQ(log.find(line), log.rfind(line)) << c.name << ": one line, not one per frame";
    }
}

TEST_F(gso_wire, other_send_errors_keep_offload)
{
    // ENOBUFS says the system is short of buffers, not that offload is unsupported, so the send
    // fails without switching anything off. The three equal datagrams form one message, which is
    // refused at once, so none reaches the receiver.
    seam::refuse_with = ENOBUFS;
    datagrams d(repeated(3, 1464));
    sockaddr_in6 unused{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_->sendto(7, dst_, unused, d.vec, 0), RTP_SEND_ERROR);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("sendmmsg(2) failed"), std::string::npos) << log;
    EXPECT_TRUE(s_->udp_gso_active());
}

TEST_F(gso_wire, any_stream_of_the_socket_turns_it_off)
{
    auto a = make_cell(1), b = make_cell(2);
    s_->set_udp_gso(a, true);
    s_->set_udp_gso(b, false);
    // The wish is kept per stream, while the effect is decided for the socket: one stream saying
    // no is enough to stop coalescing for both.
    EXPECT_TRUE(s_->udp_gso_wanted(a));
    EXPECT_FALSE(s_->udp_gso_wanted(b));
    EXPECT_FALSE(s_->udp_gso_active());

    datagrams d(repeated(10, 1464));
    send_and_compare(d, {}, "off");
    EXPECT_EQ(seam::segmented, 0u);

    // The stream that turned it off leaves the socket: on again for the one that stays.
    s_->remove_handler(b);
    EXPECT_TRUE(s_->udp_gso_active());
    send_and_compare(d, {}, "on");
    // The count was not reset after the first send, which added nothing, so this 1 comes from the
    // second send alone.
    EXPECT_EQ(seam::segmented, 1u);

    seam::reset();
    sockaddr_in6 unused{};
    // The last argument applies to this call only; the socket itself still has offload on.
    EXPECT_EQ(s_->sendto(7, dst_, unused, d.vec, 0, nullptr, send_coalescing::none), RTP_OK);
    // Also empties the receiver's queue; just the number is checked here, not the contents.
    EXPECT_EQ(rx_.take(10).size(), 10u);
    EXPECT_EQ(seam::segmented, 0u) << "a send that asks for none is never coalesced";

    // Without batching there is nothing to coalesce.
    auto unbatched = quorix_test::make_socket(0, 0);
    EXPECT_FALSE(unbatched->udp_gso_active());
}

// ---- every payload format ----

struct format_case {
    const char *name;
    rtp_format_t fmt;
    // The generic format needs RCE_FRAGMENT_GENERIC here, so that its frame is cut into several
    // datagrams and there is something to coalesce.
    int rce_flags;
    bytes nal_header; // empty: the generic format, whose frames are plain bytes
};

std::unique_ptr<quorix::formats::media> make_format(const format_case &c, std::shared_ptr<quorix::socket> s,
                                                    std::shared_ptr<quorix::rtp> r)
{
    using namespace quorix::formats;
    switch (c.fmt) {
    case RTP_FORMAT_H264:
        return std::make_unique<h264>(s, r, c.rce_flags);
    case RTP_FORMAT_H265:
        return std::make_unique<h265>(s, r, c.rce_flags);
    case RTP_FORMAT_H266:
        return std::make_unique<h266>(s, r, c.rce_flags);
    case RTP_FORMAT_ATLAS:
        return std::make_unique<v3c>(s, r, c.rce_flags);
    // The generic format is handled by the base class itself.
    default:
        return std::make_unique<media>(s, r, c.rce_flags);
    }
}

// NAL units of these sizes behind start codes (V3C: the first unit alone, as it is pushed): a big
// one cut into fragments whose last is shorter, small ones sent whole or aggregated.
bytes make_frame(const format_case &c, const std::vector<size_t> &sizes)
{
    // Only the first size counts for generic frames, which have no units to separate.
    if (c.nal_header.empty())
        return quorix_test::pattern(sizes[0], 3);
    bytes frame;
    for (size_t i = 0; i < sizes.size(); ++i) {
        bytes unit = c.nal_header;
        // The modulo and the + 1 keep the filler between 1 and 255. Without a zero byte no start
        // code can appear inside a unit, and the i * 13 makes units differ.
        for (size_t k = unit.size(); k < sizes[i]; ++k)
            unit.push_back(static_cast<uint8_t>((k * 7 + i * 13) % 255 + 1)); // never a start code
        if (c.fmt == RTP_FORMAT_ATLAS)
            return unit;
        static const uint8_t sc[] = {0, 0, 0, 1};
        // The first unit gets the 4-byte start code and later ones the 3-byte form, so both
        // lengths are parsed.
        frame.insert(frame.end(), sc + (i == 0 ? 0 : 1), sc + 4);
        frame.insert(frame.end(), unit.begin(), unit.end());
    }
    return frame;
}

class gso_formats : public testing::TestWithParam<format_case> {};

// The same frame pushed with and without offload: the datagrams differ only in the sequence
// number and the timestamp, which the RTP state advances from one push to the next.
TEST_P(gso_formats, datagrams_are_the_same_as_without_offload)
{
    const format_case &c = GetParam();
    plain_receiver rx(kFormatPort);
    ASSERT_TRUE(rx.ok());
    auto ssrc = make_cell(0x5eed0001);
    auto s = quorix_test::make_socket(0, RCE_SYSTEM_CALL_CLUSTERING);
    s->set_sendmmsg_function(seam::sendmmsg);
    auto r = std::make_shared<quorix::rtp>(c.fmt, ssrc, false);
    auto fmt = make_format(c, s, r);
    sockaddr_in to = quorix_test::loopback(kFormatPort);
    sockaddr_in6 unused{};

    bytes frame = make_frame(c, {30000, 300, 200, 1000});
    std::vector<bytes> sent[2];
    size_t segmented[2];
    size_t datagram_count = 0; // without offload, one message each
    // The run without offload has to come first: its message count is the number of datagrams to
    // wait for in both runs.
    for (int gso = 0; gso <= 1; ++gso) {
        s->set_udp_gso(ssrc, gso == 1);
        seam::reset();
        ASSERT_EQ(fmt->push_frame(to, unused, frame.data(), frame.size(), 0, ssrc->load()), RTP_OK);
        if (gso == 0)
            datagram_count = seam::messages;
        sent[gso] = rx.take(datagram_count);
        segmented[gso] = seam::segmented;
    }
    EXPECT_GT(segmented[1], 0u);
    EXPECT_EQ(segmented[0], 0u);
    // Makes sure the big unit really was fragmented; a handful of datagrams would prove little.
    ASSERT_GT(sent[0].size(), 20u);
    ASSERT_EQ(sent[1].size(), sent[0].size());
    for (size_t i = 0; i < sent[0].size(); ++i) {
        bytes with = sent[1][i], without = sent[0][i];
        ASSERT_GE(with.size(), 12u);
        ASSERT_EQ(with.size(), without.size()) << "datagram " << i;
        // Relative to the first datagram of the push, the numbers must rise by one. The 16-bit
        // cast keeps this true across a wrap: 0 minus 65535 gives 1.
        EXPECT_EQ(static_cast<uint16_t>(quorix_test::rd16(with, 2) - quorix_test::rd16(sent[1][0], 2)), i);
        // Blanks bytes 2 to 7, the sequence number and timestamp of the RTP header. The marker,
        // payload type, SSRC and payload remain part of the comparison.
        std::fill(with.begin() + 2, with.begin() + 8, 0);
        std::fill(without.begin() + 2, without.begin() + 8, 0);
        EXPECT_EQ(with, without) << "datagram " << i;
    }
    testing::internal::CaptureStderr();
    // The format was given a shared pointer to the socket, so it goes first; the socket can then
    // be destroyed while stderr is captured.
    fmt.reset();
    s.reset();
    testing::internal::GetCapturedStderr();
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(formats, gso_formats,
                         testing::Values(format_case{"generic", RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC, {}},
                                         format_case{"h264", RTP_FORMAT_H264, 0, {0x41}},
                                         format_case{"h265", RTP_FORMAT_H265, 0, {0x02, 0x01}},
                                         format_case{"h266", RTP_FORMAT_H266, 0, {0x00, 0x01}},
                                         format_case{"v3c", RTP_FORMAT_ATLAS, 0, {0x40, 0x09}}),
                         [](const testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

// Fragments spread over the frame interval stay apart, also on the frames that leave at once.
TEST(gso_pacing, spread_fragments_are_never_coalesced)
{
    plain_receiver rx(kFormatPort + 1);
    ASSERT_TRUE(rx.ok());
    auto ssrc = make_cell(0x5eed0002);
    auto s = quorix_test::make_socket(0, RCE_SYSTEM_CALL_CLUSTERING);
    s->set_sendmmsg_function(seam::sendmmsg);
    auto r = std::make_shared<quorix::rtp>(RTP_FORMAT_GENERIC, ssrc, false);
    // Pacing is requested together with batching, the combination in which spread fragments could
    // be merged by mistake.
    quorix::formats::media fmt(s, r, RCE_FRAGMENT_GENERIC | RCE_PACE_FRAGMENT_SENDING);
    sockaddr_in to = quorix_test::loopback(kFormatPort + 1);
    sockaddr_in6 unused{};
    bytes frame = quorix_test::pattern(20000);
    seam::reset();
    ASSERT_EQ(fmt.push_frame(to, unused, frame.data(), frame.size(), 0, ssrc->load()), RTP_OK);
    EXPECT_EQ(rx.take(14).size(), 14u);
    EXPECT_EQ(seam::segmented, 0u);
    // As many messages as datagrams: the 20000 bytes left as 14 separate sends.
    EXPECT_EQ(seam::messages, 14u);
    testing::internal::CaptureStderr();
    s.reset();
    testing::internal::GetCapturedStderr();
}

} // namespace
