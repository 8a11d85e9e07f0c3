// SPDX-License-Identifier: BSD-2-Clause
// quorix.MediaStream's calls: pushes borrow the caller's buffer where nothing can change it, pulls
// wait in short slices so that destruction and Ctrl-C are noticed.
#include "frame.hh"
#include "handles.hh"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <vector>

namespace quorix_py {

namespace {

// A pull waits at most this long inside the library before it looks at signals and teardown.
constexpr long long pull_slice_ms = 100;

// Holds a contiguous read-only view of a buffer-protocol object for the length of a push.
class buffer_view {
public:
    // PyBUF_SIMPLE asks for plain contiguous bytes, so a strided numpy slice such as a[::2] is
    // refused and not silently copied. When the constructor throws, the destructor does not run,
    // so a view that was never obtained is not released.
    explicit buffer_view(const py::object &data)
    {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            // The Python error set by the failed call must go before the type's name is looked up,
            // and so that the TypeError thrown here is the one the caller sees.
            PyErr_Clear();
            throw py::type_error("push_frame needs a contiguous buffer (bytes, bytearray, memoryview, numpy "
                                 "array), not " +
                                 std::string(py::str(data.get_type().attr("__name__"))));
        }
    }
    // Needs the GIL, so a view must outlive any block that released it. While the view is held, a
    // bytearray refuses to be resized: its contents may change, but the pointer stays valid.
    ~buffer_view() { PyBuffer_Release(&view_); }
    buffer_view(const buffer_view &) = delete;
    buffer_view &operator=(const buffer_view &) = delete;

    // Writable in type only: the view was not requested as writable, and for bytes the memory
    // belongs to an immutable object.
    uint8_t *data() const { return static_cast<uint8_t *>(view_.buf); }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Covers 2**63 to 2**64 - 1 as well, which a signed 64-bit integer cannot hold. bool is a subclass
// of int in Python, so without its own test True would pass as 1.
uint64_t checked_uint64(const py::handle &value, const char *name)
{
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be an int");
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
    // The return value alone cannot tell a failure: the error result has all bits set, which is
    // also the valid input 2**64 - 1. Negative and too large numbers both end here.
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " must be between 0 and 2**64 - 1");
    }
    return v;
}

// The application elements of one push, copied out of their Python objects: {id: bytes} or an
// iterable of (id, bytes) pairs.
class extension_list {
public:
    // Works in two passes: the first copies each element's bytes, the second sets the pointers to
    // the copies. None leaves both vectors empty.
    explicit extension_list(const py::object &extensions)
    {
        if (extensions.is_none()) {
            return;
        }
        py::object pairs = PyDict_Check(extensions.ptr()) ? extensions.attr("items")() : extensions;
        // bytes and str can be iterated too, so they are refused by type; otherwise the loop would
        // complain about their first item and not about the argument as a whole.
        if (PyObject_HasAttrString(pairs.ptr(), "__iter__") == 0 || PyBytes_Check(pairs.ptr()) ||
            PyUnicode_Check(pairs.ptr())) {
            throw py::type_error("extensions must be a dict {id: bytes} or pairs (id, bytes)");
        }
        for (py::handle item : pairs) {
            py::tuple pair = as_pair(item);
            auto id = static_cast<uint8_t>(checked_int(pair[0], 1, 255, "extension id"));
            // The view lasts for this round of the loop alone, and a generator may drop its bytes
            // object right after, hence the copy on the next line.
            buffer_view bytes{py::object(pair[1])};
            storage_.emplace_back(bytes.data(), bytes.data() + bytes.size());
            // The pointer stays null until the second pass. An empty bytes value is accepted and
            // gets size 0.
            elements_.push_back({id, nullptr, bytes.size()});
        }
        // storage_ is complete: its buffers no longer move.
        for (size_t i = 0; i < elements_.size(); ++i) {
            elements_[i].data = storage_[i].data();
        }
    }

    // Without elements the library gets a null pointer together with a count of 0.
    const quorix::extension_bytes *data() const { return elements_.empty() ? nullptr : elements_.data(); }
    size_t size() const { return elements_.size(); }

private:
    static py::tuple as_pair(py::handle item)
    {
        // A list such as [1, b"x"] is refused as well: the code takes a tuple of exactly two,
        // which is what dict.items() yields.
        if (!PyTuple_Check(item.ptr()) || PyTuple_Size(item.ptr()) != 2) {
            throw py::type_error("each extension must be a pair (id, bytes)");
        }
        return py::reinterpret_borrow<py::tuple>(item);
    }

    std::vector<std::vector<uint8_t>> storage_;
    std::vector<quorix::extension_bytes> elements_;
};

// Call it with the GIL held, after the block that released it has ended, because a failure becomes
// a Python exception.
void check(rtp_error_t ret, const char *what)
{
    if (ret != RTP_OK) {
        raise_error(ret, what);
    }
}

// For these keys any 32-bit pattern can be a real value, so get_configuration must not read a
// negative result as an error.
bool is_ssrc_key(int key)
{
    return key == RCC_SSRC || key == RCC_REMOTE_SSRC || key == RCC_RTX_SSRC;
}

} // namespace

// Everything that touches Python objects happens before the GIL is released. The elements and the
// view are declared before the use, so on return or on an exception the use ends first and the
// buffers go after it, with the GIL held again.
void stream_handle::push(const py::object &data, const py::object &flags, const py::object &ts,
                         const py::object &ntp_ts, bool borrow, const py::object &extensions)
{
    int rtp_flags = static_cast<int>(checked_int(flags, 0, INT_MAX, "flags"));
    quorix::push_options options;
    // Presence is kept apart from the value because 0 is a valid timestamp: ts=0 gives has_ts
    // true, ts=None gives has_ts false.
    options.has_ts = !ts.is_none();
    options.ts = options.has_ts ? static_cast<uint32_t>(checked_int(ts, 0, UINT32_MAX, "ts")) : 0;
    options.has_ntp = !ntp_ts.is_none();
    options.ntp = options.has_ntp ? checked_uint64(ntp_ts, "ntp_ts") : 0;
    if (options.has_ntp && !options.has_ts) {
        throw py::value_error("ntp_ts needs ts");
    }
    // options holds raw pointers into this list, so it must live until push_frame has returned.
    extension_list elements(extensions);
    options.extensions = elements.data();
    options.extension_count = elements.size();
    buffer_view view(data);
    // bytes cannot change while the push reads them; anything else could be changed by another
    // Python thread once the GIL is released, so the stream takes one copy unless the caller vouches.
    if (!borrow && !PyBytes_Check(data.ptr())) {
        rtp_flags |= RTP_COPY;
    }
    use stream(*this);
    rtp_error_t ret = RTP_OK;
    {
        // Lets other Python threads run during the send, and with them hooks on library threads
        // that wait for the GIL.
        py::gil_scoped_release release;
        ret = stream->push_frame(view.data(), view.size(), options, rtp_flags);
    }
    check(ret, "push_frame");
}

// The length picks the library's overload: None means a built-in element, any number an
// application element. The test is for None and not for zero, so length=0 still registers an
// application element.
void stream_handle::register_extension(const py::object &id, const std::string &uri, const py::object &length,
                                       const py::object &placement, const py::object &form)
{
    auto element_id = static_cast<unsigned>(checked_int(id, 1, 255, "id"));
    auto element_form = static_cast<quorix::extension_form>(checked_int(form, 0, 1, "form"));
    // The built-in overload has no parameter for a placement, so one given there would be lost
    // without notice.
    if (length.is_none() && !placement.is_none()) {
        throw py::type_error("register_extension: placement is for application elements, which need a length");
    }
    bool application = !length.is_none();
    auto len = application ? static_cast<size_t>(checked_int(length, 0, 255, "length")) : 0;
    auto where = placement.is_none()
                     ? quorix::extension_placement::first_packet
                     : static_cast<quorix::extension_placement>(checked_int(placement, 0, 1, "placement"));
    use stream(*this);
    rtp_error_t ret = RTP_OK;
    {
        py::gil_scoped_release release;
        ret = application ? stream->register_extension(element_id, uri, len, where, element_form)
                          : stream->register_extension(element_id, uri, element_form);
    }
    check(ret, "register_extension");
}

uint64_t stream_handle::malformed_extension_blocks()
{
    use stream(*this);
    return stream->get_malformed_extension_blocks();
}

// Waits in slices. A time-out of 250 ms runs as 100, 100 and 50, with left going from 250 to 150,
// 50 and 0, then returns None. A time-out of 0 makes a single call with a wait of 0.
py::object stream_handle::pull(const py::object &timeout_ms)
{
    bool forever = timeout_ms.is_none();
    long long left = forever ? 0 : checked_int(timeout_ms, 0, INT_MAX, "timeout_ms");
    use stream(*this);
    for (;;) {
        long long slice = forever ? pull_slice_ms : std::min(left, pull_slice_ms);
        quorix::frame::rtp_frame *frame = nullptr;
        rtp_error_t reason = RTP_OK;
        {
            py::gil_scoped_release release;
            frame = stream->pull_frame(static_cast<size_t>(slice));
            // Read straight after the pull, before another library call on this thread can change
            // it.
            reason = rtp_errno;
        }
        // Looked at before the closing flag, so a frame that did arrive is handed over even while
        // the stream is being closed.
        if (frame != nullptr) {
            return received_frame::wrap(frame);
        }
        if (reason == RTP_INVALID_VALUE) {
            raise_error(reason, "pull_frame");
        }
        if (reason != RTP_TIMEOUT) {
            return py::none(); // reception stopped
        }
        // Python runs signal handlers on its main thread, and only when it gets the chance. This
        // gives it one after each slice, so Ctrl-C raises KeyboardInterrupt within about 100 ms
        // and not after the whole wait.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        // Counts the wait that was asked for and not the time that passed, so waiting for the GIL
        // or running signal handlers adds to the total.
        left -= slice;
        bool stopping = false;
        {
            // This pull is itself a use that destruction waits for. Without the look at closing_,
            // a pull without a time-out would keep the closing thread waiting. The lock is taken
            // with the GIL held, so no thread may wait for the GIL while it holds mtx_.
            std::lock_guard<std::mutex> lock(mtx_);
            stopping = closing_;
        }
        if (stopping || (!forever && left <= 0)) {
            return py::none();
        }
    }
}

void stream_handle::install_hook(py::object callable)
{
    install_receive(std::move(callable), -1);
}

void stream_handle::install_waking_hook(py::object callable, int wake_fd)
{
    // Refused here because install_receive takes a negative number to mean a plain hook, and would
    // install one that wakes nobody.
    if (wake_fd < 0) {
        throw py::value_error("wake_fd must be an open file descriptor");
    }
    install_receive(std::move(callable), wake_fd);
}

void stream_handle::install_receive(py::object callable, int wake_fd)
{
    if (!PyCallable_Check(callable.ptr())) {
        throw py::type_error("install_receive_hook needs a callable taking one Frame");
    }
    use stream(*this);
    auto state = std::make_unique<hook_state>();
    state->callable = std::move(callable);
    if (wake_fd >= 0) {
        // Ours to close when the hook is gone, whatever the caller does with its own.
        state->wake_fd = ::fcntl(wake_fd, F_DUPFD_CLOEXEC, 0);
        if (state->wake_fd < 0) {
            throw py::value_error("wake_fd is not an open file descriptor");
        }
    }
    // Decided by the caller's descriptor; the duplicate kept in the state is the one written to.
    auto *hook = wake_fd >= 0 ? &hook_state::call_and_wake : &hook_state::call;
    hook_state *raw = state.get();
    // Stored before the library learns of it, because a library thread may call the hook before
    // the install call returns. The library gets the bare pointer while hooks_ keeps ownership. If
    // the install fails, the state simply stays until the stream goes.
    hooks_.push_back(std::move(state));
    rtp_error_t ret = RTP_OK;
    {
        py::gil_scoped_release release;
        ret = stream->install_receive_hook(raw, hook);
    }
    check(ret, "install_receive_hook");
}

// None leaves raw null, and the library then gets a null argument and a null function. The earlier
// state remains in hooks_, since a call to it may still be under way.
void stream_handle::install_key_picture_hook(py::object callable)
{
    if (!callable.is_none() && !PyCallable_Check(callable.ptr())) {
        throw py::type_error("install_key_picture_request_hook needs a callable taking (ssrc, full_intra), or None");
    }
    use stream(*this);
    hook_state *raw = nullptr;
    if (!callable.is_none()) {
        auto state = std::make_unique<hook_state>();
        state->callable = std::move(callable);
        raw = state.get();
        hooks_.push_back(std::move(state));
    }
    rtp_error_t ret = RTP_OK;
    {
        // The library runs the hook under the lock this call takes: a hook waiting for the GIL
        // would otherwise wait for us while we wait for it.
        py::gil_scoped_release release;
        ret = stream->install_key_picture_request_hook(raw, raw == nullptr ? nullptr : &hook_state::call_key_picture);
    }
    check(ret, "install_key_picture_request_hook");
}

// RTP_NOT_READY is an ordinary answer here and is returned, which the binding turns into False.
// Any other failure raises.
rtp_error_t stream_handle::request_key_picture()
{
    use stream(*this);
    rtp_error_t ret = RTP_OK;
    {
        py::gil_scoped_release release;
        ret = stream->request_key_picture();
    }
    if (ret != RTP_NOT_READY) {
        check(ret, "request_key_picture");
    }
    return ret;
}

void stream_handle::configure(const py::object &key, const py::object &value)
{
    // Key and value are converted before the use begins. Only their type and width are checked
    // here: whether a value suits its key is for the library to say, and its refusal is raised
    // below.
    int k = static_cast<int>(checked_int(key, 0, INT_MAX, "key"));
    ssize_t v = static_cast<ssize_t>(checked_int(value, LLONG_MIN, LLONG_MAX, "value"));
    use stream(*this);
    rtp_error_t ret = RTP_OK;
    {
        py::gil_scoped_release release;
        ret = stream->configure_ctx(k, v);
    }
    check(ret, "configure_ctx");
}

// The library returns values and errors through the same int, so the order of the tests matters:
// SSRC keys first, error codes after.
long long stream_handle::get_configuration(const py::object &key)
{
    int k = static_cast<int>(checked_int(key, 0, INT_MAX, "key"));
    use stream(*this);
    int v = stream->get_configuration_value(k);
    if (is_ssrc_key(k)) {
        // An SSRC of 0xFFFFFFFF arrives as -1. Going through uint32_t makes it 4294967295, where a
        // direct widening would keep it at -1.
        return static_cast<uint32_t>(v);
    }
    if (v == -1) {
        raise_error(RTP_INVALID_VALUE, "get_configuration_value");
    }
    // This error code comes back in place of a value, so it is turned into an exception and not
    // shown as a setting.
    if (v == RTP_NOT_INITIALIZED) {
        raise_error(RTP_NOT_INITIALIZED, "get_configuration_value");
    }
    return v;
}

void stream_handle::add_srtp(const py::bytes &key, const py::bytes &salt)
{
    // The library re-runs a running plain stream's set-up here and leaves it unusable: refused first.
    if ((flags_ & RCE_SRTP) == 0 || (flags_ & RCE_SRTP_KMNGMNT_USER) == 0) {
        raise_error(RTP_INVALID_VALUE, "add_srtp_ctx needs a stream made with RCE_SRTP | RCE_SRTP_KMNGMNT_USER");
    }
    // Copies, because the library call takes non-const pointers and bytes objects must not be
    // written to. They also stay valid without the GIL.
    std::string k = key;
    std::string s = salt;
    // The 256-bit flag is tested first and wins if both are set; with neither the key is 16 bytes,
    // for AES-128.
    size_t key_len = (flags_ & RCE_SRTP_KEYSIZE_256) != 0 ? 32 : (flags_ & RCE_SRTP_KEYSIZE_192) != 0 ? 24 : 16;
    size_t salt_len = (flags_ & RCE_SRTP_AES_GCM) != 0 ? 12 : 14;
    // The library reads exactly these lengths from the pointers: shorter bytes would be over-read.
    if (k.size() != key_len) {
        throw py::value_error("add_srtp_ctx: the key must be " + std::to_string(key_len) +
                              " bytes for this stream, not " + std::to_string(k.size()));
    }
    if (s.size() != salt_len) {
        throw py::value_error("add_srtp_ctx: the salt must be " + std::to_string(salt_len) +
                              " bytes for this stream, not " + std::to_string(s.size()));
    }
    use stream(*this);
    rtp_error_t ret = RTP_OK;
    {
        py::gil_scoped_release release;
        ret = stream->add_srtp_ctx(reinterpret_cast<uint8_t *>(k.data()), reinterpret_cast<uint8_t *>(s.data()));
    }
    check(ret, "add_srtp_ctx");
}

// Without include_keys the text carries no key line, so callers have to ask for the secret
// explicitly. The GIL stays held during the call, unlike in push or pull.
std::string stream_handle::write_sdp(bool include_keys)
{
    use stream(*this);
    std::string sdp;
    check(stream->write_sdp(sdp, include_keys ? quorix::sdp_keys::include_crypto_line : quorix::sdp_keys::omit),
          "write_sdp");
    return sdp;
}

// Serves both the ssrc property and get_ssrc. The use keeps the stream from being destroyed during
// the read.
uint32_t stream_handle::ssrc()
{
    use stream(*this);
    return stream->get_ssrc();
}

} // namespace quorix_py
