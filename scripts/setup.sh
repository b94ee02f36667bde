#!/usr/bin/env bash
# Installs the Debian packages Panecast needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libsystemd-dev
  qt6-base-dev libqt6opengl6-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-render0-dev
  libxcb-xfixes0-dev libxcb-damage0-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-ewmh-dev
  libxcb-icccm4-dev libxcb-keysyms1-dev libxcb-image0-dev libxcb-res0-dev libxcb-shape0-dev
  libxcb-xkb-dev libxcb-render-util0-dev libxkbcommon-dev libxcb-record0-dev
  fonts-noto-cjk
  xvfb x11-xserver-utils x11-utils xdotool xinput openbox trayer dbus ffmpeg imagemagick time
  xfwm4 kwin-x11 kwin-style-breeze i3-wm fluxbox picom  # Breeze: the frames and shadows KWin users see
  libpipewire-0.3-dev qt6-wayland
  gnome-shell mutter xdg-desktop-portal xdg-desktop-portal-gnome gnome-settings-daemon pipewire pipewire-bin wireplumber
  gstreamer1.0-pipewire dbus-user-session at-spi2-core gir1.2-atspi-2.0 python3-gi librsvg2-common
  chromium  # the audience of a call in the end-to-end suite
  desktop-file-utils ccache
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

build="${1:-$here/build/release}"
shift || true
jobs="${PANECAST_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  # Paths relative to the tree, so clones and work trees of it share the cache.
  export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
