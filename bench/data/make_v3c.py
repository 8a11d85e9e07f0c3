#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Makes sample.v3c, a small synthetic V3C sample stream (ISO/IEC 23090-5 Annex C) for lagprobe's
atlas mode.

Layout: a precision byte (3-byte unit sizes), a parameter set unit, one common atlas data unit, then
per frame an atlas data unit and occupancy, geometry and attribute video units. Atlas data units carry
their NAL units behind 3-byte sizes; video units behind 4-byte sizes. Every tenth atlas unit starts with
the atlas sequence and frame parameter sets (types 36, 37, which lagprobe does not send) and an IDR
unit (type 20); the others carry one trailing unit (type 1). The payload bytes are pseudo-random with a
fixed seed, so the file is the same on every run.

usage: make_v3c.py [output file]
"""
import os
import random
import struct
import sys

FRAMES = 30
UNIT_SIZE_PRECISION = 3
ATLAS_NAL_SIZE_PRECISION = 3

V3C_VPS, V3C_AD, V3C_OVD, V3C_GVD, V3C_AVD, V3C_CAD = 0, 1, 2, 3, 4, 6

rng = random.Random(23090)


def body(n):
    return bytes(rng.randrange(256) for _ in range(n))


def nal(nal_type, size):
    # Two-byte header laid out like H.265's: forbidden bit, 6-bit type, layer id 0, temporal id + 1 = 1.
    return bytes([(nal_type << 1) & 0x7E, 0x01]) + body(size - 2)


def unit_header(unit_type, atlas_id=0, extra=b"\x00\x00"):
    # byte 0: type (5 bits), parameter set id bits 3-1; byte 1: id bit 0, atlas id (6 bits), ...
    b0 = (unit_type << 3) & 0xF8
    b1 = (atlas_id << 1) & 0x7E
    return bytes([b0, b1]) + extra


def atlas_unit(unit_type, nals):
    q = ATLAS_NAL_SIZE_PRECISION
    payload = bytes([(q - 1) << 5])
    for n in nals:
        payload += len(n).to_bytes(q, "big") + n
    return unit_header(unit_type) + payload


def video_unit(unit_type, nals, extra=b"\x00\x00"):
    payload = b""
    for n in nals:
        payload += struct.pack(">I", len(n)) + n
    return unit_header(unit_type, extra=extra) + payload


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample.v3c")

    units = [unit_header(V3C_VPS) + body(24), atlas_unit(V3C_CAD, [nal(44, 40)])]
    sent = 0
    for i in range(FRAMES):
        if i % 10 == 0:
            nals = [nal(36, 60), nal(37, 20), nal(20, 1800 + 7 * i)]
        else:
            nals = [nal(1, 300 + 13 * i)]
        sent += 1
        units.append(atlas_unit(V3C_AD, nals))
        units.append(video_unit(V3C_OVD, [nal(1, 120)]))
        units.append(video_unit(V3C_GVD, [nal(1, 200)], extra=b"\x10\x00"))
        units.append(video_unit(V3C_AVD, [nal(1, 160), nal(1, 90)]))

    p = UNIT_SIZE_PRECISION
    data = bytes([(p - 1) << 5])
    for u in units:
        data += len(u).to_bytes(p, "big") + u
    with open(out, "wb") as f:
        f.write(data)
    print("%s: %d V3C units, %d bytes, %d atlas NAL units to send" % (out, len(units), len(data), sent))


if __name__ == "__main__":
    main()
