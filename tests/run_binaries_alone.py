#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every GoogleTest binary of a build directly, shuffled and repeated.

ctest runs each test in a process of its own, which hides a test that needs
fresh process state and does not make it: here every test of a binary runs
in one process, in a random order, three times over.

usage: run_binaries_alone.py BUILD_DIR
"""
import subprocess
import sys

from gtest_binaries import gtest_binaries

binaries = gtest_binaries(sys.argv[1])
failed = []
for binary, directory in sorted(binaries.items()):
    result = subprocess.run([binary, "--gtest_shuffle", "--gtest_repeat=3",
                             "--gtest_brief=1"], cwd=directory,
                            capture_output=True, text=True)
    print(("ok    " if result.returncode == 0 else "FAIL  ") + binary)
    if result.returncode != 0:
        print(result.stdout[-4000:], result.stderr[-2000:])
        failed.append(binary)
sys.exit(1 if failed else 0)
