#!/bin/sh
# SPDX-License-Identifier: MIT
# Every manual page is clean under mandoc -Tlint and groff -ww; a page that
# only sources another (.so) names one that exists.
set -eu
cd "$(dirname "$0")"
status=0
for page in man1/*.1 man3/*.3 man5/*.5; do
  target=$(sed -n 's/^\.so //p' "$page")
  if [ -n "$target" ]; then
    [ -f "$target" ] || { echo "$page: sources a missing $target"; status=1; }
    continue
  fi
  report=$( { mandoc -Tlint -W warning "$page" 2>&1; groff -man -ww -z "$page" 2>&1; } || true)
  if [ -n "$report" ]; then
    echo "$report"
    status=1
  fi
done
[ "$status" = 0 ] && echo "manual pages: clean"
exit "$status"
