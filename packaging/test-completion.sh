#!/usr/bin/env bash
# Drives the bash completion the way readline does and checks what it offers.
# Usage: test-completion.sh QUILLMAR_FLASH QUILLMAR_SIM QUILLMAR_STATION
# The device names are checked inside the simulated adapter's testbed, where
# two adapters are plugged in; the rest runs in a scratch directory.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
flash=$(realpath "$1")
sim=$(realpath "$2")
station=$(realpath "$3")
failed=0

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || exit 1
# shellcheck disable=SC1091
source "$here/quillmar.bash-completion"
# Outside readline there are no display options to set.
compopt() { :; }

# offers FUNCTION WORD... : EXPECTED...: completes the last WORD (words as
# readline splits them, "=" on its own) and compares the sorted offers.
offers() {
    local func=$1
    shift
    local -a words=()
    while [ "$1" != ":" ]; do words+=("$1"); shift; done
    shift
    local line
    line=$(printf '%s' "${words[@]/#/ }")
    line=${line# }
    line=${line// = /=}
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$func" "${words[0]}" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]}"
    local got want
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
    if [ "$got" = "$want" ]; then
        echo "ok: '$line'"
    else
        echo "FAIL: '$line'"
        echo "  expected: $want"
        echo "  offered:  $got"
        failed=1
    fi
}

if [ "${4-}" = "--in-testbed" ]; then
    # The simulated adapters have by-id and by-path links, as udev makes for
    # real ones (by-path names the USB socket).
    byid=/dev/serial/by-id/usb-STMicroelectronics_Simulated_Zerlo_adapter_QUILLMAR-SIM
    ids="$byid-1-if00 $byid-2-if00"
    socket=/dev/serial/by-path/pci-0000:00:14.0-usb-0
    bypath="$socket:1:1.0 $socket:2:1.0"
    ttys="/dev/ttyACM116 /dev/ttyACM117"
    # shellcheck disable=SC2086
    {
        offers _quillmar_flash "$flash" --port "" : $ids $bypath $ttys
        offers _quillmar_flash "$flash" --port /dev/tty : $ttys
        offers _quillmar_flash "$flash" --port /dev/serial/ : $ids $bypath
        offers _quillmar_flash "$flash" --port /dev/serial/by-p : $bypath
        offers _quillmar_flash "$flash" --port = "" : $ids $bypath $ttys
    }
    # Serial numbers as --list gives them.
    offers _quillmar_flash "$flash" --serial "" : QUILLMAR-SIM-1 QUILLMAR-SIM-2
    offers _quillmar_flash "$flash" --serial QUILLMAR-SIM-2 : QUILLMAR-SIM-2
    offers _quillmar_flash "$flash" --serial = Q : QUILLMAR-SIM-1 QUILLMAR-SIM-2
    offers _quillmar_flash "$flash" --serial X :
    exit $failed
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
touch sample.bin sample.hex line1.json
mkdir images

# The options are whatever --help lists today, nothing more and nothing less:
# of "-v, --verbose" the long name, of an option with a short name only that.
help_options=$("$flash" --help | sed -nE 's/^ +(-[[:alnum:]], )?(--[[:alnum:]-]+).*/\2/p; t; s/^ +(-[[:alnum:]])([ ,].*|$)/\1/p')
# shellcheck disable=SC2086
offers _quillmar_flash "$flash" -- : $help_options
offers _quillmar_flash "$flash" --add : --address
# A value nobody can guess gets no offer, not file names.
offers _quillmar_flash "$flash" --address "" :
offers _quillmar_flash "$flash" --address 0x800C800 sam : sample.bin sample.hex
offers _quillmar_flash "$flash" --port /dev/ttyACM0 "" : sample.bin sample.hex line1.json images
# A records file, and an image to read the records of, are files.
offers _quillmar_flash "$flash" --records sam : sample.bin sample.hex
offers _quillmar_flash "$flash" --history --image sam : sample.bin sample.hex
offers _quillmar_flash "$flash" --operator "" :
# The result hook is a program's file; its time-out is the user's.
offers _quillmar_flash "$flash" --loop --on-result sam : sample.bin sample.hex
offers _quillmar_flash "$flash" --loop --on-result ./hook --on-result-timeout "" :
# The report is a file; --by offers its keys, after a comma too.
offers _quillmar_flash "$flash" --report sam : sample.bin sample.hex
offers _quillmar_flash "$flash" --summary --by s : station slot
offers _quillmar_flash "$flash" --summary --by day,o : day,operator
# No adapter here: nothing to offer rather than a wrong path or serial number.
offers _quillmar_flash "$flash" --port "" :
offers _quillmar_flash "$flash" --serial "" :

# A later quillmar-flash with more options: the same completion follows its
# --help, short names included.
cat >newer-flash <<'HELP'
#!/bin/sh
cat <<'TEXT'
Usage: quillmar-flash [OPTIONS] IMAGE
  -p, --port DEVICE     the serial port
  --format FORMAT       auto, bin, ihex, srec or elf
  --pace MODE           fixed or reply
  --progress MODE       auto, lines or none
  --retries N           tries per request
  --json                one JSON object per line
  -v, --verbose         more
  -q                    less
  -V, --version         show the version
TEXT
HELP
chmod +x newer-flash
offers _quillmar_flash ./newer-flash - : --port --format --pace --progress --retries --json --verbose -q --version
offers _quillmar_flash ./newer-flash --format "" : auto bin ihex srec elf
offers _quillmar_flash ./newer-flash --format e : elf
offers _quillmar_flash ./newer-flash --format = i : ihex
offers _quillmar_flash ./newer-flash --pace "" : fixed reply
offers _quillmar_flash ./newer-flash --progress l : lines
offers _quillmar_flash ./newer-flash --retries "" :
offers _quillmar_flash ./newer-flash -v sam : sample.bin sample.hex
offers _quillmar_flash ./newer-flash --json -V sam : sample.bin sample.hex

offers _quillmar_sim "$sim" --p : --pty
offers _quillmar_sim "$sim" --busy-slot "" : 0 1
offers _quillmar_sim "$sim" --silent 7 --stray-byte "" : 1 2 3 4 5 6 7 8
offers _quillmar_sim "$sim" --flash-out sa : sample.bin sample.hex
offers _quillmar_sim "$sim" --never-boot "" : $("$sim" --help | sed -nE 's/^ +(-[[:alnum:]], )?(--[[:alnum:]-]+).*/\2/p') --
# After "--" it completes the command to run, then that command's words.
offers _quillmar_sim "$sim" --never-boot -- ./newer-fla : ./newer-flash
offers _quillmar_sim "$sim" -- "$flash" --add : --address

# The station window takes its options and one profile, a JSON file.
offers _quillmar_station "$station" - : --help --version
offers _quillmar_station "$station" "" : line1.json images
offers _quillmar_station "$station" li : line1.json

"$sim" --adapters 2 --tty ttyACM116 -- bash "$here/test-completion.sh" "$flash" "$sim" "$station" --in-testbed || failed=1
exit $failed
