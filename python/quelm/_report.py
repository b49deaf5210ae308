"""The report of a weighting: what a Raked result keeps of its groups (``Report``, built from
the sums the native raking hands over) and its two tables, ``margins()`` and
``diagnostics()``. The compact text and the HTML view are in quelm._report_text, the
pictures in quelm._report_plot.

The native side hands over plain sums per group (respondents, base weights and final
weights per category and per group, the gap of every iteration); everything here is
arithmetic on those sums and layout. A row counts as many respondents as its frequency.
"""

from __future__ import annotations

import heapq
import math
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm._frames import pyarrow
from quelm._rules import category_text, margin_name, population_text

#: Groups drawn or shown in HTML before the rest is elided.
HTML_GROUPS = 20
#: Categories of one margin shown in HTML and drawn before the rest is summarised: a larger
#: margin shows its categories with the largest gaps (margins() holds every one).
HTML_CATEGORIES = 50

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


def base_share(part: float, whole: float) -> float | None:
    """part / whole of two sums of base weights (or of respondents); None when the whole is
    more than the largest double (with total=, base weights may sum beyond the doubles):
    the share is then not known, rather than shown as 0 or NaN. A quotient of two finite
    doubles is correctly rounded whatever their magnitudes."""
    return ratio(part, whole) if math.isfinite(whole) else None


#: Respondents from 2^63 on are beyond int64: the tables keep them as doubles.
_INT64_END = 2.0 ** 63


def respondents(value: float) -> int | float:
    """Respondents as an integer (a sum of fractional frequencies is rounded); from 2^63 on
    (frequencies of 1e306 and the like) the double itself, which is then a whole number,
    and inf for more than the largest double."""
    return int(round(value)) if abs(value) < _INT64_END else value


def respondents_text(value: float, grouping: bool = True) -> str:
    """Respondents as the texts show them: an integer (with thousands separators unless
    `grouping` is false), a double from 2^63 on, and "more than 1.8e308" beyond the
    doubles."""
    count = respondents(value)
    if isinstance(count, int):
        return f"{count:,}" if grouping else str(count)
    return f"{count:.4g}" if math.isfinite(count) else "more than 1.8e308"


def positive(*values: float) -> bool:
    """Whether every value is a finite positive double (subnormals included)."""
    return all(0.0 < v < math.inf for v in values)


def normal(*values: float) -> bool:
    """Whether every value is a finite double that is positive and normal (its products
    and quotients then lose no bits to the ends of the doubles before they are checked)."""
    return all(math.isfinite(v) and v >= sys.float_info.min for v in values)


@dataclass(slots=True)
class CategorySums:
    label: str | None
    target: float | None
    rows: float
    base: float
    weight: float
    #: The target as a count, for a margin whose targets are counts (None otherwise).
    count: float | None = None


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
        """Kish design effect of the final weights: from the group's sums while they and
        their squares are plain doubles, else from the efficiency the raking computed on
        the group's own power-of-two scale (the sum of squared weights leaves the doubles
        for weights beyond about 1e154 or below about 1e-154)."""
        if self.raked_weight <= 0:
            return None
        deff = kish(self.raked_rows, self.raked_weight, self.weight_square)
        if deff is None:
            efficiency = getattr(self.result, "efficiency", 0.0)
            deff = 100.0 / efficiency if efficiency > 0.0 and math.isfinite(efficiency) else None
        return deff

    def adjustment_design_effect(self) -> float | None:
        """Kish design effect of final weight / base weight (None when its sums leave the
        doubles: with more respondents than the largest double)."""
        if self.adjustment_sum <= 0:
            return None
        return kish(self.raked_rows, self.adjustment_sum, self.adjustment_square)

    def effective_n(self, deff: float | None) -> float | None:
        """Respondents / design effect; None without a design effect or when the
        respondents are more than the largest double."""
        if deff is None or not math.isfinite(self.raked_rows):
            return None
        return self.raked_rows / deff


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

    def weight_range(self) -> tuple[float, float] | None:
        """The smallest and largest final weight of the raked rows over every group, as the
        weight column holds them; None when no row was raked."""
        groups = [g for g in self.groups if g.raked_rows > 0]
        if not groups:
            return None
        return min(g.weight_min for g in groups), max(g.weight_max for g in groups)


def category_gap(total_weight: float, c: CategorySums) -> float | None:
    """weighted share - target share of a category whose group (or pool of groups) has
    `total_weight` (None without a target)."""
    weighted = ratio(c.weight, total_weight)
    return None if c.target is None or weighted is None else weighted - c.target


@dataclass
class Shown:
    """The categories of a margin that a page or a picture shows, and what it leaves out.

    ``categories``: every category when the margin has at most the limit, else the ones
    with the largest |gap|, largest first. ``left_out``: how many are not shown;
    ``left_target`` and ``left_weighted``: the target share and weighted share that they
    add up to; ``left_largest_gap``: the largest |gap| among them (None when none has a
    target); ``left_without_target``: how many of them have no target."""

    categories: list[CategorySums]
    left_out: int = 0
    left_target: float = 0.0
    left_weighted: float = 0.0
    left_largest_gap: float | None = None
    left_without_target: int = 0

    @property
    def ranked(self) -> bool:
        return self.left_out > 0


def largest_gaps(total_weight: float, margin: MarginSums, limit: int = HTML_CATEGORIES) -> Shown:
    """The categories of `margin` (of a group, or pool of groups, of `total_weight`) to show: all of them up to `limit`, else
    the `limit` with the largest |gap| (categories without a target after every one with
    a target, the larger weighted share first) and a summary of the rest."""
    categories = margin.categories
    if len(categories) <= limit:
        return Shown(list(categories))
    # One pass of plain arithmetic: a rank per category (a target's |gap| above every
    # weighted share of a category without one, both at most 1 + 1).
    scale = 1.0 / total_weight if total_weight > 0 else 0.0
    ranks = [(c.weight * scale + 0.0 if c.target is None else 2.0 + abs(c.weight * scale - c.target))
             for c in categories]
    chosen = heapq.nlargest(limit, range(len(categories)), key=ranks.__getitem__)
    shown = Shown([categories[i] for i in chosen], left_out=len(categories) - len(chosen))
    taken = set(chosen)
    left = [c for i, c in enumerate(categories) if i not in taken]
    shown.left_target = sum(c.target for c in left if c.target is not None)
    shown.left_weighted = sum(c.weight for c in left) * scale
    gaps = [ranks[i] - 2.0 for i in range(len(categories)) if i not in taken and categories[i].target is not None]
    shown.left_without_target = len(left) - len(gaps)
    shown.left_largest_gap = max(gaps) if gaps else None
    return shown


def kish(n: float, total: float, square: float) -> float | None:
    """Kish design effect n * sum(f w^2) / sum(f w)^2 of weights w with frequencies f
    (n = sum f); None for no weight, and when a sum is beyond the doubles (inf, or a sum of
    squares that came to 0.0). Sums whose products leave the doubles are divided on their
    mantissas and the powers of two put back at the end."""
    if not total > 0:
        return None
    if normal(n, total, square, total * total, n * square):
        return n * square / (total * total)
    if not positive(n, total, square):
        return None
    (mn, en), (mt, et), (ms, es) = math.frexp(n), math.frexp(total), math.frexp(square)
    deff = math.ldexp(mn * ms / (mt * mt), en + es - 2 * et)
    return deff if normal(deff) else None


def pooled_design_effect(groups: Sequence[GroupSums]) -> float | None:
    """Kish design effect of the final weights of the given raked groups together: from
    their pooled sums while these are plain doubles, else from each group's design effect
    d, respondents n and weight sum S (its sum of squared weights is d S^2 / n), on the
    scale of the largest S and the largest n. None when it is not known (respondents beyond
    the doubles)."""
    deff = kish(sum(g.raked_rows for g in groups), sum(g.raked_weight for g in groups),
                sum(g.weight_square for g in groups))
    if deff is not None:
        return deff
    if len(groups) == 1:
        return groups[0].design_effect()
    parts = [(g.raked_rows, g.raked_weight, g.design_effect()) for g in groups]
    if not parts or not all(d is not None and positive(n, total) for n, total, d in parts):
        return None
    e = max(math.frexp(total)[1] for _, total, _ in parts)
    k = max(math.frexp(n)[1] for n, _, _ in parts)
    n = sum(math.ldexp(n, -k) for n, _, _ in parts)
    total = sum(math.ldexp(t, -e) for _, t, _ in parts)
    square = sum(d * math.ldexp(t, -e) ** 2 / math.ldexp(n_g, -k) for n_g, t, d in parts)  # type: ignore[operator]
    return kish(n, total, square)


def group_of_rows(report: Report, table: Any) -> Any:
    """The group index of every row (a numpy array; -1 for none), read from the by
    columns: the values at each group's first row name the group."""
    import numpy as np
    import pyarrow.compute as pc

    pa = report_pyarrow()
    n = table.num_rows
    if not report.by:
        return np.zeros(n, dtype=np.int64)
    combined = np.zeros(n, dtype=np.int64)
    first = pa.array(report.first_rows, type=pa.int64())
    radix = 1
    first_combined = np.zeros(len(report.first_rows), dtype=np.int64)
    for name in report.by:
        column = table.column(name)
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        values = column.take(first)
        distinct = pc.unique(values)
        codes = pc.index_in(column, value_set=distinct, skip_nulls=False).fill_null(len(distinct))
        first_codes = pc.index_in(values, value_set=distinct, skip_nulls=False).fill_null(len(distinct))
        combined += np.asarray(codes, dtype=np.int64) * radix
        first_combined += np.asarray(first_codes, dtype=np.int64) * radix
        radix *= len(distinct) + 1
    order = np.argsort(first_combined, kind="stable")
    position = np.searchsorted(first_combined[order], combined)
    position = np.minimum(position, len(order) - 1)
    found = first_combined[order][position] == combined
    return np.where(found, order[position], -1)


def base_sums(report: Report, base_weight: str | None, frequency: str | None) -> dict[int, tuple[float, float, float]]:
    """Group index -> (respondents, sum of f x base, sum of f x base^2) over the group's
    raked rows, read from the table: a raked row is one of a raked group whose weight is
    positive (a row left out has a null or zero weight). A group whose rows do not add up
    to the report's own sums is left out of the answer (its design effect is then not
    shown rather than wrong). Without base weights every base weight is 1. When a plain
    sum leaves the doubles (base weights or frequencies beyond about 1e154 or below about
    1e-154), all three sums of every group are on one power-of-two scale: only their
    ratios (the design effects, pooled or not) are meaningful then."""
    if base_weight is None:
        return {g.index: (g.raked_rows, g.raked_rows, g.raked_rows) for g in report.raked_groups}
    import numpy as np

    pa = report_pyarrow()
    table = pa.table(report.table)
    if base_weight not in table.column_names or report.weight_column not in table.column_names:
        return {}

    def numbers(name: str) -> Any:
        return np.asarray(table.column(name).cast(pa.float64()).fill_null(0.0), dtype=np.float64)

    weights, base = numbers(report.weight_column), numbers(base_weight)
    counts = numbers(frequency) if frequency is not None and frequency in table.column_names else np.ones(len(base))
    group = group_of_rows(report, table)
    raked = (weights > 0) & (counts > 0) & (base > 0) & (group >= 0)
    size = len(report.groups)
    where, f, b = group[raked], counts[raked], base[raked]
    n = np.bincount(where, weights=f, minlength=size)
    with np.errstate(over="ignore", under="ignore", invalid="ignore"):
        s = np.bincount(where, weights=f * b, minlength=size)
        q = np.bincount(where, weights=f * b * b, minlength=size)
        # Sums beyond the plain doubles: every sum again on one scale of powers of two for
        # the whole table (the largest frequency and base weight brought into [0.5, 1)),
        # which the design effects, pooled or not, do not depend on.
        j = k = 0
        groups = [g.index for g in report.raked_groups]
        if len(b) and not all(normal(n[i], s[i], q[i]) for i in groups if n[i] > 0):
            j, k = math.frexp(float(f.max()))[1], math.frexp(float(b.max()))[1]
            f, b = np.ldexp(f, -j), np.ldexp(b, -k)
            n = np.bincount(where, weights=f, minlength=size)
            s = np.bincount(where, weights=f * b, minlength=size)
            q = np.bincount(where, weights=f * b * b, minlength=size)
        rows, sums = np.ldexp(n, j), np.ldexp(s, j + k)
    out = {}
    for g in report.raked_groups:
        i = g.index
        # A group whose sums do not match the report's own (a sum past the largest double
        # matches inf) is left out.
        if not (positive(n[i], s[i], q[i]) and _matches(float(rows[i]), g.raked_rows, 1.0)
                and _matches(float(sums[i]), g.raked_base)):
            continue
        out[i] = (float(n[i]), float(s[i]), float(q[i]))
    return out


def _matches(mine: float, native: float, least: float = 0.0) -> bool:
    """Whether a sum read from the rows is the report's (to 1e-9 of it, or of `least`)."""
    if math.isinf(mine) or math.isinf(native):
        return mine == native
    return abs(mine - native) <= 1e-9 * max(least, native)


#: Doubles per group in the packed figures of the native raking (see NativeGroups).
_FIGURES = 13


class NativeGroups:
    """The groups of one native raking (``rake_cells`` of quelm._quelm_weighting), as it
    hands them over: a few objects for the whole call (a list of key texts, a list of
    RakeResults, buffers of numbers) rather than some per group, read on demand. The
    figures of group g are doubles g x 13 to g x 13 + 12: respondents, left out for a null,
    left out for a zero, the raked (respondents, base, weight), sum of squared weights, sum
    and sum of squares of weight / base weight, smallest and largest weight, respondents at
    the lower and upper cap."""

    __slots__ = ("keys", "results", "first_rows", "raked", "schemes", "figures", "_trace_ends", "_traces",
                 "_margin_ends", "_group_margins", "_margin_values", "_others")

    def __init__(self, packed: tuple[Any, ...]) -> None:
        (self.keys, self.results, first_rows, raked, schemes, figures, trace_ends, traces, margin_ends,
         group_margins, margin_values, self._others) = packed
        self.first_rows: list[int] = memoryview(first_rows).cast("q").tolist()
        self.raked = memoryview(raked).cast("B")
        self.schemes = memoryview(schemes).cast("q")
        self.figures = memoryview(figures).cast("d")
        self._trace_ends = memoryview(trace_ends).cast("q")
        self._traces = memoryview(traces).cast("d")
        self._margin_ends = memoryview(margin_ends).cast("q")
        self._group_margins = memoryview(group_margins).cast("q")
        self._margin_values = memoryview(margin_values).cast("d")

    def __len__(self) -> int:
        return len(self.keys)

    def figure(self, k: int) -> list[float]:
        """Figure k (0..12) of every group."""
        return self.figures[k::_FIGURES].tolist()

    def trace(self, g: int) -> list[float]:
        return self._traces[self._trace_ends[g - 1] if g else 0:self._trace_ends[g]].tolist()

    def margins(self, g: int) -> list[tuple[memoryview, list[tuple[str | None, float, float, float]]]]:
        """Per margin of group g: its doubles (four per target category: target proportion,
        rows, base, weight) and its categories without a target."""
        ends = self._margin_ends
        first = self._group_margins[g - 1] if g else 0
        out = []
        for j in range(first, self._group_margins[g]):
            out.append((self._margin_values[ends[j - 1] if j else 0:ends[j]], []))
        return out

    def others(self) -> dict[int, list[tuple[int, str | None, float, float, float]]]:
        """Group -> [(margin, key text or None, rows, base, weight), ...] of its categories
        without a target."""
        out: dict[int, list[tuple[int, str | None, float, float, float]]] = {}
        for g, j, label, rows, base, weight in self._others:
            out.setdefault(g, []).append((j, label, rows, base, weight))
        return out


def build(by: list[str], groups: NativeGroups, keys: list[Any], schemes: list[Any],
          *, has_base: bool, min_cap: float | None, max_cap: float | None, convergence_threshold: float,
          weight_column: str, frequency: str | None, table: Any) -> Report:
    """The report from the native groups, the groups' values and the schemes
    (quelm._rules.Scheme, in the order the scheme numbers count them)."""
    out = []
    figures = groups.figures
    others = groups.others()
    for index, key in enumerate(keys):
        raked = groups.raked[index] != 0
        result = groups.results[index]
        scheme_number = groups.schemes[index]
        at = index * _FIGURES
        (rows, left_null, left_zero, raked_rows, raked_base, raked_weight, weight_square, adjustment_sum,
         adjustment_square, weight_min, weight_max, at_min_cap, at_max_cap) = figures[at:at + _FIGURES].tolist()
        margins = []
        if scheme_number >= 0:
            margin_sums = groups.margins(index)
            for j, label, c_rows, c_base, c_weight in others.get(index, ()):
                margin_sums[j][1].append((label, c_rows, c_base, c_weight))
            for margin, (packed, without_target) in zip(schemes[scheme_number], margin_sums):
                columns, shares = margin
                counted = getattr(margin, "counts", False)
                # Four doubles per target category: target, rows, base, weight.
                values = iter(packed.tolist())
                target_sums = zip(values, values, values, values)
                categories = [
                    CategorySums(category_text(keys_), target, c_rows, c_base, c_weight, share if counted else None)
                    for (keys_, share), (target, c_rows, c_base, c_weight) in zip(shares, target_sums)
                ]
                categories += [CategorySums(label, None, c_rows, c_base, c_weight)
                               for label, c_rows, c_base, c_weight in without_target]
                margins.append(MarginSums(margin_name(columns), categories))
        out.append(GroupSums(index, key, raked, result, rows, left_null, left_zero, raked_rows, raked_base,
                             raked_weight, weight_square, adjustment_sum, adjustment_square, weight_min, weight_max,
                             at_min_cap, at_max_cap, groups.trace(index), margins))
    return Report(by, out, has_base, min_cap, max_cap, convergence_threshold, weight_column, frequency, table,
                  groups.first_rows)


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


def target_text(c: CategorySums) -> str:
    """A category's target as the texts of the report show it: a share in %, or for a count
    margin the count and its share ("4,421 (71.4%)"); empty without a target."""
    if c.target is None:
        return ""
    if c.count is None:
        return f"{100 * c.target:.1f}%"
    return f"{population_text(c.count)} ({100 * c.target:.1f}%)"


def margins_table(report: Report) -> Any:
    """The margins table: a row per group, margin and category (MARGIN_COLUMNS), and a
    ``target_count`` column after ``target`` when a margin's targets are counts."""
    pa = report_pyarrow()
    indices: list[int] = []
    columns: dict[str, list[Any]] = {name: [] for name in (*MARGIN_COLUMNS, "target_count")}
    for g in report.groups:
        for margin in g.margins:
            for c in margin.categories:
                weighted = ratio(c.weight, g.raked_weight)
                indices.append(g.index)
                columns["margin"].append(margin.name)
                columns["category"].append(c.label)
                columns["rows"].append(respondents(c.rows))
                columns["target"].append(c.target)
                columns["target_count"].append(c.count)
                columns["unweighted"].append(base_share(c.rows, g.raked_rows))
                columns["base"].append(base_share(c.base, g.raked_base))
                columns["weighted"].append(weighted)
                columns["gap"].append(None if c.target is None or weighted is None else weighted - c.target)
                columns["weight_sum"].append(c.weight)
    types = {"margin": pa.string(), "category": pa.string()}
    arrays = _by_arrays(report, indices)
    for name in MARGIN_COLUMNS:
        if name == "base" and not report.has_base:
            continue
        arrays.append((name, count_array(columns[name]) if name == "rows" else
                       pa.array(columns[name], type=types.get(name, pa.float64()))))
        if name == "target" and any(c is not None for c in columns["target_count"]):
            arrays.append(("target_count", pa.array(columns["target_count"], type=pa.float64())))
    return pa.table(dict(arrays))


def _finite(value: float | None) -> float | None:
    """The value, or None when it is beyond the doubles (inf)."""
    return value if value is None or math.isfinite(value) else None


#: The columns of the report tables that count respondents.
COUNT_COLUMNS = ("rows", "rows_raked", "left_out_null", "left_out_zero", "at_min_cap", "at_max_cap")


def count_array(values: list[int | float | None]) -> Any:
    """A column of respondent counts (respondents()): int64 while every count is below 2^63;
    otherwise float64 with every count as the double it sums to, and null for a count of
    more than the largest double."""
    pa = report_pyarrow()
    if all(v is None or isinstance(v, int) for v in values):
        return pa.array(values, type=pa.int64())
    return pa.array([None if v is None or not math.isfinite(v) else float(v) for v in values], type=pa.float64())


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
        "effective_n": g.effective_n(deff),
        "efficiency": None if deff is None else 1.0 / deff,
        "adjustment_design_effect": adjustment,
        "adjustment_effective_n": g.effective_n(adjustment),
        "weight_min": g.weight_min if g.raked_rows > 0 else None,
        "weight_max": g.weight_max if g.raked_rows > 0 else None,
        "weight_ratio": _finite(ratio(g.weight_max, g.weight_min)) if g.raked_rows > 0 else None,
        "at_min_cap": respondents(g.at_min_cap),
        "at_max_cap": respondents(g.at_max_cap),
        "trace": g.trace,
    }


def diagnostics_table(report: Report) -> Any:
    pa = report_pyarrow()
    rows = [diagnostic_row(report, g) for g in report.groups]
    types = {
        "status": pa.string(), "converged": pa.bool_(), "trace": pa.list_(pa.float64()), "iterations": pa.int64(),
    }
    arrays = _by_arrays(report, [g.index for g in report.groups])
    for name in DIAGNOSTIC_COLUMNS:
        values = [row[name] for row in rows]
        arrays.append((name, count_array(values) if name in COUNT_COLUMNS else
                       pa.array(values, type=types.get(name, pa.float64()))))
    return pa.table(dict(arrays))


