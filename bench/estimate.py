"""quelm.estimate on a replicate design: many means and totals by domain, against svy.

    python bench/estimate.py                    # 1e7 rows, 80 replicates, 10 variables, 50 domains
    python bench/estimate.py --rows 1000000     # a smaller table

The table (fixed seed): rows over 1,000 PSUs in 50 strata, design weights d from U(0.5, 3),
a domain column of 50 values, 10 numeric variables y0..y9, three categorical margins. The
replicate design is 80 bootstrap replicates (Design.replicates), plain and raked to the
margins. Reports seconds (best of --repeat) for quelm.estimate of the means and totals of
the 10 variables (20 statistics) by domain, from the plain and from the raked replicate
design, and, in a fresh subprocess on the same table with the replicate weights as
columns, svy's Sample.estimation.mean and .total (method="replication") of the same 20
statistics by the same domains, with the largest relative difference of its estimates to
quelm's. With --r-rows N, R survey's svyby(svymean) and svyby(svytotal) of the same
statistics on the first N rows, a design of their replicate weight columns (svrepdesign),
against quelm.estimate on the same rows and columns (R needs the rows and every replicate
column in memory, so it runs on fewer rows).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa

import quelm

sys.path.insert(0, str(Path(__file__).parent))
from replicates import best  # noqa: E402
from replicates import make_table as rake_table  # noqa: E402

VARIABLES = [f"y{k}" for k in range(10)]


def make_table(rows: int, domains: int, seed: int = 7) -> tuple[pa.Table, dict[str, Any]]:
    """The replicates benchmark's table with a domain column and ten variables."""
    table, targets = rake_table(rows, 50, 1000)
    rng = np.random.default_rng(seed)
    table = table.append_column("dom", pa.array(rng.integers(0, domains, rows)))
    for k, name in enumerate(VARIABLES):
        table = table.append_column(name, pa.array(rng.normal(10.0 * (k + 1), 3.0 + k, rows)))
    return table, targets


def svy_run(args: argparse.Namespace) -> None:
    """svy's estimates (in a fresh process): prints a JSON line of its seconds and estimates."""
    import polars as pl
    from svy import BootstrapWgts, Design, Sample

    table, _ = make_table(args.rows, args.domains)
    replicated = quelm.design(table, weights="d", strata="h", psu="psu").replicates(
        "bootstrap", replicates=args.replicates, seed=1)
    frame = pl.from_arrow(replicated.table)
    del table, replicated
    prefix = "d_rep"
    design = Design(stratum="h", psu="psu", wgt="d", rep_wgts=BootstrapWgts(prefix=prefix, n_reps=args.replicates))
    sample = Sample(frame, design)

    def call() -> Any:
        means = sample.estimation.mean(VARIABLES, by="dom", method="replication")
        totals = sample.estimation.total(VARIABLES, by="dom", method="replication")
        return means, totals

    seconds, (means, totals) = best(call, 1)
    values = {}
    for kind, found in (("mean", means), ("total", totals)):
        for variable, estimate in zip(VARIABLES, found):
            data = estimate.to_polars() if hasattr(estimate, "to_polars") else pl.DataFrame(estimate.estimates)
            for row in data.iter_rows(named=True):
                values[f"{kind} {variable} {row['dom']}"] = row["est"]
    print(json.dumps({"seconds": seconds, "version": version("svy"), "estimates": values}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--domains", type=int, default=50)
    parser.add_argument("--replicates", type=int, default=80)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-svy", action="store_true")
    parser.add_argument("--r-rows", type=int, default=0, help="time R survey on this many rows (0: not)")
    parser.add_argument("--svy-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.svy_only:
        svy_run(args)
        return
    table, targets = make_table(args.rows, args.domains)
    print(f"{args.rows:,} rows, 1,000 PSUs in 50 strata, {args.replicates} bootstrap replicates, means and totals "
          f"of {len(VARIABLES)} variables by {args.domains} domains; quelm {quelm.__version__}")
    replicated = quelm.design(table, weights="d", strata="h", psu="psu").replicates(
        "bootstrap", replicates=args.replicates, seed=1)
    raked = quelm.rake(replicated, targets)

    def estimate(design: Any) -> Any:
        return quelm.estimate(design, mean=VARIABLES, total=VARIABLES, by="dom")

    t_plain, ours = best(lambda: estimate(replicated), args.repeat)
    print(f"quelm.estimate, replicate design:       {t_plain:8.2f} s")
    t_raked, _ = best(lambda: estimate(raked), args.repeat)
    print(f"quelm.estimate, raked replicate design: {t_raked:8.2f} s")
    if args.r_rows:
        print(run_r(args, replicated))
    if args.no_svy:
        return
    try:
        svy_version = version("svy")
    except PackageNotFoundError:
        print("svy: not installed")
        return
    done = subprocess.run([sys.executable, __file__, "--svy-only", "--rows", str(args.rows), "--domains",
                           str(args.domains), "--replicates", str(args.replicates)], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"svy {svy_version} failed: {done.stderr.strip()[-400:]}")
        return
    theirs = json.loads(done.stdout.strip().splitlines()[-1])
    mine = {f"{r['statistic']} {r['variable']} {r['dom']}": r["estimate"] for r in ours.to_pylist()}
    worst = max(abs(mine[k] - v) / abs(v) for k, v in theirs["estimates"].items())
    print(f"svy {svy_version} mean + total, replication:  {theirs['seconds']:8.2f} s   "
          f"({theirs['seconds'] / t_plain:.0f}x quelm on the same replicate design; {len(theirs['estimates'])} "
          f"estimates, largest relative difference to quelm {worst:.1e})")


def run_r(args: argparse.Namespace, replicated: Any) -> str:
    """R survey on the first --r-rows rows with their replicate weight columns, and quelm on
    the same rows and columns."""
    import shutil
    import tempfile

    import pyarrow.csv as pacsv

    if shutil.which("Rscript") is None:
        return "R survey: Rscript not found"
    rows = replicated.table.slice(0, args.r_rows)
    design = quelm.design(rows, weights="d", replicate_weights=replicated.columns, scale=replicated.scale,
                          rscales=replicated.rscales)
    t_quelm, ours = best(lambda: quelm.estimate(design, mean=VARIABLES, total=VARIABLES, by="dom"), args.repeat)
    with tempfile.TemporaryDirectory() as tmp:
        data = f"{tmp}/data.csv"
        pacsv.write_csv(rows.select(["dom", "d", *VARIABLES, *replicated.columns]), data)
        prefix = replicated.columns[0].rstrip("0123456789")
        done = subprocess.run(["Rscript", str(Path(__file__).with_name("estimate_survey.R")), data,
                               ",".join(VARIABLES), prefix, repr(replicated.scale)], capture_output=True, text=True)
    if done.returncode != 0:
        return f"R survey failed: {done.stderr.strip()[-400:]}"
    theirs = json.loads(done.stdout.strip().splitlines()[-1])
    mine = {f"{r['statistic']} {r['variable']} {r['dom']}": r["estimate"] for r in ours.to_pylist()}
    mine.update({f"se {r['statistic']} {r['variable']} {r['dom']}": r["se"] for r in ours.to_pylist()})
    worst = max(abs(mine[k] - v) / abs(v) for k, v in theirs["estimates"].items())
    return (f"R survey {theirs['survey']} svyby(svymean) + svyby(svytotal) on {args.r_rows:,} rows: "
            f"{theirs['seconds']:.2f} s; quelm.estimate on the same rows and replicate columns {t_quelm:.3f} s "
            f"({theirs['seconds'] / t_quelm:,.0f}x less); {len(theirs['estimates']) // 2} estimates and their SEs, "
            f"largest relative difference {worst:.1e}")


if __name__ == "__main__":
    main()
