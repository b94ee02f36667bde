#!/usr/bin/env bash
# Runs the capture benchmark: builds bench_capture_bench (release build in build/bench unless
# BUILD says otherwise) and runs it on $DISPLAY, or on a virtual desktop of its own when DISPLAY
# is not set. Extra arguments go to the benchmark (--seconds S, --fps N).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/bench}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANECAST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target bench_capture_bench >/dev/null

args=("$@")
if [ -z "${DISPLAY:-}" ]; then
  desk="$(mktemp -d /tmp/panecast-bench.XXXXXX)"
  cleanup() { "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true; rm -rf "$desk"; }
  trap cleanup EXIT
  "$here/scripts/testbed.sh" start "$desk"
  # shellcheck disable=SC1091
  source "$desk/env"
  xpid="$(awk '$1 == "xvfb" { print $2 }' "$desk/pids")"
  [ -n "$xpid" ] && args+=(--xserver-pid "$xpid")
fi
"$build/bench/bench_capture_bench" "${args[@]}"
