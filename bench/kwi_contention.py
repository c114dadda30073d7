#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times `kwi add` under contention: WRITERS processes at once, each running
ADDS adds one after another on one file with the default options, and
prints how long the commands took (median, 99th percentile, worst), their
exit statuses, and whether the file holds every entry.

usage: kwi_contention.py KWI [WRITERS [ADDS [PATH...]]]
Run it under `taskset` beside other work to see a loaded machine. Given
paths (one file as two machines' mounts name it, say), writer N uses the
Nth in turn; by default the writers share a file in a scratch directory.
"""
import collections
import os
import subprocess
import sys
import tempfile
import threading
import time

kwi = os.path.abspath(sys.argv[1])
writers = int(sys.argv[2]) if len(sys.argv) > 2 else 16
adds = int(sys.argv[3]) if len(sys.argv) > 3 else 50
given_paths = sys.argv[4:]

with tempfile.TemporaryDirectory(prefix="kwi-contention-") as directory:
    paths = given_paths or [os.path.join(directory, "authority")]
    path = paths[0]
    times = []
    statuses = collections.Counter()
    by_path = collections.defaultdict(list)
    guard = threading.Lock()

    def writer(number):
        for i in range(adds):
            started = time.monotonic()
            target = paths[number % len(paths)]
            done = subprocess.run([kwi, "--file", target, "add", "258", "w%d-%d" % (number, i),
                                   "0", "AUTH-ALPHA", "d1d2"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            with guard:
                times.append(time.monotonic() - started)
                by_path[target].append(times[-1])
                statuses[done.returncode] += 1

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    listed = subprocess.run([kwi, "--file", path, "list"], stdout=subprocess.PIPE, text=True)
    entries = len(listed.stdout.splitlines())

times.sort()
def percentile(p):
    return times[min(len(times) - 1, int(p / 100.0 * len(times)))]
print("%d x %d adds: median %.3f s, 99th percentile %.3f s, worst %.3f s" %
      (writers, adds, percentile(50), percentile(99), times[-1]))
if len(by_path) > 1:
    for target, taken in sorted(by_path.items()):
        taken.sort()
        print("  through %s: median %.3f s, worst %.3f s" % (target, taken[len(taken) // 2],
                                                             taken[-1]))
print("exit statuses: %s; the file holds %d of %d entries" %
      (dict(sorted(statuses.items())), entries, writers * adds))
sys.exit(0 if statuses.get(0, 0) == writers * adds and entries == writers * adds else 1)
