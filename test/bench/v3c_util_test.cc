// SPDX-License-Identifier: BSD-2-Clause
// Indexing of V3C sample streams for lagprobe's atlas mode.

#include "quorix/v3c_util.hh"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The data sits at the very end of a readable page followed by an inaccessible one, so any read past
// the last byte faults.
class guarded_buffer {
public:
    // Data is pushed against the upper end of its pages: with 4096-byte pages, 20 bytes take one
    // data page plus the guard page and start at offset 4076. The start is therefore usually not
    // page-aligned.
    explicit guarded_buffer(const bytes &data)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one for the guard. Empty data gives (0 +
        // 4095) / 4096 + 1 = 1, so the guard page is the whole mapping and even a read of the
        // first byte faults.
        pages_ = (data.size() + page_ - 1) / page_ + 1;
        base_ = static_cast<char *>(
            mmap(nullptr, pages_ * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Must come after the size is rounded up, since the guard is the last page of the mapping
        // and data_ ends exactly where it begins.
        mprotect(base_ + (pages_ - 1) * page_, page_, PROT_NONE);
        data_ = base_ + (pages_ - 1) * page_ - data.size();
        if (!data.empty())
            std::memcpy(data_, data.data(), data.size());
    }
    ~guarded_buffer() { munmap(base_, pages_ * page_); }
    char *data() { return data_; }

private:
    size_t page_;
    size_t pages_;
    char *base_;
    char *data_;
};

// Writes the low n bytes of v, most significant first: be(10, 2) gives 0x00 0x0A. Higher bits are
// dropped, so n has to be large enough for the value.
bytes be(uint64_t v, int n)
{
    bytes b;
    for (int i = n - 1; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// Joins the parts in the order given; the nested calls in the tests build a file from the inside
// out, so each size can be taken from finished content.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes filler(size_t n, uint8_t v = 0xAB)
{
    // The parentheses matter: braces would select the initializer-list constructor and give a
    // vector of the two values n and v instead of n copies of v.
    return bytes(n, v);
}

// A V3C unit header whose first byte carries the type.
bytes hdr(uint8_t type)
{
    // The type fills the top five bits, so the remaining three bits of the byte and the other
    // three bytes are zero. The cast is needed because the shift yields an int, which may not
    // narrow inside braces.
    return {static_cast<uint8_t>(type << 3), 0, 0, 0};
}

// One sized unit of a sample stream with p-byte unit sizes.
bytes unit(int p, const bytes &content)
{
    // The size is taken from the content and is therefore correct. Tests that need a wrong unit
    // size write it with be() by hand.
    return cat({be(content.size(), p), content});
}

// What one parse left behind. The map outlives the buffer it was built from, so tests may use the
// offsets and sizes in it but must not follow pointers into the file data.
struct parse_result {
    bool ok;
    std::string out;
    std::string err;
    v3c_file_map map;
};

parse_result parse(const bytes &file)
{
    // A fresh guarded copy for each parse, unmapped when the function returns, so an overread ends
    // the test program instead of passing unnoticed.
    guarded_buffer buf(file);
    parse_result r;
    // Capturing starts before the call and both streams are fetched after it, because googletest
    // allows one active capturer per stream and the next parse() starts new ones.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = mmap_v3c_file(buf.data(), file.size(), r.map);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Sums all seven lists, which lets a test show that a unit did not also land in a list it doesn't
// look at.
size_t unit_count(const v3c_file_map &m)
{
    return m.vps_units.size() + m.ad_units.size() + m.ovd_units.size() + m.gvd_units.size() + m.avd_units.size() +
           m.pvd_units.size() + m.cad_units.size();
}

// 0x20: 2-byte unit sizes. A 20-byte parameter set, then an atlas data unit with 2-byte NAL sizes and
// NAL units of 10 and 30 bytes.
bytes reference_file()
{
    // 4 header bytes and 16 of filler make the 20-byte unit. The atlas unit below is 4 + 1 + 2 +
    // 10 + 2 + 30 = 49 bytes, so the file has 1 + 2 + 20 + 2 + 49 = 74.
    bytes vps = cat({hdr(V3C_VPS), filler(16)});
    bytes ad = cat({hdr(V3C_AD), {0x20}, be(10, 2), filler(10, 0x02), be(30, 2), filler(30, 0x28)});
    return cat({{0x20}, unit(2, vps), unit(2, ad)});
}

} // namespace

TEST(V3cParse, ReferenceFileIndexesUnitsAndNals)
{
    parse_result r = parse(reference_file());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "File parsed\n");

    ASSERT_EQ(r.map.vps_units.size(), 1u);
    ASSERT_EQ(r.map.vps_units[0].nal_infos.size(), 1u);
    // A parameter set is indexed as a single entry that covers the whole unit with its header: it
    // starts after the precision byte and the 2-byte size, and has 4 + 16 bytes.
    EXPECT_EQ(r.map.vps_units[0].nal_infos[0].location, 3u);
    EXPECT_EQ(r.map.vps_units[0].nal_infos[0].size, 20u);

    ASSERT_EQ(r.map.ad_units.size(), 1u);
    const auto &ad = r.map.ad_units[0];
    EXPECT_EQ(ad.header.vuh_unit_type, V3C_AD);
    // Parsing only indexes: the read position is at zero, the unit is not ready and, as checked
    // below, no NAL entry has a buffer yet.
    EXPECT_EQ(ad.ptr, 0u);
    EXPECT_FALSE(ad.ready);
    // precision byte, size(2), VPS(20), size(2), header(4), NAL sample header(1), size(2)
    ASSERT_EQ(ad.nal_infos.size(), 2u);
    EXPECT_EQ(ad.nal_infos[0].location, 1u + 2 + 20 + 2 + 4 + 1 + 2);
    EXPECT_EQ(ad.nal_infos[0].size, 10u);
    // The first NAL starts at 32, so this one starts at 32 + 10 + 2 = 44 and ends at 74, exactly
    // the end of the file.
    EXPECT_EQ(ad.nal_infos[1].location, ad.nal_infos[0].location + 10 + 2);
    EXPECT_EQ(ad.nal_infos[1].size, 30u);
    EXPECT_EQ(ad.nal_infos[1].buf, nullptr);
    EXPECT_EQ(unit_count(r.map), 2u);
}

TEST(V3cParse, VideoUnitsUseFourByteNalSizesAfterTheHeader)
{
    // 0x40: 3-byte unit sizes.
    for (uint8_t type : {V3C_OVD, V3C_GVD, V3C_AVD, V3C_PVD}) {
        // Video units have no precision byte after the header; the first 4-byte NAL size follows
        // at once. The content is 4 + 4 + 5 + 4 + 7 = 24 bytes.
        bytes video = cat({hdr(type), be(5, 4), filler(5), be(7, 4), filler(7)});
        parse_result r = parse(cat({{0x40}, unit(3, video)}));
        // The conversion to int makes a failure print the type as a number; a uint8_t would be
        // streamed as a character.
        EXPECT_TRUE(r.ok) << int(type);
        // Picks the list that belongs to the type under test; the total of one unit checked at the
        // end of the loop body shows that the other lists stayed empty.
        const std::vector<v3c_unit_info> *units = type == V3C_OVD   ? &r.map.ovd_units
                                                  : type == V3C_GVD ? &r.map.gvd_units
                                                  : type == V3C_AVD ? &r.map.avd_units
                                                                    : &r.map.pvd_units;
        ASSERT_EQ(units->size(), 1u) << int(type);
        ASSERT_EQ((*units)[0].nal_infos.size(), 2u) << int(type);
        EXPECT_EQ((*units)[0].nal_infos[0].location, 1u + 3 + 4 + 4);
        EXPECT_EQ((*units)[0].nal_infos[0].size, 5u);
        // 12 + 5 + 4 = 21, and the 7 bytes from there end at 28, the file length of 1 + 3 + 24.
        EXPECT_EQ((*units)[0].nal_infos[1].location, 1u + 3 + 4 + 4 + 5 + 4);
        EXPECT_EQ((*units)[0].nal_infos[1].size, 7u);
        EXPECT_EQ(unit_count(r.map), 1u) << int(type);
    }
}

TEST(V3cParse, CommonAtlasDataAndDroppedTypes)
{
    // The precision byte holds the size length minus one in its top three bits: 0x40 is 010, so 2
    // + 1 = 3 bytes. Likewise 0x20 gives 2 and 0x60 gives 4.
    bytes cad = cat({hdr(V3C_CAD), {0x40}, be(3, 3), filler(3)}); // 3-byte NAL sizes
    bytes reserved = cat({hdr(7), be(2, 4), filler(2)});
    bytes ad = cat({hdr(V3C_AD), {0x60}, be(2, 4), filler(2)}); // 4-byte NAL sizes
    parse_result r = parse(cat({{0x20}, unit(2, cad), unit(2, reserved), unit(2, ad)}));
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(r.map.cad_units.size(), 1u);
    ASSERT_EQ(r.map.cad_units[0].nal_infos.size(), 1u);
    EXPECT_EQ(r.map.cad_units[0].nal_infos[0].location, 1u + 2 + 4 + 1 + 3);
    EXPECT_EQ(r.map.cad_units[0].nal_infos[0].size, 3u);
    ASSERT_EQ(r.map.ad_units.size(), 1u); // the type-7 unit between them is skipped, not fatal
    EXPECT_EQ(r.map.ad_units[0].nal_infos[0].size, 2u);
    // Three units went in and two are counted, so the type-7 unit appears in no list at all.
    EXPECT_EQ(unit_count(r.map), 2u);
}

// Each row: a file, whether the parse completes, what it prints, and how many units stay indexed.
TEST(V3cParse, RejectsBadPrecisionsAndLyingSizes)
{
    const bytes ref = reference_file();
    bytes vps_unit = unit(2, cat({hdr(V3C_VPS), filler(16)}));
    // A valid start of 23 bytes with one complete unit. Rows built on it expect one unit to be
    // kept, which shows that an error further on does not discard what was indexed before it.
    bytes good_prefix = cat({{0x20}, vps_unit});

    struct row {
        const char *name;
        bytes file;
        bool ok;
        // Compared as a whole, while stderr is only searched for a fragment, so the wording around
        // that fragment can change without breaking a row.
        const char *stdout_text;
        const char *stderr_part; // "" when nothing is expected on stderr
        size_t units_kept;
    } rows[] = {
        {"one byte is an empty stream", {0x20}, true, "File parsed\n", "", 0},
        {"1-byte unit sizes", cat({{0x00}, be(4, 1), hdr(V3C_VPS)}), false, "Error (v3c_util) \n", "", 0},
        {"4-byte unit sizes", cat({{0x60}, be(4, 4), hdr(V3C_VPS)}), false, "Error (v3c_util) \n", "", 0},
        {"8-byte unit sizes", cat({{0xE0}, be(4, 8), hdr(V3C_VPS)}), false, "Error (v3c_util) \n", "", 0},
        {"file ends inside a unit size", cat({good_prefix, {0x00}}), false, "", "unit size field", 1},
        {"unit size past the end of the file", cat({good_prefix, be(50, 2), hdr(V3C_VPS)}), false, "",
         "left in the file", 1},
        {"reference file cut by one byte", bytes(ref.begin(), ref.end() - 1), false, "", "left in the file", 1},
        {"unit shorter than its header", cat({good_prefix, be(2, 2), {0x00, 0x00}}), false, "",
         "shorter than its 4-byte header", 1},
        {"atlas unit without NAL sample header", cat({good_prefix, unit(2, hdr(V3C_AD))}), false, "",
         "no NAL sample stream header", 1},
        {"NAL size past its unit", cat({good_prefix, unit(2, cat({hdr(V3C_AD), {0x20}, be(9, 2), filler(8)}))}), false,
         "", "left in its V3C unit", 1},
        {"NAL size field cut by the unit end",
         cat({good_prefix, unit(2, cat({hdr(V3C_AD), {0x40}, be(1, 3), filler(1), {0x00, 0x00}}))}), false, "",
         "runs past its V3C unit", 1},
        {"video NAL size past its unit", cat({good_prefix, unit(2, cat({hdr(V3C_GVD), be(100, 4), filler(10)}))}),
         false, "", "left in its V3C unit", 1},
        {"video NAL size that would wrap",
         cat({good_prefix, unit(2, cat({hdr(V3C_OVD), be(0xFFFFFFFF, 4), filler(10)}))}), false, "",
         "left in its V3C unit", 1},
        {"1-byte NAL sizes", cat({good_prefix, unit(2, cat({hdr(V3C_AD), {0x00}, be(1, 1), filler(1)}))}), false,
         "  -- Error, invalid NAL size \n", "", 1},
        {"5-byte NAL sizes", cat({good_prefix, unit(2, cat({hdr(V3C_CAD), {0x80}, be(1, 5), filler(1)}))}), false,
         "  -- Error, invalid NAL size \n", "", 1},
    };
    // A parser that trusted a lying size would read into the guard page, so these rows test for
    // overreads as well as for the result and the messages.
    for (auto &r : rows) {
        parse_result res = parse(r.file);
        EXPECT_EQ(res.ok, r.ok) << r.name;
        EXPECT_EQ(res.out, r.stdout_text) << r.name;
        if (*r.stderr_part)
            EXPECT_NE(res.err.find(r.stderr_part), std::string::npos) << r.name << ": " << res.err;
        else
            EXPECT_EQ(res.err, "") << r.name;
        // The unit in which the error was found must not be counted: the reference file cut by one
        // byte keeps its parameter set but not the atlas unit, which claims 49 bytes with 48 left.
        EXPECT_EQ(unit_count(res.map), r.units_kept) << r.name;
        // Whatever stays indexed must lie inside the file, after a failed parse too, because a
        // caller may still walk the map.
        for (const auto *units : {&res.map.vps_units, &res.map.ad_units, &res.map.ovd_units, &res.map.gvd_units,
                                  &res.map.avd_units, &res.map.pvd_units, &res.map.cad_units})
            for (const auto &u : *units)
                for (const auto &n : u.nal_infos)
                    EXPECT_LE(n.location + n.size, r.file.size()) << r.name;
    }
}

TEST(V3cHeader, DecodesTheFieldsOfEachType)
{
    // Bits: type(5) vps_id(4) atlas_id(6) then per type. Chosen so every field has a distinct value.
    //   vps_id 0b1010 = 10, atlas_id 0b110011 = 51
    //   byte0 = type<<3 | 0b101, byte1 = 0b0 110011 x (x = next field's top bit)
    struct row {
        const char *name;
        bytes header;
        v3c_unit_header expected;
    };
    // Sets only the type and leaves the other fields at the defaults of v3c_unit_header, so a row
    // has to fill in just the fields its type carries.
    auto make = [](uint8_t type) {
        v3c_unit_header h;
        h.vuh_unit_type = type;
        return h;
    };

    std::vector<row> rows;
    {
        auto h = make(V3C_AD);
        h.ad.vuh_v3c_parameter_set_id = 10;
        h.ad.vuh_atlas_id = 51;
        // 0x0D is 00001 101 and 0x66 is 0 110011 0, which gives type 1, set 10 and atlas 51. The
        // trailing 0xFF bytes are outside the fields of this type and must not influence the
        // result.
        rows.push_back({"atlas data", {0x0D, 0x66, 0xFF, 0xFF}, h});
    }
    {
        auto h = make(V3C_OVD);
        h.ovd.vuh_v3c_parameter_set_id = 10;
        h.ovd.vuh_atlas_id = 51;
        rows.push_back({"occupancy", {0x15, 0x66, 0xFF, 0xFF}, h});
    }
    {
        // map index 0b1011 = 11 (byte1 bit0 = 1, byte2 bits 7-5 = 011), auxiliary flag byte2 bit 4 = 1
        auto h = make(V3C_GVD);
        h.gvd.vuh_v3c_parameter_set_id = 10;
        h.gvd.vuh_atlas_id = 51;
        h.gvd.vuh_map_index = 11;
        h.gvd.vuh_auxiliary_video_flag = true;
        rows.push_back({"geometry", {0x1D, 0x67, 0x70, 0x00}, h});
    }
    {
        // attribute index 0b1100101 = 101 (byte1 bit0 = 1, byte2 bits 7-2 = 100101),
        // partition index 0b10110 = 22 (byte2 bits 1-0 = 10, byte3 bits 7-5 = 110),
        // map index 0b0111 = 7 (byte3 bits 4-1), auxiliary flag byte3 bit 0 = 1
        auto h = make(V3C_AVD);
        h.avd.vuh_v3c_parameter_set_id = 10;
        h.avd.vuh_atlas_id = 51;
        h.avd.vuh_attribute_index = 101;
        h.avd.vuh_attribute_partition_index = 22;
        h.avd.vuh_map_index = 7;
        h.avd.vuh_auxiliary_video_flag = true;
        rows.push_back({"attribute", {0x25, 0x67, 0x96, 0xCF}, h});
    }
    {
        auto h = make(V3C_PVD);
        h.pvd.vuh_v3c_parameter_set_id = 10;
        h.pvd.vuh_atlas_id = 51;
        rows.push_back({"packed", {0x2D, 0x66, 0xFF, 0xFF}, h});
    }
    {
        auto h = make(V3C_CAD);
        h.cad.vuh_v3c_parameter_set_id = 10;
        // Only the parameter set id is expected: the atlas id bits of 0x7F are all ones here and
        // must be ignored for this type.
        rows.push_back({"common atlas", {0x35, 0x7F, 0xFF, 0xFF}, h});
    }
    rows.push_back({"parameter set keeps only the type", {0x07, 0xFF, 0xFF, 0xFF}, make(V3C_VPS)});
    rows.push_back({"type 31 keeps only the type", {0xFF, 0xFF, 0xFF, 0xFF}, make(31)});

    for (auto &r : rows) {
        // If the offset were ignored, the first byte read would be 0xEE, whose top five bits give
        // type 29, a type no row expects.
        bytes buf = cat({{0xEE, 0xEE}, r.header}); // decoded at an offset
        v3c_unit_header got;
        parse_v3c_header(got, reinterpret_cast<char *>(buf.data()), 2);
        EXPECT_EQ(got.vuh_unit_type, r.expected.vuh_unit_type) << r.name;
        EXPECT_EQ(got.avd.vuh_v3c_parameter_set_id, r.expected.avd.vuh_v3c_parameter_set_id) << r.name;
        EXPECT_EQ(got.avd.vuh_atlas_id, r.expected.avd.vuh_atlas_id) << r.name;
        EXPECT_EQ(got.avd.vuh_attribute_index, r.expected.avd.vuh_attribute_index) << r.name;
        EXPECT_EQ(got.avd.vuh_attribute_partition_index, r.expected.avd.vuh_attribute_partition_index) << r.name;
        EXPECT_EQ(got.avd.vuh_map_index, r.expected.avd.vuh_map_index) << r.name;
        EXPECT_EQ(got.avd.vuh_auxiliary_video_flag, r.expected.avd.vuh_auxiliary_video_flag) << r.name;
    }
}

TEST(V3cParse, BundledSampleStream)
{
    std::string path = std::string(BENCH_DATA_DIR) + "/sample.v3c";
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    bytes file;
    // An int, not a byte, so that EOF stays distinct from a data byte of 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF)
        file.push_back(static_cast<uint8_t>(c));
    fclose(f);

    parse_result r = parse(file);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.map.vps_units.size(), 1u);
    EXPECT_EQ(r.map.cad_units.size(), 1u);
    EXPECT_EQ(r.map.ad_units.size(), 30u);
    EXPECT_EQ(r.map.ovd_units.size(), 30u);
    EXPECT_EQ(r.map.gvd_units.size(), 30u);
    EXPECT_EQ(r.map.avd_units.size(), 30u);
}
