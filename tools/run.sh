#!/usr/bin/env bash
# Builds the desktop agent and starts it on a demo data folder whose Runtime is the stand-in
# Runtime of the tests (tools/fake-runtime), so instances can be created, started and stopped on
# any machine.
#
# Usage: tools/run.sh
#   QB_RUN_BUILD_DIR   build folder (default: build-run)
#   QB_JOBS            how many compile jobs the build runs at once (default: one per core)
#   QB_DEMO_DATA_DIR   agent data folder (default: $HOME/.quorbelin-demo); must be absolute
#   KA_VO_RUNTIME_DEFAULT_FILES_DIR   base of the instances' files folders (default: <data>/files)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/install-deps.sh

build=${QB_RUN_BUILD_DIR:-build-run}
jobs=${QB_JOBS:-$(nproc)}
case "$jobs" in
  '' | *[!0-9]* | 0) echo "QB_JOBS must be a positive whole number" >&2; exit 2 ;;
esac
data=${QB_DEMO_DATA_DIR:-$HOME/.quorbelin-demo}
case "$data" in
  /*) ;;
  *) echo "QB_DEMO_DATA_DIR must be an absolute path" >&2; exit 2 ;;
esac

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBELIN_BUILD_TESTS=OFF \
      -DQUORBELIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target quorbelin-agent-desktop fake-runtime -j "$jobs"

# The stand-in Runtime becomes the demo folder's installed native launcher (a copy: the agent
# refuses a launcher that is a symbolic link).
launcher="$data/runtime/current/bin/quorbelin-core"
mkdir -p "$(dirname "$launcher")"
if ! cmp -s "$build/bin/fake-runtime" "$launcher"; then
  cp "$build/bin/fake-runtime" "$launcher.new"
  chmod 0755 "$launcher.new"
  mv -f "$launcher.new" "$launcher"
fi

program=("$here/$build/bin/quorbelin-agent-desktop")
export KA_VO_AGENT_DATA_DIR="$data"
# The demo's instances keep their files inside the demo folder rather than in ~/Downloads.
export KA_VO_RUNTIME_DEFAULT_FILES_DIR="${KA_VO_RUNTIME_DEFAULT_FILES_DIR:-$data/files}"
echo "Quorbelin agent, data folder $data"

# Without a display (a server or a container) the agent runs on a virtual one, and without a
# session bus on a private one; on a desktop it simply opens its window.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running on a virtual X server (the window is not visible)"
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "${program[@]}"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "${program[@]}"
fi
exec "${program[@]}"
