// SPDX-License-Identifier: BSD-2-Clause
// IVF input of the latency benchmark: the frames of the bundled clips, malformed files, and the
// picture class of VP9 and AV1 frames.

#include "bench/program_runner.hh"
#include "util/ivf.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string DATA = BENCH_DATA_DIR;

TEST(IvfInput, BundledClipsHoldTheirFramesAndKeyFramesEverySecond)
{
    for (const char *name : {"/clip.vp9.ivf", "/clip.av1.ivf"}) {
        // The format comes from the file name, so a clip added to the list needs "vp9" in its name
        // or is taken as AV1.
        const stream_format format =
            std::string(name).find("vp9") != std::string::npos ? stream_format::vp9 : stream_format::av1;
        std::string file = bench_test::read_file(DATA + name);
        ivf_frames frames;
        ASSERT_TRUE(read_ivf_frames(file.data(), file.size(), frames)) << name;
        // Stops the test on a wrong count, before the loop relies on the frame list.
        ASSERT_EQ(frames.sizes.size(), 60u) << name;
        size_t intra = 0;
        for (size_t i = 0; i < frames.sizes.size(); ++i) {
            // Offsets count from the start of the file and point at the frame's payload.
            const auto *p = reinterpret_cast<const uint8_t *>(file.data() + frames.offsets[i]);
            picture_class c = classify_frame(format, p, frames.sizes[i]);
            // picture_class::none is a failure here: each frame of a good clip must be recognised.
            EXPECT_TRUE(c == picture_class::intra || c == picture_class::inter) << name << " frame " << i;
            intra += c == picture_class::intra ? 1 : 0;
        }
        // Two key frames in 60 frames fit one every 30. Only their number is checked, not their
        // positions.
        EXPECT_EQ(intra, 2u) << name;
    }
}

TEST(IvfInput, MalformedFilesAreRefused)
{
    // The explicit lengths keep the embedded zero bytes, at which a plain literal would end. 12 +
    // 20 gives the full 32-byte file header.
    const std::string header = std::string("DKIF\0\0\x20\0VP90", 12) + std::string(20, '\0');
    // The last row announces 16 bytes of payload (0x10, little-endian) but holds only the 5 of
    // "short".
    const std::string rows[] = {
        "",
        "DKIX" + header.substr(4),
        header,                                             // no frame
        header + std::string("\x10\0\0\0", 4) + "12345678", // frame header cut short
        header + std::string("\x10\0\0\0", 4) + std::string(8, '\0') + "short",
    };
    for (const std::string &r : rows) {
        ivf_frames frames;
        // The size printed on failure identifies the row: 0, 32, 32, 44 or 49 bytes, where the two
        // of 32 are the wrong signature and the bare header.
        EXPECT_FALSE(read_ivf_frames(r.data(), r.size(), frames)) << r.size();
    }
}

TEST(IvfInput, PictureClassOfVp9AndAv1Frames)
{
    // The `none` rows matter as much as the others: they cover input that carries no new picture
    // or can't be parsed. In "av1 size past the end" the size byte 0x05 is followed by a single
    // byte, so the classifier must notice the shortfall instead of reading on.
    struct row {
        const char *name;
        stream_format format;
        std::vector<uint8_t> payload;
        picture_class expected;
    } rows[] = {
        {"vp9 key", stream_format::vp9, {0x82, 0x49}, picture_class::intra},
        {"vp9 inter", stream_format::vp9, {0x86, 0x00}, picture_class::inter},
        {"vp9 profile 3 key", stream_format::vp9, {0xb0, 0x00}, picture_class::intra},
        {"vp9 shown existing frame", stream_format::vp9, {0x88}, picture_class::none},
        {"vp9 not a frame", stream_format::vp9, {0x42}, picture_class::none},
        {"av1 sequence header and key frame",
         stream_format::av1,
         {0x12, 0x00, 0x0a, 0x01, 0x00, 0x32, 0x01, 0x10},
         picture_class::intra},
        {"av1 inter frame", stream_format::av1, {0x12, 0x00, 0x32, 0x01, 0x30}, picture_class::inter},
        {"av1 reduced still picture", stream_format::av1, {0x0a, 0x01, 0x18, 0x32, 0x01, 0x30}, picture_class::intra},
        {"av1 size past the end", stream_format::av1, {0x12, 0x00, 0x32, 0x05, 0x30}, picture_class::none},
        {"av1 no frame", stream_format::av1, {0x12, 0x00}, picture_class::none},
    };
    for (const row &r : rows)
        EXPECT_EQ(classify_frame(r.format, r.payload.data(), r.payload.size()), r.expected) << r.name;
}

TEST(IvfInput, FormatWordsNameTheIvfFormats)
{
    // Starts from a format that neither word names, so the checks below prove that the call wrote
    // its result.
    stream_format f = stream_format::h265;
    ASSERT_TRUE(get_stream_format("vp9", f));
    EXPECT_EQ(f, stream_format::vp9);
    ASSERT_TRUE(get_stream_format("av1", f));
    EXPECT_EQ(f, stream_format::av1);
    // `f` still holds av1 from the lookup above.
    EXPECT_TRUE(is_ivf_format(f));
    EXPECT_FALSE(is_ivf_format(stream_format::h265));
}

} // namespace
