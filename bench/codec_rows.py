# SPDX-License-Identifier: BSD-2-Clause
"""Suite rows of the receive cost per packet of VP9 and AV1 against H.265, by frame size: every run
of codec_receive_bench measures the three formats one after another on the same datagrams' sizes
(1200-byte payloads, parsed and handed to each format's handler in memory), so each run's ratio
compares like with like. The rows show the median over the runs; the note lists each run's ratio."""
import os
import statistics
import subprocess

SIZES = ((" 1 KB", 1000), (" 10 KB", 10000), (" 100 KB", 100000), (" 1 MB", 1000000))
FORMATS = (("VP9", 4), ("AV1", 6))  # column of the format's cost in a line of the program's table


def one_run(program):
    out = subprocess.run([program] + [str(s) for _, s in SIZES], capture_output=True, text=True, timeout=300).stdout
    figures = {}
    for line in out.splitlines():
        cols = line.split()
        if len(cols) == 8 and cols[0].isdigit():
            figures[int(cols[0])] = [float(c) for c in cols[1:]]
    return figures


def codec_rows(row, runs, bin_dir):
    program = os.path.join(bin_dir, "codec_receive_bench")
    if not os.access(program, os.X_OK):
        return False
    results = [one_run(program) for _ in range(runs)]
    for label, size in SIZES:
        got = [r[size] for r in results if size in r]
        h265 = [g[0] for g in got]
        for name, col in FORMATS:
            cost = [g[col - 1] for g in got]
            each = "/".join("%.2f" % (c / h) for c, h in zip(cost, h265))
            row("receive cost per packet, %s,%s frames" % (name, label), "ns", cost, h265, "H.265, same run",
                "codec_receive_bench %d" % size,
                "goal <= 1.10; every run's ratio: %s; median of runs' ratios %.2f" %
                (each, statistics.median(c / h for c, h in zip(cost, h265)) if got else 0))
    return True
