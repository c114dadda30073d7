# SPDX-License-Identifier: MIT
"""The GoogleTest binaries of a build, as ctest knows them."""
import json
import subprocess
import sys


def gtest_binaries(build):
    """Each binary ctest runs with a --gtest_filter, and its working directory;
    exits when there is none."""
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
    return binaries
