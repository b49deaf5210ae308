"""The report of a weighting: what a Raked result keeps of its groups (``Report``, built from
the sums the native raking hands over) and its two tables, ``margins()`` and
``diagnostics()``. The compact text and the HTML view are in quelm._report_text, the
pictures in quelm._report_plot.

The native side hands over plain sums per group (respondents, base weights and final
weights per category and per group, the gap of every iteration); everything here is
arithmetic on those sums and layout. A row counts as many respondents as its frequency.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm._frames import pyarrow
from quelm._rules import category_text, margin_name

#: Groups drawn or shown in HTML before the rest is elided.
HTML_GROUPS = 20

MARGIN_COLUMNS = ("margin", "category", "rows", "target", "unweighted", "base", "weighted", "gap", "weight_sum")
DIAGNOSTIC_COLUMNS = (
    "status", "rows", "rows_raked", "left_out_null", "left_out_zero", "iterations", "converged", "max_gap",
    "design_effect", "effective_n", "efficiency", "adjustment_design_effect", "adjustment_effective_n",
    "weight_min", "weight_max", "weight_ratio", "at_min_cap", "at_max_cap", "trace",
)


def report_pyarrow() -> Any:
    return pyarrow("the report tables of quelm.rake need pyarrow")


def ratio(numerator: float, denominator: float) -> float | None:
    return numerator / denominator if denominator > 0 else None


def respondents(value: float) -> int:
    """Respondents as an integer (a sum of fractional frequencies is rounded)."""
    return int(round(value))


#: The largest count of respondents that the integer columns of the tables hold.
_INT64_MAX = 2**63 - 1


def _count_array(pa: Any, name: str, values: list[Any]) -> Any:
    """An int64 column of counts of respondents; a count beyond int64 (frequencies of 1e300)
    is a ValueError that names the column, rather than the overflow of the conversion."""
    for value in values:
        if value is not None and abs(value) > _INT64_MAX:
            raise ValueError(f"the report's column {name!r} counts respondents in 64-bit integers, and a count of "
                             f"{float(value):.6g} does not fit (frequencies that large)")
    return pa.array(values, type=pa.int64())


def _in_range(value: float) -> bool:
    """A positive sum of squares that a double holds (neither rounded to 0 nor infinite)."""
    return 0.0 < value < math.inf


@dataclass
class CategorySums:
    label: str | None
    target: float | None
    rows: float
    base: float
    weight: float


@dataclass
class MarginSums:
    name: str
    categories: list[CategorySums]


@dataclass
class GroupSums:
    """One group of a weighting as its report sees it."""

    index: int
    key: Any  # the group's value (None without by)
    raked: bool
    result: Any
    rows: float
    left_null: float
    left_zero: float
    raked_rows: float
    raked_base: float
    raked_weight: float
    weight_square: float
    adjustment_sum: float
    adjustment_square: float
    weight_min: float
    weight_max: float
    at_min_cap: float
    at_max_cap: float
    trace: list[float]
    margins: list[MarginSums] = field(default_factory=list)

    @property
    def status(self) -> str:
        if not self.raked or self.raked_rows <= 0:
            return "not raked"
        return "converged" if self.result.converged else "stalled"

    def label(self, by: Sequence[str]) -> str:
        if not by:
            return ""
        values = self.key if len(by) > 1 else (self.key,)
        return ", ".join(f"{name}={value!r}" if isinstance(value, str) else f"{name}={value}"
                         for name, value in zip(by, values))

    def design_effect(self) -> float | None:
        if self.raked_weight <= 0:
            return None
        square = self.raked_weight * self.raked_weight
        if _in_range(square) and _in_range(self.weight_square):
            return self.raked_rows * self.weight_square / square
        # Weights so small or so large (a total of 1e-200, base weights of 1e300) that their
        # squares leave the range of a double: Kish's figure does not depend on the scale,
        # and the raking's own, on the scale on which the weights average 1, stands in.
        efficiency = self.result.efficiency
        return 100.0 / efficiency if efficiency > 0 else None

    def adjustment_design_effect(self) -> float | None:
        if self.adjustment_sum <= 0:
            return None
        square = self.adjustment_sum * self.adjustment_sum
        if not (_in_range(square) and _in_range(self.adjustment_square)):
            return None  # the sums of squares left the range of a double: unknown
        return self.raked_rows * self.adjustment_square / square


@dataclass
class Report:
    """What a Raked result keeps for its report."""

    by: list[str]
    groups: list[GroupSums]
    has_base: bool
    min_cap: float | None
    max_cap: float | None
    convergence_threshold: float
    weight_column: str
    frequency: str | None
    table: Any  # the native table (the input columns and the weight column)
    first_rows: list[int]

    @property
    def raked_groups(self) -> list[GroupSums]:
        return [g for g in self.groups if g.status != "not raked"]


def build(by: list[str], groups: list[tuple[Any, ...]], keys: list[Any], schemes: list[Any],
          *, has_base: bool, min_cap: float | None, max_cap: float | None, convergence_threshold: float,
          weight_column: str, frequency: str | None, table: Any) -> Report:
    """The report from the native group tuples (key text, first row, raked, RakeResult,
    sums, scheme number), the groups' values and the schemes (quelm._rules.Scheme, in the
    order the scheme numbers count them)."""
    out = []
    for index, (group, key) in enumerate(zip(groups, keys)):
        _, _, raked, result, sums, scheme_number = group
        (rows, left_null, left_zero, (raked_rows, raked_base, raked_weight), weight_square, adjustment_sum,
         adjustment_square, weight_min, weight_max, at_min_cap, at_max_cap, trace, margin_sums) = sums
        margins = []
        if scheme_number >= 0:
            for (columns, shares), (packed, others) in zip(schemes[scheme_number], margin_sums):
                # Four doubles per target category: target, rows, base, weight.
                values = iter(memoryview(packed).cast("d"))
                target_sums = zip(values, values, values, values)
                categories = [
                    CategorySums(category_text(keys_), target, c_rows, c_base, c_weight)
                    for (keys_, _), (target, c_rows, c_base, c_weight) in zip(shares, target_sums)
                ]
                categories += [CategorySums(label, None, c_rows, c_base, c_weight)
                               for label, c_rows, c_base, c_weight in others]
                margins.append(MarginSums(margin_name(columns), categories))
        out.append(GroupSums(index, key, raked, result, rows, left_null, left_zero, raked_rows, raked_base,
                             raked_weight, weight_square, adjustment_sum, adjustment_square, weight_min, weight_max,
                             at_min_cap, at_max_cap, list(trace), margins))
    return Report(by, out, has_base, min_cap, max_cap, convergence_threshold, weight_column, frequency, table,
                  [g[1] for g in groups])


# ---------------------------------------------------------------------------------------
# The tables.

def _by_arrays(report: Report, indices: list[int]) -> list[tuple[str, Any]]:
    """The by columns at the first rows of the given groups, each under its own name and
    type."""
    if not report.by:
        return []
    pa = report_pyarrow()
    clash = [name for name in report.by if name in (*MARGIN_COLUMNS, *DIAGNOSTIC_COLUMNS)]
    if clash:
        raise ValueError(f"the by column {clash[0]!r} has the name of a column of the report tables; "
                         f"rename it before raking to get margins() and diagnostics()")
    table = pa.table(report.table)
    rows = [report.first_rows[i] for i in indices]
    out = []
    for name in report.by:
        column = table.column(name)
        try:
            values = column.take(pa.array(rows, type=pa.int64()))
        except pa.ArrowNotImplementedError:  # types without a take kernel (string_view, ...)
            values = pa.chunked_array([chunk for r in rows for chunk in column.slice(r, 1).chunks], type=column.type)
        out.append((name, values))
    return out


def margins_table(report: Report) -> Any:
    pa = report_pyarrow()
    indices: list[int] = []
    columns: dict[str, list[Any]] = {name: [] for name in MARGIN_COLUMNS}
    for g in report.groups:
        for margin in g.margins:
            for c in margin.categories:
                weighted = ratio(c.weight, g.raked_weight)
                indices.append(g.index)
                columns["margin"].append(margin.name)
                columns["category"].append(c.label)
                columns["rows"].append(respondents(c.rows))
                columns["target"].append(c.target)
                columns["unweighted"].append(ratio(c.rows, g.raked_rows))
                columns["base"].append(ratio(c.base, g.raked_base))
                columns["weighted"].append(weighted)
                columns["gap"].append(None if c.target is None or weighted is None else weighted - c.target)
                columns["weight_sum"].append(c.weight)
    types = {"margin": pa.string(), "category": pa.string(), "rows": pa.int64()}
    arrays = _by_arrays(report, indices)
    for name in MARGIN_COLUMNS:
        if name == "base" and not report.has_base:
            continue
        if types.get(name) == pa.int64():
            arrays.append((name, _count_array(pa, name, columns[name])))
        else:
            arrays.append((name, pa.array(columns[name], type=types.get(name, pa.float64()))))
    return pa.table(dict(arrays))


def diagnostic_row(report: Report, g: GroupSums) -> dict[str, Any]:
    raked = g.status != "not raked"
    deff = g.design_effect()
    adjustment = g.adjustment_design_effect() if report.has_base else None
    return {
        "status": g.status,
        "rows": respondents(g.rows),
        "rows_raked": respondents(g.raked_rows),
        "left_out_null": respondents(g.left_null),
        "left_out_zero": respondents(g.left_zero),
        "iterations": g.result.iterations if raked else 0,
        "converged": g.result.converged if raked else None,
        "max_gap": g.result.max_target_gap if raked else None,
        "design_effect": deff,
        "effective_n": None if deff is None else g.raked_rows / deff,
        "efficiency": None if deff is None else 1.0 / deff,
        "adjustment_design_effect": adjustment,
        "adjustment_effective_n": None if adjustment is None else g.raked_rows / adjustment,
        "weight_min": g.weight_min if g.raked_rows > 0 else None,
        "weight_max": g.weight_max if g.raked_rows > 0 else None,
        "weight_ratio": ratio(g.weight_max, g.weight_min) if g.raked_rows > 0 else None,
        "at_min_cap": respondents(g.at_min_cap),
        "at_max_cap": respondents(g.at_max_cap),
        "trace": g.trace,
    }


def diagnostics_table(report: Report) -> Any:
    pa = report_pyarrow()
    rows = [diagnostic_row(report, g) for g in report.groups]
    types = {
        "status": pa.string(), "converged": pa.bool_(), "trace": pa.list_(pa.float64()),
        **{name: pa.int64() for name in ("rows", "rows_raked", "left_out_null", "left_out_zero", "iterations",
                                         "at_min_cap", "at_max_cap")},
    }
    arrays = _by_arrays(report, [g.index for g in report.groups])
    for name in DIAGNOSTIC_COLUMNS:
        values = [row[name] for row in rows]
        if types.get(name) == pa.int64():
            arrays.append((name, _count_array(pa, name, values)))
        else:
            arrays.append((name, pa.array(values, type=types.get(name, pa.float64()))))
    return pa.table(dict(arrays))


