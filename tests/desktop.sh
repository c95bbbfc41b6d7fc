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
# tests running side by side never race for a number. Now and then, with
# several starting at once, the window manager still cannot open the display
# it was given; the pair is then started again, up to three times.
startDesktop() {
    rm -f "$tmp/display"
    mkfifo "$tmp/display"
    Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
    xvfb=$!
    read -r number <"$tmp/display" || return 1
    export DISPLAY=":$number"

    openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
    wm=$!
    # Ready once it has taken the screen as an EWMH window manager.
    for _ in $(seq 200); do
        wmctrl -m >/dev/null 2>&1 && return 0
        kill -0 "$wm" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
for attempt in 1 2 3; do
    startDesktop && break
    cat "$tmp/xvfb.log" "$tmp/openbox.log" >&2 2>/dev/null || true
    kill "$wm" "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    wm=
    xvfb=
    if [ "$attempt" -eq 3 ]; then
        echo "desktop.sh: no display with a window manager after 3 tries" >&2
        exit 1
    fi
done

export QT_QPA_PLATFORM=xcb
"$@"
