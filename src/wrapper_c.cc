#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>
#include <quorix/wrapper_c.h>

#include <cstdio>
#include <new>

extern "C" {

void quorix_create_ctx(void **quorix_context)
{
    auto *ctx = new (std::nothrow) quorix::context();
    std::printf("%p\n", static_cast<void *>(ctx));
    *quorix_context = ctx;
}

void quorix_destroy_ctx(void *quorix_context)
{
    if (quorix_context)
        delete static_cast<quorix::context *>(quorix_context);
}

void quorix_create_session(void *quorix_context, void **quorix_session, char *remote_address)
{
    std::printf("%p\n", quorix_context);
    quorix::session *s = nullptr;
    try {
        // A null C string cannot become a std::string; it is no address, refused like an empty one.
        s = static_cast<quorix::context *>(quorix_context)
                ->create_session(remote_address ? std::string(remote_address) : std::string());
    } catch (...) {
        s = nullptr;
    }
    *quorix_session = s;
}

void quorix_destroy_session(void *quorix_context, void *quorix_session)
{
    if (quorix_context && quorix_session)
        static_cast<quorix::context *>(quorix_context)->destroy_session(static_cast<quorix::session *>(quorix_session));
}

void quorix_create_stream(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                          int rce_flags)
{
    *quorix_stream = static_cast<quorix::session *>(quorix_session)
                         ->create_stream(local_port, remote_port, RTP_FORMAT_H265, rce_flags);
}

void quorix_destroy_stream(void *quorix_session, void *quorix_stream)
{
    static_cast<quorix::session *>(quorix_session)->destroy_stream(static_cast<quorix::media_stream *>(quorix_stream));
}

void quorix_push_frame(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags)
{
    static_cast<quorix::media_stream *>(quorix_stream)->push_frame(data, data_len, rtp_flags);
}

} // extern "C"
