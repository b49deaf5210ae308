"""Type information for the native entry of quelm.rake (call quelm.rake instead)."""

from collections.abc import Sequence
from typing import Any, TypeAlias

from quelm._quelm_engine import RakeResult, _ArrowData

#: [(columns, [(one key per column, share), ...]), ...]
_Margins: TypeAlias = Sequence[tuple[Sequence[str], Sequence[tuple[Sequence[int | str], float]]]]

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
) -> tuple[_ArrowData, _ArrowData, list[tuple[str, int, bool, RakeResult]], int]: ...
