// SPDX-License-Identifier: BSD-2-Clause
#include "debug.hh"
#include "memory.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pins the exact text that the logging macros, quorix_debug and log_platform_error write to
// standard error, then checks two small memory helpers. A line has the form
// [Quorix][level][::function] text, with the level wrapped in terminal colour codes except for
// DEBUG. The log tests place the emitting calls between CaptureStderr and GetCapturedStderr; the
// second call also ends the capture, so each start needs its own read.
const std::string kError = "\x1b[31mERROR\x1b[0m";
const std::string kWarning = "\x1b[33mWARNING\x1b[0m";
const std::string kInfo = "\x1b[34mINFO\x1b[0m";
const std::string kDebug = "DEBUG";

// Named like the library's callers so that __func__ shows up in the line as it would there.
void init(const char *text)
{
    LOG_ERROR("Failed to create socket: %s", text);
}
// The function's name is part of the expected line, so renaming it or its neighbours means
// changing the table in levels_and_colours.
void warn_line()
{
    LOG_WARN("Detected an obsolete RTP flag, consider updating your flags");
}
void info_line()
{
    LOG_INFO("%d streams", 3);
}
void debug_line()
{
    LOG_DEBUG("Binding to address %s", "127.0.0.1:8888");
}

TEST(log_line, levels_and_colours)
{
    struct {
        // A plain function pointer; init takes an argument and is therefore wrapped in a lambda
        // without captures. The line still names init, because __func__ is taken where the macro
        // stands.
        void (*emit)();
        std::string expected;
    } cases[] = {
        {[] { init("Permission denied"); },
         "[Quorix][" + kError + "][::init] Failed to create socket: Permission denied\n"},
        {warn_line,
         "[Quorix][" + kWarning + "][::warn_line] Detected an obsolete RTP flag, consider updating your flags\n"},
        {info_line, "[Quorix][" + kInfo + "][::info_line] 3 streams\n"},
        {debug_line, "[Quorix][DEBUG][::debug_line] Binding to address 127.0.0.1:8888\n"},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStderr();
        c.emit();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST(log_line, level_text_is_passed_through_unchanged)
{
    testing::internal::CaptureStderr();
    // The level goes between the brackets as given, so any colour codes have to be in the caller's
    // text.
    quorix_debug("custom", "fn", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Quorix][custom][::fn] x\n");
}

TEST(log_line, cut_at_255_characters_before_expansion)
{
    // 21 characters long; the lengths below are worked out from its size.
    const std::string prefix = "[Quorix][DEBUG][::f] ";

    // The cut falls inside the plain text: no newline, and the conversion behind the cut prints nothing.
    {
        std::string format(300, 'a');
        format += "%d";
        testing::internal::CaptureStderr();
        quorix_debug("DEBUG", "f", format.c_str(), 42);
        std::string out = testing::internal::GetCapturedStderr();
        // 21 prefix characters leave room for 234 of the 300 letters, and the %d behind them is
        // lost.
        EXPECT_EQ(out, (prefix + std::string(300, 'a')).substr(0, 255));
        EXPECT_EQ(out.size(), 255u);
    }
    // A conversion before the cut is expanded after it, so the line can grow past 255 characters.
    {
        std::string format = "%s" + std::string(300, 'b');
        testing::internal::CaptureStderr();
        quorix_debug("DEBUG", "f", format.c_str(), "XYZW");
        std::string out = testing::internal::GetCapturedStderr();
        // The cut counts %s as 2 characters: 21 + 2 + 232 letters make 255. Expanding it to XYZW
        // adds 2 more, giving 257.
        std::string expected = prefix + "XYZW" + std::string(255 - prefix.size() - 2, 'b');
        EXPECT_EQ(out, expected);
        EXPECT_EQ(out.size(), 257u);
    }
    // Exactly 255 characters still fit with the newline dropped; 254 keep it.
    {
        // 233 letters make 254 characters, so the newline is the 255th; with one letter more it is
        // the 256th and is cut off.
        std::string fits(254 - prefix.size(), 'c');
        testing::internal::CaptureStderr();
        quorix_debug("DEBUG", "f", fits.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix + fits + "\n");

        std::string one_more(255 - prefix.size(), 'c');
        testing::internal::CaptureStderr();
        quorix_debug("DEBUG", "f", one_more.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), prefix + one_more);
    }
}

TEST(log_line, platform_error_with_and_without_text)
{
    // Copied into a string at once, as later strerror calls may overwrite the returned buffer.
    const std::string text = std::strerror(EINVAL);
    const std::string head = "[Quorix][" + kError + "][::log_platform_error] ";

    testing::internal::CaptureStderr();
    // Set after the capture starts, because the file calls behind CaptureStderr may change errno.
    errno = EINVAL;
    log_platform_error("sendmmsg(2) failed");
    // The message ends with the error number (EINVAL is 22) and its own newline, to which the log
    // line adds a second. Without a caller's text, the separating colon is dropped too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head + "sendmmsg(2) failed: " + text + " 22\n\n");

    testing::internal::CaptureStderr();
    errno = EINVAL;
    log_platform_error(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), head + text + " 22\n\n");
}

TEST(log_line, lines_of_different_threads_do_not_mix)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                quorix_debug("DEBUG", "worker", "thread %d line %d with some padding text", t, i);
        });
    // The threads must be finished before the capture is read, or late lines would be missing from
    // it.
    for (auto &th : threads)
        th.join();
    std::string out = testing::internal::GetCapturedStderr();

    // Holds the 800 possible lines without a newline; a line mixed from two threads would match
    // none of them.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i)
            expected.insert("[Quorix][DEBUG][::worker] thread " + std::to_string(t) + " line " + std::to_string(i) +
                            " with some padding text");
    size_t start = 0, lines = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // Must stop the test: with npos, end + 1 wraps to 0 and the loop would start over without
        // end.
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(expected.count(out.substr(start, end - start)), 1u) << out.substr(start, end - start);
        start = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(memory, set_bytes_writes_only_through_a_pointer)
{
    int value = 7;
    set_bytes(&value, -1);
    EXPECT_EQ(value, -1);
    set_bytes(nullptr, 5); // no effect, no crash
}

TEST(memory, memdup_copies_and_handles_zero_length)
{
    const uint8_t src[] = {0x80, 0x60, 0x00, 0x01, 0xde, 0xad};
    // The copy belongs to the caller and is released with delete[] as an array of uint8_t.
    auto *copy = static_cast<uint8_t *>(memdup(src, sizeof(src)));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src);
    EXPECT_EQ(std::memcmp(copy, src, sizeof(src)), 0);
    delete[] copy;

    // A zero length still gives a non-null pointer, so callers can tell it from a failure, and it
    // has to be freed as well.
    auto *empty = static_cast<uint8_t *>(memdup(src, 0));
    EXPECT_NE(empty, nullptr);
    delete[] empty;
}

} // namespace
