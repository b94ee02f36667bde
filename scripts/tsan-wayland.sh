#!/usr/bin/env bash
# The GNOME Wayland suite's sharing and command-line tests with the whole application built with
# ThreadSanitizer (build/tsan-desktop), for the PipeWire threads: the streams' callbacks run on
# PipeWire's thread loop while the main thread opens, reads and ends nodes.
#
# Qt, libdbus and QtWayland are not built with ThreadSanitizer, so their own threads (the D-Bus
# connection's, the Wayland event thread) bring reports of their insides into every run; the
# tests therefore run with reports allowed, and this script then fails only on reports that
# involve a PipeWire thread or the Wayland backend's own code. Not run in CI: see README.
#
#   scripts/tsan-wayland.sh [gtest filter]      (default: the sharing and command-line tests)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
filter="${1:-GnomeSharing.*:GnomeCommandLine.*}"
build="$here/build/tsan-desktop"

"$here/scripts/setup.sh" "$build" -DPANECAST_SANITIZE=thread -DPANECAST_BUILD_BENCH=OFF

logs="$(mktemp -d /tmp/panecast-tsan-wayland.XXXXXX)"
chmod 755 "$logs"
# die_after_fork=0: a child the application forks runs threads (Qt's process launcher).
status=0
PANECAST_E2E_KEEP=1 PANECAST_REQUIRE_DISPLAY=1 \
  TSAN_OPTIONS="halt_on_error=0:exitcode=0:die_after_fork=0:second_deadlock_stack=1" \
  "$build/tests/e2e/tests_gnome" --gtest_filter="$filter" >"$logs/suite.log" 2>&1 || true
grep -E '^\[ +(OK|FAILED) +\]' "$logs/suite.log" || true

# The testbeds the tests kept (their logs hold each program's output); a test is told to fail by
# any report in the application's log, and names its testbed then.
mapfile -t dirs < <(grep -o "the testbed and its logs are kept in [^ ]*" "$logs/suite.log" | sed 's|.* in ||' | sort -u)
python3 - "${dirs[@]}" <<'EOF' || status=1
import glob, re, sys
ours, others = [], 0
for d in sys.argv[1:]:
    for path in glob.glob(d + "/*.log"):
        text = open(path, errors="replace").read()
        for report in text.split("WARNING: ThreadSanitizer")[1:]:
            body = report.split("SUMMARY:")[0]
            # Ours: a PipeWire thread takes part, or both accesses are in the backend's code (a
            # race inside uninstrumented QtDBus only passes through our stack on one side).
            sides = body.split("Previous ", 1)
            both_ours = len(sides) == 2 and all("/src/wayland/" in side.split("\n\n")[0] for side in sides)
            if "'panecast-pw'" in body or re.search(r"\bpw_", body) or both_ours:
                ours.append((path, "WARNING: ThreadSanitizer" + body[:4000]))
            else:
                others += 1
print("tsan-wayland: %d reports of the PipeWire threads or the Wayland backend, %d others (uninstrumented libraries)"
      % (len(ours), others))
for path, body in ours[:5]:
    print("---- " + path + "\n" + body)
sys.exit(1 if ours else 0)
EOF
if [ "$status" -eq 0 ]; then rm -rf "${dirs[@]}"; fi
echo "tsan-wayland: the suite's output is in $logs/suite.log"
exit "$status"
