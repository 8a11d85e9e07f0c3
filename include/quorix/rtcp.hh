// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// RTCP instance of one media stream: participant table and reception statistics, periodic compound
/// reports (SR/RR, SDES, APP, BYE) and the hooks through which received RTCP packets reach the
/// application. Obtained from media_stream::get_rtcp(); the figures it keeps are read with
/// media_stream::get_stats() (stats.hh).

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The library's namespace.
namespace quorix {

class rtp;
class socketfactory;
class srtcp;
class rtcp_impl;

/// RTCP's minimum report interval of RFC 3550 section 6.2, milliseconds.
constexpr uint32_t DEFAULT_RTCP_INTERVAL_MS = 5000;

/// RTCP of one media stream. Received packets reach the application through hooks (or the
/// get_*_packet calls when no hook took them); outgoing SDES, APP and BYE content is queued here and
/// sent with the next compound report. With ::RCE_NACK, RTCP feedback (RFC 4585) is also sent and
/// received: at once in an early compound (an RR without blocks, SDES and the feedback) unless one
/// went out within the RTCP bandwidth's own interval (members x average compound size / RTCP
/// bandwidth, no minimum), otherwise with the next regular report. The calls may be made
/// from any thread while the stream runs.
class rtcp {
public:
    /// Called before each report for a named APP packet: returns the payload and sets subtype and
    /// payload_len (bytes).
    typedef std::function<std::unique_ptr<uint8_t[]>(uint8_t &subtype, uint32_t &payload_len)> app_sending_fn;

    /// Built by the media stream; applications get it from media_stream::get_rtcp.
    rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
         std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
         int rce_flags);
    /// As above, with the stream's SRTCP context protecting every compound.
    rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
         std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
         std::shared_ptr<srtcp> srtcp, int rce_flags);
    /// Stops RTCP if it still runs.
    ~rtcp();

    rtcp(const rtcp &) = delete;
    rtcp &operator=(const rtcp &) = delete;

    /// Starts the report timer and reception; the stream calls it once.
    rtp_error_t start();
    /// Sends a last report carrying a BYE for our SSRC and stops; the stream calls it.
    rtp_error_t stop();
    /// Builds and sends one compound report now.
    rtp_error_t generate_report();

    /// Session bandwidth in kbit/s (::RCC_SESSION_BANDWIDTH): 5 % of it becomes the RTCP bandwidth,
    /// 360000 / kbps milliseconds the reduced minimum interval. May be called at any time.
    void set_session_bandwidth(uint32_t kbps);
    /// The current deterministic report interval, milliseconds.
    uint32_t get_rtcp_interval_ms() const;

    /// SDES items to send with the next reports besides the CNAME; the bytes are copied.
    rtp_error_t send_sdes_packet(const std::vector<frame::rtcp_sdes_item> &items);
    /// A BYE for these SSRCs with the next report.
    rtp_error_t send_bye_packet(std::vector<uint32_t> ssrcs);
    /// Queues one APP packet (subtype: its low 5 bits; payload_len bytes of payload, copied) for the
    /// next report. The name is the wire field: 1 to 4 characters, zero-padded when shorter. A longer or
    /// empty name is refused with ::RTP_INVALID_VALUE (it could not be told apart on the wire from the
    /// names that share its first 4 bytes).
    rtp_error_t send_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, const uint8_t *payload);
    /// Asks app_sending_func for an APP packet named app_name before every report.
    rtp_error_t install_send_app_hook(std::string app_name, app_sending_fn app_sending_func);
    /// Removes the sending hook of app_name; ::RTP_INVALID_VALUE if there is none.
    rtp_error_t remove_send_app_hook(const std::string &app_name);

    /// Receive hooks, one kind each for SR, RR, SDES and APP, in three forms: a plain function that
    /// owns the record, a shared pointer or a unique pointer. Installing one form of a kind clears its
    /// other two forms. Hooks run on a library thread with that kind's lock held: they must return
    /// promptly and must not install or remove hooks of their own kind, call remove_all_hooks or the
    /// getter of their own kind. Records are released with frame::dealloc_sdes_packet /
    /// frame::dealloc_app_packet (SDES, APP) or delete. A null hook gives ::RTP_INVALID_VALUE.
    rtp_error_t install_sender_hook(void (*hook)(frame::rtcp_sender_report *));
    /// Sender reports, shared form.
    rtp_error_t install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)> hook);
    /// Sender reports, unique form.
    rtp_error_t install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)> hook);
    /// Receiver reports; the hook owns the record (delete it).
    rtp_error_t install_receiver_hook(void (*hook)(frame::rtcp_receiver_report *));
    /// Receiver reports, shared form.
    rtp_error_t install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)> hook);
    /// Receiver reports, unique form.
    rtp_error_t install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)> hook);
    /// SDES packets; the hook owns the record (frame::dealloc_sdes_packet).
    rtp_error_t install_sdes_hook(void (*hook)(frame::rtcp_sdes_packet *));
    /// SDES packets, shared form.
    rtp_error_t install_sdes_hook(std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)> hook);
    /// SDES packets, unique form.
    rtp_error_t install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)> hook);
    /// APP packets; the hook owns the record (frame::dealloc_app_packet).
    rtp_error_t install_app_hook(void (*hook)(frame::rtcp_app_packet *));
    /// APP packets, shared form.
    rtp_error_t install_app_hook(std::function<void(std::shared_ptr<frame::rtcp_app_packet>)> hook);
    /// APP packets, unique form.
    rtp_error_t install_app_hook(std::function<void(std::unique_ptr<frame::rtcp_app_packet>)> hook);
    /// Feedback packets (Generic NACK, PLI, FIR; RFC 4585, RFC 5104) about our stream, received with
    /// ::RCE_NACK; the hook owns the record (delete it). NACK and FIR packets carry their entries in
    /// items (FIR: only the entries that name our SSRC); malformed feedback, feedback about other
    /// sources and other feedback message types never reach it. Without a hook feedback is not kept:
    /// there is no getter. The hook runs with the feedback lock held, under the same rules as the
    /// other kinds.
    rtp_error_t install_feedback_hook(void (*hook)(frame::rtcp_fb_packet *));
    /// Feedback packets, shared form.
    rtp_error_t install_feedback_hook(std::function<void(std::shared_ptr<frame::rtcp_fb_packet>)> hook);
    /// Feedback packets, unique form.
    rtp_error_t install_feedback_hook(std::function<void(std::unique_ptr<frame::rtcp_fb_packet>)> hook);
    /// Removes every receive hook; later packets are kept for the getters.
    rtp_error_t remove_all_hooks();

    /// The last sender report of ssrc that no hook took, handed over (the caller owns it), or null.
    frame::rtcp_sender_report *get_sender_packet(uint32_t ssrc);
    /// The last receiver report of ssrc that no hook took, or null.
    frame::rtcp_receiver_report *get_receiver_packet(uint32_t ssrc);
    /// The last SDES packet of ssrc that no hook took, or null.
    frame::rtcp_sdes_packet *get_sdes_packet(uint32_t ssrc);
    /// The last APP packet of ssrc that no hook took, or null.
    frame::rtcp_app_packet *get_app_packet(uint32_t ssrc);

    /// SSRCs of the remote participants RTCP knows.
    std::vector<uint32_t> get_participants() const;

private:
    friend rtcp_impl &rtcp_impl_of(rtcp &r);

    std::unique_ptr<rtcp_impl> impl_;
};

} // namespace quorix
