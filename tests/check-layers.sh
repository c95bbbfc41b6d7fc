#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. The
# layers, lowest first:
#   0 image    window/{crc16,image,outputs,messages,imageformats...}: the image and the two outputs
#   1 link     link/: the byte channel and clock, the serial port, the adapter search
#   2 protocol update/ but the worker: frames, session, bank, sequence, outcome, start address
#   3 worker   update/{worker,unit2}: one update on a thread, from adapter search to port close
#   4 station  station/: the records (and what front ends share above the worker)
#   5 front    window/{unit1,main}, cli/: the window and the command line
# sim/, tests/ and bench/ sit beside the front ends and may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {
    case $1 in
        window/unit1.*|window/main.*|cli/*) echo 5 ;;
        station/*) echo 4 ;;
        update/worker.*|update/unit2.*) echo 3 ;;
        update/*) echo 2 ;;
        link/*) echo 1 ;;
        window/*) echo 0 ;;
        *) echo 9 ;;
    esac
}

# Every project header by its bare name (includes name headers that way).
declare -A header_layer
while IFS= read -r h; do
    header_layer[$(basename "$h")]=$(layer_of "$h")
done < <(git ls-files 'window/*.h' 'link/*.h' 'update/*.h' 'station/*.h' 'cli/*.h')

bad=0
while IFS= read -r f; do
    own=$(layer_of "$f")
    [ "$own" -eq 9 ] && continue
    while IFS= read -r inc; do
        above=${header_layer[$inc]:-}
        if [ -n "$above" ] && [ "$above" -gt "$own" ]; then
            echo "layer check: $f (layer $own) includes $inc (layer $above)" >&2
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done < <(git ls-files 'window/*' 'link/*' 'update/*' 'station/*' 'cli/*' | grep -E '\.(h|cpp)$')

if [ $bad -ne 0 ]; then
    echo "layer check: failed" >&2
    exit 1
fi
echo "layer check: passed"
