# shellcheck shell=bash disable=SC2034,SC2154  # the scripts that source it set and read these
# Sourced by the frame path benchmarks (frame_path.sh, frame_path_wayland.sh) after they set
# $here (the tree) and $build: the options both take, the release build, and the readings of
# CPU, the trace and medians.

seconds=10
rounds=3
fps=60
# frame_path_option NAME VALUE: takes --seconds, --rounds or --fps; false for any other NAME.
frame_path_option() {
  case "$1" in
    --seconds) seconds="$2" ;;
    --rounds) rounds="$2" ;;
    --fps) fps="$2" ;;
    *) return 1 ;;
  esac
}

# frame_path_build TARGET...: builds them in the release tree.
frame_path_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${PANECAST_JOBS:-2}" --target "$@" >/dev/null
}

clock_ticks="$(getconf CLK_TCK)"
# cpu PID: the seconds of CPU (utime + stime) the process has used.
cpu() { awk -v t="$clock_ticks" '{ sub(/^.*\) /, ""); split($0, f, " "); printf "%.4f", (f[12] + f[13]) / t }' "/proc/$1/stat"; }
# sub A B: B - A.
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }
# median: of the numbers on stdin, separated by spaces or lines; 0 for none.
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# trace_field LOG NAME: the field's value in panecast's last trace line.
trace_field() { grep '\[panecast\] trace state=' "$1" | tail -n1 | grep -o " $2=[^ ]*" | cut -d= -f2; }
# trace_lines LOG: how many trace lines panecast has written.
trace_lines() { grep -c '\[panecast\] trace state=' "$1" || true; }
# next_trace_line LOG: waits for panecast's next trace line (once a second), so the frames it
# counts and the CPU read right after it cover the same stretch of time.
next_trace_line() {
  local n; n="$(trace_lines "$1")"
  for _ in $(seq 300); do [ "$(trace_lines "$1")" -gt "$n" ] && return; sleep 0.01; done
}
# now: the clock in seconds.
now() { date +%s.%N; }
# wait_for SECONDS COMMAND...: until the command holds, by the clock; false when it never did.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
