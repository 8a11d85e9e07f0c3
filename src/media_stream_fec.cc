// SPDX-License-Identifier: BSD-2-Clause
// The FEC of a media stream: its configuration keys, the send and receive paths, the sockets of
// ST 2022-1 (media port + 2 for columns, + 4 for rows) with the thread that reads them, and its
// statistics.

#include "media_stream_impl.hh"

#include "debug.hh"
#include "fec/fec_receive_path.hh"
#include "fec/fec_sdp.hh"
#include "fec/fec_send_path.hh"
#include "reception_flow.hh"
#include "recovery/loss_recovery.hh"
#include "rtp.hh"
#include "rtx.hh"
#include "socket.hh"
#include "srtp/tag_size.hh"
#include "thread_name.hh"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

namespace quorix {

namespace {

// This bounds how long stop_reading can block: the reader looks at its stop flag between polls, so
// an idle thread ends within about 20 ms.
constexpr int ST2022_1_POLL_MS = 20;
// With NACK, how long a gap waits at least before it is asked for: the FEC packets of a group follow
// its media within the frame's burst, so a packet FEC rebuilds is not asked for.
constexpr int64_t FEC_NACK_HOLD_MS = 20;

} // namespace

// Holds the key values as last set, the two FEC paths and the ST 2022-1 reader. apply_fec derives
// the running configuration from these values, so a key takes effect only through it.
struct media_stream::impl::fec_parts {
    ssize_t ulpfec_pt = 0;
    ssize_t red_pt = 0;
    ssize_t percent = 20;
    ssize_t mask = 0;
    ssize_t columns = 0;
    ssize_t rows = 0;
    // What the last apply_fec took off the payload size; the next one gives it back before it
    // takes its own share.
    size_t reserved = 0; // payload room the media packets leave to FEC
    std::shared_ptr<fec_send_path> send = std::make_shared<fec_send_path>();
    std::shared_ptr<fec_receive_path> receive = std::make_shared<fec_receive_path>();
    // A set first entry means that both sockets are open and the reader runs.
    std::shared_ptr<socket> st_sockets[2]; // columns, rows
    std::thread st_thread;
    std::atomic<bool> st_stop{false};

    bool ulpfec() const { return ulpfec_pt != 0; }
    // One dimension alone leaves the matrix off, so the two keys can be set one after the other.
    bool st2022_1() const { return columns != 0 && rows != 0; }
    // The thread reads st_stop by reference, so it must be joined before the members go.
    ~fec_parts() { stop_reading(); }
    void stop_reading()
    {
        st_stop = true;
        // Without ST 2022-1 no thread was ever started, and joining such a std::thread would
        // throw.
        if (st_thread.joinable())
            st_thread.join();
        st_stop = false;
    }
};

// Must run before set_fec_key, get_fec_key and apply_fec, which use fec_ without a check. The send
// path is shared with rtp_, so later calls to configure reach the same object.
void media_stream::impl::create_fec()
{
    fec_ = std::make_shared<fec_parts>();
    rtp_->set_fec_path(fec_->send);
}

namespace {

// Rebuilds from row and column packets go through the chain at once: the media may have ended.
void read_st2022_1(const std::shared_ptr<socket> &columns, const std::shared_ptr<socket> &rows,
                   const std::shared_ptr<fec_receive_path> &receive, const std::shared_ptr<reception_flow> &flow,
                   const std::atomic<bool> &stop)
{
    name_this_thread("quorix-fec");
    std::vector<uint8_t> buf(UINT16_MAX);
    pollfd fds[2] = {{columns->get_raw_socket(), POLLIN, 0}, {rows->get_raw_socket(), POLLIN, 0}};
    while (!stop.load()) {
        // A time-out and an error such as an interrupted poll both lead back to the stop check.
        if (::poll(fds, 2, ST2022_1_POLL_MS) <= 0)
            continue;
        for (const pollfd &p : fds) {
            if (!(p.revents & POLLIN))
                continue;
            // Poll can report a datagram that is then gone; a blocking read would hold the thread
            // here and with it the join in stop_reading.
            const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            // Errors and empty datagrams are skipped. The flow is run only when the receive path
            // reports true for this packet.
            if (n > 0 && receive->add_st2022_1(buf.data(), static_cast<size_t>(n)))
                flow->run_rebuilt(receive.get());
        }
    }
}

} // namespace

// Opens both sockets once; later calls return at the first check, so a changed matrix keeps the
// same ports and thread. The senders and the thread are set up only after both binds have
// succeeded.
rtp_error_t media_stream::impl::open_st2022_1_sockets()
{
    fec_parts &f = *fec_;
    if (f.st_sockets[0])
        return RTP_OK;
    for (int i = 0; i < 2; ++i) {
        auto s = std::make_shared<socket>(0);
        const short family = ipv6_ ? AF_INET6 : AF_INET;
        rtp_error_t ret = s->init(family, SOCK_DGRAM, IPPROTO_UDP);
        // With a source port of 5000, i = 0 gives 5002 for columns and i = 1 gives 5004 for rows.
        const uint16_t port = static_cast<uint16_t>(src_port_ + 2 * (i + 1));
        if (ret == RTP_OK && ipv6_) {
            sockaddr_in6 a = socket::create_ip6_sockaddr_any(static_cast<short>(port));
            ret = s->bind_ip6(a);
        } else if (ret == RTP_OK) {
            sockaddr_in a = socket::create_sockaddr(AF_INET, INADDR_ANY, static_cast<short>(port));
            ret = s->bind(a);
        }
        if (ret != RTP_OK) {
            LOG_ERROR("ST 2022-1 port %u is not available", port);
            // If the row port fails, the column socket is already stored; dropping it keeps the
            // first entry a true sign of "open" and lets a later call try again.
            f.st_sockets[0].reset();
            return RTP_BIND_ERROR;
        }
        f.st_sockets[i] = s;
    }
    f.send->set_st2022_1_senders(f.st_sockets[0], f.st_sockets[1], remote_sockaddr_, remote_sockaddr_ip6_);
    // The thread gets its own shared pointers, which keep the sockets, the receive path and the
    // flow alive while it runs. The stop flag is passed by reference, as an atomic cannot be
    // copied.
    f.st_thread =
        std::thread(read_st2022_1, f.st_sockets[0], f.st_sockets[1], f.receive, reception_flow_, std::cref(f.st_stop));
    return RTP_OK;
}

size_t media_stream::impl::fec_reserved_bytes() const
{
    return fec_ ? fec_->reserved : 0;
}

// Rebuilds the whole configuration from the stored keys, so it can run after each key in whatever
// order they come. The sockets come first: if they fail, neither path is reconfigured.
rtp_error_t media_stream::impl::apply_fec()
{
    fec_parts &f = *fec_;
    if (f.st2022_1()) {
        rtp_error_t ret = open_st2022_1_sockets();
        if (ret != RTP_OK)
            return ret;
    }
    fec_send_settings s;
    s.ulpfec_pt = static_cast<uint8_t>(f.ulpfec_pt);
    // RED is passed on only along with ULPFEC; a RED type set alone stays stored and reaches the
    // paths as 0.
    s.red_pt = f.ulpfec() ? static_cast<uint8_t>(f.red_pt) : 0;
    s.percent = static_cast<unsigned>(f.percent);
    s.kind = f.mask ? fec_mask_kind::consecutive : fec_mask_kind::spread;
    s.columns = f.st2022_1() ? static_cast<size_t>(f.columns) : 0;
    s.rows = f.st2022_1() ? static_cast<size_t>(f.rows) : 0;
    s.tag_size = (rce_flags_ & RCE_SRTP_AUTHENTICATE_RTP) ? srtp_tag_size(rce_flags_) : 0;
    // The payload leaves FEC its headers' room under the MTU (as RTX its two bytes).
    const size_t reserved = f.ulpfec() ? ULPFEC_SEND_OVERHEAD : (f.st2022_1() ? ST2022_1_SEND_OVERHEAD : 0);
    // Adding the old reservation first keeps repeated calls from shrinking the payload. With a
    // room of 1400 and an overhead of 20, the first call sets 1380; from 1380 the next computes
    // 1380 + 20 - 20 = 1380, and turning FEC off gives 1400 again.
    rtp_->set_payload_size(rtp_->get_payload_room() + f.reserved - reserved);
    f.reserved = reserved;
    // Read after the payload size is set, so it counts the room already reduced for FEC.
    s.max_packet = RTP_FIXED_HEADER + rtp_->get_payload_room() + rtp_->max_extension_block() + 1;
    f.send->configure(s);

    fec_receive_settings r;
    r.ulpfec_pt = s.ulpfec_pt;
    r.red_pt = s.red_pt;
    r.st2022_1 = f.st2022_1();
    // The peer's packets may be larger than those sent here, so the larger of the two limits
    // counts.
    r.max_packet = std::max(reception_flow_->get_payload_size(), s.max_packet);
    f.receive->configure(r);
    if (recovery_ && f.send->active()) {
        loss_recovery *recovery = recovery_.get();
        // Raises a short wait and keeps a longer one: 5 ms becomes 20, 50 stays 50.
        recovery->set_reorder_wait_ms(std::max<int64_t>(recovery->reorder_wait_ms(), FEC_NACK_HOLD_MS));
        // The callback holds a plain pointer, so the loss recovery must outlive its use by the
        // receive path.
        f.receive->set_not_media(
            [recovery](uint32_t ssrc, uint16_t seq) { (void)recovery->observe(ssrc, seq, false); });
    }
    return reception_flow_->install_fec(remote_ssrc_, f.send->active() ? f.receive : nullptr);
}

// Payload types 96-127 (0 turns the feature off), each different from the media's, RTX's and the
// other FEC type.
rtp_error_t media_stream::impl::check_fec_payload_type(int key, ssize_t value) const
{
    // Zero has to pass before the comparisons: it is below 96 and equals the other type while that
    // is off.
    if (value == 0)
        return RTP_OK;
    // Only the other FEC type is compared, so setting a key again to its present value is
    // accepted.
    const ssize_t other = key == RCC_ULPFEC_PAYLOAD_TYPE ? fec_->red_pt : fec_->ulpfec_pt;
    if (value < 96 || value == rtp_->get_dynamic_payload() || value == rtx_->get_payload_type() || value == other) {
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx",
                     "FEC payload type %zd is not a dynamic type of its own (96 to 127, 0 is off)", value);
        return RTP_INVALID_VALUE;
    }
    return RTP_OK;
}

// Stores one value and applies the whole set. Keys without a case of their own are taken as
// columns or rows, so the caller must pass FEC keys only.
rtp_error_t media_stream::impl::set_fec_key(int key, ssize_t value)
{
    if (rce_flags_ & RCE_PACE_FRAGMENT_SENDING) {
        // The paced sender stamps each packet as it leaves, FEC is computed over the whole flush.
        quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "FEC with RCE_PACE_FRAGMENT_SENDING is not supported");
        return RTP_NOT_SUPPORTED;
    }
    fec_parts &f = *fec_;
    switch (key) {
    case RCC_ULPFEC_PAYLOAD_TYPE:
    case RCC_RED_PAYLOAD_TYPE: {
        rtp_error_t ret = check_fec_payload_type(key, value);
        if (ret != RTP_OK)
            return ret;
        (key == RCC_ULPFEC_PAYLOAD_TYPE ? f.ulpfec_pt : f.red_pt) = value;
        break;
    }
    case RCC_FEC_PERCENT:
        f.percent = value;
        break;
    case RCC_FEC_MASK:
        f.mask = value;
        break;
    default:
        // Zero is let through under SRTP, so switching the matrix off is no error.
        if (value != 0 && (rce_flags_ & RCE_SRTP)) {
            // Row and column packets have SSRC 0 and numbers of their own: the media's SRTP context
            // cannot protect them.
            quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "ST 2022-1 FEC with SRTP is not supported");
            return RTP_NOT_SUPPORTED;
        }
        (key == RCC_ST2022_1_COLUMNS ? f.columns : f.rows) = value;
        // The product can be checked only once both values are stored, hence the undo below. Were
        // the limit 100, 20 columns with 5 rows would pass, while 6 rows would be refused and rows
        // set to 0, with columns left at 20.
        if (f.st2022_1() && f.columns * f.rows > static_cast<ssize_t>(ST2022_1_MAX_MATRIX)) {
            quorix_debug(QUORIX_LEVEL_ERROR, "configure_ctx", "ST 2022-1 matrix %zd x %zd has more than %zu packets",
                         f.columns, f.rows, ST2022_1_MAX_MATRIX);
            (key == RCC_ST2022_1_COLUMNS ? f.columns : f.rows) = 0;
            return RTP_INVALID_VALUE;
        }
        break;
    }
    return apply_fec();
}

// Returns the stored values, which for a matrix with one dimension set differ from what apply_fec
// hands to the paths. A key without a case is answered with the rows.
int media_stream::impl::get_fec_key(int key) const
{
    switch (key) {
    case RCC_ULPFEC_PAYLOAD_TYPE:
        return static_cast<int>(fec_->ulpfec_pt);
    case RCC_RED_PAYLOAD_TYPE:
        return static_cast<int>(fec_->red_pt);
    case RCC_FEC_PERCENT:
        return static_cast<int>(fec_->percent);
    case RCC_FEC_MASK:
        return static_cast<int>(fec_->mask);
    case RCC_ST2022_1_COLUMNS:
        return static_cast<int>(fec_->columns);
    default:
        return static_cast<int>(fec_->rows);
    }
}

// Before create_fec the counters in stats are left as the caller had them.
void media_stream::impl::fill_fec_stats(stream_stats &stats) const
{
    if (!fec_)
        return;
    stats.fec.fec_packets_sent = fec_->send->packets_sent();
    stats.fec.fec_packets_received = fec_->receive->fec_received();
    stats.fec.packets_rebuilt = fec_->receive->rebuilt();
    stats.fec.fec_packets_refused = fec_->receive->refused();
}

// Takes the result of the SDP written so far and hands a failure on, leaving the text untouched.
// Without FEC parts the result also passes through unchanged.
rtp_error_t media_stream::impl::write_fec_sdp(rtp_error_t written, uint16_t port, std::string &sdp) const
{
    if (written != RTP_OK || !fec_)
        return written;
    fec_sdp f;
    f.media_pt = rtp_->get_dynamic_payload();
    f.ulpfec_pt = static_cast<uint8_t>(fec_->ulpfec_pt);
    f.red_pt = static_cast<uint8_t>(fec_->red_pt);
    f.clock_rate = rtp_->get_clock_rate();
    // As in apply_fec, a half-set matrix is described as 0 by 0.
    f.columns = fec_->st2022_1() ? static_cast<size_t>(fec_->columns) : 0;
    f.rows = fec_->st2022_1() ? static_cast<size_t>(fec_->rows) : 0;
    f.port = port;
    fec_sdp_append(f, sdp);
    return RTP_OK;
}

// The pointer is borrowed from fec_ and gives no ownership; it is null before create_fec.
const fec_send_path *media_stream::impl::fec_send() const
{
    return fec_ ? fec_->send.get() : nullptr;
}

} // namespace quorix
