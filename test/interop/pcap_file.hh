// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What the tshark checks share: a UDP datagram on loopback as a raw IPv4 packet, a pcap file of such
// packets, and a command's output.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pcap_file {

inline void put_u16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put_le32(std::ofstream &f, uint32_t v)
{
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    f.write(b, 4);
}

// IPv4 127.0.0.1 -> 127.0.0.1, UDP from port 40000 to `port`; no UDP checksum (0 is "none" over IPv4).
inline std::vector<uint8_t> udp_datagram(uint16_t port, const uint8_t *payload, size_t size)
{
    std::vector<uint8_t> d = {0x45, 0};
    put_u16(d, static_cast<uint16_t>(28 + size));
    d.insert(d.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>((d[i] << 8) | d[i + 1]);
    sum = (sum & 0xffff) + (sum >> 16);
    const auto checksum = static_cast<uint16_t>(~sum);
    d[10] = static_cast<uint8_t>(checksum >> 8);
    d[11] = static_cast<uint8_t>(checksum);
    put_u16(d, 40000);
    put_u16(d, port);
    put_u16(d, static_cast<uint16_t>(8 + size));
    put_u16(d, 0);
    d.insert(d.end(), payload, payload + size);
    return d;
}

// A pcap of raw IPv4 packets (link type 228), one per datagram, a millisecond apart.
inline void write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &datagrams)
{
    std::ofstream f(path, std::ios::binary);
    for (uint32_t v : {0xa1b2c3d4u, 0x00040002u, 0u, 0u, 65535u, 228u})
        put_le32(f, v);
    uint32_t ms = 0;
    for (const auto &d : datagrams) {
        put_le32(f, 1700000000);
        put_le32(f, 1000 * ms++);
        put_le32(f, static_cast<uint32_t>(d.size()));
        put_le32(f, static_cast<uint32_t>(d.size()));
        f.write(reinterpret_cast<const char *>(d.data()), static_cast<std::streamsize>(d.size()));
    }
}

inline std::string run(const std::string &command)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

} // namespace pcap_file
