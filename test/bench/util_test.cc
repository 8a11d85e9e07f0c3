// SPDX-License-Identifier: BSD-2-Clause
// Input, argument and result-file helpers of lagprobe.

#include "bench/program_runner.hh"
#include "util/util.hh"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using bench_test::read_file;
using bench_test::temp_dir;
using bench_test::write_file;

namespace {

// Byte i takes bits 8i to 8i+7, so 1000 (0x3E8) becomes E8 03 and six zero bytes. Shifting, not
// copying memory, gives the same file on a host of either byte order.
std::string le64(uint64_t v)
{
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

} // namespace

// An "m" goes in right after the last '.', so "a/b.c.h265" keeps its first dot and becomes
// "a/b.c.mh265". Without any '.' the result is ".m" alone, with nothing of the input in it.
TEST(ChunkFilename, PutsMBeforeTheLastExtension)
{
    struct row {
        std::string input;
        std::string expected;
    } rows[] = {
        {"video.hevc", "video.mhevc"}, {"a/b.c.h265", "a/b.c.mh265"}, {"noextension", ".m"},
        {"dir.d/file", "dir.md/file"}, // the last '.' wins, even in a directory part
        {"clip.", "clip.m"},           {".hidden", ".mhidden"},       {"/abs/path/clip.vvc", "/abs/path/clip.mvvc"},
    };
    for (auto &r : rows)
        EXPECT_EQ(get_chunk_filename(r.input), r.expected) << r.input;
}

TEST(ChunkSizes, ReadsWholeLittleEndianEntries)
{
    temp_dir dir;
    // Ten entries of 8 bytes, 1000 to 1009, make 80 bytes. The values differ, so a skipped or
    // repeated entry shows up, and three stray bytes give the 83 of the second row.
    std::string ten;
    for (uint64_t i = 0; i < 10; ++i)
        ten += le64(1000 + i);

    struct row {
        const char *name;
        std::string bytes;
        size_t expected_count;
        std::string warning; // part of the line on standard error; empty: nothing is printed
    } rows[] = {
        {"ten entries", ten, 10, ""},
        {"83 bytes: three stray bytes after ten", ten + "abc", 10, "ends in 3 bytes that are not a whole size"},
        {"84 bytes: a four-byte tail", ten + "abcd", 10, "ends in 4 bytes"},
        {"seven bytes only", std::string(7, '\x01'), 0, "ends in 7 bytes"},
        {"empty", "", 0, ""},
        {"one entry, every byte distinct", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 1, ""},
    };
    for (auto &r : rows) {
        // The same path serves all rows; write_file truncates it, so no bytes of a longer earlier
        // row are left behind.
        std::string path = dir.file("clip.mh265");
        write_file(path, r.bytes);
        std::vector<uint64_t> sizes;
        // Captured around this one call, so that the comparison with an empty string proves that
        // whole entries are read without a word.
        testing::internal::CaptureStderr();
        get_chunk_sizes(path, sizes);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sizes.size(), r.expected_count) << r.name;
        if (r.warning.empty())
            EXPECT_EQ(err, "") << r.name; // an empty file meets its end at the first read, not before
        else
            EXPECT_NE(err.find(r.warning), std::string::npos) << r.name << ": " << err;
        if (r.expected_count == 10) {
            for (uint64_t i = 0; i < 10; ++i)
                EXPECT_EQ(sizes[i], 1000 + i) << r.name;
        }
        if (r.expected_count == 1) {
            // The first byte in the file is the lowest one of the value. Eight different bytes
            // make any other order visible, which a small number with many zero bytes might not.
            EXPECT_EQ(sizes[0], 0x0807060504030201ULL) << r.name;
        }
    }
}

// The caller's vector is added to and not cleared, so a caller that reuses one must empty it
// first.
TEST(ChunkSizes, AppendsToWhatIsThere)
{
    temp_dir dir;
    write_file(dir.file("c.mx"), le64(5) + le64(6));
    std::vector<uint64_t> sizes{1};
    get_chunk_sizes(dir.file("c.mx"), sizes);
    // The parentheses around the vector keep the preprocessor from taking the commas in the braces
    // for separate macro arguments.
    EXPECT_EQ(sizes, (std::vector<uint64_t>{1, 5, 6}));
}

// Besides the message, the untouched vector is the sign of failure checked here, so callers have
// to look for an empty result before they go on.
TEST(ChunkSizes, MissingFileReportsFailBeforeStarting)
{
    temp_dir dir;
    std::vector<uint64_t> sizes;
    testing::internal::CaptureStderr();
    get_chunk_sizes(dir.file("nothing.mhevc"), sizes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input fail before starting\n");
    EXPECT_TRUE(sizes.empty());
}

TEST(GetMem, MapsWholeFilePrivately)
{
    temp_dir dir;
    std::string content = "\x00\x00\x00\x01\x40\x01 some bytes";
    // Makes the file longer than a 4096-byte page and not a multiple of it, so with pages of that
    // size a length rounded up to 8192 would be caught.
    content += std::string(5000, 'x');
    write_file(dir.file("clip.hevc"), content);

    size_t len = 0;
    char *mem = get_mem(dir.file("clip.hevc"), len);
    // These two must hold before the comparison, which reads len bytes through mem and would run
    // past valid memory otherwise.
    ASSERT_NE(mem, nullptr);
    ASSERT_EQ(len, content.size());
    EXPECT_EQ(std::memcmp(mem, content.data(), len), 0);

    // Writable, and writing leaves the file alone.
    mem[0] = 'Z';
    // With a private mapping the write goes to a copy of the page. A shared one would carry the
    // 'Z' into the file, and this second read would find it.
    EXPECT_EQ(read_file(dir.file("clip.hevc")), content);
}

// Three failures with a message of their own: the file cannot be accessed, it has no bytes, which
// mmap does not accept as a length, or it exists but cannot be mapped, as with a directory.
TEST(GetMem, RefusesWhatCannotBeMapped)
{
    temp_dir dir;
    write_file(dir.file("empty.hevc"), "");

    struct row {
        const char *name;
        std::string path;
        std::string message;
    } rows[] = {
        {"missing", dir.file("missing.hevc"), "Failed to access test file: " + dir.file("missing.hevc") + "\n"},
        {"empty", dir.file("empty.hevc"), "Test file is empty: " + dir.file("empty.hevc") + "\n"},
        {"directory", dir.path(), "Failed to map test file: " + dir.path() + "\n"},
    };
    for (auto &r : rows) {
        // Its value after a failure is not checked, so callers must go by the null pointer and not
        // by the length.
        size_t len = 12345;
        testing::internal::CaptureStderr();
        char *mem = get_mem(r.path, len);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mem, nullptr) << r.name;
        // Compared as a whole, so an extra line on standard error would fail as well.
        EXPECT_EQ(err, r.message) << r.name;
    }
}

TEST(Arguments, FormatAndSrtpWords)
{
    // One list of words goes through both the format and the SRTP functions, so "1" is an unknown
    // format and yet switches SRTP on. Matching is by exact case: "H265" and "Yes" are not
    // recognised. "vpcc" is accepted without a warning but sets neither the vvc nor the atlas
    // flag.
    struct row {
        const char *word;
        bool vvc;
        bool atlas;
        bool srtp;
        bool warns;
    } rows[] = {
        {"vvc", true, false, false, false},   {"h266", true, false, false, false},
        {"hevc", false, false, false, false}, {"h265", false, false, false, false},
        {"atlas", false, true, false, false}, {"vpcc", false, false, false, false},
        {"H265", false, false, false, true},  {"VVC", false, false, false, true},
        {"", false, false, false, true},      {"1", false, false, true, true},
        {"yes", false, false, true, true},    {"y", false, false, true, true},
        {"srtp", false, false, true, true},   {"0", false, false, false, true},
        {"Yes", false, false, false, true},   {"no", false, false, false, true},
    };
    for (auto &r : rows) {
        // Just get_vvc_state runs inside this capture, so it is the function that has to print the
        // warning.
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_vvc_state(r.word), r.vvc) << r.word;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, r.warns ? "Unsupported sender format: " + std::string(r.word) + "\n" : "") << r.word;
        EXPECT_EQ(get_atlas_state(r.word), r.atlas) << r.word;
        EXPECT_EQ(get_srtp_state(r.word), r.srtp) << r.word;

        // The words that warn are the ones both programs refuse.
        stream_format f = stream_format::h265;
        // The output is dropped here, as only the return value and the format matter; the capture
        // keeps messages for refused words out of the log.
        testing::internal::CaptureStderr();
        EXPECT_EQ(get_stream_format(r.word, f), !r.warns) << r.word;
        testing::internal::GetCapturedStderr();
        // Atlas and vvc are never both set in the table; a supported word with neither flag,
        // "vpcc" included, has to come out as H.265.
        stream_format named = r.atlas ? stream_format::atlas : (r.vvc ? stream_format::h266 : stream_format::h265);
        if (!r.warns) {
            // f already starts as h265, so it is the h266 and atlas rows that prove it is written.
            // For refused words its value is left unchecked.
            EXPECT_EQ(f, named) << r.word;
        }
    }
}

TEST(LatencyResults, AppendsOneLinePerRun)
{
    temp_dir dir;
    std::string path = dir.file("latency_results");

    testing::internal::CaptureStdout();
    write_latency_results_to_file(path, 10, 12.5f, 3.0f, average_ms(0, 0));
    // Shows the number formatting: 1/3 is written with six significant digits as 0.333333, and 7/2
    // as 3.5. A total of 100 over a count of 0 has to give nan, where a plain floating-point
    // division would give inf.
    write_latency_results_to_file(path, 150, 1.0f / 3.0f, average_ms(7, 2), average_ms(100, 0));
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Writing latency results into file: " + path + "\n" + "Writing latency results into file: " + path +
                       "\n");
    EXPECT_EQ(read_file(path), "10;12.5;3;nan\n150;0.333333;3.5;nan\n");
}

// A directory cannot be opened for writing even by root, whom a read-only file would not stop. The
// announcement on standard output comes out all the same, so it does not prove that a line was
// written.
TEST(LatencyResults, UnopenableFileIsSkippedSilently)
{
    temp_dir dir;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    write_latency_results_to_file(dir.path(), 1, 1, 1, 1); // a directory
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out, "Writing latency results into file: " + dir.path() + "\n");
}

TEST(Average, SinglePrecisionQuotientOrNan)
{
    // 25 over 2 must keep its fraction; dividing as integers would give 12. A total of 0 over a
    // real count is 0, and nan is kept for a count of 0.
    EXPECT_FLOAT_EQ(average_ms(25, 2), 12.5f);
    EXPECT_FLOAT_EQ(average_ms(0, 3), 0.0f);
    EXPECT_TRUE(std::isnan(average_ms(0, 0)));
    EXPECT_FALSE(std::signbit(average_ms(0, 0))); // prints as "nan", not "-nan"
}

TEST(SrtpKey, HexFromEnvironment)
{
    // Byte i of this key has the value i, and byte i of the salt is 0xA0 + i, so the decoded bytes
    // can be checked by index. The key has lower-case digits and the salt upper-case ones, which
    // makes the good row cover both.
    const std::string key = "000102030405060708090a0b0c0d0e0f";
    const std::string salt = "A0A1A2A3A4A5A6A7A8A9AAABACAD";

    struct row {
        const char *name;
        const char *key;  // null: unset
        const char *salt; // null: unset
        bool ok;
        const char *message_part;
    } rows[] = {
        {"both good", key.c_str(), salt.c_str(), true, ""},
        {"key unset", nullptr, salt.c_str(), false, "LAGPROBE_SRTP_KEY"},
        {"salt unset", key.c_str(), nullptr, false, "LAGPROBE_SRTP_SALT"},
        {"key empty", "", salt.c_str(), false, "LAGPROBE_SRTP_KEY"},
        {"key one digit short", "000102030405060708090a0b0c0d0e0", salt.c_str(), false, "32 hex digits"},
        {"key one digit long", "000102030405060708090a0b0c0d0e0f0", salt.c_str(), false, "32 hex digits"},
        {"key not hex", "000102030405060708090a0b0c0d0e0g", salt.c_str(), false, "32 hex digits"},
        {"salt with separators", key.c_str(), "A0:A1:A2:A3:A4:A5:A6:A7:A8:A9", false, "28 hex digits"},
        {"salt as long as a key", key.c_str(), key.c_str(), false, "28 hex digits"},
    };
    for (auto &r : rows) {
        // Both variables are set or removed in each pass, because the environment belongs to the
        // whole test process and would otherwise still hold the previous row's values.
        if (r.key)
            setenv("LAGPROBE_SRTP_KEY", r.key, 1);
        else
            unsetenv("LAGPROBE_SRTP_KEY");
        if (r.salt)
            setenv("LAGPROBE_SRTP_SALT", r.salt, 1);
        else
            unsetenv("LAGPROBE_SRTP_SALT");

        std::vector<uint8_t> k, s;
        testing::internal::CaptureStderr();
        bool ok = load_srtp_master_key(k, s);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, r.ok) << r.name;
        EXPECT_NE(err.find(r.message_part), std::string::npos) << r.name << ": " << err;
        // The secret itself is never echoed.
        if (r.key && std::strlen(r.key) > 0) {
            // The guard above is needed because searching for an empty string succeeds at position
            // 0 of any message.
            EXPECT_EQ(err.find(r.key), std::string::npos) << r.name;
        }
        if (ok) {
            // Two hex digits make one byte, so 32 digits give a 16-byte key and 28 give a 14-byte
            // salt. The sizes are asserted first because the loops below run up to them.
            ASSERT_EQ(k.size(), SRTP_MASTER_KEY_SIZE);
            ASSERT_EQ(s.size(), SRTP_MASTER_SALT_SIZE);
            // Swapped digits would show at once: "01" would be read as 0x10, which is 16 and not
            // 1.
            for (size_t i = 0; i < k.size(); ++i)
                EXPECT_EQ(k[i], i);
            for (size_t i = 0; i < s.size(); ++i)
                EXPECT_EQ(s[i], 0xA0 + i);
        }
    }
    // Leaves no key behind for later tests in this process or for programs they start.
    unsetenv("LAGPROBE_SRTP_KEY");
    unsetenv("LAGPROBE_SRTP_SALT");
}

TEST(ClassifyPicture, FromTheFirstNalHeader)
{
    // Only h266 and atlas have a flag in classify_picture; h265 is the case with both flags false.
    enum codec { h265, h266, atlas };
    struct row {
        const char *name;
        codec c;
        // H.265 and H.266 payloads begin with a four-byte start code, atlas ones with the header
        // itself. H.265 and atlas keep the type in the first header byte, 0x2A >> 1 = 21; H.266
        // keeps it in the second, 0x49 >> 3 = 9. That is why five bytes are too few for H.266
        // while one is enough for atlas.
        std::vector<uint8_t> payload;
        // The rows sit on the edges of the ranges. H.265 types up to 15 are inter, 16 to 23 intra
        // and 24 onwards non_vcl; for H.266 the edges lie after 6 and after 10. Atlas type 36
        // gives none, not non_vcl.
        picture_class expected;
    } rows[] = {
        {"h265 TRAIL_R", h265, {0, 0, 0, 1, 0x02, 0x01}, picture_class::inter},
        {"h265 type 15", h265, {0, 0, 0, 1, 0x1E, 0x01}, picture_class::inter},
        {"h265 BLA_W_LP 16", h265, {0, 0, 0, 1, 0x20, 0x01}, picture_class::intra},
        {"h265 IDR_N_LP 20", h265, {0, 0, 0, 1, 0x28, 0x01}, picture_class::intra},
        {"h265 CRA 21", h265, {0, 0, 0, 1, 0x2A, 0x01}, picture_class::intra},
        {"h265 reserved IRAP 23", h265, {0, 0, 0, 1, 0x2E, 0x01}, picture_class::intra},
        {"h265 reserved 24", h265, {0, 0, 0, 1, 0x30, 0x01}, picture_class::non_vcl},
        {"h265 VPS 32", h265, {0, 0, 0, 1, 0x40, 0x01}, picture_class::non_vcl},
        {"h265 prefix SEI 39", h265, {0, 0, 0, 1, 0x4E, 0x01}, picture_class::non_vcl},
        {"h265 shorter than a start code and header", h265, {0, 0, 0, 1}, picture_class::none},
        {"h265 empty", h265, {}, picture_class::none},
        {"h266 TRAIL 0", h266, {0, 0, 0, 1, 0x00, 0x01}, picture_class::inter},
        {"h266 RASL 3", h266, {0, 0, 0, 1, 0x00, 0x19}, picture_class::inter},
        {"h266 type 6", h266, {0, 0, 0, 1, 0x00, 0x31}, picture_class::inter},
        {"h266 IDR_W_RADL 7", h266, {0, 0, 0, 1, 0x00, 0x39}, picture_class::intra},
        {"h266 CRA 9", h266, {0, 0, 0, 1, 0x00, 0x49}, picture_class::intra},
        {"h266 GDR 10", h266, {0, 0, 0, 1, 0x00, 0x51}, picture_class::intra},
        {"h266 reserved IRAP 11", h266, {0, 0, 0, 1, 0x00, 0x59}, picture_class::non_vcl},
        {"h266 SPS 15", h266, {0, 0, 0, 1, 0x00, 0x79}, picture_class::non_vcl},
        {"h266 only five bytes", h266, {0, 0, 0, 1, 0x00}, picture_class::none},
        {"atlas TRAIL_R 1", atlas, {0x02, 0x01}, picture_class::inter},
        {"atlas IDR 20", atlas, {0x28, 0x01}, picture_class::intra},
        {"atlas type 29", atlas, {0x3A, 0x01}, picture_class::intra},
        {"atlas ASPS 36", atlas, {0x48, 0x01}, picture_class::none},
        {"atlas one byte", atlas, {0x28}, picture_class::intra},
        {"atlas empty", atlas, {}, picture_class::none},
    };
    for (auto &r : rows) {
        // A heap copy of exactly the payload length, so a read past it shows under the sanitizers.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[r.payload.size() + (r.payload.empty() ? 1 : 0)]);
        std::copy(r.payload.begin(), r.payload.end(), buf.get());
        EXPECT_EQ(classify_picture(buf.get(), r.payload.size(), r.c == h266, r.c == atlas), r.expected) << r.name;
    }
    // The length of 10 would be enough for any header, so the null pointer itself has to be
    // checked.
    EXPECT_EQ(classify_picture(nullptr, 10, false, false), picture_class::none);
}
