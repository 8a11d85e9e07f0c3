#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Makes the bundled H.265 clip (5 s of a synthetic 640x360 test pattern at 30 fps, one slice per
# picture, a key picture every second with its parameter sets) and its chunk-size file.
# Needs ffmpeg with libx265 and python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/clip.hevc"

ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i testsrc2=size=640x360:rate=30 -t 5 \
    -c:v libx265 -preset fast -tune zerolatency -b:v 400k \
    -x265-params "keyint=30:min-keyint=30:bframes=0:scenecut=0:repeat-headers=1:info=0:aud=0:slices=1:log-level=error" \
    -f hevc "$out"

python3 "$here/split_access_units.py" "$out" "$here/clip.mhevc"
