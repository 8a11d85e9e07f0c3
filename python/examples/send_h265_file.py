#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Sends an H.265 Annex B file, one access unit at a time at FPS frames a second.

    send_h265_file.py FILE [--address 127.0.0.1] [--port 8888] [--fps 30]
"""
import argparse
import re
import time

import quorix

START_CODE = re.compile(b"\x00\x00\x01")
AUD, VPS, SPS, PPS, PREFIX_SEI = 35, 32, 33, 34, 39


def access_units(data):
    """Splits Annex B bytes before each unit that starts a new access unit (a parameter set, an AUD or a
    slice with first_slice_segment_in_pic_flag after a slice)."""
    starts = [m.start() - (1 if m.start() > 0 and data[m.start() - 1] == 0 else 0) for m in START_CODE.finditer(data)]
    begin, seen_slice = 0, False
    for pos in starts:
        header = data.find(b"\x00\x00\x01", pos) + 3
        kind = (data[header] >> 1) & 0x3F if header < len(data) else 0
        new_picture = kind < 32 and header + 2 < len(data) and data[header + 2] & 0x80
        if seen_slice and (kind in (AUD, VPS, SPS, PPS, PREFIX_SEI) or new_picture):
            yield memoryview(data)[begin:pos]
            begin, seen_slice = pos, False
        seen_slice = seen_slice or kind < 32
    if begin < len(data):
        yield memoryview(data)[begin:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("file")
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8888)
    ap.add_argument("--fps", type=float, default=30)
    a = ap.parse_args()
    with open(a.file, "rb") as f:
        data = f.read()  # bytes: pushes borrow them without a copy
    with quorix.Context() as ctx:
        stream = ctx.create_session(a.address).create_stream(a.port, quorix.RTP_FORMAT_H265, quorix.RCE_SEND_ONLY)
        print(stream.write_sdp(), end="")
        next_time = time.monotonic()
        for n, unit in enumerate(access_units(data)):
            stream.push_frame(unit, borrow=True)  # the file's bytes do not change
            next_time += 1 / a.fps
            time.sleep(max(0.0, next_time - time.monotonic()))
        print("sent %d access units" % (n + 1))


if __name__ == "__main__":
    main()
