#!/usr/bin/env python3
"""Checks that product code guards its state with the annotated locks.

A plain standard mutex (std::mutex, std::recursive_mutex, std::shared_mutex,
std::timed_mutex) declared in product code must be named in
tools/plain-locks.txt with the reason it stays plain (a lock taken in a crash
or signal handler, one that guards no state and only serialises, one whose
type a standard interface fixes). Every other lock is platform::Mutex or
platform::SharedMutex, whose guarded state the clang tree checks. An entry
that no declaration uses any more is reported too, so the list shrinks with
the code.

Usage: tools/check-locks.py [--root DIR] [--list FILE]
Exit 0 when every plain lock is listed, 1 otherwise, 2 on a bad list.
"""
import argparse
import os
import re
import sys

PRODUCT = ('platform', 'wire', 'core', 'http', 'push', 'analytics',
           'identity', 'kits', 'crash', 'app')
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
# The one place plain locks are meant to be: the annotated wrappers.
WRAPPERS = 'platform/base/thread_safety.h'
# A declaration: the type, then (after an optional & or *) the declared name.
# A type argument (lock_guard<std::mutex>) is not one: '>' or ',' follows it.
# An array of locks (std::array<std::mutex, N> name) counts as one.
DECLARATION = re.compile(
    r'\bstd::((?:recursive_|shared_|timed_|recursive_timed_|shared_timed_)?mutex)\b'
    r'(?:\s*,[^<>;]*>)?\s*[&*]?\s*([A-Za-z_]\w*)')


def strip_comment(line):
    return line.split('//', 1)[0]


def read_list(path):
    entries = {}
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            where, sep, reason = line.partition(':')
            parts = where.split()
            if not sep or len(parts) != 2 or not reason.strip():
                print(f'{path}:{number}: FILE NAME: REASON', file=sys.stderr)
                sys.exit(2)
            entries[(parts[0], parts[1])] = [number, 0]
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument('--list', default=None)
    args = parser.parse_args()
    root = args.root
    list_path = args.list or os.path.join(root, 'tools', 'plain-locks.txt')
    entries = read_list(list_path)
    faults = []
    for top in PRODUCT:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                if rel == WRAPPERS:
                    continue
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        for match in DECLARATION.finditer(strip_comment(line)):
                            key = (rel, match.group(2))
                            if key in entries:
                                entries[key][1] += 1
                            else:
                                faults.append(f'{rel}:{number}: plain std::{match.group(1)} {match.group(2)}: '
                                              'use platform::Mutex / SharedMutex (platform/base/thread_safety.h) '
                                              'or name it in tools/plain-locks.txt with its reason')
    for (rel, name), (number, used) in sorted(entries.items(), key=lambda e: e[1][0]):
        if not used:
            faults.append(f'{list_path}:{number}: {rel} {name}: no such plain lock any more; remove the entry')
    for fault in faults:
        print(fault)
    if faults:
        print(f'check-locks: {len(faults)} fault(s)', file=sys.stderr)
        return 1
    print('check-locks: every plain lock is listed with its reason')
    return 0


if __name__ == '__main__':
    sys.exit(main())
