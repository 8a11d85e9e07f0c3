# SPDX-License-Identifier: BSD-2-Clause
"""SRTP checks against independent peers: libsrtp2 (through srtp_relay), GStreamer's
srtpenc/srtpdec and FFmpeg's SDES-keyed RTP input. Every check moves the H.265 clip and compares
the NAL units (or pictures) that come out with the clip's."""
import base64
import os
import time

import nalu
from harness import (ENC_NAME, FPS, PT, Failure, check_units, finish, helper, log, need, need_gst, quorix_receive,
                     show, spawn, wait_bound, wait_file)
from peers import check_decodes_equal, ffmpeg_receive, gst_receive, push_access_units, watch_media_end

CODEC = "h265"
KEY_BYTES = {"aes128-null": 16, "aes128-sha1-80": 16, "aes192-sha1-80": 24, "aes256-sha1-80": 32,
             "null-sha1-80": 16, "aes128-gcm": 16, "aes256-gcm": 32}
# srtpenc/srtpdec cipher and authentication of RTP and of RTCP per profile. AES-GCM authenticates by
# itself: its auth properties are not used.
GST_CRYPTO = {"aes128-null": ("aes-128-icm", "null", "aes-128-icm", "hmac-sha1-80"),
              "aes128-sha1-80": ("aes-128-icm", "hmac-sha1-80", "aes-128-icm", "hmac-sha1-80"),
              "aes128-gcm": ("aes-128-gcm", "null", "aes-128-gcm", "null"),
              "aes256-gcm": ("aes-256-gcm", "null", "aes-256-gcm", "null")}


def salt_bytes(profile):
    """RFC 7714's AES-GCM master salts are 96 bits, RFC 3711's 112."""
    return 12 if profile.endswith("-gcm") else 14


def fresh_key(profile):
    return os.urandom(KEY_BYTES[profile] + salt_bytes(profile))


def authenticated(profile):
    return not profile.endswith("-null")


def clip_path(args):
    return os.path.join(args.data, "clip." + CODEC)


def qx_send_cmd(args, port, src_port, profile=None, key=None, rtcp=False):
    cmd = [helper(args, "qx_send"), "--format", CODEC, "--addr", "127.0.0.1", "--port", str(port),
           "--src-port", str(src_port), "--file", clip_path(args), "--fps", str(FPS)]
    if profile:
        cmd += ["--srtp", profile, "--srtp-key", key.hex()]
    if rtcp:
        cmd += ["--rtcp", "1"]
    if getattr(args, "ext", False):
        cmd += ["--ext", "1"]
    return cmd


def relay(args, mode, profile, key, listen, forward, name="srtp_relay"):
    count = os.path.join(args.work, name + ".count")
    rlog = os.path.join(args.work, name + ".log")
    proc = spawn([helper(args, "srtp_relay"), "--mode", mode, "--profile", profile, "--key", key.hex(),
                  "--listen", str(listen), "--forward", str(forward), "--count", count, "--idle-ms", "2500"],
                 60, rlog)
    wait_bound(listen, proc)
    wait_bound(listen + 1, proc)
    return proc, count, rlog


def relay_counts(proc, count, rlog):
    if finish(proc, 65, "srtp_relay", rlog) != 0 or not os.path.exists(count):
        raise Failure("srtp_relay failed")
    show(rlog, "srtp_relay", 8)
    return [int(x) for x in open(count).read().split()]


def need_relay(args):
    if not os.access(os.path.join(args.bin, "srtp_relay"), os.X_OK):
        print("SKIP: libsrtp2 (libsrtp2-dev) was not found at build time")
        raise SystemExit(77)


def libsrtp_relays(args, mode):
    """A fresh key and the relays of a libsrtp check: one doing mode on the way to P+4 and, with
    authentication, one doing the reverse on the way back to P+6."""
    need_relay(args)
    key = fresh_key(args.profile)
    p = args.port
    rtcp = authenticated(args.profile)
    fwd = relay(args, mode, args.profile, key, p, p + 4)
    back_mode = "protect" if mode == "unprotect" else "unprotect"
    back = relay(args, back_mode, args.profile, key, p + 2, p + 6, "srtp_relay_back") if rtcp else None
    return key, rtcp, (fwd, back)


def relays_counts(fwd, back):
    """The forward relay's counts, once both relays have ended."""
    counts = relay_counts(*fwd)
    if back:
        relay_counts(*back)
    return counts


# Ports of one check: P, P+1 the forward relay; P+2, P+3 the relay of the reverse RTCP path; P+4, P+5
# the receiving helper; P+6, P+7 the sending helper. RTCP is sent only to a peer that has sent RTCP, so
# with authentication the receiver's reports go back through the second relay.
def cmd_srtp_libsrtp_recv(args):
    """quorix protects, libsrtp2 unprotects (RTP, and SRTCP with authentication), quorix reads the clear RTP."""
    key, rtcp, relays = libsrtp_relays(args, "unprotect")
    p = args.port
    tx_log = os.path.join(args.work, "qx_send.log")

    def start():
        tx = spawn(qx_send_cmd(args, p, p + 6, args.profile, key, rtcp), 30, tx_log)
        if finish(tx, 35, "qx_send", tx_log) != 0:
            raise Failure("qx_send failed")

    recs = quorix_receive(args, CODEC, p + 4, start, rtcp_peer=p + 2 if rtcp else 0)
    rtp_ok, rtp_bad, rtcp_ok, rtcp_bad = relays_counts(*relays)
    check_units(CODEC, clip_path(args), recs)
    if rtp_bad or rtcp_bad:
        raise Failure("libsrtp refused %d RTP and %d RTCP datagrams of quorix" % (rtp_bad, rtcp_bad))
    if rtcp and rtcp_ok == 0:
        raise Failure("no SRTCP report of quorix reached libsrtp")
    log("libsrtp unprotected %d RTP and %d RTCP datagrams" % (rtp_ok, rtcp_ok))


def cmd_srtp_libsrtp_send(args):
    """libsrtp2 protects clear RTP (and RTCP) of quorix, a quorix SRTP stream reads it."""
    key, rtcp, relays = libsrtp_relays(args, "protect")
    p = args.port
    tx_log = os.path.join(args.work, "qx_send.log")
    rx_log = os.path.join(args.work, "qx_recv.log")
    recs = os.path.join(args.work, "delivered.rec")
    ready = os.path.join(args.work, "qx_recv.ready")
    # Full-size packets of the clear sender grow by the tag: the receive buffers must hold them.
    cmd = [helper(args, "qx_recv"), "--format", CODEC, "--addr", "127.0.0.1", "--port", str(p + 4),
           "--out", recs, "--idle-ms", "2000", "--max-ms", "25000", "--ready", ready, "--mtu", "1600",
           "--srtp", args.profile, "--srtp-key", key.hex()]
    if rtcp:
        cmd += ["--rtcp-peer", str(p + 2)]
    rx = spawn(cmd, 35, rx_log)
    wait_bound(p + 4, rx)
    wait_file(ready, rx)
    tx = spawn(qx_send_cmd(args, p, p + 6, rtcp=rtcp), 30, tx_log)
    if finish(tx, 35, "qx_send", tx_log) != 0:
        raise Failure("qx_send failed")
    if finish(rx, 40, "qx_recv", rx_log) != 0:
        raise Failure("qx_recv failed (a crash is a library fault)")
    rtp_ok, rtp_bad, rtcp_ok, rtcp_bad = relays_counts(*relays)
    check_units(CODEC, clip_path(args), recs)
    text = open(rx_log, "rb").read().decode(errors="replace")
    if "Authentication tag mismatch" in text or "Failed at decryption" in text:
        show(rx_log, "qx_recv")
        raise Failure("quorix refused SRTP or SRTCP of libsrtp")
    if rtcp and (rtcp_ok == 0 or "qx_recv: 0 sender reports" in text):
        raise Failure("no SRTCP sender report of libsrtp reached quorix")


def gst_srtp_caps(profile, key):
    return ("application/x-srtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d,srtp-key=(buffer)%s,"
            "srtp-cipher=%s,srtp-auth=%s,srtcp-cipher=%s,srtcp-auth=%s"
            % ((ENC_NAME[CODEC], PT[CODEC], key.hex()) + GST_CRYPTO[profile]))


def cmd_srtp_gst_recv(args):
    """quorix protects, srtpdec unprotects and rtph265depay rebuilds the clip's NAL units; where quorix's
    SRTCP is the standard one (authenticated profiles), srtpdec also unprotects its sender reports."""
    need_gst("srtpdec", "rtph265depay", "udpsrc", "filesink", "fakesink")
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    key = fresh_key(args.profile)
    rtcp = authenticated(args.profile)
    got = os.path.join(args.work, "received.hevc")
    desc = ("udpsrc name=media address=127.0.0.1 port=%d timeout=1500000000 ! dec.rtp_sink srtpdec name=dec "
            "dec.rtp_src ! rtph265depay ! video/x-h265,stream-format=byte-stream ! filesink location=%s"
            % (args.port, got))
    if rtcp:
        desc += (" udpsrc address=127.0.0.1 port=%d caps=application/x-srtcp ! dec.rtcp_sink dec.rtcp_src "
                 "! fakesink name=reports signal-handoffs=true sync=false async=false" % (args.port + 1))
    log("+ gst: " + desc)
    pipe = Gst.parse_launch(desc)
    caps = Gst.Caps.from_string(gst_srtp_caps(args.profile, key))
    pipe.get_by_name("dec").connect("request-key", lambda _dec, _ssrc: caps)
    pipe.get_by_name("media").set_property("caps", caps)
    sender_reports = []

    def on_report(_sink, buf, _pad):
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            # Unprotected: the compound starts with quorix's sender report in clear.
            if info.size >= 8 and info.data[1] == 200:
                sender_reports.append(info.size)
            buf.unmap(info)

    if rtcp:
        pipe.get_by_name("reports").connect("handoff", on_report)
    gst_receive(args, pipe, Gst, qx_send_cmd(args, args.port, args.port + 6, args.profile, key, rtcp))
    problems = nalu.compare(CODEC, nalu.split_annexb(open(clip_path(args), "rb").read()),
                            nalu.split_annexb(open(got, "rb").read()) if os.path.exists(got) else [])
    if problems:
        for q in problems[:10]:
            log("  " + q)
        raise Failure("srtpdec's stream differs from the clip's NAL units")
    if rtcp and not sender_reports:
        raise Failure("srtpdec unprotected no SRTCP sender report of quorix")
    if rtcp:
        log("srtpdec unprotected %d SRTCP sender reports of quorix" % len(sender_reports))


def cmd_srtp_gst_send(args):
    """rtph265pay ! srtpenc protects the clip (and rtpbin's reports), a quorix SRTP stream rebuilds its NAL
    units and, with authentication, accepts the SRTCP sender reports."""
    need_gst("srtpenc", "rtph265pay", "udpsink", "appsrc")
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    key = fresh_key(args.profile)
    rtp_cipher, rtp_auth, rtcp_cipher, rtcp_auth = GST_CRYPTO[args.profile]

    def send():
        caps = "video/x-h265,stream-format=byte-stream,alignment=au"
        # rtpbin adds sender reports, which srtpenc protects as SRTCP toward the RTCP port.
        desc = ("rtpbin name=bin appsrc name=src format=time caps=%s ! rtph265pay aggregate-mode=zero-latency "
                "mtu=1400 pt=%d ! bin.send_rtp_sink_0 bin.send_rtp_src_0 ! enc.rtp_sink_0 bin.send_rtcp_src_0 "
                "! enc.rtcp_sink_0 srtpenc name=enc rtp-cipher=%s rtp-auth=%s rtcp-cipher=%s rtcp-auth=%s "
                "enc.rtp_src_0 ! udpsink name=media host=127.0.0.1 port=%d sync=true "
                "enc.rtcp_src_0 ! udpsink host=127.0.0.1 port=%d sync=false async=false"
                % (caps, PT[CODEC], rtp_cipher, rtp_auth, rtcp_cipher, rtcp_auth, args.port, args.port + 1))
        log("+ gst: " + desc)
        pipe = Gst.parse_launch(desc)
        pipe.get_by_name("enc").set_property("key", Gst.Buffer.new_wrapped(key))
        media_sent = watch_media_end(Gst, pipe, "media")
        pipe.set_state(Gst.State.PLAYING)
        push_access_units(Gst, pipe.get_by_name("src"), CODEC, clip_path(args))
        # sync=true plays the clip in real time; a loaded machine stretches that well past its length.
        bus = pipe.get_bus()
        wanted = Gst.MessageType.EOS | Gst.MessageType.ERROR
        end = time.monotonic() + 30
        msg = None
        while not media_sent.is_set() and msg is None and time.monotonic() < end:
            msg = bus.timed_pop_filtered(100 * Gst.MSECOND, wanted)
        if msg is None and media_sent.is_set():
            # Give rtpbin its BYE (with a last sender report) as before, but do not fail on it.
            msg = bus.timed_pop_filtered(10 * Gst.SECOND, wanted)
        pipe.set_state(Gst.State.NULL)
        if msg is not None and msg.type == Gst.MessageType.EOS:
            media_sent.set()
            msg = None
        if msg is not None:
            err, detail = msg.parse_error()
            raise Failure("GStreamer sender failed: %s (%s)" % (err.message, detail))
        if not media_sent.is_set():
            raise Failure("GStreamer sender failed: its media did not end within 30 s")

    # SRTCP is always authenticated: with quorix's own 128-bit key (the null-auth profile) it stays
    # between quorix peers, so only the 160-bit profile checks the reports.
    rtcp = authenticated(args.profile)
    recs = quorix_receive(args, CODEC, args.port, send, rtcp_peer=args.port + 6 if rtcp else 0,
                          extra=["--srtp", args.profile, "--srtp-key", key.hex()])
    rx_log = os.path.join(args.work, "qx_recv.log")
    check_units(CODEC, clip_path(args), recs)
    text = open(rx_log, "rb").read().decode(errors="replace")
    if rtcp and ("Failed at decryption" in text or "qx_recv: 0 sender reports" in text):
        show(rx_log, "qx_recv")
        raise Failure("no SRTCP sender report of srtpenc was accepted by quorix")


def cmd_srtp_ffmpeg_recv(args):
    """quorix protects with AES_CM_128_HMAC_SHA1_80, FFmpeg reads it keyed by an SDP a=crypto line."""
    need("ffmpeg")
    key = fresh_key(args.profile)
    clip = clip_path(args)
    crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:%s" % base64.b64encode(key).decode()
    tx_log = os.path.join(args.work, "qx_send.log")
    state = {}

    def start():
        state["tx"] = spawn(qx_send_cmd(args, args.port, args.port + 6, args.profile, key), 30, tx_log)

    got = ffmpeg_receive(args, CODEC, 4, args.port, start, extra_sdp=[crypto], profile="RTP/SAVP")
    if finish(state["tx"], 35, "qx_send", tx_log) != 0:
        raise Failure("qx_send failed")
    check_decodes_equal(clip, got)


def cmd_srtp_libsrtp_wrap(args):
    """Packets of consecutive sequence numbers from --start through libsrtp2, one way or the other: every
    packet that one side protected is accepted by the other, across the wrap, a refused frame's unused
    sequence numbers, a long loss or a sender restarted under a new SSRC."""
    need_relay(args)
    key = fresh_key(args.profile)
    p = args.port
    to_libsrtp = args.direction == "to-libsrtp"
    fwd = relay(args, "unprotect" if to_libsrtp else "protect", args.profile, key, p, p + 4)
    cmd = [helper(args, "qx_srtp_wrap"), "--profile", args.profile, "--key", key.hex(), "--relay", str(p),
           "--start", str(args.start), "--count", str(args.count)]
    if args.skip:
        cmd += ["--skip", args.skip]
    if args.new_ssrc_at >= 0:
        cmd += ["--new-ssrc-at", str(args.new_ssrc_at)]
    if not to_libsrtp:
        cmd += ["--listen", str(p + 4)]
    hlog = os.path.join(args.work, "qx_srtp_wrap.log")
    rc = finish(spawn(cmd, 90, hlog), 95, "qx_srtp_wrap", hlog)
    show(hlog, "qx_srtp_wrap", 4)
    rtp_ok, rtp_bad, _, _ = relay_counts(*fwd)
    skipped = int(args.skip.split(":")[1]) if args.skip and to_libsrtp else 0
    if to_libsrtp and (rtp_bad or rtp_ok != args.count - skipped):
        raise Failure("libsrtp accepted %d and refused %d of the %d packets quorix protected"
                      % (rtp_ok, rtp_bad, args.count - skipped))
    if rc != 0:
        raise Failure("quorix did not restore every packet libsrtp protected")
    log("libsrtp %s %d packets" % ("accepted" if to_libsrtp else "protected", rtp_ok))
