// SPDX-License-Identifier: BSD-2-Clause
#include <quorix/util.hh>

namespace quorix {

// Each enumerator maps to a string literal with static storage, so the pointer stays valid for the
// whole run and the caller must not free it. The text begins with the enumerator's own name, which
// lets a log line be matched to the code that returned it.
const char *error_string(rtp_error_t error)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a newly added code that has no text here.
    switch (error) {
    case RTP_MULTIPLE_PKTS_READY:
        return "RTP_MULTIPLE_PKTS_READY: several frames are ready";
    case RTP_PKT_READY:
        return "RTP_PKT_READY: a frame is ready";
    case RTP_PKT_MODIFIED:
        return "RTP_PKT_MODIFIED: the packet was changed or parsed";
    case RTP_PKT_NOT_HANDLED:
        return "RTP_PKT_NOT_HANDLED: the packet was not taken";
    case RTP_INTERRUPTED:
        return "RTP_INTERRUPTED: nothing to read, or the call was interrupted";
    case RTP_NOT_READY:
        return "RTP_NOT_READY: not ready";
    case RTP_OK:
        return "RTP_OK: success";
    case RTP_GENERIC_ERROR:
        return "RTP_GENERIC_ERROR: the operation failed";
    case RTP_SOCKET_ERROR:
        return "RTP_SOCKET_ERROR: creating or configuring a socket failed";
    case RTP_BIND_ERROR:
        return "RTP_BIND_ERROR: binding a socket failed (port in use or address not local)";
    case RTP_INVALID_VALUE:
        return "RTP_INVALID_VALUE: invalid argument";
    case RTP_SEND_ERROR:
        return "RTP_SEND_ERROR: sending a datagram failed";
    case RTP_MEMORY_ERROR:
        return "RTP_MEMORY_ERROR: out of memory";
    case RTP_SSRC_COLLISION:
        return "RTP_SSRC_COLLISION: SSRC collision";
    case RTP_INITIALIZED:
        return "RTP_INITIALIZED: already initialised";
    case RTP_NOT_INITIALIZED:
        return "RTP_NOT_INITIALIZED: the stream has not finished its set-up";
    case RTP_NOT_SUPPORTED:
        return "RTP_NOT_SUPPORTED: not supported (format, flag combination or build)";
    case RTP_RECV_ERROR:
        return "RTP_RECV_ERROR: receiving a datagram failed";
    case RTP_TIMEOUT:
        return "RTP_TIMEOUT: timed out";
    case RTP_NOT_FOUND:
        return "RTP_NOT_FOUND: no such object";
    case RTP_AUTH_TAG_MISMATCH:
        return "RTP_AUTH_TAG_MISMATCH: authentication tag did not verify";
    }
    // Reached for a value that matches no case, which can happen because quorix_error_string casts
    // any int from C to rtp_error_t. The result is therefore not null for any input.
    return "unknown result code";
}

} // namespace quorix
