#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Python through the bindings beside the same work in C++ (qx_suite), measured in the same run.

    suite.py BIN_DIR MODULE_DIR   (run through python/bench/run.sh)

Prints one Markdown table: median and min-max over SUITE_RUNS runs, Python / C++ ratio.
"""
import os
import statistics
import subprocess
import sys
import time

BIN, MODULE = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
QX, RAW = os.path.join(BIN, "qx_suite"), os.path.join(BIN, "raw_udp")
PY = [sys.executable, os.path.join(HERE, "py_peer.py")]
ECHO = [sys.executable, os.path.join(HERE, "..", "examples", "asyncio_echo.py")]
RUNS = int(os.environ.get("SUITE_RUNS", "3"))
PORT = 32000
ENV = dict(os.environ, PYTHONPATH=MODULE)
rows = []


def kv(out):
    lines = [l for l in out.splitlines() if "=" in l]
    return {k: float(v) for k, v in (p.split("=") for p in lines[-1].split() if "=" in p)} if lines else {}


def start(cmd, ready=False):
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=ENV)
    if ready:
        p.stdout.readline()
    else:
        time.sleep(0.3)
    return p


def finish(p):
    out, _ = p.communicate(timeout=120)
    return kv(out)


def run(cmd):
    return kv(subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=ENV,
                             timeout=120).stdout)


def send_rate(kind):
    counter = start([RAW, "count", "--port", str(PORT), "--seconds", "10"])
    sender = QX_SEND if kind == "c++" else PY + ["send"]
    s = run(sender + ["--port", str(PORT), "--frame", "100000", "--seconds", "1"])
    return finish(counter)["packets"] / s["seconds"]


def recv_rate(kind):
    rx = start([QX, "recv", "--port", str(PORT), "--seconds", "20"] if kind == "c++" else
               PY + ["recv", "--port", str(PORT)], ready=True)
    run([RAW, "send", "--port", str(PORT), "--frame", "100000", "--rate", "0", "--seconds", "1"])
    r = finish(rx)
    return r["frames"] / r["seconds"] if r.get("seconds") else None


def rtt(kind, frame):
    echo = [QX, "echo", "--port", str(PORT), "--peer", str(PORT + 1), "--seconds", "30"] if kind == "c++" else \
        ECHO + ["--port", str(PORT), "--peer", str(PORT + 1), "--seconds", "30"]
    e = start(echo, ready=True)
    r = run([QX, "rtt", "--port", str(PORT + 1), "--peer", str(PORT), "--frame", str(frame), "--count",
             "200" if frame <= 10000 else "50"])
    e.kill()
    e.wait()
    return r.get("mean_us")


QX_SEND = [QX, "send"]


def fmt(v):
    return "%.0fk" % (v / 1e3) if abs(v) >= 1e4 else "%.0f" % v if abs(v) >= 100 else "%.2f" % v


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return "%s (%s-%s)" % (fmt(statistics.median(values)), fmt(min(values)), fmt(max(values)))


def row(what, unit, fn, *args, goal=""):
    py, cc = [], []
    for _ in range(RUNS):  # interleaved, so a busy spell of the machine falls on both
        py.append(fn("python", *args))
        cc.append(fn("c++", *args))
    okp, okc = [v for v in py if v], [v for v in cc if v]
    ratio = "%.2f" % (statistics.median(okp) / statistics.median(okc)) if okp and okc else "n/a"
    rows.append((what, unit, stats(py), stats(cc), ratio, goal))


def main():
    row("send rate, 100 KB units", "pkt/s", send_rate, goal=">= 0.80")
    row("receive rate, 100 KB units from an unpaced sender", "frames/s", recv_rate, goal=">= 0.80")
    for frame, name in ((1000, "1 KB"), (100000, "100 KB")):
        row("round trip through the echo, %s" % name, "us", rtt, frame, goal="<= 2.00 (asyncio echo)")
    print("| figure | unit | Python | C++ | Python / C++ | goal |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| %s |" % " | ".join(r))


if __name__ == "__main__":
    main()
