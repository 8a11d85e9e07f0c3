#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/check_layers.py on a copy of src/ with one include planted per case: it fails exactly when
# a file below the transport reaches a transport header, directly or through other headers.
set -uo pipefail
check="$1"
src="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# name | file (under src/) | line appended to it | expected status | text the report must name
cases=(
  "unchanged tree||  |0|"
  "SRTP includes the socket|srtp/srtp.cc|#include \"socket.hh\"|1|src/srtp/srtp.cc"
  "RTCP header includes the factory|rtcp.hh|#include \"socketfactory.hh\"|1|src/rtcp_stats.cc"
  "a format reaches it through a neutral header|global.hh|#include \"socket.hh\"|1|src/formats/reassembly.hh -> src/global.hh -> src/socket.hh"
  "a new feedback file|twcc_sender.cc|#include \"reception_flow.hh\"|1|src/twcc_sender.cc"
  "loss recovery includes polling|recovery/nack_tracker.hh|#  include \"poll.hh\"|1|src/recovery/nack_tracker.hh"
  "an include in a comment|srtp/srtp.cc|// #include \"socket.hh\"|0|"
  "the transport itself|holepuncher.cc|#include \"socketfactory.hh\"|0|"
)

for row in "${cases[@]}"; do
  IFS='|' read -r name file line expected named <<<"$row"
  rm -rf "$work/src"
  cp -r "$src" "$work/src"
  [ -n "$file" ] && printf '%s\n' "$line" >>"$work/src/$file"
  python3 "$check" "$work" >"$work/out" 2>&1
  status=$?
  [ "$status" -eq "$expected" ] || fail "$name: status $status, expected $expected: $(cat "$work/out")"
  if [ -n "$named" ]; then
    grep -qF -- "$named" "$work/out" || fail "$name: the report does not name '$named': $(cat "$work/out")"
  fi
done
echo "all cases passed"
