#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Regenerates the interop clips: 1 s of 320x240 at 25 frames/s, an IDR every 12 pictures,
# two B-frames between references, four slices per picture, near-lossless quantiser so that
# intra pictures span many packets. The parameter sets stay small and get aggregated.
set -euo pipefail
cd "$(dirname "$0")"
src=(-f lavfi -i "testsrc2=size=320x240:rate=25,format=yuv420p" -frames:v 25)
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -c:v libx264 -preset medium -qp 6 \
  -x264-params "keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:slices=4:threads=1" \
  -bitexact -f h264 clip.h264
ffmpeg -hide_banner -loglevel error -y "${src[@]}" -c:v libx265 -preset medium \
  -x265-params "qp=6:ctu=32:keyint=12:min-keyint=12:scenecut=0:bframes=2:b-adapt=0:slices=4:frame-threads=1:log-level=error" \
  -bitexact -f hevc clip.h265
