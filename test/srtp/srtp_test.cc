// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/srtp.hh"

#include "packet_record.hh"
#include "rtp.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef __RTP_CRYPTO__

namespace {

// Runs RTP packets through the SRTP send handler and back through the receive handler, without a
// socket. protect() lays out header, payload and tag room as the buffers the send handler works on
// and joins them into one datagram; unprotect() passes a copy of a datagram to the RTP parser and
// then to the SRTP receive handler. Both contexts live in srtp_link and keep their state from
// packet to packet, so the order of calls on one link matters. The tests cover round trips,
// padding, the sequence wrap, altered packets, replays and contexts without keys.
constexpr uint32_t SSRC = 0x1234ABCD;
const int USER = RCE_SRTP | RCE_SRTP_KMNGMNT_USER;

std::vector<uint8_t> master_key(int flags, uint8_t fill = 0x5A)
{
    // Built only to ask for the key length that belongs to the key size flags; the fill byte then
    // decides whether two keys match.
    quorix::base_srtp b;
    return std::vector<uint8_t>(b.get_key_size(flags), fill);
}

// Sender and receiver of one stream, keyed like add_srtp_ctx does, and the RTP parser before them.
struct srtp_link {
    // A different rx_key_fill gives the receiver another master key under the same salt, so its
    // tag check must fail. EXPECT is used because the ASSERT macros return from the function,
    // which a constructor does not allow.
    explicit srtp_link(int flags, uint8_t rx_key_fill = 0x5A) : flags(flags), tx(flags), rx(flags)
    {
        std::vector<uint8_t> key = master_key(flags), rx_key = master_key(flags, rx_key_fill);
        std::vector<uint8_t> salt(14, 0x3C);
        EXPECT_EQ(tx.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
        EXPECT_EQ(rx.init(quorix::SRTP, flags, rx_key.data(), rx_key.data(), salt.data(), salt.data()), RTP_OK);
    }

    // The datagram the socket would send for one packet, after the send-side handler.
    // With `padding`, P is set and those bytes follow the payload: they are encrypted with it.
    std::vector<uint8_t> protect(uint16_t seq, std::vector<uint8_t> payload, uint32_t ts = 1000,
                                 const std::vector<uint8_t> &padding = {})
    {
        payload.insert(payload.end(), padding.begin(), padding.end());
        // 0x80 is RTP version 2 with no other bit set; 0xA0 adds the padding bit 0x20. The fields
        // after it are big-endian.
        uint8_t header[12] = {uint8_t(padding.empty() ? 0x80 : 0xA0),
                              96,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              uint8_t(ts >> 24),
                              uint8_t(ts >> 16),
                              uint8_t(ts >> 8),
                              uint8_t(ts),
                              uint8_t(SSRC >> 24),
                              uint8_t(SSRC >> 16),
                              uint8_t(SSRC >> 8),
                              uint8_t(SSRC)};
        // Two payload buffers (format header and data) as the frame queue gives them.
        size_t split = payload.size() / 3;
        uint8_t tag[10] = {};
        quorix::buf_vec buffers{
            {12, header}, {split, payload.data()}, {payload.size() - split, payload.data() + split}};
        // The tag room has to be the last buffer, since the datagram is joined in buffer order and
        // the tag ends the packet.
        if (flags & RCE_SRTP_AUTHENTICATE_RTP)
            buffers.emplace_back(10, tag);
        EXPECT_EQ(quorix::srtp::send_packet_handler(&tx, buffers), RTP_OK);
        std::vector<uint8_t> dgram;
        // The buffers point at the local arrays, so joining them after the handler picks up the
        // ciphertext and tag written in place.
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

    int flags;
    quorix::srtp tx, rx;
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
        // With 100 payload bytes this is 112, or 122 with a tag. It is an ASSERT because the slice
        // below would run past the end of a shorter datagram.
        ASSERT_EQ(dgram.size(), 12 + plain.size() + (auth ? 10 : 0));
        std::vector<uint8_t> on_wire(dgram.begin() + 12, dgram.begin() + 12 + plain.size());
        if (null_cipher)
            EXPECT_EQ(on_wire, plain);
        else
            EXPECT_NE(on_wire, plain);

        std::vector<uint8_t> got;
        // With the null cipher nothing is decrypted, so the handler reports the packet as not
        // handled although the payload is delivered.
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

// Each entry runs both round trip tests. The lambda turns the case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_round_trip,
    ::testing::Values(flag_case{"aes128", 0}, flag_case{"aes192", RCE_SRTP_KEYSIZE_192},
                      flag_case{"aes256", RCE_SRTP_KEYSIZE_256}, flag_case{"authenticated", RCE_SRTP_AUTHENTICATE_RTP},
                      flag_case{"authenticated_160", RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160},
                      flag_case{"null_cipher_authenticated", RCE_SRTP_NULL_CIPHER | RCE_SRTP_AUTHENTICATE_RTP},
                      flag_case{"replay_protected_256",
                                RCE_SRTP_REPLAY_PROTECTION | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_KEYSIZE_256}),
    [](const ::testing::TestParamInfo<flag_case> &info) { return std::string(info.param.name); });

// Makes create_iv callable from the tests and inherits the constructors, so an object can be made
// from flags alone.
class srtp_access : public quorix::srtp {
public:
    using srtp::create_iv;
    using srtp::srtp;
};

// The packet with sequence number 65535 is protected under the old counter and the next one under the
// counter plus one: the ciphertext equals the RFC 3711 keystream of those indexes.
TEST(srtp, sender_rolls_over_after_sequence_65535)
{
    srtp_link link(USER);
    auto ctx = link.tx.get_local_ctx();
    // Counter mode XORs the data with the keystream, so encrypting zeros puts the keystream itself
    // on the wire. Without authentication everything after byte 12 is ciphertext.
    std::vector<uint8_t> zeros(32, 0);
    // The index is the rollover counter times 65536 plus the sequence number: 65535 under counter
    // 0 stays 65535, while 0 under counter 1 gives 65536.
    for (auto [seq, index] : {std::pair<uint16_t, uint64_t>{65534, 65534}, {65535, 65535}, {0, 65536}, {1, 65537}}) {
        std::vector<uint8_t> dgram = link.protect(seq, zeros);
        srtp_access iv_maker(USER);
        uint8_t iv[16];
        ASSERT_EQ(iv_maker.create_iv(iv, SSRC, index, ctx->salt_key), RTP_OK);
        quorix::crypto::aes::ctr ctr(ctx->enc_key, ctx->n_e, iv);
        std::vector<uint8_t> keystream(32, 0);
        ASSERT_EQ(ctr.encrypt(keystream.data(), keystream.data(), keystream.size()), RTP_OK);
        EXPECT_EQ(std::vector<uint8_t>(dgram.begin() + 12, dgram.end()), keystream) << "seq " << seq;
    }
    // Four packets with one wrap between them advance the counter exactly once.
    EXPECT_EQ(ctx->roc, 1u);
}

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
    // Everything is protected in sending order before anything is delivered, so the sender sees no
    // gaps. The timestamp changes from 5000 to 6000 exactly at the wrap, which makes two frames.
    for (uint16_t seq : seqs)
        sent.push_back(link.protect(seq, payload_of(seq), seq >= 65533 ? 5000 : 6000));
    for (uint16_t seq : c.arrival) {
        size_t i = 0;
        // There is no bounds check, so arrival may hold only numbers that are listed in seqs.
        while (seqs[i] != seq)
            ++i;
        std::vector<uint8_t> got;
        EXPECT_GE(link.unprotect(sent[i], &got), 0) << c.name << " seq " << seq;
        // Without a tag, decrypting under the wrong counter does not have to give an error; the
        // payload comparison is what reveals it.
        EXPECT_EQ(got, payload_of(seq)) << c.name << " seq " << seq;
    }
    // One wrap counts once, even when packets from before it arrive after it. With the null cipher
    // the counter is expected to stay at 0.
    EXPECT_EQ(link.rx.get_remote_ctx()->roc, (c.flags & RCE_SRTP_NULL_CIPHER) ? 0u : 1u);
}

const int AUTH = RCE_SRTP_AUTHENTICATE_RTP;
// The lists include a jump from 65533 to 1, which is four numbers ahead modulo 65536, and packets
// from before the wrap that arrive after 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    srtp, srtp_wrap,
    ::testing::Values(wrap_case{"in_order", {65533, 65534, 65535, 0, 1, 2, 3}, 0},
                      wrap_case{"in_order_authenticated", {65533, 65534, 65535, 0, 1, 2, 3}, AUTH},
                      wrap_case{"lost_65535", {65533, 65534, 0, 1, 2, 3}, 0},
                      wrap_case{"lost_65535_authenticated", {65533, 65534, 0, 1, 2, 3}, AUTH},
                      wrap_case{"lost_65534_to_0_authenticated", {65533, 1, 2, 3}, AUTH},
                      wrap_case{"reordered_across_the_wrap", {65533, 0, 65535, 1, 65534, 3, 2}, AUTH},
                      // The late packet of the frame during which the counter advanced.
                      wrap_case{"late_packet_of_the_rollover_frame", {65533, 65535, 0, 1, 65534, 2, 3}, 0},
                      wrap_case{"null_cipher_keeps_counters_at_zero",
                                {65533, 65535, 0, 65534, 1, 2, 3},
                                AUTH | RCE_SRTP_NULL_CIPHER | RCE_SRTP_REPLAY_PROTECTION}),
    [](const ::testing::TestParamInfo<wrap_case> &info) { return std::string(info.param.name); });

TEST(srtp, tampered_wrong_key_and_short_packets_are_refused_and_the_receiver_goes_on)
{
    const int flags = USER | RCE_SRTP_AUTHENTICATE_RTP;
    srtp_link link(flags);
    std::vector<uint8_t> good = link.protect(10, payload_of(10));

    // Byte 1 holds the payload type, 5 belongs to the timestamp, 12 and 50 are payload, and the
    // last is in the tag. Header changes must be refused as well, because the tag covers the
    // header.
    for (size_t at : {size_t(1), size_t(5), size_t(12), size_t(50), good.size() - 1}) {
        std::vector<uint8_t> bad = good;
        bad[at] ^= 0x01;
        EXPECT_EQ(link.unprotect(bad), RTP_GENERIC_ERROR) << "byte " << at;
    }
    // The sender uses fill 0x5A and the receiver 0x5B, so an unaltered packet fails on its tag.
    srtp_link wrong_key(flags, 0x5B);
    EXPECT_EQ(wrong_key.unprotect(wrong_key.protect(10, payload_of(10))), RTP_GENERIC_ERROR);

    // 21 bytes is too small for header plus tag; 22 is checked (and fails only on its tag).
    std::vector<uint8_t> tiny(good.begin(), good.begin() + 21);
    EXPECT_EQ(link.unprotect(tiny), RTP_GENERIC_ERROR);
    // An empty payload leaves 12 header bytes and 10 tag bytes.
    std::vector<uint8_t> smallest = link.protect(11, {});
    ASSERT_EQ(smallest.size(), 22u);
    // Starts non-empty, so the check for empty below proves that a payload of length zero was
    // really delivered.
    std::vector<uint8_t> got = {1};
    EXPECT_EQ(link.unprotect(smallest, &got), RTP_PKT_MODIFIED);
    EXPECT_TRUE(got.empty());

    std::vector<uint8_t> restored;
    // Packet 10 arrives after 11 and after its altered copies; without replay protection it must
    // still be delivered.
    EXPECT_EQ(link.unprotect(good, &restored), RTP_PKT_MODIFIED) << "the receiver is still usable";
    EXPECT_EQ(restored, payload_of(10));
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
