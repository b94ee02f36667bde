#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the tree with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the logic with ThreadSanitizer, starts a virtual X desktop
# and runs the suites, then the GNOME Wayland suite (each test on a headless GNOME session of its
# own). Exits non-zero when anything fails.
# Usage: scripts/test.sh            (everything)
#        PANECAST_TEST_FILTER=regex scripts/test.sh   (only matching tests)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

filter=()
if [ -n "${PANECAST_TEST_FILTER:-}" ]; then filter=(-R "$PANECAST_TEST_FILTER"); fi
jobs="${PANECAST_JOBS:-$(nproc)}"

"$here/scripts/setup.sh" "$here/build/test-asan" -DPANECAST_SANITIZE=address,undefined
"$here/scripts/setup.sh" "$here/build/test-tsan" -DPANECAST_WITH_DESKTOP=OFF -DPANECAST_SANITIZE=thread -DPANECAST_BUILD_BENCH=OFF

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
echo "== logic, AddressSanitizer"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  ctest --test-dir build/test-asan -L logic --output-on-failure -j "$jobs" "${filter[@]}" || status=1
echo "== logic, ThreadSanitizer"
ctest --test-dir build/test-tsan -L logic --output-on-failure -j "$jobs" "${filter[@]}" || status=1

echo "== desktop, on a virtual X desktop"
desk="$(mktemp -d /tmp/panecast-testbed.XXXXXX)"
cleanup() { "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true; rm -rf "$desk"; }
trap cleanup EXIT
"$here/scripts/testbed.sh" start "$desk"
# shellcheck disable=SC1091
source "$desk/env"
export PANECAST_REQUIRE_DISPLAY=1
# Qt, fontconfig and Mesa keep caches for the life of the process; leak reports there say nothing
# about our code, so leaks are checked in the logic suites above.
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
  ctest --test-dir build/test-asan -L desktop --output-on-failure -j 2 "${filter[@]}" || status=1

cleanup
echo "== desktop, on headless GNOME Wayland sessions"
if [ -z "$(ctest --test-dir build/test-asan -N -L wayland | grep -E '^ *Test +#')" ]; then
  echo "the GNOME Wayland suite is not built here (it needs libpipewire-0.3-dev): skipped"
else
  # Its programs run as a user each test's session makes for itself, who must be able to reach
  # the tree (a clone under a private home would be out of its reach).
  d="$here"
  while [ "$d" != / ]; do
    if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$d" 2>/dev/null; then
      chmod o+x "$d"
      echo "test.sh: let other users pass through $d (the GNOME suite runs the build as a test user)"
    fi
    d="$(dirname "$d")"
  done
  # Each test starts a GNOME session of its own; a session that does not come up fails the test.
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    ctest --test-dir build/test-asan -L wayland --output-on-failure -j 2 "${filter[@]}" || status=1
fi

if [ "$status" -ne 0 ]; then echo "some tests FAILED" >&2; fi
exit "$status"
