#!/usr/bin/python3
"""Interop checks of quorix against independent peers (FFmpeg, GStreamer, tshark).

Each subcommand is one check; ctest runs them as a table (test/interop/CMakeLists.txt).
A check exits 0 on success, 1 on failure and 77 (ctest SKIP_RETURN_CODE) only when the
peer tool it needs is not installed. Every child runs under `timeout`, traffic stays on
loopback and only the ports given on the command line are used.
"""
import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nalu  # noqa: E402

SKIP = 77
PT = {"h264": 106, "h265": 107, "h266": 108, "atlas": 109, "generic": 0}
ENC_NAME = {"h264": "H264", "h265": "H265"}
RAW_MUX = {"h264": "h264", "h265": "hevc"}
FPS = 25


class Failure(Exception):
    pass


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIP: %s is not installed" % t)
            sys.exit(SKIP)


def need_gst(*elements):
    need("gst-inspect-1.0")
    try:
        import gi  # noqa: F401
        gi.require_version("Gst", "1.0")
        from gi.repository import Gst  # noqa: F401
    except (ImportError, ValueError):
        print("SKIP: the GStreamer Python bindings (python3-gi, gir1.2-gstreamer-1.0) are not installed")
        sys.exit(SKIP)
    for e in elements:
        if subprocess.run(["gst-inspect-1.0", "--exists", e]).returncode != 0:
            print("SKIP: GStreamer element %s is not installed" % e)
            sys.exit(SKIP)


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- processes and ports

def spawn(cmd, limit, out_path):
    """Start `cmd` under a hard time limit; its stdout and stderr go to out_path."""
    log("+ " + " ".join(cmd))
    out = open(out_path, "wb")
    return subprocess.Popen(["timeout", "-k", "3", str(limit)] + cmd, stdout=out, stderr=subprocess.STDOUT)


def finish(proc, limit, name, out_path):
    """Wait for a spawned child; its output is shown when it failed."""
    try:
        rc = proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait()
    if rc != 0:
        show(out_path, name)
    return rc


def show(path, name, tail=40):
    try:
        lines = open(path, "rb").read().decode(errors="replace").splitlines()
    except OSError:
        return
    log("---- %s output (last %d lines) ----" % (name, tail))
    for ln in lines[-tail:]:
        log("  " + ln)


def run(cmd, limit, capture=True):
    log("+ " + " ".join(cmd))
    return subprocess.run(["timeout", "-k", "3", str(limit)] + cmd, capture_output=capture)


def udp_bound(port):
    want = ":%04X" % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    if line.split()[1].endswith(want):
                        return True
        except OSError:
            pass
    return False


def wait_bound(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if udp_bound(port):
            return
        if proc.poll() is not None:
            raise Failure("receiver exited (status %s) before binding port %d" % (proc.returncode, port))
        time.sleep(0.02)
    raise Failure("port %d was not bound within %.0f s" % (port, limit))


def wait_file(path, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise Failure("receiver exited (status %s) before it was ready" % proc.returncode)
        time.sleep(0.02)
    raise Failure("receiver not ready within %.0f s" % limit)


def helper(args, name):
    path = os.path.join(args.bin, name)
    if not os.access(path, os.X_OK):
        raise Failure("helper program %s not built" % path)
    return path


def loopback(ip):
    return "::1" if ip == 6 else "127.0.0.1"


# ---------------------------------------------------------------- FFmpeg

def sdp(codec, ip, port):
    fam = "IP6" if ip == 6 else "IP4"
    addr = loopback(ip)
    lines = ["v=0", "o=- 0 0 IN %s %s" % (fam, addr), "s=quorix interop", "c=IN %s %s" % (fam, addr),
             "t=0 0", "m=video %d RTP/AVP %d" % (port, PT[codec]),
             "a=rtpmap:%d %s/90000" % (PT[codec], ENC_NAME[codec])]
    if codec == "h264":
        lines.append("a=fmtp:%d packetization-mode=1" % PT[codec])
    return "\r\n".join(lines) + "\r\n"


def framemd5(path):
    r = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path,
             "-fps_mode", "passthrough", "-f", "framemd5", "-"], 60)
    if r.returncode != 0:
        raise Failure("decoding %s failed: %s" % (path, r.stderr.decode(errors="replace")[-400:]))
    return [ln.split(",")[-1].strip() for ln in r.stdout.decode().splitlines() if ln and not ln.startswith("#")]


def ffmpeg_receive(args, codec, ip, port, start_sender):
    """Receive one RTP stream with FFmpeg into an Annex-B file; start_sender() sends it."""
    sdp_path = os.path.join(args.work, "in.sdp")
    with open(sdp_path, "w") as f:
        f.write(sdp(codec, ip, port))
    got = os.path.join(args.work, "received." + RAW_MUX[codec])
    rx_log = os.path.join(args.work, "ffmpeg-rx.log")
    # -listen_timeout ends the reception once the stream has been quiet for 2 s.
    rx = spawn(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
                "-protocol_whitelist", "file,udp,rtp", "-listen_timeout", "2",
                "-reorder_queue_size", "0", "-i", sdp_path, "-c", "copy", "-f", RAW_MUX[codec], "-y", got],
               40, rx_log)
    wait_bound(port, rx)
    start_sender()
    rc = finish(rx, 45, "ffmpeg receiver", rx_log)
    if not os.path.exists(got) or os.path.getsize(got) == 0:
        show(rx_log, "ffmpeg receiver")
        raise Failure("FFmpeg received nothing (status %d)" % rc)
    return got


def check_decodes_equal(clip, got):
    want, have = framemd5(clip), framemd5(got)
    log("clip decodes to %d frames, received stream to %d" % (len(want), len(have)))
    if want != have:
        first = next((i for i, (a, b) in enumerate(zip(want, have)) if a != b), min(len(want), len(have)))
        raise Failure("decoded frames differ from the clip's from frame %d on (%d vs %d frames)"
                      % (first, len(have), len(want)))


def cmd_ffmpeg_recv(args):
    """quorix sends the clip, FFmpeg receives it; the decoded pictures must be bit-exact."""
    need("ffmpeg")
    clip = os.path.join(args.data, "clip." + args.codec)
    sender = helper(args, "qx_send")
    tx_log = os.path.join(args.work, "qx_send.log")
    state = {}

    def start():
        cmd = [sender, "--format", args.codec, "--addr", loopback(args.ip), "--port", str(args.port),
               "--file", clip, "--fps", str(FPS)]
        if args.mtu:
            cmd += ["--mtu", str(args.mtu)]
        state["tx"] = spawn(cmd, 30, tx_log)

    got = ffmpeg_receive(args, args.codec, args.ip, args.port, start)
    if finish(state["tx"], 35, "qx_send", tx_log) != 0:
        raise Failure("qx_send failed")
    check_decodes_equal(clip, got)
    # Beyond pictures: the byte stream FFmpeg rebuilt holds the clip's NAL units.
    problems = nalu.compare(args.codec, nalu.split_annexb(open(clip, "rb").read()),
                            nalu.split_annexb(open(got, "rb").read()))
    if problems:
        raise Failure("FFmpeg's byte stream differs from the clip: " + "; ".join(problems[:5]))


def cmd_harness(args):
    """GStreamer sends, FFmpeg receives: validates the clips, SDP and pipelines themselves."""
    need("ffmpeg")
    need_gst("rtph264pay", "rtph265pay", "udpsink", "appsrc")
    clip = os.path.join(args.data, "clip." + args.codec)
    got = ffmpeg_receive(args, args.codec, 4, args.port,
                         lambda: gst_send(args.codec, clip, "127.0.0.1", args.port, "zero-latency", 1400))
    check_decodes_equal(clip, got)


# ---------------------------------------------------------------- GStreamer

def gst_send(codec, clip, host, port, mode, mtu):
    """Send the clip with rtph26Xpay, one buffer per access unit with real timestamps."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    caps = "video/x-%s,stream-format=byte-stream,alignment=au" % codec
    pay = "rtp%spay" % codec
    desc = ("appsrc name=src format=time caps=%s ! %s aggregate-mode=%s mtu=%d config-interval=0 pt=%d "
            "! udpsink host=%s port=%d sync=true" % (caps, pay, mode, mtu, PT[codec], host, port))
    log("+ gst: " + desc)
    pipe = Gst.parse_launch(desc)
    src = pipe.get_by_name("src")
    pipe.set_state(Gst.State.PLAYING)
    aus = nalu.access_units(codec, nalu.split_annexb(open(clip, "rb").read()))
    dur = Gst.SECOND // FPS
    for i, au in enumerate(aus):
        data = b"".join(b"\x00\x00\x00\x01" + n for n in au)
        buf = Gst.Buffer.new_wrapped(data)
        buf.pts = buf.dts = i * dur
        buf.duration = dur
        if src.emit("push-buffer", buf) != Gst.FlowReturn.OK:
            raise Failure("appsrc refused access unit %d" % i)
    src.emit("end-of-stream")
    msg = pipe.get_bus().timed_pop_filtered(20 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipe.set_state(Gst.State.NULL)
    if msg is None:
        raise Failure("GStreamer pipeline did not finish")
    if msg.type == Gst.MessageType.ERROR:
        err, dbg = msg.parse_error()
        raise Failure("GStreamer error: %s (%s)" % (err, dbg))
    log("GStreamer sent %d access units" % len(aus))


def cmd_gst_recv(args):
    """quorix sends the clip, rtph26Xdepay rebuilds it: same NAL units, same pictures."""
    need("ffmpeg")
    need_gst("rtp%sdepay" % args.codec, "udpsrc", "filesink")
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    codec = args.codec
    clip = os.path.join(args.data, "clip." + codec)
    got = os.path.join(args.work, "received." + RAW_MUX[codec])
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d" % (ENC_NAME[codec], PT[codec])
    # udpsrc posts a timeout message once the stream has been quiet for 1.5 s.
    desc = ("udpsrc address=127.0.0.1 port=%d timeout=1500000000 caps=\"%s\" ! rtp%sdepay "
            "! video/x-%s,stream-format=byte-stream ! filesink location=%s" % (args.port, caps, codec, codec, got))
    log("+ gst: " + desc)
    pipe = Gst.parse_launch(desc)
    pipe.set_state(Gst.State.PLAYING)
    bus = pipe.get_bus()
    tx = None
    try:
        end = time.monotonic() + 10
        while not udp_bound(args.port):
            if time.monotonic() > end:
                raise Failure("udpsrc did not bind port %d" % args.port)
            time.sleep(0.02)
        tx_log = os.path.join(args.work, "qx_send.log")
        cmd = [helper(args, "qx_send"), "--format", codec, "--addr", "127.0.0.1", "--port", str(args.port),
               "--file", clip, "--fps", str(FPS)]
        if args.mtu:
            cmd += ["--mtu", str(args.mtu)]
        tx = spawn(cmd, 30, tx_log)
        deadline = time.monotonic() + 40
        while True:
            if time.monotonic() > deadline:
                raise Failure("GStreamer receiver did not finish")
            msg = bus.timed_pop_filtered(200 * Gst.MSECOND, Gst.MessageType.ELEMENT | Gst.MessageType.ERROR)
            if msg is None:
                continue
            if msg.type == Gst.MessageType.ERROR:
                err, dbg = msg.parse_error()
                raise Failure("GStreamer error: %s (%s)" % (err, dbg))
            st = msg.get_structure()
            if st is not None and st.get_name() == "GstUDPSrcTimeout" and tx.poll() is not None:
                break
        pipe.send_event(Gst.Event.new_eos())
        bus.timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    finally:
        pipe.set_state(Gst.State.NULL)
        if tx is not None and finish(tx, 35, "qx_send", os.path.join(args.work, "qx_send.log")) != 0:
            raise Failure("qx_send failed")
    if not os.path.exists(got) or os.path.getsize(got) == 0:
        raise Failure("GStreamer received nothing")
    problems = nalu.compare(codec, nalu.split_annexb(open(clip, "rb").read()),
                            nalu.split_annexb(open(got, "rb").read()))
    if problems:
        for q in problems:
            log("  " + q)
        raise Failure("GStreamer's byte stream differs from the clip's NAL units")
    check_decodes_equal(clip, got)


def quorix_receive(args, codec, port, start_sender, mtu=0, ip=4):
    """Run qx_recv on the port while start_sender() sends; return the record file."""
    recs = os.path.join(args.work, "delivered.rec")
    ready = os.path.join(args.work, "qx_recv.ready")
    rx_log = os.path.join(args.work, "qx_recv.log")
    cmd = [helper(args, "qx_recv"), "--format", codec, "--addr", loopback(ip), "--port", str(port),
           "--out", recs, "--idle-ms", "1500", "--max-ms", "20000", "--ready", ready]
    if mtu:
        cmd += ["--mtu", str(mtu)]
    rx = spawn(cmd, 30, rx_log)
    wait_bound(port, rx)
    wait_file(ready, rx)
    try:
        start_sender()
    finally:
        rc = finish(rx, 35, "qx_recv", rx_log)
    if rc != 0:
        raise Failure("qx_recv ended with status %d (a crash is a library fault)" % rc)
    return recs


def check_units(codec, clip, recs, strip_trailing_zeros=False):
    expected = nalu.split_annexb(open(clip, "rb").read())
    problems = []
    got = nalu.delivered_units(codec, recs, problems)
    if strip_trailing_zeros:
        got = [u.rstrip(b"\x00") for u in got]
    problems += nalu.compare(codec, expected, got)
    log("clip has %d NAL units, quorix delivered %d" % (len(expected), len(got)))
    if problems:
        for p in problems:
            log("  " + p)
        raise Failure("delivered NAL units differ from the clip's")


def cmd_gst_send(args):
    """GStreamer packetizes the clip, quorix reassembles it into the clip's NAL units."""
    need_gst("rtp%spay" % args.codec, "udpsink", "appsrc")
    clip = os.path.join(args.data, "clip." + args.codec)
    recs = quorix_receive(args, args.codec, args.port,
                          lambda: gst_send(args.codec, clip, "127.0.0.1", args.port, args.mode, args.mtu),
                          mtu=args.mtu + 100)
    check_units(args.codec, clip, recs)


def cmd_ffmpeg_send(args):
    """FFmpeg's RTP muxer sends the clip, quorix reassembles it."""
    need("ffmpeg")
    clip = os.path.join(args.data, "clip." + args.codec)
    tx_log = os.path.join(args.work, "ffmpeg-tx.log")

    def start():
        # Raw Annex-B has no timestamps; setts gives every access unit its own.
        tx = spawn(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-i", clip,
                    "-c", "copy", "-bsf:v", "setts=ts=N*3600:time_base=1/90000",
                    "-f", "rtp", "-payload_type", str(PT[args.codec]),
                    "rtp://%s:%d?pkt_size=%d" % ("[::1]" if args.ip == 6 else "127.0.0.1", args.port, args.pkt_size)],
                   30, tx_log)
        if finish(tx, 35, "ffmpeg sender", tx_log) != 0:
            raise Failure("FFmpeg sender failed")

    recs = quorix_receive(args, args.codec, args.port, start, mtu=args.pkt_size + 100, ip=args.ip)
    # FFmpeg's packetizer keeps the zero byte of a following 4-byte start code at the end of
    # the unit before it (trailing_zero_8bits, not part of the NAL unit); quorix delivers
    # what it was sent, so those bytes are dropped before comparing.
    check_units(args.codec, clip, recs, strip_trailing_zeros=True)


# ---------------------------------------------------------------- tshark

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
    media = []  # (frame, seq, payload octets) of A's RTP toward B, in capture order
    a_ssrc = None
    for frame_no, udp_len, layers in pdml_layers(pcap, opts, "rtp && udp.dstport==%d" % pb):
        f = dict(layers).get("rtp", {})
        ssrc = int(f["rtp.ssrc"][0], 16)
        if a_ssrc is None:
            a_ssrc = ssrc
        elif ssrc != a_ssrc:
            problems.append("frame %d: A's RTP changed SSRC" % frame_no)
        media.append((frame_no, int(f["rtp.seq"][0]), udp_len - 8 - 12))
    if not media:
        return ["no RTP from stream A captured"]
    srs = rrs = 0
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


# ---------------------------------------------------------------- unsupported input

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


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.getcwd(), help="directory of the helper programs")
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("ffmpeg-recv"); s.add_argument("--codec", required=True); s.add_argument("--ip", type=int, default=4)
    s.add_argument("--mtu", type=int, default=0)
    s = sub.add_parser("gst-recv"); s.add_argument("--codec", required=True); s.add_argument("--mtu", type=int, default=0)
    s = sub.add_parser("harness"); s.add_argument("--codec", required=True)
    s = sub.add_parser("gst-send"); s.add_argument("--codec", required=True); s.add_argument("--mode", required=True)
    s.add_argument("--mtu", type=int, required=True)
    s = sub.add_parser("ffmpeg-send"); s.add_argument("--codec", required=True)
    s.add_argument("--pkt-size", type=int, default=1400); s.add_argument("--ip", type=int, default=4)
    s = sub.add_parser("tshark-rtp"); s.add_argument("--format", required=True)
    sub.add_parser("tshark-rtcp")
    s = sub.add_parser("bad-input"); s.add_argument("--codec", required=True)
    s.add_argument("--oversize", action="store_true", help="only the datagram larger than the receive buffer")
    for p in sub.choices.values():
        p.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.work = tempfile.mkdtemp(prefix="quorix-interop-")
    fn = {"ffmpeg-recv": cmd_ffmpeg_recv, "gst-recv": cmd_gst_recv, "harness": cmd_harness, "gst-send": cmd_gst_send,
          "ffmpeg-send": cmd_ffmpeg_send, "tshark-rtp": cmd_tshark_rtp, "tshark-rtcp": cmd_tshark_rtcp,
          "bad-input": cmd_bad_input}[args.cmd]
    ok = False
    try:
        fn(args)
        ok = True
        log("PASS")
    except Failure as e:
        log("FAIL: %s" % e)
    finally:
        if ok and not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
        else:
            log("work directory kept: %s" % args.work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
