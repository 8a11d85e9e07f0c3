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


# Configuration keys of the FEC (util.hh), as qx_send --key takes them.
RCC_ULPFEC_PAYLOAD_TYPE, RCC_RED_PAYLOAD_TYPE, RCC_FEC_PERCENT = 39, 40, 41
RCC_ST2022_1_COLUMNS, RCC_ST2022_1_ROWS = 43, 44
MEDIA_PT = 96
RCC_SSRC, SSRC = 10, 0x51C0FEC5


class dropping_relay:
    """Forwards the media port (and the ST 2022-1 ports beside it) to the receiver, leaving out the
    nth media packet of every other frame (or, with every, one media packet in that many); keeps every
    media packet as the receiver should rebuild it (a RED packet's primary block under its own
    payload type)."""

    def __init__(self, listen, to, red_pt, fec_ports, nth=2, every=0):
        self.socks = {}
        for offset in [0] + ([2, 4] if fec_ports else []):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", listen + offset))
            self.socks[s] = to + offset
        self.red_pt, self.media, self.dropped = red_pt, {}, set()
        self.out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.frames, self.stop, self.nth, self.every = {}, False, nth, every

    def original(self, d):
        pt = d[1] & 0x7F
        if self.red_pt and pt == self.red_pt and (d[12] & 0x7F) == MEDIA_PT:
            return d[:1] + bytes([(d[1] & 0x80) | MEDIA_PT]) + d[2:12] + d[13:]
        return d if pt == MEDIA_PT else None

    def run(self):
        while not self.stop:
            ready, _, _ = select.select(list(self.socks), [], [], 0.1)
            for s in ready:
                d = s.recv(65536)
                media = self.original(d) if self.socks[s] == min(self.socks.values()) else None
                if media is not None:
                    seq, ts = struct.unpack(">H", d[2:4])[0], struct.unpack(">I", d[4:8])[0]
                    self.media[seq] = media
                    n = self.frames.setdefault(ts, [len(self.frames), 0])
                    n[1] += 1
                    if (len(self.media) % self.every == 5) if self.every else (n[0] % 2 == 1 and n[1] == self.nth):
                        self.dropped.add(seq)
                        continue
                self.out.sendto(d, ("127.0.0.1", self.socks[s]))


def cmd_fec_stream_to_gst(args):
    """A quorix stream's ULPFEC (own type or in RED) or ST 2022-1, through a relay that leaves out
    media packets, rebuilt by GStreamer: rtpbin with rtpulpfecdec on its RTP storage, or
    rtpst2022-1-fecdec. Every packet left out must come back byte-exact (ST 2022-1: GStreamer gives
    its rebuilds SSRC 0, the FEC packets' own, so the SSRC is not compared)."""
    import threading
    red_pt = RED_PT if args.format == "ulpfec-red" else 0
    port, relay_port, out_port = args.port, args.port + 10, args.port + 20
    keys = []
    if args.format.startswith("ulpfec"):
        need_gst("rtpulpfecdec", "rtpstorage", "rtpreddec", "rtpbin")
        keys = ["%d=%d" % (RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT), "%d=20" % RCC_FEC_PERCENT]
        if red_pt:
            keys.append("%d=%d" % (RCC_RED_PAYLOAD_TYPE, red_pt))
        receiver = ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "gst_ulpfec_rx.py"),
                    str(port), str(out_port), str(red_pt), str(ULPFEC_PT), str(MEDIA_PT), "6", str(SSRC)]
    else:
        need_gst("rtpst2022-1-fecdec")
        keys = ["%d=5" % RCC_ST2022_1_COLUMNS, "%d=4" % RCC_ST2022_1_ROWS]
        sink = "udpsink sync=false async=false host=127.0.0.1 port=%d" % out_port
        caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=%d" % MEDIA_PT
        receiver = ["timeout", "-k", "3", "8", "gst-launch-1.0", "-q"] + (
            "udpsrc port=%d caps=%s ! rtpst2022-1-fecdec name=d size-time=10000000000 ! %s "
            "udpsrc port=%d caps=application/x-rtp ! d.fec_0 udpsrc port=%d caps=application/x-rtp ! d.fec_1"
            % (port, caps, sink, port + 2, port + 4)).split()
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    rx.bind(("127.0.0.1", out_port))
    relay = dropping_relay(relay_port, port, red_pt, not args.format.startswith("ulpfec"))
    thread = threading.Thread(target=relay.run)
    thread.start()
    log("+ " + " ".join(receiver))
    proc = subprocess.Popen(receiver, stdout=subprocess.PIPE)
    got = {}
    try:
        time.sleep(1.0)  # the receiver binds its ports
        cmd = [helper(args, "qx_send"), "--format", "h264", "--file", CLIP, "--port", str(relay_port),
               "--src-port", str(args.port + 30), "--pt", str(MEDIA_PT), "--fps", "50", "--mtu", "700"]
        for k in keys + ["%d=%d" % (RCC_SSRC, SSRC)]:
            cmd += ["--key", k]
        sent = run(cmd, 30)
        log(sent.stderr.decode(errors="replace"))
        if sent.returncode != 0:
            raise Failure("qx_send failed")
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            ready, _, _ = select.select([rx], [], [], 0.2)
            if ready:
                d = rx.recv(65536)
                got[len(got)] = d
    finally:
        relay.stop = True
        thread.join()
        out, _ = proc.communicate(timeout=15)
        log(out.decode(errors="replace"))
        rx.close()
    # GStreamer numbers what leaves its ULPFEC decoder afresh (the FEC packets' numbers taken out),
    # and gives ST 2022-1 rebuilds SSRC 0: packets are matched without their number, and for ST 2022-1
    # without their SSRC.
    def key(d):
        return d[:2] + d[4:8] + (d[12:] if args.format == "st2022-1" else d[8:])
    out = {key(d) for d in got.values()}
    rebuilt = [s for s in relay.dropped if key(relay.media[s]) in out]
    log("media %d left out %d rebuilt by GStreamer %d, %d packets out" % (len(relay.media), len(relay.dropped),
                                                                        len(rebuilt), len(got)))
    if not relay.dropped or len(rebuilt) < len(relay.dropped):
        raise Failure("GStreamer did not rebuild every packet quorix's stream protected")


def cmd_fec_gst_to_stream(args):
    """GStreamer sends the clip with rtpulpfecenc (inside RED with rtpredenc, or on its own payload
    type) or rtpst2022-1-fecenc; a relay leaves out media packets; a quorix stream with the matching
    keys rebuilds each and delivers every NAL unit of the clip exactly."""
    import threading
    from harness import quorix_receive
    from recovery_checks import check_units_recovered, show_summary
    red_pt = RED_PT if args.format == "ulpfec-red" else 0
    port, relay_port = args.port, args.port + 10
    sink = "udpsink sync=false async=false host=127.0.0.1 port=%d"
    # The clip's own parameter sets only: the NAL units delivered are compared with the clip's. The
    # packets are spaced (the clip has no frame timing): a burst of the whole clip would overflow
    # socket buffers on a loaded machine, losses the test did not place.
    src = "filesrc location=%s ! h264parse ! rtph264pay pt=%d mtu=600 config-interval=0" % (CLIP, MEDIA_PT)
    pace = "identity sleep-time=1000"
    if args.format.startswith("ulpfec"):
        need_gst("rtpulpfecenc", "rtpredenc", "rtph264pay", "h264parse")
        keys = ["%d=%d" % (RCC_ULPFEC_PAYLOAD_TYPE, ULPFEC_PT)] + (
            ["%d=%d" % (RCC_RED_PAYLOAD_TYPE, red_pt)] if red_pt else [])
        pipeline = "%s ! %s ! rtpulpfecenc pt=%d percentage=100 ! %s%s" % (
            src, pace, ULPFEC_PT, "rtpredenc pt=%d ! " % red_pt if red_pt else "", sink % relay_port)
    else:
        need_gst("rtpst2022-1-fecenc", "rtph264pay", "h264parse")
        keys = ["%d=4" % RCC_ST2022_1_COLUMNS, "%d=4" % RCC_ST2022_1_ROWS]
        # Paced too: on its own ports a FEC packet may overtake its media, and a receiver slowed down
        # (a sanitizer build) would otherwise see it further ahead than any matrix reaches, and refuse it.
        pipeline = "%s ssrc=0 ! %s ! rtpst2022-1-fecenc name=e columns=4 rows=4 pt=100 ! %s e.fec_0 ! %s e.fec_1 ! %s" % (
            src, pace, sink % relay_port, sink % (relay_port + 2), sink % (relay_port + 4))
    # GStreamer's packets of this clip carry no frame timing (one timestamp): one in 10 is left out.
    relay = dropping_relay(relay_port, port, red_pt, not args.format.startswith("ulpfec"), every=10)
    thread = threading.Thread(target=relay.run)
    thread.start()

    def send():
        res = run(["gst-launch-1.0", "-q"] + pipeline.split(), 60)
        if res.returncode != 0:
            raise Failure("gst-launch exited with status %d" % res.returncode)
        time.sleep(0.5)
    extra = []
    for k in keys:
        extra += ["--key", k]
    try:
        recs = quorix_receive(args, "h264", port, send, extra=extra)
    finally:
        relay.stop = True
        thread.join()
    show_summary(os.path.join(args.work, "qx_recv.log"), "qx_recv:")
    log("media %d left out %d" % (len(relay.media), len(relay.dropped)))
    if not relay.dropped:
        raise Failure("the relay left nothing out")
    check_units_recovered("h264", CLIP, recs)
