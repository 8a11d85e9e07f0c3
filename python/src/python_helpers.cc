// SPDX-License-Identifier: BSD-2-Clause
// The parts of the module that are plainer in Python: the stats dataclasses and the asyncio iterator.
#include "bindings.hh"

#include <pybind11/eval.h>

namespace quorix_py {

namespace {

// StreamStats and its sub-records are built from C++ by keyword, so their field names must match
// the keys in stats.cc. In FrameIterator a frame travels from the receive hook into the deque; the
// byte on the socket pair then makes the loop drain the socket and complete the waiter, if there
// is one. None in the deque marks the end and is put back when read: [f1, f2, None] yields two
// frames, then stops, and a further __anext__ stops again. Frames queued before the end are
// therefore still delivered.
const char *helpers_source = R"PY(
import asyncio as _asyncio
import collections as _collections
import dataclasses as _dc
import socket as _socket
import typing as _typing


@_dc.dataclass(frozen=True)
class SourceStats:
    """One remote source of a stream, as this side measures it and as it reports itself."""
    ssrc: int = 0
    packets_received: int = 0
    octets_received: int = 0
    cumulative_lost: int = 0
    fraction_lost: int = 0
    extended_highest_seq: int = 0
    jitter: int = 0
    jitter_ms: float = 0.0
    rtt_valid: bool = False
    rtt_ms: float = 0.0
    rtt_clamped: int = 0
    sender_info_valid: bool = False
    sender_packet_count: int = 0
    sender_octet_count: int = 0
    left: bool = False
    timed_out: bool = False
    left_ntp: int = 0


@_dc.dataclass(frozen=True)
class RecoveryStats:
    """Loss recovery of a stream with RCE_NACK."""
    nacks_sent: int = 0
    nacks_received: int = 0
    packets_retransmitted: int = 0
    retransmissions_refused: int = 0
    packets_recovered: int = 0
    packets_given_up: int = 0
    plis_sent: int = 0
    plis_received: int = 0
    firs_sent: int = 0
    firs_received: int = 0
    feedback_rejected: int = 0
    duplicates_dropped: int = 0
    rtx_refused: int = 0
    repeats_ignored: int = 0


@_dc.dataclass(frozen=True)
class SecurityStats:
    """Packets and messages refused as hostile or broken."""
    srtp_auth_failures: int = 0
    srtp_replays: int = 0
    srtp_own_ssrc_dropped: int = 0
    zrtp_messages_dropped: int = 0
    dtls_records_dropped: int = 0


@_dc.dataclass(frozen=True)
class TransportFeedbackStats:
    """Transport-wide congestion feedback (RCE_TRANSPORT_CC)."""
    reports_sent: int = 0
    reports_received: int = 0
    packets_reported_received: int = 0
    packets_reported_lost: int = 0
    feedback_rejected: int = 0


@_dc.dataclass(frozen=True)
class CongestionStats:
    """The congestion controller's view (RCE_CONGESTION_CONTROL)."""
    target_bitrate: int = 0
    delay_based_bitrate: int = 0
    loss_based_bitrate: int = 0
    pacing_bitrate: int = 0
    queue_delay_ms: float = 0.0
    frames_dropped_by_pacer: int = 0


@_dc.dataclass(frozen=True)
class PlayoutStats:
    """Ordered delivery (RCC_PLAYOUT_DELAY) and access units (RCE_H26X_ACCESS_UNITS) of a receiver."""
    delay_ms: float = 0.0
    frames_given_up: int = 0
    frames_late: int = 0
    access_units_incomplete: int = 0


@_dc.dataclass(frozen=True)
class FecStats:
    """Forward error correction (ULPFEC, SMPTE ST 2022-1)."""
    fec_packets_sent: int = 0
    fec_packets_received: int = 0
    packets_rebuilt: int = 0
    fec_packets_refused: int = 0


@_dc.dataclass(frozen=True)
class StreamStats:
    """A stream's figures, copied at one instant: what it sent and, per remote source, what it received."""
    ssrc: int = 0
    packets_sent: int = 0
    octets_sent: int = 0
    rtcp_reports_sent: int = 0
    sources: _typing.List[SourceStats] = _dc.field(default_factory=list)
    recovery: RecoveryStats = _dc.field(default_factory=RecoveryStats)
    security: SecurityStats = _dc.field(default_factory=SecurityStats)
    feedback: TransportFeedbackStats = _dc.field(default_factory=TransportFeedbackStats)
    congestion: CongestionStats = _dc.field(default_factory=CongestionStats)
    playout: PlayoutStats = _dc.field(default_factory=PlayoutStats)
    fec: FecStats = _dc.field(default_factory=FecStats)
    payloads_refused: int = 0


class FrameIterator:
    """`async for frame in stream`: installs a receive hook that hands frames to the running loop;
    the iteration ends when the stream is destroyed."""

    def __init__(self, stream):
        self._loop = _asyncio.get_running_loop()
        self._frames = _collections.deque()
        self._waiter = None
        # The hook appends a frame with the GIL and writes to _wake_tx once it has let the GIL go.
        self._wake_rx, self._wake_tx = _socket.socketpair()
        self._wake_rx.setblocking(False)
        self._wake_tx.setblocking(False)
        self._loop.add_reader(self._wake_rx.fileno(), self._on_wake)
        stream._install_waking_hook(self._frames.append, self._wake_tx.fileno())
        stream._add_close_callback(self._end)

    def _end(self):
        self._frames.append(None)
        try:
            self._wake_tx.send(b"\0")
        except OSError:
            pass  # already full of wake-ups, or closed: the loop is gone

    def _on_wake(self):
        try:
            while self._wake_rx.recv(4096):
                pass
        except OSError:
            pass
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _close(self):
        if self._wake_rx.fileno() >= 0:
            self._loop.remove_reader(self._wake_rx.fileno())
            self._wake_rx.close()
            self._wake_tx.close()

    def __aiter__(self):
        return self

    # Runs on the loop's thread alone: a frame appended after the check below also writes a wake-up,
    # which completes the waiter set before the check.
    async def __anext__(self):
        while True:
            if self._frames:
                frame = self._frames.popleft()
                if frame is None:
                    self._frames.append(None)  # ended for good
                    self._close()
                    raise StopAsyncIteration
                return frame
            self._waiter = self._loop.create_future()
            if not self._frames:
                await self._waiter
            self._waiter = None


MediaStream.__aiter__ = lambda self: FrameIterator(self)
)PY";

} // namespace

// Runs once, while the module is being imported, and leaves its classes as attributes of quorix,
// where stats.cc looks them up by name. The source imports its own modules under names with a
// leading underscore, which a star import leaves out by default, so a user's `from quorix import
// *` does not bring in asyncio or socket. An error in the source shows up as a failed import and
// not at compile time, since to the C++ compiler it is just a string.
void register_python_helpers(py::module_ &m)
{
    // The module's own dictionary serves as globals, and as locals too since none are given. That
    // is why the last line of the source finds MediaStream by its bare name, why the new classes
    // become module attributes, and why their methods still find _asyncio or _socket when called
    // much later. The classes also take their __module__ from the __name__ in this dictionary.
    // With a separate dictionary the definitions would work but quorix.StreamStats would not
    // exist, and get_stats would fail on its first call.
    py::exec(helpers_source, m.attr("__dict__"));
}

} // namespace quorix_py
