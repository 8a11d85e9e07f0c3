#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Makes the lossy-link test clip: two seconds of 1280x720 H.265 at 60 fps from ffmpeg's synthetic
# testsrc2, an intra picture every 30 frames, access unit delimiters so the test can cut the byte
# stream into access units. The tests loop it. Usage: make_clip.sh OUTPUT
set -e
out="$1"
[ -s "$out" ] && exit 0
command -v ffmpeg >/dev/null 2>&1 || { echo "ffmpeg not installed" >&2; exit 77; }
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=60 -t 2 \
    -c:v libx265 -preset ultrafast -pix_fmt yuv420p \
    -x265-params "keyint=30:min-keyint=30:bframes=0:aud=1:repeat-headers=1:log-level=error" \
    -f hevc "$out.tmp"
mv "$out.tmp" "$out"
