"""The doctor at many categories: ``quelm check`` against ``quelm rake`` alone, on the
command line and in Python, with a margin of many categories beside two small ones.

    python bench/doctor_size.py                          # 3e5 rows, 1e5 categories
    python bench/doctor_size.py --rows 3e4 --categories 1e4
    python bench/doctor_size.py --text                   # the large margin's keys as texts
    python bench/doctor_size.py --profile                # cProfile of one quelm.check, top 25

The data is generated from a fixed seed: a margin ``big`` whose categories are drawn with
uneven probabilities (so some have no rows and many are sparse for an even target), a
margin ``a`` of 5 and ``b`` of 4 categories. By default every category of ``big`` that the
data has gets a target, the same share for each (``--shares rows`` gives each its share of
the rows instead, so that none is sparse): a weighting that converges at the default
threshold (151 iterations at the default sizes), which the script confirms before it
measures. Two scenarios are options:

- ``--untargeted N`` leaves N categories that rows carry without a target, the other shares
  summing to the rest of the rows. With a handful of such rows among 3e5 that mode of the
  raking barely moves: the raking runs its 1000 iterations without converging and the doctor
  rakes again to tell why, so the ratios are then those of a stalled run.
- ``--missing N`` adds N integer keys that no row carries (a target without rows): the
  doctor names them, but the raking refuses them, so the times are then those of a failing
  raking.

Every figure is a ratio within one run (the machine may be shared):
``quelm.check(table, targets)`` over ``quelm.rake(table, targets)`` in one interpreter, and
``quelm check FILE --targets T.json`` over ``quelm rake FILE --targets T.json -o
out.parquet`` as subprocesses (interpreter start and file reading included in both). Times
are the best of --repeat runs, wall clock and CPU time (of this process, or of the finished
children for the command line). The goal: both ratios within 2.
"""

from __future__ import annotations

import argparse
import cProfile
import json
import pstats
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quelm

SEED = 20240611


def make_data(rows: int, categories: int, text: bool, missing: int = 0, untargeted: int = 0,
              shares: str = "even") -> tuple[pa.Table, dict[str, dict[str, float]]]:
    rng = np.random.default_rng(SEED)
    weights = rng.gamma(0.7, size=categories)
    big = rng.choice(categories, size=rows, p=weights / weights.sum())
    a = rng.choice(5, size=rows, p=[0.30, 0.25, 0.20, 0.15, 0.10])
    b = rng.choice(4, size=rows, p=[0.40, 0.30, 0.20, 0.10])
    present = np.unique(big)
    kept = present[untargeted:]  # the first few present categories get no target
    # targets without rows (integer keys only, so that the keys stay those of the column)
    extra = np.arange(categories, categories + (0 if text else missing))
    keys = np.concatenate([kept, extra])
    big_column = pa.array(big).cast(pa.string()) if text else pa.array(big)
    table = pa.table({"big": big_column, "a": a, "b": b})
    # The rows without a target keep their share of the rows (the other shares of 'big' sum
    # to the rest).
    left_out = np.isin(big, present[:untargeted])
    targeted = 1.0 - left_out.sum() / rows
    if shares == "rows":
        counts = np.bincount(big[~left_out], minlength=categories).astype(float)
        big_shares = np.concatenate([counts[kept], np.zeros(len(extra))]) / rows
        big_shares[len(kept):] = 1.0 / rows  # a target without rows: one row's share
    else:
        big_shares = np.full(len(keys), targeted / len(keys))
    targets = {
        "big": {str(int(k)): float(s) for k, s in zip(keys, big_shares)},
        "a": {str(k): 0.2 for k in range(5)},
        "b": {str(k): 0.25 for k in range(4)},
    }
    return table, targets


def python_targets(targets: dict[str, dict[str, float]], text: bool) -> dict[str, dict[object, float]]:
    return {column: {(k if text and column == "big" else int(k)): s for k, s in shares.items()}
            for column, shares in targets.items()}


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def best(fn, repeat: int, children: bool = False) -> tuple[float, float]:
    """The smallest wall time and the smallest CPU time of ``repeat`` calls of ``fn`` (CPU
    of this process, or of the subprocesses it waited for with ``children``)."""
    walls, cpus = [], []
    for _ in range(repeat):
        cpu = _children_cpu() if children else time.process_time()
        start = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append((_children_cpu() if children else time.process_time()) - cpu)
    return min(walls), min(cpus)


def command(*args: str, fails: bool = False) -> None:
    """``quelm ARGS`` in a subprocess; exit status 1 is a finding of quelm check, an error
    of quelm rake (allowed only with ``fails``)."""
    done = subprocess.run([sys.executable, "-m", "quelm", *args], capture_output=True, text=True)
    if done.returncode not in ((0, 1) if args[0] == "check" or fails else (0,)):
        raise SystemExit(f"quelm {args[0]} failed ({done.returncode}): {done.stderr[-2000:]}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=float, default=3e5)
    parser.add_argument("--categories", type=float, default=1e5)
    parser.add_argument("--text", action="store_true", help="the keys of the large margin as texts")
    parser.add_argument("--missing", type=int, default=0,
                        help="integer target keys without rows (the raking then fails)")
    parser.add_argument("--untargeted", type=int, default=0,
                        help="categories of 'big' that rows carry left without a target (the raking then stalls)")
    parser.add_argument("--shares", choices=("even", "rows"), default="even",
                        help="targets of 'big': the same share each (many sparse), or each its share of the rows")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--profile", action="store_true", help="profile one quelm.check and stop")
    parser.add_argument("--no-cli", action="store_true", help="skip the command line")
    args = parser.parse_args()
    rows, categories = int(args.rows), int(args.categories)
    table, targets = make_data(rows, categories, args.text, args.missing, args.untargeted, args.shares)
    in_python = python_targets(targets, args.text)

    if args.profile:
        profile = cProfile.Profile()
        profile.enable()
        quelm.check(table, in_python)
        profile.disable()
        pstats.Stats(profile).sort_stats("cumulative").print_stats(25)
        return

    found = quelm.check(table, in_python)
    codes: dict[str, int] = {}
    for finding in found:
        codes[finding.code] = codes.get(finding.code, 0) + 1
    print(f"{rows} rows, {categories} categories of 'big' ({'texts' if args.text else 'integers'}), "
          f"margins of 5 and 4; findings: {dict(sorted(codes.items()))}")
    longest = max((len(f.message) for f in found), default=0)
    print(f"longest message: {longest} characters")

    fails = args.missing > 0
    if not fails:
        run = quelm.rake(table, in_python).results
        print(f"quelm.rake: {run.iterations} iterations, converged {run.converged}, stalled {run.stalled}, "
              f"largest gap {run.max_target_gap:.3g}")
        if not run.converged and not args.untargeted:
            raise SystemExit("the default weighting must converge; the figures would not be those of a raking")

    def rake() -> None:
        try:
            quelm.rake(table, in_python)
        except ValueError:
            if not fails:
                raise

    rake_s, rake_cpu = best(rake, args.repeat)
    check_s, check_cpu = best(lambda: quelm.check(table, in_python), args.repeat)
    print(f"python:       rake {rake_s:.3f} s, check {check_s:.3f} s, check/rake {check_s / rake_s:.2f}; "
          f"CPU {rake_cpu:.3f} and {check_cpu:.3f} s, {check_cpu / rake_cpu:.2f}")
    if args.no_cli:
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp, "data.parquet")
        targets_file = Path(tmp, "targets.json")
        pq.write_table(table, data)
        targets_file.write_text(json.dumps(targets))
        out = Path(tmp, "out.parquet")
        rake_c, rake_c_cpu = best(lambda: command("rake", str(data), "--targets", str(targets_file), "-o", str(out),
                                                  fails=fails), args.repeat, children=True)
        check_c, check_c_cpu = best(lambda: command("check", str(data), "--targets", str(targets_file)), args.repeat,
                                    children=True)
    print(f"command line: rake {rake_c:.3f} s, check {check_c:.3f} s, check/rake {check_c / rake_c:.2f}; "
          f"CPU {rake_c_cpu:.3f} and {check_c_cpu:.3f} s, {check_c_cpu / rake_c_cpu:.2f}")


if __name__ == "__main__":
    main()
