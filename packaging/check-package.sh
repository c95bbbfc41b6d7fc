#!/usr/bin/env bash
# Builds the Debian packages from a configured build directory and checks them:
# their contents against the expected paths, the desktop entry, the AppStream
# metainfo and lintian. As root, with neither package installed, it also
# installs both with apt and purges them again, checking that nothing is left
# (QUILLMAR_CHECK_INSTALL=no skips that).
# Usage: packaging/check-package.sh BUILD_DIR
set -uo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
    echo "usage: $0 BUILD_DIR (a configured build directory)" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
failed=0

ok() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failed=1; }
skip() { echo "skipped: $*"; }

echo "--- building the packages"
rm -f "$build"/quillmar*_"$version"_"$arch".deb
if ! cmake --build "$build" || ! (cd "$build" && cpack -G DEB >/dev/null); then
    fail "building the packages"
    exit 1
fi
main_deb=$build/quillmar_${version}_${arch}.deb
sim_deb=$build/quillmar-sim_${version}_${arch}.deb

echo "--- contents"
expected_main="/usr/bin/quillmar
/usr/bin/quillmar-flash
/usr/bin/quillmar-station
/usr/lib/systemd/system/quillmar-station@.service
/usr/lib/udev/rules.d/70-quillmar-zerlo.rules
/usr/share/applications/quillmar-station.desktop
/usr/share/applications/quillmar.desktop
/usr/share/bash-completion/completions/quillmar-flash
/usr/share/bash-completion/completions/quillmar-station
/usr/share/doc/quillmar/README.md
/usr/share/doc/quillmar/changelog.gz
/usr/share/doc/quillmar/copyright
/usr/share/doc/quillmar/examples/station.json
/usr/share/doc/quillmar/records.md
/usr/share/icons/hicolor/scalable/apps/quillmar.svg
/usr/share/man/man1/quillmar-flash.1.gz
/usr/share/man/man1/quillmar-station.1.gz
/usr/share/man/man1/quillmar.1.gz
/usr/share/metainfo/org.quillmar.quillmar.metainfo.xml
/usr/share/metainfo/org.quillmar.station.metainfo.xml"
expected_sim="/usr/bin/quillmar-sim
/usr/share/bash-completion/completions/quillmar-sim
/usr/share/doc/quillmar-sim/changelog.gz
/usr/share/doc/quillmar-sim/copyright
/usr/share/man/man1/quillmar-sim.1.gz"

# Files and links only, as absolute paths: directories follow from them.
contents() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort
}

check_contents() {
    local deb=$1 expected=$2 got
    if [ ! -f "$deb" ]; then
        fail "$(basename "$deb") was not made"
        return
    fi
    got=$(contents "$deb")
    if [ "$got" = "$(sort <<<"$expected")" ]; then
        ok "$(basename "$deb") holds the expected $(wc -l <<<"$got") files"
    else
        fail "$(basename "$deb") contents differ (- expected, + packaged):"
        diff <(sort <<<"$expected") <(echo "$got") | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/'
    fi
}
check_contents "$main_deb" "$expected_main"
check_contents "$sim_deb" "$expected_sim"

field() { dpkg-deb -f "$1" "$2" 2>/dev/null; }
for deb in "$main_deb" "$sim_deb"; do
    [ -f "$deb" ] || continue
    if grep -q 'libqt6core6' <<<"$(field "$deb" Depends)"; then
        ok "$(basename "$deb") depends on the libraries its programs link"
    else
        fail "$(basename "$deb") has no dependencies computed from its programs: $(field "$deb" Depends)"
    fi
done
# The listing is taken whole first: grep -q leaving early would end tar with
# SIGPIPE, which pipefail counts as a failure.
control=$([ -f "$main_deb" ] && dpkg-deb --ctrl-tarfile "$main_deb" | tar -t)
if grep -qx './postinst' <<<"$control" && grep -qx './postrm' <<<"$control"; then
    ok "quillmar reloads udev on install and removal"
else
    fail "quillmar has no postinst/postrm"
fi

echo "--- desktop entry and metainfo"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
[ -f "$main_deb" ] && dpkg-deb -x "$main_deb" "$unpacked"
metainfo=$unpacked/usr/share/metainfo/org.quillmar.quillmar.metainfo.xml
for entry in quillmar quillmar-station; do
    desktop=$unpacked/usr/share/applications/$entry.desktop
    if ! command -v desktop-file-validate >/dev/null; then
        fail "desktop-file-validate is missing (packaging/install-deps.sh installs it)"
    elif desktop-file-validate "$desktop"; then
        ok "desktop-file-validate $entry.desktop"
    else
        fail "desktop-file-validate $entry.desktop"
    fi
    icon=$(sed -n 's/^Icon=//p' "$desktop" 2>/dev/null)
    if [ -n "$icon" ] && [ -f "$unpacked/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]; then
        ok "$entry.desktop's icon $icon is in the package"
    else
        fail "$entry.desktop's icon '$icon' is not in the package"
    fi
done
station_metainfo=$unpacked/usr/share/metainfo/org.quillmar.station.metainfo.xml
for component in "$metainfo" "$station_metainfo"; do
    if ! command -v appstreamcli >/dev/null; then
        fail "appstreamcli is missing (packaging/install-deps.sh installs it)"
    elif appstreamcli validate --no-net "$component"; then
        ok "appstreamcli validate $(basename "$component")"
    else
        fail "appstreamcli validate $(basename "$component")"
    fi
done
if grep -q '<launchable type="desktop-id">quillmar-station.desktop</launchable>' "$station_metainfo" 2>/dev/null \
    && grep -q '<screenshot type="default">' "$station_metainfo"; then
    ok "the station's metainfo names its desktop entry and has a screenshot"
else
    fail "the station's metainfo lacks its desktop entry or a screenshot"
fi
if grep -q '<modalias>usb:v0483p5740d\*</modalias>' "$metainfo" 2>/dev/null \
    && grep -q '<launchable type="desktop-id">quillmar.desktop</launchable>' "$metainfo"; then
    ok "the metainfo names the adapter's modalias and the desktop entry"
else
    fail "the metainfo lacks the adapter's modalias or the desktop entry"
fi

echo "--- translations"
# Built into the programs: each language's texts must be in the packaged
# binaries, the English log lines heard from quillmar-flash itself (a port
# that does not exist ends the run after the load's lines) and the Russian
# window's translation found among quillmar-station's resources (Qt keeps
# resource names in UTF-16).
printf 'abc' >"$unpacked/language.bin"
flash_log() { env -i PATH=/usr/bin:/bin "$@" "$unpacked/usr/bin/quillmar-flash" --no-records \
    --port "$unpacked/no-such-tty" "$unpacked/language.bin" 2>/dev/null | head -1; }
if [ "$(flash_log LANG=en_US.UTF-8)" = "Bytes: 3" ] && [ "$(flash_log LANG=C.UTF-8)" = "Кол-во байт = 3" ]; then
    ok "quillmar-flash speaks English under en_US and the documented Russian under C"
else
    fail "quillmar-flash's English log lines are missing (got '$(flash_log LANG=en_US.UTF-8)')"
fi
for qm in quillmar_en.qm quillmar_ru.qm; do
    if python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-be") not in open(sys.argv[1], "rb").read())' \
        "$unpacked/usr/bin/quillmar-station" "$qm"; then
        ok "quillmar-station carries $qm"
    else
        fail "quillmar-station lacks $qm"
    fi
done

echo "--- manual pages and README"
[ -f "$sim_deb" ] && dpkg-deb -x "$sim_deb" "$unpacked"
# A page as man shows it, in plain ASCII and wide enough not to wrap the
# examples; then one section of it by its heading.
# Neither hyphenated nor justified, so that phrases match across line ends.
rendered() { LC_ALL=C MANWIDTH=200 man --nh --nj -l "$unpacked/usr/share/man/man1/$1.1.gz" 2>/dev/null | col -b; }
section() { awk -v name="$2" '/^[A-Z][A-Z ]*$/ { on = ($0 == name); next } on' <<<"$1"; }
if ! command -v man >/dev/null; then
    fail "man is missing (packaging/install-deps.sh installs man-db)"
else
    flash_page=$(rendered quillmar-flash)
    sim_page=$(rendered quillmar-sim)
    for heading in SYNOPSIS DESCRIPTION OPTIONS "JSON OUTPUT" "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
        if grep -qx "$heading" <<<"$flash_page"; then
            ok "quillmar-flash(1) has $heading"
        else
            fail "quillmar-flash(1) has no $heading section"
        fi
    done
    for heading in SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        if grep -qx "$heading" <<<"$sim_page"; then
            ok "quillmar-sim(1) has $heading"
        else
            fail "quillmar-sim(1) has no $heading section"
        fi
    done
    if grep -Eq '2[[:space:]]+when[[:space:]]+nothing[[:space:]]+was[[:space:]]+touched' <<<"$(section "$flash_page" "EXIT STATUS" | tr '\n' ' ')" \
        && ! grep -q 'confirmed the flash' <<<"$(section "$flash_page" OPTIONS)"; then
        ok "quillmar-flash(1) gives the exit status its own section, not the options'"
    else
        fail "quillmar-flash(1) files the exit status elsewhere than EXIT STATUS"
    fi
    if grep -qi 'this text' <<<"$flash_page$sim_page"; then
        fail "a manual page speaks of 'this text'"
    else
        ok "no manual page speaks of 'this text'"
    fi
    json=$(section "$flash_page" "JSON OUTPUT")
    missing_events=
    for event in log load port progress result adapter; do
        grep -q "\"event\":\"$event\"" <<<"$json" || missing_events+=" $event"
    done
    if [ -z "$missing_events" ] && grep -q crc_mismatch <<<"$json"; then
        ok "quillmar-flash(1) documents every JSON event and the outcome words"
    else
        fail "quillmar-flash(1) JSON OUTPUT lacks:${missing_events:- the outcome words}"
    fi
    sim_synopsis=$(section "$sim_page" SYNOPSIS)
    if grep -q 'quillmar-sim \[OPTIONS\] --pty' <<<"$sim_synopsis" \
        && grep -q 'quillmar-sim \[OPTIONS\] -- COMMAND' <<<"$sim_synopsis" \
        && ! grep -q 'quillmar-sim \[OPTIONS\]' <<<"$(section "$sim_page" DESCRIPTION)"; then
        ok "quillmar-sim(1) has both usages in SYNOPSIS"
    else
        fail "quillmar-sim(1) SYNOPSIS lacks a usage, or DESCRIPTION holds one"
    fi
fi
readme=$unpacked/usr/share/doc/quillmar/README.md
if [ -f "$readme" ] && cmp -s "$readme" "$source/README.md"; then
    ok "README.md is in /usr/share/doc/quillmar"
else
    fail "README.md is not in /usr/share/doc/quillmar as it is in the source"
fi
# README's install commands name the packages where the build leaves them:
# in build/, under the names made here.
bad_paths=
while read -r path; do
    [ -n "$path" ] || continue
    found=
    for deb in "$main_deb" "$sim_deb"; do
        # shellcheck disable=SC2053
        [[ $path == build/* && $(basename "$deb") == ${path#build/} ]] && found=1
    done
    [ -n "$found" ] || bad_paths+=" ./$path"
done < <(grep -o 'apt install \./[^` ]*' "$source/README.md" | sed 's|^apt install \./||')
if [ -z "$bad_paths" ] && grep -q 'apt install \./' "$source/README.md"; then
    ok "README's apt install commands name the packages in build/"
else
    fail "README's apt install commands name no package made in build/:${bad_paths}"
fi
# Every fuzz target the fuzz stage runs is named in README.
unnamed=
for target in $(sed -n 's/^targets=(\(.*\))$/\1/p' "$source/tests/run-fuzz.sh"); do
    grep -q "\b$target\b" "$source/README.md" || unnamed+=" $target"
done
if [ -z "$unnamed" ]; then
    ok "README names every fuzz target"
else
    fail "README does not name the fuzz targets:$unnamed"
fi

echo "--- lintian"
if command -v lintian >/dev/null; then
    # Information-level tags are shown but do not fail the check.
    report=$(lintian --fail-on error,warning "$main_deb" "$sim_deb" 2>&1)
    status=$?
    grep -v 'running with root privileges' <<<"$report"
    if [ "$status" -eq 0 ]; then
        ok "lintian: no errors or warnings"
    else
        fail "lintian"
    fi
else
    skip "lintian is not installed"
fi

echo "--- install and purge with apt"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
if [ "${QUILLMAR_CHECK_INSTALL:-yes}" = "no" ]; then
    skip "QUILLMAR_CHECK_INSTALL=no"
elif [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    skip "needs root and apt-get"
elif installed quillmar || installed quillmar-sim; then
    skip "a quillmar package is installed here already; leaving it alone"
else
    apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o DPkg::Lock::Timeout=300)
    if "${apt[@]}" install --no-install-recommends "$main_deb" "$sim_deb" >"$unpacked/apt.log" 2>&1; then
        ok "apt-get install"
        files=$(dpkg -L quillmar quillmar-sim | sort -u | while read -r f; do [ -d "$f" ] || echo "$f"; done)
        if /usr/bin/quillmar-flash --version >/dev/null && /usr/bin/quillmar-sim --help >/dev/null; then
            ok "the installed programs run"
        else
            fail "the installed programs do not run"
        fi
        # The template is checked as an instance, as systemd would load it;
        # verify also checks that ExecStart's program is there.
        unit_dir=$(mktemp -d)
        cp /usr/lib/systemd/system/quillmar-station@.service "$unit_dir/quillmar-station@line1.service"
        if ! command -v systemd-analyze >/dev/null; then
            fail "systemd-analyze is missing (packaging/install-deps.sh installs systemd)"
        elif verify=$(cd "$unit_dir" && systemd-analyze verify --man=no ./quillmar-station@line1.service 2>&1) \
            && ! grep -q 'quillmar-station@' <<<"$verify"; then
            ok "systemd-analyze verify quillmar-station@line1.service"
        else
            fail "systemd-analyze verify quillmar-station@line1.service: $verify"
        fi
        rm -rf "$unit_dir"
        for f in /usr/lib/systemd/system/quillmar-station@.service /usr/share/doc/quillmar/examples/station.json \
            /usr/share/bash-completion/completions/quillmar-station; do
            [ -f "$f" ] && ok "installed: $f" || fail "not installed: $f"
        done
        if "${apt[@]}" remove --purge quillmar quillmar-sim >>"$unpacked/apt.log" 2>&1; then
            ok "apt-get remove --purge"
        else
            fail "apt-get remove --purge"
            cat "$unpacked/apt.log"
        fi
        left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <<<"$files")
        if [ -z "$left" ]; then
            ok "no file of the packages is left"
        else
            fail "left behind after purging: $left"
        fi
    else
        fail "apt-get install"
        cat "$unpacked/apt.log"
    fi
fi

if [ "$failed" -ne 0 ]; then
    echo "package checks failed"
    exit 1
fi
echo "package checks passed"
