#!/usr/bin/env bash
# Brings the translations up to date with the code: lupdate adds the texts
# the code gained and marks the ones it lost, then each table (log_en.tsv,
# window_ru.tsv) fills in what it translates. With a folder given, the .ts
# files are written there instead (the check compares those with these).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-translations}
lupdate=$(command -v lupdate6 || true)
[ -n "$lupdate" ] || lupdate=/usr/lib/qt6/bin/lupdate
if [ "$out" != translations ]; then
    cp translations/quillmar_en.ts translations/quillmar_ru.ts "$out"/
fi
# The log lines' source texts are the boot loader's documented Russian; the
# windows and the command line speak English.
"$lupdate" -silent -locations none -source-language ru_RU -target-language en_US \
    outputs/loglines.cpp -ts "$out/quillmar_en.ts"
"$lupdate" -silent -locations none -source-language en_US -target-language ru_RU \
    stationwindow -ts "$out/quillmar_ru.ts"
python3 translations/fill.py "$out/quillmar_en.ts" translations/log_en.tsv
python3 translations/fill.py "$out/quillmar_ru.ts" translations/window_ru.tsv
# lupdate's own layout, so that a file that changed nothing compares equal.
"$lupdate" -silent -locations none outputs/loglines.cpp -ts "$out/quillmar_en.ts"
"$lupdate" -silent -locations none stationwindow -ts "$out/quillmar_ru.ts"
