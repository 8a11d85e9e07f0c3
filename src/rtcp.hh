// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Internal side of the RTCP instance. rtcp_impl holds the state and does the work behind the public
// <quorix/rtcp.hh> class; the arithmetic of sequence validation, reception statistics, report blocks
// and report intervals is also offered as plain functions over the statistics records so that it can
// be checked without threads, sockets or clocks.

#include "buffers.hh"
#include "rtcp_fb_packets.hh"
#include "rtcp_feedback.hh"

#include <quorix/clock.hh>
#include <quorix/frame.hh>
#include <quorix/rtcp.hh>
#include <quorix/stats.hh>
#include <quorix/util.hh>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorix {

class datagram_sender;
class rtp;
class socket;
class socketfactory;
class rtcp_reader;
class srtcp;
class transport_cc;

constexpr uint32_t MIN_SEQUENTIAL = 2;
constexpr uint32_t MAX_DROPOUT = 3000;
constexpr uint32_t MAX_MISORDER = 100;
// With RCE_NACK retransmissions arrive a round trip late, hundreds of packets behind at video rates:
// up to half the sequence space behind is late, not a jump.
constexpr uint32_t NACK_MAX_MISORDER = 32768;
constexpr uint32_t RTP_SEQ_MOD = 1 << 16;
constexpr uint32_t MAX_SUPPORTED_PARTICIPANTS = 31;
constexpr size_t MAX_DEPARTED_SOURCES = 31; // last figures kept of sources that left

enum class RTCP_ROLE {
    RECEIVER = 0,
    SENDER = 1,
};

// Reception statistics of one remote source (RFC 3550 appendix A.1, A.3, A.8).
struct receiver_statistics {
    uint32_t received_pkts = 0;
    uint32_t lost_pkts = 0;
    uint32_t received_bytes = 0;
    // Every packet of the source passed on to the payload format, probation included: the
    // application's figures, which no new counting period resets.
    uint32_t total_pkts = 0;
    uint64_t total_bytes = 0;
    bool received_rtp_packet = false; // a packet arrived since the last report on this source
    uint32_t received_prior = 0;
    uint32_t expected_prior = 0;
    double jitter = 0.0; // RTP timestamp units
    uint32_t transit = 0;
    uint64_t initial_ntp = 0;                                // also marks a source that has sent RTP (0: none yet)
    std::chrono::steady_clock::time_point initial_arrival{}; // the arrival clock of the jitter estimate
    uint32_t initial_rtp = 0;
    uint32_t clock_rate = 0;
    uint32_t lsr = 0; // middle 32 bits of the NTP time of its last SR, 0 = none
    clock::hrc::hrc_t sr_ts{};
    uint16_t max_seq = 0;
    uint32_t base_seq = 0;
    uint32_t bad_seq = 0;
    uint16_t cycles = 0;       // wraps of the sequence number, a count
    uint8_t last_fraction = 0; // fraction lost of the last report block on this source

    // What the source says about itself and about us, for the application's figures.
    bool have_sender_info = false;
    uint32_t sender_pkt_cnt = 0;
    uint32_t sender_byte_cnt = 0;
    bool have_rtt = false;
    double rtt_ms = 0.0;
    uint32_t rtt_clamped = 0; // report blocks on us whose LSR/DLSR gave no sane round trip
};

struct sender_statistics {
    uint32_t sent_pkts = 0;
    uint64_t sent_bytes = 0; // the SR carries its low 32 bits
    bool sent_rtp_packet = false;
};

struct sdes_packet_deleter {
    void operator()(frame::rtcp_sdes_packet *packet) const { frame::dealloc_sdes_packet(packet); }
};
struct app_packet_deleter {
    void operator()(frame::rtcp_app_packet *packet) const { frame::dealloc_app_packet(packet); }
};

// Owns its four stored packets and the arrays they point to: whichever way a participant goes (BYE,
// timeout, cleanup, a table torn down while a packet was being parsed), what it holds goes with it.
struct rtcp_participant {
    receiver_statistics stats;
    uint32_t probation = 0;
    RTCP_ROLE role = RTCP_ROLE::RECEIVER;
    std::unique_ptr<frame::rtcp_sender_report> sr_frame;
    std::unique_ptr<frame::rtcp_receiver_report> rr_frame;
    std::unique_ptr<frame::rtcp_sdes_packet, sdes_packet_deleter> sdes_frame;
    std::unique_ptr<frame::rtcp_app_packet, app_packet_deleter> app_frame;
};

// An APP packet queued by the application for the next report.
struct rtcp_app_packet {
    rtcp_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, std::unique_ptr<uint8_t[]> payload);
    ~rtcp_app_packet();
    rtcp_app_packet(rtcp_app_packet &&other) noexcept;
    rtcp_app_packet &operator=(rtcp_app_packet &&other) noexcept;
    rtcp_app_packet(const rtcp_app_packet &) = delete;
    rtcp_app_packet &operator=(const rtcp_app_packet &) = delete;

    const char *name; // owned copy of 4 bytes, not terminated
    uint8_t subtype;
    uint32_t payload_len;
    std::unique_ptr<uint8_t[]> payload;
};

// Feedback waiting to be sent about one remote source (packet_mutex_).
struct pending_feedback {
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> nack_seqs; // at most MAX_PENDING_NACK_SEQS, oldest first
    bool pli = false;
    bool fir = false;
};

// Feedback about one source chosen for the compound being built.
struct planned_feedback {
    uint32_t media_ssrc = 0;
    std::vector<nack_fci> fcis;
    bool pli = false;
    bool fir = false;
    uint8_t fir_seq = 0;
};

// Bounds of the feedback state (RFC 4585 leaves them to the implementation).
constexpr size_t MAX_PENDING_NACK_SEQS = 1024;       // per source, awaiting a compound
constexpr size_t MAX_NACK_FCIS_SENT = 64;            // per source and compound: 268 bytes of NACK at most
constexpr size_t MAX_NACK_FCIS_RECEIVED = 256;       // entries taken per received NACK or FIR; the rest is refused
constexpr uint32_t KEY_PICTURE_REQUEST_MIN_MS = 200; // our PLIs (request_key_picture, given-up units)
constexpr uint32_t KEY_PICTURE_ACCEPT_MIN_MS = 100;  // received PLI/FIR reaching the application

class rtcp_impl : public feedback_sender {
public:
    typedef std::function<std::unique_ptr<uint8_t[]>(uint8_t &subtype, uint32_t &payload_len)> app_sending_fn;

    rtcp_impl(std::shared_ptr<rtp> rtp, std::shared_ptr<std::atomic<uint32_t>> ssrc,
              std::shared_ptr<std::atomic<uint32_t>> remote_ssrc, std::string cname, std::shared_ptr<socketfactory> sfp,
              std::shared_ptr<srtcp> srtcp, int rce_flags);
    ~rtcp_impl() override;

    rtcp_impl(const rtcp_impl &) = delete;
    rtcp_impl &operator=(const rtcp_impl &) = delete;

    // Lifecycle. start() is called once; stop() sends a last report carrying a BYE for our SSRC.
    rtp_error_t start();
    rtp_error_t stop();
    rtp_error_t generate_report();

    // Configuration, before start() unless stated otherwise.
    rtp_error_t set_network_addresses(std::string local_addr, std::string remote_addr, uint16_t local_port,
                                      uint16_t dst_port, bool ipv6);
    void set_socket(std::shared_ptr<socket> socket);
    std::shared_ptr<socket> get_socket() const;
    // Any time: 5 % of it becomes the RTCP bandwidth, 360000 / kbps ms the reduced minimum interval.
    void set_session_bandwidth(uint32_t kbps);
    void set_payload_size(size_t mtu_size);
    void set_ts_info(uint64_t clock_start, uint32_t clock_rate, uint32_t rtp_ts_start);
    uint32_t get_rtcp_interval_ms() const;

    // Outgoing content: stored here, sent by the timer thread with the next report.
    rtp_error_t send_sdes_packet(const std::vector<frame::rtcp_sdes_item> &items);
    rtp_error_t send_bye_packet(std::vector<uint32_t> ssrcs);
    rtp_error_t send_app_packet(const char *name, uint8_t subtype, uint32_t payload_len, const uint8_t *payload);
    rtp_error_t install_send_app_hook(std::string app_name, app_sending_fn app_sending_func);
    rtp_error_t remove_send_app_hook(const std::string &app_name);

    // Receive hooks. Installing one form of a kind clears its other two forms. Hooks run on a library
    // thread with that kind's lock held: they must return promptly and must not install or remove
    // hooks of their own kind, call remove_all_hooks or the getter of their own kind.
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

    // Reception flow handler (statistics of received RTP packets); arg is the rtcp_impl.
    static rtp_error_t recv_packet_handler_common(void *arg, int rce_flags, uint8_t *ptr, size_t size,
                                                  frame::rtp_frame **out);
    // Send-side handler on the stream's socket; arg is the rtcp_impl.
    static rtp_error_t send_packet_handler_vec(void *arg, buf_vec &buffers);

    rtp_error_t add_initial_participant(uint32_t clock_rate);
    rtp_error_t update_sender_stats(size_t pkt_size);
    void sender_update_stats(const frame::rtp_frame *frame);
    void update_session_statistics(const frame::rtp_frame *frame);
    rtp_error_t reset_rtcp_state(uint32_t ssrc);

    // What RTCP knows about the stream, copied at one instant.
    stream_stats get_stats() const;

    // ---- feedback (RFC 4585, RFC 5104; only with RCE_NACK) ----

    // feedback_sender: queued for the media source and sent at once as an early compound when the
    // early-feedback rule allows, otherwise with the next regular report. Without RCE_NACK or with
    // media_ssrc 0 they are refused with RTP_INVALID_VALUE.
    rtp_error_t send_nack(uint32_t media_ssrc, const uint16_t *seqs, size_t count) override;
    rtp_error_t send_pli(uint32_t media_ssrc) override;
    rtp_error_t send_fir(uint32_t media_ssrc) override;

    // Where NACKs, PLIs and FIRs about our SSRC go; null removes it. Calls run under fb_mutex_, so
    // after set_feedback_sink(nullptr) returns no call is under way.
    void set_feedback_sink(feedback_sink *sink);

    // The application's key-picture hook (media_stream): called for a PLI or FIR about our SSRC,
    // at most once per KEY_PICTURE_ACCEPT_MIN_MS; null hook removes it.
    void install_key_picture_request_hook(void *arg, void (*hook)(void *arg, uint32_t ssrc, bool full_intra));
    // A PLI to the remote source (remote SSRC, else the first source that sent RTP), at most one per
    // KEY_PICTURE_REQUEST_MIN_MS: RTP_NOT_READY when rate-limited or no source is known.
    rtp_error_t request_key_picture();
    uint32_t media_source_to_ask() const;
    // H.26x reassembly gave up an access unit (arg: the rtcp_impl): ask for a key picture instead of
    // waiting for the encoder's next one; the rate limit of request_key_picture applies.
    static void unit_given_up(void *arg, uint32_t ts);

    rtp_error_t install_feedback_hook(void (*hook)(frame::rtcp_fb_packet *));
    rtp_error_t install_feedback_hook(std::function<void(std::shared_ptr<frame::rtcp_fb_packet>)> hook);
    rtp_error_t install_feedback_hook(std::function<void(std::unique_ptr<frame::rtcp_fb_packet>)> hook);

    // Test seam: the millisecond clock of the early-feedback rule and the rate limits.
    void set_feedback_clock(std::function<uint64_t()> now_ms) { fb_clock_ = std::move(now_ms); }

    rtp_error_t handle_feedback_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                       frame::rtcp_header &header);
    bool take_fir_entries(frame::rtcp_fb_packet &fb);
    void deliver_feedback(std::unique_ptr<frame::rtcp_fb_packet> fb);
    bool notify_key_picture_request(uint32_t sender_ssrc, bool full_intra);
    rtp_error_t queue_feedback(uint32_t media_ssrc, const uint16_t *seqs, size_t count, bool pli, bool fir);
    pending_feedback *pending_for(uint32_t media_ssrc);
    size_t plan_feedback(std::vector<planned_feedback> &planned);
    bool write_feedback(uint8_t *frame, size_t &ptr, const std::vector<planned_feedback> &planned, uint32_t ssrc);
    void count_feedback_sent(const std::vector<planned_feedback> &planned);
    bool early_feedback_allowed(uint64_t now_ms) const;
    rtp_error_t send_early_feedback();
    // The head of a minimal compound (RFC 4585 3.1): an RR without report blocks and our SDES
    // chunk, written at `ptr` of `buf`, which has room for minimal_head_size().
    size_t minimal_head_size() const;
    bool write_minimal_head(uint8_t *buf, size_t &ptr) const;
    uint64_t feedback_now_ms() const;

    // ---- transport-wide feedback (RCE_TRANSPORT_CC) ----

    // Set before start(): where received TWCC and RFC 8888 feedback goes.
    void set_transport_feedback(transport_cc *receiver) { transport_cc_ = receiver; }
    // Built feedback packets in a minimal compound (empty RR, SDES), sent at once on the caller's
    // timer rather than spaced by the RTCP bandwidth; SRTCP-protected with SRTP.
    rtp_error_t send_transport_feedback(const uint8_t *packets, size_t size);
    transport_cc *transport_cc_ = nullptr;

    // Test seam: the report interval of the timer thread and of the source timeout, in ms, in place
    // of the computed one (0: computed).
    void set_interval_override_ms(uint32_t ms) { interval_override_ms_ = ms; }

    // Members are public to the library and its tests; applications only see <quorix/rtcp.hh>.

    // Participants and statistics.
    rtp_error_t add_participant(uint32_t ssrc);
    bool is_participant(uint32_t ssrc) const;
    rtp_error_t init_new_participant(const frame::rtp_frame *frame);
    void start_rtp_of_known_participant(rtcp_participant &participant, const frame::rtp_frame *frame);
    void count_arrival(rtcp_participant &participant, const frame::rtp_frame *frame);
    rtp_error_t count_known_source(const frame::rtp_frame *frame);
    rtp_error_t init_participant_seq(uint32_t ssrc, uint16_t base_seq);
    void mark_heard(uint32_t ssrc);
    rtp_error_t remove_timeout_ssrc(uint32_t ssrc);
    void keep_departed(uint32_t ssrc, const rtcp_participant &participant, bool timed_out);
    void forget_departed(uint32_t ssrc);
    void cleanup_participants();
    void zero_stats(sender_statistics *stats);
    void zero_stats(receiver_statistics *stats);

    // Report timing and sending.
    // An APP packet chosen for the report being built.
    struct outgoing_app {
        char name[4] = {0, 0, 0, 0};
        uint8_t subtype = 0;
        uint32_t payload_len = 0;
        std::unique_ptr<uint8_t[]> payload;
    };
    // A report block's DLSR field (its offset in the compound) and the local arrival of the SR it
    // answers: written just before the compound leaves, so that building, protecting and queueing
    // it are not counted by the peer as path delay.
    struct dlsr_stamp {
        size_t offset = 0;
        clock::hrc::hrc_t sr_arrival{};
    };
    // What the next compound carries, decided and sized before anything is written.
    struct report_plan {
        sender_statistics sent;
        bool sender_report = false;
        uint16_t reports = 0;
        bool use_app_hooks = false;
        std::vector<outgoing_app> hooked;
        bool bye = false;
        std::vector<planned_feedback> feedback;
        std::vector<dlsr_stamp> dlsr_stamps;
        size_t size = 0;
    };
    bool has_report_audience();
    void take_sender_snapshot(report_plan &plan);
    size_t collect_app_content(report_plan &plan);
    static bool reportable(const rtcp_participant &participant);
    void plan_report(report_plan &plan);
    rtp_error_t write_report_with_blocks(uint8_t *frame, size_t &ptr, report_plan &plan, uint32_t ssrc);
    rtp_error_t write_sdes_app_bye(uint8_t *frame, size_t &ptr, report_plan &plan, uint32_t ssrc);
    void rtcp_runner();
    void remove_timed_out_sources(uint32_t elapsed_ms);
    double rtcp_interval(int members, int senders, double rtcp_bw, bool we_sent, double avg_rtcp_size, bool red_min,
                         bool randomisation);
    rtp_error_t send_rtcp_packet_to_participants(uint8_t *frame, uint32_t frame_size, bool encrypt,
                                                 const std::vector<dlsr_stamp> &dlsr_stamps = {});
    static void stamp_dlsr(uint8_t *frame, const std::vector<dlsr_stamp> &dlsr_stamps);
    void update_avg_rtcp_size(uint64_t packet_size);
    bool sleep_unless_stopped(uint32_t ms);

    // Reception.
    rtp_error_t walk_compound(uint8_t *buffer, size_t size, uint32_t sender_ssrc, clock::hrc::hrc_t arrival);
    rtp_error_t read_packet_header(const uint8_t *buffer, size_t &read_ptr, size_t remaining, int packet_no,
                                   frame::rtcp_header &header, size_t &n);
    rtp_error_t dispatch_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end, frame::rtcp_header &header,
                                uint32_t sender_ssrc, clock::hrc::hrc_t arrival);
    void read_rtcp_header(const uint8_t *buffer, size_t &read_ptr, frame::rtcp_header &header);
    void read_ssrc(const uint8_t *buffer, size_t &read_ptr, uint32_t &out);
    void read_reports(const uint8_t *buffer, size_t &read_ptr, size_t packet_end, uint8_t count,
                      std::vector<frame::rtcp_report_block> &reports);
    size_t rtcp_length_in_bytes(uint16_t length);
    rtp_error_t handle_sender_report_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                            frame::rtcp_header &header, clock::hrc::hrc_t arrival);
    rtp_error_t handle_receiver_report_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end,
                                              frame::rtcp_header &header);
    rtp_error_t handle_sdes_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end, frame::rtcp_header &header,
                                   uint32_t sender_ssrc);
    rtp_error_t handle_bye_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end, frame::rtcp_header &header);
    rtp_error_t handle_app_packet(uint8_t *buffer, size_t &read_ptr, size_t packet_end, frame::rtcp_header &header);

    void note_round_trip(uint32_t reporter, const std::vector<frame::rtcp_report_block> &blocks);
    void deliver_sr(frame::rtcp_sender_report *sr);
    void deliver_rr(frame::rtcp_receiver_report *rr);
    void deliver_sdes(frame::rtcp_sdes_packet *sdes, uint32_t ssrc);
    void deliver_app(frame::rtcp_app_packet *app);

    std::shared_ptr<srtcp> srtcp_;
    int rce_flags_;
    std::shared_ptr<rtp> rtp_ptr_;
    std::shared_ptr<std::atomic<uint32_t>> ssrc_;
    std::shared_ptr<std::atomic<uint32_t>> remote_ssrc_;
    std::shared_ptr<socketfactory> sfp_;
    std::shared_ptr<socket> rtcp_socket_;            // bound and released by start and stop
    std::shared_ptr<datagram_sender> report_sender_; // the same socket, as the reports go out on it
    std::shared_ptr<rtcp_reader> rtcp_reader_;

    std::string local_addr_;
    std::string remote_addr_;
    uint16_t local_port_;
    uint16_t dst_port_;
    bool ipv6_;
    sockaddr_in socket_address_;
    sockaddr_in6 socket_address_ipv6_;

    std::atomic<double> rtcp_bandwidth_; // kbit/s
    std::atomic<uint32_t> reduced_minimum_;
    std::atomic<uint32_t> interval_ms_;
    std::atomic<uint64_t> avg_rtcp_size_;
    uint32_t rtcp_pkt_sent_count_;
    std::atomic<size_t> mtu_size_; // the MTU may be configured while reports are built
    std::atomic<bool> active_;
    std::atomic<uint32_t> interval_override_ms_{0};
    std::atomic<bool> started_{false}; // start() reached the point where reports can be sent
    std::unique_ptr<std::thread> report_generator_;
    std::mutex runner_mutex_; // with runner_cv_: wakes the timer thread when stopping
    std::condition_variable runner_cv_;

    // Participants (guarded by participants_mutex_).
    std::map<uint32_t, std::unique_ptr<rtcp_participant>> participants_;
    std::vector<std::unique_ptr<rtcp_participant>> initial_participants_;
    std::atomic<size_t> members_;
    std::map<uint32_t, uint32_t> ms_since_last_rep_;
    std::deque<source_stats> departed_; // oldest first, at most MAX_DEPARTED_SOURCES
    sender_statistics our_stats;        // with our_role_, guarded by sender_mutex_: pushing threads count,
    RTCP_ROLE our_role_;                // the report thread reads
    mutable std::mutex sender_mutex_;
    std::atomic<uint32_t> rtcp_reports_sent_{0}; // compounds handed to the socket
    uint32_t clock_rate_;
    mutable std::mutex participants_mutex_;

    // Outgoing content (guarded by packet_mutex_).
    std::mutex packet_mutex_;
    std::vector<frame::rtcp_sdes_item> ourItems_;
    std::vector<pending_feedback> pending_fb_; // at most MAX_SUPPORTED_PARTICIPANTS sources
    std::map<uint32_t, uint8_t> fir_seq_out_;  // next FIR sequence number per source asked
    bool sent_early_ = false;
    uint64_t last_early_ms_ = 0;
    uint64_t last_key_request_ms_ = 0;
    bool requested_key_ = false;
    frame::rtcp_sdes_item cnameItem_;
    char cname_[255];
    std::vector<uint32_t> bye_ssrcs_;
    std::map<std::string, std::deque<rtcp_app_packet>> app_packets_;
    std::multimap<std::string, app_sending_fn> outgoing_app_hooks_;
    std::atomic<bool> hooked_app_;
    std::mutex send_app_mutex_;

    // Receive hooks, one lock per kind.
    void (*sender_hook_)(frame::rtcp_sender_report *);
    std::function<void(std::shared_ptr<frame::rtcp_sender_report>)> sr_hook_f_;
    std::function<void(std::unique_ptr<frame::rtcp_sender_report>)> sr_hook_u_;
    void (*receiver_hook_)(frame::rtcp_receiver_report *);
    std::function<void(std::shared_ptr<frame::rtcp_receiver_report>)> rr_hook_f_;
    std::function<void(std::unique_ptr<frame::rtcp_receiver_report>)> rr_hook_u_;
    void (*sdes_hook_)(frame::rtcp_sdes_packet *);
    std::function<void(std::shared_ptr<frame::rtcp_sdes_packet>)> sdes_hook_f_;
    std::function<void(std::unique_ptr<frame::rtcp_sdes_packet>)> sdes_hook_u_;
    void (*app_hook_)(frame::rtcp_app_packet *);
    std::function<void(std::shared_ptr<frame::rtcp_app_packet>)> app_hook_f_;
    std::function<void(std::unique_ptr<frame::rtcp_app_packet>)> app_hook_u_;
    // Feedback (PT 205/206, RCE_NACK only), guarded by fb_mutex_ with the sink, the key-picture hook,
    // the last FIR sequence number seen per requester and the acceptance time of key-picture requests.
    void (*fb_hook_)(frame::rtcp_fb_packet *) = nullptr;
    std::function<void(std::shared_ptr<frame::rtcp_fb_packet>)> fb_hook_f_;
    std::function<void(std::unique_ptr<frame::rtcp_fb_packet>)> fb_hook_u_;
    feedback_sink *fb_sink_ = nullptr;
    void *key_picture_arg_ = nullptr;
    void (*key_picture_hook_)(void *arg, uint32_t ssrc, bool full_intra) = nullptr;
    std::map<uint32_t, uint8_t> fir_seq_in_; // at most MAX_SUPPORTED_PARTICIPANTS requesters
    bool accepted_key_ = false;
    uint64_t last_key_accept_ms_ = 0;
    std::function<uint64_t()> fb_clock_;
    std::vector<uint16_t> nack_expanded_; // sequence numbers of the NACK being delivered, reused

    // Feedback figures (recovery_stats).
    std::atomic<uint32_t> nacks_sent_{0};
    std::atomic<uint32_t> nacks_received_{0};
    std::atomic<uint32_t> plis_sent_{0};
    std::atomic<uint32_t> plis_received_{0};
    std::atomic<uint32_t> firs_sent_{0};
    std::atomic<uint32_t> firs_received_{0};
    std::atomic<uint32_t> feedback_rejected_{0};
    std::mutex sr_mutex_;
    std::mutex rr_mutex_;
    std::mutex sdes_mutex_;
    std::mutex app_mutex_;
    std::mutex fb_mutex_;
};

rtcp_impl &rtcp_impl_of(rtcp &r);

namespace rtcp_stats {

// Starts a counting period at base_seq (RFC 3550 A.1 init_seq, keeping counters and cycles).
void init_seq(receiver_statistics &stats, uint16_t base_seq);

// RFC 3550 A.1 update_seq. RTP_OK: the packet counts; RTP_NOT_READY: the source is on probation;
// RTP_GENERIC_ERROR: a large jump, rejected until the next packet confirms it as a restart.
rtp_error_t update_seq(rtcp_participant &participant, uint16_t seq, uint32_t max_misorder = MAX_MISORDER);

// Counts a packet passed on to the payload format in the application's totals, probation or not.
void count_delivered(receiver_statistics &stats, size_t payload_len);

// Counts one accepted packet: bytes, expected/lost, transit and the jitter estimate (RFC 3550 A.8).
// us_since_first is the time in microseconds since the source's first packet arrived.
void count_packet(receiver_statistics &stats, uint32_t rtp_ts, size_t payload_len, uint64_t us_since_first);

struct report_block_values {
    uint8_t fraction = 0;
    uint32_t lost = 0; // cumulative, limited to 0x7FFFFF
    uint16_t cycles = 0;
    uint16_t max_seq = 0;
    uint32_t jitter = 0;
};

// The application's figures of one source.
source_stats source_figures(uint32_t ssrc, const receiver_statistics &stats);

// Values of the next report block on a source (RFC 3550 A.3); moves the interval priors forward.
report_block_values next_report_block(receiver_statistics &stats);

// Delay since the last SR in 1/65536 s (RFC 3550 section 6.4.1), to the nearest unit, from microseconds.
uint32_t dlsr_from_us(uint64_t us);

// The RTP timestamp at now_ntp of a clock that read rtp_ts at sampling_ntp (both NTP, 32.32).
uint32_t rtp_ts_at(uint32_t rtp_ts, uint64_t sampling_ntp, uint64_t now_ntp, uint32_t clock_rate);

// RFC 3550 section 6.4.1: round trip = arrival - LSR - DLSR, all in 1/65536 s (arrival is the middle
// 32 bits of the NTP time the report arrived). An LSR from the future or a DLSR longer than the time
// since LSR gives false and a round trip of 0.
bool round_trip_ms(uint32_t arrival, uint32_t lsr, uint32_t dlsr, double &rtt_ms);

// Report interval in seconds (RFC 3550 section 6.3.1, A.7). u is the uniform draw in [0, 1) used only
// with randomisation.
double report_interval(int members, int senders, double rtcp_bw, bool we_sent, double avg_rtcp_size,
                       uint32_t reduced_minimum_ms, bool red_min, bool randomisation, double u);

// Adds elapsed_ms to every source's silence and returns, in ascending order, the sources silent for
// more than five report intervals of interval_s seconds.
std::vector<uint32_t> timed_out_sources(std::map<uint32_t, uint32_t> &ms_since_last_rep, uint32_t elapsed_ms,
                                        double interval_s);

// Least spacing of early feedback compounds in ms: the deterministic interval of RFC 3550 section
// 6.3.1 without its minimum (AVPF has none, RFC 4585 section 3.4), members * average compound size /
// RTCP bandwidth, treating us as the one sender as the report timer does. At least 1 ms;
// DEFAULT_RTCP_INTERVAL_MS while no bandwidth is known.
uint32_t early_feedback_spacing_ms(size_t members, double rtcp_bw_kbps, double avg_rtcp_size);

// Session bandwidth in kbit/s assumed for a payload format when none was configured.
uint32_t get_default_bandwidth_kbps(rtp_format_t fmt);

} // namespace rtcp_stats
} // namespace quorix
