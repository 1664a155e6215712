#!/usr/bin/env python3
"""Runs each GoogleTest binary of a build tree whole, in one process, shuffled
with a given seed: state one test leaves behind shows up in the next.

The binaries, their environment and working folder come from ctest's own
listing, so the run sees what the per-test entries see. Prints one line per
binary and, for a failing one, its failed tests and the command that replays
it; exits 1 when any binary failed.

Binaries named in a leave-out file (paths relative to the build tree, one a
line, `#` starts a comment) are not run whole: their tests run one process
each through ctest, beside the whole runs, so every test still runs once.
`--per-test-jobs 0` leaves them out altogether. `--times FILE` writes one
line per test that ran, "<seconds>\t<name>\t<labels>" (labels joined by
";"), from the binaries' own reports and ctest's lines.

  tools/whole-binaries.py BUILD_DIR [--seed N] [--jobs N] [--label REGEX] [--skip-label REGEX] [--timeout S]
                          [--leave-out FILE] [--per-test-jobs N] [--times FILE]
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
import tempfile
import threading
import time

print_lock = threading.Lock()


def say(text):
    with print_lock:
        print(text, flush=True)


def listing(build, label, skip_label=None):
    """(binaries, per-test entries): binaries by path with environment, folder,
    cost and test names; one entry per selected ctest test (number, name,
    labels, binary)."""
    data = json.loads(subprocess.check_output(["ctest", "--test-dir", build, "--show-only=json-v1"]))
    found = collections.OrderedDict()
    tests = []
    for number, test in enumerate(data["tests"], start=1):
        command = test.get("command")
        if not command or not any(arg.startswith("--gtest_filter") for arg in command):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = props.get("LABELS", [])
        if label and not any(re.search(label, l) for l in labels):
            continue
        if skip_label and any(re.search(skip_label, l) for l in labels):
            continue
        entry = found.setdefault(command[0], {"env": props.get("ENVIRONMENT", []),
                                              "cwd": props.get("WORKING_DIRECTORY"),
                                              "cost": 0.0, "tests": 0})
        entry["tests"] += 1
        entry["cost"] += float(props.get("COST", 0) or 0)
        tests.append({"number": number, "name": test["name"], "labels": labels, "exe": command[0]})
    return found, tests


def read_leave_out(path, build):
    if not path:
        return set()
    names = set()
    with open(path) as listed:
        for line in listed:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(os.path.normpath(os.path.join(os.path.abspath(build), line)))
    return names


def gtest_times(report):
    """Name → seconds from a GoogleTest JSON report (empty when unreadable)."""
    try:
        with open(report) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    times = {}
    for suite in data.get("testsuites", []):
        for case in suite.get("testsuite", []):
            seconds = float(str(case.get("time", "0s")).rstrip("s") or 0)
            times[f"{case.get('classname')}.{case.get('name')}"] = seconds
    return times


def run_one(exe, entry, seed, timeout, report):
    env = dict(os.environ)
    for assignment in entry["env"]:
        name, _, value = assignment.partition("=")
        env[name] = value
    command = [exe, "--gtest_shuffle", f"--gtest_random_seed={seed}", "--gtest_also_run_disabled_tests",
               "--gtest_brief=1"]
    start = time.monotonic()
    try:
        done = subprocess.run(command + [f"--gtest_output=json:{report}"], env=env, cwd=entry["cwd"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        output = done.stdout.decode("utf-8", "replace")
        status = done.returncode
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b"").decode("utf-8", "replace") + f"\n(timed out after {timeout} s)\n"
        status = "timeout"
    return command, status, output, time.monotonic() - start


def run_per_test(build, tests, jobs, scratch):
    """Runs the given ctest tests one process each; returns (ok, name → seconds)."""
    numbers = os.path.join(scratch, "per-test-numbers")
    with open(numbers, "w") as f:
        f.write("0,0,0," + ",".join(str(t["number"]) for t in tests) + "\n")
    command = ["ctest", "--test-dir", build, "--output-on-failure", "--no-tests=error", f"-j{jobs}", "-I", numbers]
    start = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = done.stdout.decode("utf-8", "replace")
    times = {}
    shown = []
    for line in output.splitlines():
        match = re.search(r"Test +#\d+: (\S+) .*?([0-9.]+) sec$", line)
        if match:
            times[match.group(1)] = float(match.group(2))
            if "Passed" in line:
                continue
        if not re.match(r"\s*Start +\d+: ", line):
            shown.append(line)
    say(f"-- {len(tests)} tests of the binaries left out, one process each, "
        f"{'passed' if done.returncode == 0 else 'FAILED'} in {time.monotonic() - start:.0f} s")
    say("\n".join("   | " + line for line in shown if line.strip()))
    return done.returncode == 0, times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--label", default=None)
    parser.add_argument("--skip-label", default=None, help="leave out tests with a label matching this")
    parser.add_argument("--timeout", type=int, default=1800)
    parser.add_argument("--leave-out", default=None)
    parser.add_argument("--per-test-jobs", type=int, default=None)
    parser.add_argument("--times", default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randint(1, 99999)
    found, tests = listing(args.build, args.label, args.skip_label)
    left_out = {exe for exe in found if os.path.normpath(exe) in read_leave_out(args.leave_out, args.build)}
    whole = [exe for exe in found if exe not in left_out]
    # --per-test-jobs 0: the left-out binaries' tests do not run at all.
    per_test = [t for t in tests if t["exe"] in left_out] if args.per_test_jobs != 0 else []
    say(f"-- {len(whole)} test binaries, whole and shuffled, seed {seed}")
    if left_out:
        how = "their tests one process each" if per_test else "not run"
        say(f"-- left out of the whole run ({args.leave_out}), {how}: " +
            " ".join(sorted(os.path.relpath(exe, args.build) for exe in left_out)))
    failed = []
    times = {}
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs + 1) as pool:
        rest = None
        if per_test:
            rest = pool.submit(run_per_test, args.build, per_test, args.per_test_jobs or args.jobs * 2, scratch)
        # The binaries with long tests and the largest first, so the run ends
        # with short ones.
        order = sorted(whole, key=lambda exe: -(found[exe]["cost"] + found[exe]["tests"]))
        slots = threading.Semaphore(args.jobs)

        def whole_run(exe, index):
            with slots:
                return run_one(exe, found[exe], seed, args.timeout, os.path.join(scratch, f"{index}.json"))

        futures = {pool.submit(whole_run, exe, i): (exe, i) for i, exe in enumerate(order)}
        for future in concurrent.futures.as_completed(futures):
            exe, index = futures[future]
            command, status, output, seconds = future.result()
            times.update(gtest_times(os.path.join(scratch, f"{index}.json")))
            name = os.path.relpath(exe, args.build)
            if status == 0:
                say(f"-- {name}: {found[exe]['tests']} tests passed in {seconds:.0f} s")
                continue
            failed.append(name)
            names = sorted(set(re.findall(r"^\[  FAILED  \] (\S+\.\S+)", output, re.M)))
            say(f"-- {name} FAILED ({status}) with seed {seed} after {seconds:.0f} s: {' '.join(names) or 'see output'}\n"
                "   replay: " + " ".join(shlex.quote(part) for part in command) + "\n" +
                "\n".join("   | " + line for line in output.splitlines()[-60:]))
        if rest is not None:
            ok, rest_times = rest.result()
            times.update(rest_times)
            if not ok:
                failed.append("(tests of the binaries left out)")
    if args.times:
        with open(args.times, "w") as out:
            for test in tests:
                if test["name"] in times:
                    out.write(f"{times[test['name']]:.3f}\t{test['name']}\t{';'.join(test['labels'])}\n")
    if failed:
        say(f"-- {len(failed)} of {len(whole) + (1 if per_test else 0)} runs failed, seed {seed}: {' '.join(failed)}")
        return 1
    say(f"-- every binary passed run whole with seed {seed}" +
        (f", and the {len(per_test)} tests left out passed one process each" if per_test else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
