#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test through CTest.
# Usage: tools/test.sh            (build folder: build/)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/install-deps.sh

build=${QB_BUILD_DIR:-build}
jobs=$(nproc)
# The test build also makes the automation-enabled variant of the desktop program that the
# end-to-end tests drive; the normal program never carries automation.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBELIN_DESKTOP_AUTOMATION=ON
cmake --build "$build" -j "$jobs"
# Tests that own real processes and ports run in parallel with each other; each test picks
# its own ports, so they never collide.
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=$?

# The product's platform compiler is clang: the agent's core library and the desktop program are
# compiled with clang-14 as well (the fuzz targets of the main build only compile the parts they
# fuzz). Nothing of this build is run.
cmake -S . -B "$build/clang" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DQUORBELIN_BUILD_BENCH=OFF || status=$?
cmake --build "$build/clang" --target quorbelin-agent-core quorbelin-agent-desktop -j "$jobs" || status=$?

# The desktop program and the core once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (WebKit and the other system libraries as shipped), in a folder of their own: only what the
# end-to-end tests need is built, and those tests, the soak among them, run under it. The
# allocation/deallocation pairing check is off because Asio trips it falsely; leaks are not
# checked because GTK and WebKit keep one-time allocations until the process ends. The folder
# is built without optimisation: it compiles several times faster, and reports read plainly.
sanitized=${QB_SANITIZE_BUILD_DIR:-$build/asan}
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B "$sanitized" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORBELIN_DESKTOP_AUTOMATION=ON \
  -DQB_SANITIZE=ON -DQUORBELIN_BUILD_BENCH=OFF
cmake --build "$sanitized" --target desktop-e2e-tests -j "$jobs"
# Two tests stand in for a tray with a bus peer that only owns the StatusNotifier watcher's name.
# On the error that peer answers, the system's indicator library (not built with the sanitizers)
# dies with a segmentation fault inside its own reply handler in the sanitized process only;
# both run in the main stage above.
(cd "$sanitized" && ctest --output-on-failure -j "$jobs" --timeout 1500 -L e2e \
  -E 'WithTrayClosingTheWindowOnlyHidesIt|SecondLaunchExitsAndFrontsTheFirstWindow') || status=$?
exit "$status"
