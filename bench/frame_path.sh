#!/usr/bin/env bash
# The frame-path benchmark side by side with ffplay: bench_frame_path shows a 1920x1080 source at
# 30 and 60 fps in the real output window; ffplay -f x11grab shows a 1920x1080 rectangle of the
# screen at the same rates in a window of the same size; ffmpeg -f x11grab -f null (capture
# alone) is run too, since ffplay's figures include grabbing the screen, which ours leave out.
# CPU counts the client and the X server together (utime + stime from /proc), per frame.
#
#   bench/frame_path.sh [--seconds S] [--fps "30 60"] [--backends "raster opengl"] [--content WxH]
#
# Builds a release tree in build/bench (BUILD overrides) and runs on a virtual desktop of its own
# (scripts/testbed.sh), so that the X server's CPU is ours alone to measure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/bench}"

seconds=10
rates="30 60"
backends="raster"
content=""
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --fps) rates="$2"; shift 2 ;;
    --backends) backends="$2"; shift 2 ;;
    --content) content="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--fps \"30 60\"] [--backends \"raster opengl\"] [--content WxH]" >&2; exit 64 ;;
  esac
done
for tool in ffplay ffmpeg awk; do
  command -v "$tool" >/dev/null || { echo "frame_path: missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANECAST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target bench_frame_path >/dev/null

desk="$(mktemp -d /tmp/panecast-frame-path.XXXXXX)"
peer=""
cleanup() {
  if [ -n "$peer" ]; then kill "$peer" 2>/dev/null || true; wait "$peer" 2>/dev/null || true; fi
  "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true
  rm -rf "$desk"
}
trap cleanup EXIT
"$here/scripts/testbed.sh" start "$desk" >/dev/null
# shellcheck disable=SC1091
source "$desk/env"
xpid="$(awk '$1 == "xvfb" { print $2 }' "$desk/pids")"
[ -n "$xpid" ] || { echo "frame_path: no X server pid in $desk/pids" >&2; exit 1; }

ticks="$(getconf CLK_TCK)"
cpu() { awk -v t="$ticks" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.4f", (f[12] + f[13]) / t }' "/proc/$1/stat"; }
field() { grep -o "\"$2\":[^,}]*" <<<"$1" | head -n1 | cut -d: -f2 | tr -d '"'; }

# run_peer COMMAND...: runs COMMAND, lets it settle for 2 s, measures it and the X server for
# $seconds, then stops it. Sets c and x to the CPU seconds of each.
run_peer() {
  "$@" </dev/null >"$desk/peer.out" 2>"$desk/peer.err" &
  peer=$!
  sleep 2
  local c0 x0 c1 x1
  c0="$(cpu "$peer")"; x0="$(cpu "$xpid")"
  sleep "$seconds"
  c1="$(cpu "$peer")"; x1="$(cpu "$xpid")"
  kill "$peer" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
  peer=""
  c="$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.4f", b - a }')"
  x="$(awk -v a="$x0" -v b="$x1" 'BEGIN { printf "%.4f", b - a }')"
}

printf '%-26s %4s %11s %11s %11s %11s %9s %9s\n' "run" "fps" "client/fr" "xserver/fr" "total/fr" "main/fr" "delay p50" "delay p95"
for fps in $rates; do
  frames="$(awk -v f="$fps" -v s="$seconds" 'BEGIN { print f * s }')"
  declare -A total=()
  for backend in $backends; do
    args=(--fps "$fps" --seconds "$seconds" --backend "$backend" --xserver-pid "$xpid")
    [ -n "$content" ] && args+=(--content "$content")
    json="$("$build/bench/bench_frame_path" "${args[@]}")"
    echo "$json" >>"$desk/results.json"
    size="$(field "$json" content)"
    client="$(field "$json" processCpuPerFrameMs)"
    xs="$(field "$json" xserverCpuPerFrameMs)"
    tot="$(field "$json" totalCpuPerFrameMs)"
    total[$backend]="$tot"
    printf '%-26s %4s %9.2fms %9.2fms %9.2fms %9.2fms %7.2fms %7.2fms\n' "panecast $backend $size" "$fps" "$client" "$xs" "$tot" \
      "$(field "$json" mainThreadCpuPerFrameMs)" "$(field "$json" delayMedianMs)" "$(field "$json" delayP95Ms)"
    printf '%-26s %4s   dropped %s of %s, timer lateness p95 %sms max %sms\n' "" "" "$(field "$json" droppedUndrawn)" \
      "$(field "$json" enqueued)" "$(field "$json" timerLatenessP95Ms)" "$(field "$json" timerLatenessMaxMs)"
  done
  w="${size%x*}"; h="${size#*x}"
  run_peer env SDL_AUDIODRIVER=dummy ffplay -f x11grab -framerate "$fps" -video_size 1920x1080 \
    -i "$DISPLAY+1920,0" -an -x "$w" -y "$h" -loglevel error
  ffplay_total="$(awk -v c="$c" -v x="$x" -v n="$frames" 'BEGIN { printf "%.3f", (c + x) * 1000 / n }')"
  printf '%-26s %4s %9.2fms %9.2fms %9.2fms\n' "ffplay x11grab" "$fps" \
    "$(awk -v c="$c" -v n="$frames" 'BEGIN { print c * 1000 / n }')" "$(awk -v x="$x" -v n="$frames" 'BEGIN { print x * 1000 / n }')" "$ffplay_total"
  run_peer ffmpeg -f x11grab -framerate "$fps" -video_size 1920x1080 -i "$DISPLAY+1920,0" \
    -f null - -loglevel error
  grab_total="$(awk -v c="$c" -v x="$x" -v n="$frames" 'BEGIN { printf "%.3f", (c + x) * 1000 / n }')"
  printf '%-26s %4s %9.2fms %9.2fms %9.2fms\n' "ffmpeg x11grab (grab)" "$fps" \
    "$(awk -v c="$c" -v n="$frames" 'BEGIN { print c * 1000 / n }')" "$(awk -v x="$x" -v n="$frames" 'BEGIN { print x * 1000 / n }')" "$grab_total"
  for backend in $backends; do
    awk -v p="${total[$backend]}" -v f="$ffplay_total" -v g="$grab_total" -v b="$backend" -v r="$fps" 'BEGIN {
      printf "  ratio at %s fps, %s: %.2f of ffplay per frame; %.2f of ffplay without its grab\n", r, b, p / f, p / (f - g) }'
  done
  unset total
done
