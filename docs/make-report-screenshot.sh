#!/usr/bin/env bash
# Remakes docs/report.png: quillmar-flash --report over the test's store of
# three stations, two operators and two days, as headless Chromium draws it.
# Needs chromium and a build in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLMAR_REPORT_SCREENSHOT="$PWD/docs/report.png" build/tests/tst_report reportInBrowser >/dev/null
echo "docs/report.png"
