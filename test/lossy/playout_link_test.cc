// SPDX-License-Identifier: BSD-2-Clause
// Whole pictures in order over a lossy link: two network namespaces, nftables dropping 5 % each
// way, relays of our own delaying each direction 10-30 ms (20 ± 10), ten seconds of 1080p H.265 at
// 20 Mbit/s, RCE_NACK, access units and a playout delay (150 or 400 ms), with and without
// dependency enforcement. Pictures arrive whole, in order (none handed out after its successors),
// none twice, nearly all complete by their deadline; with enforcement FFmpeg decodes what arrived
// without an error line, and every decoded picture has the md5 of the source picture it was sent
// as. GStreamer's jitter buffer runs on the same link for reference. The delay from push to
// hand-out goes to stdout. Ports are inside the test's namespaces.

#include "clip.hh"
#include "netns_link.hh"
#include "relay.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using lossy::netns_link;
using clk = std::chrono::steady_clock;

constexpr uint16_t TX_PORT = 27310;
constexpr uint16_t RELAY_PORT = 27320;
constexpr uint16_t RX_PORT = 27330;
constexpr uint16_t BACK_RELAY_PORT = 27340;
constexpr unsigned LOSS_PERCENT = 5;
constexpr unsigned FPS = 30;
constexpr uint32_t TS_BASE = 0x10000000;
constexpr uint32_t TS_STEP = 90000 / FPS;

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(clk::now().time_since_epoch()).count();
}

int64_t wall_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The NAL units of a byte stream, start codes and trailing zeros removed.
std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t> &b)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
            starts.push_back(i + 3);
    std::vector<std::vector<uint8_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0)
            --end;
        units.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           b.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return units;
}

// What the receiver handed out, in order.
struct picture {
    uint32_t ts;
    std::vector<uint8_t> bytes;
    int64_t at_us;
};

struct receiver_log {
    std::mutex mutex;
    std::vector<picture> pictures;
};

void on_picture(void *arg, quorix::frame::rtp_frame *f)
{
    auto *log = static_cast<receiver_log *>(arg);
    const int64_t at = now_us();
    {
        std::lock_guard<std::mutex> lock(log->mutex);
        log->pictures.push_back(
            {f->header.timestamp, std::vector<uint8_t>(f->payload, f->payload + f->payload_len), at});
    }
    (void)quorix::frame::dealloc_frame(f);
}

// The access unit as a receiver with start codes hands it out: every NAL unit behind 00 00 00 01.
std::vector<uint8_t> as_received(const lossy::access_unit &au)
{
    std::vector<uint8_t> out;
    for (const lossy::unit_span &u : au.units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), au.bytes.begin() + static_cast<std::ptrdiff_t>(u.offset),
                   au.bytes.begin() + static_cast<std::ptrdiff_t>(u.offset + u.size));
    }
    return out;
}

struct streams {
    quorix::context tx_ctx, rx_ctx;
    quorix::session *tx_s = nullptr, *rx_s = nullptr;
    quorix::media_stream *tx = nullptr, *rx = nullptr;
    std::unique_ptr<lossy::relay> media, reports, back;
    pid_t gst = -1;
    std::string gst_dir;

    ~streams()
    {
        if (gst > 0) {
            (void)kill(gst, SIGTERM);
            (void)waitpid(gst, nullptr, 0);
        }
        if (rx_s)
            rx_ctx.destroy_session(rx_s);
        if (tx_s)
            tx_ctx.destroy_session(tx_s);
    }
};

// GStreamer's receiver in the rx namespace (a child started there stays in it).
bool start_gst(streams &s, int delay_ms)
{
    s.gst_dir = "/tmp/quorix_playout_gst_" + std::to_string(getpid());
    (void)std::system(("rm -rf " + s.gst_dir + " && mkdir -p " + s.gst_dir).c_str());
    const std::string rtp = std::to_string(RX_PORT), back = std::to_string(BACK_RELAY_PORT + 1),
                      latency = std::to_string(delay_ms);
    const std::string script = GST_RECEIVER;
    char *argv[] = {const_cast<char *>("/usr/bin/python3"),
                    const_cast<char *>(script.c_str()),
                    const_cast<char *>(rtp.c_str()),
                    const_cast<char *>(back.c_str()),
                    const_cast<char *>(latency.c_str()),
                    const_cast<char *>(s.gst_dir.c_str()),
                    nullptr};
    return posix_spawn(&s.gst, argv[0], nullptr, nullptr, argv, environ) == 0;
}

void set_up(netns_link &net, streams &s, int delay_ms, bool gstreamer, bool enforcement = true)
{
    lossy::impairment delay;
    delay.delay_ms = 10;
    delay.jitter_ms = 20;
    const std::string rx_addr = netns_link::address(netns_link::RX), tx_addr = netns_link::address(netns_link::TX);
    const int rx_flags =
        RCE_RTCP | RCE_NACK | RCE_H26X_ACCESS_UNITS | (enforcement ? RCE_H26X_DEPENDENCY_ENFORCEMENT : 0);
    ASSERT_TRUE(net.in(netns_link::RX, [&] {
        delay.seed = 2;
        s.back = std::make_unique<lossy::relay>("127.0.0.1", BACK_RELAY_PORT + 1, tx_addr, TX_PORT + 1, delay);
        if (gstreamer) {
            ASSERT_TRUE(start_gst(s, delay_ms));
            return;
        }
        s.rx_s = s.rx_ctx.create_session("127.0.0.1");
        s.rx = s.rx_s ? s.rx_s->create_stream(RX_PORT, BACK_RELAY_PORT, RTP_FORMAT_H265, rx_flags) : nullptr;
    }));
    if (gstreamer)
        std::this_thread::sleep_for(std::chrono::seconds(2)); // the pipeline binds its ports
    ASSERT_TRUE(net.in(netns_link::TX, [&] {
        delay.seed = 3;
        s.media = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT, rx_addr, RX_PORT, delay);
        delay.seed = 4;
        s.reports = std::make_unique<lossy::relay>("127.0.0.1", RELAY_PORT + 1, rx_addr, RX_PORT + 1, delay);
        s.tx_s = s.tx_ctx.create_session("127.0.0.1");
        s.tx = s.tx_s ? s.tx_s->create_stream(TX_PORT, RELAY_PORT, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK) : nullptr;
    }));
    ASSERT_TRUE(s.media->ok() && s.reports->ok() && s.back->ok());
    ASSERT_NE(s.tx, nullptr);
    ASSERT_EQ(RTP_OK, s.tx->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
    if (gstreamer)
        return;
    ASSERT_NE(s.rx, nullptr);
    ASSERT_EQ(RTP_OK, s.rx->configure_ctx(RCC_SESSION_BANDWIDTH, 20000));
    ASSERT_EQ(RTP_OK, s.rx->configure_ctx(RCC_PLAYOUT_DELAY, delay_ms));
}

// FFmpeg's md5 of each decoded picture of an H.265 byte stream, in order, and its error lines.
bool decode(const std::string &path, std::vector<std::string> &md5s, std::string &errors)
{
    const std::string out = path + ".md5", err = path + ".err";
    const std::string cmd = "ffmpeg -hide_banner -nostdin -v error -i " + path + " -f framemd5 " + out + " 2>" + err;
    const int rc = std::system(cmd.c_str());
    std::ifstream md5_file(out), err_file(err);
    std::stringstream e;
    e << err_file.rdbuf();
    errors = e.str();
    for (std::string line; std::getline(md5_file, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        md5s.push_back(line.substr(line.rfind(',') + 1));
        md5s.back().erase(0, md5s.back().find_first_not_of(' '));
    }
    (void)std::remove(out.c_str());
    (void)std::remove(err.c_str());
    return rc == 0;
}

// Pushes the clip at its frame rate; the losses start once first_in() (or after a second).
bool push_clip(streams &s, netns_link &net, const std::vector<lossy::access_unit> &clip,
               std::vector<int64_t> &pushed_us, std::vector<int64_t> &pushed_wall_us,
               const std::function<bool()> &first_in)
{
    pushed_us.assign(clip.size(), 0);
    pushed_wall_us.assign(clip.size(), 0);
    const auto interval = std::chrono::nanoseconds(1000000000LL / FPS);
    auto next = clk::now();
    bool rules_loaded = false;
    for (size_t i = 0; i < clip.size(); ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        pushed_us[i] = now_us();
        pushed_wall_us[i] = wall_us();
        EXPECT_EQ(RTP_OK, s.tx->push_frame(const_cast<uint8_t *>(clip[i].bytes.data()), clip[i].bytes.size(),
                                           TS_BASE + static_cast<uint32_t>(i) * TS_STEP, RTP_NO_FLAGS));
        if (i == 0) {
            // Nothing tells a receiver of packets lost before its first one.
            const auto give_up = clk::now() + std::chrono::seconds(1);
            while (clk::now() < give_up && !first_in())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            rules_loaded =
                net.nft(netns_link::RX, lossy::nft_random_drop_rules(LOSS_PERCENT, {RX_PORT, RX_PORT + 1})) &&
                net.nft(netns_link::TX, lossy::nft_random_drop_rules(LOSS_PERCENT, {TX_PORT + 1}));
            next = clk::now() + interval;
        }
    }
    return rules_loaded;
}

int64_t percentile(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct link_case {
    const char *name;
    int delay_ms;
    bool enforcement;    // RCE_H26X_DEPENDENCY_ENFORCEMENT on the receiver: then FFmpeg decodes what arrives
    double min_complete; // share of the pictures that must be complete by their deadline
};

class playout_link : public ::testing::TestWithParam<link_case> {};

TEST_P(playout_link, whole_pictures_in_order)
{
    const link_case &c = GetParam();
    const auto clip = lossy::load_h265_clip(RECOVERY_CLIP_1080P);
    if (clip.empty())
        GTEST_SKIP() << "no 1080p test clip (made by make_recovery_clips.sh with ffmpeg)";
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg not installed";
    netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "lossy link not available: " << net.error();
    streams s;
    set_up(net, s, c.delay_ms, false, c.enforcement);
    if (HasFatalFailure())
        return;
    receiver_log log;
    log.pictures.reserve(clip.size());
    ASSERT_EQ(RTP_OK, s.rx->install_receive_hook(&log, on_picture));

    std::vector<int64_t> pushed_us, pushed_wall_us;
    const bool rules_loaded = push_clip(s, net, clip, pushed_us, pushed_wall_us, [&] {
        std::lock_guard<std::mutex> lock(log.mutex);
        return !log.pictures.empty();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms + 500));
    ASSERT_TRUE(rules_loaded) << "nftables refused the drop rules";
    const quorix::stream_stats st = s.rx->get_stats();
    std::lock_guard<std::mutex> lock(log.mutex);

    // In order, none twice, each exactly the picture sent under its timestamp.
    size_t whole = 0, out_of_order = 0, wrong = 0;
    int64_t last = -1;
    std::vector<int64_t> delays;
    const std::string path = "/tmp/quorix_playout_" + std::to_string(getpid()) + ".h265";
    std::ofstream stream_file(path, std::ios::binary);
    std::vector<size_t> indices;
    for (const picture &p : log.pictures) {
        const int64_t index = static_cast<int64_t>(static_cast<uint32_t>(p.ts - TS_BASE) / TS_STEP);
        if (index <= last || index >= static_cast<int64_t>(clip.size())) {
            ++out_of_order;
            continue;
        }
        last = index;
        if (p.bytes != as_received(clip[static_cast<size_t>(index)])) {
            ++wrong;
            continue;
        }
        ++whole;
        indices.push_back(static_cast<size_t>(index));
        delays.push_back(p.at_us - pushed_us[static_cast<size_t>(index)]);
        stream_file.write(reinterpret_cast<const char *>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    }
    stream_file.close();
    std::printf("1080p, %u %% loss and 20 +- 10 ms each way, NACK, access units, %s%d ms playout delay: %zu of %zu "
                "pictures whole and in order (%.2f %%), %llu given up, %llu late, %llu incomplete\n",
                LOSS_PERCENT, c.enforcement ? "dependency enforcement, " : "", c.delay_ms, whole, clip.size(),
                100.0 * static_cast<double>(whole) / clip.size(), (unsigned long long)st.playout.frames_given_up,
                (unsigned long long)st.playout.frames_late, (unsigned long long)st.playout.access_units_incomplete);
    std::printf("  push to hand-out: median %.1f ms, p95 %.1f ms; NACKs sent %u, packets recovered %u, given up %u\n",
                percentile(delays, 0.5) / 1000.0, percentile(delays, 0.95) / 1000.0, st.recovery.nacks_sent,
                st.recovery.packets_recovered, st.recovery.packets_given_up);

    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(static_cast<double>(st.playout.access_units_incomplete),
              (1.0 - c.min_complete) * static_cast<double>(clip.size()));
    if (!c.enforcement) {
        EXPECT_GE(static_cast<double>(whole), c.min_complete * static_cast<double>(clip.size()));
        (void)std::remove(path.c_str());
        return; // pictures after a lost one miss their reference
    }

    std::vector<std::string> got, source;
    std::string errors, source_errors;
    EXPECT_TRUE(decode(path, got, errors));
    EXPECT_EQ(errors, "");
    ASSERT_TRUE(decode(RECOVERY_CLIP_1080P, source, source_errors));
    ASSERT_EQ(got.size(), indices.size());
    for (size_t j = 0; j < got.size(); ++j)
        EXPECT_EQ(got[j], source.at(indices[j])) << "picture " << indices[j];
    (void)std::remove(path.c_str());
}

// A lost packet gets at most three NACKs, a round trip and a quarter apart, and at 150 ms on this
// link about two fit before its deadline: a few pictures a run miss theirs (more on a loaded
// machine), and with dependency enforcement each takes its dependants up to the next key picture
// (two seconds) with it. The bounds leave room for that; order, bytes and decoding are exact.
INSTANTIATE_TEST_SUITE_P(link, playout_link,
                         ::testing::Values(link_case{"delay_150ms", 150, true, 0.9},
                                           link_case{"delay_150ms_no_enforcement", 150, false, 0.9},
                                           link_case{"delay_400ms", 400, true, 0.97}),
                         [](const ::testing::TestParamInfo<link_case> &i) { return std::string(i.param.name); });

// The reference on the same link: GStreamer's rtpjitterbuffer (latency 150 ms, do-retransmission)
// and rtph265depay receiving from the same quorix sender. Figures only, for the suite's rows.
TEST(playout_link_reference, gstreamer_150ms)
{
    const auto clip = lossy::load_h265_clip(RECOVERY_CLIP_1080P);
    if (clip.empty())
        GTEST_SKIP() << "no 1080p test clip (made by make_recovery_clips.sh with ffmpeg)";
    if (std::system("/usr/bin/python3 -c 'import gi' >/dev/null 2>&1 && gst-inspect-1.0 rtpbin >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "GStreamer with its Python bindings not installed";
    netns_link net;
    if (!net.ok())
        GTEST_SKIP() << "lossy link not available: " << net.error();
    streams s;
    set_up(net, s, 150, true);
    if (HasFatalFailure())
        return;
    auto files = [&s] {
        std::vector<std::string> names;
        if (DIR *d = opendir(s.gst_dir.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(s.gst_dir + "/" + e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<int64_t> pushed_us, pushed_wall_us;
    const bool rules_loaded = push_clip(s, net, clip, pushed_us, pushed_wall_us, [&] { return !files().empty(); });
    ASSERT_TRUE(rules_loaded) << "nftables refused the drop rules";
    int status = 0;
    for (int i = 0; i < 100 && waitpid(s.gst, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.gst = -1;

    // Each access unit handed out is matched to the next picture of the clip with its NAL units.
    size_t whole = 0, next = 0;
    std::vector<int64_t> delays;
    for (const std::string &f : files()) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        struct stat st {};
        (void)stat(f.c_str(), &st);
        const auto units = nal_units(bytes);
        for (size_t j = next; j < clip.size(); ++j) {
            if (nal_units(as_received(clip[j])) == units) {
                ++whole;
                next = j + 1;
                const int64_t at = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
                delays.push_back(at - pushed_wall_us[j]);
                break;
            }
        }
    }
    (void)std::system(("rm -rf " + s.gst_dir).c_str());
    std::printf("GStreamer rtpjitterbuffer latency=150 do-retransmission=true + rtph265depay, same link: %zu of %zu "
                "pictures whole and in order (%.2f %%)\n",
                whole, clip.size(), 100.0 * static_cast<double>(whole) / clip.size());
    std::printf("  push to hand-out: median %.1f ms, p95 %.1f ms\n", percentile(delays, 0.5) / 1000.0,
                percentile(delays, 0.95) / 1000.0);
    EXPECT_GT(whole, 0u);
}

} // namespace
