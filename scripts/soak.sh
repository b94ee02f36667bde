#!/usr/bin/env bash
# A soak of the real application: a seeded random driver works it on a virtual desktop of its own
# (pointer across monitors, windows opening, closing, covering and resizing, starts and stops,
# follow-mode changes and ticks in the panel and the picker) and checks after every step that the
# output shows the placeholder or the active source and that no frame of a source no longer
# shared reached the screen.
#
#   scripts/soak.sh [--minutes M] [--seed S]
#       builds build/soak-asan (AddressSanitizer) and build/soak (no sanitizers), then runs both
#       side by side for M minutes (3 by default; 30 for a long soak): the first checks that no
#       sanitizer report is written, the second reports the resident memory at start and end.
#   scripts/soak.sh --driver PATH [--minutes M] [--seed S]
#       runs one given driver (how ctest runs it, with the build's own application).
#
# Exits non-zero when a check fails; the failing run's desktop and logs are kept and named.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

minutes=3
seed="${PANECAST_SOAK_SEED:-$(date +%s)}"
driver=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --driver) driver="$2"; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 64 ;;
  esac
done

# Qt and fontconfig keep caches for the life of the process: leak reports say nothing here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

if [ -n "$driver" ]; then
  # The driver sits in BUILD/tests/e2e: name the run after its build.
  build="$(cd "$(dirname "$driver")/../.." && pwd)"
  exec "$driver" --minutes "$minutes" --seed "$seed" --label "$(basename "$build")"
fi

"$here/scripts/setup.sh" "$here/build/soak-asan" -DPANECAST_SANITIZE=address,undefined -DPANECAST_BUILD_BENCH=OFF
"$here/scripts/setup.sh" "$here/build/soak" -DPANECAST_BUILD_BENCH=OFF

logs="$(mktemp -d /tmp/panecast-soak.XXXXXX)"
echo "soak: seed $seed, $minutes minutes; step logs in $logs" >&2
"$here/build/soak-asan/tests/e2e/panecast-e2e-soak" --minutes "$minutes" --seed "$seed" --label asan \
  >"$logs/asan.log" 2>&1 &
asan=$!
"$here/build/soak/tests/e2e/panecast-e2e-soak" --minutes "$minutes" --seed "$seed" --label plain \
  >"$logs/plain.log" 2>&1 &
plain=$!
status=0
wait "$asan" || status=1
wait "$plain" || status=1
for run in asan plain; do
  grep -E '^soak: .*(passed|FAILED|kept in)' "$logs/$run.log" || tail -n 5 "$logs/$run.log"
done
if [ "$status" -ne 0 ]; then echo "soak: FAILED (logs in $logs)" >&2; fi
exit "$status"
