#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest, then compiles
# the agent with clang-14 and runs the unit and end-to-end tests once more under the sanitizers
# (the core's tests of the code that crosses threads also under ThreadSanitizer).
# At its end it prints how long each stage took and which tests were skipped, and why.
# Usage: tools/test.sh            (build folder: build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/install-deps.sh

build=${QB_BUILD_DIR:-build}
jobs=$(nproc)
# Compiles go through ccache, so a second run (or another clone on the same machine) compiles
# only what changed; paths are taken relative to the tree and the build folder's own path is left
# out of the key, so clones in other folders share it.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
status=0
skipped=$(mktemp)
timings=$(mktemp)
trap 'rm -f "$skipped" "$timings"' EXIT

# Appends to the skip list the tests that a CTest run skipped (from its JUnit report $2), one
# line each: the stage ($1), the test and the reason it gave. GoogleTest prints
# "<file>:<line>: Skipped", the message, then "[  SKIPPED ] <test>"; other tests give CTest's own
# reason (a skip return code) and their last line of output.
note_skipped() {
  [ -f "$2" ] || return 0
  /usr/bin/python3 - "$1" "$2" >>"$skipped" <<'PY'
import re, sys
import xml.etree.ElementTree as ET
stage, report = sys.argv[1], sys.argv[2]
for case in ET.parse(report).getroot().iter("testcase"):
    skip = case.find("skipped")
    if skip is None:
        continue
    out = case.findtext("system-out") or ""
    m = re.search(r":\d+: Skipped\n(.*?)\n?\[  SKIPPED \]", out, flags=re.S)
    if m and m.group(1).strip():
        reason = m.group(1)
    else:
        lines = [l for l in out.splitlines() if l.strip()]
        reason = skip.get("message", "") + (": " + lines[-1] if lines else "")
    print(f"  [{stage}] {case.get('name')}: {' '.join(reason.split())}")
PY
}

# Runs a stage's command, noting its time; a failure marks the whole run failed.
stage_start=0
begin() { stage_start=$SECONDS; echo "=== $1"; }
finish() { echo "$1: $((SECONDS - stage_start)) s" >>"$timings"; }

begin "main build and tests"
# The test build also makes the automation-enabled variant of the desktop program that the
# end-to-end tests drive; the normal program never carries automation.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBELIN_DESKTOP_AUTOMATION=ON "${launcher[@]}"
cmake --build "$build" -j "$jobs"
# Tests that own real processes and ports run in parallel with each other; each test picks
# its own ports, so they never collide.
rm -f "$build/Testing/junit.xml"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit Testing/junit.xml) ||
  status=$?
note_skipped main "$build/Testing/junit.xml"
finish "main build and tests"

# The product's platform compiler is clang: the agent's core library and the desktop program are
# compiled with clang-14 as well (the fuzz targets of the main build only compile the parts they
# fuzz). Nothing of this build is run.
begin "clang-14 compile"
cmake -S . -B "$build/clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORBELIN_BUILD_BENCH=OFF "${launcher[@]}" || status=$?
cmake --build "$build/clang" --target quorbelin-agent-core quorbelin-agent-desktop -j "$jobs" || status=$?
finish "clang-14 compile"

# Every unit test (the core's, the JNI library's, the desktop program's) and the desktop
# program's end-to-end tests, the soak among them, once more with AddressSanitizer and
# UndefinedBehaviorSanitizer over our code (WebKit and the other system libraries as shipped), in
# a folder of their own. The allocation/deallocation pairing check is off because Asio trips it
# falsely; leaks are not checked because GTK and WebKit keep one-time allocations until the
# process ends. The folder is built without optimisation: it compiles several times faster, and
# reports read plainly.
begin "sanitizer build and tests"
sanitized=${QB_SANITIZE_BUILD_DIR:-$build/asan}
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if cmake -S . -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORBELIN_DESKTOP_AUTOMATION=ON \
     -DQB_SANITIZE=ON -DQUORBELIN_BUILD_BENCH=OFF "${launcher[@]}" &&
   cmake --build "$sanitized" --target unit-tests desktop-e2e-tests -j "$jobs"; then
  # Left to the main stage above: two tests that stand in for a tray with a bus peer that only
  # owns the StatusNotifier watcher's name (on the error that peer answers, the system's
  # indicator library, not built with the sanitizers, dies with a segmentation fault inside its
  # own reply handler in the sanitized process only), and the reader's memory-bound test, whose
  # peaks the sanitizer's shadow memory and redzones would decide instead of the reader.
  rm -f "$sanitized/Testing/junit.xml"
  (cd "$sanitized" && ctest --output-on-failure -j "$jobs" --timeout 1500 --output-junit Testing/junit.xml \
    -L 'unit|e2e' -E 'WithTrayClosingTheWindowOnlyHidesIt|SecondLaunchExitsAndFrontsTheFirstWindow|Bounds\.ExpandingWorkbooksAreRefusedWithinTheirMemoryBound') ||
    status=$?
  note_skipped sanitizers "$sanitized/Testing/junit.xml"
else
  status=1
fi
finish "sanitizer build and tests"
unset ASAN_OPTIONS UBSAN_OPTIONS

# The core's tests of the code that crosses threads most (the async layer, supervision, updates)
# once more under ThreadSanitizer, which cannot share a build with the sanitizers above. Any data
# race or lock-order inversion it reports ends the test program.
begin "thread sanitizer build and tests"
threaded=${QB_TSAN_BUILD_DIR:-$build/tsan}
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
if cmake -S . -B "$threaded" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE_THREAD=ON \
     -DQUORBELIN_BUILD_BENCH=OFF "${launcher[@]}" &&
   cmake --build "$threaded" --target thread-tests -j "$jobs"; then
  rm -f "$threaded/Testing/junit.xml"
  (cd "$threaded" && ctest --output-on-failure -j "$jobs" --timeout 900 --output-junit Testing/junit.xml \
    -L unit-threads) || status=$?
  note_skipped "thread sanitizer" "$threaded/Testing/junit.xml"
else
  status=1
fi
finish "thread sanitizer build and tests"
unset TSAN_OPTIONS

echo "=== time per stage"
cat "$timings"
if [ -s "$skipped" ]; then
  echo "=== skipped tests ($(wc -l <"$skipped"))"
  cat "$skipped"
else
  echo "=== no test was skipped"
fi
exit "$status"
