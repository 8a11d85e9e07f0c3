// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/frame.hh>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <thread>

// Under AddressSanitizer its own allocator reports leaks; elsewhere the test counts frees itself.
#if defined(__SANITIZE_ADDRESS__)
#define QUORIX_COUNT_FREES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test is nested inside its own #if because a compiler without that macro could
// not parse the call, even behind a defined() check on the same line.
#define QUORIX_COUNT_FREES 0
#endif
#endif
#ifndef QUORIX_COUNT_FREES
#define QUORIX_COUNT_FREES 1
#endif

#if QUORIX_COUNT_FREES
namespace {
// Gates the tally, so that frees made by the test framework or by other tests stay out of it. It
// is true just around the one dealloc_frame call being measured.
bool counting = false;
int frees = 0;
} // namespace

// These replacements apply to the whole test program, not just this file. Since they release with
// std::free, the operator new forms below must take their memory from std::malloc.
void operator delete(void *p) noexcept
{
    if (counting && p)
        ++frees;
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    if (counting && p)
        ++frees;
    std::free(p);
}
// The sized forms are replaced as well, because the compiler may pick either form for a delete
// expression. Each delete expression still adds one to the tally, whichever form it reaches.
void operator delete(void *p, std::size_t) noexcept
{
    if (counting && p)
        ++frees;
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    if (counting && p)
        ++frees;
    std::free(p);
}
void *operator new(std::size_t n)
{
    // malloc(0) may return null, which would be mistaken for exhaustion here, so a zero-byte
    // request asks for one byte.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n)
{
    return operator new(n);
}
#endif

namespace {

using namespace quorix::frame;

static_assert(sizeof(rtp_header) == 12, "rtp_header doubles as raw 12-byte header storage");
// The storage test below relies on the payload offset of 12 to find the last byte of an
// allocation.
static_assert(offsetof(zrtp_frame, seq) == 2 && offsetof(zrtp_frame, magic) == 4 && offsetof(zrtp_frame, ssrc) == 8 &&
                  offsetof(zrtp_frame, payload) == 12,
              "zrtp_frame is laid out like the start of a ZRTP packet");
static_assert(RTP_FORMAT_GENERIC == RTP_FORMAT_PCMU, "generic and PCMU share a value");

TEST(rtp_frame, new_frame_is_all_zero)
{
    rtp_frame *frame = alloc_rtp_frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->header.version, 0);
    EXPECT_EQ(frame->header.cc, 0);
    EXPECT_EQ(frame->header.payload, 0);
    EXPECT_EQ(frame->header.seq, 0);
    EXPECT_EQ(frame->header.timestamp, 0u);
    EXPECT_EQ(frame->header.ssrc, 0u);
    EXPECT_EQ(frame->csrc, nullptr);
    EXPECT_EQ(frame->ext, nullptr);
    EXPECT_EQ(frame->padding_len, 0u);
    EXPECT_EQ(frame->payload_len, 0u);
    EXPECT_EQ(frame->payload, nullptr);
    EXPECT_EQ(frame->dgram, nullptr);
    EXPECT_EQ(frame->dgram_size, 0u);
    EXPECT_EQ(dealloc_frame(frame), RTP_OK);
}

TEST(rtp_frame, payload_allocation_sizes)
{
    for (size_t len : {size_t(0), size_t(1), size_t(1452), size_t(1 << 20)}) {
        rtp_frame *frame = alloc_rtp_frame(len);
        ASSERT_NE(frame, nullptr) << len;
        EXPECT_EQ(frame->payload_len, len);
        EXPECT_NE(frame->payload, nullptr) << "a zero-length payload is still a valid array";
        // With a length of 0, len - 1 would wrap round to the largest size_t, so the write is made
        // for non-empty payloads only.
        if (len)
            frame->payload[len - 1] = 0xab; // the whole array is writable
        EXPECT_EQ(dealloc_frame(frame), RTP_OK);
    }
}

TEST(rtp_frame, dealloc_releases_csrc_extension_and_payload_but_not_datagram)
{
    uint8_t datagram[64] = {};
    rtp_frame *frame = alloc_rtp_frame(100);
    ASSERT_NE(frame, nullptr);
    frame->header.cc = 2;
    // The parts are allocated with new and new[] because dealloc_frame takes ownership of them and
    // releases them through the operators counted above.
    frame->csrc = new uint32_t[2]{1, 2};
    frame->ext = new ext_header;
    frame->ext->len = 8;
    frame->ext->data = new uint8_t[8];
    frame->dgram = datagram; // a stack array: freeing it would crash
    frame->dgram_size = sizeof(datagram);

#if QUORIX_COUNT_FREES
    frees = 0;
    // Counting starts after all the setup, so the window holds nothing but the release of the
    // frame and what it owns.
    counting = true;
#endif
    EXPECT_EQ(dealloc_frame(frame), RTP_OK);
#if QUORIX_COUNT_FREES
    counting = false;
    EXPECT_EQ(frees, 5) << "CSRC array, extension data, extension record, payload and the frame";
#endif
}

TEST(frames, dealloc_null_is_refused)
{
    // The casts choose the overload: a bare nullptr would fit both frame types and be ambiguous.
    EXPECT_EQ(dealloc_frame(static_cast<rtp_frame *>(nullptr)), RTP_INVALID_VALUE);
    EXPECT_EQ(dealloc_frame(static_cast<zrtp_frame *>(nullptr)), RTP_INVALID_VALUE);
}

TEST(zrtp_frame, storage_of_requested_size)
{
    // The size covers the whole frame, header included. Of 128 bytes the header takes 12, leaving
    // 116 for the payload, so the last valid index is 128 - 12 - 1 = 115.
    zrtp_frame *frame = alloc_zrtp_frame(128);
    ASSERT_NE(frame, nullptr);
    // The payload runs to the end of the allocation.
    frame->payload[128 - offsetof(zrtp_frame, payload) - 1] = 0x5a;
    EXPECT_EQ(dealloc_frame(frame), RTP_OK);
}

TEST(zrtp_frame, zero_size_sets_errno_of_calling_thread_only)
{
    rtp_errno = RTP_OK;
    rtp_error_t seen_in_thread = RTP_OK;
    // Starts as a non-null marker that is never dereferenced, so finding null later proves that
    // the worker stored the result of the call.
    zrtp_frame *in_thread = reinterpret_cast<zrtp_frame *>(1);
    std::thread worker([&] {
        in_thread = alloc_zrtp_frame(0);
        seen_in_thread = rtp_errno;
    });
    // Joining first makes the worker's writes to the captured variables visible here without a
    // lock.
    worker.join();
    EXPECT_EQ(in_thread, nullptr);
    EXPECT_EQ(seen_in_thread, RTP_INVALID_VALUE);
    EXPECT_EQ(rtp_errno, RTP_OK) << "another thread's failure leaked into this thread";

    EXPECT_EQ(alloc_zrtp_frame(0), nullptr);
    EXPECT_EQ(rtp_errno, RTP_INVALID_VALUE);

    // Starts at a value other than the expected one, so the check fails unless the new thread
    // really stored its own rtp_errno.
    rtp_error_t fresh_thread_value = RTP_GENERIC_ERROR;
    std::thread fresh([&] { fresh_thread_value = rtp_errno; });
    fresh.join();
    EXPECT_EQ(fresh_thread_value, RTP_OK) << "every thread starts with RTP_OK";
    // Clears the error provoked above, since later tests may run on this same thread.
    rtp_errno = RTP_OK;
}

} // namespace
