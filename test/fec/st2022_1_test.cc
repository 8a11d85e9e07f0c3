// SPDX-License-Identifier: BSD-2-Clause
#include "fec/st2022_1.hh"
#include "fec_test_util.hh"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace quorix;
using fec_test::bytes;

namespace {

// Worked out by hand: a row of two packets, L = 2, D = 2.
TEST(St2022_1, EncodesGoldenRowPacket)
{
    // The packets are numbers 10 and 11 with equal timestamps, payloads of 3 and 2 bytes and the
    // marker on the second only. So TS recovery is 0x64 ^ 0x64 = 0, M recovery is 1, and the third
    // byte b lacks counts as zero in the XOR.
    const bytes a = {0x80, 0x60, 0x00, 0x0a, 0, 0, 0, 0x64, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03};
    const bytes b = {0x80, 0xe0, 0x00, 0x0b, 0, 0, 0, 0x64, 0x11, 0x22, 0x33, 0x44, 0x10, 0x20};
    const bytes expected = {
        0x80, 0xe4, 0x00, 0x07, // V 2, M recovery 1, PT 100, sequence number 7
        0,    0,    0,    0x64, // timestamp
        0,    0,    0,    0,    // SSRC 0
        0x00, 0x0a,             // SNBase
        0x00, 0x01,             // length recovery 3 ^ 2
        0x80, 0,    0,    0,    // E 1, PT recovery 0x60 ^ 0x60, mask 0
        0,    0,    0,    0,    // TS recovery
        0x40,                   // N 0, D 1 (row), type 0 (XOR), index 0
        0x01, 0x02, 0x00,       // offset 1, NA = L = 2, SNBase extension 0
        0x11, 0x22, 0x03,       // payloads XORed
    };
    st2022_1_encoder enc({2, 2, true, true, 100, 1500});
    ASSERT_TRUE(enc.valid());
    EXPECT_FALSE(enc.add_media(a.data(), a.size()).row);
    const auto r = enc.add_media(b.data(), b.size());
    EXPECT_TRUE(r.row);
    // Columns need the whole 2 x 2 matrix, and only its first two packets have been added.
    EXPECT_FALSE(r.columns);
    bytes out(64);
    out.resize(enc.write_row(7, 100, out.data(), out.size()));
    EXPECT_EQ(out, expected);
}

// A zero side is refused. 20 x 20 makes 400 packets and is refused too, while 1 x 255 passes with
// a far longer side, so it is not the depth alone that decides.
TEST(St2022_1, RefusesShapes)
{
    EXPECT_FALSE(st2022_1_encoder({0, 4, true, true, 96, 1500}).valid());
    EXPECT_FALSE(st2022_1_encoder({4, 0, true, true, 96, 1500}).valid());
    EXPECT_FALSE(st2022_1_encoder({20, 20, true, true, 96, 1500}).valid());
    EXPECT_TRUE(st2022_1_encoder({1, 255, true, true, 96, 1500}).valid());
}

// The decoder reports into counters and rebuilt, so both are declared before it and exist when it
// is constructed. Its callback captures this, so a link has to stay where it was built.
struct link {
    fec_counters counters;
    std::map<uint16_t, bytes> rebuilt;
    st2022_1_decoder dec;
    explicit link(size_t mtu = 1500)
        : dec(mtu, counters, [this](const uint8_t *p, size_t n) { rebuilt[read_u16_be(p + 2)] = bytes(p, p + n); })
    {
    }
};

// Sends media and FEC the way the encoder hands them out: each row FEC after its row, the column FEC
// after the matrix. tamper may change each FEC packet before it is fed.
void send(const st2022_1_config &cfg, const std::vector<bytes> &media, const std::set<size_t> &lost, link &l,
          const std::function<void(bytes &)> &tamper = nullptr)
{
    // The encoder sees every packet, lost ones included, since the sender does not know of the
    // loss; only the decoder misses them. Row and column FEC draw their sequence numbers from one
    // counter.
    st2022_1_encoder enc(cfg);
    uint16_t fec_seq = 0;
    auto feed = [&](bytes fec) {
        if (tamper)
            tamper(fec);
        l.dec.add_fec(fec.data(), fec.size());
    };
    for (size_t i = 0; i < media.size(); ++i) {
        if (!lost.count(i))
            l.dec.add_media(media[i].data(), media[i].size());
        const auto r = enc.add_media(media[i].data(), media[i].size());
        bytes fec(1600);
        if (r.row) {
            fec.resize(enc.write_row(fec_seq++, 0, fec.data(), fec.size()));
            feed(fec);
        }
        for (size_t c = 0; r.columns && c < cfg.columns; ++c) {
            // The previous write shrank the buffer to its packet's size, so it has to grow again
            // before the next column is written.
            fec.resize(1600);
            fec.resize(enc.write_column(c, fec_seq++, 0, fec.data(), fec.size()));
            feed(fec);
        }
    }
}

TEST(St2022_1, RebuildsFromRowsAndColumns)
{
    // Indices run row by row, four to a row. With 0, 1 and 5 lost, row 1 gives back 5 at once, but
    // row 0 lacks two packets until column 0 rebuilds 0; then 1 is the only gap left. In the
    // square, each affected row and column lacks two packets, so nothing can start.
    const struct {
        const char *name;
        bool columns;
        bool rows;
        std::set<size_t> lost;
        std::set<size_t> rebuilt;
    } cases[] = {
        {"one loss", true, true, {5}, {5}},
        {"a whole row, by columns", true, true, {4, 5, 6, 7}, {4, 5, 6, 7}},
        {"a whole column, by rows", true, true, {1, 5, 9, 13}, {1, 5, 9, 13}},
        {"a column rebuild completes a row", true, true, {0, 1, 5}, {0, 1, 5}},
        {"a 2 x 2 square", true, true, {0, 1, 4, 5}, {}},
        {"columns only", true, false, {4, 5}, {4, 5}},
        {"rows only", false, true, {4, 5}, {}},
        {"second matrix", true, true, {16 + 6, 16 + 9}, {16 + 6, 16 + 9}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto media = fec_test::media_run(65520, 32); // the second matrix wraps
        link l;
        send({4, 4, c.columns, c.rows, 100, 1500}, media, c.lost, l);
        std::set<size_t> got;
        for (const auto &r : l.rebuilt) {
            // The cast undoes the wrap: sequence number 6 minus 65520 is 22 modulo 65536, which is
            // packet 6 of the second matrix.
            const size_t i = static_cast<uint16_t>(r.first - 65520);
            got.insert(i);
            EXPECT_EQ(r.second, media[i]) << "packet " << i;
        }
        EXPECT_EQ(got, c.rebuilt);
        // The map would hide a packet delivered twice under the same number; the counter would
        // not.
        EXPECT_EQ(l.counters.recovered.load(), c.rebuilt.size());
    }
}

TEST(St2022_1, RefusesAndCountsBadFec)
{
    // The FEC header follows the 12-byte RTP header: SNBase is at 12, length recovery at 14, the
    // N, D, type and index byte at 24, the offset at 25. Headers end at 28, so 27 bytes is one
    // short.
    const struct {
        const char *name;
        void (*tamper)(bytes &);
        std::atomic<uint64_t> fec_counters::*counter;
        size_t mtu;
    } cases[] = {
        {"shorter than the headers", [](bytes &f) { f.resize(27); }, &fec_counters::lengths_refused, 1500},
        {"N bit", [](bytes &f) { f[24] |= 0x80; }, &fec_counters::masks_refused, 1500},
        {"type other than XOR", [](bytes &f) { f[24] |= 0x08; }, &fec_counters::masks_refused, 1500},
        {"row with an offset", [](bytes &f) { f[24] |= 0x40; }, &fec_counters::masks_refused, 1500},
        {"matrix beyond the window", [](bytes &f) { f[25] = 255; }, &fec_counters::masks_refused, 1500},
        {"covers packets never sent", [](bytes &f) { write_u16_be(f.data() + 12, read_u16_be(f.data() + 12) + 300); },
         &fec_counters::masks_refused, 1500},
        {"recovered length beyond the protected bytes",
         [](bytes &f) { write_u16_be(f.data() + 14, read_u16_be(f.data() + 14) ^ 0x0400); },
         &fec_counters::lengths_refused, 1500},
        {"rebuilt packet larger than the MTU",
         [](bytes &f) { write_u16_be(f.data() + 14, read_u16_be(f.data() + 14) ^ 0x0400); },
         &fec_counters::oversize_refused, 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bytes> media;
        for (uint16_t s = 0; s < 16; ++s)
            media.push_back(fec_test::media_packet(static_cast<uint16_t>(700 + s), 50 + s));
        // Packet 5 is number 705 with 55 payload bytes. Flipping 0x0400 in the length recovery
        // makes that 1079, or 1091 with the RTP header: within an MTU of 1500 but beyond the at
        // most 63 bytes column 1 protects, and over the limit when the MTU is 400. One change thus
        // reaches two different counters.
        link l(c.mtu);
        // Column FEC only, packet 5 lost: only column 1 could rebuild it.
        send({4, 4, true, false, 100, 1500}, media, {5}, l, [&c](bytes &f) {
            // SNBase 701 marks column 1, which covers 701, 705, 709 and 713. The other three
            // columns go through unchanged and have no loss to repair.
            if (read_u16_be(f.data() + 12) == 701)
                c.tamper(f);
        });
        EXPECT_TRUE(l.rebuilt.empty());
        EXPECT_EQ((l.counters.*c.counter).load(), 1u);
    }
}

} // namespace
