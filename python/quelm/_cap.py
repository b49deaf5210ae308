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
reached, the rakings it took and how far each margin misses its target at that cap (read
from the weighted table of that raking, on its occupied cells: quelm._tally).
"""

from __future__ import annotations

import math

from quelm._call import RakeCall
from quelm._frames import as_table
from quelm._raked import CapChoice, Raked
from quelm._rules import margin_name
from quelm._run import rake_once
from quelm._tally import Cells, GroupTally, Schemes, Tally

#: The search stops when the cap is known to within this relative width.
CAP_TOLERANCE = 1e-3
#: At most this many rakings in the bisection.
MAX_STEPS = 40


def _efficiency(raked: Raked) -> float:
    results = [raked.results] if not isinstance(raked.results, dict) else list(raked.results.values())
    raked_results = [r for r in results if r.n_valid > 0]
    return min((r.efficiency / 100.0 for r in raked_results), default=1.0)


def _largest_weight(raked: Raked) -> float:
    results = [raked.results] if not isinstance(raked.results, dict) else list(raked.results.values())
    return max((r.weight_max for r in results if r.n_valid > 0), default=1.0)


def misses(raked: Raked) -> dict[str, float]:
    """Margin name -> largest |weighted share - target share| over its categories and groups
    (of the categories the raking adjusts), read from the weighted table."""
    call = raked._call
    assert call is not None
    table = as_table(raked.table)
    cells = Cells(table, call, call.margin_columns(), call.weight_column)
    every = Tally(call, cells, Schemes(call).finder(table))
    out: dict[str, float] = {}
    for index, (_, target_set) in enumerate(every.groups):
        if target_set is None:
            continue
        tally = GroupTally(every, index)
        for margin, _, _ in target_set.margins:
            out.setdefault(margin_name(margin), 0.0)
        for gap, margin, _, _, _ in tally.gaps():
            name = margin_name(margin)
            out[name] = max(out[name], gap)
    return out


def rake_to_efficiency(call: RakeCall, *, whole_call: bool = True) -> Raked:
    """Rakes with the mildest upper cap that reaches ``call.wanted_efficiency`` (see the
    module text). ``whole_call``: as for quelm._run.rake_once."""
    wanted = call.wanted_efficiency
    assert wanted is not None and call.max_cap is None  # RakeCall.of says so

    def run(cap: float | None) -> Raked:
        return rake_once(call.with_(max_cap=cap, wanted_efficiency=None), whole_call=whole_call)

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
