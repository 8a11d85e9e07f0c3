#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Sends numpy arrays as generic frames over loopback and reads them back as arrays, without copies
on either side beyond the one the stream takes of a mutable buffer.

    numpy_frames.py [--port 9100] [--frames 10]
"""
import argparse

import numpy

import quorix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=9100)
    ap.add_argument("--frames", type=int, default=10)
    a = ap.parse_args()
    flags = quorix.RCE_FRAGMENT_GENERIC
    with quorix.Context() as ctx:
        session = ctx.create_session("127.0.0.1")
        rx = session.create_stream(a.port, quorix.RTP_FORMAT_GENERIC, flags | quorix.RCE_RECEIVE_ONLY)
        tx = session.create_stream(a.port, quorix.RTP_FORMAT_GENERIC, flags | quorix.RCE_SEND_ONLY)
        for i in range(a.frames):
            image = numpy.full((120, 160), i, dtype=numpy.uint16)  # a 38 KB picture
            tx.push_frame(image)  # mutable: the stream copies it once
            frame = rx.pull_frame(2000)
            if frame is None:
                raise SystemExit("frame %d lost" % i)
            back = numpy.frombuffer(frame, dtype=numpy.uint16).reshape(image.shape)  # a view of the frame
            assert (back == image).all()
        print("%d arrays sent and received" % a.frames)


if __name__ == "__main__":
    main()
