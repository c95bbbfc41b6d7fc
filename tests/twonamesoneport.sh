#!/bin/sh
# Two updates of one adapter started under two of its names: the first, by its
# /dev/serial/by-id link, waits on a device that never answers; the second, by
# the tty's own name, must find the port busy and leave it alone.
# Usage (inside quillmar-sim): twonamesoneport.sh QUILLMAR_FLASH WORKDIR
flash=$1
work=$2
mkdir -p "$work" || exit 2
printf 123456789 > "$work/image.bin"
byid=$(ls /dev/serial/by-id/* | head -n 1)
[ -n "$byid" ] || { echo "no by-id link in the test bed" >&2; exit 2; }

"$flash" --port "$byid" "$work/image.bin" > "$work/first.log" &
first=$!
until grep -q 'открыт' "$work/first.log"; do
    kill -0 $first 2>/dev/null || { echo "the first update did not get the port:" >&2; cat "$work/first.log" >&2; exit 1; }
    sleep 0.05
done
"$flash" "$work/image.bin" > "$work/second.log"
status=$?
kill $first
wait
cat "$work/second.log"
grep -qxF 'Состояние: Порт занят или не существует' "$work/second.log" && [ $status -eq 1 ]
