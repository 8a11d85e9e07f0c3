// SPDX-License-Identifier: BSD-2-Clause
#include "debug.hh"
#include "log.hh"

#include <quorix/log.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the logger from the outside: which lines pass the threshold, what a callback receives,
// how an environment value ranks against the application's choice, and how floods are limited.
// Most tests install collect with a local vector as its argument, log through small helper
// functions and then inspect the captured lines. Level, callback and limiter are state of the
// whole process, so the fixture resets the log state around each of its tests. The tests without a
// callback read captured standard error instead.
struct captured_line {
    quorix::log_level level;
    std::string function;
    std::string message;
};

// arg is the vector handed to set_log_callback. The texts are copied into strings, so the lines
// outlive the call. Nothing here locks the vector, so it suits tests that log from one thread.
void collect(void *arg, quorix::log_level level, const char *function, const char *message)
{
    static_cast<std::vector<captured_line> *>(arg)->push_back({level, function, message});
}

// Every test starts from the defaults: no threshold, no callback.
class log_control : public testing::Test {
protected:
    void SetUp() override { quorix::log_state::reset(); }
    void TearDown() override
    {
        // The test body has returned by now and its vector is gone, so a callback left in place
        // would write through a dangling pointer.
        quorix::set_log_callback(nullptr, nullptr);
        quorix::log_state::reset();
    }
};

// The tests compare the logged function name with "push_frame", so renaming this helper breaks
// them.
void push_frame()
{
    LOG_ERROR("Invalid argument data_len: %zu", static_cast<size_t>(0));
}
// Each message starts with the letter of its level, which lets a test write the expected set of
// lines as a short string such as "ewi".
void emit_all_levels()
{
    LOG_ERROR("e %d", 1);
    LOG_WARN("w %d", 2);
    LOG_INFO("i %d", 3);
    LOG_DEBUG("d %d", 4);
}

TEST_F(log_control, threshold_drops_less_severe_lines)
{
    struct {
        quorix::log_level threshold;
        std::string expected_prefixes;
    } cases[] = {
        {quorix::log_level::error, "e"},
        {quorix::log_level::warning, "ew"},
        {quorix::log_level::info, "ewi"},
        {quorix::log_level::debug, "ewid"},
    };
    for (auto &c : cases) {
        std::vector<captured_line> lines;
        // The vector is new in each round, so the callback has to be set again before anything is
        // logged; the previous argument no longer exists.
        quorix::set_log_callback(collect, &lines);
        ASSERT_EQ(quorix::set_log_level(c.threshold), RTP_OK);
        EXPECT_EQ(quorix::get_log_level(), c.threshold);
        emit_all_levels();
        std::string got;
        // Joins the first letters in order of arrival: at threshold info the lines "e 1", "w 2"
        // and "i 3" give "ewi", so a missing, extra or misplaced line shows up.
        for (auto &l : lines)
            got += l.message[0];
        EXPECT_EQ(got, c.expected_prefixes) << static_cast<int>(c.threshold);
    }

    // The threshold applies to standard error as well.
    quorix::set_log_callback(nullptr, nullptr);
    quorix::set_log_level(quorix::log_level::warning);
    testing::internal::CaptureStderr();
    emit_all_levels();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("e 1"), std::string::npos);
    EXPECT_NE(err.find("w 2"), std::string::npos);
    EXPECT_EQ(err.find("i 3"), std::string::npos);
    EXPECT_EQ(err.find("d 4"), std::string::npos);
}

TEST_F(log_control, callback_gets_level_function_and_plain_message)
{
    std::vector<captured_line> lines;
    quorix::set_log_callback(collect, &lines);
    testing::internal::CaptureStderr();
    push_frame();
    // Set right before the call because the expected line ends in the text and number of errno; a
    // library call in between could change it.
    errno = EINVAL;
    log_platform_error("sendmmsg(2) failed");
    // Longer than the 256-byte line buffer of standard error: the callback still gets all of it.
    std::string long_text(600, 'x');
    // 600 characters plus the "!" from the format: the last character proves that the end of the
    // message was not cut off.
    quorix_debug(QUORIX_LEVEL_INFO, "configure_ctx", "%s!", long_text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing goes to stderr with a callback";

    // Stops the test here if a line is missing, since the checks below index into the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, quorix::log_level::error);
    EXPECT_EQ(lines[0].function, "push_frame");
    EXPECT_EQ(lines[0].message, "Invalid argument data_len: 0");
    EXPECT_EQ(lines[1].function, "log_platform_error");
    EXPECT_EQ(lines[1].message, "sendmmsg(2) failed: " + std::string(std::strerror(EINVAL)) + " 22")
        << "no colour codes, no trailing newline";
    EXPECT_EQ(lines[2].level, quorix::log_level::info);
    EXPECT_EQ(lines[2].message, long_text + "!");

    // A null callback restores standard error.
    quorix::set_log_callback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    push_frame();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[::push_frame] Invalid argument data_len: 0"),
              std::string::npos);
    // Still three: the last push_frame went to standard error alone and did not reach the removed
    // callback.
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(log_control, environment_value_applies_unless_the_application_chose)
{
    // A null value stands for an unset variable and brings no warning, unlike text that names no
    // level. Names match in either case, while numbers must match exactly: "1" is taken and "01"
    // is refused with a warning.
    struct {
        const char *value;
        bool application_first;
        quorix::log_level expected;
        bool warns;
    } cases[] = {
        {"error", false, quorix::log_level::error, false},
        {"Warning", false, quorix::log_level::warning, false},
        {"info", false, quorix::log_level::info, false},
        {"DEBUG", false, quorix::log_level::debug, false},
        {nullptr, false, quorix::log_level::debug, false},
        {"verbose", false, quorix::log_level::debug, true},
        {"", false, quorix::log_level::debug, true},
        {"debug", true, quorix::log_level::error, false},
        // The usual short names and the levels' numbers.
        {"warn", false, quorix::log_level::warning, false},
        {"ERR", false, quorix::log_level::error, false},
        {"trace", false, quorix::log_level::debug, false},
        {"0", false, quorix::log_level::error, false},
        {"1", false, quorix::log_level::warning, false},
        {"2", false, quorix::log_level::info, false},
        {"3", false, quorix::log_level::debug, false},
        {"4", false, quorix::log_level::debug, true},
        {"-1", false, quorix::log_level::debug, true},
        {"01", false, quorix::log_level::debug, true},
    };
    for (auto &c : cases) {
        // Without a reset the application's choice in one row would outrank the environment value
        // in every row after it.
        quorix::log_state::reset();
        std::vector<captured_line> lines;
        quorix::set_log_callback(collect, &lines);
        // Makes the application's choice first, so the row with "debug" must stay at error, and
        // without a warning.
        if (c.application_first)
            quorix::set_log_level(quorix::log_level::error);
        quorix::log_state::apply_environment_value(c.value);
        EXPECT_EQ(quorix::get_log_level(), c.expected) << (c.value ? c.value : "(unset)");
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << (c.value ? c.value : "(unset)");
        if (c.warns) {
            EXPECT_EQ(lines[0].level, quorix::log_level::warning);
            // The warning must quote the refused value as it was given, so that a user can
            // recognise the setting.
            EXPECT_NE(lines[0].message.find("QUORIX_LOG_LEVEL=\"" + std::string(c.value) + "\""), std::string::npos);
        }
    }

    // The application's later choice wins over an earlier environment value.
    quorix::log_state::reset();
    quorix::log_state::apply_environment_value("error");
    quorix::set_log_level(quorix::log_level::info);
    EXPECT_EQ(quorix::get_log_level(), quorix::log_level::info);
}

TEST_F(log_control, environment_value_is_never_a_format)
{
    std::vector<captured_line> lines;
    quorix::set_log_callback(collect, &lines);
    // Used as a format, this text would fetch arguments that do not exist, and %n would write
    // through one of them. It names no level either, so exactly one warning must come back with
    // the text unchanged.
    quorix::log_state::apply_environment_value("%s%s%n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("\"%s%s%n\""), std::string::npos);
}

TEST_F(log_control, out_of_range_level_is_refused)
{
    // Differs from the default of debug, so the later check can tell an untouched level from one
    // that was reset. It also lets the error lines of the refusals through.
    quorix::set_log_level(quorix::log_level::info);
    std::vector<captured_line> lines;
    quorix::set_log_callback(collect, &lines);
    // 4 and -1 lie just outside the valid range of 0 to 3. Each refusal returns an error and logs
    // one line.
    EXPECT_EQ(quorix::set_log_level(static_cast<quorix::log_level>(4)), RTP_INVALID_VALUE);
    EXPECT_EQ(quorix::set_log_level(static_cast<quorix::log_level>(-1)), RTP_INVALID_VALUE);
    EXPECT_EQ(quorix::get_log_level(), quorix::log_level::info);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].function, "set_log_level");
    EXPECT_NE(lines[0].message.find("level"), std::string::npos);
}

// Replacing the callback while other threads log: once set_log_callback returns, the old one is
// never called again, and the calls never overlap.
TEST_F(log_control, replaced_callback_is_not_called_again)
{
    // Counters for one registered callback, atomic because the logging threads and the test thread
    // both touch them. inside is the number of calls running at the moment with this sink.
    struct sink {
        std::atomic<bool> retired{false};
        std::atomic<int> late_calls{0};
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
    };
    auto count = [](void *arg, quorix::log_level, const char *, const char *) {
        auto *s = static_cast<sink *>(arg);
        // fetch_add returns the value from before, so anything but 0 means another thread is still
        // in the callback with the same sink.
        if (s->inside.fetch_add(1) != 0)
            s->overlaps++;
        if (s->retired)
            s->late_calls++;
        s->inside.fetch_sub(1);
    };
    sink first, second;
    quorix::set_log_callback(count, &first);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop)
                LOG_DEBUG("tick");
        });
    // Gives the four threads time to be logging through the first sink, so that the replacement
    // happens under load.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quorix::set_log_callback(count, &second);
    // Has to follow the return of set_log_callback: set earlier, it would count calls that were
    // still allowed as late.
    first.retired = true;
    // Leaves time for a late call to the first sink to show itself before the threads stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    // Joining comes before the counters are read and before the sinks go out of scope, so no
    // thread can still be using them.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(first.late_calls, 0);
    EXPECT_EQ(first.overlaps + second.overlaps, 0);
}

// A flood from one call site writes a few lines a window, then says how many it held back.
TEST(log_rate_limit, admits_a_few_lines_per_window_then_reports_the_suppressed)
{
    // The limiter's state is passed in together with the time, so this test needs neither the
    // fixture nor a real clock.
    quorix::log_state::rate_limit site;
    int64_t t = 5000;
    for (uint32_t i = 0; i < quorix::log_state::RATE_LIMIT_LINES; ++i)
        EXPECT_EQ(quorix::log_state::admit(site, t), 0);
    // 5999 is still inside the window opened at 5000, and -1 means that the line is held back.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(quorix::log_state::admit(site, t + 999), -1);
    // At 6000 the next window opens. The line is admitted, and the result is the number held back
    // since, here 100; the call after it gets 0 again because that number is reported once.
    EXPECT_EQ(quorix::log_state::admit(site, t + 1000), 100);
    EXPECT_EQ(quorix::log_state::admit(site, t + 1001), 0);
    // A clock that went back opens a new window instead of silencing the site for good.
    EXPECT_EQ(quorix::log_state::admit(site, 10), 0);
}

// Keeps the macro in one place, so that all calls count against the same call site.
void refuse_packet()
{
    LOG_ERROR_LIMITED("Refused packet %d", 1);
}

TEST_F(log_control, limited_lines_of_a_flood_stay_few)
{
    std::vector<captured_line> lines;
    quorix::set_log_callback(collect, &lines);
    for (int i = 0; i < 10000; ++i)
        refuse_packet();
    // The loop may run across a window boundary, so the bound allows the lines of two windows and
    // two more. A strict single-window figure would make the test depend on the machine's speed.
    ASSERT_LE(lines.size(), 2 * static_cast<size_t>(quorix::log_state::RATE_LIMIT_LINES) + 2);
    EXPECT_EQ(lines.front().message, "Refused packet 1");
    EXPECT_EQ(lines.front().function, "refuse_packet");

    // Tests that look for such lines may have every one written.
    lines.clear();
    quorix::log_state::set_rate_limiting(false);
    for (int i = 0; i < 100; ++i)
        refuse_packet();
    // Switched back on ahead of the check, so that a failure cannot leave the limiter off for
    // later tests.
    quorix::log_state::set_rate_limiting(true);
    EXPECT_EQ(lines.size(), 100u);
}

} // namespace
