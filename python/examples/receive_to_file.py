#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Receives an H.265 stream and writes its NAL units (with start codes) to a file, until no frame has
come for IDLE seconds.

    receive_to_file.py OUT [--port 8888] [--address 127.0.0.1] [--idle 2]
"""
import argparse

import quorix


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--port", type=int, default=8888)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--idle", type=float, default=2)
    a = ap.parse_args()
    frames = 0
    with quorix.Context() as ctx, open(a.out, "wb") as out:
        stream = ctx.create_session(a.address).create_stream(a.port, quorix.RTP_FORMAT_H265, quorix.RCE_RECEIVE_ONLY)
        while True:
            frame = stream.pull_frame(int(a.idle * 1000))
            if frame is None:
                break
            out.write(frame.payload)  # straight from the library's buffer, no copy
            frames += 1
    print("wrote %d NAL units to %s" % (frames, a.out))


if __name__ == "__main__":
    main()
