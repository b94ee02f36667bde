#!/usr/bin/env bash
# The whole frame path side by side with ffplay and ffmpeg, from a real capture: the real
# application shares an animated monitor (RIGHT, changing every frame; --full-animation repaints
# every pixel every frame) into its output
# window; ffplay -f x11grab shows the same monitor in a window of the same size; ffmpeg -f x11grab
# -f null grabs it to nothing. Each round runs the three one after the other on the same desktop,
# steady state only (the first 3 s of each are left out); the figures are medians over the rounds.
#
# CPU counts the client and the X server together (utime + stime from /proc), less what the X
# server spends on the animation alone (measured first). Panecast's frames are those actually
# drawn (its trace counts them as the X server reports them done) and its delay is the median
# time from reading a frame's pixels to their being on screen, counted between two of its trace
# lines with the CPU read right after each; ffmpeg's frames are its own count of those it took,
# ffplay's the rate asked for times the seconds, which flatters it if it falls behind.
#
#   bench/frame_path.sh [--seconds S] [--rounds N] [--fps F] [--monitor WxH] [--views "server raster"]
#                       [--full-animation] [--also PATH]
#
# --views lists the frame views to run panecast with (PANECAST_FRAME_VIEW), each in every round.
# --also PATH runs another panecast binary (an earlier build, say) beside this one in every round.
#
# Builds a release tree in build/release (BUILD overrides) and runs on a virtual desktop of its
# own (scripts/testbed.sh), with the RIGHT monitor at --monitor (3840x2160 for 4K).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-$here/build/release}"
# shellcheck source=bench/frame_path_common.sh
source "$here/bench/frame_path_common.sh"

monitor=1920x1080
views="server"
full=""
also=""
while (($#)); do
  if frame_path_option "$@"; then shift 2; continue; fi
  case "$1" in
    --monitor) monitor="$2"; shift 2 ;;
    --views) views="$2"; shift 2 ;;
    --full-animation) full="--full"; shift ;;
    --also) also="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--rounds N] [--fps F] [--monitor WxH] [--views \"server raster\"] [--full-animation] [--also PATH]" >&2; exit 64 ;;
  esac
done
for tool in ffplay ffmpeg awk xdotool xwininfo; do
  command -v "$tool" >/dev/null || { echo "frame_path: missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done
mw="${monitor%x*}"; mh="${monitor#*x}"

frame_path_build panecast bench_frame_source
app="$build/src/app/panecast"
runs=()
for view in $views; do
  runs+=("$app|$view|$view")
  if [ -n "$also" ]; then runs+=("$also|$view|$(basename "$also")-$view"); fi
done
source_tool="$build/bench/bench_frame_source"

desk="$(mktemp -d /tmp/panecast-frame-path.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true
  rm -rf "$desk"
}
trap cleanup EXIT
TESTBED_RIGHT="$monitor" "$here/scripts/testbed.sh" start "$desk" >/dev/null
# shellcheck disable=SC1091
source "$desk/env"
xpid="$(awk '$1 == "xvfb" { print $2 }' "$desk/pids")"
[ -n "$xpid" ] || { echo "frame_path: no X server pid in $desk/pids" >&2; exit 1; }

"$source_tool" --geometry "${mw}x${mh}+1920+0" --fps "$fps" $full &
pids+=($!)
sleep 2
x0="$(cpu "$xpid")"; sleep "$seconds"; x1="$(cpu "$xpid")"
source_x="$(awk -v a="$x0" -v b="$x1" -v s="$seconds" 'BEGIN { printf "%.4f", (b - a) / s }')"

mkdir -p "$XDG_CONFIG_HOME/panecast"
printf '[General]\npanecast.targetFPS=%s\npanecast.followMode=mouse\n' "$fps" >"$XDG_CONFIG_HOME/panecast/panecast.conf"
xdotool mousemove $((1920 + mw / 2)) $((mh / 2))

drawn_some() { [ "$(trace_field "$log" drawn)" -gt 0 ] 2>/dev/null; }
# ffmpeg's own count of the frames it has taken, from its progress file.
ffmpeg_frames() { { grep '^frame=' "$1" 2>/dev/null || true; } | tail -n1 | cut -d= -f2; }

declare -A p_cpu p_fps p_delay
declare -a f_cpu g_cpu g_fps
out_size=""
for ((round = 1; round <= rounds; round++)); do
  line="round $round:"
  for run in "${runs[@]}"; do
    bin="${run%%|*}"; rest="${run#*|}"; view="${rest%%|*}"; label="${rest#*|}"
    log="$desk/app-$round-$label.log"
    env PANECAST_TRACE=1 PANECAST_FRAME_VIEW="$view" "$bin" </dev/null >/dev/null 2>"$log" &
    apid=$!
    pids+=("$apid")
    wait_for 10 grep -q '\[panecast\] trace state=' "$log" || true
    xdotool key ctrl+super+s
    wait_for 10 drawn_some || true
    sleep 3
    if [ -z "$out_size" ]; then
      # The largest window of that title is the output window (Qt has small helpers named alike).
      out_size="$(for win in $(xdotool search --name '^panecast$'); do
        xwininfo -id "$win" | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w * h, w "x" h }'
      done | sort -n | tail -n1 | cut -d' ' -f2)"
    fi
    next_trace_line "$log"
    c0="$(cpu "$apid")"; x0="$(cpu "$xpid")"; t0="$(now)"; d0="$(trace_field "$log" drawn)"; n0="$(trace_lines "$log")"
    sleep "$seconds"
    next_trace_line "$log"
    c1="$(cpu "$apid")"; x1="$(cpu "$xpid")"; t1="$(now)"; d1="$(trace_field "$log" drawn)"
    elapsed="$(sub "$t0" "$t1")"
    delays="$(grep '\[panecast\] trace state=' "$log" | tail -n +"$((n0 + 1))" | grep -o ' delayMs=[^ ]*' | cut -d= -f2 | tr '\n' ' ')"
    kill "$apid" 2>/dev/null || true; wait "$apid" 2>/dev/null || true
    frames=$((d1 - d0))
    v_cpu="$(awk -v c="$(sub "$c0" "$c1")" -v x="$(sub "$x0" "$x1")" -v b="$source_x" -v s="$elapsed" -v n="$frames" \
      'BEGIN { printf "%.3f", (n > 0 ? (c + x - b * s) * 1000 / n : 0) }')"
    v_fps="$(awk -v n="$frames" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }')"
    v_delay="$(echo "$delays" | median)"
    p_cpu[$label]+="$v_cpu "; p_fps[$label]+="$v_fps "; p_delay[$label]+="$v_delay "
    line+=" panecast $label $v_cpu ms/frame (client $(awk -v c="$(sub "$c0" "$c1")" -v n="$frames" 'BEGIN { printf "%.2f", (n > 0 ? c * 1000 / n : 0) }')) at $v_fps fps drawn (delay $v_delay ms);"
  done

  ow="${out_size%x*}"; oh="${out_size#*x}"
  for peer in ffplay ffmpeg; do
    if [ "$peer" = ffplay ]; then
      env SDL_AUDIODRIVER=dummy ffplay -f x11grab -framerate "$fps" -video_size "$monitor" -i "$DISPLAY+1920,0" -an \
        -x "$ow" -y "$oh" -left 0 -top 0 -loglevel error </dev/null >/dev/null 2>&1 &
    else
      rm -f "$desk/ffmpeg.progress"
      ffmpeg -f x11grab -framerate "$fps" -video_size "$monitor" -i "$DISPLAY+1920,0" -f null - -loglevel error \
        -stats_period 0.05 -progress "$desk/ffmpeg.progress" </dev/null >/dev/null 2>&1 &
    fi
    ppid=$!
    pids+=("$ppid")
    sleep 3
    c0="$(cpu "$ppid")"; x0="$(cpu "$xpid")"; t0="$(now)"; g0="$(ffmpeg_frames "$desk/ffmpeg.progress")"
    sleep "$seconds"
    c1="$(cpu "$ppid")"; x1="$(cpu "$xpid")"; t1="$(now)"; g1="$(ffmpeg_frames "$desk/ffmpeg.progress")"
    elapsed="$(sub "$t0" "$t1")"
    kill "$ppid" 2>/dev/null || true; wait "$ppid" 2>/dev/null || true
    # ffplay does not say how many frames it showed: it is counted at the rate asked, which
    # flatters it if it falls behind. ffmpeg's frames are its own count.
    n="$(awk -v f="$fps" -v s="$elapsed" 'BEGIN { printf "%d", f * s }')"
    if [ "$peer" = ffmpeg ] && [ -n "$g0" ] && [ -n "$g1" ]; then
      n=$((g1 - g0))
      g_fps+=("$(awk -v n="$n" -v s="$elapsed" 'BEGIN { printf "%.1f", n / s }')")
    fi
    per="$(awk -v c="$(sub "$c0" "$c1")" -v x="$(sub "$x0" "$x1")" -v b="$source_x" -v s="$elapsed" -v n="$n" \
      'BEGIN { printf "%.3f", (n > 0 ? (c + x - b * s) * 1000 / n : 0) }')"
    if [ "$peer" = ffplay ]; then f_cpu+=("$per"); else g_cpu+=("$per"); fi
  done
  echo "$line ffplay ${f_cpu[-1]} ms/frame; ffmpeg grab ${g_cpu[-1]} ms/frame (${g_fps[-1]:-?} fps taken)"
done

fc="$(echo "${f_cpu[*]}" | median)"; gc="$(echo "${g_cpu[*]}" | median)"
echo "monitor $monitor at $fps fps into a ${out_size} output window, ${seconds}s per run, medians of $rounds rounds"
echo "  (the animation alone costs the X server $(awk -v b="$source_x" 'BEGIN { printf "%.0f", b * 1000 }') ms per second, left out of every figure)"
printf '  ffplay: %s ms CPU per frame (client + X server); ffmpeg x11grab to null: %s ms per frame (%s fps taken)\n' \
  "$fc" "$gc" "$(echo "${g_fps[*]}" | median)"
for run in "${runs[@]}"; do
  view="${run##*|}"
  pc="$(echo "${p_cpu[$view]}" | median)"; pf="$(echo "${p_fps[$view]}" | median)"; pd="$(echo "${p_delay[$view]}" | median)"
  printf '  panecast (%s view): %s ms per drawn frame, %s frames drawn per second, delay p50 %s ms\n' "$view" "$pc" "$pf" "$pd"
  awk -v p="$pc" -v f="$fc" -v g="$gc" -v v="$view" 'BEGIN { printf "    ratios (%s): panecast / ffplay %.2f; panecast / ffmpeg grab %.2f\n", v, p / f, p / g }'
done
