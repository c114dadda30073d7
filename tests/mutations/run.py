#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Applies each mutation of mutations.txt to a scratch copy and runs its test.

Every mutation must still apply (its text found exactly once), build, and
be caught (its test fails). Each test is first run unmutated: it must pass,
and its time sets the limit past which a mutant's run is stopped (and
counted as caught: a fault that hangs is a fault found). A mutation with
"build: distribution" is built with the flags a distribution builds with
(dpkg-buildflags), for a fault that must be shown in the build users get.
Prints a table and exits 1 if any mutation survives or no longer applies.

Workers take mutations from one queue, each with a scratch copy of its
own: a worker per 4 CPUs, and two on a machine of 2 to 7 CPUs, where one
would leave a CPU idle while it compiles one file, links or runs one test.

usage: run.py [SCRATCH_DIR [MUTATIONS_FILE]]   (the file: mutations.txt beside this)
"""
import concurrent.futures
import os
import queue
import shutil
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
scratch = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(top, "build", "mutations"))
listed = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "mutations.txt")
# The CPUs this process may use, as nproc counts them, not all the machine's.
cpus = len(os.sched_getaffinity(0)) or 2
workers = max(cpus // 4, min(cpus, 2))
jobs = str(max(cpus // workers, 2))


def mutations():
    block = {}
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


def distribution_flags():
    """The build type and flags a Debian package is built with."""
    def flags_of(variable):
        return run(["dpkg-buildflags", "--get", variable], check=True).stdout.strip()
    compile_flags = {"C": flags_of("CFLAGS"), "CXX": flags_of("CXXFLAGS")}
    preprocessor, linker = flags_of("CPPFLAGS"), flags_of("LDFLAGS")
    return (["-DCMAKE_BUILD_TYPE=None"]
            + ["-DCMAKE_%s_FLAGS=%s %s" % (lang, flags, preprocessor)
               for lang, flags in compile_flags.items()]
            + ["-DCMAKE_%s_LINKER_FLAGS=%s" % (kind, linker) for kind in ("EXE", "SHARED")])


files = run(["git", "ls-files"], cwd=top, check=True).stdout.split()

# With ccache, the file a mutation restores compiles from the cache: each
# mutation costs one compilation, not two. Its cache is the scratch
# directory's own, and paths in it are taken relative to the scratch
# directory, so that every worker's copy builds from what the first built.
launcher = []
if shutil.which("ccache"):
    os.environ["CCACHE_DIR"] = os.path.join(scratch, "ccache")
    os.environ["CCACHE_BASEDIR"] = scratch
    os.environ["CCACHE_NOHASHDIR"] = "1"
    launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]


# Ninja, where there is one: it finds what a mutant changed in a fraction
# of the time make takes to walk the tree's every target.
generator = ["-G", "Ninja"] if shutil.which("ninja") else []


class Worker:
    """A copy of the committed sources and its build trees, each built once
    when first needed; each mutation then rebuilds only what it touches."""

    # The plain tree is optimised as a release is, without debug
    # information, which no test reads and which makes every compilation
    # and link of a mutant slower.
    kinds = {"plain": ["-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG",
                       "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"],
             "distribution": None}

    def __init__(self, number):
        self.place = os.path.join(scratch, "worker-%d" % number) if workers > 1 else scratch
        self.source = os.path.join(self.place, "source")
        shutil.rmtree(self.source, ignore_errors=True)
        for name in files:
            os.makedirs(os.path.dirname(os.path.join(self.source, name)), exist_ok=True)
            shutil.copy2(os.path.join(top, name), os.path.join(self.source, name))
        self.configured = set()
        self.targets = {}  # kind: the targets built in its tree, None for all

    def build(self, kind, target=None, build_jobs=jobs):
        """The tree of this kind, configured and built (all of it, or
        `target`) on first use."""
        tree = os.path.join(self.place, "build" if kind == "plain" else "build-" + kind)
        if kind not in self.configured:
            flags = self.kinds[kind] if self.kinds[kind] is not None else distribution_flags()
            configure = run(["cmake", "-S", self.source, "-B", tree, "-DKWI_BUILD_BENCH=OFF"] + generator + [
                             "-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"] + launcher + flags)
            if configure.returncode != 0:
                sys.exit(configure.stdout)
            first = run(["cmake", "--build", tree, "-j", build_jobs]
                        + (["--target", target] if target else []))
            if first.returncode != 0:
                sys.exit(first.stdout)
            self.configured.add(kind)
            self.targets[kind] = None if target is None else set()
        if target is not None and self.targets[kind] is not None:
            self.targets[kind].add(target)
        return tree

    def rebuild_all(self):
        """What was built of each tree, built again from the restored
        sources; a tree built for some targets only builds those."""
        for kind in sorted(self.configured):
            targets = self.targets[kind]
            chosen = [] if targets is None else ["--target"] + sorted(targets)
            rebuilt = run(["cmake", "--build", self.build(kind), "-j", jobs] + chosen)
            if rebuilt.returncode != 0:
                sys.exit(rebuilt.stdout)


def run_test(tree, binary, test_filter, limit):
    """The test's return code (None when stopped at `limit`) and its time."""
    began = time.monotonic()
    try:
        code = run([os.path.join(tree, "tests", binary), "--gtest_filter=" + test_filter],
                   cwd=os.path.join(tree, "tests"), timeout=limit).returncode
    except subprocess.TimeoutExpired:
        code = None
    return code, time.monotonic() - began


def kind_of(mutation):
    return mutation.get("build", "plain")


def baselines(worker, all_mutations):
    """Every test unmutated: each must pass, and its time sets the limit of
    its mutants' runs. The plain build's run several at once (a busy
    machine only makes the limits more generous). Returns the limits and
    the number of tests that failed."""
    tests = sorted({(kind_of(m), m["test"]) for m in all_mutations})
    plain = worker.build("plain")

    def baseline(key):
        kind, test = key
        tree = plain if kind == "plain" else worker.build(kind, test.split()[0])
        return key, run_test(tree, *test.split(), limit=600)

    with concurrent.futures.ThreadPoolExecutor(max_workers=cpus) as pool:
        timed = list(pool.map(baseline, [k for k in tests if k[0] == "plain"]))
    timed += [baseline(k) for k in tests if k[0] != "plain"]
    limits, failed = {}, 0
    for (kind, test), (code, took) in timed:
        limits[(kind, test)] = int(20 + 3 * took)
        if code != 0:
            print("%-8s %s [%s build, unmutated]" % ("FAILS", test, kind), flush=True)
            failed += 1
    return limits, failed


def try_mutation(worker, m, limits):
    """The verdict on one mutation, applied to the worker's copy and undone."""
    kind = kind_of(m)
    path = os.path.join(worker.source, m["file"])
    find = m["find"].replace("\\n", "\n")
    replace = m["replace"].replace("\\n", "\n")
    binary, test_filter = m["test"].split()
    with open(path) as f:
        original = f.read()
    if original.count(find) != 1:
        return "STALE", ": %r found %d times" % (find, original.count(find))
    with open(path, "w") as f:
        f.write(original.replace(find, replace))
    try:
        tree = worker.build(kind, binary)
        began = time.monotonic()
        if run(["cmake", "--build", tree, "-j", jobs, "--target", binary]).returncode != 0:
            return "NO BUILD", ""
        built = time.monotonic() - began
        limit = limits[(kind, m["test"])]
        code, took = run_test(tree, binary, test_filter, limit)
        times = " (built in %.1f s, ran %.1f s)" % (built, took)
        if code is None:
            return "caught", " (stopped at its limit of %d s)" % limit
        return ("SURVIVED" if code == 0 else "caught"), times
    finally:
        with open(path, "w") as f:
            f.write(original)


def main():
    all_mutations = list(mutations())
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        crew = list(pool.map(Worker, range(workers)))
    # The first tree is built with every CPU; the others then take its
    # compilations from the cache and only link.
    crew[0].build("plain", build_jobs=str(cpus))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(lambda worker: worker.build("plain"), crew[1:]))
    limits, failures = baselines(crew[0], all_mutations)
    print("%-8s %-28s %s" % ("result", "file", "test"), flush=True)
    waiting = queue.Queue()
    for m in all_mutations:
        waiting.put(m)
    lock = threading.Lock()
    survivors = []

    def work(worker):
        while True:
            try:
                m = waiting.get_nowait()
            except queue.Empty:
                return
            verdict, detail = try_mutation(worker, m, limits)
            build = "" if kind_of(m) == "plain" else " [%s build]" % kind_of(m)
            with lock:
                print("%-8s %-28s %s%s%s" % (verdict, m["file"], m["test"], build, detail),
                      flush=True)
                if verdict != "caught":
                    survivors.append(m)

    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(work, crew))
    # The untouched sources must build again once every mutation is undone.
    for worker in crew:
        worker.rebuild_all()
    return 1 if failures or survivors else 0


sys.exit(main())
