"""What quelm.rake returns: ``Raked`` (the weighted table in the caller's frame type, the
weights, the results per group, the report and the doctor's findings) and ``CapChoice``
(the cap that ``efficiency=`` or ``design_effect=`` chose).
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm import _report_plot, _report_svg, _report_text
from quelm._call import RakeCall
from quelm._design import ReplicateDesign
from quelm._quelm_engine import RakeResult
from quelm._replicates import Later
from quelm._report import Report, diagnostics_table, margins_table
from quelm._rules import GroupValue, population_text


@dataclass(frozen=True)
class CapChoice:
    """The cap that ``quelm.rake(..., efficiency=...)`` chose.

    ``max_cap``: the chosen upper cap (None when the weights reach the efficiency without
    one). ``wanted``: the efficiency asked for (0..1). ``efficiency``: the smallest
    efficiency of a raked group at that cap (0..1). ``steps``: the rakings the search made.
    ``misses``: margin name (a crossed margin's names joined by " x ") -> the largest
    |weighted share - target share| over its categories (and groups) at that cap.
    """

    max_cap: float | None
    wanted: float
    efficiency: float
    steps: int
    misses: dict[str, float] = field(default_factory=dict)


class Raked:
    """What quelm.rake returns.

    ``table``: the input table with the weight column appended, in the caller's frame
    type (pyarrow Table or RecordBatch, pandas or polars DataFrame; any other producer
    gets an object with ``__arrow_c_stream__``). ``weights``: the weight column alone, in
    the same kind (a pyarrow array, a pandas or polars Series, or an Arrow stream object).
    ``results``: the RakeResult of the table, or with ``by`` a dict from each group's value
    (a scalar for one ``by`` column, a tuple for several, None for a null) to its
    RakeResult, groups in order of their first row. ``raked_groups``: with ``by``, the
    group values that had targets (the others keep their base weights). ``cap_choice``:
    with ``efficiency`` or ``design_effect``, the cap that the search chose and how far each
    margin misses its target at it (a ``quelm.CapChoice``), else None.

    When ``data`` was a design: ``design`` (the weighted Design or ReplicateDesign, whose
    weights are the raked ones), ``replicate_weights`` (a replicate design's replicates,
    each raked by the same call, one column per replicate named as the design's, in the
    caller's frame type; None otherwise), ``replicates_not_converged`` (how many of them
    did not converge) and ``estimate(...)`` (quelm.estimate on the weighted design).

    The report of the weighting: ``margins()`` and ``diagnostics()`` (pyarrow Tables),
    ``plot()`` (matplotlib), the printed text and, in a notebook, an HTML view. The doctor's
    findings: ``check()``.
    """

    __slots__ = ("_table", "weights", "results", "raked_groups", "_rows", "_pending", "_report", "_call",
                 "cap_choice", "design", "_replicate_weights", "replicates_not_converged", "_later")

    # A weighted replicate design's result builds its replicate columns when first read.
    table = Later("_table")
    replicate_weights = Later("_replicate_weights")

    def __init__(self, table: Any, weights: Any, results: RakeResult | dict[GroupValue, RakeResult],
                 raked_groups: list[GroupValue] | None, rows: int,
                 report: Callable[[], Report] | None = None) -> None:
        self.table = table
        self.weights = weights
        self.results = results
        self.raked_groups = raked_groups
        self._rows = rows
        self._pending = report
        self._report: Report | None = None
        self._call: RakeCall | None = None  # the arguments of the call, for check()
        self.cap_choice: CapChoice | None = None
        self.design: Any = None  # the weighted design, when quelm.rake weighted a design
        self.replicate_weights = None
        self.replicates_not_converged = 0
        self._later: Callable[[Any], None] | None = None

    _weighting = "quelm.rake"  # what made this result, as quelm.estimate names it

    def estimate(self, **arguments: Any) -> Any:
        """Estimates with standard errors from the weighted design (``.design``): the
        keywords of quelm.estimate (mean, total, proportion, ratio, by, level). A weighting
        of a plain table has no design: a ValueError says to weight quelm.design(...)."""
        from quelm._estimate import estimate

        return estimate(self, **arguments)

    def check(self) -> list[Any]:
        """The doctor's findings about this weighting (see quelm.check)."""
        from quelm._doctor import check

        return check(self)

    def __iter__(self) -> Iterator[Any]:
        """Unpacks as (table, results)."""
        return iter((self.table, self.results))

    def _get_report(self) -> Report:
        if self._report is None:
            if self._pending is None:
                raise ValueError("this Raked result carries no report (it was not made by quelm.rake)")
            self._report = self._pending()
            self._pending = None
        return self._report

    def margins(self) -> Any:
        """The margins table (a pyarrow.Table): one row per group, margin and category.

        Columns: the ``by`` columns (with ``by``), ``margin`` (the column name; a crossed
        margin's names joined by " x "), ``category`` (the key's text, " x " between the
        keys of a crossed category; null for rows with a null), ``rows`` (respondents
        raked in the category: a row counts its frequency), ``target`` (proportion; null
        for a category of the data that has no target), ``unweighted``, ``base`` (only with
        ``base_weight``) and ``weighted`` (shares of the group's raked respondents, by
        count, base weight and final weight), ``gap`` (weighted - target) and
        ``weight_sum`` (the category's sum of final weight x frequency). Target
        categories that no row carries are listed with 0 rows. Groups without targets
        have no rows here. ``rows`` is int64, or float64 as in diagnostics() when a count
        reaches 2^63; a share whose group sum is more than the largest double (base
        weights or frequencies summing past 1.8e308, which only ``total=`` allows) is
        null: it is not known, rather than shown as 0 or NaN."""
        return margins_table(self._get_report())

    def diagnostics(self) -> Any:
        """The summary table (a pyarrow.Table): one row per group (one row without ``by``).

        Columns: the ``by`` columns, ``status`` ("converged"; "stalled": ran out of
        iterations or stopped improving; "not raked": no targets, or no row to rake),
        ``rows`` (respondents of the group: a row counts its frequency, a row with a null
        frequency counts 1), ``rows_raked``, ``left_out_null`` (a null in a target
        column, the base weight or the frequency), ``left_out_zero`` (a zero base weight
        or frequency), ``iterations``, ``converged``, ``max_gap`` (the largest remaining
        gap as the convergence threshold measures it: |weighted - target count| /
        (target count + 1)), ``design_effect``, ``effective_n`` and ``efficiency``
        (Kish, of the final weights over the raked respondents; efficiency is a
        proportion, 1 / design effect), ``adjustment_design_effect`` and
        ``adjustment_effective_n`` (Kish of final weight / base weight; null without base
        weights), ``weight_min``, ``weight_max``, ``weight_ratio`` (of the final weights
        of the raked rows), ``at_min_cap``, ``at_max_cap`` (respondents whose weight sits
        at a cap) and ``trace`` (the largest gap after each iteration).

        The respondent counts (``rows``, ``rows_raked``, ``left_out_null``,
        ``left_out_zero``, ``at_min_cap``, ``at_max_cap``) are int64 (fractional frequencies
        summed and rounded) while every count of the column is below 2^63; with frequencies
        that sum beyond (1e306 and the like) the column is float64 and holds the sums as
        doubles, as no integer type holds them, and a count of more than the largest double
        (frequencies summing past 1.8e308, which only ``total=`` allows) is null, as are
        the effective n of such a group and a ``weight_ratio`` beyond the doubles. The
        design effects hold for weights anywhere in the doubles (1e308 and subnormals)."""
        return diagnostics_table(self._get_report())

    def plot(self, kind: str = "margins", *, by_group: bool | Sequence[GroupValue] = False, ax: Any = None) -> Any:
        """Draws the weighting with matplotlib (``pip install quelm[plot]``) and returns the
        Figure.

        ``kind``: "margins" (target, unweighted, base and weighted share of every
        category, one panel per margin), "weights" (histogram of weight / mean weight,
        the scale of the caps, with the caps marked) or "trace" (the largest gap after
        each iteration, log scale, with the convergence threshold). ``by_group``: False
        pools the groups (margins, weights; the trace always draws one line per group),
        True draws every raked group (up to 20), a list of group values those groups.
        ``ax``: a matplotlib Axes to draw into (for "margins", a list of Axes, one per
        panel)."""
        if kind not in _report_plot.PLOT_KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, _report_plot.PLOT_KINDS))}, not {kind!r}")
        if not isinstance(by_group, bool) and not isinstance(by_group, Sequence):
            raise TypeError(f"by_group must be a bool or a sequence of group values, not {by_group!r}")
        report = self._get_report()
        if kind == "margins":
            return _report_plot.plot_margins(report, by_group, ax)
        if kind == "weights":
            return _report_plot.plot_weights(report, report.frequency, by_group, ax)
        return _report_plot.plot_trace(report, True if by_group is False else by_group, ax)

    def _head(self) -> str:
        """The overview line. Its weights are those of the weight column (over the raked
        rows); a Raked without a report shows the raking's relative weights instead (each
        group's on the scale where the caps apply, about 1 on average), so named."""
        results = [self.results] if isinstance(self.results, RakeResult) else list(self.results.values())
        raked = [r for r in results if r.n_valid > 0]
        if not raked:
            return f"Raked(rows={self._rows}, raked=0)"
        head = f"Raked(rows={self._rows}, raked={sum(r.n_valid for r in raked)}"
        if not isinstance(self.results, RakeResult):
            head += f", groups={len(results)}"
        weights = None if self._pending is None and self._report is None else self._get_report().weight_range()
        if weights is None:
            scale = f"relative_weights=[{min(r.weight_min for r in raked):.4g}..{max(r.weight_max for r in raked):.4g}]"
        else:
            scale = f"weights=[{weights[0]:.4g}..{weights[1]:.4g}]"
        return (
            f"{head}, iterations={max(r.iterations for r in raked)}, "
            f"converged={all(r.converged for r in raked)}, "
            f"max_target_gap={max(r.max_target_gap for r in raked):.3g}, "
            f"efficiency={min(r.efficiency for r in raked):.2f}%, {scale})"
        )

    def __repr__(self) -> str:
        """The overview line, then per group (the first five) how the weighting went and
        its margins (long margins elided); for a replicate design, a line on its replicates."""
        head = self._head()
        replicates = _replicates_line(self)
        if replicates is not None:
            head += f"\n  {replicates}"
        if self._pending is None and self._report is None:
            return head
        return _report_text.text(self._get_report(), head)

    def _repr_html_(self) -> str:
        """The HTML view of a notebook: the report of to_html() without the page around it."""
        return self._html()

    def to_html(self, *, title: str | None = None, source: str | None = None) -> str:
        """The report as a standalone HTML page (what ``quelm rake --report x.html`` writes):
        a title (``title``, "Weighting report" by default), what was weighted (the input:
        ``source``, such as a file name, else the kind of table; the targets, the options,
        the quelm version and the date), a plain-language summary, the design effects of
        the base weights, of the raking and of both, the doctor's finding next to each group
        that did not converge, the groups, the margins (a margin of more than 50 categories
        by its 50 largest gaps, the rest summarised) and the pictures (drawn as SVG, without
        matplotlib). Every text is escaped."""
        if title is not None and not isinstance(title, str):
            raise TypeError(f"title must be a str, not {type(title).__name__!r}")
        if source is not None and not isinstance(source, str):
            raise TypeError(f"source must be a str, not {type(source).__name__!r}")
        page_title = title if title is not None else "Weighting report"
        return _report_text.html_document(self._html(page_title, source), page_title)

    def _html(self, title: str = "Weighting report", source: str | None = None) -> str:
        from quelm._report import base_sums

        report = self._get_report()
        call = self._call
        page = _report_text.Page(title=title, facts=self._facts(source))
        page.base = base_sums(report, None if call is None else call.base_weight,
                              None if call is None else call.frequency) if report.raked_groups else {}
        stalled = [g for g in report.groups if g.status == "stalled"]
        if stalled:
            page.findings, page.doctor_note = self._findings(report, stalled)
        if not report.raked_groups:
            page.pictures_note = "No pictures: no group was raked."
        else:
            page.pictures = _report_svg.pictures(report)
        return _report_text.html_view(report, page)

    def _findings(self, report: Report, stalled: list[Any]) -> tuple[dict[int, list[str]], str | None]:
        """The doctor's messages for each group that did not converge (see check())."""
        try:
            findings = self.check()
        except Exception as exc:  # the report still shows every figure of the weighting
            return {}, f"The doctor could not examine this weighting: {type(exc).__name__}: {exc}"
        order = {"error": 0, "warning": 1, "info": 2}
        out: dict[int, list[str]] = {}
        for g in stalled:
            mine = [f for f in findings if f.group == g.key]
            mine.sort(key=lambda f: order.get(f.severity, 3))
            out[g.index] = [f"{f.severity}: {f.message}" for f in mine[:3]]
        return out, None

    def _facts(self, source: str | None) -> list[tuple[str, str]]:
        """The "What was weighted" block of the HTML report: (label, text) pairs."""
        import datetime

        from quelm._version import installed_version

        call = self._call
        facts: list[tuple[str, str]] = []
        if source is not None:
            facts.append(("input", source))
        elif call is not None and call.data is not None:
            kind = type(call.data)
            facts.append(("input", f"a {kind.__module__.split('.')[0]}.{kind.__qualname__}"))
        facts.append(("rows", f"{self._rows:,}"))
        if call is None:
            facts.append(("targets", "not known (this result was not made by quelm.rake)"))
        else:
            if call.by:
                facts.append(("groups by", ", ".join(call.by)))
            facts.append(("targets", _targets_text(call)))
            facts.append(("base weight", call.base_weight or "none (every row starts at 1)"))
            if call.frequency is not None:
                facts.append(("frequency", call.frequency))
            facts.append(("weight column", call.weight_column))
            options = [f"min_cap={call.min_cap}", f"max_cap={call.max_cap}", f"max_iterations={call.max_iterations}",
                       f"convergence_threshold={call.convergence_threshold:g}", f"cap_correction={call.cap_correction}",
                       f"drop_nulls={call.drop_nulls}", f"total={call.total}"]
            facts.append(("options", ", ".join(options)))
            if call.wanted_efficiency is not None and self.cap_choice is not None:
                choice = self.cap_choice
                facts.append(("efficiency asked", f"{100 * choice.wanted:.1f}%: the search chose max_cap="
                              f"{choice.max_cap} ({100 * choice.efficiency:.1f}% reached in {choice.steps} rakings)"))
        facts.append(("quelm version", installed_version()))
        facts.append(("date", datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z").strip()))
        return facts


def _margins_text(margins: Any) -> str:
    def unit(m: Any) -> str:
        if m.counts:
            return f", in counts of {population_text(m.total)}"
        return ", in percent" if m.percent else ""
    return "; ".join(f"{m.name} ({len(m.shares):,} categories{unit(m)})" for m in margins)


def _targets_text(call: RakeCall) -> str:
    """The targets of a call in one line: each margin and its number of categories."""
    if call.targets is not None:
        return _margins_text(call.targets)
    schemes = call.schemes or ()
    text = f"{len(schemes):,} schemes by {call.by[0]}"
    if schemes:
        text += f", the first: {_margins_text(schemes[0][1])}"
    if call.default_scheme is not None:
        text += f"; a default scheme: {_margins_text(call.default_scheme)}"
    if call.group_totals:
        text += f"; group totals for {len(call.group_totals):,} groups"
    return text


def _replicates_line(result: Any) -> str | None:
    """How the replicates of a weighted replicate design went, in one line (None for any
    other result). It reads the design, not the replicate columns, which are built only
    when asked for."""
    design = result.design
    if not isinstance(design, ReplicateDesign):
        return None
    failed = result.replicates_not_converged
    state = "all converged" if not failed else f"{failed} did NOT converge (kept as they are)"
    return f"{len(design.columns)} replicates ({design.method}) weighted by the same call: {state}"
