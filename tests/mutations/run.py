#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Applies each mutation of mutations.txt to a scratch copy and runs its test.

Every mutation must still apply (its text found exactly once), build, and
be caught (its test fails). Prints a table
and exits 1 if any mutation survives or no longer applies.

usage: run.py [SCRATCH_DIR]
"""
import os
import shutil
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
scratch = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(top, "build", "mutations"))
# The CPUs this process may use, as nproc counts them, not all the machine's.
jobs = str(len(os.sched_getaffinity(0)) or 2)


def mutations():
    block = {}
    with open(os.path.join(here, "mutations.txt")) as listing:
        for line in listing:
            line = line.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if block:
                    yield block
                block = {}
                continue
            key, _, value = line.partition(":")
            block[key.strip()] = value[1:] if value.startswith(" ") else value
    if block:
        yield block


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs)


# A copy of the committed sources, built once; each mutation then rebuilds
# only what it touches.
source = os.path.join(scratch, "source")
build = os.path.join(scratch, "build")
shutil.rmtree(source, ignore_errors=True)
os.makedirs(source)
files = run(["git", "ls-files"], cwd=top, check=True).stdout.split()
for name in files:
    os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
    shutil.copy2(os.path.join(top, name), os.path.join(source, name))
configure = run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                 "-DKWI_BUILD_BENCH=OFF", "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"])
if configure.returncode != 0:
    sys.exit(configure.stdout)
first = run(["cmake", "--build", build, "-j", jobs])
if first.returncode != 0:
    sys.exit(first.stdout)

failures = 0
print("%-8s %-28s %s" % ("result", "file", "test"))
for m in mutations():
    path = os.path.join(source, m["file"])
    find = m["find"].replace("\\n", "\n")
    replace = m["replace"].replace("\\n", "\n")
    binary, test_filter = m["test"].split()
    with open(path) as f:
        original = f.read()
    if original.count(find) != 1:
        print("%-8s %-28s %s: %r found %d times" % ("STALE", m["file"], m["test"], find,
                                                    original.count(find)))
        failures += 1
        continue
    with open(path, "w") as f:
        f.write(original.replace(find, replace))
    try:
        built = run(["cmake", "--build", build, "-j", jobs, "--target", binary])
        if built.returncode != 0:
            verdict = "NO BUILD"
        else:
            tested = run([os.path.join(build, "tests", binary), "--gtest_filter=" + test_filter],
                         cwd=os.path.join(build, "tests"), timeout=600)
            verdict = "caught" if tested.returncode != 0 else "SURVIVED"
    finally:
        with open(path, "w") as f:
            f.write(original)
    if verdict != "caught":
        failures += 1
    print("%-8s %-28s %s" % (verdict, m["file"], m["test"]))

# The untouched sources must pass again once every mutation is undone.
rebuilt = run(["cmake", "--build", build, "-j", jobs])
if rebuilt.returncode != 0:
    sys.exit(rebuilt.stdout)
sys.exit(1 if failures else 0)
