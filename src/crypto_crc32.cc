// SPDX-License-Identifier: BSD-2-Clause
#include "crypto.hh"

#ifdef __RTP_CRYPTO__

#include <array>

namespace quorix {
namespace crypto {

namespace {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as RFC 3309 defines it. OpenSSL has no
// CRC, and a byte-wise table is small and fast enough for ZRTP's few messages per call set-up.
constexpr uint32_t CASTAGNOLI_REFLECTED = 0x82F63B78;

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ CASTAGNOLI_REFLECTED : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = make_table();

} // namespace

uint32_t crc32::calculate_crc32(const uint8_t *data, size_t len)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; data && i < len; ++i)
        crc = CRC_TABLE[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFF;
}

bool crc32::verify_crc32(const uint8_t *data, size_t len, uint32_t crc)
{
    return calculate_crc32(data, len) == crc;
}

} // namespace crypto
} // namespace quorix

#endif // __RTP_CRYPTO__
