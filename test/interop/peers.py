# SPDX-License-Identifier: BSD-2-Clause
"""Checks against FFmpeg and GStreamer: quorix sending to them and receiving from them."""
import os
import threading
import time

import nalu
from harness import (ENC_NAME, FPS, PT, RAW_MUX, Failure, check_units, finish, helper, log, loopback, need,
                     need_gst, quorix_receive, run, show, spawn, udp_bound, wait_bound)


# Master key bytes of the SRTP profiles (qx_srtp.hh); the salt is 14 more.
SRTP_KEY_BYTES = {"aes128-sha1-80": 16, "aes192-sha1-80": 24, "aes256-sha1-80": 32}


def sdp(codec, ip, port, extra=(), profile="RTP/AVP"):
    fam = "IP6" if ip == 6 else "IP4"
    addr = loopback(ip)
    lines = ["v=0", "o=- 0 0 IN %s %s" % (fam, addr), "s=quorix interop", "c=IN %s %s" % (fam, addr),
             "t=0 0", "m=video %d %s %d" % (port, profile, PT[codec]),
             "a=rtpmap:%d %s/90000" % (PT[codec], ENC_NAME[codec])] + list(extra)
    if codec == "h264":
        lines.append("a=fmtp:%d packetization-mode=1" % PT[codec])
    return "\r\n".join(lines) + "\r\n"


def framemd5(path):
    r = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path,
             "-fps_mode", "passthrough", "-f", "framemd5", "-"], 60)
    if r.returncode != 0:
        raise Failure("decoding %s failed: %s" % (path, r.stderr.decode(errors="replace")[-400:]))
    return [ln.split(",")[-1].strip() for ln in r.stdout.decode().splitlines() if ln and not ln.startswith("#")]


def ffmpeg_receive(args, codec, ip, port, start_sender, extra_sdp=(), profile="RTP/AVP", sdp_path=None):
    """Receive one RTP stream with FFmpeg into an Annex-B file; start_sender() sends it. Without an
    SDP file the one written here by hand describes the stream."""
    if sdp_path is None:
        sdp_path = os.path.join(args.work, "in.sdp")
        with open(sdp_path, "w") as f:
            f.write(sdp(codec, ip, port, extra_sdp, profile))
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

    # SRTP under a fresh key that both runs of the sender share; only the generated SDP carries it.
    srtp = []
    if args.srtp:
        srtp = ["--srtp", args.srtp, "--srtp-key", os.urandom(SRTP_KEY_BYTES[args.srtp] + 14).hex()]

    def start():
        cmd = [sender, "--format", args.codec, "--addr", loopback(args.ip), "--port", str(args.port),
               "--file", clip, "--fps", str(FPS)] + srtp
        if args.mtu:
            cmd += ["--mtu", str(args.mtu)]
        if args.batch:
            cmd += ["--batch", "1"]
        if args.ext:
            cmd += ["--ext", "1"]
        state["tx"] = spawn(cmd, 30, tx_log)

    sdp_path = None
    if args.generated_sdp:
        # quorix describes its own stream: same address, port, flags and keys as the sender below.
        sdp_path = os.path.join(args.work, "quorix.sdp")
        r = run([sender, "--format", args.codec, "--addr", loopback(args.ip), "--port", str(args.port),
                 "--write-sdp", sdp_path] + srtp, 20)
        if r.returncode != 0:
            raise Failure("qx_send --write-sdp failed: %s" % r.stderr.decode(errors="replace")[-400:])
        text = open(sdp_path).read()
        log("generated SDP:\n" + "\n".join(ln for ln in text.splitlines() if not ln.startswith("a=crypto")))
        if args.srtp and "a=crypto:" not in text:
            raise Failure("the generated SDP has no a=crypto line")
    got = ffmpeg_receive(args, args.codec, args.ip, args.port, start, sdp_path=sdp_path)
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


def gst_send(codec, clip, host, port, mode, mtu, config_interval=0):
    """Send the clip with rtph26Xpay, one buffer per access unit with real timestamps."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    caps = "video/x-%s,stream-format=byte-stream,alignment=au" % codec
    pay = "rtp%spay" % codec
    desc = ("appsrc name=src format=time caps=%s ! %s aggregate-mode=%s mtu=%d config-interval=%d pt=%d "
            "! udpsink host=%s port=%d sync=true" % (caps, pay, mode, mtu, config_interval, PT[codec], host, port))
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
    cmd = [helper(args, "qx_send"), "--format", codec, "--addr", "127.0.0.1", "--port", str(args.port),
           "--file", clip, "--fps", str(FPS)]
    if args.mtu:
        cmd += ["--mtu", str(args.mtu)]
    if args.batch:
        cmd += ["--batch", "1"]
    if args.ext:
        cmd += ["--ext", "1"]
    gst_receive(args, pipe, Gst, cmd)
    if not os.path.exists(got) or os.path.getsize(got) == 0:
        raise Failure("GStreamer received nothing")
    problems = nalu.compare(codec, nalu.split_annexb(open(clip, "rb").read()),
                            nalu.split_annexb(open(got, "rb").read()))
    if problems:
        for q in problems:
            log("  " + q)
        raise Failure("GStreamer's byte stream differs from the clip's NAL units")
    check_decodes_equal(clip, got)


def watch_media_end(Gst, pipe, sink_name):
    """An event set once the named sink sees the end of stream: the media is all out then. The
    pipeline's own end of stream also waits for rtpbin's RTCP branch, which rtpbin ends only after its
    BYE, on its own timer."""
    ended = threading.Event()

    def on_event(_pad, info):
        if info.get_event().type == Gst.EventType.EOS:
            ended.set()
        return Gst.PadProbeReturn.OK
    pipe.get_by_name(sink_name).get_static_pad("sink").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, on_event)
    return ended


def push_access_units(Gst, src, codec, clip):
    """Pushes the clip into an appsrc one access unit per frame interval of stream time, then ends the
    stream; returns the number of access units."""
    aus = nalu.access_units(codec, nalu.split_annexb(open(clip, "rb").read()))
    dur = Gst.SECOND // FPS
    for i, au in enumerate(aus):
        buf = Gst.Buffer.new_wrapped(b"".join(b"\x00\x00\x00\x01" + n for n in au))
        buf.pts = buf.dts = i * dur
        buf.duration = dur
        if src.emit("push-buffer", buf) != Gst.FlowReturn.OK:
            raise Failure("appsrc refused access unit %d" % i)
    src.emit("end-of-stream")
    return len(aus)


def wait_for_quiet_source(Gst, bus, sender_done):
    """Returns once a udpsrc of the pipeline has timed out after sender_done() became true; a
    pipeline error or 40 s without that end fail."""
    deadline = time.monotonic() + 40
    while True:
        if time.monotonic() > deadline:
            raise Failure("GStreamer receiver did not finish")
        msg = bus.timed_pop_filtered(200 * Gst.MSECOND, Gst.MessageType.ELEMENT | Gst.MessageType.ERROR)
        if msg is None:
            continue
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            raise Failure("GStreamer receiver error: %s (%s)" % (err, dbg))
        st = msg.get_structure()
        if st is not None and st.get_name() == "GstUDPSrcTimeout" and sender_done():
            return


def gst_receive(args, pipe, Gst, sender_cmd):
    """Play the receiving pipeline (its udpsrc on args.port), run sender_cmd into it and end the
    pipeline once udpsrc has timed out after the sender has exited."""
    pipe.set_state(Gst.State.PLAYING)
    bus = pipe.get_bus()
    tx_log = os.path.join(args.work, "qx_send.log")
    tx = None
    try:
        end = time.monotonic() + 10
        while not udp_bound(args.port):
            if time.monotonic() > end:
                raise Failure("udpsrc did not bind port %d" % args.port)
            time.sleep(0.02)
        tx = spawn(sender_cmd, 30, tx_log)
        wait_for_quiet_source(Gst, bus, lambda: tx.poll() is not None)
        pipe.send_event(Gst.Event.new_eos())
        bus.timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    finally:
        pipe.set_state(Gst.State.NULL)
        if tx is not None and finish(tx, 35, "qx_send", tx_log) != 0:
            raise Failure("qx_send failed")


def cmd_gst_send(args):
    """GStreamer packetizes the clip, quorix reassembles it into the clip's NAL units."""
    need_gst("rtp%spay" % args.codec, "udpsink", "appsrc")
    clip = os.path.join(args.data, "clip." + args.codec)
    recs = quorix_receive(args, args.codec, args.port,
                          lambda: gst_send(args.codec, clip, "127.0.0.1", args.port, args.mode, args.mtu,
                                           args.config_interval),
                          mtu=args.mtu + 100)
    check_units(args.codec, clip, recs)


def cmd_ffmpeg_send(args):
    """FFmpeg's RTP muxer sends the clip, quorix reassembles it."""
    need("ffmpeg")
    clip = os.path.join(args.data, "clip." + args.codec)
    tx_log = os.path.join(args.work, "ffmpeg-tx.log")

    # Packet size 0: FFmpeg's default (1472-byte datagrams) toward a receiver left at its defaults.
    url = "rtp://%s:%d" % ("[::1]" if args.ip == 6 else "127.0.0.1", args.port)
    if args.pkt_size:
        url += "?pkt_size=%d" % args.pkt_size

    def start():
        # Raw Annex-B has no timestamps; setts gives every access unit its own.
        tx = spawn(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-i", clip,
                    "-c", "copy", "-bsf:v", "setts=ts=N*3600:time_base=1/90000",
                    "-f", "rtp", "-payload_type", str(PT[args.codec]), url],
                   30, tx_log)
        if finish(tx, 35, "ffmpeg sender", tx_log) != 0:
            raise Failure("FFmpeg sender failed")

    mtu = args.pkt_size + 100 if args.pkt_size else 0
    recs = quorix_receive(args, args.codec, args.port, start, mtu=mtu, ip=args.ip)
    # FFmpeg's packetizer keeps the zero byte of a following 4-byte start code at the end of
    # the unit before it (trailing_zero_8bits, not part of the NAL unit); quorix delivers
    # what it was sent, so those bytes are dropped before comparing.
    check_units(args.codec, clip, recs, strip_trailing_zeros=True)
