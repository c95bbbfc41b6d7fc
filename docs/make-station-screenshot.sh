#!/usr/bin/env bash
# Remakes the station window's screenshots in docs/, English and Russian:
# before Start, three boards flashing (the second adapter's board on its
# second attempt), a failed board after its removal (the third adapter's
# boards fail their check) and History…; docs/station.png is the English
# flashing one. Needs xvfb and openbox (apt-get install xvfb xauth openbox)
# and a build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
for language in en ru; do
    xvfb-run -a -s "-screen 0 1400x900x24" sh -c '
        openbox >/dev/null 2>&1 &
        sleep 1
        build/sim/quillmar-sim --adapters 3 --boards 3:1000:3000 --only 2 --silent 2:1 --only 3 --wrong-crc \
            -- build/tests/tools/stationshot docs '"$language"'
    '
done
cp docs/station-flashing-en.png docs/station.png
echo "docs/station.png"
