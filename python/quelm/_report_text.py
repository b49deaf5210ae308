"""The report of a weighting as text and HTML: the overview a Raked result prints (one line
per group, then its margins, long ones elided) and the HTML report of a notebook and of
``quelm rake --report x.html``: a title, what was weighted and how, a plain-language
summary, the design effects of the base weights, of the raking and of both, the groups
(with the doctor's finding next to each one that did not converge), the margins (a large
margin by its largest gaps) and the pictures as inline images, or a note saying why there are
none. Shares are printed in %, gaps (weighted - target) in percentage points, weights in
the units of the weight column. Every text from the data is escaped.
"""

from __future__ import annotations

import base64
import html
import io
import math
from dataclasses import dataclass, field
from typing import Any

from quelm._report import (HTML_GROUPS, CategorySums, GroupSums, Report, Shown, base_share, category_gap, diagnostic_row,
                           kish, largest_gaps, pooled_design_effect, ratio, respondents, respondents_text, target_text)

#: Categories of a margin shown in the text of a result before the rest is elided.
TEXT_CATEGORIES = 6
#: Groups shown in the text of a result before the rest is elided.
TEXT_GROUPS = 5


def _pct(value: float | None) -> str:
    return "" if value is None else f"{100 * value:.1f}%"


def _gap(value: float | None) -> str:
    """A gap (a difference of two shares) in percentage points, signed."""
    if value is None:
        return ""
    text = f"{100 * value:+.1f}"
    return "0.0" if text in ("+0.0", "-0.0") else text


def _num(value: float | None, digits: int = 3) -> str:
    return "" if value is None else f"{value:.{digits}g}"


def _many(value: float, form: str) -> str:
    """A number of respondents in the given format, or from 2^63 on in four digits (a
    number of 1e306 respondents has no use for its 307)."""
    return format(value, form) if abs(value) < 2.0 ** 63 else f"{value:.4g}"


def _counts_text(*values: float, grouping: bool = True) -> str:
    """The sum of the respondents() of the values as respondents_text shows a count."""
    counts = [respondents(v) for v in values]
    if all(isinstance(c, int) for c in counts):
        total = sum(counts)
        return f"{total:,}" if grouping else str(total)
    return respondents_text(sum(values), grouping)


def group_summary(report: Report, g: GroupSums) -> str:
    """One line: how the group's weighting went and what its weights cost."""
    row = diagnostic_row(report, g)
    left = respondents(g.left_null + g.left_zero)
    raked_text = respondents_text(g.raked_rows, grouping=False)
    head = f"{raked_text} of {respondents_text(g.rows, grouping=False)} rows raked" if left else \
        f"{raked_text} rows raked"
    if g.status == "not raked":
        reason = "no targets" if not g.raked else "no row to rake"
        return f"{head}, not raked ({reason})"
    how = "converged" if g.status == "converged" else "did NOT converge"
    text = (f"{head}, {how} in {row['iterations']} iterations (largest gap {_num(row['max_gap'], 2)}); "
            f"design effect {row['design_effect']:.2f}"
            + ("" if row["adjustment_design_effect"] is None else
               f" (raking alone {row['adjustment_design_effect']:.2f})")
            + ("" if row["effective_n"] is None else f", effective n {_many(row['effective_n'], '.0f')}")
            + ", "
            f"weights {_num(row['weight_min'], 4)}..{_num(row['weight_max'], 4)}")
    caps = [f"{respondents_text(getattr(g, name), grouping=False)} at the {word} cap" for name, word in (("at_min_cap", "lower"), ("at_max_cap", "upper"))
            if row[name]]
    if caps:
        text += "; " + ", ".join(caps)
    return text


def _elide(categories: list[CategorySums], limit: int) -> list[CategorySums | None]:
    if len(categories) <= limit:
        return list(categories)
    head = limit - 2
    return [*categories[:head], None, *categories[-1:]]


def margins_text(report: Report, g: GroupSums, *, indent: str = "  ", limit: int = TEXT_CATEGORIES) -> list[str]:
    """The margins of a group as aligned lines; a margin with many categories shows its
    first ones, an ellipsis with the number left out, and its last one."""
    header = ["margin", "category", "target", "unweighted"] + (["base"] if report.has_base else []) + [
        "weighted", "gap (pp)"]
    body: list[list[str]] = []
    for margin in g.margins:
        name = margin.name
        shown = _elide(margin.categories, limit)
        for c in shown:
            if c is None:
                body.append(["", f"... {len(margin.categories) - len(shown) + 1} more", *[""] * (len(header) - 2)])
                continue
            weighted = ratio(c.weight, g.raked_weight)
            cells = [name, "null" if c.label is None else c.label, target_text(c), _pct(base_share(c.rows, g.raked_rows))]
            if report.has_base:
                cells.append(_pct(base_share(c.base, g.raked_base)))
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
# HTML.

@dataclass
class Page:
    """What the HTML report shows beyond the report's own sums.

    ``title``; ``facts``: the "What was weighted" block, (label, text) pairs (the input, the
    targets, the options, the version, the date); ``findings``: group index -> the doctor's
    messages for a group that did not converge (``doctor_note``: why there are none, when
    the doctor could not be asked); ``base``: group index -> (respondents, sum of base,
    sum of base^2) of its raked rows (quelm._report.base_sums); ``pictures``: (title, SVG
    text or matplotlib Figure) pairs, ``pictures_note``: why there are none."""

    title: str = "Weighting report"
    facts: list[tuple[str, str]] = field(default_factory=list)
    findings: dict[int, list[str]] = field(default_factory=dict)
    doctor_note: str | None = None
    base: dict[int, tuple[float, float, float]] = field(default_factory=dict)
    pictures: list[tuple[str, Any]] = field(default_factory=list)
    pictures_note: str | None = None


def _e(value: object) -> str:
    return html.escape(str(value), quote=True)


def _table_html(header: list[str], rows: list[list[str]], numeric: set[int], css: str = "quelm") -> str:
    out = [f"<table class='{css}'><thead><tr>"]
    out += [f"<th>{_e(h)}</th>" for h in header]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append("<tr>" + "".join(
            f"<td class='{'num' if i in numeric else 'txt'}{' stalled' if cell == 'stalled' else ''}'>{_e(cell)}</td>"
            for i, cell in enumerate(row)) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def figure_png(figure: Any) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    import matplotlib.pyplot as plt

    plt.close(figure)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def picture_source(picture: Any) -> str:
    """The data URL of a picture of the page: an SVG text as it is, a matplotlib Figure as
    a PNG."""
    if isinstance(picture, str):
        return "data:image/svg+xml;base64," + base64.b64encode(picture.encode("utf-8")).decode("ascii")
    return "data:image/png;base64," + figure_png(picture)


STYLE = ("<style>div.quelm-report{font:14px/1.4 sans-serif;color:#222;max-width:1100px}"
         "div.quelm-report h1{font-size:22px;margin:8px 0 2px}div.quelm-report h2{font-size:17px;margin:18px 0 6px;"
         "border-bottom:1px solid #ccc}div.quelm-report h3{font-size:14px;margin:12px 0 4px}"
         "div.quelm-report p{margin:4px 0 8px}div.quelm-report .meta{color:#555}"
         "table.quelm,table.quelm-inputs{border-collapse:collapse;font:12px sans-serif;margin:4px 0 12px}"
         "table.quelm th,table.quelm td,table.quelm-inputs th,table.quelm-inputs td{border:1px solid #ddd;"
         "padding:2px 6px;vertical-align:top}table.quelm th{background:#f3f3f3}"
         "table.quelm-inputs th{background:#f7f7f7;text-align:left;font-weight:normal;color:#444}"
         "td.num{text-align:right}td.txt{text-align:left}div.quelm-report .stalled{color:#b00}"
         "div.quelm-report .finding{background:#fff4f4;border-left:3px solid #b00;padding:4px 8px;margin:4px 0 8px}"
         "div.quelm-report .finding ul{margin:2px 0}"
         "div.quelm-report .note{background:#f6f6f0;border-left:3px solid #999;padding:4px 8px}"
         "div.quelm-report img{max-width:100%;height:auto}</style>")

UNITS = ("Shares (target, unweighted, base, weighted) are in % of the group's raked respondents, "
         "counted by rows, base weight and final weight; a gap is weighted share minus target share, "
         "in percentage points.")


def _pct_html(value: float | None) -> str:
    return "" if value is None else f"{100 * value:.1f}%"


def _deff_rows(n: float, base: tuple[float, float, float] | None, adjustment: tuple[float, float],
               final: float | None, has_base: bool) -> list[list[str]]:
    """The three design effects as rows: design effect, effective n, efficiency (`final`:
    the final weights' design effect)."""
    def row(name: str, deff: float | None) -> list[str]:
        if deff is None:
            return [name, "not known", "", ""]
        return [name, f"{deff:.3f}", _many(n / deff, ",.0f") if math.isfinite(n) else "", f"{100 / deff:.1f}%"]

    base_deff = None if base is None else kish(*base)
    return [
        row("the base weights (the sample design)" if has_base else "no base weights (all 1)",
            base_deff if has_base else 1.0),
        row("the raking (final weight / base weight)", kish(n, *adjustment) if has_base else final),
        row("both (the final weights)", final),
    ]


def _summary(report: Report, page: Page, rows: int | None) -> list[str]:
    """The plain-language summary, sentence by sentence."""
    groups = report.groups
    raked = report.raked_groups
    raked_rows = sum(g.raked_rows for g in raked)
    total_rows = sum(g.rows for g in groups)
    left = total_rows - raked_rows
    out = []
    head = f"{respondents_text(total_rows)} respondents" if rows is None or rows == respondents(total_rows) else (
        f"{rows:,} rows ({respondents_text(total_rows)} respondents)")
    sentence = f"The data has {head}"
    if report.by:
        sentence += f" in {len(groups):,} groups by {', '.join(report.by)}"
    sentence += f"; {respondents_text(raked_rows)} were raked"
    if left > 0:
        sentence += f" and {respondents_text(left)} left out (a null or zero in a target column, base weight or frequency" \
                    ", or a group without targets)"
    out.append(sentence + ".")
    stalled = [g for g in raked if g.status == "stalled"]
    not_raked = len(groups) - len(raked)
    if not raked:
        out.append("No group was raked.")
    elif report.by:
        text = f"{len(raked) - len(stalled):,} of the {len(raked):,} raked groups converged"
        if stalled:
            text += f"; {len(stalled):,} did not (" + ", ".join(g.label(report.by) for g in stalled[:5]) + (
                ", ..." if len(stalled) > 5 else "") + "): see the doctor's findings below"
        if not_raked:
            text += f"; {not_raked:,} groups had no targets or no row to rake and keep their base weights"
        out.append(text + ".")
    else:
        g = raked[0]
        if stalled:
            out.append(f"The weighting did NOT converge: after {g.result.iterations} iterations the largest gap is "
                       f"{g.result.max_target_gap:.3g} (the threshold is {report.convergence_threshold:g}); "
                       "see the doctor's finding below.")
        else:
            out.append(f"The weighting converged in {g.result.iterations} iterations.")
    if raked:
        n = sum(g.raked_rows for g in raked)
        deff = pooled_design_effect(raked)
        if deff is not None and math.isfinite(n):
            out.append(f"The final weights have an efficiency of {100 / deff:.1f}%: the weighted sample is worth "
                       f"{_many(n / deff, ',.0f')} respondents chosen at random (design effect {deff:.3g}).")
        elif deff is not None:
            out.append(f"The final weights have an efficiency of {100 / deff:.1f}% (design effect {deff:.3g}).")
        if report.has_base:
            base = [page.base.get(g.index) for g in raked]
            if all(b is not None for b in base):
                b_deff = kish(sum(b[0] for b in base if b), sum(b[1] for b in base if b),
                              sum(b[2] for b in base if b))
                a_deff = kish(n, sum(g.adjustment_sum for g in raked), sum(g.adjustment_square for g in raked))
                if b_deff is not None and a_deff is not None:
                    out.append(f"Of that, the base weights (the sample design) bring a design effect of "
                               f"{b_deff:.3g} and the raking (final weight / base weight) one of {a_deff:.3g}.")
        weights = report.weight_range()
        if weights is not None:
            out.append(f"The weights in the column {report.weight_column!r} range from {weights[0]:.4g} to "
                       f"{weights[1]:.4g}.")
    return out


def _groups_table(report: Report, page: Page) -> tuple[str, int]:
    by = report.by
    with_findings = any(g.status == "stalled" for g in report.groups)
    header = [*by, "status", "rows raked", "left out", "iterations", "largest gap", "design effect: base",
              "raking", "both", "effective n", "weights (min..max)", "at a cap"]
    if with_findings:
        header.append("the doctor's finding")
    rows = []
    shown = report.groups[:HTML_GROUPS * 5]
    for g in shown:
        row = diagnostic_row(report, g)
        values = g.key if len(by) > 1 else (g.key,)
        base = page.base.get(g.index)
        raked = g.status != "not raked"
        base_deff = (1.0 if not report.has_base else (None if base is None else kish(*base))) if raked else None
        adjustment = row["adjustment_design_effect"] if report.has_base else row["design_effect"]
        cells = [*("null" if v is None else str(v) for v in (values if by else ())),
                 row["status"], respondents_text(g.raked_rows), _counts_text(g.left_null, g.left_zero),
                 str(row["iterations"]), _num(row["max_gap"], 2),
                 "" if base_deff is None else f"{base_deff:.3f}", "" if adjustment is None else f"{adjustment:.3f}",
                 "" if row["design_effect"] is None else f"{row['design_effect']:.3f}",
                 "" if row["effective_n"] is None else _many(row["effective_n"], ",.0f"),
                 "" if row["weight_min"] is None else f"{row['weight_min']:.4g}..{row['weight_max']:.4g}",
                 _counts_text(g.at_min_cap, g.at_max_cap, grouping=False)]
        if with_findings:
            cells.append(next(iter(page.findings.get(g.index, [])), "") if g.status == "stalled" else "")
        rows.append(cells)
    numeric = set(range(len(by) + 1, len(by) + 11))
    return _table_html(header, rows, numeric), len(shown)


def _margin_rows(report: Report, g: GroupSums) -> tuple[list[list[str]], list[str]]:
    """The rows of a group's margins table, and the notes on the large margins."""
    rows, notes = [], []
    for margin in g.margins:
        shown: Shown = largest_gaps(g.raked_weight, margin)
        for i, c in enumerate(shown.categories):
            cells = [margin.name if i == 0 else "", "null" if c.label is None else c.label,
                     respondents_text(c.rows), target_text(c), _pct_html(base_share(c.rows, g.raked_rows))]
            if report.has_base:
                cells.append(_pct_html(base_share(c.base, g.raked_base)))
            cells += [_pct_html(ratio(c.weight, g.raked_weight)), _gap(category_gap(g.raked_weight, c))]
            rows.append(cells)
        if shown.ranked:
            note = (f"The margin {margin.name} has {len(margin.categories):,} categories: the "
                    f"{len(shown.categories):,} with the largest gaps are shown, largest first. The other "
                    f"{shown.left_out:,} have targets of {100 * shown.left_target:.1f}% together and a weighted "
                    f"share of {100 * shown.left_weighted:.1f}%")
            if shown.left_largest_gap is not None:
                note += f"; their largest gap is {100 * shown.left_largest_gap:.2f} percentage points"
            if shown.left_without_target:
                note += f"; {shown.left_without_target:,} of them have no target"
            notes.append(note + ". margins() (or --report margins.csv) holds every category.")
    return rows, notes


def _findings_html(page: Page, g: GroupSums) -> str:
    found = page.findings.get(g.index)
    if not found:
        return "The doctor's finding: none." if page.doctor_note is None else ""
    return "The doctor's findings:<ul>" + "".join(f"<li>{_e(f)}</li>" for f in found) + "</ul>"


def html_view(report: Report, page: Page) -> str:
    """The report as an HTML fragment (a notebook's view; html_document makes a page of it)."""
    parts = [STYLE, "<div class='quelm-report'>", f"<h1>{_e(page.title)}</h1>"]
    if page.facts:
        parts.append("<h2>What was weighted</h2><table class='quelm-inputs'><tbody>")
        parts += [f"<tr><th>{_e(label)}</th><td>{_e(value)}</td></tr>" for label, value in page.facts]
        parts.append("</tbody></table>")
    parts.append("<h2>Summary</h2>")
    rows = next((int(v.replace(",", "")) for k, v in page.facts if k == "rows"), None)
    parts += [f"<p>{_e(sentence)}</p>" for sentence in _summary(report, page, rows)]
    raked = report.raked_groups
    if raked:
        n = sum(g.raked_rows for g in raked)
        base = [page.base.get(g.index) for g in raked]
        pooled_base = None if any(b is None for b in base) else (
            sum(b[0] for b in base if b), sum(b[1] for b in base if b), sum(b[2] for b in base if b))
        parts.append("<h3>Design effects (Kish)" + (" over all raked groups" if report.by else "") + "</h3>")
        parts.append(_table_html(["design effect of", "design effect", "effective n", "efficiency"],
                                 _deff_rows(n, pooled_base,
                                            (sum(g.adjustment_sum for g in raked),
                                             sum(g.adjustment_square for g in raked)),
                                            pooled_design_effect(raked), report.has_base),
                                 {1, 2, 3}))
    stalled = [g for g in report.groups if g.status == "stalled"]
    if stalled:
        parts.append("<h2>Did not converge</h2>")
        if page.doctor_note:
            parts.append(f"<p class='note'>{_e(page.doctor_note)}</p>")
        for g in stalled[:HTML_GROUPS * 5]:
            label = g.label(report.by) or "The weighting"
            parts.append(f"<div class='finding'><b>{_e(label)}</b>: largest gap {g.result.max_target_gap:.3g} after "
                         f"{g.result.iterations} iterations. {_findings_html(page, g)}</div>")
    parts.append("<h2>Groups</h2>" if report.by else "<h2>The weighting</h2>")
    table, shown = _groups_table(report, page)
    parts.append(table)
    if len(report.groups) > shown:
        parts.append(f"<p class='note'>... {len(report.groups) - shown:,} more groups (diagnostics() holds them "
                     "all).</p>")
    parts.append(f"<p class='meta'>Weights (min..max) are in the units of the weight column "
                 f"{_e(repr(report.weight_column))}. The largest gap is |weighted - target count| / (target count "
                 "+ 1), the quantity the convergence threshold is compared with.</p>")
    parts.append("<h2>Margins</h2>")
    parts.append(f"<p class='meta'>{_e(UNITS)}</p>")
    header = ["margin", "category", "rows", "target", "unweighted"] + (["base"] if report.has_base else []) + [
        "weighted", "gap (percentage points)"]
    for g in raked[:HTML_GROUPS]:
        if report.by:
            parts.append(f"<h3>{_e(g.label(report.by))}</h3>")
        if g.status == "stalled":
            parts.append(f"<div class='finding'>Did not converge. {_findings_html(page, g)}</div>")
        rows_, notes = _margin_rows(report, g)
        parts.append(_table_html(header, rows_, set(range(2, len(header)))))
        parts += [f"<p class='note'>{_e(note)}</p>" for note in notes]
    if len(raked) > HTML_GROUPS:
        parts.append(f"<p class='note'>... {len(raked) - HTML_GROUPS:,} more groups (margins() holds them "
                     "all).</p>")
    parts.append("<h2>Pictures</h2>")
    if page.pictures_note:
        parts.append(f"<p class='note'>{_e(page.pictures_note)}</p>")
    for title, figure in page.pictures:
        parts.append(f"<h3>{_e(title)}</h3>")
        parts.append(f"<img alt='{_e(title)}' src='{picture_source(figure)}'/>")
    parts.append("</div>")
    return "".join(parts)


def html_document(body: str, title: str) -> str:
    return (f"<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
            f"<meta name='viewport' content='width=device-width, initial-scale=1'><title>{_e(title)}</title>"
            f"</head><body>{body}</body></html>\n")
