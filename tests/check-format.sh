#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format (.clang-format
# at the top) makes of it; prints each place. To fix a file:
#   clang-format -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.h' '*.cpp')
if "$clang_format" --dry-run --Werror "${files[@]}"; then
    echo "format check: passed (${#files[@]} files)"
else
    echo "format check: failed; clang-format -i FILE formats a file" >&2
    exit 1
fi
