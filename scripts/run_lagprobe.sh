#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the latency benchmark on this machine: installs the build tools that are missing (Debian),
# builds lagprobe and lagecho in build/run, starts lagecho on loopback, streams the bundled H.265 clip
# through it at 30 fps and shows the report and the line appended to ./latency_results (repo root),
# then a short summary in words and a histogram of the round trips (build/run/latency_histogram.png,
# drawn with gnuplot).
#
# Settings (environment): LAGPROBE_FPS (30), LAGPROBE_PORT (8888), LAGECHO_PORT (8890),
# LAGPROBE_JOBS (number of processors), QUORIX_LOG_LEVEL (warning), LAGPROBE_SRTP (0; 1 protects both
# directions with SRTP under a fresh random master key and salt, handed to both programs in
# LAGPROBE_SRTP_KEY/LAGPROBE_SRTP_SALT), LAGPROBE_CC (0; 1 turns on congestion control in both
# programs, and the report adds the target and pacing rate reached), LAGPROBE_LINK_KBIT (unset; a rate
# runs both programs in a network namespace of their own whose loopback is a token bucket of that many
# kbit/s with 100 ms of queue, the emulated link's shaper; needs root).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/run"
fps=${LAGPROBE_FPS:-30}
probe_port=${LAGPROBE_PORT:-8888}
echo_port=${LAGECHO_PORT:-8890}
jobs=${LAGPROBE_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The library's lines from warning up; QUORIX_LOG_LEVEL=debug shows everything.
export QUORIX_LOG_LEVEL=${QUORIX_LOG_LEVEL:-warning}
clip="$root/bench/data/clip.hevc"
srtp=${LAGPROBE_SRTP:-0}
export LAGPROBE_CC=${LAGPROBE_CC:-0}
link_kbit=${LAGPROBE_LINK_KBIT:-}
netns=""
on_link=()
if [[ "$srtp" != 0 && "$srtp" != 1 ]]; then
    echo "LAGPROBE_SRTP must be 0 or 1" >&2
    exit 2
fi

echo_pid=""
cleanup() {
    if [[ -n "$echo_pid" ]] && kill -0 "$echo_pid" 2>/dev/null; then
        kill -TERM "$echo_pid" 2>/dev/null || true
        wait "$echo_pid" 2>/dev/null || true
    fi
    echo_pid=""
    if [[ -n "$netns" ]]; then
        ip netns delete "$netns" 2>/dev/null || true
        netns=""
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        "$@"
    else
        sudo "$@"
    fi
}

install_missing_packages() {
    local wanted=(cmake g++ make pkg-config libssl-dev gnuplot-nox) missing=()
    if ! command -v dpkg-query >/dev/null 2>&1; then
        echo "Not a Debian system: make sure ${wanted[*]} are installed." >&2
        return
    fi
    for pkg in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [[ ${#missing[@]} -gt 0 ]]; then
        echo "Installing ${missing[*]}"
        as_root apt-get update
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
    fi
}

build_programs() {
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
            -DQUORIX_BUILD_TESTS=OFF -DQUORIX_BUILD_EXAMPLES=OFF -DQUORIX_BUILD_BENCH=ON
    fi
    cmake --build "$build" -j"$jobs" --target lagprobe lagecho
}

install_missing_packages
build_programs

if [[ "$srtp" == 1 ]]; then
    # A new key for every run, never printed or stored: the two programs read it from their environment.
    LAGPROBE_SRTP_KEY=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    LAGPROBE_SRTP_SALT=$(od -An -tx1 -N14 /dev/urandom | tr -d ' \n')
    export LAGPROBE_SRTP_KEY LAGPROBE_SRTP_SALT
fi

if [[ -n "$link_kbit" ]]; then
    # Media, echo and feedback share the shaped loopback: one bottleneck queue both ways.
    netns="qxlag-$$"
    ip netns add "$netns"
    ip -n "$netns" link set lo up
    ip netns exec "$netns" tc qdisc add dev lo root tbf rate "${link_kbit}kbit" burst 32kbit latency 100ms
    on_link=(ip netns exec "$netns")
    echo "== on a ${link_kbit} kbit/s token bucket (namespace $netns), congestion control ${LAGPROBE_CC} =="
fi

probe="$build/bench/lagprobe"
lagecho="$build/bench/lagecho"
echo_log="$build/lagecho.log"
probe_out="$build/lagprobe.out"
probe_err="$build/lagprobe.err"
frames_file="$build/frames.txt"
histogram="$build/latency_histogram.png"

# The idle time-out ends lagecho by itself should this script be killed without its trap.
"${on_link[@]}" "$lagecho" 127.0.0.1 "$echo_port" 127.0.0.1 "$probe_port" hevc "$srtp" 60 >"$echo_log" 2>&1 &
echo_pid=$!

for _ in $(seq 1 500); do
    if grep -q "lagecho: echoing" "$echo_log" 2>/dev/null; then
        break
    fi
    if ! kill -0 "$echo_pid" 2>/dev/null; then
        break
    fi
    sleep 0.01
done
if ! grep -q "lagecho: echoing" "$echo_log" 2>/dev/null; then
    echo "lagecho did not start; its log ($echo_log):" >&2
    grep -v '^\[Quorix\]\[DEBUG\]' "$echo_log" >&2 || true
    exit 1
fi

cd "$root"
status=0
rm -f "$frames_file" "$histogram"
LAGPROBE_FRAMES="$frames_file" "${on_link[@]}" "$probe" "$clip" 127.0.0.1 "$probe_port" 127.0.0.1 "$echo_port" "$fps" hevc "$srtp" \
    >"$probe_out" 2>"$probe_err" || status=$?
cleanup

# Round trips of the pictures (intra and inter frames), in about 50 bins over the range seen.
draw_histogram() {
    command -v gnuplot >/dev/null 2>&1 || return 1
    grep -E ' (intra|inter) ' "$frames_file" >"$build/pictures.txt" 2>/dev/null || return 1
    gnuplot <<EOF
set terminal pngcairo size 800,450 font ",10"
set output "$histogram"
stats "$build/pictures.txt" using (\$3 / 1000.0) nooutput
width = STATS_max > 2.5 ? STATS_max / 50.0 : 0.05
set title sprintf("lagprobe: round trip per frame, $(basename "$clip") at $fps fps over loopback (%d frames)", STATS_records)
set xlabel "round trip (ms)"
set ylabel "frames"
set style fill solid 0.6 border -1
set boxwidth width
set xrange [0:*]
set grid ytics
unset key
bin(x) = width * floor(x / width) + width / 2
plot "$build/pictures.txt" using (bin(\$3 / 1000.0)):(1.0) smooth frequency with boxes
EOF
}

echo "== lagprobe report (full logs in $build) =="
cat "$probe_out"
grep -v '^\[Quorix\]' "$probe_err" || true
if [[ $status -eq 0 ]]; then
    echo "== last line of $root/latency_results (frames;intra ms;inter ms;average ms) =="
    tail -n 1 "$root/latency_results"
fi

echo "== in short =="
sent=$(sed -n 's/^  frames sent \([0-9]*\), returned \([0-9]*\), lost \([0-9]*\).*/\1 \2 \3/p' "$probe_out")
times=$(sed -n 's/^  round trip per frame, ms: median \([^,]*\), p90 \([^,]*\), p99 \([^,]*\), max \(.*\)/\1 \3 \4/p' "$probe_out")
if [[ $status -eq 0 && -n "$sent" && -n "$times" ]]; then
    read -r n_sent n_back n_lost <<<"$sent"
    read -r median p99 max <<<"$times"
    echo "lagprobe sent $n_sent frames of $(basename "$clip") at $fps fps to lagecho on this machine;"
    echo "$n_back came back and $n_lost were lost. Half of the frames made the round trip in $median ms or less,"
    echo "99 in 100 within $p99 ms; the slowest took $max ms."
    if draw_histogram; then
        echo "Histogram of the round trips: $histogram"
    else
        echo "(no histogram: gnuplot is not installed or no picture came back)"
    fi
else
    echo "lagprobe failed with status $status:" >&2
    grep -v '^\[Quorix\]' "$probe_err" | tail -n 3 >&2 || true
fi
exit "$status"
