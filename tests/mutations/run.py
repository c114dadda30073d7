#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Applies each mutation of mutations.txt to a scratch copy and runs its test.

Every mutation must still apply (its text found exactly once), build, and
be caught (its test fails). Each test is first run unmutated: it must pass,
and its time sets the limit past which a mutant's run is stopped (and
counted as caught: a fault that hangs is a fault found). A mutation with
"build: distribution" is built with the flags a distribution builds with
(dpkg-buildflags), for faults only an optimiser that strong shows. Prints
a table and exits 1 if any mutation survives or no longer applies.

usage: run.py [SCRATCH_DIR [MUTATIONS_FILE]]   (the file: mutations.txt beside this)
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
scratch = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(top, "build", "mutations"))
# The CPUs this process may use, as nproc counts them, not all the machine's.
jobs = str(len(os.sched_getaffinity(0)) or 2)


def mutations():
    block = {}
    listed = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "mutations.txt")
    with open(listed) as listing:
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
shutil.rmtree(source, ignore_errors=True)
os.makedirs(source)
files = run(["git", "ls-files"], cwd=top, check=True).stdout.split()
for name in files:
    os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
    shutil.copy2(os.path.join(top, name), os.path.join(source, name))


def distribution_flags():
    """The build type and flags a Debian package is built with."""
    flags = ["-DCMAKE_BUILD_TYPE=None"]
    for variable, name in (("CFLAGS", "C_FLAGS"), ("CXXFLAGS", "CXX_FLAGS"),
                           ("LDFLAGS", "EXE_LINKER_FLAGS"), ("LDFLAGS", "SHARED_LINKER_FLAGS")):
        value = run(["dpkg-buildflags", "--get", variable], check=True).stdout.strip()
        if variable != "LDFLAGS":
            value += " " + run(["dpkg-buildflags", "--get", "CPPFLAGS"], check=True).stdout.strip()
        flags.append("-DCMAKE_%s=%s" % (name, value))
    return flags


builds = {"plain": (os.path.join(scratch, "build"), ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
          "distribution": (os.path.join(scratch, "build-distribution"), None)}
configured = set()


def configured_build(kind, target=None):
    """The tree of this kind, configured (and built) on first use."""
    build, flags = builds[kind]
    if kind not in configured:
        flags = flags if flags is not None else distribution_flags()
        configure = run(["cmake", "-S", source, "-B", build, "-DKWI_BUILD_BENCH=OFF",
                         "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"] + flags)
        if configure.returncode != 0:
            sys.exit(configure.stdout)
        first = run(["cmake", "--build", build, "-j", jobs] + (["--target", target] if target else []))
        if first.returncode != 0:
            sys.exit(first.stdout)
        configured.add(kind)
    return build


def run_test(build, binary, test_filter, limit):
    """The test's return code (None when stopped at `limit`) and its time."""
    began = time.monotonic()
    try:
        tested = run([os.path.join(build, "tests", binary), "--gtest_filter=" + test_filter],
                     cwd=os.path.join(build, "tests"), timeout=limit)
        code = tested.returncode
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - began


all_mutations = list(mutations())
plain = configured_build("plain")
failures = 0
# Every test unmutated first: each must pass, and its time sets the limit
# of its mutants' runs. The plain build's run several at once (a busy
# machine only makes the limits more generous); the others' one by one,
# each build made as it is first needed.
tests = sorted({(m.get("build", "plain"), m["test"]) for m in all_mutations})
limits = {}


def baseline(key):
    kind, test = key
    binary = test.split()[0]
    build = plain if kind == "plain" else configured_build(kind, binary)
    return key, run_test(build, *test.split(), limit=600)


with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
    timed = list(pool.map(baseline, [k for k in tests if k[0] == "plain"]))
timed += [baseline(k) for k in tests if k[0] != "plain"]
for (kind, test), (code, took) in timed:
    limits[(kind, test)] = int(20 + 3 * took)
    if code != 0:
        print("%-8s %s [%s build, unmutated]" % ("FAILS", test, kind))
        failures += 1

print("%-8s %-28s %s" % ("result", "file", "test"))
for m in all_mutations:
    kind = m.get("build", "plain")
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
        build = configured_build(kind, binary)
        built = run(["cmake", "--build", build, "-j", jobs, "--target", binary])
        if built.returncode != 0:
            verdict = "NO BUILD"
        else:
            code, took = run_test(build, binary, test_filter, limits[(kind, m["test"])])
            limit = limits[(kind, m["test"])]
            verdict = "SURVIVED" if code == 0 else "caught" if code is not None else "caught (stopped at %d s)" % limit
    finally:
        with open(path, "w") as f:
            f.write(original)
    if not verdict.startswith("caught"):
        failures += 1
    print("%-8s %-28s %s%s" % (verdict, m["file"], m["test"], "" if kind == "plain" else " [%s build]" % kind))

# The untouched sources must build again once every mutation is undone.
for kind in sorted(configured):
    rebuilt = run(["cmake", "--build", builds[kind][0], "-j", jobs])
    if rebuilt.returncode != 0:
        sys.exit(rebuilt.stdout)
sys.exit(1 if failures else 0)
