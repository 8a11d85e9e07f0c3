// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtp.hh"

#include "packet_record.hh"
#include "rtp.hh"
#include "security_counters.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

constexpr uint32_t SSRC = 0x1234ABCD;
const int USER = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
// AES-GCM as session::create_stream sets it up: every packet tagged.
const int GCM = RCE_SRTP_AES_GCM | RCE_SRTP_AUTHENTICATE_RTP;

std::vector<uint8_t> master_key(int flags, uint8_t fill = 0x5A)
{
    // Built only to ask for the key length that belongs to the key size flags; the fill byte then
    // decides whether two keys match.
    quorix::base_srtp b;
    return std::vector<uint8_t>(b.get_key_size(flags), fill);
}

// Sender and receiver of one stream, keyed like add_srtp_ctx does, and the RTP parser before them.
struct srtp_link {
    explicit srtp_link(int flags, uint8_t rx_key_fill = 0x5A) : flags(flags), tx(flags), rx(flags)
    {
        std::vector<uint8_t> key = master_key(flags), rx_key = master_key(flags, rx_key_fill);
        std::vector<uint8_t> salt(14, 0x3C);
        EXPECT_EQ(tx.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(rx.init(quorix::SRTP, flags, rx_key.data(), rx_key.data(), salt.data(), salt.data()), RTP_OK);
        rx.attach_stream(rx_ssrc, counters);
    }

    // The datagram the socket would send for one packet, after the send-side handler.
    // With `padding`, P is set and those bytes follow the payload: they are encrypted with it.
    std::vector<uint8_t> protect(uint16_t seq, std::vector<uint8_t> payload, uint32_t ts = 1000,
                                 const std::vector<uint8_t> &padding = {})
    {
        return protect_as(tx, SSRC, seq, std::move(payload), ts, padding);
    }

    // The same from another sender holding the key, e.g. one restarted under a new SSRC.
    std::vector<uint8_t> protect_as(quorix::srtp &sender, uint32_t ssrc, uint16_t seq, std::vector<uint8_t> payload,
                                    uint32_t ts = 1000, const std::vector<uint8_t> &padding = {})
    {
        payload.insert(payload.end(), padding.begin(), padding.end());
        uint8_t header[12] = {uint8_t(padding.empty() ? 0x80 : 0xA0),
                              96,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8),
                              uint8_t(ssrc)};
        // Two payload buffers (format header and data) as the frame queue gives them.
        size_t split = payload.size() / 3;
        uint8_t tag[16] = {};
        quorix::buf_vec buffers{
            {12, header}, {split, payload.data()}, {payload.size() - split, payload.data() + split}};
        if (flags & RCE_SRTP_AUTHENTICATE_RTP)
            buffers.emplace_back(quorix::srtp_tag_size(flags), tag);
        EXPECT_EQ(quorix::srtp::send_packet_handler(&sender, buffers), RTP_OK);
        std::vector<uint8_t> dgram;
        for (auto &b : buffers)
            dgram.insert(dgram.end(), b.second, b.second + b.first);
        return dgram;
    }

    // Result of the receive chain and, when delivered, the payload.
    rtp_error_t unprotect(std::vector<uint8_t> dgram, std::vector<uint8_t> *payload = nullptr)
    {
        // The datagram is taken by value because decryption changes it in place; callers can
        // therefore deliver the same bytes again or alter them later.
        quorix::frame::rtp_frame *frame = nullptr;
        rtp_error_t ret = parser.packet_handler(&record, flags, dgram.data(), dgram.size(), &frame);
        // RTP_PKT_MODIFIED from the parser means that frame is set and the next handler may run.
        // With another result the SRTP handler is not reached and the parser's code is returned.
        if (ret != RTP_PKT_MODIFIED)
            return ret;
        ret = quorix::srtp::recv_packet_handler(&rx, flags, dgram.data(), dgram.size(), &frame);
        // Both delivering results, RTP_PKT_MODIFIED and RTP_PKT_NOT_HANDLED, pass this check. On
        // an error the caller's vector keeps its old content.
        if (payload && ret >= 0)
            payload->assign(frame->payload, frame->payload + frame->payload_len);
        return ret;
    }

    // A sender keyed like tx, as a restarted peer would be.
    std::unique_ptr<quorix::srtp> another_sender() const
    {
        auto sender = std::make_unique<quorix::srtp>(flags);
        std::vector<uint8_t> key = master_key(flags), salt(14, 0x3C);
        EXPECT_EQ(sender->init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        return sender;
    }

    int flags;
    quorix::srtp tx, rx;
    // The receiving stream's own SSRC, which differs from the sender's unless a test sets it.
    std::shared_ptr<std::atomic<uint32_t>> rx_ssrc = std::make_shared<std::atomic<uint32_t>>(0x0BADF00D);
    std::shared_ptr<quorix::security_counters> counters = std::make_shared<quorix::security_counters>();
    quorix::rtp parser{RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false};
    quorix::packet_record record;
};

// Byte i is seq * 7 + i modulo 256, so neighbouring packets differ in every byte: 100 starts with
// 188 and 101 with 195. A payload delivered for the wrong packet is noticed.
std::vector<uint8_t> payload_of(uint16_t seq, size_t len = 100)
{
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(seq * 7 + i);
    return p;
}

// One flag combination. The name becomes the suffix of the test name, so it must be unique and
// hold only letters, digits and underscores; the tests add USER to the flags.
struct flag_case {
    const char *name;
    int flags;
};

class srtp_round_trip : public ::testing::TestWithParam<flag_case> {};

TEST_P(srtp_round_trip, receiver_restores_the_payload_and_the_wire_has_the_right_shape)
{
    srtp_link link(USER | GetParam().flags);
    bool auth = link.flags & RCE_SRTP_AUTHENTICATE_RTP;
    bool null_cipher = link.flags & RCE_SRTP_NULL_CIPHER;
    for (uint16_t seq : {100, 101, 102}) {
        std::vector<uint8_t> plain = payload_of(seq);
        std::vector<uint8_t> dgram = link.protect(seq, plain);
        ASSERT_EQ(dgram.size(), 12 + plain.size() + (auth ? quorix::srtp_tag_size(link.flags) : 0));
        std::vector<uint8_t> on_wire(dgram.begin() + 12, dgram.begin() + 12 + plain.size());
        if (null_cipher)
            EXPECT_EQ(on_wire, plain);
        else
            EXPECT_NE(on_wire, plain);

        std::vector<uint8_t> got;
        EXPECT_EQ(link.unprotect(dgram, &got), null_cipher ? RTP_PKT_NOT_HANDLED : RTP_PKT_MODIFIED);
        EXPECT_EQ(got, plain) << "seq " << seq;
    }
}

// The padding count is read from the clear payload (RFC 3711 3.1), never from the tag or the ciphertext,
// and the counts plain RTP refuses are refused.
TEST_P(srtp_round_trip, padded_packets_deliver_the_payload_without_padding)
{
    srtp_link link(USER | GetParam().flags);
    const rtp_error_t delivered = (link.flags & RCE_SRTP_NULL_CIPHER) ? RTP_PKT_NOT_HANDLED : RTP_PKT_MODIFIED;
    // 255 is the largest count that the single last padding byte can express.
    std::vector<uint8_t> full_padding(255, 0);
    full_padding.back() = 255;
    // The last padding byte is the count, and it must leave at least one payload byte. One byte
    // plus three of padding leaves 1 and passes; no payload plus three leaves 0 and is refused;
    // 250 exceeds the 2 + 3 bytes present.
    struct {
        const char *name;
        size_t payload;
        std::vector<uint8_t> padding;
        bool accepted;
    } cases[] = {
        {"three bytes", 100, {0, 0, 3}, true},
        {"one byte", 100, {1}, true},
        {"255 bytes", 100, full_padding, true},
        {"one payload byte left", 1, {0, 0, 3}, true},
        {"count zero", 100, {0, 0, 0}, false},
        {"count beyond the packet", 2, {0, 0, 250}, false},
        {"count of the whole payload", 0, {0, 0, 3}, false},
    };
    uint16_t seq = 200;
    for (auto &c : cases) {
        std::vector<uint8_t> plain = payload_of(seq, c.payload);
        std::vector<uint8_t> got;
        // The sequence number moves on for refused packets too, so the replay-protected run never
        // sees one twice.
        rtp_error_t ret = link.unprotect(link.protect(seq++, plain, 1000, c.padding), &got);
        if (c.accepted) {
            EXPECT_EQ(ret, delivered) << c.name;
            EXPECT_EQ(got, plain) << c.name;
        } else {
            EXPECT_EQ(ret, RTP_GENERIC_ERROR) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_round_trip,
    ::testing::Values(flag_case{"aes128", 0}, flag_case{"aes192", RCE_SRTP_KEYSIZE_192},
                      flag_case{"aes256", RCE_SRTP_KEYSIZE_256}, flag_case{"authenticated", RCE_SRTP_AUTHENTICATE_RTP},
                      flag_case{"authenticated_160", RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160},
                      flag_case{"null_cipher_authenticated", RCE_SRTP_NULL_CIPHER | RCE_SRTP_AUTHENTICATE_RTP},
                      flag_case{"replay_protected_256",
                                RCE_SRTP_REPLAY_PROTECTION | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_KEYSIZE_256},
                      flag_case{"gcm128", GCM},
                      flag_case{"gcm256_replay_protected", GCM | RCE_SRTP_KEYSIZE_256 | RCE_SRTP_REPLAY_PROTECTION}),
    [](const ::testing::TestParamInfo<flag_case> &info) { return std::string(info.param.name); });

// Makes create_iv callable from the tests and inherits the constructors, so an object can be made
// from flags alone.
class srtp_access : public quorix::srtp {
public:
    using srtp::create_iv;
    using srtp::srtp;
};

struct sender_case {
    const char *name;
    std::vector<std::pair<uint16_t, uint64_t>> protected_seq_index;
    uint32_t roc_after;
};

class srtp_sender : public ::testing::TestWithParam<sender_case> {};

// Each packet is protected under the index of the sequence number it bears: the ciphertext equals the
// RFC 3711 keystream of that index.
TEST_P(srtp_sender, counter_follows_the_sequence_numbers)
{
    srtp_link link(USER);
    auto ctx = link.tx.get_local_ctx();
    std::vector<uint8_t> zeros(32, 0);
    for (auto [seq, index] : GetParam().protected_seq_index) {
        std::vector<uint8_t> dgram = link.protect(seq, zeros);
        srtp_access iv_maker(USER);
        uint8_t iv[16];
        ASSERT_EQ(iv_maker.create_iv(iv, SSRC, index, ctx->salt_key), RTP_OK);
        quorix::crypto::aes::ctr ctr(ctx->enc_key, ctx->n_e, iv);
        std::vector<uint8_t> keystream(32, 0);
        ASSERT_EQ(ctr.encrypt(keystream.data(), keystream.data(), keystream.size()), RTP_OK);
        EXPECT_EQ(std::vector<uint8_t>(dgram.begin() + 12, dgram.end()), keystream) << "seq " << seq;
    }
    EXPECT_EQ(ctx->roc, GetParam().roc_after);
}

INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_sender,
    ::testing::Values(
        // 65535 under the old counter, 0 under the counter plus one.
        sender_case{"rolls_over_after_sequence_65535", {{65534, 65534}, {65535, 65535}, {0, 65536}, {1, 65537}}, 1},
        // A frame refused after taking the sequence numbers 63035-2498: 65535 was never protected.
        sender_case{"rolls_over_when_a_refused_frame_took_65535",
                    {{63034, 63034}, {2499, 65536 + 2499}, {2500, 65536 + 2500}},
                    1},
        sender_case{
            "second_wrap", {{65535, 65535}, {30000, 65536 + 30000}, {60000, 65536 + 60000}, {1, 2 * 65536 + 1}}, 2}),
    [](const ::testing::TestParamInfo<sender_case> &info) { return std::string(info.param.name); });

// One delivery order across the wrap. A sent number that is absent from arrival counts as lost.
struct wrap_case {
    const char *name;
    std::vector<uint16_t> arrival; // of the sent sequence 65533 .. 3
    int flags;
};

class srtp_wrap : public ::testing::TestWithParam<wrap_case> {};

// Every packet that arrives is restored, whichever packets around the wrap were lost or reordered.
TEST_P(srtp_wrap, receiver_follows_the_counter_across_losses_and_reordering)
{
    const wrap_case &c = GetParam();
    srtp_link link(USER | c.flags);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint16_t> seqs = {65533, 65534, 65535, 0, 1, 2, 3};
    for (uint16_t seq : seqs)
        sent.push_back(link.protect(seq, payload_of(seq), seq >= 65533 ? 5000 : 6000));
    for (uint16_t seq : c.arrival) {
        size_t i = 0;
        while (seqs[i] != seq)
            ++i;
        std::vector<uint8_t> got;
        EXPECT_GE(link.unprotect(sent[i], &got), 0) << c.name << " seq " << seq;
        EXPECT_EQ(got, payload_of(seq)) << c.name << " seq " << seq;
    }
    // This system's own null-cipher mode keeps the counter at 0; RFC 3711's (160-bit key) advances it.
    bool frozen = (c.flags & RCE_SRTP_NULL_CIPHER) && !(c.flags & RCE_SRTP_AUTH_KEY_160);
    ASSERT_NE(link.rx.source(SSRC), nullptr);
    EXPECT_EQ(link.rx.source(SSRC)->roc, frozen ? 0u : 1u);
    EXPECT_EQ(link.tx.get_local_ctx()->roc, frozen ? 0u : 1u);
}

const int AUTH = RCE_SRTP_AUTHENTICATE_RTP;
INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_wrap,
    ::testing::Values(wrap_case{"in_order", {65533, 65534, 65535, 0, 1, 2, 3}, 0},
                      wrap_case{"in_order_authenticated", {65533, 65534, 65535, 0, 1, 2, 3}, AUTH},
                      wrap_case{"lost_65535", {65533, 65534, 0, 1, 2, 3}, 0},
                      wrap_case{"lost_65535_authenticated", {65533, 65534, 0, 1, 2, 3}, AUTH},
                      wrap_case{"lost_65534_to_0_authenticated", {65533, 1, 2, 3}, AUTH},
                      wrap_case{"reordered_across_the_wrap", {65533, 0, 65535, 1, 65534, 3, 2}, AUTH},
                      wrap_case{"gcm_reordered_across_the_wrap", {65533, 0, 65535, 1, 65534, 3, 2}, GCM},
                      wrap_case{"gcm_lost_65534_to_0", {65533, 1, 2, 3}, GCM},
                      // The late packet of the frame during which the counter advanced.
                      wrap_case{"late_packet_of_the_rollover_frame", {65533, 65535, 0, 1, 65534, 2, 3}, 0},
                      wrap_case{"null_cipher_keeps_counters_at_zero",
                                {65533, 65535, 0, 65534, 1, 2, 3},
                                AUTH | RCE_SRTP_NULL_CIPHER | RCE_SRTP_REPLAY_PROTECTION},
                      wrap_case{"null_cipher_160_advances_the_counters",
                                {65533, 65535, 0, 65534, 1, 2, 3},
                                AUTH | RCE_SRTP_NULL_CIPHER | RCE_SRTP_REPLAY_PROTECTION | RCE_SRTP_AUTH_KEY_160}),
    [](const ::testing::TestParamInfo<wrap_case> &info) { return std::string(info.param.name); });

struct gap_case {
    const char *name;
    int flags;
    uint16_t first_seq;
    std::vector<uint32_t> received; // offsets from the first packet; the sender protects every one in between
    uint32_t roc_after;
};

class srtp_gaps : public ::testing::TestWithParam<gap_case> {};

// However many packets were lost, a packet within 2^15 of the highest accepted one is restored.
TEST_P(srtp_gaps, receiver_follows_the_sender_across_long_losses)
{
    const gap_case &c = GetParam();
    srtp_link link(USER | c.flags);
    size_t next = 0;
    for (uint32_t offset = 0; offset <= c.received.back(); ++offset) {
        uint16_t seq = static_cast<uint16_t>(c.first_seq + offset);
        std::vector<uint8_t> dgram = link.protect(seq, payload_of(seq, 20));
        if (offset != c.received[next])
            continue;
        ++next;
        std::vector<uint8_t> got;
        EXPECT_GE(link.unprotect(dgram, &got), 0) << c.name << " offset " << offset;
        EXPECT_EQ(got, payload_of(seq, 20)) << c.name << " offset " << offset;
    }
    ASSERT_NE(link.rx.source(SSRC), nullptr);
    EXPECT_EQ(link.rx.source(SSRC)->roc, c.roc_after);
    EXPECT_EQ(link.counters->srtp_auth_failures.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_gaps,
    ::testing::Values(
        // Nothing lies before the first roll-over: 40,000 lost at ROC 0 are ahead, not behind.
        gap_case{"lost_40000_at_roc_0", AUTH, 1000, {0, 1, 40001, 40002, 40580}, 0},
        gap_case{"lost_40000_at_roc_0_unauthenticated", 0, 1000, {0, 40001, 40002}, 0},
        gap_case{"lost_64000_at_roc_0_unauthenticated", 0, 1000, {0, 64000}, 0},
        // Exactly 2^15 ahead across the wrap is ahead.
        gap_case{"exactly_2_15_ahead_across_the_wrap", AUTH | RCE_SRTP_REPLAY_PROTECTION, 40000, {0, 32768, 32769}, 1},
        gap_case{"exactly_2_15_ahead_within_roc_0", AUTH | RCE_SRTP_REPLAY_PROTECTION, 1000, {0, 32768}, 0},
        gap_case{"lost_30000_across_the_wrap", AUTH | RCE_SRTP_REPLAY_PROTECTION, 60000, {0, 30000, 30001}, 1},
        gap_case{"gcm_lost_30000_across_the_wrap", GCM | RCE_SRTP_REPLAY_PROTECTION, 60000, {0, 30000, 30001}, 1}),
    [](const ::testing::TestParamInfo<gap_case> &info) { return std::string(info.param.name); });

struct replay_case {
    const char *name;
    int flags;
    uint32_t sent;              // packets sent, every one of them accepted
    std::vector<uint32_t> back; // then these, counted back from the newest, are replayed
};

class srtp_replays : public ::testing::TestWithParam<replay_case> {};

// The replay decision rests on the 48-bit index for every cipher, also once the tag of the original
// has left the replay list or when the tag does not cover the roll-over counter.
TEST_P(srtp_replays, old_packets_are_refused_whatever_the_cipher)
{
    const replay_case &c = GetParam();
    srtp_link link(USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_REPLAY_PROTECTION | c.flags);
    std::vector<std::vector<uint8_t>> kept(c.back.size());
    for (uint32_t i = 0; i < c.sent; ++i) {
        uint16_t seq = static_cast<uint16_t>(500 + i);
        std::vector<uint8_t> dgram = link.protect(seq, payload_of(seq, 16), 1000 + i);
        for (size_t k = 0; k < c.back.size(); ++k) {
            if (c.sent - 1 - i == c.back[k])
                kept[k] = dgram;
        }
        ASSERT_GE(link.unprotect(dgram), 0) << c.name << " packet " << i;
    }
    for (size_t k = 0; k < c.back.size(); ++k)
        EXPECT_EQ(link.unprotect(kept[k]), RTP_GENERIC_ERROR) << c.name << ": " << c.back[k] << " back";
    // Where the tag covers the counter, a replay from an earlier roll-over fails its tag instead.
    EXPECT_EQ(link.counters->srtp_replays.load() + link.counters->srtp_auth_failures.load(), c.back.size());
}

const int NULL_CIPHER = RCE_SRTP_NULL_CIPHER;
INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_replays,
    ::testing::Values(replay_case{"null_cipher_after_65556_newer", NULL_CIPHER, 65557, {65556}},
                      replay_case{"null_cipher_after_70000", NULL_CIPHER, 70000, {69988, 69989}},
                      replay_case{
                          "null_cipher_160_after_70000", NULL_CIPHER | RCE_SRTP_AUTH_KEY_160, 70000, {69988, 69989}},
                      replay_case{"aes_after_70000", 0, 70000, {69988, 69989}},
                      replay_case{"gcm_after_70000", GCM, 70000, {69988, 69989, 3}},
                      // The oldest index the window holds, and the first one past it.
                      replay_case{"window_edges", 0, 40000, {32767, 32768, 3}}),
    [](const ::testing::TestParamInfo<replay_case> &info) { return std::string(info.param.name); });

// RFC 3711 section 3.2.3: each SSRC has its own counter and window under the shared keys. The sender
// is a restarted one, or the same one with a new SSRC (whose counter starts again at 0).
TEST(srtp, a_sender_restarted_under_a_new_ssrc_is_received)
{
    const struct {
        int flags;
        bool same_sender;
    } cases[] = {{USER, false}, {USER | AUTH | RCE_SRTP_REPLAY_PROTECTION, false}, {USER | AUTH, true}};
    for (auto [flags, same_sender] : cases) {
        srtp_link link(flags);
        // The first sender wraps, so that its counter and window differ from a new source's.
        for (uint32_t i = 0; i < 40; ++i) {
            uint16_t seq = static_cast<uint16_t>(65520 + i);
            ASSERT_GE(link.unprotect(link.protect(seq, payload_of(seq))), 0);
        }
        auto restarted = link.another_sender();
        quorix::srtp &sender = same_sender ? link.tx : *restarted;
        const uint32_t new_ssrc = 0x55667788;
        for (uint16_t seq = 30000; seq < 30300; ++seq) {
            std::vector<uint8_t> got;
            EXPECT_GE(link.unprotect(link.protect_as(sender, new_ssrc, seq, payload_of(seq)), &got), 0) << seq;
            ASSERT_EQ(got, payload_of(seq)) << "flags " << flags << " seq " << seq;
        }
        ASSERT_NE(link.rx.source(SSRC), nullptr);
        EXPECT_EQ(link.rx.source(SSRC)->roc, 1u);
        ASSERT_NE(link.rx.source(new_ssrc), nullptr);
        EXPECT_EQ(link.rx.source(new_ssrc)->roc, 0u);
        if (same_sender)
            continue;
        // The old source goes on where it was.
        std::vector<uint8_t> got;
        EXPECT_GE(link.unprotect(link.protect(24, payload_of(24)), &got), 0);
        EXPECT_EQ(got, payload_of(24));
    }
}

TEST(srtp, sources_are_bounded_and_only_verified_packets_create_one)
{
    srtp_link link(USER | AUTH | RCE_SRTP_REPLAY_PROTECTION);
    // A forged packet of a new SSRC: refused, and no state for it.
    std::vector<uint8_t> forged = link.protect_as(link.tx, 0x77777777, 10, payload_of(10));
    forged.back() ^= 1;
    EXPECT_EQ(link.unprotect(forged), RTP_GENERIC_ERROR);
    EXPECT_EQ(link.rx.source(0x77777777), nullptr);
    EXPECT_EQ(link.counters->srtp_auth_failures.load(), 1u);

    // One source more than the bound: the one heard from longest ago gives its place.
    std::vector<std::unique_ptr<quorix::srtp>> senders;
    const uint32_t sources = quorix::source_table::MAX_SOURCES + 1;
    for (uint32_t n = 0; n < sources; ++n) {
        senders.push_back(link.another_sender());
        ASSERT_GE(link.unprotect(link.protect_as(*senders.back(), 0x1000 + n, 7, payload_of(7))), 0);
        if (n == 1) { // the first source is heard again, so the second is the oldest one
            ASSERT_GE(link.unprotect(link.protect_as(*senders[0], 0x1000, 8, payload_of(8))), 0);
        }
    }
    EXPECT_NE(link.rx.source(0x1000), nullptr);
    EXPECT_EQ(link.rx.source(0x1001), nullptr);
    for (uint32_t n = 2; n < sources; ++n)
        EXPECT_NE(link.rx.source(0x1000 + n), nullptr) << n;
}

// Both directions share key and salt: a packet reflected back would pass every other check.
TEST(srtp, packets_of_the_own_ssrc_are_refused_and_counted)
{
    for (int flags : {USER, USER | AUTH | RCE_SRTP_REPLAY_PROTECTION}) {
        srtp_link link(flags);
        link.rx_ssrc->store(SSRC);
        for (uint16_t seq = 1; seq <= 5; ++seq)
            EXPECT_EQ(link.unprotect(link.protect(seq, payload_of(seq))), RTP_GENERIC_ERROR);
        EXPECT_EQ(link.counters->srtp_own_ssrc_dropped.load(), 5u);
        EXPECT_EQ(link.rx.source(SSRC), nullptr);
        link.rx_ssrc->store(0x0BADF00D);
        EXPECT_GE(link.unprotect(link.protect(6, payload_of(6))), 0) << "another SSRC again";
    }
}

TEST(srtp, tampered_wrong_key_and_short_packets_are_refused_and_the_receiver_goes_on)
{
    for (int flags : {USER | RCE_SRTP_AUTHENTICATE_RTP, USER | GCM}) {
        srtp_link link(flags);
        const size_t tag = quorix::srtp_tag_size(flags);
        std::vector<uint8_t> good = link.protect(10, payload_of(10));

        for (size_t at : {size_t(1), size_t(5), size_t(12), size_t(50), good.size() - 1}) {
            std::vector<uint8_t> bad = good;
            bad[at] ^= 0x01;
            EXPECT_EQ(link.unprotect(bad), RTP_GENERIC_ERROR) << "byte " << at;
        }
        EXPECT_EQ(link.counters->srtp_auth_failures.load(), 5u);
        srtp_link wrong_key(flags, 0x5B);
        EXPECT_EQ(wrong_key.unprotect(wrong_key.protect(10, payload_of(10))), RTP_GENERIC_ERROR);

        // One byte less than header plus tag (21, with AES-GCM 27) is too small; header plus tag is
        // checked (and fails only on its tag).
        std::vector<uint8_t> tiny(good.begin(), good.begin() + static_cast<long>(12 + tag - 1));
        EXPECT_EQ(link.unprotect(tiny), RTP_GENERIC_ERROR);
        std::vector<uint8_t> smallest = link.protect(11, {});
        ASSERT_EQ(smallest.size(), 12 + tag);
        std::vector<uint8_t> got = {1};
        EXPECT_EQ(link.unprotect(smallest, &got), RTP_PKT_MODIFIED);
        EXPECT_TRUE(got.empty());

        std::vector<uint8_t> restored;
        EXPECT_EQ(link.unprotect(good, &restored), RTP_PKT_MODIFIED) << "the receiver is still usable";
        EXPECT_EQ(restored, payload_of(10));
    }
}

TEST(srtp, replays_are_refused_only_with_replay_protection)
{
    // The cast gives both list elements the type int, which the braced list in the loop needs.
    for (int replay : {0, int(RCE_SRTP_REPLAY_PROTECTION)}) {
        srtp_link link(USER | RCE_SRTP_AUTHENTICATE_RTP | replay);
        std::vector<uint8_t> first = link.protect(500, payload_of(500));
        std::vector<uint8_t> second = link.protect(501, payload_of(501));
        EXPECT_EQ(link.unprotect(first), RTP_PKT_MODIFIED);
        EXPECT_EQ(link.unprotect(second), RTP_PKT_MODIFIED);
        // At this point 501 is the newest packet, so the two repeats test a number behind the
        // newest and the newest itself.
        EXPECT_EQ(link.unprotect(first), replay ? RTP_GENERIC_ERROR : RTP_PKT_MODIFIED);
        EXPECT_EQ(link.unprotect(second), replay ? RTP_GENERIC_ERROR : RTP_PKT_MODIFIED);
    }
}

TEST(srtp, unkeyed_contexts_send_nothing_and_drop_everything)
{
    // init() is left out on purpose: the context has flags but no keys.
    quorix::srtp unkeyed(USER | RCE_SRTP_AUTHENTICATE_RTP);
    uint8_t header[12] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    uint8_t data[20] = {}, tag[10] = {};
    quorix::buf_vec buffers{{12, header}, {20, data}, {10, tag}};
    EXPECT_EQ(quorix::srtp::send_packet_handler(&unkeyed, buffers), RTP_GENERIC_ERROR);
    // The input was all zeros, so any encryption would show here as keystream bytes.
    EXPECT_EQ(std::vector<uint8_t>(data, data + 20), std::vector<uint8_t>(20, 0)) << "nothing was touched";

    srtp_link keyed(USER | RCE_SRTP_AUTHENTICATE_RTP);
    std::vector<uint8_t> dgram = keyed.protect(1, payload_of(1));
    quorix::frame::rtp_frame *frame = nullptr;
    // The keyed link's parser supplies the frame, so the refusal below comes from the SRTP handler
    // and not from a malformed packet.
    ASSERT_EQ(keyed.parser.packet_handler(&keyed.record, 0, dgram.data(), dgram.size(), &frame), RTP_PKT_MODIFIED);
    EXPECT_EQ(quorix::srtp::recv_packet_handler(&unkeyed, 0, dgram.data(), dgram.size(), &frame), RTP_GENERIC_ERROR);
}

} // namespace

#endif // __RTP_CRYPTO__
