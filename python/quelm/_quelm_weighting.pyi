"""Type information for the native entry of quelm.rake (call quelm.rake instead)."""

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
) -> tuple[_ArrowData, _ArrowData, _Groups, int]: ...
