#pragma once

// Frame records handed between the library and the application.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {
namespace frame {

// Decoded fixed RTP header. The bit-field layout is the compiler's, not the wire's.
struct rtp_header {
    uint8_t version : 2;
    uint8_t padding : 1;
    uint8_t ext : 1;
    uint8_t cc : 4;
    uint8_t marker : 1;
    uint8_t payload : 7;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    rtp_header() : version(0), padding(0), ext(0), cc(0), marker(0), payload(0) {}
};

struct ext_header {
    uint16_t type = 0;
    uint16_t len = 0;
    uint8_t *data = nullptr;
};

struct rtp_frame {
    rtp_header header;
    uint32_t *csrc = nullptr;
    ext_header *ext = nullptr;
    size_t padding_len = 0;
    size_t payload_len = 0;
    uint8_t *payload = nullptr;
    uint8_t *dgram = nullptr;  // borrowed from the receive buffer, never freed through the frame
    size_t dgram_size = 0;
};

#pragma pack(push, 1)
struct zrtp_frame {
    uint8_t version : 4;
    uint16_t unused : 12;
    uint16_t seq;
    uint32_t magic;
    uint32_t ssrc;
    uint8_t payload[1];
};
#pragma pack(pop)

rtp_frame *alloc_rtp_frame();
rtp_frame *alloc_rtp_frame(size_t payload_len);
zrtp_frame *alloc_zrtp_frame(size_t size);

rtp_error_t dealloc_frame(rtp_frame *frame);
rtp_error_t dealloc_frame(zrtp_frame *frame);

}  // namespace frame
}  // namespace quorix
