#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages from a clean clone of the committed tree, with
# the tests run inside the build as dh runs them and the symbols file held
# to dpkg-gensymbols' strictest check (debian/rules); checks them with lintian
# (no errors, no warnings); builds them again in a directory of another
# length, where they must come out the same byte for byte; installs them;
# and runs the autopkgtest on this
# machine; then, on every way out, removes the packages it installed, so
# that no later step or run is served by them.   usage: tests/debian/run.sh WORK_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$("$top/tests/debian/clean_clone.sh" "$1")
(cd "$work/kwi" && dpkg-buildpackage -us -uc -b -j"$(nproc)")
changes=$(ls "$work"/kwi_*.changes)
lintian --fail-on error,warning --display-info "$changes"
# The tests ran in the first build: the second skips them.
mkdir -p "$work/another-directory"
git clone -q "$top" "$work/another-directory/kwi"
(cd "$work/another-directory/kwi" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -b -j"$(nproc)")
for deb in "$work"/*.deb; do
  cmp "$deb" "$work/another-directory/$(basename "$deb")" || {
    echo "$(basename "$deb") differs between two build directories"; exit 1; }
done
echo "the packages are the same, built in two directories"
installed_here=
for package in kwi libkwi-dev libkwi6; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    installed_here="$installed_here $package"
  fi
done
remove_installed() {
  if [ -n "$installed_here" ]; then
    # shellcheck disable=SC2086 # one word per package
    dpkg --purge $installed_here >/dev/null || true
  fi
}
trap remove_installed EXIT
apt-get install -y --no-install-recommends "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb
autopkgtest -B "$work"/libkwi6_*.deb "$work"/libkwi-dev_*.deb "$work"/kwi_*.deb "$work/kwi/" -- null
