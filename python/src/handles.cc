// SPDX-License-Identifier: BSD-2-Clause
// The owners behind quorix.Context, quorix.Session and quorix.MediaStream. Every call that can block
// (stream creation with its ZRTP exchange, pushes, pulls, teardown) runs with the GIL released; the
// library's threads take it only to call a Python hook.
#include "handles.hh"

#include "frame.hh"

#include <quorix/frame.hh>

#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quorix_py {

namespace {

bool interpreter_finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void log_hook_exception(const char *what, py::error_already_set &e)
{
    try {
        py::module_::import("logging").attr("getLogger")("quorix").attr("error")(what, py::arg("exc_info") = e.value());
    } catch (py::error_already_set &) {
        PyErr_Clear();
    }
}

// Runs the hook with the GIL, its exceptions logged: a library thread must never see one.
template <typename... Args> void run_hook(const char *what, hook_state *self, Args &&...args)
{
    py::gil_scoped_acquire gil;
    try {
        self->callable(std::forward<Args>(args)...);
    } catch (py::error_already_set &e) {
        log_hook_exception(what, e);
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        py::error_already_set err;
        log_hook_exception(what, err);
    }
}

} // namespace

void hook_state::call(void *arg, quorix::frame::rtp_frame *frame)
{
    // An interpreter on its way out cannot take a thread in: the frame is dropped.
    if (interpreter_finalizing()) {
        (void)quorix::frame::dealloc_frame(frame);
        return;
    }
    py::gil_scoped_acquire gil;
    run_hook("receive hook raised", static_cast<hook_state *>(arg), received_frame::wrap(frame));
}

// The loop wakes when the GIL is already free: woken while the hook still held it, it would only go
// to sleep again until the hook returned.
void hook_state::call_and_wake(void *arg, quorix::frame::rtp_frame *frame)
{
    call(arg, frame);
    const char byte = 1;
    // A full socket already holds a wake-up; a closed reader means nobody waits any more.
    (void)::send(static_cast<hook_state *>(arg)->wake_fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

hook_state::~hook_state()
{
    if (wake_fd >= 0) {
        (void)::close(wake_fd);
    }
}

void hook_state::call_key_picture(void *arg, uint32_t ssrc, bool full_intra)
{
    if (!interpreter_finalizing()) {
        run_hook("key picture request hook raised", static_cast<hook_state *>(arg), ssrc, full_intra);
    }
}

// ---- context ----

context_handle::context_handle() : ctx_(std::make_unique<quorix::context>()) {}

context_handle::~context_handle()
{
    close();
}

quorix::context &context_handle::get()
{
    if (!ctx_) {
        raise_error(RTP_NOT_INITIALIZED, "the context is closed");
    }
    return *ctx_;
}

std::shared_ptr<session_handle> context_handle::create_session(const std::shared_ptr<context_handle> &self,
                                                               const std::string &remote, const std::string &local)
{
    quorix::context &ctx = get();
    quorix::session *s = nullptr;
    {
        py::gil_scoped_release release;
        s = local.empty() ? ctx.create_session(remote) : ctx.create_session(remote, local);
    }
    if (s == nullptr) {
        raise_error(RTP_INVALID_VALUE, "create_session");
    }
    auto handle = std::make_shared<session_handle>(self, s);
    sessions_.push_back(handle);
    return handle;
}

void context_handle::close()
{
    for (auto &weak : sessions_) {
        if (auto s = weak.lock()) {
            s->close();
        }
    }
    sessions_.clear();
    // Sessions still referenced from Python keep this object, never the library's context.
    ctx_.reset();
}

// ---- session ----

session_handle::session_handle(std::shared_ptr<context_handle> ctx, quorix::session *session)
    : ctx_(std::move(ctx)), session_(session)
{
}

session_handle::~session_handle()
{
    close();
}

std::shared_ptr<stream_handle> session_handle::create_stream(const std::shared_ptr<session_handle> &self,
                                                             stream_ports ports, int fmt, int flags)
{
    if (session_ == nullptr) {
        raise_error(RTP_NOT_INITIALIZED, "the session is closed");
    }
    quorix::media_stream *stream = nullptr;
    rtp_error_t reason = RTP_OK;
    {
        py::gil_scoped_release release;
        auto format = static_cast<rtp_format_t>(fmt);
        stream = ports.one_port ? session_->create_stream(ports.src, format, flags)
                                : session_->create_stream(ports.src, ports.dst, format, flags);
        reason = rtp_errno;
    }
    if (stream == nullptr) {
        raise_error(reason, "create_stream");
    }
    auto handle = std::make_shared<stream_handle>(self, stream, flags);
    streams_.push_back(handle);
    return handle;
}

bool session_handle::destroy_stream(quorix::media_stream *stream, double timeout_s)
{
    // The library's teardown waits for a running hook; a hook that never returns must not keep the
    // caller, so the teardown runs on a thread of its own that is abandoned after the timeout.
    struct teardown {
        std::mutex mtx;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<teardown>();
    py::gil_scoped_release release;
    std::thread worker([state, session = session_, stream] {
        (void)session->destroy_stream(stream);
        std::lock_guard<std::mutex> lock(state->mtx);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mtx);
    bool done = state->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return state->done; });
    lock.unlock();
    if (done) {
        worker.join();
    } else {
        worker.detach();
        leaked_stream_ = true;
    }
    return done;
}

void session_handle::close()
{
    if (session_ == nullptr) {
        return;
    }
    for (auto &weak : streams_) {
        if (auto s = weak.lock()) {
            try {
                s->close(5.0);
            } catch (py::error_already_set &) {
                PyErr_Clear();
            }
        }
    }
    streams_.clear();
    if (!leaked_stream_) {
        quorix::context &ctx = ctx_->get();
        py::gil_scoped_release release;
        (void)ctx.destroy_session(session_);
    }
    session_ = nullptr;
}

// ---- stream ----

stream_handle::stream_handle(std::shared_ptr<session_handle> session, quorix::media_stream *stream, int flags)
    : session_(std::move(session)), stream_(stream), flags_(flags)
{
}

stream_handle::~stream_handle()
{
    try {
        close(5.0);
    } catch (py::error_already_set &) {
        PyErr_Clear();
    }
}

stream_handle::use::use(stream_handle &h) : h_(h)
{
    std::lock_guard<std::mutex> lock(h_.mtx_);
    if (h_.closing_ || h_.session_->closed()) {
        raise_error(RTP_NOT_INITIALIZED, "the stream is destroyed");
    }
    ++h_.uses_;
}

stream_handle::use::~use()
{
    std::lock_guard<std::mutex> lock(h_.mtx_);
    if (--h_.uses_ == 0) {
        h_.idle_.notify_all();
    }
}

bool stream_handle::closed()
{
    std::lock_guard<std::mutex> lock(mtx_);
    return closing_ || session_->closed();
}

void stream_handle::close(double timeout_s)
{
    {
        std::lock_guard<std::mutex> lock(mtx_);
        if (closing_) {
            return;
        }
        closing_ = true;
    }
    if (!session_->closed()) {
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mtx_);
            idle_.wait(lock, [this] { return uses_ == 0; });
        }
        if (!session_->destroy_stream(stream_, timeout_s)) {
            // The library may still call the hook: its state stays for the life of the process.
            for (auto &h : hooks_) {
                (void)h.release();
            }
            notify_closed();
            raise_error(RTP_TIMEOUT, "destroy_stream: the receive hook did not return in time; the stream "
                                     "is released when it does");
        }
    }
    hooks_.clear();
    notify_closed();
}

void stream_handle::notify_closed()
{
    std::vector<py::object> callbacks;
    callbacks.swap(on_close_);
    for (auto &cb : callbacks) {
        try {
            cb();
        } catch (py::error_already_set &) {
            PyErr_Clear();
        }
    }
}

void stream_handle::add_close_callback(py::object callback)
{
    if (closed()) {
        callback();
        return;
    }
    on_close_.push_back(std::move(callback));
}

} // namespace quorix_py
