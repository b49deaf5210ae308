"""quelm.rake on a replicate design: how long re-raking every replicate takes, and its memory.

    python bench/replicates.py                  # 1e6 rows, 1000 PSUs in 50 strata, 80 replicates
    python bench/replicates.py --rows 10000000 --no-rows-path --no-svy   # the 1e7 ratio alone
    python bench/replicates.py --r-rows 100000  # R survey too, on the first 1e5 rows

The table (fixed seed): rows spread over 1,000 PSUs in 50 strata (20 PSUs each), design
weights d drawn from U(0.5, 3), three categorical margins of 5, 4 and 10 categories (int64
columns) with targets off their weighted shares. Reports seconds (best of --repeat) for:

- building 80 bootstrap replicates (Design.replicates, kept as factors per PSU);
- quelm.rake of the full sample alone, and of the replicate design: the full sample on the
  rows, the 80 replicates on the table of cells; again with bounds on g (--bounds);
- the same 80 replicates raked each on its rows (quelm.rake(table, base_weight=replicate)),
  the generic path, and the largest relative difference between the two;
- the largest relative gap of any replicate's weighted margins to the targets;
- quelm.estimate of one mean from the raked replicate design;
- in a fresh subprocess, the resident size above the table once the replicate design is
  built, raked and estimated from, and once the replicate columns are asked for
  (replicate_weights), against the size of one float64 replicates x rows matrix;
- svy (when installed): Sample.weighting.rake of the full sample and the replicates, with
  and without bounds, and its weights' largest relative difference to quelm's;
- R survey (with --r-rows, Rscript and survey installed): rake() and calibrate(calfun =
  "raking", bounds =) of as.svrepdesign(type = "bootstrap") with the same number of
  replicates on the first --r-rows rows, next to quelm on the same rows.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path
from importlib.metadata import PackageNotFoundError, version
from typing import Any

import numpy as np
import pyarrow as pa

import quelm

#: The population the margins count (every replicate is raked to it, as R's rake() with
#: population counts does).
POPULATION = 2_000_000.0
SHARES = ([0.3, 0.25, 0.2, 0.15, 0.1], [0.4, 0.3, 0.2, 0.1],
          [0.16, 0.14, 0.12, 0.11, 0.1, 0.09, 0.08, 0.07, 0.07, 0.06])


def make_table(rows: int, strata: int, psus: int, seed: int = 20261213) -> tuple[pa.Table, dict[str, Any]]:
    rng = np.random.default_rng(seed)
    psu = rng.integers(0, psus, rows)
    per_stratum = psus // strata
    columns: dict[str, Any] = {"h": psu // per_stratum, "psu": psu, "d": rng.uniform(0.5, 3.0, rows)}
    targets = {}
    for i, shares in enumerate(SHARES):
        p = np.asarray(shares)
        columns[f"m{i}"] = rng.choice(len(p), rows, p=p)
        tilted = p * rng.uniform(0.8, 1.25, len(p))
        targets[f"m{i}"] = {k: float(v) for k, v in enumerate(POPULATION * tilted / tilted.sum())}
    columns["y"] = rng.normal(50.0, 10.0, rows) + columns["m0"]
    return pa.table(columns), targets


def best(call: Any, repeat: int) -> tuple[float, Any]:
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    return min(times), out


def run_svy(replicated: Any, targets: dict[str, Any], raked: Any, bounds: tuple[float, float] | None) -> str:
    """svy's raking of the full sample and its replicates (Sample.weighting.rake, which
    adjusts the replicate weights too), from the same table through polars: its seconds and
    its weights' largest relative difference to quelm's; or why not."""
    try:
        import polars as pl
        from svy import BootstrapWgts, Design, Sample
        svy_version = version("svy")
    except (ImportError, PackageNotFoundError) as exc:
        return f"svy: not installed ({exc})"
    reps = len(replicated.columns)
    prefix = replicated.columns[0][:-1]
    frame = pl.from_arrow(replicated.table)

    def call() -> Any:
        design = Design(stratum="h", psu="psu", wgt="d", rep_wgts=BootstrapWgts(prefix=prefix, n_reps=reps))
        sample = Sample(frame, design)
        extra = {} if bounds is None else {"bounds": bounds}
        return sample.weighting.rake(controls=targets, tol=1e-10, max_iter=1000, **extra).data

    try:
        seconds, data = best(call, 1)
    except Exception as exc:  # a peer that fails gets a line saying so
        return f"svy {svy_version} failed: {type(exc).__name__}: {str(exc)[:300]}"
    ours = [raked.weights.to_numpy()] + [raked.replicate_weights.column(n).to_numpy() for n in replicated.columns]
    theirs = [data["rk_wgt"].to_numpy()] + [data[f"rk_wgt{i}"].to_numpy() for i in range(1, reps + 1)]
    worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(a), 1e-300))) for a, b in zip(ours, theirs))
    what = "rake" if bounds is None else f"rake bounds={bounds}"
    return (f"svy {svy_version} {what} with {reps} replicates: {seconds:8.2f} s   (largest relative difference "
            f"to quelm {worst:.2e})")


def margin_gap(raked: Any, table: pa.Table, targets: dict[str, Any], names: list[str]) -> float:
    """The largest relative gap of any replicate's weighted margin to its target."""
    worst = 0.0
    columns = {m: table.column(m).to_numpy() for m in targets}
    for name in names:
        w = raked.replicate_weights.column(name).to_numpy()
        for m, want in targets.items():
            got = np.bincount(columns[m], weights=w, minlength=len(want))
            target = np.array([want[k] for k in range(len(want))])
            worst = max(worst, float(np.max(np.abs(got - target) / target)))
    return worst


def memory(args: argparse.Namespace) -> str:
    """In this (fresh) process: the resident size above the table after the replicate design
    is built, raked and estimated from, and after replicate_weights is read, over one
    replicates x rows float64 matrix."""
    import os

    def peak() -> int:
        """The resident size now (bytes)."""
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    table, targets = make_table(args.rows, args.strata, args.psus)
    design = quelm.design(table, weights="d", strata="h", psu="psu")
    before = peak()
    raked = quelm.rake(design.replicates("bootstrap", replicates=args.replicates, seed=1), targets)
    quelm.estimate(raked, mean="y")
    kept = peak()
    asked = raked.replicate_weights
    after = peak()
    matrix = 8.0 * args.replicates * args.rows
    assert asked.num_columns == args.replicates
    return (f"memory: above the table, build + rake + estimate {(kept - before) / matrix:.2f}x one float64 "
            f"replicate matrix ({matrix / 2**20:,.0f} MiB); with replicate_weights read "
            f"{(after - before) / matrix:.2f}x")


def run_r(args: argparse.Namespace, table: pa.Table, targets: dict[str, Any]) -> list[str]:
    """R survey on the first --r-rows rows, and quelm on the same rows."""
    import csv
    import json
    import shutil
    import subprocess
    import tempfile

    if shutil.which("Rscript") is None:
        return ["R survey: Rscript not found"]
    rows = table.slice(0, args.r_rows)
    lines = []
    design = quelm.design(rows, weights="d", strata="h", psu="psu")
    replicated = design.replicates("bootstrap", replicates=args.replicates, seed=1)
    t_rake, _ = best(lambda: quelm.rake(replicated, targets), args.repeat)
    t_bounds, _ = best(lambda: quelm.rake(replicated, targets, bounds=args.bounds), args.repeat)
    with tempfile.TemporaryDirectory() as tmp:
        data = f"{tmp}/data.csv"
        margins = f"{tmp}/margins.csv"
        import pyarrow.csv as pacsv

        pacsv.write_csv(rows.select(["h", "psu", "d", "m0", "m1", "m2"]), data)
        with open(margins, "w", newline="") as f:
            out = csv.writer(f)
            out.writerow(["margin", "category", "count"])
            for m, want in targets.items():
                for k, v in want.items():
                    out.writerow([m, k, repr(v)])
        done = subprocess.run(["Rscript", str(Path(__file__).with_name("replicates_survey.R")), data, margins,
                               str(args.replicates), f"{args.bounds[0]},{args.bounds[1]}"],
                              capture_output=True, text=True)
    if done.returncode != 0:
        return [f"R survey failed: {done.stderr[-300:]}"]
    r = json.loads(done.stdout.strip().splitlines()[-1])
    lines.append(f"R survey {r['survey']} on {args.r_rows:,} rows, {args.replicates} replicates: rake "
                 f"{r['rake']:.2f} s, calibrate(raking, bounds) {r['bounds']:.2f} s "
                 f"(as.svrepdesign {r['build']:.2f} s; "
                 f"margin gap {r['gap']:.1e})")
    lines.append(f"quelm on the same {args.r_rows:,} rows: rake {t_rake:.3f} s ({r['rake'] / t_rake:,.0f}x less), "
                 f"with bounds {t_bounds:.3f} s ({r['bounds'] / t_bounds:,.0f}x less)")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--strata", type=int, default=50)
    parser.add_argument("--psus", type=int, default=1000)
    parser.add_argument("--replicates", type=int, default=80)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--bounds", type=lambda v: tuple(float(x) for x in v.split(",")), default=(0.5, 2.0),
                        help="bounds on g for the bounded raking, LOWER,UPPER")
    parser.add_argument("--no-rows-path", action="store_true", help="skip raking every replicate on its rows")
    parser.add_argument("--no-svy", action="store_true", help="skip svy")
    parser.add_argument("--r-rows", type=int, default=0, help="time R survey on this many rows (0: not)")
    parser.add_argument("--memory-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_only:
        print(memory(args))
        return

    table, targets = make_table(args.rows, args.strata, args.psus)
    design = quelm.design(table, weights="d", strata="h", psu="psu")
    print(f"{args.rows:,} rows, {args.psus:,} PSUs in {args.strata} strata, {args.replicates} bootstrap replicates, "
          f"margins of {', '.join(str(len(s)) for s in SHARES)} categories; quelm {quelm.__version__}")

    t_build, replicated = best(lambda: design.replicates("bootstrap", replicates=args.replicates, seed=1), 1)
    print(f"build replicates:                      {t_build:8.2f} s")
    t_full, _ = best(lambda: quelm.rake(table, targets, base_weight="d"), args.repeat)
    print(f"rake the full sample alone:            {t_full:8.2f} s")
    t_rep, raked = best(lambda: quelm.rake(replicated, targets), args.repeat)
    print(f"rake the replicate design (on cells):  {t_rep:8.2f} s   ({raked.replicates_not_converged} not converged; "
          f"{t_rep / t_full:.1f}x the full sample alone)")
    t_bounded, bounded = best(lambda: quelm.rake(replicated, targets, bounds=args.bounds), args.repeat)
    print(f"the same with bounds={args.bounds}:      {t_bounded:8.2f} s   "
          f"({bounded.replicates_not_converged} not converged; {t_bounded / t_full:.1f}x the full sample alone)")
    t_est, _ = best(lambda: raked.estimate(mean="y"), args.repeat)
    print(f"estimate one mean (replicates):        {t_est:8.2f} s")
    t_cols, _ = best(lambda: raked.replicate_weights, 1)
    print(f"replicate_weights read (columns built): {t_cols:7.2f} s")
    print(f"largest relative margin gap of a replicate: {margin_gap(raked, table, targets, replicated.columns):.1e} "
          f"(bounded: {margin_gap(bounded, table, targets, replicated.columns):.1e})")
    if not args.no_rows_path:
        for label, result, extra in (("", raked, {}), (" with bounds", bounded, {"bounds": args.bounds})):
            def rows_path() -> list[np.ndarray]:
                return [quelm.rake(replicated.table, targets, base_weight=name, weight_column="w_alone", **extra)
                        .weights.to_numpy() for name in replicated.columns]
            t_rows, alone = best(rows_path, 1)
            on_cells = [result.replicate_weights.column(name).to_numpy() for name in replicated.columns]
            worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))) for a, b in zip(on_cells, alone))
            print(f"rake every replicate on its rows{label}: {t_rows:8.2f} s   "
                  f"(largest relative difference {worst:.2e})")
    import subprocess
    import sys

    done = subprocess.run([sys.executable, __file__, "--memory-only", "--rows", str(args.rows), "--strata",
                           str(args.strata), "--psus", str(args.psus), "--replicates", str(args.replicates)],
                          capture_output=True, text=True)
    print(done.stdout.strip() or f"memory: failed {done.stderr[-300:]}")
    if not args.no_svy:
        print(run_svy(replicated, targets, raked, None))
        print(run_svy(replicated, targets, bounded, args.bounds))
    if args.r_rows:
        for line in run_r(args, table, targets):
            print(line)


if __name__ == "__main__":
    main()
