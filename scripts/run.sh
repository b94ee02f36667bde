#!/usr/bin/env bash
# Builds Panecast (installing what is missing) and runs it: on your X session when there is one,
# otherwise on a virtual X desktop (Xvfb) whose display number is printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" "$here/build/release" -DPANECAST_BUILD_TESTS=OFF -DPANECAST_BUILD_BENCH=OFF
bin="$here/build/release/src/app/panecast"

if [ -n "${DISPLAY:-}" ] && [ "${XDG_SESSION_TYPE:-x11}" != "wayland" ]; then
  exec "$bin" "$@"
fi

desk="$(mktemp -d /tmp/panecast-desktop.XXXXXX)"
cleanup() { "$here/scripts/testbed.sh" stop "$desk" >/dev/null 2>&1 || true; rm -rf "$desk"; }
trap cleanup EXIT
"$here/scripts/testbed.sh" start "$desk"
# shellcheck disable=SC1091
source "$desk/env"
echo "Panecast runs on the virtual desktop $DISPLAY (see it with: DISPLAY=$DISPLAY import -window root shot.png)" >&2
"$bin" "$@"
