"""The row-by-row raking in extended precision, and how far each double raking lies from it.

    python bench/exact_rake.py                      # 2e5 and 1e6 rows, caps and none, 1e-9
    python bench/exact_rake.py --sizes 200000 --out /tmp/exact.md

``rake_exact`` is the algorithm of ``numpy_rake.rake_weighted`` (column passes in target
order, factor t / s per category, the cap sweeps with renormalisation, the convergence and
stall tests) with every weight, target, factor and sum in ``np.longdouble`` (the 80-bit x87
format on x86-64, 64-bit significand). Its sums are short: the rows are sorted once by
their cell (their category in every column), each cell's run of rows (or of distinct rows
times their multiplicity, below) is added pairwise (``np.add.reduceat``), and a category's
sum adds its cells' sums. The order of additions is
irrelevant at this precision; what the reference computes is the row-by-row definition up
to roundings some 2,000 times below those of double. The script estimates its own rounding
by running the same code in double: the reference's error is that difference times the
ratio of the two unit roundoffs (2**-64 / 2**-53).

For the table of ``rake_cells.py`` (its TARGETS and CAPS), threshold 1e-9, it prints the
largest relative difference to the reference of quelm.rake (sums over cells, in cell
order), quelm.rim_rake (sums over rows, in row order) and ``numpy_rake.rake`` (the same
row-order sums in numpy). Every weight vector is scaled to the rows' count in longdouble
before the comparison. All run the iterations quelm.rake reported (``max_iterations``),
and the script checks that each of them converged in exactly that many.

A weight that lies within rounding of a cap may be clamped in one computation and not in
another; flipping that decision moves it by its distance to the cap. At every cap test the
reference records how close the free weights (those not clamped earlier in the same
iteration's sweeps) came to a cap, and counts those closer than ``NEAR_CAP``.

The reference keeps one weight for rows equal in cell, base weight and frequency (they go
through the same operations); at up to ``--row-check`` rows it is also run with one
weight per row, and the table's notes give the difference between the two.
"""

from __future__ import annotations

import argparse
import math
import platform
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pyarrow as pa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from docs_section import put_section  # noqa: E402
from numpy_rake import (  # noqa: E402
    CAP_CORRECTION, MAX_CAP_SWEEPS, MIN_TARGET_COUNT, PROGRESS_FACTOR, Stopping, rake, same_bits)
from rake_cells import CAPS, COLUMNS, TARGETS, rim_rake_weights, table_of  # noqa: E402

import quelm  # noqa: E402

LD = np.longdouble
# A free weight closer than this to a cap (relative) is counted: five times the largest
# difference between a double raking and the reference seen here (2e-11, rim_rake at 1e6 rows).
NEAR_CAP = 1e-10


@dataclass
class CapWatch:
    """What the cap tests saw.

    Within one iteration's cap sweeps, a weight clamped in an earlier sweep sits at the cap
    divided by the renormalisations since; whether it is clamped again depends on the means
    alone (the sweeps go on until a mean rounds to 1, later in longdouble than in double,
    moving such weights by less than the rounding). Every other weight is free: the closest
    any free weight came to a cap is what a flipped decision could depend on.
    """

    sweeps: int = 0
    sweep_limit_hits: int = 0
    nearest: float = math.inf      # smallest relative distance of a free weight to a cap
    nearest_at: tuple = ()         # (iteration, sweep, "min"/"max") where it was seen
    near: int = 0                  # free weights (tests x rows) closer than NEAR_CAP

    def look(self, w: np.ndarray, free: np.ndarray, cap, name: str, iteration: int, sweep: int) -> None:
        distance = np.abs(w[free] - cap) / cap
        if distance.size == 0:
            return
        self.near += int(np.count_nonzero(distance < NEAR_CAP))
        smallest = float(distance.min())
        if smallest < self.nearest:
            self.nearest, self.nearest_at = smallest, (iteration, sweep + 1, name)


class _Units:
    """The rows sorted by cell, identical rows (same cell, base weight and frequency) kept
    once with their multiplicity when ``distinct``. A category's sum adds its cells' sums;
    a cell's sum is the pairwise sum of its units' multiplicity x frequency x weight."""

    def __init__(self, cats: list[np.ndarray], sizes: tuple[int, ...], base: np.ndarray,
                 frequency: np.ndarray, distinct: bool):
        cell = np.ravel_multi_index(cats, sizes)
        if distinct:
            keys = np.rec.fromarrays([cell, base, frequency])  # sorted by cell first
            _, first, self.row_unit, self.multiplicity = np.unique(
                keys, return_index=True, return_inverse=True, return_counts=True)
            unit_cell, self.base, self.frequency = cell[first], base[first], frequency[first]
        else:
            order = np.argsort(cell, kind="stable")
            self.row_unit = np.empty(cell.size, dtype=np.intp)
            self.row_unit[order] = np.arange(cell.size)
            unit_cell, self.base, self.frequency = cell[order], base[order], frequency[order]
            self.multiplicity = np.ones(cell.size, dtype=np.intp)
        self.starts = np.flatnonzero(np.r_[True, unit_cell[1:] != unit_cell[:-1]])
        self.counts = np.diff(np.r_[self.starts, unit_cell.size])
        self.codes = np.unravel_index(unit_cell[self.starts], sizes)  # per cell, per column

    def sums(self, j: int, size: int, mass: np.ndarray) -> np.ndarray:
        out = np.zeros(size, dtype=mass.dtype)
        np.add.at(out, self.codes[j], np.add.reduceat(mass, self.starts))
        return out

    def spread(self, j: int, factors: np.ndarray) -> np.ndarray:
        return np.repeat(factors[self.codes[j]], self.counts)


def _max_ignoring_nan(values: np.ndarray, start):
    values = values[~np.isnan(values)]
    return start if values.size == 0 else max(start, values.max())


def rake_exact(
    cats: list[np.ndarray],
    shares: list[dict[int, float]],
    *,
    base: np.ndarray | None = None,
    frequency: np.ndarray | None = None,
    max_iterations: int = 1000,
    convergence_threshold: float = 0.01,
    min_cap: float | None = None,
    max_cap: float | None = None,
    cap_correction: bool = True,
    total: float | None = None,
    dtype=LD,
    distinct: bool = True,
) -> tuple[np.ndarray, dict]:
    """``numpy_rake.rake_weighted`` in ``dtype`` with short sums; returns the scaled weights
    (``dtype``, row order) and the diagnostics, with ``caps``, a ``CapWatch``.

    Rows equal in cell, base weight and frequency go through the same operations and end
    with the same weight in the row-by-row computation; ``distinct`` keeps one weight for
    them and counts it as often as they occur (``distinct=False``: one weight per row)."""
    n_rows = cats[0].size
    sizes = tuple(max(int(cat.max()) + 1 if cat.size else 0, max(share, default=-1) + 1)
                  for cat, share in zip(cats, shares))
    units = _Units(cats, sizes,
                   np.ones(n_rows) if base is None else np.asarray(base, dtype=np.float64),
                   np.ones(n_rows) if frequency is None else np.asarray(frequency, dtype=np.float64),
                   distinct)
    # Respondents per unit: its multiplicity times its frequency.
    c = units.multiplicity.astype(dtype) * units.frequency.astype(dtype)
    b = units.base.astype(dtype)

    def total_of(x: np.ndarray):
        return np.sum(c * x)  # pairwise

    n = np.sum(c)
    base_sum = total_of(b)
    w = b * (n / base_sum)

    targets, active = [], []
    for j, share in enumerate(shares):
        total_share = 0.0
        for s in share.values():
            total_share += s
        divisor = dtype(100.0 if total_share > 1.5 else 1.0)
        t = np.zeros(sizes[j], dtype=dtype)
        has_share = np.zeros(sizes[j], dtype=bool)
        for code, s in share.items():
            t[code] = dtype(s) / divisor * n
            has_share[code] = True
        targets.append(t)
        active.append(has_share & ~(t < MIN_TARGET_COUNT) & (units.sums(j, sizes[j], c) > 0))
    # The caps are the double values the engines clamp to.
    lo = None if min_cap is None else dtype(min_cap - CAP_CORRECTION if cap_correction else min_cap)
    hi = None if max_cap is None else dtype(max_cap + CAP_CORRECTION if cap_correction else max_cap)
    watch = CapWatch()

    stop = Stopping(convergence_threshold, max_iterations, factor=dtype(PROGRESS_FACTOR), inf=dtype(math.inf))
    zero = dtype(0)
    if max_iterations > 0 and cats:
        while True:
            k = stop.k + 1
            iter_gap = zero
            for j in range(len(cats)):
                s = units.sums(j, sizes[j], c * w)
                adjust = active[j] & (s > 0)
                t = targets[j][adjust]
                sa = s[adjust]
                iter_gap = max(iter_gap, _max_ignoring_nan(np.abs(sa - t) / (t + 1), zero))
                factors = np.ones(sizes[j], dtype=dtype)
                factors[adjust] = t / sa
                w = w * units.spread(j, factors)
            if lo is not None or hi is not None:
                free = np.ones(w.size, dtype=bool)
                for sweep in range(MAX_CAP_SWEEPS):
                    changed = False
                    for cap, name, beyond in ((hi, "max", np.greater), (lo, "min", np.less)):
                        if cap is None:
                            continue
                        watch.look(w, free, cap, name, k, sweep)
                        clamp = beyond(w, cap)
                        if clamp.any():
                            changed = True
                            w[clamp] = cap
                            free &= ~clamp
                    if not changed:
                        break
                    watch.sweeps += 1
                    mean = total_of(w) / n
                    if mean > 0:
                        w = w / mean
                else:
                    watch.sweep_limit_hits += 1
            if stop.after(iter_gap):
                break
    k, converged, stalled = stop.k, stop.converged, stop.stalled

    if cats:
        w[w == 0] = 1
    final_gap = zero
    for j in range(len(cats)):
        s = units.sums(j, sizes[j], c * w)[active[j]]
        t = targets[j][active[j]]
        final_gap = _max_ignoring_nan(np.abs(s - t) / (t + 1), final_gap)
    target = base_sum if total is None else dtype(total)
    scaled = (w * (target / total_of(w)))[units.row_unit]
    return scaled, dict(iterations=k, converged=converged if cats else True, stalled=stalled,
                        max_target_gap=final_gap, caps=watch, units=w.size)


def largest_difference(weights: np.ndarray, reference: np.ndarray) -> float:
    """Largest |w / ref - 1| after scaling ``weights`` to the reference's sum, in longdouble."""
    w = np.asarray(weights)
    w = w.astype(LD) if w.dtype == LD else w.astype(np.float64).astype(LD)
    w = w * (np.sum(reference) / np.sum(w))
    return float(np.max(np.abs(w / reference - 1)))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[200_000, 1_000_000])
    parser.add_argument("--threshold", type=float, default=1e-9)
    parser.add_argument("--row-check", type=int, default=200_000,
                        help="up to this many rows, also run the reference with one weight per row")
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--write", action="store_true", help="put the section into docs/benchmarks.md")
    args = parser.parse_args()
    if np.finfo(LD).nmant < 63:
        sys.exit(f"np.longdouble has {np.finfo(LD).nmant + 1} bits here; the reference needs 64")
    ratio = float(np.finfo(LD).eps / np.finfo(np.float64).eps)

    lines = [
        "## quelm.rake, rim_rake and numpy against the row-by-row raking in extended precision",
        "",
        f"One run of `python bench/exact_rake.py` on {platform.machine()}, Python "
        f"{platform.python_version()}, numpy {np.__version__}, pyarrow {pa.__version__}, quelm {quelm.__version__}.",
        f"The table of `bench/rake_cells.py` (margins of 5, 4 and 10 categories), threshold {args.threshold:g}; "
        "largest relative difference of the weights to the reference (all scaled to the same sum).",
        "",
        "| rows | caps | iterations | quelm.rake | rim_rake | numpy_rake | short sums in double | "
        "reference's own rounding | free weight nearest a cap |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    notes = []
    for n in args.sizes:
        table = table_of(n)
        cats = [np.asarray(table.column(name)).astype(np.intp) for name in COLUMNS]
        shares = [TARGETS[name] for name in COLUMNS]
        for caps, label in ((CAPS, "0.4..3.0"), ({}, "none")):
            what = f"{n:.0e} rows, caps {label}"
            first = quelm.rake(table, TARGETS, convergence_threshold=args.threshold, **caps).results
            options = dict(convergence_threshold=args.threshold, max_iterations=first.iterations, **caps)
            t0 = time.perf_counter()
            raked = quelm.rake(table, TARGETS, **options)
            w_r, res_r = rim_rake_weights(table, **options)
            w_n, info_n = rake(cats, shares, **options)
            t1 = time.perf_counter()
            w_x, info_x = rake_exact(cats, shares, **options)
            w_d, info_d = rake_exact(cats, shares, dtype=np.float64, **options)
            runs = {
                "quelm.rake": (raked.results.iterations, raked.results.converged),
                "rim_rake": (res_r.iterations, res_r.converged),
                "numpy_rake": (info_n["iterations"], info_n["converged"]),
                "reference": (info_x["iterations"], info_x["converged"]),
                "reference in double": (info_d["iterations"], info_d["converged"]),
            }
            if n <= args.row_check:
                w_rows, info_rows = rake_exact(cats, shares, distinct=False, **options)
                runs["reference, one weight per row"] = (info_rows["iterations"], info_rows["converged"])
                notes.append(f"{what}: the reference with one weight per row differs from the one with "
                             f"one weight per distinct row by {largest_difference(w_rows, w_x):.1e}")
            t2 = time.perf_counter()
            agree = all(run == (first.iterations, True) for run in runs.values())
            if not agree:
                notes.append(f"{what}: iterations and convergence differ: {runs}")
            notes.append(f"{what}: numpy_rake's weights are {'' if same_bits(w_n, w_r) else 'NOT '}"
                         "rim_rake's to the last bit")
            short = largest_difference(w_d, w_x)
            watch = info_x["caps"]
            if not caps:
                near = "no caps"
            else:
                it, sweep, cap = watch.nearest_at
                near = (f"{watch.nearest:.1e} ({cap} cap, iteration {it}, sweep {sweep}); "
                        f"{watch.near} closer than {NEAR_CAP:g}")
                notes.append(f"{what}: the reference made {watch.sweeps} clamping sweeps in {info_x['iterations']} "
                             f"iterations ({watch.sweep_limit_hits} hit the limit of {MAX_CAP_SWEEPS})")
            lines.append(
                f"| {n:.0e} | {label} | {first.iterations}{'' if agree else ' (see below)'} | "
                f"{largest_difference(raked.weights, w_x):.1e} | {largest_difference(w_r, w_x):.1e} | "
                f"{largest_difference(w_n, w_x):.1e} | {short:.1e} | {short * ratio:.0e} | {near} |")
            print(lines[-1], f"  [doubles {t1 - t0:.0f} s, references {t2 - t1:.0f} s]", flush=True)

    lines += [
        "",
        "iterations: quelm.rake's count at the threshold; every computation ran with that many as "
        "`max_iterations` and converged in exactly that many unless a note says otherwise. "
        "short sums in double: the reference's code run in double (`rake_exact(..., dtype=np.float64)`), "
        "what double rounding leaves with sums as short as quelm.rake's; "
        "reference's own rounding: that figure times "
        f"2**-64 / 2**-53 = {ratio:.1e}. free weight nearest a cap: the smallest relative distance to a cap "
        "of a weight not clamped earlier in the same iteration's sweeps, over every cap test, and "
        "how many such (test, row) pairs came closer than the bound.",
    ]
    if notes:
        lines += [""] + [f"- {note}" for note in notes]
    for note in notes:
        print("-", note)
    if args.out:
        Path(args.out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    if args.write:
        put_section(HERE.parent / "docs" / "benchmarks.md", "\n".join(lines))


if __name__ == "__main__":
    main()
