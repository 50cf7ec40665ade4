#!/bin/bash
# Kills conversion jobs part way, at many moments, and checks what they leave: nothing in the
# temporary folder, and nothing in the destination but complete documents (an existing document
# that a job was to replace stays as it was until the new one is complete).
#
#   killed_conversion_test.sh CONVERT_JOB
set -u
job=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src des=$work/des tmp=$work/tmp
mkdir -p "$src" "$des" "$tmp"
# Qt's own runtime folder would otherwise go into the temporary folder.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
failures=0 checks=0 failed_checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Noisy photos, and a large picture in a small file; every one is held in a temporary file.
/usr/bin/python3 - "$src" <<'PY' || exit 1
import random, sys
from PIL import Image
random.seed(5)
d = sys.argv[1]
for i in range(4):
    Image.frombytes('RGB', (400, 300), bytes(random.getrandbits(8) for _ in range(400 * 300 * 3))).save(f'{d}/p{i}.jpg', quality=90)
Image.new('RGB', (3000, 2000), (30, 90, 200)).save(f'{d}/big.png')
PY
sources=("$src/p0.jpg" "$src/big.png" "$src/p1.jpg" "$src/p2.jpg" "$src/p3.jpg")

# Runs a job; with a second argument it kills itself at that progress event.
run() {
  local mode=$1 at=${2:-0}
  TMPDIR=$tmp KILL_AT_PROGRESS=$at "$job" "$mode" "$des" "${sources[@]}" >"$work/out" 2>&1
}

# What any job must leave, however it ended.
check_left() {
  local what=$1 reference=${2:-} before=$failures
  checks=$((checks + 1))
  if [ -n "$(ls -A "$tmp")" ]; then fail "$what: left in the temporary folder: $(ls -A "$tmp" | tr '\n' ' ')"; rm -rf "$tmp"/* "$tmp"/.[!.]*; fi
  local f
  for f in "$des"/* "$des"/.[!.]*; do
    [ -e "$f" ] || continue
    case $f in
      *.pdf) qpdf --check "$f" >/dev/null 2>&1 || fail "$what: incomplete document $(basename "$f")" ;;
      *) fail "$what: left in the destination: $(basename "$f")"; rm -rf "$f" ;;
    esac
  done
  if [ -n "$reference" ] && ! cmp -s "$des/photos.pdf" "$reference"; then
    pages=$(qpdf --show-npages "$des/photos.pdf" 2>/dev/null)
    [ "$pages" = 5 ] || fail "$what: the document was replaced by one of ${pages:-no} pages"
  fi
  [ "$failures" -eq "$before" ] || failed_checks=$((failed_checks + 1))
}

# A complete document first; its progress events tell where a job can be killed.
run one || { cat "$work/out"; exit 1; }
events=$(sed -n 's/.*progress=\([0-9]*\).*/\1/p' "$work/out")
[ "${events:-0}" -gt 10 ] || { echo "no progress events: $(cat "$work/out")"; exit 1; }
check_left "complete job"
cp "$des/photos.pdf" "$work/reference.pdf"

# Killed at points spread over the whole job, replacing the document, then writing separate files.
for mode in one separate; do
  for i in 1 2 3 5 8 12 17 23 30 40 50 60 70 80 90 95 99; do
    at=$((events * i / 100 + 1))
    run "$mode" "$at"
    if [ "$mode" = one ]; then check_left "$mode killed at event $at of $events" "$work/reference.pdf"
    else check_left "$mode killed at event $at of $events"; fi
  done
done

# Killed from outside at moments that progress events do not mark (writing the document out).
for delay in 0.05 0.1 0.2 0.3 0.5 0.7 1 1.5 2 3; do
  TMPDIR=$tmp "$job" one "$des" "${sources[@]}" >/dev/null 2>&1 &
  pid=$!
  sleep "$delay"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  check_left "killed after ${delay}s" "$work/reference.pdf"
done

echo "$((checks - failed_checks)) passed, $failed_checks failed"
[ "$failures" -eq 0 ]
