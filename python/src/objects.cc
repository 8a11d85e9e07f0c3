// SPDX-License-Identifier: BSD-2-Clause
// quorix.Context, quorix.Session and quorix.MediaStream, named after the C++ classes and calls.
#include "handles.hh"

#include <climits>

namespace quorix_py {

namespace {

using context_ptr = std::shared_ptr<context_handle>;
using session_ptr = std::shared_ptr<session_handle>;
using stream_ptr = std::shared_ptr<stream_handle>;

// Shared by Session.destroy_stream, MediaStream.close and leaving a stream's `with` block, so the
// three wait equally long for a running hook unless the caller of the first two says otherwise.
constexpr double default_destroy_timeout_s = 5.0;
// Beyond a day a wait is a mistake, and the clock's nanoseconds would overflow far beyond it.
constexpr double longest_destroy_timeout_s = 86400.0;

// Refuses a bad time-out instead of clamping it: 0 and 86400 themselves pass, while -0.5 or
// 86400.5 raise ValueError. The argument is checked before the close it is meant for begins, so a
// refused value leaves the stream as it was.
double destroy_timeout(double seconds)
{
    // NaN fails both comparisons.
    if (!(seconds >= 0.0 && seconds <= longest_destroy_timeout_s)) {
        throw py::value_error("timeout must be between 0 and 86400 seconds, not " + std::to_string(seconds));
    }
    return seconds;
}

// The range given to checked_int, 0 to 65535, is exactly that of uint16_t, so the cast loses
// nothing of a value that passed. Port 0 is let through here. The name goes along so that the
// error tells which of two ports was wrong.
uint16_t port(const py::handle &value, const char *name)
{
    return static_cast<uint16_t>(checked_int(value, 0, UINT16_MAX, name));
}

// create_stream(port, format, flags=0) or create_stream(src_port, dst_port, format, flags), as in C++.
stream_ptr create_stream(const session_ptr &self, const py::args &args, const py::kwargs &kwargs)
{
    // The number of arguments picks the form, not their types. Three positional arguments read as
    // port, format and flags, never as two ports and a format: create_stream(5004, 5006, 96) is
    // refused because 5006 is no format between 0 and 127. The two-port form therefore needs its
    // flags written out, even when they are 0.
    size_t n = args.size();
    py::object flags = py::int_(0);
    if (kwargs.contains("flags")) {
        // Three or four positional arguments already hold the flags in their last place, so a
        // flags keyword beside them is refused. The size test catches a second keyword next to
        // flags, which would otherwise be dropped without a word.
        if (n == 3 || n == 4 || kwargs.size() != 1) {
            throw py::type_error("create_stream: flags given twice, or an unknown keyword");
        }
        flags = kwargs["flags"];
        n += 1;
    } else if (!kwargs.empty()) {
        // Reached when there are keywords but none is flags. Ports and format go by position,
        // because their places differ between the two forms.
        throw py::type_error("create_stream takes only flags as a keyword");
    }
    auto arg = [&](size_t i) -> py::object { return i < args.size() ? py::object(args[i]) : flags; };
    if (n == 2 || n == 3) {
        uint16_t p = port(arg(0), "port");
        // 0 to 127 is the range of the seven-bit payload type in an RTP header.
        int fmt = static_cast<int>(checked_int(arg(1), 0, 127, "format"));
        int f = static_cast<int>(checked_int(n == 3 ? arg(2) : flags, 0, INT_MAX, "flags"));
        // The 0 for dst only fills the struct: with one_port set, src carries the single port,
        // whichever end of the stream it belongs to. That choice depends on the flags and is left
        // to the library.
        return self->create_stream(self, stream_ports{p, 0, true}, fmt, f);
    }
    // Here the places shift by one against the short form: the format is the third argument and
    // the flags the fourth. create_stream(5004, 5006, 96, 0) sends src 5004 and dst 5006 on, with
    // one_port false.
    if (n == 4) {
        uint16_t src = port(arg(0), "src_port");
        uint16_t dst = port(arg(1), "dst_port");
        int fmt = static_cast<int>(checked_int(arg(2), 0, 127, "format"));
        int f = static_cast<int>(checked_int(arg(3), 0, INT_MAX, "flags"));
        return self->create_stream(self, stream_ports{src, dst, false}, fmt, f);
    }
    // Any other number of arguments ends here, such as none, a lone port or five positional ones.
    // The message shows both forms, since the count alone does not tell which one the caller
    // meant.
    throw py::type_error("create_stream(port, format, flags=0) or create_stream(src_port, dst_port, format, flags)");
}

// The lambdas take the shared_ptr and not a plain reference where the handle must be passed on or
// returned. __enter__ gives back the same handle, so the name after `as` is the very object the
// `with` statement closes. __exit__ accepts the three exception arguments unnamed and returns
// None, so an exception from the block goes on to the caller after the close.
void register_context(py::module_ &m)
{
    // The holder is a shared_ptr because Python is not the only owner: a session holds its context
    // too. With a unique_ptr holder, dropping the last Python reference would destroy a context
    // whose sessions are still in use.
    py::class_<context_handle, context_ptr>(m, "Context",
                                            "The first object of an application: holds the CNAME and the sockets "
                                            "of every session created through it. Use it with `with`.")
        .def(py::init<>())
        .def(
            "create_session",
            [](const context_ptr &self, const std::string &remote, const py::object &local) {
                // None and an empty string mean the same from here on: no local address was given.
                std::string l = local.is_none() ? std::string() : local.cast<std::string>();
                // One address is enough, and which of the two it is does not matter here; the call
                // is refused only when both are empty.
                if (remote.empty() && l.empty()) {
                    throw py::value_error("create_session needs a remote or a local address");
                }
                // The handle is passed to its own method so that the new session can keep a share
                // of it. The session then outlives a Context variable that goes out of scope,
                // without leaving its parent behind.
                return self->create_session(self, remote, l);
            },
            py::arg("remote_addr"), py::arg("local_addr") = py::none(),
            "A session toward remote_addr (the peer of sending streams, or the local address of receive-only "
            "streams), or from local_addr to remote_addr. Numeric addresses or host names.")
        .def(
            "destroy_session", [](const context_ptr &, const session_ptr &s) { s->close(); }, py::arg("session"),
            "Destroys the session and every stream it still holds.")
        .def_property_readonly(
            "cname", [](const context_ptr &self) { return self->get().get_cname(); },
            "The CNAME every stream of this context sends in RTCP.")
        .def_property_readonly(
            "crypto_enabled", [](const context_ptr &self) { return self->get().crypto_enabled(); },
            "Whether this build runs SRTP and ZRTP.")
        .def("close", &context_handle::close, "Destroys every session, then the context.")
        .def("__enter__", [](const context_ptr &self) { return self; })
        .def("__exit__", [](const context_ptr &self, const py::args &) { self->close(); });
}

// A session can be ended by its own close(), by leaving its `with` block, by
// Context.destroy_session or by closing the context. The Python object survives all of these, and
// its closed property then tells that the library's session is gone.
void register_session(py::module_ &m)
{
    py::class_<session_handle, session_ptr>(m, "Session",
                                            "Streams toward one peer, from Context.create_session. Use it with "
                                            "`with`; leaving destroys its streams.")
        .def("create_stream", &create_stream,
             "create_stream(port, format, flags=0) or create_stream(src_port, dst_port, format, flags).\n\n"
             "A started MediaStream. The one-port form takes the local port with RCE_RECEIVE_ONLY, otherwise "
             "the destination port. With RCE_SRTP_KMNGMNT_ZRTP it blocks for the key exchange (the GIL "
             "released). Raises QuorixError with the library's reason on failure.")
        .def(
            "destroy_stream",
            [](const session_ptr &self, const stream_ptr &stream, double timeout) {
                // The handles are compared by identity. MediaStream.close is not told which
                // session the caller used, so without this test a call on the wrong session would
                // still destroy the stream.
                if (stream->session() != self.get()) {
                    raise_error(RTP_NOT_FOUND, "destroy_stream: the stream belongs to another session");
                }
                // The time-out is checked before close is entered, so a ValueError here means that
                // the stream still runs.
                stream->close(destroy_timeout(timeout));
            },
            py::arg("stream"), py::arg("timeout") = default_destroy_timeout_s,
            "Stops and destroys the stream. A receive hook still running after timeout seconds raises "
            "QuorixError (RTP_TIMEOUT); the stream is then released when the hook returns.")
        .def("close", &session_handle::close, "Destroys every stream, then the session.")
        .def_property_readonly("closed", &session_handle::closed)
        .def("__enter__", [](const session_ptr &self) { return self; })
        .def("__exit__", [](const session_ptr &self, const py::args &) { self->close(); });
}

// The methods are bound without a call guard that releases the GIL, because their bodies first
// read Python arguments and let the GIL go themselves around the library call. A guard added here
// would have them touch Python objects without it. Default values are converted while the module
// is being set up; form's default is cast to a plain int, so it needs no enum type known to
// pybind11 at that moment. The two methods with a leading underscore serve FrameIterator in the
// Python helpers.
void register_stream(py::module_ &m)
{
    // The shared holder lets a MediaStream be passed to Session.destroy_stream or returned from
    // __enter__ as the same handle, so its count of running uses and its closing flag are common
    // to all who hold it.
    py::class_<stream_handle, stream_ptr>(m, "MediaStream",
                                          "One RTP stream, from Session.create_stream. Use it with `with`, or "
                                          "`async for frame in stream` under asyncio.")
        .def("push_frame", &stream_handle::push, py::arg("data"), py::arg("flags") = 0, py::arg("ts") = py::none(),
             py::arg("ntp_ts") = py::none(), py::arg("borrow") = false, py::arg("extensions") = py::none(),
             "Sends one frame from any contiguous buffer (bytes, bytearray, memoryview, numpy array), "
             "synchronously, the GIL released.\n\n"
             "bytes are sent without a copy. Other buffers could be changed by another thread during the "
             "push, so the stream takes one copy of them; borrow=True promises they will not change and "
             "skips it. ts is the RTP timestamp, ntp_ts (with ts) the NTP time of sampling; flags are RtpFlags.\n\n"
             "extensions gives the bytes of registered application elements for this frame, as {id: bytes}\n"
             "or pairs (id, bytes), each of its registered length; bytes for an unregistered ID are ignored.")
        .def("register_extension", &stream_handle::register_extension, py::arg("id"), py::arg("uri"),
             py::arg("length") = py::none(), py::arg("placement") = py::none(),
             py::arg("form") = static_cast<int>(quorix::extension_form::one_byte),
             "Registers a header extension element (RFC 8285), before the first push only.\n\n"
             "Without length: one the library fills, by its URI (transport-wide sequence number,\n"
             "abs-send-time, urn:ietf:params:rtp-hdrext:ntp-64). With length: an application element of\n"
             "that many bytes, given per push with push_frame(extensions=...), placed on the first packet\n"
             "of a frame or on every packet (extension_placement). form is an extension_form: one_byte\n"
             "(ID 1-14, 1-16 bytes) or two_byte (ID 1-255, 0-255 bytes). Received frames show the\n"
             "registered elements in Frame.extensions.")
        .def("get_malformed_extension_blocks", &stream_handle::malformed_extension_blocks,
             "Received header extension blocks dropped as malformed (their packets were not delivered).")
        .def("pull_frame", &stream_handle::pull, py::arg("timeout_ms") = py::none(),
             "The next received Frame. timeout_ms=None waits until one arrives or the stream stops; with a "
             "time-out in milliseconds it returns None when nothing came. Never raises for a time-out.")
        .def("install_receive_hook", &stream_handle::install_hook, py::arg("hook"),
             "hook(frame) runs on a library thread (with the GIL) for every received frame, instead of "
             "pull_frame. Exceptions it raises are logged to the 'quorix' logger. It should return promptly.")
        .def("install_key_picture_request_hook", &stream_handle::install_key_picture_hook, py::arg("hook"),
             "With RCE_NACK | RCE_RTCP: hook(ssrc, full_intra) runs on a library thread (with the GIL) when\n"
             "the peer asks for a key picture (a PLI, or a FIR with full_intra True), at most once per 100 ms.\n"
             "Exceptions it raises are logged to the 'quorix' logger. None removes it.")
        .def(
            "request_key_picture", [](const stream_ptr &self) { return self->request_key_picture() == RTP_OK; },
            "With RCE_NACK | RCE_RTCP: asks the remote sender for a key picture (a PLI). False when nothing\n"
            "was sent: within 200 ms of the last request, or before any remote source is known.")
        .def("configure_ctx", &stream_handle::configure, py::arg("key"), py::arg("value"),
             "Sets a ConfigKey (RCC_*) to value.")
        .def("get_configuration_value", &stream_handle::get_configuration, py::arg("key"),
             "The current value of a ConfigKey.")
        .def("add_srtp_ctx", &stream_handle::add_srtp, py::arg("key"), py::arg("salt"),
             "Installs the SRTP master key (16, 24 or 32 bytes by the key-size flag) and salt (14 bytes, "
             "12 with RCE_SRTP_AES_GCM) of a stream made with RCE_SRTP | RCE_SRTP_KMNGMNT_USER.")
        .def("write_sdp", &stream_handle::write_sdp, py::arg("include_keys") = false,
             "The session description with which a receiver takes what this stream sends. include_keys "
             "adds the SRTP master key in the clear (an a=crypto line).")
        .def("get_stats", &stream_handle::stats, "A StreamStats snapshot of the stream's figures.")
        .def_property_readonly("ssrc", &stream_handle::ssrc, "The stream's own SSRC.")
        .def("get_ssrc", &stream_handle::ssrc, "The stream's own SSRC.")
        .def_property_readonly("flags", &stream_handle::flags, "The StreamFlags it was created with.")
        .def_property_readonly("closed", &stream_handle::closed, "Whether the stream is destroyed.")
        .def(
            "close", [](const stream_ptr &self, double timeout) { self->close(destroy_timeout(timeout)); },
            py::arg("timeout") = default_destroy_timeout_s, "Destroys the stream, as Session.destroy_stream.")
        .def("_add_close_callback", &stream_handle::add_close_callback)
        .def("_install_waking_hook", &stream_handle::install_waking_hook)
        .def("__enter__", [](const stream_ptr &self) { return self; })
        .def("__exit__", [](const stream_ptr &self, const py::args &) { self->close(default_destroy_timeout_s); });
}

} // namespace

// Context is registered before Session although create_session returns one: pybind11 looks the
// types up when a call converts its values, so this order affects the signature text in the
// docstrings and not the calls themselves. All three must be done before the Python helpers run.
void register_objects(py::module_ &m)
{
    register_context(m);
    register_session(m);
    register_stream(m);
}

} // namespace quorix_py
