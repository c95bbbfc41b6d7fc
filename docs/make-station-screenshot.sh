#!/usr/bin/env bash
# Remakes docs/station.png: the station window with three simulated adapters
# during a run, one board passed and others flashing. Needs xvfb and openbox
# (apt-get install xvfb xauth openbox) and a build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    openbox >/dev/null 2>&1 &
    sleep 1
    build/sim/quillmar-sim --adapters 3 --boards 2:1000:3000 --only 2 --boards 2:2500:3000 \
        -- build/tests/tools/stationshot docs/station.png
'
echo "docs/station.png"
