#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every GoogleTest binary of a build under valgrind's memcheck.

Each binary runs whole, in one process, several at a time (as many as the
CPUs this process may use). A binary fails on any memcheck error or
definite leak; so does a kwi they start. The harness's own malloc stays in place
(--soname-synonyms=somalloc=nouserintercepts): valgrind would otherwise
replace it, and the tests that make allocations fail could not.

usage: run.py BUILD_DIR
"""
import concurrent.futures
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from gtest_binaries import gtest_binaries  # noqa: E402

binaries = gtest_binaries(sys.argv[1])

# kwi, which the command tests start, runs under memcheck too; nothing
# else they start does. No gdb server: its pipes in /tmp could not be
# removed once kwi has become another user.
memcheck = ["valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite",
            "--soname-synonyms=somalloc=nouserintercepts", "--vgdb=no",
            "--trace-children=yes", "--trace-children-skip=/bin/*,/usr/bin/*,/usr/sbin/*,/sbin/*"]


def run(binary):
    result = subprocess.run(memcheck + [binary, "--gtest_brief=1"], cwd=binaries[binary],
                            capture_output=True, text=True)
    return binary, result


failed = []
workers = len(os.sched_getaffinity(0)) or 2
with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
    for binary, result in pool.map(run, sorted(binaries)):
        print(("ok    " if result.returncode == 0 else "FAIL  ") + binary, flush=True)
        if result.returncode != 0:
            print(result.stdout[-4000:], result.stderr[-6000:])
            failed.append(binary)
sys.exit(1 if failed else 0)
