#!/bin/sh
# SPDX-License-Identifier: MIT
# Fetches simdjson's source as Debian packages it (apt-get source) into DIR,
# for the builds whose target has no simdjson package of its own (Windows,
# cross builds) and for the default build, whose kwi carries it inside.
# apt works in DIR alone (its own deb-src list, lists and cache), so the
# system's sources and state are left as they are, and no root is needed.
# The version is the installed libsimdjson-dev's, when there is one, so
# that every build reads JSON with the same parser. DIR/singleheader then
# holds simdjson.h and simdjson.cpp: give it as KWI_SIMDJSON_SOURCE (the
# presets do; CMake runs this script when it is missing).
#   usage: get_simdjson_source.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [ -f "$dir/singleheader/simdjson.cpp" ]; then
  echo "$dir/singleheader"
  exit 0
fi
. /etc/os-release
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main" \
  > "$dir/apt/sources.list"
set -- -o Dir::Etc::sourcelist="$dir/apt/sources.list" -o Dir::Etc::sourceparts=/nonexistent \
  -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache" -o Debug::NoLocking=1
apt-get "$@" -qq update
package=simdjson
version=$(dpkg-query -W -f='${Version}' libsimdjson-dev 2>/dev/null || true)
if [ -n "$version" ]; then
  package="simdjson=$version"
fi
(cd "$dir" && apt-get "$@" -qq source "$package")
unpacked=$(ls -d "$dir"/simdjson-*/singleheader)
ln -sfn "$unpacked" "$dir/singleheader"
echo "$dir/singleheader"
