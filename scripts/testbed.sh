#!/usr/bin/env bash
# A virtual X desktop for integration tests and benchmarks: Xvfb with two RandR monitors
# (LEFT primary 1920x1080+0+0, RIGHT 1920x1080+1920+0), a session bus, a window manager and a
# tray. Each desktop gets a free display number, so several can run side by side.
#
#   testbed.sh start DIR [WM]        start a desktop; writes DIR/env (source it) and DIR/pids
#   testbed.sh stop DIR              stop it (kills in reverse order, reaps; safe to repeat)
#   testbed.sh run [DIR] [WM] -- CMD run CMD inside a fresh desktop, stop it, exit with CMD's status
#
# WM (else $TESTBED_WM, else openbox): openbox, openbox+picom (picom's shadows), xfwm4 (with its
# compositor), kwin_x11 (compositing with OpenGL), i3 (its bar holds the tray) or fluxbox. All but
# i3 get a trayer panel along the top of LEFT. The env file names the choice in PANECAST_TESTBED_WM.
#
# Logs of every process go to DIR/logs/. Timeouts: TESTBED_TIMEOUT seconds per step (10).
set -euo pipefail

timeout_s="${TESTBED_TIMEOUT:-10}"

die() {
  echo "testbed: $*" >&2
  exit 1
}

need() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || die "missing tool '$tool' (scripts/setup.sh installs it)"
  done
}

# wait_for DESCRIPTION COMMAND...: polls COMMAND every 50 ms until it succeeds or the step times out.
wait_for() {
  local what="$1"
  shift
  local deadline=$((SECONDS + timeout_s))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      return 1
    fi
    sleep 0.05
  done
  echo "testbed: $what" >>"$dir/logs/testbed.log"
}

# The start time of a process (clock ticks after boot), empty when there is none.
start_time() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# alive PID [STARTTIME]: the process runs (a zombie counts as gone: init may reap it late) and,
# when given, is still the one started then rather than a later one with a reused pid.
alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- "${2:-}" $stat
  [ "$2" != Z ] && [ "$2" != X ] || return 1
  [ -z "$1" ] || [ "$1" = "${21}" ]
}

# launch NAME COMMAND...: starts COMMAND in its own session, logs to DIR/logs/NAME.log, records
# its pid.
launch() {
  local name="$1"
  shift
  setsid "$@" </dev/null >>"$dir/logs/$name.log" 2>&1 &
  local pid=$!
  echo "$name $pid $(start_time "$pid")" >>"$dir/pids"
  last_pid=$pid
}

fail_start() {
  local msg="$1" log="${2:-}"
  echo "testbed: $msg" >&2
  if [ -n "$log" ] && [ -s "$dir/logs/$log.log" ]; then
    echo "testbed: last lines of $dir/logs/$log.log:" >&2
    tail -n 5 "$dir/logs/$log.log" >&2
  fi
  stop_desktop
  exit 1
}

# (Read whole outputs first: with pipefail, grep -q closing the pipe early would fail the test.)
has_wm_check() {
  local out
  out="$(xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null)" || return 1
  [[ "$out" == *"window id"* ]]
}
has_trayer() {
  local out
  out="$(xwininfo -root -tree 2>/dev/null)" || return 1
  [[ "$out" == *'("panel" "trayer")'* ]]
}

wm_tools() {
  case "$1" in
    openbox) echo openbox trayer ;;
    openbox+picom) echo openbox picom trayer ;;
    xfwm4) echo xfwm4 trayer ;;
    kwin_x11) echo kwin_x11 trayer ;;
    i3) echo i3 i3bar ;;
    fluxbox) echo fluxbox trayer ;;
    *) die "unknown window manager '$1' (openbox, openbox+picom, xfwm4, kwin_x11, i3, fluxbox)" ;;
  esac
}

has_i3bar() {
  local out
  out="$(xwininfo -root -tree 2>/dev/null)" || return 1
  [[ "$out" == *'"i3bar")'* ]]
}

# Starts the chosen window manager (and a compositor where asked) and waits until it announces
# itself.
start_wm() {
  local name="$wm" deadline
  case "$wm" in
    openbox | openbox+picom) name=openbox; launch openbox openbox --sm-disable ;;
    xfwm4) launch xfwm4 xfwm4 --compositor=on --sm-client-disable ;;
    kwin_x11) launch kwin_x11 env KWIN_COMPOSE=O2 kwin_x11 ;;
    i3)
      mkdir -p "$dir/config/i3"
      printf '%s\n' 'font pango:monospace 8' 'bar {' '  position top' '  tray_output primary' \
        '  status_command exec sleep 1000000' '}' >"$dir/config/i3/config"
      launch i3 i3 -c "$dir/config/i3/config"
      ;;
    fluxbox)
      # fluxbox reads ~/.fluxbox: a home of its own, with its toolbar (and its tray) off.
      mkdir -p "$dir/home/.fluxbox"
      printf '%s\n' 'session.screen0.toolbar.visible: false' >"$dir/home/.fluxbox/init"
      launch fluxbox env HOME="$dir/home" fluxbox
      ;;
  esac
  local pid=$last_pid
  deadline=$((SECONDS + timeout_s))
  until has_wm_check; do
    alive "$pid" || fail_start "$name exited at start" "$name"
    ((SECONDS < deadline)) || fail_start "$name did not announce itself within ${timeout_s}s" "$name"
    sleep 0.05
  done
  if [ "$wm" = openbox+picom ]; then
    launch picom picom --config /dev/null --backend xrender --shadow --no-fading-openclose
    sleep 0.2
    alive "$last_pid" || fail_start "picom exited at start" picom
  fi
}

start_desktop() {
  wm_tools "$wm" >/dev/null
  # shellcheck disable=SC2046
  need Xvfb xrandr xprop xwininfo dbus-daemon setsid $(wm_tools "$wm")
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  if [ -f "$dir/pids" ]; then
    local name pid started
    while read -r name pid started; do
      if alive "$pid" "${started:-}"; then die "a desktop is already running in $dir (stop it first)"; fi
    done <"$dir/pids"
  fi
  rm -f "$dir/pids" "$dir/env" "$dir/displayfd" "$dir/bus"
  mkdir -p "$dir/logs" "$dir/xdg-runtime" "$dir/cache" "$dir/config"
  chmod 700 "$dir/xdg-runtime"
  : >"$dir/pids"

  # -displayfd picks a free display; -noreset keeps the monitors when the last client leaves.
  : >"$dir/displayfd"
  # TESTBED_RIGHT=WxH gives the RIGHT monitor another size (benchmarks of a 4K monitor).
  local right="${TESTBED_RIGHT:-1920x1080}"
  [[ "$right" =~ ^[0-9]+x[0-9]+$ ]] || die "TESTBED_RIGHT must be WxH, not '$right'"
  local rw="${right%x*}" rh="${right#*x}"
  local sw=$((1920 + rw)) sh=$((rh > 1080 ? rh : 1080))
  setsid Xvfb -displayfd 3 -screen 0 "${sw}x${sh}x24" -dpi 96 -nolisten tcp -noreset \
    3>"$dir/displayfd" </dev/null >>"$dir/logs/xvfb.log" 2>&1 &
  last_pid=$!
  echo "xvfb $last_pid $(start_time "$last_pid")" >>"$dir/pids"
  local xvfb=$last_pid
  local deadline=$((SECONDS + timeout_s))
  until [ -n "$(tr -d '[:space:]' <"$dir/displayfd")" ]; do
    alive "$xvfb" || fail_start "Xvfb exited at start" xvfb
    ((SECONDS < deadline)) || fail_start "Xvfb gave no display number within ${timeout_s}s" xvfb
    sleep 0.05
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/displayfd")"
  export XDG_RUNTIME_DIR="$dir/xdg-runtime" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  unset XDG_SESSION_TYPE WAYLAND_DISPLAY

  wait_for "display $DISPLAY answers" xprop -root _NET_NONE || fail_start "display $DISPLAY does not answer" xvfb
  xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >>"$dir/logs/xrandr.log" 2>&1 ||
    fail_start "xrandr could not create the LEFT monitor" xrandr
  xrandr --setmonitor RIGHT "$rw/$(((rw * 508 + 960) / 1920))x$rh/$(((rh * 508 + 960) / 1920))+1920+0" none >>"$dir/logs/xrandr.log" 2>&1 ||
    fail_start "xrandr could not create the RIGHT monitor" xrandr

  launch dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  local bus=$last_pid
  deadline=$((SECONDS + timeout_s))
  until [ -S "$dir/bus" ]; do
    alive "$bus" || fail_start "dbus-daemon exited at start" dbus
    ((SECONDS < deadline)) || fail_start "the session bus did not appear within ${timeout_s}s" dbus
    sleep 0.05
  done

  start_wm

  if [ "$wm" = i3 ]; then
    deadline=$((SECONDS + timeout_s))
    until has_i3bar; do
      ((SECONDS < deadline)) || fail_start "i3bar did not appear within ${timeout_s}s" i3
      sleep 0.05
    done
  else
    launch trayer trayer --edge top --align right --monitor 0 --widthtype request --height 24 \
      --SetDockType true --SetPartialStrut true --transparent false
    local tray=$last_pid
    deadline=$((SECONDS + timeout_s))
    until has_trayer; do
      alive "$tray" || fail_start "trayer exited at start" trayer
      ((SECONDS < deadline)) || fail_start "trayer's panel did not appear within ${timeout_s}s" trayer
      sleep 0.05
    done
  fi

  {
    printf 'export DISPLAY=%q\n' "$DISPLAY"
    printf 'export DBUS_SESSION_BUS_ADDRESS=%q\n' "$DBUS_SESSION_BUS_ADDRESS"
    printf 'export XDG_RUNTIME_DIR=%q\n' "$XDG_RUNTIME_DIR"
    printf 'export XDG_CONFIG_HOME=%q\n' "$XDG_CONFIG_HOME"
    printf 'export XDG_CACHE_HOME=%q\n' "$XDG_CACHE_HOME"
    printf 'export PANECAST_TESTBED_WM=%q\n' "$wm"
    printf 'unset XDG_SESSION_TYPE WAYLAND_DISPLAY\n'
  } >"$dir/env"
  echo "testbed: desktop $DISPLAY with $wm running in $dir" >&2
}

stop_desktop() {
  [ -f "$dir/pids" ] || return 0
  local -a pids=() starts=()
  local name pid started
  while read -r name pid started; do
    [ -n "${pid:-}" ] || continue
    pids+=("$pid")
    starts+=("${started:-}")
  done <"$dir/pids"
  local i deadline
  # Reverse order, each given a moment, so clients go before the server they talk to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    alive "${pids[i]}" "${starts[i]}" || continue
    kill -TERM "${pids[i]}" 2>/dev/null || true
    deadline=$((SECONDS + 3))
    while alive "${pids[i]}" "${starts[i]}" && ((SECONDS < deadline)); do sleep 0.02; done
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    if alive "${pids[i]}" "${starts[i]}"; then
      echo "testbed: ${pids[i]} ignored SIGTERM, killing it" >&2
      kill -KILL "${pids[i]}" 2>/dev/null || true
    fi
  done
  # Reap our own children (after `run`); others are reaped by init.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "$dir/pids" "$dir/env" "$dir/bus"
}

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
}

cmd="${1:-}"
case "$cmd" in
  start)
    [ $# -eq 2 ] || [ $# -eq 3 ] || usage
    dir="$2"
    wm="${3:-${TESTBED_WM:-openbox}}"
    start_desktop
    ;;
  stop)
    [ $# -eq 2 ] || usage
    dir="$2"
    [ -d "$dir" ] || exit 0
    stop_desktop
    ;;
  run)
    shift
    own_dir=0
    wm="${TESTBED_WM:-openbox}"
    if [ "${1:-}" != "--" ] && [ $# -gt 0 ]; then
      dir="$1"
      shift
    else
      dir="$(mktemp -d "${TMPDIR:-/tmp}/panecast-testbed.XXXXXX")"
      own_dir=1
    fi
    if [ "${1:-}" != "--" ] && [ $# -gt 0 ]; then
      wm="$1"
      shift
    fi
    [ "${1:-}" = "--" ] || usage
    shift
    [ $# -gt 0 ] || usage
    trap 'stop_desktop; if ((own_dir)); then rm -rf "$dir"; fi' EXIT
    trap 'exit 130' INT TERM
    start_desktop
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *)
    usage
    ;;
esac
