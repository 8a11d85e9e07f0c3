// SPDX-License-Identifier: BSD-2-Clause
// lagprobe against lagecho on loopback with the bundled media, and lagprobe with no peer at all.

#include "bench/program_runner.hh"
#include "quorix/v3c_util.hh"
#include "util/ivf.hh"
#include "util/util.hh"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using bench_test::child;
using bench_test::read_file;
using bench_test::temp_dir;
using bench_test::write_file;

namespace {

// The children change into a temporary directory before they start, so this has to be an absolute
// path; a relative one would be looked up inside that directory.
const std::string DATA = BENCH_DATA_DIR;

// NAL units in an Annex-B stream: every 00 00 01 (emulation prevention keeps it out of NAL data).
size_t count_start_codes(const std::string &s)
{
    size_t n = 0;
    // Adding 2 to i, not subtracting it from the size, keeps strings shorter than three bytes from
    // wrapping the unsigned bound. A four-byte 00 00 00 01 counts once: at its first byte the
    // third byte is still 0, and the match comes one byte later.
    for (size_t i = 0; i + 2 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            ++n;
    return n;
}

// Built on getline, so an empty field in the middle is kept but one after a final separator is
// dropped: "a;;b" gives three parts, "a;b;" gives two.
std::vector<std::string> split(const std::string &line, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, sep))
        parts.push_back(item);
    return parts;
}

// What a loss-free run must report. The test subtracts classified from received as unsigned
// numbers, so classified must not be the larger one.
struct expectation {
    size_t classified; // intra + inter frames
    size_t received;   // every frame the hook is given
};

expectation expected_for_clip()
{
    std::string clip = DATA + "/clip.hevc";
    std::vector<uint64_t> sizes;
    // A missing size file leaves the vector empty, which gives classified 0; the caller asserts a
    // count above 0 before it starts any process.
    get_chunk_sizes(DATA + "/clip.mhevc", sizes);
    // One picture (one VCL unit) per access unit; parameter sets come back as frames of their own.
    return {sizes.size(), count_start_codes(read_file(clip))};
}

expectation expected_for_v3c()
{
    std::string file = read_file(DATA + "/sample.v3c");
    v3c_file_map map;
    // Whatever the parser prints is captured and dropped, so that it stays out of the test log.
    testing::internal::CaptureStdout();
    mmap_v3c_file(&file[0], file.size(), map);
    testing::internal::GetCapturedStdout();
    size_t sent = 0;
    // The six-bit type sits above the lowest bit of the first header byte: 0x28 gives 20 and is
    // counted, 0x48 gives 36 and is not. The size check comes first because an empty unit has no
    // header byte to read at its location.
    for (const auto &u : map.ad_units)
        for (const auto &n : u.nal_infos)
            if (n.size > 0 && ((static_cast<uint8_t>(file[n.location]) >> 1) & 0x3F) < 30)
                ++sent;
    // Both counts are the same here: atlas units of type 30 and above are not expected back at
    // all, so one that returned as a frame would fail the test.
    return {sent, sent};
}

// Every frame of an IVF clip is one picture and comes back as one frame.
expectation expected_for_ivf(const std::string &path)
{
    std::string file = read_file(path);
    ivf_frames frames;
    read_ivf_frames(file.data(), file.size(), frames);
    return {frames.sizes.size(), frames.sizes.size()};
}

// LAGPROBE_FRAMES: a header, then "index class round_trip_us" for every returned frame in order.
void check_frame_lines(const std::string &text, const expectation &e)
{
    std::stringstream in(text);
    std::string line;
    // A failed ASSERT leaves just this function, not the calling test, whose later checks still
    // run.
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "# index class round_trip_us");
    // index counts all lines and must end at received; pictures counts the intra and inter ones
    // and must end at classified.
    size_t index = 0, pictures = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f = split(line, ' ');
        ASSERT_EQ(f.size(), 3u) << line;
        // Incremented before the comparison, so numbering has to start at 1 and run without gaps
        // or repeats.
        EXPECT_EQ(f[0], std::to_string(++index));
        if (f[1] == "intra" || f[1] == "inter")
            ++pictures;
        else
            EXPECT_TRUE(f[1] == "non-vcl" || f[1] == "other") << line;
        // No upper bound is set, because the time depends on the machine. Text that does not start
        // with a number makes stoll throw, which gtest reports as a failure.
        EXPECT_GE(std::stoll(f[2]), 0) << line;
    }
    EXPECT_EQ(index, e.received);
    EXPECT_EQ(pictures, e.classified);
}

} // namespace

// Loopback at 30 fps loses nothing: every sent unit comes back and every picture is classified.
TEST(LagprobeEndToEnd, EchoesEveryFrameOfTheBundledMedia)
{
    // One media file with its own pair of ports. The expected counts are worked out while the
    // table is built, before the first process starts, and srtp comes last so that plain rows can
    // leave it out.
    struct row {
        const char *name;
        std::string input;
        std::string format;
        int probe_port;
        int echo_port;
        expectation expected;
        std::string srtp = "0";
    } rows[] = {
        {"H.265 clip", DATA + "/clip.hevc", "hevc", 25200, 25202, expected_for_clip()},
        {"V3C atlas data", DATA + "/sample.v3c", "atlas", 25210, 25212, expected_for_v3c()},
        {"H.265 clip over SRTP", DATA + "/clip.hevc", "hevc", 25220, 25222, expected_for_clip(), "1"},
        {"VP9 clip", DATA + "/clip.vp9.ivf", "vp9", 25260, 25262, expected_for_ivf(DATA + "/clip.vp9.ivf")},
        {"AV1 clip", DATA + "/clip.av1.ivf", "av1", 25270, 25272, expected_for_ivf(DATA + "/clip.av1.ivf")},
    };
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"LAGPROBE_SRTP_KEY", "8f1e3a5c7b9d0f2e4a6c8e0b2d4f6a8c"},
        {"LAGPROBE_SRTP_SALT", "1a2b3c4d5e6f708192a3b4c5d6e7"}};

    for (auto &r : rows) {
#ifndef __RTP_CRYPTO__
        // Without the crypto build just the SRTP row is passed over; the others still run.
        if (r.srtp != "0")
            continue;
#endif
        // The echo and the probe get the same key and salt, as SRTP needs on both ends. The frame
        // log variable is added to the probe's copy alone.
        const auto env = r.srtp != "0" ? keys : std::vector<std::pair<std::string, std::string>>{};
        auto probe_env = env;
        // A relative name is enough: the probe runs inside the temporary directory, where the test
        // later reads the file.
        probe_env.push_back({"LAGPROBE_FRAMES", "frames.txt"});
        // Guards against an empty pass: had the media not been read, zero frames expected and zero
        // returned would agree.
        ASSERT_GT(r.expected.classified, 0u) << r.name;
        // A new directory per row is needed because latency_results is appended to, and the checks
        // below expect a single line. Declared before the children, it is also destroyed after
        // them, so no running process loses its working directory.
        temp_dir dir;
        // The idle time-out is only a safety net should this test die before stopping the echo.
        child echo({LAGECHO_BIN, "127.0.0.1", std::to_string(r.echo_port), "127.0.0.1", std::to_string(r.probe_port),
                    r.format, r.srtp, "60"},
                   dir.path(), "echo", env);
        // The probe must not start before the echo listens, or its first frames would be lost and
        // the "lost 0" check would fail. The echo's stdout is a file, so this line shows up only
        // once the program has flushed it.
        ASSERT_TRUE(echo.wait_for_output("lagecho: echoing")) << r.name << ":\n" << echo.err();

        // The ports mirror those given to the echo: in the first row the probe uses 25200 locally
        // and sends to 25202, while the echo uses 25202 and sends to 25200.
        child probe({LAGPROBE_BIN, r.input, "127.0.0.1", std::to_string(r.probe_port), "127.0.0.1",
                     std::to_string(r.echo_port), "30", r.format, r.srtp},
                    dir.path(), "probe", probe_env);
        // The status is kept and judged only after the echo has been stopped. Asserting here would
        // leave the test early on a failure, and the echo would be killed by its destructor
        // instead of ending by itself with status 0.
        int status = probe.wait();
        echo.signal(SIGTERM);
        EXPECT_EQ(echo.wait(), 0) << r.name;

        ASSERT_EQ(status, 0) << r.name << ":\n" << probe.err();
        std::string out = probe.out();
        EXPECT_NE(
            out.find("Ending latency send test with " + std::to_string(r.expected.received) + " frames received\n"),
            std::string::npos)
            << r.name << ":\n"
            << out;

        std::string results = read_file(dir.file("latency_results"));
        ASSERT_FALSE(results.empty()) << r.name;
        EXPECT_EQ(results.back(), '\n') << r.name;
        // The newline is cut off first, or it would stay attached to the last average. A line such
        // as "10;12.5;3;nan" then splits into the frame count and three averages.
        std::vector<std::string> fields = split(results.substr(0, results.size() - 1), ';');
        ASSERT_EQ(fields.size(), 4u) << r.name << ": " << results;
        EXPECT_EQ(fields[0], std::to_string(r.expected.classified)) << r.name;
        // Looking for a digit rejects "nan", the average over no frames. Media put in place of the
        // bundled files must therefore have frames behind each of the three averages.
        for (size_t i = 1; i < 4; ++i)
            EXPECT_NE(fields[i].find_first_of("0123456789"), std::string::npos)
                << r.name << ": average " << i << " is " << fields[i];

        // Microsecond resolution: a loopback round trip is well under a millisecond, so whole milliseconds
        // would show as 0 or 1.
        EXPECT_NE(fields[3].find('.'), std::string::npos) << r.name << ": average " << fields[3];

        // Sent and returned both count pictures, not NAL units, so parameter sets that come back
        // do not make returned exceed sent.
        std::string summary = "frames sent " + std::to_string(r.expected.classified) + ", returned " +
                              std::to_string(r.expected.classified) + ", lost 0 (0.0 %)\n";
        EXPECT_NE(out.find(summary), std::string::npos) << r.name << ":\n" << out;
        EXPECT_NE(out.find("round trip per frame, ms: median "), std::string::npos) << r.name;
        // The "frames received" of the closing line and "returned" differ by the non-picture units.
        std::string received = "frames received " + std::to_string(r.expected.received) + ": returned " +
                               std::to_string(r.expected.classified) + ", non-VCL NAL units " +
                               std::to_string(r.expected.received - r.expected.classified) + ", unclassified 0\n";
        EXPECT_NE(out.find(received), std::string::npos) << r.name << ":\n" << out;
        check_frame_lines(read_file(dir.file("frames.txt")), r.expected);

        // The stderr summary repeats the count.
        EXPECT_NE(probe.err().find(std::to_string(r.expected.classified) + ": intra "), std::string::npos) << r.name;
        // Read after the echo has ended, when its closing totals are in the file. The echo counts
        // what it sent back, including non-picture units, hence received and not classified.
        EXPECT_NE(echo.out().find("echoed " + std::to_string(r.expected.received)), std::string::npos)
            << r.name << ":\n"
            << echo.out();
    }
}

// Nobody echoes: zero totals, averages that are not numbers, a clear verdict with status 1, and each
// run still appends its line.
TEST(LagprobeEndToEnd, NoPeerSaysSoAndStillAppends)
{
    // Shared by both runs on purpose, so that the second one finds the results file of the first
    // and has to append to it.
    temp_dir dir;
    // A start code, a two-byte H.265 header and two bytes of data; 0x02 shifted right by one is
    // type 1, an inter picture. The explicit length 8 is needed because the text begins with zero
    // bytes.
    std::string frames = std::string("\x00\x00\x00\x01\x02\x01\xAA\xBB", 8);
    std::string sizes;
    // Three little-endian sizes of 8 match the three 8-byte frames written below. With the stray
    // "abc" the size file is 27 bytes long.
    for (int i = 0; i < 3; ++i)
        sizes += std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8);
    sizes += "abc"; // not a whole size: ignored with a warning, the run goes on
    write_file(dir.file("three.hevc"), frames + frames + frames);
    write_file(dir.file("three.mhevc"), sizes);

    for (int run = 0; run < 2; ++run) {
        // 1000 fps keeps the sending short, at one millisecond per frame. Reusing the tag is fine
        // because the captured output is truncated at each start, so the checks see the current
        // run alone.
        child probe({LAGPROBE_BIN, "three.hevc", "127.0.0.1", "25220", "127.0.0.1", "25222", "1000", "hevc", "0"},
                    dir.path(), "probe", {{"LAGPROBE_FRAMES", "frames.txt"}});
        ASSERT_EQ(probe.wait(), 1) << probe.err();
        std::string out = probe.out();
        EXPECT_NE(out.find("Starting latency send test with 3 chunks\n"), std::string::npos) << out;
        EXPECT_NE(out.find("total intra time 0, total inter time 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("intras: 0, inters: 0, non-vcl: 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Writing latency results into file: latency_results\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Ending latency send test with 0 frames received\n"), std::string::npos) << out;
        EXPECT_NE(out.find("frames sent 3, returned 0, lost 3 (100.0 %)\n"), std::string::npos) << out;
        EXPECT_NE(out.find("frames returned by class: intra 0, inter 0\n"), std::string::npos) << out;
        EXPECT_NE(out.find("frames received 0: returned 0, non-VCL NAL units 0, unclassified 0\n"), std::string::npos)
            << out;
        EXPECT_NE(probe.err().find("0: intra nan, inter nan, avg nan\n"), std::string::npos) << probe.err();
        EXPECT_NE(probe.err().find("no frame returned from 127.0.0.1:25222: is lagecho running?\n"), std::string::npos)
            << probe.err();
        // Holds after the second run too, so the frame log is started afresh each time, unlike
        // latency_results.
        EXPECT_EQ(read_file(dir.file("frames.txt")), "# index class round_trip_us\n");
        EXPECT_NE(probe.err().find("ends in 3 bytes that are not a whole size"), std::string::npos) << probe.err();
    }
    EXPECT_EQ(read_file(dir.file("latency_results")), "0;nan;nan;nan\n0;nan;nan;nan\n");
}

// A peer with another SRTP key: authentication refuses every packet both ways, so nothing is echoed
// and nothing is counted as returned (encryption alone used to return decrypted garbage as frames).
TEST(LagprobeEndToEnd, MismatchedSrtpKeyReturnsNothing)
{
#ifndef __RTP_CRYPTO__
    GTEST_SKIP() << "SRTP needs the crypto build";
#endif
    // Both ends share the salt, so the key is the one thing that differs.
    const std::string salt = "1a2b3c4d5e6f708192a3b4c5d6e7";
    temp_dir dir;
    child echo({LAGECHO_BIN, "127.0.0.1", "25232", "127.0.0.1", "25230", "hevc", "1", "60"}, dir.path(), "echo",
               {{"LAGPROBE_SRTP_KEY", "8f1e3a5c7b9d0f2e4a6c8e0b2d4f6a8c"}, {"LAGPROBE_SRTP_SALT", salt}});
    ASSERT_TRUE(echo.wait_for_output("lagecho: echoing")) << echo.err();
    // Five times the rate of the media test, so a frame leaves about every 6.7 ms instead of 33.3
    // ms; no latency is checked here.
    child probe({LAGPROBE_BIN, DATA + "/clip.hevc", "127.0.0.1", "25230", "127.0.0.1", "25232", "150", "hevc", "1"},
                dir.path(), "probe",
                {{"LAGPROBE_SRTP_KEY", "00112233445566778899aabbccddeeff"}, {"LAGPROBE_SRTP_SALT", salt}});
    EXPECT_EQ(probe.wait(), 1);
    echo.signal(SIGTERM);
    EXPECT_EQ(echo.wait(), 0);

    // The clip's picture count is what the probe reports as sent, and with nothing returned the
    // same number must be reported as lost.
    const size_t sent = expected_for_clip().classified;
    std::string out = probe.out();
    EXPECT_NE(out.find("Ending latency send test with 0 frames received\n"), std::string::npos) << out;
    EXPECT_NE(out.find("frames sent " + std::to_string(sent) + ", returned 0, lost " + std::to_string(sent)),
              std::string::npos)
        << out;
    EXPECT_NE(probe.err().find("is lagecho running with the same SRTP key and salt?\n"), std::string::npos)
        << probe.err();
    // The number after "refused" is left open, since it counts refusals and not the frames of the
    // clip. With nothing refused the line ends right after the echoed count, as the idle and
    // signal test expects.
    EXPECT_NE(echo.out().find("lagecho: received 0 frames, echoed 0; refused "), std::string::npos) << echo.out();
}

// Six arguments are complete and a seventh sets the idle time-out, so the usage rows use none,
// five and eight. The remaining rows have a valid count and fail on one value. A program that
// wrongly kept running would be killed by wait() and give -1, not 1.
TEST(Lagecho, ArgumentErrorsEndWithStatusOne)
{
    temp_dir dir;
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stderr_part;
    } rows[] = {
        {"no arguments", {}, {}, "usage: lagecho <local address>"},
        {"five arguments", {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc"}, {}, "usage: lagecho"},
        {"eight arguments", {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc", "0", "5", "x"}, {}, "usage: lagecho"},
        {"idle time-out not a number",
         {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc", "0", "soon"},
         {},
         "idle time-out must be a positive number"},
        {"idle time-out zero",
         {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc", "0", "0"},
         {},
         "idle time-out must be a positive number"},
        {"srtp without key", {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc", "1"}, {}, "LAGPROBE_SRTP_KEY"},
        {"srtp with a bad salt",
         {"127.0.0.1", "25300", "127.0.0.1", "25301", "hevc", "1"},
         {{"LAGPROBE_SRTP_KEY", "000102030405060708090a0b0c0d0e0f"}, {"LAGPROBE_SRTP_SALT", "zz"}},
         "28 hex digits"},
        // It used to say "echoing" and wait for frames no lagprobe sends (here until the idle time-out).
        {"format it cannot echo",
         {"127.0.0.1", "25300", "127.0.0.1", "25301", "h264", "0", "5"},
         {},
         "Unsupported sender format: h264\n"},
    };
    for (auto &r : rows) {
        std::vector<std::string> argv{LAGECHO_BIN};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        // Inherited key variables are removed before the row's own are set, so a key exported in
        // the developer's shell cannot satisfy the row that expects a missing one.
        child p(argv, dir.path(), "echo", r.env, {"LAGPROBE_SRTP_KEY", "LAGPROBE_SRTP_SALT"});
        EXPECT_EQ(p.wait(), 1) << r.name;
        EXPECT_NE(p.err().find(r.stderr_part), std::string::npos) << r.name << ":\n" << p.err();
    }
}

TEST(Lagecho, StopsOnSignalOrWhenIdle)
{
    temp_dir dir;
    struct row {
        const char *name;
        int sig; // 0: none, the idle time-out ends it
        std::string idle;
        int port;
    } rows[] = {
        {"SIGTERM", SIGTERM, "", 25310},
        {"SIGINT", SIGINT, "", 25312},
        {"idle time-out", 0, "0.2", 25314},
    };
    for (auto &r : rows) {
        std::vector<std::string> argv{
            LAGECHO_BIN, "127.0.0.1", std::to_string(r.port), "127.0.0.1", std::to_string(r.port + 1), "h265", "0"};
        // The argument is left out altogether, not passed empty, so the signal rows also cover the
        // six-argument form.
        if (!r.idle.empty())
            argv.push_back(r.idle);
        // Own output files per row, so the wait cannot see a previous run's line.
        child p(argv, dir.path(), "echo" + std::to_string(r.port));
        // The signal may be sent only once this line is out. Before its handler is in place
        // SIGTERM would simply kill the process, and wait() would give 128 + 15 = 143 instead of
        // 0. A process that has already ended on its idle time-out still passes, because the
        // output is read once more after the end.
        ASSERT_TRUE(p.wait_for_output("lagecho: echoing")) << r.name << ":\n" << p.err();
        if (r.sig)
            p.signal(r.sig);
        EXPECT_EQ(p.wait(), 0) << r.name << ":\n" << p.out() << p.err();
        // The totals have to be printed on all three ways out, which shows that the program left
        // through its normal end.
        EXPECT_NE(p.out().find("lagecho: received 0 frames, echoed 0\n"), std::string::npos) << r.name;
    }
}
