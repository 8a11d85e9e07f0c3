# SPDX-License-Identifier: BSD-2-Clause
"""Suite rows of FEC against a long round trip: the share of NAL units whole within 50 ms of their
access unit's first packet, 1080p H.265 over the emulated link (100 ms round trip, 2 % random and
about 1 % burst loss, or the random loss alone), for each recovery mode beside no recovery, measured
in the same run.

The figures come from the emulated test (test/lossy/fec_deadline_test, a tests-on build with the
recovery clips made: ctest -R lossy_make_recovery_clips); SUITE_FEC_TEST names it. Needs root: the
test makes network namespaces of its own."""
import os
import re
import subprocess

# Case, label, loss, and the case measured beside it.
CASES = (("nothing", "no recovery", "2 % + 1 % burst", "nothing"), ("nack", "NACK", "2 % + 1 % burst", "nothing"),
         ("ulpfec_20", "ULPFEC 20 %", "2 % + 1 % burst", "nothing"),
         ("st2022_1_10x10", "ST 2022-1 10 x 10", "2 % + 1 % burst", "nothing"),
         ("ulpfec_20_nack", "ULPFEC 20 % + NACK", "2 % + 1 % burst", "nothing"),
         ("random_only_nothing", "no recovery", "2 % random", "random_only_nothing"),
         ("random_only_ulpfec_20", "ULPFEC 20 %", "2 % random", "random_only_nothing"))


def share_in_time(binary, case):
    try:
        out = subprocess.run([binary, "--gtest_filter=link/fec_deadline.*/" + case], capture_output=True,
                             text=True, timeout=300).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    m = re.search(r"fec_deadline %s: .* within 50 ms \(([\d.]+) %%\)" % case, out)
    return float(m.group(1)) if m else None


def fec_rows(row, runs):
    binary = os.environ.get("SUITE_FEC_TEST", "build/dev/test/lossy/fec_deadline_test")
    if not os.path.exists(binary):
        print("FEC rows skipped: no %s (SUITE_FEC_TEST)" % binary)
        return
    got = {c[0]: [] for c in CASES}
    for _ in range(runs):
        for c in CASES:
            got[c[0]].append(share_in_time(binary, c[0]))
    for case, label, loss, ref in CASES:
        row("NAL units whole within 50 ms, 1080p H.265, 100 ms RTT, %s loss: %s" % (loss, label), "%", got[case],
            got[ref], "no recovery", "fec_deadline_test --gtest_filter=link/fec_deadline.*/" + case)
