"""Instruction counts of quelm calls under callgrind, for comparing two builds.

    python bench/instructions.py PYTHON [PYTHON ...]     # interpreters with quelm installed
    python bench/instructions.py --only text,grouped_int PYTHON_A PYTHON_B

Wall-clock times on a shared machine move with the load of the other processes; the number
of instructions a call executes does not (the same binary, inputs and environment give the
same count). Each workload builds its table from a fixed seed, then makes the call REPEAT
times; it also runs with no call at all, and the difference divided by REPEAT is the cost
of one call: the import, the interpreter start and the data generation cancel out. The
table printed gives each interpreter's count in millions of instructions and its ratio to
the first one.

Counts cover every thread of the process, so they do not depend on the threads'
scheduling; compare builds on one machine (the pool sizes itself by its CPUs). Needs
valgrind (Debian's valgrind).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile
import textwrap

REPEAT = 3

SETUP = textwrap.dedent(
    """
    import numpy as np
    import pyarrow as pa
    import quelm

    rng = np.random.default_rng(20240605)
    N = {n}
    a = rng.choice(5, N, p=[0.4, 0.25, 0.15, 0.12, 0.08])
    b = rng.choice(4, N, p=[0.1, 0.2, 0.3, 0.4])
    c = rng.integers(0, 10, N)
    targets = {{
        "a": {{k: 0.2 for k in range(5)}},
        "b": {{k: 0.25 for k in range(4)}},
        "c": {{k: 0.1 for k in range(10)}},
    }}
    """
)

CALIBRATE_TABLE = (
    "x1 = rng.normal(10.0, 2.0, N); x2 = rng.gamma(2.0, 3.0, N); d = rng.uniform(0.5, 3.0, N);"
    "table = pa.table({'a': a, 'b': b, 'c': c, 'x1': x1, 'x2': x2, 'd': d}); pop = float(d.sum());"
    "totals = {k: {kk: v * pop for kk, v in t.items()} for k, t in targets.items()};"
    "totals.update(x1=pop * 10.05, x2=pop * 6.1)"
)

# name -> (rows, extra setup, the call)
WORKLOADS = {
    "int64": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c})",
        "quelm.rim_rake(table, ['a', 'b', 'c'], targets)",
    ),
    "int64_10_batches": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c}); table = pa.Table.from_batches(table.to_batches(max_chunksize=20_000))",
        "quelm.rim_rake(table, ['a', 'b', 'c'], targets)",
    ),
    "text": (
        100_000,
        "words = np.array(['north-western region', 'south', 'east', 'west', 'centre of the country']);"
        "table = pa.table({'a': words[a], 'b': b, 'c': c});"
        "targets['a'] = {w: 0.2 for w in words}",
        "quelm.rim_rake(table, ['a', 'b', 'c'], targets)",
    ),
    "capped": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c})",
        "quelm.rim_rake(table, ['a', 'b', 'c'], targets, min_cap=0.5, max_cap=2.0)",
    ),
    "grouped_int": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c, 'g': rng.integers(0, 1000, N)})",
        "quelm.rim_rake_grouped(table, ['a', 'b', 'c'], targets, ['g'])",
    ),
    "grouped_text": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c, 'g': [f'panel-{i:04d}' for i in rng.integers(0, 1000, N)]})",
        "quelm.rim_rake_grouped(table, ['a', 'b', 'c'], targets, ['g'])",
    ),
    "grouped_float": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c, 'g': rng.integers(0, 1000, N) / 4})",
        "quelm.rim_rake_grouped(table, ['a', 'b', 'c'], targets, ['g'])",
    ),
    "by_scheme": (
        200_000,
        "table = pa.table({'a': a, 'b': b, 'c': c, 'g': rng.integers(0, 10, N)});"
        "schemes = {g: targets for g in range(10)}",
        "quelm.rim_rake_by_scheme(table, 'g', schemes)",
    ),
    # quelm.calibrate: the three margins as counts and two continuous totals, design
    # weights; logit with bounds, and the margins alone with method "raking".
    "calibrate_logit": (
        200_000,
        CALIBRATE_TABLE,
        "quelm.calibrate(table, totals, method='logit', bounds=(0.1, 10.0), base_weight='d', tolerance=1e-10)",
    ),
    "calibrate_raking": (
        200_000,
        CALIBRATE_TABLE,
        "quelm.calibrate(table, {k: totals[k] for k in 'abc'}, method='raking', base_weight='d', tolerance=1e-10)",
    ),
}


def count(python: str, source: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = dict(os.environ, PYTHONHASHSEED="0")
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", python, "-c", source],
            check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        with open(out) as f:
            totals = re.search(r"^totals:\s+(\d+)", f.read(), re.MULTILINE)
        if totals is None:
            raise RuntimeError(f"no totals in the callgrind output of {python}")
        return int(totals.group(1))


def per_call(python: str, name: str) -> float:
    rows, extra, call = WORKLOADS[name]
    setup = SETUP.format(n=rows) + extra + "\n"
    idle = count(python, setup)
    busy = count(python, setup + "\n".join([call] * REPEAT) + "\n")
    return (busy - idle) / REPEAT


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pythons", nargs="+", help="interpreters with quelm installed")
    parser.add_argument("--only", help="comma-separated workloads (default: all): " + ", ".join(WORKLOADS))
    args = parser.parse_args()
    names = args.only.split(",") if args.only else list(WORKLOADS)
    unknown = [n for n in names if n not in WORKLOADS]
    if unknown:
        parser.error(f"unknown workloads: {', '.join(unknown)}")
    print(f"{'workload':<18}" + "".join(f"{'build ' + str(i):>16}" for i in range(len(args.pythons))) + "   ratios")
    for name in names:
        counts = [per_call(p, name) for p in args.pythons]
        ratios = " ".join(f"{c / counts[0]:.3f}" for c in counts[1:])
        print(f"{name:<18}" + "".join(f"{c / 1e6:>14.1f} M" for c in counts) + f"   {ratios}", flush=True)
    for i, p in enumerate(args.pythons):
        print(f"build {i}: {p}", file=sys.stderr)


if __name__ == "__main__":
    main()
