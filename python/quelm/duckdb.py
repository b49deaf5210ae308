"""quelm.duckdb: raking and calibrating tables larger than memory with DuckDB.

    import quelm.duckdb

    out = quelm.duckdb.rake("survey/*.parquet", {"sex": {"f": 0.5, "m": 0.5}},
                            base_weight="design_weight", output="weighted.parquet")
    out.results

DuckDB reads the rows twice and quelm never sees them: once to count the cells (the rows that
share their group, their categories and, with caps, their base weight; quelm._cells says
what is counted), and once to join every row to its cell's factor and write the weighted
table. quelm rakes the small table of cells in between, with quelm.rake, so the weights are
quelm.rake's on the rows to rounding, and the memory the rows take is DuckDB's, within its
``memory_limit``.

``design`` keeps a sample design over such rows, ``.replicates()`` its replicates, and
``rake``/``calibrate`` weight it; ``estimate`` gives quelm.estimate's table: DuckDB sums
the rows per group of the columns read as categories, and quelm's in-memory code runs on
those sums (quelm._grouped). No replicate weight is written.
"""

from __future__ import annotations

import glob
import math
import os
import sys
import uuid
from collections.abc import Mapping, Sequence
from typing import Any

from quelm import _cells, _grouped
from quelm import _cells_calibrate as _cal
from quelm._calibrated import Calibrated, CalibrationResult
from quelm._call import CalibrateCall, RakeCall, RakeTargets
from quelm._raked import Raked
from quelm._rules import GroupValue, frequency_range_error

__all__ = ["DuckDBCalibrated", "DuckDBDesign", "DuckDBRaked", "DuckDBReplicateDesign", "DuckDBWeightedDesign",
           "calibrate", "design", "estimate", "rake", "read"]

_PARQUET = (".parquet", ".pq")
_CSV = (".csv", ".tsv", ".txt")
_COMPRESSED = (".gz", ".zst")
# DuckDB types whose values can be base weights or frequencies.
_NUMERIC = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
            "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL", "BOOLEAN")
# DuckDB types of the columns quelm codes as categories; ENUM too.
_CATEGORY = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "DOUBLE", "VARCHAR")
# The beginnings of the DuckDB types of the columns quelm.rake groups by (every type whose
# Arrow form has a text form: TIME and DATE also begin TIMETZ, TIMESTAMP and its kinds).
_GROUP = _CATEGORY + ("UBIGINT", "HUGEINT", "UHUGEINT", "FLOAT", "DECIMAL", "BOOLEAN", "DATE", "TIME", "UUID",
                      "ENUM")


def _duckdb() -> Any:
    try:
        import duckdb
    except ImportError:
        raise ImportError("quelm.duckdb needs DuckDB: pip install 'quelm[duckdb]'") from None
    return duckdb


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


class DuckDBRaked:
    """What quelm.duckdb.rake returns.

    ``relation``: the weighted rows as a DuckDB relation (every column of the source and the
    weight column), or None when they were written to ``output`` (the path). ``results``:
    the diagnostics of the raking as quelm.rake on the rows gives them (quelm._cells.RowResult,
    with the attributes of a RakeResult; per group with ``by``, groups in order of their
    keys). ``raked``: the Raked of the cells (its ``table`` holds one row per cell with the
    cell's figure; its results count cells). ``raked_groups``: the groups that had targets.
    ``plan``: the cell plan (quelm._cells.CellPlan); ``rows``: the rows of the source (as
    counted with the cells). ``margins()`` and ``diagnostics()``
    are the report tables of the rows (from the cells, whose frequencies count the rows).
    """

    __slots__ = ("relation", "output", "raked", "results", "plan", "rows", "_raking", "_shift", "design")

    def __init__(self, relation: Any, output: str | None, raking: _cells.CellRaking, plan: _cells.CellPlan,
                 shift: int = 0) -> None:
        self.relation = relation
        #: the weighted design (a DuckDBWeightedDesign) when a design was raked, else None
        self.design: DuckDBWeightedDesign | None = None
        # The cells raked base weights x 2^shift: their weights are the rows' x 2^shift.
        self._shift = shift
        self.output = output
        self.raked: Raked = raking.raked
        self.results = raking.results
        self.plan = plan
        self.rows = raking.rows
        self._raking = raking

    def estimate(self, **arguments: Any) -> Any:
        """quelm.duckdb.estimate of the weighted design (``design``; quelm.estimate's arguments)."""
        return estimate(self, **arguments)

    @property
    def replicates_not_converged(self) -> int:
        """Replicates whose weighting did not converge (0 for a plain design, or no design)."""
        return 0 if self.design is None else self.design.replicates_not_converged

    @property
    def raked_groups(self) -> list[GroupValue] | None:
        return self.raked.raked_groups

    @property
    def cap_choice(self) -> Any:
        """With ``efficiency`` or ``design_effect``: the cap the search chose (a CapChoice)."""
        return getattr(self.raked, "cap_choice", None)

    def margins(self) -> Any:
        """The report table of the margins (Raked.margins of the cells: every count is the
        rows', the cells carrying their frequencies)."""
        return self._scaled_back(self.raked.margins(), ("weight_sum",))

    def diagnostics(self) -> Any:
        """The report table of the runs, as quelm.rake on the rows gives it (the cells' table
        with the design effect and the weight range of the rows)."""
        return self._scaled_back(_cells.row_diagnostics(self._raking), ("weight_min", "weight_max"))

    def _scaled_back(self, table: Any, names: Sequence[str]) -> Any:
        """The table with the named weight columns on the rows' scale (exact: x 2^-shift)."""
        if self._shift == 0:
            return table
        import numpy as np
        import pyarrow as pa

        for name in names:
            column = table.column(name)
            values = np.ldexp(np.asarray(column.fill_null(0.0), dtype=np.float64), -self._shift)
            table = table.set_column(table.schema.get_field_index(name), name,
                                     pa.array(values, mask=np.asarray(column.is_null()), type=pa.float64()))
        return table

    def __repr__(self) -> str:
        where = f"output={self.output!r}" if self.output is not None else "relation"
        return f"DuckDBRaked({where}, rows={self.rows}, cells={self.raked._rows}, {self.raked!r})"


def _paths(source: Any) -> list[str]:
    items = list(source) if isinstance(source, (list, tuple)) else [source]
    if not items:
        raise ValueError("no input files given")
    out = []
    for item in items:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(f"source must be a DuckDB relation, a path or a list of paths, not {type(item).__name__!r}")
        path = os.fspath(item)
        if "://" not in path:
            if glob.has_magic(path):
                if not glob.glob(path, recursive=True):
                    raise ValueError(f"no file matches {path!r}")
            elif not os.path.exists(path):
                raise ValueError(f"input file {path!r} not found")
            elif os.path.isdir(path):
                example = os.path.join(path, "*.parquet")
                raise ValueError(f"input {path!r} is a directory; give a glob such as {example!r}")
        out.append(path)
    return out


def _format(paths: list[str], given: str | None) -> str:
    if given is not None:
        if given not in ("parquet", "csv"):
            raise ValueError(f"DuckDB reads Parquet or CSV here, not {given!r}")
        return given
    kinds = set()
    for path in paths:
        name = path.lower()
        for suffix in _COMPRESSED:
            name = name.removesuffix(suffix)
        if name.endswith(_PARQUET):
            kinds.add("parquet")
        elif name.endswith(_CSV):
            kinds.add("csv")
        else:
            raise ValueError(f"cannot tell the format of {path!r} from its name (.parquet or .csv)")
    if len(kinds) > 1:
        raise ValueError(f"the input files mix Parquet and CSV: {paths!r}")
    return kinds.pop()


def read(source: Any, connection: Any = None, *, format: str | None = None) -> Any:
    """The DuckDB relation of Parquet or CSV files (a path or glob, str or PathLike, or a
    list of them), read on ``connection`` (by default DuckDB's default connection); the
    format follows the names unless given ("parquet" or "csv"). A missing file, a glob
    that matches none, or a file DuckDB cannot read is a ValueError naming it."""
    duckdb = _duckdb()
    return _read(duckdb, connection if connection is not None else duckdb.default_connection(), _paths(source),
                 format)


def _read(duckdb: Any, connection: Any, paths: list[str], given: str | None = None) -> Any:
    fmt = _format(paths, given)
    try:
        if fmt == "parquet":
            return connection.read_parquet(paths)
        return connection.read_csv(paths)
    except duckdb.Error as exc:
        raise ValueError(f"cannot read {', '.join(map(repr, paths))}: {_one_line(exc)}") from None


def _categories_as_text(duckdb: Any, connection: Any, paths: list[str], relation: Any,
                        categories: Sequence[str]) -> Any:
    """The relation of CSV files read again with every category column that DuckDB's
    sniffer took for BOOLEAN (yes/no, y/n, t/f, true/false) read as text, as quelm.rake's
    CSV reader keeps yes/no and t/f: a category cannot be BOOLEAN, so the targets name the
    file's own words. Parquet files, and CSV files without such a column, are unchanged."""
    if _format(paths, None) != "csv":
        return relation
    types = dict(zip(relation.columns, (str(t).upper() for t in relation.types)))
    text = {name: "VARCHAR" for name in categories if types.get(name) == "BOOLEAN"}
    if not text:
        return relation
    try:
        return connection.read_csv(paths, dtype=text)
    except duckdb.Error as exc:
        raise ValueError(f"cannot read {', '.join(map(repr, paths))}: {_one_line(exc)}") from None


def _one_line(exc: BaseException) -> str:
    return " ".join((str(exc).strip() or type(exc).__name__).split())


def _check_types(relation: Any, plan: _cells.CellPlan) -> None:
    """Checks the types of the columns the raking reads, before any row is read."""
    types = dict(zip(relation.columns, (str(t).upper() for t in relation.types)))
    for name, what in ((plan.base_weight, "base weight"), (plan.frequency, "frequency")):
        if name is not None and not types[name].startswith(_NUMERIC):
            raise ValueError(f"Column {name!r} has the type {types[name]}; a {what} column must be numeric")
    for name in plan.margin_columns:
        if types[name] not in _CATEGORY and not types[name].startswith("ENUM"):
            raise ValueError(f"Column {name!r} has the type {types[name]}, which cannot be a category "
                             "(integers up to 64 bits, DOUBLE, VARCHAR or ENUM)")
    for name in plan.by:
        if not types[name].startswith(_GROUP):
            raise ValueError(f"Column {name!r} has the type {types[name]}, which cannot be a group "
                             "(integers, DECIMAL, FLOAT, DOUBLE, BOOLEAN, VARCHAR, ENUM, UUID, DATE, TIME or "
                             "TIMESTAMP)")


def _state_expression(plan: _cells.CellPlan, alias: str) -> str:
    """The row state of quelm._cells, in DuckDB's SQL (NaN compares greater than every
    number in DuckDB, so it is tested by name)."""
    checks = []
    b = f = None
    if plan.base_weight is not None:
        b = f"CAST({alias}.{_quote(plan.base_weight)} AS DOUBLE)"
        checks.append(f"WHEN {b} < 0 OR isnan({b}) OR isinf({b}) THEN {_cells.STATE_BAD_BASE}")
    if plan.frequency is not None:
        f = f"CAST({alias}.{_quote(plan.frequency)} AS DOUBLE)"
        checks.append(f"WHEN {f} < 0 OR isnan({f}) OR isinf({f}) THEN {_cells.STATE_BAD_FREQUENCY}")
    values = [v for v in (b, f) if v is not None]
    checks.append(f"WHEN {' OR '.join(f'{v} IS NULL' for v in values)} THEN {_cells.STATE_NULL}")
    checks.append(f"WHEN {' OR '.join(f'{v} = 0' for v in values)} THEN {_cells.STATE_ZERO}")
    return f"CASE {' '.join(checks)} ELSE {_cells.STATE_RAKED} END"


#: The cells' sums of base weights (times frequencies) stay below 2^1000, and their
#: smallest base weight a normal double, when a power of two can bring them there.
_SUM_EXPONENT = 1000
_LEAST_EXPONENT = -1021


def _check_frequency_range(relation: Any, plan: _cells.CellPlan, alias: str) -> None:
    """quelm.rake's refusal of positive frequencies that span too widely for the raking
    (quelm._rules.frequency_range_error), from the rows: the cells pool them."""
    if plan.frequency is None:
        return
    f = f"CAST({_quote(plan.frequency)} AS DOUBLE)"
    positive = f"CASE WHEN isfinite({f}) AND {f} > 0 THEN {f} END"
    (low, high), = relation.query(alias, f"SELECT min({positive}), max({positive}) FROM {alias}").fetchall()
    error = frequency_range_error(plan.frequency, low, high)
    if error is not None:
        raise error


def _base_shift(relation: Any, plan: _cells.CellPlan, alias: str) -> int:
    """The power of two s that the cells' sums take the base weights times (0: as they
    are), chosen from a first aggregate of the rows, nearest 0 such that the largest finite
    base weight, squared when a power of two allows it, times the largest frequency (when
    above 1) times the rows stays below 2^1000 (the sums, of squares too, then are finite)
    and the smallest positive base weight stays a normal double (the cells' means then keep
    every bit); 0 when no power of two does both. A product with a power of two is exact,
    so the cells rake the rows' base weights to the bit, on a scale where their sums are
    plain doubles."""
    if not plan.times_base:
        return 0
    b = f"CAST({_quote(plan.base_weight)} AS DOUBLE)"  # type: ignore[arg-type]
    finite = f"isfinite({b}) AND {b} > 0"
    aggregates = [f"max(CASE WHEN {finite} THEN {b} END)", f"min(CASE WHEN {finite} THEN {b} END)", "count(*)"]
    if plan.frequency is not None:
        f = f"CAST({_quote(plan.frequency)} AS DOUBLE)"
        aggregates.append(f"max(CASE WHEN isfinite({f}) THEN abs({f}) END)")
    (largest, smallest, rows, *frequency), = relation.query(
        alias, f"SELECT {', '.join(aggregates)} FROM {alias}").fetchall()
    if largest is None or smallest is None:
        return 0
    count = max(int(rows), 1).bit_length()
    if frequency and frequency[0] is not None and frequency[0] > 1.0:
        count += math.frexp(frequency[0])[1]
    top, bottom = math.frexp(largest)[1], math.frexp(smallest)[1]
    # The squared base weights too when a power of two keeps them and their sums normal
    # and finite, else the base weights alone (the report's design effect then is the
    # cells').
    for low, high in ((-(-_LEAST_EXPONENT // 2) - bottom, (_SUM_EXPONENT - count) // 2 - top),
                      (_LEAST_EXPONENT - bottom, _SUM_EXPONENT - count - top)):
        if low <= high:
            return low if low > 0 else high if high < 0 else 0
    return 0


def _scaled(base: str, shift: int) -> str:
    """The SQL of base x 2^shift, exact, in steps of powers of two that a double holds."""
    factors = []
    while shift != 0:
        step = max(min(shift, 1023), -1022)
        factors.append(f"CAST('{math.ldexp(1.0, step)!r}' AS DOUBLE)")
        shift -= step
    return base if not factors else f"({' * '.join([base, *factors])})"


def _check_sums(plan: _cells.CellPlan, call: RakeCall, cells: Any, raking: _cells.CellRaking | None,
                shift: int) -> None:
    """The ValueError of quelm.rake for weights whose sums no double holds: a cell whose
    frequencies sum past the largest double (which the cells cannot count), and, after the
    raking on base weights x 2^shift without ``total``, a group whose weights (the base
    weights' sum or the group's share of the table) sum past it."""
    both = plan.base_weight is not None and plan.frequency is not None
    if both:
        what = (f"the base weights in column {plan.base_weight!r}, counted with the frequencies in column "
                f"{plan.frequency!r},")
    elif plan.base_weight is not None:
        what = f"the base weights in column {plan.base_weight!r}"
    else:
        what = f"the frequencies in column {plan.frequency!r}"
    columns = "columns" if both else "column"
    if raking is None:
        # The cells of bad values are the errors of quelm.rake (rake_on_cells).
        states = cells.column(plan.state).to_pylist() if plan.state is not None else [_cells.STATE_RAKED] * len(cells)

        def beyond(name: str) -> bool:
            return any(v is not None and s == _cells.STATE_RAKED and not math.isfinite(v)
                       for v, s in zip(cells.column(name).to_pylist(), states))

        if plan.base_sum is not None and beyond(plan.base_sum):
            raise ValueError(f"the base weights in column {plan.base_weight!r} range too widely for the raking through "
                             "DuckDB to sum them in doubles; rake them with quelm.rake, or rescale or trim the column")
        if plan.respondents is None or not beyond(plan.respondents):
            return
        if call.fixed_total() is None:
            raise ValueError(f"{what} sum to more than the largest double (1.8e308); give total= or rescale the "
                             f"{columns}")
        raise ValueError(f"the frequencies in column {plan.frequency!r} of a cell sum to more than the largest "
                         "double (1.8e308), which the raking through DuckDB cannot count; rescale the column")
    if shift == 0 or call.fixed_total() is not None:
        return
    for g in raking.raked._get_report().raked_groups:
        # The group's weights sum to its cells' sum x 2^-shift.
        if not g.raked_weight > 0.0 or math.frexp(g.raked_weight)[1] - shift <= 1024:
            continue
        values = (g.key if len(plan.by) > 1 else (g.key,)) if plan.by else ()
        group = ", ".join(f"{name}='{value}'" for name, value in zip(plan.by, values))
        if call.group_totals is not None:
            raise ValueError(f"the group total{' of the group ' + group if group else ''} is a share of the sum of "
                             f"{what} that is more than the largest double (1.8e308); give total= or rescale the "
                             f"{columns}")
        raise ValueError(f"{what}{' in the group ' + group if group else ''} sum to more than the largest double "
                         f"(1.8e308); give total= or rescale the {columns}")


def _cells_query(plan: _cells.CellPlan, alias: str, shift: int = 0) -> str:
    select = [_quote(k) for k in plan.keys]
    if plan.state is not None:
        select.append(f"{_state_expression(plan, alias)} AS {_quote(plan.state)}")
    select.append(f"CAST(count(*) AS DOUBLE) AS {_quote(plan.rows)}")
    f = f"CAST({_quote(plan.frequency)} AS DOUBLE)" if plan.frequency is not None else None
    if plan.respondents is not None:
        select.append(f"sum(coalesce({f}, 1)) AS {_quote(plan.respondents)}")
    if plan.base_sum is not None:
        b = _scaled(f"CAST({_quote(plan.base_weight)} AS DOUBLE)", shift)  # type: ignore[arg-type]
        select.append(f"sum({b if f is None else f'{b} * {f}'}) AS {_quote(plan.base_sum)}")
        square = f"{b} * {b}" if f is None else f"{b} * {b} * {f}"
        select.append(f"sum({square}) AS {_quote(plan.base_square)}")  # type: ignore[arg-type]
        select.append(f"min({b}) AS {_quote(plan.base_min)}")  # type: ignore[arg-type]
        select.append(f"max({b}) AS {_quote(plan.base_max)}")  # type: ignore[arg-type]
    return f"SELECT {', '.join(select)} FROM {alias} GROUP BY ALL"


def _join_query(plan: _cells.CellPlan, alias: str, figures: str, shift: int = 0) -> str:
    on = [f"{alias}.{_quote(k)} IS NOT DISTINCT FROM {figures}.{_quote(k)}" for k in plan.keys]
    if plan.state is not None:
        on.append(f"({_state_expression(plan, alias)}) = {figures}.{_quote(plan.state)}")
    figure = f"{figures}.{_quote(plan.figure)}"
    if plan.times_base:
        base = _scaled(f"CAST({alias}.{_quote(plan.base_weight)} AS DOUBLE)", shift)  # type: ignore[arg-type]
        weight = f"{base} * {figure}"
    else:
        weight = figure
    condition = " AND ".join(on) if on else "TRUE"
    return (f"SELECT {alias}.*, {weight} AS {_quote(plan.weight_column)} "
            f"FROM {alias} LEFT JOIN {figures} ON {condition}")


def rake(
    source: Any,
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
    targets_are: str = "auto",
    bounds: tuple[float, float] | None = None,
    output: str | os.PathLike[str] | None = None,
    connection: Any = None,
    memory_limit: str | None = None,
    progress: bool = False,
) -> DuckDBRaked:
    """Rakes ``source`` with DuckDB: the options from ``targets`` to ``weight_column`` are
    quelm.rake's, and the weights are quelm.rake's on the same rows (to about 1e-13
    relative). With ``bounds=(L, U)`` (bounded raking, not with the caps or a wanted
    efficiency) every row of a cell shares the cell's factor g = weight / base weight, so
    the cells are those of a raking without caps.

    ``source``: a DuckDB relation, or a Parquet or CSV file given by path or glob (a str or
    PathLike, or a list of them; remote URLs are DuckDB's). ``output``: a path to write the
    weighted rows to (Parquet, or CSV for a name ending in .csv), written under a temporary
    name and renamed at the end; without it the result holds a relation. ``connection``:
    the DuckDB connection to read the files with (its settings, such as ``memory_limit``
    and ``temp_directory``, apply); by default a new in-memory one. A relation is read on
    its own connection. ``memory_limit`` (such as "2GB") and ``progress`` (DuckDB's
    progress bar on the terminal) set those options of the connection used for files (or
    given); ``progress`` also prints a line per step on stderr.

    A missing file or column, a base weight or frequency column that is not numeric, a
    bad value in them, or a column that cannot be a category is a ValueError naming it.
    """
    duckdb = _duckdb()
    if isinstance(source, (DuckDBDesign, DuckDBReplicateDesign)):
        kept = source
        _grouped.refuse_rake("quelm.duckdb", min_cap, max_cap, efficiency, design_effect)
        _refuse_weights(kept, base_weight, frequency, "quelm.duckdb.rake")
        options = dict(targets=targets, by=by, schemes=schemes, default_scheme=default_scheme,
                       group_totals=group_totals, max_iterations=max_iterations,
                       convergence_threshold=convergence_threshold, drop_nulls=drop_nulls, total=total,
                       weight_column=weight_column, targets_are=targets_are, bounds=bounds)
        connection = connection if connection is not None else kept._rows.connection
        done = rake(kept.relation, base_weight=kept.weights, output=output, connection=connection,
                    memory_limit=memory_limit, progress=progress, **options)  # type: ignore[arg-type]
        done.design = _grouped.weighted(DuckDBWeightedDesign, kept, "rake", options)
        return done
    call = RakeCall.of(
        source, targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
        base_weight=base_weight, frequency=frequency, min_cap=min_cap, max_cap=max_cap,
        max_iterations=max_iterations, convergence_threshold=convergence_threshold, cap_correction=cap_correction,
        drop_nulls=drop_nulls, total=total, weight_column=weight_column, efficiency=efficiency,
        design_effect=design_effect, targets_are=targets_are, bounds=bounds)
    if output is not None:
        output = _check_output(os.fspath(output))
    owned = None
    if isinstance(source, duckdb.DuckDBPyRelation):
        relation = source
    else:
        paths = _paths(source)
        if connection is None:
            owned = connection = duckdb.connect()
        relation = None
    try:
        if connection is not None:
            if memory_limit is not None:
                connection.execute(f"SET memory_limit = {_literal(memory_limit)}")
            if progress:
                connection.execute("SET enable_progress_bar = true")
                connection.execute("SET enable_progress_bar_print = true")
        from_files = relation is None
        if from_files:
            relation = _read(duckdb, connection, paths)
        plan = _cells.plan_call(relation.columns, call)
        if from_files:
            relation = _categories_as_text(duckdb, connection, paths, relation, plan.margin_columns)
        _check_types(relation, plan)
        alias = "__quelm_rows"
        _say(progress, "counting the cells")
        try:
            _check_frequency_range(relation, plan, alias)
            shift = _base_shift(relation, plan, alias)
            cells = relation.query(alias, _cells_query(plan, alias, shift)).to_arrow_table()
        except duckdb.Error as exc:
            raise ValueError(f"DuckDB could not count the cells: {_one_line(exc)}") from None
        _check_sums(plan, call, cells, None, shift)
        raking = _cells.rake_on_cells(plan, cells, row_shift=0 if call.fixed_total() is not None else -shift)
        _check_sums(plan, call, cells, raking, shift)
        # Without a fixed sum, the cells' factors are the rows' (a row's weight is its base
        # weight times its cell's factor) and the cells' weights those of the scaled base
        # weights, which their report scales back; with total, or count margins that fix
        # the population, the weights sum to it whatever the base weights' scale: a row's
        # weight is its scaled base weight times the factor.
        join_shift, report_shift = (shift, 0) if call.fixed_total() is not None else (0, shift)
        _say(progress, f"raked {cells.num_rows:,} cells of {raking.rows:,} rows")
        # The figures reach the query through DuckDB's scan of Python variables, which
        # works on the relation's own connection, whichever it is.
        __quelm_figures = raking.figures  # noqa: F841 (read by DuckDB by its name)
        try:
            weighted = relation.query(alias, _join_query(plan, alias, "__quelm_figures", join_shift))
        except duckdb.Error as exc:
            raise ValueError(f"DuckDB could not join the weights back (it reads them as a Python variable: "
                             f"python_enable_replacements must be on): {_one_line(exc)}") from None
        if output is None:
            owned = None  # the relation needs its connection
            return DuckDBRaked(weighted, None, raking, plan, report_shift)
        _say(progress, f"writing {output}")
        return DuckDBRaked(None, _write(duckdb, weighted, output), raking, plan, report_shift)
    finally:
        if owned is not None:
            owned.close()


def _say(progress: bool, text: str) -> None:
    if progress:
        print(f"quelm: {text}", file=sys.stderr, flush=True)


def _check_output(output: str) -> str:
    """The output path, checked before any row is read."""
    directory = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(directory):
        raise ValueError(f"output directory {directory!r} does not exist")
    if os.path.isdir(output):
        raise ValueError(f"output {output!r} is a directory")
    return output


def _write(duckdb: Any, relation: Any, output: str) -> str:
    """Writes the relation to ``output`` (COPY ... TO) through a temporary file in the same
    directory, renamed at the end: a failure leaves no partial file behind."""
    directory = os.path.dirname(os.path.abspath(output))
    csv = output.lower().endswith(".csv")
    tmp = os.path.join(directory, f".{os.path.basename(output)}.{uuid.uuid4().hex}.tmp")
    try:
        if csv:
            relation.write_csv(tmp)
        else:
            relation.write_parquet(tmp)
        os.replace(tmp, output)
    except duckdb.Error as exc:
        raise ValueError(f"cannot write {output!r}: {_one_line(exc)}") from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return output


# -- calibration ----------------------------------------------------------------------


class DuckDBCalibrated:
    """What quelm.duckdb.calibrate returns.

    ``relation``: the weighted rows as a DuckDB relation (every column of the source and the
    weight column), or None when they were written to ``output`` (the path). ``results``:
    the CalibrationResult of the rows as quelm.calibrate gives it (with ``by`` a dict per
    group). ``calibrated``: the report (a quelm Calibrated without a table: its
    ``margins()``, ``diagnostics()`` and ``check()`` are the rows'). ``rows``: the rows of
    the source; ``cells``: the cells counted; ``steps``: the aggregate queries of the
    Newton steps (0 with categorical margins only, which the cells calibrate).
    """

    __slots__ = ("relation", "output", "results", "calibrated", "rows", "cells", "steps", "design")

    def __init__(self, relation: Any, output: str | None, calibrated: Calibrated, rows: int, cells: int,
                 steps: int) -> None:
        self.relation = relation
        #: the weighted design (a DuckDBWeightedDesign) when a design was calibrated, else None
        self.design: DuckDBWeightedDesign | None = None
        self.output = output
        self.calibrated = calibrated
        self.results: CalibrationResult | dict[GroupValue, CalibrationResult] = calibrated.results
        self.rows = rows
        self.cells = cells
        self.steps = steps

    def estimate(self, **arguments: Any) -> Any:
        """quelm.duckdb.estimate of the weighted design (``design``; quelm.estimate's arguments)."""
        return estimate(self, **arguments)

    @property
    def replicates_not_converged(self) -> int:
        """Replicates whose weighting did not converge (0 for a plain design, or no design)."""
        return 0 if self.design is None else self.design.replicates_not_converged

    def margins(self) -> Any:
        """The totals table of quelm.calibrate's Calibrated.margins(), from the rows."""
        return self.calibrated.margins()

    def diagnostics(self) -> Any:
        """The summary table of quelm.calibrate's Calibrated.diagnostics(), from the rows."""
        return self.calibrated.diagnostics()

    def check(self) -> Any:
        """The doctor's findings, as Calibrated.check() gives them."""
        return self.calibrated.check()

    def __repr__(self) -> str:
        where = f"output={self.output!r}" if self.output is not None else "relation"
        return f"DuckDBCalibrated({where}, rows={self.rows}, cells={self.cells}, {self.calibrated._head()})"


def _check_calibration_types(relation: Any, plan: _cal.CalibrationPlan) -> None:
    """Checks the types of the columns the calibration reads, before any row is read."""
    types = dict(zip(relation.columns, (str(t).upper() for t in relation.types)))
    call = plan.call
    for name, what in ((call.base_weight, "base weight"), (call.frequency, "frequency")):
        if name is not None and not types[name].startswith(_NUMERIC):
            raise ValueError(f"Column {name!r} has the type {types[name]}; a {what} column must be numeric")
    for name in plan.continuous:
        if not types[name].startswith(_NUMERIC) or types[name] == "BOOLEAN":
            raise ValueError(f"column {name!r} given in continuous is not numeric (it is {types[name]})")
    for name in plan.margin_columns:
        if types[name] not in _CATEGORY and not types[name].startswith("ENUM"):
            raise ValueError(f"Column {name!r} has the type {types[name]}, which cannot be a category "
                             "(integers up to 64 bits, DOUBLE, VARCHAR or ENUM)")
    for name in plan.by + ((call.cluster,) if call.cluster is not None else ()):
        if not types[name].startswith(_GROUP):
            raise ValueError(f"Column {name!r} has the type {types[name]}, which cannot be a group "
                             "(integers, DECIMAL, FLOAT, DOUBLE, BOOLEAN, VARCHAR, ENUM, UUID, DATE, TIME or "
                             "TIMESTAMP)")


def calibrate(
    source: Any,
    totals: Mapping[Any, Any] | None = None,
    *,
    schemes: Mapping[GroupValue, Mapping[Any, Any]] | None = None,
    default_scheme: Mapping[Any, Any] | None = None,
    method: str = "linear",
    bounds: tuple[float, float] | None = None,
    population: float | None = None,
    base_weight: str | None = None,
    frequency: str | None = None,
    by: str | Sequence[str] | None = None,
    cluster: str | None = None,
    max_iterations: int = 100,
    tolerance: float = 1e-10,
    drop_nulls: bool = True,
    weight_column: str = "weight",
    totals_are: str = "auto",
    output: str | os.PathLike[str] | None = None,
    connection: Any = None,
    memory_limit: str | None = None,
    progress: bool = False,
) -> DuckDBCalibrated:
    """Calibrates ``source`` with DuckDB: the options from ``totals`` to ``totals_are`` are
    quelm.calibrate's, and the weights are quelm.calibrate's on the same rows (to about
    1e-12 relative: DuckDB adds the sums in its own order).

    ``source``, ``output``, ``connection``, ``memory_limit`` and ``progress`` are those of
    quelm.duckdb.rake. What differs from quelm.calibrate: the rows stay in DuckDB, so the
    result holds the weighted rows as a relation or a file rather than a frame, no g column
    (g is weight / base weight), and the report's ``plot()`` and ``to_html()`` are left
    out. How DuckDB reads the rows: with categorical margins only (no continuous total,
    no cluster), once to count the cells, which quelm calibrates, and once to join each
    row to its cell's g; with continuous totals, once more per Newton step (one aggregate
    query of every group's sums) and once for the totals after; with a cluster, the rows
    are aggregated to the clusters once, and the Newton steps read the cluster table.
    ``schemes`` (with exactly one ``by`` column, in place of ``totals``) and
    ``default_scheme`` are quelm.calibrate's: with categorical margins only the cells are
    counted once for every scheme; with continuous totals or a cluster each scheme's groups
    (and the default scheme's) are calibrated as a call of their own. The rows of a group
    without a scheme (and no default scheme) keep their base weights.

    A missing file or column, a column of a type the calibration cannot read, a bad base
    weight, frequency or continuous value, and every error of quelm.calibrate (categories
    without totals, totals without rows, collinear auxiliaries) is a ValueError naming it.
    """
    duckdb = _duckdb()
    if isinstance(source, (DuckDBDesign, DuckDBReplicateDesign)):
        kept = source
        _refuse_weights(kept, base_weight, frequency, "quelm.duckdb.calibrate")
        options = dict(totals=totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds,
                       population=population, by=by, cluster=cluster, max_iterations=max_iterations,
                       tolerance=tolerance, drop_nulls=drop_nulls, weight_column=weight_column, totals_are=totals_are)
        _grouped.refuse_calibrate("quelm.duckdb", CalibrateCall.of(None, **options))
        connection = connection if connection is not None else kept._rows.connection
        done = calibrate(kept.relation, base_weight=kept.weights, output=output, connection=connection,
                         memory_limit=memory_limit, progress=progress, **options)  # type: ignore[arg-type]
        done.design = _grouped.weighted(DuckDBWeightedDesign, kept, "calibrate", options)
        return done
    call = CalibrateCall.of(
        source, totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds,
        population=population, base_weight=base_weight, frequency=frequency, by=by, cluster=cluster,
        max_iterations=max_iterations, tolerance=tolerance, drop_nulls=drop_nulls, weight_column=weight_column,
        totals_are=totals_are)
    if output is not None:
        output = _check_output(os.fspath(output))
    owned = None
    if isinstance(source, duckdb.DuckDBPyRelation):
        relation = source
    else:
        paths = _paths(source)
        if connection is None:
            owned = connection = duckdb.connect()
        relation = None
    try:
        if connection is not None:
            if memory_limit is not None:
                connection.execute(f"SET memory_limit = {_literal(memory_limit)}")
            if progress:
                connection.execute("SET enable_progress_bar = true")
                connection.execute("SET enable_progress_bar_print = true")
        if relation is None:
            relation = _read(duckdb, connection, paths)
            margins = _cal.plan_calibration(relation.columns, call).margin_columns
            relation = _categories_as_text(duckdb, connection, paths, relation, margins)
        if _cal.by_parts(call):
            out = _calibrate_parts(duckdb, relation, call, progress)
        else:
            out = _calibrate_relation(duckdb, relation, call, progress)
        weighted, calibrated, rows, cells, steps = out
        if output is None:
            owned = None  # the relation needs its connection
            return DuckDBCalibrated(weighted, None, calibrated, rows, cells, steps)
        _say(progress, f"writing {output}")
        return DuckDBCalibrated(None, _write(duckdb, weighted, output), calibrated, rows, cells, steps)
    finally:
        if owned is not None:
            owned.close()


def _calibrate_relation(duckdb: Any, relation: Any, call: CalibrateCall, progress: bool) -> tuple[Any, ...]:
    d = _cal.DUCKDB
    plan = _cal.plan_calibration(relation.columns, call)
    _check_calibration_types(relation, plan)
    alias = "__quelm_rows"
    rows = f"({_cal.rows_sql(plan, d, alias)})"
    _say(progress, "counting the cells")
    try:
        checks = _cal.checks_sql(plan, d, alias)
        if checks is not None:
            _cal.check_rows(plan, relation.query(alias, checks).fetchall()[0])
        cells = relation.query(alias, _cal.cells_sql(plan, d, rows)).to_arrow_table()
    except duckdb.Error as exc:
        raise ValueError(f"DuckDB could not count the cells: {_one_line(exc)}") from None
    n_rows = int(sum(v or 0 for v in cells.column(plan.n("rows")).to_pylist()))
    raked, checked, g = _cal.calibrate_cells(plan, cells)
    _say(progress, f"calibrated {raked.num_rows:,} cells of {n_rows:,} rows")
    # The small tables reach the queries through DuckDB's scan of Python variables (on the
    # relation's own connection, whichever it is).
    steps = 0
    if plan.categorical_only:
        __quelm_map = _cal.categorical_map(plan, raked, g)  # noqa: F841 (read by DuckDB by its name)
        __quelm_kept = _cal.kept_groups(plan, cells)
        kept = "__quelm_kept" if __quelm_kept is not None else None
        mapped = f"({_cal.mapped_rows_sql(plan, d, rows, '__quelm_map', _cal.map_extra(plan), kept)})"
        internal = relation.query(alias, _cal.weighted_sql(plan, d, mapped, None, None))
        calibrated = _cal.categorical_result(plan, raked, checked, g)
    else:
        groups, cell_map = _cal.plan_groups(plan, raked, checked, g)
        __quelm_map = cell_map
        mapped = f"({_cal.mapped_rows_sql(plan, d, rows, '__quelm_map', _cal.map_extra(plan))})"
        dense = _cal.dense_count(plan)
        units_query = _cal.units_sql(plan, d, mapped)
        if call.cluster is not None:
            # The clusters, once, as a table in memory (a row per cluster), on which the
            # Newton steps run.
            __quelm_units = relation.query(alias, units_query).to_arrow_table()
            local = duckdb.connect()
            local.register("__quelm_units", __quelm_units)

            def evaluate(lambdas: Any) -> Any:
                local.register("__quelm_lambda", lambdas)
                return local.sql(_cal.pass_sql(plan, d, "__quelm_units", "__quelm_lambda", dense)).to_arrow_table()
        else:
            def evaluate(lambdas: Any) -> Any:
                __quelm_lambda = lambdas  # noqa: F841 (read by DuckDB by its name)
                __quelm_map = cell_map  # noqa: F841
                units = f"({units_query})"
                return relation.query(alias, _cal.pass_sql(plan, d, units, "__quelm_lambda", dense)).to_arrow_table()

        def counted(lambdas: Any) -> Any:
            nonlocal steps
            steps += 1
            _say(progress, f"Newton pass {steps}")
            return evaluate(lambdas)

        _cal.solve_groups(plan, groups, counted)
        __quelm_lambda = _cal.lambda_table(plan, groups, {i: gr.solution.lam for i, gr in enumerate(groups)})
        if call.cluster is not None:
            local.register("__quelm_lambda", __quelm_lambda)
            __quelm_cluster_g = local.sql(
                _cal.cluster_g_sql(plan, d, "__quelm_units", "__quelm_lambda", dense)).to_arrow_table()
            local.close()
            internal = relation.query(alias, _cal.weighted_sql(plan, d, mapped, None, "__quelm_cluster_g"))
        else:
            internal = relation.query(alias, _cal.weighted_sql(plan, d, mapped, "__quelm_lambda", None))
        report = internal.query("__quelm_w", _cal.report_sql(plan, d, "__quelm_w")).to_arrow_table()
        calibrated = _cal.continuous_result(plan, groups, raked, __quelm_map, report, checked._native)
    columns = ", ".join(_quote(c) for c in list(relation.columns) + [call.weight_column])
    weighted = internal.query("__quelm_w", f"SELECT {columns} FROM __quelm_w")
    return weighted, calibrated, n_rows, raked.num_rows, steps


def _calibrate_parts(duckdb: Any, relation: Any, call: CalibrateCall, progress: bool) -> tuple[Any, ...]:
    """A calibration with schemes of continuous totals or a cluster, a part at a time
    (quelm._cells_calibrate): the distinct group values once, then every part's rows
    calibrated as a call of their own, and the weighted rows united with the rows that keep
    their base weights."""
    plan = _cal.plan_calibration(relation.columns, call)
    _check_calibration_types(relation, plan)
    by = call.by[0]
    source = "__quelm_source"
    try:
        groups = relation.query(source, f"SELECT DISTINCT {_quote(by)} FROM {source}").to_arrow_table()
    except duckdb.Error as exc:
        raise ValueError(f"DuckDB could not read the groups: {_one_line(exc)}") from None
    values = groups.column(by).combine_chunks()
    parts, kept = _cal.scheme_parts(call, values.to_pylist())
    # One table of the parts, read by DuckDB by its name when each query is made.
    __quelm_parts = _cal.parts_table(values, parts, kept, by)  # noqa: F841
    pieces, done = [], []
    rows = cells = steps = 0
    for number, part in enumerate(parts):
        _say(progress, f"calibrating {part.where}")
        mine = relation.query(source, _cal.part_sql(call, _cal.DUCKDB, source, "__quelm_parts", number, False))
        try:
            weighted, calibrated, n, c, s = _calibrate_relation(duckdb, mine, part.call, progress)
        except ValueError as exc:
            raise ValueError(f"{part.where}: {exc}") from None
        pieces.append(weighted)
        done.append((part, calibrated))
        rows, cells, steps = rows + n, cells + c, steps + s
    if kept:
        pieces.append(relation.query(source, _cal.part_sql(call, _cal.DUCKDB, source, "__quelm_parts", len(parts),
                                                           True)))
    weighted = pieces[0]
    for piece in pieces[1:]:
        weighted = weighted.union(piece)
    return weighted, _cal.combined_result(call, done, groups), rows, cells, steps


# -- designs --------------------------------------------------------------------------


class _Rows(_grouped.Rows):
    """A design's rows on a DuckDB connection: ``plain`` (the source's columns, what a
    weighting reads) and ``ordered`` (with ``__quelm_order``, each row's position: for
    Parquet files the file's place in the list shifted by 40 bits plus the row's number in
    its file, otherwise the row's number in DuckDB's order of the rows)."""

    _SHIFT = 40
    engine = "quelm.duckdb"

    def __init__(self, duckdb: Any, source: Any, connection: Any, format: str | None) -> None:
        self.duckdb = duckdb
        self.files: list[str] | None = None
        #: the connection that reads the files (None for a relation, read on its own)
        self.connection = connection
        if isinstance(source, duckdb.DuckDBPyRelation):
            self.plain = source
        else:
            paths = _paths(source)
            if connection is None:
                self.connection = connection = duckdb.connect()
            if _format(paths, format) == "parquet":
                files: list[str] = []
                for path in paths:
                    found = [row[0] for row in connection.execute("SELECT file FROM glob(?)", [path]).fetchall()]
                    files.extend(found or [path])
                self.files = files
            self.plain = _read(duckdb, connection, paths, format)
        schema = self.plain.limit(0).to_arrow_table().schema
        self.setup(list(self.plain.columns), {field.name: field.type for field in schema})
        if self.files is not None:
            listed = "[" + ", ".join(_literal(f) for f in self.files) + "]"
            self.ordered = connection.sql(
                f"SELECT * EXCLUDE (__quelm_file, file_row_number), "
                f"(list_position({listed}, __quelm_file) - 1) * {1 << self._SHIFT} + file_row_number "
                f"AS __quelm_order FROM read_parquet({listed}, filename='__quelm_file', file_row_number=true)")
        else:
            self.ordered = self.plain.query("__quelm_source",
                                            "SELECT *, row_number() OVER () - 1 AS __quelm_order FROM __quelm_source")

    def row(self, order: int) -> int:
        if self.files is None:
            return order
        index, row = order >> self._SHIFT, order & ((1 << self._SHIFT) - 1)
        if index == 0:
            return row
        listed = "[" + ", ".join(_literal(f) for f in self.files[:index]) + "]"
        (before,), = self.plain.query("__quelm_source", f"SELECT count(*) FROM read_parquet({listed})").fetchall()
        return int(before) + row

    def _query(self, sql: str) -> Any:
        try:
            return self.ordered.query("__quelm_rows", sql)
        except self.duckdb.Error as exc:
            raise ValueError(f"DuckDB could not read the design's rows: {_one_line(exc)}") from None

    def failures(self, plan: _grouped.Plan) -> tuple[list[Any], list[Any]]:
        parts = []
        for _argument, name, what in plan.checks:
            column = _quote(name)
            value = f"CAST({column} AS DOUBLE)"
            parts.append(f"min(__quelm_order) FILTER (WHERE {column} IS NULL)")
            if what == "positive":
                parts.append(f"min(__quelm_order) FILTER (WHERE NOT (isfinite({value}) AND {value} > 0))")
            elif what == "finite":
                parts.append(f"min(__quelm_order) FILTER (WHERE NOT isfinite({value}))")
            else:
                parts.append("NULL")
        parts.extend(f"avg(CAST({_quote(name)} AS DOUBLE))" for name in plan.variables)
        found = self._query(f"SELECT {', '.join(parts)} FROM __quelm_rows").fetchall()[0]
        k = 2 * len(plan.checks)
        return [(found[i], found[i + 1]) for i in range(0, k, 2)], list(found[k:])

    def value(self, name: str, order: int) -> Any:
        (value,), = self._query(f"SELECT CAST({_quote(name)} AS DOUBLE) FROM __quelm_rows "
                                f"WHERE __quelm_order = {int(order)}").fetchall()
        return value

    def sums(self, plan: _grouped.Plan, shifts: list[float]) -> Any:
        columns = plan.design
        d = "1.0" if columns.weights is None else f"CAST({_quote(columns.weights)} AS DOUBLE)"
        keys = [_quote(k) for k in plan.keys]
        select = [*keys, f"min(__quelm_order) AS {_grouped.FIRST}", f"count(*) AS {_grouped.COUNT}",
                  f"fsum({d}) AS {_grouped.DSUM}"]
        centred = {}
        for i, name in enumerate(plan.variables):
            y = f"CAST({_quote(name)} AS DOUBLE)"
            centred[name] = c = f"({y} - CAST('{shifts[i]!r}' AS DOUBLE))"
            s, u, a, b = plan.sums(i)
            select += [f"fsum({d} * {y}) AS {s}", f"fsum({y}) AS {u}", f"fsum({d} * {c}) AS {a}",
                       f"fsum({d} * {c} * {c}) AS {b}"]
        for k, (y, x) in enumerate(plan.pairs):
            select.append(f"fsum({d} * {centred[y]} * {centred[x]}) AS {plan.product(k)}")
        return self._query(f"SELECT {', '.join(select)} FROM __quelm_rows GROUP BY {', '.join(keys)}").to_arrow_table()


class DuckDBDesign(_grouped.KeptDesign):
    __doc__ = _grouped.KeptDesign.__doc__

    def _replicated(self, method: str, replicates: int | None, made: Any) -> DuckDBReplicateDesign:
        return DuckDBReplicateDesign(self, method, replicates, made)


class DuckDBReplicateDesign(_grouped.KeptReplicateDesign):
    __doc__ = _grouped.KeptReplicateDesign.__doc__


class DuckDBWeightedDesign(_grouped.KeptWeightedDesign):
    __doc__ = _grouped.KeptWeightedDesign.__doc__


def design(source: Any, *, weights: str | None = None, strata: Any = None, psu: Any = None, fpc: Any = None,
           lonely_psu: str = "fail", adjust_domain_lonely: bool = False, ultimate_cluster: bool = False,
           connection: Any = None, format: str | None = None) -> DuckDBDesign:
    """A sample design over rows that DuckDB reads: ``source`` as quelm.duckdb.rake takes it
    (Parquet or CSV paths or globs, or a DuckDB relation; ``connection`` and ``format`` as
    quelm.duckdb.read's), the design arguments quelm.design's (same names, defaults and
    messages; a row a message names is its position in the data, files in order).

    Estimates (quelm.duckdb.estimate), replicates (``.replicates()``) and weightings
    (quelm.duckdb.rake, quelm.duckdb.calibrate) read the rows through DuckDB: per estimate
    one aggregate query for the checks and one for a table of sums per group of rows sharing
    every column read as a category (ordered by each group's first row: Parquet files in the
    order given, rows in file order; other sources in DuckDB's order of the rows), and
    quelm's in-memory code runs on that table (quelm._grouped). The figures are those of
    quelm.design on the same rows to rounding (about 1e-12 relative: DuckDB adds the sums in
    its own order). ``psu`` is required: a design without one makes each row its own unit,
    which cannot be summed by group.
    """
    duckdb = _duckdb()
    columns = _grouped.design_columns(weights, strata, psu, fpc, lonely_psu, "quelm.duckdb",
                                     adjust_domain_lonely, ultimate_cluster)
    return DuckDBDesign(_Rows(duckdb, source, connection, format), columns)


def _refuse_weights(kept: Any, base_weight: object, frequency: object, function: str) -> None:
    """The base_weight and frequency that a weighting of a design cannot take (quelm's)."""
    from quelm._weighted_design import refuse

    refuse(kept, base_weight, frequency, function)


def estimate(x: Any, *, mean: str | Sequence[str] | None = None, total: str | Sequence[str] | None = None,
             proportion: str | Sequence[str] | None = None, ratio: Any = None,
             by: str | Sequence[str] | None = None, level: float = 0.95) -> Any:
    """quelm.estimate on a design kept by DuckDB (quelm.duckdb.design, its ``.replicates()``,
    or the result of quelm.duckdb.rake or quelm.duckdb.calibrate on one): the same
    arguments and the same table, as a pyarrow Table (a row per domain and statistic, which
    memory holds). DuckDB reads the rows once for the checks and once for the sums per
    group; the replicate weights are never written."""
    kept = _grouped.kept_of(x, "quelm.duckdb", (DuckDBRaked, DuckDBCalibrated))
    return _grouped.estimate_kept(kept, mean=mean, total=total, proportion=proportion, ratio=ratio, by=by,
                                  level=level)
