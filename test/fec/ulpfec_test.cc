// SPDX-License-Identifier: BSD-2-Clause
#include "fec/fec_masks.hh"
#include "fec/ulpfec.hh"
#include "fec_test_util.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

using namespace quorix;
using fec_test::bytes;

namespace {

struct mask_case {
    fec_mask_kind kind;
    size_t group;
    unsigned percent;
    size_t fec_index;
    uint64_t mask; // bit 47 = first packet
};

TEST(FecMasks, RuleCoversEachPacketOnce)
{
    EXPECT_EQ(fec_packet_count(10, 20), 2u);
    EXPECT_EQ(fec_packet_count(1, 20), 1u);
    EXPECT_EQ(fec_packet_count(10, 0), 0u);
    EXPECT_EQ(fec_packet_count(3, 100), 3u);
    EXPECT_EQ(fec_packet_count(48, 5), 3u);

    const mask_case cases[] = {
        {fec_mask_kind::spread, 10, 20, 0, 0xaa80ULL << 32},      // 0 2 4 6 8
        {fec_mask_kind::spread, 10, 20, 1, 0x5540ULL << 32},      // 1 3 5 7 9
        {fec_mask_kind::consecutive, 10, 20, 0, 0xf800ULL << 32}, // 0..4
        {fec_mask_kind::consecutive, 10, 20, 1, 0x07c0ULL << 32}, // 5..9
        {fec_mask_kind::consecutive, 48, 5, 2, 0xffffULL},        // 32..47, the long mask's tail
    };
    for (const auto &c : cases) {
        const size_t n = fec_packet_count(c.group, c.percent);
        EXPECT_EQ(fec_mask(c.kind, c.group, n, c.fec_index), c.mask) << c.group << " " << c.fec_index;
    }
    for (auto kind : {fec_mask_kind::spread, fec_mask_kind::consecutive}) {
        uint64_t all = 0;
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(all & fec_mask(kind, 17, 3, j), 0u);
            all |= fec_mask(kind, 17, 3, j);
        }
        EXPECT_EQ(all, ((uint64_t{1} << 17) - 1) << (48 - 17));
    }
}

// Values worked out by hand from RFC 5109 section 7: two packets, one FEC packet with a short mask.
TEST(Ulpfec, EncodesGoldenBody)
{
    const bytes a = {0x80, 0x60, 0x00, 0x0a, 0, 0, 0, 0x64, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x03};
    const bytes b = {0x80, 0xe0, 0x00, 0x0b, 0, 0, 0, 0xc8, 0x11, 0x22, 0x33, 0x44, 0x10, 0x20};
    const bytes expected = {
        0x00,                   // E 0, L 0, P X CC recovery 0
        0x80,                   // M recovery 1, PT recovery 0x60 ^ 0x60
        0x00, 0x0a,             // SN base
        0x00, 0x00, 0x00, 0xac, // TS recovery 0x64 ^ 0xc8
        0x00, 0x01,             // length recovery 3 ^ 2
        0x00, 0x03,             // protection length
        0xc0, 0x00,             // mask: SN base + 0 and + 1
        0x11, 0x22, 0x03,       // payloads XORed, the shorter one padded with zeros
    };
    ulpfec_encoder enc({50, fec_mask_kind::spread, 2, 1500});
    EXPECT_EQ(enc.add_media(a.data(), a.size()), 0u);
    ASSERT_EQ(enc.add_media(b.data(), b.size()), 1u);
    bytes out(64);
    out.resize(enc.write_fec(0, out.data(), out.size()));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(enc.write_fec(0, out.data(), expected.size() - 1), 0u);
}

// A group announced with its size gets the rule's FEC count for that size, not the configured
// group's (a frame of 4 packets at 20 % gets 1, not 4).
TEST(Ulpfec, AnnouncedGroupGetsTheCountOfItsSize)
{
    struct {
        unsigned percent;
        size_t size;
        size_t fec;
    } cases[] = {{20, 4, 1}, {20, 20, 4}, {50, 10, 5}, {20, 1, 1}};
    uint16_t seq = 0;
    for (const auto &c : cases) {
        ulpfec_encoder e({c.percent, fec_mask_kind::spread, 20, 1500});
        e.start_group(c.size);
        size_t ready = 0;
        for (size_t i = 0; i < c.size; ++i) {
            const bytes m = fec_test::media_packet(seq++, 100);
            ready = e.add_media(m.data(), m.size());
        }
        EXPECT_EQ(ready, c.fec) << c.percent << " % of " << c.size;
    }
}

struct harness {
    fec_counters counters;
    std::map<uint16_t, bytes> rebuilt;
    ulpfec_decoder dec;
    explicit harness(size_t mtu = 1500)
        : dec(mtu, counters, [this](const uint8_t *p, size_t n) { rebuilt[read_u16_be(p + 2)] = bytes(p, p + n); })
    {
    }
};

// Bodies of one group, each as sent after the group's media in the shared sequence space.
std::vector<bytes> encode_group(const ulpfec_config &cfg, const std::vector<bytes> &media)
{
    ulpfec_encoder enc(cfg);
    size_t ready = 0;
    for (const auto &m : media)
        ready = enc.add_media(m.data(), m.size());
    if (!ready)
        ready = enc.flush();
    std::vector<bytes> bodies;
    for (size_t j = 0; j < ready; ++j) {
        bytes b(cfg.mtu + 32);
        b.resize(enc.write_fec(j, b.data(), b.size()));
        bodies.push_back(b);
    }
    return bodies;
}

struct loss_case {
    const char *name;
    fec_mask_kind kind;
    size_t group;
    size_t sent; // fewer than group: the group is flushed early
    std::set<size_t> lost;
    std::set<size_t> rebuilt;
};

TEST(Ulpfec, RebuildsWhatTheMasksAllow)
{
    const auto S = fec_mask_kind::spread;
    const auto C = fec_mask_kind::consecutive;
    const loss_case cases[] = {
        {"spread burst of two", S, 10, 10, {3, 4}, {3, 4}},
        {"spread two in one FEC", S, 10, 10, {2, 4}, {}},
        {"consecutive burst of two", C, 10, 10, {3, 4}, {}},
        {"consecutive one per run", C, 10, 10, {2, 7}, {2, 7}},
        {"full header fields", S, 10, 10, {7}, {7}},
        {"long mask, last packet", S, 20, 20, {19}, {19}},
        {"flushed early", C, 10, 6, {5}, {5}},
        {"wraps the sequence space", S, 10, 10, {0}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t first = c.name[0] == 'w' ? 65530 : 1000;
        const auto media = fec_test::media_run(first, c.sent);
        const ulpfec_config cfg{20, c.kind, c.group, 1500};
        const auto bodies = encode_group(cfg, media);
        harness h;
        for (size_t i = 0; i < media.size(); ++i)
            if (!c.lost.count(i))
                h.dec.add_media(media[i].data(), media[i].size());
        for (size_t j = 0; j < bodies.size(); ++j)
            EXPECT_EQ(h.dec.add_fec(bodies[j].data(), bodies[j].size(), static_cast<uint16_t>(first + c.sent + j)),
                      RTP_OK);
        std::set<size_t> got;
        for (const auto &r : h.rebuilt) {
            const size_t i = static_cast<uint16_t>(r.first - first);
            got.insert(i);
            EXPECT_EQ(r.second, media[i]) << "packet " << i;
        }
        EXPECT_EQ(got, c.rebuilt);
        EXPECT_EQ(h.counters.recovered.load(), c.rebuilt.size());
    }
}

// A FEC packet that arrives before the media it covers still rebuilds once the rest comes in.
TEST(Ulpfec, RebuildsWhenMediaArrivesAfterFec)
{
    const auto media = fec_test::media_run(50, 4);
    const auto bodies = encode_group({25, fec_mask_kind::spread, 4, 1500}, media);
    ASSERT_EQ(bodies.size(), 1u);
    harness h;
    h.dec.add_media(media[0].data(), media[0].size());
    EXPECT_EQ(h.dec.add_fec(bodies[0].data(), bodies[0].size(), 54), RTP_OK);
    h.dec.add_media(media[3].data(), media[3].size());
    EXPECT_TRUE(h.rebuilt.empty());
    h.dec.add_media(media[2].data(), media[2].size());
    ASSERT_EQ(h.rebuilt.count(51), 1u);
    EXPECT_EQ(h.rebuilt[51], media[1]);
}

struct refusal_case {
    const char *name;
    void (*tamper)(bytes &body, uint16_t &fec_seq);
    std::atomic<uint64_t> fec_counters::*counter;
    size_t mtu;
};

TEST(Ulpfec, RefusesAndCountsBadFec)
{
    const refusal_case cases[] = {
        {"shorter than the headers", [](bytes &b, uint16_t &) { b.resize(13); }, &fec_counters::lengths_refused, 1500},
        {"E bit", [](bytes &b, uint16_t &) { b[0] |= 0x80; }, &fec_counters::lengths_refused, 1500},
        {"protection length past the end", [](bytes &b, uint16_t &) { b.resize(b.size() - 1); },
         &fec_counters::lengths_refused, 1500},
        {"recovered length beyond the protected bytes",
         [](bytes &b, uint16_t &) { write_u16_be(b.data() + 8, read_u16_be(b.data() + 8) ^ 0x0100); },
         &fec_counters::lengths_refused, 1500},
        {"mask covers packets sent after it", [](bytes &, uint16_t &seq) { seq = 1003; }, &fec_counters::masks_refused,
         1500},
        {"empty mask", [](bytes &b, uint16_t &) { b[12] = b[13] = 0; }, &fec_counters::masks_refused, 1500},
        {"rebuilt packet larger than the MTU",
         [](bytes &b, uint16_t &) { write_u16_be(b.data() + 8, read_u16_be(b.data() + 8) ^ 0x0100); },
         &fec_counters::oversize_refused, 200},
        {"recovered CSRC count past the length", [](bytes &b, uint16_t &) { b[0] ^= 0x0f; },
         &fec_counters::corrupt_rebuilds, 1500},
        {"recovered padding past the payload", [](bytes &b, uint16_t &) { b[0] ^= 0x20; },
         &fec_counters::corrupt_rebuilds, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 4 packets, the second lost; one FEC packet of 2 covering all (payloads of about 30 bytes).
        std::vector<bytes> media;
        for (uint16_t s = 1000; s < 1004; ++s)
            media.push_back(fec_test::media_packet(s, 30 + s % 4));
        media[1].back() = 0xff; // an odd last byte, read as a padding count if P is recovered
        auto bodies = encode_group({25, fec_mask_kind::spread, 4, 1500}, media);
        ASSERT_EQ(bodies.size(), 1u);
        uint16_t fec_seq = 1004;
        c.tamper(bodies[0], fec_seq);
        harness h(c.mtu);
        for (size_t i : {0, 2, 3})
            h.dec.add_media(media[i].data(), media[i].size());
        h.dec.add_fec(bodies[0].data(), bodies[0].size(), fec_seq);
        EXPECT_TRUE(h.rebuilt.empty());
        EXPECT_EQ((h.counters.*c.counter).load(), 1u);
        EXPECT_EQ(h.counters.recovered.load(), 0u);
    }
}

} // namespace

namespace {

// Masks of other senders may overlap: a packet rebuilt from the second FEC packet completes the
// first one, which was looked at before it and must be looked at again.
TEST(Ulpfec, RebuildsThroughOverlappingMasks)
{
    const auto media = fec_test::media_run(10, 3);
    const auto first = encode_group({50, fec_mask_kind::spread, 2, 1500}, {media[0], media[1]});
    const auto second = encode_group({50, fec_mask_kind::spread, 2, 1500}, {media[1], media[2]});
    harness h;
    h.dec.add_media(media[2].data(), media[2].size());
    EXPECT_EQ(h.dec.add_fec(first[0].data(), first[0].size(), 13), RTP_OK);
    EXPECT_TRUE(h.rebuilt.empty());
    EXPECT_EQ(h.dec.add_fec(second[0].data(), second[0].size(), 14), RTP_OK);
    ASSERT_EQ(h.rebuilt.size(), 2u);
    EXPECT_EQ(h.rebuilt[10], media[0]);
    EXPECT_EQ(h.rebuilt[11], media[1]);
}

} // namespace
