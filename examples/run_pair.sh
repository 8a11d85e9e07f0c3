#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Runs an example receiver and, once it says it is receiving, the H.265 sender toward it; passes when
# both succeed and the receiver got NAL units.
#   run_pair.sh <send_hevc> <clip> <port> -- <receiver command...>
set -u
sender=$1 clip=$2 port=$3
shift 4
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" >"$out" 2>&1 &
receiver=$!
i=0
until grep -q "receiving on" "$out"; do
    i=$((i + 1))
    if [ $i -gt 500 ] || ! kill -0 $receiver 2>/dev/null; then
        cat "$out"
        exit 1
    fi
    sleep 0.01
done
"$sender" "$clip" 127.0.0.1 "$port" 30 || { kill $receiver; exit 1; }
wait $receiver
status=$?
cat "$out"
[ $status -eq 0 ] && grep -qE "^[1-9][0-9]* NAL units" "$out"
