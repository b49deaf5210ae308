"""Choosing an upper cap: the mildest ``max_cap`` whose weights reach a wanted efficiency.

``quelm.rake(..., efficiency=0.7)`` (or ``design_effect=1/0.7``) calls ``rake_to_efficiency``.
The search runs on ``max_cap`` only (``min_cap`` stays as given) and is deterministic:

1. Rake without an upper cap. If every raked group reaches the efficiency, no cap is needed:
   that run is the answer and ``cap_choice.max_cap`` is None.
2. Otherwise the cap lies between 1 (weights average 1, so every weight is then held at
   about the average and the efficiency is about 1) and the largest uncapped weight (a cap
   that high holds nothing). Rake at max_cap=1 to make sure the efficiency can be reached.
3. Bisect on the logarithm of the cap: rake at the geometric mean of the two ends; a cap that
   reaches the efficiency becomes the lower end, one that does not the upper end. Stop when
   the ends are within a factor of 1 + CAP_TOLERANCE, or after MAX_STEPS rakings.
4. The answer is the lower end, the largest cap tried that reaches the efficiency.

The efficiency of a group is Kish's, of its final weights (``RakeResult.efficiency`` / 100);
with ``by`` every raked group must reach it. A looser cap moves the weights further, so the
efficiency falls as the cap rises; where it does not, the answer is still a cap that was
tried and reached the efficiency. The result's ``cap_choice`` tells the cap, the efficiency
reached, the rakings it took and how far each margin misses its target at that cap.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

#: The search stops when the cap is known to within this relative width.
CAP_TOLERANCE = 1e-3
#: At most this many rakings in the bisection.
MAX_STEPS = 40


@dataclass(frozen=True)
class CapChoice:
    """The cap that ``quelm.rake(..., efficiency=...)`` chose.

    ``max_cap``: the chosen upper cap (None when the weights reach the efficiency without
    one). ``wanted``: the efficiency asked for (0..1). ``efficiency``: the smallest
    efficiency of a raked group at that cap (0..1). ``steps``: the rakings the search made.
    ``misses``: margin name (a crossed margin's names joined by " x ") -> the largest
    |weighted share - target share| over its categories (and groups) at that cap.
    """

    max_cap: float | None
    wanted: float
    efficiency: float
    steps: int
    misses: dict[str, float] = field(default_factory=dict)


def _efficiency(raked: Any) -> float:
    results = [raked.results] if not isinstance(raked.results, dict) else list(raked.results.values())
    raked_results = [r for r in results if r.n_valid > 0]
    return min((r.efficiency / 100.0 for r in raked_results), default=1.0)


def _largest_weight(raked: Any) -> float:
    results = [raked.results] if not isinstance(raked.results, dict) else list(raked.results.values())
    return max((r.weight_max for r in results if r.n_valid > 0), default=1.0)


def _wanted(efficiency: float | None, design_effect: float | None) -> float:
    if efficiency is not None and design_effect is not None:
        raise TypeError("give efficiency or design_effect, not both")
    if efficiency is not None:
        value = float(efficiency)
        if not 0.0 < value < 1.0:
            raise ValueError(f"efficiency must lie between 0 and 1 (a Kish efficiency, 0.7 for 70%), not {value!r}")
        return value
    value = float(design_effect)  # type: ignore[arg-type]
    if not value > 1.0 or math.isinf(value):
        raise ValueError(f"design_effect must be greater than 1, not {value!r}")
    return 1.0 / value


def misses(raked: Any) -> dict[str, float]:
    """Margin name -> largest |weighted share - target share| over its categories and groups."""
    from quelm._doctor import Finding, _Cells, _GroupCheck, _TargetSet, _as_table

    call = raked._call
    sets = ([_TargetSet.of(call.targets, "targets", None)] if call.targets is not None
            else [_TargetSet.of(v, "schemes", k) for k, v in call.schemes.items()])
    default = None if call.default_scheme is None else _TargetSet.of(call.default_scheme, "default_scheme", None)
    columns: list[str] = []
    for target_set in sets + ([default] if default is not None else []):
        columns.extend(c for c in target_set.columns() if c not in columns)
    table = _as_table(raked.table)
    cells = _Cells(table, call, columns, call.options["weight_column"])
    from quelm._doctor import _key_text

    by_scheme = {_key_text(s.source): s for s in sets}
    out: dict[str, float] = {}
    ignored: list[Finding] = []
    for group, group_cells in cells.groups().items():
        target_set = sets[0] if call.targets is not None else by_scheme.get(_key_text(group), default)
        if target_set is None:
            continue
        check = _GroupCheck(call, cells, group, group_cells, target_set, ignored)
        for margin, _, _ in target_set.margins:
            out.setdefault(" x ".join(margin), 0.0)
        for gap, margin, _, _, _ in check.gaps():
            name = " x ".join(margin)
            out[name] = max(out[name], gap)
    return out


def rake_to_efficiency(rake: Callable[..., Any], data: Any, targets: Any, *, efficiency: float | None,
                       design_effect: float | None, max_cap: float | None, **options: Any) -> Any:
    """Rakes with the mildest upper cap that reaches the efficiency (see the module text)."""
    wanted = _wanted(efficiency, design_effect)
    if max_cap is not None:
        raise TypeError("max_cap cannot be combined with efficiency or design_effect (the search chooses it)")

    def run(cap: float | None) -> Any:
        return rake(data, targets, max_cap=cap, **options)

    steps = 1
    chosen_cap: float | None = None
    chosen = run(None)
    if _efficiency(chosen) < wanted:
        high = _largest_weight(chosen)
        low = 1.0
        chosen = run(low)
        steps += 1
        if _efficiency(chosen) < wanted:
            raise ValueError(f"no upper cap reaches the efficiency {wanted:.4g}: even max_cap=1 gives "
                             f"{_efficiency(chosen):.4g}")
        chosen_cap = low
        while high / low > 1.0 + CAP_TOLERANCE and steps < MAX_STEPS + 2:
            middle = math.sqrt(low * high)
            attempt = run(middle)
            steps += 1
            if _efficiency(attempt) >= wanted:
                low, chosen, chosen_cap = middle, attempt, middle
            else:
                high = middle
    chosen.cap_choice = CapChoice(chosen_cap, wanted, _efficiency(chosen), steps, misses(chosen))
    return chosen
