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
import time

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


def run(job):
    binary, shard, shards = job
    environment = dict(os.environ, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(shard))
    began = time.monotonic()
    result = subprocess.run(memcheck + [binary, "--gtest_brief=1"], cwd=binaries[binary],
                            capture_output=True, text=True, env=environment)
    return job, result, time.monotonic() - began


# The binaries that run kwi take many times longer than the rest under
# memcheck: each runs as several shards (GoogleTest's own split of its
# tests), so that one binary does not hold the step when CPUs are free.
runs_kwi = {"kwi_command_test", "kwi_scripting_test"}
workers = len(os.sched_getaffinity(0)) or 2
jobs = []
for binary in sorted(binaries):
    shards = min(workers, 6) if os.path.basename(binary) in runs_kwi else 1
    jobs += [(binary, shard, shards) for shard in range(shards)]
jobs.sort(key=lambda job: -job[2])  # the longest first
failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
    for (binary, shard, shards), result, took in pool.map(run, jobs):
        part = "" if shards == 1 else " (shard %d of %d)" % (shard + 1, shards)
        print("%s %s%s, %.0f s" % ("ok   " if result.returncode == 0 else "FAIL ", binary, part, took),
              flush=True)
        if result.returncode != 0:
            print(result.stdout[-4000:], result.stderr[-6000:])
            failed.append(binary)
sys.exit(1 if failed else 0)
