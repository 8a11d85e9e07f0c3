// SPDX-License-Identifier: BSD-2-Clause
// The configuration keys of a media stream: one rule per key, and the readback of their values.

#include "media_stream_impl.hh"

#include <quorix/rtcp.hh>

#include "debug.hh"
#include "formats/media.hh"
#include "global.hh"
#include "playout/playout_buffer.hh"
#include "reception_flow.hh"
#include "recovery/loss_recovery.hh"
#include "rtcp.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "socket.hh"
#include "socketfactory.hh"
#include "srtp/tag_size.hh"
#include "transport_cc.hh"

#include <algorithm>
#include <climits>
#include <limits>

namespace quorix {

namespace {

// 20 bytes of IPv4, 8 of UDP and 12 of RTP; also applied to IPv6 streams.
constexpr ssize_t MTU_HEADER_SIZE = 40;
// A signed copy, so the header sum in set_mtu_size stays signed and compares correctly with a
// negative value.
constexpr ssize_t RTX_OSN_SIZE = static_cast<ssize_t>(rtx::OSN_SIZE);
// MTU_HEADER_SIZE without the 12 bytes of RTP. Used for RTCP packets and receive buffers, where
// everything after the UDP header counts.
constexpr ssize_t IP_UDP_HEADER_SIZE = 28;
constexpr ssize_t MAX_UDP_DATAGRAM = 65535;
// One second, in microseconds.
constexpr ssize_t MAX_BUSY_POLL_US = 1000000;
// Ten seconds, in milliseconds.
constexpr ssize_t MAX_PACER_DELAY_MS = 10000;
// Open ends for a row's range. A row that uses both leaves the whole check to its setter.
constexpr ssize_t ANY_MIN = std::numeric_limits<ssize_t>::min(), ANY_MAX = std::numeric_limits<ssize_t>::max();
// Upper bound for keys whose setters cast to uint32_t, so that the cast loses nothing.
constexpr ssize_t U32_MAX = static_cast<ssize_t>(UINT32_MAX);

} // namespace

// Whether a key needs the stream's components, the values it takes (others are refused with
// RTP_INVALID_VALUE before anything changes) and what it sets.
struct media_stream::impl::key_rule {
    int key;
    // False for keys that may be set before init. Their setters must not rely on a component that
    // init creates.
    bool needs_init;
    // Both ends are allowed values.
    ssize_t min, max;
    // A plain function pointer, so the lambdas in the table cannot capture and get the stream as
    // their first argument.
    rtp_error_t (*set)(impl &, ssize_t);
};

// Splits the MTU into the sizes the components work with. Without SRTP authentication, RTX and
// FEC, an MTU of 1500 gives 1500 - 40 = 1460 bytes of RTP payload and 1500 - 28 = 1472 bytes for
// RTCP and for receiving.
rtp_error_t media_stream::impl::set_mtu_size(ssize_t value)
{
    // The extras count only when their feature is on at this moment, which is why
    // set_rtx_payload_type has to adjust the sizes when RTX is switched later.
    ssize_t header = MTU_HEADER_SIZE +
                     ((rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP) ? static_cast<ssize_t>(srtp_tag_size(rce_flags_)) : 0) +
                     (rtx_->enabled() ? RTX_OSN_SIZE : 0) + static_cast<ssize_t>(fec_reserved_bytes());
    // At least one byte of payload must remain. This also stops zero and negative values, which
    // the row's open range lets through.
    if (value <= header)
        return RTP_INVALID_VALUE;
    if (value > MAX_UDP_DATAGRAM) {
        // No datagram this large can be sent; accepting it would make every later push fail.
        LOG_ERROR("Payload size (%zd) is larger than maximum UDP datagram size (%u)", value,
                  static_cast<unsigned>(MAX_UDP_DATAGRAM));
        return RTP_INVALID_VALUE;
    }
    // Stored after both checks, so a refused value leaves the readback and all sizes as they were.
    mtu_size_ = value;
    rtp_->set_payload_size(static_cast<size_t>(value - header));
    rtcp_impl_of(*rtcp_).set_payload_size(static_cast<size_t>(value - IP_UDP_HEADER_SIZE));
    // With RTX on, received packets may be larger by the RTX bytes: 1472 becomes 1474.
    reception_flow_->set_payload_size(static_cast<size_t>(value - IP_UDP_HEADER_SIZE) +
                                      (rtx_->enabled() ? RTX_OSN_SIZE : 0));
    return RTP_OK;
}

// The flow is told first. If it refuses, remote_ssrc_ keeps its old value and the two still agree.
rtp_error_t media_stream::impl::set_remote_ssrc(uint32_t new_ssrc)
{
    if (reception_flow_) {
        rtp_error_t ret = reception_flow_->update_remote_ssrc(remote_ssrc_->load(), new_ssrc);
        if (ret != RTP_OK)
            return ret;
    }
    // Written into the shared value that the pull calls hand to the flow, so later pulls use the
    // new SSRC.
    remote_ssrc_->store(new_ssrc);
    return RTP_OK;
}

rtp_error_t media_stream::impl::set_fps(bool numerator, ssize_t value)
{
    (numerator ? fps_numerator_ : fps_denominator_) = value;
    if (rce_flags_ & RCE_SYSTEM_CALL_CLUSTERING) {
        // The key setters log under the name of the call the application made.
        quorix_debug(QUORIX_LEVEL_WARNING, "configure_ctx", "Setting FPS %s will disable System Call Clustering (SCC)",
                     numerator ? "numerator" : "denominator");
    }
    // Both numbers are passed each time, the other one with its present value. Going from 30/1 to
    // 30000/1001 therefore sets 30000/1 for the time between the two calls.
    media_->set_fps(fps_numerator_, fps_denominator_);
    return RTP_OK;
}

// The member is written before the system call, so the readback gives the size asked for, even if
// the call fails or the system grants another.
rtp_error_t media_stream::impl::set_socket_buffer(bool receive, ssize_t value)
{
    // The rows of both keys end at INT_MAX, so the cast is exact.
    int size = static_cast<int>(value);
    (receive ? rcv_buf_size_ : snd_buf_size_) = size;
    return socket_->setsockopt(SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size));
}

rtp_error_t media_stream::impl::set_session_bandwidth(ssize_t value)
{
    // The row's range is open, so this test must come before the cast, which would cut a larger
    // value to its low 32 bits.
    if (value > static_cast<ssize_t>(UINT32_MAX))
        return RTP_INVALID_VALUE;
    // Kept even when refused below: get_configuration_value reads back what was given.
    bandwidth_ = static_cast<uint32_t>(value);
    // Zero is refused like a negative value. For -5 the cast above gives 4294967291, and the
    // readback as int gives -5 again.
    if (value <= 0) {
        quorix_debug(QUORIX_LEVEL_WARNING, "configure_ctx", "Bandwidth cannot be negative");
        return RTP_INVALID_VALUE;
    }
    // Without RTCP the value is only remembered and the call still succeeds.
    if (rtcp_)
        rtcp_->set_session_bandwidth(static_cast<uint32_t>(value));
    return RTP_OK;
}

// 0 or 96-127; the same type for the RTX packets sent and the ones received.
rtp_error_t media_stream::impl::set_rtx_payload_type(ssize_t value)
{
    if (value != 0 && value < 96) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "RTX payload type %zd is not dynamic (96 to 127, 0 is off)",
                     value);
        return RTP_INVALID_VALUE;
    }
    // This test and the next let 0 pass, so switching RTX off is never refused on these grounds.
    if (value != 0 && (rce_flags_ & RCE_SRTP)) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx",
                     "RTX with SRTP is not supported: the RTX stream would need SRTP contexts of its own");
        return RTP_NOT_SUPPORTED;
    }
    // set_dynamic_payload_type makes the same test from its side, so the two types stay different
    // in whichever order they are set.
    if (value != 0 && value == rtp_->get_dynamic_payload()) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "RTX payload type %zd is the stream's own payload type",
                     value);
        return RTP_INVALID_VALUE;
    }
    uint8_t pt = static_cast<uint8_t>(value);
    // Comes before any size changes: if the flow refuses the route, the sizes and the old RTX type
    // remain.
    rtp_error_t ret =
        reception_flow_->install_rtx_route(remote_ssrc_, pt, rtp_->get_dynamic_payload(), rtx_->refused_counter());
    if (ret != RTP_OK)
        return ret;
    // An RTX packet is its original and two bytes: originals leave it the room under the same MTU,
    // and received ones, whose sender may not have, still fit the receive buffers.
    if (pt != 0 && !rtx_->enabled()) {
        // Only the step from off to on takes room. Changing from type 96 to 97 while RTX is on
        // enters neither branch; otherwise each change would cost two more bytes.
        rtp_->set_payload_size(rtp_->get_payload_room() - RTX_OSN_SIZE);
        reception_flow_->set_payload_size(reception_flow_->get_payload_size() + RTX_OSN_SIZE);
    } else if (pt == 0 && rtx_->enabled()) {
        // Undoes the cut on the sending side: a room of 1458 bytes goes back to 1460.
        rtp_->set_payload_size(rtp_->get_payload_room() + RTX_OSN_SIZE);
    }
    // Must stay last, since the branches above need enabled() to tell the state before the change.
    rtx_->set_payload_type(pt);
    return RTP_OK;
}

rtp_error_t media_stream::impl::set_dynamic_payload_type(ssize_t value)
{
    uint8_t rtx_pt = rtx_->get_payload_type();
    // With RTX off there is no type to clash with and no route to renew.
    if (rtx_pt != 0) {
        if (value == rtx_pt) {
            quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Payload type %zd is the stream's RTX payload type",
                         value);
            return RTP_INVALID_VALUE;
        }
        // RTX packets are turned back into packets of the new type from now on.
        reception_flow_->install_rtx_route(remote_ssrc_, rtx_pt, static_cast<uint8_t>(value), rtx_->refused_counter());
    }
    // The row allows 1 to 127, so the value fits the byte.
    rtp_->set_dynamic_payload(static_cast<uint8_t>(value));
    return RTP_OK;
}

// Keys declared ahead of the features behind them, so code written for one of them compiles first.
#define NOT_BUILT(key)                                                                                                 \
    {                                                                                                                  \
        key, false, ANY_MIN, ANY_MAX, [](impl &, ssize_t) {                                                            \
            quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", #key " is not supported by this build");                 \
            return RTP_NOT_SUPPORTED;                                                                                  \
        }                                                                                                              \
    }

// Each row holds the key, whether it needs init, its range and its setter. configure_ctx has
// checked the first three before the setter runs, so most setters cast without a test. A key added
// here also needs a case in get_component_value, or an early test in get_configuration_value, to
// be readable.
const media_stream::impl::key_rule media_stream::impl::KEY_RULES[] = {
    {RCC_SSRC, false, 1, U32_MAX,
     [](impl &m, ssize_t v) {
         m.ssrc_->store(static_cast<uint32_t>(v));
         return RTP_OK;
     }},
    {RCC_REMOTE_SSRC, false, 1, U32_MAX,
     [](impl &m, ssize_t v) { return m.set_remote_ssrc(static_cast<uint32_t>(v)); }},
    // A negative poll timeout waits forever, so stopping the flow would never return.
    {RCC_POLL_TIMEOUT, false, 0, INT_MAX,
     [](impl &m, ssize_t v) {
         // This key is accepted before init, when the flow may not exist yet, hence the test. The
         // next two rows do the same.
         if (m.reception_flow_)
             m.reception_flow_->set_poll_timeout_ms(static_cast<int>(v));
         return RTP_OK;
     }},
    {RCC_BUSY_POLL, false, 0, MAX_BUSY_POLL_US,
     [](impl &m, ssize_t v) {
         if (m.reception_flow_)
             m.reception_flow_->set_busy_poll_us(static_cast<int>(v));
         return RTP_OK;
     }},
    {RCC_INLINE_PROCESSING, false, 0, 1,
     [](impl &m, ssize_t v) {
         if (m.reception_flow_)
             m.reception_flow_->set_inline_processing(v == 1);
         return RTP_OK;
     }},
    {RCC_REALTIME_SCHEDULING, true, 0, 1,
     [](impl &m, ssize_t v) {
         m.reception_flow_->set_realtime_scheduling(v == 1);
         return RTP_OK;
     }},
    {RCC_SHARED_THREADS, true, 0, 1,
     [](impl &m, ssize_t v) {
         // On is passed as the pool to use and off as null; the readback turns that into 1 or 0
         // again.
         return m.reception_flow_->set_shared_threads(v == 1 ? m.sfp_->get_shared_reception_threads() : nullptr);
     }},
    {RCC_UDP_GRO, true, 0, 1,
     [](impl &m, ssize_t v) {
         // The switch is set under the stream's SSRC, and the readback asks the socket with the
         // same one.
         m.socket_->set_udp_gro(m.ssrc_, v == 1);
         return RTP_OK;
     }},
    {RCC_PLAYOUT_DELAY, true, 0, playout::MAX_DELAY_MS, [](impl &m, ssize_t v) { return m.set_playout_key(RCC_PLAYOUT_DELAY, v); }},
    {RCC_TRANSPORT_CC_INTERVAL, true, MIN_TRANSPORT_CC_INTERVAL_MS, MAX_TRANSPORT_CC_INTERVAL_MS,
     [](impl &m, ssize_t v) { return m.set_transport_cc_key(RCC_TRANSPORT_CC_INTERVAL, v); }},
    {RCC_TRANSPORT_CC_RFC8888, true, 0, 1,
     [](impl &m, ssize_t v) { return m.set_transport_cc_key(RCC_TRANSPORT_CC_RFC8888, v); }},
    {RCC_TRANSPORT_CC_EXT_ID, true, 1, 14,
     [](impl &m, ssize_t v) { return m.set_transport_cc_key(RCC_TRANSPORT_CC_EXT_ID, v); }},
    {RCC_MIN_BITRATE, true, 1, ANY_MAX, [](impl &m, ssize_t v) { return m.set_cc_key(RCC_MIN_BITRATE, v); }},
    {RCC_START_BITRATE, true, 1, ANY_MAX, [](impl &m, ssize_t v) { return m.set_cc_key(RCC_START_BITRATE, v); }},
    {RCC_MAX_BITRATE, true, 1, ANY_MAX, [](impl &m, ssize_t v) { return m.set_cc_key(RCC_MAX_BITRATE, v); }},
    {RCC_PACER_MAX_DELAY, true, 1, MAX_PACER_DELAY_MS, [](impl &m, ssize_t v) { return m.set_cc_key(RCC_PACER_MAX_DELAY, v); }},
    {RCC_PLAYOUT_DELAY_MIN, true, 0, playout::MAX_DELAY_MS, [](impl &m, ssize_t v) { return m.set_playout_key(RCC_PLAYOUT_DELAY_MIN, v); }},
    {RCC_PLAYOUT_DELAY_MAX, true, 0, playout::MAX_DELAY_MS, [](impl &m, ssize_t v) { return m.set_playout_key(RCC_PLAYOUT_DELAY_MAX, v); }},
    {RCC_INCOMPLETE_ACCESS_UNITS, true, 0, 1, [](impl &m, ssize_t v) { return m.set_playout_key(RCC_INCOMPLETE_ACCESS_UNITS, v); }},
    {RCC_PLAYOUT_MAX_FRAMES, true, 1, playout::MAX_FRAMES, [](impl &m, ssize_t v) { return m.set_playout_key(RCC_PLAYOUT_MAX_FRAMES, v); }},
    {RCC_ULPFEC_PAYLOAD_TYPE, true, 0, 127, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_ULPFEC_PAYLOAD_TYPE, v); }},
    {RCC_RED_PAYLOAD_TYPE, true, 0, 127, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_RED_PAYLOAD_TYPE, v); }},
    {RCC_FEC_PERCENT, true, 1, 100, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_FEC_PERCENT, v); }},
    {RCC_FEC_MASK, true, 0, 1, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_FEC_MASK, v); }},
    {RCC_ST2022_1_COLUMNS, true, 0, 255, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_ST2022_1_COLUMNS, v); }},
    {RCC_ST2022_1_ROWS, true, 0, 255, [](impl &m, ssize_t v) { return m.set_fec_key(RCC_ST2022_1_ROWS, v); }},
    {RCC_LENT_RING_SLOTS, true, 0, static_cast<ssize_t>(MAX_LENT_RING_SLOTS),
     [](impl &m, ssize_t v) {
         m.reception_flow_->set_lent_slots(static_cast<size_t>(v));
         return RTP_OK;
     }},
    {RCC_UDP_RCV_BUF_SIZE, true, 1, INT_MAX,
     [](impl &m, ssize_t v) { return m.set_socket_buffer(true, v); }},
    {RCC_UDP_SND_BUF_SIZE, true, 1, INT_MAX,
     [](impl &m, ssize_t v) { return m.set_socket_buffer(false, v); }},
    {RCC_RING_BUFFER_SIZE, true, ANY_MIN, ANY_MAX,
     [](impl &m, ssize_t v) {
         // The row's range is open, so this is the only check before the buffer size changes.
         if (v <= 0 || v > MAX_RING_BUFFER_SIZE) {
             quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "Ring buffer size %zd is outside 1 to %zd bytes", v,
                          MAX_RING_BUFFER_SIZE);
             return RTP_INVALID_VALUE;
         }
         m.reception_flow_->set_buffer_size(v);
         return RTP_OK;
     }},
    {RCC_PKT_MAX_DELAY, true, 1, ANY_MAX,
     [](impl &m, ssize_t v) {
         m.rtp_->set_pkt_max_delay(static_cast<size_t>(v));
         return RTP_OK;
     }},
    // Seven bits on the wire: a larger value would be sent masked but read back whole.
    {RCC_DYN_PAYLOAD_TYPE, true, 1, 127, [](impl &m, ssize_t v) { return m.set_dynamic_payload_type(v); }},
    {RCC_CLOCK_RATE, true, 1, U32_MAX,
     [](impl &m, ssize_t v) {
         m.rtp_->set_clock_rate(static_cast<uint32_t>(v));
         return RTP_OK;
     }},
    {RCC_MTU_SIZE, true, ANY_MIN, ANY_MAX, [](impl &m, ssize_t v) { return m.set_mtu_size(v); }},
    // A frame rate of zero or below has no frame interval to pace by.
    {RCC_FPS_NUMERATOR, true, 1, ANY_MAX, [](impl &m, ssize_t v) { return m.set_fps(true, v); }},
    {RCC_FPS_DENOMINATOR, true, 1, ANY_MAX, [](impl &m, ssize_t v) { return m.set_fps(false, v); }},
    {RCC_SESSION_BANDWIDTH, true, ANY_MIN, ANY_MAX,
     [](impl &m, ssize_t v) { return m.set_session_bandwidth(v); }},
    {RCC_REASSEMBLY_WINDOW, true, 2, ssize_t(1) << 30,
     [](impl &m, ssize_t v) {
         // The row ends at 2 to the power of 30, which is 1073741824 and fits 32 bits.
         m.rtp_->set_reassembly_window(static_cast<uint32_t>(v));
         return RTP_OK;
     }},
    {RCC_UDP_GSO, true, 0, 1,
     [](impl &m, ssize_t v) {
         m.socket_->set_udp_gso(m.ssrc_, v == 1);
         return RTP_OK;
     }},
    {RCC_REASSEMBLY_BYTES, true, 1, ANY_MAX,
     [](impl &m, ssize_t v) {
         m.rtp_->set_reassembly_bytes(static_cast<size_t>(v));
         return RTP_OK;
     }},
    {RCC_RTX_PAYLOAD_TYPE, true, 0, 127, [](impl &m, ssize_t v) { return m.set_rtx_payload_type(v); }},
    {RCC_RTX_SSRC, false, 1, U32_MAX,
     [](impl &m, ssize_t v) {
         // needs_init is false and there is no null test, so rtx_ has to exist before init.
         m.rtx_->set_ssrc(static_cast<uint32_t>(v));
         return RTP_OK;
     }},
    {RCC_NACK_HISTORY_PACKETS, true, 1, static_cast<ssize_t>(MAX_NACK_HISTORY_PACKETS),
     [](impl &m, ssize_t v) { return m.set_nack_key(RCC_NACK_HISTORY_PACKETS, v); }},
    {RCC_NACK_HISTORY_MS, true, 1, MAX_NACK_HISTORY_MS,
     [](impl &m, ssize_t v) { return m.set_nack_key(RCC_NACK_HISTORY_MS, v); }},
    {RCC_NACK_REORDER_WAIT, true, 0, MAX_NACK_REORDER_WAIT_MS,
     [](impl &m, ssize_t v) { return m.set_nack_key(RCC_NACK_REORDER_WAIT, v); }},
};
#undef NOT_BUILT

// The checks run in a fixed order: known key, initialized stream, range, then the setter's own
// rules. Before init, an out-of-range value for a key that needs init therefore gives
// RTP_NOT_INITIALIZED and not RTP_INVALID_VALUE.
rtp_error_t media_stream::impl::configure_ctx(int rcc_flag, ssize_t value)
{

    const key_rule *rule = nullptr;
    // The loop does not stop at a match, so if a key had two rows the later one would win.
    for (const auto &r : KEY_RULES) {
        if (r.key == rcc_flag)
            rule = &r;
    }
    if (!rule) {
        LOG_ERROR("Invalid argument rcc_flag: %d is no configuration key", rcc_flag);
        return RTP_INVALID_VALUE;
    }
    // Has to come before the setter, since the setters of such rows use rtp_, socket_ and the flow
    // without a null test.
    if (rule->needs_init && !initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        return RTP_NOT_INITIALIZED;
    }
    // For RCC_FEC_PERCENT, with a range of 1 to 100, both 1 and 100 pass while 0 and 101 are
    // refused.
    if (value < rule->min || value > rule->max) {
        LOG_ERROR("Invalid argument value: %zd is out of range %zd to %zd for key %d", value, rule->min, rule->max,
                  rcc_flag);
        return RTP_INVALID_VALUE;
    }
    try {
        // A setter's refusal is returned unchanged. Only what it throws is turned into
        // RTP_MEMORY_ERROR, so no exception reaches the application.
        return rule->set(*this, value);
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
}

// The three SSRC keys are answered first because they can be read before init; the others need the
// components.
int media_stream::impl::get_configuration_value(int rcc_flag)
{
    // An SSRC of 2147483648 or more comes back negative. Casting the result to uint32_t gives the
    // SSRC again.
    if (rcc_flag == RCC_SSRC)
        return static_cast<int>(ssrc_->load());
    if (rcc_flag == RCC_REMOTE_SSRC)
        return static_cast<int>(remote_ssrc_->load());
    if (rcc_flag == RCC_RTX_SSRC)
        return static_cast<int>(rtx_->get_ssrc());

    if (!initialized_) {
        LOG_ERROR("RTP context has not been initialized fully, cannot continue!");
        // The error code is returned in the place of the value.
        return RTP_NOT_INITIALIZED;
    }
    return get_component_value(rcc_flag);
}

// The keys whose values live in the components set up by init.
int media_stream::impl::get_component_value(int rcc_flag)
{
    // Related keys share one getter, which gets the key to tell them apart. A key missing here
    // falls to the default even if it has a row in KEY_RULES.
    switch (rcc_flag) {
    case RCC_UDP_RCV_BUF_SIZE:
        return rcv_buf_size_;
    case RCC_UDP_SND_BUF_SIZE:
        return snd_buf_size_;
    case RCC_RING_BUFFER_SIZE:
        return static_cast<int>(reception_flow_->get_buffer_size());
    case RCC_PKT_MAX_DELAY:
        return static_cast<int>(rtp_->get_pkt_max_delay());
    case RCC_PLAYOUT_DELAY:
    case RCC_PLAYOUT_DELAY_MIN:
    case RCC_PLAYOUT_DELAY_MAX:
    case RCC_INCOMPLETE_ACCESS_UNITS:
    case RCC_PLAYOUT_MAX_FRAMES:
        return get_playout_key(rcc_flag);
    case RCC_DYN_PAYLOAD_TYPE:
        return rtp_->get_dynamic_payload();
    case RCC_CLOCK_RATE:
        return static_cast<int>(rtp_->get_clock_rate());
    case RCC_MTU_SIZE:
        return static_cast<int>(mtu_size_);
    case RCC_FPS_NUMERATOR:
        return static_cast<int>(fps_numerator_);
    case RCC_FPS_DENOMINATOR:
        return static_cast<int>(fps_denominator_);
    case RCC_SESSION_BANDWIDTH:
        return static_cast<int>(bandwidth_);
    case RCC_POLL_TIMEOUT:
        return reception_flow_->get_poll_timeout_ms();
    case RCC_BUSY_POLL:
        return reception_flow_->get_busy_poll_us();
    case RCC_INLINE_PROCESSING:
        return reception_flow_->get_inline_processing() ? 1 : 0;
    case RCC_REALTIME_SCHEDULING:
        return reception_flow_->get_realtime_scheduling() ? 1 : 0;
    case RCC_SHARED_THREADS:
        return reception_flow_->get_shared_threads() ? 1 : 0;
    case RCC_LENT_RING_SLOTS:
        return static_cast<int>(reception_flow_->get_lent_slots());
    case RCC_UDP_GRO:
        return socket_->udp_gro_wanted(ssrc_) ? 1 : 0;
    case RCC_REASSEMBLY_WINDOW:
        return static_cast<int>(rtp_->get_reassembly_window());
    case RCC_REASSEMBLY_BYTES:
        // The setter accepts more than an int can hold, so the readback stops at INT_MAX:
        // 3000000000 reads as 2147483647.
        return static_cast<int>(std::min<size_t>(rtp_->get_reassembly_bytes(), INT_MAX));
    case RCC_RTX_PAYLOAD_TYPE:
        // 0 means that RTX is off.
        return rtx_->get_payload_type();
    case RCC_NACK_HISTORY_PACKETS:
    case RCC_NACK_HISTORY_MS:
    case RCC_NACK_REORDER_WAIT:
        return get_nack_key(rcc_flag);
    case RCC_MIN_BITRATE:
    case RCC_START_BITRATE:
    case RCC_MAX_BITRATE:
    case RCC_PACER_MAX_DELAY:
        // Also answers on a stream without congestion control: get_cc_key then gives the default
        // settings, while setting one of these keys is refused.
        return get_cc_key(rcc_flag);
    case RCC_TRANSPORT_CC_INTERVAL:
    case RCC_TRANSPORT_CC_RFC8888:
    case RCC_TRANSPORT_CC_EXT_ID:
        return get_transport_cc_key(rcc_flag);
    case RCC_UDP_GSO:
        return socket_->udp_gso_wanted(ssrc_) ? 1 : 0;
    case RCC_ULPFEC_PAYLOAD_TYPE:
    case RCC_RED_PAYLOAD_TYPE:
    case RCC_FEC_PERCENT:
    case RCC_FEC_MASK:
    case RCC_ST2022_1_COLUMNS:
    case RCC_ST2022_1_ROWS:
        return get_fec_key(rcc_flag);
    default:
        // Logged under the name of the call the application made.
        quorix_debug(QUORIX_LEVEL_ERROR, "get_configuration_value",
                     "Invalid argument rcc_flag: %d is no configuration key", rcc_flag);
        // An unknown key reads as -1, unlike in configure_ctx, which returns RTP_INVALID_VALUE.
        return -1;
    }
}

} // namespace quorix
