"""quelm.rake (raking on cells) against rim_rake, the numpy row-by-row definition and ipfn.

    python bench/rake_cells.py            # 1e6 and 1e7 rows; writes docs/benchmarks_rake.md
    python bench/rake_cells.py --quick    # 1e5 and 1e6 rows

Every figure is a ratio within one run (the machine may be shared): quelm.rake against
rim_rake with the same options (the weights compared after scaling rim_rake's to the same
sum), against ``numpy_rake.rake_weighted`` (the row-by-row definition with base weights)
when every row has its own base weight, and against ipfn raking the cell table that its
user counts with ``np.bincount`` and maps back to the rows with one gather (the whole call
timed). Extra memory is the resident high-water mark of a fresh subprocess above the
loaded table, per row. Times are the best of a few repetitions.
"""

from __future__ import annotations

import argparse
import json
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from numpy_rake import rake_weighted  # noqa: E402

import quelm  # noqa: E402

SEED = 20240605
SAMPLE_P = [
    np.array([0.30, 0.25, 0.20, 0.15, 0.10]),
    np.array([0.40, 0.30, 0.20, 0.10]),
    np.linspace(1.0, 2.0, 10) / np.linspace(1.0, 2.0, 10).sum(),
]
TARGET_P = [np.full(5, 0.2), np.full(4, 0.25), np.linspace(2.0, 1.0, 10) / np.linspace(2.0, 1.0, 10).sum()]
COLUMNS = ["a", "b", "c"]
TARGETS = {name: {k: float(p) for k, p in enumerate(ps)} for name, ps in zip(COLUMNS, TARGET_P)}
CAPS = dict(min_cap=0.4, max_cap=3.0)


def table_of(n: int, seed: int = SEED) -> pa.Table:
    rng = np.random.default_rng(seed)
    columns = {name: rng.choice(len(p), n, p=p).astype(np.int32) for name, p in zip(COLUMNS, SAMPLE_P)}
    columns["pw"] = rng.uniform(0.5, 20.0, n)
    return pa.table(columns)


def best(call, repeat: int) -> tuple[float, object]:
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
    return min(times), out


def rel_diff(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.max(np.abs(a / b - 1.0)))


def rim_rake_weights(table: pa.Table, **options) -> tuple[np.ndarray, object]:
    out, result = quelm.rim_rake(table, COLUMNS, TARGETS, **options)
    w = np.asarray(pa.table(out).column("weight"), dtype=np.float64)
    return w, result


def ipfn_on_cells(table: pa.Table, threshold: float) -> np.ndarray:
    from ipfn import ipfn

    cats = [np.asarray(table.column(name)) for name in COLUMNS]
    shape = tuple(len(p) for p in SAMPLE_P)
    cell = np.ravel_multi_index(cats, shape)
    counts = np.bincount(cell, minlength=int(np.prod(shape))).astype(np.float64).reshape(shape)
    n = float(cats[0].size)
    aggregates = [p * n for p in TARGET_P]
    fitted = ipfn.ipfn(counts.copy(), aggregates, [[0], [1], [2]], convergence_rate=threshold,
                       max_iteration=1000).iteration()
    factor = np.divide(fitted, counts, out=np.ones_like(counts), where=counts > 0).ravel()
    return factor[cell]


CHILD_RSS = r"""
import json, resource, sys
import numpy as np, pyarrow as pa
sys.path.insert(0, {here!r})
import rake_cells as bench
import quelm
path, caps, base = sys.argv[1], sys.argv[2] == "caps", sys.argv[3] == "base"
# A memory-mapped table, every page touched: nothing of the loading inflates the
# high-water mark before the call.
table = pa.ipc.open_file(pa.memory_map(path)).read_all()
for column in table.columns:
    for chunk in column.chunks:
        for buf in chunk.buffers():
            if buf is not None:
                int(np.frombuffer(buf, dtype=np.uint8)[::4096].sum())  # one byte per page
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
options = dict(bench.CAPS) if caps else dict()
raked = quelm.rake(table, bench.TARGETS, convergence_threshold=1e-9, base_weight="pw" if base else None, **options)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps((after - before) * 1024 / table.num_rows))
"""


def extra_bytes_per_row(table: pa.Table, caps: bool, base: bool) -> float:
    """Resident high-water mark above the memory-mapped table, per row (the weight column
    itself, 8 bytes per row, included)."""
    code = CHILD_RSS.format(here=str(HERE))
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "table.arrow"
        with pa.ipc.new_file(path, table.schema) as writer:
            writer.write_table(table)
        done = subprocess.run([sys.executable, "-c", code, str(path), "caps" if caps else "none",
                               "base" if base else "no"], capture_output=True, text=True, check=True)
    return float(json.loads(done.stdout.strip().splitlines()[-1]))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=str(HERE.parent / "docs" / "benchmarks_rake.md"))
    args = parser.parse_args()
    sizes = [10**5, 10**6] if args.quick else [10**6, 10**7]
    repeat = 2 if args.quick else 3
    lines = [
        "# quelm.rake benchmarks",
        "",
        f"One run of `python bench/rake_cells.py{' --quick' if args.quick else ''}` on {platform.machine()}, "
        f"Python {platform.python_version()}, numpy {np.__version__}, pyarrow {pa.__version__}, quelm {quelm.__version__}.",
        "Three margins of 5, 4 and 10 categories (Int32 codes); caps 0.4 to 3.0 where named.",
        "",
        "| rows | case | quelm.rake | baseline | speed-up | weights: largest relative difference |",
        "|---|---|---|---|---|---|",
    ]

    def row(n, case, t_q, baseline, t_b, diff):
        speed = "" if t_b is None else f"{t_b / t_q:.1f}x"
        base_text = "" if t_b is None else f"{baseline} {t_b * 1e3:.1f} ms"
        lines.append(f"| {n:.0e} | {case} | {t_q * 1e3:.1f} ms | {base_text} | {speed} | "
                     f"{'' if diff is None else f'{diff:.1e}'} |")
        print(lines[-1], flush=True)

    for n in sizes:
        table = table_of(n)
        for caps, label in ((CAPS, "caps"), ({}, "no caps")):
            for threshold in (1e-9, 0.01):
                options = dict(convergence_threshold=threshold, **caps)
                t_q, raked = best(lambda: quelm.rake(table, TARGETS, **options), repeat)
                t_r, (w_r, _) = best(lambda: rim_rake_weights(table, **options), repeat)
                w_q = np.asarray(raked.weights, dtype=np.float64)
                row(n, f"{label}, threshold {threshold:g}", t_q, "rim_rake", t_r,
                    rel_diff(w_q, w_r * (n / w_r.sum())))
        try:
            t_i, w_i = best(lambda: ipfn_on_cells(table, 1e-9), repeat)
            t_q, raked = best(lambda: quelm.rake(table, TARGETS, convergence_threshold=1e-9), repeat)
            w_q = np.asarray(raked.weights, dtype=np.float64)
            row(n, "no caps, 1e-9, against ipfn on cells (bincount + ipfn + gather)", t_q, "ipfn", t_i,
                rel_diff(w_q, w_i * (n / w_i.sum())))
        except ImportError:
            lines.append(f"| {n:.0e} | ipfn on cells | | ipfn not installed | | |")
        for caps, base in ((False, False), (True, False), (False, True), (True, True)):
            extra = extra_bytes_per_row(table, caps, base)
            what = ", ".join(["caps" if caps else "no caps"] + (["distinct base weights"] if base else []))
            lines.append(f"| {n:.0e} | extra memory ({what}) | "
                         f"{extra:.1f} bytes per row | | | |")
            print(lines[-1], flush=True)

    # Every row its own base weight, with caps: quelm.rake against the numpy row-by-row
    # definition, both with the same iteration budget.
    n = sizes[0] // 10
    table = table_of(n)
    options = dict(convergence_threshold=1e-9, max_iterations=25, **CAPS)
    t_q, raked = best(lambda: quelm.rake(table, TARGETS, base_weight="pw", **options), repeat)
    cats = [np.asarray(table.column(name)).astype(np.intp) for name in COLUMNS]
    shares = [TARGETS[name] for name in COLUMNS]
    base = np.asarray(table.column("pw"))
    t_n, (w_n, _) = best(lambda: rake_weighted(cats, shares, base=base, **options), 1)
    row(n, "distinct base weights, caps, 25 iterations", t_q, "numpy_rake.rake_weighted", t_n,
        rel_diff(np.asarray(raked.weights, dtype=np.float64), w_n))

    lines += [
        "",
        "The weights of rim_rake are compared after scaling them to sum to the rows (quelm.rake",
        "scales back to the base weights' sum); rim_rake adds in row order, quelm.rake in cell",
        "order, so at these sizes the differences are rounding of rim_rake's long sums.",
    ]
    Path(args.out).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
