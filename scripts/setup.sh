#!/usr/bin/env bash
# Installs what building and testing quokka-pack needs on Debian 12, and only
# what is missing, so a second run costs a few dpkg queries.
#
#   scripts/setup.sh          build dependencies (FLTK, zlib, X11, libjxl, libcrypto, libzpaq source)
#   scripts/setup.sh --test   the above plus the tools the test suite drives
#
# libzpaq has no -dev package in Debian, so its two source files are taken
# from Debian's source package "zpaq" into a cache outside the repository;
# CMake finds them there (see cmake/libzpaq.cmake).
set -euo pipefail

want_test=0
[ "${1:-}" = "--test" ] && want_test=1

build_pkgs=(build-essential cmake pkg-config libfltk1.3-dev zlib1g-dev libx11-dev libglib2.0-dev
            libacl1-dev dpkg-dev libjxl-dev libssl-dev)
# googletest for the unit tests; clang with its libFuzzer and sanitizer
# runtimes for the checked build; the others are driven by end-to-end tests.
# gnome-themes-extra-data is Debian's Adwaita-dark; dbus-daemon runs a private
# session bus for a fake settings portal; acl and attr (setfacl, getfacl,
# setfattr, getfattr) set and compare ACLs and extended attributes;
# fonts-wqy-zenhei has the CJK glyphs the default face lacks, for the test
# that names in other scripts are drawn.
test_pkgs=(libgtest-dev clang libclang-rt-14-dev xvfb xdotool xsettingsd imagemagick pngcheck
           unzip gzip python3-gi gir1.2-gtk-3.0 python3-pil x11-utils gnome-themes-extra-data
           dbus-daemon openbox desktop-file-utils shared-mime-info acl attr zpaq
           fonts-wqy-zenhei)

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

missing=()
pkgs=("${build_pkgs[@]}")
[ "$want_test" = 1 ] && pkgs+=("${test_pkgs[@]}")
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

updated=0
apt_update() {
  if [ "$updated" = 0 ]; then
    $SUDO apt-get update -qq
    updated=1
  fi
}

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cache="${QKPACK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quokka-pack}"
zdir="$cache/libzpaq"
if [ -f "$zdir/libzpaq.cpp" ] && [ -f "$zdir/libzpaq.h" ]; then
  exit 0
fi
if [ -f /usr/include/libzpaq.h ] || [ -f /usr/local/include/libzpaq.h ]; then
  exit 0   # a system libzpaq is used as it is
fi

# apt-get source needs a deb-src entry; Debian 12 images often ship without one.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: enabling Debian source index"
  $SUDO tee /etc/apt/sources.list.d/quokka-pack-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  updated=0
fi
apt_update

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && apt-get source -qq --download-only zpaq >/dev/null && dpkg-source -x --no-check ./zpaq_*.dsc src >/dev/null )
src=$(find "$work/src" -name libzpaq.cpp -printf '%h\n' | head -n 1)
[ -n "$src" ] || { echo "setup: libzpaq.cpp not found in Debian's zpaq source" >&2; exit 1; }
mkdir -p "$zdir"
cp "$src/libzpaq.cpp" "$src/libzpaq.h" "$zdir/"
echo "setup: libzpaq source in $zdir"
