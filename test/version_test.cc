// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/version.hh>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Rebuilds the version text from the separate getters, as major, minor and patch joined by dots
// plus a dash and the revision, which must be exactly seven lowercase hex digits.
TEST(version, text_joins_numbers_and_revision)
{
    const std::string hash = quorix::get_git_hash();
    EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{7}"))) << hash;

    const std::string expected = std::to_string(quorix::get_version_major()) + "." +
                                 std::to_string(quorix::get_version_minor()) + "." +
                                 std::to_string(quorix::get_version_patch()) + "-" + hash;
    EXPECT_EQ(quorix::get_version(), expected);
    EXPECT_GE(quorix::get_version_major(), 1);
}

} // namespace
