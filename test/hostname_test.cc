// SPDX-License-Identifier: BSD-2-Clause
#include "hostname.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(hostname, matches_the_system)
{
    char expected[512] = {};
    // One byte is held back because gethostname need not terminate a name it cuts short; the
    // zeroed last byte does so.
    ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
    EXPECT_EQ(quorix::hostname::get_hostname(), expected);
}

TEST(hostname, username_or_empty_with_the_reason_logged)
{
    char expected[512] = {};
    // getlogin_r returns the error number itself, so the reason is taken from its result and not
    // from errno.
    int err = getlogin_r(expected, sizeof(expected));

    testing::internal::CaptureStderr();
    std::string name = quorix::hostname::get_username();
    std::string out = testing::internal::GetCapturedStderr();

    if (err == 0) {
        EXPECT_EQ(name, expected);
        EXPECT_EQ(out, "");
    } else {
        // Typical under CI: no controlling terminal, so no login name.
        EXPECT_EQ(name, "");
        // The whole output is compared, so a failed lookup must log exactly this one line.
        EXPECT_EQ(out, "[Quorix][\x1b[31mERROR\x1b[0m][::get_username] " + std::string(std::strerror(err)) + "\n");
    }
}

} // namespace
