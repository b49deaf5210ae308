"""A numpy implementation of quelm's raking, written to give the same weights bit for bit.

This is the baseline of the benchmarks: the same algorithm (column passes in target order,
factor t / s per category, caps with renormalisation, the convergence and stall tests, the
diagnostics) expressed the way one would write it in numpy. Every category sum is an
``np.bincount(cat, weights=w)``, which adds the weights of each bin one by one in row order
starting from 0.0, exactly as quelm does; plain sums over all rows use ``np.cumsum`` (a
sequential sum) instead of ``np.sum`` (pairwise, so different in the last bits).

    weights, info = rake([cat_a, cat_b], [{0: 0.3, 1: 0.7}, {...}], convergence_threshold=1e-9)

``cats`` are non-negative integer arrays (one per target column, a category index per
row; ``np.intp`` avoids a conversion inside bincount), ``shares`` map a category index to
its share (proportions, or percentages when they sum to more than 1.5).
"""

from __future__ import annotations

import math

import numpy as np

MIN_TARGET_COUNT = 1e-10
PROGRESS_FACTOR = 0.9999999999
CAP_CORRECTION = 0.0001
MAX_CAP_SWEEPS = 100


class Stopping:
    """The tests after each iteration: converged (gap below the threshold), stalled (a third
    iteration in a row without progress: a gap not below the previous one times
    PROGRESS_FACTOR) or the budget spent. `k` counts the iterations done."""

    def __init__(self, threshold, max_iterations: int, factor=PROGRESS_FACTOR, inf=math.inf):
        self.threshold, self.max_iterations, self.factor = threshold, max_iterations, factor
        self.prev_gap = inf
        self.no_progress = 0
        self.k = 0
        self.converged = self.stalled = False

    def after(self, gap) -> bool:
        """Counts the iteration whose gap this is; tells whether the raking stops."""
        self.k += 1
        if gap < self.threshold:
            self.converged = True
            return True
        if gap >= self.prev_gap * self.factor:
            if self.no_progress > 1:
                self.stalled = True
                return True
            self.no_progress += 1
        else:
            self.no_progress = 0
        if self.k == self.max_iterations:
            return True
        self.prev_gap = gap
        return False


def _seq_sum(x: np.ndarray) -> float:
    """Sum in row order from 0.0 (np.sum would add pairwise)."""
    if x.size == 0:
        return 0.0
    return float(np.cumsum(x)[-1])


def _max_ignoring_nan(values: np.ndarray, start: float) -> float:
    values = values[~np.isnan(values)]
    if values.size == 0:
        return start
    return max(start, float(values.max()))


class _Column:
    def __init__(self, cat: np.ndarray, shares: dict[int, float], n: int):
        self.cat = cat
        total = 0.0
        for share in shares.values():
            total += share
        divisor = 100.0 if total > 1.5 else 1.0
        size = int(cat.max()) + 1 if cat.size else 0
        size = max(size, max(shares, default=-1) + 1)
        self.size = size
        self.targets = np.zeros(size)
        has_share = np.zeros(size, dtype=bool)
        for code, share in shares.items():
            s = share if divisor == 1.0 else share / divisor
            self.targets[code] = s * float(n)
            has_share[code] = True
        counts = np.bincount(cat, minlength=size)
        # Active: a share, a target count not below 1e-10 (NaN counts), at least one row.
        self.active = has_share & ~(self.targets < MIN_TARGET_COUNT) & (counts > 0)

    def sums(self, w: np.ndarray) -> np.ndarray:
        return np.bincount(self.cat, weights=w, minlength=self.size)


def _clamp(w: np.ndarray, lo: float | None, hi: float | None) -> bool:
    changed = False
    if hi is not None:
        above = w > hi
        if above.any():
            changed = True
            w[above] = hi
    if lo is not None:
        below = w < lo
        if below.any():
            changed = True
            w[below] = lo
    return changed


def _caps(w: np.ndarray, lo: float | None, hi: float | None) -> np.ndarray:
    n = float(w.size)
    for _ in range(MAX_CAP_SWEEPS):
        if not _clamp(w, lo, hi):
            break
        mean = _seq_sum(w) / n
        if mean > 0.0:
            w = w / mean
    return w


def rake(
    cats: list[np.ndarray],
    shares: list[dict[int, float]],
    *,
    max_iterations: int = 1000,
    convergence_threshold: float = 0.01,
    min_cap: float | None = None,
    max_cap: float | None = None,
    cap_correction: bool = True,
) -> tuple[np.ndarray, dict]:
    """Rakes; returns the weights and the diagnostics under RakeResult's names."""
    n = cats[0].size if cats else 0
    if n == 0:
        return np.empty(0), dict(iterations=0, converged=True, stalled=False, max_target_gap=0.0,
                                 efficiency=100.0, weight_min=1.0, weight_max=1.0)
    cols = [_Column(c, s, n) for c, s in zip(cats, shares)]
    lo = None if min_cap is None else (min_cap - CAP_CORRECTION if cap_correction else min_cap)
    hi = None if max_cap is None else (max_cap + CAP_CORRECTION if cap_correction else max_cap)
    w = np.ones(n)

    stop = Stopping(convergence_threshold, max_iterations)
    if max_iterations > 0:
        while True:
            iter_gap = 0.0
            for col in cols:
                s = col.sums(w)
                adjust = col.active & (s > 0.0)
                t = col.targets[adjust]
                sa = s[adjust]
                col_gap = _max_ignoring_nan(np.abs(sa - t) / (t + 1.0), 0.0)
                iter_gap = max(iter_gap, col_gap)
                factors = np.ones(col.size)
                factors[adjust] = t / sa
                w *= factors[col.cat]
            if lo is not None or hi is not None:
                w = _caps(w, lo, hi)
            if stop.after(iter_gap):
                break
    k, converged, stalled = stop.k, stop.converged, stop.stalled

    w[w == 0.0] = 1.0
    finite = w[~np.isnan(w)]
    weight_min = float(finite.min()) if finite.size else math.inf
    weight_max = float(finite.max()) if finite.size else -math.inf
    s_sum = _seq_sum(w)
    q_sum = _seq_sum(w * w)
    efficiency = 0.0 if q_sum == 0.0 else (s_sum * s_sum) / (q_sum * float(n)) * 100.0
    final_gap = 0.0
    for col in cols:
        s = col.sums(w)[col.active]
        t = col.targets[col.active]
        final_gap = _max_ignoring_nan(np.abs(s - t) / (t + 1.0), final_gap)
    return w, dict(iterations=k, converged=converged, stalled=stalled, max_target_gap=final_gap,
                   efficiency=efficiency, weight_min=weight_min, weight_max=weight_max)


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Equal to the last bit (NaN payloads and signed zeros included)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and bool(np.array_equal(a.view(np.uint64), b.view(np.uint64)))


def rake_weighted(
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
) -> tuple[np.ndarray, dict]:
    """The row-by-row definition of quelm.rake for the rows that take part.

    Row i stands for ``frequency[i]`` respondents (default 1) and starts from its base
    weight (default 1) scaled so that the respondents' weights average 1:
    ``base * (n / B)`` with n the number of respondents and B the sum of their base
    weights. Then the passes, caps, tests and diagnostics of ``rake`` run with every sum
    taken over the respondents (a category's sum is ``bincount(cat, frequency * w)``).
    The returned weights are scaled back by ``(B or total) / S``, S the sum of the
    respondents' final weights; the diagnostics describe the weights before that.
    Every base weight and frequency must be positive.
    """
    n_rows = cats[0].size if cats else (base.size if base is not None else 0)
    c = np.ones(n_rows) if frequency is None else np.asarray(frequency, dtype=np.float64)
    b = np.ones(n_rows) if base is None else np.asarray(base, dtype=np.float64)
    n = _seq_sum(c)
    base_sum = _seq_sum(c * b)
    w = b * (n / base_sum)
    cols = []
    for cat, share in zip(cats, shares):
        col = _Column(cat, share, 1)
        # Target counts are shares of the respondents; a category is active when a row
        # with a positive frequency carries it.
        total_share = 0.0
        for s in share.values():
            total_share += s
        divisor = 100.0 if total_share > 1.5 else 1.0
        col.targets = np.zeros(col.size)
        has_share = np.zeros(col.size, dtype=bool)
        for code, s in share.items():
            col.targets[code] = (s if divisor == 1.0 else s / divisor) * n
            has_share[code] = True
        counts = np.bincount(cat, weights=c, minlength=col.size)
        col.active = has_share & ~(col.targets < MIN_TARGET_COUNT) & (counts > 0)
        cols.append(col)
    lo = None if min_cap is None else (min_cap - CAP_CORRECTION if cap_correction else min_cap)
    hi = None if max_cap is None else (max_cap + CAP_CORRECTION if cap_correction else max_cap)

    def sums(col: _Column, weights: np.ndarray) -> np.ndarray:
        return np.bincount(col.cat, weights=c * weights, minlength=col.size)

    stop = Stopping(convergence_threshold, max_iterations)
    trace = []
    if max_iterations > 0 and cols:
        while True:
            iter_gap = 0.0
            for col in cols:
                s = sums(col, w)
                adjust = col.active & (s > 0.0)
                t = col.targets[adjust]
                sa = s[adjust]
                iter_gap = max(iter_gap, _max_ignoring_nan(np.abs(sa - t) / (t + 1.0), 0.0))
                factors = np.ones(col.size)
                factors[adjust] = t / sa
                w = w * factors[col.cat]
            if lo is not None or hi is not None:
                for _ in range(MAX_CAP_SWEEPS):
                    if not _clamp(w, lo, hi):
                        break
                    mean = _seq_sum(c * w) / n
                    if mean > 0.0:
                        w = w / mean
            trace.append(iter_gap)
            if stop.after(iter_gap):
                break
    k, converged, stalled = stop.k, stop.converged, stop.stalled

    if cols:
        w[w == 0.0] = 1.0
    finite = w[~np.isnan(w)]
    s_sum = _seq_sum(c * w)
    q_sum = _seq_sum(c * w * w)
    final_gap = 0.0
    for col in cols:
        s = sums(col, w)[col.active]
        t = col.targets[col.active]
        final_gap = _max_ignoring_nan(np.abs(s - t) / (t + 1.0), final_gap)
    info = dict(iterations=k, converged=converged if cols else True, stalled=stalled, trace=trace,
                max_target_gap=final_gap,
                efficiency=(0.0 if q_sum == 0.0 else (s_sum * s_sum) / (q_sum * n) * 100.0) if cols else 100.0,
                weight_min=float(finite.min()) if cols else 1.0,
                weight_max=float(finite.max()) if cols else 1.0)
    target = base_sum if total is None else total
    return w * (target / s_sum), info
