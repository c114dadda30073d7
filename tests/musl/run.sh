#!/bin/sh
# SPDX-License-Identifier: MIT
# libKwi.so.6 built for musl (the "musl" preset): it needs only musl's C
# library and exports exactly the listed names, and the C demo and a C
# program that uses every function run against it.
# usage: tests/musl/run.sh BUILD_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
lib=$build/src/libKwi.so.6
"$top/tests/check_exports.sh" "$lib" all "$top/src/exports.txt" libc.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for program in "$top/tests/install/consumer.c" "$top/tools/kwi_demo.c"; do
  name=$(basename "$program" .c)
  musl-gcc -std=c99 -Wall -Wextra -Werror -I"$top/include" "$program" \
    -L"$build/src" -lKwi -o "$work/$name"
  readelf -l "$work/$name" | grep -q "ld-musl" || { echo "$name is not a musl program"; exit 1; }
done
LD_LIBRARY_PATH=$build/src "$work/consumer" "$work/consumer.authority"
LD_LIBRARY_PATH=$build/src "$work/kwi_demo" "$work/demo.authority"
echo "musl: libKwi.so.6, the demo and the consumer are as expected"
