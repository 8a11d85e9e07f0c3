# SPDX-License-Identifier: BSD-2-Clause
"""Transport-wide feedback (RCE_TRANSPORT_CC) with independent peers: GStreamer's rtpbin speaking
TWCC both ways, tshark on a real exchange of two quorix streams, and Pion's RFC 8888 (a Go program
built offline against Debian's Go sources).

Ports of a check, from its base port P:
  P, P+1     receiver RTP and RTCP
  P+2, P+3   relay the sender sends to (RTP, RTCP), forwarding to P and P+1
  P+6, P+7   sender RTP and RTCP
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

from harness import Failure, SKIP, finish, helper, log, need, need_gst, show, spawn, wait_bound, wait_file
from tshark_checks import Capture, tshark_fields, tshark_problems

TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
EXT_ID = 5  # quorix's default RCC_TRANSPORT_CC_EXT_ID
VIDEO_FRAMES = 100
FIGURES = re.compile(r"qx_twcc: sent (\d+) reported_received (\d+) reported_lost (\d+) reports_sent (\d+) "
                     r"reports_received (\d+) rejected (\d+) frames (\d+)")


def figures(path):
    with open(path, errors="replace") as f:
        m = FIGURES.search(f.read())
    if not m:
        show(path, "qx_twcc")
        raise Failure("qx_twcc printed no figures")
    keys = ("sent", "received", "lost", "reports_sent", "reports_received", "rejected", "frames")
    return dict(zip(keys, (int(x) for x in m.groups())))


class Relay:
    """Forwards datagrams from one loopback port to another; drops every `every`-th of the first
    `until` (0: none), counting them: the link's losses on that port alone."""

    def __init__(self, listen, to, every=0, until=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", listen))
        self.sock.settimeout(0.1)
        self.to, self.every, self.until = to, every, until
        self.dropped = self.seen = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while not self.stopping:
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.seen += 1
            if self.every and self.seen <= self.until and self.seen % self.every == 0:
                self.dropped += 1
                continue
            out.sendto(d, ("127.0.0.1", self.to))

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def gst():
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtp", "1.0")
    from gi.repository import Gst, GstRtp
    Gst.init(None)
    return Gst, GstRtp


def avpf_rtpbin(Gst, pipe):
    rb = Gst.ElementFactory.make("rtpbin", "rb")
    rb.set_property("rtp-profile", 3)  # GST_RTP_PROFILE_AVPF
    pipe.add(rb)
    return rb


def link(a, pad_a, b, pad_b):
    if not a.link_pads(pad_a, b, pad_b):
        raise Failure("cannot link %s.%s to %s.%s" % (a.get_name(), pad_a, b.get_name(), pad_b))


def cmd_twcc_gst_to_quorix(args):
    """GStreamer sends raw video with the transport-wide extension; quorix's feedback comes back into
    its rtpbin, whose TWCC results (the RTPTWCCPackets events it sends up to the payloader) name
    every packet it sent exactly once, none lost."""
    need_gst("rtpbin", "rtpvrawpay", "videotestsrc", "rtphdrexttwcc")
    Gst, GstRtp = gst()
    p = args.port
    rx_log = os.path.join(args.work, "qx_twcc.log")
    rx = spawn([helper(args, "qx_twcc"), "recv", "--port", str(p), "--peer", str(p + 6), "--ms", "6000"], 20, rx_log)
    wait_bound(p, rx)
    desc = ("videotestsrc num-buffers=%d is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=50/1 "
            "! rtpvrawpay name=pay mtu=1200 pt=96 "
            "udpsink name=rtpsink host=127.0.0.1 port=%d sync=false async=false "
            "udpsink name=rtcpsink host=127.0.0.1 port=%d sync=false async=false "
            "udpsrc name=rtcpsrc address=127.0.0.1 port=%d" % (VIDEO_FRAMES, p, p + 1, p + 7))
    log("+ gst: rtpbin rtp-profile=avpf, rtphdrexttwcc id %d; %s" % (EXT_ID, desc))
    pipe = Gst.parse_launch(desc)
    rb = avpf_rtpbin(Gst, pipe)
    pay = pipe.get_by_name("pay")
    ext = GstRtp.RTPHeaderExtension.create_from_uri(TWCC_URI)
    ext.set_id(EXT_ID)
    pay.emit("add-extension", ext)
    link(pay, "src", rb, "send_rtp_sink_0")
    link(rb, "send_rtp_src_0", pipe.get_by_name("rtpsink"), "sink")
    link(rb, "send_rtcp_src_0", pipe.get_by_name("rtcpsink"), "sink")
    link(pipe.get_by_name("rtcpsrc"), "src", rb, "recv_rtcp_sink_0")
    reported, state = {}, {"lost": 0, "events": 0, "sent": 0}

    def feedback(_pad, info):
        s = info.get_event().get_structure()
        if s is not None and s.get_name() == "RTPTWCCPackets":
            state["events"] += 1
            for pkt in s.get_value("packets"):
                seq = pkt.get_value("seqnum")
                reported[seq] = reported.get(seq, 0) + 1
                state["lost"] += 1 if pkt.get_value("lost") else 0
        return Gst.PadProbeReturn.OK

    def sent(_pad, info):
        buffers = info.get_buffer_list()
        state["sent"] += buffers.length() if buffers else 1
        return Gst.PadProbeReturn.OK

    media_done = threading.Event()

    def media_eos(_pad, info):
        if info.get_event().type == Gst.EventType.EOS:
            media_done.set()
        return Gst.PadProbeReturn.OK

    pay.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_UPSTREAM, feedback)
    rtp_pad = pipe.get_by_name("rtpsink").get_static_pad("sink")
    rtp_pad.add_probe(Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, sent)
    rtp_pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, media_eos)
    pipe.set_state(Gst.State.PLAYING)
    # The media's end is what counts: the pipeline's own EOS also waits for rtpbin's RTCP BYE, which
    # its session sends on a timer of its own (seen to take longer than 15 s now and then).
    media_done.wait(15)
    msg = pipe.get_bus().pop_filtered(Gst.MessageType.ERROR)
    end = time.monotonic() + 3
    while len(reported) < state["sent"] and time.monotonic() < end:
        time.sleep(0.05)
    time.sleep(0.3)  # a repeated report would come now
    stats = rb.emit("get-session", 0).get_property("twcc-stats")
    pipe.set_state(Gst.State.NULL)
    finish(rx, 15, "qx_twcc", rx_log)
    q = figures(rx_log)
    log("GStreamer sent %d packets; its TWCC results: %d packets in %d feedback packets, %d lost; last stats %s"
        % (state["sent"], len(reported), state["events"], state["lost"], stats.to_string() if stats else None))
    log("quorix: %d frames received, %d feedback packets sent" % (q["frames"], q["reports_sent"]))
    problems = []
    if not media_done.is_set() or msg is not None:
        problems.append("the GStreamer sender did not finish")
    if state["sent"] == 0 or len(reported) != state["sent"]:
        problems.append("GStreamer's TWCC results name %d of the %d packets it sent" % (len(reported), state["sent"]))
    repeated = sum(1 for n in reported.values() if n > 1)
    if repeated or state["lost"]:
        problems.append("%d packets reported more than once, %d reported lost on loopback" % (repeated, state["lost"]))
    if q["reports_sent"] == 0 or q["frames"] != VIDEO_FRAMES:
        problems.append("quorix received %d of %d frames and sent %d feedback packets"
                        % (q["frames"], VIDEO_FRAMES, q["reports_sent"]))
    if problems:
        raise Failure("; ".join(problems))


def cmd_twcc_quorix_to_gst(args):
    """quorix sends fragmented frames with the transport-wide extension through a relay that drops
    every 20th media packet of the first 1200; GStreamer's rtpbin reports them. quorix matches its
    feedback to the send log: every packet settled, received or lost, and lost = the relay's drops."""
    need_gst("rtpbin", "fakesink")
    Gst, _ = gst()
    p = args.port
    caps = ("application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0,extmap-%d=%s"
            % (EXT_ID, TWCC_URI))
    desc = ("udpsrc name=rtpsrc address=127.0.0.1 port=%d caps=\"%s\" "
            "udpsrc name=rtcpsrc address=127.0.0.1 port=%d "
            "udpsink name=rtcpsink host=127.0.0.1 port=%d sync=false async=false" % (p, caps, p + 1, p + 7))
    log("+ gst: rtpbin rtp-profile=avpf; " + desc)
    pipe = Gst.parse_launch(desc)
    rb = avpf_rtpbin(Gst, pipe)
    link(pipe.get_by_name("rtpsrc"), "src", rb, "recv_rtp_sink_0")
    link(pipe.get_by_name("rtcpsrc"), "src", rb, "recv_rtcp_sink_0")
    link(rb, "send_rtcp_src_0", pipe.get_by_name("rtcpsink"), "sink")

    def added(_rb, pad):
        if pad.get_name().startswith("recv_rtp_src"):
            sink = Gst.ElementFactory.make("fakesink", None)
            sink.set_property("async", False)
            pipe.add(sink)
            sink.sync_state_with_parent()
            pad.link(sink.get_static_pad("sink"))

    rb.connect("pad-added", added)
    session = rb.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 100 * Gst.MSECOND)
    session.set_property("bandwidth", 20e6)
    media, reports = Relay(p + 2, p, every=20, until=1200), Relay(p + 3, p + 1)
    pipe.set_state(Gst.State.PLAYING)
    tx_log = os.path.join(args.work, "qx_twcc.log")
    try:
        # 4 packets a frame, the last with the marker GStreamer answers with feedback.
        tx = spawn([helper(args, "qx_twcc"), "send", "--port", str(p + 6), "--peer", str(p + 2), "--packets", "400",
                    "--pps", "200", "--size", "5000"], 30, tx_log)
        finish(tx, 35, "qx_twcc", tx_log)
    finally:
        media.stop()
        reports.stop()
        pipe.set_state(Gst.State.NULL)
    q = figures(tx_log)
    log("quorix sent %d packets: %d reported received, %d lost, in %d feedback packets (%d refused); relay dropped "
        "%d of %d media packets" % (q["sent"], q["received"], q["lost"], q["reports_received"], q["rejected"],
                                    media.dropped, media.seen))
    problems = []
    if q["received"] + q["lost"] != q["sent"]:
        problems.append("%d of %d packets settled" % (q["received"] + q["lost"], q["sent"]))
    if q["lost"] != media.dropped or media.dropped == 0:
        problems.append("%d reported lost, the relay dropped %d" % (q["lost"], media.dropped))
    if q["rejected"] or q["reports_received"] == 0:
        problems.append("%d feedback packets taken in, %d refused" % (q["reports_received"], q["rejected"]))
    if problems:
        raise Failure("; ".join(problems))


def cmd_twcc_tshark(args):
    """Two quorix streams exchange media and TWCC feedback; tshark decodes the transport-wide number
    on every RTP packet and the feedback packets, with nothing malformed."""
    need("tshark", "dumpcap")
    p = args.port
    cap = Capture(args, [p, p + 1, p + 6, p + 7], "twcc", p + 5)
    rx_log, tx_log = os.path.join(args.work, "rx.log"), os.path.join(args.work, "tx.log")
    rx = spawn([helper(args, "qx_twcc"), "recv", "--port", str(p), "--peer", str(p + 6), "--ms", "4000"], 20, rx_log)
    wait_bound(p, rx)
    tx = spawn([helper(args, "qx_twcc"), "send", "--port", str(p + 6), "--peer", str(p), "--packets", "300"], 20,
               tx_log)
    finish(tx, 25, "qx_twcc send", tx_log)
    finish(rx, 25, "qx_twcc recv", rx_log)
    cap.stop()
    q = figures(tx_log)
    opts = ["-d", "udp.port==%d,rtp" % p, "-d", "udp.port==%d,rtcp" % (p + 1), "-d", "udp.port==%d,rtcp" % (p + 7)]
    rtp = tshark_fields(cap.path, opts, ["rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data"], "rtp && udp.dstport==%d" % p)
    seqs = set()
    for ids, data in rtp:
        if ids.split(",")[0] == str(EXT_ID):
            seqs.add(int(data.split(",")[0].replace(":", ""), 16))
    fb = tshark_fields(cap.path, opts, ["rtcp.rtpfb.transportcc.baseseq", "rtcp.rtpfb.transportcc.statuscount"],
                       "rtcp.rtpfb.fmt == 15")
    statuses = sum(int(c) for _, count in fb for c in count.split(",") if c)
    packets, bad = tshark_problems(cap.path, opts, {"rtp", "rtcp"})
    log("tshark: %d packets, %d RTP with the transport-wide number (%d distinct), %d TWCC packets with %d statuses"
        % (packets, len(rtp), len(seqs), len(fb), statuses))
    problems = list(bad)
    if len(seqs) != q["sent"] or len(rtp) != q["sent"]:
        problems.append("%d RTP packets carry %d distinct transport-wide numbers, %d were sent"
                        % (len(rtp), len(seqs), q["sent"]))
    if not fb or statuses != q["sent"]:
        problems.append("%d TWCC packets report %d statuses for %d packets" % (len(fb), statuses, q["sent"]))
    if problems:
        for x in problems[:20]:
            log("  " + x)
        raise Failure("%d problems" % len(problems))


def build_pion_peer(args):
    """The Go peer, built in GOPATH mode against Debian's Go sources: nothing is fetched."""
    need("go")
    gopath = "/usr/share/gocode"
    if not os.path.isdir(os.path.join(gopath, "src/github.com/pion/interceptor/pkg/rfc8888")):
        print("SKIP: golang-github-pion-interceptor-dev is not installed")
        sys.exit(SKIP)
    out = os.path.join(args.work, "pion_ccfb")
    env = dict(os.environ, GO111MODULE="off", GOPATH=gopath + ":" + os.path.join(args.work, "gopath"),
               GOCACHE=os.path.join(args.work, "gocache"), GOFLAGS="", GOPROXY="off", CGO_ENABLED="0")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pion_ccfb", "main.go")
    r = subprocess.run(["timeout", "120", shutil.which("go"), "build", "-o", out, src], env=env,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise Failure("go build failed: " + r.stderr[-800:])
    return out


def cmd_ccfb_pion(args):
    """RFC 8888 with Pion. feedback: pion/interceptor's rfc8888 recorder reports a quorix sender's
    packets, quorix settles each of them once. parse: pion/rtcp parses a quorix receiver's feedback
    about packets crossing the 16-bit wrap: every packet reported once, received."""
    peer = build_pion_peer(args)
    p = args.port
    q_log, g_log = os.path.join(args.work, "qx_twcc.log"), os.path.join(args.work, "pion.log")
    if args.direction == "feedback":
        g = spawn([peer, "feedback", "-listen", str(p), "-to", str(p + 7), "-ms", "6000"], 20, g_log)
        wait_bound(p, g)
        q = spawn([helper(args, "qx_twcc"), "send", "--port", str(p + 6), "--peer", str(p), "--packets", "1000",
                   "--pps", "500", "--rfc8888", "1"], 20, q_log)
        finish(q, 25, "qx_twcc", q_log)
        finish(g, 25, "pion_ccfb", g_log)
        f = figures(q_log)
        log("quorix sent %d: %d reported received, %d lost, %d Pion feedback packets taken in, %d refused"
            % (f["sent"], f["received"], f["lost"], f["reports_received"], f["rejected"]))
        if f["received"] != f["sent"] or f["lost"] or f["rejected"] or not f["reports_received"]:
            raise Failure("Pion's feedback settled %d of %d packets (%d lost, %d refused)"
                          % (f["received"], f["sent"], f["lost"], f["rejected"]))
        return
    ready = os.path.join(args.work, "qx_twcc.ready")
    q = spawn([helper(args, "qx_twcc"), "recv", "--port", str(p), "--peer", str(p + 6), "--ms", "5000",
               "--rfc8888", "1", "--ready", ready], 20, q_log)
    wait_file(ready, q)
    g = spawn([peer, "send", "-to", str(p), "-listen", str(p + 7), "-packets", "2000", "-start", "64500"], 20, g_log)
    finish(g, 25, "pion_ccfb", g_log)
    finish(q, 25, "qx_twcc", q_log)
    with open(g_log, errors="replace") as fh:
        m = re.search(r"pion_ccfb: sent (\d+) reported (\d+) received (\d+) repeated (\d+) other_blocks (\d+) "
                      r"reports (\d+) malformed (\d+)", fh.read())
    if not m:
        show(g_log, "pion_ccfb")
        raise Failure("pion_ccfb printed no figures")
    sent, reported, received, repeated, _, reports, malformed = (int(x) for x in m.groups())
    log("Pion sent %d across the wrap: quorix's %d feedback packets report %d (%d received, %d repeated), "
        "%d unparsable" % (sent, reports, reported, received, repeated, malformed))
    if reported != sent or received != sent or repeated or malformed or not reports:
        raise Failure("pion/rtcp read %d of %d packets reported (%d received, %d repeated, %d unparsable)"
                      % (reported, sent, received, repeated, malformed))
