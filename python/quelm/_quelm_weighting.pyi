"""Type information for the native entries of quelm.rake and quelm.calibrate (call those instead)."""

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

#: [(columns, [(one key per column, None for the null category; total), ...], is_share), ...]
_CalibrationMargins: TypeAlias = Sequence[
    tuple[Sequence[str], Sequence[tuple[Sequence[int | str | None], float]], bool]
]
#: (kind: "population", "category" or "total"; margin (None for the population); category
#: text (None but for a category, and for a null key); target; Σ d f x before; Σ w f x
#: after) of a constraint: every category, the reference and categories dropped for a zero
#: total included.
_Constraint: TypeAlias = tuple[str, str | None, str | None, float, float, float]
#: Per group: key text, first row, converged, iterations, largest |T - fitted| / (1 + |T|),
#: the constraints, g_min, g_max, respondents calibrated (Σ f), units, rows with a negative
#: weight, rows with weight 0, Kish efficiency in percent.
_CalibratedGroup: TypeAlias = tuple[str, int, bool, int, float, list[_Constraint], float, float, float, int, int, int,
                                    float]

__all__ = ["calibrate_table", "rake_cells"]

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

# (the table with the weight column, the weight column, the g column (None without g_column),
# the groups, and with units=True one table of every group's units: "group" (the group's
# index, float64), "d", and x of each constraint the solve used, named by its label (else
# None)).
def calibrate_table(
    data: Any,
    by: Sequence[str],
    margins: _CalibrationMargins,
    continuous: Sequence[tuple[str, float]],
    population: float | None,
    base_weight: str | None,
    frequency: str | None,
    cluster: str | None,
    method: str,
    bounds: tuple[float, float] | None,
    max_iterations: int,
    tolerance: float,
    drop_nulls: bool,
    weight_column: str,
    g_column: str | None,
    units: bool,
) -> tuple[_ArrowData, _ArrowData, _ArrowData | None, list[_CalibratedGroup], _ArrowData | None]: ...
