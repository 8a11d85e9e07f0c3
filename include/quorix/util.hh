#pragma once

// Result codes, payload formats, flags and the thread-local error of the library.

#include <cstddef>
#include <cstdint>

typedef enum RTP_ERROR {
    RTP_MULTIPLE_PKTS_READY = 6,
    RTP_PKT_READY = 5,
    RTP_PKT_MODIFIED = 4,
    RTP_PKT_NOT_HANDLED = 3,
    RTP_INTERRUPTED = 2,
    RTP_NOT_READY = 1,
    RTP_OK = 0,
    RTP_GENERIC_ERROR = -1,
    RTP_SOCKET_ERROR = -2,
    RTP_BIND_ERROR = -3,
    RTP_INVALID_VALUE = -4,
    RTP_SEND_ERROR = -5,
    RTP_MEMORY_ERROR = -6,
    RTP_SSRC_COLLISION = -7,
    RTP_INITIALIZED = -8,
    RTP_NOT_INITIALIZED = -9,
    RTP_NOT_SUPPORTED = -10,
    RTP_RECV_ERROR = -11,
    RTP_TIMEOUT = -12,
    RTP_NOT_FOUND = -13,
    RTP_AUTH_TAG_MISMATCH = -14,
} rtp_error_t;

typedef enum RTP_FORMAT {
    RTP_FORMAT_GENERIC = 0,
    RTP_FORMAT_PCMU = 0,
    RTP_FORMAT_GSM = 3,
    RTP_FORMAT_G723 = 4,
    RTP_FORMAT_DVI4_32 = 5,
    RTP_FORMAT_DVI4_64 = 6,
    RTP_FORMAT_LPC = 7,
    RTP_FORMAT_PCMA = 8,
    RTP_FORMAT_G722 = 9,
    RTP_FORMAT_L16_STEREO = 10,
    RTP_FORMAT_L16_MONO = 11,
    RTP_FORMAT_G728 = 15,
    RTP_FORMAT_DVI4_441 = 16,
    RTP_FORMAT_DVI4_882 = 17,
    RTP_FORMAT_G729 = 18,
    RTP_FORMAT_G726_40 = 96,
    RTP_FORMAT_G726_32 = 97,
    RTP_FORMAT_G726_24 = 98,
    RTP_FORMAT_G726_16 = 99,
    RTP_FORMAT_G729D = 100,
    RTP_FORMAT_G729E = 101,
    RTP_FORMAT_GSM_EFR = 102,
    RTP_FORMAT_L8 = 103,
    RTP_FORMAT_VDVI = 104,
    RTP_FORMAT_OPUS = 105,
    RTP_FORMAT_H264 = 106,
    RTP_FORMAT_H265 = 107,
    RTP_FORMAT_H266 = 108,
    RTP_FORMAT_ATLAS = 109,
} rtp_format_t;

enum RTP_FLAGS {
    RTP_NO_FLAGS = 0,
    RTP_OBSOLETE = 1,
    RTP_SLICE = 1,
    RTP_COPY = 2,
    RTP_NO_H26X_SCL = 4,
    RTP_H26X_DO_NOT_AGGR = 8,
};

enum RTP_CTX_ENABLE_FLAGS {
    RCE_NO_FLAGS = 0,
    RCE_OBSOLETE = 1,
    RCE_SEND_ONLY = 1 << 1,
    RCE_RECEIVE_ONLY = 1 << 2,
    RCE_SRTP = 1 << 3,
    RCE_SRTP_KMNGMNT_ZRTP = 1 << 4,
    RCE_SRTP_KMNGMNT_USER = 1 << 5,
    RCE_NO_H26X_PREPEND_SC = 1 << 6,
    RCE_H26X_DEPENDENCY_ENFORCEMENT = 1 << 7,
    RCE_FRAGMENT_GENERIC = 1 << 8,
    RCE_SYSTEM_CALL_CLUSTERING = 1 << 9,
    RCE_SRTP_NULL_CIPHER = 1 << 10,
    RCE_SRTP_AUTHENTICATE_RTP = 1 << 11,
    RCE_SRTP_REPLAY_PROTECTION = 1 << 12,
    RCE_RTCP = 1 << 13,
    RCE_HOLEPUNCH_KEEPALIVE = 1 << 14,
    RCE_SRTP_KEYSIZE_192 = 1 << 15,
    RCE_SRTP_KEYSIZE_256 = 1 << 16,
    RCE_ZRTP_DIFFIE_HELLMAN_MODE = 1 << 17,
    RCE_ZRTP_MULTISTREAM_MODE = 1 << 18,
    RCE_FRAME_RATE = 1 << 19,
    RCE_PACE_FRAGMENT_SENDING = 1 << 20,
    RCE_RTCP_MUX = 1 << 21,
    RCE_LAST = 1 << 22,
};

enum RTP_CTX_CONFIGURATION_FLAGS {
    RCC_NO_FLAGS = 0,
    RCC_UDP_RCV_BUF_SIZE = 1,
    RCC_UDP_SND_BUF_SIZE = 2,
    RCC_RING_BUFFER_SIZE = 3,
    RCC_PKT_MAX_DELAY = 4,
    RCC_DYN_PAYLOAD_TYPE = 5,
    RCC_CLOCK_RATE = 6,
    RCC_MTU_SIZE = 7,
    RCC_FPS_NUMERATOR = 8,
    RCC_FPS_DENOMINATOR = 9,
    RCC_SSRC = 10,
    RCC_REMOTE_SSRC = 11,
    RCC_SESSION_BANDWIDTH = 12,
    RCC_POLL_TIMEOUT = 13,
    RCC_LAST = 14,
};

// Written only where a call documents it; meaningful right after a call that returned null.
extern thread_local rtp_error_t rtp_errno;

namespace quorix {

// The code's name and what it means, for messages: "RTP_INVALID_VALUE: invalid argument". A value
// that is no code gives "unknown result code". The text is static; never null.
const char *error_string(rtp_error_t error);

} // namespace quorix
