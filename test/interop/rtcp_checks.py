# SPDX-License-Identifier: BSD-2-Clause
"""RTCP towards receivers configured only by the session description quorix writes for its stream:
they send their own reports elsewhere, so quorix never hears them, and still they must get sender
reports (the NTP/RTP mapping that lip-sync needs) from the first report interval on."""
import os

from harness import FPS, RAW_MUX, Failure, finish, helper, log, need, need_gst, run, spawn, wait_bound
from tshark_checks import Capture, tshark_fields

# The first report goes out half an interval after the start: 60 ms at the H.265 default of
# 3000 kbit/s. Waiting to hear the receiver first took about a second with both peers.
FIRST_SR_WITHIN_S = 0.5


def write_sdp(args, sender, codec, src_port):
    path = os.path.join(args.work, "quorix.sdp")
    r = run([sender, "--format", codec, "--addr", "127.0.0.1", "--port", str(args.port), "--rtcp", "1",
             "--src-port", str(src_port), "--write-sdp", path], 20)
    if r.returncode != 0:
        raise Failure("qx_send --write-sdp failed: %s" % r.stderr.decode(errors="replace")[-400:])
    log("generated SDP:\n" + open(path).read())
    return path


def receiver_cmd(args, codec, sdp_path):
    got = os.path.join(args.work, "received." + RAW_MUX[codec])
    if args.peer == "ffmpeg":
        need("ffmpeg")
        # -listen_timeout ends the reception once the stream has been quiet for 2 s.
        return ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning", "-protocol_whitelist",
                "file,udp,rtp", "-listen_timeout", "2", "-i", sdp_path, "-c", "copy", "-f", RAW_MUX[codec], "-y", got]
    need("gst-launch-1.0")
    need_gst("sdpdemux", "rtp%sdepay" % codec, "filesink")
    return ["gst-launch-1.0", "-q", "filesrc", "location=" + sdp_path, "!", "sdpdemux", "timeout=2000000",
            "!", "rtp%sdepay" % codec, "!", "video/x-%s,stream-format=byte-stream" % codec, "!", "filesink",
            "location=" + got]


def cmd_sdp_receiver_gets_sr(args):
    """FFmpeg or GStreamer set up from quorix's write_sdp: quorix's SRs reach their RTCP port."""
    need("dumpcap", "tshark")
    codec = "h265"
    sender = helper(args, "qx_send")
    src_port = args.port + 4  # its RTCP leaves from src_port + 1
    sdp_path = write_sdp(args, sender, codec, src_port)
    cap = Capture(args, [args.port, args.port + 1], "sdp-rtcp", args.port + 7)

    rx_log = os.path.join(args.work, args.peer + "-rx.log")
    rx = spawn(receiver_cmd(args, codec, sdp_path), 40, rx_log)
    wait_bound(args.port, rx)
    tx_log = os.path.join(args.work, "qx_send.log")
    tx = spawn([sender, "--format", codec, "--addr", "127.0.0.1", "--port", str(args.port), "--rtcp", "1",
                "--src-port", str(src_port), "--file", os.path.join(args.data, "clip." + codec), "--fps", str(FPS)],
               30, tx_log)
    if finish(tx, 35, "qx_send", tx_log) != 0:
        raise Failure("qx_send failed")
    rx.terminate()
    finish(rx, 10, args.peer, rx_log)
    cap.stop()

    opts = ["-d", "udp.port==%d,rtp" % args.port, "-d", "udp.port==%d,rtcp" % (args.port + 1)]
    media = tshark_fields(cap.path, opts, ["frame.time_epoch"], "rtp && udp.dstport == %d" % args.port)
    rows = tshark_fields(cap.path, opts, ["frame.time_epoch", "udp.srcport"],
                         "rtcp.pt == 200 && udp.dstport == %d" % (args.port + 1))
    if not media:
        raise Failure("no media captured")
    first_media = float(media[0][0])
    srs = [float(r[0]) - first_media for r in rows if r[1] == str(src_port + 1)]
    log("%d sender reports reached the receiver's RTCP port%s" %
        (len(srs), ", the first %.3f s after the first media packet" % srs[0] if srs else ""))
    if not srs or srs[0] > FIRST_SR_WITHIN_S:
        raise Failure("no sender report within %.1f s of the media" % FIRST_SR_WITHIN_S)
