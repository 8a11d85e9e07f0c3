# SPDX-License-Identifier: BSD-2-Clause
"""Loss recovery with GStreamer (RFC 4585 NACK, RFC 4588 RTX) through a lossy relay of our own.

Ports of a check, from its base port P:
  P, P+1     receiver RTP and RTCP
  P+2, P+3   relay side facing the sender (RTP in, RTCP both ways)
  P+4, P+5   relay side facing the receiver (RTP out, RTCP both ways)
  P+6, P+7   sender RTP and RTCP
"""
import collections
import os
import time

import nalu
from harness import ENC_NAME, FPS, PT, RAW_MUX, Failure, finish, helper, log, need, need_gst, \
    quorix_receive, spawn, udp_bound
from lossy_relay import LossyRelay
from peers import check_decodes_equal, push_access_units, wait_for_quiet_source, watch_media_end

# About 170 packets in a clip: 5 losses spread over its first three quarters.
DROP_EVERY = 25
MAX_DROPS = 5
MTU = 1400


def gst():
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    return Gst


def relay_for(args, media_pt):
    p = args.port
    relay = LossyRelay(rtp_in=p + 2, rtcp_in=p + 3, rtp_out=p + 4, rtcp_out=p + 5, receiver_rtp=p,
                       receiver_rtcp=p + 1, sender_rtcp=p + 7, media_pt=media_pt, drop_every=DROP_EVERY, max_drops=MAX_DROPS)
    relay.start()
    return relay


def rtp_caps(codec, pt):
    return "application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d" % (ENC_NAME[codec], pt)


def rtx_caps(codec, rtx_pt):
    return ("application/x-rtp,media=video,clock-rate=90000,encoding-name=RTX,payload=%d,apt=%d"
            % (rtx_pt, PT[codec]))


def aux_bin(Gst, factory, session, pt_map):
    """The bin rtpbin asks for with request-aux-sender/-receiver: one rtprtxsend or rtprtxreceive."""
    b = Gst.Bin.new(None)
    e = Gst.ElementFactory.make(factory, None)
    e.set_property("payload-type-map", Gst.Structure.new_from_string(pt_map))
    b.add(e)
    b.add_pad(Gst.GhostPad.new("src_%u" % session, e.get_static_pad("src")))
    b.add_pad(Gst.GhostPad.new("sink_%u" % session, e.get_static_pad("sink")))
    return b


def rtpbin(Gst, pipe, aux_signal, aux_factory, pt_map):
    """An AVPF rtpbin in pipe, with the RTX element aux_factory when pt_map is given."""
    rb = Gst.ElementFactory.make("rtpbin", "rb")
    rb.set_property("rtp-profile", 3)  # GST_RTP_PROFILE_AVPF
    if pt_map:
        rb.connect(aux_signal, lambda _rb, session: aux_bin(Gst, aux_factory, session, pt_map))
    pipe.add(rb)
    return rb


def short_rtcp_interval(Gst, rb):
    """AVPF lets feedback out early only once per regular interval; GStreamer's default of 5 s would
    hold later NACKs until well after a one-second clip has ended."""
    session = rb.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 100 * Gst.MSECOND)
    # The interval also follows the RTCP share of the session bandwidth (RFC 3550 section 6.2).
    session.set_property("bandwidth", 20e6)


def link(a, pad_a, b, pad_b):
    if not a.link_pads(pad_a, b, pad_b):
        raise Failure("cannot link %s.%s to %s.%s" % (a.get_name(), pad_a, b.get_name(), pad_b))


def gst_rtpbin_send(Gst, codec, clip, p, rtx_pt, answered):
    """GStreamer's sender: rtph26Xpay into rtpbin (AVPF), RTX by rtprtxsend when rtx_pt is set;
    RTP and RTCP to the relay, RTCP from it on P+7. Returns once the clip is sent and answered()
    (or 10 s more have passed)."""
    desc = ("appsrc name=src format=time caps=video/x-%s,stream-format=byte-stream,alignment=au "
            "! rtp%spay name=pay aggregate-mode=zero-latency mtu=%d pt=%d "
            "udpsink name=rtpsink host=127.0.0.1 port=%d sync=true "
            "udpsink name=rtcpsink host=127.0.0.1 port=%d sync=false async=false "
            "udpsrc name=rtcpsrc address=127.0.0.1 port=%d" % (codec, codec, MTU, PT[codec], p + 2, p + 3, p + 7))
    log("+ gst: rtpbin rtp-profile=avpf%s; " % (" with rtprtxsend" if rtx_pt else "") + desc)
    pipe = Gst.parse_launch(desc)
    pt_map = "application/x-rtp-pt-map, %d=(uint)%d" % (PT[codec], rtx_pt)
    # rtpbin asks for its auxiliary sender when its pads are requested, so it is wired up by hand.
    rb = rtpbin(Gst, pipe, "request-aux-sender", "rtprtxsend", pt_map if rtx_pt else None)
    link(pipe.get_by_name("pay"), "src", rb, "send_rtp_sink_0")
    link(rb, "send_rtp_src_0", pipe.get_by_name("rtpsink"), "sink")
    link(rb, "send_rtcp_src_0", pipe.get_by_name("rtcpsink"), "sink")
    link(pipe.get_by_name("rtcpsrc"), "src", rb, "recv_rtcp_sink_0")
    short_rtcp_interval(Gst, rb)
    sent = watch_media_end(Gst, pipe, "rtpsink")
    src = pipe.get_by_name("src")
    pipe.set_state(Gst.State.PLAYING)
    count = push_access_units(Gst, src, codec, clip)
    bus, msg, end = pipe.get_bus(), None, time.monotonic() + 20
    while not sent.is_set() and msg is None and time.monotonic() < end:
        msg = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.ERROR)
    # NACKs for the last packets still arrive after the end of the stream.
    end = time.monotonic() + 10
    while not answered() and time.monotonic() < end:
        time.sleep(0.05)
    time.sleep(0.3)
    pipe.set_state(Gst.State.NULL)
    if msg is None and not sent.is_set():
        raise Failure("GStreamer sender did not finish")
    if msg is not None:
        err, dbg = msg.parse_error()
        raise Failure("GStreamer sender error: %s (%s)" % (err, dbg))
    log("GStreamer sent %d access units" % count)


class GstReceiver:
    """GStreamer's receiver: rtpbin with do-retransmission (AVPF), rtprtxreceive when rtx_pt is set,
    into rtph26Xdepay and a file; its RTCP (with the NACKs) goes to the relay's P+5."""

    def __init__(self, Gst, args, codec, rtx_pt):
        self.Gst, self.codec, self.jitterbuffers = Gst, codec, []
        p = args.port
        self.path = os.path.join(args.work, "received." + RAW_MUX[codec])
        desc = ("udpsrc name=rtpsrc address=127.0.0.1 port=%d timeout=1500000000 caps=\"%s\" "
                "udpsrc name=rtcpsrc address=127.0.0.1 port=%d "
                "udpsink name=rtcpsink host=127.0.0.1 port=%d sync=false async=false "
                "rtp%sdepay name=depay ! video/x-%s,stream-format=byte-stream ! filesink location=%s"
                % (p, rtp_caps(codec, PT[codec]), p + 1, p + 5, codec, codec, self.path))
        log("+ gst: rtpbin rtp-profile=avpf do-retransmission=true%s; " % (" with rtprtxreceive" if rtx_pt else "")
            + desc)
        self.pipe = Gst.parse_launch(desc)
        caps = {PT[codec]: rtp_caps(codec, PT[codec])}
        if rtx_pt:
            caps[rtx_pt] = rtx_caps(codec, rtx_pt)
        # Both RTX elements map the original payload type to its RTX type.
        pt_map = "application/x-rtp-pt-map, %d=(uint)%d" % (PT[codec], rtx_pt)
        rb = rtpbin(Gst, self.pipe, "request-aux-receiver", "rtprtxreceive", pt_map if rtx_pt else None)
        rb.set_property("do-retransmission", True)
        # NACKs expire with the jitter buffer's deadline.
        rb.set_property("latency", 1500)
        rb.connect("request-pt-map",
                   lambda _rb, _session, pt: Gst.Caps.from_string(caps[pt]) if pt in caps else None)
        rb.connect("new-jitterbuffer", lambda _rb, jb, _session, _ssrc: self.jitterbuffers.append(jb))
        rb.connect("pad-added", self.pad_added)
        link(self.pipe.get_by_name("rtpsrc"), "src", rb, "recv_rtp_sink_0")
        link(self.pipe.get_by_name("rtcpsrc"), "src", rb, "recv_rtcp_sink_0")
        link(rb, "send_rtcp_src_0", self.pipe.get_by_name("rtcpsink"), "sink")
        short_rtcp_interval(Gst, rb)
        self.depay = self.pipe.get_by_name("depay")

    def pad_added(self, _rb, pad):
        # recv_rtp_src_<session>_<ssrc>_<pt>: only the media payload type goes to the depayloader.
        name = pad.get_name()
        if name.startswith("recv_rtp_src_") and name.endswith("_%d" % PT[self.codec]):
            sink = self.depay.get_static_pad("sink")
            if not sink.is_linked():
                pad.link(sink)

    def start(self, port):
        self.pipe.set_state(self.Gst.State.PLAYING)
        end = time.monotonic() + 10
        while not udp_bound(port):
            if time.monotonic() > end:
                raise Failure("udpsrc did not bind port %d" % port)
            time.sleep(0.02)

    def finish(self, sender_done):
        """Waits until the RTP source has been quiet for its timeout after sender_done() became
        true; returns the jitter buffers' statistics."""
        Gst, bus = self.Gst, self.pipe.get_bus()
        try:
            wait_for_quiet_source(Gst, bus, sender_done)
            stats = [jb.get_property("stats") for jb in self.jitterbuffers]
            self.pipe.send_event(Gst.Event.new_eos())
            bus.timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
        finally:
            self.pipe.set_state(Gst.State.NULL)
        return [{k: st.get_value(k) for k in ("num-pushed", "num-lost", "num-late", "num-duplicates", "rtx-count",
                                              "rtx-success-count")} for st in stats]


def check_recovered(relay, stats, what):
    log(relay.summary())
    for s in stats:
        log("GStreamer jitter buffer: %s" % s)
    if not relay.dropped:
        raise Failure("the relay dropped nothing; the check proves nothing")
    missing = sorted(set(relay.dropped) - set(relay.nacked()))
    if missing:
        raise Failure("the receiver never asked for %s" % missing)
    sent = set(relay.rtx) | set(relay.resent_plain)
    unsent = sorted(set(relay.dropped) - sent)
    if unsent:
        raise Failure("%s never sent %s again" % (what, unsent))


def cmd_recovery_gst_harness(args):
    """GStreamer to GStreamer through the relay: proves the pipelines, the relay and the clip."""
    need("ffmpeg")
    need_gst("rtpbin", "rtprtxsend", "rtprtxreceive", "rtp%spay" % args.codec, "rtp%sdepay" % args.codec)
    Gst = gst()
    clip = os.path.join(args.data, "clip." + args.codec)
    relay = relay_for(args, PT[args.codec])
    rx = GstReceiver(Gst, args, args.codec, args.rtx)
    done = {"sent": False}
    try:
        rx.start(args.port)
        gst_rtpbin_send(Gst, args.codec, clip, args.port, args.rtx, relay.all_resent)
        done["sent"] = True
        stats = rx.finish(lambda: done["sent"])
    finally:
        relay.stop()
    check_recovered(relay, stats, "GStreamer's sender")
    check_decodes_equal(clip, rx.path)


def clip_of(args):
    return os.path.join(args.data, "clip." + args.codec)


def cmd_recovery_quorix_to_gst(args):
    """quorix sends with RCE_NACK (RTX with --rtx), GStreamer's retransmitting receiver asks for what
    the relay dropped; the pictures it decodes are the clip's."""
    need("ffmpeg")
    need_gst("rtpbin", "rtprtxreceive", "rtp%sdepay" % args.codec, "udpsrc", "filesink")
    Gst = gst()
    clip, p = clip_of(args), args.port
    relay = relay_for(args, PT[args.codec])
    rx = GstReceiver(Gst, args, args.codec, args.rtx)
    tx_log = os.path.join(args.work, "qx_send.log")
    cmd = [helper(args, "qx_send"), "--format", args.codec, "--addr", "127.0.0.1", "--port", str(p + 2),
           "--src-port", str(p + 6), "--file", clip, "--fps", str(FPS), "--nack", "1", "--linger-ms", "3000"]
    if args.rtx:
        cmd += ["--rtx", str(args.rtx)]
    tx = None
    try:
        rx.start(p)
        tx = spawn(cmd, 30, tx_log)
        stats = rx.finish(lambda: tx.poll() is not None)
    finally:
        relay.stop()
        if tx is not None and finish(tx, 35, "qx_send", tx_log) != 0:
            raise Failure("qx_send failed")
    show_summary(tx_log, "qx_send:")
    check_recovered(relay, stats, "quorix")
    if args.rtx and relay.resent_plain:
        raise Failure("quorix sent %s again as plain packets in RTX mode" % sorted(set(relay.resent_plain)))
    if not args.rtx and relay.rtx:
        raise Failure("quorix sent RTX packets without an RTX payload type")
    check_decodes_equal(clip, rx.path)


def cmd_recovery_gst_to_quorix(args):
    """GStreamer sends with rtprtxsend, a quorix receiver with RCE_NACK and the RTX payload type asks
    for what the relay dropped and delivers every NAL unit of the clip."""
    need_gst("rtpbin", "rtprtxsend", "rtp%spay" % args.codec, "appsrc", "udpsink", "udpsrc")
    Gst = gst()
    clip, p = clip_of(args), args.port
    relay = relay_for(args, PT[args.codec])
    extra = ["--nack", "1", "--rtx", str(args.rtx)]
    try:
        recs = quorix_receive(args, args.codec, p, lambda: gst_rtpbin_send(Gst, args.codec, clip, p, args.rtx,
                                                                            relay.all_resent),
                              mtu=MTU + 100, rtcp_peer=p + 4, extra=extra)
    finally:
        relay.stop()
    show_summary(os.path.join(args.work, "qx_recv.log"), "qx_recv:")
    check_recovered(relay, [], "GStreamer's sender")
    check_units_recovered(args.codec, clip, recs)


def check_units_recovered(codec, clip, recs):
    """Every NAL unit of the clip delivered once and exact. A unit that waited for a retransmission
    is handed over when it completes, after the units that did not wait: order is not judged."""
    expected = nalu.split_annexb(open(clip, "rb").read())
    problems = []
    got = nalu.delivered_units(codec, recs, problems)
    missing = collections.Counter(expected) - collections.Counter(got)
    extra = collections.Counter(got) - collections.Counter(expected)
    log("clip has %d NAL units, quorix delivered %d, %d of them after units that follow them in the clip"
        % (len(expected), len(got), len(got) - in_order(expected, got)))
    for u in missing:
        problems.append("missing: type %d, %d bytes" % (nalu.nal_type(codec, u), len(u)))
    for u in extra:
        problems.append("not of the clip or duplicated: type %d, %d bytes" % (nalu.nal_type(codec, u), len(u)))
    if problems:
        for q in problems[:20]:
            log("  " + q)
        raise Failure("delivered NAL units differ from the clip's")


def in_order(a, b):
    """Length of the longest common subsequence."""
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b):
            cur.append(prev[j] + 1 if x == y else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def show_summary(path, prefix):
    """The lines of a helper's log that start with prefix (its own summary lines)."""
    try:
        lines = open(path, "rb").read().decode(errors="replace").splitlines()
    except OSError:
        return
    for ln in lines:
        if ln.startswith(prefix):
            log("  " + ln)
