# SPDX-License-Identifier: BSD-2-Clause
"""Frames through Python both ways: every format, every buffer kind, the frame's fields and lifetime."""
import array

import numpy
import pytest

import quorix

WAIT_MS = 2000

# first bytes of a unit of each format; generic frames need none
FORMATS = [
    ("generic", quorix.RTP_FORMAT_GENERIC, b""),
    ("h264", quorix.RTP_FORMAT_H264, b"\x65"),
    ("h265", quorix.RTP_FORMAT_H265, b"\x26\x01"),
    ("h266", quorix.RTP_FORMAT_H266, b"\x00\x41"),
    ("v3c", quorix.RTP_FORMAT_ATLAS, b"\x40\x01"),
]


def pattern(size, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(size))


@pytest.mark.parametrize("name,fmt,header", FORMATS, ids=[f[0] for f in FORMATS])
def test_round_trip_every_format(link_factory, name, fmt, header):
    video = fmt != quorix.RTP_FORMAT_GENERIC
    flags = quorix.RCE_NO_H26X_PREPEND_SC if video else quorix.RCE_FRAGMENT_GENERIC
    link = link_factory(fmt, 0 if video else quorix.RCE_FRAGMENT_GENERIC, flags)
    for size in (100, 3000, 20000):
        unit = header + pattern(size, size)
        link.tx.push_frame(unit, quorix.RTP_NO_H26X_SCL if video else 0)
        frame = link.rx.pull_frame(WAIT_MS)
        assert frame is not None, size
        assert bytes(frame.payload) == unit
        assert frame.ssrc == link.tx.ssrc
        assert frame.payload_type == int(fmt)
        assert frame.version == 2


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda b: numpy.frombuffer(b, dtype=numpy.uint8).copy(),
    lambda b: numpy.frombuffer(b, dtype=numpy.uint32),  # element size is no concern: bytes are bytes
    lambda b: array.array("B", b),
], ids=["bytes", "bytearray", "memoryview", "numpy", "numpy-u32", "array"])
def test_push_takes_any_buffer(link, make):
    data = pattern(4000, 3)
    link.tx.push_frame(make(data))
    frame = link.rx.pull_frame(WAIT_MS)
    assert frame is not None
    assert bytes(frame.payload) == data


def test_borrowed_bytearray_and_copy_leave_the_caller_free(link):
    data = bytearray(pattern(5000, 9))
    link.tx.push_frame(data, borrow=True)
    link.tx.push_frame(data)  # copied: the caller may change it at once
    data[:] = bytes(len(data))
    for _ in range(2):
        frame = link.rx.pull_frame(WAIT_MS)
        assert bytes(frame.payload) == pattern(5000, 9)


def test_frame_fields_and_timestamp(link):
    link.tx.push_frame(b"abc", ts=123456)
    frame = link.rx.pull_frame(WAIT_MS)
    assert frame.timestamp == 123456
    assert frame.marker
    assert frame.csrc == []
    assert frame.extension is None and frame.extensions == ()
    assert len(frame) == 3
    view = frame.payload
    assert view.readonly and view.nbytes == 3
    assert numpy.frombuffer(frame, dtype=numpy.uint8).tolist() == [97, 98, 99]
    with pytest.raises(TypeError):
        view[0] = 1


@pytest.mark.parametrize("ext_id,length,placement,form,size", [
    (1, 4, quorix.extension_placement.first_packet, quorix.extension_form.one_byte, 500),
    (14, 16, quorix.extension_placement.every_packet, quorix.extension_form.one_byte, 500),
    (200, 0, quorix.extension_placement.first_packet, quorix.extension_form.two_byte, 500),
    (7, 40, quorix.extension_placement.every_packet, quorix.extension_form.two_byte, 500),
    (2, 8, quorix.extension_placement.first_packet, quorix.extension_form.one_byte, 5000),
    (9, 3, quorix.extension_placement.every_packet, quorix.extension_form.two_byte, 5000),
], ids=["one-byte-first", "one-byte-every-16", "two-byte-empty", "two-byte-every-40", "fragmented-first",
        "fragmented-every"])
def test_application_extension_reaches_the_frame(link, ext_id, length, placement, form, size):
    uri = "urn:example:python-frames"
    for stream in (link.tx, link.rx):
        stream.register_extension(ext_id, uri, length, placement, form)
    value = bytes(range(40, 40 + length))
    link.tx.push_frame(pattern(size, 2), extensions={ext_id: value})
    link.tx.push_frame(b"plain")  # no bytes given: no element
    first, second = link.rx.pull_frame(WAIT_MS), link.rx.pull_frame(WAIT_MS)
    assert bytes(first.payload) == pattern(size, 2) and first.extensions == ((ext_id, value),)
    assert bytes(second.payload) == b"plain" and second.extensions == ()
    assert link.rx.get_malformed_extension_blocks() == 0


def test_built_in_ntp64_element_carries_the_sampling_time(link):
    for stream in (link.tx, link.rx):
        stream.register_extension(3, "urn:ietf:params:rtp-hdrext:ntp-64")
    ntp = 0x0123456789ABCDEF
    link.tx.push_frame(b"sampled", ts=90000, ntp_ts=ntp)
    assert link.rx.pull_frame(WAIT_MS).extensions == ((3, ntp.to_bytes(8, "big")),)


def test_frame_outlives_its_stream_and_context(link):
    link.tx.push_frame(pattern(30000, 1))
    frame = link.rx.pull_frame(WAIT_MS)
    view = frame.payload
    del frame  # the view alone keeps the frame
    link.close()
    assert bytes(view) == pattern(30000, 1)


def test_pull_times_out_with_none(link):
    assert link.rx.pull_frame(0) is None
    assert link.rx.pull_frame(30) is None


def test_pull_without_timeout_returns_none_when_the_stream_stops(link):
    import threading
    got = []
    t = threading.Thread(target=lambda: got.append(link.rx.pull_frame()))
    t.start()
    link.rx.close()
    t.join(10)
    assert not t.is_alive()
    assert got == [None]


def test_calls_on_a_destroyed_stream_raise(link):
    link.rx.close()
    with pytest.raises(quorix.QuorixError) as e:
        link.rx.pull_frame(0)
    assert e.value.error_code == quorix.ErrorCode.RTP_NOT_INITIALIZED


def test_a_buffer_changed_during_pushes_never_crashes(link):
    import threading
    data = bytearray(pattern(60000, 5))
    stop = threading.Event()
    refused = []

    def meddle():
        while not stop.is_set():
            try:
                data.extend(b"x")  # a resize while a push holds the buffer is refused
                del data[-1:]
            except BufferError:
                refused.append(1)
            data[0] ^= 1

    t = threading.Thread(target=meddle)
    t.start()
    try:
        for _ in range(50):
            link.tx.push_frame(data)
    finally:
        stop.set()
        t.join()
    sizes = set()
    while (frame := link.rx.pull_frame(500)) is not None:
        sizes.add(len(frame))
    assert sizes and sizes <= {60000, 60001}
