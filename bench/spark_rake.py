"""quelm.spark.rake against Spark's own count per cell plus a broadcast join of a constant.

    python bench/spark_rake.py              # 1e7 rows on local[2]; prints the section
    python bench/spark_rake.py --write      # and puts it into docs/benchmarks.md and notes.md
    python bench/spark_rake.py --rows 1e6   # a quicker look

The rows (three margins of 5, 4 and 10 categories, a group column of 10 values and a
design weight) are written once to Parquet in a temporary folder; every measurement reads
them from there and ends in Spark's ``noop`` sink, which computes every row of the result
and writes nothing. The reference is what a user of Spark alone would run to attach a
figure per cell: ``groupBy(cells).count()`` to the driver as Arrow, then the cell table
with a constant joined back by broadcast on the same keys. The ratios are within one run,
best of ``--repeat`` runs each, the two alternating (the machine may be shared; the load
average is printed with the figures). Prints a markdown section for docs/benchmarks.md.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

from docs_section import put_section

import pyarrow as pa

HERE = Path(__file__).resolve().parent
TITLE = "## Spark: a DataFrame on local[2]"

import quelm
import quelm.spark

COLUMNS = ["a", "b", "c"]
SIZES = [5, 4, 10]
TARGETS = {
    name: {k: 1.0 / size for k in range(size)} for name, size in zip(COLUMNS, SIZES)
}


def session(memory: str):
    from pyspark.sql import SparkSession

    os.environ["PYSPARK_PYTHON"] = sys.executable
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("quelm-bench")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.driver.memory", memory)
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def write_rows(spark, n: int, path: str) -> None:
    from pyspark.sql import functions as F

    rows = spark.range(n)
    for k, (name, size) in enumerate(zip(COLUMNS, SIZES)):
        # Skewed categories, so the raking has work to do.
        rows = rows.withColumn(name, F.floor(F.pow(F.rand(11 + k), 1.5) * size).cast("int"))
    rows = rows.withColumn("g", F.floor(F.rand(17) * 10).cast("int"))
    rows = rows.withColumn("pw", F.rand(19) * 19.5 + 0.5)
    rows.write.mode("overwrite").parquet(path)


def reference(spark, df, keys):
    """Spark alone: the count per cell to the driver, a constant joined back by broadcast."""
    from pyspark.sql import functions as F

    cells = df.groupBy(*keys).count().toArrow()
    figures = pa.table({**{k: cells.column(k) for k in keys}, "weight": pa.array([1.0] * cells.num_rows)})
    right = spark.createDataFrame(figures)
    renamed = right.select(*[F.col(k).alias(f"_{k}") for k in keys], "weight")
    condition = None
    for k in keys:
        term = F.col(k).eqNullSafe(F.col(f"_{k}"))
        condition = term if condition is None else condition & term
    out = df.join(F.broadcast(renamed), condition, "left").select(*df.columns, "weight")
    out.write.format("noop").mode("overwrite").save()


def with_quelm(df, options):
    raked = quelm.spark.rake(df, TARGETS, **options)
    raked.table.write.format("noop").mode("overwrite").save()
    raked.unpersist()
    return raked


def timed(call) -> float:
    t0 = time.perf_counter()
    call()
    return time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=float, default=1e7)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--memory", default="3g", help="driver memory (local mode: the whole Spark)")
    ap.add_argument("--write", action="store_true", help="put the section into docs/benchmarks.md and notes.md")
    args = ap.parse_args()
    n = int(args.rows)
    spark = session(args.memory)
    cases = [
        ("three margins", COLUMNS, {}),
        ("three margins, base weight, 10 groups", ["g"] + COLUMNS, dict(by="g", base_weight="pw")),
        ("the same, groups raked on the executors", ["g"] + COLUMNS,
         dict(by="g", base_weight="pw", max_driver_cells=0)),
    ]
    with tempfile.TemporaryDirectory(prefix="quelm-spark-bench-") as folder:
        path = os.path.join(folder, "rows.parquet")
        t_write = timed(lambda: write_rows(spark, n, path))
        df = spark.read.parquet(path)
        timed(lambda: reference(spark, df, COLUMNS))  # warm-up: JIT, Python workers
        lines = []
        for name, keys, options in cases:
            ref, ours = [], []
            for _ in range(args.repeat):
                ref.append(timed(lambda: reference(spark, df, keys)))
                ours.append(timed(lambda: with_quelm(df, options)))
            ratio = min(ours) / min(ref)
            lines.append(f"| {name} | {min(ours):.1f} s | {min(ref):.1f} s | {ratio:.2f} | "
                         f"{'yes' if ratio <= 2 else 'no'} |")
            print(lines[-1], flush=True)
        load = open("/proc/loadavg").read().split()[:3]
    import pyspark

    section = [
        TITLE,
        "",
        f"Written by `bench/spark_rake.py`: {n:,} rows in Parquet (three margins of 5, 4 and 10 "
        f"categories, a group column of 10 values, a design weight; {t_write:.0f} s to write), Spark "
        f"{pyspark.__version__} `local[2]`, driver memory {args.memory}, quelm {quelm.__version__}, Python "
        f"{sys.version.split()[0]}, 2 CPUs; best of {args.repeat}, the two alternating, each ending in Spark's "
        f"`noop` sink. The machine is shared: load average {' '.join(load)} at the end of the run.",
        "",
        "| case | `quelm.spark.rake` | count per cell + broadcast join of a constant | ratio | within 2x |",
        "|---|---|---|---|---|",
        *lines,
        "",
        "The goal (at most 2x) is the driver path's, the default. The executor path, for cells too many "
        "for the driver, pays for Python workers that rake each group, a second pass that counts the "
        "cells (the first one found them too many and kept nothing), the figures cached and a shuffle "
        "join in place of the broadcast.",
    ]
    text = "\n".join(section)
    print()
    print(text)
    if args.write:
        for document in (HERE.parent / "docs" / "benchmarks.md", HERE / "notes.md"):
            put_section(document, text)
    spark.stop()


if __name__ == "__main__":
    main()
