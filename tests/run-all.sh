#!/usr/bin/env bash
# Builds and runs every test, each build from its preset in CMakePresets.json
# with warnings as errors: the layer, format and clang-tidy checks, the whole
# suite in a plain build (GCC) and under AddressSanitizer +
# UndefinedBehaviorSanitizer (Clang), the threaded tests (worker, window,
# quillmar-flash) under ThreadSanitizer, and short fuzzing runs.
# Run from anywhere; build trees go next to the sources (build*, ignored).
#
# Every stage goes on even when an earlier one failed. Results come from the
# JUnit files CTest (and tests/run-fuzz.sh) write, a check counts as one test;
# the last line is `run-all: N passed, M failed`, and the exit status is
# non-zero when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."

# The presets run 8 tests at a time: most wait on the protocol's fixed pace,
# not on the CPU.
# Every tree compiles through ccache (the presets' launcher), whose cache
# stays in the user's cache folder between runs. Paths are hashed relative to
# the checkout, and the build folder not at all, so that a fresh clone in
# another folder (as CI makes one) finds what an earlier clone compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
ccache --zero-stats >/dev/null 2>&1 || true
jobs=()
[ -n "${QUILLMAR_TEST_JOBS:-}" ] && jobs=(-j "$QUILLMAR_TEST_JOBS")
passed=0
failed=0

# Passed, failed and skipped test cases in a JUnit file, or nothing when it
# cannot be read.
junit_counts() {
    python3 - "$1" <<'EOF' 2>/dev/null
import sys
import xml.etree.ElementTree as ET
p = f = s = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("failure") is not None or case.find("error") is not None:
        f += 1
    elif case.find("skipped") is not None:
        s += 1
    else:
        p += 1
print(p, f, s)
EOF
}

# Adds a stage's JUnit results; a run that exited non-zero without a failing
# test case (a crash of the runner, no tests found) counts as one failure.
count_junit() {
    local name=$1 file=$2 status=$3 counts p f s
    counts=$(junit_counts "$file")
    if [ -z "$counts" ]; then
        echo "$name: no readable results in $file" >&2
        failed=$((failed + 1))
        return
    fi
    read -r p f s <<<"$counts"
    if [ "$status" -ne 0 ] && [ "$f" -eq 0 ]; then
        echo "$name: exited with status $status, no test failed" >&2
        f=1
    fi
    passed=$((passed + p))
    failed=$((failed + f))
    if [ "$s" -gt 0 ]; then
        echo "$name: $p passed, $f failed, $s skipped"
    else
        echo "$name: $p passed, $f failed"
    fi
}

# check NAME COMMAND...: a check that is one test.
check() {
    local name=$1; shift
    echo "=== $name"
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "$name: failed" >&2
        failed=$((failed + 1))
    fi
}

# suite NAME PRESET BUILD_DIR: configure, build and test one preset; a build
# that fails counts as one failed test.
suite() {
    local name=$1 preset=$2 dir=$3 status=0
    echo "=== $name"
    rm -f "$dir/junit.xml"
    if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
        echo "$name: build failed" >&2
        failed=$((failed + 1))
        return
    fi
    ctest --preset "$preset" "${jobs[@]}" || status=$?
    count_junit "$name" "$dir/junit.xml" "$status"
}

check "layer check" bash tests/check-layers.sh
check "translation check" bash tests/check-translations.sh
check "format check" bash tests/check-format.sh
suite "plain build" plain build
suite "AddressSanitizer + UndefinedBehaviorSanitizer" asan build-asan
check "clang-tidy" bash tests/run-tidy.sh build-asan
suite "ThreadSanitizer" tsan build-tsan
check "package checks" bash packaging/check-package.sh build

if [ -f tests/run-fuzz.sh ]; then
    echo "=== short fuzzing runs"
    status=0
    bash tests/run-fuzz.sh || status=$?
    count_junit "fuzzing" "${QUILLMAR_FUZZ_BUILD:-build-fuzz}/fuzz-junit.xml" "$status"
fi

ccache --show-stats 2>/dev/null | grep -iE '^ *(hits|misses|cacheable calls)' || true
echo "run-all: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
