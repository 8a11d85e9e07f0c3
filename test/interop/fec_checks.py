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


def read_records(path):
    data, pos, out = open(path, "rb").read(), 0, []
    while pos + 3 <= len(data):
        channel, n = struct.unpack(">BH", data[pos:pos + 3])
        out.append((channel, data[pos + 3:pos + 3 + n]))
        pos += 3 + n
    return out


def cmd_fec_quorix_to_gst(args):
    """quorix's ST 2022-1 encoder protects GStreamer's RTP media; rtpst2022-1-fecdec rebuilds it."""
    need_gst("rtpst2022-1-fecdec", "rtph264pay", "h264parse")
    sink = "udpsink sync=false async=false host=127.0.0.1 port=%d"
    media_path = os.path.join(args.work, "media.bin")
    # GStreamer's ST 2022-1 elements know media on SSRC 0 only: its decoder rebuilds with SSRC 0.
    capture(args, "filesrc location=%s ! h264parse ! rtph264pay pt=96 mtu=600 config-interval=-1 ssrc=0 ! %s"
            % (CLIP, sink % args.port), [args.port], media_path)
    media = {struct.unpack(">H", d[2:4])[0]: d for _, d in read_records(media_path)}
    sent_path = os.path.join(args.work, "sent.bin")
    res = run([helper(args, "qx_fec_check"), "encode-st2022-1", media_path, sent_path, "5"], 30)
    if res.returncode != 0:
        raise Failure("qx_fec_check could not encode: %s" % res.stderr.decode(errors="replace"))
    sent = read_records(sent_path)
    missing = set(media) - {struct.unpack(">H", d[2:4])[0] for c, d in sent if c == 0}

    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"
    fec_caps = "application/x-rtp"
    out_port = args.port + 6
    pipeline = ("udpsrc port=%d caps=%s ! rtpst2022-1-fecdec name=d size-time=10000000000 ! %s "
                "udpsrc port=%d caps=%s ! d.fec_0 udpsrc port=%d caps=%s ! d.fec_1"
                % (args.port, caps, sink % out_port, args.port + 2, fec_caps, args.port + 4, fec_caps))
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    rx.bind(("127.0.0.1", out_port))
    log("+ gst-launch-1.0 " + pipeline)
    proc = subprocess.Popen(["timeout", "-k", "3", "60", "gst-launch-1.0", "-q"] + pipeline.split())
    got = {}
    try:
        time.sleep(1.0)  # the pipeline binds its ports
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for channel, d in sent:
            tx.sendto(d, ("127.0.0.1", args.port + 2 * channel))
            time.sleep(0.0005)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            ready, _, _ = select.select([rx], [], [], 0.2)
            if ready:
                d = rx.recv(65536)
                got[struct.unpack(">H", d[2:4])[0]] = d
    finally:
        proc.terminate()
        proc.wait()
        rx.close()
    rebuilt = [s for s in missing if s in got]
    wrong = [s for s in rebuilt if got[s] != media[s]]
    log("media %d left out %d rebuilt by GStreamer %d wrong %d" % (len(media), len(missing), len(rebuilt), len(wrong)))
    for s in wrong[:2]:
        log("packet %d sent %s... rebuilt %s... (%d, %d bytes)" % (s, media[s][:16].hex(), got[s][:16].hex(),
                                                                  len(media[s]), len(got[s])))
    if wrong or 2 * len(rebuilt) < len(missing):
        raise Failure("GStreamer did not rebuild quorix-protected packets exactly")
