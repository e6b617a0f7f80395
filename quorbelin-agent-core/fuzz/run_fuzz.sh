#!/usr/bin/env bash
# A short, seeded fuzzing run as a test: new inputs go to a private folder beside the read-only
# seeds, and a failure prints the fuzzer's report and every input it saved. Usage:
#   run_fuzz.sh FUZZER SEED_FOLDER [RUNS] [MAX_LEN]      (RUNS 10000, MAX_LEN 4096 by default)
set -uo pipefail
fuzzer=$1
seeds=$2
runs=${3:-10000}
max_len=${4:-4096}
work=$(mktemp -d "${TMPDIR:-/tmp}/qb-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$work/artifacts"

# The fuzzer's status is taken on its own, not through a pipeline: a crash must reach the
# report below, never end the script before it.
"$fuzzer" -seed=1 -runs="$runs" -max_len="$max_len" -timeout=30 -rss_limit_mb=2048 \
  -malloc_limit_mb=1024 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" \
  >"$work/log" 2>&1
status=$?
tail -n 40 "$work/log"
if [ "$status" -ne 0 ]; then
  echo "fuzzer failed with status $status"
  for f in "$work"/artifacts/*; do
    [ -e "$f" ] || continue
    echo "failing input: $(basename "$f") ($(wc -c <"$f") bytes), base64:"
    base64 -w 76 "$f" | head -n 40
  done
fi
exit "$status"
