#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library and the tool, from the whole test
# suite, the same on every run. After `cmake --preset coverage`:
#
#     tests/coverage/run.sh
#
# builds, clears the counts, runs every test, and writes the report to
# build/coverage/report (index.html, one page per file, summary.json), then
# prints lines and branches per file. The figures are for reading: nothing
# here fails on a low one.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/coverage
jobs=$(nproc)
cmake --build "$build" -j"$jobs"
# Counts written apart by an earlier build would not match this one's.
clear_apart() { rm -rf "${TMPDIR:-/tmp}"/kwi-coverage-apart /tmp/kwi-coverage-apart-*; }
find "$build" -name '*.gcda' -delete
clear_apart
trap clear_apart EXIT
ctest --test-dir "$build" -j"$jobs" --output-on-failure
rm -rf "$build/report"
mkdir -p "$build/report"
# The tests that read from many threads at once race the counters (atomic
# ones made the suite many times slower): a count can come out negative,
# which gcovr reports and skips rather than stops on. Its workers can hang
# after an error: bounded, so that it fails instead.
timeout 600 gcovr --root . --object-directory "$build" --filter 'src/' --filter 'tools/kwi/' \
  --exclude-unreachable-branches --exclude-throw-branches --gcov-ignore-parse-errors -j "$jobs" \
  --html-details "$build/report/index.html" --json-summary "$build/report/summary.json"
python3 - "$build/report/summary.json" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
row = "%-36s %8s %8s"
def percent(value):
    return "-" if value is None else "%.1f%%" % value
print(row % ("file", "lines", "branches"))
for f in sorted(summary["files"], key=lambda f: f["filename"]):
    print(row % (f["filename"], percent(f["line_percent"]), percent(f["branch_percent"])))
print(row % ("total", percent(summary["line_percent"]), percent(summary["branch_percent"])))
PY
