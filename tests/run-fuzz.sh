#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang, address and undefined-
# behaviour sanitizers in their own build directory, runs each for a bounded
# time and exits non-zero if any of them found a crash.
#
#   bash tests/run-fuzz.sh                          # 20 s per target
#   QUILLMAR_FUZZ_SECONDS=600 bash tests/run-fuzz.sh  # a longer hunt
#   QUILLMAR_FUZZ_BUILD=/tmp/fz bash tests/run-fuzz.sh  # elsewhere than build-fuzz
#   QUILLMAR_FUZZ_SREC_CAT=$(command -v srec_cat) bash tests/run-fuzz.sh  # image formats against srec_cat too
#
# Corpora grow in <build>/fuzz-corpus/<target> and are reused by the next run.
# A crash is saved in <build>/fuzz-artifacts/<target>/; replay it with
#   <build>/tests/fuzz/<target> <file>
# Inputs in tests/fuzz/regressions/<target> (what earlier runs found, since
# mended) are replayed on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${QUILLMAR_FUZZ_BUILD:-$src/build-fuzz}
seconds=${QUILLMAR_FUZZ_SECONDS:-20}
targets=(fuzz_startaddress fuzz_devicemodel fuzz_update fuzz_imageformats)

# The fuzz preset: clang, coverage and sanitizers on the libraries too; only
# the fuzz executables link the fuzzer's main (tests/fuzz/CMakeLists.txt).
rm -f "$build/fuzz-junit.xml"
cmake --preset fuzz -B "$build" >/dev/null
if [ "$build" = "$src/build-fuzz" ]; then
    cmake --build --preset fuzz
else
    cmake --build "$build" --target "${targets[@]}"
fi

# Seeds: texts the start-address box accepts and refuses, and a few updates.
seeds=$build/fuzz-seeds
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_startaddress,fuzz_devicemodel,fuzz_update,fuzz_imageformats}
i=0
for t in "0x800C800" "   \$800C800" "x800c800" "0X0800c800" "134268928" "-2147483648" "2147483647" "+5" "-0" \
         "0xFFFFFFFF" "0x100000000" "2147483648" "-0x10" "0x" "12 34" "99999999999999999999999" ""; do
    printf '%s' "$t" >"$seeds/fuzz_startaddress/$((i++))"
done
cat >"$build/fuzz-startaddress.dict" <<'EOF'
"0x"
"0X"
"$"
"x"
"X"
" "
"-"
"+"
"2147483647"
"2147483648"
"4294967295"
"FFFFFFFF"
"100000000"
EOF
# Binary seeds as hex, laid out as the targets read their input.
seed() { printf "$(sed 's/../\\x&/g' <<<"$2")" >"$seeds/$1"; }
# Device model without faults, then EnterBoot, SetParams and GetStatus frames.
seed fuzz_devicemodel/frames 000000000000000000000000000000000000\
0100000f00010100000000000000000000640f000106000f00
# Update, mode A on a faithful line: 100 bytes, one whole bank, 2500 bytes.
seed fuzz_update/small 00000064
seed fuzz_update/bank 00ff
seed fuzz_update/frames 000009c4
# Update, mode B: replies of a device that takes 100 bytes without a fault.
seed fuzz_update/scripted 0100006400000000000000000009010000110010000009020000090300001100300000110030000009\
0400000905000009050000090500000906000011003000001100300000090800001100b00000

# Image formats: small Intel HEX and S-record texts, and the words they are made of.
printf ':020000040800F2\n:10C80000000102030405060708090A0B0C0D0E0FB0\n:040000050800C52604\n:00000001FF\n' \
    >"$seeds/fuzz_imageformats/ihex"
printf ':020000021000EC\r\n:0100100002ED\r\n:00000001FF\r\n' >"$seeds/fuzz_imageformats/segment"
printf 'S00600004844521B\nS107000001020304EE\nS5030001FB\nS9030000FC\n' >"$seeds/fuzz_imageformats/s19"
printf 'S30908000000AABBCCDDE0\nS70500000000FA\n' >"$seeds/fuzz_imageformats/s37"
# A small linked ELF32 big-endian: code in flash, data loaded from flash into RAM, zero-initialised RAM.
seed fuzz_imageformats/elf32be 7f454c4601020100000000000000000000020004000000010000000000000034000000900000000000340020000200280005\
0004000000010000000000000f8c00000f8c0000007800000078000000070000000400000001000000782000000000001004\
000000040000001400000007000000040102030405060708002e7368737472746162002e74002e64002e6200000000000000\
000000000000000000000000000000000000000000000000000000000000000000000000000b000000010000000600001000\
0000007400000004000000000000000000000001000000000000000e00000001000000032000000000000078000000040000\
0000000000000000000100000000000000110000000800000003200000040000007c00000010000000000000000000000001\
00000000000000010000000300000000000000000000007c0000001400000000000000000000000100000000
cat >"$build/fuzz-imageformats.dict" <<'EOF'
"\x7fELF\x01\x02\x01"
"\x7fELF\x02\x01\x01"
":"
"\x0d\x0a"
":00000001FF"
":02000004"
":02000002"
":04000003"
":04000005"
"S0"
"S1"
"S2"
"S3"
"S5"
"S6"
"S7"
"S8"
"S9"
"FFFF"
EOF

failed=0
summary=()
# One JUnit test case per target, for tests/run-all.sh.
junit=$build/fuzz-junit.xml
cases=()
for t in "${targets[@]}"; do
    corpus=$build/fuzz-corpus/$t
    artifacts=$build/fuzz-artifacts/$t
    log=$build/fuzz-logs/$t.log
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    inputs=("$corpus" "$seeds/$t")
    [ -d "$src/tests/fuzz/regressions/$t" ] && inputs+=("$src/tests/fuzz/regressions/$t")
    extra=()
    [ "$t" = fuzz_startaddress ] && extra+=("-dict=$build/fuzz-startaddress.dict")
    [ "$t" = fuzz_imageformats ] && extra+=("-dict=$build/fuzz-imageformats.dict")
    echo "== $t: $seconds s"
    status=0
    "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${extra[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d' ' -f2 || true)
    if [ "$status" -eq 0 ]; then
        summary+=("$t: ok, ${runs:-?} runs, ${rate:-?} exec/s, cov ${cov:-?}, peak ${rss:-?} MB")
        cases+=("<testcase name=\"$t\" classname=\"fuzz\"/>")
    else
        failed=1
        tail -n 40 "$log"
        summary+=("$t: FAILED (exit $status), see $log and $artifacts")
        cases+=("<testcase name=\"$t\" classname=\"fuzz\"><failure message=\"exit $status\"/></testcase>")
    fi
done
{
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo "<testsuite name=\"fuzz\" tests=\"${#targets[@]}\">"
    printf '%s\n' "${cases[@]}"
    echo '</testsuite>'
} >"$junit"

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
