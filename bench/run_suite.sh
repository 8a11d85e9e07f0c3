#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The benchmark suite: builds the library and the suite's programs (Release, build/bench), then
# runs bench/suite.py inside a private network namespace (root) so no other traffic shares the
# loopback ports. Prints one table; SUITE_RUNS (3) sets the runs per figure. SUITE_ONLY picks a
# subset: gso (segmentation offload rows), rtt (round trips by frame size, each quorix mode beside a
# raw echo, also one at FIFO priority as quorix's threads are by default), streams (receive CPU per
# packet from paced senders, by frame size and by number of streams), python (the Python module
# beside the C++ figures, and beside aiortc: Debian's python3-aiortc and ffmpeg's libx264, a skip
# line without them), codecs (receive cost per packet of VP9 and AV1 against H.265, by frame size).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${SUITE_BUILD:-build/bench}
if [ "${1:-}" != "--inside" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$BUILD" -j"${SUITE_JOBS:-8}" --target qx_suite raw_udp lagprobe lagecho codec_receive_bench >/dev/null
  # The Python rows' module, where pybind11 and Python's headers are found (the rows say when not).
  cmake --build "$BUILD" -j"${SUITE_JOBS:-8}" --target quorix_python >/dev/null 2>&1 || true
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n "$0" --inside
  fi
fi
ip link set lo up 2>/dev/null || true
exec python3 bench/suite.py "$BUILD/bench" "$BUILD/suite"
