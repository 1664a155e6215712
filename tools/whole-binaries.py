#!/usr/bin/env python3
"""Runs each GoogleTest binary of a build tree whole, in one process, shuffled
with a given seed: state one test leaves behind shows up in the next.

The binaries, their environment and working folder come from ctest's own
listing, so the run sees what the per-test entries see. Prints one line per
binary and, for a failing one, its failed tests and the command that replays
it; exits 1 when any binary failed.

  tools/whole-binaries.py BUILD_DIR [--seed N] [--jobs N] [--label REGEX] [--timeout S]
"""
import argparse
import collections
import concurrent.futures
import json
import os
import random
import re
import shlex
import subprocess
import sys
import time


def binaries(build, label):
    listing = json.loads(subprocess.check_output(["ctest", "--test-dir", build, "--show-only=json-v1"]))
    found = collections.OrderedDict()
    for test in listing["tests"]:
        command = test.get("command")
        if not command or not any(arg.startswith("--gtest_filter") for arg in command):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = props.get("LABELS", [])
        if label and not any(re.search(label, l) for l in labels):
            continue
        entry = found.setdefault(command[0], {"env": props.get("ENVIRONMENT", []),
                                              "cwd": props.get("WORKING_DIRECTORY"),
                                              "cost": 0.0, "tests": 0})
        entry["tests"] += 1
        entry["cost"] += float(props.get("COST", 0) or 0)
    return found


def run_one(exe, entry, seed, timeout):
    env = dict(os.environ)
    for assignment in entry["env"]:
        name, _, value = assignment.partition("=")
        env[name] = value
    command = [exe, "--gtest_shuffle", f"--gtest_random_seed={seed}", "--gtest_also_run_disabled_tests",
               "--gtest_brief=1"]
    start = time.monotonic()
    try:
        done = subprocess.run(command, env=env, cwd=entry["cwd"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        output = done.stdout.decode("utf-8", "replace")
        status = done.returncode
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b"").decode("utf-8", "replace") + f"\n(timed out after {timeout} s)\n"
        status = "timeout"
    return command, status, output, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--label", default=None)
    parser.add_argument("--timeout", type=int, default=1800)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randint(1, 99999)
    found = binaries(args.build, args.label)
    print(f"-- {len(found)} test binaries, whole and shuffled, seed {seed}", flush=True)
    failed = []
    # The largest binaries first, so the run ends with the short ones.
    order = sorted(found, key=lambda exe: -found[exe]["tests"])
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_one, exe, found[exe], seed, args.timeout): exe for exe in order}
        for future in concurrent.futures.as_completed(futures):
            exe = futures[future]
            command, status, output, seconds = future.result()
            name = os.path.relpath(exe, args.build)
            if status == 0:
                print(f"-- {name}: {found[exe]['tests']} tests passed in {seconds:.0f} s", flush=True)
                continue
            failed.append(name)
            names = sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)))
            print(f"-- {name} FAILED ({status}) after {seconds:.0f} s: {' '.join(names) or 'see output'}")
            print("   replay: " + " ".join(shlex.quote(part) for part in command))
            print("\n".join("   | " + line for line in output.splitlines()[-60:]), flush=True)
    if failed:
        print(f"-- {len(failed)} of {len(found)} binaries failed run whole with seed {seed}: {' '.join(failed)}")
        return 1
    print(f"-- every binary passed run whole with seed {seed}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
