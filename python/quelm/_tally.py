"""What a weighting's table holds against its targets, read on the occupied cells: the
ground that the doctor's checks (quelm._doctor_checks) and the cap search's misses
(quelm._cap) both stand on.

``Cells`` reads the columns a weighting uses once (one pyarrow ``group_by`` over the group
columns, the margin keys and the weights) into its occupied cells. ``Schemes`` holds the
call's schemes as proportions (``TargetSet``) and finds the scheme of each group as
quelm.rake finds it (a group column that the partition widens compared in its widened
form, a text key read as the column's values). ``GroupTally`` adds up one group's cells per
margin and category (respondents, base weight, final weight) and measures the gaps a run
left.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from quelm._call import RakeCall
from quelm._frames import plain_column, pyarrow
from quelm._rules import Category, Scheme, category_keys, partition_key, partition_text, partition_types


def _pyarrow() -> Any:
    return pyarrow("quelm.check reads the data with pyarrow")


@dataclass
class TargetSet:
    """One scheme as the checks read it: per margin its columns, its shares as proportions
    (the percent rule applied) and whether they were given as percentages."""

    source: Any  # the scheme key, or None for the targets / the default scheme
    margins: list[tuple[tuple[str, ...], tuple[tuple[Category, float], ...], bool]]

    @classmethod
    def of(cls, margins: Scheme, source: Any) -> TargetSet:
        return cls(source, [(m.columns, m.proportions(), m.percent) for m in margins])

    def columns(self) -> list[str]:
        out: list[str] = []
        for columns, _, _ in self.margins:
            out.extend(c for c in columns if c not in out)
        return out


# ---------------------------------------------------------------------------------------
# Schemes


class Schemes:
    """The call's schemes as TargetSets: the targets, or every scheme (``sets``) and the
    default scheme (``default``)."""

    def __init__(self, call: RakeCall) -> None:
        self.call = call
        if call.targets is not None:
            self.sets = [TargetSet.of(call.targets, None)]
        else:
            self.sets = [TargetSet.of(margins, key) for key, margins in call.schemes or ()]
        self.default = None if call.default_scheme is None else TargetSet.of(call.default_scheme, None)

    def every(self) -> list[TargetSet]:
        return self.sets + ([self.default] if self.default is not None else [])

    def finder(self, table: Any) -> Callable[[Any], TargetSet | None]:
        """The function from a group value (as Cells reads it from ``table``, which holds the
        ``by`` columns) to its scheme, None for a group without one. A later scheme key
        that means the same group replaces an earlier one."""
        if self.call.targets is not None:
            return lambda group: self.sets[0]
        pa = _pyarrow()
        key_types = partition_types(pa, table.schema.field(self.call.by[0]).type)

        def scheme_key(value: Any) -> str:
            return partition_text(partition_key(pa, value, key_types))

        by_key = {scheme_key(target_set.source): target_set for target_set in self.sets}
        return lambda group: by_key.get(scheme_key(group), self.default)


# ---------------------------------------------------------------------------------------
# Cells


class Cells:
    """The occupied cells of the weighting: one entry per distinct combination of group
    values and margin keys, with the rows (frequencies counted), their base weight and,
    after a run, their final weight."""

    def __init__(self, table: Any, call: RakeCall, columns: list[str], weight_column: str | None):
        pa = _pyarrow()
        import pyarrow.compute as pc

        self.columns = columns
        self.kinds: dict[str, str] = {}
        arrays: dict[str, Any] = {}
        for i, column in enumerate(call.by):
            arrays[f"g{i}"] = plain_column(table.column(column))
        for i, column in enumerate(columns):
            arrays[f"k{i}"], self.kinds[column] = category_keys(table.column(column))
        n = table.num_rows
        frequency = (table.column(call.frequency).cast(pa.float64()) if call.frequency
                     else pa.chunked_array([pa.nulls(n, pa.float64()).fill_null(1.0)]))
        base = table.column(call.base_weight).cast(pa.float64()) if call.base_weight else None
        keep = pc.and_(pc.is_valid(frequency), pc.greater(frequency, 0.0))
        if base is not None:
            keep = pc.and_(keep, pc.and_(pc.is_valid(base), pc.greater(base, 0.0)))
        keep = pc.fill_null(keep, False)
        self.left_out_weight = n - pc.sum(keep.cast(pa.int64())).as_py() if n else 0
        arrays["f"] = frequency
        arrays["w"] = pc.multiply(frequency, base) if base is not None else frequency
        if weight_column is not None:
            final = table.column(weight_column).cast(pa.float64())
            arrays["v"] = pc.multiply(final, frequency)
        prepared = pa.table(arrays).filter(keep)
        keys = [name for name in arrays if name[0] in "gk"]
        sums = [(name, "sum") for name in ("f", "w", "v") if name in arrays]
        grouped = prepared.group_by(keys, use_threads=False).aggregate(sums) if keys else (
            prepared.group_by([], use_threads=False).aggregate(sums) if prepared.num_rows else None)
        self.rows: list[dict[str, Any]] = [] if grouped is None else grouped.to_pylist()
        self.by = call.by
        self.has_final = weight_column is not None

    def groups(self) -> dict[Any, list[dict[str, Any]]]:
        """The cells of each group, groups in the order of their first cell."""
        out: dict[Any, list[dict[str, Any]]] = {}
        for cell in self.rows:
            values = tuple(cell[f"g{i}"] for i in range(len(self.by)))
            key = None if not self.by else values[0] if len(self.by) == 1 else values
            out.setdefault(key, []).append(cell)
        return out

    def key(self, cell: dict[str, Any], columns: Sequence[str]) -> tuple[Any, ...]:
        return tuple(cell[f"k{self.columns.index(c)}"] for c in columns)


@dataclass
class Count:
    rows: float = 0.0
    base: float = 0.0
    final: float = 0.0


# ---------------------------------------------------------------------------------------
# One group


class GroupTally:
    """One group's cells against its scheme: ``cells_in`` (the cells the raking rakes: with
    drop_nulls, those without a null key in a margin of the scheme), their respondents
    ``n``, base weight ``base_total`` and final weight ``final_total``, and per margin and
    category a Count (``counts``)."""

    def __init__(self, call: RakeCall, cells: Cells, group: Any, group_cells: list[dict[str, Any]],
                 target_set: TargetSet):
        self.call = call
        self.cells = cells
        self.group = group
        self.target_set = target_set
        columns = target_set.columns()
        drop = call.drop_nulls
        self.cells_in = [c for c in group_cells
                         if not drop or all(c[f"k{cells.columns.index(col)}"] is not None for col in columns)]
        self.n = sum(c["f_sum"] for c in self.cells_in)
        self.base_total = sum(c["w_sum"] for c in self.cells_in)
        self.final_total = sum(c["v_sum"] or 0.0 for c in self.cells_in) if cells.has_final else 0.0
        self.counts: dict[tuple[str, ...], dict[tuple[Any, ...], Count]] = {}
        for margin, _, _ in target_set.margins:
            per: dict[tuple[Any, ...], Count] = {}
            for c in self.cells_in:
                count = per.setdefault(cells.key(c, margin), Count())
                count.rows += c["f_sum"]
                count.base += c["w_sum"]
                if cells.has_final:
                    count.final += c["v_sum"] or 0.0
            self.counts[margin] = per

    def active(self, margin: tuple[str, ...], shares: Sequence[tuple[Category, float]]) -> dict[tuple[Any, ...], float]:
        """The categories the raking adjusts: a share above zero, and rows."""
        counts = self.counts[margin]
        return {k: s for k, s in shares if s > 0 and k in counts and counts[k].rows > 0}

    def gaps(self) -> list[tuple[float, tuple[str, ...], tuple[Any, ...], float, float]]:
        """(|gap|, margin, category, weighted share, target) of every active category, on the
        final weights; largest first."""
        out: list[tuple[float, tuple[str, ...], Category, float, float]] = []
        if not self.final_total:
            return out
        for margin, shares, _ in self.target_set.margins:
            counts = self.counts[margin]
            for keys, share in self.active(margin, shares).items():
                weighted = counts[keys].final / self.final_total
                out.append((abs(weighted - share), margin, keys, weighted, share))
        out.sort(key=lambda g: -g[0])
        return out

