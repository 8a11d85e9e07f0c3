// SPDX-License-Identifier: BSD-2-Clause
#include "zrtp/receiver.hh"

#include "crypto.hh"
#include "debug.hh"

namespace quorix {
namespace zrtp_msg {

namespace {

// How a length field is compared with the table: equal to the entry, no less than it, or one of
// the fixed Commit lengths.
enum class length_rule { exactly, at_least, commit };

// One row per recognised type. A nonzero packet_size marks a type that is kept, and received_log
// is then null because it is read only for types that are just logged.
struct type_rule {
    uint64_t type;
    length_rule rule;
    uint16_t length;
    const char *length_error;
    size_t packet_size; // fixed layout; 0 for types that are only logged
    const char *received_log;
};

// Lengths count 32-bit words as the header field does: 22 for Hello means 22 * 4 + 16 = 104 bytes.
// The at_least entries are lower bounds only; the exact size is enforced later through
// packet_size.
const type_rule TYPE_RULES[] = {
    {ZRTP_FT_HELLO, length_rule::at_least, 22, "ZRTP Hello length field is wrong", ZRTP_HELLO_SIZE, nullptr},
    {ZRTP_FT_HELLO_ACK, length_rule::exactly, 3, "ZRTP Hello ACK length field is wrong", ZRTP_HELLO_ACK_SIZE, nullptr},
    {ZRTP_FT_COMMIT, length_rule::commit, 29, "ZRTP Commit length field is wrong", ZRTP_COMMIT_SIZE, nullptr},
    {ZRTP_FT_DH_PART1, length_rule::at_least, 21, "ZRTP DH Part1 length field is wrong", ZRTP_DH_SIZE, nullptr},
    {ZRTP_FT_DH_PART2, length_rule::at_least, 21, "ZRTP DH Part2 length field is wrong", ZRTP_DH_SIZE, nullptr},
    {ZRTP_FT_CONFIRM1, length_rule::at_least, 19, "ZRTP Confirm1 length field is wrong", ZRTP_CONFIRM_SIZE, nullptr},
    {ZRTP_FT_CONFIRM2, length_rule::at_least, 19, "ZRTP Confirm1 length field is wrong", ZRTP_CONFIRM_SIZE, nullptr},
    {ZRTP_FT_CONF2_ACK, length_rule::exactly, 3, "ZRTP Conf2 ACK length field is wrong", ZRTP_CONFACK_SIZE, nullptr},
    {ZRTP_FT_ERROR, length_rule::exactly, 4, "ZRTP Error length field is wrong", 0, "ZRTP Error message received"},
    {ZRTP_FT_ERROR_ACK, length_rule::exactly, 3, "ZRTP Error ACK length field is wrong", 0,
     "ZRTP Error ACK message received"},
    {ZRTP_FT_SAS_RELAY, length_rule::at_least, 19, "ZRTP SAS Relay length field is wrong", 0,
     "ZRTP SAS Relay message received"},
    {ZRTP_FT_RELAY_ACK, length_rule::exactly, 3, "ZRTP Relay ACK length field is wrong", 0,
     "ZRTP Relay ACK message received"},
    {ZRTP_FT_PING_ACK, length_rule::exactly, 9, "ZRTP Relay ACK length field is wrong", 0,
     "ZRTP Ping ACK message received"},
};

bool length_ok(const type_rule &rule, uint16_t length)
{
    switch (rule.rule) {
    case length_rule::exactly:
        return length == rule.length;
    case length_rule::at_least:
        return length >= rule.length;
    case length_rule::commit:
        // These lengths stand for packets of 116, 124 and 132 bytes; the table's length is not
        // consulted for this rule.
        return length == 25 || length == 27 || length == 29;
    }
    return false;
}

// Returns null for a type without a row, which the caller treats as ignored and not as an error.
const type_rule *find_rule(uint64_t type)
{
    for (const type_rule &rule : TYPE_RULES)
        if (rule.type == type)
            return &rule;
    return nullptr;
}

} // namespace

zrtp_packet_check check_zrtp_packet(const uint8_t *packet, size_t size)
{
    // The null and size tests must come first, because the reads after them rely on the short
    // circuit. Only the low four bits of the first byte have to be zero.
    if (!packet || size < ZRTP_MSG_START_SIZE || (packet[0] & 0x0f) != 0 || read_u32_be(packet + 4) != ZRTP_MAGIC ||
        read_u16_le(packet + 12) != ZRTP_PREAMBLE)
        return {zrtp_packet_kind::not_zrtp, 0, RTP_PKT_NOT_HANDLED};

    uint64_t type = read_u64_le(packet + 16);
    const type_rule *rule = find_rule(type);
    // An unknown type has no length rule to apply, so it is dropped here with RTP_OK before its
    // length is looked at.
    if (!rule)
        return {zrtp_packet_kind::ignored, type, RTP_OK};

    uint16_t length = read_u16_le(packet + 14);
    if (!length_ok(*rule, length)) {
        LOG_WARN_LIMITED("%s", rule->length_error);
        return {zrtp_packet_kind::rejected, type, RTP_INVALID_VALUE};
    }

    // Types without a fixed layout end here; only kept types go on to the size and CRC checks.
    if (!rule->packet_size) {
        LOG_DEBUG_LIMITED("%s", rule->received_log);
        return {zrtp_packet_kind::logged, type, RTP_OK};
    }

    // The length rules allow longer messages; this system only sends and keeps its fixed layouts,
    // so the size and the length field must both match the type's layout before a field is read.
    if (size != rule->packet_size || length != (size - ZRTP_HEADER_SIZE) / 4 - 1) {
        // A DHPart, for example, passes the table's minimum of 21 but must be 484 bytes long with
        // a length field of (484 - 12) / 4 - 1 = 117.
        LOG_WARN_LIMITED("%s", rule->length_error);
        return {zrtp_packet_kind::rejected, type, RTP_INVALID_VALUE};
    }

    // The size now equals packet_size, so the CRC is the last 4 bytes and covers everything before
    // them. Computing this offset before the size check could read past a short packet.
    uint32_t crc = read_u32_le(packet + rule->packet_size - ZRTP_CRC_SIZE);
    if (!crypto::crc32::verify_crc32(packet, size - ZRTP_CRC_SIZE, crc))
        return {zrtp_packet_kind::bad_crc, type, RTP_NOT_SUPPORTED};

    // Kept means well formed only; whether the message belongs to this exchange is decided by
    // check_arrival.
    return {zrtp_packet_kind::kept, type, RTP_OK};
}

} // namespace zrtp_msg
} // namespace quorix
