"""Which bounds on the adjustment factor g can be met: the smallest upper bound for the
caller's lower bound, and the largest lower bound for the caller's upper bound, over the
units of a calibration (numpy and a linear-programming solver, HiGHS through scipy: an
optional dependency, ``pip install 'quelm[lp]'``).

Weights w_i = d_i g_i meet the totals T when sum_i a_i g_i = T, with a_i = d_i x_i (the
unit's design weight times its auxiliaries). For a lower bound L, the smallest U with some
g in [L, U] meeting the totals is the linear programme

    minimise u  subject to  sum_i a_i g_i = T,  L <= g_i <= u,

whose dual is a problem in the p totals alone (p is small, the units may be millions):

    U* = L + max { y'b : sum_i max(a_i'y, 0) <= 1 },   b = T - L sum_i a_i.

The constraint's left side is convex and positively homogeneous, so every point y gives the
valid cut s'y <= 1 with s = sum of the a_i where a_i'y > 0; the maximum over the cuts so far
(a small linear programme) bounds y'b from above, and y scaled back into the constraint from
below. Cuts are added until the two meet; each costs one pass over the units. A direction
with every a_i'y <= 0 and y'b > 0 means no U will do. The prices y at the optimum tell which
totals bind. The largest L for an upper bound U is the mirror image (g -> -g).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

#: The bounds are found to this (relative) precision.
PRECISION = 1e-9
#: Cuts before the search gives up (it then reports the bound it has proved).
MAX_CUTS = 500
#: A total binds when its price is above this share of the largest price.
PRICE_SHARE = 1e-6


@dataclass(frozen=True)
class Tightest:
    """The tightest bounds that can be met: ``upper``, the smallest U for the caller's L
    (None when no U will do, or L is not finite), ``lower``, the largest L for the caller's
    U (None likewise), and ``binding``, the labels of the totals that bind, the most
    binding first."""

    upper: float | None
    lower: float | None
    binding: tuple[str, ...]


def available() -> bool:
    """Whether numpy and scipy are installed."""
    try:
        import numpy  # noqa: F401
        from scipy.optimize import linprog  # noqa: F401
    except ImportError:
        return False
    return True


def _smallest_upper(a: Any, totals: Any, low: float) -> tuple[float | None, Any]:
    """(the smallest U for the lower bound ``low``, or None when none will do; the prices
    of the totals at the optimum). ``a``: n x p, the units' d_i x_i."""
    import numpy as np
    from scipy.optimize import linprog

    n, p = a.shape
    b = totals - low * a.sum(axis=0)
    scale = np.abs(a).sum(axis=0)
    scale[scale == 0] = 1.0
    # Work on y scaled by the column sums, so that the box below means the same in every
    # coordinate; the box keeps the first programmes bounded.
    a_scaled = a / scale
    b_scaled = b / scale
    box = 1e6
    cuts: list[Any] = []
    best_low = -math.inf
    best_y = None
    y = b_scaled / max(np.abs(b_scaled).max(), 1e-300)
    for _ in range(MAX_CUTS):
        c = a_scaled @ y
        s = a_scaled[c > 0].sum(axis=0)
        f = float(c[c > 0].sum())
        if f > 0:
            value = float(y @ b_scaled) / f
            if value > best_low:
                best_low, best_y = value, y / f
        elif float(y @ b_scaled) > 0:
            return None, y  # every unit gives a_i'y <= 0 while the totals ask for more
        cuts.append(s)
        result = linprog(-b_scaled, A_ub=np.array(cuts), b_ub=np.ones(len(cuts)), bounds=[(-box, box)] * p,
                         method="highs")
        if result.status != 0:
            break
        high = -float(result.fun)
        y = np.asarray(result.x)
        if high >= 0.5 * box:
            # Unbounded within reach: check the direction the programme found.
            c = a_scaled @ y
            if not (c > 1e-12 * np.abs(c).max(initial=1.0)).any():
                return None, y
        if high - best_low <= PRECISION * (1.0 + abs(high)):
            break
    if best_y is None:
        return None, y
    return low + best_low, best_y / scale


def tightest_bounds(d: Any, x: Any, totals: Any, labels: list[str], low: float, high: float) -> Tightest:
    """The tightest bounds for units with design weights ``d`` (n), auxiliaries ``x`` (n x p)
    and ``totals`` (p), for the caller's bounds (``low``, ``high``)."""
    import numpy as np

    a = np.asarray(x, dtype=float) * np.asarray(d, dtype=float)[:, None]
    t = np.asarray(totals, dtype=float)
    prices = np.zeros(len(t))
    upper = lower = None
    if math.isfinite(low):
        upper, y = _smallest_upper(a, t, low)
        prices = np.maximum(prices, np.abs(y))
    if math.isfinite(high):
        mirrored, y = _smallest_upper(-a, t, -high)
        lower = None if mirrored is None else -mirrored
        prices = np.maximum(prices, np.abs(y))
    top = prices.max(initial=0.0)
    binding = tuple(labels[k] for k in np.argsort(-prices) if top > 0 and prices[k] > PRICE_SHARE * top)
    return Tightest(upper=upper, lower=lower, binding=binding)
