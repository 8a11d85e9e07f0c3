// SPDX-License-Identifier: BSD-2-Clause
// The C interface's DTLS-SRTP calls.

#include "debug.hh"

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/wrapper_c.h>

#include <cstring>
#include <string>

using namespace quorix;

namespace {

// Returns true when the pointer is null, so checks chained with || stop at the first null argument
// and log that name alone.
bool refused(const void *arg, const char *name)
{
    if (arg)
        return false;
    LOG_ERROR("Invalid argument %s: null", name);
    return true;
}

} // namespace

int quorix_context_dtls_fingerprint(void *quorix_context, char *buf, size_t buf_len, size_t *len)
{
    if (refused(quorix_context, "quorix_context"))
        return RTP_INVALID_VALUE;
    const std::string text = static_cast<context *>(quorix_context)->dtls_fingerprint();
    // An empty text is reported before len is touched, so the caller's *len keeps its old value in
    // this case.
    if (text.empty())
        return RTP_NOT_SUPPORTED;
    // The length is stored before the buffer is checked, so a caller can pass a null buf to learn
    // the size and call again with at least *len + 1 bytes.
    if (len)
        *len = text.size();
    // The size leaves out the terminator: a 95-character text needs buf_len 96, and 95 is refused
    // without a partial copy.
    if (!buf || buf_len <= text.size())
        return RTP_INVALID_VALUE;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return RTP_OK;
}

int quorix_context_set_dtls_certificate(void *quorix_context, const char *cert_pem, const char *key_pem)
{
    // These checks must come first, because building a std::string from a null pointer is
    // undefined.
    if (refused(quorix_context, "quorix_context") || refused(cert_pem, "cert_pem") || refused(key_pem, "key_pem"))
        return RTP_INVALID_VALUE;
    std::string key(key_pem);
    return static_cast<context *>(quorix_context)->set_dtls_certificate(cert_pem, key);
}

int quorix_stream_set_dtls_peer(void *quorix_stream, const char *fingerprint, int role)
{
    if (refused(quorix_stream, "quorix_stream") || refused(fingerprint, "fingerprint"))
        return RTP_INVALID_VALUE;
    // Without this check the conditional below would turn every value other than
    // QUORIX_DTLS_ACTIVE into the passive role.
    if (role != QUORIX_DTLS_ACTIVE && role != QUORIX_DTLS_PASSIVE) {
        LOG_ERROR("Invalid argument role: %d", role);
        return RTP_INVALID_VALUE;
    }
    return static_cast<media_stream *>(quorix_stream)
        ->set_dtls_peer(fingerprint, role == QUORIX_DTLS_ACTIVE ? dtls_setup::active : dtls_setup::passive);
}

int quorix_stream_start_dtls(void *quorix_stream, size_t timeout_ms)
{
    if (refused(quorix_stream, "quorix_stream"))
        return RTP_INVALID_VALUE;
    return static_cast<media_stream *>(quorix_stream)->start_dtls(timeout_ms);
}

int quorix_stream_start_dtls_async(void *quorix_stream)
{
    if (refused(quorix_stream, "quorix_stream"))
        return RTP_INVALID_VALUE;
    return static_cast<media_stream *>(quorix_stream)->start_dtls_async();
}

int quorix_stream_wait_dtls(void *quorix_stream, size_t timeout_ms)
{
    if (refused(quorix_stream, "quorix_stream"))
        return RTP_INVALID_VALUE;
    return static_cast<media_stream *>(quorix_stream)->wait_dtls(timeout_ms);
}
