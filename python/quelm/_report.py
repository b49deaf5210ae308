"""The report of a weighting: the margins and diagnostics tables of a Raked result, its
compact text, its pictures (matplotlib, optional) and its HTML view.

The native side hands over plain sums per group (respondents, base weights and final
weights per category and per group, the gap of every iteration); everything here is
arithmetic on those sums and layout. A row counts as many respondents as its frequency.
"""

from __future__ import annotations

import base64
import html
import io
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

#: Categories of a margin shown in the text of a result before the rest is elided.
TEXT_CATEGORIES = 6
#: Groups shown in the text of a result before the rest is elided.
TEXT_GROUPS = 5
#: Groups drawn or shown in HTML before the rest is elided.
HTML_GROUPS = 20

MARGIN_COLUMNS = ("margin", "category", "rows", "target", "unweighted", "base", "weighted", "gap", "weight_sum")
DIAGNOSTIC_COLUMNS = (
    "status", "rows", "rows_raked", "left_out_null", "left_out_zero", "iterations", "converged", "max_gap",
    "design_effect", "effective_n", "efficiency", "adjustment_design_effect", "adjustment_effective_n",
    "weight_min", "weight_max", "weight_ratio", "at_min_cap", "at_max_cap", "trace",
)


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise ImportError("the report tables of quelm.rake need pyarrow: pip install pyarrow") from None
    return pyarrow


def _pyplot() -> Any:
    try:
        import matplotlib
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("Raked.plot needs matplotlib: pip install quelm[plot]") from None
    del matplotlib
    return plt


def _ratio(numerator: float, denominator: float) -> float | None:
    return numerator / denominator if denominator > 0 else None


def _count(value: float) -> int:
    """Respondents as an integer (a sum of fractional frequencies is rounded)."""
    return int(round(value))


def _key_text(key: int | str) -> str:
    return key if isinstance(key, str) else str(key)


@dataclass
class _Category:
    label: str | None
    target: float | None
    rows: float
    base: float
    weight: float


@dataclass
class _Margin:
    name: str
    categories: list[_Category]


@dataclass
class _Group:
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
    margins: list[_Margin] = field(default_factory=list)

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
        return self.raked_rows * self.weight_square / (self.raked_weight * self.raked_weight)

    def adjustment_design_effect(self) -> float | None:
        if self.adjustment_sum <= 0:
            return None
        return self.raked_rows * self.adjustment_square / (self.adjustment_sum * self.adjustment_sum)


@dataclass
class Report:
    """What a Raked result keeps for its report."""

    by: list[str]
    groups: list[_Group]
    has_base: bool
    min_cap: float | None
    max_cap: float | None
    convergence_threshold: float
    weight_column: str
    frequency: str | None
    table: Any  # the native table (the input columns and the weight column)
    first_rows: list[int]

    @property
    def raked_groups(self) -> list[_Group]:
        return [g for g in self.groups if g.status != "not raked"]


def build(by: list[str], groups: list[tuple[Any, ...]], keys: list[Any], schemes: list[Any],
          *, has_base: bool, min_cap: float | None, max_cap: float | None, convergence_threshold: float,
          weight_column: str, frequency: str | None, table: Any) -> Report:
    """The report from the native group tuples (key text, first row, raked, RakeResult,
    sums, scheme number), the groups' values and the schemes (each a list of (columns,
    [(keys, share), ...]) as quelm.rake passes them)."""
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
                    _Category(" x ".join(_key_text(k) for k in keys_), target, c_rows, c_base, c_weight)
                    for (keys_, _), (target, c_rows, c_base, c_weight) in zip(shares, target_sums)
                ]
                categories += [_Category(label, None, c_rows, c_base, c_weight)
                               for label, c_rows, c_base, c_weight in others]
                margins.append(_Margin(" x ".join(columns), categories))
        out.append(_Group(index, key, raked, result, rows, left_null, left_zero, raked_rows, raked_base,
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
    pa = _pyarrow()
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
    pa = _pyarrow()
    indices: list[int] = []
    columns: dict[str, list[Any]] = {name: [] for name in MARGIN_COLUMNS}
    for g in report.groups:
        for margin in g.margins:
            for c in margin.categories:
                weighted = _ratio(c.weight, g.raked_weight)
                indices.append(g.index)
                columns["margin"].append(margin.name)
                columns["category"].append(c.label)
                columns["rows"].append(_count(c.rows))
                columns["target"].append(c.target)
                columns["unweighted"].append(_ratio(c.rows, g.raked_rows))
                columns["base"].append(_ratio(c.base, g.raked_base))
                columns["weighted"].append(weighted)
                columns["gap"].append(None if c.target is None or weighted is None else weighted - c.target)
                columns["weight_sum"].append(c.weight)
    types = {"margin": pa.string(), "category": pa.string(), "rows": pa.int64()}
    arrays = _by_arrays(report, indices)
    for name in MARGIN_COLUMNS:
        if name == "base" and not report.has_base:
            continue
        arrays.append((name, pa.array(columns[name], type=types.get(name, pa.float64()))))
    return pa.table(dict(arrays))


def _diagnostic_row(report: Report, g: _Group) -> dict[str, Any]:
    raked = g.status != "not raked"
    deff = g.design_effect()
    adjustment = g.adjustment_design_effect() if report.has_base else None
    return {
        "status": g.status,
        "rows": _count(g.rows),
        "rows_raked": _count(g.raked_rows),
        "left_out_null": _count(g.left_null),
        "left_out_zero": _count(g.left_zero),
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
        "weight_ratio": _ratio(g.weight_max, g.weight_min) if g.raked_rows > 0 else None,
        "at_min_cap": _count(g.at_min_cap),
        "at_max_cap": _count(g.at_max_cap),
        "trace": g.trace,
    }


def diagnostics_table(report: Report) -> Any:
    pa = _pyarrow()
    rows = [_diagnostic_row(report, g) for g in report.groups]
    types = {
        "status": pa.string(), "converged": pa.bool_(), "trace": pa.list_(pa.float64()),
        **{name: pa.int64() for name in ("rows", "rows_raked", "left_out_null", "left_out_zero", "iterations",
                                         "at_min_cap", "at_max_cap")},
    }
    arrays = _by_arrays(report, [g.index for g in report.groups])
    for name in DIAGNOSTIC_COLUMNS:
        arrays.append((name, pa.array([row[name] for row in rows], type=types.get(name, pa.float64()))))
    return pa.table(dict(arrays))


# ---------------------------------------------------------------------------------------
# Text.

def _pct(value: float | None) -> str:
    return "" if value is None else f"{100 * value:.1f}%"


def _gap(value: float | None) -> str:
    if value is None:
        return ""
    text = f"{100 * value:+.1f}%"
    return "0.0%" if text in ("+0.0%", "-0.0%") else text


def _num(value: float | None, digits: int = 3) -> str:
    return "" if value is None else f"{value:.{digits}g}"


def group_summary(report: Report, g: _Group) -> str:
    """One line: how the group's weighting went and what its weights cost."""
    row = _diagnostic_row(report, g)
    left = _count(g.left_null + g.left_zero)
    head = f"{row['rows_raked']} of {row['rows']} rows raked" if left else f"{row['rows_raked']} rows raked"
    if g.status == "not raked":
        reason = "no targets" if not g.raked else "no row to rake"
        return f"{head}, not raked ({reason})"
    how = "converged" if g.status == "converged" else "did NOT converge"
    text = (f"{head}, {how} in {row['iterations']} iterations (largest gap {_num(row['max_gap'], 2)}); "
            f"design effect {_num(row['design_effect'])}, effective n {row['effective_n']:.0f}, "
            f"weights {_num(row['weight_min'], 4)}..{_num(row['weight_max'], 4)}")
    caps = [f"{row[name]} at the {word} cap" for name, word in (("at_min_cap", "lower"), ("at_max_cap", "upper"))
            if row[name]]
    if caps:
        text += "; " + ", ".join(caps)
    return text


def _elide(categories: list[_Category], limit: int) -> list[_Category | None]:
    if len(categories) <= limit:
        return list(categories)
    head = limit - 2
    return [*categories[:head], None, *categories[-1:]]


def margins_text(report: Report, g: _Group, *, indent: str = "  ", limit: int = TEXT_CATEGORIES) -> list[str]:
    """The margins of a group as aligned lines; a margin with many categories shows its
    first ones, an ellipsis with the number left out, and its last one."""
    header = ["margin", "category", "target", "unweighted"] + (["base"] if report.has_base else []) + [
        "weighted", "gap"]
    body: list[list[str]] = []
    for margin in g.margins:
        name = margin.name
        shown = _elide(margin.categories, limit)
        for c in shown:
            if c is None:
                body.append(["", f"... {len(margin.categories) - len(shown) + 1} more", *[""] * (len(header) - 2)])
                continue
            weighted = _ratio(c.weight, g.raked_weight)
            cells = [name, "null" if c.label is None else c.label, _pct(c.target), _pct(_ratio(c.rows, g.raked_rows))]
            if report.has_base:
                cells.append(_pct(_ratio(c.base, g.raked_base)))
            cells += [_pct(weighted), _gap(None if c.target is None or weighted is None else weighted - c.target)]
            body.append(cells)
            name = ""
    widths = [max(len(r[i]) for r in [header, *body]) for i in range(len(header))]
    for i, text in enumerate(header):
        widths[i] = min(widths[i], 40) if i < 2 else widths[i]

    def line(cells: list[str]) -> str:
        parts = [cells[0][:40].ljust(widths[0]), cells[1][:40].ljust(widths[1])]
        parts += [c.rjust(w) for c, w in zip(cells[2:], widths[2:])]
        return (indent + "  ".join(parts)).rstrip()

    return [line(header), *(line(r) for r in body)]


def text(report: Report, head: str) -> str:
    lines = [head]
    groups = report.groups
    shown = groups[:TEXT_GROUPS]
    for g in shown:
        if report.by:
            lines.append(f"{g.label(report.by)}: {group_summary(report, g)}")
            if g.margins and g.status != "not raked":
                lines += margins_text(report, g, indent="    ")
        else:
            lines.append("  " + group_summary(report, g))
            lines += margins_text(report, g)
    if len(groups) > len(shown):
        rest = groups[len(shown):]
        stalled = sum(1 for g in rest if g.status == "stalled")
        lines.append(f"... {len(rest)} more groups ({stalled} of them stalled); "
                     "margins() and diagnostics() hold every group")
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------
# Pictures.

PLOT_KINDS = ("margins", "weights", "trace")


def _select_groups(report: Report, by_group: bool | Sequence[Any]) -> list[_Group]:
    raked = report.raked_groups
    if by_group is True:
        return raked
    if by_group is False:
        return raked
    wanted = list(by_group)
    chosen = [g for g in raked if g.key in wanted]
    missing = [k for k in wanted if k not in {g.key for g in chosen}]
    if missing:
        raise ValueError(f"by_group names groups that were not raked: {missing!r}")
    return chosen


def _pooled_margins(report: Report) -> list[_Margin]:
    """The margins over every raked group, category by category (groups raked with the
    same margins add up; a group's weights count as they are)."""
    pooled: dict[str, dict[str | None, _Category]] = {}
    for g in report.raked_groups:
        for margin in g.margins:
            into = pooled.setdefault(margin.name, {})
            for c in margin.categories:
                have = into.get(c.label)
                # The target of the pooled category: the groups' targets weighted by their rows.
                target = None if c.target is None else c.target * g.raked_rows
                if have is None:
                    into[c.label] = _Category(c.label, target, c.rows, c.base, c.weight)
                else:
                    have.rows += c.rows
                    have.base += c.base
                    have.weight += c.weight
                    have.target = None if have.target is None or target is None else have.target + target
    total_rows = sum(g.raked_rows for g in report.raked_groups)
    out = []
    for name, categories in pooled.items():
        for c in categories.values():
            c.target = None if c.target is None or total_rows <= 0 else c.target / total_rows
        out.append(_Margin(name, list(categories.values())))
    return out


def margin_shares(g_rows: float, g_base: float, g_weight: float, margin: _Margin,
                  has_base: bool) -> dict[str, list[float | None]]:
    """The bars of a margin's panel: target, unweighted, (base,) weighted share per category."""
    out: dict[str, list[float | None]] = {
        "target": [c.target for c in margin.categories],
        "unweighted": [_ratio(c.rows, g_rows) for c in margin.categories],
    }
    if has_base:
        out["base"] = [_ratio(c.base, g_base) for c in margin.categories]
    out["weighted"] = [_ratio(c.weight, g_weight) for c in margin.categories]
    return out


_COLORS = {"target": "#222222", "unweighted": "#9ecae1", "base": "#fdae6b", "weighted": "#3182bd"}


def _draw_margin(ax: Any, title: str, margin: _Margin, shares: dict[str, list[float | None]], slots: int) -> None:
    """One panel: a horizontal bar per series and category, the target as a black tick;
    `slots` (at least the number of categories) keeps the bars of panels side by side
    equally thick."""
    labels = ["null" if c.label is None else c.label for c in margin.categories]
    n = len(labels)
    series = [name for name in ("unweighted", "base", "weighted") if name in shares]
    height = 0.8 / len(series)
    positions = list(range(n))
    for k, name in enumerate(series):
        values = [0.0 if v is None else v for v in shares[name]]
        offsets = [p - 0.4 + height * (k + 0.5) for p in positions]
        ax.barh(offsets, values, height=height, color=_COLORS[name], label=name, gid=f"bars:{name}")
    for p, t in zip(positions, shares["target"]):
        if t is not None:
            ax.plot([t, t], [p - 0.45, p + 0.45], color=_COLORS["target"], linewidth=2.5, gid="target")
    ax.plot([], [], color=_COLORS["target"], linewidth=2.5, label="target")
    ax.set_yticks(positions)
    ax.set_yticklabels([lab if len(lab) <= 24 else lab[:23] + "\u2026" for lab in labels], fontsize=8)
    ax.set_ylim(max(slots, n) - 0.5, -0.5)
    ax.xaxis.set_major_formatter(_percent_formatter())
    ax.tick_params(axis="x", labelsize=8)
    ax.set_title(title, fontsize=10)
    ax.grid(axis="x", alpha=0.3)
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)


def _percent_formatter() -> Any:
    """Shares as percentages, with as many decimals as the axis' range needs (a margin of 40
    categories has its ticks half a percent apart)."""
    from matplotlib.ticker import PercentFormatter

    return PercentFormatter(xmax=1.0, decimals=None)


def _layout(sizes: list[int], per_row: int = 3) -> list[list[int]]:
    """The panels (by number of categories) in rows: up to `per_row` side by side while
    every margin is short, one per row once one is long."""
    columns = 1 if max(sizes) > 12 or per_row > 4 else min(len(sizes), per_row)
    return [list(range(i, min(i + columns, len(sizes)))) for i in range(0, len(sizes), columns)]


def plot_margins(report: Report, by_group: bool | Sequence[Any], ax: Any) -> Any:
    plt = _pyplot()
    if by_group is False:
        margins = _pooled_margins(report)
        rows = sum(g.raked_rows for g in report.raked_groups)
        base = sum(g.raked_base for g in report.raked_groups)
        weight = sum(g.raked_weight for g in report.raked_groups)
        pooled = "all groups" if len(report.raked_groups) > 1 else ""
        items = [(pooled, rows, base, weight, m) for m in margins]
        per_row = 3
    else:
        chosen = _select_groups(report, by_group)[:HTML_GROUPS]
        items = [(g.label(report.by), g.raked_rows, g.raked_base, g.raked_weight, m)
                 for g in chosen for m in g.margins]
        # One row per group when every group has the same number of margins.
        per_row = len(chosen[0].margins) if chosen and len({len(g.margins) for g in chosen}) == 1 else 3
    if not items:
        raise ValueError("nothing to draw: no group was raked")
    sizes = [len(m.categories) for *_, m in items]
    if ax is not None:
        axes = list(ax) if isinstance(ax, (list, tuple)) else [ax]
        if len(axes) != len(items):
            raise ValueError(f"ax: {len(items)} panels to draw, {len(axes)} axes given")
        figure = axes[0].figure
        slots = sizes
    else:
        layout = _layout(sizes, per_row or 3)
        heights = [max(sizes[i] for i in row) for row in layout]
        columns = len(layout[0])
        figure = plt.figure(figsize=(4.4 * columns if columns > 1 else 7.0,
                                     sum(0.9 + 0.26 * h for h in heights) + 0.4))
        grid = figure.add_gridspec(len(layout), columns, height_ratios=[0.9 / 0.26 + h for h in heights])
        axes, slots = [], []
        for r, row in enumerate(layout):
            for c, i in enumerate(row):
                axes.append(figure.add_subplot(grid[r, c]))
                slots.append(heights[r])
    for a, slot, (label, rows, base, weight, margin) in zip(axes, slots, items):
        shares = margin_shares(rows, base, weight, margin, report.has_base)
        _draw_margin(a, f"{label}: {margin.name}" if label else margin.name, margin, shares, slot)
    handles, names = axes[0].get_legend_handles_labels()
    if ax is None:
        figure.legend(handles, names, loc="upper center", ncol=len(names), fontsize=8, frameon=False)
        figure.tight_layout(rect=(0, 0, 1, 1 - 0.35 / figure.get_figheight()))
    else:
        axes[0].legend(fontsize=8)
    return figure


def group_of_rows(report: Report, table: Any) -> Any:
    """The group index of every row (a numpy array; -1 for none), read from the by
    columns: the values at each group's first row name the group."""
    import numpy as np
    import pyarrow.compute as pc

    pa = _pyarrow()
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


def weight_ratios(report: Report, frequency: str | None, by_group: bool | Sequence[Any]) -> list[tuple[str, Any, Any]]:
    """Per series (all raked groups pooled, or one per group with by_group): the raked
    rows' weights divided by their group's mean weight (the scale the caps apply to),
    and the respondents each row stands for."""
    import numpy as np

    pa = _pyarrow()
    table = pa.table(report.table)
    weights = np.asarray(table.column(report.weight_column).fill_null(0.0), dtype=np.float64)
    if frequency is not None:
        counts = np.asarray(table.column(frequency).cast(pa.float64()).fill_null(0.0), dtype=np.float64)
    else:
        counts = np.ones(table.num_rows)
    group = group_of_rows(report, table)
    chosen = report.raked_groups if by_group is False else _select_groups(report, by_group)[:HTML_GROUPS]
    mean = np.zeros(len(report.groups) + 1)
    for g in chosen:
        mean[g.index] = g.raked_weight / g.raked_rows
    row_mean = mean[group]  # index -1 reads the last entry: 0
    raked = (row_mean > 0) & (weights > 0) & (counts > 0)
    ratio = np.divide(weights, row_mean, out=np.zeros_like(weights), where=raked)
    if by_group is False:
        return [("", ratio[raked], counts[raked])]
    return [(g.label(report.by), ratio[raked & (group == g.index)], counts[raked & (group == g.index)])
            for g in chosen]


def plot_weights(report: Report, frequency: str | None, by_group: bool | Sequence[Any], ax: Any) -> Any:
    """A histogram of weight / mean weight (all raked rows pooled unless by_group), with
    the caps marked."""
    plt = _pyplot()
    import numpy as np

    series = weight_ratios(report, frequency, by_group)
    created = ax is None
    if ax is None:
        figure, ax = plt.subplots(figsize=(6.4, 3.6))
    else:
        figure = ax.figure
    pooled = np.concatenate([values for _, values, _ in series]) if series else np.zeros(0)
    edges = [c for c in (report.min_cap, report.max_cap) if c is not None]
    low = min([float(pooled.min())] + edges) if pooled.size else 0.0
    high = max([float(pooled.max())] + edges) if pooled.size else 1.0
    bins = np.linspace(low, high if high > low else low + 1.0, 41)
    labels = []
    for label, values, counts in series:
        ax.hist(values, bins=bins, weights=counts, histtype="bar" if len(series) == 1 else "step",
                alpha=0.8, label=label or None)
        labels.append(label)
    for cap, name in ((report.min_cap, "min_cap"), (report.max_cap, "max_cap")):
        if cap is not None:
            ax.axvline(cap, color="#d62728", linestyle="--", linewidth=1.5, gid=name)
            ax.annotate(f"{name} {cap:g}", xy=(cap, 1), xycoords=("data", "axes fraction"), xytext=(3, -12),
                        textcoords="offset points", color="#d62728", fontsize=8)
    ax.set_xlabel("weight / mean weight")
    ax.set_ylabel("rows")
    ax.set_title("weights", fontsize=10)
    if any(labels):
        ax.legend(fontsize=8, loc="upper center")
    if created:
        figure.tight_layout()
    return figure


def plot_trace(report: Report, by_group: bool | Sequence[Any], ax: Any) -> Any:
    plt = _pyplot()
    groups = _select_groups(report, by_group)
    created = ax is None
    if ax is None:
        figure, ax = plt.subplots(figsize=(6.4, 3.6))
    else:
        figure = ax.figure
    positive = False
    for g in groups[:HTML_GROUPS]:
        xs = list(range(1, len(g.trace) + 1))
        positive = positive or any(v > 0 for v in g.trace)
        ax.plot(xs, g.trace, marker="o" if len(xs) <= 30 else None, markersize=3,
                label=g.label(report.by) or None, gid=f"trace:{g.index}")
    ax.axhline(report.convergence_threshold, color="#d62728", linestyle="--", linewidth=1, gid="threshold")
    ax.annotate(f"threshold {report.convergence_threshold:g}", xy=(1, report.convergence_threshold),
                xycoords=("axes fraction", "data"), xytext=(-3, 3), textcoords="offset points", ha="right",
                color="#d62728", fontsize=8)
    if positive:
        ax.set_yscale("log")
    ax.set_xlabel("iteration")
    ax.set_ylabel("largest gap")
    ax.set_title("convergence", fontsize=10)
    if report.by and 1 < len(groups) <= 10:
        ax.legend(fontsize=8)
    if created:
        figure.tight_layout()
    return figure


# ---------------------------------------------------------------------------------------
# HTML.

def _table_html(header: list[str], rows: list[list[str]], numeric: set[int]) -> str:
    out = ["<table class='quelm'><thead><tr>"]
    out += [f"<th>{html.escape(h)}</th>" for h in header]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>" + "".join(
            f"<td style='text-align:{'right' if i in numeric else 'left'}'"
            f"{' class=stalled' if cell == 'stalled' else ''}>{html.escape(cell)}</td>"
            for i, cell in enumerate(row)) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def figure_png(figure: Any) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    import matplotlib.pyplot as plt

    plt.close(figure)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


STYLE = ("<style>table.quelm{border-collapse:collapse;font:12px sans-serif;margin:4px 0 12px}"
         "table.quelm th,table.quelm td{border:1px solid #ddd;padding:2px 6px}"
         "table.quelm th{background:#f3f3f3}div.quelm-report h3,div.quelm-report h4{font-family:sans-serif}"
         "div.quelm-report .stalled{color:#b00}div.quelm-report img{max-width:100%;height:auto}</style>")


def html_view(report: Report, head: str, figures: list[tuple[str, Any]]) -> str:
    """The summary table, the margins table of each group (up to HTML_GROUPS) and the
    pictures as inline PNGs."""
    parts = [STYLE, "<div class='quelm-report'>", "<h3>Weighting report</h3>", f"<p><code>{html.escape(head)}</code></p>"]
    if not report.by and report.groups:
        parts.append(f"<p>{html.escape(group_summary(report, report.groups[0]))}</p>")
    by = report.by
    header = [*by, "status", "rows raked", "left out", "iterations", "largest gap", "design effect", "effective n",
              "weights", "at a cap"]
    rows = []
    for g in report.groups[:HTML_GROUPS * 5]:
        row = _diagnostic_row(report, g)
        values = g.key if len(by) > 1 else (g.key,)
        rows.append([*("null" if v is None else str(v) for v in (values if by else ())),
                     row["status"], str(row["rows_raked"]), str(row["left_out_null"] + row["left_out_zero"]),
                     str(row["iterations"]), _num(row["max_gap"], 2), _num(row["design_effect"]),
                     "" if row["effective_n"] is None else f"{row['effective_n']:.0f}",
                     "" if row["weight_min"] is None else f"{row['weight_min']:.4g}..{row['weight_max']:.4g}",
                     str(row["at_min_cap"] + row["at_max_cap"])])
    parts.append("<h4>Summary</h4>")
    parts.append(_table_html(header, rows, set(range(len(by) + 1, len(header)))))
    if len(report.groups) > len(rows):
        parts.append(f"<p>... {len(report.groups) - len(rows)} more groups (diagnostics() holds them all)</p>")
    parts.append("<h4>Margins</h4>")
    for g in report.raked_groups[:HTML_GROUPS]:
        if by:
            parts.append(f"<p style='font:bold 13px sans-serif'>{html.escape(g.label(by))}</p>")
        m_header = ["margin", "category", "rows", "target", "unweighted"] + (["base"] if report.has_base else []) + [
            "weighted", "gap"]
        m_rows = []
        for margin in g.margins:
            for i, c in enumerate(margin.categories):
                weighted = _ratio(c.weight, g.raked_weight)
                cells = [margin.name if i == 0 else "", "null" if c.label is None else c.label, str(_count(c.rows)),
                         _pct(c.target),
                         _pct(_ratio(c.rows, g.raked_rows))]
                if report.has_base:
                    cells.append(_pct(_ratio(c.base, g.raked_base)))
                cells += [_pct(weighted), _gap(None if c.target is None or weighted is None else weighted - c.target)]
                m_rows.append(cells)
        parts.append(_table_html(m_header, m_rows, set(range(2, len(m_header)))))
    if len(report.raked_groups) > HTML_GROUPS:
        parts.append(f"<p>... {len(report.raked_groups) - HTML_GROUPS} more groups (margins() holds them all)</p>")
    for title, figure in figures:
        parts.append(f"<h4>{html.escape(title)} (picture)</h4>")
        parts.append(f"<img alt='{html.escape(title, quote=True)}' src='data:image/png;base64,{figure_png(figure)}'/>")
    parts.append("</div>")
    return "".join(parts)


def html_document(body: str, title: str) -> str:
    return (f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{html.escape(title)}</title></head>"
            f"<body>{body}</body></html>\n")

