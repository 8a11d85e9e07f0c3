// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// ZRTP key agreement (RFC 6189) for the SRTP streams of one session: a Diffie-Hellman (DH3k)
// exchange for the first stream, multistream exchanges for later ones, run on the thread that
// creates the stream while the reception flow's processing thread parks received messages in
// the engine's slots.

#include "zrtp/defines.hh"
#include "zrtp/links.hh"
#include "zrtp/timer.hh"

#include <quorix/frame.hh>
#include <quorix/util.hh>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorix {

class datagram_sender;

namespace crypto {
class dh;
}

namespace zrtp_msg {
class zrtp_message;
class dh_key_exchange;
} // namespace zrtp_msg

class zrtp {
public:
    zrtp();
    ~zrtp();

    zrtp(const zrtp &) = delete;
    zrtp &operator=(const zrtp &) = delete;

    // One complete exchange on the calling thread: Diffie-Hellman mode, or multistream mode
    // (perform_dh false) after a completed Diffie-Hellman run.
    rtp_error_t init(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr, sockaddr_in6 &addr6,
                     bool perform_dh, bool ipv6);

    // Lengths in bits; the SRTP master keys and salts of the last completed exchange.
    rtp_error_t get_srtp_keys(uint8_t *our_mkey, uint32_t okey_len, uint8_t *their_mkey, uint32_t tkey_len,
                              uint8_t *our_msalt, uint32_t osalt_len, uint8_t *their_msalt, uint32_t tsalt_len);

    // Receive handler of a ZRTP stream's reception flow. `arg` is the stream's socket: only the
    // stream running the current exchange feeds the slots, and a finished responder's stream
    // answers a retransmitted Confirm2 with its Conf2ACK. The sender's address is not known here.
    rtp_error_t packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out);

    // The same with the sender's address when it is known (null otherwise): a message from any
    // other address than the peer's is refused. RTP_OK for a taken or repeated message,
    // RTP_PKT_NOT_HANDLED for what is not ZRTP, an error for every refused one.
    rtp_error_t receive(const void *stream, const sockaddr *source, const uint8_t *packet, size_t size);

    bool has_dh_finished() const { return dh_finished_.load(); }
    void dh_has_finished() { dh_finished_.store(true); }
    bool is_zrtp_busy() const { return zrtp_busy_.load(); }
    void set_zrtp_busy(bool status) { zrtp_busy_.store(status); }

    // Serialises whole exchanges of the streams of one session, including the key fetch after
    // them, so that no exchange replaces the keys another stream is about to read.
    std::unique_lock<std::mutex> lock_exchange() { return std::unique_lock<std::mutex>(exchange_mtx_); }

    // Ends a running exchange and every later one with an error: the owner is going away.
    void cancel();
    bool is_cancelled() const { return cancelled_.load(); }

    // Whether a message of this type is parked, and whether an exchange of this stream is running,
    // for diagnostics and tests.
    bool holds_message(uint64_t type);
    bool runs_exchange_for(const void *stream);

    // Role of the last exchange (ZRTP_ROLE).
    int get_role() const { return session_.role; }

    // Finished responders still answering their initiator's repeated Confirm2.
    size_t finished_responders();

private:
    struct received_slot {
        uint8_t data[zrtp_msg::ZRTP_MAX_MSG_SIZE];
        size_t len = 0;
    };

    // What a finished responder needs to answer its peer's retransmitted Confirm2.
    struct finished_responder {
        const void *stream = nullptr;
        std::weak_ptr<datagram_sender> sender;
        sockaddr_in addr{};
        sockaddr_in6 addr6{};
        std::chrono::steady_clock::time_point until;
        uint8_t confirm2[zrtp_msg::ZRTP_CONFIRM_SIZE];
        uint8_t conf2ack[zrtp_msg::ZRTP_CONFACK_SIZE];
    };

    // What the receive side checks arriving messages against, set by the running exchange.
    struct run_expectations {
        uint32_t accepted = 0; // slot bits of the types the exchange has reached
        uint32_t key_agreement = 0;
        sockaddr_in peer{};
        sockaddr_in6 peer6{};
        uint8_t own_hello[zrtp_msg::ZRTP_HELLO_SIZE] = {};
        size_t own_hello_len = 0;
        uint8_t confirm_key[32] = {};
        bool confirm_key_known = false;
        rtp_error_t failure = RTP_OK; // an arrival showed an altered earlier message
    };

    typedef std::function<rtp_error_t()> phase_step;
    typedef std::function<rtp_error_t()> phase_send;

    rtp_error_t init_dhm(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr,
                         sockaddr_in6 &addr6);
    rtp_error_t init_msm(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr,
                         sockaddr_in6 &addr6);
    void begin_run(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr, sockaddr_in6 &addr6,
                   uint32_t key_agreement);
    void end_run();
    rtp_error_t generate_secrets();
    rtp_error_t generate_hash_chain();
    rtp_error_t run_confirm_phase();

    // Phases (zrtp_phases.cc).
    rtp_error_t run_phase(zrtp_msg::retransmit_timer timer, bool sleep_to_deadline, const phase_step &step,
                          const phase_send &send);
    rtp_error_t begin_session();
    rtp_error_t init_session(uint32_t key_agreement);
    rtp_error_t dh_part1();
    rtp_error_t dh_part2(zrtp_msg::dh_key_exchange *dh);
    rtp_error_t responder_finalize_session();
    rtp_error_t initiator_finalize_session();
    bool take_valid_confirm(uint64_t type, const char *error, const char *caller);
    rtp_error_t send(zrtp_msg::zrtp_message &msg);

    // Keys (zrtp_keys.cc).
    rtp_error_t generate_shared_secrets_dh();
    void generate_shared_secrets_msm();
    void derive_confirm_keys();
    void derive_key(const uint8_t *key, const char *label, uint32_t bits, uint8_t *out);
    void derive_key(const char *label, uint32_t bits, uint8_t *out);
    rtp_error_t validate_session();
    bool verify_hash(const uint8_t *key, const uint8_t *data, size_t len, uint64_t expected);
    void cleanse_secrets();

    // Slots (zrtp_slots.cc).
    static int slot_index(uint64_t type);
    static uint32_t slot_bit(uint64_t type);
    bool slot_held(uint64_t type);
    size_t copy_slot(uint64_t type, uint8_t *out);
    void clear_slot(uint64_t type);
    bool answer_finished_confirm2(const void *stream, const uint8_t *packet, size_t size);
    void record_finished_responder(const uint8_t *confirm2, const uint8_t *conf2ack);
    void prune_finished();
    rtp_error_t take_locked(uint64_t type, const uint8_t *packet, size_t size);
    zrtp_msg::arrival_context arrival_context_locked() const;
    static rtp_error_t refuse(const char *reason);
    // The exchange's side of the arrival checks.
    void expect(uint32_t types);
    void publish_own_hello(const uint8_t *hello, size_t len);
    void remember_h3_locked(const zrtp_msg::chain_image &h3);
    void publish_confirm_key(const uint8_t *peer_hmac_key);
    rtp_error_t arrival_failure();
    // Number of messages parked so far; a pass waits until it changes, `until`, or cancel().
    uint64_t arrivals();
    void wait_pass(std::chrono::steady_clock::time_point until, uint64_t seen);

    std::shared_ptr<datagram_sender> local_sender_;
    sockaddr_in remote_addr_;
    sockaddr_in6 remote_ip6_addr_;
    std::atomic<bool> initialized_;
    std::unique_ptr<crypto::dh> dh_;
    zrtp_session session_;
    std::mutex zrtp_mtx_;
    std::mutex exchange_mtx_;

    // Received-message slots and the stream they are filled for, under slots_mtx_.
    std::mutex slots_mtx_;
    std::condition_variable slots_cv_;
    received_slot slots_[8];
    const void *run_stream_;
    run_expectations run_;
    uint64_t arrivals_;
    std::vector<zrtp_msg::chain_image> earlier_h3_;
    std::vector<finished_responder> finished_;
    std::atomic<bool> cancelled_;

    std::atomic<bool> dh_finished_;
    std::atomic<bool> zrtp_busy_;
};

} // namespace quorix
