"""quelm.calibrate against R survey's calibrate(), the Python peers that calibrate, the
memory-bandwidth floor and quelm.rake; writes its section of docs/benchmarks.md.

    python bench/calibrate.py                 # 1e6 rows against the peers, 1e7 against the floor
    python bench/calibrate.py --quick         # 1e5 and 1e6 rows instead (a minute or two)
    python bench/calibrate.py --no-r --out /tmp/c.md
    python bench/calibrate.py --floor         # only the 1e7-row logit call against the floor

The table (fixed seed): three categorical margins of 5, 4 and 10 categories (int64 columns
drawn with bench/run.py's sample shares, totals from its target shares), two continuous
columns with population totals off their design-weighted totals, and design weights d
drawn from U(0.5, 3); the population is the sum of d. Every figure is a ratio within one
run on the same table:

- logit with bounds (0.3, 3.0), tolerance 1e-10: the whole quelm.calibrate call from a
  pyarrow table against R survey's calibrate() timed inside R (proc.time around the call
  alone, the data read from CSV beforehand; bench/calibrate_survey.R) with epsilon 1e-10
  (the same stopping rule), weights compared (largest relative difference, 1e-9 expected);
- linear (GREG) without bounds, what the Python peers offer: svy's Sample.weighting.calibrate
  (from the same pyarrow table through polars, Sample construction included) and R's; and
  samplics' SampleWeight.calibrate on a small table of its own, its time growing faster
  than the rows;
- at the large size: quelm.calibrate (logit, bounds) against the memory floor, (Newton
  steps + 1) reads of the auxiliary columns and the design weights plus one write of the
  weights, at the copy bandwidth bench/run.py measures; categorical margins only
  (method "raking", no bounds) against quelm.rake on the same margins; and the resident
  high-water mark above the memory-mapped input in a fresh subprocess, per row.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from importlib.metadata import PackageNotFoundError, version
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import run as bench  # noqa: E402
from docs_section import put_section  # noqa: E402

import quelm  # noqa: E402

BOUNDS = (0.3, 3.0)
TOLERANCE = 1e-10
MARGINS = ["m1", "m2", "m3"]
CONTINUOUS = ["x1", "x2"]
# The continuous totals: the population times these means (the sample's are 10 and 6).
MEANS = {"x1": 10.05, "x2": 6.1}
SAMPLICS_ROWS = 10_000


# ---------------------------------------------------------------------------------------
# Data


def make(n: int) -> tuple[pa.Table, dict, float]:
    """The table, the totals of quelm.calibrate and the population."""
    cats = bench.categories(n)
    rng = np.random.default_rng(bench.SEED + 7 * n)
    d = rng.uniform(0.5, 3.0, n)
    table = pa.table({
        **{name: pa.array(c.astype(np.int64)) for name, c in zip(MARGINS, cats)},
        "x1": rng.normal(10.0, 2.0, n), "x2": rng.gamma(2.0, 3.0, n), "d": d,
    })
    population = float(np.sum(d))
    totals: dict = {name: {k: float(s * population) for k, s in enumerate(p)}
                    for name, p in zip(MARGINS, bench.TARGET_P)}
    totals.update({name: population * MEANS[name] for name in CONTINUOUS})
    return table, totals, population


def categorical(totals: dict) -> dict:
    return {name: totals[name] for name in MARGINS}


def auxiliary_bytes(table: pa.Table) -> int:
    """Bytes of the columns every Newton step reads: the auxiliaries and the design weights."""
    return sum(table.column(c).nbytes for c in MARGINS + CONTINUOUS + ["d"])


# ---------------------------------------------------------------------------------------
# quelm and the peers


def quelm_call(table: pa.Table, totals: dict, method: str, bounds) -> tuple[np.ndarray, object]:
    done = quelm.calibrate(table, totals, method=method, bounds=bounds, base_weight="d", tolerance=TOLERANCE)
    return done.weights.to_numpy(), done.results


def largest_difference(a: np.ndarray, b: np.ndarray) -> float:
    """The largest relative difference of two weight columns, each weight against its own."""
    return float(np.max(np.abs(a / b - 1.0)))


def largest_difference_to_mean(a: np.ndarray, b: np.ndarray) -> float:
    """The largest difference of two weight columns relative to their mean weight: linear
    weights pass through 0, where a relative difference of each weight means nothing."""
    return float(np.max(np.abs(a - b)) / np.mean(np.abs(b)))


def run_r(table: pa.Table, totals: dict, population: float, workdir: Path, methods: list[str]) -> dict | None:
    """R survey's calibrate() on the table: {"seconds": {method: s}, "weights": {method: array},
    "version": ...}, or None without Rscript or the survey package."""
    if shutil.which("Rscript") is None:
        return None
    data = workdir / "data.csv"
    columns = {name: table.column(name).to_numpy() for name in MARGINS + CONTINUOUS + ["d"]}
    with open(data, "w") as f:
        f.write(",".join(columns) + "\n")
        fmt = ",".join(["%d"] * len(MARGINS) + ["%.17g"] * (len(CONTINUOUS) + 1))
        np.savetxt(f, np.column_stack(list(columns.values())), fmt=fmt)
    # The model matrix of ~m1 + m2 + m3 + x1 + x2: the intercept, every category but the
    # first of each margin, the continuous columns.
    names = ["(Intercept)"] + [f"{m}{k}" for m in MARGINS for k in sorted(totals[m])[1:]] + CONTINUOUS
    values = [population] + [totals[m][k] for m in MARGINS for k in sorted(totals[m])[1:]] + \
        [totals[c] for c in CONTINUOUS]
    with open(workdir / "totals.csv", "w") as f:
        f.write("name,value\n")
        f.writelines(f'"{n}",{v!r}\n' for n, v in zip(names, values))
    proc = subprocess.run(["Rscript", str(HERE / "calibrate_survey.R"), str(data), str(workdir / "totals.csv"),
                           f"{BOUNDS[0]!r},{BOUNDS[1]!r}", repr(TOLERANCE), str(workdir), *methods],
                          capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        print(f"R survey failed:\n{proc.stderr[-2000:]}", file=sys.stderr)
        return None
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    return {"version": info["survey"], "R": info["R"], "seconds": {m: info[m] for m in methods},
            "weights": {m: np.loadtxt(workdir / f"weights_{m}.txt") for m in methods}}


def svy_controls(totals: dict):
    from svy import Cat
    controls = {Cat(name): totals[name] for name in MARGINS}
    controls.update({name: totals[name] for name in CONTINUOUS})
    return controls


def run_svy(table: pa.Table, totals: dict) -> tuple[float, np.ndarray] | str:
    """svy's linear calibration, from the pyarrow table: (seconds, weights) or why not."""
    try:
        import polars as pl
        from svy import Design, Sample
        svy_version = version("svy")
    except (ImportError, PackageNotFoundError) as exc:
        return f"not installed ({exc})"
    controls = svy_controls(totals)

    def call():
        sample = Sample(pl.from_arrow(table), Design(wgt="d"))
        return sample.weighting.calibrate(controls=controls).data["calib_wgt"].to_numpy()

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            seconds, weights = bench.best_of(call, 3)
    except Exception as exc:  # a peer that fails gets a row saying so
        return f"svy {svy_version} failed: {type(exc).__name__}: {str(exc)[:200]}"
    return seconds, weights


def run_samplics(table: pa.Table, totals: dict, population: float) -> tuple[float, np.ndarray] | str:
    """samplics' linear calibration of the table: (seconds, weights) or why not."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            from samplics.weighting import SampleWeight
    except ImportError as exc:
        return f"not installed ({exc})"
    n = table.num_rows
    x = [np.ones(n)]
    control = [population]
    for name in MARGINS:
        codes = table.column(name).to_numpy()
        for k in sorted(totals[name])[1:]:
            x.append((codes == k).astype(float))
            control.append(totals[name][k])
    for name in CONTINUOUS:
        x.append(table.column(name).to_numpy())
        control.append(totals[name])
    aux = np.column_stack(x)
    d = table.column("d").to_numpy()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            weights = np.asarray(SampleWeight().calibrate(d, aux, control=dict(enumerate(control))), dtype=float)
            seconds = time.perf_counter() - t0
    except Exception as exc:
        return f"failed: {type(exc).__name__}: {str(exc)[:200]}"
    return seconds, weights


# ---------------------------------------------------------------------------------------
# Memory, in a fresh subprocess

CHILD_RSS = r"""
import json, sys
import numpy as np
import pyarrow as pa
import quelm
path, kind, totals_path = sys.argv[1], sys.argv[2], sys.argv[3]
with open(totals_path) as f:
    totals = json.load(f)
for name in ("m1", "m2", "m3"):
    totals[name] = {int(k): v for k, v in totals[name].items()}
# A first call on a few rows loads what a call loads once (modules, the thread pool), so
# that the high-water mark below grows with the rows alone.
small = pa.table({"m1": [0, 1, 0, 1], "x1": [1.0, 2.0, 4.0, 3.0], "d": [1.0, 1.0, 1.0, 1.0]})
quelm.calibrate(small, {"m1": {0: 2.0, 1: 2.0}, "x1": 10.0}, method="logit", bounds=(0.3, 3.0), base_weight="d")
quelm.rake(small, {"m1": {0: 2.0, 1: 2.0}}, base_weight="d")
table = pa.ipc.open_file(pa.memory_map(path)).read_all()
for column in table.columns:  # every page of the input touched before the call
    for chunk in column.chunks:
        for buf in chunk.buffers():
            if buf is not None:
                int(np.frombuffer(buf, dtype=np.uint8)[::4096].sum())
def high_water():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
before = high_water()
if kind == "rake":
    margins = {k: v for k, v in totals.items() if k in ("m1", "m2", "m3")}
    weights = quelm.rake(table, margins, base_weight="d").weights
elif kind == "raking":
    margins = {k: v for k, v in totals.items() if k in ("m1", "m2", "m3")}
    weights = quelm.calibrate(table, margins, method="raking", base_weight="d").weights
else:
    weights = quelm.calibrate(table, totals, method="logit", bounds=(0.3, 3.0), base_weight="d").weights
after = high_water()
print(json.dumps(dict(before=before, after=after, rows=table.num_rows)))
"""


def extra_bytes_per_row(path: str, kind: str, totals_path: str) -> float:
    proc = subprocess.run([sys.executable, "-c", CHILD_RSS, path, kind, totals_path], capture_output=True, text=True,
                          check=False)
    if proc.returncode != 0:
        raise SystemExit(f"benchmark subprocess failed:\n{proc.stderr}")
    info = json.loads(proc.stdout.strip().splitlines()[-1])
    return (info["after"] - info["before"]) / info["rows"]


# ---------------------------------------------------------------------------------------
# The run


def fmt_d(x: float | None) -> str:
    return "" if x is None else f"{x:.1e}"


def load() -> str:
    """The load averages over 1, 5 and 15 minutes: how busy the shared machine was."""
    try:
        return " ".join(Path("/proc/loadavg").read_text().split()[:3])
    except OSError:
        return "?"


def versions() -> str:
    out = []
    for name in ("svy", "samplics", "polars"):
        try:
            out.append(f"{name} {version(name)}")
        except PackageNotFoundError:
            out.append(f"{name} not installed")
    return ", ".join(out)


def floor_only(rows: int, reps: int) -> None:
    """Prints the logit call at `rows` rows against the memory floor (best of `reps`), the
    time of the same call without a Newton step, the CPU time of every thread and the load
    average: for comparing builds back to back. Writes nothing."""
    print(f"load average before: {load()}", flush=True)
    bandwidth = bench.copy_bandwidth(5)
    big, big_totals, _ = make(rows)
    t_big, (_, r_big) = bench.best_of(lambda: quelm_call(big, big_totals, "logit", BOUNDS), reps)
    # The call stopped after one Newton step (a tolerance that step meets): the rest is the
    # steps after the first.
    t_one, _ = bench.best_of(
        lambda: quelm.calibrate(big, big_totals, method="logit", bounds=BOUNDS, base_weight="d", max_iterations=1,
                                tolerance=0.9), reps)
    per_step = (t_big - t_one) / max(r_big.iterations - 1, 1)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    quelm_call(big, big_totals, "logit", BOUNDS)
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    aux = auxiliary_bytes(big)
    floor = ((r_big.iterations + 1) * aux + 8 * rows) / bandwidth
    print(f"copy bandwidth {bandwidth / 1e9:.2f} GB/s; {rows:,} rows, logit {BOUNDS}: {t_big:.3f} s "
          f"({r_big.iterations} steps), {t_big / floor:.2f}x the floor ({floor:.3f} s); one step {t_one:.3f} s, "
          f"{per_step:.4f} s per further step; one more call {wall:.3f} s wall, {cpu:.3f} s CPU; load average after: {load()}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="1e5 and 1e6 rows instead of 1e6 and 1e7")
    parser.add_argument("--out", help="write the section to this file instead of docs/benchmarks.md")
    parser.add_argument("--no-r", action="store_true", help="leave out R survey")
    parser.add_argument("--no-write", action="store_true", help="print the section only")
    parser.add_argument("--floor", action="store_true",
                        help="only the large logit call against the memory floor, printed (best of 3)")
    args = parser.parse_args()
    if args.floor:
        floor_only(1_000_000 if args.quick else 10_000_000, 3)
        return
    small, large = (100_000, 1_000_000) if args.quick else (1_000_000, 10_000_000)
    reps = 2 if args.quick else 3

    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_before = load()
    bandwidth = bench.copy_bandwidth(5)
    print(f"copy bandwidth {bandwidth / 1e9:.2f} GB/s", flush=True)
    lines: list[str] = []

    # -- the small size: against R survey and the Python peers
    table, totals, population = make(small)
    t_logit, (w_logit, r_logit) = bench.best_of(lambda: quelm_call(table, totals, "logit", BOUNDS), reps)
    t_linear, (w_linear, r_linear) = bench.best_of(lambda: quelm_call(table, totals, "linear", None), reps)
    print(f"quelm logit {t_logit:.3f} s ({r_logit.iterations} steps), linear {t_linear:.3f} s", flush=True)
    rows = [("quelm.calibrate, logit (0.3, 3.0)", t_logit, 1.0, r_logit.iterations, None),
            ("quelm.calibrate, linear", t_linear, 1.0, r_linear.iterations, None)]
    r_info = None
    if not args.no_r:
        with tempfile.TemporaryDirectory() as tmp:
            r_info = run_r(table, totals, population, Path(tmp), ["logit", "linear"])
    if r_info is None:
        rows.append(("R survey calibrate()", None, None, None, "not run"))
    else:
        for method, t_q, w_q in (("logit", t_logit, w_logit), ("linear", t_linear, w_linear)):
            t_r = r_info["seconds"][method]
            compare = largest_difference if method == "logit" else largest_difference_to_mean
            diff = compare(w_q, r_info["weights"][method])
            print(f"R {method} {t_r:.3f} s, weights {diff:.1e}", flush=True)
            label = "logit (0.3, 3.0), epsilon 1e-10" if method == "logit" else "linear"
            rows.append((f"R survey {r_info['version']} calibrate(), {label}", t_r, t_r / t_q, None, diff))
    svy = run_svy(table, totals)
    if isinstance(svy, str):
        rows.append(("svy Sample.weighting.calibrate, linear", None, None, None, svy))
    else:
        t_s, w_s = svy
        rows.append(("svy Sample.weighting.calibrate, linear", t_s, t_s / t_linear, None,
                     largest_difference_to_mean(w_s, w_linear)))
    little, little_totals, little_population = make(SAMPLICS_ROWS)
    t_q_little, (w_q_little, _) = bench.best_of(lambda: quelm_call(little, little_totals, "linear", None), 5)
    samplics = run_samplics(little, little_totals, little_population)
    if isinstance(samplics, str):
        rows.append((f"samplics SampleWeight.calibrate, linear, {SAMPLICS_ROWS:,} rows", None, None, None, samplics))
    else:
        t_p, w_p = samplics
        rows.append((f"samplics SampleWeight.calibrate, linear, {SAMPLICS_ROWS:,} rows", t_p, t_p / t_q_little, None,
                     largest_difference_to_mean(w_p, w_q_little)))
    for label, t, ratio, _, diff in rows:
        print(label, t, ratio, diff, flush=True)

    # -- the large size: against the memory floor and quelm.rake, and the memory
    big, big_totals, _ = make(large)
    t_big, (_, r_big) = bench.best_of(lambda: quelm_call(big, big_totals, "logit", BOUNDS), 2)
    # The same call stopped after one Newton step: the rest is the steps after the first. A
    # tolerance the first step meets makes it stop there as converged (a call that stops
    # short of its tolerance with bounds also runs the feasibility check, which is not
    # what is timed here).
    t_one, (_, r_one) = bench.best_of(
        lambda: (None, quelm.calibrate(big, big_totals, method="logit", bounds=BOUNDS, base_weight="d",
                                       max_iterations=1, tolerance=0.9).results), 2)
    if r_one.iterations != 1 or not r_one.converged:
        raise SystemExit(f"the one-step call did not stop after one converged step: {r_one}")
    per_step = (t_big - t_one) / max(r_big.iterations - 1, 1)
    # One more call measured in CPU time too: the share of the 2 cores the call got.
    cpu0, wall0 = time.process_time(), time.perf_counter()
    quelm_call(big, big_totals, "logit", BOUNDS)
    cpu_share = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    aux = auxiliary_bytes(big)
    step_floor = aux / bandwidth
    moved = (r_big.iterations + 1) * aux + 8 * large
    floor = moved / bandwidth
    margins_only = categorical(big_totals)

    def cal_raking():
        done = quelm.calibrate(big, margins_only, method="raking", base_weight="d", tolerance=TOLERANCE)
        return done.weights.to_numpy(), done.results

    def rake():
        done = quelm.rake(big, margins_only, base_weight="d")
        return done.weights.to_numpy(), done.results

    t_cal_raking, (w_cal_raking, r_cal_raking) = bench.best_of(cal_raking, 2)
    t_rake, (w_rake, r_rake) = bench.best_of(rake, 2)
    print(f"large: logit {t_big:.3f} s ({r_big.iterations} steps), floor {floor:.3f} s; raking {t_cal_raking:.3f} s "
          f"({r_cal_raking.iterations} steps), rake {t_rake:.3f} s ({r_rake.iterations} iterations)", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.arrow")
        bench.write_ipc(big, path)
        totals_path = os.path.join(tmp, "totals.json")
        with open(totals_path, "w") as f:
            json.dump(big_totals, f)
        memory = {kind: extra_bytes_per_row(path, kind, totals_path) for kind in ("logit", "raking", "rake")}
    print(f"extra bytes per row: {memory}", flush=True)
    load_after = load()

    # -- the section
    lines += [
        "## quelm.calibrate",
        "",
        f"`bench/calibrate.py` ({'--quick, ' if args.quick else ''}run {started}): quelm.calibrate on "
        f"{small:,} and {large:,} rows with three categorical margins (5, 4 and 10 categories, int64 columns), two "
        "continuous totals and design weights, the whole call from a pyarrow table; R survey's `calibrate()` "
        "timed inside R around the call alone; every ratio within this one run, on the same table. "
        "The machine has 2 cores shared with other work running at the same time: times are the best of "
        f"{reps} runs (2 at the large size), and the ratios matter more than the seconds.",
        "",
        *bench.machine(),
        f"- peers: {versions()}" + ("" if r_info is None else f", R {r_info['R']} with survey {r_info['version']}"),
        f"- copy bandwidth (read + write, a 256 MiB array): {bandwidth / 1e9:.2f} GB/s",
        f"- load average (1, 5, 15 minutes) at the start {load_before}, at the end {load_after}: other work "
        "shared the 2 cores throughout",
        "",
        f"### Against R survey and the Python peers, {small:,} rows",
        "",
        "| Call | Time | Against quelm | Newton steps | Weights against quelm's: largest difference, relative (logit) or to the mean weight (linear) |",
        "|---|---|---|---|---|",
    ]
    for label, t, ratio, steps, diff in rows:
        note = diff if isinstance(diff, str) else fmt_d(diff)
        lines.append(f"| {label} | {bench.fmt_t(t)} | {bench.fmt_x(ratio)} | {'' if steps is None else steps} "
                     f"| {note} |")
    lines += [
        "",
        "Neither Python peer calibrates with a logit distance or bounds: svy's `calibrate()` is linear (GREG) and "
        "refuses `bounds` (NOT_SUPPORTED), samplics' `calibrate()` is linear with an unimplemented `bounded` "
        "option; they are compared on the linear calibration (quelm `method=\"linear\"`, its one Newton step). "
        f"samplics' time grows faster than its rows (a table of {SAMPLICS_ROWS:,} rows against quelm on the same "
        "table), so it is not run at the full size.",
        "",
        f"### {large:,} rows: the memory floor, quelm.rake and memory",
        "",
        "| Call | Time | Newton steps / iterations | Against the floor or quelm.rake |",
        "|---|---|---|---|",
        f"| quelm.calibrate, logit (0.3, 3.0) | {bench.fmt_t(t_big)} | {r_big.iterations} | "
        f"{bench.fmt_x(t_big / floor)} the floor ({bench.fmt_t(floor)}: {r_big.iterations + 1} reads of "
        f"{aux / large:.0f} bytes per row and a write of 8) |",
        ]
    lines += [
        "",
        f"A call of the logit calibration at this size kept {cpu_share:.2f} CPUs busy on average (CPU time over "
        "wall time, every thread of the process): what the shared machine let it have. Stopped after one Newton "
        f"step it takes {bench.fmt_t(t_one)}: reading the table, coding the categories into cells, the first step, "
        f"writing the weight and g columns; each further step takes {bench.fmt_t(per_step)}, "
        f"{bench.fmt_x(per_step / step_floor)} one read of the auxiliary columns ({bench.fmt_t(step_floor)}). "
        "Per row a step evaluates the distance at the row's linear predictor (for logit an exponential and a "
        "log1p of quelm's own, vectorised over chunks of rows, AVX-512 or AVX2 where the CPU has it, the "
        "same bits on each) and adds the row to its cell's sums and to the products of the continuous columns, in blocks of "
        "rows whose partial sums are added in a fixed order (the same bits with any number of threads).",
        "",
        "| Call | Time | Newton steps / iterations | Against the floor or quelm.rake |",
        "|---|---|---|---|",
        f"| quelm.calibrate, margins only, method \"raking\" | {bench.fmt_t(t_cal_raking)} | "
        f"{r_cal_raking.iterations} | {bench.fmt_x(t_cal_raking / t_rake, 2)} quelm.rake |",
        f"| quelm.rake, the same margins | {bench.fmt_t(t_rake)} | {r_rake.iterations} | 1.00x |",
        "",
        f"The two margins-only calls give the same weights to {largest_difference(w_cal_raking, w_rake):.1e} "
        "(relative; each stops at its own rule, 1e-10). Extra resident memory in a fresh process, above the "
        "memory-mapped input table and a first call on a few rows (high-water mark, per row): "
        f"logit {memory['logit']:.1f} bytes, margins only {memory['raking']:.1f} bytes, quelm.rake "
        f"{memory['rake']:.1f} bytes; the weight column alone is 8 bytes per row (the g column another 8).",
        "",
        "```sh",
        "bash bench/make_venv.sh                              # the peers, svy and samplics among them",
        ".venv/bench/bin/python bench/calibrate.py            # about 6 minutes on 2 shared cores",
        ".venv/bench/bin/python bench/calibrate.py --quick    # 1e5 and 1e6 rows",
        "```",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.no_write:
        return
    target = Path(args.out) if args.out else HERE.parent / "docs" / "benchmarks.md"
    put_section(target, text)
    print(f"wrote {target}")


if __name__ == "__main__":
    main()
