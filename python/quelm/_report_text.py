"""The report of a weighting as text and HTML: the overview a Raked result prints (one line
per group, then its margins, long ones elided) and the HTML view of a notebook and of
``quelm rake --report x.html`` (summary table, margins tables, the pictures as inline PNGs).
"""

from __future__ import annotations

import base64
import html
import io
from typing import Any

from quelm._report import HTML_GROUPS, CategorySums, GroupSums, Report, diagnostic_row, ratio, respondents

#: Categories of a margin shown in the text of a result before the rest is elided.
TEXT_CATEGORIES = 6
#: Groups shown in the text of a result before the rest is elided.
TEXT_GROUPS = 5


def _pct(value: float | None) -> str:
    return "" if value is None else f"{100 * value:.1f}%"


def _gap(value: float | None) -> str:
    if value is None:
        return ""
    text = f"{100 * value:+.1f}%"
    return "0.0%" if text in ("+0.0%", "-0.0%") else text


def _num(value: float | None, digits: int = 3) -> str:
    return "" if value is None else f"{value:.{digits}g}"


def group_summary(report: Report, g: GroupSums) -> str:
    """One line: how the group's weighting went and what its weights cost."""
    row = diagnostic_row(report, g)
    left = respondents(g.left_null + g.left_zero)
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


def _elide(categories: list[CategorySums], limit: int) -> list[CategorySums | None]:
    if len(categories) <= limit:
        return list(categories)
    head = limit - 2
    return [*categories[:head], None, *categories[-1:]]


def margins_text(report: Report, g: GroupSums, *, indent: str = "  ", limit: int = TEXT_CATEGORIES) -> list[str]:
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
            weighted = ratio(c.weight, g.raked_weight)
            cells = [name, "null" if c.label is None else c.label, _pct(c.target), _pct(ratio(c.rows, g.raked_rows))]
            if report.has_base:
                cells.append(_pct(ratio(c.base, g.raked_base)))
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
        row = diagnostic_row(report, g)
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
                weighted = ratio(c.weight, g.raked_weight)
                cells = [margin.name if i == 0 else "", "null" if c.label is None else c.label, str(respondents(c.rows)),
                         _pct(c.target),
                         _pct(ratio(c.rows, g.raked_rows))]
                if report.has_base:
                    cells.append(_pct(ratio(c.base, g.raked_base)))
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

