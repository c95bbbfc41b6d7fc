#!/usr/bin/env bash
# Runs a command on an X display of its own (Xvfb) with a window manager
# (openbox): real focus, real pop-ups and real input, which the offscreen
# platform never shows. Usage: desktop.sh COMMAND [ARGS...]
set -euo pipefail

tmp=$(mktemp -d)
xvfb=
wm=
cleanUp() {
    [ -z "$wm" ] || kill "$wm" 2>/dev/null || true
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanUp EXIT

# The server picks a free display and names it once it accepts clients, so
# tests running side by side never race for a number.
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
read -r number <"$tmp/display" || { cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$number"

openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
wm=$!
# Ready once it has taken the screen as an EWMH window manager.
for _ in $(seq 200); do
    wmctrl -m >/dev/null 2>&1 && break
    kill -0 "$wm" 2>/dev/null || { cat "$tmp/openbox.log" >&2; exit 1; }
    sleep 0.05
done
wmctrl -m >/dev/null 2>&1 || { echo "desktop.sh: openbox did not start" >&2; exit 1; }

export QT_QPA_PLATFORM=xcb
"$@"
