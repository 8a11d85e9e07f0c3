// SPDX-License-Identifier: BSD-2-Clause
#include "reception_flow.hh"

#include "rtp.hh"
#include "test_util.hh"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorix;
using namespace quorix_test;
using frame::rtp_frame;

namespace {

constexpr uint16_t FLOW_PORT = 21100;
constexpr uint16_t PEER_PORT = 21101;

template <typename Pred> bool wait_for(Pred pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Thread ids of this process.
std::vector<pid_t> thread_ids()
{
    std::vector<pid_t> ids;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return ids;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(dir);
    return ids;
}

std::shared_ptr<std::atomic<uint32_t>> cell(uint32_t v)
{
    return std::make_shared<std::atomic<uint32_t>>(v);
}

// RTP datagram: sequence number seq, SSRC ssrc, payload of len bytes derived from seq.
std::vector<uint8_t> rtp_packet(uint32_t ssrc, uint16_t seq, size_t len, bool marker = false)
{
    std::vector<uint8_t> d(12);
    d[0] = 0x80;
    d[1] = marker ? 0x80 : 0;
    d[2] = seq >> 8;
    d[3] = seq & 0xff;
    d[4] = 0, d[5] = 0, d[6] = 0x10, d[7] = 0x00;
    d[8] = ssrc >> 24, d[9] = ssrc >> 16, d[10] = ssrc >> 8, d[11] = ssrc;
    auto p = pattern(len, static_cast<uint8_t>(seq));
    d.insert(d.end(), p.begin(), p.end());
    return d;
}

bool payload_intact(const rtp_frame *f)
{
    auto p = pattern(f->payload_len, static_cast<uint8_t>(f->header.seq));
    return f->payload_len == 0 || std::memcmp(p.data(), f->payload, f->payload_len) == 0;
}

// Which slots ran, per handler set, and what was delivered where.
struct recorder {
    std::mutex m;
    std::vector<std::string> calls;
    std::map<std::string, std::vector<rtp_frame *>> delivered;

    void note(const std::string &s)
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(s);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> l(m);
        auto c = calls;
        calls.clear();
        return c;
    }
    ~recorder()
    {
        for (auto &d : delivered)
            for (auto *f : d.second)
                frame::dealloc_frame(f);
    }
};

struct hook_arg {
    recorder *rec;
    std::string name;
};

void record_hook(void *arg, rtp_frame *f)
{
    auto *h = static_cast<hook_arg *>(arg);
    std::lock_guard<std::mutex> l(h->rec->m);
    h->rec->calls.push_back(h->name + ".hook");
    h->rec->delivered[h->name].push_back(f);
}

// A stream's handler set whose slots log their calls; the RTP slot is the real parser.
struct fake_stream {
    std::string name;
    std::shared_ptr<std::atomic<uint32_t>> remote;
    rtp parser;
    rtp_error_t srtp_result = RTP_PKT_MODIFIED;
    rtp_error_t stats_result = RTP_PKT_NOT_HANDLED;
    rtp_error_t media_result = RTP_PKT_READY;
    std::vector<rtp_frame *> getter_frames;
    hook_arg harg;

    fake_stream(std::string n, uint32_t ssrc, recorder &rec)
        : name(n), remote(cell(ssrc)), parser(RTP_FORMAT_GENERIC, cell(1), false), harg{&rec, n}
    {
    }

    void install(reception_flow &flow, recorder &rec, bool hook = true)
    {
        using namespace std::placeholders;
        flow.install_handler(HANDLER_RTP, remote, std::bind(&rtp::packet_handler, &parser, _1, _2, _3, _4, _5),
                             nullptr);
        auto logging = [this, &rec](const char *slot, rtp_error_t *result) {
            std::string tag = name + "." + slot;
            return [tag, result, &rec](void *, int, uint8_t *, size_t, rtp_frame **) {
                rec.note(tag);
                return result ? *result : RTP_OK;
            };
        };
        flow.install_handler(HANDLER_RTCP, remote, logging("rtcp", nullptr), nullptr);
        flow.install_handler(HANDLER_ZRTP, remote, logging("zrtp", nullptr), nullptr);
        flow.install_handler(HANDLER_DTLS, remote, logging("dtls", nullptr), nullptr);
        flow.install_handler(HANDLER_SRTP, remote, logging("srtp", &srtp_result), this);
        flow.install_handler(HANDLER_RTCP_COMMON, remote, logging("stats", &stats_result), this);
        flow.install_handler(HANDLER_MEDIA, remote, logging("media", &media_result), this);
        flow.install_getter(remote, [this](rtp_frame **out) {
            if (getter_frames.empty())
                return RTP_NOT_FOUND;
            *out = getter_frames.front();
            getter_frames.erase(getter_frames.begin());
            return RTP_PKT_READY;
        });
        if (hook)
            flow.install_receive_hook(&harg, record_hook, remote->load());
    }
};

typedef std::vector<std::string> calls;

} // namespace

TEST(ReceptionFlowDispatch, OneStreamTakesEveryDatagram)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);

    auto d = rtp_packet(0x12345678, 1, 10);
    flow.process_datagram(d.data(), d.size(), RCE_SRTP | RCE_RTCP);
    EXPECT_EQ((calls{"a.srtp", "a.stats", "a.media", "a.hook"}), rec.take());
    ASSERT_EQ(1u, rec.delivered["a"].size());
    EXPECT_EQ(0x12345678u, rec.delivered["a"][0]->header.ssrc);
    EXPECT_TRUE(payload_intact(rec.delivered["a"][0]));

    // Without the flags the SRTP and statistics slots are skipped.
    flow.process_datagram(d.data(), d.size(), 0);
    EXPECT_EQ((calls{"a.media", "a.hook"}), rec.take());
}

TEST(ReceptionFlowDispatch, LoneStreamRecognisesMultiplexedRtcp)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);

    std::vector<uint8_t> sr = {0x80, 200, 0, 6, 0, 0, 0, 0x99, 1, 2, 3, 4};
    flow.process_datagram(sr.data(), sr.size(), RCE_RTCP_MUX);
    EXPECT_EQ((calls{"a.rtcp"}), rec.take());

    // Without multiplexing the same bytes are an RTP packet of the lone stream.
    flow.process_datagram(sr.data(), sr.size(), 0);
    EXPECT_EQ((calls{"a.media", "a.hook"}), rec.take());
}

TEST(ReceptionFlowDispatch, RecognitionTable)
{
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int flags;
        calls expected;
        const char *log;
        bool any_order = false; // handlers offered to every set run in the table's order
    } cases[] = {
        {"RTP to b by bytes 8-11", rtp_packet(0xB, 5, 4), 0, {"b.media", "b.hook"}, nullptr},
        {"RTP of unknown SSRC", rtp_packet(0xC, 5, 4), 0, {}, nullptr},
        {"RTCP SR of a, multiplexed", {0x80, 200, 0, 6, 0, 0, 0, 0xA, 1, 2, 3, 4}, RCE_RTCP_MUX, {"a.rtcp"}, nullptr},
        {"RTCP type 199 of a, multiplexed", {0x80, 199, 0, 6, 0, 0, 0, 0xA, 1, 2, 3, 4}, RCE_RTCP_MUX, {}, nullptr},
        {"RTCP type 205 of a, multiplexed", {0x80, 205, 0, 6, 0, 0, 0, 0xA, 1, 2, 3, 4}, RCE_RTCP_MUX, {}, nullptr},
        // Delivered by its header SSRC, which has no hook: queued for pulling.
        {"bytes 4-7 match without mux", {0x80, 200, 0, 6, 0, 0, 0, 0xA, 1, 2, 3, 4}, 0, {"a.media"}, nullptr},
        {"ZRTP of b", {0x10, 0, 0, 1, 'Z', 'R', 'T', 'P', 0, 0, 0, 0xB, 0, 0}, 0, {"b.zrtp"}, nullptr},
        // DTLS records name no SSRC: every set's handshake is offered them.
        {"DTLS record", {0x16, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0xB, 0, 0}, 0, {"a.dtls", "b.dtls"}, nullptr, true},
        {"ZRTP of b with a first byte DTLS uses",
         {0x14, 0, 0, 1, 'Z', 'R', 'T', 'P', 0, 0, 0, 0xB, 0, 0},
         0,
         {"b.zrtp"},
         nullptr},
        {"keep-alive 0xFF of unknown stream",
         {0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         0,
         {},
         "[::process_packet] Holepuncher packet\n"},
        {"one byte keep-alive", {0xC0}, 0, {}, "[::process_packet] Holepuncher packet\n"},
        {"keep-alive 0xFF with b's SSRC",
         {0xFF, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0xB},
         0,
         {},
         "[::process_packet] Holepuncher packet\n"},
        {"version 1 of b", {0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xB}, 0, {}, nullptr},
        {"short RTP of b", {0x80, 0, 0, 1, 0, 0, 0, 0xB}, 0, {}, nullptr},
    };

    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec), b("b", 0xB, rec);
    a.install(flow, rec);
    b.install(flow, rec);

    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        flow.process_datagram(c.bytes.data(), c.bytes.size(), c.flags);
        std::string log = testing::internal::GetCapturedStderr();
        calls got = rec.take();
        if (c.any_order)
            std::sort(got.begin(), got.end());
        EXPECT_EQ(c.expected, got) << c.name;
        if (c.log) {
            EXPECT_NE(std::string::npos, log.find(c.log)) << c.name;
        }
    }
}

// Loss recovery's slot sees a packet after SRTP and statistics, just before the format, and only
// when the format would see it too; a repeat it finds goes no further.
TEST(ReceptionFlowDispatch, RecoverySlotSeesWhatTheFormatSees)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);
    rtp_error_t recovery_result = RTP_PKT_NOT_HANDLED;
    flow.install_handler(
        HANDLER_RECOVERY, a.remote,
        [&rec, &recovery_result](void *, int, uint8_t *, size_t, rtp_frame **f) {
            rec.note(*f ? "a.recovery" : "a.recovery-without-frame");
            return recovery_result;
        },
        nullptr);
    auto d = rtp_packet(0xA, 9, 20);
    const int flags = RCE_SRTP | RCE_RTCP;

    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats", "a.recovery", "a.media", "a.hook"}), rec.take());
    recovery_result = RTP_GENERIC_ERROR;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats", "a.recovery"}), rec.take());
    recovery_result = RTP_PKT_NOT_HANDLED;

    a.srtp_result = RTP_AUTH_TAG_MISMATCH;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp"}), rec.take());
    a.srtp_result = RTP_PKT_MODIFIED;

    a.stats_result = RTP_OK; // on probation: the format does not see it
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats"}), rec.take());
}

TEST(ReceptionFlowDispatch, ChainStopsOnResults)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);
    auto d = rtp_packet(0xA, 9, 20);
    const int flags = RCE_SRTP | RCE_RTCP;

    // A datagram failing SRTP is neither counted nor delivered.
    a.srtp_result = RTP_AUTH_TAG_MISMATCH;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp"}), rec.take());

    // The null cipher passes on.
    a.srtp_result = RTP_PKT_NOT_HANDLED;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats", "a.media", "a.hook"}), rec.take());

    // A source on probation ends the chain before the format.
    a.stats_result = RTP_OK;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats"}), rec.take());
    a.stats_result = RTP_PKT_NOT_HANDLED;

    // A fragment kept by the format delivers nothing.
    a.media_result = RTP_OK;
    flow.process_datagram(d.data(), d.size(), flags);
    EXPECT_EQ((calls{"a.srtp", "a.stats", "a.media"}), rec.take());
    EXPECT_EQ(1u, rec.delivered["a"].size());
}

TEST(ReceptionFlowDispatch, MultipleReadyDrainsTheGetter)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);
    a.media_result = RTP_MULTIPLE_PKTS_READY;
    for (uint16_t i = 0; i < 3; ++i) {
        rtp_frame *f = frame::alloc_rtp_frame(4);
        f->header.seq = 100 + i;
        a.getter_frames.push_back(f);
    }
    auto d = rtp_packet(0xA, 1, 8);
    flow.process_datagram(d.data(), d.size(), 0);
    EXPECT_EQ((calls{"a.media", "a.hook", "a.hook", "a.hook"}), rec.take());
    ASSERT_EQ(3u, rec.delivered["a"].size());
    for (uint16_t i = 0; i < 3; ++i)
        EXPECT_EQ(100 + i, rec.delivered["a"][i]->header.seq);
    EXPECT_TRUE(a.getter_frames.empty());
}

// The chain borrows the ring slot; a packet the format hands on as it is reaches the hook as a frame
// of its own, whole after the slot has been reused, with the datagram still beside it.
TEST(ReceptionFlowDispatch, PacketDeliveredAsItIsOutlivesItsSlot)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec);
    a.install(flow, rec);
    auto slot = rtp_packet(0xA, 7, 300);
    flow.process_datagram(slot.data(), slot.size(), 0);
    std::fill(slot.begin() + 12, slot.end(), 0); // the next datagram lands in the same slot

    ASSERT_EQ(1u, rec.delivered["a"].size());
    rtp_frame *f = rec.delivered["a"][0];
    ASSERT_EQ(300u, f->payload_len);
    EXPECT_TRUE(payload_intact(f));
    EXPECT_EQ(slot.data(), f->dgram);
}

TEST(ReceptionFlowHandlers, InstallRemoveAndMove)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec), b("b", 0xB, rec);

    testing::internal::CaptureStderr();
    EXPECT_EQ(RTP_OK, flow.install_handler(
                          8, a.remote, [](void *, int, uint8_t *, size_t, rtp_frame **) { return RTP_OK; }, nullptr));
    EXPECT_EQ(RTP_OK, flow.install_handler(0, a.remote, nullptr, nullptr));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Invalid type, only types 1-5 are allowed"));
    EXPECT_EQ(1, flow.clear_stream_from_flow(a.remote)); // nothing was stored
    EXPECT_EQ(RTP_INVALID_VALUE, flow.install_receive_hook(nullptr, nullptr, 1));

    a.install(flow, rec);
    b.install(flow, rec);

    // b's set and hook move to 0xD; a datagram for 0xD now reaches them, one for 0xB nothing.
    ASSERT_EQ(RTP_OK, flow.update_remote_ssrc(0xB, 0xD));
    auto to_b = rtp_packet(0xB, 1, 4), to_d = rtp_packet(0xD, 2, 4);
    flow.process_datagram(to_b.data(), to_b.size(), 0);
    EXPECT_EQ(calls{}, rec.take());
    flow.process_datagram(to_d.data(), to_d.size(), 0);
    EXPECT_EQ((calls{"b.media", "b.hook"}), rec.take());

    // Moving onto a key another stream holds is refused and changes nothing for either stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RTP_SSRC_COLLISION, flow.update_remote_ssrc(0xD, 0xA));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Remote SSRC 10 is already used by another stream on this port"));
    auto to_a = rtp_packet(0xA, 3, 4);
    flow.process_datagram(to_a.data(), to_a.size(), 0);
    EXPECT_EQ((calls{"a.media", "a.hook"}), rec.take());
    flow.process_datagram(to_d.data(), to_d.size(), 0);
    EXPECT_EQ((calls{"b.media", "b.hook"}), rec.take());

    EXPECT_EQ(RTP_OK, flow.remove_handlers(a.remote));
    EXPECT_EQ(RTP_INVALID_VALUE, flow.remove_handlers(a.remote));
    EXPECT_EQ(0, flow.clear_stream_from_flow(a.remote)); // b is still on the flow
    b.remote->store(0xD);
    EXPECT_EQ(1, flow.clear_stream_from_flow(b.remote));
}

TEST(ReceptionFlowHandlers, ClearStreamReportsTheLastOne)
{
    reception_flow flow(false);
    recorder rec;
    fake_stream a("a", 0xA, rec), b("b", 0xB, rec);
    a.install(flow, rec);
    b.install(flow, rec);
    EXPECT_EQ(0, flow.clear_stream_from_flow(a.remote));
    EXPECT_EQ(1, flow.clear_stream_from_flow(b.remote));
}

TEST(ReceptionFlowRing, Geometry)
{
    reception_flow flow(false);
    // Slots take the largest datagram of a 1500-byte Ethernet path (FFmpeg's default 1472 bytes).
    EXPECT_EQ(2849u, flow.get_ring_slot_count());
    EXPECT_EQ(1472u, flow.get_payload_size());
    EXPECT_EQ(4194304, flow.get_buffer_size());
    EXPECT_EQ(100, flow.get_poll_timeout_ms());

    flow.set_buffer_size(100); // below one slot: raised to one
    EXPECT_EQ(1u, flow.get_ring_slot_count());
    flow.set_payload_size(1000);
    flow.set_buffer_size(10000);
    EXPECT_EQ(10u, flow.get_ring_slot_count());
    flow.set_poll_timeout_ms(20);
    EXPECT_EQ(20, flow.get_poll_timeout_ms());
}

// Threads and loopback: pulling, timeouts, slot size, zero-length datagrams.
class ReceptionFlowLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        sock_ = make_socket(FLOW_PORT);
        ASSERT_TRUE(sock_);
        ASSERT_TRUE(peer_.ok());
        flow_.set_poll_timeout_ms(20);
    }
    void TearDown() override { flow_.stop(); }

    void send(const std::vector<uint8_t> &d) { ASSERT_TRUE(peer_.send_to(FLOW_PORT, d.data(), d.size())); }

    std::shared_ptr<quorix::socket> sock_;
    capture peer_{PEER_PORT};
    reception_flow flow_{false};
    recorder rec_;
};

TEST_F(ReceptionFlowLive, PullWithAndWithoutTimeout)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0)); // already running: no second pair of threads

    EXPECT_EQ(nullptr, flow_.pull_frame(10));
    EXPECT_EQ(nullptr, flow_.pull_frame(0));

    send(rtp_packet(0xA, 1, 30));
    rtp_frame *f = flow_.pull_frame();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(1, f->header.seq);
    EXPECT_TRUE(payload_intact(f));
    frame::dealloc_frame(f);

    // A head frame of another SSRC stays queued for its own puller.
    send(rtp_packet(0xE, 2, 30));
    auto want_a = cell(0xA), want_e = cell(0xE);
    ASSERT_TRUE(wait_for([&] {
        rtp_frame *g = flow_.pull_frame(1, want_a);
        EXPECT_EQ(nullptr, g);
        rtp_frame *h = flow_.pull_frame(50, want_e);
        if (!h)
            return false;
        EXPECT_EQ(2, h->header.seq);
        frame::dealloc_frame(h);
        return true;
    }));

    send(rtp_packet(0xA, 3, 30));
    f = flow_.pull_frame(2000, want_a);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(3, f->header.seq);
    frame::dealloc_frame(f);

    // A puller blocked without timeout is released by stop.
    std::thread puller([&] { EXPECT_EQ(nullptr, flow_.pull_frame()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flow_.stop();
    puller.join();
    EXPECT_EQ(nullptr, flow_.pull_frame());
    EXPECT_FALSE(flow_.is_active());

    // A stopped flow can be started again.
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    send(rtp_packet(0xA, 4, 30));
    f = flow_.pull_frame(2000);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(4, f->header.seq);
    frame::dealloc_frame(f);
}

TEST_F(ReceptionFlowLive, OversizedDatagramIsDroppedAndEmptyOneSkipped)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    testing::internal::CaptureStderr();
    send({});
    send(rtp_packet(0xA, 1, 1500 - 12)); // longer than a 1472-byte slot
    send(rtp_packet(0xA, 2, 1472 - 12)); // exactly a slot: kept whole
    rtp_frame *f = flow_.pull_frame(2000);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(2, f->header.seq);
    EXPECT_EQ(nullptr, f->dgram); // its ring slot has been reused by now
    EXPECT_EQ(1460u, f->payload_len);
    EXPECT_TRUE(payload_intact(f));
    frame::dealloc_frame(f);
    EXPECT_EQ(1u, flow_.get_dropped_packets());
    EXPECT_NE(std::string::npos, log.find("Failed to read anything from socket"));
    EXPECT_NE(std::string::npos, log.find("Dropping datagrams larger than 1472 bytes (got 1500)"));
}

namespace {

// Holds the processing thread inside the hook until released.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    std::vector<rtp_frame *> frames;
    std::atomic<int> corrupt{0};
    ~gate()
    {
        for (auto *f : frames)
            frame::dealloc_frame(f);
    }
};

void gated_hook(void *arg, rtp_frame *f)
{
    auto *g = static_cast<gate *>(arg);
    std::unique_lock<std::mutex> l(g->m);
    if (!payload_intact(f))
        g->corrupt++;
    g->frames.push_back(f);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(l, [g] { return g->open; });
}

} // namespace

TEST_F(ReceptionFlowLive, FullRingDropsNewDatagramsAndKeepsPendingOnes)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    gate g;
    flow_.install_receive_hook(&g, gated_hook, 0xA);
    flow_.set_buffer_size(4 * 1472);
    ASSERT_EQ(4u, flow_.get_ring_slot_count());
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    send(rtp_packet(0xA, 0, 100));
    {
        std::unique_lock<std::mutex> l(g.m);
        ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(5), [&] { return g.entered; }));
    }
    // Slot 0 is being processed; three more fit, the remaining 17 must be dropped.
    for (uint16_t i = 1; i <= 20; ++i)
        send(rtp_packet(0xA, i, 100 + i));
    ASSERT_TRUE(wait_for([&] { return flow_.get_received_packets() + flow_.get_dropped_packets() == 21; }));
    EXPECT_EQ(4u, flow_.get_received_packets());
    EXPECT_EQ(17u, flow_.get_dropped_packets());

    {
        std::lock_guard<std::mutex> l(g.m);
        g.open = true;
    }
    g.cv.notify_all();
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> l(g.m);
        return g.frames.size() == 4;
    }));
    std::lock_guard<std::mutex> l(g.m);
    for (uint16_t i = 0; i < 4; ++i)
        EXPECT_EQ(i, g.frames[i]->header.seq);
    EXPECT_EQ(0, g.corrupt.load());
}

// Resizing the ring while datagrams stream in: nothing delivered may be damaged or out of order.
TEST_F(ReceptionFlowLive, ResizeUnderLoad)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    struct sink {
        std::mutex m;
        std::vector<uint16_t> seqs;
        int corrupt = 0;
    } s;
    flow_.install_receive_hook(
        &s,
        [](void *arg, rtp_frame *f) {
            auto *k = static_cast<sink *>(arg);
            std::lock_guard<std::mutex> l(k->m);
            k->seqs.push_back(f->header.seq);
            if (!payload_intact(f))
                k->corrupt++;
            frame::dealloc_frame(f);
        },
        0xA);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    constexpr int total = 20000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        capture out(PEER_PORT + 1);
        for (int i = 0; i < total; ++i) {
            auto d = rtp_packet(0xA, static_cast<uint16_t>(i), 200 + (i % 900));
            out.send_to(FLOW_PORT, d.data(), d.size());
            if (i % 64 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    for (int k = 0; !done; ++k) {
        if (k % 2)
            flow_.set_buffer_size((k % 7 + 1) * 1472 * 8);
        else
            flow_.set_payload_size(k % 4 ? 1472 : 1200);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    sender.join();
    flow_.set_payload_size(1472);
    // Drained: nothing pending, and nothing more arrives.
    ASSERT_TRUE(wait_for(
        [&] {
            if (flow_.get_pending_packets() != 0)
                return false;
            uint64_t seen = flow_.get_received_packets() + flow_.get_dropped_packets();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return flow_.get_pending_packets() == 0 &&
                   seen == flow_.get_received_packets() + flow_.get_dropped_packets();
        },
        20000));
    flow_.stop();

    std::lock_guard<std::mutex> l(s.m);
    EXPECT_GT(s.seqs.size(), 0u);
    EXPECT_EQ(0, s.corrupt);
    for (size_t i = 1; i < s.seqs.size(); ++i)
        ASSERT_GT(seq_diff(s.seqs[i], s.seqs[i - 1]), 0) << i;
}

TEST_F(ReceptionFlowLive, RingIsMappedOnlyWhileRunning)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    EXPECT_FALSE(flow_.is_ring_allocated());
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    EXPECT_TRUE(flow_.is_ring_allocated());
    flow_.stop();
    EXPECT_FALSE(flow_.is_ring_allocated());
}

// The processing thread gives its slots back: after an episode in which the ring filled up, every
// later datagram still finds a slot, also in a ring of one slot.
TEST_F(ReceptionFlowLive, SlotsComeBackAfterTheRingWasFull)
{
    for (size_t slots : {size_t(1), size_t(4)}) {
        SCOPED_TRACE(slots);
        reception_flow flow(false); // fresh counters per ring size
        fake_stream a("a", 0xA, rec_);
        a.install(flow, rec_, false);
        gate g;
        flow.install_receive_hook(&g, gated_hook, 0xA);
        flow.set_buffer_size(static_cast<ssize_t>(slots * 1472));
        ASSERT_EQ(slots, flow.get_ring_slot_count());
        ASSERT_EQ(RTP_OK, flow.start(sock_, 0));

        send(rtp_packet(0xA, 0, 100));
        {
            std::unique_lock<std::mutex> l(g.m);
            ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(5), [&] { return g.entered; }));
        }
        for (uint16_t i = 1; i <= slots + 5; ++i)
            send(rtp_packet(0xA, i, 100));
        // Every datagram of the burst taken or dropped before the hook lets go.
        ASSERT_TRUE(wait_for([&] { return flow.get_received_packets() + flow.get_dropped_packets() == slots + 6; }));
        ASSERT_EQ(slots, flow.get_received_packets());
        {
            std::lock_guard<std::mutex> l(g.m);
            g.open = true;
        }
        g.cv.notify_all();
        // Processed counts a datagram once its slot is free again.
        ASSERT_TRUE(wait_for([&] { return flow.get_processed_packets() == flow.get_received_packets(); }));

        size_t before = slots; // the first datagram and the slots - 1 that fitted behind it
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> l(g.m);
            return g.frames.size() == before;
        }));
        size_t more = std::max<size_t>(2 * slots, 20);
        for (size_t i = 0; i < more; ++i) {
            uint16_t seq = static_cast<uint16_t>(1000 + i);
            send(rtp_packet(0xA, seq, 100));
            ASSERT_TRUE(wait_for([&] {
                std::lock_guard<std::mutex> l(g.m);
                return g.frames.size() == before + i + 1 && flow.get_processed_packets() == flow.get_received_packets();
            })) << "datagram "
                << i << " after the full ring never arrived";
            std::lock_guard<std::mutex> l(g.m);
            EXPECT_EQ(seq, g.frames.back()->header.seq);
        }
        flow.stop();
        EXPECT_EQ(0, g.corrupt.load());
    }
}

namespace {

// Stops a test that hangs instead of letting it block the suite.
template <typename Fn> void within_seconds(int seconds, Fn fn, const char *what)
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return";
        std::fprintf(stderr, "%s did not return within %d s\n", what, seconds);
        std::abort();
    }
}

} // namespace

// Stopping wakes the receiver at once: a poll time-out as long as it can be does not hold it.
TEST_F(ReceptionFlowLive, StopReturnsWhateverThePollTimeout)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    flow_.set_poll_timeout_ms(INT_MAX);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    send(rtp_packet(0xA, 1, 30));
    ASSERT_TRUE(wait_for([&] { return flow_.get_processed_packets() == 1; }));
    // A ring rebuild pauses the receiver the same way.
    within_seconds(
        10, [&] { flow_.set_buffer_size(8 * 1472); }, "set_buffer_size");
    within_seconds(
        10, [&] { flow_.stop(); }, "stop");
}

// With a remote SSRC chosen, frames of another SSRC that reach the stream (a lone stream takes
// every datagram of its port) neither stand in the way of its pulls nor stay in the queue.
TEST_F(ReceptionFlowLive, StrayFramesNeverBlockAFilteredPuller)
{
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    ASSERT_EQ(RTP_OK, flow_.update_remote_ssrc(0xA, 0xB));
    a.remote->store(0xB);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    send(rtp_packet(0xE, 500, 30));
    for (uint16_t i = 0; i < 20; ++i)
        send(rtp_packet(0xB, i, 30));
    for (uint16_t i = 0; i < 20; ++i) {
        rtp_frame *f = flow_.pull_frame(5000, a.remote);
        ASSERT_NE(nullptr, f) << "frame " << i;
        EXPECT_EQ(i, f->header.seq);
        frame::dealloc_frame(f);
    }
    EXPECT_EQ(nullptr, flow_.pull_frame(0)) << "the stray frame was queued";
}

// What one flow's receive hook saw: calls overlapping, sequence numbers, damaged payloads.
struct order_sink {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex m;
    std::vector<uint16_t> seqs;
    int corrupt = 0;

    static void hook(void *arg, rtp_frame *f)
    {
        auto *k = static_cast<order_sink *>(arg);
        if (k->inside.fetch_add(1) != 0)
            k->overlaps++;
        {
            std::lock_guard<std::mutex> l(k->m);
            k->seqs.push_back(f->header.seq);
            if (!payload_intact(f))
                k->corrupt++;
        }
        k->inside.fetch_sub(1);
        frame::dealloc_frame(f);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return seqs.size();
    }
    // Everything the flow received arrived once, whole, in order, one call at a time.
    void check(uint64_t received)
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_GT(seqs.size(), 1u);
        EXPECT_EQ(received, seqs.size());
        EXPECT_EQ(0, overlaps.load());
        EXPECT_EQ(0, corrupt);
        for (size_t i = 1; i < seqs.size(); ++i)
            ASSERT_GT(seq_diff(seqs[i], seqs[i - 1]), 0) << i;
    }
};

// Waits until the flow has handled everything that reached it and nothing more comes in.
bool settled(reception_flow &flow)
{
    return wait_for(
        [&] {
            uint64_t seen = flow.get_received_packets();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return seen == flow.get_received_packets() && flow.get_processed_packets() == seen;
        },
        20000);
}

constexpr uint16_t OTHER_FLOW_PORT = 29400;

// A second flow on its own port for tests of threads shared between flows.
struct other_flow {
    std::shared_ptr<quorix::socket> sock = make_socket(OTHER_FLOW_PORT);
    reception_flow flow{false};
    fake_stream stream;
    order_sink sink;

    explicit other_flow(recorder &rec) : stream("b", 0xB, rec)
    {
        stream.install(flow, rec, false);
        flow.install_receive_hook(&sink, order_sink::hook, 0xB);
        flow.set_poll_timeout_ms(20);
    }
    ~other_flow() { flow.stop(); }
};

struct mode_case {
    const char *name;
    int busy_poll_us;
    bool inline_processing;
    bool shared;
};

class ReceptionFlowModes : public ReceptionFlowLive, public ::testing::WithParamInterface<mode_case> {};

// In every mode one flow's handlers run one datagram at a time, in arrival order, and everything
// the receiver took reaches the hook; on shared threads so for each of two flows fed side by side.
TEST_P(ReceptionFlowModes, HandlersRunOneAtATimeInArrivalOrder)
{
    const mode_case &mode = GetParam();
    order_sink s;
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    flow_.install_receive_hook(&s, order_sink::hook, 0xA);
    std::unique_ptr<other_flow> other;
    auto shared = std::make_shared<reception_threads>(true);
    std::vector<reception_flow *> flows{&flow_};
    if (mode.shared) {
        other = std::make_unique<other_flow>(rec_);
        ASSERT_TRUE(other->sock);
        flows.push_back(&other->flow);
    }
    for (auto *f : flows) {
        f->set_busy_poll_us(mode.busy_poll_us);
        f->set_inline_processing(mode.inline_processing);
        if (mode.shared) {
            ASSERT_EQ(RTP_OK, f->set_shared_threads(shared));
        }
    }
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    if (other) {
        ASSERT_EQ(RTP_OK, other->flow.start(other->sock, 0));
    }
    EXPECT_EQ(mode.shared ? 2u : 0u, shared->flow_count());

    // One datagram into an idle flow: in every mode the thread that read it runs it, no hand-off.
    send(rtp_packet(0xA, 0, 40));
    ASSERT_TRUE(wait_for([&] { return flow_.get_processed_packets() == 1; }));
    EXPECT_EQ(1u, flow_.get_inline_packets());

    constexpr int total = 20000;
    for (int i = 1; i < total; ++i) {
        auto d = rtp_packet(0xA, static_cast<uint16_t>(i), 100 + (i % 700));
        ASSERT_TRUE(peer_.send_to(FLOW_PORT, d.data(), d.size()));
        if (other && i % 2 == 0) {
            auto e = rtp_packet(0xB, static_cast<uint16_t>(i), 100 + (i % 500));
            ASSERT_TRUE(peer_.send_to(OTHER_FLOW_PORT, e.data(), e.size()));
        }
        if (i % 64 == 0)
            std::this_thread::yield();
        // The setting applies at once, in the middle of a burst too.
        if (i == total / 2)
            flow_.set_inline_processing(!mode.inline_processing);
    }
    // The kernel may drop some of a burst; wait until what arrived has all been handled.
    for (auto *f : flows)
        ASSERT_TRUE(settled(*f));
    for (auto *f : flows)
        f->stop();

    s.check(flow_.get_received_packets());
    if (other)
        other->sink.check(other->flow.get_received_packets());
    EXPECT_EQ(0u, shared->flow_count());
}

INSTANTIATE_TEST_SUITE_P(
    , ReceptionFlowModes,
    ::testing::Values(mode_case{"two_threads", 0, false, false}, mode_case{"busy_poll", 200, false, false},
                      mode_case{"inline", 0, true, false}, mode_case{"busy_poll_inline", 200, true, false},
                      mode_case{"shared", 0, false, true}, mode_case{"shared_busy_poll_inline", 200, true, true}),
    [](const ::testing::TestParamInfo<mode_case> &i) { return std::string(i.param.name); });

// While a hook blocks, the other thread goes on reading the socket into the ring, and on shared
// threads it serves the other flow too; released, the hook gets everything in order. Inline, the
// socket waits for the hook instead, as that mode says.
TEST_P(ReceptionFlowModes, SlowHookDoesNotStopTheReading)
{
    const mode_case &mode = GetParam();
    if (mode.inline_processing)
        GTEST_SKIP() << "inline processing reads a socket only between chains";
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    gate g;
    flow_.install_receive_hook(&g, gated_hook, 0xA);
    std::unique_ptr<other_flow> other;
    auto shared = std::make_shared<reception_threads>(true);
    if (mode.shared) {
        other = std::make_unique<other_flow>(rec_);
        ASSERT_TRUE(other->sock);
        ASSERT_EQ(RTP_OK, other->flow.set_shared_threads(shared));
        ASSERT_EQ(RTP_OK, flow_.set_shared_threads(shared));
        ASSERT_EQ(RTP_OK, other->flow.start(other->sock, 0));
    }
    flow_.set_busy_poll_us(mode.busy_poll_us);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    send(rtp_packet(0xA, 0, 100));
    {
        std::unique_lock<std::mutex> l(g.m);
        ASSERT_TRUE(g.cv.wait_for(l, std::chrono::seconds(5), [&] { return g.entered; }));
    }
    constexpr uint16_t more = 100;
    for (uint16_t i = 1; i <= more; ++i) {
        send(rtp_packet(0xA, i, 100 + i));
        if (other) {
            auto d = rtp_packet(0xB, i, 200);
            ASSERT_TRUE(peer_.send_to(OTHER_FLOW_PORT, d.data(), d.size()));
        }
        if (i % 16 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(wait_for([&] { return flow_.get_received_packets() == more + 1u; }));
    if (other) {
        EXPECT_TRUE(wait_for([&] { return other->sink.count() == more; }));
    }
    {
        std::lock_guard<std::mutex> l(g.m);
        EXPECT_EQ(1u, g.frames.size());
        g.open = true;
    }
    g.cv.notify_all();
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> l(g.m);
        return g.frames.size() == more + 1u;
    }));
    flow_.stop();
    std::lock_guard<std::mutex> l(g.m);
    for (uint16_t i = 0; i <= more; ++i)
        EXPECT_EQ(i, g.frames[i]->header.seq);
    EXPECT_EQ(0, g.corrupt.load());
    if (other) {
        other->flow.stop();
        other->sink.check(other->flow.get_received_packets());
    }
}

// On shared threads one flow rebuilds its ring, stops and starts again while the other goes on
// receiving: every step returns at once whatever the poll time-out, and nothing of either is lost.
TEST_F(ReceptionFlowLive, SharedThreadsServeEachFlowOnItsOwn)
{
    auto shared = std::make_shared<reception_threads>(true);
    other_flow other(rec_);
    ASSERT_TRUE(other.sock);
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_);
    for (auto *f : {&flow_, &other.flow}) {
        f->set_poll_timeout_ms(INT_MAX);
        ASSERT_EQ(RTP_OK, f->set_shared_threads(shared));
    }
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));
    ASSERT_EQ(RTP_OK, other.flow.start(other.sock, 0));

    uint16_t seq_a = 0, seq_b = 0;
    auto exchange = [&](bool to_a) {
        size_t before_a;
        {
            std::lock_guard<std::mutex> l(rec_.m);
            before_a = rec_.delivered["a"].size();
        }
        size_t before_b = other.sink.count();
        for (int i = 0; i < 10; ++i) {
            if (to_a)
                send(rtp_packet(0xA, seq_a++, 200));
            auto d = rtp_packet(0xB, seq_b++, 300);
            ASSERT_TRUE(peer_.send_to(OTHER_FLOW_PORT, d.data(), d.size()));
        }
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> l(rec_.m);
            return rec_.delivered["a"].size() == before_a + (to_a ? 10 : 0) && other.sink.count() == before_b + 10;
        }));
    };

    exchange(true);
    within_seconds(
        10, [&] { flow_.set_buffer_size(16 * 1472); }, "set_buffer_size");
    EXPECT_EQ(16u, flow_.get_ring_slot_count());
    exchange(true);
    within_seconds(
        10, [&] { flow_.stop(); }, "stop");
    EXPECT_EQ(1u, shared->flow_count());
    exchange(false);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0)); // back on the shared threads
    EXPECT_EQ(2u, shared->flow_count());
    exchange(true);
    other.flow.stop();
    other.sink.check(other.flow.get_received_packets());
}

// A running flow moves between threads of its own and shared ones, taking what its ring holds.
TEST_F(ReceptionFlowLive, RunningFlowMovesBetweenOwnAndSharedThreads)
{
    auto shared = std::make_shared<reception_threads>(true);
    order_sink s;
    fake_stream a("a", 0xA, rec_);
    a.install(flow_, rec_, false);
    flow_.install_receive_hook(&s, order_sink::hook, 0xA);
    ASSERT_EQ(RTP_OK, flow_.start(sock_, 0));

    uint16_t seq = 0;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        while (sending) {
            auto d = rtp_packet(0xA, seq, 100 + seq % 900);
            ++seq;
            peer_.send_to(FLOW_PORT, d.data(), d.size());
            if (seq % 16 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool to_shared = round % 2 == 0;
        ASSERT_EQ(RTP_OK, flow_.set_shared_threads(to_shared ? shared : nullptr));
        EXPECT_EQ(to_shared ? 1u : 0u, shared->flow_count());
        EXPECT_EQ(to_shared, flow_.get_shared_threads());
    }
    sending = false;
    sender.join();
    ASSERT_TRUE(settled(flow_));
    flow_.stop();
    s.check(flow_.get_received_packets());
}

// The threads' scheduling follows the setting at once, in both directions.
TEST(ReceptionThreads, RealtimeSchedulingAppliesAtOnce)
{
    auto fifo_threads = [] {
        int count = 0;
        for (auto &tid : thread_ids())
            count += sched_getscheduler(tid) == SCHED_FIFO ? 1 : 0;
        return count;
    };
    reception_threads probe(false);
    int base = fifo_threads();
    probe.set_realtime(true);
    if (fifo_threads() == base)
        GTEST_SKIP() << "real-time priorities are not permitted here";
    EXPECT_EQ(base + 2, fifo_threads());
    probe.set_realtime(false);
    EXPECT_EQ(base, fifo_threads());

    reception_threads realtime(true);
    EXPECT_EQ(base + 2, fifo_threads());
}
