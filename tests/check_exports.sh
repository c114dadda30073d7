#!/bin/sh
# SPDX-License-Identifier: MIT
# The library exports exactly the functions of src/exports.txt, each in the
# version node KWI_6, carries the SONAME libKwi.so.6 and, unless built with
# sanitizers ("symbols"), needs only the C library ("libc.so.6" by default,
# or the name given).
# usage: check_exports.sh LIBRARY all|symbols EXPORTS_TXT [LIBC_SONAME]
set -eu
lib=$1
what=$2
expected=$(sort "$3")
libc=${4:-libc.so.6}
node=KWI_6
# The node's own name is an absolute symbol of the same name.
exports=$(nm -D --defined-only "$lib" | awk -v node="$node" '!($2 == "A" && $3 == node)')
actual=$(echo "$exports" | awk '{print $NF}' | sort)
expected_versioned=$(echo "$expected" | sed "s/\$/@@$node/")
if [ "$actual" != "$expected_versioned" ]; then
  echo "exported symbols differ from those of $node:"; echo "$actual"; exit 1
fi
echo "$exports" | awk '$2 != "T" {bad=1} END {exit bad}' || {
  echo "an export is not a function"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libKwi.so.6" ] || { echo "SONAME is '$soname'"; exit 1; }
if [ "$what" = all ]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ "$needed" = "$libc" ] || { echo "NEEDED is: $needed"; exit 1; }
fi
echo "exports (version $node), SONAME and NEEDED are as expected"
