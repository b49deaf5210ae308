"""quelm.duckdb.rake on Parquet files larger than the DuckDB memory limit.

    python bench/duckdb_rake.py                      # 1e8 rows in 10 files, memory_limit 2GB
    python bench/duckdb_rake.py --rows 1e6 --files 2 --no-write   # a quick look

The files are generated once by DuckDB itself into --cache (default bench/out/duckdb_rake,
not committed): an id, a group column g (4 values), three margins a, b, c (5, 4 and 10
categories, a skewed), a design weight pw (1,000 distinct values) and a payload x. Each
measurement runs in a fresh subprocess with the same DuckDB settings (memory_limit, all
threads), which reports its wall time and its peak resident memory (ru_maxrss):

- ``copy``: DuckDB's own ``COPY (SELECT *, 1.0 AS weight FROM read_parquet(...)) TO ...``,
  the floor of any weighting that reads the files and writes them back with a column more;
- ``count``: the GROUP BY that counts the cells, alone (the first of quelm's two passes);
- ``quelm``: ``quelm.duckdb.rake(files, targets, by="g", base_weight="pw", output=...)``,
  the whole call; the stage then checks the written weights meet the targets (not timed).

The goals: quelm within 1.5x the copy, and under 3 GB peak resident memory. Unless
--no-write, the section "DuckDB: files larger than memory" of docs/benchmarks.md and of
bench/notes.md (which bench/run.py appends to that page) is rewritten with the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import time
from pathlib import Path

from docs_section import put_section

HERE = Path(__file__).resolve().parent
SECTION = "## DuckDB: files larger than memory"

TARGETS = {
    "a": {0: 0.2, 1: 0.2, 2: 0.2, 3: 0.2, 4: 0.2},
    "b": {0: 0.1, 1: 0.2, 2: 0.3, 3: 0.4},
    "c": {k: 0.1 for k in range(10)},
}


def generate(cache: Path, rows: int, files: int) -> list[Path]:
    """The Parquet files (made once): rows spread evenly over the files, values from a hash of
    the row number, so every run and every thread count writes the same data."""
    import duckdb

    cache.mkdir(parents=True, exist_ok=True)
    paths = [cache / f"part-{k:03d}.parquet" for k in range(files)]
    stamp = cache / "rows.json"
    if stamp.exists() and json.loads(stamp.read_text()) == {"rows": rows, "files": files} and all(
            p.exists() for p in paths):
        return paths
    for p in cache.glob("part-*.parquet"):
        p.unlink()
    con = duckdb.connect()
    per = rows // files
    started = time.perf_counter()
    for k, path in enumerate(paths):
        lo, hi = k * per, rows if k == files - 1 else (k + 1) * per
        con.execute(f"""
            COPY (
              SELECT r AS id,
                     CAST(h % 4 AS TINYINT) AS g,
                     CAST(CASE WHEN (h >> 8) % 100 < 40 THEN 0 WHEN (h >> 8) % 100 < 65 THEN 1
                               WHEN (h >> 8) % 100 < 80 THEN 2 WHEN (h >> 8) % 100 < 92 THEN 3
                               ELSE 4 END AS TINYINT) AS a,
                     CAST((h >> 16) % 4 AS TINYINT) AS b,
                     CAST((h >> 24) % 10 AS TINYINT) AS c,
                     0.5 + CAST((h >> 32) % 1000 AS DOUBLE) / 50.0 AS pw,
                     CAST((h >> 40) % 100000 AS DOUBLE) / 100.0 AS x
              FROM (SELECT range AS r, hash(range) AS h FROM range({lo}, {hi}))
            ) TO '{path}' (FORMAT parquet)""")
    stamp.write_text(json.dumps({"rows": rows, "files": files}))
    print(f"generated {rows:,} rows in {files} files in {time.perf_counter() - started:.0f} s", file=sys.stderr)
    return paths


def _settings(con, memory_limit: str) -> None:
    con.execute(f"SET memory_limit = '{memory_limit}'")


def stage(name: str, pattern: str, out: Path, memory_limit: str) -> dict:
    """One measurement, in this (fresh) process."""
    import duckdb

    result: dict = {"stage": name}
    if name == "copy":
        con = duckdb.connect()
        _settings(con, memory_limit)
        started = time.perf_counter()
        con.execute(f"COPY (SELECT *, 1.0 AS weight FROM read_parquet('{pattern}')) TO '{out}' (FORMAT parquet)")
        result["seconds"] = time.perf_counter() - started
    elif name == "count":
        con = duckdb.connect()
        _settings(con, memory_limit)
        started = time.perf_counter()
        cells = con.execute(f"SELECT g, a, b, c, count(*), sum(pw) FROM read_parquet('{pattern}') "
                            "GROUP BY ALL").fetchall()
        result["seconds"] = time.perf_counter() - started
        result["cells"] = len(cells)
    else:
        import quelm.duckdb

        con = duckdb.connect()
        started = time.perf_counter()
        raked = quelm.duckdb.rake(pattern, TARGETS, by="g", base_weight="pw", convergence_threshold=1e-6,
                                  output=out, connection=con, memory_limit=memory_limit)
        result["seconds"] = time.perf_counter() - started
        result["cells"] = raked.raked.table.num_rows
        result["iterations"] = max(r.iterations for r in raked.results.values())
        # Not timed: the written weights meet the targets in every group.
        gap = 0.0
        for column, shares in TARGETS.items():
            rows = con.execute(f"SELECT g, {column}, sum(weight) / sum(sum(weight)) OVER (PARTITION BY g) "
                               f"FROM read_parquet('{out}') GROUP BY g, {column}").fetchall()
            for _, key, share in rows:
                gap = max(gap, abs(share - shares[key]))
        result["max_share_gap"] = gap
    result["peak_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    return result


def run_stage(name: str, pattern: str, out: Path, memory_limit: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--stage", name, "--pattern", pattern, "--target", str(out),
                           "--memory-limit", memory_limit], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"stage {name} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def _load() -> str:
    return " ".join(Path("/proc/loadavg").read_text().split()[:3]) if Path("/proc/loadavg").exists() else "?"


def section(rows: int, files: int, size: int, memory_limit: str, figures: dict, load: tuple[str, str]) -> str:
    import duckdb

    import quelm

    copy, count, q = figures["copy"], figures["count"], figures["quelm"]
    ratio = q["seconds"] / copy["seconds"]
    gb = 1024 ** 3
    lines = [
        SECTION, "",
        f"Written by `bench/duckdb_rake.py`: {rows:,} rows in {files} Parquet files ({size / gb:.2f} GiB; an id, "
        "a group column with 4 values, margins with 5, 4 and 10 categories, a design weight with 1,000 distinct "
        f"values and a payload), DuckDB {duckdb.__version__}, quelm {quelm.__version__}, Python "
        f"{platform.python_version()}, memory_limit {memory_limit}, {os.cpu_count()} CPUs. Each figure is a fresh "
        f"process. The machine is shared: load average {load[0]} before the run, {load[1]} after it.", "",
        "| goal | measured | met |", "|---|---|---|",
        f"| `quelm.duckdb.rake` (by group, base weights, threshold 1e-6, Parquet out) within 1.5x DuckDB's "
        f"`COPY (SELECT *, 1.0 AS weight ...) TO ...` | {q['seconds']:.1f} s against {copy['seconds']:.1f} s: "
        f"{ratio:.2f}x | {'yes' if ratio <= 1.5 else 'no'} |",
        f"| peak resident memory of the process under 3 GB | {q['peak_rss'] / gb:.2f} GiB (the copy: "
        f"{copy['peak_rss'] / gb:.2f} GiB) | {'yes' if q['peak_rss'] < 3 * gb else 'no'} |", "",
        f"The call reads the files twice: the count of the cells alone takes {count['seconds']:.1f} s "
        f"({count['seconds'] / copy['seconds']:.2f} of the copy; {q['cells']:,} cells, raked in "
        f"{q['iterations']} iterations), the join of every row to its cell's factor and the write take the rest. "
        f"The written weights meet every target share to {q['max_share_gap']:.1e}.",
    ]
    return "\n".join(lines) + "\n"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=float, default=1e8)
    ap.add_argument("--files", type=int, default=10)
    ap.add_argument("--cache", type=Path, default=HERE / "out" / "duckdb_rake")
    ap.add_argument("--memory-limit", default="2GB")
    ap.add_argument("--no-write", action="store_true", help="print the section, leave the docs alone")
    ap.add_argument("--stage", help=argparse.SUPPRESS)
    ap.add_argument("--pattern", help=argparse.SUPPRESS)
    ap.add_argument("--target", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.stage:
        print(json.dumps(stage(args.stage, args.pattern, Path(args.target), args.memory_limit)))
        return
    rows = int(args.rows)
    paths = generate(args.cache, rows, args.files)
    size = sum(p.stat().st_size for p in paths)
    pattern = str(args.cache / "part-*.parquet")
    load_before = _load()
    figures = {}
    for name in ("copy", "count", "quelm"):
        out = args.cache.parent / f"duckdb_rake_{name}.parquet"
        figures[name] = run_stage(name, pattern, out, args.memory_limit)
        print(json.dumps(figures[name]), file=sys.stderr)
        if out.exists():
            out.unlink()
    text = section(rows, args.files, size, args.memory_limit, figures, (load_before, _load()))
    print(text)
    if not args.no_write:
        for path in (HERE.parent / "docs" / "benchmarks.md", HERE / "notes.md"):
            put_section(path, text)


if __name__ == "__main__":
    main()
