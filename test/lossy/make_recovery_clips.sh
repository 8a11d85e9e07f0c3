#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Makes the clips of the loss recovery test: ten seconds of ffmpeg's synthetic testsrc2 in H.265 at
# 30 fps with an intra picture every two seconds and access unit delimiters (the test cuts the byte
# stream at them), once at 1280x720 at the encoder's own rate and once at 1920x1080 and 20 Mbit/s.
# Usage: make_recovery_clips.sh OUTPUT_720P OUTPUT_1080P
set -e
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not installed" >&2; exit 77; }
params="keyint=60:min-keyint=60:bframes=0:aud=1:repeat-headers=1:log-level=error"
make() { # OUTPUT SIZE [RATE OPTIONS...]
    out="$1"; size="$2"; shift 2
    [ -s "$out" ] && return 0
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=30" -t 10 \
        -c:v libx265 -preset ultrafast -pix_fmt yuv420p "$@" -x265-params "$params" -f hevc "$out.tmp"
    mv "$out.tmp" "$out"
}
make "$1" 1280x720
make "$2" 1920x1080 -b:v 20M
