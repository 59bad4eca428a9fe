#!/usr/bin/env python3
"""Lists the functions and data objects that runs of a program touched, in
the order they were first seen, for the linker's symbol ordering file
(scripts/order_senders.sh runs the programs and calls this).

    order_symbols.py PROGRAM CALLGRIND_OUT... -- LACKEY_LOG...

PROGRAM is the program that ran (its symbol table, from nm, gives the
names); the callgrind profiles (taken with --demangle=no) give the
functions, the lackey logs (--trace-mem=yes) the data. Every function that
resolves which variant of a string function the processor gets runs at
start-up, so all of them are listed; of the string functions a run used,
the variants for processors with AVX2 and AVX-512 are listed too (the
profiles run on the virtual processor of the profiler, which picks others).
The names go to standard output, one a line.
"""
import bisect
import re
import subprocess
import sys


def symbols(program):
    out = subprocess.run(["nm", "-n", "--defined-only", program],
                         capture_output=True, text=True, check=True).stdout
    table = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3:
            table.append((int(fields[0], 16), fields[1], fields[2]))
    return table


def main(argv):
    if len(argv) < 3 or "--" not in argv:
        sys.exit(__doc__)
    program = argv[1]
    split = argv.index("--")
    profiles, logs = argv[2:split], argv[split + 1:]
    table = symbols(program)
    functions = {name for _, kind, name in table if kind in "tTiWw"}
    order, seen = [], set()

    def add(name):
        if name not in seen:
            seen.add(name)
            order.append(name)

    named = re.compile(r"^c?fn=\(\d+\) (.+)$")
    for path in profiles:
        with open(path, errors="replace") as f:
            for line in f:
                m = named.match(line)
                if m:
                    name = re.sub(r"'\d+$", "", m.group(1))
                    if name in functions:
                        add(name)
    for _, kind, name in table:
        if kind == "i" or name.endswith("_ifunc"):
            add(name)
    family = re.compile(
        r"^(__(?:mem|str|stp|wmem|wcs|raw)[a-z0-9]*?)_(?:avx|evex|sse|ssse|erms)")
    prefixes = {m.group(1) + "_" for m in map(family.match, list(order)) if m}
    wanted = re.compile(r"_(avx2|evex|avx512)")
    for _, kind, name in table:
        if kind in "tT" and wanted.search(name) and any(
                name.startswith(p) for p in prefixes):
            add(name)

    data = sorted((address, name) for address, kind, name in table
                  if kind in "dDbBrRvV")
    starts = [address for address, _ in data]
    access = re.compile(r"^ [LSM] +([0-9a-fA-F]+),")
    for path in logs:
        with open(path, errors="replace") as f:
            for line in f:
                m = access.match(line)
                if not m:
                    continue
                i = bisect.bisect_right(starts, int(m.group(1), 16)) - 1
                if i >= 0:
                    add(data[i][1])
    sys.stdout.write("".join(name + "\n" for name in order))


if __name__ == "__main__":
    main(sys.argv)
