#!/usr/bin/env bash
# Builds and runs every test: the whole suite in a plain build and under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests (worker,
# window, quillmar-flash) under ThreadSanitizer, and short fuzzing runs.
# Run from anywhere; build trees go next to the sources (build*, ignored).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
sup=$top/tests/sanitizers

# Most tests wait on the protocol's fixed pace, not on the CPU.
test_jobs=${QUILLMAR_TEST_JOBS:-8}
passed=0
failed=0

# configure DIR [cmake args...]; then build and run ctest with the rest.
stage() {
    local name=$1 dir=$2; shift 2
    local -a cmake_args=() ctest_args=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    ctest_args=("$@")
    echo "=== $name"
    cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
    cmake --build "$dir"
    local log
    log=$(mktemp)
    if ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "${ctest_args[@]}" 2>&1 | tee "$log"; then :; fi
    local line total bad
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
    rm -f "$log"
    if [ -z "$line" ]; then
        echo "$name: ctest printed no summary" >&2
        exit 1
    fi
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    if [ "$bad" -ne 0 ]; then
        echo "$name: $bad failed"
        echo "run-all: $passed passed, $failed failed"
        exit 1
    fi
}

export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$sup/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$sup/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

stage "plain build" build -DCMAKE_BUILD_TYPE=RelWithDebInfo

stage "AddressSanitizer + UndefinedBehaviorSanitizer" build-asan -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"

stage "ThreadSanitizer" build-tsan -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" -- -L thread

if [ -f tests/run-fuzz.sh ]; then
    echo "=== short fuzzing runs"
    bash tests/run-fuzz.sh
fi

echo "=== package checks" && bash packaging/check-package.sh build
echo "run-all: $passed passed, $failed failed"
