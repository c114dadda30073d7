#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every GoogleTest binary of a build directly, shuffled and repeated.

ctest runs each test in a process of its own, which hides a test that needs
fresh process state and does not make it: here every test of a binary runs
in one process, in a random order, three times over; several binaries
run at once.

usage: run_binaries_alone.py BUILD_DIR
"""
import concurrent.futures
import os
import subprocess
import sys

from gtest_binaries import gtest_binaries

binaries = gtest_binaries(sys.argv[1])


def run(binary):
    return binary, subprocess.run([binary, "--gtest_shuffle", "--gtest_repeat=3", "--gtest_brief=1"],
                                  cwd=binaries[binary], capture_output=True, text=True)


# Several binaries at once, as many as the CPUs this process may use.
failed = []
workers = len(os.sched_getaffinity(0)) or 2
with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
    for binary, result in pool.map(run, sorted(binaries)):
        print(("ok    " if result.returncode == 0 else "FAIL  ") + binary, flush=True)
        if result.returncode != 0:
            print(result.stdout[-4000:], result.stderr[-2000:])
            failed.append(binary)
sys.exit(1 if failed else 0)
