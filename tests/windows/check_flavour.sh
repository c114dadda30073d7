#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks one Windows flavour as built in BUILD_DIR (ucrt or msvcrt):
#  - Kwi-6.dll imports only KERNEL32.dll and that flavour's C runtime, and
#    exports exactly the names of src/exports.txt, undecorated;
#  - both import libraries name exactly those functions;
#  - the zip, unpacked into an empty directory, serves the consumer alone:
#    built against that flavour's runtime through find_package, through
#    kwi.pc and through Kwi.lib, each run under Wine;
#  - a program built for the other runtime does not compile against the
#    zip's header, which names the zip to use;
#  - the zip's kwi.exe imports the system's DLLs, Kwi-6.dll and that
#    flavour's runtime alone, and runs a session from there.
#     check_flavour.sh BUILD_DIR FLAVOUR
set -eu
build=$(cd "$1" && pwd)
flavour=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
objdump=x86_64-w64-mingw32-objdump
case $flavour in
  ucrt) runtime='api-ms-win-crt-.*|ucrtbase' ;;
  msvcrt) runtime='msvcrt' ;;
  *) echo "flavour is ucrt or msvcrt"; exit 2 ;;
esac
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Every DLL that BINARY imports is KERNEL32 or the flavour's runtime (or
# one of the system DLLs named in a second argument), and the runtime is
# among them.
check_imports() {
  imports=$($objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$1 imports:" $imports
  if echo "$imports" | grep -viE "^(kernel32\.dll|Kwi-6\.dll|${2:-kernel32\.dll}|($runtime)[^ ]*\.dll)$"; then
    echo "$1 imports more than KERNEL32.dll and the $flavour runtime"; exit 1
  fi
  echo "$imports" | grep -qiE "^($runtime)" || { echo "$1 does not import the $flavour runtime"; exit 1; }
}

expected=$(sort "$source_dir/src/exports.txt")
dll=$build/bin/Kwi-6.dll
check_imports "$dll"
exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | awk '/\[/ {if ($0 !~ /Table/) print $NF}' | sort)
[ "$exports" = "$expected" ] || { echo "Kwi-6.dll exports:" $exports; exit 1; }

for library in "$build/Kwi.lib" "$build/src/libKwi.dll.a"; do
  names=$(x86_64-w64-mingw32-nm "$library" | sed -n 's/^.* I __imp_//p' | sort -u)
  [ "$names" = "$expected" ] || { echo "$library names:" $names; exit 1; }
  echo "$library names the eight functions"
done

(cd "$build" && cpack > "$scratch/cpack.log")
zip=$build/package/Kwi-6.0.0-windows-x86_64-$flavour.zip
mkdir "$scratch/unpacked"
python3 -m zipfile -e "$zip" "$scratch/unpacked"
root=$scratch/unpacked/Kwi-6.0.0-windows-x86_64-$flavour
for link in package pkg-config import-lib; do
  out=$scratch/consumer-$link
  cmake -S "$source_dir/tests/windows/consumer" -B "$out" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DKWI_WINDOWS_CRT="$flavour" \
    -DKWI_ROOT="$root" -DKWI_CONSUMER_LINK=$link > "$out.log"
  cmake --build "$out" >> "$out.log"
  check_imports "$out/consumer.exe"
  cp "$root/bin/Kwi-6.dll" "$out/"
  mkdir "$out/data"
  (cd "$out" && WINEDEBUG=-all "$wine" ./consumer.exe "$out/data")
  echo "consumer linked through $link: ok"
done
echo "the $flavour zip serves a program from an empty directory"

# A program built for the other runtime does not compile against the zip's
# header: the error names both runtimes and the zip to use.
case $flavour in
  ucrt) other_runtime='' other_zip=msvcrt ;;
  msvcrt) other_runtime='-D_UCRT' other_zip=ucrt ;;
esac
if x86_64-w64-mingw32-gcc-posix $other_runtime -fsyntax-only -I"$root/include" \
     "$source_dir/tests/windows/consumer/consumer.c" 2> "$scratch/other-runtime.log"; then
  echo "a program for the other runtime compiled against the $flavour zip"; exit 1
fi
grep -q "Kwi-6.0.0-windows-x86_64-$other_zip.zip" "$scratch/other-runtime.log" \
  || { cat "$scratch/other-runtime.log"; exit 1; }
sed -n 's/^.*#error //p' "$scratch/other-runtime.log"

kwi_exe=$root/bin/kwi.exe
check_imports "$kwi_exe" 'advapi32\.dll|bcrypt\.dll'
mkdir "$scratch/session"
cd "$scratch/session"
printf '0a0b0c\n' | WINEDEBUG=-all "$wine" "$kwi_exe" --file a.auth add 258 lab-7 0 AUTH-ALPHA -
WINEDEBUG=-all "$wine" "$kwi_exe" --file a.auth find 258 lab-7 0
WINEDEBUG=-all "$wine" "$kwi_exe" --file a.auth check
echo "the $flavour zip's kwi.exe runs a session"
