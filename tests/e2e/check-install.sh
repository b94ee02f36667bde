#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what a user gets: the program, answering
# --help and --version with no display; a valid desktop entry naming the icon; the icon in every
# hicolor size it claims; and a manual page that renders.
#
#   tests/e2e/check-install.sh BUILD-DIR
set -euo pipefail
build="${1:?usage: check-install.sh BUILD-DIR}"
prefix="$(mktemp -d /tmp/panecast-install.XXXXXX)"
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() {
  echo "check-install: $*" >&2
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"

bin="$prefix/bin/panecast"
[ -x "$bin" ] || fail "no program at bin/panecast"
# The sanitizer builds keep Qt's caches as leaks: nothing to learn from them here.
export ASAN_OPTIONS="detect_leaks=0"
version="$(env -u DISPLAY -u WAYLAND_DISPLAY "$bin" --version)" || fail "--version failed without a display"
[[ "$version" =~ ^panecast\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version said '$version'"
help="$(env -u DISPLAY "$bin" --help)" || fail "--help failed without a display"
[[ "$help" == usage:\ panecast* ]] || fail "--help said '$help'"

entry="$prefix/share/applications/panecast.desktop"
if [ -f "$entry" ]; then
  for line in 'Type=Application' 'Name=Panecast' 'Exec=panecast' 'Icon=panecast'; do
    grep -qx "$line" "$entry" || fail "the desktop entry lacks $line"
  done
  grep -q '^Categories=.*;' "$entry" || fail "the desktop entry has no categories"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the desktop entry does not validate"
  fi
else
  fail "no desktop entry"
fi

[ -f "$prefix/share/icons/hicolor/scalable/apps/panecast.svg" ] || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/panecast.png"
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  # Width and height are the big-endian words at bytes 16 and 20 of a PNG.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}x${size} icon is ${w}x${h}"
done

man="$(ls "$prefix"/share/man/man1/panecast.1* 2>/dev/null | head -n 1)"
if [ -z "$man" ]; then
  fail "no manual page"
elif command -v man >/dev/null; then
  page="$(MANWIDTH=80 man -l "$man" 2>/dev/null)" || fail "the manual page does not render"
  [[ "$page" == *"--list-sources"* && "$page" == *"panecast.conf"* ]] || fail "the manual page misses its options or files"
  [[ "$page" != *"@PANECAST_VERSION@"* ]] || fail "the manual page has no version"
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "check-install: the installed program, desktop entry, icons and manual page are in place"
