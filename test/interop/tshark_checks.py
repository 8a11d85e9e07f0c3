# SPDX-License-Identifier: BSD-2-Clause
"""Checks with tshark: quorix's RTP of every format, a two-stream RTCP exchange and RTCP feedback,
captured on loopback and dissected."""
import os
import signal
import socket
import struct
import time
import xml.etree.ElementTree as ET

from harness import PT, Failure, finish, helper, log, need, run, show, spawn


class Capture:
    """dumpcap on the loopback interface, limited to our ports.

    dumpcap reports that it is capturing before its filter sees packets, so probe
    datagrams go to `probe_port` until the capture file grows by one packet.
    """

    def __init__(self, args, ports, name, probe_port):
        need("dumpcap", "tshark")
        self.path = os.path.join(args.work, name + ".pcapng")
        self.log = os.path.join(args.work, name + "-dumpcap.log")
        filt = " or ".join("udp port %d" % p for p in list(ports) + [probe_port])
        self.proc = spawn(["dumpcap", "-q", "-i", "lo", "-f", filt, "-w", self.path], 60, self.log)
        end = time.monotonic() + 15
        base = None
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while time.monotonic() < end:
                if self.proc.poll() is not None:
                    show(self.log, "dumpcap")
                    raise Failure("dumpcap could not capture on lo (status %d)" % self.proc.returncode)
                size = os.path.getsize(self.path) if os.path.exists(self.path) else 0
                if base is None and size > 0:
                    base = size  # the file header is written
                elif base is not None and size > base:
                    return
                if base is not None:
                    s.sendto(b"capture probe", ("127.0.0.1", probe_port))
                time.sleep(0.02)
        raise Failure("dumpcap did not start capturing")

    def stop(self):
        time.sleep(0.3)  # let the last datagrams reach the capture buffer before it closes
        self.proc.send_signal(signal.SIGINT)  # timeout forwards it to dumpcap
        finish(self.proc, 10, "dumpcap", self.log)
        if not os.path.exists(self.path):
            raise Failure("no capture file written")


def tshark_fields(pcap, opts, fields, yfilter=None):
    cmd = ["tshark", "-n", "-r", pcap] + opts
    if yfilter:
        cmd += ["-Y", yfilter]
    cmd += ["-T", "fields", "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for f in fields:
        cmd += ["-e", f]
    r = run(cmd, 60)
    if r.returncode != 0:
        raise Failure("tshark failed: " + r.stderr.decode(errors="replace")[-400:])
    return [ln.split("\t") for ln in r.stdout.decode().splitlines() if ln]


def tshark_problems(pcap, opts, layers, tolerated=lambda frame_no, proto: False):
    """Malformed packets and expert errors of the given layers, from tshark's PDML."""
    r = run(["tshark", "-n", "-r", pcap] + opts + ["-T", "pdml"], 120)
    if r.returncode != 0:
        raise Failure("tshark failed: " + r.stderr.decode(errors="replace")[-400:])
    problems, packets, noted = [], 0, {}
    for pkt in ET.fromstring(r.stdout).iter("packet"):
        packets += 1
        protos = pkt.findall("proto")
        frame_no = "?"
        for p in protos:
            if p.get("name") == "frame":
                for f in p.iter("field"):
                    if f.get("name") == "frame.number":
                        frame_no = f.get("show")
        for idx, p in enumerate(protos):
            name = p.get("name")
            if name == "_ws.malformed":
                layer = protos[idx - 1].get("name") if idx else "?"
                text = p.get("showname", "malformed")
                for f in p.iter("field"):
                    if f.get("name") == "_ws.malformed.expert" or f.get("name") == "_ws.expert.message":
                        text = f.get("showname", text)
                if tolerated(frame_no, layer):
                    noted[layer] = noted.get(layer, 0) + 1
                else:
                    problems.append("frame %s: malformed after the %s layer: %s" % (frame_no, layer, text))
            elif name in layers:
                for f in p.iter("field"):
                    if f.get("name") == "_ws.expert.severity" and f.get("show") in ("8388608", "0x00800000", "Error"):
                        problems.append("frame %s: expert error in %s: %s" % (frame_no, name, f.get("showname")))
                    if f.get("name") == "_ws.expert" and "(Error/" in (f.get("showname") or ""):
                        problems.append("frame %s: expert error in %s: %s" % (frame_no, name, f.get("showname")))
    for layer, n in noted.items():
        log("note: %d packets hit the %s payload dissector's own bug (tshark 4.0), not counted" % (n, layer))
    return packets, sorted(set(problems))


def cmd_tshark_rtp(args):
    """tshark dissects quorix's RTP of one format: valid headers, no malformed packets."""
    need("tshark", "dumpcap")
    fmt = args.format
    cap = Capture(args, [args.port], "rtp-" + fmt, args.port + 5)
    tx_log = os.path.join(args.work, "qx_send.log")
    cmd = [helper(args, "qx_send"), "--format", fmt, "--addr", "127.0.0.1", "--port", str(args.port), "--fps", "50"]
    if fmt in ("h264", "h265"):
        cmd += ["--file", os.path.join(args.data, "clip." + fmt)]
    else:
        cmd += ["--frames", "12"]
    tx = spawn(cmd, 30, tx_log)
    rc = finish(tx, 35, "qx_send", tx_log)
    cap.stop()
    if rc != 0:
        raise Failure("qx_send failed")
    pt = PT[fmt]
    opts = ["-d", "udp.port==%d,rtp" % args.port]
    if fmt in ("h264", "h265"):
        opts += ["-d", "rtp.pt==%d,%s" % (pt, fmt)]
    rows = tshark_fields(cap.path, opts, ["frame.number", "rtp.version", "rtp.p_type", "rtp.seq", "rtp.ssrc",
                                          "rtp.timestamp", "rtp.marker"], "udp.dstport==%d" % args.port)
    if not rows:
        raise Failure("no RTP packets captured")
    problems = []
    prev = None
    for r in rows:
        frame, ver, ptype, seq, ssrc = r[0], r[1], r[2], r[3], r[4]
        if ver != "2":
            problems.append("frame %s: RTP version %s" % (frame, ver))
        if ptype != str(pt):
            problems.append("frame %s: payload type %s, expected %d" % (frame, ptype, pt))
        if prev is not None and int(seq) != (int(prev[3]) + 1) % 65536:
            problems.append("frame %s: sequence %s follows %s" % (frame, seq, prev[3]))
        if prev is not None and ssrc != prev[4]:
            problems.append("frame %s: SSRC changed" % frame)
        prev = r
    if fmt != "generic":
        # A pushed frame is one access unit: its last packet, and only that one, has the marker.
        for k, r in enumerate(rows):
            last = k + 1 == len(rows) or rows[k + 1][5] != r[5]
            if (r[6] in ("1", "True")) != last:
                problems.append("frame %s: marker %s on %s packet of its timestamp"
                                % (r[0], r[6], "the last" if last else "an inner"))
    if fmt in ("h264", "h265"):
        # tshark must see the aggregation and fragmentation packets as such.
        field = "h264.nal_unit_hdr" if fmt == "h264" else "h265.nal_unit_type"
        types = tshark_fields(cap.path, opts, [field], "udp.dstport==%d" % args.port)
        seen = set()
        for t in types:
            seen.update(x for x in t[0].split(",") if x)
        want = {"24", "28"} if fmt == "h264" else {"48", "49"}
        if not want <= seen:
            problems.append("tshark did not find %s packets (NAL types seen: %s)" % (sorted(want - seen), sorted(seen)))
    problems += payload_layout(cap.path, args.port, fmt)
    # tshark 4.0's H.265 payload dissector asserts on slices and FUs of packets that are
    # fine (FFmpeg's packets of the same clip trip it identically): judge the RTP layer.
    packets, bad = tshark_problems(cap.path, opts, {"rtp"}, lambda frame_no, proto: proto == "h265")
    problems += bad
    log("%d RTP packets dissected" % len(rows))
    if problems:
        for p in problems[:30]:
            log("  " + p)
        raise Failure("%d problems in tshark's dissection" % len(problems))


def payload_layout(pcap, port, fmt):
    """Payload headers as tshark extracts them: aggregation packets tile their payload exactly,
    and the kinds this format sends are all there (H.266 aggregation header 0x38 0x01)."""
    if fmt == "generic":
        return []
    rows = tshark_fields(pcap, ["-d", "udp.port==%d,rtp" % port, "--disable-protocol", "h264,h265"],
                         ["frame.number", "rtp.payload"], "udp.dstport==%d" % port)
    problems, kinds = [], set()
    for r in rows:
        p = bytes.fromhex(r[1].replace(":", "")) if len(r) > 1 else b""
        if len(p) < 3:
            problems.append("frame %s: payload of %d bytes" % (r[0], len(p)))
            continue
        if fmt == "h264":
            kind = {24: "aggregation", 28: "fragment"}.get(p[0] & 0x1F, "single")
            hdr = 1
        elif fmt == "h265":
            kind = {48: "aggregation", 49: "fragment"}.get(p[0] >> 1, "single")
            hdr = 2
        elif fmt == "h266":
            kind = "aggregation" if p[:2] == b"\x38\x01" else ("fragment" if p[1] >> 3 == 29 else "single")
            hdr = 2
        else:
            kind = "fragment" if p[0] >> 1 == 57 else "single"
            hdr = 2
        kinds.add(kind)
        if kind == "aggregation":
            pos, units = hdr, []
            while pos + 2 <= len(p):
                n = struct.unpack(">H", p[pos:pos + 2])[0]
                units.append(p[pos + 2:pos + 2 + n])
                pos += 2 + n
            if pos != len(p) or len(units) < 2:
                problems.append("frame %s: aggregation packet sizes do not tile its %d bytes" % (r[0], len(p)))
            elif fmt == "h264" and p[0] != (max((u[0] >> 5) & 3 for u in units) << 5 | 24):
                problems.append("frame %s: STAP-A header %02x, not the largest NRI of its units" % (r[0], p[0]))
            elif fmt == "h265" and p[:2] != b"\x60\x01":
                problems.append("frame %s: AP header %s" % (r[0], p[:2].hex()))
        if kind == "fragment":
            bad = {"h265": p[0] != 0x62, "h266": p[1] & 0xF8 != 0xE8, "atlas": p[0] & 0x7E != 0x72,
                   "h264": p[1] & 0x20 != 0}[fmt]
            if bad or p[hdr] & 0xC0 == 0xC0:
                problems.append("frame %s: FU headers %s" % (r[0], p[:hdr + 1].hex()))
    want = {"h264": {"aggregation", "fragment", "single"}, "h265": {"aggregation", "fragment", "single"},
            "h266": {"aggregation", "fragment", "single"}, "atlas": {"fragment", "single"}}[fmt]
    if not want <= kinds:
        problems.append("no %s packets among the %s payloads" % (sorted(want - kinds), fmt))
    return problems


def cmd_tshark_rtcp(args):
    """tshark dissects a real two-stream quorix RTCP exchange: SR, RR, SDES, APP and BYE."""
    need("tshark", "dumpcap")
    pa, pb = args.port, args.port + 2
    cap = Capture(args, [pa, pa + 1, pb, pb + 1], "rtcp", pa + 5)
    log_path = os.path.join(args.work, "qx_rtcp_pair.log")
    p = spawn([helper(args, "qx_rtcp_pair"), "--addr", "127.0.0.1", "--port-a", str(pa), "--port-b", str(pb),
               "--max-ms", "15000"], 30, log_path)
    rc = finish(p, 35, "qx_rtcp_pair", log_path)
    cap.stop()
    show(log_path, "qx_rtcp_pair", 3)
    problems = []
    if rc != 0:
        problems.append("the two streams did not see each other's RTCP (status %d)" % rc)
    opts = ["-d", "udp.port==%d,rtp" % pa, "-d", "udp.port==%d,rtp" % pb,
            "-d", "udp.port==%d,rtcp" % (pa + 1), "-d", "udp.port==%d,rtcp" % (pb + 1)]
    rows = tshark_fields(cap.path, opts, ["frame.number", "udp.srcport", "rtcp.pt", "rtcp.version", "rtcp.length_check"],
                         "rtcp")
    kinds = {}
    for r in rows:
        for t in r[2].split(","):
            if t:
                kinds.setdefault(t, set()).add(r[1])
        if "0" in r[4].split(","):
            problems.append("frame %s: RTCP length check failed" % r[0])
    names = {"200": "SR", "201": "RR", "202": "SDES", "203": "BYE", "204": "APP"}
    log("RTCP packets seen: " + ", ".join("%s from port(s) %s" % (names.get(k, k), sorted(v)) for k, v in sorted(kinds.items())))
    for k, n in names.items():
        if k not in kinds:
            problems.append("no RTCP %s packet captured" % n)
    if "202" in kinds and kinds["202"] != {str(pa + 1), str(pb + 1)}:
        problems.append("SDES not sent by both streams")
    problems += rtcp_semantics(cap.path, opts, pa, pb)
    packets, bad = tshark_problems(cap.path, opts, {"rtp", "rtcp"})
    problems += bad
    if problems:
        for q in problems[:30]:
            log("  " + q)
        raise Failure("%d problems" % len(problems))


def pdml_layers(pcap, opts, yfilter):
    """Per captured packet: (frame number, UDP length, [(layer, {field: [values]})])."""
    r = run(["tshark", "-n", "-r", pcap] + opts + ["-Y", yfilter, "-T", "pdml"], 120)
    if r.returncode != 0:
        raise Failure("tshark failed: " + r.stderr.decode(errors="replace")[-400:])
    out = []
    for pkt in ET.fromstring(r.stdout).iter("packet"):
        frame_no, udp_len, layers = None, None, []
        for p in pkt.findall("proto"):
            fields = {}
            for f in p.iter("field"):
                fields.setdefault(f.get("name"), []).append(f.get("show"))
            if p.get("name") == "frame":
                frame_no = int(fields["frame.number"][0])
            elif p.get("name") == "udp":
                udp_len = int(fields["udp.length"][0])
            else:
                layers.append((p.get("name"), fields))
        out.append((frame_no, udp_len, layers))
    return out


def rtcp_semantics(pcap, opts, pa, pb):
    """What the reports say must match the RTP that was captured (RFC 3550 section 6)."""
    problems = []
    media = []  # (frame, seq, payload octets, timestamp) of A's RTP toward B, in capture order
    a_ssrc = None
    for frame_no, udp_len, layers in pdml_layers(pcap, opts, "rtp && udp.dstport==%d" % pb):
        f = dict(layers).get("rtp", {})
        ssrc = int(f["rtp.ssrc"][0], 16)
        if a_ssrc is None:
            a_ssrc = ssrc
        elif ssrc != a_ssrc:
            problems.append("frame %d: A's RTP changed SSRC" % frame_no)
        media.append((frame_no, int(f["rtp.seq"][0]), udp_len - 8 - 12, int(f["rtp.timestamp"][0])))
    if not media:
        return ["no RTP from stream A captured"]
    srs = rrs = 0
    sr_middles = set()  # middle 32 bits of the NTP time of every SR seen so far
    for frame_no, udp_len, layers in pdml_layers(pcap, opts, "rtcp"):
        rt = [f for name, f in layers if name == "rtcp"]
        kinds = [f["rtcp.pt"][0] for f in rt]
        if kinds[0] not in ("200", "201"):
            problems.append("frame %d: compound does not begin with an SR or RR (%s)" % (frame_no, kinds))
        sdes = [f for f in rt if f["rtcp.pt"][0] == "202"]
        if not sdes or not any(t == "1" for f in sdes for t in f.get("rtcp.sdes.type", [])):
            problems.append("frame %d: compound without SDES CNAME" % frame_no)
        sender = int(rt[0]["rtcp.senderssrc"][0], 16)
        from_a = sender == a_ssrc
        for f in rt:
            pt = f["rtcp.pt"][0]
            if pt == "200":
                srs += 1
                if not from_a:
                    problems.append("frame %d: SR from an SSRC other than A's RTP" % frame_no)
                    continue
                msw = int(f["rtcp.timestamp.ntp.msw"][0])
                lsw = int(f["rtcp.timestamp.ntp.lsw"][0])
                sr_middles.add(((msw & 0xFFFF) << 16) | (lsw >> 16))
                # The SR's RTP timestamp is taken after the media it follows was sampled.
                rtp_ts = int(f["rtcp.timestamp.rtp"][0])
                earlier = [m[3] for m in media if m[0] < frame_no]
                if earlier and (rtp_ts - earlier[-1]) % (1 << 32) >= (1 << 31):
                    problems.append("frame %d: SR RTP timestamp %d is before the last media timestamp %d"
                                    % (frame_no, rtp_ts, earlier[-1]))
                # Octet count: payload octets of the first `count` packets sent.
                count = int(f["rtcp.sender.packetcount"][0])
                octets = int(f["rtcp.sender.octetcount"][0])
                if count > len(media):
                    problems.append("frame %d: SR counts %d packets, %d were sent" % (frame_no, count, len(media)))
                elif octets != sum(m[2] for m in media[:count]):
                    problems.append("frame %d: SR octet count %d, the first %d packets carry %d payload octets"
                                    % (frame_no, octets, count, sum(m[2] for m in media[:count])))
            elif pt == "201" and not from_a:
                rrs += 1
                ids = [int(x, 16) for x in f.get("rtcp.ssrc.identifier", [])]
                highs = [int(x) for x in f.get("rtcp.ssrc.high_seq", [])]
                if ids and ids[0] != a_ssrc:
                    problems.append("frame %d: B's report block names SSRC %08x, A sends %08x" % (frame_no, ids[0], a_ssrc))
                lsr = [int(x) for x in f.get("rtcp.ssrc.lsr", [])]
                dlsr = [int(x) for x in f.get("rtcp.ssrc.dlsr", [])]
                if lsr and lsr[0] not in sr_middles and (lsr[0] or dlsr[0]):
                    problems.append("frame %d: LSR %08x is not the middle of an SR that B received" % (frame_no, lsr[0]))
                lost = [int(x) for x in f.get("rtcp.ssrc.cum_nr", [])]
                fraction = [int(x) for x in f.get("rtcp.ssrc.fraction", [])]
                if (lost and lost[0] != 0) or (fraction and fraction[0] != 0):
                    problems.append("frame %d: B reports loss (%s lost, fraction %s) on loopback" % (frame_no, lost, fraction))
                if highs and highs[0] not in [m[1] for m in media if m[0] < frame_no]:
                    problems.append("frame %d: highest sequence %d was never sent" % (frame_no, highs[0]))
            elif pt == "202":
                texts = f.get("rtcp.sdes.text", [])
                if not texts or not texts[0]:
                    problems.append("frame %d: empty CNAME" % frame_no)
            elif pt == "203":
                ids = [int(x, 16) for x in f.get("rtcp.ssrc.identifier", [])]
                if ids != [sender]:
                    problems.append("frame %d: BYE names %s, the compound's sender is %08x" % (frame_no, ids, sender))
            elif pt == "204":
                name = f.get("rtcp.app.name", [""])[0]
                sub = f.get("rtcp.app.subtype", [""])[0]
                data = f.get("rtcp.app.data_str", [""])[0]
                if (name, sub, data) != ("QXAP", "1", "quorix!!") or not from_a:
                    problems.append("frame %d: APP packet %r subtype %s data %r" % (frame_no, name, sub, data))
    log("A sent %d RTP packets; %d SRs and %d RRs of B checked against them" % (len(media), srs, rrs))
    if srs == 0 or rrs == 0:
        problems.append("no SR or no RR from B to check")
    return problems


def cmd_tshark_rtcp_feedback(args):
    """tshark dissects quorix's RTCP feedback: a Generic NACK of two FCIs, a PLI and a FIR, each in a
    compound that begins with a report and carries an SDES CNAME, with nothing malformed."""
    need("tshark", "dumpcap")
    pa, pb = args.port, args.port + 2
    cap = Capture(args, [pa, pa + 1, pb, pb + 1], "rtcp-feedback", pa + 5)
    log_path = os.path.join(args.work, "qx_rtcp_feedback.log")
    p = spawn([helper(args, "qx_rtcp_feedback"), "--addr", "127.0.0.1", "--port-a", str(pa), "--port-b", str(pb),
               "--max-ms", "15000"], 30, log_path)
    rc = finish(p, 35, "qx_rtcp_feedback", log_path)
    cap.stop()
    show(log_path, "qx_rtcp_feedback", 3)
    problems = []
    if rc != 0:
        problems.append("stream A did not receive B's NACK, PLI and FIR (status %d)" % rc)
    opts = ["-d", "udp.port==%d,rtp" % pa, "-d", "udp.port==%d,rtp" % pb,
            "-d", "udp.port==%d,rtcp" % (pa + 1), "-d", "udp.port==%d,rtcp" % (pb + 1)]
    a_ssrc = None
    for frame_no, udp_len, layers in pdml_layers(cap.path, opts, "rtp && udp.dstport==%d" % pb):
        a_ssrc = int(dict(layers)["rtp"]["rtp.ssrc"][0], 16)
        break
    if a_ssrc is None:
        problems.append("no RTP from stream A captured")
    seen = set()
    for frame_no, udp_len, layers in pdml_layers(cap.path, opts, "rtcp && udp.srcport==%d" % (pb + 1)):
        rt = [f for name, f in layers if name == "rtcp"]
        kinds = [f["rtcp.pt"][0] for f in rt]
        if kinds[0] not in ("200", "201"):
            problems.append("frame %d: compound does not begin with an SR or RR (%s)" % (frame_no, kinds))
        if not any(t == "1" for f in rt if f["rtcp.pt"][0] == "202" for t in f.get("rtcp.sdes.type", [])):
            problems.append("frame %d: compound without SDES CNAME" % frame_no)
        for f in rt:
            pt = f["rtcp.pt"][0]
            if pt == "205":
                fmt = f["rtcp.rtpfb.fmt"][0]
                # tshark lists every packet a NACK names under nack_pid, the BLP bits' ones too.
                lost = [int(x) for x in f.get("rtcp.rtpfb.nack_pid", [])]
                blps = [int(x, 0) for x in f.get("rtcp.rtpfb.nack_blp", [])]
                if fmt != "1" or lost != [100, 101, 103, 140] or blps != [0x0005, 0]:
                    problems.append("frame %d: RTPFB FMT %s naming %s (BLPs %s), not a NACK of 100, 101, 103 "
                                    "and 140 in two FCIs" % (frame_no, fmt, lost, blps))
                seen.add("NACK")
            elif pt == "206":
                fmt = f["rtcp.psfb.fmt"][0]
                if fmt == "1":
                    seen.add("PLI")
                elif fmt == "4":
                    entries = [int(x, 16) for x in f.get("rtcp.psfb.fir.fci.ssrc", [])]
                    if a_ssrc is not None and entries != [a_ssrc]:
                        problems.append("frame %d: FIR entries %s, A is %08x" % (frame_no, entries, a_ssrc))
                    seen.add("FIR")
                else:
                    problems.append("frame %d: PSFB FMT %s" % (frame_no, fmt))
            if pt in ("205", "206") and fmt == "1" and a_ssrc is not None:
                media = int(f["rtcp.mediassrc"][0], 16)
                if media != a_ssrc:
                    problems.append("frame %d: feedback about %08x, A is %08x" % (frame_no, media, a_ssrc))
    log("feedback seen from B: " + ", ".join(sorted(seen)))
    for kind in ("NACK", "PLI", "FIR"):
        if kind not in seen:
            problems.append("no %s captured" % kind)
    packets, bad = tshark_problems(cap.path, opts, {"rtp", "rtcp"})
    problems += bad
    if problems:
        for q in problems[:30]:
            log("  " + q)
        raise Failure("%d problems" % len(problems))
