"""Raking through an aggregating engine (DuckDB, Spark): the plan shared by every engine.

quelm.rake already rakes on cells: rows that share their group, their category in every
margin and, when caps apply, their base weight, end with their base weight times one figure
of their cell. An engine that can GROUP BY and join therefore never needs to hand its rows
to quelm:

1. ``plan_cells`` reads the arguments of quelm.rake (``plan_call`` a RakeCall of them) and
   says which key columns to group by, how to classify each row (its *state*) and which
   aggregates to take per cell.
2. The engine computes, per (keys, state): ``COUNT(*)`` as ``plan.rows``, and when the plan
   asks for them ``SUM(COALESCE(frequency, 1))`` as ``plan.respondents`` (a row whose
   frequency is null is left out, and counts as one respondent in the report), ``SUM(base x frequency)`` as
   ``plan.base_sum``, ``SUM(base x base x frequency)`` as ``plan.base_square``,
   ``MIN(base)`` and ``MAX(base)`` as ``plan.base_min`` and ``plan.base_max`` (all as
   float64), and hands the small table over as Arrow. The keys come as the engine has them
   (quelm.rake groups by columns of any type with a text form: integers of every width,
   booleans, dates, timestamps, ...), and the figures of step 3 keep the engine's types, so
   the join compares like with like.
3. ``rake_on_cells`` checks the states (bad values are errors here), rakes the cells with
   quelm.rake (each cell one row standing for its respondents) and returns the cells'
   ``Raked``, a table of keys, state and ``plan.figure``, and the rows' diagnostics. A call
   with no row to weight (no cells, or every row of the groups with targets left out) is
   quelm.rake's ValueError, with the rows counted from the cells (``left_out_of_cells``).
4. The engine joins that table back on (keys, state), a null key matching a null key
   (``IS NOT DISTINCT FROM``, Spark's ``<=>``), and writes the row's weight: with
   ``plan.times_base`` its base weight (as float64) times the figure, otherwise the figure.

The row state (``plan.state``, only when a base weight or a frequency is given) is, in this
order of precedence:

    STATE_BAD_BASE       base weight negative, NaN or infinite
    STATE_BAD_FREQUENCY  frequency negative, NaN or infinite
    STATE_NULL           base weight or frequency null      -> null weight
    STATE_ZERO           base weight or frequency zero      -> 0.0
    STATE_RAKED          everything else                    -> raked

(quelm.rake first rejects bad values anywhere, then leaves out null and zero rows, in that
order; NaN compares greater than everything in some engines, so test it by name.) A row with
a null in a target column is a raked-state row: the null is part of its key, and the raking
of the cells leaves it out (drop_nulls) or rakes it without a category exactly as it does
the row.

How the cells stand for their rows: each cell becomes one row of frequency ``respondents``
(``rows`` without a frequency column). Without caps a base weight is the cell's mean base
weight ``base_sum / respondents``: the cell's rows share one factor of their base weights,
so the cell's weight divided by that mean is the factor, and every row's weight is its base
weight times the factor. With caps and a base weight, the base weight is itself a key (a
cap applies to a row's weight, so rows with different base weights cannot share a factor):
every row of a cell then has the cell's weight. The sums the raking makes are the same sums
over the same respondents, added in cell order, so the weights agree with quelm.rake on the
rows to rounding (about 1e-13 relative), and are the same bits on every engine whose cell
sums are the same bits. The cells are sorted by their keys (nulls last) before the raking,
so that the groups of ``results`` come in key order, whatever order the engine returns.

What the cells' ``Raked`` reports: every figure is the rows' except ``RakeResult.n_valid``,
which counts the cells raked, and, with base weights and no caps, the efficiency and the
weight range, which it computes on the cells' mean base weights (the margins and the
weighted sums are the rows'). ``rake_on_cells`` also returns ``RowResult``s with the rows'
figures: n_valid from the row counts, the efficiency and the weight range from the sums of
squared base weights and the extreme base weights of every cell.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import InitVar, dataclass
from typing import Any

from quelm._call import RakeCall, RakeTargets
from quelm._rake import run
from quelm._raked import Raked
from quelm._rules import (GroupValue, beyond_doubles, left_out_where, nothing_to_weight, partition_text,
                          weights_below_doubles, weights_beyond_doubles)
from quelm._run import raked_nothing

#: Row states (see the module docstring); an engine computes them with its own expressions.
STATE_RAKED = 0
STATE_ZERO = 1
STATE_NULL = 2
STATE_BAD_BASE = 3
STATE_BAD_FREQUENCY = 4


@dataclass(frozen=True)
class CellPlan:
    """What an engine computes for a raking on cells (see the module docstring).

    ``keys``: the columns to group by, in order: the ``by`` columns, every column a margin
    names (of the targets, every scheme and the default scheme), and the base weight when it
    splits the cells (caps). ``state``: the name to give the row state, a further key (None:
    every row is raked). ``rows``, ``respondents``, ``base_sum``: the names of the
    aggregates (``respondents`` None without a frequency column, ``base_sum`` None without
    a base weight or when the base weight is a key; ``base_square``, ``base_min`` and
    ``base_max`` likewise: ``SUM(base x base x frequency)``, ``MIN(base)``, ``MAX(base)``,
    which only the rows' diagnostics need). ``figure``: the column of the table
    ``rake_on_cells`` returns (its ``figures``); a row's weight is its base weight times it when
    ``times_base``, else the figure itself. ``options``: the arguments of quelm.rake as the
    caller gave them; ``call``: the same checked and normalised (quelm._call.RakeCall,
    without the source). ``columns``: every column of the source the raking reads.
    """

    by: tuple[str, ...]
    margin_columns: tuple[str, ...]
    base_weight: str | None
    frequency: str | None
    keys: tuple[str, ...]
    state: str | None
    rows: str
    respondents: str | None
    base_sum: str | None
    figure: str
    times_base: bool
    weight_column: str
    options: Mapping[str, Any]
    base_square: str | None = None
    base_min: str | None = None
    base_max: str | None = None
    # The checked arguments of the raking, without the source (see plan_call).
    raking: InitVar[RakeCall | None] = None

    def __post_init__(self, raking: RakeCall | None) -> None:
        object.__setattr__(self, "_call", raking)

    @property
    def call(self) -> RakeCall:
        """The arguments of the raking, checked and normalised (without the source)."""
        call: RakeCall | None = getattr(self, "_call", None)
        if call is None:
            raise ValueError("this CellPlan was not made by plan_cells")
        return call

    @property
    def columns(self) -> tuple[str, ...]:
        extra = [c for c in (self.base_weight, self.frequency) if c is not None and c not in self.keys]
        return self.keys + tuple(extra)

    @property
    def group_keys(self) -> tuple[str, ...]:
        """The keys and the state: what the engine groups by and joins on."""
        return self.keys + ((self.state,) if self.state is not None else ())


def _fresh(stem: str, taken: set[str]) -> str:
    name = f"__quelm_{stem}"
    k = 1
    while name in taken:
        k += 1
        name = f"__quelm_{stem}{k}"
    taken.add(name)
    return name


def plan_cells(
    columns: Iterable[str],
    targets: RakeTargets | None = None,
    *,
    by: str | Sequence[str] | None = None,
    schemes: Mapping[GroupValue, RakeTargets] | None = None,
    default_scheme: RakeTargets | None = None,
    group_totals: Mapping[GroupValue, float] | None = None,
    base_weight: str | None = None,
    frequency: str | None = None,
    min_cap: float | None = None,
    max_cap: float | None = None,
    max_iterations: int = 1000,
    convergence_threshold: float = 1e-10,
    cap_correction: bool = True,
    drop_nulls: bool = True,
    total: float | None = None,
    weight_column: str = "weight",
    efficiency: float | None = None,
    design_effect: float | None = None,
    bounds: tuple[float, float] | None = None,
) -> CellPlan:
    """The plan of raking the source whose column names are ``columns`` with the options of
    quelm.rake (same names, same meaning; with ``efficiency`` or ``design_effect`` the cells
    are those of a raking with caps, and the cap search runs on them; with ``bounds`` a
    cell's rows share its factor g, as without caps). Argument errors are
    quelm.rake's; a column that the source lacks, or a weight column it already has, is a
    ValueError naming the column."""
    return plan_call(columns, RakeCall.of(
        None, targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
        base_weight=base_weight, frequency=frequency, min_cap=min_cap, max_cap=max_cap,
        max_iterations=max_iterations, convergence_threshold=convergence_threshold, cap_correction=cap_correction,
        drop_nulls=drop_nulls, total=total, weight_column=weight_column, efficiency=efficiency,
        design_effect=design_effect, bounds=bounds))


def plan_call(columns: Iterable[str], call: RakeCall) -> CellPlan:
    """The plan of raking the source whose column names are ``columns`` as ``call`` says
    (see plan_cells)."""
    by_columns = list(call.by)
    margin_columns = call.margin_columns()
    base_weight, frequency, weight_column = call.base_weight, call.frequency, call.weight_column

    available = list(columns)
    present = set(available)
    wanted = by_columns + margin_columns + [c for c in (base_weight, frequency) if c is not None]
    for name in wanted:
        if name not in present:
            raise ValueError(f"Column {name!r} not found in the source (its columns: {', '.join(available)})")
    if weight_column in present:
        raise ValueError(f"Column {weight_column!r} is already in the table; choose another weight_column")

    # The search of efficiency= or design_effect= rakes with caps, so it needs cells that
    # caps can apply to.
    caps = call.capped or call.wanted_efficiency is not None
    keys = list(dict.fromkeys(by_columns + margin_columns))
    if base_weight is not None and caps and base_weight not in keys:
        keys.append(base_weight)
    times_base = base_weight is not None and base_weight not in keys
    taken = set(available) | {weight_column}
    state = _fresh("state", taken) if (base_weight is not None or frequency is not None) else None
    return CellPlan(
        by=tuple(by_columns),
        margin_columns=tuple(margin_columns),
        base_weight=base_weight,
        frequency=frequency,
        keys=tuple(keys),
        state=state,
        rows=_fresh("rows", taken),
        respondents=_fresh("respondents", taken) if frequency is not None else None,
        base_sum=_fresh("base_sum", taken) if times_base else None,
        figure=_fresh("figure", taken),
        times_base=times_base,
        weight_column=weight_column,
        options=_options(call),
        base_square=_fresh("base_square", taken) if times_base else None,
        base_min=_fresh("base_min", taken) if times_base else None,
        base_max=_fresh("base_max", taken) if times_base else None,
        # The plan travels to Spark's executors: it keeps the arguments, not the source.
        raking=call.with_(data=None),
    )


#: The arguments of quelm.rake that a plan shows as its options (with the targets first, and
#: efficiency and design_effect when one of them is given).
_OPTIONS = ("by", "schemes", "default_scheme", "group_totals", "min_cap", "max_cap", "max_iterations",
            "convergence_threshold", "cap_correction", "drop_nulls", "total")


def _options(call: RakeCall) -> dict[str, Any]:
    given = call.arguments
    out = {"targets": given.get("targets")} | {name: given.get(name) for name in _OPTIONS}
    if given.get("efficiency") is not None or given.get("design_effect") is not None:
        out.update(efficiency=given.get("efficiency"), design_effect=given.get("design_effect"))
    if given.get("bounds") is not None:
        out["bounds"] = given.get("bounds")
    return out


def _sorted(table: Any, names: Sequence[str]) -> Any:
    """The table sorted by the named columns, ascending, nulls last (dictionary columns by
    their values)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not names or table.num_rows < 2:
        return table
    view = {}
    for name in names:
        column = table.column(name)
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        view[name] = column
    # Nulls sort last (the default placement).
    order = pc.sort_indices(pa.table(view), sort_keys=[(n, "ascending") for n in names])
    return table.take(order)


def check_states(plan: CellPlan, states: Any) -> None:
    """Raises the ValueError of quelm.rake, naming the column, when the row states (an
    Arrow array of them, as computed by the engine) include bad base weights or
    frequencies, or nulls that drop_nulls=False cannot rake."""
    present = set(states.to_pylist())
    if STATE_BAD_BASE in present:
        raise ValueError(f"Base weight column {plan.base_weight!r} has negative, NaN or infinite values")
    if STATE_BAD_FREQUENCY in present:
        raise ValueError(f"Frequency column {plan.frequency!r} has negative, NaN or infinite values")
    if STATE_NULL in present and not plan.call.drop_nulls:
        names = " or ".join(repr(c) for c in (plan.base_weight, plan.frequency) if c is not None)
        raise ValueError(f"Column {names} has nulls, which drop_nulls=False cannot rake")


def _sorted_cells(plan: CellPlan, cells: Any) -> Any:
    import pyarrow as pa

    cells = pa.table(cells)
    missing = [n for n in plan.group_keys + (plan.rows,) if n not in cells.column_names]
    if missing:
        raise ValueError(f"the cell table lacks the columns {missing!r}")
    return _sorted(cells, plan.group_keys)


def _frame(plan: CellPlan, cells: Any) -> tuple[Any, str, str | None]:
    """The sorted cells as quelm.rake rakes them (see cell_frame)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    # The group keys as the engine wrote them: quelm.rake takes group columns of every type
    # with a text form, keyed by their own values.
    out = {name: cells.column(name) for name in plan.group_keys}
    f64 = pa.float64()
    respondents = cells.column(plan.respondents if plan.respondents is not None else plan.rows).cast(f64)
    if plan.state is not None:
        state = cells.column(plan.state).cast(pa.int64())
        check_states(plan, state)
        raked = pc.equal(state, STATE_RAKED)
        left_out = pc.if_else(pc.equal(state, STATE_ZERO), pa.scalar(0.0), pa.scalar(None, f64))
    frequency = plan.frequency if plan.frequency is not None and plan.frequency not in plan.keys else plan.rows
    out[frequency] = pc.if_else(raked, respondents, left_out) if plan.frequency is not None else respondents
    # A base weight that is a key stands in the cells as it is (a left-out cell's key
    # carries its own null or zero, or its frequency does).
    if plan.times_base:
        # As quelm.rake: the base weights times the frequencies of the rows to weight sum to
        # a number (a cell's sum that is not one makes its group's sum none). A cell left out
        # for a null in a margin column may hold such a sum: its rows get a null weight
        # anyway, and its mean base weight is null. (With schemes, a null in a column of
        # another group's scheme counts here too.)
        base_sum = cells.column(plan.base_sum).cast(f64)
        finite = pc.fill_null(pc.is_finite(base_sum), True)
        null_key = pa.chunked_array([pa.array([False] * cells.num_rows, pa.bool_())])
        if plan.call.drop_nulls:
            for column in plan.margin_columns:
                null_key = pc.or_(null_key, pc.is_null(cells.column(column)))
        if pc.any(pc.and_(pc.and_(raked, pc.invert(finite)), pc.invert(null_key))).as_py():
            raise beyond_doubles(plan.base_weight, plan.frequency)
        mean = pc.if_else(finite, pc.divide(base_sum, respondents), pa.scalar(None, f64))
        out[plan.base_weight] = pc.if_else(raked, mean, left_out)  # type: ignore[index]
    return pa.table(out), frequency, plan.base_weight


def cell_frame(plan: CellPlan, cells: Any) -> tuple[Any, str, str | None]:
    """The cells as quelm.rake rakes them, sorted by their keys: the keys, the state, a
    frequency column and (when the base weight is not a key) the mean base weight, null or
    0.0 for the cells left out. Returns (table, frequency name, base weight name or None)."""
    return _frame(plan, _sorted_cells(plan, cells))


class RowResult:
    """The diagnostics of one run as quelm.rake on the rows gives them (the attributes of a
    RakeResult): ``n_valid`` counts rows, and with base weights that vary within a cell the
    efficiency and the weight range are those of the rows' weights, not of the cells'."""

    __slots__ = ("n_valid", "iterations", "converged", "stalled", "max_target_gap", "efficiency", "weight_min",
                 "weight_max", "written_range", "report_efficiency", "left_out")

    def __init__(self, cells: Any, n_valid: int, efficiency: float | None = None,
                 weight_min: float | None = None, weight_max: float | None = None,
                 written_range: tuple[float, float] | None = None,
                 report_efficiency: float | None = None) -> None:
        self.n_valid = n_valid
        self.iterations = cells.iterations
        self.converged = cells.converged
        self.stalled = cells.stalled
        self.max_target_gap = cells.max_target_gap
        self.efficiency = cells.efficiency if efficiency is None else efficiency
        self.weight_min = cells.weight_min if weight_min is None else weight_min
        self.weight_max = cells.weight_max if weight_max is None else weight_max
        # The smallest and largest weight as written in the weight column (after the scaling
        # to the base weights' sum, the group totals and the total), when the rows' weights
        # differ within a cell; None when the cells' figures already are the rows'.
        self.written_range = written_range
        # The efficiency of the rows' weights for the report: the RakeResult's own, but for a
        # run that was not raked, whose RakeResult keeps the neutral 100.
        self.report_efficiency = self.efficiency if report_efficiency is None else report_efficiency
        # The respondents left out for a null and for a zero (set by rake_on_cells).
        self.left_out: tuple[float, float] | None = None

    @property
    def weight_ratio(self) -> float:
        return self.weight_max / self.weight_min if self.weight_min > 0.0 else math.inf

    def summary(self) -> dict[str, float]:
        """The nine values as floats, rounded for display as RakeResult.summary rounds them."""
        def rounded(value: float, scale: float) -> float:
            return math.copysign(math.floor(abs(value) * scale + 0.5), value) / scale if math.isfinite(value) else value

        return {
            "n_valid": float(self.n_valid), "iterations": float(self.iterations),
            "converged": float(self.converged), "stalled": float(self.stalled),
            "max_target_gap": self.max_target_gap, "efficiency": rounded(self.efficiency, 100.0),
            "weight_min": rounded(self.weight_min, 10000.0), "weight_max": rounded(self.weight_max, 10000.0),
            "weight_ratio": rounded(self.weight_ratio, 100.0) if self.weight_min > 0.0 else math.inf,
        }

    def __repr__(self) -> str:
        return (f"RowResult(n_valid={self.n_valid}, iterations={self.iterations}, "
                f"converged={'true' if self.converged else 'false'}, max_target_gap={self.max_target_gap:.2f}, "
                f"efficiency={self.efficiency:.2f}%, weights=[{self.weight_min:.4f}..{self.weight_max:.4f}])")


@dataclass(frozen=True)
class CellRaking:
    """What ``rake_on_cells`` returns. ``raked``: the cells' Raked (one row per cell; its
    results count cells). ``figures``: the table to join back (``plan.group_keys`` and
    ``plan.figure``). ``results``: the RowResults of the rows, keyed as ``raked.results``
    (a single RowResult without ``by``). ``rows``: the rows of the source."""

    raked: Raked
    figures: Any
    results: Any
    rows: int


def _group_keys(plan: CellPlan, frame: Any) -> list[Any]:
    columns = [frame.column(name).to_pylist() for name in plan.by]
    if not columns:
        return [None] * frame.num_rows
    return columns[0] if len(columns) == 1 else list(zip(*columns))


def _row_results(plan: CellPlan, cells: Any, frame: Any, raked: Raked, figure: list[Any]) -> Any:
    """The RowResults of the runs, from the cells' results and the cells' aggregates."""
    rows = cells.column(plan.rows).to_pylist()
    states = cells.column(plan.state).to_pylist() if plan.state is not None else [STATE_RAKED] * len(rows)
    exact = plan.times_base and all(
        name is not None and name in cells.column_names for name in (plan.base_square, plan.base_min, plan.base_max))
    if exact:
        respondents = cells.column(plan.respondents if plan.respondents is not None else plan.rows).to_pylist()
        base_sum = cells.column(plan.base_sum).to_pylist()
        base_square = cells.column(plan.base_square).to_pylist()
        base_min = cells.column(plan.base_min).to_pylist()
        base_max = cells.column(plan.base_max).to_pylist()
        cell_weight = raked.table.column(plan.figure).to_pylist()
    keys = _group_keys(plan, frame)
    # Per group: rows taken part; and with base weights within cells, the sums of the rows'
    # weights and squared weights, their respondents, the extreme row weights and the
    # largest cell weight.
    groups: dict[Any, list[Any]] = {}
    for c, key in enumerate(keys):
        fig = figure[c]
        if states[c] != STATE_RAKED or fig is None:
            continue
        g = groups.setdefault(key, [0, 0.0, 0.0, 0.0, math.inf, -math.inf, -math.inf])
        g[0] += int(rows[c])
        if exact:
            g[1] += fig * base_sum[c]
            g[2] += fig * fig * base_square[c]
            g[3] += respondents[c]
            g[4] = min(g[4], base_min[c] * fig)
            g[5] = max(g[5], base_max[c] * fig)
            g[6] = max(g[6], cell_weight[c])

    def one(key: Any, result: Any) -> RowResult:
        g = groups.get(key)
        if g is None:
            return RowResult(result, 0)
        if not exact or result.n_valid == 0 or g[2] == 0.0:
            return RowResult(result, g[0])
        # Squared weights whose sum leaves the doubles: the rows' weight range, and the
        # cells' efficiency.
        denominator = g[3] * g[2]
        efficiency = g[1] * g[1] / denominator * 100.0 if 0.0 < denominator < math.inf else None
        if result.iterations == 0 or not g[6] > 0.0:
            # Not raked: the RakeResult keeps its neutral figures; the report's figures are
            # still those of the rows' weights.
            return RowResult(result, g[0], written_range=(g[4], g[5]), report_efficiency=efficiency)
        # The cells' weight range is on the raking's scale (before the scaling to the base
        # weights' sum, the group totals and the total); the rows' share that scale.
        scale = result.weight_max / g[6]
        return RowResult(result, g[0], efficiency, g[4] * scale, g[5] * scale, (g[4], g[5]))

    # Per group: the respondents left out for a null and for a zero (a row with a null
    # frequency counts as one, as the report counts it).
    counted = cells.column(plan.respondents if plan.respondents is not None else plan.rows).to_pylist()
    left_out: dict[Any, list[float]] = {}
    for c, key in enumerate(keys):
        # Left out for a null: a null base weight or frequency, or (with drop_nulls) a null in
        # a margin's column, which quelm.rake leaves out of the cells' raking.
        null = states[c] == STATE_NULL or (states[c] == STATE_RAKED and figure[c] is None)
        if null or states[c] == STATE_ZERO:
            entry = left_out.setdefault(key, [0.0, 0.0])
            entry[0 if null else 1] += counted[c] or 0.0

    def with_left_out(key: Any, result: Any) -> RowResult:
        row_result = one(key, result)
        row_result.left_out = tuple(left_out.get(key, (0.0, 0.0)))  # type: ignore[assignment]
        return row_result

    if not plan.by:
        return with_left_out(None, raked.results)
    return {key: with_left_out(key, result) for key, result in raked.results.items()}  # type: ignore[union-attr]


def row_diagnostics(raking: CellRaking) -> Any:
    """The diagnostics report table of the rows: the cells' Raked.diagnostics(), with the
    figures that depend on how the weights spread inside a cell (design effect, effective n,
    efficiency, weight range) taken from the rows where base weights vary within cells. The
    other figures (counts, shares, iterations, the trace, the adjustment's design effect,
    which is one factor per cell) are the same for the cells and the rows."""
    import pyarrow as pa

    table = raking.raked.diagnostics()
    results = list(raking.results.values()) if isinstance(raking.results, dict) else [raking.results]
    if table.num_rows != len(results):
        return table
    # The respondents left out: the cells left out stand in the cells' table with a null or
    # zero frequency, which is not the number of their respondents.
    counts = {name: table.column(name).to_pylist() for name in ("rows", "rows_raked", "left_out_null", "left_out_zero")}
    for i, result in enumerate(results):
        if result.left_out is not None:
            counts["left_out_null"][i] = round(result.left_out[0])
            counts["left_out_zero"][i] = round(result.left_out[1])
            parts = (counts["rows_raked"][i], counts["left_out_null"][i], counts["left_out_zero"][i])
            # A count past the largest double is null (Raked.diagnostics), and so is the sum.
            counts["rows"][i] = None if None in parts else sum(parts)
    for name in ("rows", "left_out_null", "left_out_zero"):
        index = table.schema.get_field_index(name)
        table = table.set_column(index, name, pa.array(counts[name], table.schema.field(name).type))
    if all(r.written_range is None for r in results):
        return table
    names = ("design_effect", "effective_n", "efficiency", "weight_min", "weight_max", "weight_ratio")
    columns = {name: table.column(name).to_pylist() for name in names}
    rows_raked = table.column("rows_raked").to_pylist()
    for i, result in enumerate(results):
        if result.written_range is None:
            continue
        efficiency = result.report_efficiency / 100.0
        low, high = result.written_range
        columns["efficiency"][i] = efficiency
        columns["design_effect"][i] = 1.0 / efficiency if efficiency > 0.0 else math.inf
        columns["effective_n"][i] = rows_raked[i] * efficiency
        columns["weight_min"][i] = low
        columns["weight_max"][i] = high
        columns["weight_ratio"][i] = high / low if low > 0.0 else math.inf
    for name in names:
        table = table.set_column(table.schema.get_field_index(name), name, pa.array(columns[name], pa.float64()))
    return table


def left_out_of_cells(plan: CellPlan, cells: Any) -> dict[tuple[str, str], int]:
    """The rows of ``cells`` (an Arrow table with the plan's state, its margin columns and
    ``plan.rows``; only the cells of the groups with targets, which rake no row) by what
    left them out, as quelm._rules.nothing_to_weight counts them. A cell's state tells a
    null or a 0 in the base weight or the frequency (both named when both are given); a cell
    raked by its state is left out for a null in a target column. Only the nullness of the
    margin columns is read, so an engine may hand over any value for the others."""
    import pyarrow as pa
    import pyarrow.compute as pc

    cells = pa.table(cells)
    rows = cells.column(plan.rows).to_pylist()
    states = cells.column(plan.state).to_pylist() if plan.state is not None else [STATE_RAKED] * len(rows)
    weights = left_out_where(base_weight=plan.base_weight, frequency=plan.frequency)
    null_target = [s == STATE_RAKED for s in states]
    targets = [c for c in plan.margin_columns
               if any(n and m for n, m in zip(null_target, pc.is_null(cells.column(c)).to_pylist()))]
    out: dict[tuple[str, str], int] = {}
    # In the order of quelm._run.left_out_rows: the base weight and the frequency first.
    for kind, (what, where) in ((STATE_NULL, ("a null", weights)), (STATE_ZERO, ("a 0", weights)),
                                (STATE_RAKED, ("a null", left_out_where(targets=targets or plan.margin_columns)))):
        total = int(sum(r or 0 for r, s in zip(rows, states) if s == kind))
        if total:
            out[what, where] = total
    return out


def _all_left_out(plan: CellPlan, cells: Any) -> bool:
    """Whether every cell is left out of the raking: by its state, or (with drop_nulls) for
    a null in a margin column."""
    import pyarrow.compute as pc

    states = cells.column(plan.state).to_pylist() if plan.state is not None else [STATE_RAKED] * cells.num_rows
    nulls = [pc.is_null(cells.column(c)).to_pylist() for c in plan.margin_columns]
    return all(s != STATE_RAKED or (plan.call.drop_nulls and any(n[i] for n in nulls))
               for i, s in enumerate(states))


def _targeted_cells(plan: CellPlan, cells: Any, raked: Raked) -> Any:
    """The cells (sorted as the frame) of the groups with targets."""
    import pyarrow as pa
    import pyarrow.compute as pc

    groups = raked.results
    if not plan.by or raked.raked_groups is None or not isinstance(groups, dict) or (
            len(raked.raked_groups) == len(groups)):
        return cells
    column = cells.column(plan.by[0])
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    try:
        values = pa.array(raked.raked_groups, column.type)
        return cells.filter(pc.is_in(column, value_set=values, skip_nulls=False))
    except (pa.ArrowException, TypeError):
        return cells  # a type without these kernels: every cell is counted


def _refuse_weights_lost_to_scaling(plan: CellPlan, cells: Any, frame: Any, figure: list[Any], row_shift: int) -> None:
    """quelm.rake's error for a group whose smallest row weight is a normal double on the
    raking's scale (mean 1) but comes to 0 scaled to the group's sum (a group of base weights
    near 1e-300 given a share of a total). A weight that the raking itself drives below the
    doubles stays what it comes to, as in quelm.rake."""
    if not plan.times_base or plan.base_min is None or plan.base_min not in cells.column_names:
        return
    states = cells.column(plan.state).to_pylist() if plan.state is not None else [STATE_RAKED] * cells.num_rows
    keys = _group_keys(plan, frame)
    lows = cells.column(plan.base_min).to_pylist()
    sums = cells.column(plan.base_sum).to_pylist() if plan.base_sum is not None else None
    counted = cells.column(plan.respondents if plan.respondents is not None else plan.rows).to_pylist()
    if sums is None:
        return
    # Per group, the weights' sum and respondents (on the cells' scale).
    groups: dict[Any, list[float]] = {}
    for c, key in enumerate(keys):
        if states[c] == STATE_RAKED and figure[c] is not None and sums[c] is not None:
            g = groups.setdefault(key, [0.0, 0.0])
            g[0] += sums[c] * figure[c]
            g[1] += counted[c] or 0.0
    for c, key in enumerate(keys):
        low, fig = lows[c], figure[c]
        if states[c] != STATE_RAKED or not low or not fig or math.ldexp(low * fig, row_shift) != 0.0:
            continue
        total, respondents = groups[key]
        if not (0.0 < total < math.inf and respondents > 0.0):
            continue
        # The row's weight on the raking's scale: low x fig over the group's mean weight.
        if math.log2(low) + math.log2(fig) + math.log2(respondents) - math.log2(total) >= -1022.0:
            raise weights_below_doubles(plan.by, key, plan.base_weight, plan.frequency,
                                        plan.call.fixed_total() is not None)


def rake_on_cells(plan: CellPlan, cells: Any, *, whole_call: bool = True, row_shift: int = 0) -> CellRaking:
    """Rakes the cell table an engine computed for ``plan`` (any Arrow table or producer):
    the cells' Raked, the figures to join back (the group keys and ``plan.figure``: float64,
    null for the cells whose rows get a null weight) and the rows' results. Bad base weights
    or frequencies, and null ones with drop_nulls=False, are a ValueError naming the
    column. ``whole_call``: the cells are those of the whole call, so that a call with no row
    to weight is quelm.rake's ValueError; an engine that hands over one group's cells at a
    time says False and judges the call as a whole itself. ``row_shift``: the power of two
    that the rows' weights are the cells' times (an engine that sums base weights rescaled by
    a power of two, and joins the figures to the rows' own)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    cells = _sorted_cells(plan, cells)
    if whole_call and cells.num_rows == 0:
        raise nothing_to_weight({})
    frame, frequency, base = _frame(plan, cells)
    try:
        raked = run(plan.call.with_(data=frame, base_weight=base, frequency=frequency, weight_column=plan.figure),
                    whole_call=False)
    except ValueError as exc:
        # As quelm.rake: a text key that no cell carries because every row is left out.
        if whole_call and not plan.by and "is not a category in the data" in str(exc) and _all_left_out(plan, cells):
            raise nothing_to_weight(left_out_of_cells(plan, cells)) from None
        if plan.frequency is None and f"column '{plan.rows}'" in str(exc):
            # The cells' row counts are their frequencies, not a column of the caller's.
            raise ValueError(str(exc).replace(f" and the frequencies in column '{plan.rows}'", "")) from None
        raise
    if whole_call and raked_nothing(raked):
        raise nothing_to_weight(left_out_of_cells(plan, _targeted_cells(plan, cells, raked)))
    weight = raked.table.column(plan.figure)
    if plan.times_base:
        # The factor of the base weights: the cell's weight over its mean base weight (0.0
        # for a cell left out for a zero, whose mean is 0.0 or whose rows count 0).
        mean = raked.table.column(base)
        positive = pc.greater(pc.fill_null(mean, 0.0), 0.0)
        weight = pc.if_else(positive, pc.divide(weight, mean), weight)
    figures = {name: cells.column(name) for name in plan.group_keys}
    figures[plan.figure] = weight
    results = _row_results(plan, cells, frame, raked, weight.to_pylist())
    # The rows' weights (base weight times figure) as well as the cells' are numbers.
    for key, result in (results.items() if isinstance(results, dict) else [(None, results)]):
        if result.written_range is not None and not all(map(math.isfinite, result.written_range)):
            raise weights_beyond_doubles(partition_text(key) if plan.by else None)
    _refuse_weights_lost_to_scaling(plan, cells, frame, weight.to_pylist(), row_shift)
    rows = int(sum(cells.column(plan.rows).to_pylist()))
    return CellRaking(raked, pa.table(figures), results, rows)
