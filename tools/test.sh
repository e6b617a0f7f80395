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
cd "$build"
# Tests that own real processes and ports run in parallel with each other; each test picks
# its own ports, so they never collide.
ctest --output-on-failure -j "$jobs" --timeout 900
