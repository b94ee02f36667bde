#!/usr/bin/env bash
# The frame path on GNOME Wayland beside the one on X11, in one run: Panecast shares a monitor
# of the headless GNOME testbed (Meta-1, covered by a Qt window that moves a bar at every frame
# the compositor asks for) into its output window on the other monitor, through the ScreenCast
# portal and PipeWire; then bench/frame_path.sh measures the X11 path (an animated monitor of
# Xvfb into the output window). Rounds alternate the two; the first 3 s of every run are left out
# and the figures are medians over the rounds.
#
# On GNOME, CPU counts Panecast, gnome-shell (it renders the screencast and composites the
# output window) and PipeWire together, less what gnome-shell and PipeWire spend on the animated
# window alone (measured first, with no screencast). Frames are those Panecast actually drew (its
# trace), counted between two of its trace lines with the CPU read right after each, over the
# time measured. All CPU is utime + stime from /proc.
#
#   bench/frame_path_wayland.sh [--seconds S] [--rounds N] [--fps F]
#
# Builds a release tree in build/release (BUILD overrides); needs the GNOME testbed's packages
# (scripts/setup.sh) and root (the testbed makes a user of its own).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/release}"
# shellcheck source=bench/frame_path_common.sh
source "$here/bench/frame_path_common.sh"

while (($#)); do
  frame_path_option "$@" || { echo "usage: $0 [--seconds S] [--rounds N] [--fps F]" >&2; exit 64; }
  shift 2
done

frame_path_build panecast panecast-qt-testwindow bench_frame_source
app="$build/src/app/panecast"
input="$here/tests/tools/panecast-gnome-input"

desk="$(mktemp -d /tmp/panecast-frame-path-wayland.XXXXXX)"
chmod 755 "$desk"
window_pid=""
cleanup() {
  if [ -n "$window_pid" ]; then kill "$window_pid" 2>/dev/null || true; wait "$window_pid" 2>/dev/null || true; fi
  "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true
  rm -rf "$desk"
}
trap cleanup EXIT
"$here/scripts/testbed.sh" start "$desk" gnome >/dev/null
run_as="$desk/run-as"
user="$(awk -F= '/PANECAST_TESTBED_USER=/ { print $2 }' "$desk/env")"
shell_pid="$(awk '$1 == "gnome-shell" { print $2 }' "$desk/pids")"
pipewire_pid="$(awk '$1 == "pipewire" { print $2 }' "$desk/pids")"
[ -n "$shell_pid" ] && [ -n "$pipewire_pid" ] || { echo "frame_path_wayland: no gnome-shell or pipewire in $desk/pids" >&2; exit 1; }

desktop_cpu() { awk -v a="$(cpu "$shell_pid")" -v b="$(cpu "$pipewire_pid")" 'BEGIN { printf "%.4f", a + b }'; }

"$run_as" "$build/tests/tools/panecast-qt-testwindow" --title "animated test window" --color 3060c0 \
  --fullscreen-on Meta-1 --animate >"$desk/window.log" 2>&1 &
window_pid=$!
wait_for 30 grep -q shown "$desk/window.log" || { echo "frame_path_wayland: the test window did not show" >&2; exit 1; }
sleep 2
d0="$(desktop_cpu)"; t0="$(now)"; sleep "$seconds"; d1="$(desktop_cpu)"; t1="$(now)"
animation="$(awk -v a="$d0" -v b="$d1" -v s="$(sub "$t0" "$t1")" 'BEGIN { printf "%.4f", (b - a) / s }')"

"$run_as" sh -c "mkdir -p \"\$HOME/.config/panecast\" && printf '[General]\npanecast.targetFPS=$fps\npanecast.followMode=mouse\n' >\"\$HOME/.config/panecast/panecast.conf\""

meta1="display 3698476250"
declare -a w_cpu w_app w_fps x_cpu x_app
for ((round = 1; round <= rounds; round++)); do
  # The output window opens on the pointer's monitor, Meta-0; the pointer then picks Meta-1.
  "$run_as" "$input" move 960 300
  log="$desk/app-$round.log"
  "$run_as" PANECAST_TRACE=1 "$app" </dev/null >"$log" 2>&1 &
  wait_for 60 grep -q '\[panecast\] trace state=' "$log" || { echo "frame_path_wayland: panecast did not start" >&2; exit 1; }
  apid="$(pgrep -u "$user" -x panecast | head -n1)"
  "$run_as" "$app" --action startStop >/dev/null 2>&1
  # The portal asks once; its restore token answers in later rounds.
  if ((round == 1)); then "$run_as" "$input" --timeout 40 chooser --row 0 --row 1; fi
  "$run_as" "$input" move 2880 540
  active_drawn() { grep '\[panecast\] trace state=' "$log" | tail -n1 | grep -q "active=$meta1 .* drawn=[1-9]"; }
  wait_for 60 active_drawn || { echo "frame_path_wayland: panecast did not show Meta-1:" >&2; tail -n 5 "$log" >&2; exit 1; }
  sleep 3
  # Read right after a trace line at both ends: the frames it counts are up to a second old.
  next_trace_line "$log"
  c0="$(cpu "$apid")"; s0="$(desktop_cpu)"; t0="$(now)"; f0="$(trace_field "$log" drawn)"
  sleep "$seconds"
  next_trace_line "$log"
  c1="$(cpu "$apid")"; s1="$(desktop_cpu)"; t1="$(now)"; f1="$(trace_field "$log" drawn)"
  elapsed="$(sub "$t0" "$t1")"
  kill "$apid" 2>/dev/null || true
  wait_for 30 sh -c "! kill -0 $apid 2>/dev/null" || true
  frames=$((f1 - f0))
  c="$(sub "$c0" "$c1")"; s="$(sub "$s0" "$s1")"
  w_cpu+=("$(awk -v c="$c" -v s="$s" -v b="$animation" -v t="$elapsed" -v n="$frames" \
    'BEGIN { printf "%.3f", (n > 0 ? (c + s - b * t) * 1000 / n : 0) }')")
  w_app+=("$(awk -v c="$c" -v n="$frames" 'BEGIN { printf "%.3f", (n > 0 ? c * 1000 / n : 0) }')")
  w_fps+=("$(awk -v n="$frames" -v t="$elapsed" 'BEGIN { printf "%.1f", n / t }')")

  x11="$("$here/bench/frame_path.sh" --rounds 1 --seconds "$seconds" --fps "$fps")"
  x_cpu+=("$(echo "$x11" | awk '/ms per drawn frame/ { print $4 }')")
  x_app+=("$(echo "$x11" | grep -o '(client [0-9.]*)' | head -n1 | tr -d '()' | cut -d' ' -f2)")
  x_fps="$(echo "$x11" | awk '/ms per drawn frame/ { print $9 }')"
  echo "round $round: wayland ${w_cpu[-1]} ms/frame (panecast ${w_app[-1]}) at ${w_fps[-1]} fps drawn;" \
    "x11 ${x_cpu[-1]} ms/frame (panecast ${x_app[-1]}) at $x_fps fps drawn"
done

wc="$(echo "${w_cpu[*]}" | median)"; wa="$(echo "${w_app[*]}" | median)"; wf="$(echo "${w_fps[*]}" | median)"
xc="$(echo "${x_cpu[*]}" | median)"; xa="$(echo "${x_app[*]}" | median)"
echo "GNOME Wayland: Meta-1 (1920x1080, animated) at $fps fps into the output window on Meta-0, ${seconds}s per run, medians of $rounds rounds"
echo "  (the animated window alone costs gnome-shell and PipeWire $(awk -v b="$animation" 'BEGIN { printf "%.0f", b * 1000 }') ms per second, left out)"
printf '  panecast on Wayland: %s ms CPU per drawn frame (panecast + gnome-shell + PipeWire), of which panecast %s; %s frames drawn per second\n' "$wc" "$wa" "$wf"
printf '  panecast on X11 (bench/frame_path.sh, server view): %s ms CPU per drawn frame (panecast + X server), of which panecast %s\n' "$xc" "$xa"
awk -v w="$wc" -v x="$xc" -v wa="$wa" -v xa="$xa" \
  'BEGIN { printf "  ratios wayland / x11: whole path %.2f; panecast alone %.2f\n", w / x, wa / xa }'
