#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every executable of a build tree that loads libKwi.so.6 must load the one
# built there, not one installed on the machine: a step that claims to test
# the build tree then does.
#
# usage: check_build_tree_library.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd -P)
checked=0
while IFS= read -r -d '' binary; do
  resolved=$(ldd "$binary" 2>/dev/null | awk '$1 == "libKwi.so.6" { print $3 }')
  [ -n "$resolved" ] || continue
  case "$(readlink -f "$resolved")" in
    "$build"/*) checked=$((checked + 1)) ;;
    *) echo "$binary loads $resolved, outside $build" >&2; exit 1 ;;
  esac
done < <(find "$build" -type f -perm -u+x ! -name '*.so*' -print0)
if [ "$checked" -eq 0 ]; then
  echo "no executable in $build loads libKwi.so.6" >&2
  exit 1
fi
echo "$checked executables load libKwi.so.6 from $build"
