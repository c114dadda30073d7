#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages for s390x from a clean clone of the committed
# tree with Debian's cross compiler, warnings as errors, and the whole suite
# (the ABI check and the symbols file's strictest check included) run in
# the build under qemu-user, as the build for that machine runs it; then
# shows the library's versioned exports. simdjson's packaged source is built
# into kwi: its headers cannot be installed for s390x beside this machine's
# own, so the check of the build dependencies is left out (-d); every other
# one is installed for s390x.   usage: package_s390x.sh WORK_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$("$top/tests/debian/clean_clone.sh" "$1")
simdjson=$("$top/cmake/get_simdjson_source.sh" "$work/simdjson" | tail -1)
cd "$work/kwi"
DEB_CFLAGS_APPEND=-Werror DEB_CXXFLAGS_APPEND=-Werror KWI_SIMDJSON_SOURCE="$simdjson" \
  "$top/tests/cross/emulate_s390x.sh" dpkg-buildpackage -us -uc -b -d -a s390x -j"$(nproc)"
dpkg-deb -x "$work"/libkwi6_*_s390x.deb "$work/libkwi6"
s390x-linux-gnu-objdump -T "$work"/libkwi6/usr/lib/s390x-linux-gnu/libKwi.so.6 | grep ' KWI_6 '
