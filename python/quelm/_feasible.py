"""Which bounds on the adjustment factor g can be met: the smallest upper bound for the
caller's lower bound, the largest lower bound for the caller's upper bound, and the totals
that bind, over the units of a calibration (the cells, rows or clusters it solved for).
Linear programmes solved by HiGHS through scipy, an optional dependency
(``pip install 'quelm[lp]'``).

Weights w_i = d_i g_i meet the totals T when sum_i a_i g_i = T, with a_i = d_i x_i (the
unit's design weight times its auxiliaries, S = sum_i a_i the totals of the design weights).
For a lower bound L, write g_i = L + v t_i with t_i in [0, 1]: the totals are met when
v sum_i a_i t_i = T - L S. The smallest U = L + v is therefore L + 1 / r, with r the
largest number for which r (T - L S) lies in {sum_i a_i t_i : 0 <= t_i <= 1}:

    maximise r  subject to  sum_i a_i t_i - r (T - L S) = 0,  0 <= t_i <= 1,

a programme with one equality per total and simple bounds on the units. r = 0 means no U
will do with that L; an unbounded r (the totals are those of g = L) means U = L. For an upper
bound U, g_i = U - v t_i and the programme is the same with U S - T. The totals that bind are
those whose equality carries a price at the optimum (each row scaled by its size, so that
prices compare).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

#: Above this many units the programmes take too long for an error message.
MOST_UNITS = 20_000
#: A total binds when its price is above this share of the largest one.
PRICE_SHARE = 1e-6


@dataclass(frozen=True)
class Tightest:
    """The tightest bounds that can be met: ``upper``, the smallest U for the caller's L
    (None when no U will do, or L is not finite), ``lower``, the largest L for the caller's
    U (None likewise), and ``binding``, the labels of the totals that bind, the most binding
    first."""

    upper: float | None
    lower: float | None
    binding: tuple[str, ...]


def available() -> bool:
    """Whether scipy (and with it numpy) is installed."""
    try:
        import numpy  # noqa: F401
        from scipy.optimize import linprog  # noqa: F401
    except ImportError:
        return False
    return True


def _largest_share(a: Any, rhs: Any) -> tuple[float | None, Any]:
    """(the largest r with r rhs in the zonotope of the units' a_i (None: unbounded), the
    prices of the rows at the optimum)."""
    import numpy as np
    from scipy.optimize import linprog

    n, p = a.shape
    size = np.abs(a).sum(axis=0) + np.abs(rhs)
    size[size == 0] = 1.0
    rows = np.hstack([(a / size).T, (-rhs / size)[:, None]])  # p x (n + 1)
    cost = np.zeros(n + 1)
    cost[n] = -1.0
    result = linprog(cost, A_eq=rows, b_eq=np.zeros(p), bounds=[(0.0, 1.0)] * n + [(0.0, None)],
                     method="highs-ipm")
    if result.status == 3:
        return None, np.zeros(p)
    if result.status != 0:
        raise ValueError(f"the linear programme of the tightest bounds failed: {result.message}")
    return float(result.x[n]), np.abs(np.asarray(result.eqlin.marginals))


def tightest_bounds(d: Any, x: Any, totals: Any, labels: list[str], low: float, high: float) -> Tightest:
    """The tightest bounds for units with design weights ``d`` (n), auxiliaries ``x`` (n x p)
    and ``totals`` (p), for the caller's bounds (``low``, ``high``)."""
    import numpy as np

    a = np.asarray(x, dtype=float) * np.asarray(d, dtype=float)[:, None]
    t = np.asarray(totals, dtype=float)
    s = a.sum(axis=0)
    prices = np.zeros(len(t))
    upper = lower = None
    if math.isfinite(low):
        share, price = _largest_share(a, t - low * s)
        upper = low if share is None else (low + 1.0 / share if share > 0 else None)
        prices = np.maximum(prices, price)
    if math.isfinite(high):
        share, price = _largest_share(a, high * s - t)
        lower = high if share is None else (high - 1.0 / share if share > 0 else None)
        prices = np.maximum(prices, price)
    top = prices.max(initial=0.0)
    binding = tuple(labels[k] for k in np.argsort(-prices, kind="stable") if top > 0 and prices[k] > PRICE_SHARE * top)
    return Tightest(upper=upper, lower=lower, binding=binding)
