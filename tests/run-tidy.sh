#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the top) over the project's own sources as
# a build tree compiled them; any finding fails. Qt's generated code (moc, uic
# under the build tree) is left alone; headers are checked through the sources
# that include them.
#
#   bash tests/run-tidy.sh [BUILD_DIR]     # default build-asan (clang)
#
# The build tree must be built (the sources include moc and uic output).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-$top/build-asan}
jobs=${QUILLMAR_TIDY_JOBS:-2}

if [ ! -f "$build/compile_commands.json" ]; then
    echo "clang-tidy: no $build/compile_commands.json (configure and build first)" >&2
    exit 1
fi
# run-clang-tidy takes a regular expression over absolute file names.
escaped=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$top")
log=$build/clang-tidy.log
if run-clang-tidy -p "$build" -j "$jobs" -quiet "^$escaped/(outputs|window|formats|numbers|link|update|records|station|cli|stationwindow|language|sim|bench|tests)/" >"$log" 2>&1; then
    echo "clang-tidy: clean"
else
    # Only the findings and their notes, not the command lines.
    grep -v '^clang-tidy' "$log" | grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated' >&2 || true
    echo "clang-tidy: findings above (all of it in $log)" >&2
    exit 1
fi
