// SPDX-License-Identifier: BSD-2-Clause
// Feeds a capture of a peer's media and FEC packets to quorix's FEC decoders with chosen media
// packets left out, and checks every rebuilt packet against the one left out.
//
// Usage: qx_fec_check ulpfec|st2022-1 CAPTURE DROP_EVERY [RED_PT FEC_PT]
//        qx_fec_check encode-st2022-1 MEDIA_CAPTURE OUT DROP_EVERY
//   (the other way: quorix's encoder protects the media, the datagrams to send go to OUT, with
//   every DROP_EVERY-th media packet left out)
// CAPTURE: records of [channel: 1 byte][length: 2 bytes big-endian][datagram]; channel 0 is the
// media port (RED or plain), 1 and 2 the ST 2022-1 column and row ports.
// Prints "dropped D rebuilt R wrong W refused F"; exits 0 when nothing was wrong or refused and at
// least half of what was dropped came back.

#include "byte_order.hh"
#include "fec/red.hh"
#include "fec/st2022_1.hh"
#include "fec/ulpfec.hh"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

namespace {

void put(std::ofstream &out, uint8_t channel, const uint8_t *d, size_t n)
{
    const uint8_t head[3] = {channel, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.write(reinterpret_cast<const char *>(head), 3);
    out.write(reinterpret_cast<const char *>(d), static_cast<std::streamsize>(n));
}

// 4 x 4 with rows and columns, FEC sequence numbers and timestamps of their own as GStreamer's.
int encode_st2022_1(const bytes &cap, const char *out_path, size_t every)
{
    std::ofstream out(out_path, std::ios::binary);
    quorix::st2022_1_encoder enc({4, 4, true, true, 100, 1500});
    bytes fec(1600);
    uint16_t col_seq = 0;
    uint16_t row_seq = 0;
    size_t media = 0;
    for (size_t pos = 0; pos + 3 <= cap.size();) {
        const size_t len = quorix::read_u16_be(cap.data() + pos + 1);
        const uint8_t *d = cap.data() + pos + 3;
        pos += 3 + len;
        if (pos > cap.size() || len < quorix::RTP_FIXED_HEADER || cap[pos - 3 - len] != 0)
            continue;
        if (!(every && media++ % every == every / 2))
            put(out, 0, d, len);
        const auto r = enc.add_media(d, len);
        const uint32_t ts = quorix::read_u32_be(d + 4);
        if (r.row)
            put(out, 2, fec.data(), enc.write_row(row_seq++, ts, fec.data(), fec.size()));
        for (size_t c = 0; r.columns && c < 4; ++c)
            put(out, 1, fec.data(), enc.write_column(c, col_seq++, ts, fec.data(), fec.size()));
    }
    return out ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "encode-st2022-1") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        const bytes cap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return encode_st2022_1(cap, argv[3], std::strtoul(argv[4], nullptr, 10));
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ulpfec|st2022-1 CAPTURE DROP_EVERY [RED_PT FEC_PT]\n", argv[0]);
        return 2;
    }
    const bool ulp = std::strcmp(argv[1], "ulpfec") == 0;
    std::ifstream in(argv[2], std::ios::binary);
    const bytes cap((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t every = std::strtoul(argv[3], nullptr, 10);
    const int red_pt = argc > 5 ? std::atoi(argv[4]) : -1;
    const int fec_pt = argc > 5 ? std::atoi(argv[5]) : -1;

    quorix::fec_counters counters;
    std::map<uint16_t, bytes> dropped;
    std::map<uint16_t, bytes> originals;
    size_t rebuilt = 0;
    size_t wrong = 0;
    auto check = [&](const uint8_t *p, size_t n) {
        // Media may arrive after FEC that covers it (other ports, reordering): such a packet is
        // rebuilt before it comes and must equal it too.
        const uint16_t seq = quorix::read_u16_be(p + 2);
        rebuilt += dropped.count(seq);
        const auto it = originals.find(seq);
        if (it == originals.end() || it->second != bytes(p, p + n)) {
            ++wrong;
            std::fprintf(stderr, "rebuilt packet %u differs from the one dropped\n", quorix::read_u16_be(p + 2));
        }
    };
    quorix::ulpfec_decoder ulpfec(1500, counters, check);
    quorix::st2022_1_decoder st(1500, counters, check);
    size_t media = 0;
    bytes unwrapped(1600);
    // Two passes over the capture: the originals first, then the decoding with some left out.
    for (const bool decode : {false, true}) {
        for (size_t pos = 0; pos + 3 <= cap.size();) {
            const uint8_t channel = cap[pos];
            const size_t len = quorix::read_u16_be(cap.data() + pos + 1);
            const uint8_t *d = cap.data() + pos + 3;
            pos += 3 + len;
            if (pos > cap.size() || len < quorix::RTP_FIXED_HEADER)
                break;
            if (channel != 0) {
                if (decode)
                    st.add_fec(d, len);
                continue;
            }
            size_t n = len;
            if (ulp && (d[1] & 0x7f) == red_pt) {
                n = quorix::red_unwrap(d, len, unwrapped.data(), unwrapped.size(), counters);
                d = unwrapped.data();
            }
            if (ulp && n && (d[1] & 0x7f) == fec_pt) {
                if (decode)
                    ulpfec.add_fec(d + 12, n - 12, quorix::read_u16_be(d + 2));
                continue;
            }
            const uint16_t seq = quorix::read_u16_be(d + 2);
            if (!decode) {
                originals[seq] = bytes(d, d + n);
                continue;
            }
            if (every && media++ % every == every / 2) {
                dropped[seq] = originals[seq];
                continue;
            }
            if (ulp)
                ulpfec.add_media(d, n);
            else
                st.add_media(d, n);
        }
    }
    const uint64_t refused = counters.masks_refused + counters.lengths_refused + counters.oversize_refused +
                             counters.red_refused + counters.corrupt_rebuilds;
    std::printf("media %zu dropped %zu rebuilt %zu wrong %zu refused %llu\n", media, dropped.size(), rebuilt, wrong,
                static_cast<unsigned long long>(refused));
    return wrong == 0 && refused == 0 && !dropped.empty() && 2 * rebuilt >= dropped.size() ? 0 : 1;
}
