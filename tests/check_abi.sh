#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the built library with the recorded ABI of its pointer width.
# Only what a caller meets is compared: the machine itself (s390x against
# x86-64, say) is not, since the baseline is made on one machine and the
# check runs on each. Without a baseline for the width it says why and
# skips (status 77); without abidiff it fails rather than go missing.
# usage: check_abi.sh LIBRARY ABI_DIR
set -eu
library=$1
abi_dir=$2
width=$("$abi_dir/pointer_width.sh" "$library")
baseline="$abi_dir/libKwi.so.6.$width.abi"
if [ ! -f "$baseline" ]; then
  echo "no recorded ABI for $width libraries ($baseline): abi/make_baseline.sh makes it"
  exit 77
fi
if ! command -v abidiff >/dev/null; then
  echo "abidiff (abigail-tools) is missing: the ABI cannot be checked"
  exit 1
fi
abidiff --no-architecture "$baseline" "$library"
echo "the ABI is that of $baseline"
