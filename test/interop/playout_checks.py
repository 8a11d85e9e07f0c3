# SPDX-License-Identifier: BSD-2-Clause
"""Access units: GStreamer's depayloader and a quorix receiver with RCE_H26X_ACCESS_UNITS cut the
same stream, sent by quorix, into the same pictures."""
import os

import nalu
from harness import ENC_NAME, FPS, PT, Failure, helper, log, need_gst, quorix_receive, run
from peers import gst_receive


def gst_access_units(args, codec, clip):
    """The access units rtph26Xdepay hands out (alignment=au), one file each."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    out_dir = os.path.join(args.work, "gst_aus")
    os.makedirs(out_dir)
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=%s,payload=%d" % (ENC_NAME[codec], PT[codec])
    desc = ("udpsrc address=127.0.0.1 port=%d timeout=1500000000 caps=\"%s\" ! rtp%sdepay "
            "! video/x-%s,stream-format=byte-stream,alignment=au ! multifilesink location=%s/au_%%05d"
            % (args.port, caps, codec, codec, out_dir))
    log("+ gst: " + desc)
    pipe = Gst.parse_launch(desc)
    gst_receive(args, pipe, Gst, sender(args, codec, clip, args.port))
    return [open(os.path.join(out_dir, f), "rb").read() for f in sorted(os.listdir(out_dir))]


def sender(args, codec, clip, port):
    return [helper(args, "qx_send"), "--format", codec, "--addr", "127.0.0.1", "--port", str(port),
            "--file", clip, "--fps", str(FPS)]


def cmd_access_units_gst(args):
    need_gst("rtp%sdepay" % args.codec, "udpsrc", "multifilesink")
    codec = args.codec
    clip = os.path.join(args.data, "clip." + codec)
    gst = gst_access_units(args, codec, clip)
    port = args.port + 2
    extra = ["--access-units", "1"] + (["--playout-delay", str(args.playout_delay)] if args.playout_delay else [])

    def send():
        if run(sender(args, codec, clip, port), 30).returncode != 0:
            raise Failure("qx_send failed")
    recs = quorix_receive(args, codec, port, send, extra=extra)
    ours = nalu.read_records(recs)
    log("GStreamer handed out %d access units, quorix %d" % (len(gst), len(ours)))
    if not gst:
        raise Failure("GStreamer received nothing")
    if len(gst) != len(ours):
        raise Failure("GStreamer handed out %d access units, quorix %d" % (len(gst), len(ours)))
    for i, (a, b) in enumerate(zip(gst, ours)):
        if nalu.split_annexb(a) != nalu.split_annexb(b):
            raise Failure("access unit %d differs: GStreamer %d NAL units, quorix %d" %
                          (i, len(nalu.split_annexb(a)), len(nalu.split_annexb(b))))
