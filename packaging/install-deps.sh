#!/usr/bin/env bash
# Installs what building, running and testing Quillmar needs on Debian 12.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev libqt6serialport6-dev libgl-dev
    umockdev libumockdev-dev gir1.2-umockdev-1.0
    xvfb xauth fonts-dejavu-core
    qt6-qpa-plugins openbox xdotool wmctrl
    dbus at-spi2-core python3-pyatspi
    clang libclang-rt-14-dev libboost-dev
    srecord
    clang-format clang-tidy ccache python3
)

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    "${as_root[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
