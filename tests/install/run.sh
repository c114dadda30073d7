#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build in BUILD_DIR into a scratch prefix, then builds and runs
# the C consumer against it, once through pkg-config and once through
# find_package.   run.sh BUILD_DIR CONSUMER_DIR C_COMPILER
set -eu
build=$1
consumer=$2
cc=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
# The library directory may be multiarch (lib/x86_64-linux-gnu): kwi.pc
# says where it went.
pc=$(find "$prefix" -name kwi.pc -path "*/pkgconfig/*" | head -n 1)
test -n "$pc"
libdir=$(dirname "$(dirname "$pc")")
test -f "$prefix/include/kwi.h"
test -f "$prefix/share/man/man3/KwiReadAuth.3"
if [ -e "$libdir/libKwi.so" ]; then
  test -L "$libdir/libKwi.so" && test -L "$libdir/libKwi.so.6" && test -f "$libdir/libKwi.so.6.0.0"
fi

# The installed kwi finds the installed library by itself, and that one:
# not one of the system's, not through the environment. A build configured
# for the system's prefix (/usr, as a distribution builds) carries no run
# path at all, as distributions want; installed elsewhere for this test,
# its kwi is shown the library through the environment instead.
# A kwi that carries its own copy of the library (KWI_STATIC_TOOL) needs
# neither it nor a run path.
needs_library() {
  readelf -d "$1" | grep -q '(NEEDED).*\[libKwi\.so\.6\]'
}
if [ -x "$prefix/bin/kwi" ] && ! needs_library "$prefix/bin/kwi"; then
  runpath=$(readelf -d "$prefix/bin/kwi" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ -z "$runpath" ] || { echo "kwi, which needs no libKwi.so.6, carries the run path $runpath"; exit 1; }
  env -u LD_LIBRARY_PATH "$prefix/bin/kwi" --version
elif [ -x "$prefix/bin/kwi" ] && [ -e "$libdir/libKwi.so.6" ]; then
  configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  runpath=$(readelf -d "$prefix/bin/kwi" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [ "$configured" = /usr ]; then
    [ -z "$runpath" ] || { echo "kwi built for /usr carries the run path $runpath"; exit 1; }
    environment="LD_LIBRARY_PATH=$libdir"
  else
    [ -n "$runpath" ] || { echo "kwi built for $configured carries no run path"; exit 1; }
    environment="-u LD_LIBRARY_PATH"
  fi
  # shellcheck disable=SC2086 # the environment is one or two words
  env $environment "$prefix/bin/kwi" --version
  # What ldd shows, asked of kwi's own loader: the host's ldd cannot read a
  # binary of another machine run through an emulator.
  # shellcheck disable=SC2086
  found=$(env $environment LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/kwi" \
    | sed -n 's/.*libKwi\.so\.6 => \([^ ]*\).*/\1/p')
  [ "$(readlink -f "$found")" = "$(readlink -f "$libdir/libKwi.so.6")" ] || {
    echo "the installed kwi loads libKwi.so.6 from ${found:-nowhere}"; exit 1; }
fi

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
"$cc" -std=c99 -pedantic -Werror -o "$scratch/by-pkg-config" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs kwi)
LD_LIBRARY_PATH=$libdir "$scratch/by-pkg-config" "$scratch/a.authority"

cmake -S "$consumer" -B "$scratch/by-package" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" > "$scratch/configure.log"
cmake --build "$scratch/by-package" > "$scratch/build.log"
LD_LIBRARY_PATH=$libdir "$scratch/by-package/consumer" "$scratch/b.authority"
echo "installed tree serves C programs"
