#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the chunk-size file of an H.265 Annex-B stream: one little-endian uint64 per access unit.

An access unit starts at an AUD, a VPS/SPS/PPS, a prefix SEI or reserved prefix unit (types 35-40,
41-44, 48-55), or at a picture's first slice (VCL type 0-31 with first_slice_segment_in_pic_flag set),
whichever comes first after the previous picture's slices (ITU-T H.265 section 7.4.2.4.4).

usage: split_access_units.py <input.hevc> [<chunk-size file>]
The default chunk-size file name puts ".m" before the extension: clip.hevc -> clip.mhevc.
"""
import struct
import sys


def nal_units(data):
    """Yields (start_code_offset, nal_offset) for every start code in the stream."""
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            return
        sc = j - 1 if j > 0 and data[j - 1] == 0 else j
        yield sc, j + 3
        i = j + 3


def opens_access_unit(nal_type):
    """Non-VCL types that may only precede the first slice of a picture."""
    return nal_type in (32, 33, 34, 35, 39) or 41 <= nal_type <= 44 or 48 <= nal_type <= 55


def access_unit_sizes(data):
    starts = []
    seen_vcl = False
    pending = None  # first non-VCL unit after the last picture
    for sc, nal in nal_units(data):
        nal_type = (data[nal] >> 1) & 0x3F
        if not starts:
            starts.append(sc)
            seen_vcl = nal_type <= 31
            continue
        if nal_type <= 31:
            if data[nal + 2] & 0x80 and seen_vcl:
                starts.append(pending if pending is not None else sc)
            seen_vcl = True
            pending = None
        elif seen_vcl and pending is None and opens_access_unit(nal_type):
            pending = sc
    if not starts:
        return []
    bounds = starts + [len(data)]
    return [bounds[k + 1] - bounds[k] for k in range(len(starts))]


def vcl_units_per_access_unit(data, sizes):
    counts = []
    offset = 0
    for size in sizes:
        chunk = data[offset:offset + size]
        counts.append(sum(1 for _, nal in nal_units(chunk) if ((chunk[nal] >> 1) & 0x3F) <= 31))
        offset += size
    return counts


def chunk_file_name(name):
    dot = name.rfind(".")
    if dot < 0:
        return ".m"
    return name[:dot] + ".m" + name[dot + 1:]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    src = sys.argv[1]
    dst = sys.argv[2] if len(sys.argv) == 3 else chunk_file_name(src)
    with open(src, "rb") as f:
        data = f.read()
    sizes = access_unit_sizes(data)
    if not sizes or sum(sizes) != len(data) or sizes[0] == 0:
        sys.exit("no access units found in " + src)
    vcl = vcl_units_per_access_unit(data, sizes)
    with open(dst, "wb") as f:
        for size in sizes:
            f.write(struct.pack("<Q", size))
    print("%s: %d access units, %d bytes, VCL units per access unit %d-%d -> %s"
          % (src, len(sizes), len(data), min(vcl), max(vcl), dst))


if __name__ == "__main__":
    main()
