// SPDX-License-Identifier: BSD-2-Clause
// Two RTCP instances on loopback, each behind its own port reader, exchanging reports, SDES and APP
// packets and a final BYE; the same exchange captured and decoded by an independent dissector.

#include "rtcp_reader.hh"
#include "rtcp_test_access.hh"
#include "socketfactory.hh"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace quorix;
using namespace quorix::rtcp_test;

namespace {

struct endpoint {
    // Shared with the RTCP instance; ssrc also goes to the RTP state, and remote is the key under
    // which the port reader is given this instance.
    std::shared_ptr<std::atomic<uint32_t>> ssrc, remote;
    std::shared_ptr<rtcp> instance;
};

// What each side saw of the other.
struct observations {
    // Held by the hooks for each update and by the checks that follow the wait; the hooks notify
    // cv after changing a count.
    std::mutex m;
    std::condition_variable cv;
    int a_got_rr = 0, a_rr_blocks_on_a = 0;
    int b_got_sr = 0, b_got_app = 0, b_got_sdes_cname = 0;
    uint32_t b_sr_ssrc = 0;
    std::string app_name;
    std::vector<uint8_t> app_payload;
};

endpoint make_endpoint(std::shared_ptr<socketfactory> sfp, uint32_t own, uint32_t remote, const std::string &cname,
                       uint16_t port, uint16_t peer_port)
{
    endpoint e;
    e.ssrc = std::make_shared<std::atomic<uint32_t>>(own);
    e.remote = std::make_shared<std::atomic<uint32_t>>(remote);
    auto state = std::make_shared<rtp>(RTP_FORMAT_H265, e.ssrc, false);
    e.instance = std::make_shared<rtcp>(state, e.ssrc, e.remote, cname, sfp, RCE_RTCP);
    rtcp_impl &impl = rtcp_impl_of(*e.instance);

    // As a media stream wires its RTCP without multiplexing.
    impl.set_network_addresses("127.0.0.1", "127.0.0.1", port, peer_port, false);
    impl.add_initial_participant(state->get_clock_rate());
    // 360 / 10000 s gives the 36 ms; randomising by 0.5 to 1.5 gives 18 to 54 ms, and dividing by
    // the 1.218 timer compensation gives about 15 to 45 ms.
    e.instance->set_session_bandwidth(10000); // 36 ms reduced minimum: reports every 15-45 ms
    auto sock = sfp->get_socket_ptr(SOCKET_TYPE_RTCP, port, {false, "127.0.0.1"});
    auto reader = sfp->get_rtcp_reader(port);
    impl.set_socket(sock);
    if (reader) {
        // Keyed by the peer's SSRC, because an incoming report carries its sender's SSRC. The
        // mapping is made before the reader gets its socket, so the first datagram already finds
        // its instance.
        reader->map_ssrc_to_rtcp(e.remote, e.instance);
        reader->set_socket(sock);
    }
    return e;
}

// Runs the exchange on the given RTCP ports; a stalled exchange fails the calling test.
void run_exchange(uint16_t port_a, uint16_t port_b)
{
    const uint32_t SSRC_A = 0x0a0a0a0a, SSRC_B = 0x0b0b0b0b;
    auto sfp = std::make_shared<socketfactory>(RCE_NO_FLAGS);

    endpoint a = make_endpoint(sfp, SSRC_A, SSRC_B, "alice@127.0.0.1", port_a, port_b);
    endpoint b = make_endpoint(sfp, SSRC_B, SSRC_A, "bob@127.0.0.1", port_b, port_a);
    // make_endpoint tolerates a missing reader, so its absence is caught here. A failed ASSERT
    // returns from run_exchange alone; the calling test goes on to its next statement.
    ASSERT_NE(sfp->get_rtcp_reader(port_a), nullptr);

    // The hooks capture this by reference, so none may run after this function has returned.
    observations seen;
    a.instance->install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)>(
        [&](std::unique_ptr<frame::rtcp_receiver_report> rr) {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.a_got_rr++;
            // A block about A shows that B turned the media it was fed into reception statistics,
            // which a bare RR would not.
            for (const auto &blk : rr->report_blocks)
                if (blk.ssrc == SSRC_A)
                    seen.a_rr_blocks_on_a++;
            seen.cv.notify_all();
        }));
    b.instance->install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)>(
        [&](std::shared_ptr<frame::rtcp_sender_report> sr) {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.b_got_sr++;
            seen.b_sr_ssrc = sr->ssrc;
            seen.cv.notify_all();
        }));
    b.instance->install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)>(
        [&](std::unique_ptr<frame::rtcp_sdes_packet> sdes) {
            std::lock_guard<std::mutex> lock(seen.m);
            // Item type 1 is the CNAME. Its text has an explicit length and no terminator, hence
            // the string built from pointer and length.
            for (auto &chunk : sdes->chunks) {
                for (auto &item : chunk.items) {
                    if (chunk.ssrc == SSRC_A && item.type == 1 && item.data &&
                        std::string(reinterpret_cast<char *>(item.data), item.length) == "alice@127.0.0.1")
                        seen.b_got_sdes_cname++;
                }
            }
            // release() gives up ownership first, so the unique_ptr does not also delete what the
            // dealloc function is handed.
            frame::dealloc_sdes_packet(sdes.release());
            seen.cv.notify_all();
        }));
    b.instance->install_app_hook(
        std::function<void(std::unique_ptr<frame::rtcp_app_packet>)>([&](std::unique_ptr<frame::rtcp_app_packet> app) {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.b_got_app++;
            // The APP name is four bytes without a terminator. Name and payload are copied out
            // before the packet is deallocated below.
            seen.app_name.assign(reinterpret_cast<char *>(app->name), 4);
            seen.app_payload.assign(app->payload, app->payload + app->payload_len);
            frame::dealloc_app_packet(app.release());
            seen.cv.notify_all();
        }));

    // A sends media (so it reports as a sender) and receives B's; B receives A's.
    uint8_t hdr[12] = {}, payload[1000] = {};
    buf_vec packet = {{12, hdr}, {1000, payload}};
    rtcp_impl::send_packet_handler_vec(&rtcp_impl_of(*a.instance), packet);
    // Each side is fed packets bearing the other's SSRC, directly, as the endpoints open no RTP
    // socket. The timestamp step of 3000 is one frame at 30 fps on the 90 kHz video clock.
    for (uint16_t seq = 1; seq <= 3; ++seq) {
        feed(rtcp_impl_of(*a.instance), rtp_packet(SSRC_B, seq, seq * 3000));
        feed(rtcp_impl_of(*b.instance), rtp_packet(SSRC_A, seq, seq * 3000));
    }
    const uint8_t app_data[8] = {'p', 'i', 'n', 'g', 0, 0, 0, 1};
    // Handed over once, before start(), so the wait below asks for one APP, while SRs, RRs and
    // CNAMEs must repeat.
    a.instance->send_app_packet("QRX1", 1, 8, app_data);

    ASSERT_EQ(a.instance->start(), RTP_OK);
    ASSERT_EQ(b.instance->start(), RTP_OK);

    // Keep A a sender through the run so that it keeps sending SRs.
    std::atomic<bool> sending{true};
    // A packet every 5 ms is well under the shortest report interval of about 15 ms, so A has
    // normally sent something new by each report.
    std::thread media([&] {
        while (sending) {
            buf_vec p = {{12, hdr}, {1000, payload}};
            rtcp_impl::send_packet_handler_vec(&rtcp_impl_of(*a.instance), p);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    // The result is kept rather than asserted: returning here would destroy a joinable thread,
    // which terminates the process.
    bool all = wait_until(seen.m, seen.cv, [&] {
        return seen.b_got_sr >= 2 && seen.b_got_app >= 1 && seen.b_got_sdes_cname >= 2 && seen.a_got_rr >= 2 &&
               seen.a_rr_blocks_on_a >= 1;
    });
    sending = false;
    // The thread uses hdr, payload and sending by reference, so it must end before they go out of
    // scope.
    media.join();
    EXPECT_TRUE(all) << "SR " << seen.b_got_sr << " APP " << seen.b_got_app << " SDES " << seen.b_got_sdes_cname
                     << " RR " << seen.a_got_rr << " blocks " << seen.a_rr_blocks_on_a;
    {
        // B is still running and its hooks may still write.
        std::lock_guard<std::mutex> lock(seen.m);
        EXPECT_EQ(seen.b_sr_ssrc, SSRC_A);
        EXPECT_EQ(seen.app_name, "QRX1");
        EXPECT_EQ(seen.app_payload, std::vector<uint8_t>(app_data, app_data + 8));
    }

    auto knows_a = [&] {
        auto p = b.instance->get_participants();
        return std::find(p.begin(), p.end(), SSRC_A) != p.end();
    };
    // Checked before A leaves, since otherwise B forgetting A below would prove nothing.
    EXPECT_TRUE(knows_a());

    // A leaves: its last report carries a BYE, after which B forgets it.
    EXPECT_EQ(a.instance->stop(), RTP_OK);
    // The BYE reaches B asynchronously, so its participant list is polled for up to 200 * 10 ms =
    // 2 s.
    bool forgotten = false;
    for (int i = 0; i < 200 && !forgotten; ++i) {
        forgotten = !knows_a();
        if (!forgotten)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(forgotten);
    EXPECT_FALSE(sfp->is_port_in_use(port_a)); // the last stream of the port released it

    b.instance->stop();
    EXPECT_FALSE(sfp->is_port_in_use(port_b));
}

} // namespace

TEST(RtcpExchange, TwoInstancesReportToEachOtherAndSayGoodbye)
{
    testing::internal::CaptureStderr();
    run_exchange(23300, 23302);
    std::string log = testing::internal::GetCapturedStderr();
    // These checks match the log by its exact text, so rewording a message in the library affects
    // them.
    EXPECT_NE(log.find("RTCP report reader created!"), std::string::npos);
    EXPECT_NE(log.find("Destroying participant with BYE"), std::string::npos);
    EXPECT_EQ(log.find("Failed to send RTCP status report!"), std::string::npos);
}

namespace {

bool tool_exists(const char *name)
{
    // The shell's exit status is the answer. The name goes into the command unquoted, so pass
    // plain program names.
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Returns stdout with its trailing newline and ignores the exit status. A failed popen yields a
// non-empty text, so checks that expect empty output fail rather than pass.
std::string run_output(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "<popen failed>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace

TEST(RtcpExchange, CapturedExchangeDecodesCleanlyInTshark)
{
    if (!tool_exists("tshark") || !tool_exists("dumpcap"))
        GTEST_SKIP() << "tshark/dumpcap not installed (Debian package tshark)";

    const uint16_t PORT_A = 23310, PORT_B = 23312;
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir_template[] = "/tmp/quorix_rtcp_capXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string pcap = dir + "/rtcp.pcapng";
    const std::string errlog = dir + "/dumpcap.err";

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both output streams go to the file that the parent polls for the capture banner.
        int fd = open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        // Returns only on failure. The 60 s limit ends the capture even if the parent never
        // signals it.
        execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", "udp port 23310 or udp port 23312", "-w", pcap.c_str(),
               "-a", "duration:60", static_cast<char *>(nullptr));
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // must not run or flush twice.
        _exit(127);
    }

    // Ready once dumpcap announces the capture; gone early means capturing is not permitted here.
    bool ready = false, exited = false;
    // Waits at most 500 * 20 ms = 10 s.
    for (int i = 0; i < 500 && !ready && !exited; ++i) {
        std::ifstream in(errlog);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ready = text.find("Capturing on") != std::string::npos;
        int status;
        // With WNOHANG this gives 0 while the child runs and its pid once it has ended, which also
        // reaps it; after that the pid must not be signalled or waited for again.
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!ready && !exited)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
        if (!exited) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::ifstream in(errlog);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GTEST_SKIP() << "capturing on lo is not permitted here: " << text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // filter attached after the banner

    testing::internal::CaptureStderr();
    run_exchange(PORT_A, PORT_B);
    testing::internal::GetCapturedStderr();

    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let the last datagrams be written
    // SIGINT makes dumpcap finish its file, and the wait ensures that it is complete before tshark
    // reads it.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);

    // The ports are not registered for RTCP, so tshark is told how to decode them.
    const std::string decode = "tshark -r " + pcap + " -d udp.port==23310,rtcp -d udp.port==23312,rtcp ";
    // tshark's own notices go to stderr; the frame count shows that it did read the capture.
    std::string frames = run_output(decode + "-T fields -e frame.number 2>/dev/null | wc -l");
    std::string rtcp_frames = run_output(decode + "-Y rtcp -T fields -e frame.number 2>/dev/null | wc -l");
    // A compound packet lists its types on one line, such as 200,202; splitting at the commas and
    // sorting leaves each type once.
    std::string kinds = run_output(decode + "-Y rtcp -T fields -e rtcp.pt 2>/dev/null | tr ',' '\\n' | sort -u");
    std::string bad = run_output(decode + "-Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null");
    std::string not_rtcp = run_output(decode + "-Y 'udp && !rtcp' 2>/dev/null");

    // At least: first reports of both sides, an SR with the APP, and A's last report with its BYE.
    EXPECT_GE(std::atoi(frames.c_str()), 4) << frames;
    EXPECT_EQ(frames, rtcp_frames) << "every captured datagram decodes as RTCP";
    EXPECT_EQ(bad, "") << "malformed or erroneous RTCP in the capture";
    EXPECT_EQ(not_rtcp, "");
    // In order: SR, RR, SDES, BYE and APP.
    for (const char *pt : {"200", "201", "202", "203", "204"})
        EXPECT_NE(kinds.find(pt), std::string::npos) << "packet type " << pt << " missing; seen:\n" << kinds;

    // After a failure the capture stays on disk for inspection.
    if (!HasFailure())
        std::system(("rm -rf " + dir).c_str());
    else
        std::fprintf(stderr, "capture kept in %s\n", pcap.c_str());
}
