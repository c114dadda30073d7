#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a clean clone of the committed tree, with
# the tests run inside the build as dh runs them; checks them with lintian
# (no errors, no warnings); installs them; and runs the autopkgtest on this
# machine.   usage: tests/debian/run.sh WORK_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
git clone -q "$top" "$work/kwi"
(cd "$work/kwi" && dpkg-buildpackage -us -uc -b -j"$(nproc)")
changes=$(ls "$work"/kwi_*.changes)
lintian --fail-on error,warning --display-info "$changes"
dpkg-gensymbols -c4 -plibkwi6 -v6.0.0 -e"$work"/kwi/debian/libkwi6/usr/lib/*/libKwi.so.6* \
  -P"$work/kwi/debian/libkwi6" -O/dev/null -Idebian/libkwi6.symbols 2>&1 || true
apt-get install -y --no-install-recommends "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb
autopkgtest -B "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb "$work/kwi/" -- null
