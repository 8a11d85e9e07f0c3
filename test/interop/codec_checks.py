#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Interop checks of the VP8, VP9, AV1 and Opus formats against GStreamer and FFmpeg.

Clips are made here from synthetic sources with Debian's ffmpeg (libvpx, libaom-av1 or libsvtav1)
and GStreamer (opusenc); the commands are in make_clip(). Frames must arrive exactly as the clip
holds them, and the video must decode to pictures md5-equal to the clip's. Exits 0 on success, 1 on
failure, 77 when a peer tool is missing. Every child runs under `timeout`; traffic stays on loopback
on the ports from --port.
"""
import argparse
import os
import shutil
import signal
import struct
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, finish, helper, log, need, need_gst, quorix_receive, run, show, spawn, wait_bound  # noqa

PT = {"vp8": 110, "vp9": 111, "av1": 112, "opus": 105}
ENC = {"vp8": "VP8", "vp9": "VP9", "av1": "AV1", "opus": "OPUS"}
FOURCC = {"vp8": b"VP80", "vp9": b"VP90", "av1": b"AV01"}
FRAMES = 40


# ---------------------------------------------------------------- clips and files

def make_clip(work, codec):
    """The clip's frames (temporal units for AV1, Opus packets for Opus) and, for video, its IVF."""
    if codec == "opus":
        need_gst("audiotestsrc", "opusenc", "multifilesink")
        d = os.path.join(work, "opus-ref")
        os.makedirs(d)
        r = run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "samplesperbuffer=960", "!",
                 "audio/x-raw,rate=48000,channels=2", "!", "opusenc", "!", "multifilesink",
                 "location=" + os.path.join(d, "p%05d")], 60)
        if r.returncode != 0:
            raise Failure("opusenc failed: %s" % r.stderr.decode(errors="replace")[-300:])
        return read_dir(d), None
    need("ffmpeg")
    enc = {"vp8": ["-c:v", "libvpx", "-b:v", "500k"],
           "vp9": ["-c:v", "libvpx-vp9", "-b:v", "400k", "-deadline", "good", "-cpu-used", "5", "-auto-alt-ref", "1", "-lag-in-frames", "8"]}.get(codec)
    if codec == "av1":
        encoders = run(["ffmpeg", "-hide_banner", "-encoders"], 30).stdout.decode()
        if "libaom-av1" in encoders:
            enc = ["-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "300k"]
        elif "libsvtav1" in encoders:
            enc = ["-c:v", "libsvtav1", "-preset", "12", "-b:v", "300k"]
        else:
            print("SKIP: ffmpeg has no AV1 encoder")
            sys.exit(77)
    clip = os.path.join(work, "clip.ivf")
    r = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
             "testsrc2=size=320x240:rate=25", "-frames:v", str(FRAMES), "-g", "12", "-pix_fmt", "yuv420p"] + enc +
            ["-f", "ivf", "-y", clip], 120)
    if r.returncode != 0:
        raise Failure("making the clip failed: %s" % r.stderr.decode(errors="replace")[-300:])
    return read_ivf(clip), clip


def read_ivf(path):
    d = open(path, "rb").read()
    header = struct.unpack_from("<H", d, 6)[0]
    frames, at = [], header
    while at + 12 <= len(d):
        n = struct.unpack_from("<I", d, at)[0]
        frames.append(d[at + 12:at + 12 + n])
        at += 12 + n
    return frames


def write_ivf(path, codec, frames):
    out = [b"DKIF", struct.pack("<HH4sHHIIII", 0, 32, FOURCC[codec], 320, 240, 25, 1, len(frames), 0)]
    for i, f in enumerate(frames):
        out.append(struct.pack("<IQ", len(f), i) + f)
    open(path, "wb").write(b"".join(out))


def read_dir(d):
    return [open(os.path.join(d, n), "rb").read() for n in sorted(os.listdir(d))]


def write_records(path, frames):
    open(path, "wb").write(b"".join(struct.pack(">I", len(f)) + f for f in frames))


def read_records(path):
    d, out, at = open(path, "rb").read(), [], 0
    while at + 4 <= len(d):
        n = struct.unpack_from(">I", d, at)[0]
        out.append(d[at + 4:at + 4 + n])
        at += 4 + n
    return out


def framemd5(path, fmt=()):
    r = run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"] + list(fmt) + ["-i", path,
             "-fps_mode", "passthrough", "-f", "framemd5", "-"], 60)
    if r.returncode != 0:
        raise Failure("decoding %s failed: %s" % (path, r.stderr.decode(errors="replace")[-400:]))
    return [ln.split(",")[-1].strip() for ln in r.stdout.decode().splitlines() if ln and not ln.startswith("#")]


def check_frames(want, got, what):
    log("%s: %d frames sent, %d received" % (what, len(want), len(got)))
    if got != want:
        first = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        detail = ""
        if first < min(len(want), len(got)):
            detail = " (%d bytes, want %d)" % (len(got[first]), len(want[first]))
        raise Failure("%s: frames differ from frame %d on%s" % (what, first, detail))


def check_decodes(args, codec, clip, frames, fmt_in=None):
    got = os.path.join(args.work, "received." + ("obu" if fmt_in else "ivf"))
    if fmt_in:
        open(got, "wb").write(b"".join(frames))
    else:
        write_ivf(got, codec, frames)
    want, have = framemd5(clip), framemd5(got, ["-f", fmt_in] if fmt_in else [])
    log("clip decodes to %d pictures, received frames to %d" % (len(want), len(have)))
    if not want or want != have:
        raise Failure("decoded pictures differ from the clip's")


# ---------------------------------------------------------------- quorix and its peers

def qx_send(args, codec, frames, port, extra=()):
    recs = os.path.join(args.work, "send.rec")
    write_records(recs, frames)
    fps = "50" if codec == "opus" else "25"
    cmd = [helper(args, "qx_send"), "--format", codec, "--port", str(port), "--file", recs, "--fps", fps,
           "--mtu", "1200"] + list(extra)
    r = run(cmd, 60)
    if r.returncode != 0:
        raise Failure("qx_send failed: %s" % r.stderr.decode(errors="replace")[-400:])


def gst_caps(codec):
    media, rate = ("audio", 48000) if codec == "opus" else ("video", 90000)
    return "application/x-rtp,media=%s,clock-rate=%d,encoding-name=%s,payload=%d" % (media, rate, ENC[codec],
                                                                                  PT[codec])


def gst_receive(args, codec, port, start_sender):
    """GStreamer's depayloader writes each frame it rebuilds to a file of its own."""
    need_gst("udpsrc", "rtp%sdepay" % codec, "multifilesink")
    d = os.path.join(args.work, "gst-frames")
    os.makedirs(d)
    rx_log = os.path.join(args.work, "gst-rx.log")
    rx = spawn(["gst-launch-1.0", "-e", "udpsrc", "address=127.0.0.1", "port=%d" % port, "caps=" + gst_caps(codec),
                "!", "rtpjitterbuffer", "latency=200", "!", "rtp%sdepay" % codec, "!", "multifilesink",
                "location=" + os.path.join(d, "f%05d")], 60, rx_log)
    wait_bound(port, rx)
    start_sender()
    time.sleep(1.5)
    rx.send_signal(signal.SIGINT)
    finish(rx, 20, "gst receiver", rx_log)
    return read_dir(d)


def cmd_quorix_to_gst(args):
    frames, clip = make_clip(args.work, args.codec)
    got = gst_receive(args, args.codec, args.port, lambda: qx_send(args, args.codec, frames, args.port))
    check_frames(frames, got, "quorix -> GStreamer")
    if clip:
        check_decodes(args, args.codec, clip, got)


def cmd_gst_to_quorix(args):
    codec = args.codec
    need_gst("udpsink", "rtp%spay" % codec)
    frames, clip = make_clip(args.work, codec)
    if codec == "opus":
        # The packets are encoded again with the same settings in the sending pipeline and kept
        # beside it, so what GStreamer sent is known exactly.
        ref = os.path.join(args.work, "opus-sent")
        os.makedirs(ref)
        src = ["audiotestsrc", "num-buffers=100", "samplesperbuffer=960", "!", "audio/x-raw,rate=48000,channels=2",
               "!", "opusenc", "!", "tee", "name=t", "t.", "!", "queue", "!", "multifilesink",
               "location=" + os.path.join(ref, "p%05d"), "t.", "!", "queue"]
    else:
        need_gst("filesrc", "ivfparse")
        src = ["filesrc", "location=" + clip, "!", "ivfparse"]
    pipe = ["gst-launch-1.0", "-q"] + src + ["!", "rtp%spay" % codec, "pt=%d" % PT[codec], "mtu=1200", "!",
                                             "udpsink", "host=127.0.0.1", "port=%d" % args.port, "sync=true"]

    def send():
        r = run(pipe, 60)
        if r.returncode != 0:
            raise Failure("GStreamer sender failed: %s" % r.stderr.decode(errors="replace")[-400:])

    got = read_records(quorix_receive(args, codec, args.port, send))
    if codec == "opus":
        frames = read_dir(ref)
    check_frames(frames, got, "GStreamer -> quorix")
    if clip:
        check_decodes(args, codec, clip, got)


def ffmpeg_sdp(codec, port):
    return "\r\n".join(["v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=quorix interop", "c=IN IP4 127.0.0.1", "t=0 0",
                        "m=video %d RTP/AVP %d" % (port, PT[codec]),
                        "a=rtpmap:%d %s/90000" % (PT[codec], ENC[codec])]) + "\r\n"


def cmd_quorix_to_ffmpeg(args):
    codec = args.codec
    frames, clip = make_clip(args.work, codec)
    sdp_path = os.path.join(args.work, "in.sdp")
    # FFmpeg knows the stream only from the description quorix writes for it.
    r = run([helper(args, "qx_send"), "--format", codec, "--port", str(args.port), "--write-sdp", sdp_path], 30)
    if r.returncode != 0:
        raise Failure("write_sdp failed: %s" % r.stderr.decode(errors="replace")[-300:])
    # FFmpeg 5.1's VP9 depacketizer leaves the timestamps of stream copy unset (FFmpeg's own VP9
    # stream does not copy either), so its VP9 frames are judged decoded: one decoder thread, or
    # the last pictures stay in its queue when the input times out.
    decode = codec == "vp9"
    got_path = os.path.join(args.work, "ffmpeg.md5" if decode else "ffmpeg.ivf")
    out = ["-threads", "1", "-i", sdp_path, "-fps_mode", "passthrough", "-f", "framemd5"] if decode else [
        "-i", sdp_path, "-c", "copy", "-f", "ivf"]
    rx_log = os.path.join(args.work, "ffmpeg-rx.log")
    rx = spawn(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-protocol_whitelist",
                "file,udp,rtp", "-listen_timeout", "2"] + out + ["-y", got_path], 40, rx_log)
    wait_bound(args.port, rx)
    qx_send(args, codec, frames, args.port)
    finish(rx, 45, "ffmpeg receiver", rx_log)
    if not os.path.exists(got_path):
        show(rx_log, "ffmpeg receiver")
        raise Failure("FFmpeg received nothing")
    if decode:
        have = [ln.split(",")[-1].strip() for ln in open(got_path) if ln.strip() and not ln.startswith("#")]
        want = framemd5(clip)
        log("clip decodes to %d pictures, FFmpeg decoded %d from quorix's stream" % (len(want), len(have)))
        if want != have:
            raise Failure("decoded pictures differ from the clip's")
        return
    got = read_ivf(got_path)
    check_frames(frames, got, "quorix -> FFmpeg")
    check_decodes(args, codec, clip, got)


def cmd_ffmpeg_to_quorix(args):
    codec = args.codec
    frames, clip = make_clip(args.work, codec)
    strict = ["-strict", "experimental"] if codec == "vp9" else []
    cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", clip, "-c", "copy"] + strict + [
        "-payload_type", str(PT[codec]), "-f", "rtp", "rtp://127.0.0.1:%d?pkt_size=1200" % args.port]

    def send():
        r = run(cmd, 60)
        if r.returncode != 0:
            raise Failure("FFmpeg sender failed: %s" % r.stderr.decode(errors="replace")[-400:])

    got = read_records(quorix_receive(args, codec, args.port, send))
    check_frames(frames, got, "FFmpeg -> quorix")
    check_decodes(args, codec, clip, got)


def cmd_quorix_to_quorix(args):
    """AV1: no independent peer in Debian, so quorix receives what quorix sends; the joined temporal
    units written one after another must decode as a low-overhead bitstream."""
    codec = args.codec
    frames, clip = make_clip(args.work, codec)
    got = read_records(quorix_receive(args, codec, args.port, lambda: qx_send(args, codec, frames, args.port)))
    log("%d temporal units sent, %d received, %d of them byte-exact" % (
        len(frames), len(got), sum(1 for a, b in zip(frames, got) if a == b)))
    if len(got) != len(frames):
        raise Failure("temporal units lost")
    check_decodes(args, codec, clip, got, fmt_in="obu")


CHECKS = {"quorix-to-gst": cmd_quorix_to_gst, "gst-to-quorix": cmd_gst_to_quorix,
          "quorix-to-ffmpeg": cmd_quorix_to_ffmpeg, "ffmpeg-to-quorix": cmd_ffmpeg_to_quorix,
          "quorix-to-quorix": cmd_quorix_to_quorix}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("check", choices=sorted(CHECKS))
    ap.add_argument("--codec", choices=sorted(PT), required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bin", default=os.getcwd(), help="directory of the helper programs")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.work = tempfile.mkdtemp(prefix="quorix-codecs-")
    ok = False
    try:
        CHECKS[args.check](args)
        ok = True
        log("PASS")
    except Failure as e:
        log("FAIL: %s" % e)
    except SystemExit:
        shutil.rmtree(args.work, ignore_errors=True)
        raise
    if ok and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    else:
        log("work directory kept: %s" % args.work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
