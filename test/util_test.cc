// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/util.hh>

#include <gtest/gtest.h>

#include <set>
#include <string>

// Every code has its own text, and the text starts with the code's name.
TEST(error_string, names_every_code)
{
    // The length of this table is also the expected number of distinct texts, so a new code is
    // covered once it has a row here.
    const struct {
        rtp_error_t code;
        const char *name;
    } codes[] = {
        {RTP_MULTIPLE_PKTS_READY, "RTP_MULTIPLE_PKTS_READY"},
        {RTP_PKT_READY, "RTP_PKT_READY"},
        {RTP_PKT_MODIFIED, "RTP_PKT_MODIFIED"},
        {RTP_PKT_NOT_HANDLED, "RTP_PKT_NOT_HANDLED"},
        {RTP_INTERRUPTED, "RTP_INTERRUPTED"},
        {RTP_NOT_READY, "RTP_NOT_READY"},
        {RTP_OK, "RTP_OK"},
        {RTP_GENERIC_ERROR, "RTP_GENERIC_ERROR"},
        {RTP_SOCKET_ERROR, "RTP_SOCKET_ERROR"},
        {RTP_BIND_ERROR, "RTP_BIND_ERROR"},
        {RTP_INVALID_VALUE, "RTP_INVALID_VALUE"},
        {RTP_SEND_ERROR, "RTP_SEND_ERROR"},
        {RTP_MEMORY_ERROR, "RTP_MEMORY_ERROR"},
        {RTP_SSRC_COLLISION, "RTP_SSRC_COLLISION"},
        {RTP_INITIALIZED, "RTP_INITIALIZED"},
        {RTP_NOT_INITIALIZED, "RTP_NOT_INITIALIZED"},
        {RTP_NOT_SUPPORTED, "RTP_NOT_SUPPORTED"},
        {RTP_RECV_ERROR, "RTP_RECV_ERROR"},
        {RTP_TIMEOUT, "RTP_TIMEOUT"},
        {RTP_NOT_FOUND, "RTP_NOT_FOUND"},
        {RTP_AUTH_TAG_MISMATCH, "RTP_AUTH_TAG_MISMATCH"},
    };
    // A set drops duplicates: two codes sharing one text would leave it smaller than the table.
    std::set<std::string> texts;
    for (const auto &c : codes) {
        std::string text = quorix::error_string(c.code);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The colon and space keep a longer name with the same beginning from
        // passing.
        EXPECT_EQ(text.rfind(std::string(c.name) + ": ", 0), 0u) << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), sizeof(codes) / sizeof(codes[0]));

    // Numbers that belong to no code, on both sides of zero, must all give the same fallback text.
    for (int unknown : {7, -15, 1000, -1000})
        EXPECT_STREQ(quorix::error_string(static_cast<rtp_error_t>(unknown)), "unknown result code");
}
