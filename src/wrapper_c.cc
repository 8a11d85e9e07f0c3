#include <quorix/context.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>
#include <quorix/wrapper_c.h>

#include <cstdio>
#include <mutex>
#include <new>

namespace {

// The C callback and its argument, handed to the C++ callback as its argument. Replaced as a whole:
// once set_log_callback has returned the old record is no longer used and can go.
struct c_log_sink {
    quorix_log_callback fn;
    void *arg;
};
std::mutex c_sink_mutex;
c_log_sink *c_sink = nullptr;

void c_log_trampoline(void *arg, quorix::log_level level, const char *function, const char *message)
{
    auto *sink = static_cast<c_log_sink *>(arg);
    sink->fn(sink->arg, static_cast<int>(level), function, message);
}

} // namespace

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

int quorix_set_log_level(int level)
{
    return quorix::set_log_level(static_cast<quorix::log_level>(level));
}

int quorix_get_log_level(void)
{
    return static_cast<int>(quorix::get_log_level());
}

void quorix_set_log_callback(quorix_log_callback callback, void *arg)
{
    std::lock_guard<std::mutex> lock(c_sink_mutex);
    c_log_sink *old = c_sink;
    c_sink = callback ? new (std::nothrow) c_log_sink{callback, arg} : nullptr;
    quorix::set_log_callback(c_sink ? c_log_trampoline : nullptr, c_sink);
    delete old;
}

} // extern "C"
