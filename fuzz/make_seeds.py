#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Writes the seed corpora: a few small valid inputs per fuzz target, in the layouts the targets
document (first byte of options, then datagrams or units each behind a 16-bit length).

Run from anywhere: python3 fuzz/make_seeds.py. Files found by fuzzing (crash-*) are left alone."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SSRC = 0x5EED1234


def rtp(seq, ts, payload, marker=False, pt=96, ssrc=SSRC, csrc=(), ext=None, pad=0):
    b0 = 0x80 | len(csrc) | (0x10 if ext is not None else 0) | (0x20 if pad else 0)
    out = struct.pack(">BBHII", b0, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, ssrc)
    for c in csrc:
        out += struct.pack(">I", c)
    if ext is not None:
        out += struct.pack(">HH", 0xBEDE, len(ext) // 4) + ext
    out += payload
    if pad:
        out += bytes(pad - 1) + bytes([pad])
    return out


def framed(*items):
    return b"".join(struct.pack(">H", len(i)) + i for i in items)


def rtcp(count, ptype, body):
    return struct.pack(">BBH", 0x80 | count, ptype, (len(body) + 4) // 4 - 1) + body


def sr(ssrc, blocks=()):
    body = struct.pack(">IIIIII", ssrc, 0xE1234567, 0x89ABCDEF, 1000, 10, 1000)
    for b in blocks:
        body += b
    return rtcp(len(blocks), 200, body)


def rr(ssrc, blocks=()):
    return rtcp(len(blocks), 201, struct.pack(">I", ssrc) + b"".join(blocks))


def block(ssrc):
    return struct.pack(">IIIIII", ssrc, 0x01000010, 0x00010064, 7, 0x11112222, 0x00010000)


def block_at(ssrc, lsr, dlsr):
    return struct.pack(">IIIIII", ssrc, 0, 0x00010064, 7, lsr, dlsr)


def sdes(ssrc, cname):
    body = struct.pack(">IBB", ssrc, 1, len(cname)) + cname
    body += bytes(4 - len(body) % 4)
    return rtcp(1, 202, body)


def bye(*ssrcs):
    return rtcp(len(ssrcs), 203, b"".join(struct.pack(">I", s) for s in ssrcs))


def app(ssrc, name, payload):
    return rtcp(3, 204, struct.pack(">I", ssrc) + name + payload)


def fb(fmt, ptype, sender, media, fci=b""):
    return rtcp(fmt, ptype, struct.pack(">II", sender, media) + fci)


def nack(media, *fcis, sender=0x48):
    return fb(1, 205, sender, media, b"".join(struct.pack(">HH", pid, blp) for pid, blp in fcis))


def fir(*entries, sender=0x48):
    return fb(4, 206, sender, 0, b"".join(struct.pack(">IB3x", s, seq) for s, seq in entries))


# Per codec: a single unit, aggregation packet and FU start/middle/end of a key picture.
H26X = {
    0: {  # H.264: IDR 0x65, STAP-A 24, FU-A 28
        "single": bytes([0x65, 0x88, 0x84, 0x21]),
        "aggr": bytes([0x78]) + framed(bytes([0x67, 0x42, 0x00, 0x1E]), bytes([0x68, 0xCE, 0x38, 0x80])),
        "fu": [bytes([0x7C, 0x85, 1, 2, 3]), bytes([0x7C, 0x05, 4, 5, 6]), bytes([0x7C, 0x45, 7, 8])],
    },
    1: {  # H.265: IDR_W_RADL 0x26 0x01, AP 48, FU 49
        "single": bytes([0x26, 0x01, 0xAF, 0x09]),
        "aggr": bytes([0x60, 0x01]) + framed(bytes([0x40, 0x01, 0x0C]), bytes([0x42, 0x01, 0x01])),
        "fu": [bytes([0x62, 0x01, 0x93, 1, 2]), bytes([0x62, 0x01, 0x13, 3, 4]), bytes([0x62, 0x01, 0x53, 5])],
    },
    2: {  # H.266: IDR_W_RADL type 8 in byte 1, AP 0x38 0x01, FU type 29
        "single": bytes([0x00, 0x41, 0x12, 0x34]),
        "aggr": bytes([0x38, 0x01]) + framed(bytes([0x00, 0x79, 0x01]), bytes([0x00, 0x81, 0x02])),
        "fu": [bytes([0x00, 0xE9, 0x88, 1, 2]), bytes([0x00, 0xE9, 0x08, 3, 4]), bytes([0x00, 0xE9, 0x48, 5])],
    },
    3: {  # V3C: FU type 57, layer id 0
        "single": bytes([0x40, 0x01, 0x55, 0x66]),
        "aggr": bytes([0x40, 0x01, 0x00, 0x02, 0x40, 0x01]),
        "fu": [bytes([0x72, 0x01, 0xA0, 1, 2]), bytes([0x72, 0x01, 0x20, 3, 4]), bytes([0x72, 0x01, 0x60, 5])],
    },
}


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def zrtp(msg_type, body, seq=0, ssrc=SSRC):
    """A ZRTP message in this system's byte orders: LE seq, preamble, length and CRC."""
    size = 24 + len(body) + 4
    start = struct.pack("<BBH", 0, 0, seq) + struct.pack(">II", 0x5A525450, ssrc)
    start += struct.pack("<HH", 0x505A, (size - 12) // 4 - 1) + msg_type
    packet = start + body
    return packet + struct.pack("<I", crc32c(packet))


def zrtp_messages():
    hello = zrtp(b"Hello   ", b"1.10" + b"Quorix,QRX,HALM " + bytes(range(32)) + bytes(12) + bytes(4) + bytes(8))
    commit = zrtp(b"Commit  ", bytes(32) + bytes(12) + b"S256AES1HS32DH3kB32 " + bytes(range(32)) + bytes(8), seq=1)
    dh1 = zrtp(b"DHPart1 ", bytes(32) + bytes(32) + bytes([2] * 384) + bytes(8), seq=2)
    confirm2 = zrtp(b"Confirm2", bytes(8) + bytes(16) + bytes(40), seq=3)
    ack = zrtp(b"HelloACK", b"")
    conf2ack = zrtp(b"Conf2ACK", b"", seq=4)
    return {
        "exchange": framed(hello, ack, commit, dh1, confirm2, conf2ack),
        "duplicates": framed(commit, commit, hello, hello),
        "bad_crc": framed(hello[:-1] + bytes([hello[-1] ^ 1])),
        "logged": framed(zrtp(b"Error   ", bytes(4)), zrtp(b"PingACK ", bytes(24))),
    }


def xor_fec_fields(pkts):
    """The XORed fields of RTP packets as both FEC formats carry them: bits, M+PT, TS, length, body."""
    bits = mpt = ts = length = 0
    body = bytearray(max(len(p) for p in pkts) - 12)
    for p in pkts:
        bits ^= p[0] & 0x3F
        mpt ^= p[1]
        ts ^= struct.unpack(">I", p[4:8])[0]
        length ^= len(p) - 12
        for i, b in enumerate(p[12:]):
            body[i] ^= b
    return bits, mpt, ts, length, bytes(body)


def ulpfec_body(pkts):
    bits, mpt, ts, length, body = xor_fec_fields(pkts)
    base = struct.unpack(">H", pkts[0][2:4])[0]
    mask = ((1 << len(pkts)) - 1) << (16 - len(pkts))
    return struct.pack(">BBHIHHH", bits, mpt, base, ts, length, len(body), mask) + body


def st2022_1_column(pkts, columns, seq):
    bits, mpt, ts, length, body = xor_fec_fields(pkts)
    base = struct.unpack(">H", pkts[0][2:4])[0]
    head = struct.pack(">BBHII", 0x80 | bits, (mpt & 0x80) | 100, seq, 0, 0)
    return head + struct.pack(">HHIIBBBB", base, length, 0x80000000 | (mpt & 0x7F) << 24, ts, 0, columns,
                              len(pkts), 0) + body


def seeds():
    s = {}
    s["rtp_header"] = {
        "plain": rtp(1, 1000, b"hello"),
        "csrc_ext_pad": rtp(2, 1000, b"data", csrc=(1, 2), ext=b"\x10\xaa\x00\x00", pad=4),
        "header_only": rtp(3, 1000, b"", marker=True),
        "short": rtp(4, 1000, b"x")[:11],
    }

    h = {}
    for codec, parts in H26X.items():
        for opts in (0, 4, 8):
            c = codec | opts
            fu = parts["fu"]
            h[f"c{c}_single"] = bytes([c]) + framed(rtp(10, 90000, parts["single"], marker=True))
            h[f"c{c}_aggr"] = bytes([c]) + framed(rtp(20, 93000, parts["aggr"], marker=True))
            h[f"c{c}_fu"] = bytes([c]) + framed(*(rtp(30 + i, 96000, p, marker=i == 2) for i, p in enumerate(fu)))
        fu = parts["fu"]
        h[f"c{codec}_fu_reordered_dup"] = bytes([codec]) + framed(
            rtp(65535, 99000, fu[0]), rtp(1, 99000, fu[2], marker=True), rtp(65535, 99000, fu[0]),
            rtp(0, 99000, fu[1]))
    # RFC 9328 aggregation packet (type 28 in the H.266 header position), and one whose size runs a byte past.
    rfc_ap = bytes([0x00, 0xE1]) + framed(bytes([0x00, 0x79, 0x01]), bytes([0x00, 0x81, 0x02]))
    h["c2_aggr_rfc9328"] = bytes([2]) + framed(rtp(20, 93000, rfc_ap, marker=True),
                                               rtp(21, 93000, rfc_ap[:-1], marker=True))
    # Key pictures that arrive whole (CRA alone, IDR_N_LP aggregated) before an inter FU, enforcement on.
    inter_fu = [bytes([0x62, 0x01, 0x81, 1]), bytes([0x62, 0x01, 0x41, 2])]
    h["c9_keys_then_inter"] = bytes([1 | 8]) + framed(
        rtp(1, 1000, bytes([0x2A, 0x01, 0x11]), marker=True),
        rtp(2, 2000, bytes([0x60, 0x01]) + framed(bytes([0x28, 0x01, 0x07]), bytes([0x02, 0x01, 0x08]))),
        *(rtp(3 + i, 3000, p, marker=i == 1) for i, p in enumerate(inter_fu)))
    # The same sequence numbers under two timestamps, and a start fragment far ahead.
    h["c1_fu_seq_collision"] = bytes([1]) + framed(
        rtp(10, 100, H26X[1]["fu"][0]), rtp(11, 100, H26X[1]["fu"][1]), rtp(11, 200, H26X[1]["fu"][0]),
        rtp(12, 100, H26X[1]["fu"][2]), rtp(12, 200, H26X[1]["fu"][2]), rtp(30000, 300, H26X[1]["fu"][0]),
        rtp(10, 100, H26X[1]["fu"][1]))
    s["h26x_receive"] = h

    s["media_reassembly"] = {
        "in_order": bytes([1]) + framed(rtp(10, 500, b"aa"), rtp(11, 500, b"bb"), rtp(12, 500, b"cc", marker=True)),
        "wrap_reordered": bytes([1]) + framed(rtp(0, 600, b"bb"), rtp(65535, 600, b"aa"),
                                              rtp(1, 600, b"cc", marker=True)),
        "stale": bytes([200]) + framed(rtp(5, 700, b"aa"), rtp(7, 700, b"cc", marker=True), rtp(6, 700, b"bb")),
        "single": bytes([0]) + framed(rtp(9, 800, b"solo", marker=True)),
        # Two frames of one timestamp whose markers arrive out of order (40-42, 43-44).
        "shared_ts_markers_reordered": bytes([0]) + framed(
            rtp(40, 900, b"a" * 10), rtp(42, 900, b"c" * 10, marker=True), rtp(43, 900, b"d" * 10),
            rtp(44, 900, b"e" * 10, marker=True), rtp(41, 900, b"b" * 10)),
        # A frame whose first packet arrives after its marker, behind a single-packet frame.
        "first_after_marker": bytes([0]) + framed(
            rtp(10, 1000, b"s", marker=True), rtp(12, 1100, b"b"), rtp(13, 1100, b"c", marker=True),
            rtp(11, 1100, b"a")),
        # One packet completing its own frame and the one after it.
        "two_frames_at_once": bytes([0]) + framed(
            rtp(40, 1200, b"a"), rtp(41, 1200, b"b"), rtp(43, 1200, b"d"), rtp(44, 1200, b"e", marker=True),
            rtp(42, 1200, b"c", marker=True)),
    }

    own = 0x11111111  # the fuzzed instance's SSRC
    s["rtcp_compound"] = {
        f"{name}_{hooks}": bytes([hooks]) + framed(*dgrams)
        for hooks in (0, 1, 2, 3)
        for name, dgrams in {
            "sr_sdes": [sr(0x42, [block(0x11111111)]) + sdes(0x42, b"peer@host")],
            "rr_app": [rr(0x43, [block(0x11111111)]) + app(0x43, b"ABCD", b"\x01\x02\x03\x04")],
            "bye": [sr(0x44) + bye(0x44), rr(0x44)],
            "lone_rr": [rr(0x45)],
            # Round trips that cannot be right (LSR ahead of now, DLSR longer than since LSR) and a
            # count promising five blocks where one is.
            "rtt_bad": [rr(0x46, [block_at(0x11111111, 0xFFFFFFF0, 0), block_at(0x11111111, 1, 0xFFFFFFFF)]),
                        rtcp(5, 201, struct.pack(">I", 0x47) + block_at(0x11111111, 0x12345678, 16))],
            # Feedback (refused without RCE_NACK): NACKs across the wrap, PLI, FIRs for us and others,
            # and a NACK whose length claims more than the datagram holds.
            "feedback": [rr(0x48) + sdes(0x48, b"fb@host") + nack(own, (65535, 0x8001), (7, 0)) + fb(1, 206, 0x48, own),
                         rr(0x48) + fir((3, 1), (own, 2)) + fb(1, 206, 0x48, 0x99),
                         rr(0x48) + struct.pack(">BBHIIHH", 0x81, 205, 5, 0x48, own, 1, 0)],
        }.items()
    }

    single265 = H26X[1]["single"]
    s["reception_flow"] = {
        "one_stream": bytes([0]) + framed(rtp(1, 3000, single265, ssrc=0xA, marker=True)),
        "two_streams": bytes([0x01 | 0x02 | 0x10]) + framed(
            rtp(1, 3000, single265, ssrc=0xA, marker=True), rtp(7, 4000, b"ab", ssrc=0xB),
            rtp(8, 4000, b"cd", ssrc=0xB, marker=True)),
        "rtcp_mux": bytes([0x01 | 0x04 | 0x08]) + framed(sr(0xA) + sdes(0xA, b"a@host"),
                                                          rtp(2, 3000, single265, ssrc=0xA)),
        # RTX (RFC 4588) routes: stream A's payload type 97, B's 98; OSN then the original payload.
        "rtx": bytes([0x01 | 0x40]) + framed(
            rtp(1, 3000, single265, ssrc=0xA, pt=107), rtp(40, 3000, b"\x00\x02" + single265, pt=97, ssrc=0x77),
            rtp(41, 3000, b"\x00", pt=97, ssrc=0x77), rtp(9, 4000, b"\x00\x07ab", pt=98, ssrc=0x78, marker=True)),
        # Through the ring: single-packet frames of both streams keep their slots, queued and hooked.
        "ring_lent": bytes([0x80 | 0x01 | 0x10 | 0x20]) + framed(
            rtp(1, 3000, single265, ssrc=0xA, marker=True), rtp(7, 4000, b"ab", ssrc=0xB, marker=True),
            rtp(8, 5000, b"cd", ssrc=0xB), rtp(9, 5000, b"ef", ssrc=0xB, marker=True)),
        "ring_lent_hooks": bytes([0x80 | 0x01 | 0x02]) + framed(
            rtp(1, 3000, single265, ssrc=0xA, marker=True), rtp(7, 4000, b"ab", ssrc=0xB, marker=True)),
        "zrtp_and_holepunch": bytes([0]) + framed(
            bytes([0x10, 0x00, 0x00, 0x01]) + struct.pack(">II", 0x5A525450, 0xA) + bytes(8), bytes([0xC0, 0, 0, 0])),
    }

    def v3c_unit(header4, body):
        unit = header4 + body
        return struct.pack(">H", len(unit)) + unit  # 2-byte unit sizes, first byte 0x20

    def nals(sizes_bytes, *units):
        return b"".join(struct.pack(">I", len(u))[4 - sizes_bytes:] + u for u in units)

    s["v3c_file"] = {
        "vps_ad_gvd": bytes([0x20])
        + v3c_unit(bytes([0x00, 0, 0, 0]), b"\x01\x02\x03")
        + v3c_unit(bytes([0x08, 0x02, 0, 0]), bytes([0x40]) + nals(3, b"\x01\x02", b"\x03\x04\x05"))
        + v3c_unit(bytes([0x18, 0x02, 0, 0]), nals(4, b"\x40\x01\x0c", b"\x26\x01\xaf")),
        "avd_cad": bytes([0x20])
        + v3c_unit(bytes([0x20, 0x02, 0x02, 0]), nals(4, b"\x02\x01\x99"))
        + v3c_unit(bytes([0x30, 0, 0, 0]), bytes([0x20]) + nals(2, b"\x11\x22")),
        "empty": b"",
    }
    sample = os.path.join(HERE, "..", "bench", "data", "sample.v3c")
    if os.path.exists(sample) and os.path.getsize(sample) <= 65536:
        with open(sample, "rb") as f:
            s["v3c_file"]["bench_sample"] = f.read()

    def unitlist(*units):
        return framed(*units)

    s["h26x_roundtrip"] = {
        "h264_small_units": bytes([0, 0]) + unitlist(b"\x67\x42\x00\x1e", b"\x68\xce\x38\x80", b"\x65" + bytes(range(1, 60))),
        "h265_fragmented": bytes([1 | (20 << 1), 0]) + unitlist(b"\x26\x01" + bytes(range(1, 200))),
        "h265_aggregated": bytes([1 | (100 << 1), 0]) + unitlist(b"\x40\x01\x0c", b"\x42\x01\x01", b"\x44\x01\xc1",
                                                              b"\x02\x01" + bytes(range(1, 30))),
        "h264_no_aggregation": bytes([10 << 1, 1]) + unitlist(b"\x67\x42", b"\x41\x9a" + bytes(range(1, 40))),
        # An end-of-sequence unit (2 bytes) ending the frame, after the start-code scan's last whole
        # four-byte window.
        "h265_short_unit_last": bytes([1 | (120 << 1), 1]) + unitlist(b"\x02\x01" + bytes(range(1, 16)), b"\x4a\x01"),
        # Payload size 100: units of 47 and 49 bytes would make a 102-byte aggregation packet.
        "h265_budget_boundary": bytes([1 | (92 << 1), 0]) + unitlist(b"\x02\x01" + bytes(range(1, 46)),
                                                                     b"\x02\x01" + bytes(range(1, 48))),
    }
    s["zrtp_packet"] = zrtp_messages()
    s["zrtp_messages"] = zrtp_messages()

    def twcc(base, count, reference, fb_count, body):
        head = struct.pack(">IIHHI", 0x48, own, base, count, (reference & 0xFFFFFF) << 8 | fb_count)
        body = head + body
        body += bytes(-len(body) % 4)
        return struct.pack(">BBH", 0x8F, 205, (len(body) + 4) // 4 - 1) + body

    s["twcc_packets"] = {
        # Across the wrap: a 2-bit vector with small, lost, large and negative deltas.
        "mixed": twcc(65534, 5, 16, 7, bytes.fromhex("d4a0020a012cfffc")),
        # Runs of losses and arrivals, a negative reference time.
        "runs": twcc(100, 23, -1, 0, bytes.fromhex("00142003010101")),
        # A full 1-bit vector, then a run reaching past the count.
        "one_bit": twcc(7, 16, 1000, 255, bytes.fromhex("aaaa2005") + bytes([1] * 9)),
    }

    def ccfb(blocks, timestamp=0x12345678):
        body = struct.pack(">I", 0x48)
        for ssrc, begin, words in blocks:
            body += struct.pack(">IHH", ssrc, begin, len(words)) + b"".join(struct.pack(">H", w) for w in words)
            body += bytes(-len(body) % 4)
        body += struct.pack(">I", timestamp)
        return struct.pack(">BBH", 0x8B, 205, (len(body) + 4) // 4 - 1) + body

    s["ccfb_packets"] = {
        "two_streams": ccfb([(0xA1A2A3A4, 65535, [0x8010, 0, 0xBFFE]), (0xB1B2B3B4, 7, [])]),
        "no_blocks": ccfb([]),
        "ecn_marks": ccfb([(own, 1000, [0x8001, 0xA002, 0xC003, 0xFFFF])]),
    }

    # The mode byte (0 TWCC, 1 RFC 8888), then the packets above, about a log of 65000-464.
    s["transport_cc"] = {"twcc_" + k: b"\x00" + v for k, v in s["twcc_packets"].items()}
    s["transport_cc"].update({"ccfb_" + k: b"\x01" + v for k, v in s["ccfb_packets"].items()})
    s["transport_cc"]["ccfb_own_across_the_wrap"] = b"\x01" + ccfb([(own, 65530, [0x8001] * 10 + [0])])

    # Header extension blocks: the one-byte form with the built-ins, ID 15 and padding, the two-byte
    # form with an empty element, and one whose element runs past the block.
    s["rtp_extensions"] = {
        "one_byte": bytes.fromhex("bede0004" "311234" "22060000" "17e123456789abcdef"),
        "id15_padding": bytes.fromhex("bede0002" "0031abcd" "ff000000"),
        "two_byte": bytes.fromhex("10050002" "14000000" "03021234") + b"payload",
        "runs_past": bytes.fromhex("bede0001" "35010203"),
    }
    # pick (built-ins, first packet, appbits), application ID and length, values, application bytes.
    values = bytes.fromhex("1234" "e123456789abcdef" "0000000180000000")
    s["rtp_extensions_roundtrip"] = {
        "builtins_first": bytes([0x0F, 9, 4]) + values + b"abcd",
        "two_byte_app": bytes([0x53, 20, 3]) + values + b"xyz",
        "empty_app_element": bytes([0x01, 8, 0]) + values,
        "long_app_element": bytes([0x0B, 4, 40]) + values + bytes(range(40)),
    }
    media = [rtp(100 + i, 3000, bytes(range(i, 40 + 7 * i)), marker=i == 3) for i in range(4)]
    kinds = lambda k, pkts: [bytes([k]) + p for p in pkts]
    body = ulpfec_body(media)
    s["fec_packets"] = {
        "ulpfec_one_lost": framed(*kinds(0, media[:1] + media[2:]), b"\x01" + struct.pack(">H", 104) + body),
        "red_ulpfec": framed(*kinds(2, [rtp(100 + i, 3000, bytes([96]) + m[12:]) for i, m in enumerate(media)
                                        if i != 2] + [rtp(104, 3000, bytes([123]) + body, pt=122)])),
        "st2022_1_column": framed(*kinds(3, media[:1] + media[2:]), b"\x04" + st2022_1_column(media[1:2], 1, 0),
                                  b"\x04" + st2022_1_column(media, 1, 1)),
    }

    # VP8 (0), VP9 (1), AV1 (2), Opus (3); +4 dependency enforcement.
    vp8_key = b"\x10\x02\x00\x9d"
    av1_seq = b"\x0a\x05\x00\x00\x00\x0a\x0b"
    s["codec_receive"] = {
        "vp8_fragments": bytes([0]) + framed(rtp(1, 100, b"\x90\x80\x81\x02" + vp8_key),
                                             rtp(2, 100, b"\x80\x80\x81\x02" + b"x" * 20, marker=True)),
        "vp8_all_extensions": bytes([4]) + framed(rtp(5, 200, b"\x90\xf0\x81\x23\x05\x60" + vp8_key, marker=True)),
        "vp9_flexible": bytes([1]) + framed(rtp(1, 100, b"\xd8\x12\x03\x04" + b"a" * 10),
                                            rtp(2, 100, b"\xd4\x12\x03\x04" + b"b" * 10, marker=True)),
        "vp9_ss": bytes([5]) + framed(rtp(3, 300, b"\x0e\x38\x01\x40\x00\xb4\x02\x80\x01\x68\x01\x08\x01\x02\x82",
                                          marker=True)),
        "av1_fragmented": bytes([2]) + framed(rtp(1, 100, b"\x48\x07" + av1_seq + b"\x30\x10\x11"),
                                              rtp(2, 100, b"\x90\x12\x13\x14", marker=True)),
        "av1_w2": bytes([6]) + framed(rtp(4, 200, b"\x28\x01\x10\x30\x10", marker=True)),
        "opus": bytes([3]) + framed(rtp(1, 960, b"\xfc\x01\x02", marker=True), rtp(2, 1920, b"")),
    }
    return s


def main():
    for target, files in seeds().items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
