#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""aiortc's RTP sender pushing an H.264 clip to a UDP port, for the benchmark suite's comparison with
py_peer.py (quorix from Python). One key=value line at the end, as qx_suite prints.

    aiortc_peer.py --port P --clip FILE [--seconds S]

aiortc's RTCRtpSender runs as in a peer connection (its H.264 packetiser, header extensions, RTP
history, RTCP task) over a transport that writes the datagrams to a connected UDP socket: its
DTLS-SRTP transport and ICE are left out, so this is aiortc's plain RTP path, at its fastest.
"""
import argparse
import asyncio
import fractions
import resource
import socket
import time

import av
from aiortc import RTCRtpSender
from aiortc.mediastreams import MediaStreamError, MediaStreamTrack
from aiortc.rtcrtpparameters import RTCRtcpParameters, RTCRtpCodecParameters, RTCRtpSendParameters


def cpu_us():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e6


def clip_packets(path):
    """The clip's access units as demuxed packets, stamped at 30 frames/s (a raw stream has no times)."""
    container = av.open(path)
    packets = [p for p in container.demux(video=0) if p.size]
    for i, p in enumerate(packets):
        p.pts, p.time_base = i, fractions.Fraction(1, 30)
    return container, packets


class ClipTrack(MediaStreamTrack):
    """Hands the sender the clip's units, round and round, as fast as it takes them, for `seconds`."""
    kind = "video"

    def __init__(self, packets, seconds):
        super().__init__()
        self.packets, self.seconds = packets, seconds
        self.frames, self.t0, self.t1 = 0, None, None

    async def recv(self):
        now = time.monotonic()
        self.t0 = self.t0 or now
        self.t1 = now
        if now - self.t0 >= self.seconds:
            raise MediaStreamError
        packet = self.packets[self.frames % len(self.packets)]
        self.frames += 1
        return packet


class UdpTransport:
    """What RTCRtpSender asks of its RTCDtlsTransport, with the datagrams going out unencrypted."""
    state = "connected"
    _stats_id = "udp"

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.connect(("127.0.0.1", port))
        self.packets = 0

    def _register_rtp_sender(self, sender, parameters):
        pass

    def _unregister_rtp_sender(self, sender):
        pass

    def _get_stats(self):
        return {}

    async def _send_rtp(self, data):
        try:
            self.sock.send(data)
            self.packets += 1
        except OSError:
            pass  # a full loopback queue drops it, as it would for any sender


async def send(a):
    container, packets = clip_packets(a.clip)
    track = ClipTrack(packets, a.seconds)
    transport = UdpTransport(a.port)
    sender = RTCRtpSender(track, transport)
    codec = RTCRtpCodecParameters(mimeType="video/H264", clockRate=90000, payloadType=96,
                                  parameters={"packetization-mode": "1", "level-asymmetry-allowed": "1",
                                              "profile-level-id": "42e01f"})
    c0 = cpu_us()
    await sender.send(RTCRtpSendParameters(codecs=[codec], rtcp=RTCRtcpParameters(cname="aiortc"), muxId="0"))
    while track.readyState != "ended":
        await asyncio.sleep(0.01)
    cpu = cpu_us() - c0
    await sender.stop()
    container.close()
    secs = track.t1 - track.t0
    frames = track.frames
    print("frames=%d packets=%d seconds=%.4f fps=%.1f pps=%.0f cpu_us=%.0f" %
          (frames, transport.packets, secs, frames / secs, transport.packets / secs, cpu), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--clip", required=True)
    ap.add_argument("--seconds", type=float, default=1.0)
    asyncio.run(send(ap.parse_args()))


if __name__ == "__main__":
    main()
