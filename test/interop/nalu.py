#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""NAL-unit helpers for the interop checks: Annex-B parsing, access-unit split, and the
comparison between a clip and the units a receiver delivered.

Delivered units come from qx_recv as records: 4-byte big-endian length, then the frame
payload exactly as quorix handed it over (start code included).
"""
import struct
import sys

# Non-VCL types that open a new access unit when the current one already holds a picture.
AU_PREFIX = {
    "h264": {6, 7, 8, 9, 10, 11, 13, 14, 15},
    "h265": {32, 33, 34, 35, 36, 39, 41, 42, 43, 44},
}
PARAM_SETS = {"h264": {7, 8}, "h265": {32, 33, 34}}


def nal_type(codec, nal):
    return nal[0] & 0x1F if codec == "h264" else (nal[0] >> 1) & 0x3F


def is_vcl(codec, t):
    return 1 <= t <= 5 if codec == "h264" else t < 32


def first_slice_of_picture(codec, nal):
    # H.264: first_mb_in_slice == 0 is ue(v) "1"; H.265: first_slice_segment_in_pic_flag.
    if codec == "h264":
        return len(nal) > 1 and (nal[1] & 0x80) != 0
    return len(nal) > 2 and (nal[2] & 0x80) != 0


def split_annexb(data):
    """Return the NAL units of a byte stream (start codes and trailing zero bytes removed)."""
    starts = []
    i, n = 0, len(data)
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append((j, j + 3))
        i = j + 3
    units = []
    for k, (_, body) in enumerate(starts):
        end = starts[k + 1][0] if k + 1 < len(starts) else n
        unit = data[body:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


def access_units(codec, nals):
    aus, cur, has_vcl = [], [], False
    for nal in nals:
        t = nal_type(codec, nal)
        vcl = is_vcl(codec, t)
        if has_vcl and ((not vcl and t in AU_PREFIX[codec]) or (vcl and first_slice_of_picture(codec, nal))):
            aus.append(cur)
            cur, has_vcl = [], False
        cur.append(nal)
        has_vcl = has_vcl or vcl
    if cur:
        aus.append(cur)
    return aus


def read_records(path):
    with open(path, "rb") as f:
        data = f.read()
    recs, pos = [], 0
    while pos + 4 <= len(data):
        (ln,) = struct.unpack(">I", data[pos:pos + 4])
        recs.append(data[pos + 4:pos + 4 + ln])
        pos += 4 + ln
    if pos != len(data):
        raise ValueError("truncated record file %s" % path)
    return recs


def start_code(codec):
    return b"\x00\x00\x01" if codec == "h264" else b"\x00\x00\x00\x01"


def delivered_units(codec, path, problems):
    """Units from a record file; every record must be one start code plus one NAL unit."""
    sc = start_code(codec)
    units = []
    for i, rec in enumerate(read_records(path)):
        if not rec.startswith(sc):
            problems.append("unit %d does not begin with the start code %s: %s" % (i, sc.hex(), rec[:8].hex()))
            units.append(rec)
            continue
        body = rec[len(sc):]
        if b"\x00\x00\x01" in body and len(split_annexb(body)) > 1:
            problems.append("unit %d holds more than one NAL unit" % i)
        units.append(body)
    return units


def compare(codec, expected, got):
    """Return a list of differences; parameter sets repeated verbatim are allowed extra."""
    problems = []
    seen_ps = set()
    ps_types = PARAM_SETS[codec]
    ei = gi = 0
    while ei < len(expected) or gi < len(got):
        e = expected[ei] if ei < len(expected) else None
        g = got[gi] if gi < len(got) else None
        if e is not None and g is not None and e == g:
            if nal_type(codec, e) in ps_types:
                seen_ps.add(e)
            ei += 1
            gi += 1
            continue
        if g is not None and nal_type(codec, g) in ps_types and g in seen_ps.union(set(x for x in expected if nal_type(codec, x) in ps_types)):
            gi += 1  # a repeated parameter set
            continue
        if e is None:
            problems.append("extra unit %d (type %d, %d bytes)" % (gi, nal_type(codec, g), len(g)))
            gi += 1
        elif g is None:
            problems.append("missing unit %d (type %d, %d bytes)" % (ei, nal_type(codec, e), len(e)))
            ei += 1
        else:
            problems.append("unit %d differs: expected type %d %d bytes %s..., got type %d %d bytes %s..." % (
                ei, nal_type(codec, e), len(e), e[:6].hex(), nal_type(codec, g), len(g), g[:6].hex()))
            ei += 1
            gi += 1
        if len(problems) > 20:
            problems.append("(further differences not listed)")
            break
    return problems


def main(argv):
    if len(argv) >= 3 and argv[0] == "info":
        codec, path = argv[1], argv[2]
        nals = split_annexb(open(path, "rb").read())
        aus = access_units(codec, nals)
        print("%d NAL units, %d access units" % (len(nals), len(aus)))
        for i, au in enumerate(aus):
            print(i, [(nal_type(codec, n), len(n)) for n in au])
        return 0
    if len(argv) == 4 and argv[0] == "compare":
        codec, clip, recs = argv[1:]
        expected = split_annexb(open(clip, "rb").read())
        problems = []
        got = delivered_units(codec, recs, problems)
        problems += compare(codec, expected, got)
        if problems:
            print("FAIL: %d expected units, %d delivered" % (len(expected), len(got)))
            for p in problems:
                print("  " + p)
            return 1
        print("OK: %d units delivered, all equal to the clip's" % len(got))
        return 0
    print("usage: nalu.py info CODEC FILE | compare CODEC CLIP RECORDS", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
