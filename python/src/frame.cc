// SPDX-License-Identifier: BSD-2-Clause
// Received frames: the payload stays in the library's allocation and is exposed through the buffer
// protocol, so frame.payload is a memoryview without a copy that keeps the frame alive.
#include "frame.hh"

namespace quorix_py {

// Runs when the Python Frame is collected. A memoryview holds a reference to its Frame, so the
// payload can't be freed under an open view. The result is dropped because a destructor has nobody
// to report it to.
received_frame::~received_frame()
{
    (void)quorix::frame::dealloc_frame(frame_);
}

// Ownership passes to the returned object: the caller must neither free nor use the raw pointer
// afterwards. hook_state::call takes the GIL before it comes here.
py::object received_frame::wrap(quorix::frame::rtp_frame *frame)
{
    // The borrowed datagram lives only while a hook runs; a frame kept longer must not point at it.
    frame->dgram = nullptr;
    // Cleared together with the pointer, so the size never describes a datagram that is no longer
    // there.
    frame->dgram_size = 0;
    // The unique_ptr matches the holder type declared in register_frame, so the cast moves
    // ownership into the Python object; received_frame itself can't be copied.
    return py::cast(std::make_unique<received_frame>(frame));
}

namespace {

// Takes the Python object, not the C++ one, because the view has to hold a reference to it.
py::object payload_view(py::object self)
{
    // Goes through the buffer function given to def_buffer, so the view has the shape and
    // read-only state set there.
    PyObject *view = PyMemoryView_FromObject(self.ptr());
    if (view == nullptr) {
        throw py::error_already_set();
    }
    // The call returned a new reference. Borrowing would add a second one that nobody drops, and
    // the view would then keep its frame in memory for good.
    return py::reinterpret_steal<py::object>(view);
}

// Copies the data, so the result doesn't depend on the frame's life. A header without data still
// yields a tuple: type 7 with a null pointer gives (7, b''), while None means no header at all.
py::object extension(const received_frame &f)
{
    const quorix::frame::ext_header *ext = f.get()->ext;
    if (ext == nullptr) {
        return py::none();
    }
    py::bytes data(reinterpret_cast<const char *>(ext->data), ext->data == nullptr ? 0 : ext->len);
    return py::make_tuple(ext->type, data);
}

// The registered elements of the frame's first packet, copied: they are a few bytes each.
py::tuple extensions(const received_frame &f)
{
    const quorix::frame::rtp_frame *frame = f.get();
    // A null array counts as empty whatever the count field says.
    size_t count = frame->ext_elements == nullptr ? 0 : frame->ext_element_count;
    // The tuple starts with unset slots, so the loop must fill every one of them; both use the
    // same count.
    py::tuple out(count);
    for (size_t i = 0; i < count; ++i) {
        const quorix::frame::rtp_ext_element &e = frame->ext_elements[i];
        py::bytes data(reinterpret_cast<const char *>(e.data), e.data == nullptr ? 0 : e.len);
        out[i] = py::make_tuple(e.id, data);
    }
    return out;
}

// header.cc gives the number of entries: with cc = 2 the list holds csrc[0] and csrc[1]. A null
// array ends the loop before the first read and gives an empty list.
py::list csrcs(const received_frame &f)
{
    py::list out;
    const quorix::frame::rtp_frame *frame = f.get();
    for (unsigned i = 0; frame->csrc != nullptr && i < frame->header.cc; ++i) {
        out.append(frame->csrc[i]);
    }
    return out;
}

} // namespace

void register_frame(py::module_ &m)
{
    // No constructor is defined, so Python code can't create a Frame; instances come from
    // received_frame::wrap.
    py::class_<received_frame, std::unique_ptr<received_frame>>(
        m, "Frame", py::buffer_protocol(),
        "A received frame. Its payload is readable through the buffer protocol without a copy\n"
        "(bytes(frame.payload), numpy.frombuffer(frame)); the frame owns it and stays valid after its\n"
        "stream is destroyed.")
        .def_buffer([](received_frame &f) {
            // One dimension of single bytes: a payload of 1200 bytes has shape (1200,) and stride
            // (1,). The final true marks it read-only, so a request for a writable buffer is
            // refused.
            const quorix::frame::rtp_frame *frame = f.get();
            return py::buffer_info(frame->payload, 1, py::format_descriptor<uint8_t>::format(), 1,
                                   {static_cast<py::ssize_t>(frame->payload_len)}, {1}, true);
        })
        .def_property_readonly("payload", &payload_view, "The payload as a read-only memoryview (no copy).")
        .def("__len__", [](const received_frame &f) { return f.get()->payload_len; })
        .def_property_readonly(
            "timestamp", [](const received_frame &f) { return f.get()->header.timestamp; }, "RTP timestamp.")
        .def_property_readonly(
            "seq", [](const received_frame &f) { return f.get()->header.seq; }, "RTP sequence number.")
        .def_property_readonly(
            "ssrc", [](const received_frame &f) { return f.get()->header.ssrc; }, "Synchronisation source.")
        .def_property_readonly(
            "marker", [](const received_frame &f) { return f.get()->header.marker != 0; }, "Marker bit.")
        .def_property_readonly(
            "payload_type", [](const received_frame &f) { return f.get()->header.payload; }, "RTP payload type.")
        .def_property_readonly(
            "version", [](const received_frame &f) { return f.get()->header.version; }, "RTP version (2).")
        .def_property_readonly(
            "padding_len", [](const received_frame &f) { return f.get()->padding_len; },
            "Padding bytes that were stripped.")
        .def_property_readonly("csrc", &csrcs, "The contributing sources, a list of ints.")
        .def_property_readonly("extension", &extension,
                               "The raw header extension as (type, data bytes), or None without one.")
        .def_property_readonly("extensions", &extensions,
                               "The registered extension elements of the frame's first packet (see\n"
                               "MediaStream.register_extension), a tuple of (id, data bytes) in wire order;\n"
                               "empty without any. The transport-wide number and abs-send-time are left out.")
        .def("__repr__", [](const received_frame &f) {
            const quorix::frame::rtp_frame *frame = f.get();
            return "<quorix.Frame " + std::to_string(frame->payload_len) + " bytes, timestamp " +
                   std::to_string(frame->header.timestamp) + ", ssrc " + std::to_string(frame->header.ssrc) + ">";
        });
}

} // namespace quorix_py
