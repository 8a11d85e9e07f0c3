// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The media stream behind the public class: its components, their set-up in steps and its
// configuration. The session creates it; the library's tests may drive it directly.

#include <quorix/media_stream.hh>

#include "frame_times.hh"
#include "sdp.hh"
#include "stream_setup.hh"

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quorix {

class base_srtp;
class dtls_identity;
class fec_send_path;
class datagram_sender;
class holepuncher;
class loss_recovery;
class reception_flow;
class rtp;
class socket;
class socketfactory;
struct security_counters;
class srtcp;
class srtp;
class transport_cc;
class zrtp;

namespace cc {
class stream_control;
}
namespace formats {
class h26x;
class media;
} // namespace formats
namespace playout {
class playout_stage;
}
namespace sdp {
struct description;
}
namespace rtx {
class stream;
}

class media_stream::impl {
public:
    impl(std::string cname, std::string remote_addr, std::string local_addr, uint16_t src_port, uint16_t dst_port,
         rtp_format_t fmt, std::shared_ptr<socketfactory> sfp, int rce_flags);
    ~impl();

    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    // Opens the socket, wires every component and starts the threads. On failure nothing the
    // stream opened is left behind.
    rtp_error_t init(std::shared_ptr<zrtp> zrtp);
    // For RCE_SRTP_KMNGMNT_ZRTP: init(), then the key agreement with the peer on this thread. The
    // stream receives media only once its SRTP keys are installed.
    rtp_error_t init_auto_zrtp(std::shared_ptr<zrtp> zrtp);

    rtp_error_t push(const uint8_t *data, std::unique_ptr<uint8_t[]> owned, bool smart_pointer, size_t data_len,
                     const frame_times &times, int rtp_flags);
    frame::rtp_frame *pull_frame();
    frame::rtp_frame *pull_frame(size_t timeout_ms);
    rtp_error_t install_receive_hook(void *arg, void (*hook)(void *arg, frame::rtp_frame *frame));
    rtp_error_t configure_ctx(int rcc_flag, ssize_t value);
    int get_configuration_value(int rcc_flag);
    rtp_error_t add_srtp_ctx(uint8_t *key, uint8_t *salt);
    // DTLS-SRTP (media_stream_dtls.cc): the context's certificate, given by the session first.
    void set_dtls_identity(std::shared_ptr<dtls_identity> identity);
    rtp_error_t set_dtls_peer(const std::string &fingerprint, dtls_setup role);
    rtp_error_t start_dtls(size_t timeout_ms);
    rtp_error_t start_dtls_async();
    rtp_error_t wait_dtls(size_t timeout_ms);
    rtp_error_t write_sdp(std::string &sdp, sdp_keys keys) const;
    rtp_error_t register_extension(unsigned id, const std::string &uri, extension_form form);
    rtp_error_t register_extension(unsigned id, const std::string &uri, size_t length, extension_placement placement,
                                   extension_form form);
    uint64_t get_malformed_extension_blocks() const;
    rtp_error_t install_key_picture_request_hook(void *arg, void (*hook)(void *arg, uint32_t ssrc, bool full_intra));
    rtp_error_t install_target_bitrate_hook(void *arg, void (*hook)(void *arg, uint64_t bps));
    rtp_error_t request_key_picture();
    rtcp *get_rtcp();
    stream_stats get_stats() const;
    uint32_t get_ssrc() const;
    uint32_t get_key() const;

private:
    struct key_rule;
    static const key_rule KEY_RULES[];
    using setup = setup_sequence<impl>;
    // The set-up in three runs: up to the receive handlers (where user-keyed SRTP waits for its
    // keys), the start of the threads, and the ZRTP exchange.
    static const setup::step CONNECT_STEPS[];
    static const setup::step START_STEPS[];
    static const setup::step ZRTP_STEPS[];

    rtp_error_t start_components();
    // Set-up steps, in the order they run.
    rtp_error_t open_socket();
    rtp_error_t connect_socket();
    rtp_error_t find_reception_flow();
    rtp_error_t create_components();
    rtp_error_t install_rtcp_send_handler();
    rtp_error_t install_receive_handlers();
    rtp_error_t create_media();
    rtp_error_t start_holepuncher();
    rtp_error_t start_rtcp();
    rtp_error_t start_recovery();
    rtp_error_t start_transport_cc();
    rtp_error_t start_reception();
    rtp_error_t start_zrtp();
    rtp_error_t install_packet_handlers();
    // Releases one stage of a stream's parts, whatever of it exists.
    void release(stop_stage stage);
    void leave_reception_flow();
    void free_resources();

    rtp_error_t create_format();
    void create_codec_format(); // VP8, VP9, AV1, Opus (media_stream_codecs.cc); throws when memory runs out
    rtp_error_t connect_rtcp_sockets(uint16_t rtcp_src, bool mux);
    bool uses_multicast_socket() const;
    // SRTP and SRTCP contexts exist unkeyed for every stream of a crypto build.
    void create_srtp_contexts();
    rtp_error_t install_srtp_handlers();
    // False for an SRTP stream whose contexts never got keys: it sends nothing.
    bool srtp_ready() const;
    bool uses_zrtp() const;
    rtp_error_t install_zrtp_handler();
    rtp_error_t wait_for_diffie_hellman();
    rtp_error_t init_srtp_with_zrtp(int rce_flags, int type, const std::shared_ptr<base_srtp> &ctx,
                                    const std::shared_ptr<zrtp> &zrtp);
    rtp_error_t install_zrtp_keys();

    rtp_error_t check_push_preconditions(int rtp_flags, bool smart_pointer);
    rtp_error_t push_owned(std::unique_ptr<uint8_t[]> data, size_t data_len, const frame_times &times, int rtp_flags);
    rtp_error_t push_borrowed(const uint8_t *data, size_t data_len, const frame_times &times, int rtp_flags);
    bool check_pull_preconditions();
    bool remote_ssrc_unset() const;
    int get_component_value(int rcc_flag);
    rtp_error_t set_mtu_size(ssize_t value);
    rtp_error_t set_remote_ssrc(uint32_t new_ssrc);
    rtp_error_t set_fps(bool numerator, ssize_t value);
    rtp_error_t set_socket_buffer(bool receive, ssize_t value);
    rtp_error_t set_session_bandwidth(ssize_t value);
    rtp_error_t set_rtx_payload_type(ssize_t value);
    rtp_error_t set_dynamic_payload_type(ssize_t value);
    // Loss recovery (RCE_NACK): refused at creation unless RTCP can run both ways.
    static bool recovery_possible(int rce_flags, const std::string &remote_address, uint16_t src_port,
                                  uint16_t dst_port);
    void stop_recovery();
    rtp_error_t set_nack_key(int key, ssize_t value);
    // Congestion control (RCE_CONGESTION_CONTROL), in media_stream_cc.cc.
    static bool congestion_control_possible(int rce_flags, const std::string &remote_address, uint16_t src_port,
                                            uint16_t dst_port);
    std::shared_ptr<datagram_sender> media_sender() const;
    rtp_error_t start_congestion_control();
    void stop_congestion_control();
    rtp_error_t push_paced(const uint8_t *data, std::unique_ptr<uint8_t[]> owned, bool smart_pointer, size_t data_len,
                           const frame_times &times, int rtp_flags);
    void count_retransmission(size_t bytes);
    void fill_congestion_stats(stream_stats &stats) const;
    rtp_error_t set_cc_key(int key, ssize_t value);
    int get_cc_key(int key) const;
    int get_nack_key(int key) const;
    void fill_recovery_stats(stream_stats &stats) const;
    // Transport-wide feedback (RCE_TRANSPORT_CC): refused at creation as RCE_NACK is.
    static bool transport_cc_possible(int rce_flags, const std::string &remote_address, uint16_t src_port,
                                      uint16_t dst_port);
    rtp_error_t create_transport_cc();
    void stop_transport_cc();
    rtp_error_t set_transport_cc_key(int key, ssize_t value);
    int get_transport_cc_key(int key) const;
    void fill_transport_cc_stats(stream_stats &stats) const;
    sdp::description::transport_feedback transport_feedback_sdp() const;
    struct dtls_side;
    rtp_error_t begin_dtls(size_t timeout_ms);
    rtp_error_t install_dtls_handler();
    void describe_dtls(sdp::description &d) const;
    // True unless a DTLS-SRTP handshake is yet to verify the peer or the peer has closed it.
    bool dtls_media_allowed() const;
    // Playout buffer (RCC_PLAYOUT_DELAY, RCE_H26X_ACCESS_UNITS), in front of the format's handlers.
    void install_media_handlers(
        const std::function<rtp_error_t(void *, int, uint8_t *, size_t, frame::rtp_frame **)> &handler, void *args,
        const std::function<rtp_error_t(frame::rtp_frame **)> &getter);
    void connect_unit_drops(formats::h26x *video);
    rtp_error_t set_playout_key(int key, ssize_t value);
    int get_playout_key(int key) const;
    void stop_playout();
    void fill_playout_stats(stream_stats &stats) const;
    // FEC (media_stream_fec.cc): RCC_ULPFEC_PAYLOAD_TYPE to RCC_ST2022_1_ROWS.
    struct fec_parts;
    void create_fec();
    rtp_error_t open_st2022_1_sockets();
    rtp_error_t apply_fec();
    rtp_error_t check_fec_payload_type(int key, ssize_t value) const;
    rtp_error_t set_fec_key(int key, ssize_t value);
    int get_fec_key(int key) const;
    size_t fec_reserved_bytes() const;
    void fill_fec_stats(stream_stats &stats) const;
    rtp_error_t write_fec_sdp(rtp_error_t written, uint16_t port, std::string &sdp) const;

public:
    // The FEC send path, whose overhead congestion control takes off its target; null before init.
    const fec_send_path *fec_send() const;

private:
    uint32_t key_;
    std::shared_ptr<srtp> srtp_;
    std::shared_ptr<srtcp> srtcp_;
    std::shared_ptr<socket> socket_;
    std::shared_ptr<rtp> rtp_;
    std::shared_ptr<rtcp> rtcp_;
    std::shared_ptr<zrtp> zrtp_;
    std::shared_ptr<socketfactory> sfp_;
    sockaddr_in remote_sockaddr_;
    sockaddr_in6 remote_sockaddr_ip6_;
    std::string remote_address_;
    std::string local_address_;
    uint16_t src_port_;
    uint16_t dst_port_;
    bool ipv6_;
    rtp_format_t fmt_;
    int rce_flags_;
    bool initialized_;
    std::shared_ptr<reception_flow> reception_flow_;
    std::unique_ptr<formats::media> media_;
    std::unique_ptr<holepuncher> holepuncher_;
    std::unique_ptr<loss_recovery> recovery_;    // with RCE_NACK once RTCP runs
    std::unique_ptr<transport_cc> transport_cc_; // with RCE_TRANSPORT_CC
    std::shared_ptr<playout::playout_stage> playout_;
    std::string cname_;
    ssize_t fps_numerator_;
    ssize_t fps_denominator_;
    uint32_t bandwidth_;
    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<std::atomic<uint32_t>> remote_ssrc_;
    int snd_buf_size_;
    int rcv_buf_size_;
    // The factory's table entry for src_port_ points at socket_ and is ours to clear; false for a
    // multicast socket sharing a port that another socket already holds.
    bool owns_port_;
    // RCC_MTU_SIZE as set, from which the payload and receive sizes were derived.
    ssize_t mtu_size_;
    // Held for the whole of one push: the frame queue's transaction and the sequence numbers
    // belong to one frame at a time.
    std::mutex push_mutex_;
    // RCC_RTX_PAYLOAD_TYPE and RCC_RTX_SSRC: the stream's RTX stream, and the payload type its
    // reception maps back to original packets.
    std::shared_ptr<rtx::stream> rtx_;
    // Refused SRTP packets and ZRTP messages, counted by the SRTP contexts and the ZRTP handler.
    std::shared_ptr<security_counters> security_;
    // With RCE_SRTP_KMNGMNT_DTLS: the peer, the certificate and the handshake; ends it when freed.
    std::shared_ptr<dtls_side> dtls_;
    std::shared_ptr<fec_parts> fec_;
    // With RCE_CONGESTION_CONTROL on a sending stream: the pacer the formats send through.
    std::shared_ptr<cc::stream_control> cc_;
    setup setup_;
};

// The stream's inside, for the session that creates streams and for the library's tests.
struct stream_access {
    using impl = media_stream::impl;
    static impl &of(media_stream &stream) { return *stream.impl_; }
    static media_stream *wrap(std::unique_ptr<impl> stream) { return new media_stream(std::move(stream)); }
};

} // namespace quorix
