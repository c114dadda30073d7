#!/bin/sh
# SPDX-License-Identifier: MIT
# The headers let the compiler see misuse: each snippet below must be
# refused under -Wall -Werror with the named warning, in C99, C23 (where the
# compiler has it) and C++17; the same calls used rightly compile clean; and
# kwi.hpp below C++17 stops at one error that says why.
# usage: check_header_diagnostics.sh C_COMPILER CXX_COMPILER INCLUDE_DIR
set -eu
cc=$1
cxx=$2
include=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# misuse NAME WARNING BODY: BODY must be refused, naming WARNING.
misuse() {
  printf '#include <stdio.h>\n#include "kwi.h"\nvoid f(FILE *in, const KwiAuth *a);\nvoid f(FILE *in, const KwiAuth *a) { (void)in; (void)a; %s }\n' "$3" >"$scratch/$1.c"
  for compile in "$cc -std=c99" "$cc -std=c2x" "$cxx -std=c++17 -x c++"; do
    [ "$compile" = "$cc -std=c2x" ] && ! echo 'int x;' | $cc -std=c2x -fsyntax-only -x c - 2>/dev/null && continue
    if $compile -c -o "$scratch/$1.o" -Wall -Werror -I"$include" "$scratch/$1.c" >"$scratch/out" 2>&1; then
      echo "$compile: $1 compiled without a warning"; exit 1
    fi
    grep -q -- "$2" "$scratch/out" || { echo "$compile: $1 did not warn of $2:"; cat "$scratch/out"; exit 1; }
  done
}

misuse null_stream "nonnull" 'KwiDisposeAuth(KwiReadAuth(NULL));'
misuse null_record "nonnull" 'if (KwiWriteAuth(in, NULL) == 1) return;'
misuse null_stream_to_write "nonnull" 'if (KwiWriteAuth(NULL, a) == 1) return;'
misuse lost_entry "unused-result" 'KwiReadAuth(in);'
misuse lost_lookup "unused-result" 'KwiGetAuthByAddr(258, 0, NULL, 0, NULL, 0, NULL);'
misuse lost_best "unused-result" 'KwiGetBestAuthByAddr(258, 0, NULL, 0, NULL, 0, NULL, NULL);'
misuse lost_lock "unused-result" 'KwiLockAuth("f", 1, 0, 60);'

cat >"$scratch/right.c" <<'SNIPPET'
#include <stdio.h>
#include "kwi.h"
int f(FILE *in, FILE *out);
int f(FILE *in, FILE *out)
{
    KwiAuth *entry = KwiReadAuth(in);
    int written = entry != NULL && KwiWriteAuth(out, entry);
    KwiDisposeAuth(entry);
    KwiDisposeAuth(NULL);
    KwiDisposeAuth(KwiGetAuthByAddr(258, 0, NULL, 0, NULL, 0, NULL));
    KwiDisposeAuth(KwiGetBestAuthByAddr(258, 0, NULL, 0, NULL, 0, NULL, NULL));
    if (KwiLockAuth("f", 1, 0, 60) == KWI_LOCK_SUCCESS)
        KwiUnlockAuth("f");
    return written;
}
SNIPPET
for compile in "$cc -std=c99 -pedantic-errors" "$cxx -std=c++17 -x c++"; do
  $compile -c -o "$scratch/right.o" -Wall -Wextra -Werror -I"$include" "$scratch/right.c" || {
    echo "$compile: the right uses did not compile clean"; exit 1; }
done
printf '#include "kwi.hpp"\n' >"$scratch/old.cpp"
if $cxx -std=c++14 -fsyntax-only -I"$include" "$scratch/old.cpp" >"$scratch/out" 2>&1; then
  echo "kwi.hpp compiled as C++14"; exit 1
fi
errors=$(grep -c ': error' "$scratch/out" || true)
if [ "$errors" -ne 1 ] || ! grep -q 'needs C++17' "$scratch/out"; then
  echo "kwi.hpp under C++14 gave $errors errors:"; head -20 "$scratch/out"; exit 1
fi
echo "misuse warns, the right uses compile clean, and C++14 is told why"
