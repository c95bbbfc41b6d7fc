#!/usr/bin/env bash
# Fails when a text the program shows has no translation, or a translation
# is kept for a text the code no longer has: lupdate over the code must find
# nothing to add or mark in the .ts files as committed.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash translations/update.sh "$work"
status=0
for ts in quillmar_en.ts quillmar_ru.ts; do
    if ! diff -u "translations/$ts" "$work/$ts"; then
        echo "translations/$ts is not what the code has: run translations/update.sh" >&2
        status=1
    fi
    if grep -n -B2 -E 'type="(unfinished|vanished|obsolete)"' "$work/$ts"; then
        echo "translations/$ts: texts above are untranslated or no longer in the code" \
            "(a row in translations/*.tsv, then translations/update.sh)" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "translations: every text translated, none left over"
exit $status
