// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/frame.hh>

#include "debug.hh"
#include "ring_lending.hh"

#include <cstdlib>
#include <new>

// Allocates RTP and ZRTP frames and frees them, along with RTCP SDES and APP packets, matching new
// with delete and calloc with free. Running out of memory yields null; the ZRTP allocator also
// leaves the reason in rtp_errno, which is separate for each thread.
thread_local rtp_error_t rtp_errno = RTP_OK;

namespace quorix {
namespace frame {

rtp_frame *alloc_rtp_frame()
{
    return new (std::nothrow) rtp_frame();
}

rtp_frame *alloc_rtp_frame(size_t payload_len)
{
    rtp_frame *frame = alloc_rtp_frame();
    if (!frame)
        return nullptr;
    // A length of 0 still gives a non-null pointer, so null means only that memory ran out.
    frame->payload = new (std::nothrow) uint8_t[payload_len];
    if (!frame->payload) {
        delete frame;
        return nullptr;
    }
    frame->payload_len = payload_len;
    return frame;
}

zrtp_frame *alloc_zrtp_frame(size_t size)
{
    if (size == 0) {
        LOG_ERROR("Invalid argument size: 0");
        rtp_errno = RTP_INVALID_VALUE;
        return nullptr;
    }
    // The record is only storage of the requested size; calloc gives it zeroed.
    auto *frame = static_cast<zrtp_frame *>(std::calloc(1, size));
    if (!frame)
        rtp_errno = RTP_MEMORY_ERROR;
    return frame;
}

rtp_error_t dealloc_frame(rtp_frame *frame)
{
    if (!frame) {
        LOG_ERROR("Invalid argument frame: null");
        return RTP_INVALID_VALUE;
    }
    delete[] frame->csrc;
    if (frame->ext) {
        delete[] frame->ext->data;
        delete frame->ext;
    }
    delete[] frame->ext_elements;
    // Reads the frame, so it must come before the delete below.
    release_payload(*frame);
    delete frame;
    return RTP_OK;
}

rtp_error_t dealloc_frame(zrtp_frame *frame)
{
    if (!frame) {
        LOG_ERROR("Invalid argument frame: null");
        return RTP_INVALID_VALUE;
    }
    // Raw calloc storage, so delete would not match it; no destructor runs.
    std::free(frame);
    return RTP_OK;
}

rtp_error_t dealloc_sdes_packet(rtcp_sdes_packet *packet)
{
    if (!packet)
        return RTP_INVALID_VALUE;
    // Item data must come from new[] and goes first, while the packet's lists still point to it.
    for (auto &chunk : packet->chunks)
        for (auto &item : chunk.items)
            delete[] item.data;
    delete packet;
    return RTP_OK;
}

rtp_error_t dealloc_app_packet(rtcp_app_packet *packet)
{
    if (!packet)
        return RTP_INVALID_VALUE;
    // A null payload is fine here; any other must come from new[].
    delete[] packet->payload;
    delete packet;
    return RTP_OK;
}

} // namespace frame
} // namespace quorix
