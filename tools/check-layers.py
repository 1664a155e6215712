#!/usr/bin/env python3
"""Checks the product's quoted includes against tools/layers.txt.

An include of another module must go to a module it builds on (directly or
through others); an include of another area of the same module must go to a
lower level. Exceptions are the table's `allow` lines; one that no include
uses any more is reported too, so the table shrinks with the code.

Usage: tools/check-layers.py [--root DIR] [--table FILE]
Exit 0 when every include keeps the order, 1 otherwise, 2 on a bad table.
"""
import argparse
import os
import re
import sys

PRODUCT = ('platform', 'wire', 'core', 'http', 'push', 'analytics',
           'identity', 'kits', 'crash', 'app')
SOURCES = ('.h', '.hpp', '.cpp', '.cc', '.c', '.inc')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class TableError(Exception):
    pass


def read_table(path):
    modules, areas, places, allows = {}, {}, {}, []
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            word, _, rest = line.partition(' ')
            if word == 'allow':
                edge, sep, reason = rest.partition(':')
                source, arrow, target = edge.partition('->')
                if not sep or not arrow or not reason.strip():
                    raise TableError(f'{path}:{number}: allow FROM -> TO: REASON')
                allows.append([source.strip(), target.strip(), number, 0])
                continue
            name, sep, value = rest.partition(':')
            name = name.strip()
            if not sep or not name:
                raise TableError(f'{path}:{number}: expected "{word} NAME: ..."')
            if word == 'module':
                modules[name] = value.split()
            elif word == 'areas':
                levels = {}
                for level, group in enumerate(value.split('|')):
                    for area in group.split():
                        levels[area] = level
                areas[name] = levels
            elif word == 'place':
                places[name] = value.strip()
            else:
                raise TableError(f'{path}:{number}: unknown line "{word}"')
    for name, uses in modules.items():
        for used in uses:
            if used not in modules:
                raise TableError(f'{path}: module {name} uses unknown module {used}')
    return modules, areas, places, allows


def closure(modules):
    below = {}

    def reach(name, seen):
        if name in below:
            return below[name]
        if name in seen:
            raise TableError(f'module cycle through {name}')
        seen.add(name)
        found = set()
        for used in modules[name]:
            found.add(used)
            found |= reach(used, seen)
        below[name] = found
        return found

    for name in modules:
        reach(name, set())
    return below


def module_of(path):
    parts = path.split('/')
    if parts[0] == 'platform':
        return '/'.join(parts[:2]) if len(parts) > 2 else None
    return parts[0]


def level_of(path, module, areas, places):
    """The file's level inside its module, or None when the module has no areas."""
    levels = areas.get(module)
    if levels is None:
        return None
    rel = path[len(module) + 1:]
    if '/' not in rel:
        place = places.get(path, 'top')
        if place == 'bottom':
            return (-1, None)
        if place == 'top':
            return (len(levels) + 1, None)
        if place not in levels:
            raise TableError(f'place {path}: unknown area {place}')
        return (levels[place], place)
    area = rel.split('/', 1)[0]
    if area not in levels:
        raise TableError(f'{path}: area {area} of {module} is not in the table')
    return (levels[area], area)


def covers(prefix, path):
    return path == prefix or path.startswith(prefix.rstrip('/') + '/')


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument('--root', default=os.path.dirname(here))
    parser.add_argument('--table', default=os.path.join(here, 'layers.txt'))
    args = parser.parse_args()
    try:
        modules, areas, places, allows = read_table(args.table)
        below = closure(modules)
        faults = []
        for top in PRODUCT:
            for folder, _, files in os.walk(os.path.join(args.root, top)):
                for name in sorted(files):
                    if not name.endswith(SOURCES):
                        continue
                    full = os.path.join(folder, name)
                    path = os.path.relpath(full, args.root).replace(os.sep, '/')
                    source = module_of(path)
                    if source is None:
                        continue
                    if source not in modules:
                        raise TableError(f'{path}: module {source} is not in the table')
                    with open(full, encoding='utf-8', errors='replace') as f:
                        lines = f.readlines()
                    for number, line in enumerate(lines, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target.split('/')[0] not in PRODUCT:
                            continue
                        dest = module_of(target)
                        if dest is None:
                            continue
                        if dest != source:
                            ok = dest in below[source]
                            why = f'{source} does not build on {dest}'
                        else:
                            mine = level_of(path, source, areas, places)
                            theirs = level_of(target, dest, areas, places)
                            if mine is None or mine[1] == theirs[1] and mine[1] is not None:
                                continue
                            ok = theirs[0] < mine[0] or (theirs[0] == mine[0] == -1)
                            why = 'a higher area' if theirs[0] > mine[0] else 'an area of the same level'
                        if ok:
                            continue
                        allowed = False
                        for allow in allows:
                            if covers(allow[0], path) and covers(allow[1], target):
                                allow[3] += 1
                                allowed = True
                        if not allowed:
                            faults.append(f'{path}:{number}: includes {target}: {why}')
        for source, target, number, used in allows:
            if not used:
                faults.append(f'{args.table}:{number}: allow {source} -> {target} is used by no include')
    except TableError as e:
        print(f'check-layers: {e}', file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print(f'check-layers: {len(faults)} includes against the order in {os.path.relpath(args.table, args.root)}')
        return 1
    print('check-layers: every include keeps the order')
    return 0


if __name__ == '__main__':
    sys.exit(main())
