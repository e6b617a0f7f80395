#!/usr/bin/env bash
# Short fuzzing run of the picture decoders: seeds a private corpus with small pictures of each
# format and variant, then runs the fuzzer for a fixed number of inputs. Usage:
#   run_fuzz.sh FUZZER [RUNS]      (RUNS defaults to 4000; use more by hand)
set -euo pipefail
fuzzer=$1
runs=${2:-4000}
work=$(mktemp -d /tmp/kavo-fuzz-image-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"
seed() { convert "$@" 2>/dev/null || true; }
c=$work/corpus
seed -size 8x6 plasma: "$c/a.png"
seed -size 8x6 xc:red -define png:color-type=3 "$c/palette.png"
seed -size 8x6 xc:gray -type Grayscale -depth 16 "$c/grey16.png"
seed -size 8x6 plasma: -interlace PNG "$c/interlaced.png"
seed -size 8x6 plasma: "$c/a.jpg"
seed -size 8x6 plasma: -interlace JPEG "$c/progressive.jpg"
seed -size 8x6 plasma: -colorspace CMYK "$c/cmyk.jpg"
seed -size 8x6 plasma: "$c/a.gif"
seed -size 8x6 plasma: -interlace GIF "$c/interlaced.gif"
seed -size 8x6 plasma: BMP3:"$c/a.bmp"
seed -size 8x6 plasma: -type Palette BMP3:"$c/palette.bmp"
seed -size 8x6 plasma: -alpha set BMP:"$c/v5.bmp"
seed -size 8x6 plasma: -compress lzw "$c/a.tiff"
seed -size 8x6 plasma: -compress zip -endian MSB "$c/b.tiff"
seed -size 8x6 plasma: -compress jpeg "$c/c.tiff"
# The fuzzing build decodes at most 16 MiB of pixels, so these limits leave ample room.
# Under "set -e" with pipefail a failing fuzzer in a pipeline would end the script right there,
# before the crash report below, so its status is taken on its own.
set +e
"$fuzzer" -runs="$runs" -max_len=8192 -malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=30 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
status=$?
set -e
tail -n 60 "$work/log"
if [ "$status" -ne 0 ]; then
  echo "fuzzer failed with status $status"
  for f in "$work"/artifacts/*; do [ -e "$f" ] && { echo "crash input: $f"; od -A x -t x1z "$f" | head -n 20; }; done
fi
exit "$status"
