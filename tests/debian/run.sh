#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a clean clone of the committed tree, with
# the tests run inside the build as dh runs them and the symbols file held
# to dpkg-gensymbols' strictest check (debian/rules); checks them with lintian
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
apt-get install -y --no-install-recommends "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb
autopkgtest -B "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb "$work/kwi/" -- null
