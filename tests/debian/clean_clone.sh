#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes WORK_DIR afresh and clones the committed tree into WORK_DIR/kwi, for
# a package build from what is committed alone; prints WORK_DIR's absolute
# path.   usage: clean_clone.sh WORK_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$1"
mkdir -p "$1"
work=$(cd "$1" && pwd)
git clone -q "$top" "$work/kwi"
echo "$work"
