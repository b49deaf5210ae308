"""Calibration through an aggregating engine (DuckDB, Spark): the plan, the SQL and the
Newton's method shared by every engine. The weights are quelm.calibrate's on the same rows
(to rounding: the engine adds its sums in its own order), and no row reaches Python.

1. The engine counts the cells: per (``by`` columns, margin columns, row state) the rows,
   the respondents Σ f, Σ d f and Σ d² f (``cells_sql``). The row state is quelm._cells's,
   with a row left out (STATE_NULL) for a null in a continuous or the cluster column.
2. quelm.calibrate calibrates the raked cells, each cell one unit whose base weight is its
   Σ d f. With categorical margins only (and no cluster) that is the calibration of the
   rows: every row of a cell has the cell's g, and its weight is its base weight times g.
   Otherwise the same call checks the categories and totals, and tells which categories
   are constraints in each group (those with rows, less the first with an intercept), as
   the native calibration numbers them.
3. With continuous totals, damped Newton steps on the dual (the native solver's steps, one
   for one: λ = 0 at the start, the columns scaled to unit diagonal, the same collinearity
   check, ridge, step halving and stopping rule), each evaluation one aggregate query of
   the engine: per cell Σ D F(η), Σ D F'(η), Σ D F'(η) z, Σ D F(η) z, Σ D F'(η) z z' and
   Σ D G(η), with η = the cell's offset + λ'z an SQL expression. Every group takes its
   steps in the same queries.
4. With a cluster: one aggregate to the clusters (Σ d f, and the respondents' mean of every
   auxiliary), then step 3 on the cluster table, every constraint but the intercept dense.
5. The engine joins g back and writes weight = base weight x g (0.0 for a zero base weight
   or frequency, null for a row left out), and one last aggregate gives the totals after.

With ``schemes`` (one ``by`` column) of categorical margins, the cells are keyed by the
group and the columns of every scheme's margins, quelm.calibrate calibrates each group's
cells to its scheme (or the default scheme) in step 2, and the rows of the groups without
one (``kept_groups``) keep their base weights, as in memory. Schemes with continuous totals
or a cluster (``by_parts``) are calibrated a part at a time: the engine reads the distinct
group values once, ``scheme_parts`` says which groups each scheme (and the default scheme)
calibrates, the engine calibrates each part's rows as above and unites the weighted rows,
and ``combined_result`` is the report of them all.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Generator, Sequence
from dataclasses import dataclass, field
from typing import Any

from quelm._call import CalibrateCall
from quelm._calibrated import Calibrated, CalibrationResult, Constraint
from quelm._cells import STATE_BAD_BASE, STATE_BAD_FREQUENCY, STATE_NULL, STATE_RAKED, STATE_ZERO, _fresh
from quelm._rules import GroupValue, nothing_to_weight

_INF = "CAST('Infinity' AS DOUBLE)"


def number(value: float) -> str:
    """A double as an SQL literal that both engines read to the same bits."""
    return f"CAST('{float(value)!r}' AS DOUBLE)"


@dataclass(frozen=True)
class Dialect:
    """What differs between the engines' SQL: how a name is quoted."""

    quote_char: str

    def q(self, name: str) -> str:
        c = self.quote_char
        return c + name.replace(c, c + c) + c


DUCKDB = Dialect('"')
SPARK = Dialect("`")


@dataclass(frozen=True)
class CalibrationPlan:
    """What an engine computes for quelm.calibrate's ``call`` (see the module docstring):
    the columns it reads and the names of the columns it makes."""

    call: CalibrateCall
    by: tuple[str, ...]
    margin_columns: tuple[str, ...]
    continuous: tuple[str, ...]
    keys: tuple[str, ...]
    names: dict[str, str] = field(default_factory=dict)

    @property
    def categorical_only(self) -> bool:
        return not self.continuous and self.call.cluster is None

    def n(self, what: str) -> str:
        return self.names[what]


def scheme_calls(call: CalibrateCall) -> list[tuple[str, CalibrateCall]]:
    """The calibrations of a call with schemes, each with the name its errors carry: every
    scheme's, then the default scheme's; of a call without, the call itself."""
    if call.schemes is None:
        return [("totals", call)]
    out = [(f"schemes[{key!r}]", scheme) for key, scheme in call.schemes]
    return out + ([("default_scheme", call.default_scheme)] if call.default_scheme is not None else [])


def by_parts(call: CalibrateCall) -> bool:
    """Whether a call with schemes is calibrated a part at a time (see the module
    docstring): some scheme has continuous totals, or there is a cluster."""
    return call.schemes is not None and any(
        scheme.continuous or scheme.cluster is not None for _, scheme in scheme_calls(call))


@dataclass(frozen=True)
class SchemePart:
    """One calibration of a call with schemes: ``call`` (a scheme's, without ``by``; or the
    default scheme's, with it) of the rows whose group value is one of ``values`` (indexes
    into the distinct group values); ``where`` prefixes its errors, as in memory."""

    where: str
    key: GroupValue
    call: CalibrateCall
    values: tuple[int, ...]


def scheme_parts(call: CalibrateCall, values: Sequence[Any]) -> tuple[list[SchemePart], list[int]]:
    """The parts of a call with schemes over the distinct group values ``values`` (as the
    engine reads them), matched with the schemes' keys as quelm.calibrate matches them, and
    the indexes of the values whose rows keep their base weights (no scheme, no default)."""
    if not values:
        raise nothing_to_weight({})
    scheme_of = call.scheme_of()
    parts: list[SchemePart] = []
    defaulted: list[int] = []
    kept: list[int] = []
    for index, value in enumerate(values):
        chosen = scheme_of.get(value)
        if chosen is None:
            (defaulted if call.default_scheme is not None else kept).append(index)
        else:
            parts.append(SchemePart(f"schemes[{value!r}]", value, chosen.with_(by=()), (index,)))
    if defaulted:
        parts.append(SchemePart("default_scheme", None, call.default_scheme.with_(by=call.by),  # type: ignore[union-attr]
                                tuple(defaulted)))
    if not parts:
        raise ValueError(f"no group of '{call.by[0]}' has a scheme, and there is no default_scheme: nothing to "
                         "calibrate")
    return parts, kept


def combined_result(call: CalibrateCall, done: Sequence[tuple[SchemePart, Calibrated]], groups: Any) -> Calibrated:
    """The report of a call with schemes from its parts' reports: a result per group, the
    schemes' groups and then the default scheme's. ``groups``: an Arrow table with the
    ``by`` column (its type types the report's group column)."""
    parts: dict[Any, tuple[CalibrationResult, tuple[Constraint, ...]]] = {}
    for part, calibrated in done:
        if part.where == "default_scheme":
            for key, result, constraints in zip(calibrated._keys, calibrated._results(), calibrated._constraints):
                parts[key] = (result, constraints)
        else:
            parts[part.key] = (calibrated._results()[0], calibrated._constraints[0])
    keys = list(parts)
    return Calibrated(None, None, None, call, keys, [parts[k] for k in keys], groups)


def part_sql(call: CalibrateCall, d: Dialect, source: str, parts: str, index: int | None, weight: bool) -> str:
    """The rows of ``source`` whose group value is one of part ``index`` in ``parts`` (a
    table of the ``by`` column and the part's number as ``__quelm_part``); with ``weight``
    the weight column too: the base weight (1 without), for rows that keep it."""
    by = d.q(call.by[0])
    number = "" if index is None else f" AND p.{d.q('__quelm_part')} = {index}"
    extra = ""
    if weight:
        base = f"CAST(s.{d.q(call.base_weight)} AS DOUBLE)" if call.base_weight is not None else "CAST(1.0 AS DOUBLE)"
        extra = f", {base} AS {d.q(call.weight_column)}"
    return (f"SELECT s.*{extra} FROM {source} s WHERE EXISTS (SELECT 1 FROM {parts} p WHERE "
            f"p.{by} IS NOT DISTINCT FROM s.{by}{number})")


def parts_table(values: Any, parts: Sequence[SchemePart], kept: Sequence[int], by: str) -> Any:
    """The table of ``part_sql``: each distinct group value (``values``, an Arrow array of
    the engine's type) with the number of its part, the kept ones numbered len(parts)."""
    import pyarrow as pa

    number = {i: n for n, part in enumerate(parts) for i in part.values} | {i: len(parts) for i in kept}
    order = sorted(number)
    return pa.table({by: values.take(pa.array(order, pa.int64())),
                     "__quelm_part": pa.array([number[i] for i in order], pa.int64())})


def plan_calibration(columns: Sequence[str], call: CalibrateCall) -> CalibrationPlan:
    """The plan of calibrating a source with the columns ``columns``; a missing column, or a
    weight column the source already has, is a ValueError naming it. With schemes, the
    margins are those of every scheme (a call ``by_parts`` is planned a part at a time)."""
    available = list(columns)
    present = set(available)
    calls = scheme_calls(call)
    margin_columns = list(dict.fromkeys(c for _, one in calls for m in one.margins for c in m.columns))
    continuous = [name for name, _ in call.continuous] if call.schemes is None else []
    wanted = list(call.by) + margin_columns + continuous + [
        c for c in (call.base_weight, call.frequency, call.cluster) if c is not None]
    for name in wanted:
        if name not in present:
            raise ValueError(f"Column {name!r} not found in the source (its columns: {', '.join(available)})")
    if call.weight_column in present:
        raise ValueError(f"Column {call.weight_column!r} is already in the table; choose another weight_column")
    taken = present | {call.weight_column}
    names = {what: _fresh(what, taken) for what in (
        "state", "rows", "respondents", "base_sum", "base_square", "cell", "group", "d", "f", "g", "off", "eta",
        "s", "e", "slope", "integral", "rows_view", "map", "lambda", "units", "cluster_g")}
    return CalibrationPlan(call.with_(data=None), tuple(call.by), tuple(margin_columns), tuple(continuous),
                           tuple(dict.fromkeys(list(call.by) + margin_columns)), names)


# -- SQL ---------------------------------------------------------------------------------


def _base(plan: CalibrationPlan, d: Dialect, alias: str = "") -> str:
    a = f"{alias}." if alias else ""
    b = plan.call.base_weight
    return f"CAST({a}{d.q(b)} AS DOUBLE)" if b is not None else "CAST(1.0 AS DOUBLE)"


def _frequency(plan: CalibrationPlan, d: Dialect, alias: str = "") -> str:
    a = f"{alias}." if alias else ""
    f = plan.call.frequency
    return f"CAST({a}{d.q(f)} AS DOUBLE)" if f is not None else "CAST(1.0 AS DOUBLE)"


def state_sql(plan: CalibrationPlan, d: Dialect) -> str:
    """The row state in SQL (see the module docstring)."""
    checks = []
    values = []
    for name, bad in ((plan.call.base_weight, STATE_BAD_BASE), (plan.call.frequency, STATE_BAD_FREQUENCY)):
        if name is not None:
            v = f"CAST({d.q(name)} AS DOUBLE)"
            values.append(v)
            checks.append(f"WHEN {v} < 0 OR isnan({v}) OR abs({v}) = {_INF} THEN {bad}")
    if values:
        checks.append(f"WHEN {' OR '.join(f'{v} IS NULL' for v in values)} THEN {STATE_NULL}")
        checks.append(f"WHEN {' OR '.join(f'{v} = 0' for v in values)} THEN {STATE_ZERO}")
    left_out = [d.q(c) for c in plan.continuous] + ([d.q(plan.call.cluster)] if plan.call.cluster else [])
    if left_out:
        checks.append(f"WHEN {' OR '.join(f'{c} IS NULL' for c in left_out)} THEN {STATE_NULL}")
    if not checks:
        return f"CAST({STATE_RAKED} AS BIGINT)"
    return f"CAST(CASE {' '.join(checks)} ELSE {STATE_RAKED} END AS BIGINT)"


def rows_sql(plan: CalibrationPlan, d: Dialect, source: str) -> str:
    """The rows of ``source`` with their state."""
    return f"SELECT *, {state_sql(plan, d)} AS {d.q(plan.n('state'))} FROM {source}"


def checks_sql(plan: CalibrationPlan, d: Dialect, source: str) -> str | None:
    """One aggregate of what the rows must not hold: per continuous column its NaN, +inf,
    -inf and nulls; the nulls of the cluster column."""
    parts = []
    for name in plan.continuous:
        v = f"CAST({d.q(name)} AS DOUBLE)"
        parts += [f"max(CASE WHEN isnan({v}) THEN 1 ELSE 0 END)", f"max(CASE WHEN {v} = {_INF} THEN 1 ELSE 0 END)",
                  f"max(CASE WHEN {v} = -{_INF} THEN 1 ELSE 0 END)",
                  f"max(CASE WHEN {d.q(name)} IS NULL THEN 1 ELSE 0 END)"]
    if plan.call.cluster is not None:
        parts.append(f"max(CASE WHEN {d.q(plan.call.cluster)} IS NULL THEN 1 ELSE 0 END)")
    return f"SELECT {', '.join(parts)} FROM {source}" if parts else None


def check_rows(plan: CalibrationPlan, values: Sequence[Any]) -> None:
    """Raises quelm.calibrate's ValueError for what ``checks_sql`` found."""
    values = [v or 0 for v in values]
    for i, name in enumerate(plan.continuous):
        nan, pos, neg, null = values[4 * i:4 * i + 4]
        if nan or pos or neg:
            text = "nan" if nan else "inf" if pos else "-inf"
            raise ValueError(f"continuous column {name!r} has the value {text}; its values must be finite")
        if null and not plan.call.drop_nulls:
            raise ValueError(f"continuous column {name!r} has a null, which drop_nulls=False cannot calibrate")
    if plan.call.cluster is not None and values[-1] and not plan.call.drop_nulls:
        raise ValueError(f"cluster column {plan.call.cluster!r} has a null, which drop_nulls=False cannot calibrate")


def cells_sql(plan: CalibrationPlan, d: Dialect, rows: str) -> str:
    """The cells of the rows (``rows``: a source with the state column)."""
    keys = [d.q(k) for k in plan.keys] + [d.q(plan.n("state"))]
    b, f = _base(plan, d), _frequency(plan, d)
    select = keys + [
        f"CAST(count(*) AS DOUBLE) AS {d.q(plan.n('rows'))}",
        f"sum({f}) AS {d.q(plan.n('respondents'))}",
        f"sum({b} * {f}) AS {d.q(plan.n('base_sum'))}",
        f"sum({b} * {b} * {f}) AS {d.q(plan.n('base_square'))}",
    ]
    return f"SELECT {', '.join(select)} FROM {rows} c0 GROUP BY {', '.join(keys)}"


def _null_safe(d: Dialect, left: str, right: str, keys: Sequence[str]) -> str:
    terms = [f"{left}.{d.q(k)} IS NOT DISTINCT FROM {right}.{d.q(k)}" for k in keys]
    return " AND ".join(terms) if terms else "TRUE"


def mapped_rows_sql(plan: CalibrationPlan, d: Dialect, rows: str, cell_map: str, extra: Sequence[str] = (),
                    kept: str | None = None) -> str:
    """The rows, each with the cell it is calibrated in (null: none), its group and the
    ``extra`` columns of the cell map (the keys, the cell, the group and more); with
    ``kept`` (the table of kept_groups) the flag of the rows that keep their base weights."""
    on = _null_safe(d, "r", "m", plan.keys)
    raked = f"r.{d.q(plan.n('state'))} = {STATE_RAKED}"
    flag = d.q(plan.n("map") + "_kept")
    sql = (f"SELECT r.*, m.{d.q(plan.n('cell'))}, m.{d.q(plan.n('group'))}"
           + "".join(f", m.{d.q(c)}" for c in extra)
           + (f", k.{flag}" if kept is not None else f", CAST(NULL AS BOOLEAN) AS {flag}")
           + f" FROM {rows} r LEFT JOIN {cell_map} m ON {on} AND {raked}")
    if kept is not None:
        sql += f" LEFT JOIN {kept} k ON {_null_safe(d, 'r', 'k', plan.by)}"
    return sql


def distance_sql(plan: CalibrationPlan, d: Dialect, eta: str) -> tuple[list[tuple[str, str]], str, str, str]:
    """The distance function at the column ``eta`` (quoted): columns to add first, in
    order (name, expression over the earlier ones), then the expressions of g, F'(η) and
    G(η) over them (the native solver's formulas)."""
    method, bounds = plan.call.method, plan.call.bounds
    lower, upper = bounds if bounds is not None else (-math.inf, math.inf)
    if method == "logit":
        width = upper - lower
        scale = (upper - lower) / ((upper - 1.0) * (1.0 - lower))
        s0 = math.log((1.0 - lower) / (upper - 1.0))
        soft0 = s0 + math.log1p(math.exp(-s0)) if s0 > 0.0 else math.log1p(math.exp(s0))
        s, e = d.q(plan.n("s")), d.q(plan.n("e"))
        layers = [(plan.n("s"), f"{number(s0)} + {number(scale)} * {eta}"), (plan.n("e"), f"exp(-abs({s}))")]
        sigma = f"(CASE WHEN {s} >= 0 THEN 1.0 / (1.0 + {e}) ELSE {e} / (1.0 + {e}) END)"
        soft = f"((CASE WHEN {s} > 0 THEN {s} ELSE 0.0 END) + ln(1.0 + {e}))"
        g = f"{number(lower)} + {number(width)} * {sigma}"
        slope = f"{number(scale * width)} * ({sigma} * (1.0 - {sigma}))"
        integral = f"{number(lower)} * {eta} + {number(width / scale)} * ({soft} - {number(soft0)})"
        return layers, g, slope, integral
    if method == "linear":
        hi, lo = upper - 1.0, lower - 1.0
        g, slope, integral = f"1.0 + {eta}", "1.0", f"{eta} + 0.5 * ({eta} * {eta})"
        branches = []
        if math.isfinite(hi):
            branches.append((f"{eta} > {number(hi)}", number(upper),
                             f"{number(hi + 0.5 * (hi * hi))} + {number(upper)} * ({eta} - {number(hi)})"))
        if math.isfinite(lo):
            branches.append((f"{eta} < {number(lo)}", number(lower),
                             f"{number(lo + 0.5 * (lo * lo))} + {number(lower)} * ({eta} - {number(lo)})"))
    else:
        hi = math.log(upper) if math.isfinite(upper) else math.inf
        lo = math.log(lower) if lower > 0.0 else -math.inf
        g, slope, integral = f"exp({eta})", f"exp({eta})", f"(exp({eta}) - 1.0)"
        branches = []
        if math.isfinite(hi):
            branches.append((f"{eta} > {number(hi)}", number(upper),
                             f"{number(upper - 1.0)} + {number(upper)} * ({eta} - {number(hi)})"))
        if math.isfinite(lo):
            branches.append((f"{eta} < {number(lo)}", number(lower),
                             f"{number(lower - 1.0)} + {number(lower)} * ({eta} - {number(lo)})"))
    if branches:
        def case(i: int, otherwise: str) -> str:
            return "CASE " + " ".join(f"WHEN {b[0]} THEN {b[1 + i]}" for b in branches) + f" ELSE {otherwise} END"

        clipped = "CASE " + " ".join(f"WHEN {b[0]} THEN 0.0" for b in branches) + f" ELSE {slope} END"
        g, slope, integral = case(0, g), clipped, case(1, integral)
    return [], g, slope, integral


def with_distance(plan: CalibrationPlan, d: Dialect, inner: str, eta: str) -> tuple[str, str, str, str]:
    """``inner`` (a query with the column ``eta``) with the distance function's first
    columns added, and the expressions of g, F'(η) and G(η) over it."""
    layers, g, slope, integral = distance_sql(plan, d, d.q(eta))
    for name, expression in layers:
        inner = f"SELECT t.*, {expression} AS {d.q(name)} FROM ({inner}) t"
    return inner, g, slope, integral


def pass_sql(plan: CalibrationPlan, d: Dialect, units: str, lambdas: str, dense: int) -> str:
    """One evaluation of the dual at the λ of ``lambdas`` (per cell: its offset and the
    dense λ of its group) over ``units`` (cell, D and the dense columns z): per cell the
    sums of the native solver's pass."""
    q = d.q
    cell, dd, off = q(plan.n("cell")), q(plan.n("d")), q(plan.n("off"))
    z = [q(f"{plan.n('d')}_z{k}") for k in range(dense)]
    lam = [q(f"{plan.n('off')}_l{k}") for k in range(dense)]
    eta = f"l.{off}" + "".join(f" + l.{lam[k]} * u.{z[k]}" for k in range(dense))
    inner = (f"SELECT u.{cell} AS {cell}, u.{dd} AS {dd}" + "".join(f", u.{c} AS {c}" for c in z)
             + f", {eta} AS {q(plan.n('eta'))} FROM {units} u JOIN {lambdas} l ON u.{cell} = l.{cell}")
    inner, g, slope, integral = with_distance(plan, d, inner, plan.n("eta"))
    gv, sl, it = q(plan.n("g")), q(plan.n("slope")), q(plan.n("integral"))
    inner = (f"SELECT {cell}, {dd}" + "".join(f", {c}" for c in z)
             + f", {g} AS {gv}, {slope} AS {sl}, {integral} AS {it} FROM ({inner}) t")
    sums = [f"sum({dd} * {gv})", f"sum({dd} * {sl})"]
    sums += [f"sum({dd} * {sl} * {z[k]})" for k in range(dense)]
    sums += [f"sum({dd} * {gv} * {z[k]})" for k in range(dense)]
    sums += [f"sum({dd} * {sl} * {z[k]} * {z[m]})" for k in range(dense) for m in range(k, dense)]
    sums.append(f"sum({dd} * {it})")
    return f"SELECT {cell}, {', '.join(f'{s} AS s{i}' for i, s in enumerate(sums))} FROM ({inner}) t GROUP BY {cell}"


def weighted_sql(plan: CalibrationPlan, d: Dialect, mapped: str, lambdas: str | None, cluster_g: str | None) -> str:
    """The mapped rows with g and the weight: g the cell's (categorical margins: the cell
    map's g), the distance function at the row's η (continuous totals: ``lambdas``), or
    the cluster's (``cluster_g``: the group, the cluster and g)."""
    q = d.q
    g, cell, group = q(plan.n("g")), q(plan.n("cell")), q(plan.n("group"))
    if lambdas is not None:
        off = q(plan.n("off"))
        eta = f"l.{off}" + "".join(f" + l.{q(plan.n('off') + f'_l{k}')} * CAST(m.{q(c)} AS DOUBLE)"
                                   for k, c in enumerate(plan.continuous))
        inner = (f"SELECT m.*, {eta} AS {q(plan.n('eta'))} FROM {mapped} m LEFT JOIN {lambdas} l "
                 f"ON m.{cell} = l.{cell}")
        inner, gx, _, _ = with_distance(plan, d, inner, plan.n("eta"))
        inner = f"SELECT t.*, {gx} AS {g} FROM ({inner}) t"
    elif cluster_g is not None:
        cl = q(plan.call.cluster)  # type: ignore[arg-type]
        inner = (f"SELECT m.*, c.{g} AS {g} FROM {mapped} m LEFT JOIN {cluster_g} c ON m.{group} = c.{cell} "
                 f"AND m.{cl} IS NOT DISTINCT FROM c.{cl}")
    else:
        inner = f"SELECT * FROM {mapped} m"
    weight = (f"CASE WHEN {q(plan.n('map') + '_kept')} THEN CAST({_base(plan, d)} AS DOUBLE) "
              f"WHEN {q(plan.n('state'))} = {STATE_ZERO} THEN CAST(0.0 AS DOUBLE) "
              f"WHEN {g} IS NULL THEN CAST(NULL AS DOUBLE) ELSE {_base(plan, d)} * {g} END")
    return f"SELECT t.*, {weight} AS {q(plan.call.weight_column)} FROM ({inner}) t"


def cluster_g_sql(plan: CalibrationPlan, d: Dialect, units: str, lambdas: str, dense: int) -> str:
    """Each cluster's g: the group (as the cell), the cluster and g."""
    q = d.q
    cell, off, cl = q(plan.n("cell")), q(plan.n("off")), q(plan.call.cluster)  # type: ignore[arg-type]
    eta = f"l.{off}" + "".join(f" + l.{q(plan.n('off') + f'_l{k}')} * u.{q(plan.n('d') + f'_z{k}')}"
                               for k in range(dense))
    inner = (f"SELECT u.{cell} AS {cell}, u.{cl} AS {cl}, {eta} AS {q(plan.n('eta'))} FROM {units} u "
             f"JOIN {lambdas} l ON u.{cell} = l.{cell}")
    inner, g, _, _ = with_distance(plan, d, inner, plan.n("eta"))
    return f"SELECT {cell}, {cl}, {g} AS {q(plan.n('g'))} FROM ({inner}) t"


# -- the Newton's method -----------------------------------------------------------------


@dataclass
class Pass:
    fitted: list[float]
    jacobian: list[list[float]]
    integral: float
    finite: bool
    watched: list[float] = field(default_factory=list)  # Σ D g of each watched total


@dataclass
class Solution:
    lam: list[float]
    converged: bool = False
    iterations: int = 0
    max_gap: float = 0.0
    collinear: list[int] = field(default_factory=list)


def _cholesky(a: list[list[float]], p: int) -> bool:
    for j in range(p):
        s = a[j][j]
        for k in range(j):
            s -= a[j][k] * a[j][k]
        if not (s > 0.0) or not math.isfinite(s):
            return False
        root = math.sqrt(s)
        a[j][j] = root
        for i in range(j + 1, p):
            t = a[i][j]
            for k in range(j):
                t -= a[i][k] * a[j][k]
            a[i][j] = t / root
    return True


def _cholesky_solve(l: list[list[float]], p: int, b: list[float]) -> None:
    for i in range(p):
        s = b[i]
        for k in range(i):
            s -= l[i][k] * b[k]
        b[i] = s / l[i][i]
    for i in reversed(range(p)):
        s = b[i]
        for k in range(i + 1, p):
            s -= l[k][i] * b[k]
        b[i] = s / l[i][i]


def _first_dependency(a: list[list[float]], diag: list[float], p: int) -> list[int]:
    kept: list[int] = []
    low: list[list[float]] = []
    for k in range(p):
        if not diag[k] > 0.0:
            return [k]
        m = len(kept)
        y = [0.0] * m
        for i in range(m):
            s = a[kept[i]][k]
            for j in range(i):
                s -= low[i][j] * y[j]
            y[i] = s / low[i][i]
        pivot = 1.0
        for v in y:
            pivot -= v * v
        if pivot <= 1e-9:
            beta = list(y)
            for i in reversed(range(m)):
                s = beta[i]
                for j in range(i + 1, m):
                    s -= low[j][i] * beta[j]
                beta[i] = s / low[i][i]
            largest = max((abs(v) for v in beta), default=0.0)
            return sorted([kept[i] for i in range(m) if abs(beta[i]) > 1e-6 * largest] + [k])
        low = [row + [0.0] for row in low] + [y + [math.sqrt(pivot)]]
        kept.append(k)
    return []


def _max_gap(totals: list[float], fitted: list[float]) -> float:
    gap = 0.0
    for t, f in zip(totals, fitted):
        g = abs(t - f) / (1.0 + abs(t))
        if math.isnan(g):
            return g
        gap = max(gap, g)
    return gap


def _dot(a: Sequence[float], b: Sequence[float]) -> float:
    s = 0.0
    for x, y in zip(a, b):
        s += x * y
    return s


def newton(totals: list[float], tolerance: float, max_iterations: int,
           watch_totals: Sequence[float] = ()) -> Generator[list[float], Pass, Solution]:
    """The native solver's damped Newton steps on the dual: yields every λ to evaluate,
    is sent its Pass, and returns the Solution. ``watch_totals``: the targets of the
    Pass's ``watched`` sums, which the stopping rule holds to the tolerance with the
    constraints (the native solver's watched totals)."""
    p = len(totals)

    def gap_of(at: Pass) -> float:
        watched = _max_gap(list(watch_totals), at.watched)
        constraints = _max_gap(totals, at.fitted)
        return watched if math.isnan(watched) else constraints if math.isnan(constraints) else max(constraints,
                                                                                                   watched)

    lam = [0.0] * p
    if p == 0:
        return Solution(lam, converged=True)
    at = yield lam
    diag = [at.jacobian[k][k] for k in range(p)]
    scale = [1.0 / math.sqrt(v) if v > 0.0 else 1.0 for v in diag]

    def scaled(j: list[list[float]]) -> list[list[float]]:
        return [[j[r][c] * scale[r] * scale[c] for c in range(p)] for r in range(p)]

    collinear = _first_dependency(scaled(at.jacobian), diag, p)
    out = Solution(lam)
    if collinear:
        out.collinear = collinear
        return out
    residual = [t - f for t, f in zip(totals, at.fitted)]
    out.max_gap = gap_of(at)
    dual = at.integral - _dot(lam, totals)
    while True:
        if out.max_gap < tolerance:
            out.converged = True
            break
        if out.iterations >= max_iterations:
            break
        base = scaled(at.jacobian)
        largest = max(max(base[k][k] for k in range(p)), 1.0)
        factor: list[list[float]] = []
        factored = False
        ridge = 0.0
        while ridge < 1e6 * largest and not factored:
            factor = [row[:] for row in base]
            for k in range(p):
                factor[k][k] += ridge
            factored = _cholesky(factor, p)
            ridge = 1e-12 * largest if ridge == 0.0 else ridge * 100.0
        if not factored:
            break
        step = [residual[k] * scale[k] for k in range(p)]
        _cholesky_solve(factor, p, step)
        step = [step[k] * scale[k] for k in range(p)]
        slope = _dot(residual, step)
        accepted = False
        t = 1.0
        for _ in range(40):
            trial = [out.lam[k] + t * step[k] for k in range(p)]
            nxt = yield trial
            if nxt.finite:
                next_dual = nxt.integral - _dot(trial, totals)
                next_gap = gap_of(nxt)
                if not (math.isnan(next_dual) or math.isnan(next_gap)):
                    noise = 1e-12 * (abs(nxt.integral) + abs(_dot(trial, totals)))
                    armijo = next_dual <= dual - 1e-4 * t * slope
                    flat = abs(next_dual - dual) <= noise and next_gap < out.max_gap
                    if armijo or flat:
                        accepted = True
                        out.lam, at, dual, out.max_gap = trial, nxt, next_dual, next_gap
                        residual = [tt - f for tt, f in zip(totals, at.fitted)]
                        break
            t *= 0.5
        if not accepted:
            break
        out.iterations += 1
    return out


# -- the groups and their constraints ----------------------------------------------------


@dataclass
class Group:
    """One group's calibration: its key, its constraints (labels, totals, the report entry of
    each), its cells (global cell ids) with their constraints, its dense columns."""

    key: GroupValue
    labels: list[str]
    totals: list[float]
    constraints: list[Constraint]  # the cells' report (every category, continuous appended)
    cells: list[int] = field(default_factory=list)
    cell_columns: dict[int, list[int]] = field(default_factory=dict)
    dense: list[tuple[int, int]] = field(default_factory=list)  # (SQL dense column, constraint)
    solution: Solution | None = None
    # The totals watched besides the constraints (each margin's category left out beside
    # the intercept): their targets, and the watched totals each cell adds to.
    watch_totals: list[float] = field(default_factory=list)
    watch_of: dict[int, list[int]] = field(default_factory=dict)
    # With a cluster (one cell): each watched total as ± the fitted totals of constraints,
    # the population less the margin's other categories.
    watch_terms: list[list[tuple[int, bool]]] = field(default_factory=list)


def group_key(plan: CalibrationPlan, values: Sequence[Any]) -> GroupValue:
    if not plan.by:
        return None
    return values[0] if len(plan.by) == 1 else tuple(values)


def _category_index(margin_shares: Sequence[tuple[Any, float]]) -> tuple[dict[Any, int], dict[str, int]]:
    exact: dict[Any, int] = {}
    text: dict[str, int] = {}
    for i, (key, _) in enumerate(margin_shares):
        k = key if isinstance(key, tuple) else (key,)
        exact.setdefault(k, i)
        text.setdefault(repr(tuple(None if v is None else str(v) for v in k)), i)
    return exact, text


def calibrate_cells(plan: CalibrationPlan, cells: Any) -> tuple[Any, Calibrated, list[Any]]:
    """The raked cells as a frame (sorted by their keys), quelm.calibrate of them (each cell
    one unit of base weight Σ d f; with continuous totals or a cluster a linear run of one
    step that only checks the call and numbers the constraints), and each cell's g (None:
    left out)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    from quelm._calibrate import run
    from quelm._cells import _sorted

    call = plan.call
    kept = kept_mask(plan, cells)
    if kept is not None:
        if kept and all(kept):
            raise ValueError(f"no group of '{plan.by[0]}' has a scheme, and there is no default_scheme: nothing "
                             "to calibrate")
        # The groups that keep their base weights are not calibrated: their rows are not
        # looked at, as in memory.
        cells = cells.filter(pa.array([not k for k in kept]))
    states = cells.column(plan.n("state")).to_pylist()
    present = set(states)

    def where(state: int) -> str:
        """The scheme of the first cell in ``state`` as the prefix of an error (with schemes)."""
        if call.schemes is None:
            return ""
        value = cells.column(plan.by[0])[states.index(state)].as_py()
        keys = [key for key, _ in call.schemes]
        return f"schemes[{value!r}]: " if value in keys else "default_scheme: "

    if STATE_BAD_BASE in present:
        raise ValueError(f"{where(STATE_BAD_BASE)}Base weight column {call.base_weight!r} has negative, NaN or "
                         "infinite values")
    if STATE_BAD_FREQUENCY in present:
        raise ValueError(f"{where(STATE_BAD_FREQUENCY)}Frequency column {call.frequency!r} has negative, NaN or "
                         "infinite values")
    if STATE_NULL in present and not call.drop_nulls:
        names = " or ".join(repr(c) for c in (call.base_weight, call.frequency) if c is not None)
        raise ValueError(f"{where(STATE_NULL)}Column {names} has a null, which drop_nulls=False cannot rake")
    raked = cells.filter(pc.equal(cells.column(plan.n("state")), STATE_RAKED))
    raked = _sorted(raked, plan.keys)
    if raked.num_rows == 0:
        raise nothing_to_weight({})
    _refuse_groups_without_rows(plan, cells, raked)
    frame = pa.table({**{k: raked.column(k) for k in plan.keys}, plan.n("d"): raked.column(plan.n("base_sum"))})
    on_cells = dict(base_weight=plan.n("d"), frequency=None, cluster=None, continuous=(), weight_column=plan.n("g"))
    checked = call.with_(data=frame, **on_cells)
    if call.schemes is not None:
        # Each scheme's calibration on its group's cells, with the cells' base weights.
        checked = checked.with_(
            schemes=tuple((key, scheme.with_(**on_cells)) for key, scheme in call.schemes),
            default_scheme=None if call.default_scheme is None else call.default_scheme.with_(**on_cells))
    if not plan.categorical_only:
        checked = checked.with_(method="linear", bounds=None, max_iterations=1)
    calibrated = run(checked)
    return raked, calibrated, calibrated.g.to_pylist()


def _refuse_groups_without_rows(plan: CalibrationPlan, cells: Any, raked: Any) -> None:
    """quelm.calibrate's refusal of a group none of whose rows is calibrated (each has a null
    or a zero base weight) while a margin gives one of its categories a count: the cells
    hold such a group in other states only, so the calibration of the cells would not see
    it. The first such group in key order, named as in memory (its first margin's first
    category with a count that is not 0; shares of a group without rows are 0)."""
    if not plan.by:
        return
    calibrated = set(zip(*(raked.column(b).to_pylist() for b in plan.by)))
    missing = sorted({key for key in zip(*(cells.column(b).to_pylist() for b in plan.by))
                      if key not in calibrated and all(v is not None for v in key)}, key=repr)
    call = plan.call
    schemes = dict(call.schemes) if call.schemes is not None else None
    for key in missing:
        one = call
        if schemes is not None:
            one = schemes.get(key[0], call.default_scheme)  # type: ignore[assignment]
            if one is None:
                continue
        for columns, categories, is_share in one.native_margins():
            for keys, value in categories:
                if not is_share and value != 0.0:
                    text = " x ".join("None" if k is None else str(k) for k in keys)
                    where = _in_group(plan, group_key(plan, key))
                    raise ValueError(f"margin '{' x '.join(columns)}' has a total for the category '{text}', which no "
                                     f"calibrated row{where} has")
            break


def kept_mask(plan: CalibrationPlan, cells: Any) -> list[bool] | None:
    """With schemes and no default scheme: per cell, whether its group has no scheme (its
    rows keep their base weights); None when every group is calibrated. Group values are
    matched with the schemes' keys as quelm.calibrate matches them (by Python equality)."""
    call = plan.call
    if call.schemes is None or call.default_scheme is not None:
        return None
    keys = {key for key, _ in call.schemes}
    return [value not in keys for value in cells.column(plan.by[0]).to_pylist()]


def kept_groups(plan: CalibrationPlan, cells: Any) -> Any:
    """The groups whose rows keep their base weights (see kept_mask), as a table of the
    ``by`` column (each value once, of the engine's type) and a true flag; None when there
    is none."""
    import pyarrow as pa

    kept = kept_mask(plan, cells)
    if kept is None or not any(kept):
        return None
    column = cells.column(plan.by[0])
    first: dict[Any, int] = {}
    for row, (value, keep) in enumerate(zip(column.to_pylist(), kept)):
        if keep:
            first.setdefault(value, row)
    values = column.take(pa.array(sorted(first.values()), pa.int64()))
    return pa.table({plan.by[0]: values, plan.n("map") + "_kept": pa.array([True] * len(values))})


def plan_groups(plan: CalibrationPlan, raked: Any, checked: Calibrated, g: list[Any]) -> tuple[list[Group], Any]:
    """The groups of a calibration with continuous totals or a cluster, and the cell map (an
    Arrow table: the keys, the cell, the group and, with a cluster, the indicator of every
    category of every margin)."""
    import pyarrow as pa

    call = plan.call
    margins = call.native_margins()
    indexes = [_category_index(shares) for _, shares, _ in margins]
    offsets = []  # first global category of each margin (the cluster's indicator columns)
    total = 0
    for _, shares, _ in margins:
        offsets.append(total)
        total += len(shares)
    keys = checked._keys
    results = checked._constraints
    by_values = [raked.column(b).to_pylist() for b in plan.by]
    margin_values = [[raked.column(c).to_pylist() for c in columns] for columns, _, _ in margins]
    groups: dict[Any, Group] = {}
    order = []
    intercept = bool(results) and bool(results[0]) and results[0][0].kind == "population"
    for key, constraints in zip(keys, results):
        group = Group(key, [], [], list(constraints))
        order.append(group)
        groups[key] = group
    cluster = call.cluster is not None
    cell_of_row: list[int | None] = []
    group_of_row: list[int | None] = []
    indicator: list[list[float]] = [[] for _ in range(total)]
    group_index = {id(g): i for i, g in enumerate(order)}
    # The constraints of each group: the intercept, the categories with rows (less the
    # first with an intercept), the continuous columns; and which category each cell is in.
    category_constraint: list[list[dict[int, int]]] = []
    watched_category: list[list[dict[int, int]]] = []  # per group and margin: category -> watched total
    for group in order:
        per_margin: list[dict[int, int]] = []
        watching: list[dict[int, int]] = []
        at = 0
        if intercept:
            group.labels.append("(intercept)")
            group.totals.append(group.constraints[0].target)
            at = 1
        for (columns, shares, _) in margins:
            mine: dict[int, int] = {}
            watch: dict[int, int] = {}
            reference_left = intercept
            for i in range(len(shares)):
                c = group.constraints[at + i]
                if not c.before > 0.0:
                    continue
                if reference_left:
                    reference_left = False
                    watch[i] = len(group.watch_totals)
                    group.watch_totals.append(c.target)
                    continue
                mine[i] = len(group.labels)
                group.labels.append(f"{c.margin}={c.category if c.category is not None else 'None'}")
                group.totals.append(c.target)
            per_margin.append(mine)
            if cluster:
                for _ in watch:
                    group.watch_terms.append([(0, False)] + [(k, True) for k in mine.values()])
                watch = {}
            watching.append(watch)
            at += len(shares)
        for name, value in call.continuous:
            group.labels.append(name)
            group.totals.append(value)
            group.constraints.append(Constraint("total", name, None, value, 0.0, 0.0))
        category_constraint.append(per_margin)
        watched_category.append(watching)
    for r in range(raked.num_rows):
        if g[r] is None:
            cell_of_row.append(None)
            group_of_row.append(None)
            for column in indicator:
                column.append(0.0)
            continue
        group = groups[group_key(plan, [v[r] for v in by_values])]
        gi = group_index[id(group)]
        cell = len(group_of_row)
        cell_of_row.append(cell)
        group_of_row.append(gi)
        columns_of_cell = [0] if intercept else []
        row_indicator = [0.0] * total
        for m, (exact, text) in enumerate(indexes):
            k = tuple(v[r] for v in margin_values[m])
            i = exact.get(k)
            if i is None:
                i = text.get(repr(tuple(None if v is None else str(v) for v in k)))
            if i is None:
                raise ValueError(f"margin {margins[m][0]!r}: the category {k!r} of the data matches no total")
            row_indicator[offsets[m] + i] = 1.0
            constraint = category_constraint[gi][m].get(i)
            if constraint is not None:
                columns_of_cell.append(constraint)
            watched = watched_category[gi][m].get(i)
            if watched is not None:
                group.watch_of.setdefault(cell, []).append(watched)
        for j in range(total):
            indicator[j].append(row_indicator[j])
        if not cluster:
            group.cells.append(cell)
            group.cell_columns[cell] = columns_of_cell
    q = len(call.continuous)
    for gi, group in enumerate(order):
        first_continuous = len(group.labels) - q
        if cluster:
            # One cell per group (the intercept); every other constraint a dense column:
            # the categories' indicators, then the continuous columns.
            group.cells = [gi]
            group.cell_columns = {gi: [0] if intercept else []}
            for m, mine in enumerate(category_constraint[gi]):
                for i, constraint in sorted(mine.items(), key=lambda item: item[1]):
                    group.dense.append((offsets[m] + i, constraint))
            group.dense.sort(key=lambda item: item[1])
            group.dense += [(total + k, first_continuous + k) for k in range(q)]
        else:
            group.dense = [(k, first_continuous + k) for k in range(q)]
    columns = {k: raked.column(k) for k in plan.keys}
    columns[plan.n("cell")] = pa.array(cell_of_row, pa.int64())
    columns[plan.n("group")] = pa.array(group_of_row, pa.int64())
    if cluster:
        for j in range(total):
            columns[f"{plan.n('group')}_x{j}"] = pa.array(indicator[j], pa.float64())
    cell_map = pa.table(columns).filter(pa.array([c is not None for c in cell_of_row]))
    return order, cell_map


def dense_count(plan: CalibrationPlan) -> int:
    """The dense columns of the units: the continuous columns, and with a cluster every
    category of every margin before them."""
    q = len(plan.continuous)
    if plan.call.cluster is None:
        return q
    return sum(len(shares) for _, shares, _ in plan.call.native_margins()) + q


def units_sql(plan: CalibrationPlan, d: Dialect, mapped: str) -> str:
    """The units of the Newton steps from the mapped rows (``mapped_rows_sql``): the rows
    (cell, D, the continuous columns), or with a cluster the clusters (the group as the
    cell, Σ d f, and the respondents' mean of every indicator and continuous column)."""
    q = d.q
    b, f = _base(plan, d), _frequency(plan, d)
    cell, dd = q(plan.n("cell")), q(plan.n("d"))
    z = [q(f"{plan.n('d')}_z{k}") for k in range(dense_count(plan))]
    where = f"{cell} IS NOT NULL"
    if plan.call.cluster is None:
        values = ", ".join(f"CAST({q(c)} AS DOUBLE) AS {z[k]}" for k, c in enumerate(plan.continuous))
        return f"SELECT {cell}, {b} * {f} AS {dd}{', ' if values else ''}{values} FROM {mapped} u0 WHERE {where}"
    total = dense_count(plan) - len(plan.continuous)
    means = [f"sum({f} * {q(plan.n('group') + f'_x{j}')}) / sum({f}) AS {z[j]}" for j in range(total)]
    means += [f"sum({f} * CAST({q(c)} AS DOUBLE)) / sum({f}) AS {z[total + k]}"
              for k, c in enumerate(plan.continuous)]
    group, cluster = q(plan.n("group")), q(plan.call.cluster)
    return (f"SELECT {group} AS {cell}, {cluster}, sum({b} * {f}) AS {dd}{', ' if means else ''}{', '.join(means)} "
            f"FROM {mapped} u0 WHERE {where} GROUP BY {group}, {cluster}")


def lambda_table(plan: CalibrationPlan, groups: Sequence[Group], lams: dict[int, list[float]]) -> Any:
    """The λ of the groups in ``lams`` (group index -> λ) per cell: its offset and the dense
    λ of its group (0 for a dense column that is no constraint of it)."""
    import pyarrow as pa

    dense = dense_count(plan)
    cells, offs = [], []
    columns: list[list[float]] = [[] for _ in range(dense)]
    for gi, lam in lams.items():
        group = groups[gi]
        values = [0.0] * dense
        for column, constraint in group.dense:
            values[column] = lam[constraint]
        for cell in group.cells:
            s = 0.0
            for k in group.cell_columns[cell]:
                s += lam[k]
            cells.append(cell)
            offs.append(s)
            for k in range(dense):
                columns[k].append(values[k])
    table = {plan.n("cell"): pa.array(cells, pa.int64()), plan.n("off"): pa.array(offs, pa.float64())}
    for k in range(dense):
        table[f"{plan.n('off')}_l{k}"] = pa.array(columns[k], pa.float64())
    return pa.table(table)


def solve_groups(plan: CalibrationPlan, groups: list[Group], evaluate: Callable[[Any], Any]) -> None:
    """Runs every group's Newton steps, the groups' evaluations in one query per round
    (``evaluate``: a λ table to the per-cell sums of ``pass_sql`` as an Arrow table)."""
    dense = dense_count(plan)
    running: dict[int, Generator[list[float], Pass, Solution]] = {}
    wanted: dict[int, list[float]] = {}
    for gi, group in enumerate(groups):
        solver = newton(group.totals, plan.call.tolerance, plan.call.max_iterations, group.watch_totals)
        try:
            wanted[gi] = next(solver)
            running[gi] = solver
        except StopIteration as done:
            group.solution = done.value
    while running:
        sums = evaluate(lambda_table(plan, groups, wanted))
        per_cell = {row[0]: row[1:] for row in zip(*(sums.column(i).to_pylist() for i in range(sums.num_columns)))}
        for gi in list(running):
            passed = _assemble(groups[gi], per_cell, dense)
            try:
                wanted[gi] = running[gi].send(passed)
            except StopIteration as done:
                groups[gi].solution = done.value
                del running[gi]
                del wanted[gi]
    for group in groups:
        assert group.solution is not None
        if group.solution.collinear:
            names = [f"'{group.labels[k]}'" for k in group.solution.collinear]
            where = _in_group(plan, group.key)
            if len(names) == 1:
                raise ValueError(f"calibration column {names[0]} is 0 on every calibrated row{where}; leave it out")
            listed = ", ".join(names[:-1]) + " and " + names[-1]
            raise ValueError(f"calibration columns {listed} are collinear on the calibrated rows{where}: one is a "
                             "linear combination of the others; leave one out or merge categories")


def _in_group(plan: CalibrationPlan, key: GroupValue) -> str:
    if not plan.by:
        return ""
    values = key if len(plan.by) > 1 else (key,)
    return " in the group " + ", ".join(f"{b}='{v}'" for b, v in zip(plan.by, values))  # type: ignore[arg-type]


def _assemble(group: Group, per_cell: dict[int, Sequence[Any]], dense: int) -> Pass:
    """The group's pass from its cells' sums, added as the native solver adds them."""
    p = len(group.totals)
    fitted = [0.0] * p
    jac = [[0.0] * p for _ in range(p)]
    integral = 0.0
    d_g = [0.0] * dense
    d_zz = [0.0] * (dense * dense)
    pairs = [(k, m) for k in range(dense) for m in range(k, dense)]
    zero = [0.0] * (2 + 2 * dense + len(pairs) + 1)
    watched = [0.0] * len(group.watch_totals)
    for cell in group.cells:
        sums = [0.0 if v is None else v for v in per_cell.get(cell, zero)]
        c_g, c_slope = sums[0], sums[1]
        for j in group.watch_of.get(cell, ()):
            watched[j] += c_g
        c_slope_z = sums[2:2 + dense]
        for k in range(dense):
            d_g[k] += sums[2 + dense + k]
        for i, (k, m) in enumerate(pairs):
            d_zz[k * dense + m] += sums[2 + 2 * dense + i]
        integral += sums[-1]
        columns = group.cell_columns[cell]
        for a in columns:
            fitted[a] += c_g
            for b in columns:
                jac[a][b] += c_slope
            for column, b in group.dense:
                jac[a][b] += c_slope_z[column]
                jac[b][a] += c_slope_z[column]
    for i, (column, a) in enumerate(group.dense):
        fitted[a] += d_g[column]
        for other, b in group.dense[i:]:
            low, high = min(column, other), max(column, other)
            jac[a][b] += d_zz[low * dense + high]
            if b != a:
                jac[b][a] += d_zz[low * dense + high]
    for j, terms in enumerate(group.watch_terms):
        for k, minus in terms:
            watched[j] += -fitted[k] if minus else fitted[k]
    finite = math.isfinite(integral) and all(map(math.isfinite, fitted)) and all(
        math.isfinite(v) for row in jac for v in row)
    return Pass(fitted, jac, integral, finite, watched)


# -- the result --------------------------------------------------------------------------


def report_sql(plan: CalibrationPlan, d: Dialect, weighted: str) -> str:
    """Per cell, over the weighted rows: Σ w f, Σ w² f, the range of g, the rows of negative
    and zero weight, and per continuous column Σ d f z and Σ w f z."""
    q = d.q
    b, f = _base(plan, d), _frequency(plan, d)
    w, g, cell = q(plan.call.weight_column), q(plan.n("g")), q(plan.n("cell"))
    sums = [f"sum({w} * {f})", f"sum({w} * {w} * {f})", f"min({g})", f"max({g})",
            f"sum(CASE WHEN {w} < 0 THEN 1 ELSE 0 END)", f"sum(CASE WHEN {w} = 0 THEN 1 ELSE 0 END)"]
    for c in plan.continuous:
        z = f"CAST({q(c)} AS DOUBLE)"
        sums += [f"sum({b} * {f} * {z})", f"sum({w} * {f} * {z})"]
    return (f"SELECT {cell}, {', '.join(f'{s} AS s{i}' for i, s in enumerate(sums))} FROM {weighted} "
            f"WHERE {cell} IS NOT NULL GROUP BY {cell}")


def _result(converged: bool, iterations: int, max_gap: float, respondents: float, after: float,
            after_square: float, g_low: float, g_high: float, negative: int, zero: int) -> CalibrationResult:
    efficiency = (100.0 * (after / respondents) * (after / after_square)
                  if respondents > 0.0 and after_square > 0.0 and math.isfinite(after_square) else 0.0)
    return CalibrationResult(converged=converged, iterations=iterations, max_gap=max_gap, efficiency=efficiency,
                             g_min=g_low if respondents > 0 else 0.0, g_max=g_high if respondents > 0 else 0.0,
                             n_valid=respondents, negative=negative, zero=zero)


def categorical_result(plan: CalibrationPlan, raked: Any, calibrated: Calibrated, g: list[Any]) -> Calibrated:
    """The rows' result of a calibration on categorical margins, from the cells': every
    total is the cells', and the respondents, the efficiency and the weights below and at 0
    come from the cells' sums."""
    by_values = [raked.column(b).to_pylist() for b in plan.by]
    rows = raked.column(plan.n("rows")).to_pylist()
    respondents = raked.column(plan.n("respondents")).to_pylist()
    base_sum = raked.column(plan.n("base_sum")).to_pylist()
    base_square = raked.column(plan.n("base_square")).to_pylist()
    sums: dict[Any, list[float]] = {}
    for r in range(raked.num_rows):
        if g[r] is None:
            continue
        s = sums.setdefault(group_key(plan, [v[r] for v in by_values]), [0.0, 0.0, 0.0, 0, 0])
        s[0] += respondents[r]
        s[1] += g[r] * base_sum[r]
        s[2] += g[r] * g[r] * base_square[r]
        s[3] += int(rows[r]) if g[r] < 0 else 0
        s[4] += int(rows[r]) if g[r] == 0 else 0
    parts = []
    cells_results = calibrated._results()
    for key, result, constraints in zip(calibrated._keys, cells_results, calibrated._constraints):
        s = sums.get(key, [0.0, 0.0, 0.0, 0, 0])
        parts.append((_result(result.converged, result.iterations, result.max_gap, s[0], s[1], s[2], result.g_min,
                              result.g_max, s[3], s[4]), constraints))
    return Calibrated(None, None, None, plan.call, list(calibrated._keys), parts, calibrated._native)


def continuous_result(plan: CalibrationPlan, groups: list[Group], raked: Any, cell_map: Any, report: Any,
                      native: Any) -> Calibrated:
    """The rows' result of a calibration by Newton steps, from the cells' sums over the
    weighted rows (``report``: ``report_sql``'s table) and the cell map."""
    q = len(plan.continuous)
    per_cell = {row[0]: row[1:] for row in zip(*(report.column(i).to_pylist() for i in range(report.num_columns)))}
    # The cells' before sums (Σ d f) and respondents, by cell id, from the raked cells.
    cells = cell_map.column(plan.n("cell")).to_pylist()
    group_of = cell_map.column(plan.n("group")).to_pylist()
    margins = plan.call.native_margins()
    parts = []
    # Which report entry of its group each cell adds to, per margin: its category.
    indexes = [_category_index(shares) for _, shares, _ in margins]
    margin_values = [[cell_map.column(c).to_pylist() for c in columns] for columns, _, _ in margins]
    respondents_of = dict(zip(_raked_cells(plan, raked), raked.column(plan.n("respondents")).to_pylist()))
    base_of = dict(zip(_raked_cells(plan, raked), raked.column(plan.n("base_sum")).to_pylist()))
    for gi, group in enumerate(groups):
        solution = group.solution
        assert solution is not None
        constraints = group.constraints
        intercept = bool(constraints) and constraints[0].kind == "population"
        before = [0.0] * len(constraints)
        after = [0.0] * len(constraints)
        respondents = after_square = 0.0
        low, high = math.inf, -math.inf
        negative = zero = 0
        for row, cell in enumerate(cells):
            if group_of[row] != gi:
                continue
            sums = per_cell.get(cell)
            if sums is None:
                continue
            s = [0.0 if v is None else v for v in sums]
            key = tuple(cell_map.column(k)[row].as_py() for k in plan.keys)
            d_sum = base_of[key]
            respondents += respondents_of[key]
            after_square += s[1]
            low, high = min(low, s[2]), max(high, s[3])
            negative += int(s[4])
            zero += int(s[5])
            entries = [0] if intercept else []
            at = 1 if intercept else 0
            for m, (exact, text) in enumerate(indexes):
                k = tuple(v[row] for v in margin_values[m])
                i = exact.get(k)
                if i is None:
                    i = text[repr(tuple(None if v is None else str(v) for v in k))]
                entries.append(at + i)
                at += len(margins[m][1])
            for e in entries:
                before[e] += d_sum
                after[e] += s[0]
            for k in range(q):
                before[len(constraints) - q + k] += s[6 + 2 * k]
                after[len(constraints) - q + k] += s[7 + 2 * k]
        total_after = after[0] if intercept else sum(
            (per_cell.get(c) or [0.0])[0] or 0.0 for row, c in enumerate(cells) if group_of[row] == gi)
        reports = tuple(Constraint(c.kind, c.margin, c.category, c.target, before[i], after[i])
                        for i, c in enumerate(constraints))
        parts.append((_result(solution.converged, solution.iterations, solution.max_gap, respondents, total_after,
                              after_square, low, high, negative, zero), reports))
    return Calibrated(None, None, None, plan.call, [g.key for g in groups], parts, native)


def _raked_cells(plan: CalibrationPlan, raked: Any) -> list[tuple[Any, ...]]:
    columns = [raked.column(k).to_pylist() for k in plan.keys]
    return list(zip(*columns)) if columns else [()] * raked.num_rows


def categorical_map(plan: CalibrationPlan, raked: Any, g: list[Any]) -> Any:
    """The cell map of a calibration on categorical margins: the keys, the cell, the group
    (unused: 0) and each cell's g, for the cells that are calibrated."""
    import pyarrow as pa

    keep = pa.array([v is not None for v in g])
    columns = {k: raked.column(k) for k in plan.keys}
    columns[plan.n("cell")] = pa.array(range(raked.num_rows), pa.int64())
    columns[plan.n("group")] = pa.array([0] * raked.num_rows, pa.int64())
    columns[plan.n("g")] = pa.array(g, pa.float64())
    return pa.table(columns).filter(keep)


def map_extra(plan: CalibrationPlan) -> list[str]:
    """The columns of the cell map that the mapped rows take besides the cell and group."""
    if plan.categorical_only:
        return [plan.n("g")]
    if plan.call.cluster is not None:
        return [f"{plan.n('group')}_x{j}" for j in range(dense_count(plan) - len(plan.continuous))]
    return []
