// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp.hh"

#include "datagram_sender.hh"
#include "debug.hh"
#include "zrtp/links.hh"
#include "zrtp/receiver.hh"

#include <algorithm>
#include <cstring>

namespace quorix {

using namespace zrtp_msg;

namespace {

// H3 values of earlier Hellos, ours and the peer's, remembered to refuse replays: far more than
// the streams a session runs at once, and a bound on what a long-lived session keeps.
constexpr size_t EARLIER_H3_KEPT = 64;

// A finished responder answers repeated Confirm2s while the initiator may still send them: its
// whole Confirm schedule.
constexpr auto FINISHED_ANSWER_TIME = std::chrono::milliseconds(13200 + 1000);

struct slot_kind {
    uint64_t type;
    const char *duplicate_log;
};

// A row's position is both the message's index in slots_ and its bit number in run_.accepted, so a
// new type needs a row here, a higher bound in slot_index() and room in slots_.
const slot_kind SLOT_KINDS[8] = {
    {ZRTP_FT_HELLO, "Already got Hello, discarding new one"},
    {ZRTP_FT_HELLO_ACK, "Already got Hello ACK, discarding new one"},
    {ZRTP_FT_COMMIT, "Already got Commit, discarding new one"},
    {ZRTP_FT_DH_PART1, "Already got DHPart1, discarding new one"},
    {ZRTP_FT_DH_PART2, "Already got DHPart2, discarding new one"},
    {ZRTP_FT_CONFIRM1, "Already got Confirm1, discarding new one"},
    {ZRTP_FT_CONFIRM2, "Already got Confirm2, discarding new one"},
    {ZRTP_FT_CONF2_ACK, "Already got Conf2ACK, discarding new one"},
};

// Ports and addresses are compared as stored, in network byte order. The family is read first
// because it decides which structure the pointer may be cast to, and the stored address must carry
// that family too, so one left unset does not match.
bool same_peer(const sockaddr *source, const sockaddr_in &addr, const sockaddr_in6 &addr6)
{
    if (source->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(source);
        return addr.sin_family == AF_INET && in->sin_port == addr.sin_port &&
               in->sin_addr.s_addr == addr.sin_addr.s_addr;
    }
    if (source->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(source);
        return addr6.sin6_family == AF_INET6 && in6->sin6_port == addr6.sin6_port &&
               std::memcmp(&in6->sin6_addr, &addr6.sin6_addr, sizeof(in6->sin6_addr)) == 0;
    }
    return false;
}

} // namespace

// Returns -1 for a type without a row. take_locked() indexes with the result directly, so it must
// be given a type from the table.
int zrtp::slot_index(uint64_t type)
{
    for (int i = 0; i < 8; ++i)
        if (SLOT_KINDS[i].type == type)
            return i;
    return -1;
}

// ZRTP_FT_COMMIT is row 2 and gives 1u << 2 = 4. An unknown type gives 0, which expect() adds
// without effect.
uint32_t zrtp::slot_bit(uint64_t type)
{
    int i = slot_index(type);
    return i < 0 ? 0 : 1u << i;
}

// A non-zero length is what marks a slot as held. This takes slots_mtx_, so code that already
// holds the lock must look at slots_ itself.
bool zrtp::slot_held(uint64_t type)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    return i >= 0 && slots_[i].len != 0;
}

bool zrtp::holds_message(uint64_t type)
{
    return slot_held(type);
}

bool zrtp::runs_exchange_for(const void *stream)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    // A null stream matches nothing, even while run_stream_ is null as well.
    return stream && stream == run_stream_;
}

// Copies the message out so that a phase can parse it without holding the lock. `out` needs room
// for the largest message; for an empty slot or unknown type it stays untouched and the result is
// 0.
size_t zrtp::copy_slot(uint64_t type, uint8_t *out)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    if (i < 0)
        return 0;
    std::memcpy(out, slots_[i].data, slots_[i].len);
    return slots_[i].len;
}

// The type stays in run_.accepted, so the next message of this type can fill the slot again.
// take_valid_confirm() depends on that after a bad MAC.
void zrtp::clear_slot(uint64_t type)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    int i = slot_index(type);
    if (i >= 0)
        slots_[i].len = 0;
}

// Counts stored messages only; repeats and refused ones leave it unchanged.
uint64_t zrtp::arrivals()
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    return arrivals_;
}

void zrtp::wait_pass(std::chrono::steady_clock::time_point until, uint64_t seen)
{
    std::unique_lock<std::mutex> lock(slots_mtx_);
    // The condition is tested before sleeping, so a message stored after the caller read `seen`
    // ends the wait at once. The caller can't tell a wakeup from a timeout and has to check
    // everything again.
    slots_cv_.wait_until(lock, until,
                         [this, seen] { return cancelled_.load() || arrivals_ != seen || run_.failure != RTP_OK; });
}

// Types are only added, so those of earlier phases stay accepted. A phase calls this before its
// first transmission, or a quick answer would be refused.
void zrtp::expect(uint32_t types)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    run_.accepted |= types;
}

void zrtp::publish_own_hello(const uint8_t *hello, size_t len)
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    // The cap keeps the copy inside the buffer. A non-zero length also tells
    // arrival_context_locked() that our Hello is known.
    run_.own_hello_len = std::min(len, sizeof(run_.own_hello));
    std::memcpy(run_.own_hello, hello, run_.own_hello_len);
    // Our own Hello reflected back is no peer's either.
    remember_h3_locked(hello_h3(hello));
}

// The caller holds slots_mtx_. The oldest value sits in front and leaves first. With our Hello and
// the peer's both recorded, 64 entries cover about 32 exchanges.
void zrtp::remember_h3_locked(const chain_image &h3)
{
    if (earlier_h3_.size() >= EARLIER_H3_KEPT)
        earlier_h3_.erase(earlier_h3_.begin());
    earlier_h3_.push_back(h3);
}

void zrtp::publish_confirm_key(const uint8_t *peer_hmac_key)
{
    // Key and flag change under one lock, so an arriving Confirm is checked either without a key
    // or with a complete one.
    std::lock_guard<std::mutex> lock(slots_mtx_);
    std::memcpy(run_.confirm_key, peer_hmac_key, sizeof(run_.confirm_key));
    run_.confirm_key_known = true;
}

rtp_error_t zrtp::arrival_failure()
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    return run_.failure;
}

// `confirm2` must hold a full ZRTP_CONFIRM_SIZE message, which the caller checks first. The stream
// pointer serves only as an identity to compare, while the sender is held weakly so that this
// entry does not keep it alive. The entry lasts 13200 + 1000 = 14200 ms.
void zrtp::record_finished_responder(const uint8_t *confirm2, const uint8_t *conf2ack)
{
    finished_responder done;
    done.stream = local_sender_.get();
    done.sender = local_sender_;
    done.addr = remote_addr_;
    done.addr6 = remote_ip6_addr_;
    done.until = std::chrono::steady_clock::now() + FINISHED_ANSWER_TIME;
    std::memcpy(done.confirm2, confirm2, sizeof(done.confirm2));
    std::memcpy(done.conf2ack, conf2ack, sizeof(done.conf2ack));

    std::lock_guard<std::mutex> lock(slots_mtx_);
    prune_finished();
    finished_.push_back(done);
}

// Entries go once their initiator has stopped repeating Confirm2 or their stream is gone, so the
// list holds only the last few exchanges however many streams a session has had.
void zrtp::prune_finished()
{
    const auto now = std::chrono::steady_clock::now();
    // Runs with slots_mtx_ held. Dropping entries with an expired sender also matters for matching
    // by pointer, since a new stream could be allocated at the old address.
    finished_.erase(std::remove_if(finished_.begin(), finished_.end(),
                                   [now](const finished_responder &e) { return e.until < now || e.sender.expired(); }),
                    finished_.end());
}

size_t zrtp::finished_responders()
{
    std::lock_guard<std::mutex> lock(slots_mtx_);
    prune_finished();
    return finished_.size();
}

// The initiator retransmits Confirm2 until it sees our Conf2ACK; if that was lost after we
// finished, answer the identical retransmission again.
bool zrtp::answer_finished_confirm2(const void *stream, const uint8_t *packet, size_t size)
{
    // The size is tested first, so the type at offset 16 is read only from a packet of full
    // Confirm length.
    if (size != ZRTP_CONFIRM_SIZE || read_u64_le(packet + 16) != ZRTP_FT_CONFIRM2)
        return false;

    finished_responder answer;
    {
        std::lock_guard<std::mutex> lock(slots_mtx_);
        prune_finished();
        const finished_responder *match = nullptr;
        for (const finished_responder &entry : finished_)
            if (entry.stream == stream && std::memcmp(entry.confirm2, packet, size) == 0)
                match = &entry;
        if (!match)
            return false;
        // Copied so that the send below runs without the lock.
        answer = *match;
    }
    // Locking the weak pointer keeps the sender alive during the send. If it is already gone,
    // nothing is sent but the packet still counts as handled.
    std::shared_ptr<datagram_sender> sender = answer.sender.lock();
    if (sender) {
        (void)sender->sendto(answer.addr, answer.addr6, answer.conf2ack, sizeof(answer.conf2ack), 0);
        LOG_DEBUG_LIMITED("ConfACK sent");
    }
    return true;
}

// The source address is unknown on this path, so receive() gets null and skips the peer
// comparison.
rtp_error_t zrtp::packet_handler(void *arg, int rce_flags, uint8_t *read_ptr, size_t size, frame::rtp_frame **out)
{
    (void)rce_flags;
    (void)out;
    return receive(arg, nullptr, read_ptr, size);
}

rtp_error_t zrtp::receive(const void *stream, const sockaddr *source, const uint8_t *packet, size_t size)
{
    zrtp_packet_check check = check_zrtp_packet(packet, size);
    if (check.kind != zrtp_packet_kind::kept)
        return check.result;

    // Has to come before the lock below, which it takes itself, and before the run_stream_ test,
    // because a finished stream may no longer be the one running the exchange.
    if (answer_finished_confirm2(stream, packet, size))
        return RTP_OK;

    std::lock_guard<std::mutex> lock(slots_mtx_);
    // Only the stream running the exchange feeds it; late messages of other streams are dropped.
    if (!stream || stream != run_stream_)
        return RTP_OK;
    if (source && !same_peer(source, run_.peer, run_.peer6))
        return refuse("ZRTP message from an address other than the peer's");
    return take_locked(check.type, packet, size);
}

// Drops this one packet and leaves run_.failure alone, so the exchange goes on waiting for a valid
// message.
rtp_error_t zrtp::refuse(const char *reason)
{
    LOG_WARN_LIMITED("%s, dropped", reason);
    return RTP_INVALID_VALUE;
}

// The context points into run_, slots_ and earlier_h3_ rather than copying them, so it is valid
// only while the lock is held. A null pointer means that item is not known yet.
arrival_context zrtp::arrival_context_locked() const
{
    arrival_context ctx;
    ctx.key_agreement = run_.key_agreement;
    ctx.own_hello = run_.own_hello_len ? run_.own_hello : nullptr;
    ctx.own_hello_len = run_.own_hello_len;
    ctx.confirm_key = run_.confirm_key_known ? run_.confirm_key : nullptr;
    const received_slot &hello = slots_[slot_index(ZRTP_FT_HELLO)];
    const received_slot &commit = slots_[slot_index(ZRTP_FT_COMMIT)];
    ctx.hello = hello.len ? hello.data : nullptr;
    ctx.commit = commit.len ? commit.data : nullptr;
    ctx.earlier_h3 = &earlier_h3_;
    return ctx;
}

rtp_error_t zrtp::take_locked(uint64_t type, const uint8_t *packet, size_t size)
{
    const int i = slot_index(type);
    received_slot &slot = slots_[i];
    if (slot.len) {
        // The peer repeats what it sent until it hears from us: not an error.
        if (slot.len == size && std::memcmp(slot.data, packet, size) == 0)
            return RTP_OK;
        return refuse(SLOT_KINDS[i].duplicate_log);
    }
    // For example, Confirm1 is row 5 and passes only once bit 32 has been set through expect().
    if (!(run_.accepted & (1u << i)))
        return refuse("ZRTP message not expected in this phase of the exchange");

    arrival_verdict verdict = check_arrival(type, packet, size, arrival_context_locked());
    if (verdict.what == arrival::refuse)
        return refuse(verdict.reason);
    // Unlike a refusal, this ends the whole run: the wakeup makes run_phase() read the failure and
    // return it.
    if (verdict.what == arrival::fail) {
        LOG_ERROR_LIMITED("%s", verdict.reason);
        run_.failure = RTP_INVALID_VALUE;
        slots_cv_.notify_all();
        return RTP_INVALID_VALUE;
    }

    // Recorded only after the check, or this Hello would find its own H3 among the earlier ones.
    if (type == ZRTP_FT_HELLO)
        remember_h3_locked(hello_h3(packet));
    std::memcpy(slot.data, packet, size);
    slot.len = size;
    // Changed under the lock before notifying, so a waiting phase sees a count different from its
    // `seen`.
    ++arrivals_;
    slots_cv_.notify_all();
    return RTP_OK;
}

} // namespace quorix
