#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes abi/libKwi.so.6.abi, the recorded ABI that the abidiff test compares
# the built library with: the public interface only (types that kwi.h
# declares), with no path of the machine it was made on.
# usage: abi/make_baseline.sh [BUILD_DIR]   (default build/default)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
abidw --headers-dir "$top/include" --drop-private-types --drop-undefined-syms \
  --no-corpus-path --no-comp-dir-path --no-show-locs \
  --out-file "$top/abi/libKwi.so.6.abi" "$build/src/libKwi.so.6"
# The translation units' own names, made relative to the checkout.
sed -i "s|path='$top/|path='|g" "$top/abi/libKwi.so.6.abi"
echo "wrote $top/abi/libKwi.so.6.abi"
