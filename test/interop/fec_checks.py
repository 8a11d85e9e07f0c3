# SPDX-License-Identifier: BSD-2-Clause
"""FEC against GStreamer: its ULPFEC inside RED and its ST 2022-1 column/row FEC, captured off
loopback, then rebuilt by quorix's decoders with chosen media packets left out (qx_fec_check)."""
import os
import select
import socket
import struct
import subprocess
import time

from harness import Failure, helper, log, need_gst, run

CLIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "clip.h264")
RED_PT, ULPFEC_PT = 122, 123


def capture(args, pipeline, ports, path):
    """Run a gst-launch pipeline sending to the ports; write what arrives as channel records."""
    socks = {}
    for channel, port in enumerate(ports):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(("127.0.0.1", port))
        socks[s] = channel
    cmd = ["gst-launch-1.0", "-q"] + pipeline.split()
    log("+ " + " ".join(cmd))
    proc = subprocess.Popen(["timeout", "-k", "3", "60"] + cmd)
    records = []
    quiet_since = None
    while True:
        ready, _, _ = select.select(list(socks), [], [], 0.2)
        for s in ready:
            d = s.recv(65536)
            records.append(struct.pack(">BH", socks[s], len(d)) + d)
        if proc.poll() is not None:
            quiet_since = quiet_since or time.monotonic()
            if not ready and time.monotonic() - quiet_since > 0.5:
                break
    for s in socks:
        s.close()
    if proc.returncode != 0:
        raise Failure("gst-launch exited with status %d" % proc.returncode)
    with open(path, "wb") as f:
        f.write(b"".join(records))
    log("captured %d datagrams" % len(records))


def cmd_fec_gst_to_quorix(args):
    sink = "udpsink sync=false async=false host=127.0.0.1 port=%d"
    src = "filesrc location=%s ! h264parse ! rtph264pay pt=96 mtu=600 config-interval=-1" % CLIP
    if args.format == "ulpfec":
        need_gst("rtpulpfecenc", "rtpredenc", "rtph264pay", "h264parse")
        pipeline = "%s ! rtpulpfecenc pt=%d percentage=20 ! rtpredenc pt=%d ! %s" % (
            src, ULPFEC_PT, RED_PT, sink % args.port)
        ports = [args.port]
        # rtpulpfecenc protects the packets of one frame: drop one in 10, at most one per frame.
        check = ["ulpfec", "10", str(RED_PT), str(ULPFEC_PT)]
    else:
        need_gst("rtpst2022-1-fecenc", "rtph264pay", "h264parse")
        # GStreamer's encoder takes media on SSRC 0 only.
        pipeline = "%s ssrc=0 ! rtpst2022-1-fecenc name=e columns=4 rows=4 pt=100 ! %s e.fec_0 ! %s e.fec_1 ! %s" % (
            src, sink % args.port, sink % (args.port + 2), sink % (args.port + 4))
        ports = [args.port, args.port + 2, args.port + 4]
        check = ["st2022-1", "5"]
    path = os.path.join(args.work, "capture.bin")
    capture(args, pipeline, ports, path)
    res = run([helper(args, "qx_fec_check"), check[0], path] + check[1:], 30)
    log(res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace"))
    if res.returncode != 0:
        raise Failure("quorix did not rebuild GStreamer's FEC-protected packets exactly")
