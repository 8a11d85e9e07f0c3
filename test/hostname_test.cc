// SPDX-License-Identifier: BSD-2-Clause
#include "hostname.hh"

#include <quorix/context.hh>
#include <quorix/log.hh>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Compares what quorix::hostname returns with what the system calls report, and watches stderr and
// the log callback to check when it may complain. Name lookups run in this process, but the case
// of a user id without a name runs in a forked child, since it gives up root. That child sends its
// findings back as lines of text through a pipe. The last test walks a table of addresses through
// to_numeric.
TEST(hostname, matches_the_system)
{
    char expected[512] = {};
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(quorix::hostname::get_hostname(), expected);
}

// Services and containers have no login name; the effective user's name stands in, silently.
TEST(hostname, username_is_the_login_or_the_effective_user)
{
    char login[512] = {};
    std::string expected;
    // getlogin_r fails where the process has no login session, so the expectation then falls back
    // to the passwd entry of the effective user.
    if (getlogin_r(login, sizeof(login)) == 0) {
        expected = login;
    } else {
        const passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr) << "the test needs a user with a name";
        expected = pw->pw_name;
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(quorix::hostname::get_username(), expected);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A user id without a name (and no login): one error line, and the CNAME ends in the user id.
TEST(hostname, user_without_a_name_gets_its_id_in_the_cname)
{
    constexpr uid_t NAMELESS = 54321;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take on a user id without a name";
    ASSERT_EQ(getpwuid(NAMELESS), nullptr);

    // The pipe is the child's way to report: gtest results recorded after the fork stay in the
    // child's copy of memory.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::vector<std::string> lines;
        quorix::set_log_level(quorix::log_level::warning);
        quorix::set_log_callback(
            [](void *arg, quorix::log_level, const char *, const char *message) {
                static_cast<std::vector<std::string> *>(arg)->push_back(message);
            },
            &lines);
        std::string report;
        // Setting all three ids leaves no way back to root, hence the child. If it fails, the
        // report stays empty and the comparison in the parent fails.
        if (setresuid(NAMELESS, NAMELESS, NAMELESS) == 0) {
            report += quorix::hostname::get_username() + "\n";
            // Counted before the context exists, so the 1 expected covers get_username alone.
            report += std::to_string(lines.size()) + "\n";
            quorix::context ctx;
            report += ctx.get_cname() + "\n";
        }
        ssize_t ignored = write(fds[1], report.data(), report.size());
        (void)ignored;
        // _exit skips the exit handlers and stdio buffers inherited from the test runner.
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would never see end of file.
    close(fds[1]);
    std::string got;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        got.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // The leading newline is an empty user name, then one log line, then the CNAME with the id in
    // the name's place.
    const std::string expected = "\n1\n" + quorix::hostname::get_hostname() + "@54321\n";
    EXPECT_EQ(got, expected);
}

struct numeric_case {
    const char *address;
    int family;
    rtp_error_t expected;
    const char *numeric;
};

TEST(hostname, to_numeric_resolves_names_only)
{
    const numeric_case cases[] = {
        {"127.0.0.1", AF_UNSPEC, RTP_OK, "127.0.0.1"},
        {"::1", AF_INET, RTP_OK, "::1"}, // numeric text stays, the caller checks its family
        {"localhost", AF_INET, RTP_OK, "127.0.0.1"},
        {"LOCALHOST", AF_INET, RTP_OK, "127.0.0.1"},
        {"300.1.1.1", AF_UNSPEC, RTP_OK, "300.1.1.1"}, // looks numeric: left for the caller to refuse
        {"fe80::zz", AF_UNSPEC, RTP_OK, "fe80::zz"},
        {"", AF_UNSPEC, RTP_OK, ""},
        {"nowhere.invalid", AF_UNSPEC, RTP_INVALID_VALUE, "unchanged"},
    };
    for (const auto &c : cases) {
        // A marker the function could not produce by itself, so the failing case proves that the
        // output is left alone.
        std::string numeric = "unchanged";
        testing::internal::CaptureStderr();
        EXPECT_EQ(quorix::hostname::to_numeric(c.address, c.family, numeric), c.expected) << c.address;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(numeric, c.numeric) << c.address;
        // An ERROR line must appear exactly when the call fails; both directions are checked.
        EXPECT_EQ(log.find("ERROR") != std::string::npos, c.expected != RTP_OK) << c.address << ": " << log;
    }
}

} // namespace
