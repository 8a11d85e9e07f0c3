// SPDX-License-Identifier: BSD-2-Clause
// Public calls given a null pointer, a zero length, an unknown configuration key or an argument out of
// range: each returns its error code and logs exactly one error line that names the call and the
// argument. UDP ports 27640-27649.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Gathers the library's log lines through its callback while public calls get arguments they must
// refuse, and checks return code and lines together. The fixture opens a session and a stream
// first and installs collect last, so lines_ leaves out what the setup logs. The table test
// empties lines_ before each call; the flood test swaps in a callback of its own that counts
// refusals while datagrams come in over UDP.
struct line {
    quorix::log_level level;
    std::string function;
    std::string message;
};

// arg is the vector handed to set_log_callback. The texts are copied into strings, so an entry
// does not depend on the pointers after the call.
void collect(void *arg, quorix::log_level level, const char *function, const char *message)
{
    static_cast<std::vector<line> *>(arg)->push_back({level, function, message});
}

class bad_input : public testing::Test {
protected:
    void SetUp() override
    {
        quorix::set_log_level(quorix::log_level::warning);
        session_ = ctx_.create_session("127.0.0.1", "127.0.0.1");
        ASSERT_NE(session_, nullptr);
        stream_ = session_->create_stream(27640, 27642, RTP_FORMAT_H265, RCE_NO_FLAGS);
        ASSERT_NE(stream_, nullptr);
        quorix::set_log_callback(collect, &lines_);
    }
    void TearDown() override
    {
        quorix::set_log_callback(nullptr, nullptr);
        ctx_.destroy_session(session_);
    }

    quorix::context ctx_;
    quorix::session *session_ = nullptr;
    quorix::media_stream *stream_ = nullptr;
    // Destroyed before ctx_, as members go in reverse order, so the callback that points here has
    // to be gone by then; TearDown sees to that.
    std::vector<line> lines_;
};

TEST_F(bad_input, refused_with_one_line_naming_call_and_argument)
{
    uint8_t byte = 0;
    // A stream of another context is a valid pointer that session_ does not own, which sets the
    // RTP_NOT_FOUND row apart from the null one.
    quorix::context other;
    quorix::session *foreign_session = other.create_session("127.0.0.1", "127.0.0.1");
    ASSERT_NE(foreign_session, nullptr);
    quorix::media_stream *foreign = foreign_session->create_stream(27644, 27646, RTP_FORMAT_H265, RCE_NO_FLAGS);
    ASSERT_NE(foreign, nullptr);
    lines_.clear();

    // Each call is wrapped to return an int so that all fit one table: most give their error code,
    // get_configuration_value gives -1, and alloc_zrtp_frame, which returns a pointer, has its
    // null turned into rtp_errno.
    struct row {
        const char *call;
        std::function<int()> run;
        int expected;
        const char *argument; // must appear in the message
    } rows[] = {
        {"destroy_session", [&] { return ctx_.destroy_session(nullptr); }, RTP_INVALID_VALUE, "session"},
        {"destroy_stream", [&] { return session_->destroy_stream(nullptr); }, RTP_INVALID_VALUE, "stream"},
        {"destroy_stream", [&] { return session_->destroy_stream(foreign); }, RTP_NOT_FOUND, "stream"},
        {"push_frame", [&] { return stream_->push_frame(nullptr, 10, RTP_NO_FLAGS); }, RTP_INVALID_VALUE, "data"},
        {"push_frame", [&] { return stream_->push_frame(&byte, 0, RTP_NO_FLAGS); }, RTP_INVALID_VALUE, "data_len"},
        {"push_frame", [&] { return stream_->push_frame(std::unique_ptr<uint8_t[]>(), 4, 90, RTP_NO_FLAGS); },
         RTP_INVALID_VALUE, "data"},
        {"configure_ctx", [&] { return stream_->configure_ctx(99, 5); }, RTP_INVALID_VALUE, "rcc_flag"},
        {"configure_ctx", [&] { return stream_->configure_ctx(RCC_NO_FLAGS, 5); }, RTP_INVALID_VALUE, "rcc_flag"},
        // Key and value swapped: 1400 is no key.
        {"configure_ctx", [&] { return stream_->configure_ctx(1400, RCC_MTU_SIZE); }, RTP_INVALID_VALUE, "rcc_flag"},
        {"configure_ctx", [&] { return stream_->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 300); }, RTP_INVALID_VALUE,
         "value"},
        {"get_configuration_value", [&] { return stream_->get_configuration_value(99); }, -1, "rcc_flag"},
        {"install_receive_hook", [&] { return stream_->install_receive_hook(nullptr, nullptr); }, RTP_INVALID_VALUE,
         "hook"},
        {"dealloc_frame",
         [&] { return quorix::frame::dealloc_frame(static_cast<quorix::frame::rtp_frame *>(nullptr)); },
         RTP_INVALID_VALUE, "frame"},
        {"dealloc_frame",
         [&] { return quorix::frame::dealloc_frame(static_cast<quorix::frame::zrtp_frame *>(nullptr)); },
         RTP_INVALID_VALUE, "frame"},
        {"alloc_zrtp_frame", [&] { return quorix::frame::alloc_zrtp_frame(0) ? 0 : static_cast<int>(rtp_errno); },
         RTP_INVALID_VALUE, "size"},
        {"set_log_level", [&] { return quorix::set_log_level(static_cast<quorix::log_level>(9)); }, RTP_INVALID_VALUE,
         "level"},
    };
    for (auto &r : rows) {
        lines_.clear();
        EXPECT_EQ(r.run(), r.expected) << r.call << " / " << r.argument;
        // Has to stop the test here: with no line logged, lines_[0] below would read past an empty
        // vector.
        ASSERT_EQ(lines_.size(), 1u) << r.call << " / " << r.argument;
        EXPECT_EQ(lines_[0].level, quorix::log_level::error) << r.call;
        EXPECT_EQ(lines_[0].function, r.call);
        EXPECT_NE(lines_[0].message.find(std::string("Invalid argument ") + r.argument), std::string::npos)
            << r.call << ": " << lines_[0].message;
    }
    other.destroy_session(foreign_session);
}

// A peer that sends malformed packets without end gets a few lines a second logged, not one each.
TEST_F(bad_input, a_flood_of_malformed_packets_logs_a_few_lines)
{
    struct counter {
        // Atomic, as the callback may run on a library thread while the test reads the count.
        std::atomic<int> refusals{0};
    } seen;
    quorix::set_log_callback(
        [](void *arg, quorix::log_level, const char *, const char *message) {
            if (std::strstr(message, "invalid frame received"))
                static_cast<counter *>(arg)->refusals++;
        },
        &seen);

    // Builds a 12-byte RTP header, numbers with the high byte first, and appends the payload; seq
    // 300 becomes 01 2c. 107 leaves the top bit of the second byte, the marker, clear.
    auto packet = [](uint16_t seq, uint32_t ts, std::vector<uint8_t> payload) {
        std::vector<uint8_t> p = {0x80,
                                  107,
                                  uint8_t(seq >> 8),
                                  uint8_t(seq),
                                  uint8_t(ts >> 24),
                                  uint8_t(ts >> 16),
                                  uint8_t(ts >> 8),
                                  uint8_t(ts),
                                  0,
                                  0,
                                  0x12,
                                  0x34};
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    };
    loopback::udp peer;
    constexpr int FLOOD = 300;
    // 0xD3 has both 0x80, the start bit, and 0x40, the end bit, set, which one fragment may not
    // have. 0x62 >> 1 = 49 makes the payload a fragmentation unit.
    for (int i = 0; i < FLOOD; ++i) // H.265 fragments that say they start and end a unit at once
        ASSERT_TRUE(peer.send_to("127.0.0.1", 27640, packet(uint16_t(i), 9000, {0x62, 0x01, 0xD3, 0x11})));
    // Datagrams are handled in order: once this one arrives, the flood has been.
    ASSERT_TRUE(peer.send_to("127.0.0.1", 27640, packet(FLOOD, 12000, {0x02, 0x01, 0xAA})));
    quorix::frame::rtp_frame *f = stream_->pull_frame(5000);
    ASSERT_NE(f, nullptr);
    quorix::frame::dealloc_frame(f);
    // seen lives on this function's stack and TearDown runs after it is gone, so the callback must
    // be removed here.
    quorix::set_log_callback(nullptr, nullptr);

    // Above 0 shows that refusals are logged at all; below 300 / 10 = 30 shows that the lines are
    // held back.
    EXPECT_GT(seen.refusals, 0);
    EXPECT_LT(seen.refusals, FLOOD / 10) << "one line per refused packet";
}

} // namespace
