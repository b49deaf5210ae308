"""What the command line prints about a weighting on stderr: the table of results per
group, the cap that an efficiency or design effect chose, the warnings about margins that
are also --group-by columns and about a weighting that did not converge (an error with
--strict), and the doctor's finding that explains such a weighting best."""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from quelm.cli._base import _group_label
from quelm.cli._targets import CROSS, target_margins

if TYPE_CHECKING:
    from quelm import RakeResult

# The name of the one row of the summary of a weighting without groups.
ALL_ROWS = "(all rows)"


def labelled(results: RakeResult | dict[Any, RakeResult]) -> dict[str, RakeResult]:
    """The results of a weighting by the names the summary gives their groups: one result
    without groups is that of all rows."""
    if isinstance(results, dict):
        return {_group_label(k): r for k, r in results.items()}
    return {ALL_ROWS: results}


def _fmt(value: float, digits: int) -> str:
    return "inf" if math.isinf(value) else f"{value:.{digits}f}"


def summary_table(results: dict[str, RakeResult]) -> str:
    """A plain-text table with one row per RakeResult."""
    header = ["group", "n_valid", "iterations", "converged", "stalled", "max_target_gap",
              "efficiency_%", "weight_min", "weight_max", "weight_ratio"]
    rows = [header]
    for key, r in results.items():
        rows.append([key, str(r.n_valid), str(r.iterations), "yes" if r.converged else "no",
                     "yes" if r.stalled else "no", _fmt(r.max_target_gap, 4), _fmt(r.efficiency, 2),
                     _fmt(r.weight_min, 4), _fmt(r.weight_max, 4), _fmt(r.weight_ratio, 2)])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = []
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def _warn_margin_is_group(args: argparse.Namespace, prog: str = "quelm rake") -> None:
    """Warns about every --group-by column that is also a margin of the targets."""
    if not args.group_by or args.targets is None:
        return
    margins = target_margins(args.targets)
    for column in args.group_by:
        if any(column == margin or column in margin.split(CROSS) for margin in margins):
            print(f"{prog}: warning: '{column}' is a margin and also a --group-by column: every group "
                  f"holds one value of it, so no group can meet its targets; drop it from the targets or "
                  f"from --group-by", file=sys.stderr)


def _print_cap_choice(choice: Any) -> None:
    """Says which cap the wanted efficiency chose, and what it cost per margin."""
    cap = "no cap needed" if choice.max_cap is None else f"max_cap {choice.max_cap:.4g}"
    misses = ", ".join(f"{margin} {100 * gap:.2f} points" for margin, gap in choice.misses.items())
    print(f"efficiency {choice.wanted:.3g} wanted: {cap} (efficiency {choice.efficiency:.3g}, "
          f"{choice.steps} rakings); largest miss per margin: {misses}", file=sys.stderr)


def not_converged(results: dict[str, RakeResult], prog: str = "quelm rake", strict: bool = False) -> str | None:
    """The line about the groups with rows whose weighting did not converge: a warning, or
    with `strict` the error that says no output was written; None when every one
    converged."""
    stalled = [key for key, r in results.items() if r.n_valid > 0 and not r.converged]
    if not stalled:
        return None
    text = (f"the weighting did not converge in {len(stalled)} of {len(results)} "
            f"group{'s' if len(results) != 1 else ''}")
    if strict:
        return f"{prog}: error: {text}; with --strict no output is written"
    return f"{prog}: warning: {text}"


def _main_finding(found: Sequence[Any]) -> Any:
    """The finding that explains a run best: shares of a margin that do not sum to 1 (the
    other margins then cannot all be met, and the doctor's finding about the run blames
    them on each other), else the first about its non-convergence, else the first error."""
    for finding in found:
        if finding.code == "share-sum":
            return finding
    for code in ("not-converged", None):
        for finding in found:
            if finding.severity == "error" and (code is None or finding.code == code):
                return finding
    return None
