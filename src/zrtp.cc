// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp.hh"

#include "crypto.hh"
#include "datagram_sender.hh"
#include "debug.hh"
#include "zrtp/messages.hh"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace quorix {

zrtp::zrtp()
    : remote_addr_(), remote_ip6_addr_(), initialized_(false), run_stream_(nullptr), arrivals_(0), cancelled_(false),
      dh_finished_(false), zrtp_busy_(false)
{
}

zrtp::~zrtp()
{
    cleanse_secrets();
}

void zrtp::cancel()
{
    // With the flag set under slots_mtx_, a thread that tests it under the same lock cannot miss
    // the notification between its test and its wait.
    std::lock_guard<std::mutex> lock(slots_mtx_);
    cancelled_.store(true);
    slots_cv_.notify_all();
}

rtp_error_t zrtp::init(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr, sockaddr_in6 &addr6,
                       bool perform_dh, bool ipv6)
{
    (void)ipv6; // the sender knows its family and sends to the matching address
    // Checked before anything uses the sender; no run state exists yet, so end_run() is not needed
    // on this path.
    if (!sender)
        return RTP_INVALID_VALUE;

    rtp_error_t ret;
    // Message constructors such as commit and confirm throw when random bytes or encryption fail.
    // Turning that into an error code here lets end_run() follow a failed exchange as well as a
    // completed one.
    try {
        if (!perform_dh) {
            if (!initialized_) {
                LOG_ERROR("Attempted multistream mode for non initialized ZRTP");
                return RTP_GENERIC_ERROR;
            }
            ret = init_msm(ssrc, std::move(sender), addr, addr6);
        } else {
            std::lock_guard<std::mutex> lock(zrtp_mtx_);
            // A repeated Diffie-Hellman run only draws a warning; it goes on to replace the ZID,
            // the secrets and the DH key pair.
            if (initialized_)
                LOG_WARN("ZRTP multistream mode not used. Please use RCE_ZRTP_MULTISTREAM_MODE flag to select which "
                         "streams should not perform DH");
            ret = init_dhm(ssrc, std::move(sender), addr, addr6);
        }
    } catch (const std::bad_alloc &) {
        ret = RTP_MEMORY_ERROR;
    } catch (const std::exception &e) {
        LOG_ERROR("ZRTP exchange failed: %s", e.what());
        ret = RTP_GENERIC_ERROR;
    }
    end_run();
    return ret;
}

void zrtp::begin_run(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr, sockaddr_in6 &addr6,
                     uint32_t key_agreement)
{
    {
        // Slots, stream and expectations change under one lock, so the receiving thread cannot see
        // the new stream paired with the previous run's accepted types.
        std::lock_guard<std::mutex> lock(slots_mtx_);
        for (received_slot &slot : slots_)
            slot.len = 0;
        // Kept as a bare address that identifies the stream, while local_sender_ holds the
        // ownership. It must be read before sender is moved from below.
        run_stream_ = sender.get();
        run_ = run_expectations();
        // A run starts by accepting just these three types; the DHPart, Confirm and Conf2ACK bits
        // are still clear.
        run_.accepted = slot_bit(zrtp_msg::ZRTP_FT_HELLO) | slot_bit(zrtp_msg::ZRTP_FT_HELLO_ACK) |
                        slot_bit(zrtp_msg::ZRTP_FT_COMMIT);
        run_.key_agreement = key_agreement;
        run_.peer = addr;
        run_.peer6 = addr6;
    }
    local_sender_ = std::move(sender);
    remote_addr_ = addr;
    remote_ip6_addr_ = addr6;
    session_.seq = 0;
    session_.ssrc = ssrc;
}

void zrtp::end_run()
{
    // The stream's socket is not held past its exchange, so a finished responder's entry goes with
    // its stream.
    local_sender_.reset();
    std::lock_guard<std::mutex> lock(slots_mtx_);
    run_stream_ = nullptr;
    for (received_slot &slot : slots_)
        slot.len = 0;
    // explicit_bzero is not optimised away, even though the assignment below overwrites the same
    // bytes.
    explicit_bzero(run_.confirm_key, sizeof(run_.confirm_key));
    run_ = run_expectations();
}

rtp_error_t zrtp::generate_secrets()
{
    zrtp_secrets &s = session_.secrets;
    dh_ = std::make_unique<crypto::dh>();
    rtp_error_t ret = crypto::random::generate_random(session_.o_zid, sizeof(session_.o_zid));
    // Each step runs only while ret is still RTP_OK, so the first failure skips the remaining
    // steps and is the one returned.
    for (uint8_t *secret : {s.rs1, s.rs2, s.raux, s.rpbx})
        if (ret == RTP_OK)
            ret = crypto::random::generate_random(secret, 32);
    if (ret == RTP_OK)
        ret = dh_->generate_keys();
    if (ret == RTP_OK)
        ret = dh_->get_pk(session_.dh_ctx.public_key, sizeof(session_.dh_ctx.public_key));
    if (ret != RTP_OK) {
        LOG_ERROR("Failed to generate ZRTP secrets");
        return ret;
    }
    return generate_hash_chain();
}

// Hash chain H0 -> H3 (RFC 6189 section 9), new for every exchange: each image is revealed one
// message at a time, and no message of an earlier exchange links to the new chain.
rtp_error_t zrtp::generate_hash_chain()
{
    zrtp_hash_ctx &h = session_.hash_ctx;
    if (crypto::random::generate_random(h.o_hash[0], sizeof(h.o_hash[0])) != RTP_OK) {
        LOG_ERROR("Failed to generate ZRTP secrets");
        return RTP_GENERIC_ERROR;
    }
    // Three rounds give H1 = SHA-256(H0), H2 = SHA-256(H1) and H3 = SHA-256(H2). Commit shows H2
    // and is authenticated with H1, and Confirm carries H0 encrypted, so a receiver can check each
    // earlier value by hashing a later one.
    for (int i = 1; i < 4; ++i) {
        crypto::sha256 sha;
        sha.update(h.o_hash[i - 1], sizeof(h.o_hash[i - 1]));
        sha.final(h.o_hash[i]);
    }
    return RTP_OK;
}

rtp_error_t zrtp::init_dhm(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr,
                           sockaddr_in6 &addr6)
{
    // The text is taken now because sender is moved into begin_run() below.
    std::string peer = sender->destination_text(addr, addr6);
    LOG_DEBUG("Starting ZRTP Diffie-Hellman negotiation with %s", peer.c_str());

    // The real hvi can be computed only after the peer's Hello has arrived, so the value of an
    // earlier exchange is cleared until then.
    std::memset(session_.hash_ctx.o_hvi, 0, sizeof(session_.hash_ctx.o_hvi));
    begin_run(ssrc, std::move(sender), addr, addr6, zrtp_msg::DH3k);
    rtp_error_t ret = generate_secrets();
    if (ret != RTP_OK)
        return ret;

    ret = begin_session();
    if (ret != RTP_OK) {
        LOG_ERROR("Session initialization failed, ZRTP cannot be used!");
        return ret;
    }

    // hvi = hash(initiator's DHPart2 || responder's Hello), RFC 6189 section 4.4.1.1.
    zrtp_msg::dh_key_exchange dh2(session_, 2);
    // DHPart2 is built before the roles are known because its hash goes into our Commit. If we
    // become the initiator, this same object is sent, since a rebuilt message might not match the
    // hvi already announced. A responder leaves it unsent.
    crypto::sha256 sha;
    sha.update(dh2.data(), dh2.size());
    sha.update(session_.r_msg.hello.data.get(), session_.r_msg.hello.len);
    sha.final(session_.hash_ctx.o_hvi);

    // Must follow the hvi computation: the Commit constructor copies o_hvi into the packet, and
    // the two sides' hvi values can decide who is the initiator.
    if ((ret = init_session(zrtp_msg::DH3k)) != RTP_OK) {
        LOG_ERROR("Could not agree on ZRTP session parameters or roles of participants!");
        return ret;
    }

    if (session_.role == INITIATOR) {
        if ((ret = dh_part2(&dh2)) != RTP_OK) {
            LOG_ERROR("Failed to perform Diffie-Hellman key exchange Part2");
            return ret;
        }
    } else if ((ret = dh_part1()) != RTP_OK) {
        LOG_ERROR("Failed to perform Diffie-Hellman key exchange Part1");
        return ret;
    }
    if ((ret = run_confirm_phase()) != RTP_OK)
        return ret;

    LOG_INFO("ZRTP has been initialized using DHMode");
    // Set only after the confirm phase has succeeded, because init() admits multistream runs on
    // the strength of this flag.
    initialized_ = true;
    return RTP_OK;
}

rtp_error_t zrtp::init_msm(uint32_t ssrc, std::shared_ptr<datagram_sender> sender, sockaddr_in &addr,
                           sockaddr_in6 &addr6)
{
    // No generate_secrets() here: the ZID and secrets of the Diffie-Hellman run stay in session_,
    // and only the hash chain is renewed. The Commit constructor fills the hvi field with a fresh
    // 16-byte nonce, and no DHPart messages are exchanged before the confirm phase.
    begin_run(ssrc, std::move(sender), addr, addr6, zrtp_msg::MULT);
    LOG_DEBUG("Generating ZRTP keys in multistream mode");

    rtp_error_t ret = generate_hash_chain();
    if (ret != RTP_OK)
        return ret;
    if ((ret = begin_session()) != RTP_OK) {
        LOG_ERROR("Session initialization failed, ZRTP cannot be used!");
        return ret;
    }
    if ((ret = init_session(zrtp_msg::MULT)) != RTP_OK) {
        LOG_ERROR("Could not agree on ZRTP session parameters or roles of participants!");
        return ret;
    }
    return run_confirm_phase();
}

rtp_error_t zrtp::run_confirm_phase()
{
    rtp_error_t ret;
    // The role picks the side of the exchange: the responder's message is Confirm1, the
    // initiator's is Confirm2. Both modes end here, so session_.role must have been settled by
    // init_session() first.
    if (session_.role == INITIATOR) {
        if ((ret = initiator_finalize_session()) != RTP_OK)
            LOG_ERROR("Failed to finalize session using Confirm2");
    } else if ((ret = responder_finalize_session()) != RTP_OK) {
        LOG_ERROR("Failed to finalize session using Confirm1/Conf2ACK");
    }
    return ret;
}

rtp_error_t zrtp::send(zrtp_msg::zrtp_message &msg)
{
    // Usable only between begin_run(), which sets the sender and both addresses, and end_run(),
    // which releases the sender.
    return msg.send_msg(local_sender_, remote_addr_, remote_ip6_addr_);
}

} // namespace quorix
