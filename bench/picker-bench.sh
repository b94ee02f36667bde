#!/usr/bin/env bash
# Runs the source picker benchmark: builds bench_picker_bench and the test-window program (release
# build in build/bench-picker unless BUILD says otherwise) and runs it on $DISPLAY, or on a virtual
# desktop of its own when DISPLAY is not set. Extra arguments go to the benchmark (--rounds N,
# --fps N, --baseline-seconds S).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/bench-picker}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${PANECAST_JOBS:-2}" --target bench_picker_bench panecast-testwindow >/dev/null

if [ -z "${DISPLAY:-}" ]; then
  desk="$(mktemp -d /tmp/panecast-bench.XXXXXX)"
  cleanup() { "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true; rm -rf "$desk"; }
  trap cleanup EXIT
  "$here/scripts/testbed.sh" start "$desk"
  # shellcheck disable=SC1091
  source "$desk/env"
fi
PANECAST_TOOLS_DIR="$build/tests/tools" "$build/bench/bench_picker_bench" "$@"
