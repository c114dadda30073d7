#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The shared-storage scenarios of run.py against a site's own mounts, for
a file system that CI cannot mount (NFS through the kernel's client, SMB):
two client mounts of one directory, with the options the users' machines
use. Two machines' mounts of one export stand best for two machines; on
one machine, mount the export twice, each mount with a cache of its own
(for NFS, two mounts of one export share the kernel's cache unless they
differ in an option such as `nosharecache`).

usage: site_check.py BUILD_DIR MOUNT_A MOUNT_B [--third DIR] [--only SCENARIO]

MOUNT_A and MOUNT_B reach one empty directory on the shared file system;
--third is another view of it that the scenarios plant and count files
through (MOUNT_A where none is given). BUILD_DIR holds a build of Kwi
(tools/kwi, src/libKwi.so.6). Each scenario prints a line; the exit
status is 1 when any fails.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def main():
    parser = argparse.ArgumentParser(usage=__doc__.split("usage: ")[1].split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("mount_a")
    parser.add_argument("mount_b")
    parser.add_argument("--third")
    parser.add_argument("--only")
    given = parser.parse_args()
    run.use_build(given.build)
    a, b = os.path.abspath(given.mount_a), os.path.abspath(given.mount_b)
    third = os.path.abspath(given.third) if given.third else a
    failures = 0
    for scenario, test in run.scenarios:
        if given.only is None or scenario == given.only:
            failures += run.run_scenario("this site", scenario, test, a, b, third)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
