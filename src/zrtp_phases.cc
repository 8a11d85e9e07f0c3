// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp.hh"

#include "debug.hh"
#include "zrtp/messages.hh"

#include <chrono>
#include <memory>

namespace quorix {

using namespace zrtp_msg;

// Log lines from a phase's step and send callbacks carry the phase's name, not the lambda's.
#define PHASE_ERROR(...) quorix_debug(QUORIX_LEVEL_ERROR, phase, __VA_ARGS__)
// Both macros use a local variable named phase, so a function must declare it before the lambdas
// that log through them.
#define PHASE_DEBUG(...) quorix_debug(QUORIX_LEVEL_DEBUG, phase, __VA_ARGS__)

namespace {

// Longest sleep between two passes in the phases that do not sleep to the deadline.
constexpr auto PASS_INTERVAL = std::chrono::milliseconds(10);

// The steady clock keeps the schedule unaffected by wall-clock changes. The result is rounded down
// to whole milliseconds.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0)
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

} // namespace

// Passes until `step` ends the phase (anything but RTP_NOT_READY) or the schedule runs out. A
// pass runs at once when a message is parked, when a transmission is due, and otherwise every
// 10 ms (or, for the Hello phase, at the next deadline).
rtp_error_t zrtp::run_phase(retransmit_timer timer, bool sleep_to_deadline, const phase_step &step,
                            const phase_send &send_due)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled_.load()) {
            LOG_ERROR("ZRTP exchange cancelled");
            return RTP_GENERIC_ERROR;
        }
        rtp_error_t failure = arrival_failure();
        if (failure != RTP_OK)
            return failure;
        // Taken before the step, so a message parked while it runs starts the next pass at once.
        const uint64_t seen = arrivals();
        rtp_error_t ret = step();
        if (ret != RTP_NOT_READY)
            return ret;

        if (timer.due(elapsed_ms(t0))) {
            if (timer.exhausted())
                return RTP_TIMEOUT;
            if ((ret = send_due()) != RTP_OK)
                return ret;
            timer.sent();
        }

        auto deadline = t0 + std::chrono::milliseconds(timer.next_deadline_ms() + 1);
        auto next_pass = std::chrono::steady_clock::now() + PASS_INTERVAL;
        wait_pass(sleep_to_deadline || deadline < next_pass ? deadline : next_pass, seen);
    }
}

rtp_error_t zrtp::begin_session()
{
    const char *phase = __func__;
    hello own_hello(session_);
    hello_ack ack(session_);
    publish_own_hello(own_hello.data(), own_hello.size());
    bool parsed = false;

    auto step = [&]() -> rtp_error_t {
        if (slot_held(ZRTP_FT_HELLO)) {
            PHASE_DEBUG("Got ZRTP Hello. Sending Hello ACK");
            (void)send(ack);
            PHASE_DEBUG("ZRTP HelloACK sent");
            if (!parsed) {
                uint8_t packet[ZRTP_MAX_MSG_SIZE];
                size_t len = copy_slot(ZRTP_FT_HELLO, packet);
                hello::parse_msg(packet, len, session_);
                PHASE_DEBUG("ZRTP Hello parsed");
                parsed = true;
                if (session_.capabilities.version != ZRTP_VERSION) {
                    PHASE_ERROR("Remote supports version %d, Quorix supports %d. Session cannot continue!",
                                static_cast<int>(session_.capabilities.version), static_cast<int>(ZRTP_VERSION));
                    return RTP_NOT_SUPPORTED;
                }
                // A peer that started after our first Hello missed it: answer now rather than at
                // the next retransmission.
                if (!slot_held(ZRTP_FT_HELLO_ACK) && send(own_hello) != RTP_OK)
                    PHASE_ERROR("Failed to send Hello message");
            }
        }
        // A Commit acknowledges our Hello as well (RFC 6189 section 4.1), so a lost HelloACK
        // does not strand this side while the peer has moved on.
        if (slot_held(ZRTP_FT_HELLO_ACK) || slot_held(ZRTP_FT_COMMIT)) {
            if (parsed) {
                PHASE_DEBUG("ZRTP Hello phase done");
                return RTP_OK;
            }
            PHASE_DEBUG("Got Hello ACK without Hello!");
        }
        return RTP_NOT_READY;
    };
    retransmit_timer timer = hello_timer();
    auto send_hello = [&]() -> rtp_error_t {
        PHASE_DEBUG("Sending ZRTP hello # %i", static_cast<int>(timer.sends() + 1));
        if (send(own_hello) != RTP_OK)
            PHASE_ERROR("Failed to send Hello message");
        return RTP_OK;
    };
    return run_phase(timer, true, step, send_hello);
}

// A held Confirm whose MAC does not verify is dropped so that the genuine one can still arrive.
bool zrtp::take_valid_confirm(uint64_t type, const char *error, const char *caller)
{
    // An empty slot gives length 0 and counts as invalid. Clearing the slot on failure is what
    // lets another Confirm in, because packet_handler drops a message whose slot is taken. A valid
    // one stays held for later phases to read.
    uint8_t packet[ZRTP_MAX_MSG_SIZE];
    size_t len = copy_slot(type, packet);
    if (len && confirm::parse_msg(packet, len, session_) == RTP_OK)
        return true;
    quorix_debug(QUORIX_LEVEL_ERROR, caller, "%s", error);
    clear_slot(type);
    return false;
}

rtp_error_t zrtp::init_session(uint32_t key_agreement)
{
    const char *phase = __func__;
    session_.hash_algo = S256;
    session_.cipher_algo = AES1;
    session_.auth_tag_type = HS32;
    session_.key_agreement_type = key_agreement;
    session_.sas_type = B32;
    const bool multistream = key_agreement == MULT;
    commit own_commit(session_);

    uint8_t packet[ZRTP_MAX_MSG_SIZE];
    if (slot_held(ZRTP_FT_COMMIT)) {
        commit::parse_msg(packet, copy_slot(ZRTP_FT_COMMIT, packet), session_);
        session_.role = RESPONDER;
        if (multistream)
            generate_shared_secrets_msm();
        return RTP_OK;
    }

    session_.role = INITIATOR;
    // A multistream responder answers our Commit with its Confirm1 at once, so the keys to check
    // that Confirm1 with are needed from here on; they follow the role if the peer's Commit wins.
    if (multistream)
        generate_shared_secrets_msm();
    expect(slot_bit(multistream ? ZRTP_FT_CONFIRM1 : ZRTP_FT_DH_PART1));
    bool peer_commit_seen = false;
    auto step = [&]() -> rtp_error_t {
        if (!peer_commit_seen && slot_held(ZRTP_FT_COMMIT)) {
            peer_commit_seen = true;
            commit::parse_msg(packet, copy_slot(ZRTP_FT_COMMIT, packet), session_);
            if (!are_we_initiator(session_.hash_ctx.o_hvi, session_.hash_ctx.r_hvi, multistream)) {
                session_.role = RESPONDER;
                if (multistream)
                    generate_shared_secrets_msm();
                return RTP_OK;
            }
            // Still initiator: our own parameters stand.
            session_.key_agreement_type = key_agreement;
        }
        if (!multistream && slot_held(ZRTP_FT_DH_PART1))
            return RTP_OK;
        if (multistream && slot_held(ZRTP_FT_CONFIRM1) &&
            take_valid_confirm(ZRTP_FT_CONFIRM1, "Failed to parse Confirm1 Message!", phase))
            return RTP_OK;
        return RTP_NOT_READY;
    };
    auto send_commit = [&]() -> rtp_error_t {
        if (send(own_commit) != RTP_OK)
            PHASE_ERROR("Failed to send Commit message!");
        PHASE_DEBUG("Commit sent");
        return RTP_OK;
    };
    return run_phase(message_timer(), false, step, send_commit);
}

rtp_error_t zrtp::dh_part1()
{
    const char *phase = __func__;
    dh_key_exchange dh1(session_, 1);
    // The receive side takes only a DHPart2 that links to the Commit and matches its hvi.
    expect(slot_bit(ZRTP_FT_DH_PART2));

    auto step = [&]() -> rtp_error_t {
        if (!slot_held(ZRTP_FT_DH_PART2))
            return RTP_NOT_READY;
        PHASE_DEBUG("DHPart2 found");
        uint8_t packet[ZRTP_MAX_MSG_SIZE];
        size_t len = copy_slot(ZRTP_FT_DH_PART2, packet);
        if (dh_key_exchange::parse_msg(packet, len, session_) != RTP_OK) {
            PHASE_ERROR("Failed to parse DHPart2 Message!");
            return RTP_GENERIC_ERROR;
        }
        PHASE_DEBUG("DHPart2 received and parse successfully!");
        return generate_shared_secrets_dh();
    };
    auto send_dh1 = [&]() -> rtp_error_t {
        if (send(dh1) != RTP_OK)
            PHASE_ERROR("Failed to send DHPart1 Message!");
        else
            PHASE_DEBUG("DHPart1 sent");
        return RTP_OK;
    };
    return run_phase(message_timer(), false, step, send_dh1);
}

rtp_error_t zrtp::dh_part2(dh_key_exchange *dh)
{
    const char *phase = __func__;
    if (!slot_held(ZRTP_FT_DH_PART1)) {
        // The Commit phase also ends on a Confirm1; without a DHPart1 there is no key to confirm.
        LOG_ERROR("Got Confirm1 without DHPart1, cannot compute the Diffie-Hellman result");
        return RTP_GENERIC_ERROR;
    }
    uint8_t packet[ZRTP_MAX_MSG_SIZE];
    rtp_error_t ret = dh_key_exchange::parse_msg(packet, copy_slot(ZRTP_FT_DH_PART1, packet), session_);
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to parse DHPart1 Message!");
        return ret;
    }
    LOG_DEBUG("DHPart1 parsed");
    if ((ret = generate_shared_secrets_dh()) != RTP_OK)
        return ret;
    expect(slot_bit(ZRTP_FT_CONFIRM1));

    auto step = [&]() -> rtp_error_t {
        if (slot_held(ZRTP_FT_CONFIRM1) &&
            take_valid_confirm(ZRTP_FT_CONFIRM1, "Failed to parse Confirm1 Message!", phase)) {
            PHASE_DEBUG("Confirm1 found");
            return RTP_OK;
        }
        return RTP_NOT_READY;
    };
    auto send_dh2 = [&]() -> rtp_error_t {
        rtp_error_t sent = send(*dh);
        if (sent != RTP_OK) {
            PHASE_ERROR("Failed to send DHPart2 Message!");
            return sent;
        }
        PHASE_DEBUG("DHPart2 sent");
        return RTP_OK;
    };
    return run_phase(message_timer(), false, step, send_dh2);
}

rtp_error_t zrtp::responder_finalize_session()
{
    const char *phase = __func__;
    confirm conf1(session_, 1);
    confack ack(session_);
    expect(slot_bit(ZRTP_FT_CONFIRM2));

    auto step = [&]() -> rtp_error_t {
        if (!slot_held(ZRTP_FT_CONFIRM2))
            return RTP_NOT_READY;
        PHASE_DEBUG("Confirm2 found");
        uint8_t packet[ZRTP_MAX_MSG_SIZE];
        size_t len = copy_slot(ZRTP_FT_CONFIRM2, packet);
        if (!take_valid_confirm(ZRTP_FT_CONFIRM2, "Failed to parse Confirm2 Message!", phase))
            return RTP_NOT_READY;
        rtp_error_t ret = validate_session();
        if (ret != RTP_OK) {
            PHASE_ERROR("Mismatch on one of the received MACs/Hashes, session cannot continue");
            return ret;
        }
        (void)send(ack);
        PHASE_DEBUG("ConfACK sent");
        if (len == ZRTP_CONFIRM_SIZE)
            record_finished_responder(packet, ack.data());
        return RTP_OK;
    };
    auto send_conf1 = [&]() -> rtp_error_t {
        if (send(conf1) != RTP_OK)
            PHASE_ERROR("Failed to send Confirm1 Message!");
        else
            PHASE_DEBUG("Confirm1 sent");
        return RTP_OK;
    };
    return run_phase(message_timer(), false, step, send_conf1);
}

rtp_error_t zrtp::initiator_finalize_session()
{
    const char *phase = __func__;
    confirm conf2(session_, 2);

    uint8_t packet[ZRTP_MAX_MSG_SIZE];
    rtp_error_t ret = confirm::parse_msg(packet, copy_slot(ZRTP_FT_CONFIRM1, packet), session_);
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to parse Confirm1 Message!");
        return ret;
    }
    if ((ret = validate_session()) != RTP_OK) {
        LOG_ERROR("Mismatch on one of the received MACs/Hashes, session cannot continue");
        return ret;
    }
    expect(slot_bit(ZRTP_FT_CONF2_ACK));

    auto step = [&]() -> rtp_error_t {
        if (slot_held(ZRTP_FT_CONF2_ACK)) {
            PHASE_DEBUG("ConfACK found");
            return RTP_OK;
        }
        return RTP_NOT_READY;
    };
    auto send_conf2 = [&]() -> rtp_error_t {
        rtp_error_t sent = send(conf2);
        if (sent != RTP_OK) {
            PHASE_ERROR("Failed to send Confirm2 Message!");
            return sent;
        }
        PHASE_DEBUG("ZRTP Confirm2 sent");
        return RTP_OK;
    };
    return run_phase(message_timer(), false, step, send_conf2);
}

} // namespace quorix
