#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The Python side of the benchmark rows, speaking as qx_suite does (one key=value line at the end).

    py_peer.py send --port P --frame BYTES --seconds S     pushes H.265 units to P as fast as it can
    py_peer.py send --port P --clip FILE.h264 --seconds S  pushes the clip's access units (H.264), round and round
    py_peer.py recv --port P [--seconds S]                 counts the frames that arrive on P
"""
import argparse
import resource
import time

import quorix

TUNING = ((quorix.RCC_UDP_RCV_BUF_SIZE, 4 << 20), (quorix.RCC_UDP_SND_BUF_SIZE, 4 << 20),
          (quorix.RCC_RING_BUFFER_SIZE, 32 << 20))


def cpu_us():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return (r.ru_utime + r.ru_stime) * 1e6


def tune(stream):
    for key, value in TUNING:
        stream.configure_ctx(key, value)


def clip_units(path):
    """The access units of an H.264 clip as demuxed (the same units aiortc_peer.py sends)."""
    import av
    with av.open(path) as container:
        return [bytes(p) for p in container.demux(video=0) if p.size]


def send(a):
    if a.clip:
        units, fmt = clip_units(a.clip), quorix.RTP_FORMAT_H264
    else:
        # one NAL unit of type 1 behind a start code, free of start-code patterns, as qx_suite's
        units, fmt = [b"\x00\x00\x00\x01\x02\x01" + b"\x5a" * (a.frame - 6)], quorix.RTP_FORMAT_H265
    with quorix.Context() as ctx:
        s = ctx.create_session("127.0.0.1").create_stream(a.port + 1, a.port, fmt, quorix.RCE_SYSTEM_CALL_CLUSTERING)
        tune(s)
        frames, c0, t0 = 0, cpu_us(), time.monotonic()
        end = t0 + a.seconds
        while time.monotonic() < end:
            s.push_frame(units[frames % len(units)])
            frames += 1
        secs = time.monotonic() - t0
        print("frames=%d seconds=%.4f fps=%.1f cpu_us=%.0f" % (frames, secs, frames / secs, cpu_us() - c0),
              flush=True)


def recv(a):
    with quorix.Context() as ctx:
        s = ctx.create_session("", "127.0.0.1").create_stream(a.port, quorix.RTP_FORMAT_H265, quorix.RCE_RECEIVE_ONLY)
        tune(s)
        print("ready", flush=True)
        frames = nbytes = 0
        first = last = None
        c0 = cpu_us()
        deadline = time.monotonic() + a.seconds
        while time.monotonic() < deadline:
            f = s.pull_frame(300 if frames else 1000)
            if f is None:
                if frames:
                    break
                continue
            last = time.monotonic()
            first = first or last
            frames += 1
            nbytes += len(f)
        secs = (last - first) if frames else 0.0
        print("frames=%d bytes=%d seconds=%.4f cpu_us=%.0f" % (frames, nbytes, secs, cpu_us() - c0), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("send", "recv"))
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--frame", type=int, default=100000)
    ap.add_argument("--clip", help="an H.264 elementary stream to send instead of --frame units")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--streams", type=int, choices=(1,), default=1, help="as qx_suite's; one stream only")
    a = ap.parse_args()
    send(a) if a.mode == "send" else recv(a)


if __name__ == "__main__":
    main()
