#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The Python rows of the benchmarks: builds the module and the suite's programs (Release, build/pybench)
# with Debian's interpreter, then runs suite.py in a private network namespace (as root). SUITE_RUNS
# (3) sets the runs per figure.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${SUITE_BUILD:-build/pybench}
PYTHON=${PYTHON:-/usr/bin/python3}
if [ "${1:-}" != "--inside" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_EXAMPLES=OFF \
    -DPython_EXECUTABLE="$PYTHON" >/dev/null
  cmake --build "$BUILD" -j"${SUITE_JOBS:-8}" --target qx_suite raw_udp quorix_python >/dev/null
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n "$0" --inside
  fi
fi
ip link set lo up 2>/dev/null || true
exec "$PYTHON" python/bench/suite.py "$BUILD/bench" "$BUILD/python"
