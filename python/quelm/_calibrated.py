"""What quelm.calibrate returns: ``Calibrated`` (the weighted table in the caller's frame
type, the weights and their adjustment factors g, the results per group, the margins and
diagnostics tables, pictures, an HTML page and the doctor's findings), ``CalibrationResult``
(how one group's calibration went) and ``Constraint`` (one total: its target and its
weighted sums before and after).
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from quelm._call import CalibrateCall
from quelm._findings import Finding, in_group
from quelm._raked import _replicates_line
from quelm._replicates import Later
from quelm._rules import GroupValue, population_text

#: The kinds of a constraint: the population size (the intercept), a category of a
#: margin, the total of a numeric column.
CONSTRAINT_KINDS = ("population", "category", "total")

#: Constraints listed on the HTML page before the rest is summarised.
HTML_CONSTRAINTS = 60


@dataclass(frozen=True)
class CalibrationResult:
    """How the calibration of one group went.

    ``converged``: every total met to the tolerance; ``iterations``: Newton steps taken;
    ``max_gap``: the largest |target - weighted| / (1 + |target|) left; ``efficiency``: Kish
    efficiency of the final weights over the calibrated respondents, in percent (as
    RakeResult's); ``g_min``, ``g_max``: the range of the adjustment factors; ``n_valid``:
    the calibrated respondents (a row counts its frequency); ``negative``, ``zero``: rows
    whose weight came out below 0 or at 0 (linear calibration without bounds can do that)."""

    converged: bool
    iterations: int
    max_gap: float
    efficiency: float
    g_min: float
    g_max: float
    n_valid: float
    negative: int
    zero: int

    def __repr__(self) -> str:
        return (f"CalibrationResult(converged={self.converged}, iterations={self.iterations}, "
                f"max_gap={self.max_gap:.3g}, efficiency={self.efficiency:.2f}%, "
                f"g=[{self.g_min:.4g}..{self.g_max:.4g}], n_valid={self.n_valid:g}"
                + (f", negative={self.negative}" if self.negative else "") + ")")


@dataclass(frozen=True)
class Constraint:
    """One total of a calibration: ``kind`` (CONSTRAINT_KINDS), ``margin`` (the column; a
    crossed margin's names joined by " x "; None for the population), ``category`` (its
    text, " x " between the keys of a crossed one; None but for a category), ``target`` (the
    population total), ``before`` and ``after`` (the weighted totals with the base weights
    and with the final weights)."""

    kind: str
    margin: str | None
    category: str | None
    target: float
    before: float
    after: float

    @property
    def gap(self) -> float:
        return self.after - self.target

    @property
    def relative_gap(self) -> float | None:
        return None if self.target == 0 else self.gap / abs(self.target)


class Calibrated:
    """What quelm.calibrate returns.

    ``table``: the input table with the weight column appended, in the caller's frame type
    (as quelm.rake's). ``weights``: the weight column; ``g``: the adjustment factors
    weight / base weight, in the same kind (null where the weight is null). ``results``:
    the CalibrationResult of the table, or with ``by`` a dict from each group's value (a
    scalar for one ``by`` column, a tuple for several, None for a null) to its result.
    ``margins()`` and ``diagnostics()`` (pyarrow Tables), ``plot()`` (matplotlib),
    ``to_html()`` and ``check()`` report on it. When ``data`` was a design: ``design``,
    ``replicate_weights``, ``replicates_not_converged`` and ``estimate(...)`` as quelm.rake's
    result has them.
    """

    __slots__ = ("_table", "weights", "g", "results", "_call", "_keys", "_constraints", "_native", "design",
                 "_replicate_weights", "replicates_not_converged", "_later")

    # A weighted replicate design's result builds its replicate columns when first read.
    table = Later("_table")
    replicate_weights = Later("_replicate_weights")

    def __init__(self, table: Any, weights: Any, g: Any, call: CalibrateCall, keys: list[GroupValue],
                 parts: Sequence[tuple[CalibrationResult, tuple[Constraint, ...]]], native: Any) -> None:
        self.table = table
        self.weights = weights
        self.g = g
        self._call = call
        self._keys = keys
        self._constraints = [c for _, c in parts]
        self._native = native  # the weighted table as the native calibration gave it
        self.design: Any = None  # the weighted design, when quelm.calibrate weighted a design
        self.replicate_weights = None
        self.replicates_not_converged = 0
        self._later: Callable[[Any], None] | None = None
        results = [r for r, _ in parts]
        self.results: CalibrationResult | dict[GroupValue, CalibrationResult] = (
            dict(zip(keys, results)) if call.by else results[0])

    _weighting = "quelm.calibrate"  # what made this result, as quelm.estimate names it

    def estimate(self, **arguments: Any) -> Any:
        """Estimates with standard errors from the weighted design (``.design``): the
        keywords of quelm.estimate (mean, total, proportion, ratio, by, level). A weighting
        of a plain table has no design: a ValueError says to weight quelm.design(...)."""
        from quelm._estimate import estimate

        return estimate(self, **arguments)

    def __iter__(self) -> Iterator[Any]:
        """Unpacks as (table, results)."""
        return iter((self.table, self.results))

    def _results(self) -> list[CalibrationResult]:
        return [self.results] if isinstance(self.results, CalibrationResult) else list(self.results.values())

    # -- tables ------------------------------------------------------------------------

    def _group_columns(self, pa: Any) -> dict[str, Any]:
        """The ``by`` columns of the tables: each group's value, typed as in the data."""
        if not self._call.by:
            return {}
        values = [k if len(self._call.by) > 1 else (k,) for k in self._keys]
        native = pa.table(self._native)
        out = {}
        for i, name in enumerate(self._call.by):
            try:
                out[name] = pa.array([v[i] for v in values], native.schema.field(name).type)
            except (pa.ArrowException, TypeError, KeyError):
                out[name] = pa.array([None if v[i] is None else str(v[i]) for v in values], pa.string())
        return out

    def margins(self) -> Any:
        """The totals table (a pyarrow.Table): a row per group and total. Columns: the ``by``
        columns, ``kind`` ("population", "category" or "total"), ``margin``, ``category``,
        ``target``, ``before`` (weighted by the base weights), ``after`` (by the final
        weights), ``gap`` (after - target) and ``relative_gap`` (gap / |target|; null for a
        target of 0)."""
        import pyarrow as pa

        groups = self._group_columns(pa)
        rows: dict[str, list[Any]] = {name: [] for name in groups}
        fields: dict[str, list[Any]] = {k: [] for k in ("kind", "margin", "category", "target", "before", "after",
                                                       "gap", "relative_gap")}
        for index, constraints in enumerate(self._constraints):
            for c in constraints:
                for name, column in groups.items():
                    rows[name].append(column[index].as_py())
                for name, value in (("kind", c.kind), ("margin", c.margin), ("category", c.category),
                                    ("target", c.target), ("before", c.before), ("after", c.after),
                                    ("gap", c.gap), ("relative_gap", c.relative_gap)):
                    fields[name].append(value)
        columns = {name: pa.array(values, groups[name].type) for name, values in rows.items()}
        columns.update({name: pa.array(values, pa.string() if name in ("kind", "margin", "category")
                                       else pa.float64()) for name, values in fields.items()})
        return pa.table(columns)

    def diagnostics(self) -> Any:
        """The summary table (a pyarrow.Table): a row per group. Columns: the ``by`` columns,
        ``n_valid``, ``converged``, ``iterations``, ``max_gap``, ``efficiency`` (a
        proportion), ``design_effect``, ``g_min``, ``g_max``, ``negative``, ``zero``."""
        import pyarrow as pa

        results = self._results()
        columns = dict(self._group_columns(pa))
        columns.update({
            "n_valid": pa.array([r.n_valid for r in results], pa.float64()),
            "converged": pa.array([r.converged for r in results], pa.bool_()),
            "iterations": pa.array([r.iterations for r in results], pa.int64()),
            "max_gap": pa.array([r.max_gap for r in results], pa.float64()),
            "efficiency": pa.array([r.efficiency / 100.0 for r in results], pa.float64()),
            "design_effect": pa.array([100.0 / r.efficiency if r.efficiency > 0 else None for r in results],
                                      pa.float64()),
            "g_min": pa.array([r.g_min for r in results], pa.float64()),
            "g_max": pa.array([r.g_max for r in results], pa.float64()),
            "negative": pa.array([r.negative for r in results], pa.int64()),
            "zero": pa.array([r.zero for r in results], pa.int64()),
        })
        return pa.table(columns)

    # -- pictures and pages ------------------------------------------------------------

    def _g_values(self) -> list[float]:
        import pyarrow as pa

        native = pa.table(self._native)
        column = native.column(self._call.weight_column)
        base = (native.column(self._call.base_weight).cast(pa.float64()) if self._call.base_weight is not None
                else None)
        weights = column.to_pylist()
        bases = base.to_pylist() if base is not None else [1.0] * len(weights)
        return [w / d for w, d in zip(weights, bases) if w is not None and d]

    def plot(self, kind: str = "g", *, ax: Any = None) -> Any:
        """A matplotlib Figure: ``kind="g"`` the distribution of the adjustment factors (with
        the bounds), ``"totals"`` every total's relative gap before and after."""
        from quelm._report_plot import pyplot

        if kind not in ("g", "totals"):
            raise ValueError(f"kind must be 'g' or 'totals', not {kind!r}")
        plt = pyplot()
        if ax is None:
            figure, ax = plt.subplots(figsize=(7.5, 3.6))
        else:
            figure = ax.figure
        if kind == "g":
            values = self._g_values()
            low, high = min(values), max(values)
            if high - low > 1e-9 * max(1.0, abs(high)):
                ax.hist(values, bins=min(60, max(10, int(math.sqrt(len(values))))), color="#4c72b0")
            else:  # every row's g (all but) the same, as at a bound or with the population alone: one bar
                half = 0.01 * max(1.0, abs(high))
                ax.hist(values, bins=1, range=(low - half, high + half), color="#4c72b0")
            if self._call.bounds is not None:
                for bound in self._call.bounds:
                    if math.isfinite(bound):
                        ax.axvline(bound, color="#b00", linestyle="--", linewidth=1)
            ax.set_xlabel("g = weight / base weight")
            ax.set_ylabel("rows")
            ax.set_title(f"Adjustment factors ({self._call.method})")
        else:
            constraints = [c for group in self._constraints for c in group if c.target != 0]
            labels = [_label(c) for c in constraints]
            before = [100.0 * (c.before - c.target) / abs(c.target) for c in constraints]
            after = [100.0 * (c.relative_gap or 0.0) for c in constraints]
            positions = range(len(constraints))
            ax.barh([p + 0.2 for p in positions], before, height=0.4, label="base weights", color="#bbbbbb")
            ax.barh([p - 0.2 for p in positions], after, height=0.4, label="calibrated", color="#4c72b0")
            ax.set_yticks(list(positions), labels, fontsize=7)
            ax.set_xlabel("gap to the total, % of the total")
            ax.legend(fontsize=8)
            figure.set_size_inches(7.5, max(2.5, 0.22 * len(constraints) + 1.0))
        figure.tight_layout()
        return figure

    def _head(self) -> str:
        results = self._results()
        head = f"Calibrated(method={self._call.method!r}"
        if self._call.bounds is not None:
            head += f", bounds=({self._call.bounds[0]:g}, {self._call.bounds[1]:g})"
        head += f", n_valid={sum(r.n_valid for r in results):g}"
        if self._call.by:
            head += f", groups={len(results)}"
        head += (f", converged={all(r.converged for r in results)}, "
                 f"iterations={max(r.iterations for r in results)}, "
                 f"max_gap={max(r.max_gap for r in results):.3g}, "
                 f"efficiency={min(r.efficiency for r in results):.2f}%, "
                 f"g=[{min(r.g_min for r in results):.4g}..{max(r.g_max for r in results):.4g}])")
        return head

    def __repr__(self) -> str:
        lines = [self._head()]
        replicates = _replicates_line(self)
        if replicates is not None:
            lines.append(f"  {replicates}")
        for key, constraints in list(zip(self._keys, self._constraints))[:5]:
            if self._call.by:
                lines.append(f"  group {key!r}:")
            for c in constraints[:12]:
                lines.append(f"    {_label(c)}: target {_figure(c.target)}, before {_figure(c.before)}, "
                             f"after {_figure(c.after)}")
            if len(constraints) > 12:
                lines.append(f"    ... and {len(constraints) - 12} more totals (margins() lists them all)")
        return "\n".join(lines)

    def _repr_html_(self) -> str:
        return self._html("Calibration report", None)

    def to_html(self, *, title: str | None = None, source: str | None = None) -> str:
        """The report as a standalone HTML page: what was calibrated (``source``, the method,
        bounds, population and options), the groups, every total (a group of more than
        HTML_CONSTRAINTS totals by its largest gaps, the rest summarised), the doctor's
        findings and the pictures (with matplotlib). Every text is escaped."""
        from quelm._report_text import html_document

        if title is not None and not isinstance(title, str):
            raise TypeError(f"title must be a str, not {type(title).__name__!r}")
        if source is not None and not isinstance(source, str):
            raise TypeError(f"source must be a str, not {type(source).__name__!r}")
        page_title = title if title is not None else "Calibration report"
        return html_document(self._html(page_title, source), page_title)

    def _html(self, title: str, source: str | None) -> str:
        import datetime

        from quelm._report_text import STYLE, _e, _table_html, figure_png
        from quelm._version import installed_version

        call = self._call
        facts = [("input", source if source is not None else f"a {type(call.data).__module__.split('.')[0]}."
                  f"{type(call.data).__qualname__}"),
                 ("method", call.method),
                 ("bounds on g", "none" if call.bounds is None else f"{call.bounds[0]:g} to {call.bounds[1]:g}"),
                 ("population", "not given" if call.population is None else population_text(call.population))]
        for label, value in (("base weight", call.base_weight), ("frequency", call.frequency),
                             ("cluster", call.cluster), ("by", ", ".join(call.by) or None)):
            if value:
                facts.append((label, value))
        facts.append(("quelm", f"{installed_version()}, {datetime.date.today().isoformat()}"))
        parts = [f"<div class='quelm-report'>{STYLE}<h1>{_e(title)}</h1>",
                 "<table class='quelm-inputs'>" + "".join(f"<tr><th>{_e(k)}</th><td>{_e(v)}</td></tr>"
                                                          for k, v in facts) + "</table>"]
        results = self._results()
        parts.append("<h2>Summary</h2><p>" + _e(_summary(results)) + "</p>")
        findings = self.check()
        if findings:
            parts.append("<div class='finding'><ul>" + "".join(f"<li>{_e(str(f))}</li>" for f in findings)
                         + "</ul></div>")
        header = (list(call.by) if call.by else []) + ["respondents", "converged", "iterations", "max gap",
                                                       "efficiency", "g min", "g max", "negative"]
        rows = []
        for key, r in zip(self._keys, results):
            values = list(key) if len(call.by) > 1 else ([key] if call.by else [])
            rows.append([("null" if v is None else str(v)) for v in values] + [
                f"{r.n_valid:,.0f}", "yes" if r.converged else "no", str(r.iterations), f"{r.max_gap:.2g}",
                f"{r.efficiency:.1f}%", f"{r.g_min:.4g}", f"{r.g_max:.4g}", str(r.negative)])
        parts.append("<h2>Groups</h2>" + _table_html(header, rows, set(range(len(call.by), len(header)))))
        parts.append("<h2>Totals</h2>")
        for key, constraints in zip(self._keys, self._constraints):
            if call.by:
                parts.append(f"<h3>{_e(in_group(key, call.by).rstrip(': '))}</h3>")
            shown = sorted(constraints, key=lambda c: -abs(c.relative_gap or 0.0))[:HTML_CONSTRAINTS]
            shown_ids = {id(c) for c in shown}
            kept = [c for c in constraints if id(c) in shown_ids]
            table_rows = [[_label(c), _figure(c.target), _figure(c.before), _figure(c.after),
                           "" if c.relative_gap is None else f"{100.0 * c.relative_gap:+.3g}%"] for c in kept]
            parts.append(_table_html(["total", "target", "base weights", "calibrated", "gap"], table_rows,
                                     {1, 2, 3, 4}))
            if len(constraints) > len(kept):
                rest = len(constraints) - len(kept)
                parts.append(f"<p class='note'>{rest} more totals, each met more closely than those shown; "
                             f"margins() lists every one.</p>")
        try:
            from quelm._report_plot import pyplot

            pyplot()
        except ImportError:
            parts.append("<p class='note'>Pictures left out: matplotlib is not installed "
                         "(pip install 'quelm[plot]' adds it).</p>")
        else:
            for caption, kind in (("Adjustment factors", "g"), ("Totals", "totals")):
                parts.append(f"<h2>{_e(caption)}</h2><img alt='{_e(caption)}' "
                             f"src='data:image/png;base64,{figure_png(self.plot(kind))}'>")
        parts.append("</div>")
        return "".join(parts)

    # -- the doctor --------------------------------------------------------------------

    def check(self) -> list[Finding]:
        """What stands out in this calibration: a group that did not converge, negative or
        zero weights, factors at a bound, a low efficiency."""
        out: list[Finding] = []
        call = self._call
        for key, r, constraints in zip(self._keys, self._results(), self._constraints):
            where = in_group(key, call.by)
            group = key if call.by else None
            if not r.converged:
                worst = max(constraints, key=lambda c: abs(c.gap) / (1.0 + abs(c.target)))
                out.append(Finding("warning", "not-converged",
                                   f"{where}the calibration did not meet every total after {r.iterations} "
                                   f"iterations (largest gap {r.max_gap:.3g}, at {_label(worst)}); raise "
                                   f"max_iterations, widen the bounds or check the totals", group=group))
            if r.negative or r.zero:
                what = " and ".join(t for t in (f"{r.negative} negative" if r.negative else "",
                                                f"{r.zero} zero" if r.zero else "") if t)
                out.append(Finding("warning", "negative-weights",
                                   f"{where}{what} weights: linear calibration without bounds can take weights "
                                   f"below 0; give bounds=(L, U) with L > 0, or use method='raking' or 'logit'",
                                   group=group))
            if r.efficiency < 50.0:
                out.append(Finding("info", "low-efficiency",
                                   f"{where}the weights' efficiency is {r.efficiency:.1f}% (design effect "
                                   f"{100.0 / r.efficiency if r.efficiency > 0 else math.inf:.2f})", group=group))
        return out


def _label(c: Constraint) -> str:
    if c.kind == "population":
        return "population"
    if c.kind == "total":
        return f"total of {c.margin}"
    return f"{c.margin} = {c.category if c.category is not None else 'null'}"


def _figure(value: float) -> str:
    if value == 0 or 1e-3 <= abs(value) < 1e15:
        return f"{value:,.6g}" if not float(value).is_integer() else population_text(value)
    return f"{value:.6g}"


def _summary(results: list[CalibrationResult]) -> str:
    converged = sum(r.converged for r in results)
    text = (f"{converged} of {len(results)} groups met every total" if len(results) > 1
            else ("Every total was met" if converged else "Not every total was met"))
    low = min(r.g_min for r in results)
    high = max(r.g_max for r in results)
    return (f"{text}; the adjustment factors range from {low:.4g} to {high:.4g}, and the weights' efficiency "
            f"is {min(r.efficiency for r in results):.1f}% at the lowest.")
