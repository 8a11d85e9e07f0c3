#pragma once

// RTCP instance of one media stream: participant table and reception statistics, periodic compound
// reports (SR/RR, SDES, APP, BYE) and the hooks through which received RTCP packets reach the
// application. Obtained from media_stream::get_rtcp(); the figures it keeps are read with
// media_stream::get_stats() (<quorix/stats.hh>).

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorix {

class rtp;
class socketfactory;
class srtcp;
class rtcp_impl;

constexpr uint32_t DEFAULT_RTCP_INTERVAL_MS = 5000;

class rtcp {
public:
    typedef std::function<std::unique_ptr<uint8_t[]>(uint8_t &subtype, uint32_t &payload_len)> app_sending_fn;

    rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
         std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
         int rce_flags);
    rtcp(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
         std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
         std::shared_ptr<srtcp> srtcp, int rce_flags);
    ~rtcp();

    rtcp(const rtcp &) = delete;
    rtcp &operator=(const rtcp &) = delete;

    // Lifecycle. start() is called once; stop() sends a last report carrying a BYE for our SSRC.
    rtp_error_t start();
    rtp_error_t stop();
    rtp_error_t generate_report();

    // Any time: 5 % of it becomes the RTCP bandwidth, 360000 / kbps ms the reduced minimum interval.
    void set_session_bandwidth(uint32_t kbps);
    uint32_t get_rtcp_interval_ms() const;

    // Outgoing content: stored here, sent by the timer thread with the next report.
    rtp_error_t send_sdes_packet(const std::vector<frame::rtcp_sdes_item> &items);
    rtp_error_t send_bye_packet(std::vector<uint32_t> ssrcs);
    // APP packets are queued per name, and the name is the wire field: 1 to 4 characters, zero-padded
    // when shorter. A longer or empty name is refused with RTP_INVALID_VALUE (it could not be told
    // apart on the wire from the names that share its first 4 bytes).
    rtp_error_t send_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, const uint8_t *payload);
    rtp_error_t install_send_app_hook(std::string app_name, app_sending_fn app_sending_func);
    rtp_error_t remove_send_app_hook(const std::string &app_name);

    // Receive hooks. Installing one form of a kind clears its other two forms. Hooks run on a library
    // thread with that kind's lock held: they must return promptly and must not install or remove
    // hooks of their own kind, call remove_all_hooks or the getter of their own kind. Records are
    // released with frame::dealloc_sdes_packet / frame::dealloc_app_packet (SDES, APP) or delete.
    rtp_error_t install_sender_hook(void (*hook)(frame::rtcp_sender_report *));
    rtp_error_t install_sender_hook(std::function<void(std::shared_ptr<frame::rtcp_sender_report>)> hook);
    rtp_error_t install_sender_hook(std::function<void(std::unique_ptr<frame::rtcp_sender_report>)> hook);
    rtp_error_t install_receiver_hook(void (*hook)(frame::rtcp_receiver_report *));
    rtp_error_t install_receiver_hook(std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)> hook);
    rtp_error_t install_receiver_hook(std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)> hook);
    rtp_error_t install_sdes_hook(void (*hook)(frame::rtcp_sdes_packet *));
    rtp_error_t install_sdes_hook(std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)> hook);
    rtp_error_t install_sdes_hook(std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)> hook);
    rtp_error_t install_app_hook(void (*hook)(frame::rtcp_app_packet *));
    rtp_error_t install_app_hook(std::function<void(std::shared_ptr<frame::rtcp_app_packet>)> hook);
    rtp_error_t install_app_hook(std::function<void(std::unique_ptr<frame::rtcp_app_packet>)> hook);
    rtp_error_t remove_all_hooks();

    // The last packet of a kind that no hook took; handed over (the caller owns it), null if none.
    frame::rtcp_sender_report *get_sender_packet(uint32_t ssrc);
    frame::rtcp_receiver_report *get_receiver_packet(uint32_t ssrc);
    frame::rtcp_sdes_packet *get_sdes_packet(uint32_t ssrc);
    frame::rtcp_app_packet *get_app_packet(uint32_t ssrc);

    std::vector<uint32_t> get_participants() const;

    // One received RTCP datagram (from the RTCP reader, or the reception flow with RCE_RTCP_MUX).
    // Only buffer and size are used; buffer may be modified in place.
    rtp_error_t handle_incoming_packet(void *args, int rce_flags, uint8_t *buffer, size_t size, frame::rtp_frame **out);

private:
    friend rtcp_impl &rtcp_impl_of(rtcp &r);

    std::unique_ptr<rtcp_impl> impl_;
};

} // namespace quorix
