#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints lp64 or ilp32 for an ELF library: which recorded ABI it is
# compared with.
# usage: abi/pointer_width.sh LIBRARY
set -eu
case $(od -An -t x1 -j 4 -N 1 "$1" | tr -d ' ') in
  02) echo lp64 ;;
  01) echo ilp32 ;;
  *) echo "$1: not an ELF file" >&2; exit 1 ;;
esac
