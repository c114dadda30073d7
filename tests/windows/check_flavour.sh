#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks one Windows flavour as built in BUILD_DIR (ucrt or msvcrt):
#  - Kwi-6.dll imports only KERNEL32.dll and that flavour's C runtime, and
#    exports exactly the names of src/exports.txt, undecorated;
#  - both import libraries name exactly those functions;
#  - the zip, unpacked into an empty directory, serves the consumer alone:
#    built against that flavour's runtime through find_package (as Debug
#    and as Release), through kwi.pc and through Kwi.lib, and, for the
#    UCRT, linked by lld-link through Kwi.lib, each run under Wine; the
#    package gives MinGW libKwi.dll.a and clang-cl Kwi.lib;
#  - the zip's binaries are stripped and name their debugging information,
#    which lies beside them and symbolises an address of the shipped DLL;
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

# BINARY holds no debugging information, and names, in .gnu_debuglink,
# the file beside it that does, with that file's checksum.
check_debug_link() {
  if $objdump -h "$1" | grep -q ' \.debug_'; then echo "$1 is not stripped"; exit 1; fi
  x86_64-w64-mingw32-objcopy --dump-section .gnu_debuglink="$scratch/debuglink" "$1" "$scratch/copy"
  python3 - "$scratch/debuglink" "$1" <<'EOF'
import os, sys, zlib
link, binary = open(sys.argv[1], "rb").read(), sys.argv[2]
name = link[:link.index(b"\0")].decode()
with open(os.path.join(os.path.dirname(binary), name), "rb") as f:
    debug = f.read()
if name != os.path.basename(binary) + ".debug" or zlib.crc32(debug) != int.from_bytes(link[-4:], "little"):
    sys.exit("%s names %s, which does not match" % (binary, name))
EOF
  $objdump -h "$1.debug" | grep -q ' \.debug_info' || { echo "$1.debug has no debugging information"; exit 1; }
  echo "$1: stripped; its debugging information is in $(basename "$1").debug"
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
check_debug_link "$root/bin/Kwi-6.dll"
check_debug_link "$root/bin/kwi.exe"
# An address in the shipped DLL, KwiReadAuth's, is found in its source.
base=$($objdump -p "$root/bin/Kwi-6.dll" | awk '$1 == "ImageBase" {print $2}')
ordinal=$($objdump -p "$root/bin/Kwi-6.dll" | sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] KwiReadAuth$/\1/p')
rva=$($objdump -p "$root/bin/Kwi-6.dll" \
  | sed -n "s/^[[:space:]]*\[ *$ordinal\] +base\[ *[0-9]*\] \([0-9a-f]*\) Export RVA$/\1/p")
where=$(x86_64-w64-mingw32-addr2line -f -e "$root/bin/Kwi-6.dll.debug" "$(printf '0x%x' $((0x$base + 0x$rva)))" | tr '\n' ' ')
echo "KwiReadAuth in the shipped DLL: $where"
case $where in KwiReadAuth\ */reader.cpp:*) ;; *) exit 1 ;; esac
# Through the CMake package in a Debug and a Release configuration, through
# kwi.pc and through Kwi.lib.
for way in package:Debug package:Release pkg-config: import-lib:; do
  link=${way%%:*} build_type=${way#*:}
  out=$scratch/consumer-$link-$build_type
  cmake -S "$source_dir/tests/windows/consumer" -B "$out" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64.cmake" -DKWI_WINDOWS_CRT="$flavour" \
    -DCMAKE_BUILD_TYPE="$build_type" -DKWI_ROOT="$root" -DKWI_CONSUMER_LINK=$link > "$out.log"
  if [ "$link" = package ]; then
    grep -q "Kwi::Kwi links $root/lib/libKwi.dll.a" "$out.log" || { cat "$out.log"; exit 1; }
  fi
  cmake --build "$out" >> "$out.log"
  check_imports "$out/consumer.exe"
  cp "$root/bin/Kwi-6.dll" "$out/"
  mkdir "$out/data"
  (cd "$out" && WINEDEBUG=-all "$wine" ./consumer.exe "$out/data")
  echo "consumer linked through $link${build_type:+ ($build_type)}: ok"
done
if [ "$flavour" = ucrt ]; then
  # Visual Studio's toolchains use the UCRT. For clang-cl the package names
  # Kwi.lib (configured only: no Visual Studio runtime is here to link);
  # lld-link, Visual Studio's kind of linker, links the consumer with it.
  ln -s "$(command -v clang)" "$scratch/clang-cl"
  cmake -S "$source_dir/tests/windows/consumer" -B "$scratch/consumer-clang-cl" \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$scratch/clang-cl" \
    -DCMAKE_C_COMPILER_TARGET=x86_64-pc-windows-msvc -DCMAKE_LINKER=lld-link \
    -DCMAKE_C_COMPILER_WORKS=ON -DKWI_ROOT="$root" -DKWI_CONSUMER_LINK=package > "$scratch/clang-cl.log"
  grep -q "Kwi::Kwi links $root/lib/Kwi.lib" "$scratch/clang-cl.log" || { cat "$scratch/clang-cl.log"; exit 1; }
  echo "the package gives clang-cl Kwi.lib"
  out=$scratch/consumer-lld-link
  mkdir -p "$out/data"
  x86_64-w64-mingw32-gcc-posix -D_UCRT -O2 -c -I"$root/include" \
    "$source_dir/tests/windows/consumer/consumer.c" -o "$out/consumer.o"
  clang --target=x86_64-pc-windows-msvc -c "$source_dir/tests/windows/consumer/msvc_entry.c" \
    -o "$out/msvc_entry.obj"
  lld-link /out:"$out/consumer.exe" /entry:mainCRTStartup /subsystem:console /nodefaultlib \
    "$out/consumer.o" "$out/msvc_entry.obj" "$root/lib/Kwi.lib" \
    /usr/x86_64-w64-mingw32/lib/libucrt.a /usr/x86_64-w64-mingw32/lib/libkernel32.a
  check_imports "$out/consumer.exe"
  cp "$root/bin/Kwi-6.dll" "$out/"
  (cd "$out" && WINEDEBUG=-all "$wine" ./consumer.exe "$out/data")
  echo "consumer linked by lld-link through Kwi.lib: ok"
fi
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
