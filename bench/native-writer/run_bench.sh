#!/usr/bin/env bash
# Writing 100,000 and 1,000,000 rows x 10 string cells: through the JNI writer from Java, and by
# the plain C program on libxlsxwriter (the lower bound). Prints wall time and peak RSS of each.
# The workbook streams to disk in both (the C program stays at a few MiB whatever the row count);
# the JNI run adds the Java heap (capped here) and the batches still queued whenever Java hands
# rows over faster than the writer thread writes them, since the queue is unbounded by design.
# Usage: run_bench.sh PLAIN_WRITER JAVA LIB_DIR CLASSES [ROWS...]
set -euo pipefail
plain=$1 java=$2 lib=$3 classes=$4
shift 4
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100000 1000000)
work=$(mktemp -d /tmp/kavo-writer-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
for rows in "${counts[@]}"; do
  "$plain" "$rows" "$work/plain.xlsx"
  "$java" -Xmx256m -Djava.library.path="$lib" -cp "$classes" b.WriterBench "$rows" "$work/jni.xlsx"
  rm -f "$work"/*.xlsx
done
