# SPDX-License-Identifier: BSD-2-Clause
"""DTLS-SRTP checks against GStreamer's dtlssrtpenc/dtlssrtpdec (plugins-bad): the clip crosses a
stream keyed by a handshake with GStreamer, in either direction and either role, and comes out as
the clip's NAL units; tshark dissects the handshake of such a stream.

GStreamer 1.22's DTLS elements present an RSA certificate (given here as the `pem` property) and
offer SRTP_AES128_CM_SHA1_80 only. Its encoder sends and its decoder receives on one socket, the
one port quorix knows the peer by.

Ports of one check: P GStreamer's socket, P+2 quorix's stream, P+4 the capture probe."""
import os
import time

import nalu
from harness import (ENC_NAME, FPS, PT, Failure, check_units, finish, helper, log, need, need_gst, quorix_receive,
                     run, spawn)
from peers import push_access_units, wait_for_quiet_source, watch_media_end
from tshark_checks import Capture, tshark_fields, tshark_problems


def gst_identity(args):
    """A fresh self-signed RSA certificate and key for GStreamer (PEM, one string) and its
    fingerprint in a=fingerprint form."""
    need("openssl")
    key = os.path.join(args.work, "gst-key.pem")
    cert = os.path.join(args.work, "gst-cert.pem")
    r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
             "-subj", "/CN=gstreamer"], 30)
    if r.returncode != 0:
        raise Failure("openssl could not make a certificate: " + r.stderr.decode(errors="replace")[-300:])
    r = run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"], 10)
    # "sha256 Fingerprint=AB:CD:..." (the prefix's case differs between OpenSSL versions)
    text = r.stdout.decode().strip()
    if r.returncode != 0 or "=" not in text:
        raise Failure("openssl printed no fingerprint: %r" % text)
    pem = open(cert).read() + open(key).read()
    os.remove(key)
    return pem, "sha-256 " + text.split("=", 1)[1]


def gst_pipeline(Gst, Gio, desc, pem, port):
    """The pipeline of desc, its udpsrc `src` and udpsink `sink` sharing one socket on the port."""
    log("+ gst: " + desc)
    pipe = Gst.parse_launch(desc)
    sock = Gio.Socket.new(Gio.SocketFamily.IPV4, Gio.SocketType.DATAGRAM, Gio.SocketProtocol.UDP)
    sock.bind(Gio.InetSocketAddress.new_from_string("127.0.0.1", port), True)
    pipe.get_by_name("src").set_property("socket", sock)
    pipe.get_by_name("sink").set_property("socket", sock)
    pipe.get_by_name("dec").set_property("pem", pem)
    return pipe, sock


def gst_modules():
    need_gst("dtlssrtpenc", "dtlssrtpdec", "capssetter", "udpsrc", "udpsink")
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gio, Gst
    Gst.init(None)
    return Gst, Gio


def compare_byte_stream(codec, clip, got):
    if not os.path.exists(got) or os.path.getsize(got) == 0:
        raise Failure("GStreamer received nothing")
    problems = nalu.compare(codec, nalu.split_annexb(open(clip, "rb").read()),
                            nalu.split_annexb(open(got, "rb").read()))
    for q in problems:
        log("  " + q)
    if problems:
        raise Failure("GStreamer's byte stream differs from the clip's NAL units")
    log("GStreamer's byte stream holds the clip's NAL units")


def quorix_to_gst(args, Gst, Gio, pem, gst_fp, capture=None):
    """quorix (active, the DTLS client) sends the clip; GStreamer (passive) decrypts and depacketizes."""
    codec, p = args.codec, args.port
    clip = os.path.join(args.data, "clip." + codec)
    got = os.path.join(args.work, "received." + codec)
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d" % (ENC_NAME[codec], PT[codec])
    # The decoder hands out bare application/x-rtp: the payload's description is set after it.
    desc = ("udpsrc name=src timeout=1500000000 ! dtlssrtpdec name=dec connection-id=qx ! capssetter caps=\"%s\" "
            "! rtp%sdepay ! video/x-%s,stream-format=byte-stream ! filesink location=%s "
            "dtlssrtpenc name=enc connection-id=qx is-client=false ! udpsink name=sink host=127.0.0.1 port=%d "
            "sync=false async=false close-socket=false" % (caps, codec, codec, got, p + 2))
    pipe, _sock = gst_pipeline(Gst, Gio, desc, pem, p)
    tx_log = os.path.join(args.work, "qx_send.log")
    pipe.set_state(Gst.State.PLAYING)
    tx = None
    try:
        tx = spawn([helper(args, "qx_send"), "--format", codec, "--addr", "127.0.0.1", "--port", str(p),
                    "--src-port", str(p + 2), "--file", clip, "--fps", str(FPS), "--dtls", "active",
                    "--dtls-peer", gst_fp], 40, tx_log)
        wait_for_quiet_source(Gst, pipe.get_bus(), lambda: tx.poll() is not None)
        pipe.send_event(Gst.Event.new_eos())
        pipe.get_bus().timed_pop_filtered(5 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    finally:
        pipe.set_state(Gst.State.NULL)
        if capture:
            capture.stop()
        if tx is not None and finish(tx, 45, "qx_send", tx_log) != 0:
            raise Failure("qx_send failed")
    compare_byte_stream(codec, clip, got)


def gst_to_quorix(args, Gst, Gio, pem, gst_fp):
    """GStreamer (active, the DTLS client) packetizes and protects the clip; quorix (passive) rebuilds it."""
    codec, p = args.codec, args.port
    clip = os.path.join(args.data, "clip." + codec)
    caps = "video/x-%s,stream-format=byte-stream,alignment=au" % codec
    desc = ("appsrc name=app format=time caps=%s ! rtp%spay pt=%d ! identity name=to_sink ! enc.rtp_sink_0 "
            "dtlssrtpenc name=enc connection-id=qx is-client=true ! udpsink name=sink host=127.0.0.1 port=%d "
            "sync=true close-socket=false "
            "udpsrc name=src ! dtlssrtpdec name=dec connection-id=qx ! fakesink async=false"
            % (caps, codec, PT[codec], p + 2))
    def send():
        pipe, _sock = gst_pipeline(Gst, Gio, desc, pem, p)
        keyed = []
        pipe.get_by_name("enc").connect("on-key-set", lambda _e: keyed.append(time.monotonic()))
        pipe.set_state(Gst.State.PLAYING)
        try:
            end = time.monotonic() + 10
            while not keyed and time.monotonic() < end:
                time.sleep(0.01)
            if not keyed:
                raise Failure("GStreamer's DTLS handshake with quorix did not complete")
            # The pipeline itself never ends (its udpsrc waits on, and the encoder's funnel for the
            # DTLS branch). The synchronized sink sends on the payloader's thread, so the media is out
            # once the end of stream has passed the payloader.
            sent = watch_media_end(Gst, pipe, "to_sink")
            n = push_access_units(Gst, pipe.get_by_name("app"), codec, clip)
            if not sent.wait(30):
                raise Failure("GStreamer did not send the clip")
            log("GStreamer sent %d access units" % n)
        finally:
            pipe.set_state(Gst.State.NULL)

    recs = quorix_receive(args, codec, p + 2, send, extra=("--dtls", "passive", "--dtls-peer", gst_fp,
                                                          "--remote-port", str(p)))
    check_units(codec, clip, recs)


def cmd_dtls_gst(args):
    need("ffmpeg")  # only for the skip rule the other GStreamer checks share: the clips' decoder
    Gst, Gio = gst_modules()
    pem, gst_fp = gst_identity(args)
    if args.direction == "to-gst":
        quorix_to_gst(args, Gst, Gio, pem, gst_fp)
    else:
        gst_to_quorix(args, Gst, Gio, pem, gst_fp)


def cmd_dtls_tshark(args):
    """tshark dissects the handshake between quorix and GStreamer: every flight, no malformed record."""
    need("tshark", "dumpcap")
    Gst, Gio = gst_modules()
    pem, gst_fp = gst_identity(args)
    args.codec = "h265"
    cap = Capture(args, [args.port, args.port + 2], "dtls", args.port + 4)
    quorix_to_gst(args, Gst, Gio, pem, gst_fp, capture=cap)
    opts = []
    rows = tshark_fields(cap.path, opts, ["dtls.handshake.type"], "dtls.handshake")
    seen = set()
    for row in rows:
        seen.update(int(t) for t in row[0].split(",") if t)
    # ClientHello, ServerHello, Certificate, ServerKeyExchange, CertificateRequest, ServerHelloDone,
    # CertificateVerify, ClientKeyExchange, Finished is encrypted (not dissected).
    want = {1, 2, 11, 12, 13, 14, 15, 16}
    if not want <= seen:
        raise Failure("tshark did not see handshake messages %s (saw %s)" % (sorted(want - seen), sorted(seen)))
    _packets, problems = tshark_problems(cap.path, opts, ["dtls"])
    for q in problems:
        log("  " + q)
    if problems:
        raise Failure("tshark found malformed DTLS records")
    log("tshark dissected %d handshake records, none malformed" % len(rows))
