"""Replicate re-raking and estimates of a design that DuckDB keeps, on Parquet files larger
than DuckDB's memory limit, against the same work in memory.

    python bench/replicates_ooc.py                         # 4e6 rows in 8 files, memory_limit 128MB
    python bench/replicates_ooc.py --rows 2e7 --memory-limit 256MB --threads 2

The table is bench/replicates.py's (fixed seed: PSUs in strata, design weights, three
margins with targets off their weighted shares, a numeric y), written as --files Parquet
files under --cache (made once). It prints, for quelm.duckdb (design, bootstrap replicates,
rake, estimate of the mean of y and the proportions of m1, by m0) with DuckDB held to
--memory-limit: its seconds, the size of the files' rows (8 bytes per value) next to the
limit, and the largest relative difference of its estimates, SEs and deff to quelm's in
memory on the same rows (whose seconds it prints too). Nothing is written to the docs.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

import quelm
import quelm.duckdb
from replicates import make_table

HERE = Path(__file__).resolve().parent


def files(cache: Path, rows: int, count: int, strata: int, psus: int) -> tuple[list[Path], pa.Table, dict]:
    table, targets = make_table(rows, strata, psus)
    cache.mkdir(parents=True, exist_ok=True)
    paths = [cache / f"part-{k:03d}.parquet" for k in range(count)]
    step = -(-rows // count)
    stamp = cache / "rows.txt"
    if not (stamp.exists() and stamp.read_text() == f"{rows} {count} {strata} {psus}"):
        for k, path in enumerate(paths):
            pq.write_table(table.slice(k * step, step), path)
        stamp.write_text(f"{rows} {count} {strata} {psus}")
    return paths, table, targets


def largest_difference(got: pa.Table, want: pa.Table) -> float:
    worst = 0.0
    for name in ("estimate", "se", "deff"):
        a = np.array(got.column(name).to_pylist(), dtype=float)
        b = np.array(want.column(name).to_pylist(), dtype=float)
        assert np.array_equal(np.isnan(a), np.isnan(b)), name
        ok = ~np.isnan(b)
        if not ok.any():  # deff has no value where the weights sum to fewer than the rows
            continue
        worst = max(worst, float(np.max(np.abs(a[ok] - b[ok]) / np.maximum(np.abs(b[ok]), 1e-300))))
    return worst


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=float, default=4e6)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--strata", type=int, default=50)
    parser.add_argument("--psus", type=int, default=1000)
    parser.add_argument("--replicates", type=int, default=80)
    parser.add_argument("--memory-limit", default="128MB")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--cache", type=Path, default=HERE / "out" / "replicates_ooc")
    args = parser.parse_args()
    import duckdb

    rows = int(args.rows)
    paths, table, targets = files(args.cache, rows, args.files, args.strata, args.psus)
    size = sum(8 * rows for _ in table.schema.names)
    connection = duckdb.connect()
    connection.execute(f"SET memory_limit = '{args.memory_limit}'")
    connection.execute(f"SET threads = {args.threads}")
    design = dict(weights="d", strata="h", psu="psu")
    asked = dict(mean="y", proportion="m1", by="m0")
    replicated = dict(replicates=args.replicates, seed=1)

    start = time.perf_counter()
    kept = quelm.duckdb.design([str(p) for p in paths], connection=connection, **design)
    raked = quelm.duckdb.rake(kept.replicates("bootstrap", **replicated), targets)
    got = raked.estimate(**asked)
    kept_seconds = time.perf_counter() - start

    start = time.perf_counter()
    memory = quelm.design(table, **design).replicates("bootstrap", **replicated)
    want = quelm.rake(memory, targets).estimate(**asked)
    memory_seconds = time.perf_counter() - start

    print(f"rows {rows:,} in {args.files} files, {size / 2**20:,.0f} MiB of values; DuckDB memory_limit "
          f"{args.memory_limit}, {args.threads} thread(s); {args.replicates} bootstrap replicates re-raked")
    print(f"quelm.duckdb  {kept_seconds:8.2f} s   (design, replicates, rake, estimate: {got.num_rows} rows)")
    print(f"in memory     {memory_seconds:8.2f} s")
    print(f"largest relative difference of estimate, se, deff: {largest_difference(got, want):.3g}")
    print(f"replicates not converged: {raked.replicates_not_converged}")


if __name__ == "__main__":
    main()
