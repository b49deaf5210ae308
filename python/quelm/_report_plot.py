"""The pictures of a weighting (matplotlib, optional: ``pip install quelm[plot]``): per margin
the target, unweighted, base and weighted share of every category (of a margin of more than
HTML_CATEGORIES categories, those with the largest gaps, named in the panel's title); the histogram of weight /
mean weight with the caps; the largest gap after each iteration.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

from quelm._report import (HTML_CATEGORIES, HTML_GROUPS, CategorySums, GroupSums, MarginSums, Report, largest_gaps,
                           group_of_rows, normal, ratio, report_pyarrow)

PLOT_KINDS = ("margins", "weights", "trace")


def pyplot() -> Any:
    """matplotlib.pyplot, or an ImportError that says how to install it."""
    try:
        import matplotlib
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("Raked.plot needs matplotlib: pip install quelm[plot]") from None
    del matplotlib
    return plt


def select_groups(report: Report, by_group: bool | Sequence[Any]) -> list[GroupSums]:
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


def _pooled_margins(report: Report) -> list[MarginSums]:
    """The margins over every raked group, category by category (groups raked with the
    same margins add up; a group's weights count as they are)."""
    raked = report.raked_groups
    if len(raked) == 1:
        return _one_group_margins(raked[0])
    return _pool(raked)


def _pool(raked: list[GroupSums]) -> list[MarginSums]:
    pooled: dict[str, dict[str | None, CategorySums]] = {}
    for g in raked:
        for margin in g.margins:
            into = pooled.setdefault(margin.name, {})
            for c in margin.categories:
                have = into.get(c.label)
                # The target of the pooled category: the groups' targets weighted by their rows.
                target = None if c.target is None else c.target * g.raked_rows
                if have is None:
                    into[c.label] = CategorySums(c.label, target, c.rows, c.base, c.weight)
                else:
                    have.rows += c.rows
                    have.base += c.base
                    have.weight += c.weight
                    have.target = None if have.target is None or target is None else have.target + target
    total_rows = sum(g.raked_rows for g in raked)
    out = []
    for name, categories in pooled.items():
        for c in categories.values():
            c.target = None if c.target is None or total_rows <= 0 else c.target / total_rows
        out.append(MarginSums(name, list(categories.values())))
    return out


def _one_group_margins(g: GroupSums) -> list[MarginSums]:
    """_pooled_margins of a single group: the same figures (a target t becomes t x rows /
    rows, as the pooling computes it), without its dictionary when no two categories of a
    margin share a label (a margin of a hundred thousand categories is then one pass)."""
    total_rows = sum([g.raked_rows])
    if len({m.name for m in g.margins}) != len(g.margins):
        return _pool([g])
    out = []
    for margin in g.margins:
        categories = margin.categories
        if len({c.label for c in categories}) != len(categories):
            return _pool([g])
        out.append(MarginSums(margin.name, [
            CategorySums(c.label, None if c.target is None or total_rows <= 0 else c.target * total_rows / total_rows,
                         c.rows, c.base, c.weight)
            for c in categories]))
    return out


def margin_shares(g_rows: float, g_base: float, g_weight: float, margin: MarginSums,
                  has_base: bool) -> dict[str, list[float | None]]:
    """The bars of a margin's panel: target, unweighted, (base,) weighted share per category."""
    out: dict[str, list[float | None]] = {
        "target": [c.target for c in margin.categories],
        "unweighted": [ratio(c.rows, g_rows) for c in margin.categories],
    }
    if has_base:
        out["base"] = [ratio(c.base, g_base) for c in margin.categories]
    out["weighted"] = [ratio(c.weight, g_weight) for c in margin.categories]
    return out


_COLORS = {"target": "#222222", "unweighted": "#9ecae1", "base": "#fdae6b", "weighted": "#3182bd"}


def _draw_margin(ax: Any, title: str, margin: MarginSums, shares: dict[str, list[float | None]], slots: int) -> None:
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


def _shown_margin(item: tuple[str, float, float, float, MarginSums]) -> tuple[str, float, float, float, MarginSums]:
    """A panel's margin as it is drawn: a margin of more than HTML_CATEGORIES categories by
    those with the largest gaps, largest first, its name saying so."""
    label, rows, base, weight, margin = item
    shown = largest_gaps(weight, margin, HTML_CATEGORIES)
    if not shown.ranked:
        return item
    name = (f"{margin.name}: the {len(shown.categories)} of {len(margin.categories):,} categories "
            "with the largest gaps")
    return label, rows, base, weight, MarginSums(name, shown.categories)


def plot_margins(report: Report, by_group: bool | Sequence[Any], ax: Any) -> Any:
    plt = pyplot()
    if by_group is False:
        margins = _pooled_margins(report)
        rows = sum(g.raked_rows for g in report.raked_groups)
        base = sum(g.raked_base for g in report.raked_groups)
        weight = sum(g.raked_weight for g in report.raked_groups)
        pooled = "all groups" if len(report.raked_groups) > 1 else ""
        items = [(pooled, rows, base, weight, m) for m in margins]
        per_row = 3
    else:
        chosen = select_groups(report, by_group)[:HTML_GROUPS]
        items = [(g.label(report.by), g.raked_rows, g.raked_base, g.raked_weight, m)
                 for g in chosen for m in g.margins]
        # One row per group when every group has the same number of margins.
        per_row = len(chosen[0].margins) if chosen and len({len(g.margins) for g in chosen}) == 1 else 3
    if not items:
        raise ValueError("nothing to draw: no group was raked")
    items = [_shown_margin(item) for item in items]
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


def weight_ratios(report: Report, frequency: str | None, by_group: bool | Sequence[Any]) -> list[tuple[str, Any, Any]]:
    """Per series (all raked groups pooled, or one per group with by_group): the raked
    rows' weights divided by their group's mean weight (the scale the caps apply to),
    and the respondents each row stands for."""
    import numpy as np

    pa = report_pyarrow()
    table = pa.table(report.table)
    weights = np.asarray(table.column(report.weight_column).fill_null(0.0), dtype=np.float64)
    if frequency is not None:
        counts = np.asarray(table.column(frequency).cast(pa.float64()).fill_null(0.0), dtype=np.float64)
    else:
        counts = np.ones(table.num_rows)
    group = group_of_rows(report, table)
    chosen = report.raked_groups if by_group is False else select_groups(report, by_group)[:HTML_GROUPS]
    # A group's mean weight as a mantissa and a power of two, so that weights and means
    # beyond the normal doubles (subnormal means, respondents past 2^1024 / weight) still
    # give their ratio; a mean that is a normal double divides as it is.
    mean = np.zeros(len(report.groups) + 1)
    exponent = np.zeros(len(report.groups) + 1, dtype=np.int64)
    for g in chosen:
        if not (g.raked_rows > 0 and g.raked_weight > 0 and math.isfinite(g.raked_weight)):
            continue
        if normal(g.raked_weight / g.raked_rows):
            mean[g.index] = g.raked_weight / g.raked_rows
        elif math.isfinite(g.raked_rows):
            (mw, ew), (mr, er) = math.frexp(g.raked_weight), math.frexp(g.raked_rows)
            mean[g.index], exponent[g.index] = mw / mr, ew - er
    row_mean = mean[group]  # index -1 reads the last entry: 0
    row_exponent = exponent[group]
    raked = (row_mean > 0) & (weights > 0) & (counts > 0)
    ratio = np.divide(weights, row_mean, out=np.zeros_like(weights), where=raked & (row_exponent == 0))
    scaled = raked & (row_exponent != 0)
    if scaled.any():
        mantissa, power = np.frexp(weights[scaled])
        ratio[scaled] = np.ldexp(mantissa / row_mean[scaled], power - row_exponent[scaled])
    if by_group is False:
        return [("", ratio[raked], counts[raked])]
    return [(g.label(report.by), ratio[raked & (group == g.index)], counts[raked & (group == g.index)])
            for g in chosen]


def plot_weights(report: Report, frequency: str | None, by_group: bool | Sequence[Any], ax: Any) -> Any:
    """A histogram of weight / mean weight (all raked rows pooled unless by_group), with
    the caps marked."""
    plt = pyplot()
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
    plt = pyplot()
    groups = select_groups(report, by_group)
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

