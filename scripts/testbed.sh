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
# compositor), kwin_x11 (compositing with OpenGL, Breeze frames), i3 (its bar holds the tray) or fluxbox. All but
# i3 get a trayer panel along the top of LEFT. The env file names the choice in PANECAST_TESTBED_WM.
#
# WM gnome starts a headless GNOME Wayland session instead (no X server): gnome-shell with two
# virtual monitors (Meta-0 1920x1080+0+0, Meta-1 1920x1080+1920+0), pipewire, wireplumber, the
# ScreenCast portal and the settings daemon's media-keys plugin (it runs GNOME's custom keyboard
# shortcuts), all run as a user made for this desktop alone (its name is in DIR/env; it is
# removed again by stop). DIR/run-as CMD runs CMD as that user in the session's environment;
# tests/tools/panecast-gnome-input drives its pointer and keyboard and answers the portal.
#
# Logs of every process go to DIR/logs/. Timeouts: TESTBED_TIMEOUT seconds per step (10; GNOME
# steps get TESTBED_GNOME_TIMEOUT, 60).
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

# await WHAT PID LOG LIMIT COMMAND...: polls COMMAND every 50 ms until it succeeds. The start
# fails when PID (where given) exits first, or after LIMIT seconds; a start that sets
# on_start_stuck names a function that is told first ("exited" or "timeout", and LOG).
on_start_stuck=
await() {
  local what="$1" pid="$2" log="$3" limit="$4"
  shift 4
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! alive "$pid"; then
      [ -z "$on_start_stuck" ] || "$on_start_stuck" exited "$log"
      fail_start "$log exited before $what" "$log"
    fi
    if ((SECONDS >= deadline)); then
      [ -z "$on_start_stuck" ] || "$on_start_stuck" timeout "$log"
      fail_start "no $what within ${limit}s" "$log"
    fi
    sleep 0.05
  done
  echo "testbed: $what" >>"$dir/logs/testbed.log"
}

# Refuses to start over a desktop that still runs in DIR.
refuse_running() {
  [ -f "$dir/pids" ] || return 0
  local name pid started
  while read -r name pid started; do
    if alive "$pid" "${started:-}"; then die "a desktop is already running in $dir (stop it first)"; fi
  done <"$dir/pids"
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
has_display_number() { [ -n "$(tr -d '[:space:]' <"$dir/displayfd")" ]; }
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
      # Chromium, the audience of the end-to-end suite, floats where its switches place it and is
      # not focused: tiled, it would cover a shared monitor's middle, and a window i3 focuses on
      # another output brings the pointer (and so the share) with it.
      printf '%s\n' '# i3 config file (v4)' 'font pango:monospace 8' 'bar {' '  position top' '  tray_output primary' \
        '  status_command exec sleep 1000000' '}' \
        'for_window [class="(?i)^chromium"] floating enable' 'no_focus [class="(?i)^chromium"]' \
        >"$dir/config/i3/config"
      launch i3 i3 -c "$dir/config/i3/config"
      ;;
    fluxbox)
      # fluxbox reads ~/.fluxbox: a home of its own, with its toolbar off and no tray of its own
      # (a hidden toolbar's tray still takes the tray selection, and icons vanish into it), and no
      # wallpaper from its style (fbsetbg finds no setter here and opens a message window).
      mkdir -p "$dir/home/.fluxbox"
      printf '%s\n' 'session.screen0.toolbar.visible: false' \
        'session.screen0.toolbar.tools: workspacename, iconbar, clock' >"$dir/home/.fluxbox/init"
      printf '%s\n' 'background: none' >"$dir/home/.fluxbox/overlay"
      launch fluxbox env HOME="$dir/home" fluxbox
      ;;
  esac
  await "$name announcing itself" "$last_pid" "$name" "$timeout_s" has_wm_check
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
  refuse_running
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
  await "display number" "$xvfb" xvfb "$timeout_s" has_display_number
  export DISPLAY=":$(tr -d '[:space:]' <"$dir/displayfd")"
  export XDG_RUNTIME_DIR="$dir/xdg-runtime" XDG_CACHE_HOME="$dir/cache" XDG_CONFIG_HOME="$dir/config"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  unset XDG_SESSION_TYPE WAYLAND_DISPLAY

  await "answer from display $DISPLAY" "$xvfb" xvfb "$timeout_s" xprop -root _NET_NONE
  xrandr --setmonitor '*LEFT' 1920/508x1080/286+0+0 screen >>"$dir/logs/xrandr.log" 2>&1 ||
    fail_start "xrandr could not create the LEFT monitor" xrandr
  xrandr --setmonitor RIGHT "$rw/$(((rw * 508 + 960) / 1920))x$rh/$(((rh * 508 + 960) / 1920))+1920+0" none >>"$dir/logs/xrandr.log" 2>&1 ||
    fail_start "xrandr could not create the RIGHT monitor" xrandr

  launch dbus dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS"
  await "session bus" "$last_pid" dbus "$timeout_s" test -S "$dir/bus"

  start_wm

  if [ "$wm" = i3 ]; then
    await "i3bar" "" i3 "$timeout_s" has_i3bar
  else
    launch trayer trayer --edge top --align right --monitor 0 --widthtype request --height 24 \
      --SetDockType true --SetPartialStrut true --transparent false
    await "trayer's panel" "$last_pid" trayer "$timeout_s" has_trayer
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
  remove_user
  rm -f "$dir/pids" "$dir/env" "$dir/bus" "$dir/run-as"
}

# ---- GNOME on Wayland ----------------------------------------------------------------------

gnome_timeout_s="${TESTBED_GNOME_TIMEOUT:-60}"
gnome_display=wayland-panecast
users_lock=/run/lock/panecast-testbed-users.lock
[ -d /run/lock ] || users_lock=/tmp/panecast-testbed-users.lock

# Every testbed has a user of its own: its sessions, buses and portal permissions cannot meet
# another testbed's, and stop can end what the session bus started on its behalf (the
# accessibility bus, dconf, the permission store) by their owner alone.
make_user() {
  local name tries=0
  exec 9>>"$users_lock"
  flock -w 30 9 || die "could not lock $users_lock to add a test user"
  while :; do
    name="pcwl$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
    getent passwd "$name" >/dev/null || break
    tries=$((tries + 1))
    ((tries < 20)) || die "no free test user name"
  done
  useradd --system --user-group --no-create-home --home-dir "$dir/home" --shell /usr/sbin/nologin "$name" \
    >>"$dir/logs/testbed.log" 2>&1 || die "useradd $name failed (see $dir/logs/testbed.log)"
  exec 9>&-
  echo "$name" >"$dir/user"
  gnome_user="$name"
}

remove_user() {
  [ -f "$dir/user" ] || return 0
  local name uid
  name="$(cat "$dir/user")"
  uid="$(id -u "$name" 2>/dev/null)" || {
    rm -f "$dir/user"
    return 0
  }
  sweep_user "$uid"
  exec 9>>"$users_lock"
  flock -w 30 9 || true
  userdel "$name" >>"$dir/logs/testbed.log" 2>&1 || echo "testbed: could not remove user $name" >&2
  exec 9>&-
  rm -f "$dir/user"
}

# Ends what still runs as the testbed's own user (services the session bus activated).
sweep_user() {
  local uid="$1" pass pid owner left
  for pass in TERM TERM TERM KILL; do
    left=0
    for pid in /proc/[0-9]*; do
      owner="$(awk '/^Uid:/ { print $2; exit }' "$pid/status" 2>/dev/null)" || continue
      [ "$owner" = "$uid" ] || continue
      kill "-$pass" "${pid#/proc/}" 2>/dev/null || true
      left=1
    done
    ((left)) || return 0
    sleep 0.3
  done
}

# The session's environment for the test user, one VAR=VALUE a line.
gnome_env_lines() {
  local home="$dir/home"
  printf '%s\n' "HOME=$home" "USER=$gnome_user" "LOGNAME=$gnome_user" \
    "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=C.UTF-8" \
    "XDG_RUNTIME_DIR=$dir/xdg-runtime" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share" \
    "XDG_CACHE_HOME=$home/.cache" "XDG_STATE_HOME=$home/.local/state" \
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/xdg-runtime/bus" \
    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/xdg-runtime/system_bus_socket" \
    "XDG_CURRENT_DESKTOP=GNOME" "XDG_SESSION_TYPE=wayland" "XDG_SESSION_DESKTOP=gnome" \
    "WAYLAND_DISPLAY=$gnome_display"
}

# shellcheck disable=SC2016  # the wrapper's own code, written as is
write_run_as() {
  local line
  {
    echo '#!/bin/bash'
    echo "# Runs a command as the GNOME testbed's user in its session: run-as [VAR=VALUE]... CMD"
    echo '# (sanitizer options and PANECAST_* and QT_* variables of the caller pass through).'
    echo 'set -euo pipefail'
    echo 'vars=('
    while IFS= read -r line; do printf '  %q\n' "$line"; done < <(gnome_env_lines)
    echo ')'
    echo 'while IFS= read -r name; do'
    echo '  case "$name" in ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS | TSAN_OPTIONS | PANECAST_* | QT_*) vars+=("$name=${!name}") ;; esac'
    echo 'done < <(compgen -e)'
    echo 'while [ $# -gt 0 ] && [[ "$1" == [A-Za-z_]*=* ]]; do'
    echo '  vars+=("$1")'
    echo '  shift'
    echo 'done'
    echo '[ $# -gt 0 ] || { echo "usage: run-as [VAR=VALUE]... CMD" >&2; exit 64; }'
    printf 'exec setpriv --reuid=%q --regid=%q --init-groups env -i "${vars[@]}" "$@"\n' "$gnome_user" "$gnome_user"
  } >"$dir/run-as"
  chmod 755 "$dir/run-as"
}

write_bus_config() {
  local file="$1" socket="$2" services="$3"
  cat >"$file" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$socket</listen>
  <auth>EXTERNAL</auth>
  $services
  <policy context="default">
    <!-- root too: the tests and this script watch the session from outside -->
    <allow user="root"/>
    <allow user="$gnome_user"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="service_start_timeout">120000</limit>
</busconfig>
EOF
}

# launch_user NAME CMD...: launch, as the test user in the session's environment.
launch_user() {
  local name="$1"
  shift
  launch "$name" "$dir/run-as" "$@"
}

bus_has() {
  local out
  out="$(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/xdg-runtime/bus" dbus-send --session --print-reply \
    --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null)" || return 1
  [[ "$out" == *"boolean true"* ]]
}

overview_hidden() {
  local out
  out="$(DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/xdg-runtime/bus" dbus-send --session --print-reply \
    --dest=org.gnome.Shell /org/gnome/Shell org.freedesktop.DBus.Properties.Get \
    string:org.gnome.Shell string:OverviewActive 2>/dev/null)" || return 1
  [[ "$out" == *"boolean false"* ]]
}

# gnome_wait WHAT PID LOG COMMAND...: waits for COMMAND while PID lives. A session that does not
# come up is marked so for another attempt, and where it hangs, its stacks are kept.
gnome_wait() {
  local what="$1" pid="$2" log="$3"
  shift 3
  on_start_stuck=gnome_stuck await "$what" "$pid" "$log" "$gnome_timeout_s" "$@"
}
gnome_stuck() {
  : >"$dir/logs/gnome-did-not-come-up"
  [ "$1" != timeout ] || dump_stacks "$2"
}

# Where gdb is installed, the stacks of the shell and of the awaited program go to
# DIR/logs/NAME.stack: a session that hangs on the way up says where.
dump_stacks() {
  command -v gdb >/dev/null 2>&1 || return 0
  local name pid started
  while read -r name pid started; do
    if [ "$name" = gnome-shell ] || [ "$name" = "$1" ]; then
      alive "$pid" "$started" || continue
      timeout 60 gdb -p "$pid" -batch -ex 'thread apply all bt' >"$dir/logs/$name.stack" 2>&1 || true
    fi
  done <"$dir/pids"
}

# gnome-shell 43 now and then hangs on its way up (its main loop blocked, SIGTERM ignored) on
# these machines; a session that hangs or dies while coming up is started once more, with the
# first attempt's logs kept beside.
start_gnome() {
  local attempt status
  for attempt in 1 2; do
    # Not as a condition: errexit must still hold inside.
    set +e
    (
      set -e
      start_gnome_once
    )
    status=$?
    set -e
    ((status != 0)) || return 0
    [ -f "$dir/logs/gnome-did-not-come-up" ] && ((attempt < 2)) || exit 1
    rm -rf "${dir:?}/logs.attempt-$attempt"
    mv "$dir/logs" "$dir/logs.attempt-$attempt"
    echo "testbed: GNOME did not come up (logs in $dir/logs.attempt-$attempt); trying once more" >&2
  done
}

start_gnome_once() {
  need gnome-shell pipewire wireplumber dbus-daemon dbus-send dbus-update-activation-environment gsettings \
    setsid setpriv useradd userdel flock getent /usr/bin/python3
  local tool
  for tool in /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome /usr/libexec/gsd-media-keys; do
    [ -x "$tool" ] || die "missing $tool (scripts/setup.sh installs it)"
  done
  [ "$(id -u)" -eq 0 ] || die "the GNOME testbed makes a user of its own and needs root"
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  refuse_running
  remove_user
  rm -f "$dir/pids" "$dir/env" "$dir/run-as"
  mkdir -p "$dir/logs"
  : >"$dir/pids"
  # The test user walks into DIR (its home and runtime folder are there) but cannot list it.
  chmod 711 "$dir"
  make_user
  rm -rf "${dir:?}/home" "${dir:?}/xdg-runtime"
  mkdir -p "$dir/home" "$dir/xdg-runtime"
  chown "$gnome_user:$gnome_user" "$dir/home" "$dir/xdg-runtime"
  chmod 700 "$dir/xdg-runtime" "$dir/home"
  write_run_as
  write_bus_config "$dir/session.conf" "$dir/xdg-runtime/bus" "<standard_session_servicedirs/>"
  # gnome-shell will not start without a system bus; an empty private one is enough.
  write_bus_config "$dir/system.conf" "$dir/xdg-runtime/system_bus_socket" ""

  launch_user dbus dbus-daemon --nofork --nopidfile --config-file="$dir/session.conf"
  local bus=$last_pid
  launch_user system-bus dbus-daemon --nofork --nopidfile --config-file="$dir/system.conf"
  local sysbus=$last_pid
  gnome_wait "session bus" "$bus" dbus bus_has org.freedesktop.DBus
  gnome_wait "system bus" "$sysbus" system-bus test -S "$dir/xdg-runtime/system_bus_socket"

  launch_user pipewire pipewire
  local pw=$last_pid
  gnome_wait "pipewire socket" "$pw" pipewire test -S "$dir/xdg-runtime/pipewire-0"
  launch_user wireplumber wireplumber
  local wp=$last_pid

  # New windows open centred on the monitor with the pointer, so tests know where a window (the
  # portal's chooser among them) lands; no animations, so what is clicked is where it will stay
  # (a page of the chooser sliding in still shows the other one's rows).
  local setting
  for setting in "org.gnome.mutter center-new-windows true" "org.gnome.desktop.interface enable-animations false"; do
    # shellcheck disable=SC2086
    "$dir/run-as" gsettings set $setting >>"$dir/logs/testbed.log" 2>&1 ||
      fail_start "gsettings could not set $setting" testbed
  done

  launch_user gnome-shell gnome-shell --headless --wayland --no-x11 --wayland-display="$gnome_display" \
    --virtual-monitor 1920x1080 --virtual-monitor 1920x1080
  local shell=$last_pid
  gnome_wait "Wayland socket $gnome_display" "$shell" gnome-shell test -S "$dir/xdg-runtime/$gnome_display"
  gnome_wait "org.gnome.Mutter.RemoteDesktop" "$shell" gnome-shell bus_has org.gnome.Mutter.RemoteDesktop
  gnome_wait "org.gnome.Mutter.ScreenCast" "$shell" gnome-shell bus_has org.gnome.Mutter.ScreenCast
  alive "$wp" || fail_start "wireplumber exited at start" wireplumber

  "$dir/run-as" dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE \
    XDG_SESSION_DESKTOP XDG_RUNTIME_DIR DBUS_SYSTEM_BUS_ADDRESS >>"$dir/logs/testbed.log" 2>&1 ||
    fail_start "dbus-update-activation-environment failed" testbed

  launch_user portal-gnome /usr/libexec/xdg-desktop-portal-gnome
  gnome_wait "org.freedesktop.impl.portal.desktop.gnome" "$last_pid" portal-gnome \
    bus_has org.freedesktop.impl.portal.desktop.gnome
  launch_user portal /usr/libexec/xdg-desktop-portal
  gnome_wait "org.freedesktop.portal.Desktop" "$last_pid" portal bus_has org.freedesktop.portal.Desktop
  # GNOME's custom keyboard shortcuts: the settings daemon's plugin has the shell grab their keys
  # and runs their commands.
  launch_user media-keys /usr/libexec/gsd-media-keys
  gnome_wait "org.gnome.SettingsDaemon.MediaKeys" "$last_pid" media-keys bus_has org.gnome.SettingsDaemon.MediaKeys

  # The shell starts in the Activities overview, which would take the first click.
  "$dir/run-as" "$here/tests/tools/panecast-gnome-input" key Escape >>"$dir/logs/testbed.log" 2>&1 ||
    fail_start "could not send Escape to the shell" testbed
  gnome_wait "the overview to close" "$shell" gnome-shell overview_hidden

  local line
  {
    while IFS= read -r line; do
      # Not the user's XDG folders: what the tests run as root would leave root's files there.
      case "$line" in XDG_RUNTIME_DIR=* | DBUS_SESSION_BUS_ADDRESS=* | XDG_CURRENT_DESKTOP=* | XDG_SESSION_TYPE=* | WAYLAND_DISPLAY=*) ;; *) continue ;; esac
      printf 'export %s=%q\n' "${line%%=*}" "${line#*=}"
    done < <(gnome_env_lines)
    printf 'export PANECAST_TESTBED_WM=gnome\n'
    printf 'export PANECAST_TESTBED_USER=%q\n' "$gnome_user"
    printf 'export PANECAST_TESTBED_HOME=%q\n' "$dir/home"
    printf 'export PANECAST_TESTBED_RUN_AS=%q\n' "$dir/run-as"
    printf 'unset DISPLAY\n'
  } >"$dir/env"
  echo "testbed: GNOME on Wayland ($gnome_display, user $gnome_user) running in $dir" >&2
}

usage() {
  sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 64
}

cmd="${1:-}"
case "$cmd" in
  start)
    [ $# -eq 2 ] || [ $# -eq 3 ] || usage
    dir="$2"
    wm="${3:-${TESTBED_WM:-openbox}}"
    if [ "$wm" = gnome ]; then start_gnome; else start_desktop; fi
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
    if [ "$wm" = gnome ]; then start_gnome; else start_desktop; fi
    status=0
    "$@" || status=$?
    exit "$status"
    ;;
  *)
    usage
    ;;
esac
