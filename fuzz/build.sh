#!/bin/bash -eu
# SPDX-License-Identifier: MIT
# Builds the fuzz targets the way public fuzzing services expect: the
# compilers, sanitizer and coverage flags come from $CC, $CXX, $CFLAGS and
# $CXXFLAGS, the engine from $LIB_FUZZING_ENGINE, and each fuzzer goes to
# $OUT with its seed corpus as <fuzzer>_seed_corpus.zip.
#
#   CC=clang CXX=clang++ CFLAGS="-fsanitize=address,fuzzer-no-link" \
#   CXXFLAGS="-fsanitize=address,fuzzer-no-link" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#   OUT=build/fuzz-out fuzz/build.sh
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
work=${WORK:-$(mktemp -d)}
cmake -S "$top" -B "$work/build" -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=OFF -DKWI_BUILD_FUZZERS=ON \
  -DLIB_FUZZING_ENGINE="$LIB_FUZZING_ENGINE" -DBUILD_TESTING=OFF -DKWI_BUILD_TOOLS=OFF \
  -DKWI_BUILD_BENCH=OFF
cmake --build "$work/build" -j"$(nproc)"
python3 "$top/fuzz/make_corpus.py" "$work/corpus"
for target in read lookup; do
  cp "$work/build/fuzz/${target}_fuzzer" "$OUT/"
  (cd "$work/corpus/$target" && python3 -m zipfile -c "$OUT/${target}_fuzzer_seed_corpus.zip" ./*)
done
