"""Type information for the native entries of quelm.rake and quelm.calibrate (call those instead)."""

from collections.abc import Sequence
from typing import Any, TypeAlias

from quelm._quelm_engine import RakeResult, _ArrowData

#: [(columns, [(one key per column, share), ...]), ...]
_Margins: TypeAlias = Sequence[tuple[Sequence[str], Sequence[tuple[Sequence[int | str], float]]]]

#: The groups, packed (quelm._report.NativeGroups reads them): the key texts, the
#: RakeResults, then bytes of native numbers: first rows (int64), raked (uint8), scheme
#: numbers (int64), 13 figures per group (double), where each group's gaps end (int64), the
#: gaps of every iteration (double), where each margin of every group ends (int64), where
#: each group's margins end (int64), four doubles per target category (target proportion,
#: rows, base, weight); and [(group, margin, key text or None, rows, base, weight)] of the
#: categories without a target.
_Groups: TypeAlias = tuple[
    list[str], list[RakeResult], bytes, bytes, bytes, bytes, bytes, bytes, bytes, bytes, bytes,
    list[tuple[int, int, str | None, float, float, float]],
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
    bounds: tuple[float, float] | None = None,
) -> tuple[_ArrowData, _ArrowData, _Groups, int]: ...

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
