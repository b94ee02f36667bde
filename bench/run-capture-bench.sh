#!/usr/bin/env bash
# Runs the capture benchmark: builds bench_capture_bench (release build in build/bench unless
# BUILD says otherwise; PANECAST_JOBS caps the build jobs, 2 by default) and runs it on a virtual
# desktop of its own (scripts/testbed.sh: two 1920 x 1080 monitors and openbox), or on $DISPLAY
# when USE_DISPLAY=1. Then, unless NO_4K=1, the 4K and memory sections on a plain 3840 x 2160 Xvfb
# of its own.
# Extra arguments go to the benchmark (--seconds S, --warmup W, --repeats R, --fps N,
# --sections LIST).
#
# The figures to read are the ratios: each section runs its scenarios side by side and prints
# medians over the repeats.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/bench}"
jobs="${PANECAST_JOBS:-2}"
(( jobs > 3 )) && jobs=3

launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANECAST_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target bench_capture_bench >/dev/null
bench="$build/bench/bench_capture_bench"

cleanups=()
cleanup() { for c in "${cleanups[@]}"; do eval "$c" || true; done; }
trap cleanup EXIT

if [ "${USE_DISPLAY:-0}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
  "$bench" "$@"
else
  desk="$(mktemp -d /tmp/panecast-bench.XXXXXX)"
  cleanups+=("'$here/scripts/testbed.sh' stop '$desk' >/dev/null 2>&1; rm -rf '$desk'")
  "$here/scripts/testbed.sh" start "$desk" >/dev/null
  (
    # shellcheck disable=SC1091
    source "$desk/env"
    xpid="$(awk '$1 == "xvfb" { print $2 }' "$desk/pids")"
    "$bench" ${xpid:+--xserver-pid "$xpid"} "$@"
  )
fi

if [ "${NO_4K:-0}" != 1 ]; then
  exec 3< <(Xvfb -displayfd 1 -screen 0 3840x2160x24 -nolisten tcp 2>/dev/null)
  xpid=$!
  cleanups+=("kill $xpid 2>/dev/null")
  read -r number <&3
  DISPLAY=":$number" "$bench" --xserver-pid "$xpid" "$@" --sections 4k,memory
fi
