#!/usr/bin/env bash
# Renames what breaks the naming rule in .clang-tidy (readability-identifier-naming)
# with clang-tidy's own fix-its, declarations and every use the compiler sees,
# over the project's sources as a build tree compiles them. The fuzz targets are
# only in the fuzz preset's tree, so its compile commands join in (configured is
# enough; they are skipped when it is absent). Run it after a merge brings in
# new names, then build and run tests/run-tidy.sh: what a macro or a string
# hides from the compiler is left for the build or tidy to show, and so is a
# new name that meets an old one (a helper run() next to a struct Run).
#
#   bash tests/apply-naming.sh [BUILD_DIR] [FUZZ_BUILD_DIR]   # default build-asan, build-fuzz
#
# The build tree must be built (the sources include moc and uic output).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-$top/build-asan}
fuzz=${2:-$top/build-fuzz}
jobs=${QUILLMAR_TIDY_JOBS:-2}

if [ ! -f "$build/compile_commands.json" ]; then
    echo "apply-naming: no $build/compile_commands.json (configure and build first)" >&2
    exit 1
fi
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
# One database: the build tree's own sources, then the fuzz targets.
python3 - "$top" "$build/compile_commands.json" "$fuzz/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, os, sys
top, main, fuzz, out = sys.argv[1:]
entries = json.load(open(main))
if os.path.exists(fuzz):
    entries += [e for e in json.load(open(fuzz)) if e['file'].startswith(top + '/tests/fuzz/')]
json.dump(entries, open(out, 'w'), indent=1)
EOF
escaped=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$top")
run-clang-tidy -p "$db" -j "$jobs" -quiet -fix -checks='-*,readability-identifier-naming' \
    "^$escaped/(window|formats|link|update|records|station|cli|stationwindow|sim|bench|tests)/" >"$db/log" 2>&1 || true
grep -E 'warning:|error:' "$db/log" | sort -u >&2 || true
# A longer or shorter name moves line breaks.
git diff --name-only -- '*.h' '*.cpp' | xargs -r clang-format -i
