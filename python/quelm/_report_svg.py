"""The pictures of the HTML report, drawn as SVG text here (no matplotlib: the page costs
little at any size and has its pictures without it): the margins (per category the target
as a tick and the unweighted, base and weighted shares as bars; a margin of more than
HTML_CATEGORIES categories by those with the largest gaps, as its title says), the
histogram of weight / mean weight with the caps, and the largest gap after each iteration.
They show the figures of ``Raked.plot`` (quelm._report_plot), which draws them with
matplotlib for a notebook or a file.
"""

from __future__ import annotations

import html
import math
from collections.abc import Sequence
from typing import Any

from quelm._report import HTML_GROUPS, MarginSums, Report
from quelm._report_plot import _COLORS, _pooled_margins, _shown_margin, margin_shares, select_groups, weight_ratios

#: Colours of the traces of the groups, in turn.
_CYCLE = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22",
          "#17becf")
_RED = "#d62728"
_FONT = "font-family='sans-serif'"


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def _n(value: float) -> str:
    """A coordinate with two decimals at most."""
    return f"{value:.2f}".rstrip("0").rstrip(".")


def _svg(width: float, height: float, body: list[str]) -> str:
    return (f"<svg xmlns='http://www.w3.org/2000/svg' width='{_n(width)}' height='{_n(height)}' "
            f"viewBox='0 0 {_n(width)} {_n(height)}' {_FONT} font-size='11'>"
            f"<rect width='100%' height='100%' fill='white'/>{''.join(body)}</svg>")


def _text(x: float, y: float, text: str, anchor: str = "start", size: int = 11, color: str = "#222") -> str:
    return (f"<text x='{_n(x)}' y='{_n(y)}' text-anchor='{anchor}' font-size='{size}' fill='{color}'>"
            f"{_e(text)}</text>")


def _line(x1: float, y1: float, x2: float, y2: float, color: str, width: float = 1.0, dash: bool = False) -> str:
    dashes = " stroke-dasharray='5,3'" if dash else ""
    return (f"<line x1='{_n(x1)}' y1='{_n(y1)}' x2='{_n(x2)}' y2='{_n(y2)}' stroke='{color}' "
            f"stroke-width='{_n(width)}'{dashes}/>")


def nice_ticks(low: float, high: float, count: int = 5) -> list[float]:
    """About `count` round values (1, 2 or 5 times a power of ten apart) from low to high."""
    if not (math.isfinite(low) and math.isfinite(high)) or high <= low:
        return [low] if math.isfinite(low) else []
    raw = (high - low) / count
    step = 10.0 ** math.floor(math.log10(raw))
    for m in (1.0, 2.0, 5.0, 10.0):
        if raw <= m * step:
            step *= m
            break
    first = math.ceil(low / step - 1e-9)
    return [k * step for k in range(first, int(math.floor(high / step + 1e-9)) + 1)]


def _percent(value: float, step: float) -> str:
    decimals = max(0, -math.floor(math.log10(100.0 * step) + 1e-9)) if step > 0 else 0
    return f"{100.0 * value:.{decimals}f}%"


def _short(label: str | None) -> str:
    text = "null" if label is None else label
    return text if len(text) <= 24 else text[:23] + "\u2026"


# ---------------------------------------------------------------------------------------
# The margins

_WIDTH = 720.0
_LABELS = 170.0  # room for the category labels
_RIGHT = 24.0


def _margin_panel(top: float, title: str, margin: MarginSums, shares: dict[str, list[float | None]]) -> tuple[
        list[str], float]:
    """One margin's panel from `top`: its SVG elements and its height."""
    series = [name for name in ("unweighted", "base", "weighted") if name in shares]
    row = 6.0 * len(series) + 6.0
    values = [v for name in (*series, "target") for v in shares[name] if v is not None and math.isfinite(v)]
    high = max(values, default=0.0)
    high = high * 1.05 if high > 0 else 1.0
    ticks = nice_ticks(0.0, high)
    step = ticks[1] - ticks[0] if len(ticks) > 1 else high
    left, right = _LABELS, _WIDTH - _RIGHT
    scale = (right - left) / high
    head = top + 18.0
    body_top = head + 6.0
    bottom = body_top + row * len(margin.categories)
    out = [_text(left, top + 13.0, title, size=12)]
    for t in ticks:
        x = left + t * scale
        out.append(_line(x, body_top, x, bottom, "#e4e4e4"))
        out.append(_text(x, bottom + 13.0, _percent(t, step), anchor="middle", size=10, color="#444"))
    for i, category in enumerate(margin.categories):
        y = body_top + i * row
        out.append(_text(left - 6.0, y + row / 2 + 4.0, _short(category.label), anchor="end", size=10))
        for k, name in enumerate(series):
            value = shares[name][i]
            if value is not None and value > 0 and math.isfinite(value):
                out.append(f"<rect x='{_n(left)}' y='{_n(y + 3.0 + 6.0 * k)}' width='{_n(value * scale)}' "
                           f"height='6' fill='{_COLORS[name]}'/>")
        target = shares["target"][i]
        if target is not None and math.isfinite(target):
            x = left + target * scale
            out.append(_line(x, y + 1.0, x, y + row - 1.0, _COLORS["target"], 2.5))
    out.append(_line(left, body_top, left, bottom, "#888"))
    return out, bottom + 20.0 - top


def _legend(names: Sequence[str], y: float) -> list[str]:
    out, x = [], _LABELS
    for name in names:
        if name == "target":
            out.append(_line(x, y - 9.0, x, y + 1.0, _COLORS["target"], 2.5))
        else:
            out.append(f"<rect x='{_n(x - 4.0)}' y='{_n(y - 8.0)}' width='10' height='8' fill='{_COLORS[name]}'/>")
        out.append(_text(x + 10.0, y, name, size=10))
        x += 24.0 + 6.5 * len(name)
    return out


def margins_svg(report: Report) -> str:
    """Every margin over every raked group (as Raked.plot("margins") draws them)."""
    raked = report.raked_groups
    rows = sum(g.raked_rows for g in raked)
    base = sum(g.raked_base for g in raked)
    weight = sum(g.raked_weight for g in raked)
    pooled = "all groups" if len(raked) > 1 else ""
    items = [_shown_margin((pooled, rows, base, weight, m)) for m in _pooled_margins(report)]
    names = ["unweighted"] + (["base"] if report.has_base else []) + ["weighted", "target"]
    body = _legend(names, 16.0)
    top = 26.0
    for label, g_rows, g_base, g_weight, margin in items:
        shares = margin_shares(g_rows, g_base, g_weight, margin, report.has_base)
        panel, height = _margin_panel(top, f"{label}: {margin.name}" if label else margin.name, margin, shares)
        body += panel
        top += height
    return _svg(_WIDTH, top + 4.0, body)


# ---------------------------------------------------------------------------------------
# Weights and convergence

_PLOT_W, _PLOT_H = 640.0, 300.0
_BOX = (64.0, 28.0, 620.0, 256.0)  # left, top, right, bottom of the axes


def _axes(title: str, xlabel: str, ylabel: str) -> list[str]:
    left, top, right, bottom = _BOX
    return [f"<rect x='{_n(left)}' y='{_n(top)}' width='{_n(right - left)}' height='{_n(bottom - top)}' "
            "fill='none' stroke='#888'/>",
            _text((left + right) / 2, 18.0, title, anchor="middle", size=12),
            _text((left + right) / 2, _PLOT_H - 8.0, xlabel, anchor="middle"),
            f"<text x='14' y='{_n((top + bottom) / 2)}' text-anchor='middle' font-size='11' fill='#222' "
            f"transform='rotate(-90 14 {_n((top + bottom) / 2)})'>{_e(ylabel)}</text>"]


def _x_ticks(low: float, high: float, to_x: Any) -> list[str]:
    out = []
    bottom = _BOX[3]
    for t in nice_ticks(low, high, 8):
        x = to_x(t)
        out.append(_line(x, bottom, x, bottom + 4.0, "#888"))
        out.append(_text(x, bottom + 16.0, f"{t:g}", anchor="middle", size=10, color="#444"))
    return out


def _y_ticks(values: list[tuple[float, str]], to_y: Any) -> list[str]:
    out = []
    left = _BOX[0]
    for value, label in values:
        y = to_y(value)
        out.append(_line(left - 4.0, y, left, y, "#888"))
        out.append(_text(left - 6.0, y + 4.0, label, anchor="end", size=10, color="#444"))
    return out


def weights_svg(report: Report) -> str:
    """The histogram of weight / mean weight of every raked row (40 bins, rows counted with
    their frequencies), the caps marked (as Raked.plot("weights") draws it)."""
    import numpy as np

    ((_, values, counts),) = weight_ratios(report, report.frequency, False)
    caps = [c for c in (report.min_cap, report.max_cap) if c is not None]
    low = min([float(values.min())] + caps) if values.size else 0.0
    high = max([float(values.max())] + caps) if values.size else 1.0
    edges = np.linspace(low, high if high > low else low + 1.0, 41)
    heights, _ = np.histogram(values, bins=edges, weights=counts)
    left, top, right, bottom = _BOX
    span = edges[-1] - edges[0]
    tallest = float(heights.max()) if heights.size and heights.max() > 0 else 1.0
    y_ticks = nice_ticks(0.0, tallest * 1.05)
    y_high = max(tallest * 1.05, y_ticks[-1] if y_ticks else 1.0)

    def to_x(v: float) -> float:
        return left + (v - edges[0]) / span * (right - left)

    def to_y(v: float) -> float:
        return bottom - v / y_high * (bottom - top)

    body = _axes("weights", "weight / mean weight", "rows")
    for a, b, h in zip(edges[:-1], edges[1:], heights):
        if h > 0:
            body.append(f"<rect x='{_n(to_x(a))}' y='{_n(to_y(h))}' width='{_n(max(to_x(b) - to_x(a), 0.5))}' "
                        f"height='{_n(bottom - to_y(h))}' fill='#1f77b4' fill-opacity='0.8'/>")
    body += _x_ticks(float(edges[0]), float(edges[-1]), to_x)
    body += _y_ticks([(t, f"{t:,.0f}" if t == int(t) else f"{t:g}") for t in y_ticks], to_y)
    for cap, name in ((report.min_cap, "min_cap"), (report.max_cap, "max_cap")):
        if cap is not None:
            x = to_x(cap)
            body.append(_line(x, top, x, bottom, _RED, 1.5, dash=True))
            # The label on the side of the line with room for it.
            inside = x + 90.0 <= right
            body.append(_text(x + 3.0 if inside else x - 3.0, top + 12.0 + (14.0 if name == "max_cap" else 0.0),
                              f"{name} {cap:g}", anchor="start" if inside else "end", size=10, color=_RED))
    return _svg(_PLOT_W, _PLOT_H, body)


def trace_svg(report: Report) -> str:
    """The largest gap after each iteration of every raked group (the first HTML_GROUPS), on
    a log scale while a gap is above 0, and the convergence threshold (as
    Raked.plot("trace") draws it)."""
    groups = select_groups(report, True)[:HTML_GROUPS]
    threshold = report.convergence_threshold
    values = [v for g in groups for v in g.trace if math.isfinite(v)]
    log = any(v > 0 for v in values)
    if log:
        shown = [v for v in values if v > 0] + ([threshold] if threshold > 0 else [])
        low, high = math.floor(math.log10(min(shown))), math.ceil(math.log10(max(shown)))
        if high <= low:
            high = low + 1
    else:
        low, high = min(values + [threshold, 0.0]), max(values + [threshold, 1.0])
    length = max((len(g.trace) for g in groups), default=1)
    left, top, right, bottom = _BOX

    def to_x(i: float) -> float:
        return left + (i - 1) / max(length - 1, 1) * (right - left)

    def to_y(v: float) -> float:
        at = math.log10(v) if log else v
        return bottom - (at - low) / (high - low) * (bottom - top)

    body = _axes("convergence", "iteration", "largest gap")
    body += _x_ticks(1.0, float(max(length, 2)), to_x)
    if log:
        step = max(1, (high - low) // 6)
        body += _y_ticks([(10.0 ** k, f"1e{k}") for k in range(low, high + 1, step)], to_y)
    else:
        body += _y_ticks([(t, f"{t:g}") for t in nice_ticks(low, high)], to_y)
    for k, g in enumerate(groups):
        points = [(to_x(i + 1), to_y(v)) for i, v in enumerate(g.trace) if math.isfinite(v) and (v > 0 or not log)]
        color = _CYCLE[k % len(_CYCLE)]
        if len(points) > 1:
            body.append(f"<polyline fill='none' stroke='{color}' stroke-width='1.5' points='"
                        + " ".join(f"{_n(x)},{_n(y)}" for x, y in points) + "'/>")
        if len(points) <= 30:
            body += [f"<circle cx='{_n(x)}' cy='{_n(y)}' r='2.5' fill='{color}'/>" for x, y in points]
    if threshold > 0 or not log:
        y = to_y(threshold)
        body.append(_line(left, y, right, y, _RED, 1.0, dash=True))
        body.append(_text(right - 3.0, y - 4.0, f"threshold {threshold:g}", anchor="end", size=10, color=_RED))
    if report.by and 1 < len(groups) <= 10:
        for k, g in enumerate(groups):
            y = top + 14.0 + 13.0 * k
            body.append(_line(right - 150.0, y - 4.0, right - 132.0, y - 4.0, _CYCLE[k % len(_CYCLE)], 2.0))
            body.append(_text(right - 128.0, y, g.label(report.by), size=10))
    return _svg(_PLOT_W, _PLOT_H, body)


def pictures(report: Report) -> list[tuple[str, str]]:
    """(title, SVG) of the report's three pictures; none when no group was raked."""
    if not report.raked_groups:
        return []
    return [("Margins", margins_svg(report)), ("Weights", weights_svg(report)), ("Convergence", trace_svg(report))]
