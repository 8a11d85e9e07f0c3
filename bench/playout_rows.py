# SPDX-License-Identifier: BSD-2-Clause
"""Suite rows of the playout delay: quorix (access units, RCE_NACK, 150 ms playout delay) beside
GStreamer's rtpjitterbuffer (latency=150, do-retransmission) + rtph265depay, one after the other on
the same emulated link (5 % loss and 20 +- 10 ms each way, 1080p H.265 at 20 Mbit/s). Both runs come
from the emulated test program (a tests build, root for its network namespaces): its printed lines
are the figures. Pictures count when they arrive whole and in order; the delay is from push to
hand-out."""
import os
import re
import subprocess

TEST = os.environ.get("SUITE_PLAYOUT_TEST", "build/dev/test/lossy/playout_link_test")
WHOLE = re.compile(r"(\d+) of (\d+) pictures whole")
DELAY = re.compile(r"median ([0-9.]+) ms, p95 ([0-9.]+) ms")


def one_run(gtest_filter):
    out = subprocess.run([TEST, "--gtest_filter=" + gtest_filter], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, QUORIX_LOG_LEVEL="error")).stdout
    w, d = WHOLE.search(out), DELAY.search(out)
    if not w or not d:
        return None
    return 100.0 * int(w.group(1)) / int(w.group(2)), float(d.group(1)), float(d.group(2))


def playout_rows(row, runs):
    if not os.access(TEST, os.X_OK) or os.geteuid() != 0:
        return False
    cases = (("", "link/playout_link.*/delay_150ms_no_enforcement"),
             (", dependency enforcement", "link/playout_link.*/delay_150ms"))
    gst = []
    quorix = {label: [] for label, _ in cases}
    for _ in range(runs):
        for label, f in cases:
            quorix[label].append(one_run(f))
        gst.append(one_run("playout_link_reference.*"))
    gst = [g for g in gst if g]
    ref = "rtpjitterbuffer latency=150 do-retransmission=true ! rtph265depay"
    cmd = "%s --gtest_filter=<case> (quorix) / --gtest_filter=playout_link_reference.* (GStreamer)" % TEST
    for label, _ in cases:
        q = [x for x in quorix[label] if x]
        row("playout 150 ms, 5 %% loss, 20 +- 10 ms: pictures whole and in order%s" % label, "%",
            [x[0] for x in q], [x[0] for x in gst], ref, cmd)
        row("playout 150 ms: push to hand-out, median%s" % label, "ms", [x[1] for x in q], [x[1] for x in gst], ref,
            "same runs")
        row("playout 150 ms: push to hand-out, p95%s" % label, "ms", [x[2] for x in q], [x[2] for x in gst], ref,
            "same runs")
    return True
