#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Makes the bundled VP9 and AV1 clips (2 s of a synthetic 320x180 test pattern at 30 fps, a key
# frame every second) in IVF. Needs ffmpeg with libvpx and libaom.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
src="-f lavfi -i testsrc2=size=320x180:rate=30 -t 2 -g 30 -pix_fmt yuv420p"

ffmpeg -hide_banner -loglevel error -y $src -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k \
    -f ivf "$here/clip.vp9.ivf"
ffmpeg -hide_banner -loglevel error -y $src -c:v libaom-av1 -cpu-used 8 -usage realtime -b:v 200k \
    -f ivf "$here/clip.av1.ivf"
