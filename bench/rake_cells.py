"""quelm.rake (raking on cells) against rim_rake, the numpy row-by-row definition and the
peers a user would pick instead (ipfn on the cell table, balance's rake, weightipy).

    python bench/rake_cells.py            # 1e6 and 1e7 rows; writes its section of docs/benchmarks.md
    python bench/rake_cells.py --quick    # 1e5 and 1e6 rows
    python bench/rake_cells.py --sizes 1e6 --only peers --out /tmp/peers.md

Every figure is a ratio within one run (the machine may be shared): quelm.rake against
rim_rake with the same options (the weights compared after scaling rim_rake's to the same
sum), against ``numpy_rake.rake_weighted`` (the row-by-row definition with base weights)
when every row has its own base weight, and against ipfn raking the cell table that its
user counts with ``np.bincount`` and maps back to the rows with one gather (the whole call
timed). The peers start from the same pyarrow table, and their whole call is timed,
conversion to pandas included: balance's ``rake`` (given the targets as a target frame of
the 200 crossed categories weighted by the product of the shares, which has exactly the
target margins) and weightipy's ``weight`` with a scheme of the targets; each is checked
by the largest relative difference of its weights to quelm.rake's (scaled to the same
sum) and by its largest margin gap. Extra memory is the resident high-water mark of a
fresh subprocess above the loaded table, per row. Times are the best of a few
repetitions, except that a call that takes more than a second runs once.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import importlib.metadata
import io
import itertools
import json
import logging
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
from docs_section import put_section  # noqa: E402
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


CASES = ("rim_rake", "thresholds", "peers", "memory", "distinct")
SLOW = 1.0  # seconds: a call that takes longer than this is not repeated


def best(call, repeat: int) -> tuple[float, object]:
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t0)
        if times[-1] > SLOW:
            break
    return min(times), out


def rel_diff(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.max(np.abs(a / b - 1.0)))


def margin_gap(table: pa.Table, w: np.ndarray) -> float:
    """The largest difference between a weighted share and its target share."""
    total = float(w.sum())
    return max(float(np.max(np.abs(np.bincount(np.asarray(table.column(name)), weights=w, minlength=len(p))
                                   / total - p)))
               for name, p in zip(COLUMNS, TARGET_P))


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


def balance_rake(table: pa.Table, threshold: float) -> tuple[np.ndarray, str]:
    """balance's rake from the pyarrow table: the sample to pandas, the targets as a target
    frame of every crossed category weighted by the product of its shares (so its margins
    are the targets exactly; balance's own target_margins rounds them to a frame of at most
    10,000 rows), no transformations (the default ones would bin the integer codes)."""
    import pandas as pd
    from balance.weighting_methods.rake import rake

    logging.getLogger("balance").setLevel(logging.WARNING)
    sample = table.select(COLUMNS).to_pandas()
    crossed = np.array(list(itertools.product(*(range(len(p)) for p in TARGET_P))))
    target = pd.DataFrame(crossed, columns=COLUMNS)
    target_weights = pd.Series(np.prod([p[crossed[:, k]] for k, p in enumerate(TARGET_P)], axis=0))
    out = rake(sample, pd.Series(np.ones(len(sample))), target, target_weights, variables=COLUMNS,
               transformations=None, convergence_rate=threshold, rate_tolerance=0.0, max_iteration=1000)
    model = out["model"]
    return out["weight"].to_numpy(dtype=np.float64), (
        f"{len(model['iterations'])} iterations, converged={bool(model['converged'])}")


def weightipy_weight(table: pa.Table, threshold: float) -> tuple[np.ndarray, str]:
    """weightipy's public call: a scheme of the targets, ``weight`` on the pandas frame. Its
    ``convcrit`` is set, but the scheme does not pass it on to the raking, which always
    stops once a pass's total change of the weights (summed over the rows) is not at least
    1 % below the previous pass's; the first pass is compared with a fixed 999,999, so from
    about 1.7e6 rows of this table on it stops after one pass. What it prints is kept for
    the note."""
    import weightipy

    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        scheme = weightipy.scheme_from_dict(TARGETS, rim_params=dict(convcrit=threshold, max_iterations=1000))
        w = weightipy.weight(table.select(COLUMNS).to_pandas(), scheme).to_numpy(dtype=np.float64)
    said = " ".join(printed.getvalue().split())
    return w, f"says: {said}" if said else ""


WEIGHTIPY_PASSES = 10


def weightipy_rake(table: pa.Table) -> tuple[np.ndarray, str]:
    """weightipy's raking class itself (``weightipy.internal.rim.Rake``, which does take
    ``convcrit``) with a negative ``convcrit`` of -2n/1e6: the fixed first comparison
    (first pass's total change, at most 2n, against 999,999) then lets it go on, and it
    stops only when a pass changes nothing or grows the change 1 + 2n/1e6 times, so in
    practice after WEIGHTIPY_PASSES passes."""
    from weightipy.internal.rim import Rake

    frame = table.select(COLUMNS).to_pandas()
    targets = [{name: {k: 100.0 * v for k, v in shares.items()}} for name, shares in TARGETS.items()]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        raking = Rake(frame, targets, weight_column_name="weight", max_iterations=WEIGHTIPY_PASSES,
                      convcrit=-2.0 * len(frame) / 1e6)
        iterations = raking.start()
    return raking.dataframe["weight"].to_numpy(dtype=np.float64), f"stopped at iteration {iterations}"


CHILD_RSS = r"""
import json, sys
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
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
options = dict(bench.CAPS) if caps else dict()
if caps and base:
    options["max_iterations"] = 25  # every row its own cell: the budget of the timed case
# A first call on a few rows loads what the call imports on first use; then the peak so
# far (the imports' included) is reset to the present resident size.
quelm.rake(table.slice(0, 1000), bench.TARGETS, convergence_threshold=1e-9, base_weight="pw" if base else None,
           **options)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
raked = quelm.rake(table, bench.TARGETS, convergence_threshold=1e-9, base_weight="pw" if base else None, **options)
after = status("VmHWM")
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


def parse_sizes(text: str) -> list[int]:
    return [int(float(size)) for size in text.split(",") if size.strip()]


def parse_cases(text: str) -> list[str]:
    cases = [case.strip() for case in text.split(",") if case.strip()]
    unknown = sorted(set(cases) - set(CASES))
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown case(s) {', '.join(unknown)}; choose from {', '.join(CASES)}")
    return cases


PEERS = (
    ("ipfn on cells (bincount + ipfn + gather), convergence_rate 1e-9", "ipfn.ipfn",
     lambda table: (ipfn_on_cells(table, 1e-9), "")),
    ("balance rake, convergence_rate 1e-9, rate_tolerance 0", "balance.weighting_methods.rake",
     lambda table: balance_rake(table, 1e-9)),
    ("weightipy weight, convcrit 1e-9", "weightipy", lambda table: weightipy_weight(table, 1e-9)),
    (f"weightipy internal Rake, convcrit -2n/1e6, {WEIGHTIPY_PASSES} iterations at most",
     "weightipy.internal.rim", weightipy_rake),
)


def installed(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="1e5 and 1e6 rows, fewer repetitions")
    parser.add_argument("--sizes", type=parse_sizes, help="rows, comma-separated (e.g. 1e6,1e7)")
    parser.add_argument("--only", type=parse_cases, default=list(CASES),
                        help=f"cases to run, comma-separated, of {', '.join(CASES)} (default: all)")
    parser.add_argument("--out", help="write the section to this file (default: into docs/benchmarks.md)")
    args = parser.parse_args()
    sizes = args.sizes or ([10**5, 10**6] if args.quick else [10**6, 10**7])
    repeat = 2 if args.quick else 3
    shown = [a for k, a in enumerate(sys.argv[1:]) if not a.startswith("--out") and sys.argv[k] != "--out"]
    command = " ".join(["python bench/rake_cells.py", *shown])
    lines = [
        "## quelm.rake: raking on cells",
        "",
        f"One run of `{command}` on {platform.machine()}, "
        f"Python {platform.python_version()}, numpy {np.__version__}, pyarrow {pa.__version__}, quelm {quelm.__version__}.",
        "Three margins of 5, 4 and 10 categories (Int32 codes); caps 0.4 to 3.0 where named.",
    ]
    if "peers" in args.only:
        lines.append("Peers: " + ", ".join(f"{name} {installed(name)}" for name in ("ipfn", "balance", "weightipy"))
                     + ", pandas " + installed("pandas") + ".")
    main_rows: list[str] = []
    peer_rows: list[str] = []

    def row(n, case, t_q, baseline, t_b, diff):
        speed = "" if t_b is None else f"{t_b / t_q:.1f}x"
        base_text = "" if t_b is None else f"{baseline} {t_b * 1e3:.1f} ms"
        main_rows.append(f"| {n:.0e} | {case} | {t_q * 1e3:.1f} ms | {base_text} | {speed} | "
                         f"{'' if diff is None else f'{diff:.1e}'} |")
        print(main_rows[-1], flush=True)

    def peer_row(n, case, t_q, t_p=None, diff=None, gap=None, note=""):
        cells = [f"{n:.0e}", case, f"{t_q * 1e3:.1f} ms", "" if t_p is None else f"{t_p * 1e3:.1f} ms",
                 "" if t_p is None else f"{t_p / t_q:.1f}x", "" if diff is None else f"{diff:.1e}",
                 "" if gap is None else f"{gap:.1e}", note.replace("|", "/")]
        peer_rows.append("| " + " | ".join(cells) + " |")
        print(peer_rows[-1], flush=True)

    for n in sizes:
        table = table_of(n)
        if "rim_rake" in args.only:
            for caps, label in ((CAPS, "caps"), ({}, "no caps")):
                for threshold in (1e-9, 0.01):
                    options = dict(convergence_threshold=threshold, **caps)
                    t_q, raked = best(lambda: quelm.rake(table, TARGETS, **options), repeat)
                    t_r, (w_r, _) = best(lambda: rim_rake_weights(table, **options), repeat)
                    w_q = np.asarray(raked.weights, dtype=np.float64)
                    row(n, f"{label}, threshold {threshold:g}", t_q, "rim_rake", t_r,
                        rel_diff(w_q, w_r * (n / w_r.sum())))
        if "thresholds" in args.only:
            # The two thresholds in turn, nine calls each: the medians, and their ratio.
            for caps, label in ((CAPS, "caps"), ({}, "no caps")):
                times = {1e-9: [], 0.01: []}
                for _ in range(9):
                    for threshold in times:
                        times[threshold].append(best(lambda: quelm.rake(
                            table, TARGETS, convergence_threshold=threshold, **caps), 1)[0])
                tight, loose = (float(np.median(times[k])) for k in (1e-9, 0.01))
                main_rows.append(f"| {n:.0e} | {label}, threshold 1e-9 against 0.01, medians of 9 calls in turn | "
                                 f"{tight * 1e3:.1f} ms | threshold 0.01 {loose * 1e3:.1f} ms | "
                                 f"{tight / loose:.2f} of the time | |")
                print(main_rows[-1], flush=True)
        if "peers" in args.only:
            t_q, raked = best(lambda: quelm.rake(table, TARGETS, convergence_threshold=1e-9), repeat)
            w_q = np.asarray(raked.weights, dtype=np.float64)
            peer_row(n, "quelm.rake itself, threshold 1e-9", t_q, gap=margin_gap(table, w_q),
                     note=f"{raked.results.iterations} iterations, converged={raked.results.converged}")
            for case, module, call in PEERS:
                try:
                    importlib.import_module(module)  # imported before the clock starts
                    t_p, (w_p, note) = best(lambda: call(table), repeat)
                except ImportError as error:
                    peer_row(n, case, t_q, note=f"{module} not installed ({error})")
                    continue
                except Exception as error:  # a failing peer is a finding, not the end of the run
                    peer_row(n, case, t_q, note=f"failed: {type(error).__name__}: {error}")
                    continue
                peer_row(n, case, t_q, t_p, rel_diff(w_p * (w_q.sum() / w_p.sum()), w_q),
                         margin_gap(table, w_p), note)
        if "memory" in args.only:
            for caps, base in ((False, False), (True, False), (False, True), (True, True)):
                extra = extra_bytes_per_row(table, caps, base)
                what = ", ".join(["caps" if caps else "no caps"] + (["distinct base weights"] if base else []))
                main_rows.append(f"| {n:.0e} | extra memory ({what}) | {extra:.1f} bytes per row | | | |")
                print(main_rows[-1], flush=True)

    if "distinct" in args.only:
        # Every row its own base weight, with caps: quelm.rake against the numpy row-by-row
        # definition, both with the same iteration budget.
        n = min(sizes) // 10
        table = table_of(n)
        options = dict(convergence_threshold=1e-9, max_iterations=25, **CAPS)
        t_q, raked = best(lambda: quelm.rake(table, TARGETS, base_weight="pw", **options), repeat)
        cats = [np.asarray(table.column(name)).astype(np.intp) for name in COLUMNS]
        shares = [TARGETS[name] for name in COLUMNS]
        base = np.asarray(table.column("pw"))
        t_n, (w_n, _) = best(lambda: rake_weighted(cats, shares, base=base, **options), 1)
        row(n, "distinct base weights, caps, 25 iterations", t_q, "numpy_rake.rake_weighted", t_n,
            rel_diff(np.asarray(raked.weights, dtype=np.float64), w_n))

    if main_rows:
        lines += [
            "",
            "| rows | case | quelm.rake | baseline | speed-up | weights: largest relative difference |",
            "|---|---|---|---|---|---|",
            *main_rows,
            "",
            "The weights of rim_rake are compared after scaling them to sum to the rows (quelm.rake",
            "scales back to the base weights' sum); rim_rake adds in row order, quelm.rake in cell",
            "order, so at these sizes the differences are rounding of rim_rake's long sums.",
        ]
    if peer_rows:
        lines += [
            "",
            "### Against the peers a user would pick instead",
            "",
            "No caps; every call starts from the same pyarrow table and is timed whole (conversion",
            "to pandas included). quelm.rake is called with threshold 1e-9 (the same call for every",
            "row of a size).",
            "",
            "| rows | peer | quelm.rake | peer | quelm.rake faster by | weights: largest relative "
            "difference to quelm.rake's | peer's largest margin gap | note |",
            "|---|---|---|---|---|---|---|---|",
            *peer_rows,
            "",
            "The margin gap is the largest difference between a weighted share and its target share.",
            "balance is given its targets as a frame of the 200 crossed categories weighted by the",
            "product of the shares (its `target_margins` rounds the shares to a frame of at most",
            "10,000 rows) and no transformations. weightipy's scheme does not pass `convcrit` on to",
            "its raking, which stops once a pass's total change of the weights (summed over the rows)",
            "is not at least 1 % below the previous pass's, and compares the first pass with a fixed",
            "999,999: on larger tables it stops after one pass. Its raking class takes `convcrit`; a",
            "negative one (-2n/1e6) gets it past that first comparison.",
        ]
    if args.out:
        Path(args.out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    else:
        put_section(HERE.parent / "docs" / "benchmarks.md", "\n".join(lines))


if __name__ == "__main__":
    main()
