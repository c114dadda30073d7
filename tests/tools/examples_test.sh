#!/bin/bash
# SPDX-License-Identifier: MIT
# kwi(1)'s EXAMPLES, typed in order as a new user would, in an empty
# directory: every line must work. The programs they name but do not
# show are stood in for: produce-secret prints a secret in hex, and ssh
# runs its command here, on another authority file.
# Usage: examples_test.sh KWI SOURCE_DIR
set -eu
kwi=$1
page=$2/man/man1/kwi.1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$kwi" "$work/bin/kwi"
cd "$work"
printf 'secret bytes\n' > secret.bin
export PATH="$work/bin:$PATH" KWIAUTHORITY="$work/authority" KWI_OTHER="$work/other-host.authority"
# The example lines, from .nf to .fi, with groff's escapes undone.
sed -n '/^\.SH EXAMPLES/,/^\.SH/p' "$page" | sed -n '/^\.nf/,/^\.fi/p' | sed '1d;$d' \
  | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\\\/\\/g' > examples.sh
test -s examples.sh
{
  echo 'set -euo pipefail'
  echo 'produce-secret() { echo 5ec12e75ec12e7; }'
  echo 'ssh() { shift; KWIAUTHORITY=$KWI_OTHER "$@"; }'
  cat examples.sh
} > run.sh
if ! timeout 60 bash -x run.sh > log 2>&1; then
  echo "kwi(1)'s EXAMPLES fail when typed in order:"
  cat log
  exit 1
fi
echo "kwi(1)'s EXAMPLES: $(grep -vc '^#' examples.sh) lines, typed in order, work"
