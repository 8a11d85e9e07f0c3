// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Python-side owners of the library's context, sessions and streams. A child keeps its parent alive
// (a stream its session, a session its context); closing a parent closes its children first.

#include "bindings.hh"

#include <quorix/context.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix_py {

class session_handle;

// A Python hook; the library calls one of these on its threads with this as arg.
struct hook_state {
    hook_state() = default;
    ~hook_state();
    hook_state(const hook_state &) = delete;
    hook_state &operator=(const hook_state &) = delete;

    py::object callable;
    // With call_and_wake: a socket written to once the GIL is let go, to wake an event loop.
    int wake_fd = -1;
    static void call(void *arg, quorix::frame::rtp_frame *frame);
    static void call_and_wake(void *arg, quorix::frame::rtp_frame *frame);
    static void call_key_picture(void *arg, uint32_t ssrc, bool full_intra);
};

class context_handle {
public:
    context_handle();
    ~context_handle();
    context_handle(const context_handle &) = delete;
    context_handle &operator=(const context_handle &) = delete;

    std::shared_ptr<session_handle> create_session(const std::shared_ptr<context_handle> &self,
                                                   const std::string &remote, const std::string &local);
    void close();
    quorix::context &get();

private:
    std::unique_ptr<quorix::context> ctx_;
    std::vector<std::weak_ptr<session_handle>> sessions_;
};

class stream_handle;

// The ports of create_stream; one_port: the C++ one-port form with src as its port.
struct stream_ports {
    uint16_t src;
    uint16_t dst;
    bool one_port;
};

class session_handle {
public:
    session_handle(std::shared_ptr<context_handle> ctx, quorix::session *session);
    ~session_handle();
    session_handle(const session_handle &) = delete;
    session_handle &operator=(const session_handle &) = delete;

    std::shared_ptr<stream_handle> create_stream(const std::shared_ptr<session_handle> &self, stream_ports ports,
                                                 int fmt, int flags);
    // Destroys one stream of this session: false when its hook did not return within timeout_s.
    bool destroy_stream(quorix::media_stream *stream, double timeout_s);
    void close();
    // Closed by close() or by the context.
    bool closed() const { return session_ == nullptr; }

private:
    std::shared_ptr<context_handle> ctx_;
    quorix::session *session_;
    // A stream whose destruction timed out is still inside the library: the session cannot go.
    bool leaked_stream_ = false;
    std::vector<std::weak_ptr<stream_handle>> streams_;
};

class stream_handle {
public:
    stream_handle(std::shared_ptr<session_handle> session, quorix::media_stream *stream, int flags);
    ~stream_handle();
    stream_handle(const stream_handle &) = delete;
    stream_handle &operator=(const stream_handle &) = delete;

    // Every call on the stream runs inside a use: destroy waits for the uses to end first.
    class use {
    public:
        explicit use(stream_handle &h);
        ~use();
        use(const use &) = delete;
        use &operator=(const use &) = delete;
        quorix::media_stream *operator->() const { return h_.stream_; }

    private:
        stream_handle &h_;
    };

    void push(const py::object &data, const py::object &flags, const py::object &ts, const py::object &ntp_ts,
              bool borrow, const py::object &extensions);
    // length None: a built-in element by its URI; otherwise an application element.
    void register_extension(const py::object &id, const std::string &uri, const py::object &length,
                            const py::object &placement, const py::object &form);
    uint64_t malformed_extension_blocks();
    py::object pull(const py::object &timeout_ms);
    void install_hook(py::object callable);
    // callable(frame) with the GIL, then one byte to (a duplicate of) wake_fd without it.
    void install_waking_hook(py::object callable, int wake_fd);
    // None removes the hook.
    void install_key_picture_hook(py::object callable);
    rtp_error_t request_key_picture();
    void configure(const py::object &key, const py::object &value);
    long long get_configuration(const py::object &key);
    void add_srtp(const py::bytes &key, const py::bytes &salt);
    std::string write_sdp(bool include_keys);
    py::object stats();
    uint32_t ssrc();
    int flags() const { return flags_; }
    const session_handle *session() const { return session_.get(); }
    bool closed();
    // Destroys the stream (once); raises QuorixError when a hook kept it beyond timeout_s.
    void close(double timeout_s);
    // callback() runs once the stream is destroyed (at once if it already is).
    void add_close_callback(py::object callback);

private:
    // wake_fd -1: a plain receive hook.
    void install_receive(py::object callable, int wake_fd);
    void notify_closed();

    std::shared_ptr<session_handle> session_;
    quorix::media_stream *stream_;
    int flags_;
    std::mutex mtx_;
    std::condition_variable idle_;
    int uses_ = 0;
    bool closing_ = false;
    // Replaced hooks stay until the stream goes: a reception thread may be inside one still.
    std::vector<std::unique_ptr<hook_state>> hooks_;
    std::vector<py::object> on_close_;
};

} // namespace quorix_py
