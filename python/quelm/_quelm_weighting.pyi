"""Type information for the native entry of quelm.rake (call quelm.rake instead)."""

from collections.abc import Sequence
from typing import Any, TypeAlias

from quelm._quelm_engine import RakeResult, _ArrowData

#: [(columns, [(one key per column, share), ...]), ...]
_Margins: TypeAlias = Sequence[tuple[Sequence[str], Sequence[tuple[Sequence[int | str], float]]]]

#: (respondents, sum of base weights, sum of final weights) of a category or a group.
_Sums: TypeAlias = tuple[float, float, float]
#: What the report of a group is made of: respondents, left out for a null, left out for a
#: zero, the raked (rows, base, weight), sum of squared weights, sum and sum of squares of
#: weight / base weight, smallest and largest weight, respondents at the lower and upper
#: cap, the gap of every iteration, and per margin (bytes of native doubles, four per target
#: category: target proportion, rows, base, weight; [(key text or None, rows, base, weight)
#: per category without a target]).
_GroupSums: TypeAlias = tuple[
    float, float, float, _Sums, float, float, float, float, float, float, float, list[float],
    list[tuple[bytes, list[tuple[str | None, float, float, float]]]],
]

__all__ = ["rake_cells"]

def rake_cells(
    data: Any,
    by: Sequence[str],
    targets: _Margins | None,
    schemes: Sequence[tuple[Any, _Margins]] | None,
    default_scheme: _Margins | None,
    group_totals: Sequence[tuple[Any, float]] | None,
    base_weight: str | None,
    frequency: str | None,
    min_cap: float | None,
    max_cap: float | None,
    max_iterations: int,
    convergence_threshold: float,
    cap_correction: bool,
    drop_nulls: bool,
    total: float | None,
    weight_column: str,
) -> tuple[_ArrowData, _ArrowData, list[tuple[str, int, bool, RakeResult, _GroupSums, int]], int]: ...
