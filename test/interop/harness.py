# SPDX-License-Identifier: BSD-2-Clause
"""Shared pieces of the interop checks: peer detection, child processes under hard time
limits, loopback ports, and the quorix receive helper."""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nalu  # noqa: E402

SKIP = 77
PT = {"h264": 106, "h265": 107, "h266": 108, "atlas": 109, "generic": 0}
ENC_NAME = {"h264": "H264", "h265": "H265"}
RAW_MUX = {"h264": "h264", "h265": "hevc"}
FPS = 25


class Failure(Exception):
    pass


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIP: %s is not installed" % t)
            sys.exit(SKIP)


def need_gst(*elements):
    need("gst-inspect-1.0")
    try:
        import gi  # noqa: F401
        gi.require_version("Gst", "1.0")
        from gi.repository import Gst  # noqa: F401
    except (ImportError, ValueError):
        print("SKIP: the GStreamer Python bindings (python3-gi, gir1.2-gstreamer-1.0) are not installed")
        sys.exit(SKIP)
    for e in elements:
        if subprocess.run(["gst-inspect-1.0", "--exists", e]).returncode != 0:
            print("SKIP: GStreamer element %s is not installed" % e)
            sys.exit(SKIP)


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- processes and ports

def spawn(cmd, limit, out_path):
    """Start `cmd` under a hard time limit; its stdout and stderr go to out_path."""
    log("+ " + " ".join(cmd))
    out = open(out_path, "wb")
    return subprocess.Popen(["timeout", "-k", "3", str(limit)] + cmd, stdout=out, stderr=subprocess.STDOUT)


def finish(proc, limit, name, out_path):
    """Wait for a spawned child; its output is shown when it failed."""
    try:
        rc = proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGTERM)
        rc = proc.wait()
    if rc != 0:
        show(out_path, name)
    return rc


def show(path, name, tail=40):
    try:
        lines = open(path, "rb").read().decode(errors="replace").splitlines()
    except OSError:
        return
    log("---- %s output (last %d lines) ----" % (name, tail))
    for ln in lines[-tail:]:
        log("  " + ln)


def run(cmd, limit, capture=True):
    log("+ " + " ".join(cmd))
    return subprocess.run(["timeout", "-k", "3", str(limit)] + cmd, capture_output=capture)


def udp_bound(port):
    want = ":%04X" % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    if line.split()[1].endswith(want):
                        return True
        except OSError:
            pass
    return False


def wait_bound(port, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if udp_bound(port):
            return
        if proc.poll() is not None:
            raise Failure("receiver exited (status %s) before binding port %d" % (proc.returncode, port))
        time.sleep(0.02)
    raise Failure("port %d was not bound within %.0f s" % (port, limit))


def wait_file(path, proc, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise Failure("receiver exited (status %s) before it was ready" % proc.returncode)
        time.sleep(0.02)
    raise Failure("receiver not ready within %.0f s" % limit)


def helper(args, name):
    path = os.path.join(args.bin, name)
    if not os.access(path, os.X_OK):
        raise Failure("helper program %s not built" % path)
    return path


def loopback(ip):
    return "::1" if ip == 6 else "127.0.0.1"


def quorix_receive(args, codec, port, start_sender, mtu=0, ip=4, rtcp_peer=0, extra=()):
    """Run qx_recv on the port while start_sender() sends; return the record file. extra: more
    options of qx_recv."""
    recs = os.path.join(args.work, "delivered.rec")
    ready = os.path.join(args.work, "qx_recv.ready")
    rx_log = os.path.join(args.work, "qx_recv.log")
    cmd = [helper(args, "qx_recv"), "--format", codec, "--addr", loopback(ip), "--port", str(port),
           "--out", recs, "--idle-ms", "1500", "--max-ms", "20000", "--ready", ready]
    if mtu:
        cmd += ["--mtu", str(mtu)]
    if rtcp_peer:
        cmd += ["--rtcp-peer", str(rtcp_peer)]
    cmd += list(extra)
    rx = spawn(cmd, 30, rx_log)
    wait_bound(port, rx)
    wait_file(ready, rx)
    try:
        start_sender()
    finally:
        rc = finish(rx, 35, "qx_recv", rx_log)
    if rc != 0:
        raise Failure("qx_recv ended with status %d (a crash is a library fault)" % rc)
    return recs


def check_units(codec, clip, recs, strip_trailing_zeros=False):
    expected = nalu.split_annexb(open(clip, "rb").read())
    problems = []
    got = nalu.delivered_units(codec, recs, problems)
    if strip_trailing_zeros:
        got = [u.rstrip(b"\x00") for u in got]
    problems += nalu.compare(codec, expected, got)
    log("clip has %d NAL units, quorix delivered %d" % (len(expected), len(got)))
    if problems:
        for p in problems:
            log("  " + p)
        raise Failure("delivered NAL units differ from the clip's")
