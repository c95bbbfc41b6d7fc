#!/usr/bin/env bash
# Installs what building, running and testing Quillmar needs on Debian 12.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-serialport-dev libgl-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n
    umockdev libumockdev-dev gir1.2-umockdev-1.0 libudev-dev
    xvfb xauth fonts-dejavu-core
    qt6-qpa-plugins openbox xdotool wmctrl
    dbus at-spi2-core python3-pyatspi
    clang libclang-rt-14-dev libboost-dev
    srecord libelf-dev binutils
    libqt6sql6-sqlite libqt6sql6-psql postgresql libpq-dev openssl
    chromium
    help2man man-db bash-completion dpkg-dev file
    lintian desktop-file-utils appstream systemd
    clang-format clang-tidy ccache python3
)

# sudo resets the environment, so what apt must see goes through env.
as_root=(env)
[ "$(id -u)" -eq 0 ] || as_root=(sudo env)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${as_root[@]}" DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
