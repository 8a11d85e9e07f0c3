// SPDX-License-Identifier: BSD-2-Clause
// Stream configuration keys, bad input to the frame interface, and a stream whose set-up was
// undone. UDP ports 24100-24199.

#include "loopback.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs quorix streams over loopback and checks the status a call returns, the value a key reads
// back afterwards and, where a peer socket is bound, the datagrams that really arrive. Tests build
// a context, then a session, then a stream, and tear down by destroying the session. Two tables of
// cases drive parameterized tests that create a new stream for each row; the remaining tests walk
// one stream through a sequence in which later steps depend on earlier ones. Tests take separate
// offsets from the port base, while the rows of one table share theirs, so a row must release its
// ports before the next one binds them.
constexpr uint16_t PORT_BASE = 24100;

// One row makes a stream with the given flags, writes one key once and states the outcome. For a
// refused write the expected value is what was in force before it, so such rows also pin the
// defaults: changing a default in the library means changing the refused rows of that key as well.
struct config_case {
    const char *name;
    int flags;
    int key;
    // Wider than the int that get_configuration_value returns, so that rows can pass numbers such
    // as 2^32 that must be refused rather than cut down to 32 bits. The shift by 32 needs a 64-bit
    // ssize_t.
    ssize_t value;
    rtp_error_t expected;
    // Off where the row cannot name the value left behind, as with a refused SSRC: the stream
    // keeps the one it had, which the table does not know.
    bool check_value;
    int expected_value; // get_configuration_value(key) afterwards
};

// The congestion keys need both flags at stream creation. The row congestion_key_without_flag
// passes RCE_RTCP alone and expects the write to be refused with the default maximum still
// readable.
constexpr int CC = RCE_RTCP | RCE_CONGESTION_CONTROL;

// Holds no state: it exists to tie the row type to the test body, and whatever a row configures is
// gone before the next row runs.
class configure_ctx_edges : public ::testing::TestWithParam<config_case> {};

TEST_P(configure_ctx_edges, validates_and_reads_back)
{
    const config_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // The remote port is two above the local one because a stream with RCE_RTCP also occupies the
    // port after its own. Nothing is bound at the remote port, so a successful push below means
    // that the stream accepted and sent the frame, not that it arrived.
    quorix::media_stream *m = s->create_stream(PORT_BASE, PORT_BASE + 2, RTP_FORMAT_GENERIC, c.flags);
    ASSERT_NE(m, nullptr);

    EXPECT_EQ(m->configure_ctx(c.key, c.value), c.expected);
    // Reading back after a refusal catches a setter that stores the value first and validates it
    // later. A result of -1 is the answer for an unknown key and for a socket buffer size that was
    // not set.
    if (c.check_value) {
        EXPECT_EQ(m->get_configuration_value(c.key), c.expected_value);
    }

    // Whatever the key did, the stream still sends.
    uint8_t data[] = {1, 2, 3};
    // In the row mtu_41 the payload room is 41 - 40 = 1 byte, so these three bytes exceed it on a
    // stream without RCE_FRAGMENT_GENERIC, and the push must still return RTP_OK.
    EXPECT_EQ(m->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    ctx.destroy_session(s);
}

// Many rows come in pairs on either side of a limit. An MTU of 40 is used up by the headers and
// refused, while 41 leaves one byte; with RTP authentication both numbers move up by ten, to 50
// and 51. Out of range does not mean refused for every key: a start bitrate of 50000 returns
// RTP_OK and reads back as the minimum, 100000, whereas a minimum above the maximum is an error.
// The row name becomes part of the test name, so it must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    configure_test, configure_ctx_edges,
    ::testing::Values(
        config_case{"ssrc_zero", 0, RCC_SSRC, 0, RTP_INVALID_VALUE, false, 0},
        config_case{"ssrc_negative", 0, RCC_SSRC, -5, RTP_INVALID_VALUE, false, 0},
        config_case{"ssrc_above_32_bits", 0, RCC_SSRC, ssize_t(1) << 32, RTP_INVALID_VALUE, false, 0},
        config_case{"ssrc_two", 0, RCC_SSRC, 2, RTP_OK, true, 2},
        config_case{"remote_ssrc_zero", 0, RCC_REMOTE_SSRC, 0, RTP_INVALID_VALUE, false, 0},
        config_case{"remote_ssrc_seven", 0, RCC_REMOTE_SSRC, 7, RTP_OK, true, 7},
        config_case{"clock_rate_8000", 0, RCC_CLOCK_RATE, 8000, RTP_OK, true, 8000},
        config_case{"clock_rate_zero", 0, RCC_CLOCK_RATE, 0, RTP_INVALID_VALUE, true, 8000},
        config_case{"payload_type_256", 0, RCC_DYN_PAYLOAD_TYPE, 256, RTP_INVALID_VALUE, true, 0},
        config_case{"payload_type_zero", 0, RCC_DYN_PAYLOAD_TYPE, 0, RTP_INVALID_VALUE, true, 0},
        config_case{"payload_type_96", 0, RCC_DYN_PAYLOAD_TYPE, 96, RTP_OK, true, 96},
        config_case{"payload_type_127", 0, RCC_DYN_PAYLOAD_TYPE, 127, RTP_OK, true, 127},
        // Seven bits on the wire.
        config_case{"payload_type_128", 0, RCC_DYN_PAYLOAD_TYPE, 128, RTP_INVALID_VALUE, true, 0},
        // The MTU reads back as set; the payload sizes derived from it show on the wire (below).
        config_case{"mtu_40", 0, RCC_MTU_SIZE, 40, RTP_INVALID_VALUE, true, 1492},
        config_case{"mtu_41", 0, RCC_MTU_SIZE, 41, RTP_OK, true, 41},
        config_case{"mtu_1500", 0, RCC_MTU_SIZE, 1500, RTP_OK, true, 1500},
        config_case{"mtu_65535", 0, RCC_MTU_SIZE, 65535, RTP_OK, true, 65535},
        config_case{"mtu_65536", 0, RCC_MTU_SIZE, 65536, RTP_INVALID_VALUE, true, 1492},
        config_case{"mtu_50_authenticated", RCE_SRTP_AUTHENTICATE_RTP, RCC_MTU_SIZE, 50, RTP_INVALID_VALUE, true, 1492},
        config_case{"mtu_51_authenticated", RCE_SRTP_AUTHENTICATE_RTP, RCC_MTU_SIZE, 51, RTP_OK, true, 51},
        config_case{"bandwidth_negative", 0, RCC_SESSION_BANDWIDTH, -1, RTP_INVALID_VALUE, true, -1},
        config_case{"bandwidth_2000", RCE_RTCP, RCC_SESSION_BANDWIDTH, 2000, RTP_OK, true, 2000},
        config_case{"send_buffer_default", 0, RCC_NO_FLAGS, 0, RTP_INVALID_VALUE, false, 0},
        config_case{"send_buffer", 0, RCC_UDP_SND_BUF_SIZE, 65536, RTP_OK, true, 65536},
        config_case{"receive_buffer_zero", 0, RCC_UDP_RCV_BUF_SIZE, 0, RTP_INVALID_VALUE, true, -1},
        config_case{"receive_buffer", 0, RCC_UDP_RCV_BUF_SIZE, 131072, RTP_OK, true, 131072},
        config_case{"ring_zero", 0, RCC_RING_BUFFER_SIZE, 0, RTP_INVALID_VALUE, true, 4194304},
        config_case{"ring_8_mib", 0, RCC_RING_BUFFER_SIZE, 8388608, RTP_OK, true, 8388608},
        // 2^31 would read back negative; above the documented maximum is refused too.
        config_case{"ring_2_pow_31", 0, RCC_RING_BUFFER_SIZE, ssize_t(1) << 31, RTP_INVALID_VALUE, true, 4194304},
        config_case{"ring_max", 0, RCC_RING_BUFFER_SIZE, 256 << 20, RTP_OK, true, 256 << 20},
        config_case{"ring_above_max", 0, RCC_RING_BUFFER_SIZE, (256 << 20) + 1, RTP_INVALID_VALUE, true, 4194304},
        config_case{"busy_poll_100", 0, RCC_BUSY_POLL, 100, RTP_OK, true, 100},
        config_case{"busy_poll_negative", 0, RCC_BUSY_POLL, -1, RTP_INVALID_VALUE, true, 0},
        config_case{"busy_poll_above_1s", 0, RCC_BUSY_POLL, 1000001, RTP_INVALID_VALUE, true, 0},
        config_case{"inline_on", 0, RCC_INLINE_PROCESSING, 1, RTP_OK, true, 1},
        config_case{"inline_two", 0, RCC_INLINE_PROCESSING, 2, RTP_INVALID_VALUE, true, 0},
        config_case{"realtime_off", 0, RCC_REALTIME_SCHEDULING, 0, RTP_OK, true, 0},
        config_case{"realtime_two", 0, RCC_REALTIME_SCHEDULING, 2, RTP_INVALID_VALUE, true, 1},
        config_case{"shared_threads_on", 0, RCC_SHARED_THREADS, 1, RTP_OK, true, 1},
        config_case{"shared_threads_negative", 0, RCC_SHARED_THREADS, -1, RTP_INVALID_VALUE, true, 0},
        config_case{"gro_off", 0, RCC_UDP_GRO, 0, RTP_OK, true, 0},
        config_case{"gro_on", 0, RCC_UDP_GRO, 1, RTP_OK, true, 1},
        config_case{"gro_two", 0, RCC_UDP_GRO, 2, RTP_INVALID_VALUE, true, 1},
        config_case{"max_delay_zero", 0, RCC_PKT_MAX_DELAY, 0, RTP_INVALID_VALUE, true, 500},
        config_case{"max_delay_250", 0, RCC_PKT_MAX_DELAY, 250, RTP_OK, true, 250},
        config_case{"fps_numerator", 0, RCC_FPS_NUMERATOR, 25, RTP_OK, true, 25},
        config_case{"fps_numerator_zero", 0, RCC_FPS_NUMERATOR, 0, RTP_INVALID_VALUE, true, 30},
        config_case{"fps_numerator_negative", 0, RCC_FPS_NUMERATOR, -30, RTP_INVALID_VALUE, true, 30},
        config_case{"fps_denominator", 0, RCC_FPS_DENOMINATOR, 1001, RTP_OK, true, 1001},
        config_case{"fps_denominator_zero", 0, RCC_FPS_DENOMINATOR, 0, RTP_INVALID_VALUE, true, 1},
        config_case{"fps_denominator_negative", 0, RCC_FPS_DENOMINATOR, -1, RTP_INVALID_VALUE, true, 1},
        config_case{"poll_timeout", 0, RCC_POLL_TIMEOUT, 50, RTP_OK, true, 50},
        config_case{"poll_timeout_negative", 0, RCC_POLL_TIMEOUT, -1, RTP_INVALID_VALUE, true, 100},
        config_case{"poll_timeout_int_max", 0, RCC_POLL_TIMEOUT, INT_MAX, RTP_OK, true, INT_MAX},
        config_case{"reassembly_window_one", 0, RCC_REASSEMBLY_WINDOW, 1, RTP_INVALID_VALUE, true, 16384},
        config_case{"reassembly_window", 0, RCC_REASSEMBLY_WINDOW, 4096, RTP_OK, true, 4096},
        config_case{"reassembly_bytes_zero", 0, RCC_REASSEMBLY_BYTES, 0, RTP_INVALID_VALUE, true, 67108864},
        config_case{"reassembly_bytes", 0, RCC_REASSEMBLY_BYTES, 1000000, RTP_OK, true, 1000000},
        config_case{"rtx_payload_type_95", 0, RCC_RTX_PAYLOAD_TYPE, 95, RTP_INVALID_VALUE, true, 0},
        config_case{"rtx_payload_type_96", 0, RCC_RTX_PAYLOAD_TYPE, 96, RTP_OK, true, 96},
        config_case{"rtx_payload_type_127", 0, RCC_RTX_PAYLOAD_TYPE, 127, RTP_OK, true, 127},
        config_case{"rtx_payload_type_128", 0, RCC_RTX_PAYLOAD_TYPE, 128, RTP_INVALID_VALUE, true, 0},
        config_case{"rtx_payload_type_off", 0, RCC_RTX_PAYLOAD_TYPE, 0, RTP_OK, true, 0},
        config_case{"rtx_ssrc_zero", 0, RCC_RTX_SSRC, 0, RTP_INVALID_VALUE, false, 0},
        config_case{"rtx_ssrc", 0, RCC_RTX_SSRC, 0x10203040, RTP_OK, true, 0x10203040},
        config_case{"nack_history_packets", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_PACKETS, 100, RTP_OK, true, 100},
        config_case{"nack_history_packets_zero", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_PACKETS, 0, RTP_INVALID_VALUE,
                    true, 4096},
        // Half the sequence space at most, so that a number names one kept packet.
        config_case{"nack_history_packets_32769", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_PACKETS, 32769,
                    RTP_INVALID_VALUE, true, 4096},
        config_case{"nack_history_packets_32768", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_PACKETS, 32768, RTP_OK, true,
                    32768},
        config_case{"nack_history_ms", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_MS, 250, RTP_OK, true, 250},
        config_case{"nack_history_ms_zero", RCE_RTCP | RCE_NACK, RCC_NACK_HISTORY_MS, 0, RTP_INVALID_VALUE, true, 1000},
        config_case{"nack_reorder_wait_zero", RCE_RTCP | RCE_NACK, RCC_NACK_REORDER_WAIT, 0, RTP_OK, true, 0},
        config_case{"nack_reorder_wait_1001", RCE_RTCP | RCE_NACK, RCC_NACK_REORDER_WAIT, 1001, RTP_INVALID_VALUE, true,
                    5},
        // Without the flag the keys are refused and read back their defaults.
        config_case{"nack_key_without_flag", RCE_RTCP, RCC_NACK_HISTORY_PACKETS, 100, RTP_INVALID_VALUE, true, 4096},
        config_case{"gso_off", RCE_SYSTEM_CALL_CLUSTERING, RCC_UDP_GSO, 0, RTP_OK, true, 0},
        config_case{"gso_on", RCE_SYSTEM_CALL_CLUSTERING, RCC_UDP_GSO, 1, RTP_OK, true, 1},
        config_case{"gso_two", 0, RCC_UDP_GSO, 2, RTP_INVALID_VALUE, true, 1},
        config_case{"gso_negative", 0, RCC_UDP_GSO, -1, RTP_INVALID_VALUE, true, 1},
        config_case{"playout_delay", 0, RCC_PLAYOUT_DELAY, 150, RTP_OK, true, 150},
        config_case{"playout_delay_10001", 0, RCC_PLAYOUT_DELAY, 10001, RTP_INVALID_VALUE, true, 0},
        config_case{"playout_delay_negative", 0, RCC_PLAYOUT_DELAY, -1, RTP_INVALID_VALUE, true, 0},
        config_case{"transport_cc_interval", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_INTERVAL, 100, RTP_OK, true,
                    100},
        config_case{"transport_cc_interval_9", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_INTERVAL, 9,
                    RTP_INVALID_VALUE, true, 50},
        config_case{"transport_cc_interval_1001", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_INTERVAL, 1001,
                    RTP_INVALID_VALUE, true, 50},
        config_case{"transport_cc_rfc8888", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_RFC8888, 1, RTP_OK, true, 1},
        config_case{"transport_cc_rfc8888_two", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_RFC8888, 2,
                    RTP_INVALID_VALUE, true, 0},
        config_case{"transport_cc_ext_id", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_EXT_ID, 14, RTP_OK, true, 14},
        // The one-byte form: IDs 1-14.
        config_case{"transport_cc_ext_id_15", RCE_RTCP | RCE_TRANSPORT_CC, RCC_TRANSPORT_CC_EXT_ID, 15,
                    RTP_INVALID_VALUE, true, 5},
        config_case{"transport_cc_key_without_flag", RCE_RTCP, RCC_TRANSPORT_CC_INTERVAL, 100, RTP_INVALID_VALUE, true,
                    50},
        config_case{"min_bitrate", CC, RCC_MIN_BITRATE, 200000, RTP_OK, true, 200000},
        config_case{"min_bitrate_zero", CC, RCC_MIN_BITRATE, 0, RTP_INVALID_VALUE, true, 100000},
        config_case{"min_bitrate_above_max", CC, RCC_MIN_BITRATE, 30000000, RTP_INVALID_VALUE, true, 100000},
        config_case{"start_bitrate", CC, RCC_START_BITRATE, 1000000, RTP_OK, true, 1000000},
        // Held within the bounds.
        config_case{"start_bitrate_below_min", CC, RCC_START_BITRATE, 50000, RTP_OK, true, 100000},
        config_case{"max_bitrate", CC, RCC_MAX_BITRATE, 5000000, RTP_OK, true, 5000000},
        config_case{"max_bitrate_below_min", CC, RCC_MAX_BITRATE, 50000, RTP_INVALID_VALUE, true, 20000000},
        config_case{"pacer_max_delay", CC, RCC_PACER_MAX_DELAY, 100, RTP_OK, true, 100},
        config_case{"pacer_max_delay_zero", CC, RCC_PACER_MAX_DELAY, 0, RTP_INVALID_VALUE, true, 300},
        config_case{"pacer_max_delay_10001", CC, RCC_PACER_MAX_DELAY, 10001, RTP_INVALID_VALUE, true, 300},
        config_case{"congestion_key_without_flag", RCE_RTCP, RCC_MAX_BITRATE, 5000000, RTP_INVALID_VALUE, true,
                    20000000},
        config_case{"playout_delay_min", 0, RCC_PLAYOUT_DELAY_MIN, 20, RTP_OK, true, 20},
        config_case{"playout_delay_min_10001", 0, RCC_PLAYOUT_DELAY_MIN, 10001, RTP_INVALID_VALUE, true, 0},
        config_case{"playout_delay_max", 0, RCC_PLAYOUT_DELAY_MAX, 300, RTP_OK, true, 300},
        config_case{"incomplete_access_units", RCE_H26X_ACCESS_UNITS, RCC_INCOMPLETE_ACCESS_UNITS, 1, RTP_OK, true, 1},
        config_case{"incomplete_access_units_two", 0, RCC_INCOMPLETE_ACCESS_UNITS, 2, RTP_INVALID_VALUE, true, 0},
        config_case{"playout_max_frames", 0, RCC_PLAYOUT_MAX_FRAMES, 100, RTP_OK, true, 100},
        config_case{"playout_max_frames_zero", 0, RCC_PLAYOUT_MAX_FRAMES, 0, RTP_INVALID_VALUE, true, 8192},
        config_case{"ulpfec_payload_type_95", 0, RCC_ULPFEC_PAYLOAD_TYPE, 95, RTP_INVALID_VALUE, true, 0},
        config_case{"ulpfec_payload_type_115", 0, RCC_ULPFEC_PAYLOAD_TYPE, 115, RTP_OK, true, 115},
        config_case{"ulpfec_payload_type_128", 0, RCC_ULPFEC_PAYLOAD_TYPE, 128, RTP_INVALID_VALUE, true, 0},
        config_case{"ulpfec_payload_type_off", 0, RCC_ULPFEC_PAYLOAD_TYPE, 0, RTP_OK, true, 0},
        config_case{"ulpfec_with_paced_fragments", RCE_PACE_FRAGMENT_SENDING, RCC_ULPFEC_PAYLOAD_TYPE, 115,
                    RTP_NOT_SUPPORTED, true, 0},
        config_case{"red_payload_type_116", 0, RCC_RED_PAYLOAD_TYPE, 116, RTP_OK, true, 116},
        config_case{"red_payload_type_95", 0, RCC_RED_PAYLOAD_TYPE, 95, RTP_INVALID_VALUE, true, 0},
        config_case{"fec_percent_0", 0, RCC_FEC_PERCENT, 0, RTP_INVALID_VALUE, true, 20},
        config_case{"fec_percent_10", 0, RCC_FEC_PERCENT, 10, RTP_OK, true, 10},
        config_case{"fec_percent_101", 0, RCC_FEC_PERCENT, 101, RTP_INVALID_VALUE, true, 20},
        config_case{"fec_mask_consecutive", 0, RCC_FEC_MASK, 1, RTP_OK, true, 1},
        config_case{"fec_mask_2", 0, RCC_FEC_MASK, 2, RTP_INVALID_VALUE, true, 0},
        config_case{"st2022_1_columns_10", 0, RCC_ST2022_1_COLUMNS, 10, RTP_OK, true, 10},
        config_case{"st2022_1_columns_256", 0, RCC_ST2022_1_COLUMNS, 256, RTP_INVALID_VALUE, true, 0},
        config_case{"st2022_1_rows_10", 0, RCC_ST2022_1_ROWS, 10, RTP_OK, true, 10},
        config_case{"lent_ring_slots", 0, RCC_LENT_RING_SLOTS, 8, RTP_OK, true, 8},
        config_case{"lent_ring_slots_off", 0, RCC_LENT_RING_SLOTS, 0, RTP_OK, true, 0},
        config_case{"lent_ring_slots_4097", 0, RCC_LENT_RING_SLOTS, 4097, RTP_INVALID_VALUE, true, 64},
        config_case{"key_last", 0, RCC_LAST, 1, RTP_INVALID_VALUE, true, -1},
        config_case{"key_unknown", 0, 99, 1, RTP_INVALID_VALUE, true, -1}),
    [](const ::testing::TestParamInfo<config_case> &info) { return std::string(info.param.name); });

// Reads the defaults before anything is written. The clock rate, payload type and session
// bandwidth depend on the format: H265 gives 90000 and its own format number, where the generic
// streams of the table above start from 8000 and 0.
TEST(configure_test, fresh_stream_reports_defaults)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // RCE_RTCP is needed for two of the checks below: without it the session bandwidth reads -1,
    // as the row bandwidth_negative shows, and the last check expects an RTCP object.
    quorix::media_stream *m = s->create_stream(PORT_BASE + 10, PORT_BASE + 12, RTP_FORMAT_H265, RCE_RTCP);
    ASSERT_NE(m, nullptr);
    // -1 reports that no size was requested through the key; it is not the size the socket really
    // has.
    EXPECT_EQ(m->get_configuration_value(RCC_UDP_SND_BUF_SIZE), -1);
    EXPECT_EQ(m->get_configuration_value(RCC_UDP_RCV_BUF_SIZE), -1);
    EXPECT_EQ(m->get_configuration_value(RCC_CLOCK_RATE), 90000);
    EXPECT_EQ(m->get_configuration_value(RCC_DYN_PAYLOAD_TYPE), RTP_FORMAT_H265);
    EXPECT_EQ(m->get_configuration_value(RCC_MTU_SIZE), 1492);
    EXPECT_EQ(m->get_configuration_value(RCC_FPS_NUMERATOR), 30);
    EXPECT_EQ(m->get_configuration_value(RCC_FPS_DENOMINATOR), 1);
    EXPECT_EQ(m->get_configuration_value(RCC_SESSION_BANDWIDTH), 3000);
    EXPECT_EQ(m->get_configuration_value(RCC_POLL_TIMEOUT), 100);
    EXPECT_EQ(m->get_configuration_value(RCC_BUSY_POLL), 0);
    EXPECT_EQ(m->get_configuration_value(RCC_INLINE_PROCESSING), 0);
    EXPECT_EQ(m->get_configuration_value(RCC_REALTIME_SCHEDULING), 1);
    EXPECT_EQ(m->get_configuration_value(RCC_SHARED_THREADS), 0);
    EXPECT_EQ(m->get_configuration_value(RCC_UDP_GSO), 1);
    EXPECT_EQ(m->get_configuration_value(RCC_UDP_GRO), 1);
    // An SSRC uses the full 32 bits but is returned as an int, so it may read back negative.
    // Casting before the addition keeps the sum in unsigned arithmetic: 0x7fffffff + 1 gives
    // 0x80000000 here, where the same sum in int would overflow.
    EXPECT_EQ(static_cast<uint32_t>(m->get_configuration_value(RCC_REMOTE_SSRC)),
              static_cast<uint32_t>(m->get_configuration_value(RCC_SSRC)) + 1);
    EXPECT_EQ(m->get_ssrc(), static_cast<uint32_t>(m->get_configuration_value(RCC_SSRC)));
    EXPECT_EQ(m->get_configuration_value(RCC_RTX_PAYLOAD_TYPE), 0);
    // The RTX SSRC follows the stream's own until the application sets one.
    ASSERT_EQ(m->configure_ctx(RCC_SSRC, 0x10000000), RTP_OK);
    // Setting a known SSRC first makes the derived one predictable: 0x10000000 + 0x52545800 =
    // 0x62545800. It also shows that the RTX SSRC is derived from the current SSRC and was not
    // fixed when the stream was created.
    EXPECT_EQ(static_cast<uint32_t>(m->get_configuration_value(RCC_RTX_SSRC)), 0x10000000u + 0x52545800u);
    EXPECT_NE(m->get_rtcp(), nullptr);
    ctx.destroy_session(s);
}

// Size of the first datagram of a frame too large for one packet: RTP header plus payload size.
size_t first_datagram_of_large_frame(quorix::media_stream *m, loopback::udp &peer)
{
    // 70000 bytes is more than one UDP datagram can carry, so the frame is split at whatever MTU
    // the caller has set. The stream must have been created with RCE_FRAGMENT_GENERIC.
    std::vector<uint8_t> frame(70000, 0x5a);
    if (m->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS) != RTP_OK)
        return 0;
    // The first fragment is measured because it is filled to the limit, while the last one carries
    // just the remainder. A failed push and a silent peer both end in 0, which matches none of the
    // sizes the callers expect, so either one fails the caller's check.
    size_t first = peer.receive(2000).size();
    // Empties the socket until a wait brings nothing. Fragments left in it would be taken for the
    // first datagram of the next frame and show the size from before the caller's latest change.
    while (!peer.receive(100).empty()) {
    }
    return first;
}

// The payload is the MTU less 40 bytes of IPv4, UDP and RTP headers. An RTX packet is two bytes
// longer than its original: with RTX the originals leave that room under the MTU, and the receive
// buffers take it from a peer that did not.
TEST(configure_test, mtu_sets_the_datagram_size_with_room_for_rtx)
{
    const uint16_t port = PORT_BASE + 68;
    // Bound before the first push, since datagrams sent to a closed port are lost and the
    // measurement would come out as 0.
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(port));
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 66, port, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC);
    ASSERT_NE(m, nullptr);
    // The expected size is the MTU less 28 and not less 40, because the socket hands over the RTP
    // header together with the payload: 1492 - 28 = 1464, which is 12 bytes of header and 1452 of
    // payload.
    EXPECT_EQ(first_datagram_of_large_frame(m, peer), 1492u - 28);
    ASSERT_EQ(m->configure_ctx(RCC_MTU_SIZE, 1500), RTP_OK);
    EXPECT_EQ(first_datagram_of_large_frame(m, peer), 1500u - 28);
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 97), RTP_OK);
    // 1470 bytes: 12 of header and 1458 of payload. An RTX copy adds two and comes to 1472, which
    // with 28 bytes of IPv4 and UDP headers fills the MTU of 1500 exactly.
    EXPECT_EQ(first_datagram_of_large_frame(m, peer), 1500u - 28 - 2);
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 98), RTP_OK); // no second cut
    // Writing the same MTU again while RTX is on makes the stream work out its payload size once
    // more. The size must come from the MTU and the current RTX setting; subtracting from the
    // previous result would give 1468 instead of 1470.
    ASSERT_EQ(m->configure_ctx(RCC_MTU_SIZE, 1500), RTP_OK);
    EXPECT_EQ(first_datagram_of_large_frame(m, peer), 1500u - 28 - 2);
    // The two bytes come off the payload size, not off the stored MTU, so the key still returns
    // the number that was written.
    EXPECT_EQ(m->get_configuration_value(RCC_MTU_SIZE), 1500);
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 0), RTP_OK);
    // Payload type 0 turns RTX off and must give the two bytes back without a new write of the
    // MTU.
    EXPECT_EQ(first_datagram_of_large_frame(m, peer), 1500u - 28);
    ctx.destroy_session(s);
}

// Past the frame queue's packet limit a frame is refused whole as an argument the caller must split,
// and the line says what the limit is.
TEST(configure_test, frame_beyond_the_packet_limit_is_an_invalid_value)
{
    const uint16_t port = PORT_BASE + 72;
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(port));
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 70, port, RTP_FORMAT_GENERIC, RCE_FRAGMENT_GENERIC);
    ASSERT_NE(m, nullptr);
    // A small MTU reaches the packet limit with a frame of about 300 kB; at the default MTU it
    // would take more than 7 MB.
    ASSERT_EQ(m->configure_ctx(RCC_MTU_SIZE, 100), RTP_OK); // 60-byte payloads
    // 5001 * 60 = 300060 bytes, exactly one packet more than the limit allows.
    std::vector<uint8_t> frame(5001 * 60, 1);
    ::testing::internal::CaptureStderr();
    // This check must not end the test early: the stderr capture is still running, and googletest
    // aborts if a later test starts a second one.
    EXPECT_EQ(m->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS), RTP_INVALID_VALUE);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("more than 5000 packets"), std::string::npos) << log;
    // The size has to be checked before the first fragment leaves. A refusal halfway through would
    // leave the receiver with a partial frame that can never be completed.
    EXPECT_TRUE(peer.receive(100).empty());
    // 5000 * 60 = 300000 bytes fill the limit exactly, so the bound is inclusive. The push also
    // shows that the refusal before it left the stream and its queue in working order.
    frame.resize(5000 * 60);
    EXPECT_EQ(m->push_frame(frame.data(), frame.size(), RTP_NO_FLAGS), RTP_OK);
    ctx.destroy_session(s);
}

// RTX packets of the stream's own payload type could not be told from its media.
TEST(configure_test, rtx_payload_type_differs_from_the_media_one)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 60, PORT_BASE + 62, RTP_FORMAT_H265, RCE_NO_FLAGS);
    ASSERT_NE(m, nullptr);
    // The clash is tested from both sides, because either key may be written last: first RTX is
    // set to the media type 98, then the media type is set to the RTX type 99. Checking in one
    // setter alone would let the other order through.
    ASSERT_EQ(m->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 98), RTP_OK);
    EXPECT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 98), RTP_INVALID_VALUE);
    ASSERT_EQ(m->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 99), RTP_OK);
    EXPECT_EQ(m->configure_ctx(RCC_DYN_PAYLOAD_TYPE, 99), RTP_INVALID_VALUE);
    // Both values must survive the refused writes: the media type stays 98 and RTX stays 99.
    EXPECT_EQ(m->get_configuration_value(RCC_DYN_PAYLOAD_TYPE), 98);
    EXPECT_EQ(m->get_configuration_value(RCC_RTX_PAYLOAD_TYPE), 99);

    // A second stream of the port may not take the first one's RTX payload type.
    quorix::media_stream *other = s->create_stream(PORT_BASE + 60, PORT_BASE + 64, RTP_FORMAT_H265, RCE_NO_FLAGS);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->configure_ctx(RCC_REMOTE_SSRC, 1234), RTP_OK);
    // 99 does not clash with anything on this stream, so the refusal can come only from comparing
    // it with the other stream on the same local port. The next write, 100, is accepted, which
    // shows that RTX itself is allowed here.
    EXPECT_EQ(other->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 99), RTP_INVALID_VALUE);
    EXPECT_EQ(other->configure_ctx(RCC_RTX_PAYLOAD_TYPE, 100), RTP_OK);
    ctx.destroy_session(s);
}

// The warning is checked apart from the rate because the number alone is ambiguous: atlas gets 64
// as the fallback and must warn, while pcma has 64 as its known rate and must stay quiet.
struct bandwidth_case {
    const char *name;
    rtp_format_t fmt;
    int kbps;
    bool warns; // "Unknown RTP format" for formats without a known rate
};

class default_bandwidth : public ::testing::TestWithParam<bandwidth_case> {};

// RTCP starts with the session bandwidth of the stream's format.
TEST_P(default_bandwidth, follows_the_format)
{
    const bandwidth_case &c = GetParam();
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ::testing::internal::CaptureStderr();
    // The warning is written while the stream is being created, so the capture surrounds just this
    // call. It is ended before the null check, because an early return would otherwise leave
    // stderr captured for the tests that follow.
    quorix::media_stream *m = s->create_stream(PORT_BASE + 50, PORT_BASE + 52, c.fmt, RCE_RTCP);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->get_configuration_value(RCC_SESSION_BANDWIDTH), c.kbps);
    // Comparing two booleans makes the check work both ways: a missing warning fails the test, and
    // so does one for a format whose rate is known.
    EXPECT_EQ(log.find("Unknown RTP format, setting session bandwidth to 64 kbps") != std::string::npos, c.warns);
    ctx.destroy_session(s);
}

INSTANTIATE_TEST_SUITE_P(configure_test, default_bandwidth,
                         ::testing::Values(bandwidth_case{"h264", RTP_FORMAT_H264, 6000, false},
                                           bandwidth_case{"h266", RTP_FORMAT_H266, 2000, false},
                                           bandwidth_case{"atlas", RTP_FORMAT_ATLAS, 64, true},
                                           bandwidth_case{"pcma", RTP_FORMAT_PCMA, 64, false},
                                           bandwidth_case{"gsm", RTP_FORMAT_GSM, 13, false},
                                           bandwidth_case{"l16_stereo", RTP_FORMAT_L16_STEREO, 1411, false},
                                           bandwidth_case{"opus", RTP_FORMAT_OPUS, 24, false}),
                         [](const ::testing::TestParamInfo<bandwidth_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(configure_test, bad_frame_input_leaves_the_stream_usable)
{
    const uint16_t port = PORT_BASE + 20;
    loopback::udp peer;
    ASSERT_TRUE(peer.bind_any(port));

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    // With RCE_SEND_ONLY the single port is the remote one, where the peer listens.
    quorix::media_stream *m = s->create_stream(port, RTP_FORMAT_GENERIC, RCE_SEND_ONLY);
    ASSERT_NE(m, nullptr);

    uint8_t data[] = {5, 6, 7, 8};
    // The calls cover the separate ways into push_frame: raw pointer, unique_ptr and explicit
    // timestamp. With RTP_COPY the null check has to come before the copy, which would otherwise
    // read from the null pointer.
    EXPECT_EQ(m->push_frame(nullptr, 10, RTP_NO_FLAGS), RTP_INVALID_VALUE);
    EXPECT_EQ(m->push_frame(data, 0, RTP_NO_FLAGS), RTP_INVALID_VALUE);
    EXPECT_EQ(m->push_frame(nullptr, 10, RTP_COPY), RTP_INVALID_VALUE);
    EXPECT_EQ(m->push_frame(std::unique_ptr<uint8_t[]>(), 10, RTP_NO_FLAGS), RTP_INVALID_VALUE);
    EXPECT_EQ(m->push_frame(nullptr, 10, 1234u, RTP_NO_FLAGS), RTP_INVALID_VALUE);
    EXPECT_EQ(m->install_receive_hook(nullptr, nullptr), RTP_INVALID_VALUE);
    // Null arguments are checked before the test for user-managed keys. That order matters: with
    // two valid pointers this stream would answer RTP_NOT_SUPPORTED and lose its components, as
    // stream_released_by_add_srtp_ctx shows, and the push further down could not succeed.
    EXPECT_EQ(m->add_srtp_ctx(nullptr, data), RTP_INVALID_VALUE);
    EXPECT_EQ(m->add_srtp_ctx(data, nullptr), RTP_INVALID_VALUE);
    // Shows that the refused calls sent nothing, and so that the datagram read next belongs to the
    // valid frame.
    EXPECT_TRUE(peer.receive(0).empty());

    ASSERT_EQ(m->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_OK);
    std::vector<uint8_t> got = peer.receive(2000);
    // 12 bytes of RTP header and 4 of data, 16 in total. This is asserted because the comparison
    // below reads past the header and would run off the end of a shorter datagram.
    ASSERT_EQ(got.size(), 12 + sizeof(data));
    EXPECT_EQ(0, std::memcmp(got.data() + 12, data, sizeof(data)));
    ctx.destroy_session(s);
}

TEST(configure_test, push_needs_a_remote_address_for_its_port)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("", "127.0.0.1");
    quorix::media_stream *m = s->create_stream(PORT_BASE + 30, PORT_BASE + 32, RTP_FORMAT_GENERIC, RCE_NO_FLAGS);
    ASSERT_NE(m, nullptr);
    uint8_t data[] = {1};
    // The missing address does not stop create_stream; it comes to light at the first push, with
    // the same code as a bad frame argument. A caller therefore cannot take a non-null stream as
    // proof that it can send.
    EXPECT_EQ(m->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_INVALID_VALUE);
    ctx.destroy_session(s);
}

// add_srtp_ctx on a stream without user-managed SRTP keys releases the stream's components; what
// is left must refuse everything cleanly, release its port, and still be destroyable.
TEST(configure_test, stream_released_by_add_srtp_ctx)
{
    const uint16_t port = PORT_BASE + 40;
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *m = s->create_stream(port, port + 2, RTP_FORMAT_H264, RCE_RTCP);
    ASSERT_NE(m, nullptr);

    uint8_t key[32] = {0};
    uint8_t salt[14] = {0};
    // Both pointers are non-null, so the call gets past the argument checks and reaches the path
    // that releases the components. The stream object itself stays valid and belongs to the
    // session until destroy_stream.
    EXPECT_EQ(m->add_srtp_ctx(key, salt), RTP_NOT_SUPPORTED);
    // The RTP port and the RTCP port after it must be free as soon as the call returns, not just
    // once the stream is destroyed.
    EXPECT_TRUE(loopback::port_free(port));
    EXPECT_TRUE(loopback::port_free(port + 1));

    // A start code followed by a short H.264 unit. The input is well formed, so the error has to
    // come from the state of the stream and not from the data.
    uint8_t data[] = {0, 0, 1, 0x65, 1};
    EXPECT_EQ(m->push_frame(data, sizeof(data), RTP_NO_FLAGS), RTP_NOT_INITIALIZED);
    // pull_frame reports its reason through rtp_errno alone, so the variable is reset before each
    // of the two calls; otherwise a value left by an earlier call could satisfy the check.
    rtp_errno = RTP_OK;
    EXPECT_EQ(m->pull_frame(0), nullptr);
    EXPECT_EQ(rtp_errno, RTP_NOT_INITIALIZED);
    rtp_errno = RTP_OK;
    // Without a timeout this call would wait for a frame that cannot come, so the state has to be
    // checked before waiting. A regression here would show up as a hang.
    EXPECT_EQ(m->pull_frame(), nullptr);
    EXPECT_EQ(rtp_errno, RTP_NOT_INITIALIZED);
    // The hook is a real function, since a null one is refused with RTP_INVALID_VALUE. It frees
    // the frame because a hook owns what it is given.
    EXPECT_EQ(
        m->install_receive_hook(nullptr, [](void *, quorix::frame::rtp_frame *f) { quorix::frame::dealloc_frame(f); }),
        RTP_NOT_INITIALIZED);
    EXPECT_EQ(m->configure_ctx(RCC_CLOCK_RATE, 8000), RTP_NOT_INITIALIZED);
    // The getter has no separate error channel: the status code is returned in place of the value.
    EXPECT_EQ(m->get_configuration_value(RCC_CLOCK_RATE), RTP_NOT_INITIALIZED);
    // 0 cannot be mistaken for a configured SSRC, because configure_ctx refuses to set it.
    EXPECT_EQ(m->get_ssrc(), 0u);
    EXPECT_EQ(m->get_rtcp(), nullptr);

    // The SSRC keys and the poll timeout work without set-up.
    EXPECT_EQ(m->configure_ctx(RCC_SSRC, 2), RTP_OK);
    EXPECT_EQ(m->get_configuration_value(RCC_SSRC), 2);
    EXPECT_EQ(m->configure_ctx(RCC_REMOTE_SSRC, 3), RTP_OK);
    EXPECT_EQ(m->get_configuration_value(RCC_REMOTE_SSRC), 3);
    EXPECT_EQ(m->configure_ctx(RCC_POLL_TIMEOUT, 10), RTP_OK);

    // The session still knows the released stream, so destroying it must succeed without touching
    // the components that are already gone.
    EXPECT_EQ(s->destroy_stream(m), RTP_OK);
    // Creating a stream with the same ports, format and flags shows that neither the sockets nor
    // the session's records of the old one stand in the way.
    quorix::media_stream *again = s->create_stream(port, port + 2, RTP_FORMAT_H264, RCE_RTCP);
    EXPECT_NE(again, nullptr);
    ctx.destroy_session(s);
}

} // namespace
