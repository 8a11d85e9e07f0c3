// SPDX-License-Identifier: BSD-2-Clause
// SRTP cost, printed as figures beside references measured in the same run:
//   1. protect and unprotect per packet (1452- and 160-byte payloads, with and without
//      authentication) against raw OpenSSL AES-128-CTR (+ HMAC-SHA-1) over the same bytes;
//      then a protected stream of new sequence numbers (rolling over many times) through a receiver
//      with replay protection, against twice the raw cost;
//   2. AES-GCM (RFC 7714) protect and unprotect per 1200-byte packet against raw OpenSSL EVP
//      AES-GCM over the same bytes;
//   3. an SRTP H.265 send of a clip through the public API against GStreamer's
//      rtph265pay ! srtpenc ! udpsink on the same clip (skipped when gst-launch-1.0 or srtpenc
//      is missing), and the same send with AES-GCM against AES-CM + HMAC-SHA1-80.
//
// Usage: srtp_bench [clip.hevc]   (default: bench/data/clip.hevc of the source tree)

#include <quorix/quorix.hh>

#include "rtp.hh"
#include "srtp/srtp.hh"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
// Sets the divisor of the per-packet figures: one trial of one loop is 20000 packets, so 15 trials
// put 300000 packets through each measured path.
constexpr int kRounds = 20000; // per trial
constexpr int kTrials = 15;    // interleaved; the fastest trial of each counts (the machine is shared)
// The same value as bytes 8 to 11 of the header that rtp_packet writes. The benches fill
// frame.header by hand instead of parsing the datagram, so the two must agree, or the receiver
// would work with another SSRC than the sender.
constexpr uint32_t kSsrc = 0x01020304;
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t kSalt[14] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34};
// The first 16 bytes equal kKey. The AES-GCM rows use this one array for both key sizes, the
// 128-bit row taking only its first half.
const uint8_t kKey256[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// n is the number of packets the duration is charged to, which need not be the number of calls
// made: replay_protected_stream times 160000 raw packets and divides by 80000. It must not be
// zero.
double ns_per(clk::duration d, int n)
{
    return std::chrono::duration<double, std::nano>(d).count() / n;
}

// The raw reference: one keyed CTR context and one keyed HMAC context, per packet only an IV
// reset, the keystream over the payload and the MAC over header, payload and ROC.
struct raw_crypto {
    EVP_CIPHER_CTX *ctr = EVP_CIPHER_CTX_new();
    // Member order matters: mac is created from mac_alg in its initializer, so mac_alg has to be
    // declared first.
    EVP_MAC *mac_alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *mac = EVP_MAC_CTX_new(mac_alg);

    raw_crypto()
    {
        uint8_t iv[16] = {};
        EVP_EncryptInit_ex2(ctr, EVP_aes_128_ctr(), kKey, iv, nullptr);
        // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
        // length 0 passed with it makes OpenSSL measure the string itself.
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(mac, kKey, 16, params);
    }
    ~raw_crypto()
    {
        EVP_MAC_CTX_free(mac);
        EVP_MAC_free(mac_alg);
        EVP_CIPHER_CTX_free(ctr);
    }
    // Encrypts in place behind the 12-byte header, then authenticates the result, the order SRTP
    // uses. len counts header and payload but not the tag, and must be at least 12. tag needs room
    // for 10 bytes and is left untouched when auth is false.
    void packet(uint8_t *pkt, size_t len, bool auth, uint8_t *tag)
    {
        uint8_t iv[16] = {};
        iv[7] = static_cast<uint8_t>(len);
        int out = 0;
        // Null cipher and key keep those set in the constructor, and -1 keeps the direction, so
        // only the IV changes. Passing the key again would add a key expansion to every packet and
        // make the reference too slow.
        EVP_CipherInit_ex2(ctr, nullptr, nullptr, iv, -1, nullptr);
        EVP_EncryptUpdate(ctr, pkt + 12, &out, pkt + 12, static_cast<int>(len - 12));
        if (!auth)
            return;
        uint8_t roc[4] = {};
        uint8_t full[20];
        size_t full_len = 0;
        // A null key restarts the MAC with the key already set; without this call the next packet
        // could not begin a new MAC after EVP_MAC_final.
        EVP_MAC_init(mac, nullptr, 0, nullptr);
        EVP_MAC_update(mac, pkt, len);
        EVP_MAC_update(mac, roc, 4);
        EVP_MAC_final(mac, full, &full_len, sizeof(full));
        // HMAC-SHA-1 gives 20 bytes, of which the 80-bit tag keeps the first 10.
        std::copy(full, full + 10, tag);
    }
};

// Leaves 10 spare bytes after the payload for the tag, so protecting in place never reallocates
// and pointers into the packet stay valid. The header carries sequence number 1 and timestamp 1. A
// caller with a longer tag asks for more payload: gcm_per_packet_costs passes 1206 to get 1200 +
// 16 bytes behind the header.
std::vector<uint8_t> rtp_packet(size_t payload)
{
    std::vector<uint8_t> p(12 + payload + 10, 0x5A);
    const uint8_t header[12] = {0x80, 96, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4};
    std::copy(header, header + 12, p.begin());
    return p;
}

// Runs the raw reference, protect and unprotect in turn within each trial and keeps the fastest
// time of each, so that a busy spell on the machine does not fall on one of them alone. All three
// work on the same datagram buffer.
void per_packet_costs()
{
    std::printf("Per-packet cost (ns), fastest of %d interleaved trials of %d packets; ratio = SRTP / raw OpenSSL "
                "AES-128-CTR (+ HMAC-SHA-1) over the same bytes\n",
                kTrials, kRounds);
    std::printf("  %-8s %-5s %10s %10s %10s %7s %7s\n", "payload", "auth", "raw", "protect", "unprotect", "prot/x",
                "unpr/x");
    for (size_t payload : {size_t(1452), size_t(160)}) {
        for (bool auth : {false, true}) {
            int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | (auth ? RCE_SRTP_AUTHENTICATE_RTP : 0);
            quorix::srtp tx(flags), rx(flags);
            uint8_t *key = const_cast<uint8_t *>(kKey), *salt = const_cast<uint8_t *>(kSalt);
            // Key and salt are given twice, once for each direction, and tx and rx get the same
            // pair, so what tx protects rx can unprotect.
            tx.init(quorix::SRTP, flags, key, key, salt, salt);
            rx.init(quorix::SRTP, flags, key, key, salt, salt);
            std::vector<uint8_t> pkt = rtp_packet(payload);

            raw_crypto raw;
            // The buffers are views into pkt, so protecting changes pkt itself and leaves there
            // the contiguous datagram that the receiver reads. With authentication a third,
            // 10-byte buffer gives the tag its place right after the payload.
            quorix::buf_vec buffers{{12, pkt.data()}, {payload, pkt.data() + 12}};
            if (auth)
                buffers.emplace_back(10, pkt.data() + 12 + payload);
            size_t dgram = 12 + payload + (auth ? 10 : 0);
            // A separate buffer for the frame's payload: writes through frame.payload leave pkt as
            // the last protect made it, so the same datagram and tag can be presented in every
            // round without a restoring copy. It holds payload and tag, 1462 bytes for the large
            // authenticated case.
            std::vector<uint8_t> copy(pkt.begin() + 12, pkt.begin() + static_cast<long>(dgram));
            quorix::frame::rtp_frame frame;
            frame.header.seq = 1;
            frame.header.ssrc = kSsrc;
            frame.dgram = pkt.data();
            frame.dgram_size = dgram;
            frame.payload = copy.data();
            quorix::frame::rtp_frame *fp = &frame;

            // Starting from the largest duration lets the first trial win every std::min. raw_time
            // comes first because the other two are initialized from it.
            clk::duration raw_time = clk::duration::max(), protect_time = raw_time, unprotect_time = raw_time;
            for (int trial = 0; trial < kTrials; ++trial) {
                // The raw loop overwrites payload and tag with output under its own key. The
                // protect loop therefore has to come between it and the unprotect loop, which
                // needs a tag made by tx.
                auto t0 = clk::now();
                for (int i = 0; i < kRounds; ++i)
                    raw.packet(pkt.data(), 12 + payload, auth, pkt.data() + 12 + payload);
                raw_time = std::min(raw_time, clk::now() - t0);

                // The same packet each round: the sequence number stays, so no roll-over happens.
                t0 = clk::now();
                for (int i = 0; i < kRounds; ++i)
                    quorix::srtp::send_packet_handler(&tx, buffers);
                protect_time = std::min(protect_time, clk::now() - t0);

                // The receiver takes one packet 20000 times over, which works only because these
                // flags leave out RCE_SRTP_REPLAY_PROTECTION.
                t0 = clk::now();
                for (int i = 0; i < kRounds; ++i) {
                    // Set anew each round so that a length changed by the previous unprotect does
                    // not carry over; it starts as payload plus tag.
                    frame.payload_len = dgram - 12;
                    if (quorix::srtp::recv_packet_handler(&rx, flags, pkt.data(), dgram, &fp) < 0) {
                        std::fprintf(stderr, "unprotect refused the packet\n");
                        std::exit(1);
                    }
                }
                unprotect_time = std::min(unprotect_time, clk::now() - t0);
            }
            // The bytes belong to the vector, so the frame gives up its pointer before it is
            // destroyed.
            frame.payload = nullptr;

            double r = ns_per(raw_time, kRounds), p = ns_per(protect_time, kRounds),
                   u = ns_per(unprotect_time, kRounds);
            std::printf("  %-8zu %-5s %10.1f %10.1f %10.1f %7.2f %7.2f\n", payload, auth ? "yes" : "no", r, p, u, p / r,
                        u / r);
        }
    }
}

// The raw AES-GCM reference: one keyed context per direction, per packet the IV, the header as AAD,
// the payload in place and the tag.
struct raw_gcm {
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *dec = EVP_CIPHER_CTX_new();

    explicit raw_gcm(size_t key_size)
    {
        const EVP_CIPHER *cipher = key_size == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
        // No IV yet: packet() supplies one each time. With a 16-byte key size OpenSSL reads only
        // the first 16 bytes of kKey256.
        EVP_EncryptInit_ex2(enc, cipher, kKey256, nullptr, nullptr);
        EVP_DecryptInit_ex2(dec, cipher, kKey256, nullptr, nullptr);
    }
    ~raw_gcm()
    {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    // Seals or opens depending on which of the two contexts is passed. The tag is written when
    // sealing and read when opening; the result is false when opening finds a tag that does not
    // match.
    bool packet(EVP_CIPHER_CTX *ctx, uint8_t *pkt, size_t len, uint8_t *tag)
    {
        uint8_t iv[12] = {};
        // Depends on the length alone (1212 gives 188), so sealing and opening the same packet use
        // the same IV, without which the open would fail. Repeating an IV under one key is
        // acceptable only because this is a measurement on fixed bytes.
        iv[11] = static_cast<uint8_t>(len);
        int out = 0;
        const bool sealing = ctx == enc;
        EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
        // A null output pointer marks the input as additional authenticated data: the header is
        // covered by the tag but stays in clear.
        EVP_CipherUpdate(ctx, nullptr, &out, pkt, 12);
        EVP_CipherUpdate(ctx, pkt + 12, &out, pkt + 12, static_cast<int>(len - 12));
        // When opening, the expected tag has to be in place before the final call, which does the
        // comparison. When sealing, the tag exists only after that call, hence the mirrored step
        // below it.
        if (!sealing)
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        // GCM is a stream mode and has no bytes left to write at the end; the buffer only
        // satisfies the call.
        uint8_t rest[16];
        int ok = EVP_CipherFinal_ex(ctx, rest, &out);
        if (sealing)
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        return ok == 1;
    }
};

// Unprotecting decrypts in place, so every round (raw and SRTP alike) first restores the protected
// bytes: a 1216-byte copy, part of both figures.
void gcm_per_packet_costs()
{
    const size_t payload = 1200;
    std::printf("\nAES-GCM per-packet cost (ns), %zu-byte payload, 16-byte tag; ratio = SRTP / raw OpenSSL EVP "
                "AES-GCM over the same bytes (unprotect rounds include restoring the packet)\n",
                payload);
    std::printf("  %-8s %10s %10s %7s %10s %10s %7s\n", "key", "raw seal", "protect", "prot/x", "raw open", "unprotect",
                "unpr/x");
    for (size_t key_size : {size_t(16), size_t(32)}) {
        int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AES_GCM | RCE_SRTP_AUTHENTICATE_RTP |
                    (key_size == 32 ? RCE_SRTP_KEYSIZE_256 : 0);
        quorix::srtp tx(flags), rx(flags);
        uint8_t *key = const_cast<uint8_t *>(kKey256), *salt = const_cast<uint8_t *>(kSalt);
        tx.init(quorix::SRTP, flags, key, key, salt, salt);
        rx.init(quorix::SRTP, flags, key, key, salt, salt);
        // 12 + 1200 + 16 = 1228 bytes, the size of both saved packets and of each restoring copy.
        const size_t dgram = 12 + payload + 16;
        std::vector<uint8_t> pkt = rtp_packet(payload + 6);
        raw_gcm raw(key_size);
        quorix::buf_vec buffers{{12, pkt.data()}, {payload, pkt.data() + 12}, {16, pkt.data() + 12 + payload}};
        quorix::srtp::send_packet_handler(&tx, buffers);
        // Snapshot of the packet as tx protected it, taken before any timed loop. The unprotect
        // loop starts each round from it, so it does not depend on what the other loops left in
        // pkt.
        const std::vector<uint8_t> wire(pkt.begin(), pkt.begin() + static_cast<long>(dgram));
        std::vector<uint8_t> raw_pkt = wire;
        raw.packet(raw.enc, raw_pkt.data(), 12 + payload, raw_pkt.data() + 12 + payload);
        // The raw counterpart needs its own snapshot, since its key and IV are not those of the
        // SRTP session and neither side could open the other's packet.
        const std::vector<uint8_t> raw_wire = raw_pkt;

        quorix::frame::rtp_frame frame;
        frame.header.seq = 1;
        frame.header.ssrc = kSsrc;
        frame.dgram = pkt.data();
        frame.dgram_size = dgram;
        frame.payload = pkt.data() + 12;
        quorix::frame::rtp_frame *fp = &frame;

        clk::duration raw_seal = clk::duration::max(), protect = raw_seal, raw_open = raw_seal, unprotect = raw_seal;
        for (int trial = 0; trial < kTrials; ++trial) {
            auto t0 = clk::now();
            for (int i = 0; i < kRounds; ++i)
                raw.packet(raw.enc, raw_pkt.data(), 12 + payload, raw_pkt.data() + 12 + payload);
            raw_seal = std::min(raw_seal, clk::now() - t0);

            t0 = clk::now();
            for (int i = 0; i < kRounds; ++i)
                quorix::srtp::send_packet_handler(&tx, buffers);
            protect = std::min(protect, clk::now() - t0);

            t0 = clk::now();
            for (int i = 0; i < kRounds; ++i) {
                // The previous open left plaintext in raw_pkt; opening that again would fail the
                // tag check.
                std::copy(raw_wire.begin(), raw_wire.end(), raw_pkt.begin());
                if (!raw.packet(raw.dec, raw_pkt.data(), 12 + payload, raw_pkt.data() + 12 + payload)) {
                    std::fprintf(stderr, "raw AES-GCM refused its own packet\n");
                    std::exit(1);
                }
            }
            raw_open = std::min(raw_open, clk::now() - t0);

            t0 = clk::now();
            for (int i = 0; i < kRounds; ++i) {
                std::copy(wire.begin(), wire.end(), pkt.begin());
                frame.payload_len = dgram - 12;
                if (quorix::srtp::recv_packet_handler(&rx, flags, pkt.data(), dgram, &fp) < 0) {
                    std::fprintf(stderr, "unprotect refused the AES-GCM packet\n");
                    std::exit(1);
                }
            }
            unprotect = std::min(unprotect, clk::now() - t0);
        }
        frame.payload = nullptr;
        double rs = ns_per(raw_seal, kRounds), p = ns_per(protect, kRounds), ro = ns_per(raw_open, kRounds),
               u = ns_per(unprotect, kRounds);
        std::printf("  %-8s %10.1f %10.1f %7.2f %10.1f %10.1f %7.2f\n", key_size == 32 ? "256-bit" : "128-bit", rs, p,
                    p / rs, ro, u, u / ro);
    }
}

// Every packet a new sequence number, so that the receiver's index estimate, replay window and tag
// list all work as on a live stream; the sequence numbers wrap several times per trial.
void replay_protected_stream()
{
    const size_t payload = 160;
    int flags = RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_REPLAY_PROTECTION;
    quorix::srtp tx(flags), rx(flags);
    uint8_t *key = const_cast<uint8_t *>(kKey), *salt = const_cast<uint8_t *>(kSalt);
    tx.init(quorix::SRTP, flags, key, key, salt, salt);
    rx.init(quorix::SRTP, flags, key, key, salt, salt);
    std::vector<uint8_t> pkt = rtp_packet(payload);
    raw_crypto raw;
    quorix::buf_vec buffers{{12, pkt.data()}, {payload, pkt.data() + 12}, {10, pkt.data() + 12 + payload}};
    const size_t dgram = 12 + payload + 10;
    quorix::frame::rtp_frame frame;
    frame.header.ssrc = kSsrc;
    frame.dgram = pkt.data();
    frame.dgram_size = dgram;
    // Points into the datagram itself, unlike in per_packet_costs: every round protects the packet
    // again before the receiver sees it, so decrypting in place spoils nothing.
    frame.payload = pkt.data() + 12;
    quorix::frame::rtp_frame *fp = &frame;
    const int rounds = 4 * kRounds;
    // Declared outside the trials so that numbering continues from one to the next; restarting
    // would present old numbers to the replay window. All trials together send 15 * 80000 =
    // 1200000 packets, enough for 18 wraps of the 16-bit number.
    uint16_t seq = 0;
    clk::duration raw_time = clk::duration::max(), srtp_time = raw_time;
    for (int trial = 0; trial < kTrials; ++trial) {
        auto t0 = clk::now();
        // Two raw packets for each SRTP round, since a round both protects and unprotects.
        // Dividing by rounds further down then gives the raw cost of such a pair.
        for (int i = 0; i < 2 * rounds; ++i)
            raw.packet(pkt.data(), 12 + payload, true, pkt.data() + 12 + payload);
        raw_time = std::min(raw_time, clk::now() - t0);

        t0 = clk::now();
        for (int i = 0; i < rounds; ++i) {
            ++seq;
            // The number is kept in two places that must match: the header bytes, which are sent
            // and authenticated, and frame.header.seq, which stands in for the parsed header.
            pkt[2] = static_cast<uint8_t>(seq >> 8);
            pkt[3] = static_cast<uint8_t>(seq);
            frame.header.seq = seq;
            frame.payload_len = dgram - 12;
            quorix::srtp::send_packet_handler(&tx, buffers);
            if (quorix::srtp::recv_packet_handler(&rx, flags, pkt.data(), dgram, &fp) < 0) {
                std::fprintf(stderr, "the replay-protected receiver refused packet %u\n", seq);
                std::exit(1);
            }
        }
        srtp_time = std::min(srtp_time, clk::now() - t0);
    }
    frame.payload = nullptr;
    double r = ns_per(raw_time, rounds), t = ns_per(srtp_time, rounds);
    // Prints no heading, being one more row of the table of per_packet_costs, and so has to run
    // straight after it. The 21-wide figure spans the protect and unprotect columns, as it is the
    // sum of both.
    std::printf("  %-8zu %-5s %10.1f %21.1f %7.2f   (protect + unprotect of a new sequence number each, "
                "replay protection on)\n",
                payload, "yes", r, t, t / r);
}

// Access units of an Annex-B H.265 stream: a new one starts at a VPS or at the first slice
// (first_slice_segment_in_pic_flag) after a picture.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t> &d)
{
    std::vector<size_t> starts;
    // A zero before the three-byte start code makes it the four-byte form, and the start moves
    // back to include it. The bound leaves at least one byte after each code, so the header read
    // in the second loop stays inside the data.
    for (size_t i = 0; i + 4 < d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
    std::vector<std::vector<uint8_t>> aus;
    size_t au_begin = 0;
    bool has_vcl = false;
    for (size_t s : starts) {
        // Finds the NAL header behind either form. For 00 00 00 01 at offset 10 the scan matches
        // at 11 and stores 10; d[12] is 0, so h is 14.
        size_t h = s + (d[s + 2] == 1 ? 3 : 4);
        // The type is the six bits after the top bit: 0x40 gives 32, a VPS, and 0x26 gives 19, a
        // slice. Types below 32 carry picture data.
        unsigned type = (d[h] >> 1) & 0x3F;
        bool vcl = type < 32;
        // The slice header follows the two-byte NAL header, and its first bit is the flag.
        bool first_slice = vcl && h + 2 < d.size() && (d[h + 2] & 0x80);
        // Without the has_vcl condition, a VPS and the first slice of the same picture would be
        // split into two units.
        if (has_vcl && (type == 32 || first_slice)) {
            aus.emplace_back(d.begin() + static_cast<long>(au_begin), d.begin() + static_cast<long>(s));
            au_begin = s;
            has_vcl = false;
        }
        has_vcl = has_vcl || vcl;
    }
    // The last unit has no successor to close it. Together the units cover the input without gaps,
    // so their sizes add up to the clip's.
    aus.emplace_back(d.begin() + static_cast<long>(au_begin), d.end());
    return aus;
}

constexpr int kClipRepeats = 40;
constexpr int kSendRuns = 3;
constexpr uint16_t kSinkPort = 27290;

const int kCmHmac = RCE_SRTP_AUTHENTICATE_RTP | RCE_SRTP_AUTH_KEY_160;

// 1400-byte payloads whatever the tag: the MTU grows by it.
double quorix_send_seconds(const std::vector<std::vector<uint8_t>> &aus, int cipher_flags = kCmHmac)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    int flags = RCE_SEND_ONLY | RCE_SYSTEM_CALL_CLUSTERING | RCE_SRTP | RCE_SRTP_KMNGMNT_USER | cipher_flags;
    const int tag = (cipher_flags & RCE_SRTP_AES_GCM) ? 16 : 10;
    quorix::media_stream *m = s ? s->create_stream(kSinkPort, RTP_FORMAT_H265, flags) : nullptr;
    uint8_t *key = const_cast<uint8_t *>(kKey), *salt = const_cast<uint8_t *>(kSalt);
    // A failed session also leaves m null, so every set-up failure ends here. The MTU comes to
    // 1450 with the 10-byte tag and 1456 with the 16-byte one.
    if (!m || m->add_srtp_ctx(key, salt) != RTP_OK || m->configure_ctx(RCC_MTU_SIZE, 1400 + 40 + tag) != RTP_OK) {
        std::fprintf(stderr, "cannot create the SRTP stream\n");
        std::exit(1);
    }
    // Distinct copies, as a live source gives them: one clip over and over would sit in the cache.
    std::vector<std::vector<uint8_t>> work;
    work.reserve(aus.size() * kClipRepeats);
    for (int r = 0; r < kClipRepeats; ++r)
        work.insert(work.end(), aus.begin(), aus.end());
    // Session set-up, the copies and the teardown stay outside the timed part; only the push_frame
    // calls count.
    auto t0 = clk::now();
    for (auto &au : work)
        m->push_frame(au.data(), au.size(), RTP_NO_FLAGS);
    double seconds = std::chrono::duration<double>(clk::now() - t0).count();
    ctx.destroy_session(s);
    return seconds;
}

// Returns wall-clock seconds, or -1 when the plugin or the tools are missing or the pipeline
// fails. The repeated clip is written to tmp before timing starts and removed afterwards in either
// case.
double gst_send_seconds(const std::string &clip_path, const std::string &tmp, int repeats)
{
    if (std::system("gst-inspect-1.0 --exists srtpenc >/dev/null 2>&1") != 0)
        return -1;
    std::ifstream in(clip_path, std::ios::binary);
    std::vector<char> clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    {
        // The inner scope closes the stream, so the whole file is flushed before the pipeline
        // opens it.
        std::ofstream out(tmp, std::ios::binary);
        for (int r = 0; r < repeats; ++r)
            out.write(clip.data(), static_cast<std::streamsize>(clip.size()));
    }
    // The srtpenc key is kKey followed by kSalt in hexadecimal (0x15 is 21, 0x22 is 34), so both
    // senders use the same master key and salt.
    std::string cmd = "gst-launch-1.0 -q filesrc location=" + tmp +
                      " ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au"
                      " ! rtph265pay mtu=1400 ! srtpenc key=0102030405060708090a0b0c0d0e0f10"
                      "15161718191a1b1c1d1e1f202122 rtp-cipher=aes-128-icm rtp-auth=hmac-sha1-80"
                      " ! udpsink host=127.0.0.1 port=" +
                      std::to_string(kSinkPort) + " sync=false >/dev/null 2>&1";
    auto t0 = clk::now();
    int rc = std::system(cmd.c_str());
    double seconds = std::chrono::duration<double>(clk::now() - t0).count();
    std::remove(tmp.c_str());
    return rc == 0 ? seconds : -1;
}

void clip_send(const std::string &clip_path)
{
    std::ifstream in(clip_path, std::ios::binary);
    std::vector<uint8_t> clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (clip.empty()) {
        std::printf("SRTP H.265 send: cannot read %s, skipped\n", clip_path.c_str());
        return;
    }
    auto aus = access_units(clip);
    // The rates count clip bytes, not packet headers or tags, so they compare equally across
    // ciphers and senders.
    double bytes = static_cast<double>(clip.size()) * kClipRepeats;
    std::printf("\nSRTP H.265 send of %s x%d (%zu access units, %.1f MB), AES-128 + HMAC-SHA1-80, 1400-byte "
                "payloads, to a socket that never reads; fastest of %d runs each\n",
                clip_path.c_str(), kClipRepeats, aus.size() * kClipRepeats, bytes / 1e6, kSendRuns);
    // A bound socket that is never read: the kernel drops what overflows its buffer, and neither
    // sender pays for ICMP port-unreachable replies.
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSinkPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sink < 0 || ::bind(sink, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
        std::printf("  (sink port %u not bound)\n", kSinkPort);
    // Fastest of a few alternating runs of each: the machine is shared.
    double q = 1e9, g = 1e9, g1 = 1e9, gcm = 1e9;
    for (int run = 0; run < kSendRuns; ++run) {
        q = std::min(q, quorix_send_seconds(aus));
        gcm = std::min(gcm, quorix_send_seconds(aus, RCE_SRTP_AES_GCM));
        // A -1 from the GStreamer run survives std::min and stays in g, so later rounds skip that
        // sender while the quorix runs go on.
        if (g < 0)
            continue;
        g = std::min(g, gst_send_seconds(clip_path, "/tmp/srtp_bench_clip.hevc", kClipRepeats));
        g1 = std::min(g1, gst_send_seconds(clip_path, "/tmp/srtp_bench_clip.hevc", 1));
    }
    std::printf("  quorix public API        %8.3f s  %9.1f Mbit/s\n", q, bytes * 8 / q / 1e6);
    std::printf("  quorix AEAD_AES_128_GCM  %8.3f s  %9.1f Mbit/s; AES-GCM / AES-CM + HMAC send rate: %.2fx\n", gcm,
                bytes * 8 / gcm / 1e6, q / gcm);
    if (g < 0) {
        std::printf("  GStreamer                skipped (gst-launch-1.0 or srtpenc missing)\n");
        ::close(sink);
        return;
    }
    std::printf("  GStreamer srtpenc        %8.3f s  %9.1f Mbit/s (process start and h265parse included)\n", g,
                bytes * 8 / g / 1e6);
    // The one-clip run is start-up plus 1/kClipRepeats of the data: what remains is GStreamer's
    // steady sending time.
    double steady = (g - g1) * kClipRepeats / (kClipRepeats - 1);
    // For example, with g = 2.0 s and g1 = 0.83 s, the 39 extra clips took 1.17 s, which scales to
    // 1.2 s for all 40.
    std::printf("  GStreamer without start-up %6.3f s  %9.1f Mbit/s (from a one-clip run of %.3f s)\n", steady,
                bytes * 8 / steady / 1e6, g1);
    // Both send the same bytes, so the ratio of rates is the inverse ratio of times; above 1 means
    // quorix is faster.
    std::printf("  quorix / GStreamer send rate: %.2fx, %.2fx against its steady rate\n", g / q, steady / q);
    ::close(sink);
}

} // namespace

int main(int argc, char **argv)
{
    per_packet_costs();
    replay_protected_stream();
    gcm_per_packet_costs();
    clip_send(argc > 1 ? argv[1] : QUORIX_BENCH_CLIP);
    return 0;
}
