#!/usr/bin/env bash
# Writing 100,000, 300,000 and 1,000,000 rows x 10 string cells: through the JNI writer from Java
# (64 MiB Java heap), and by the plain C program on libxlsxwriter (the lower bound). Prints wall
# time and peak RSS of each, then how much the JNI run's peak grew from the smallest to the
# largest count. The workbook streams to disk in both; the JNI run adds the Java heap and the
# batches waiting in the writer's queue, which is bounded, so its peak should not follow the rows.
# Usage: run_bench.sh PLAIN_WRITER JAVA LIB_DIR CLASSES [ROWS...]
set -euo pipefail
plain=$1 java=$2 lib=$3 classes=$4
shift 4
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 300000 1000000)
work=$(mktemp -d /tmp/kavo-writer-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
first_peak= last_peak=
for rows in "${counts[@]}"; do
  "$plain" "$rows" "$work/plain.xlsx"
  line=$("$java" -Xmx64m -Djava.library.path="$lib" -cp "$classes" b.WriterBench "$rows" "$work/jni.xlsx")
  echo "$line"
  peak=$(sed -n 's/.*peak_rss=\([0-9]*\)MiB.*/\1/p' <<<"$line")
  [ -n "$first_peak" ] || first_peak=$peak
  last_peak=$peak
  rm -f "$work"/*.xlsx
done
echo "jni-writer peak_rss growth ${counts[0]} -> ${counts[-1]} rows: $((last_peak - first_peak)) MiB"
