#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Benchmark suite: every quorix figure beside its reference, measured in the same run.

Run through bench/run_suite.sh (builds, enters a private network namespace). Prints one
Markdown table: median and min-max over SUITE_RUNS runs, and the command of each row.
"""
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from playout_rows import playout_rows  # noqa: E402
from fec_rows import fec_rows  # noqa: E402
from codec_rows import codec_rows  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bench/bench"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
WORK = sys.argv[2] if len(sys.argv) > 2 else "build/bench/suite"
RUNS = int(os.environ.get("SUITE_RUNS", "3"))
ONLY = os.environ.get("SUITE_ONLY", "")  # "gso", "rtt", "streams", "python", "playout", "fec", "cc", "codecs": only those rows
PORT = 31000
QX, RAW = os.path.join(BIN, "qx_suite"), os.path.join(BIN, "raw_udp")
LAGPROBE, LAGECHO = os.path.abspath(os.path.join(BIN, "lagprobe")), os.path.abspath(os.path.join(BIN, "lagecho"))
rows = []


def kv(line):
    return {k: float(v) for k, v in (p.split("=") for p in line.split() if "=" in p)}


def start(cmd, on=(), ready=False):
    p = subprocess.Popen(list(on) + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if ready or (cmd[0] == QX and cmd[1] in ("recv", "echo")):
        p.stdout.readline()  # "ready": the streams exist
    else:
        time.sleep(0.2)
    return p


def finish(p):
    out, _ = p.communicate(timeout=120)
    lines = [l for l in out.splitlines() if "=" in l]
    return kv(lines[-1]) if lines else {}


def run(cmd, on=()):
    out = subprocess.run(list(on) + cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=120).stdout
    lines = [l for l in out.splitlines() if "=" in l]
    return kv(lines[-1]) if lines else {}


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    return "%s (%s-%s)" % (fmt(med), fmt(min(values)), fmt(max(values)))


def fmt(v):
    if abs(v) >= 1e6:
        return "%.2fM" % (v / 1e6)
    if abs(v) >= 1e4:
        return "%.0fk" % (v / 1e3)
    if abs(v) >= 100:
        return "%.0f" % v
    return "%.2f" % v


def each(values):
    """Every run's figure, for the ladder rows."""
    return "/".join(fmt(v) for v in values)


# A ladder stops at its first rate with a loss, so one stall of this shared machine (a few ms of
# steal) caps a whole run: the ladder rows show the median run, as the other rows do, and every
# run's figure and the ratio of the lowest runs (lossless in every run) in their note.
def ladder_note(qx, ref):
    return "every run: %s; %s; lowest: ratio %s" % (each(qx), each(ref), ratio([min(qx)], [min(ref)]))


def ratio(a, b):
    a = [x for x in a if x is not None]
    b = [x for x in b if x is not None]
    if not a or not b or statistics.median(b) == 0:
        return "n/a"
    return "%.2f" % (statistics.median(a) / statistics.median(b))


def row(what, unit, qx, ref, ref_name, cmd, note=""):
    rows.append((what, unit, stats(qx), stats(ref), ref_name, ratio(qx, ref), cmd, note))


# ---------------------------------------------------------------- sending
def send_quorix(frame, program=(QX,)):
    c = start([RAW, "count", "--port", str(PORT), "--seconds", "10"])
    s = run(list(program) + ["send", "--port", str(PORT), "--frame", str(frame), "--seconds", "1"])
    r = finish(c)
    return r["packets"] / s["seconds"], s["cpu_us"] / max(r["packets"], 1)


def send_raw(frame):
    c = start([RAW, "count", "--port", str(PORT), "--seconds", "10"])
    s = run([RAW, "send", "--port", str(PORT), "--frame", str(frame), "--rate", "0", "--seconds", "1"])
    r = finish(c)
    return r["packets"] / s["seconds"], s["cpu_us"] / max(r["packets"], 1)


def send_gst(clip):
    if not shutil.which("gst-launch-1.0"):
        return None, None
    c = start([RAW, "count", "--port", str(PORT), "--seconds", "10"])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.time()
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", "location=" + clip, "!", "h265parse", "!",
                    "rtph265pay", "mtu=1464", "!", "udpsink", "host=127.0.0.1", "port=%d" % PORT, "sync=false"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    wall = time.time() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    r = finish(c)
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e6
    # The counter's own time is in RUSAGE_CHILDREN only after it ends, which is after "after".
    return r["packets"] / wall, cpu / max(r["packets"], 1)


# ---------------------------------------------------------------- receiving
# The lossless ladder gives the paced sender a processor of its own and the receiver the others: a
# receiver's FIFO threads woken on the sender's processor otherwise hold the (normal) sender back, so
# the row would show the sender's pace rather than what the receiver takes. Both receivers alike.
CPUS = os.cpu_count() or 1
SENDER_CPU = ["taskset", "-c", "0"] if CPUS >= 4 else []
RECEIVER_CPUS = ["taskset", "-c", "2-%d" % (CPUS - 1)] if CPUS >= 4 else []


def recv_quorix(frame, rate, seconds=0.5, streams=1, extra=(), pinned=False, program=(QX,)):
    rx = start(list(program) + ["recv", "--port", str(PORT), "--streams", str(streams), "--seconds", "20"] +
               list(extra), RECEIVER_CPUS if pinned else (), ready=True)
    s = run([RAW, "send", "--port", str(PORT), "--ports", str(streams), "--frame", str(frame), "--rate",
             str(rate), "--seconds", str(seconds)], SENDER_CPU if pinned else ())
    r = finish(rx)
    return s, r


# The counters that stand beside a quorix receiver ask for its socket buffer (qx_suite's 4 MiB, capped at
# net.core.rmem_max like quorix's and GStreamer's): a bigger one forced past the cap would let the
# reference ride out stalls that the receivers compared with it cannot. The counters behind the send
# rows keep a forced 64 MiB, so that they never limit a sender.
RCVBUF = ["--rcvbuf", str(4 << 20)]


def recv_raw(frame, rate, seconds=0.5, streams=1, pinned=False, fifo=False):
    rx = start([RAW, "count", "--port", str(PORT), "--ports", str(streams), "--seconds", "20"] + RCVBUF,
               FIFO if fifo else RECEIVER_CPUS if pinned else ())
    s = run([RAW, "send", "--port", str(PORT), "--ports", str(streams), "--frame", str(frame), "--rate",
             str(rate), "--seconds", str(seconds)], SENDER_CPU if pinned else ())
    r = finish(rx)
    return s, r


LADDER = [50e3, 100e3, 150e3, 200e3, 250e3, 300e3, 400e3, 500e3, 700e3]


GST_CAPS = "application/x-rtp,media=video,encoding-name=H265,clock-rate=90000,payload=96"


# An interrupt ends a pipeline with its end of stream (a filesink flushes); one that hangs is killed.
def stop_gst(p):
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


# GStreamer's depayloader writes every NAL unit it rebuilt behind a 4-byte start code (asked for as a
# byte stream: left to choose, it waits for parameter sets the raw sender never sends): the bytes
# written tell whether every frame (one NAL unit of `frame` bytes) came through.
def recv_gst_lossless(frame, rate):
    out = os.path.join("/dev/shm" if os.path.isdir("/dev/shm") else WORK, "suite_gst_%d.h265" % os.getpid())
    p = subprocess.Popen(RECEIVER_CPUS + ["gst-launch-1.0", "-q", "-e", "udpsrc", "port=%d" % PORT,
                                          "buffer-size=%d" % (4 << 20), "caps=" + GST_CAPS, "!", "rtph265depay", "!",
                                          "video/x-h265,stream-format=byte-stream,alignment=nal", "!", "filesink",
                                          "location=" + out], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    s = run([RAW, "send", "--port", str(PORT), "--frame", str(frame), "--rate", str(rate), "--seconds", "0.5"],
            SENDER_CPU)
    time.sleep(0.3)
    stop_gst(p)
    got = os.path.getsize(out) if os.path.exists(out) else 0
    if os.path.exists(out):
        os.remove(out)
    return s, got >= s["frames"] * (frame + 4)


def highest_lossless(kind, frame):
    best = 0
    for rate in LADDER:
        if kind == "quorix":
            s, r = recv_quorix(frame, rate, pinned=True)
            ok = r.get("frames", 0) >= s["frames"]
        elif kind == "gst":
            s, ok = recv_gst_lossless(frame, rate)
        else:
            s, r = recv_raw(frame, rate, pinned=True)
            ok = r.get("packets", 0) >= s["packets"]
        if not ok:
            break
        best = s["pps"]
        if s["pps"] < rate * 0.9:
            break  # the sender's own limit: nothing higher can be offered
    return best


def overload_gso(gro):
    rx = start([QX, "recv", "--port", str(PORT), "--seconds", "20", "--gro", str(gro)])
    s = run([RAW, "send", "--port", str(PORT), "--frame", "100000", "--rate", "0", "--seconds", "1", "--gso", "1"])
    r = finish(rx)
    return s["pps"], r.get("frames", 0) * s["per_frame"] / s["seconds"]


def per_packet(kind, frame, rate, streams=1, seconds=1.0, extra=(), fifo=False):
    if kind == "quorix":
        s, r = recv_quorix(frame, rate, seconds, streams, extra)
        delivered = r.get("frames", 0) / max(s["frames"], 1)
    else:
        s, r = recv_raw(frame, rate, seconds, streams, fifo=fifo)
        delivered = r.get("packets", 0) / max(s["packets"], 1)
    return r.get("cpu_us", 0) / max(s["packets"], 1), delivered * 100


def recv_gst(frame, rate):
    if not shutil.which("gst-launch-1.0"):
        return None
    p = subprocess.Popen(["gst-launch-1.0", "-q", "udpsrc", "port=%d" % PORT, "buffer-size=4194304", "caps=" + GST_CAPS,
                          "!", "rtph265depay", "!", "fakesink"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    t0 = cpu_of(p.pid)
    s = run([RAW, "send", "--port", str(PORT), "--frame", str(frame), "--rate", str(rate), "--seconds", "1"])
    time.sleep(0.2)
    t1 = cpu_of(p.pid)
    stop_gst(p)
    return (t1 - t0) / max(s["packets"], 1)


def cpu_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e6 / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- segmentation offload
# The counter behind every send row takes coalesced reads, so that it is not what limits a sender.
# quorix is handed the clip's NAL units as raw_udp is (RTP_NO_H26X_SCL), or with units=0 the units
# behind start codes, which it then looks for.
def send_clip(kind, clip, gso, units=1):
    c = start([RAW, "count", "--port", str(PORT), "--seconds", "10", "--gro", "1"])
    if kind == "quorix":
        s = run([QX, "send", "--port", str(PORT), "--clip", clip, "--seconds", "1", "--gso", str(gso),
                 "--units", str(units)])
    else:
        s = run([RAW, "send", "--port", str(PORT), "--clip", clip, "--rate", "0", "--seconds", "1", "--gso", str(gso)])
    r = finish(c)
    return r["packets"] / s["seconds"], s["cpu_us"] / max(r["packets"], 1)


# One sender paced to `rate` datagrams/s, one receiver: quorix -> quorix or raw -> raw.
def clip_pair(kind, clip, rate, gso, gro, seconds=0.5, extra=()):
    if kind == "quorix":
        rx = start([QX, "recv", "--port", str(PORT), "--seconds", "20", "--gro", str(gro)])
        s = run([QX, "send", "--port", str(PORT), "--clip", clip, "--rate", str(rate), "--seconds", str(seconds),
                 "--gso", str(gso), "--units", "1"] + list(extra))
        r = finish(rx)
        return s, r, r.get("frames", 0) >= s["frames"]
    rx = start([RAW, "count", "--port", str(PORT), "--seconds", "20", "--gro", str(gro)] + RCVBUF)
    s = run([RAW, "send", "--port", str(PORT), "--clip", clip, "--rate", str(rate), "--seconds", str(seconds),
             "--gso", str(gso)] + list(extra))
    r = finish(rx)
    return s, r, r.get("packets", 0) >= s["packets"]


GSO_LADDER = [100e3, 150e3, 200e3, 250e3, 300e3, 350e3, 400e3, 500e3, 600e3, 800e3, 1e6, 1.4e6, 2e6]


def clip_lossless(kind, clip, gso, gro):
    best = 0
    for rate in GSO_LADDER:
        s, r, ok = clip_pair(kind, clip, rate, gso, gro)
        if not ok:
            break
        best = s["pps"]
        if s["pps"] < rate * 0.9:
            break  # the sender's own limit
    return best


# CPU per datagram of both ends of a pair at a rate both keep up with; the sender sleeps between
# its paced sends, so its time is the sending alone.
def pair_cpu(kind, clip, rate):
    s, r, ok = clip_pair(kind, clip, rate, 1, 1, 1.0, ["--sleep", "1"])
    return s["cpu_us"] / max(s["packets"], 1), r.get("cpu_us", 0) / max(s["packets"], 1), ok


def offload_rows(clip):
    cmd = "%s send --clip <1080p clip> --seconds 1 --gso G [--units 1] -> raw_udp count --gro 1"
    qg = repeat(send_clip, "quorix", clip, 1)
    qm = repeat(send_clip, "quorix", clip, 0)
    rg = repeat(send_clip, "raw", clip, 1)
    rm = repeat(send_clip, "raw", clip, 0)
    qs = repeat(send_clip, "quorix", clip, 1, 0)
    rate = lambda v: [x[0] for x in v]
    cpu = lambda v: [x[1] for x in v]
    row("send rate, 1080p H.265 clip, GSO", "pkt/s", rate(qg), rate(rm), "raw sendmmsg", cmd % "qx_suite / raw_udp",
        "goal >= 3")
    row("send rate, 1080p H.265 clip, GSO", "pkt/s", rate(qg), rate(rg), "raw GSO sender", cmd % "qx_suite / raw_udp")
    row("send rate, 1080p H.265 clip, sendmmsg (RCC_UDP_GSO 0)", "pkt/s", rate(qm), rate(rm), "raw sendmmsg",
        cmd % "qx_suite / raw_udp")
    row("send CPU per packet, 1080p clip, GSO", "us", cpu(qg), cpu(rg), "raw GSO sender", "same runs", "goal <= 1.5")
    row("send CPU per packet, 1080p clip, sendmmsg", "us", cpu(qm), cpu(rm), "raw sendmmsg", "same runs")
    row("send CPU per packet, 1080p clip, GSO, units behind start codes", "us", cpu(qs), cpu(rg), "raw GSO sender",
        "qx_suite send --clip <clip> --units 0 (the library finds the start codes)")

    ql = repeat(clip_lossless, "quorix", clip, 1, 1)
    rl = repeat(clip_lossless, "raw", clip, 1, 1)
    ml = repeat(clip_lossless, "raw", clip, 0, 0)
    ladder = ",".join("%gk" % (x / 1e3) for x in GSO_LADDER)
    row("highest lossless rate, quorix -> quorix, GSO + GRO", "pkt/s", ql, ml,
        "raw sendmmsg -> recvmmsg", "qx_suite send --clip <clip> --rate R -> qx_suite recv; R from " + ladder,
        "goal >= 2; " + ladder_note(ql, ml))
    row("highest lossless rate, quorix -> quorix, GSO + GRO", "pkt/s", ql, rl,
        "raw GSO -> GRO counter", "raw_udp send --gso 1 --rate R -> raw_udp count --gro 1", ladder_note(ql, rl))
    qp = repeat(pair_cpu, "quorix", clip, 300e3)
    rp = repeat(pair_cpu, "raw", clip, 300e3)
    lossless = "lossless in %d of %d runs" % (sum(1 for x in qp if x[2]), RUNS)
    row("quorix -> quorix at 300k pkt/s: sender CPU per packet", "us", [x[0] for x in qp], [x[0] for x in rp],
        "raw GSO sender", "qx_suite send --clip <clip> --rate 300000 --sleep 1 -> qx_suite recv / raw_udp send "
        "--gso 1 ... -> raw_udp count --gro 1", "goal <= 1.5; " + lossless)
    row("quorix -> quorix at 300k pkt/s: receiver CPU per packet", "us", [x[1] for x in qp], [x[1] for x in rp],
        "raw GRO counter", "same runs", "goal <= 1.5")


# ---------------------------------------------------------------- round trips
# The quorix settings of the round-trip rows, and the raw echo's scheduling ("fifo": both raw programs
# at real-time FIFO priority, as quorix's threads are by default).
RTT_MODES = (("", [], ""), (", normal scheduling", ["--realtime", "0"], ""), (", FIFO reference", [], "fifo"),
             (", busy-poll+inline", ["--busy", "50", "--inline", "1"], ""))
FIFO = ["chrt", "-f", "99"]


# Round trips per run: enough that small frames' rows are not decided by a phase of the machine.
def rtt_count(frame):
    return 2000 if frame <= 10000 else 300 if frame <= 100000 else 40


def rtt(kind, frame=None, chunks=None, extra=(), sched="", echo=(QX, "echo")):
    extra = list(extra)
    what = ["--chunks", chunks] if chunks else ["--frame", str(frame), "--count", str(rtt_count(frame))]
    if kind == "quorix":
        e = start(list(echo) + ["--port", str(PORT), "--peer", str(PORT + 1), "--seconds", "30"] + extra, ready=True)
        r = run([QX, "rtt", "--port", str(PORT + 1), "--peer", str(PORT)] + what + extra)
    else:
        prefix = FIFO if sched == "fifo" and shutil.which("chrt") else []
        e = start(prefix + [RAW, "echo", "--port", str(PORT), "--seconds", "30"])
        r = run(prefix + [RAW, "rtt", "--port", str(PORT + 1), "--peer", str(PORT)] + what)
    e.kill()
    e.wait()
    return r.get("mean_us"), r.get("p10_us")


def make_clip(codec="libx265", name="testsrc2_1080p.hevc"):
    clip = os.path.join(WORK, name)
    cmd = ["ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
           "-t", "5", "-c:v", codec, "-preset", "ultrafast", "-b:v", "20M", "-%s-params" % codec[3:],
           "keyint=60:log-level=error", clip]
    if not os.path.exists(clip) and shutil.which("ffmpeg"):
        subprocess.run(cmd, check=False, timeout=600)
    return clip if os.path.exists(clip) else None, " ".join(cmd)


def repeat(fn, *a, **k):
    return [fn(*a, **k) for _ in range(RUNS)]


def main():
    os.makedirs(WORK, exist_ok=True)
    clip, clip_cmd = make_clip()
    if ONLY:
        if ONLY == "gso" and clip:
            offload_rows(clip)
        if ONLY == "rtt":
            rtt_rows()
            lagprobe_rows()
        if ONLY == "streams":
            stream_rows()
        if ONLY == "python":
            python_rows()
        if ONLY == "playout":
            playout_rows(row, RUNS)
        if ONLY == "fec":
            fec_rows(row, RUNS)
        if ONLY == "cc":
            cc_rows()
        if ONLY == "codecs":
            codec_rows(row, RUNS, BIN)
        print_table(clip_cmd)
        return

    # Sending, 100 KB access units (69 packets each).
    q = repeat(send_quorix, 100000)
    r = repeat(send_raw, 100000)
    g = repeat(send_gst, clip) if clip else []
    row("send rate, 100 KB units", "pkt/s", [x[0] for x in q], [x[0] for x in r], "raw sendmmsg",
        "qx_suite send --frame 100000 / raw_udp send --frame 100000 --rate 0")
    row("send CPU per packet", "us", [x[1] for x in q], [x[1] for x in r], "raw sendmmsg", "same runs")
    if g and g[0][0]:
        row("send rate vs GStreamer", "pkt/s", [x[0] for x in q], [x[0] for x in g], "rtph265pay ! udpsink",
            "gst-launch-1.0 filesrc location=<clip> ! h265parse ! rtph265pay mtu=1464 ! udpsink sync=false")
    if clip:
        offload_rows(clip)

    # Receiving: highest lossless rate, 100 KB units from a paced raw sender.
    ql = repeat(highest_lossless, "quorix", 100000)
    rl = repeat(highest_lossless, "raw", 100000)
    row("highest lossless receive rate", "pkt/s", ql, rl, "recvmmsg counter",
        "taskset -c 0 raw_udp send --frame 100000 --rate R -> taskset -c 2-N qx_suite recv / raw_udp count; R from %s" %
        ",".join("%dk" % (x / 1e3) for x in LADDER), ladder_note(ql, rl))
    if shutil.which("gst-launch-1.0"):
        gl = repeat(highest_lossless, "gst", 100000)
        row("highest lossless receive rate vs GStreamer", "pkt/s", ql, gl, "udpsrc ! rtph265depay",
            "taskset -c 0 raw_udp send --frame 100000 --rate R -> taskset -c 2-N gst-launch-1.0 udpsrc "
            "buffer-size=4194304 caps=H265 ! rtph265depay ! video/x-h265,stream-format=byte-stream ! filesink "
            "(lossless: every NAL unit's bytes written)",
            ladder_note(ql, gl))
    qc = repeat(per_packet, "quorix", 100000, 100e3)
    rc = repeat(per_packet, "raw", 100000, 100e3)
    row("receive CPU per packet at 100k pkt/s", "us", [x[0] for x in qc], [x[0] for x in rc], "recvmmsg counter",
        "raw_udp send --frame 100000 --rate 100000 --seconds 1 -> qx_suite recv / raw_udp count")
    gc = repeat(recv_gst, 100000, 100e3)
    if gc and gc[0] is not None:
        row("receive CPU per packet vs GStreamer", "us", [x[0] for x in qc], gc, "udpsrc ! rtph265depay",
            "gst-launch-1.0 udpsrc caps=H265 ! rtph265depay ! fakesink")

    # Overload: unpaced sender; delivered packets per second must not fall below the lossless rate.
    ov = []
    for _ in range(RUNS):
        s, rr = recv_quorix(100000, 0, 1.0)
        ov.append((s["pps"], rr.get("frames", 0) * s["per_frame"] / s["seconds"]))
    row("overload: delivered of offered %s pkt/s" % fmt(statistics.median(x[0] for x in ov)), "pkt/s",
        [x[1] for x in ov], ql, "lossless rate", "raw_udp send --frame 100000 --rate 0 -> qx_suite recv",
        "ratio >= 1: no collapse")
    # An unpaced sendmmsg sender barely reaches the lossless rate on this machine; one handing the
    # kernel segmentation buffers offers several times more.
    for gro, what in ((0, ", read datagram by datagram (RCC_UDP_GRO 0)"), (1, ", coalesced reads")):
        ov = [overload_gso(gro) for _ in range(RUNS)]
        row("overload by a GSO sender%s: delivered of offered %s pkt/s" % (what, fmt(statistics.median(
            x[0] for x in ov))), "pkt/s", [x[1] for x in ov], ql, "lossless rate",
            "raw_udp send --frame 100000 --rate 0 --gso 1 -> qx_suite recv --gro %d" % gro, "ratio >= 1: no collapse")

    rtt_rows()
    lagprobe_rows()
    stream_rows()
    python_rows()
    playout_rows(row, RUNS)
    fec_rows(row, RUNS)
    cc_rows()
    codec_rows(row, RUNS, BIN)

    # Teardown: destroying a stream with RTCP and keep-alive.
    for pt in (100, 2147483647):
        t = [run([QX, "teardown", "--poll-timeout", str(pt)]).get("teardown_ms") for _ in range(RUNS)]
        rows.append(("teardown, RCC_POLL_TIMEOUT %d" % pt, "ms", stats(t), "", "", "", "qx_suite teardown", ""))

    print_table(clip_cmd)


def rtt_rows():
    """Round trips per frame size; each quorix mode beside a raw echo measured in the same run."""
    sizes = [(" 1 KB", 1000, None), (" 10 KB", 10000, None), (" 100 KB", 100000, None), (" 1 MB", 1000000, None)]
    chunks = os.path.join(DATA, "clip.mhevc")
    if os.path.exists(chunks):
        sizes.append((", frame sizes of clip.hevc", None, chunks))
    for label, frame, ch in sizes:
        # Run by run, the raw echo and each quorix mode in turn: a slow phase of the shared machine then
        # falls on both sides of a ratio.
        raw = {"": [], "fifo": []}
        qx = {what: [] for what, _, _ in RTT_MODES}
        for _ in range(RUNS):
            for sched in ("", "fifo"):
                raw[sched].append(rtt("raw", frame, ch, sched=sched))
            for what, extra, sched in RTT_MODES:
                qx[what].append(rtt("quorix", frame, ch, extra))
        for what, extra, sched in RTT_MODES:
            q = qx[what]
            args = "".join(" " + a for a in extra)
            cmd = ("qx_suite echo / qx_suite rtt %s%s vs %sraw_udp echo / rtt" %
                   ("--chunks bench/data/clip.mhevc" if ch else "--frame %d" % frame, args,
                    "chrt -f 99 " if sched else ""))
            # The fastest tenth shows the wake-ups that found their processor awake: a FIFO thread
            # is woken where it last ran, which on this VM is mostly a halted virtual processor.
            row("round trip%s%s" % (label, what), "us", [x[0] for x in q], [x[0] for x in raw[sched]],
                "raw UDP echo" + (", FIFO" if sched else ""), cmd,
                "fastest tenth: %s vs %s" % (stats([x[1] for x in q]), stats([x[1] for x in raw[sched]])))


def lagprobe_rtt(clip, normal):
    """lagprobe -> lagecho over the clip, paced at 100 frames/s: median round trip in us."""
    env = dict(os.environ, LAGPROBE_REALTIME="0" if normal else "1")
    e = subprocess.Popen([LAGECHO, "127.0.0.1", str(PORT), "127.0.0.1", str(PORT + 1), "hevc", "0"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    out = subprocess.run([LAGPROBE, clip, "127.0.0.1", str(PORT + 1), "127.0.0.1", str(PORT), "100", "hevc", "0"],
                         env=env, cwd=WORK, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         timeout=120).stdout
    e.kill()
    e.wait()
    for line in out.splitlines():
        if "round trip per frame, ms: median" in line:
            return float(line.split("median")[1].split(",")[0]) * 1000
    return None


def raw_rtt_median(chunks, sched=""):
    prefix = FIFO if sched == "fifo" and shutil.which("chrt") else []
    e = start(prefix + [RAW, "echo", "--port", str(PORT), "--seconds", "30"])
    r = run(prefix + [RAW, "rtt", "--port", str(PORT + 1), "--peer", str(PORT), "--chunks", chunks, "--interval", "10"])
    e.kill()
    e.wait()
    return r.get("median_us")


def lagprobe_rows():
    """The benchmark program itself against the raw echo, over the clip's frames."""
    clip, chunks = os.path.join(DATA, "clip.hevc"), os.path.join(DATA, "clip.mhevc")
    if not (os.path.exists(LAGPROBE) and os.path.exists(clip) and os.path.exists(chunks)):
        return
    for normal, label in ((True, "normal scheduling"), (False, "FIFO default")):
        q, r = [], []
        for _ in range(RUNS):
            r.append(raw_rtt_median(chunks, "" if normal else "fifo"))
            q.append(lagprobe_rtt(clip, normal))
        row("round trip median, clip.hevc, lagprobe -> lagecho, %s" % label, "us", q, r,
            "raw UDP echo" + ("" if normal else ", FIFO"),
            "%slagecho 127.0.0.1 P 127.0.0.1 Q hevc 0 / lagprobe bench/data/clip.hevc ... 100 hevc 0 vs raw_udp rtt "
            "--chunks bench/data/clip.mhevc --interval 10" % ("LAGPROBE_REALTIME=0 " if normal else ""),
            "both paced at 100 frames/s")


def idle_rss(n, shared):
    r = run([QX, "idle", "--port", str(PORT), "--streams", str(n), "--shared", "1" if shared else "0"])
    return r.get("rss_kb_per_stream")


def stream_rows():
    """Receive CPU per packet from paced senders, by frame size and by number of streams."""
    # Per-packet cost by frame size and by number of streams, at a rate both keep up with.
    for label, frame in (("1 KB", 1000), ("10 KB", 10000), ("100 KB", 100000), ("1 MB", 1000000),
                         ("4 MB", 4000000)):
        q = repeat(per_packet, "quorix", frame, 50e3, 1, 1.5 if frame >= 1000000 else 1.0)
        r = repeat(per_packet, "raw", frame, 50e3)
        row("receive CPU per packet, %s frames" % label, "us", [x[0] for x in q], [x[0] for x in r],
            "recvmmsg counter", "raw_udp send --frame %d --rate 50000 -> qx_suite recv" % frame,
            "delivered %s %%" % stats([x[1] for x in q]))
        # quorix's threads are FIFO by default, and a FIFO thread woken on an idle processor takes
        # each datagram as it comes where a normal one is woken after a burst: the same counter at
        # FIFO priority shows what the scheduling class costs.
        rf = repeat(per_packet, "raw", frame, 50e3, fifo=True)
        row("receive CPU per packet, %s frames, FIFO reference" % label, "us", [x[0] for x in q], [x[0] for x in rf],
            "recvmmsg counter, FIFO", "raw_udp send --frame %d --rate 50000 -> qx_suite recv / chrt -f 99 raw_udp count"
            % frame, "delivered %s %%" % stats([x[1] for x in rf]))
        qn = repeat(per_packet, "quorix", frame, 50e3, 1, 1.5 if frame >= 1000000 else 1.0, ["--realtime", "0"])
        row("receive CPU per packet, %s frames, normal scheduling" % label, "us", [x[0] for x in qn],
            [x[0] for x in r], "recvmmsg counter", "raw_udp send --frame %d --rate 50000 -> qx_suite recv --realtime 0"
            % frame, "delivered %s %%" % stats([x[1] for x in qn]))
        if frame <= 10000:
            q = repeat(per_packet, "quorix", frame, 50e3, 1, 1.0, ["--inline", "1"])
            row("receive CPU per packet, %s frames, inline" % label, "us", [x[0] for x in q], [x[0] for x in r],
                "recvmmsg counter", "raw_udp send --frame %d --rate 50000 -> qx_suite recv --inline 1" % frame,
                "delivered %s %%" % stats([x[1] for x in q]))
    for n in (1, 8, 64, 256):
        r = repeat(per_packet, "raw", 10000, 40e3, n)
        modes = (("", []), (", inline", ["--inline", "1"]), (", shared threads", ["--shared", "1"]),
                 (", shared threads, inline", ["--shared", "1", "--inline", "1"]))
        # Many ports are what shared threads are for: 512 threads of 256 own pairs only show the scheduler.
        for label, extra in modes if n < 256 else modes[2:]:
            q = repeat(per_packet, "quorix", 10000, 40e3, n, 1.0, extra)
            row("receive CPU per packet, %d stream%s%s" % (n, "s" if n > 1 else "", label),
                "us", [x[0] for x in q], [x[0] for x in r], "recvmmsg counter (%d sockets)" % n,
                "raw_udp send --ports %d --frame 10000 --rate 40000 -> qx_suite recv --streams %d%s" %
                (n, n, "".join(" " + a for a in extra)), "delivered %s %%" % stats([x[1] for x in q]))
    for shared, label in ((False, "own threads"), (True, "shared threads")):
        v = repeat(idle_rss, 64, shared)
        rows.append(("memory at rest per receive stream, %s (64 idle streams, defaults)" % label, "KiB", stats(v), "",
                     "", "", "qx_suite idle --streams 64 --shared %d (VmRSS after - before)" % shared, ""))


# ---------------------------------------------------------------- Python bindings
# The module as the suite's build made it, run by the interpreter it was built for; the Python peers
# take qx_suite's arguments, so the rows above measure them with the same counters and clients.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PY_PEER = [PYTHON, os.path.join(ROOT, "python", "bench", "py_peer.py")]
PY_ECHO = [PYTHON, os.path.join(ROOT, "python", "examples", "asyncio_echo.py")]
AIORTC_PEER = [PYTHON, os.path.join(ROOT, "python", "bench", "aiortc_peer.py")]


def python_ready(modules):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(os.path.abspath(BIN)), "python"))
    ok = subprocess.run([PYTHON, "-c", "import " + ", ".join(modules)], env=env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    if ok:
        os.environ["PYTHONPATH"] = env["PYTHONPATH"]
    return ok


def recv_rate(program):
    s, r = recv_quorix(100000, 0, 1.0, program=program)
    return r["frames"] / r["seconds"] if r.get("seconds") else None


# Both send the same H.264 clip's access units (aiortc has no H.265): aiortc's RTCRtpSender over a plain
# UDP transport (its DTLS-SRTP left out), quorix's stream from Python with its defaults.
def send_clip_python(program, clip):
    c = start([RAW, "count", "--port", str(PORT), "--seconds", "10"])
    s = run(program + ["--port", str(PORT), "--clip", clip, "--seconds", "1"])
    r = finish(c)
    return s.get("frames", 0) / s["seconds"] if s.get("seconds") else None, r.get("packets", 0) / s.get("seconds", 1)


def python_rows():
    if not python_ready(["quorix"]):
        rows.append(("Python rows", "", "skipped: the module quorix is not built (pybind11, python3-dev)", "", "",
                     "", "", ""))
        return
    py = "py_peer.py (quorix from Python)"
    ps, cs = repeat(send_quorix, 100000, PY_PEER), repeat(send_quorix, 100000)
    row("Python send rate, 100 KB units", "pkt/s", [x[0] for x in ps], [x[0] for x in cs], "qx_suite (C++)",
        "%s send --frame 100000 / qx_suite send --frame 100000 -> raw_udp count" % py, "goal >= 0.80")
    pr, cr = repeat(recv_rate, PY_PEER), repeat(recv_rate, (QX,))
    row("Python receive rate, 100 KB units from an unpaced sender", "frames/s", pr, cr, "qx_suite (C++)",
        "raw_udp send --frame 100000 --rate 0 -> %s recv (pull_frame) / qx_suite recv (hook)" % py, "goal >= 0.80")
    for label, frame in (("1 KB", 1000), ("100 KB", 100000)):
        pe, ce = repeat(rtt, "quorix", frame, echo=PY_ECHO), repeat(rtt, "quorix", frame)
        row("Python asyncio echo round trip, %s" % label, "us", [x[0] for x in pe], [x[0] for x in ce],
            "qx_suite echo (C++ hook)", "qx_suite rtt --frame %d -> asyncio_echo.py / qx_suite echo" % frame,
            "goal <= 2.00; fastest tenth: %s vs %s" % (stats([x[1] for x in pe]), stats([x[1] for x in ce])))
    clip, _ = make_clip("libx264", "testsrc2_1080p.h264")
    if not python_ready(["aiortc", "av"]) or not clip:
        rows.append(("send rate vs aiortc", "", "skipped: python3-aiortc, python3-av or ffmpeg's libx264 missing",
                     "", "", "", "", ""))
        return
    qa, aa = repeat(send_clip_python, PY_PEER + ["send"], clip), repeat(send_clip_python, AIORTC_PEER, clip)
    row("Python send rate vs aiortc, 1080p H.264 clip", "frames/s", [x[0] for x in qa], [x[0] for x in aa],
        "aiortc RTCRtpSender", "%s send --clip <h264 clip> / aiortc_peer.py --clip <h264 clip> -> raw_udp count" % py,
        "goal > 1; datagrams/s %s vs %s (aiortc packetises at 1300 bytes)" % (stats([x[1] for x in qa]),
                                                                              stats([x[1] for x in aa])))


# ---------------------------------------------------------------- congestion control on the emulated link
# test/cc/cc_link_run (built with the tests: it uses test/lossy's namespaces, relay and token bucket)
# runs quorix flows that follow their target; bench/pion_gcc runs Pion's GCC against the same
# receiver and link schedule. Figures only; the goals are in the notes.
CC_LINK = os.environ.get("SUITE_CC_LINK", "build/dev/test/cc/cc_link_run")
CC_CASES = [
    ("4 -> 2 -> 4 Mbit/s", ["--schedule", "0:4000,20000:2000,40000:4000", "--seconds", "60"]),
    ("20 -> 5 -> 20 Mbit/s", ["--schedule", "0:20000,20000:5000,40000:20000", "--seconds", "60"]),
    ("4 Mbit/s, 50 ms", ["--schedule", "0:4000", "--delay", "50", "--seconds", "30"]),
    ("4 Mbit/s, 100 ms", ["--schedule", "0:4000", "--delay", "100", "--seconds", "30"]),
    ("4 Mbit/s, 5 % random loss (NACK on)", ["--schedule", "0:4000", "--loss", "5", "--nack", "--seconds", "30"]),
    ("two flows, 4 Mbit/s", ["--schedule", "0:4000", "--flows", "2", "--seconds", "60"]),
    ("beside TCP, 4 Mbit/s", ["--schedule", "0:4000", "--tcp", "--seconds", "40"]),
]
CC_UNITS = {"utilisation_pct": "%", "delay_median_ms": "ms", "delay_p95_ms": "ms", "loss_pct": "%",
            "start_to_10mbit_s": "s", "jain": "", "quorix_share_pct": "%", "tcp_share_pct": "%"}
CC_GOALS = {"utilisation_pct": ">= 90 % (no loss injected)", "delay_p95_ms": "<= 50 ms", "loss_pct": "<= 1 %",
            "start_to_10mbit_s": "<= 5 s", "jain": ">= 0.9", "quorix_share_pct": ">= 25 %",
            "tcp_share_pct": ">= 25 %"}


def build_pion():
    """bench/pion_gcc in GOPATH mode against Debian's sources; None without Go or them."""
    if not shutil.which("go") or not os.path.isdir("/usr/share/gocode/src/github.com/pion/interceptor"):
        return None
    out = os.path.abspath(os.path.join(WORK, "pion_gcc"))
    env = dict(os.environ, GOPATH="/usr/share/gocode", GO111MODULE="off", GOFLAGS="",
               GOCACHE=os.path.abspath(os.path.join(WORK, "gocache")))
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pion_gcc", "main.go")
    done = subprocess.run(["go", "build", "-o", out, src], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return out if done.returncode == 0 else None


def cc_run(args, pion=None):
    cmd = [CC_LINK] + args + (["--pion", pion] if pion else [])
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=300).stdout
    lines = [l for l in out.splitlines() if l.startswith("figures:")]
    return kv(lines[-1][len("figures:"):]) if lines else {}


def cc_rows():
    if not os.path.exists(CC_LINK):
        print("congestion control rows skipped: %s not built (configure with -DQUORIX_BUILD_TESTS=ON)" % CC_LINK)
        return
    pion = build_pion()
    if not pion:
        print("Pion GCC comparison skipped: no Go toolchain (golang-go) or Pion's sources "
              "(golang-github-pion-interceptor-dev)")
    for label, args in CC_CASES:
        q = repeat(cc_run, args)
        p = repeat(cc_run, args, pion) if pion else []
        for key in sorted({k for r in q for k in r}):
            goal = CC_GOALS.get(key, "")
            if key.startswith("down") and key.endswith("below_s"):
                goal = "<= 1 s"
            elif key.startswith("down"):
                goal = "<= 3 s"
            elif key.startswith("up"):
                goal = "<= 10 s"
            row("cc %s: %s" % (label, key), CC_UNITS.get(key, "s"), [r.get(key) for r in q],
                [r.get(key) for r in p], "Pion GCC, same link" if pion else "(no Go)",
                "cc_link_run %s" % " ".join(args), "goal " + goal if goal else "")


def print_table(clip_cmd):
    print("| What | Unit | quorix | Reference | Reference is | Ratio | Command | Note |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(str(x) for x in r) + " |")
    print()
    print("Medians (min-max) of %d runs. Clip (GStreamer and offload rows): `%s`." % (RUNS, clip_cmd))


if __name__ == "__main__":
    main()
