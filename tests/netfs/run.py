#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Kwi across two client mounts of one directory on a network file system.

For each variant (a network file system and the mount options a user may
choose), two mounts of one directory are made, as two machines would have
them (sshfs_mounts.sh, glusterfs_mounts.sh), with a third place to look at
the files from, and these run across them:

  lost update   A adds, B lists, A adds, B adds: every entry stays
  adds          8 writers of 10 default adds on each mount at once (two
                per CPU on a smaller machine): every command exits 0 and
                the file holds every entry
  lock          the library's lock, 4 processes on each mount bumping a
                counter file 50 times each: the counter is exact
  fresh lock    a kwi that waited past the stale age with its claim and
                then took the lock is not judged stale by a kwi on the
                other mount while it holds it
  killed        a kwi killed while it holds the lock on one mount, and one
                killed between the link and the unlink of the link
                fallback, are recovered by a writer on the other within
                the stale age and a few seconds
  recipe        the README's C recipe for a writer, taking turns between
                the mounts: every entry stays
  absence       A looks for a file that is not there (its client may
                remember that), B adds, A adds: both entries stay, or A
                refuses with status 3 and B's stays; never A's alone
  stale         a dead holder's lock file and a dead waiter's claim, both
                past the stale age, which mount A has looked at; mount B
                breaks them and takes the lock; A then asks for it, 3 times
                through the library and 3 through kwi: A never takes it
                while B holds it

A promise a variant's caches make impossible is listed with the reason:
its run is shown, and its failure does not fail this script; every other
run must pass.

usage: run.py BUILD_DIR [SCENARIO]   (all scenarios, or the one named)
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

here = os.path.dirname(os.path.abspath(__file__))
build = kwi = library = None


def use_build(build_dir):
    """The kwi command and the library that the scenarios run."""
    global build, kwi, library
    build = os.path.abspath(build_dir)
    kwi = os.path.join(build, "tools", "kwi")
    library = os.path.join(build, "src", "libKwi.so.6")

# (name, mounts script, its options, {scenario: why that promise cannot hold there})
variants = [
    ("sshfs, defaults", "sshfs_mounts.sh", "", {
        "adds": "sshfs answers from its own cache of names for 20 s, so a waiter on one mount "
                "sees a claim or lock file the other mount removed long ago and times out; no "
                "update is lost and no two hold the lock, but waiting is not bounded"}),
    ("sshfs, dir_cache=no", "sshfs_mounts.sh", "dir_cache=no", {}),
    ("sshfs, no caches", "sshfs_mounts.sh",
     "dir_cache=no,attr_timeout=0,entry_timeout=0,negative_timeout=0", {}),
    ("sshfs, dir_cache=no, negative_timeout=30", "sshfs_mounts.sh",
     "dir_cache=no,negative_timeout=30", dict.fromkeys(("adds", "lock"),
        "the kernel remembers for 30 s that a companion's name was free, and an exclusive "
        "create over the name another machine made since is refused as EPERM, which even a "
        "forced status (negative entries are not asked again) cannot tell from a real "
        "refusal: the lock fails with an error instead of waiting; no update is lost")),
    ("glusterfs, defaults", "glusterfs_mounts.sh", "", {}),
    ("glusterfs, no caches", "glusterfs_mounts.sh",
     "--entry-timeout=0 --attribute-timeout=0 --negative-timeout=0", {}),
]


def run_kwi(path, *args):
    return subprocess.run([kwi, "--file", path] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)


def entries(path):
    listed = run_kwi(path, "list")
    return len(listed.stdout.splitlines()) if listed.returncode == 0 else -1


def lost_update(a, b, export):
    a, b = os.path.join(a, "auth"), os.path.join(b, "auth")
    kept = []
    for round_number in range(3):
        for name in ("auth", "auth-c", "auth-l"):
            if os.path.exists(os.path.join(export, name)):
                os.unlink(os.path.join(export, name))
        statuses = [run_kwi(a, "add", "258", "first", "0", "AUTH-ALPHA", "d1").returncode,
                    run_kwi(b, "list").returncode,
                    run_kwi(a, "add", "258", "second", "0", "AUTH-ALPHA", "d2").returncode,
                    run_kwi(b, "add", "258", "third", "0", "AUTH-ALPHA", "d3").returncode]
        kept.append((statuses, entries(os.path.join(export, "auth"))))
    ok = all(s[0] == 0 and s[2] == 0 and s[3] == 0 and n == 3 for s, n in kept)
    return ok, "entries kept per round: %s" % [n for _, n in kept]


# Writers at once on each mount: 8, or two per CPU where there are fewer.
# On two CPUs the loopback servers and 16 writers share the machine, and
# with every cache off a turn at the lock takes long enough that the
# queue outlasts the default 20 s wait (392 of 400 there, before this
# change as after it); the load is the machine's, not the protocol's.
writers_per_mount = min(8, 2 * (len(os.sched_getaffinity(0)) or 2))
# Adds per writer: all of them together take less than the default wait
# even where a turn is slow (GlusterFS without caches on a busy host: 90
# ms a turn, so 400 adds took 36.5 s, and 8 commands that waited behind
# most of them gave up at 20 s), so that a command that times out is the
# protocol's fault, not the queue's length.
adds_per_writer = 10


def concurrent_adds(a, b, export):
    path = os.path.join(export, "adds")
    def writer(job):
        mount, number = job
        results = []
        for i in range(adds_per_writer):
            ran = run_kwi(os.path.join(mount, "adds"), "add", "258",
                          "w%s%d-%d" % (os.path.basename(mount), number, i), "0", "AUTH-ALPHA", "d1")
            results.append((ran.returncode, ran.stderr.strip()))
        return results
    jobs = [(m, n) for m in (a, b) for n in range(writers_per_mount)]
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        results = [r for result in pool.map(writer, jobs) for r in result]
    total = len(results)
    zero = sum(1 for code, _ in results if code == 0)
    held = entries(path)
    said = ["status %d: %s" % (code, err) for code, err in results if code != 0][:3]
    return zero == total and held == total, "%d writers, %d of %d exited 0, the file holds %d%s" % (
        len(jobs), zero, total, held, "".join("; " + s for s in said))


def lock_counter(a, b, export):
    counter = os.path.join(export, "counter")
    with open(counter, "w") as f:
        f.write("0")
    children = []
    for mount in (a, b):
        for _ in range(4):
            pid = os.fork()
            if pid == 0:
                status = 0
                try:
                    lib = ctypes.CDLL(library)
                    target = os.path.join(mount, "locked").encode()
                    for _ in range(50):
                        if lib.KwiLockAuth(target, 1000000, 0, 3600) != 0:
                            status = 2
                            break
                        with open(os.path.join(mount, "counter")) as f:
                            value = int(f.read() or "0")
                        with open(os.path.join(mount, "counter"), "w") as f:
                            f.write(str(value + 1))
                        lib.KwiUnlockAuth(target)
                finally:
                    os._exit(status)
            children.append(pid)
    failed = 0
    for pid in children:
        _, status = os.waitpid(pid, 0)
        failed += 0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else 1
    with open(counter) as f:
        value = int(f.read() or "0")
    return failed == 0 and value == 400, "counter %d of 400, %d processes failed" % (value, failed)


def has_open(pid, fragment):
    """Whether process `pid` has a file open whose path holds `fragment`."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if fragment in os.readlink("/proc/%d/fd/%s" % (pid, fd)):
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def fresh_lock_kept(a, b, export):
    """A kwi that waited longer than the stale age with its claim, then took
    the lock, still holds it: another kwi on the other mount must not judge
    it stale by the claim's time."""
    lib = ctypes.CDLL(library)
    held = os.path.join(a, "held").encode()
    big = [b"\x01\x02\x00\x08host-%03d\x00\x01\x30\x00\x0aAUTH-ALPHA\x00\x10%s" % (
        i % 1000, b"\xd1" * 16) for i in range(400000)]
    with open(os.path.join(export, "held"), "wb") as f:
        f.write(b"".join(big))
    if lib.KwiLockAuth(held, 1, 0, 3600) != 0:
        return False, "the first holder could not take the lock"
    waiter = subprocess.Popen([kwi, "--file", os.path.join(a, "held"), "add", "258", "waiter", "0",
                               "AUTH-ALPHA", "d1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    claim = os.path.join(export, "held-c")
    deadline = time.monotonic() + 10
    while not os.path.exists(claim) and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(3)  # the waiter's claim grows older than the judge's --stale 2
    lib.KwiUnlockAuth(held)
    # The waiter holds the lock once it has its fresh file open: seen from
    # its own descriptors, as a client's view of the claim may lag.
    while not has_open(waiter.pid, "held.kwi-rewrite-") and waiter.poll() is None:
        time.sleep(0.001)
    if waiter.poll() is not None:
        return False, "inconclusive: the waiter finished before it could be stopped"
    os.kill(waiter.pid, 19)  # SIGSTOP: the waiter holds the lock now
    # Waiting less than the stale age, the judge sees the lock grow no older
    # than that: only the claim's time could make it look stale.
    judge = run_kwi(os.path.join(b, "held"), "add", "--stale", "2", "--timeout", "1", "258", "judge",
                    "0", "AUTH-ALPHA", "d2")
    os.kill(waiter.pid, 18)  # SIGCONT
    waiter.wait()
    ok = judge.returncode == 4 and waiter.returncode == 0
    return ok, "the judge exited %d (4: it waited), the holder %d" % (judge.returncode,
                                                                     waiter.returncode)


def killed_holder(a, b, export):
    """A kwi killed outright while it holds the lock on one mount is
    recovered by a writer on the other within its stale age and a few
    seconds, and no entry is lost."""
    path = os.path.join(export, "killed")
    entry = b"\x01\x02\x00\x08host-000\x00\x01\x30\x00\x0aAUTH-ALPHA\x00\x10" + b"\xd1" * 16
    with open(path, "wb") as f:
        f.write(entry * 400000)
    holder = subprocess.Popen([kwi, "--file", os.path.join(a, "killed"), "add", "258", "killed", "0",
                               "AUTH-ALPHA", "d1"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    lock = path + "-l"
    deadline = time.monotonic() + 10
    while not os.path.exists(lock) and holder.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    if holder.poll() is not None:
        return False, "inconclusive: the holder finished before it could be killed"
    os.kill(holder.pid, 9)
    holder.wait()
    started = time.monotonic()
    stale = 5
    writer = run_kwi(os.path.join(b, "killed"), "add", "--stale", str(stale), "258", "after", "0",
                     "AUTH-ALPHA", "d2")
    took = time.monotonic() - started
    held = entries(path)
    ok = writer.returncode == 0 and held == 400001 and took <= stale + 5
    # Killed in the link fallback, between its link and its removal of the
    # claim: both names on one file, which removing either makes look new.
    # Planted through the writer's own mount, which then surely sees them.
    claim = os.path.join(b, "killed-c")
    open(claim, "w").close()
    os.link(claim, os.path.join(b, "killed-l"))
    started = time.monotonic()
    second = run_kwi(os.path.join(b, "killed"), "add", "--stale", str(stale), "258", "after-link",
                     "0", "AUTH-ALPHA", "d3")
    took_second = time.monotonic() - started
    ok = ok and second.returncode == 0 and took_second <= stale + 5
    return ok, ("the writer exited %d after %.1f s (--stale %d), the file holds %d of 400001; "
                "after a kill between link and unlink, %d after %.1f s") % (
        writer.returncode, took, stale, held, second.returncode, took_second)


def readme_recipe():
    """The README's add_entry, compiled as tests/readme/run.sh does."""
    top = os.path.dirname(os.path.dirname(here))
    scratch = tempfile.mkdtemp(prefix="kwi-recipe-")
    readme = open(os.path.join(top, "README.md")).read()
    block = readme.split("/* readme: add_entry */", 1)[1].split("/* readme: end */", 1)[0]
    with open(os.path.join(scratch, "add_entry.c"), "w") as f:
        f.write(block)
    with open(os.path.join(scratch, "main.c"), "w") as f:
        f.write('''#include <string.h>
#include <kwi.h>
int add_entry(const char *path, const KwiAuth *entry);
int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    KwiAuth entry = {258, (uint16_t)strlen(argv[2]), argv[2], 1, "0", 10, "AUTH-ALPHA", 2, "\\xd1\\xd2"};
    return add_entry(argv[1], &entry) == 0 ? 0 : 1;
}
''')
    program = os.path.join(scratch, "add_entry")
    subprocess.run(["cc", "-std=c99", "-I", os.path.join(top, "include"), "-o", program,
                    os.path.join(scratch, "main.c"), os.path.join(scratch, "add_entry.c"),
                    "-L", os.path.join(build, "src"), "-lKwi",
                    "-Wl,-rpath," + os.path.join(build, "src")], check=True)
    return program


def recipe_in_turns(a, b, export):
    """The README's recipe, taking turns between the mounts: every entry
    stays."""
    program = readme_recipe()
    statuses = []
    for i in range(20):
        for mount in (a, b):
            statuses.append(subprocess.run([program, os.path.join(mount, "recipe"),
                                            "%s-%d" % (os.path.basename(mount), i)]).returncode)
    held = entries(os.path.join(export, "recipe"))
    shutil.rmtree(os.path.dirname(program), ignore_errors=True)
    return statuses.count(0) == 40 and held == 40, "%d of 40 exited 0, the file holds %d" % (
        statuses.count(0), held)


def cached_absence(a, b, export):
    """A client that remembers a name's absence must not make kwi take the
    file another machine made meanwhile for an empty one."""
    outcomes = []
    for round_number in range(5):
        name = "absent-%d" % round_number
        try:
            os.stat(os.path.join(a, name))  # A looks: there is none
        except FileNotFoundError:
            pass
        first = run_kwi(os.path.join(b, name), "add", "258", "from-b", "0", "AUTH-ALPHA", "d1")
        second = run_kwi(os.path.join(a, name), "add", "258", "from-a", "0", "AUTH-ALPHA", "d2")
        held = entries(os.path.join(export, name))
        if first.returncode != 0:
            outcomes.append("B failed")
        elif second.returncode == 0 and held == 2:
            outcomes.append("both kept")
        elif second.returncode == 3 and held == 1:
            outcomes.append("A refused")
        else:
            outcomes.append("A exited %d, %d kept" % (second.returncode, held))
    ok = all(o in ("both kept", "A refused") for o in outcomes)
    return ok, ", ".join(outcomes)


def stale_recovery(a, b, export):
    """Stale companions that A's client has cached, broken and replaced by
    B: A must judge what the server has, not what it remembers."""
    lib = ctypes.CDLL(library)
    stale = 5
    names = ["stale-%d" % i for i in range(6)]
    for name in names:
        for companion in ("-l", "-c"):  # the dead holder's, then the dead waiter's
            open(os.path.join(export, name + companion), "w").close()
    time.sleep(stale + 1.5)
    outcomes = []
    for number, name in enumerate(names):
        for companion in ("-l", "-c"):
            os.lstat(os.path.join(a, name + companion))  # A looks: its client caches both
        if lib.KwiLockAuth(os.path.join(b, name).encode(), 1, 0, stale) != 0:
            outcomes.append("B could not break them")
            continue
        if number < 3:
            took = lib.KwiLockAuth(os.path.join(a, name).encode(), 1, 0, stale) == 0
            if took:
                lib.KwiUnlockAuth(os.path.join(a, name).encode())
        else:
            took = run_kwi(os.path.join(a, name), "add", "--stale", str(stale), "--timeout", "1",
                           "258", "stale", "0", "AUTH-ALPHA", "d1").returncode != 4
        lib.KwiUnlockAuth(os.path.join(b, name).encode())
        outcomes.append("two holders" if took else "one holder")
    ok = outcomes.count("one holder") == len(names)
    return ok, "%d of %d attempts gave one holder (%s)" % (outcomes.count("one holder"), len(names),
                                                          ", ".join(outcomes))


scenarios = [("lost update", lost_update), ("adds", concurrent_adds), ("lock", lock_counter),
             ("fresh lock", fresh_lock_kept), ("killed", killed_holder),
             ("recipe", recipe_in_turns), ("absence", cached_absence), ("stale", stale_recovery)]

def run_scenario(label, scenario, test, a, b, export, unsafe=None):
    """Runs one scenario and prints its line; whether it counts as a failure."""
    started = time.monotonic()
    ok, detail = test(a, b, export)
    print("%-28s %-12s %-6s %s (%.1f s)" % (label, scenario, "ok" if ok else
                                            ("UNSAFE" if unsafe else "FAIL"),
                                            detail, time.monotonic() - started), flush=True)
    if unsafe and not ok:
        print("    (documented as unsafe: %s)" % unsafe)
    return not ok and not unsafe


def main():
    use_build(sys.argv[1])
    failures = 0
    for name, script, options, unsafe_scenarios in variants:
        work = tempfile.mkdtemp(prefix="kwi-netfs-")
        try:
            subprocess.run([os.path.join(here, script), "up", work, options], check=True,
                           stdout=subprocess.DEVNULL)
            a, b, export = (os.path.join(work, d) for d in ("a", "b", "export"))
            for scenario, test in scenarios:
                if len(sys.argv) > 2 and scenario != sys.argv[2]:
                    continue
                failures += run_scenario(name, scenario, test, a, b, export,
                                         unsafe_scenarios.get(scenario))
        finally:
            subprocess.run([os.path.join(here, script), "down", work])
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
