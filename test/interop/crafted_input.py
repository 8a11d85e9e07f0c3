# SPDX-License-Identifier: BSD-2-Clause
"""Unsupported and broken packets from a raw RTP sender: quorix must deliver whole single
units or nothing, never a corrupted unit, and keep running."""
import socket
import struct
import time

import nalu
from harness import PT, Failure, log, quorix_receive


def rtp_packet(seq, ts, payload, pt, marker=False, ssrc=0x5EED0001, first=0x80):
    return struct.pack(">BBHII", first, (0x80 if marker else 0) | pt, seq, ts, ssrc) + payload


def fragments(codec, unit, size):
    """FU payloads (H.264 FU-A, H.265 FU) carrying `unit`, `size` bytes of it each."""
    hdr = 1 if codec == "h264" else 2
    data = unit[hdr:]
    pieces = [data[i:i + size] for i in range(0, len(data), size)]
    out = []
    for k, piece in enumerate(pieces):
        flag = 0x80 if k == 0 else (0x40 if k == len(pieces) - 1 else 0)
        if codec == "h264":
            out.append(bytes([(unit[0] & 0xE0) | 28, flag | (unit[0] & 0x1F)]) + piece)
        else:
            out.append(bytes([0x62, unit[1], flag | ((unit[0] >> 1) & 0x3F)]) + piece)
    return out


def aggregate(codec, units, don=False):
    head = (b"\x19" + b"\x00\x07" if don else b"\x18") if codec == "h264" else b"\x60\x01"
    return head + b"".join(struct.pack(">H", len(u)) + u for u in units)


def oversize_cases(codec):
    """A single NAL unit packet larger than the default path MTU (a jumbo-MTU peer, receiver
    left at its default buffers): it must arrive whole or not at all, never cut short."""
    jumbo = (b"\x41\x9a" if codec == "h264" else b"\x02\x01") + bytes((i * 11) % 251 + 1 for i in range(2998))
    return [("datagram beyond the receive buffer", [jumbo], None, [jumbo], [])]


def bad_input_cases(codec):
    """Table of (name, payloads in RTP order, send order, whole, required).

    Unsupported packet kinds (`whole`) may come out unchanged as single units or be
    dropped; `required` units must be delivered exactly once; nothing else may be delivered.
    """
    body = bytes(range(1, 200))
    filler = bytes((i * 7) % 253 + 1 for i in range(1800))
    if codec == "h264":
        x = b"\x41\x9a" + filler
        small = [b"\x06\x05\x01\x11", b"\x41\x9a\x22\x33\x44"]
        fus = fragments(codec, x, 700)
        mtap16 = b"\x1a\x00\x10" + b"\x00\x05\x00\x00\x10" + b"\x41\x9a\x01\x02"
        mtap24 = b"\x1b\x00\x10" + b"\x00\x06\x00\x00\x00\x10" + b"\x41\x9a\x01\x02"
        fub = b"\x7d\x85\x00\x07" + body
        return [
            ("MTAP16", [mtap16], None, [mtap16], []),
            ("MTAP24", [mtap24], None, [mtap24], []),
            ("FU-B start", [fub], None, [fub], []),
            ("FU-B then FU-A end", [b"\x7d\x81\x00\x08" + body, b"\x7c\x41" + body], None,
             [b"\x7d\x81\x00\x08" + body], []),
            ("STAP-B", [aggregate(codec, small, don=True)], None, [], small),
            ("STAP-A size past end", [b"\x18\x00\x40\x67\x42"], None, [], []),
            ("STAP-A truncated size", [b"\x18\x00\x03\x67\x42\x00\x01"], None, [], []),
            ("FU-A start and end", [b"\x7c\xc5" + body], None, [], []),
            ("FU-A without data", [b"\x7c"], None, [], []),
            ("FU-A start never ended", [b"\x7c\x85" + body], None, [], []),
            ("FU-A middle lost", fus, [0, 2], [], []),
            ("FU-A reordered", fus, [1, 2, 0], [], [x]),
            ("single unit twice", [small[1]], [0, 0], [], [small[1]]),
            ("empty payload", [b""], None, [], []),
        ]
    x = b"\x02\x01" + filler
    small = [b"\x40\x01\x0c\x01", b"\x42\x01\x01\x01\x60", b"\x02\x01\xd0\x11"]
    fus = fragments(codec, x, 700)
    paci = b"\x64\x01" + b"\x02\x01\x00\x04" + b"\x01\x02\x03\x04" + b"\x26\x01" + body
    paci_fu = b"\x64\x01\x62\x01\x80" + body
    fbit = b"\xe2\x01\x93" + body
    return [
        ("PACI", [paci], None, [paci], []),
        ("PACI around an FU", [paci_fu], None, [paci_fu], []),
        ("FU with the F bit set", [fbit], None, [fbit], []),
        ("AP of three units", [aggregate(codec, small)], None, [], small),
        ("AP size past end", [b"\x60\x01\x00\x40\x40\x01"], None, [], []),
        ("AP truncated size", [b"\x60\x01\x00\x04\x40\x01\x0c\x01\x00"], None, [], []),
        ("FU start and end", [b"\x62\x01\xd3" + body], None, [], []),
        ("FU without FU header", [b"\x62\x01"], None, [], []),
        ("FU start never ended", [b"\x62\x01\x93" + body], None, [], []),
        ("FU middle lost", fus, [0, 2], [], []),
        ("FU reordered", fus, [1, 2, 0], [], [x]),
        ("single unit twice", [small[2]], [0, 0], [], [small[2]]),
        ("empty payload", [b""], None, [], []),
    ]


def cmd_bad_input(args):
    """A raw sender mixes unsupported and broken packets with valid ones; quorix must keep
    running and deliver only whole single units or the valid units, never corrupted ones."""
    codec = args.codec
    pt = PT[codec]
    sc = nalu.start_code(codec)
    cases = oversize_cases(codec) if args.oversize else bad_input_cases(codec)
    # A valid unit after every case proves the stream still works.
    valid = (b"\x41\x9a" if codec == "h264" else b"\x02\x01") + bytes((i * 13) % 251 + 1 for i in range(300))
    packets, allowed, required = [], [], []
    seq, ts = 1000, 90000
    for name, payloads, order, whole, need_units in cases:
        for k in (order if order is not None else range(len(payloads))):
            packets.append(rtp_packet(seq + k, ts, payloads[k], pt, marker=(k == len(payloads) - 1)))
        seq += len(payloads)
        allowed += whole
        required += need_units
        ts += 3000
        packets.append(rtp_packet(seq, ts, valid, pt))
        required.append(valid)
        seq += 1
        ts += 3000
    # RTP-level damage: wrong version, CSRC count past the end, padding longer than the
    # packet, a datagram shorter than the fixed header. Then a fragmented valid unit.
    packets.append(rtp_packet(seq, ts, valid, pt, first=0x40)); seq += 1
    packets.append(rtp_packet(seq, ts, b"\x00" * 8, pt, first=0x8F)); seq += 1
    packets.append(rtp_packet(seq, ts, valid[:20] + b"\xff", pt, first=0xA0)); seq += 1
    packets.append(b"\x80\x60\x00"); seq += 1
    ts += 3000
    big = (b"\x65\x88" if codec == "h264" else b"\x26\x01\xaf") + bytes((i * 7) % 253 + 1 for i in range(2500))
    for k, pl in enumerate(fragments(codec, big, 1000)):
        packets.append(rtp_packet(seq, ts, pl, pt, marker=(k == 2)))
        seq += 1
    required.append(big)

    def start():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for p in packets:
                s.sendto(p, ("127.0.0.1", args.port))
                time.sleep(0.002)
        log("sent %d crafted RTP packets in %d cases" % (len(packets), len(cases)))

    recs = quorix_receive(args, codec, args.port, start)
    problems, units = [], []
    for i, rec in enumerate(nalu.read_records(recs)):
        if not rec.startswith(sc):
            problems.append("delivered unit %d lacks its start code: %s" % (i, rec[:8].hex()))
            continue
        units.append(rec[len(sc):])
    for i, u in enumerate(units):
        if u not in allowed and u not in required:
            problems.append("corrupted unit %d delivered: %d bytes %s..." % (i, len(u), u[:12].hex()))
    for r in set(required):
        n = units.count(r)
        want = required.count(r)
        if n != want:
            problems.append("valid unit %s... (%d bytes) delivered %d times, expected %d" % (r[:6].hex(), len(r), n, want))
    whole = sum(1 for u in units if u in allowed)
    valid_n = sum(1 for u in units if u in required)
    log("%d units delivered: %d unsupported ones as single units, %d valid, %d corrupted"
        % (len(units), whole, valid_n, len(units) - whole - valid_n))
    if problems:
        for q in problems:
            log("  " + q)
        raise Failure("%d problems" % len(problems))
