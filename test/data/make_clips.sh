#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Regenerates the H.264 and H.265 test clips from ffmpeg's synthetic testsrc2 source.
# Two seconds of 320x240 at 30 fps, an intra picture every 15 frames, access unit delimiters
# so the tests can split the byte stream into access units without parsing slices.
set -e
cd "$(dirname "$0")"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 2 \
    -c:v libx265 -preset ultrafast -pix_fmt yuv420p \
    -x265-params "keyint=15:min-keyint=15:bframes=0:aud=1:repeat-headers=1:log-level=error" \
    -f hevc testsrc2_320x240.h265

ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 2 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
    -x264-params "keyint=15:min-keyint=15:bframes=0:aud=1:repeat-headers=1" \
    -f h264 testsrc2_320x240.h264
