#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not use. The
# layers, lowest first, and what each may use besides itself:
#   outputs   update/{outputs,silentoutputs,forwardingoutputs,messages,logmessage,loglines,updatesteps}:
#             what a load and an update report through, and the log's lines
#   language  language/: which language a run speaks, and its translations   - nothing
#   image     window/{crc16,image}: the image storage and its checksum       - outputs
#   formats   formats/: Intel HEX and S-record text read into the image      - image, outputs
#   numbers   numbers/: a board's serial number, its encoding and its place
#             in the image                                                   - image, outputs
#   link      link/: byte channel and clock, serial port, port paths and
#             problems, adapter search, the port-opener seam                 - image, outputs
#   protocol  update/ but the worker: frames, session, bank, sequence,
#             outcome, start address                                         - link, image, outputs
#   worker    update/{worker,unit2}: one update, from adapter search to
#             port close, and the window's thread round it                   - protocol and below
#   records   records/: the records of every update, their store, writer,
#             spool and text forms; Printable                                - protocol (the outcome words)
#   station   station/: several updates at once, slot by slot               - worker and below, formats, numbers, records,
#             language
#   cli       cli/: quillmar-flash                                           - station and below
#   stationwindow  stationwindow/: the station's window                     - station and below
#   window    window/{unit1,main}: the window, which never uses the station - worker and below, formats
# sim/, tests/ and bench/ sit beside the front ends and may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

layer_of() {
    case $1 in
        window/unit1.* | window/main.*) echo window ;;
        window/*) echo image ;;
        update/outputs.* | update/silentoutputs.* | update/forwardingoutputs.* | update/messages.* | update/logmessage.* | \
            update/loglines.* | update/updatesteps.*) echo outputs ;;
        language/*) echo language ;;
        formats/*) echo formats ;;
        numbers/*) echo numbers ;;
        link/*) echo link ;;
        update/worker.* | update/unit2.*) echo worker ;;
        update/*) echo protocol ;;
        records/*) echo records ;;
        station/*) echo station ;;
        cli/*) echo cli ;;
        stationwindow/*) echo stationwindow ;;
        *) echo any ;;
    esac
}

declare -A may_use=(
    [outputs]="outputs"
    [language]="language"
    [image]="image outputs"
    [formats]="formats image outputs"
    [numbers]="numbers image outputs"
    [link]="link image outputs"
    [protocol]="protocol link image outputs"
    [worker]="worker protocol link image outputs"
    [records]="records protocol"
    [station]="station language records worker protocol link formats numbers image outputs"
    [cli]="cli station language records worker protocol link formats numbers image outputs"
    [stationwindow]="stationwindow station language records worker protocol link formats numbers image outputs"
    [window]="window worker protocol link formats image outputs"
)

folders=(window formats numbers link update records station cli stationwindow language)
patterns=()
for d in "${folders[@]}"; do
    patterns+=("$d/*")
done

# Every project header by its bare name (includes name headers that way).
declare -A header_layer
while IFS= read -r h; do
    header_layer[$(basename "$h")]=$(layer_of "$h")
done < <(git ls-files "${patterns[@]}" | grep -E '\.h$')

bad=0
while IFS= read -r f; do
    own=$(layer_of "$f")
    [ "$own" = any ] || [ ! -f "$f" ] && continue
    while IFS= read -r inc; do
        theirs=${header_layer[$inc]:-}
        [ -z "$theirs" ] && continue
        if [[ " ${may_use[$own]} " != *" $theirs "* ]]; then
            echo "layer check: $f ($own) includes $inc ($theirs); $own may use: ${may_use[$own]}" >&2
            bad=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done < <(git ls-files "${patterns[@]}" | grep -E '\.(h|cpp)$')

if [ $bad -ne 0 ]; then
    echo "layer check: failed" >&2
    exit 1
fi
echo "layer check: passed"
