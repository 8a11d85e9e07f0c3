// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// RTX retransmission packets (RFC 4588): a lost packet sent again on a stream of its own, with its
// own SSRC, payload type and sequence numbers, and the original sequence number in front of the
// original payload.

#include <quorix/util.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quorix {
namespace rtx {

// Without RCC_RTX_SSRC the RTX stream's SSRC is the media SSRC plus this (modulo 2^32). Any fixed
// value would do; an odd one far from 1 keeps it apart from the default remote SSRC (ours + 1).
constexpr uint32_t DEFAULT_SSRC_OFFSET = 0x52545800; // "RTX\0"

constexpr size_t RTP_HEADER_SIZE = 12;
constexpr size_t OSN_SIZE = 2;

struct rtx_header {
    uint8_t payload_type; // 7 bits
    uint32_t ssrc;
    uint16_t sequence;
};

// Builds into out the RTX packet of the RTP datagram original: its header with the marker bit kept,
// the RTX payload type, SSRC and sequence number, then the original sequence number and payload.
// The original may carry CSRCs, an extension or padding: they stay where RFC 4588 section 4 puts
// them (header fields before the OSN, padding at the end). *out_len is set on RTP_OK.
// RTP_INVALID_VALUE for a datagram that is no RTP packet, RTP_MEMORY_ERROR when out is too small.
rtp_error_t build(const uint8_t *original, size_t len, const rtx_header &rtx, uint8_t *out, size_t out_cap,
                  size_t *out_len);

// Turns an RTX packet back into the original packet, in place: the header (with its extension
// block) moves two bytes towards the end over the OSN, so the original starts at
// packet + 2 and is size - 2 bytes long. The SSRC becomes media_ssrc, the payload type media_pt and
// the sequence number the OSN. Refused with RTP_INVALID_VALUE, packet left untouched: shorter than
// its header and the OSN, not version 2, CSRCs or padding (which this library and its peers never
// put on RTX packets). *original is set on RTP_OK.
rtp_error_t unwrap(uint8_t *packet, size_t size, uint32_t media_ssrc, uint8_t media_pt, uint8_t **original,
                   size_t *original_size);

// The RTX stream of a sending media stream (RCC_RTX_PAYLOAD_TYPE, RCC_RTX_SSRC): configured from the
// application's thread, used by whichever thread answers NACKs.
class stream {
public:
    explicit stream(std::shared_ptr<std::atomic<uint32_t>> media_ssrc);

    // 0: off, the original packets themselves are sent again.
    void set_payload_type(uint8_t pt) { payload_type_ = pt; }
    uint8_t get_payload_type() const { return payload_type_; }
    bool enabled() const { return payload_type_ != 0; }
    // 0: the media SSRC plus DEFAULT_SSRC_OFFSET, following later changes of the media SSRC.
    void set_ssrc(uint32_t ssrc) { ssrc_ = ssrc; }
    uint32_t get_ssrc() const;
    // RTX packets received of this payload type that were dropped (filled by the reception flow).
    const std::shared_ptr<std::atomic<uint32_t>> &refused_counter() const { return refused_; }

    // The RTX packet of an original datagram, with the next RTX sequence number; see build(). One
    // thread at a time (the one answering NACKs).
    rtp_error_t wrap(const uint8_t *original, size_t len, uint8_t *out, size_t out_cap, size_t *out_len);
    // Sends the RTX packet of original with send(data, size), built in a buffer of the stream's that
    // grows only for a longer datagram than any before. One thread at a time, as wrap.
    template <typename Send> rtp_error_t resend(const uint8_t *original, size_t len, Send &&send)
    {
        if (scratch_size_ < len + OSN_SIZE) {
            std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[len + OSN_SIZE]);
            if (!bigger)
                return RTP_MEMORY_ERROR;
            scratch_ = std::move(bigger);
            scratch_size_ = len + OSN_SIZE;
        }
        size_t n = 0;
        rtp_error_t ret = wrap(original, len, scratch_.get(), scratch_size_, &n);
        return ret == RTP_OK ? send(scratch_.get(), n) : ret;
    }

private:
    std::shared_ptr<std::atomic<uint32_t>> media_ssrc_;
    std::atomic<uint8_t> payload_type_{0};
    std::atomic<uint32_t> ssrc_{0};
    std::shared_ptr<std::atomic<uint32_t>> refused_ = std::make_shared<std::atomic<uint32_t>>(0);
    uint16_t sequence_;
    std::unique_ptr<uint8_t[]> scratch_;
    size_t scratch_size_ = 0;
};

} // namespace rtx
} // namespace quorix
