#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The Python rows of the benchmark suite alone (bench/suite.py's python_rows): send and receive rates
# and asyncio round trips beside the C++ figures, and the send rate beside aiortc.
exec env SUITE_ONLY=python "$(dirname "$0")/../../bench/run_suite.sh" "$@"
