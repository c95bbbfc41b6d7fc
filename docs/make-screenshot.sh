#!/usr/bin/env bash
# Remakes docs/window.png: the window, with a window manager's frame, after a
# complete update into the simulated adapter (about 20 s). Needs xvfb and
# openbox (apt-get install xvfb xauth openbox) and a build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
xvfb-run -a -s "-screen 0 800x600x24" sh -c '
    openbox >/dev/null 2>&1 &
    sleep 1
    build/sim/quillmar-sim -- build/tests/tools/screenshot docs/window.png
'
echo "docs/window.png"
