// SPDX-License-Identifier: BSD-2-Clause
// Stream set-up failing at each of its steps in turn: the creation fails with an error, and no
// thread, port or handler of the failed stream stays behind, so the same ports serve the next
// stream. The leak check of the sanitizer build covers the memory.
// UDP ports 29900-29999.

#include "stream_setup.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint16_t PORT_BASE = 29900;

size_t thread_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

bool port_free(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

struct setup_case {
    const char *name;
    int flags;
    bool user_keys; // the set-up ends in add_srtp_ctx
};

const setup_case CASES[] = {
    {"rtcp, nack and keep-alive", RCE_RTCP | RCE_NACK | RCE_HOLEPUNCH_KEEPALIVE, false},
    {"multiplexed rtcp", RCE_RTCP | RCE_RTCP_MUX, false},
    {"receive only", RCE_RECEIVE_ONLY, false},
#ifdef __RTP_CRYPTO__
    {"user-keyed srtp", RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_RTCP, true},
#endif
};

// Creates (and for user keys, keys) the stream; null when any step failed.
quorix::media_stream *create(quorix::session *s, const setup_case &c, uint16_t port)
{
    uint16_t dst = (c.flags & RCE_RECEIVE_ONLY) ? 0 : static_cast<uint16_t>(port + 2);
    quorix::media_stream *m = s->create_stream(port, dst, RTP_FORMAT_H265, c.flags);
    if (!m || !c.user_keys)
        return m;
    uint8_t key[16] = {1, 2, 3}, salt[14] = {4, 5, 6};
    if (m->add_srtp_ctx(key, salt) == RTP_OK)
        return m;
    s->destroy_stream(m);
    return nullptr;
}

TEST(stream_setup, every_failing_step_leaves_nothing_behind)
{
    uint16_t port = PORT_BASE;
    for (const setup_case &c : CASES) {
        SCOPED_TRACE(c.name);
        quorix::context ctx;
        quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
        ASSERT_NE(s, nullptr);
        // A whole stream first: threads that live on once started (a sanitizer's own) are counted.
        quorix::media_stream *m = create(s, c, port);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s->destroy_stream(m), RTP_OK);
        const size_t threads = thread_count();

        int step = 0;
        for (;; ++step) {
            SCOPED_TRACE(step);
            quorix::setup_faults::fail_step(step);
            rtp_errno = RTP_OK;
            quorix::media_stream *attempt = create(s, c, port);
            quorix::setup_faults::fail_step(-1);
            if (attempt) {
                // Past the last step: the stream is whole.
                EXPECT_EQ(s->destroy_stream(attempt), RTP_OK);
                break;
            }
            if (!c.user_keys) {
                EXPECT_NE(rtp_errno, RTP_OK);
            }
            EXPECT_EQ(thread_count(), threads);
            EXPECT_TRUE(port_free(port));
            EXPECT_TRUE(port_free(static_cast<uint16_t>(port + 1)));
        }
        EXPECT_GE(step, 5);

        // The ports and the flow left by the failures serve a whole stream.
        m = create(s, c, port);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(s->destroy_stream(m), RTP_OK);
        EXPECT_EQ(thread_count(), threads);
        EXPECT_EQ(ctx.destroy_session(s), RTP_OK);
        port = static_cast<uint16_t>(port + 10);
    }
}

// A second stream on a running stream's port shares its socket and flow: its failure, whichever
// step it fails at, must leave the first one receiving.
TEST(stream_setup, a_failing_stream_on_a_shared_port_leaves_the_other_running)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1", "127.0.0.1");
    ASSERT_NE(s, nullptr);
    const uint16_t port = PORT_BASE + 50;
    quorix::media_stream *rx = s->create_stream(port, 0, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
    ASSERT_NE(rx, nullptr);
    ASSERT_EQ(rx->configure_ctx(RCC_REMOTE_SSRC, 0x1234), RTP_OK);
    quorix::media_stream *tx = s->create_stream(port + 4, port, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(tx->configure_ctx(RCC_SSRC, 0x1234), RTP_OK);

    for (int step = 0;; ++step) {
        SCOPED_TRACE(step);
        quorix::setup_faults::fail_step(step);
        quorix::media_stream *other = s->create_stream(port, 0, RTP_FORMAT_GENERIC, RCE_RECEIVE_ONLY);
        quorix::setup_faults::fail_step(-1);
        const uint8_t payload[] = {1, 2, 3, 4};
        ASSERT_EQ(tx->push_frame(payload, sizeof(payload), RTP_NO_FLAGS), RTP_OK);
        quorix::frame::rtp_frame *f = rx->pull_frame(2000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->payload_len, sizeof(payload));
        quorix::frame::dealloc_frame(f);
        if (other) {
            EXPECT_EQ(s->destroy_stream(other), RTP_OK);
            break;
        }
    }
    EXPECT_EQ(ctx.destroy_session(s), RTP_OK);
}

} // namespace
