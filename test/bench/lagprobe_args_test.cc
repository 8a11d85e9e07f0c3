// SPDX-License-Identifier: BSD-2-Clause
// lagprobe's command line and the input checks that end it with status 1 before anything is sent.

#include "bench/program_runner.hh"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using bench_test::child;
using bench_test::temp_dir;
using bench_test::write_file;

namespace {

const std::string USAGE = "usage: ./quorix/lagprobe <input file> <local address> <local port> <remote address> "
                          "<remote port> <fps> <format> <srtp> \n";

std::string le64(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Two tiny H.265 "frames" of 8 bytes each.
const std::string TWO_FRAMES = std::string("\x00\x00\x00\x01\x40\x01\xAA\xBB\x00\x00\x00\x01\x02\x01\xCC\xDD", 16);

} // namespace

TEST(LagprobeArgs, WrongArgumentCountPrintsUsage)
{
    temp_dir dir;
    std::vector<std::vector<std::string>> rows = {
        {},
        {"clip.hevc", "127.0.0.1", "25100", "127.0.0.1", "25101", "30", "hevc"},
        {"clip.hevc", "127.0.0.1", "25100", "127.0.0.1", "25101", "30", "hevc", "0", "extra"},
    };
    for (auto &args : rows) {
        std::vector<std::string> argv{LAGPROBE_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        child p(argv, dir.path(), "run");
        EXPECT_EQ(p.wait(), 1) << args.size() << " arguments";
        EXPECT_EQ(p.err(), USAGE) << args.size() << " arguments";
        EXPECT_EQ(p.out(), "") << args.size() << " arguments";
    }
}

// Every row ends with status 1, a message naming the problem and nothing sent; none writes a result.
TEST(LagprobeArgs, BadInputEndsWithStatusOne)
{
    temp_dir dir;
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const std::string salt = "a0a1a2a3a4a5a6a7a8a9aaabacad";

    write_file(dir.file("nochunks.hevc"), TWO_FRAMES);
    write_file(dir.file("emptychunks.hevc"), TWO_FRAMES);
    write_file(dir.file("emptychunks.mhevc"), "");
    write_file(dir.file("long.hevc"), TWO_FRAMES);
    write_file(dir.file("long.mhevc"), le64(8) + le64(9));
    write_file(dir.file("missing.mhevc"), le64(8) + le64(8));
    write_file(dir.file("empty.hevc"), "");
    write_file(dir.file("empty.mhevc"), le64(8));
    write_file(dir.file("good.hevc"), TWO_FRAMES);
    write_file(dir.file("good.mhevc"), le64(8) + le64(8));
    // 2-byte unit sizes; a parameter set unit claiming 200 bytes in a 7-byte file.
    write_file(dir.file("lying.v3c"), std::string("\x20\x00\xC8\x00\x00\x00\x00", 7));

    struct row {
        const char *name;
        std::string input;
        std::string fps;
        std::string format;
        std::string srtp;
        std::vector<std::pair<std::string, std::string>> env;
        std::string stderr_part; // empty: only the status is checked
    };
    std::vector<row> rows = {
        {"missing chunk-size file", "nochunks.hevc", "30", "hevc", "0", {}, "Input fail before starting\n"},
        {"empty chunk-size file", "emptychunks.hevc", "30", "hevc", "0", {}, "No frame sizes read from"},
        {"chunk past the end of the input", "long.hevc", "30", "h265", "0", {}, "only 8 bytes of the input"},
        {"missing input file", "missing.hevc", "30", "hevc", "0", {}, "Failed to access test file: missing.hevc"},
        {"empty input file", "empty.hevc", "30", "hevc", "0", {}, "Test file is empty: empty.hevc"},
        {"missing V3C file", "none.v3c", "30", "atlas", "0", {}, "Failed to access test file: none.v3c"},
        {"V3C unit past the end", "lying.v3c", "30", "atlas", "0", {}, "not a valid V3C sample stream"},
        // Formats the programs cannot stream used to run the whole test as H.265 and append "0;nan;nan;nan".
        {"format it cannot stream", "good.hevc", "30", "h264", "0", {}, "Unsupported sender format: h264\n"},
        {"format word in upper case", "good.hevc", "30", "H265", "0", {}, "Unsupported sender format: H265\n"},
        {"zero fps", "good.hevc", "0", "hevc", "0", {}, "Invalid frame rate: 0"},
        {"negative fps", "good.hevc", "-30", "hevc", "0", {}, "Invalid frame rate: -30"},
        {"fps not a number", "good.hevc", "fast", "hevc", "0", {}, "Invalid frame rate: fast"},
        {"fps with trailing text", "good.hevc", "30fps", "hevc", "0", {}, "Invalid frame rate: 30fps"},
        {"srtp without key", "good.hevc", "30", "hevc", "1", {}, "LAGPROBE_SRTP_KEY"},
        {"srtp without salt", "good.hevc", "30", "hevc", "srtp", {{"LAGPROBE_SRTP_KEY", key}}, "LAGPROBE_SRTP_SALT"},
        {"srtp with a short key",
         "good.hevc",
         "30",
         "hevc",
         "yes",
         {{"LAGPROBE_SRTP_KEY", key.substr(2)}, {"LAGPROBE_SRTP_SALT", salt}},
         "32 hex digits"},
        // Good keys: the library takes them (a build without crypto refuses the stream instead), and the
        // missing input still ends the run cleanly, the stream torn down and the key never printed.
        {"srtp keyed, input missing",
         "missing.hevc",
         "30",
         "hevc",
         "y",
         {{"LAGPROBE_SRTP_KEY", key}, {"LAGPROBE_SRTP_SALT", salt}},
         ""},
    };

    int port = 25100;
    for (auto &r : rows) {
        port += 2;
        child p({LAGPROBE_BIN, r.input, "127.0.0.1", std::to_string(port), "127.0.0.1", std::to_string(port + 1), r.fps,
                 r.format, r.srtp},
                dir.path(), "run", r.env, {"LAGPROBE_SRTP_KEY", "LAGPROBE_SRTP_SALT"});
        EXPECT_EQ(p.wait(), 1) << r.name;
        std::string err = p.err();
        if (!r.stderr_part.empty()) {
            EXPECT_NE(err.find(r.stderr_part), std::string::npos) << r.name << ":\n" << err;
        }
        EXPECT_EQ(p.out().find("Ending latency send test"), std::string::npos) << r.name;
        EXPECT_EQ(err.find(key), std::string::npos) << r.name << ": the key must not be printed";
        EXPECT_EQ(bench_test::read_file(dir.file("latency_results")), "") << r.name;
    }
}

// Addresses and ports are checked before anything is opened: a port that does not fit 16 bits used to
// wrap (88888 became 23352) and a word became port 0.
TEST(LagprobeArgs, BadAddressOrPortEndsWithStatusOne)
{
    temp_dir dir;
    write_file(dir.file("good.hevc"), TWO_FRAMES);
    write_file(dir.file("good.mhevc"), le64(8) + le64(8));
    struct row {
        std::vector<std::string> addresses_and_ports; // local address, local port, remote address, remote port
        std::string message;
    } rows[] = {
        {{"127.0.0.1", "88888", "127.0.0.1", "25301"}, "Invalid local port: 88888 (a port number from 1 to 65535)"},
        {{"127.0.0.1", "25300", "127.0.0.1", "abc"}, "Invalid remote port: abc"},
        {{"127.0.0.1", "0", "127.0.0.1", "25301"}, "Invalid local port: 0"},
        {{"127.0.0.1", "-1", "127.0.0.1", "25301"}, "Invalid local port: -1"},
        {{"127.0.0.1", "25300", "127.0.0.1", "25301x"}, "Invalid remote port: 25301x"},
        {{"127.0.0.1", "25300", "127.0.0.1", ""}, "Invalid remote port: "},
        {{"localhost", "25300", "127.0.0.1", "25301"}, "Invalid local address: localhost (a numeric IPv4 or IPv6"},
        {{"127.0.0.1", "25300", "peer.example", "25301"}, "Invalid remote address: peer.example"},
    };
    for (auto &r : rows) {
        std::vector<std::string> argv{LAGPROBE_BIN, "good.hevc"};
        argv.insert(argv.end(), r.addresses_and_ports.begin(), r.addresses_and_ports.end());
        argv.insert(argv.end(), {"30", "hevc", "0"});
        child p(argv, dir.path(), "run");
        EXPECT_EQ(p.wait(), 1) << r.message;
        EXPECT_NE(p.err().find(r.message), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "") << r.message;
    }
    // Numeric IPv6 addresses and the extreme ports are accepted (the run then finds no peer).
    child ok({LAGPROBE_BIN, "good.hevc", "::1", "65535", "::1", "1", "1000", "hevc", "0"}, dir.path(), "ok");
    EXPECT_EQ(ok.wait(), 1);
    EXPECT_NE(ok.err().find("no frame returned from ::1:1: is lagecho running?"), std::string::npos) << ok.err();
}
