// SPDX-License-Identifier: BSD-2-Clause
// RTP header extensions: registrations refused by form, the block written byte-exact in both forms,
// read back into the built-ins' values and the application's elements, malformed blocks dropped and
// counted, the send-time stamp, and the extmap lines.

#include "rtp_extensions.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::hdrext;

namespace {

typedef std::vector<uint8_t> bytes;

// NTP's 32.32 fixed point puts the seconds in the high word, and 0x80000000 in the low word is one
// half. In 6.18 fixed point the same time is 1.5 * 2^18 = 393216 = 0x060000, which is this value
// shifted right by 14.
constexpr uint64_t NTP_1_5_S = 0x0000000180000000ull; // 1.5 s: abs-send-time 0x060000

// transport-wide number on ID 3, abs-send-time on 2, ntp-64 on 1: the one-byte form.
ext_registry builtins()
{
    // The order of these calls matters: written elements and extmap lines come out in registration
    // order, here 3, 2, 1. Reordering them breaks the golden blocks and the extmap test.
    ext_registry r;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_EQ(r.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    EXPECT_EQ(r.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME), RTP_OK);
    EXPECT_EQ(r.add_builtin(1, ext_form::one_byte, URI_NTP_64), RTP_OK);
    return r;
}

// Sizes the block first, then writes it into exactly that much room, so every call also checks
// that block_size() and write() agree. An empty result means that no block is needed.
bytes written(const ext_registry &r, const ext_packet_values &v, ext_stamp_offsets *offsets = nullptr)
{
    ext_writer w(r);
    // Starts at a value no caller expects, so a block_size() that leaves it untouched is noticed
    // even where the right answer is 0.
    size_t size = 99;
    EXPECT_EQ(w.block_size(v, &size), RTP_OK);
    bytes out(size + 4, 0xee); // room behind it shows nothing is written past the block
    size_t n = 0;
    // The capacity given is size, not out.size(), so the writer is not told about the four spare
    // bytes.
    EXPECT_EQ(w.write(v, out.data(), size, &n, offsets), RTP_OK);
    EXPECT_EQ(n, size);
    EXPECT_EQ(out[size], 0xee);
    // Cuts the spare bytes off so that the result compares directly with the golden arrays.
    out.resize(n);
    return out;
}

// Reads a whole block, its 4-byte header included. A caller that wants the malformed-block counter
// to carry on over several reads passes its own reader; then r serves only to build the local one,
// which stays idle.
rtp_error_t parse(const ext_registry &r, const bytes &block, ext_received &out, ext_reader *reader = nullptr)
{
    ext_reader own(r);
    // Keeps the messages about refused blocks out of the test output. gtest allows one stderr
    // capture at a time, so a caller must not have one open when it gets here.
    testing::internal::CaptureStderr();
    rtp_error_t ret = (reader ? *reader : own).read(block.data(), block.size(), out);
    testing::internal::GetCapturedStderr();
    return ret;
}

} // namespace

// One-byte form, RFC 8285 section 4.2.
const bytes kOneByte = {
    0xBE, 0xDE, 0x00, 0x02, // one-byte profile, 2 words
    0x31, 0x12, 0x34,       // ID 3, L=1 (2 bytes): transport-wide number 0x1234
    0x22, 0x06, 0x00, 0x00, // ID 2, L=2 (3 bytes): abs-send-time 1.5 s = 0x060000 (6.18)
    0x00,                   // padding to 32 bits
};

// The first packet of a frame also carries the sampling time (RFC 6051 ntp-64).
const bytes kOneByteFirst = {
    0xBE, 0xDE, 0x00, 0x04,                         // one-byte profile, 4 words
    0x31, 0x12, 0x34,                               // ID 3, 2 bytes: transport-wide number
    0x22, 0x06, 0x00, 0x00,                         // ID 2, 3 bytes: abs-send-time
    0x17, 0xE1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, // ID 1, L=7 (8 bytes): NTP seconds .
    0xEF,                                           //   fraction, 0xE1234567.89ABCDEF; no padding
};

// Two-byte form, RFC 8285 section 4.3: ID 20 does not fit in four bits.
const bytes kTwoByte = {
    0x10, 0x05, 0x00, 0x02, // 0x100 + appbits 5, 2 words
    0x03, 0x02, 0x12, 0x34, // ID 3, 2 bytes: transport-wide number 0x1234
    0x14, 0x02, 0xAA, 0xBB, // ID 20, 2 bytes: the application's
};

// An empty element only the two-byte form can carry.
const bytes kTwoByteEmpty = {
    0x10, 0x00, 0x00, 0x01, // 0x100 + appbits 0, 1 word
    0x04, 0x00,             // ID 4, 0 bytes
    0x00, 0x00,             // padding
};

TEST(RtpExtensions, RegistryRefusesWhatTheFormCannotCarry)
{
    // One registration attempt and its outcome. added is how many entries the attempt should leave
    // behind; refused rows and the appbits rows rely on its default of 0.
    struct row {
        const char *name;
        std::function<rtp_error_t(ext_registry &)> add;
        rtp_error_t expected;
        size_t added = 0;
    };
    // Makes the callback for an application element. The inner lambda captures by copy because id,
    // form and len are gone once the outer one has returned.
    const auto app = [](unsigned id, ext_form form, size_t len) {
        return [=](ext_registry &r) { return r.add_app(id, form, "urn:x:app", len, ext_kind::app_per_packet); };
    };
    // The rows sit on both sides of each limit. The one-byte form has four bits for the ID, with 0
    // and 15 reserved, and four for the length minus one: IDs 1 to 14 and 1 to 16 bytes. The
    // two-byte form has a full byte for each: IDs 1 to 255 and 0 to 255 bytes. The appbits are
    // four bits, so 15 is the largest value.
    const row rows[] = {
        {"one-byte ID 14, 16 bytes", app(14, ext_form::one_byte, 16), RTP_OK, 1},
        {"one-byte ID 0", app(0, ext_form::one_byte, 1), RTP_INVALID_VALUE},
        {"one-byte ID 15", app(15, ext_form::one_byte, 1), RTP_INVALID_VALUE},
        {"one-byte 0 bytes", app(1, ext_form::one_byte, 0), RTP_INVALID_VALUE},
        {"one-byte 17 bytes", app(1, ext_form::one_byte, 17), RTP_INVALID_VALUE},
        {"two-byte ID 255, 0 bytes", app(255, ext_form::two_byte, 0), RTP_OK, 1},
        {"two-byte ID 15, 255 bytes", app(15, ext_form::two_byte, 255), RTP_OK, 1},
        {"two-byte ID 0", app(0, ext_form::two_byte, 1), RTP_INVALID_VALUE},
        {"two-byte ID 256", app(256, ext_form::two_byte, 1), RTP_INVALID_VALUE},
        {"two-byte 256 bytes", app(1, ext_form::two_byte, 256), RTP_INVALID_VALUE},
        {"duplicate ID", app(3, ext_form::one_byte, 1), RTP_INVALID_VALUE},
        {"duplicate URI", [](ext_registry &r) { return r.add_builtin(9, ext_form::one_byte, URI_ABS_SEND_TIME); },
         RTP_INVALID_VALUE},
        {"unknown built-in", [](ext_registry &r) { return r.add_builtin(9, ext_form::one_byte, "urn:x:mine"); },
         RTP_INVALID_VALUE},
        {"built-in ID out of range", [](ext_registry &r) { return r.add_builtin(15, ext_form::one_byte, URI_NTP_64); },
         RTP_INVALID_VALUE},
        {"application as a built-in kind",
         [](ext_registry &r) { return r.add_app(9, ext_form::one_byte, "urn:x:a", 2, ext_kind::ntp_64); },
         RTP_INVALID_VALUE},
        {"no URI", [](ext_registry &r) { return r.add_app(9, ext_form::one_byte, "", 2, ext_kind::app_per_frame); },
         RTP_INVALID_VALUE},
        {"appbits 15", [](ext_registry &r) { return r.set_appbits(15); }, RTP_OK},
        {"appbits 16", [](ext_registry &r) { return r.set_appbits(16); }, RTP_INVALID_VALUE},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh registry for each row, so that an entry accepted in one row cannot cause a
        // duplicate in a later one.
        ext_registry reg;
        // These two entries are what the duplicate rows collide with: ID 3 is taken here, and the
        // abs-send-time URI on the next line.
        ASSERT_EQ(reg.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
        ASSERT_EQ(reg.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME), RTP_OK);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.add(reg), r.expected);
        testing::internal::GetCapturedStderr();
        // A refused registration must leave the registry as it was, with the two entries from
        // above. Setting the appbits succeeds without adding an entry.
        EXPECT_EQ(reg.entries().size(), 2 + r.added);
    }
}

// One set of values is changed step by step and written against several registries, so each
// expectation depends on the assignments above it. Keep the order when adding a case.
TEST(RtpExtensions, WriterProducesTheGoldenBytes)
{
    ext_packet_values v;
    v.first_in_frame = false;
    v.transport_seq = 0x1234;
    v.send_time_ntp = NTP_1_5_S;
    // Set although this packet is not the first of its frame: the block must still lack ntp-64,
    // which shows that first_in_frame decides and not just the presence of a value.
    v.sampling_ntp = 0xE123456789ABCDEFull;
    EXPECT_EQ(written(builtins(), v), kOneByte);
    v.first_in_frame = true;
    EXPECT_EQ(written(builtins(), v), kOneByteFirst);
    v.sampling_ntp = 0; // none pushed with the frame: no ntp-64
    EXPECT_EQ(written(builtins(), v), kOneByte);

    ext_registry two;
    ASSERT_EQ(two.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    // The form belongs to the whole block. Once this element is present, the transport-wide
    // number, though registered as one-byte, is written with a two-byte element header too.
    ASSERT_EQ(two.add_app(20, ext_form::two_byte, "urn:x:twenty", 2, ext_kind::app_per_packet), RTP_OK);
    // The appbits land in the low four bits of the two-byte profile: 0x1000 + 5 gives the 0x1005
    // at the start of kTwoByte.
    ASSERT_EQ(two.set_appbits(5), RTP_OK);
    const uint8_t app_bytes[] = {0xAA, 0xBB};
    const ext_app_bytes app = {20, app_bytes, 2};
    // v holds a bare pointer, so app and app_bytes have to live until the last write that uses
    // them.
    v.app = &app;
    v.app_count = 1;
    EXPECT_EQ(written(two, v), kTwoByte);
    // The same registry without the application's bytes: everything fits the one-byte form again.
    v.app_count = 0;
    // Three element bytes and one of padding fill the single word. The appbits leave no trace
    // here, as the one-byte profile is the fixed value 0xBEDE.
    EXPECT_EQ(written(two, v), bytes({0xBE, 0xDE, 0x00, 0x01, 0x31, 0x12, 0x34, 0x00}));

    ext_registry empty_element;
    ASSERT_EQ(empty_element.add_app(4, ext_form::two_byte, "urn:x:flag", 0, ext_kind::app_per_frame), RTP_OK);
    // With a length of 0 the data pointer may be null.
    const ext_app_bytes flag = {4, nullptr, 0};
    v.app = &flag;
    v.app_count = 1;
    EXPECT_EQ(written(empty_element, v), kTwoByteEmpty);
    v.first_in_frame = false; // a per-frame element goes on the first packet only
    // With no element left to write the result is no block at all, not a 4-byte header announcing
    // zero words.
    EXPECT_EQ(written(empty_element, v), bytes());
    // Values and application bytes whose IDs are not registered are passed over without an error:
    // v still holds a transport-wide number, a send time and the flag element.
    EXPECT_EQ(written(ext_registry(), v), bytes());
}

TEST(RtpExtensions, WriterRefusesWrongApplicationBytesAndSmallBuffers)
{
    // given is how many bytes the application hands over against the 4 registered, and capacity is
    // the room offered to write(). A size of 0 marks the rows where block_size() itself must
    // refuse.
    struct row {
        const char *name;
        unsigned id; // above 14: the two-byte form
        size_t given;
        size_t capacity;
        rtp_error_t expected;
        size_t size; // block_size's figure
    };
    // The one-byte block takes 4 header bytes, 1 for the element header and 4 of data, 9 in all,
    // padded to 12. The two-byte one takes 4 + 2 + 4 = 10, also padded to 12. A capacity of 11
    // therefore holds the elements but not the padding, while 6 and 7 end inside the element.
    const row rows[] = {
        {"one-byte, exact room", 5, 4, 12, RTP_OK, 12},
        {"one-byte, more bytes than registered", 5, 5, 16, RTP_INVALID_VALUE, 0},
        {"one-byte, fewer bytes than registered", 5, 3, 16, RTP_INVALID_VALUE, 0},
        {"one-byte, no room for the padding", 5, 4, 11, RTP_INVALID_VALUE, 12},
        {"one-byte, no room for the element", 5, 4, 6, RTP_INVALID_VALUE, 12},
        {"two-byte, exact room", 20, 4, 12, RTP_OK, 12},
        {"two-byte, no room for the padding", 20, 4, 11, RTP_INVALID_VALUE, 12},
        {"two-byte, no room for the element", 20, 4, 7, RTP_INVALID_VALUE, 12},
    };
    // Five bytes, so that the row giving one byte more than registered still points at real data.
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ext_registry reg;
        ASSERT_EQ(reg.add_app(r.id, r.id > 14 ? ext_form::two_byte : ext_form::one_byte, "urn:x:four", 4,
                              ext_kind::app_per_packet),
                  RTP_OK);
        const ext_app_bytes app = {static_cast<uint8_t>(r.id), data, r.given};
        ext_packet_values v;
        v.app = &app;
        v.app_count = 1;
        ext_writer w(reg);
        // The four bytes behind the capacity are the guard that the last check of the loop looks
        // at.
        bytes out(r.capacity + 4, 0xee);
        size_t size = 99;
        size_t written = 99;
        testing::internal::CaptureStderr();
        // block_size() knows nothing of the capacity, so it succeeds in the rows that fail only
        // for lack of room; those are the refused rows with a nonzero size. It fails just where
        // the number of bytes given is wrong.
        EXPECT_EQ(w.block_size(v, &size), r.expected == RTP_OK || r.size ? RTP_OK : RTP_INVALID_VALUE);
        EXPECT_EQ(w.write(v, out.data(), r.capacity, &written), r.expected);
        testing::internal::GetCapturedStderr();
        // Both outputs started at 99, so the zeros expected on refusal must have been stored by
        // the calls: block_size() clears size and write() clears written.
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(written, r.expected == RTP_OK ? r.size : 0u);
        EXPECT_EQ(out[r.capacity], 0xee); // nothing past the buffer
    }
}

TEST(RtpExtensions, ReaderGivesTheGoldenFields)
{
    // Used for both reads below on purpose: the second block carries less than the first, so a
    // field that read() failed to reset would show.
    ext_received got;
    ASSERT_EQ(parse(builtins(), kOneByteFirst, got), RTP_OK);
    EXPECT_TRUE(got.has_transport_seq);
    EXPECT_EQ(got.transport_seq, 0x1234);
    EXPECT_TRUE(got.has_abs_send_time);
    EXPECT_EQ(got.abs_send_time, 0x060000u);
    EXPECT_TRUE(got.has_ntp_64);
    EXPECT_EQ(got.ntp_64, 0xE123456789ABCDEFull);
    // Offsets count from the start of the block and point at the element's data, not its header: 4
    // for the block header plus 1 for the element header gives 5. The next element starts at 7, so
    // its data is at 8.
    EXPECT_EQ(got.offsets.transport_seq, 5u);
    EXPECT_EQ(got.offsets.abs_send_time, 8u);
    EXPECT_TRUE(got.app.empty());

    ext_registry two;
    ASSERT_EQ(two.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    ASSERT_EQ(two.add_app(20, ext_form::two_byte, "urn:x:twenty", 2, ext_kind::app_per_packet), RTP_OK);
    // As rtp_frame carries it: the profile and the data behind the block header.
    bytes data(kTwoByte.begin() + 4, kTwoByte.end());
    frame::ext_header ext;
    // The appbits, 5 here, must not keep the reader from recognising the two-byte profile.
    ext.type = 0x1005;
    // The length is in bytes, 8 here, not in words as in the block header on the wire.
    ext.len = static_cast<uint16_t>(data.size());
    ext.data = data.data();
    ext_reader reader(two);
    ASSERT_EQ(reader.read(ext, got), RTP_OK);
    EXPECT_EQ(got.transport_seq, 0x1234);
    // The first read had set this flag, so read() has to clear earlier results.
    EXPECT_FALSE(got.has_abs_send_time);
    ASSERT_EQ(got.app.size(), 1u);
    EXPECT_EQ(got.app[0].id, 20);
    EXPECT_EQ(bytes(got.app[0].data, got.app[0].data + got.app[0].len), bytes({0xAA, 0xBB}));
    // 4 + 2 for the two-byte element header. The block header counts although ext.data starts
    // behind it, so offsets from either overload of read() apply to the block as written.
    EXPECT_EQ(got.offsets.transport_seq, 6u);
}

// Each row is read against builtins() plus an application element on ID 4 (one-byte) and ID 20.
TEST(RtpExtensions, ReaderDropsMalformedBlocksAndFollowsThePaddingRules)
{
    // transport_seq folds the has flag and the value into one number, with -1 standing for a
    // number that was not found.
    struct row {
        const char *name;
        bytes block;
        rtp_error_t expected;
        int transport_seq; // -1: none
        size_t app_elements;
    };
    // An accepted block keeps what was read before the point where it ends: behind ID 15, or ID 0
    // with a length, the bytes 0x40 0x77 would be a valid element on ID 4 but are not reported. A
    // malformed block yields nothing, not even elements that were whole: in the one-byte overrun
    // row, 0x44 claims 5 bytes with 4 left, and the number 0x1234 before it is dropped too.
    const row rows[] = {
        {"padding between and after elements",
         {0xBE, 0xDE, 0x00, 0x02, 0x00, 0x00, 0x31, 0x12, 0x34, 0x00, 0x40, 0x77},
         RTP_OK,
         0x1234,
         1},
        {"ID 15 ends the block, its length ignored",
         {0xBE, 0xDE, 0x00, 0x02, 0x31, 0x12, 0x34, 0xFF, 0x40, 0x77, 0x00, 0x00},
         RTP_OK,
         0x1234,
         0},
        {"ID 0 with a length is no padding: the block ends there",
         {0xBE, 0xDE, 0x00, 0x02, 0x31, 0x12, 0x34, 0x05, 0x40, 0x77, 0x00, 0x00},
         RTP_OK,
         0x1234,
         0},
        {"two-byte: padding, ID 15 is an ordinary ID, empty element",
         {0x10, 0x00, 0x00, 0x03, 0x00, 0x0F, 0x01, 0x09, 0x03, 0x02, 0x12, 0x34, 0x14, 0x00, 0x00, 0x00},
         RTP_OK,
         0x1234,
         1},
        {"unregistered IDs are ignored", {0xBE, 0xDE, 0x00, 0x01, 0x91, 0x12, 0x34, 0x00}, RTP_OK, -1, 0},
        {"built-in of the wrong length is ignored", {0xBE, 0xDE, 0x00, 0x01, 0x32, 0x12, 0x34, 0x56}, RTP_OK, -1, 0},
        {"another profile carries no elements", {0x12, 0x34, 0x00, 0x01, 0x31, 0x12, 0x34, 0x00}, RTP_OK, -1, 0},
        {"empty block", {0xBE, 0xDE, 0x00, 0x00}, RTP_OK, -1, 0},
        {"one-byte length runs past the block",
         {0xBE, 0xDE, 0x00, 0x02, 0x31, 0x12, 0x34, 0x44, 0x01, 0x02, 0x03, 0x04},
         RTP_INVALID_VALUE,
         -1,
         0},
        {"two-byte length runs past the block",
         {0x10, 0x00, 0x00, 0x01, 0x03, 0x03, 0x12, 0x34},
         RTP_INVALID_VALUE,
         -1,
         0},
        {"two-byte ID without its length byte",
         {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03},
         RTP_INVALID_VALUE,
         -1,
         0},
        {"block longer than the packet", {0xBE, 0xDE, 0x00, 0x02, 0x31, 0x12, 0x34, 0x00}, RTP_INVALID_VALUE, -1, 0},
        {"truncated block header", {0xBE, 0xDE, 0x00}, RTP_INVALID_VALUE, -1, 0},
    };
    ext_registry reg = builtins();
    ASSERT_EQ(reg.add_app(4, ext_form::one_byte, "urn:x:four", 1, ext_kind::app_per_packet), RTP_OK);
    // Registered with 0 bytes, to match the empty element in the two-byte row.
    ASSERT_EQ(reg.add_app(20, ext_form::two_byte, "urn:x:twenty", 0, ext_kind::app_per_packet), RTP_OK);
    // One reader serves all rows and its counter keeps growing, so the loop compares the count
    // before and after each block instead of the total.
    ext_reader reader(reg);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ext_received got;
        const uint64_t before = reader.malformed_blocks();
        EXPECT_EQ(parse(reg, r.block, got, &reader), r.expected);
        // Counts only refused blocks. Unknown IDs, wrong built-in lengths and foreign profiles are
        // skipped without being counted.
        EXPECT_EQ(reader.malformed_blocks() - before, r.expected == RTP_OK ? 0u : 1u);
        EXPECT_EQ(got.has_transport_seq ? static_cast<int>(got.transport_seq) : -1, r.transport_seq);
        EXPECT_EQ(got.app.size(), r.app_elements);
    }

    // rtp_frame's copy of a block whose length is no whole number of words.
    const uint8_t data[3] = {0x31, 0x12, 0x34};
    frame::ext_header ext;
    ext.type = ONE_BYTE_PROFILE;
    // Three bytes would hold a complete element, 0x31 with its two data bytes, yet the block is
    // refused because extension data comes in 32-bit words.
    ext.len = 3;
    // The cast is there because the data pointer of ext_header is not const.
    ext.data = const_cast<uint8_t *>(data);
    ext_received got;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.read(ext, got), RTP_INVALID_VALUE);
    testing::internal::GetCapturedStderr();
}

TEST(RtpExtensions, StampRewritesOnlyTheSendTimeFields)
{
    ext_packet_values v;
    v.transport_seq = 1;
    v.send_time_ntp = 7;
    v.sampling_ntp = 0xE123456789ABCDEFull;
    ext_stamp_offsets offsets;
    bytes block = written(builtins(), v, &offsets);
    EXPECT_EQ(offsets.transport_seq, 5u);
    EXPECT_EQ(offsets.abs_send_time, 8u);
    stamp(block.data(), offsets, 0x1234, NTP_1_5_S);
    // Comparing the whole block also proves that the element headers, the padding and ntp-64 were
    // left alone.
    EXPECT_EQ(block, kOneByteFirst);

    // A retransmission finds the offsets by reading its stored block.
    ext_received got;
    ASSERT_EQ(parse(builtins(), block, got), RTP_OK);
    // Values different from the first stamp, so that bytes left over from it cannot pass.
    stamp(block.data(), got.offsets, 0xBEEF, 0);
    ASSERT_EQ(parse(builtins(), block, got), RTP_OK);
    EXPECT_EQ(got.transport_seq, 0xBEEF);
    EXPECT_EQ(got.abs_send_time, 0u);
    EXPECT_EQ(got.ntp_64, 0xE123456789ABCDEFull);
}

TEST(RtpExtensions, WrittenBlocksReadBackAcrossRandomValues)
{
    // A fixed seed makes each run draw the same values, so a failure can be repeated.
    std::mt19937 rng(8285);
    ext_registry reg = builtins();
    ASSERT_EQ(reg.add_app(7, ext_form::one_byte, "urn:x:frame", 5, ext_kind::app_per_frame), RTP_OK);
    // ID 200 does not fit in four bits, so the presence of this element is what switches a block
    // to the two-byte form.
    ASSERT_EQ(reg.add_app(200, ext_form::two_byte, "urn:x:big", 100, ext_kind::app_per_packet), RTP_OK);
    ext_reader reader(reg);
    for (int i = 0; i < 500; ++i) {
        bytes frame_data(5), big(100);
        for (auto &b : frame_data)
            b = static_cast<uint8_t>(rng());
        for (auto &b : big)
            b = static_cast<uint8_t>(rng());
        // The order matters, because app_count takes a prefix: 0 gives neither element, 1 the
        // per-frame one on ID 7, 2 both.
        const ext_app_bytes app[] = {{7, frame_data.data(), 5}, {200, big.data(), 100}};
        ext_packet_values v;
        v.first_in_frame = rng() & 1;
        v.transport_seq = static_cast<uint16_t>(rng());
        v.send_time_ntp = (static_cast<uint64_t>(rng()) << 32) | rng();
        // About half of the packets get 0, which means no sampling time was given.
        v.sampling_ntp = rng() & 2 ? (static_cast<uint64_t>(rng()) << 32) | rng() : 0;
        v.app = app;
        v.app_count = rng() % 3;
        const bytes block = written(reg, v);
        ASSERT_EQ(block.size() % 4, 0u);
        // Without ID 200 the block opens with the one-byte profile 0xBEDE, with it 0x10. Reading
        // block[0] is allowed because the transport-wide number and send time go on every packet,
        // so the block is not empty here.
        EXPECT_EQ(block[0] == 0xBE, v.app_count < 2);
        ext_received got;
        ASSERT_EQ(reader.read(block.data(), block.size(), got), RTP_OK);
        EXPECT_EQ(got.transport_seq, v.transport_seq);
        // Compared through the conversion, since 24 bits cannot give back the 64-bit time.
        EXPECT_EQ(got.abs_send_time, abs_send_time_of(v.send_time_ntp));
        EXPECT_EQ(got.has_ntp_64, v.first_in_frame && v.sampling_ntp);
        EXPECT_EQ(got.ntp_64, got.has_ntp_64 ? v.sampling_ntp : 0);
        // ID 7 counts on the first packet of a frame only, ID 200 on any packet. With app_count 2
        // and a later packet this is 0 + 1 = 1.
        size_t want = (v.app_count >= 1 && v.first_in_frame) + (v.app_count >= 2);
        ASSERT_EQ(got.app.size(), want);
        for (const ext_element &e : got.app)
            EXPECT_EQ(bytes(e.data, e.data + e.len), e.id == 7 ? frame_data : big);
    }
}

TEST(RtpExtensions, ExtmapLinesAllowMixedOnlyWithBothForms)
{
    // Lines follow registration order, not ID order, and each ends in CRLF as SDP requires.
    EXPECT_EQ(extmap_sdp(builtins()),
              "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
              "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
              "a=extmap:1 urn:ietf:params:rtp-hdrext:ntp-64\r\n");
    // extmap-allow-mixed comes ahead of the extmap lines, and appears because the entries were
    // registered with different forms.
    ext_registry mixed;
    ASSERT_EQ(mixed.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    ASSERT_EQ(mixed.add_app(20, ext_form::two_byte, "urn:x:twenty", 2, ext_kind::app_per_frame), RTP_OK);
    EXPECT_EQ(extmap_sdp(mixed),
              "a=extmap-allow-mixed\r\n"
              "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
              "a=extmap:20 urn:x:twenty\r\n");
    ext_registry only_two;
    ASSERT_EQ(only_two.add_app(20, ext_form::two_byte, "urn:x:twenty", 2, ext_kind::app_per_frame), RTP_OK);
    // An ID above 14 alone does not call for the mixed attribute; without a one-byte entry there
    // is nothing to mix.
    EXPECT_EQ(extmap_sdp(only_two), "a=extmap:20 urn:x:twenty\r\n");
    EXPECT_EQ(extmap_sdp(ext_registry()), "");
}
