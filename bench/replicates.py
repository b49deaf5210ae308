"""quelm.rake on a replicate design: how long re-raking every replicate takes.

    python bench/replicates.py                  # 1e6 rows, 1000 PSUs in 50 strata, 80 replicates
    python bench/replicates.py --rows 100000    # a smaller table

The table (fixed seed): rows spread over 1,000 PSUs in 50 strata (20 PSUs each), design
weights d drawn from U(0.5, 3), three categorical margins of 5, 4 and 10 categories (int64
columns) with targets off their weighted shares. Reports seconds (best of --repeat) for:

- building 80 bootstrap replicates (Design.replicates);
- quelm.rake of the replicate design: the full sample on the rows, the 80 replicates on
  the table of cells (their base weights' sums per cell), each expanded back to the rows;
- the same 80 replicates raked each on its rows (quelm.rake(table, base_weight=replicate)),
  the generic path, and the largest relative difference between the two;
- quelm.estimate of one mean from the raked replicate design;
- svy (when installed): Sample.weighting.rake of the full sample and the replicates, and
  its weights' largest relative difference to quelm's.
"""

from __future__ import annotations

import argparse
import time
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


def run_svy(replicated: Any, targets: dict[str, Any], raked: Any) -> str:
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

    def call() -> Any:
        design = Design(stratum="h", psu="psu", wgt="d", rep_wgts=BootstrapWgts(prefix=prefix, n_reps=reps))
        sample = Sample(pl.from_arrow(replicated.table), design)
        return sample.weighting.rake(controls=targets, tol=1e-10, max_iter=1000).data

    try:
        seconds, data = best(call, 1)
    except Exception as exc:  # a peer that fails gets a line saying so
        return f"svy {svy_version} failed: {type(exc).__name__}: {str(exc)[:300]}"
    ours = [raked.weights.to_numpy()] + [raked.replicate_weights.column(n).to_numpy() for n in replicated.columns]
    theirs = [data["rk_wgt"].to_numpy()] + [data[f"rk_wgt{i}"].to_numpy() for i in range(1, reps + 1)]
    worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(a), 1e-300))) for a, b in zip(ours, theirs))
    return (f"svy {svy_version} rake with {reps} replicates:   {seconds:8.2f} s   (largest relative difference to "
            f"quelm {worst:.2e})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--strata", type=int, default=50)
    parser.add_argument("--psus", type=int, default=1000)
    parser.add_argument("--replicates", type=int, default=80)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-rows-path", action="store_true", help="skip raking every replicate on its rows")
    args = parser.parse_args()

    table, targets = make_table(args.rows, args.strata, args.psus)
    design = quelm.design(table, weights="d", strata="h", psu="psu")
    print(f"{args.rows:,} rows, {args.psus:,} PSUs in {args.strata} strata, {args.replicates} bootstrap replicates, "
          f"margins of {', '.join(str(len(s)) for s in SHARES)} categories; quelm {quelm.__version__}")

    t_build, replicated = best(lambda: design.replicates("bootstrap", replicates=args.replicates, seed=1), 1)
    print(f"build replicates:                      {t_build:8.2f} s")
    t_full, _ = best(lambda: quelm.rake(table, targets, base_weight="d"), args.repeat)
    print(f"rake the full sample alone:            {t_full:8.2f} s")
    t_rep, raked = best(lambda: quelm.rake(replicated, targets), args.repeat)
    print(f"rake the replicate design (on cells):  {t_rep:8.2f} s   ({raked.replicates_not_converged} not converged)")
    if not args.no_rows_path:
        def rows_path() -> list[np.ndarray]:
            return [quelm.rake(replicated.table, targets, base_weight=name, weight_column="w_alone")
                    .weights.to_numpy() for name in replicated.columns]
        t_rows, alone = best(rows_path, 1)
        on_cells = [raked.replicate_weights.column(name).to_numpy() for name in replicated.columns]
        worst = max(float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))) for a, b in zip(on_cells, alone))
        print(f"rake every replicate on its rows:      {t_rows:8.2f} s   (largest relative difference {worst:.2e})")
    t_est, _ = best(lambda: raked.estimate(mean="y"), args.repeat)
    print(f"estimate one mean (replicates):        {t_est:8.2f} s")
    print(run_svy(replicated, targets, raked))


if __name__ == "__main__":
    main()
