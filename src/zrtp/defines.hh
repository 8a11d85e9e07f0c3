// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// ZRTP constants and the protocol state that message builders, parsers and the engine share.
// Layout and state follow RFC 6189 with this library's byte orders: both peers are quorix.

#include "byte_order.hh"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quorix {
namespace zrtp_msg {

constexpr uint32_t ZRTP_MAGIC = 0x5a525450; // "ZRTP", network order on the wire
constexpr uint16_t ZRTP_PREAMBLE = 0x505a;  // little-endian on the wire: 0x5a 0x50
constexpr uint32_t ZRTP_VERSION = 110;      // "1.10"
constexpr size_t ZRTP_HEADER_SIZE = 12;     // version/unused, seq, magic, ssrc
constexpr size_t ZRTP_MSG_START_SIZE = 24;  // header, preamble, length, type block
constexpr size_t ZRTP_CRC_SIZE = 4;
constexpr size_t ZRTP_MAC_SIZE = 8;
constexpr size_t ZRTP_HASH_SIZE = 32;
constexpr size_t ZRTP_ZID_SIZE = 12;
constexpr size_t ZRTP_DH_PK_SIZE = 384;
constexpr size_t ZRTP_MSM_NONCE_SIZE = 16;

// Fixed packet sizes of the messages this system sends and keeps.
constexpr size_t ZRTP_HELLO_SIZE = 104;
constexpr size_t ZRTP_HELLO_ACK_SIZE = 28;
constexpr size_t ZRTP_COMMIT_SIZE = 132;
constexpr size_t ZRTP_DH_SIZE = 484;
constexpr size_t ZRTP_CONFIRM_SIZE = 92;
constexpr size_t ZRTP_CONFACK_SIZE = 28;
constexpr size_t ZRTP_MAX_MSG_SIZE = ZRTP_DH_SIZE;

// The Hello MAC covers the packet's first 81 bytes only (the system's own quirk, kept for peers).
constexpr size_t ZRTP_HELLO_MAC_COVERAGE = 81;

// The 8-byte type block read as a little-endian 64-bit number.
constexpr uint64_t msg_type(const char (&s)[9])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
}

enum ZRTP_MSG_TYPE : uint64_t {
    ZRTP_FT_HELLO = msg_type("Hello   "),
    ZRTP_FT_HELLO_ACK = msg_type("HelloACK"),
    ZRTP_FT_COMMIT = msg_type("Commit  "),
    ZRTP_FT_DH_PART1 = msg_type("DHPart1 "),
    ZRTP_FT_DH_PART2 = msg_type("DHPart2 "),
    ZRTP_FT_CONFIRM1 = msg_type("Confirm1"),
    ZRTP_FT_CONFIRM2 = msg_type("Confirm2"),
    ZRTP_FT_CONF2_ACK = msg_type("Conf2ACK"),
    ZRTP_FT_ERROR = msg_type("Error   "),
    ZRTP_FT_ERROR_ACK = msg_type("ErrorACK"),
    ZRTP_FT_GO_CLEAR = msg_type("GoClear "),
    ZRTP_FT_CLEAR_ACK = msg_type("ClearACK"),
    ZRTP_FT_SAS_RELAY = msg_type("SASrelay"),
    ZRTP_FT_RELAY_ACK = msg_type("RelayACK"),
    ZRTP_FT_PING = msg_type("Ping    "),
    ZRTP_FT_PING_ACK = msg_type("PingACK "),
};

// 4-character algorithm names read as little-endian 32-bit numbers.
constexpr uint32_t algo_name(const char (&s)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

enum HASH_ALGOS : uint32_t {
    S256 = algo_name("S256"),
    S384 = algo_name("S384"),
    N256 = algo_name("N256"),
    N384 = algo_name("N384")
};
enum CIPHER_ALGOS : uint32_t {
    AES1 = algo_name("AES1"),
    AES2 = algo_name("AES2"),
    AES3 = algo_name("AES3"),
    TFS1 = algo_name("2FS1"),
    TFS2 = algo_name("2FS2"),
    TFS3 = algo_name("2FS3"),
};
enum AUTH_TAG_TYPES : uint32_t {
    HS32 = algo_name("HS32"),
    HS80 = algo_name("HS80"),
    SK32 = algo_name("SK32"),
    SK64 = algo_name("SK64")
};
enum KEY_AGREEMENT_TYPES : uint32_t {
    DH3k = algo_name("DH3k"),
    DH2k = algo_name("DH2k"),
    EC25 = algo_name("EC25"),
    EC38 = algo_name("EC38"),
    EC52 = algo_name("EC52"),
    PRSH = algo_name("Prsh"),
    MULT = algo_name("Mult"),
};
enum SAS_TYPES : uint32_t { B32 = algo_name("B32 "), B256 = algo_name("B256") };

// Little-endian fields are written in host order by the peers; the supported targets are
// little-endian, so these helpers pin that order explicitly.
inline void write_u16_le(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t read_u16_le(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void write_u32_le(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t read_u32_le(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t read_u64_le(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline void write_u64_le(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace zrtp_msg

enum ZRTP_ROLE : int { INITIATOR = 0, RESPONDER = 1 };

struct zrtp_capab_t {
    uint32_t version = 0;
    uint32_t hash_algos[1] = {};
    uint32_t cipher_algos[1] = {};
    uint32_t auth_tags[2] = {};
    uint32_t key_agreements[1] = {};
    uint32_t sas_types[1] = {};
};

struct zrtp_hash_ctx {
    uint8_t o_hvi[32];
    uint8_t r_hvi[32];
    uint8_t o_hash[4][32];
    uint8_t r_hash[4][32];
    uint64_t r_mac[4];
    uint8_t total_hash[32];
};

struct zrtp_dh_ctx {
    uint8_t private_key[22];
    uint8_t public_key[384];
    uint8_t remote_public[384];
    uint8_t dh_result[384];
};

struct zrtp_key_ctx {
    uint8_t zrtp_sess_key[32];
    uint8_t sas_hash[32];
    uint8_t zrtp_keyi[16];
    uint8_t zrtp_keyr[16];
    uint8_t hmac_keyi[32];
    uint8_t hmac_keyr[32];
};

struct zrtp_secrets {
    uint8_t rs1[32];
    uint8_t rs2[32];
    uint8_t raux[32];
    uint8_t rpbx[32];
    uint8_t s0[32];
    uint8_t *s1;
    uint8_t *s2;
    uint8_t *s3;
};

// One stored message copy, kept for the transcript hash and the MAC checks of the session.
struct zrtp_stored_msg {
    size_t len = 0;
    std::unique_ptr<uint8_t[]> data;

    void store(const uint8_t *packet, size_t size)
    {
        data.reset(new uint8_t[size]);
        std::memcpy(data.get(), packet, size);
        len = size;
    }
    void clear()
    {
        data.reset();
        len = 0;
    }
};

struct zrtp_messages {
    zrtp_stored_msg commit;
    zrtp_stored_msg hello;
    zrtp_stored_msg dh;
};

struct zrtp_session {
    int role = INITIATOR;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t hash_algo = 0;
    uint32_t cipher_algo = 0;
    uint32_t auth_tag_type = 0;
    uint32_t key_agreement_type = 0;
    uint32_t sas_type = 0;
    zrtp_capab_t capabilities;
    zrtp_hash_ctx hash_ctx = {};
    zrtp_dh_ctx dh_ctx = {};
    zrtp_key_ctx key_ctx = {};
    zrtp_secrets secrets = {};
    uint8_t o_zid[12] = {};
    uint8_t r_zid[12] = {};
    zrtp_messages l_msg;
    zrtp_messages r_msg;
};

} // namespace quorix
