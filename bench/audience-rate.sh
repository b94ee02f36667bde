#!/usr/bin/env bash
# The frame rate a call's audience receives (bench/audience_rate.cpp): builds a release tree in
# build/release (BUILD overrides; the end-to-end support it uses comes with the tests) and runs
# the benchmark, which starts virtual desktops of its own. Arguments go to the benchmark
# (--rates "30 60", --seconds S, --rounds N).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/release}"
jobs="${PANECAST_JOBS:-2}"
command -v chromium >/dev/null || { echo "audience-rate: no chromium (scripts/setup.sh installs it)" >&2; exit 1; }

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target bench_audience_rate >/dev/null
exec "$build/bench/bench_audience_rate" "$@"
