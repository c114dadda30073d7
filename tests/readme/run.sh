#!/bin/sh
# SPDX-License-Identifier: MIT
# The README's C examples are real code: each block between
# "/* readme: NAME */" and "/* readme: end */" is cut out, compiled as C99
# with every warning an error against the build tree, and run. add_entry
# runs in several processes beside as many `kwi add`: every entry survives,
# and a file it creates is mode 0600 under umask 022. read_entries tells a
# clean file from one with a damaged tail.
#     run.sh SOURCE_DIR BUILD_DIR C_COMPILER
set -eu
source_dir=$1
build=$2
cc=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for name in read_entries add_entry; do
  sed -n "\|/\* readme: $name \*/|,\|/\* readme: end \*/|p" "$source_dir/README.md" > "$scratch/$name.c"
  [ -s "$scratch/$name.c" ] || { echo "README.md has no block $name"; exit 1; }
done
cat > "$scratch/main.c" <<'END'
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <kwi.h>
int read_entries(const char *path);
int add_entry(const char *path, const KwiAuth *entry);
int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "read") == 0)
        return read_entries(argv[2]) + 10; /* 10 clean, 11 damaged, 9 unreadable */
    if (argc != 4)
        return 2;
    const char *address = argv[3];
    KwiAuth entry = {258, (uint16_t)strlen(address), (char *)address, 1, "0", 10, "AUTH-ALPHA",
                     2, "\xd1\xd2"};
    return add_entry(argv[2], &entry) == 0 ? 0 : 1;
}
END
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$source_dir/include" -o "$scratch/example" \
  "$scratch/main.c" "$scratch/read_entries.c" "$scratch/add_entry.c" \
  -L"$build/src" -lKwi -Wl,-rpath,"$build/src"
example=$scratch/example
kwi=$build/tools/kwi
file=$scratch/authority

(umask 022; "$example" add "$file" first)
[ "$(stat -c %a "$file")" = 600 ] || { echo "add_entry made the file $(stat -c %a "$file")"; exit 1; }
# A caller of KwiLockAuth that finds the lock busy sleeps its whole wait (1 s
# here) while its claim holds everyone else back, so the run is kept small
# and kwi is given the time that asks for.
pids=
for p in 1 2 3 4; do
  ( for i in 1 2 3 4 5 6; do
      "$example" add "$file" "example-$p-$i" || { echo "add_entry example-$p-$i failed"; exit 1; }
    done ) &
  pids="$pids $!"
  ( for i in 1 2 3 4 5 6; do
      "$kwi" --file "$file" add --timeout 120 258 "kwi-$p-$i" 0 AUTH-ALPHA d1 > /dev/null || exit 1
    done ) &
  pids="$pids $!"
done
for pid in $pids; do wait "$pid"; done
entries=$("$kwi" --file "$file" list | wc -l)
[ "$entries" = 49 ] || { echo "49 entries written, $entries kept"; exit 1; }

status=0; "$example" read "$file" || status=$?
[ "$status" = 10 ] || { echo "read_entries: a clean file read as $status"; exit 1; }
printf '\001\002\000' >> "$file"
status=0; "$example" read "$file" || status=$?
[ "$status" = 11 ] || { echo "read_entries: a damaged tail read as $status"; exit 1; }
echo "the README's examples keep every entry and tell a damaged tail"
