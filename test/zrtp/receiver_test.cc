// SPDX-License-Identifier: BSD-2-Clause
// Receive checks of ZRTP datagrams: what is recognised, refused or kept, and that a refused
// datagram never reaches the engine's slots.

#include "crypto.hh"
#include "crypto_required.hh"
#include "zrtp.hh"
#include "zrtp/messages.hh"
#include "zrtp/receiver.hh"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::zrtp_msg;

namespace {

// Runs built and hand-made datagrams through the receive checks at two levels. The first test
// calls check_zrtp_packet directly and compares both the kind and the result code for each table
// row. The second goes through the engine's packet_handler with no exchange started, and confirms
// that no Commit ends up in its slot. Damaged datagrams get their CRC recomputed where another
// check is the one under test, since a stale CRC would be a second reason to refuse them.
std::vector<uint8_t> built(const zrtp_message &m)
{
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

// Expects at least four bytes, the last four being the CRC field, which is overwritten.
void fix_crc(std::vector<uint8_t> &p)
{
    size_t n = p.size() - 4;
    write_u32_le(p.data() + n, crypto::crc32::calculate_crc32(p.data(), n));
}

// A message start of the given type and size with a correct length field and CRC.
std::vector<uint8_t> message(const char *type, size_t size)
{
    std::vector<uint8_t> p(size, 0);
    write_u32_be(p.data() + 4, ZRTP_MAGIC);
    write_u16_le(p.data() + 12, ZRTP_PREAMBLE);
    // The length counts 32-bit words after the 12-byte header, without the CRC word: 28 bytes give
    // (28 - 12) / 4 - 1 = 3, and 52 bytes give 9. The low byte is at p[14], the one the length
    // rows overwrite.
    write_u16_le(p.data() + 14, static_cast<uint16_t>((size - 12) / 4 - 1));
    // Copies exactly eight bytes, so shorter type names must be padded with spaces, as in "Ping
    // ".
    std::memcpy(p.data() + 16, type, 8);
    fix_crc(p);
    return p;
}

// The datagram is made by a function so that it is built inside the loop, under the row's trace.
struct receive_case {
    const char *name;
    std::function<std::vector<uint8_t>()> make;
    zrtp_packet_kind kind;
    rtp_error_t result;
};

} // namespace

TEST(zrtp_receiver, each_datagram_is_classified_before_any_field_is_trusted)
{
    zrtp_session s;
    // Returns a maker that builds a Hello, applies the change and, if crc is true, repairs the CRC
    // afterwards. It refers to the session, which must outlive the table.
    auto hello_with = [&s](std::function<void(std::vector<uint8_t> &)> change, bool crc) {
        return [&s, change, crc] {
            std::vector<uint8_t> p = built(hello(s));
            change(p);
            if (crc)
                fix_crc(p);
            return p;
        };
    };
    // A Hello of 104 bytes carries the length (104 - 12) / 4 - 1 = 22, so 21 describes 100 bytes
    // and 23 describes 108. The truncated and extended Hellos keep a stale CRC yet expect
    // rejected, not bad_crc, which requires the size to be checked before the CRC.
    const receive_case cases[] = {
        {"built Hello", hello_with([](auto &) {}, false), zrtp_packet_kind::kept, RTP_OK},
        {"built Commit", [&s] { return built(commit(s)); }, zrtp_packet_kind::kept, RTP_OK},
        {"built DHPart1", [&s] { return built(dh_key_exchange(s, 1)); }, zrtp_packet_kind::kept, RTP_OK},
        {"built Conf2ACK", [&s] { return built(confack(s)); }, zrtp_packet_kind::kept, RTP_OK},
        {"23 bytes",
         [] {
             std::vector<uint8_t> p = message("HelloACK", 28);
             // The type field covers bytes 16 to 23, so 23 bytes cut off its last character.
             p.resize(23);
             return p;
         },
         zrtp_packet_kind::not_zrtp, RTP_PKT_NOT_HANDLED},
        {"version nibble set", hello_with([](auto &p) { p[0] = 0x01; }, true), zrtp_packet_kind::not_zrtp,
         RTP_PKT_NOT_HANDLED},
        {"wrong preamble", hello_with([](auto &p) { p[12] = 0x50; }, true), zrtp_packet_kind::not_zrtp,
         RTP_PKT_NOT_HANDLED},
        {"Hello length field 21", hello_with([](auto &p) { p[14] = 21; }, true), zrtp_packet_kind::rejected,
         RTP_INVALID_VALUE},
        {"Hello length field 23 on 104 bytes", hello_with([](auto &p) { p[14] = 23; }, true),
         zrtp_packet_kind::rejected, RTP_INVALID_VALUE},
        {"Hello truncated to 100 bytes", hello_with([](auto &p) { p.resize(100); }, false), zrtp_packet_kind::rejected,
         RTP_INVALID_VALUE},
        {"Hello with a trailing byte", hello_with([](auto &p) { p.push_back(0); }, false), zrtp_packet_kind::rejected,
         RTP_INVALID_VALUE},
        {"Commit length field 26",
         [&s] {
             std::vector<uint8_t> p = built(commit(s));
             // A length of 26 describes (26 + 1) * 4 + 12 = 120 bytes.
             p[14] = 26;
             fix_crc(p);
             return p;
         },
         zrtp_packet_kind::rejected, RTP_INVALID_VALUE},
        {"HelloACK oversized", [] { return message("HelloACK", 32); }, zrtp_packet_kind::rejected, RTP_INVALID_VALUE},
        {"bad CRC", hello_with([](auto &p) { p[50] ^= 1; }, false), zrtp_packet_kind::bad_crc, RTP_NOT_SUPPORTED},
        {"CRC stored big-endian",
         hello_with(
             [](auto &p) {
                 // Reading low byte first and writing high byte first reverses the four stored
                 // bytes while the value stays correct, so this row pins the byte order.
                 uint32_t crc = read_u32_le(p.data() + 100);
                 write_u32_be(p.data() + 100, crc);
             },
             false),
         zrtp_packet_kind::bad_crc, RTP_NOT_SUPPORTED},
        {"Error", [] { return message("Error   ", 32); }, zrtp_packet_kind::logged, RTP_OK},
        {"PingACK", [] { return message("PingACK ", 52); }, zrtp_packet_kind::logged, RTP_OK},
        {"Ping is not recognised", [] { return message("Ping    ", 52); }, zrtp_packet_kind::ignored, RTP_OK},
        {"unknown type", [] { return message("Nonsense", 28); }, zrtp_packet_kind::ignored, RTP_OK},
    };
    for (const receive_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> p = c.make();
        zrtp_packet_check check = check_zrtp_packet(p.data(), p.size());
        // The kind is compared as well because kept, logged and ignored all come with RTP_OK.
        EXPECT_EQ(check.kind, c.kind);
        EXPECT_EQ(check.result, c.result);
    }
}

TEST(zrtp_receiver, refused_datagrams_and_those_outside_an_exchange_leave_the_slots_empty)
{
    // The engine is never initialised, so no exchange is running for any of the calls below.
    zrtp engine;
    zrtp_session s;
    std::vector<uint8_t> p = built(commit(s));

    std::vector<uint8_t> bad_crc = p;
    // The CRC is left stale on purpose: it is this datagram's only defect.
    bad_crc[40] ^= 1;
    std::vector<uint8_t> bad_length = p;
    bad_length[14] = 26;
    // With the CRC repaired, the wrong length is the only reason left to refuse it.
    fix_crc(bad_length);
    for (std::vector<uint8_t> *refused : {&bad_crc, &bad_length}) {
        // Only checked for not being RTP_OK, since the two defects give different codes:
        // RTP_NOT_SUPPORTED for the CRC and RTP_INVALID_VALUE for the length.
        EXPECT_NE(engine.packet_handler(nullptr, 0, refused->data(), refused->size(), nullptr), RTP_OK);
        EXPECT_FALSE(engine.holds_message(ZRTP_FT_COMMIT));
    }

    // A sound message with no exchange running is nobody's: ignored, not kept.
    EXPECT_EQ(engine.packet_handler(nullptr, 0, p.data(), p.size(), nullptr), RTP_OK);
    // RTP_OK alone does not show that a message was kept, so the slot is checked too.
    EXPECT_FALSE(engine.holds_message(ZRTP_FT_COMMIT));

    // RTP is not ZRTP.
    uint8_t rtp[12] = {0x80, 96};
    // The first byte 0x80 is RTP version 2, and 12 bytes are too few for a ZRTP message. The
    // result differs from the refusals above, so a caller can tell foreign traffic from a damaged
    // ZRTP message.
    EXPECT_EQ(engine.packet_handler(nullptr, 0, rtp, sizeof(rtp), nullptr), RTP_PKT_NOT_HANDLED);
}
