#!/usr/bin/env bash
# Writes the seed corpus of the load_avi fuzz target into tests/fuzz/corpus/load_avi/: tiny AVI files
# (16 x 12, two or three frames) made by the ffmpeg tool from its test pattern, one per codec family
# the reader meets: raw RGB, MJPEG, MPEG-4 part 2 with a key frame and a predicted one, and PNG with
# alpha. Re-running the script rewrites the same files.
#   tests/fuzz/make_avi_seeds.sh
set -euo pipefail
out="$(dirname "$0")/corpus/load_avi"
mkdir -p "$out"
make() {
  local name=$1 frames=$2
  shift 2
  ffmpeg -v error -y -f lavfi -i testsrc=size=16x12:rate=10 -frames:v "$frames" -fflags +bitexact \
    -flags +bitexact "$@" "$out/$name"
}
make raw.avi 2 -c:v rawvideo -pix_fmt bgr24
make mjpeg.avi 2 -c:v mjpeg -pix_fmt yuvj420p -q:v 8
make mpeg4.avi 3 -c:v mpeg4 -pix_fmt yuv420p -q:v 10 -g 2
make png-alpha.avi 2 -vf "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*16'" -c:v png
