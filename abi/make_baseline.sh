#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the recorded ABI that the abidiff test compares the built library
# with, one per pointer width, since a pointer's size sets the record's
# layout: abi/libKwi.so.6.lp64.abi from a 64-bit build, .ilp32.abi from a
# 32-bit one. The public interface only (types that kwi.h declares), with
# no path of the machine it was made on.
# usage: abi/make_baseline.sh [BUILD_DIR]   (default build/default)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
library="$build/src/libKwi.so.6"
width=$("$top/abi/pointer_width.sh" "$library")
out="$top/abi/libKwi.so.6.$width.abi"
abidw --headers-dir "$top/include" --drop-private-types --drop-undefined-syms \
  --no-corpus-path --no-comp-dir-path --no-show-locs \
  --out-file "$out" "$library"
# The translation units' own names, made relative to the checkout.
sed -i "s|path='$top/|path='|g" "$out"
echo "wrote $out"
