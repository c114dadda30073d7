#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every GoogleTest binary of a build directly, shuffled and repeated.

ctest runs each test in a process of its own, which hides a test that needs
fresh process state and does not make it: here every test of a binary runs
in one process, in a random order, three times over.

usage: run_binaries_alone.py BUILD_DIR
"""
import json
import subprocess
import sys

build = sys.argv[1]
listing = json.loads(subprocess.run(
    ["ctest", "--test-dir", build, "--show-only=json-v1"],
    check=True, capture_output=True, text=True).stdout)

binaries = {}
for test in listing["tests"]:
    command = test.get("command") or []
    if not any(arg.startswith("--gtest_filter=") for arg in command):
        continue
    directory = next((p["value"] for p in test.get("properties", [])
                      if p["name"] == "WORKING_DIRECTORY"), build)
    binaries[command[0]] = directory

if not binaries:
    sys.exit("no GoogleTest binaries found in " + build)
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
