"""quelm.spark: raking and calibrating a PySpark DataFrame where it lives.

quelm.spark.calibrate (quelm._cells_calibrate says how) counts the cells the same way,
calibrates them on the driver, and with continuous totals or a cluster runs each Newton
step as one Spark SQL aggregate; only cells, clusters' sums and λ pass through Python.

Spark counts the cells (one ``groupBy(...).agg(...)`` over the rows: the only pass that sees
every row), the small table of occupied cells comes to the driver as Arrow, quelm.rake
rakes it there (the plan of quelm._cells), and a broadcast join hands every row its cell's
figure; a row's weight is that figure, or its base weight times it. No row passes through
Python.

Where the cells of all groups are too many for the driver (``max_driver_cells``), each group
is raked on the executors instead: ``groupBy(by).applyInArrow`` hands a group's cells to
quelm there, and the figures come back as a DataFrame that is joined (not broadcast) to
the rows.

``design`` keeps a sample design over a DataFrame, ``.replicates()`` its replicates, and
``rake``/``calibrate`` weight it; ``estimate`` gives quelm.estimate's table: one
``groupBy().agg()`` sums the rows per group of the columns read as categories, and quelm's
in-memory code runs on those sums on the driver (quelm._grouped).

Needs PySpark 4 (``pip install 'quelm[spark]'``) and, on every executor, quelm itself.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from quelm._cells import (
    STATE_BAD_BASE,
    STATE_BAD_FREQUENCY,
    STATE_NULL,
    STATE_RAKED,
    STATE_ZERO,
    CellPlan,
    CellRaking,
    RowResult,
    check_states,
    left_out_of_cells,
    plan_call,
    rake_on_cells,
    row_diagnostics,
)
from quelm import _cells_calibrate as _cal
from quelm import _grouped
from quelm._calibrated import Calibrated, CalibrationResult
from quelm._call import CalibrateCall, RakeCall, RakeTargets
from quelm._quelm_engine import RakeResult
from quelm._raked import Raked
from quelm._rules import GroupValue, frequency_range_error, nothing_to_weight

__all__ = ["SparkCalibrated", "SparkDesign", "SparkRaked", "SparkReplicateDesign", "SparkWeightedDesign", "calibrate",
           "design", "estimate", "rake"]

#: The fields of a group's RakeResult that the diagnostics frame carries, after the by
#: columns and ``raked`` (whether the group had targets).
_RESULT_FIELDS = (
    ("n_valid", "long"),
    ("iterations", "long"),
    ("converged", "boolean"),
    ("stalled", "boolean"),
    ("max_target_gap", "double"),
    ("efficiency", "double"),
    ("weight_min", "double"),
    ("weight_max", "double"),
)


def _col(name: str) -> Any:
    from pyspark.sql import functions as F

    return F.col("`" + name.replace("`", "``") + "`")


def _check_types(df: Any, plan: CellPlan) -> None:
    """Column types the raking cannot read are a ValueError naming the column, before any
    Spark job runs."""
    from pyspark.sql import types as T

    fields = {f.name: f.dataType for f in df.schema.fields}
    key_types = (T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.DoubleType, T.StringType)
    for name in plan.by + plan.margin_columns:
        if not isinstance(fields[name], key_types):
            raise ValueError(
                f"Column {name!r} has type {fields[name].simpleString()}, which cannot be a category or a "
                "group key (integer, double and string columns can)"
            )
    number_types = (T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.FloatType, T.DoubleType)
    for name in (plan.base_weight, plan.frequency):
        if name is not None and not isinstance(fields[name], number_types):
            raise ValueError(
                f"Column {name!r} has type {fields[name].simpleString()}, which cannot be a weight or a count "
                "(integer and floating-point columns can)"
            )


def _check_frequency_range(df: Any, plan: CellPlan) -> None:
    """quelm.rake's refusal of positive frequencies that span too widely for the raking
    (quelm._rules.frequency_range_error), from one aggregate of the rows (the cells pool
    them): no row reaches the driver."""
    if plan.frequency is None:
        return
    from pyspark.sql import functions as F

    f = _col(plan.frequency).cast("double")
    positive = F.when(~F.isnan(f) & (f > 0) & (f < float("inf")), f)
    low, high = df.agg(F.min(positive), F.max(positive)).first()
    error = frequency_range_error(plan.frequency, low, high)
    if error is not None:
        raise error


def _state(plan: CellPlan) -> Any:
    """The row state of quelm._cells as a Spark expression."""
    from pyspark.sql import functions as F

    def bad(c: Any) -> Any:
        return c.isNotNull() & (F.isnan(c) | (c < 0) | (c == float("inf")))

    parts = [c for c in (plan.base_weight, plan.frequency) if c is not None]
    values = {name: _col(name).cast("double") for name in parts}
    expr = None
    for name, state in ((plan.base_weight, STATE_BAD_BASE), (plan.frequency, STATE_BAD_FREQUENCY)):
        if name is not None:
            expr = F.when(bad(values[name]), F.lit(state)) if expr is None else expr.when(bad(values[name]), F.lit(state))
    null = None
    zero = None
    for v in values.values():
        null = v.isNull() if null is None else null | v.isNull()
        zero = (v == 0) if zero is None else zero | (v == 0)
    assert expr is not None
    return expr.when(null, F.lit(STATE_NULL)).when(zero, F.lit(STATE_ZERO)).otherwise(F.lit(STATE_RAKED)).cast("long")


def _cells(df: Any, plan: CellPlan) -> tuple[Any, Any]:
    """The rows with their state column (when the plan has one), and the cell table as a
    Spark DataFrame: the group keys and the plan's aggregates."""
    from pyspark.sql import functions as F

    rows = df
    if plan.state is not None:
        rows = rows.withColumn(plan.state, _state(plan))
    aggregates = [F.count(F.lit(1)).cast("double").alias(plan.rows)]
    if plan.respondents is not None:
        aggregates.append(F.sum(F.coalesce(_col(plan.frequency).cast("double"), F.lit(1.0)))  # type: ignore[arg-type]
                          .alias(plan.respondents))
    base = _col(plan.base_weight).cast("double") if plan.base_weight is not None else None
    count = _col(plan.frequency).cast("double") if plan.frequency is not None else None
    if plan.base_sum is not None:
        aggregates.append(F.sum(base if count is None else base * count).alias(plan.base_sum))
    if plan.base_square is not None:
        square = base * base  # type: ignore[operator]
        aggregates.append(F.sum(square if count is None else square * count).alias(plan.base_square))
    if plan.base_min is not None:
        aggregates.append(F.min(base).alias(plan.base_min))
    if plan.base_max is not None:
        aggregates.append(F.max(base).alias(plan.base_max))
    return rows, rows.groupBy(*[_col(k) for k in plan.group_keys]).agg(*aggregates)


def _figure_schema(df: Any, plan: CellPlan) -> Any:
    from pyspark.sql import types as T

    fields = {f.name: f.dataType for f in df.schema.fields}
    out = [T.StructField(k, fields[k], True) for k in plan.keys]
    if plan.state is not None:
        out.append(T.StructField(plan.state, T.LongType(), True))
    out.append(T.StructField(plan.figure, T.DoubleType(), True))
    return T.StructType(out)


def _attach(rows: Any, figures: Any, plan: CellPlan, broadcast: bool) -> Any:
    """The rows with the weight column: a join on the group keys in which a null key meets
    a null key, then the figure (times the base weight)."""
    from pyspark.sql import functions as F

    renamed = {k: f"{plan.figure}_key{i}" for i, k in enumerate(plan.group_keys)}
    right = figures.select(*[_col(k).alias(renamed[k]) for k in plan.group_keys], _col(plan.figure))
    if broadcast:
        right = F.broadcast(right)
    condition = None
    for k in plan.group_keys:
        term = _col(k).eqNullSafe(_col(renamed[k]))
        condition = term if condition is None else condition & term
    joined = rows.join(right, on=condition, how="left") if condition is not None else rows.crossJoin(right)
    weight = _col(plan.figure)
    if plan.times_base:
        weight = _col(plan.base_weight).cast("double") * weight  # type: ignore[arg-type]
    original = [c for c in rows.columns if c != plan.state]
    return joined.select(*[_col(c) for c in original], weight.alias(plan.weight_column))


def _result_row(result: RakeResult | RowResult, raked: bool) -> list[Any]:
    return [raked] + [getattr(result, name) for name, _ in _RESULT_FIELDS]


class SparkRaked:
    """What quelm.spark.rake returns.

    ``table``: the Spark DataFrame with the weight column appended (lazy: every action on
    it runs the join). ``cells``: the cells' Raked (quelm.rake on the cell table, one row
    per cell) when the driver raked them, else None. ``results``: the diagnostics of the
    rows as quelm.rake gives them (a RowResult with the attributes of a RakeResult, or with
    ``by`` a dict per group, groups in key order; None when the executors raked the
    groups), ``raked_groups`` the groups that had targets. ``diagnostics_frame()``: a Spark
    DataFrame of one row per group (one row without ``by``): the ``by`` columns, ``raked``
    (the group had targets) and the figures of ``results``. ``margins()`` and
    ``diagnostics()`` are the report tables of the rows (driver path).
    """

    __slots__ = ("table", "cells", "results", "raked_groups", "on_executors", "_diagnostics", "_cached", "_raking",
                 "design")

    def __init__(self, table: Any, raking: CellRaking | None, diagnostics: Any, on_executors: bool,
                 cached: Any) -> None:
        self.table = table
        #: the weighted design (a SparkWeightedDesign) when a design was raked, else None
        self.design: SparkWeightedDesign | None = None
        self.cells = None if raking is None else raking.raked
        self.results: RowResult | dict[GroupValue, RowResult] | None = None if raking is None else raking.results
        self.raked_groups = None if raking is None else raking.raked.raked_groups
        self.on_executors = on_executors
        self._diagnostics = diagnostics
        self._cached = cached
        self._raking = raking

    def __iter__(self) -> Any:
        """Unpacks as (table, results)."""
        return iter((self.table, self.results))

    def estimate(self, **arguments: Any) -> Any:
        """quelm.spark.estimate of the weighted design (``design``; quelm.estimate's arguments)."""
        return estimate(self, **arguments)

    @property
    def replicates_not_converged(self) -> int:
        """Replicates whose weighting did not converge (0 for a plain design, or no design)."""
        return 0 if self.design is None else self.design.replicates_not_converged

    def diagnostics_frame(self) -> Any:
        """One row per group as a Spark DataFrame (see the class docstring)."""
        return self._diagnostics

    def margins(self) -> Any:
        """The margins report table of the cells' Raked (driver path only)."""
        return self._driver_raked().margins()

    def diagnostics(self) -> Any:
        """The diagnostics report table of the rows, as quelm.rake gives it (driver path only)."""
        self._driver_raked()
        assert self._raking is not None
        return row_diagnostics(self._raking)

    def unpersist(self) -> None:
        """Releases the figures the executors computed and Spark keeps cached for ``table``
        (the executor path only; ``table`` recomputes them afterwards)."""
        if self._cached is not None:
            self._cached.unpersist()

    def _driver_raked(self) -> Raked:
        if self.cells is None:
            raise ValueError("the groups were raked on the executors: read diagnostics_frame()")
        return self.cells

    def __repr__(self) -> str:
        where = "executors" if self.on_executors else "driver"
        return f"SparkRaked(raked on the {where}, cells={self.cells!r})"


def _diagnostics_schema(df: Any, plan: CellPlan) -> Any:
    from pyspark.sql import types as T

    fields = {f.name: f.dataType for f in df.schema.fields}
    spark_types = {"long": T.LongType(), "boolean": T.BooleanType(), "double": T.DoubleType()}
    return T.StructType(
        [T.StructField(b, fields[b], True) for b in plan.by]
        + [T.StructField("raked", T.BooleanType(), True)]
        + [T.StructField(name, spark_types[kind], True) for name, kind in _RESULT_FIELDS]
    )


def _driver_diagnostics(spark: Any, df: Any, plan: CellPlan, raking: CellRaking) -> Any:
    """The diagnostics frame of a raking on the driver."""
    schema = _diagnostics_schema(df, plan)
    raked = raking.raked
    if not plan.by:
        return spark.createDataFrame([_result_row(raking.results, True)], schema)
    assert isinstance(raking.results, dict) and raked.raked_groups is not None
    rows = []
    for key, result in raking.results.items():
        values = list(key) if len(plan.by) > 1 else [key]
        # raked_groups holds the very key objects of results, so a NaN key is found too.
        rows.append(values + _result_row(result, key in raked.raked_groups))
    return spark.createDataFrame(rows, schema)


def _executor_rake(rows: Any, cells: Any, df: Any, plan: CellPlan) -> tuple[Any, Any, Any]:
    """Rakes every group's cells on the executors. Returns the cached output of
    applyInArrow (each group's figures and one row of its diagnostics), the figures and the
    diagnostics frame read from it."""
    import pyarrow as pa
    from pyspark.sql import types as T

    figure_schema = _figure_schema(df, plan)
    diag_schema = _diagnostics_schema(df, plan)
    part = plan.figure + "_part"
    extra = [f for f in diag_schema.fields if f.name not in plan.by]
    out_schema = T.StructType(
        [T.StructField(part, T.ByteType(), False)]
        + list(figure_schema.fields)
        + [T.StructField(f"{plan.figure}_{f.name}", f.dataType, True) for f in extra]
    )

    arrow_types = {"long": pa.int64(), "boolean": pa.bool_(), "double": pa.float64()}
    extra_types = [pa.bool_()] + [arrow_types[kind] for _, kind in _RESULT_FIELDS]

    def rake_group(table: pa.Table) -> pa.Table:
        # One group's cells: its figures, then one row of the group's diagnostics. Whether
        # the call has a row to weight is judged on the driver, over every group.
        raking = rake_on_cells(plan, table, whole_call=False)
        figures = raking.figures
        n = figures.num_rows
        assert isinstance(raking.results, dict) and len(raking.results) == 1
        (result,) = raking.results.values()
        columns: dict[str, Any] = {part: pa.array([0] * n + [1], pa.int8())}
        for k in plan.group_keys:
            column = figures.column(k).combine_chunks()
            last = column.slice(0, 1) if k in plan.by else pa.nulls(1, column.type)
            columns[k] = pa.concat_arrays([column, last])
        columns[plan.figure] = pa.concat_arrays(
            [figures.column(plan.figure).combine_chunks(), pa.nulls(1, pa.float64())])
        for f, arrow_type, value in zip(extra, extra_types, _result_row(result, bool(raking.raked.raked_groups))):
            columns[f"{plan.figure}_{f.name}"] = pa.array([None] * n + [value], arrow_type)
        return pa.table(columns)

    figured = cells.groupBy(*[_col(b) for b in plan.by]).applyInArrow(rake_group, out_schema)
    figured = figured.persist()
    figured.count()
    figures = figured.where(_col(part) == 0).select(*[_col(f.name) for f in figure_schema.fields])
    diagnostics = figured.where(_col(part) == 1).select(
        *[_col(b) for b in plan.by], *[_col(f"{plan.figure}_{f.name}").alias(f.name) for f in extra]
    )
    return figured, figures, diagnostics


def _refuse_nothing_raked(cells: Any, diagnostics: Any, plan: CellPlan, cached: Any) -> None:
    """The executor path's judgement of the call as a whole (quelm._run.raked_nothing): when
    some group had targets and none of them raked a row, quelm.rake's ValueError, with the
    rows of those groups counted from their cells (aggregated by state and by which margin
    columns are null, so that only a few rows reach the driver)."""
    from pyspark.sql import functions as F

    targeted = diagnostics.where(_col("raked"))
    groups, raked_rows = targeted.agg(F.count(F.lit(1)), F.sum(_col("n_valid"))).collect()[0]
    if not groups or raked_rows:
        return
    keys = targeted.select(*[_col(b).alias(f"{plan.figure}_by{i}") for i, b in enumerate(plan.by)])
    condition = None
    for i, b in enumerate(plan.by):
        term = _col(b).eqNullSafe(_col(f"{plan.figure}_by{i}"))
        condition = term if condition is None else condition & term
    mine = cells.join(keys, on=condition, how="left_semi")
    nullness = [F.when(_col(c).isNull(), F.lit(None)).otherwise(F.lit(0)).alias(c) for c in plan.margin_columns]
    state = [_col(plan.state)] if plan.state is not None else []
    summary = mine.groupBy(*state, *nullness).agg(F.sum(_col(plan.rows)).alias(plan.rows)).toArrow()
    cached.unpersist()
    raise nothing_to_weight(left_out_of_cells(plan, summary))


def rake(
    df: Any,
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
    targets_are: str = "auto",
    bounds: tuple[float, float] | None = None,
    max_driver_cells: int = 2_000_000,
) -> SparkRaked:
    """Rakes the PySpark DataFrame ``df`` with the options of quelm.rake (same names, same
    meaning, the same weights to about 1e-12 relative) and returns a SparkRaked whose
    ``table`` is ``df`` with the weight column appended. ``bounds=(L, U)`` is bounded
    raking, as in quelm.rake (not with the caps): a cell's rows share its factor g.

    ``max_driver_cells``: with ``by``, when the occupied cells of all groups number more,
    each group is raked on the executors (``groupBy(by).applyInArrow``) rather than on the
    driver; ``group_totals`` and ``total``, which tie the groups together, then are a
    ValueError. Without ``by`` the driver rakes the cells whatever their number.

    A column that ``df`` lacks, a category or group column whose type cannot be a key
    (only integer, double and string columns can), and bad base weights or frequencies
    (negative, NaN, infinite; null ones with drop_nulls=False) are a ValueError naming the
    column; a weight column that ``df`` already has is one too.
    """
    import pyarrow as pa

    if isinstance(df, (SparkDesign, SparkReplicateDesign)):
        kept = df
        _grouped.refuse_rake("quelm.spark", min_cap, max_cap, None, None)
        _refuse_weights(kept, base_weight, frequency, "quelm.spark.rake")
        options = dict(targets=targets, by=by, schemes=schemes, default_scheme=default_scheme,
                       group_totals=group_totals, max_iterations=max_iterations,
                       convergence_threshold=convergence_threshold, drop_nulls=drop_nulls, total=total,
                       weight_column=weight_column, targets_are=targets_are, bounds=bounds)
        done = rake(kept.relation, base_weight=kept.weights, max_driver_cells=max_driver_cells,
                    **options)  # type: ignore[arg-type]
        done.design = _grouped.weighted(SparkWeightedDesign, kept, "rake", options)
        return done
    call = RakeCall.of(
        df, targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
        base_weight=base_weight, frequency=frequency, min_cap=min_cap, max_cap=max_cap,
        max_iterations=max_iterations, convergence_threshold=convergence_threshold, cap_correction=cap_correction,
        drop_nulls=drop_nulls, total=total, weight_column=weight_column, targets_are=targets_are, bounds=bounds)
    plan = plan_call(df.columns, call)
    _check_types(df, plan)
    _check_frequency_range(df, plan)
    spark = df.sparkSession
    rows, cells = _cells(df, plan)

    # The driver takes the cells when there are at most max_driver_cells of them (one
    # more tells that there are too many; without by the driver takes them all). The
    # executor path then counts the cells a second time: it is the path of very many
    # cells, where that second pass costs least next to the raking of the groups.
    cell_table = cells.limit(max_driver_cells + 1).toArrow() if plan.by else cells.toArrow()
    if cell_table.num_rows > max_driver_cells and plan.by:
        if call.group_totals is not None or call.total is not None or call.population() is not None:
            raise ValueError(
                "group_totals, total and schemes in counts tie the groups together, and the groups are raked on the "
                "executors here: raise max_driver_cells to rake the cells on the driver"
            )
        del cell_table
        cells = cells.persist()
        try:
            # Bad base weights or frequencies are errors of the whole call, raised here as
            # the driver path raises them, not from inside an executor's task.
            if plan.state is not None:
                states = [r[0] for r in cells.select(_col(plan.state)).distinct().collect()]
                check_states(plan, pa.array(states, pa.int64()))
            cached, figures, diagnostics = _executor_rake(rows, cells, df, plan)
            _refuse_nothing_raked(cells, diagnostics, plan, cached)
        finally:
            cells.unpersist()
        table = _attach(rows, figures, plan, broadcast=False)
        return SparkRaked(table, None, diagnostics, True, cached)
    raking = rake_on_cells(plan, cell_table)
    figures = spark.createDataFrame(raking.figures, _figure_schema(df, plan))
    table = _attach(rows, figures, plan, broadcast=True)
    diagnostics = _driver_diagnostics(spark, df, plan, raking)
    return SparkRaked(table, raking, diagnostics, False, None)


# -- calibration ----------------------------------------------------------------------


class SparkCalibrated:
    """What quelm.spark.calibrate returns.

    ``table``: the Spark DataFrame with the weight column appended (lazy: every action on
    it runs the join). ``results``: the CalibrationResult of the rows as quelm.calibrate
    gives it (with ``by`` a dict per group). ``calibrated``: the report (a quelm Calibrated
    without a table: its ``margins()``, ``diagnostics()`` and ``check()`` are the rows').
    ``steps``: the aggregate queries of the Newton steps (0 with categorical margins only).
    """

    __slots__ = ("table", "results", "calibrated", "steps", "_cached", "design")

    def __init__(self, table: Any, calibrated: Calibrated, steps: int, cached: Any) -> None:
        self.table = table
        #: the weighted design (a SparkWeightedDesign) when a design was calibrated, else None
        self.design: SparkWeightedDesign | None = None
        self.calibrated = calibrated
        self.results: CalibrationResult | dict[GroupValue, CalibrationResult] = calibrated.results
        self.steps = steps
        self._cached = cached

    def __iter__(self) -> Any:
        """Unpacks as (table, results)."""
        return iter((self.table, self.results))

    def estimate(self, **arguments: Any) -> Any:
        """quelm.spark.estimate of the weighted design (``design``; quelm.estimate's arguments)."""
        return estimate(self, **arguments)

    @property
    def replicates_not_converged(self) -> int:
        """Replicates whose weighting did not converge (0 for a plain design, or no design)."""
        return 0 if self.design is None else self.design.replicates_not_converged

    def margins(self) -> Any:
        return self.calibrated.margins()

    def diagnostics(self) -> Any:
        return self.calibrated.diagnostics()

    def check(self) -> Any:
        return self.calibrated.check()

    def unpersist(self) -> None:
        """Releases the cluster tables Spark keeps cached for ``table`` (with a cluster)."""
        for cached in self._cached or ():
            cached.unpersist()

    def __repr__(self) -> str:
        return f"SparkCalibrated({self.calibrated._head()})"


def _check_calibration_types(df: Any, plan: _cal.CalibrationPlan) -> None:
    """Column types the calibration cannot read are a ValueError naming the column, before
    any Spark job runs."""
    from pyspark.sql import types as T

    fields = {f.name: f.dataType for f in df.schema.fields}
    key_types = (T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.DoubleType, T.StringType)
    cluster = (plan.call.cluster,) if plan.call.cluster is not None else ()
    for name in plan.by + plan.margin_columns + cluster:
        if not isinstance(fields[name], key_types):
            raise ValueError(
                f"Column {name!r} has type {fields[name].simpleString()}, which cannot be a category, a group "
                "key or a cluster (integer, double and string columns can)"
            )
    number_types = (T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.FloatType, T.DoubleType)
    for name in (plan.call.base_weight, plan.call.frequency):
        if name is not None and not isinstance(fields[name], number_types):
            raise ValueError(
                f"Column {name!r} has type {fields[name].simpleString()}, which cannot be a weight or a count "
                "(integer and floating-point columns can)"
            )
    for name in plan.continuous:
        if not isinstance(fields[name], number_types + (T.DecimalType,)):
            raise ValueError(f"column {name!r} given in continuous is not numeric (it is "
                             f"{fields[name].simpleString()})")


def calibrate(
    df: Any,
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
) -> SparkCalibrated:
    """Calibrates the PySpark DataFrame ``df`` with the options of quelm.calibrate (same
    names, same meaning; the same weights to about 1e-12 relative: Spark adds the sums in
    its own order) and returns a SparkCalibrated whose ``table`` is ``df`` with the weight
    column appended.

    Spark counts the cells (one aggregate over the rows), the driver calibrates them; with
    continuous totals each Newton step is one more aggregate over the rows (every group's
    sums in one query), and with a cluster the rows are aggregated to the clusters once
    (cached) and the steps read the clusters. What differs from quelm.calibrate: no g
    column (g is weight / base weight), and no ``plot()`` or ``to_html()`` on the report.
    ``schemes`` (with exactly one ``by`` column, in place of ``totals``) and
    ``default_scheme`` are quelm.calibrate's: with categorical margins only the cells are
    counted once for every scheme; with continuous totals or a cluster each scheme's groups
    (and the default scheme's) are calibrated as a call of their own. The rows of a group
    without a scheme (and no default scheme) keep their base weights.

    A column that ``df`` lacks or whose type the calibration cannot read, bad base
    weights, frequencies or continuous values, and every error of quelm.calibrate are a
    ValueError naming the column.
    """
    if isinstance(df, (SparkDesign, SparkReplicateDesign)):
        kept = df
        _refuse_weights(kept, base_weight, frequency, "quelm.spark.calibrate")
        options = dict(totals=totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds,
                       population=population, by=by, cluster=cluster, max_iterations=max_iterations,
                       tolerance=tolerance, drop_nulls=drop_nulls, weight_column=weight_column, totals_are=totals_are)
        _grouped.refuse_calibrate("quelm.spark", CalibrateCall.of(None, **options))
        done = calibrate(kept.relation, base_weight=kept.weights, **options)  # type: ignore[arg-type]
        done.design = _grouped.weighted(SparkWeightedDesign, kept, "calibrate", options)
        return done
    call = CalibrateCall.of(
        df, totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds,
        population=population, base_weight=base_weight, frequency=frequency, by=by, cluster=cluster,
        max_iterations=max_iterations, tolerance=tolerance, drop_nulls=drop_nulls, weight_column=weight_column,
        totals_are=totals_are)
    if _cal.by_parts(call):
        return _calibrate_parts(df, call)
    table, calibrated, steps, cached = _calibrate_call(df, call)
    return SparkCalibrated(table, calibrated, steps, cached)


def _calibrate_parts(df: Any, call: CalibrateCall) -> SparkCalibrated:
    """A calibration with schemes of continuous totals or a cluster, a part at a time
    (quelm._cells_calibrate): the distinct group values once, then every part's rows
    calibrated as a call of their own, and the weighted rows united with the rows that keep
    their base weights."""
    import uuid

    plan = _cal.plan_calibration(df.columns, call)
    _check_calibration_types(df, plan)
    spark = df.sparkSession
    by = call.by[0]
    groups = df.select(_col(by)).distinct().toArrow()
    values = groups.column(by).combine_chunks()
    parts, kept = _cal.scheme_parts(call, values.to_pylist())
    parts_view = f"quelm_parts_{uuid.uuid4().hex}"
    source_view = f"quelm_source_{uuid.uuid4().hex}"
    spark.createDataFrame(_cal.parts_table(values, parts, kept, by)).createOrReplaceTempView(parts_view)
    df.createOrReplaceTempView(source_view)
    pieces, done, cached = [], [], []
    steps = 0
    for number, part in enumerate(parts):
        mine = spark.sql(_cal.part_sql(call, _cal.SPARK, source_view, parts_view, number, False))
        try:
            table, calibrated, n, cache = _calibrate_call(mine, part.call)
        except ValueError as exc:
            raise ValueError(f"{part.where}: {exc}") from None
        pieces.append(table)
        done.append((part, calibrated))
        steps += n
        cached += cache if cache is not None else []
    if kept:
        kept_rows = spark.sql(_cal.part_sql(call, _cal.SPARK, source_view, parts_view, len(parts), True))
        pieces.append(kept_rows.select(*[_col(c) for c in df.columns],
                                       _col(call.weight_column).cast("double").alias(call.weight_column)))
    table = pieces[0]
    for piece in pieces[1:]:
        table = table.unionByName(piece)
    return SparkCalibrated(table, _cal.combined_result(call, done, groups), steps, cached or None)


def _calibrate_call(df: Any, call: CalibrateCall) -> tuple[Any, Calibrated, int, list[Any] | None]:
    """The weighted DataFrame, the report, the Newton steps and the cached tables (None:
    none) of a calibration on the cells (see quelm._cells_calibrate)."""
    import uuid

    plan = _cal.plan_calibration(df.columns, call)
    _check_calibration_types(df, plan)
    spark = df.sparkSession
    d = _cal.SPARK
    tag = uuid.uuid4().hex
    view = f"quelm_rows_{tag}"
    df.createOrReplaceTempView(view)
    checks = _cal.checks_sql(plan, d, view)
    if checks is not None:
        _cal.check_rows(plan, list(spark.sql(checks).first()))
    rows = f"({_cal.rows_sql(plan, d, view)})"
    cells = spark.sql(_cal.cells_sql(plan, d, rows)).toArrow()
    raked, checked, g = _cal.calibrate_cells(plan, cells)
    map_view = f"quelm_map_{tag}"
    steps = 0
    cached = None
    if plan.categorical_only:
        spark.createDataFrame(_cal.categorical_map(plan, raked, g)).createOrReplaceTempView(map_view)
        kept_table = _cal.kept_groups(plan, cells)
        kept_view = None
        if kept_table is not None:
            kept_view = f"quelm_kept_{tag}"
            spark.createDataFrame(kept_table).createOrReplaceTempView(kept_view)
        mapped = f"({_cal.mapped_rows_sql(plan, d, rows, map_view, _cal.map_extra(plan), kept_view)})"
        internal = spark.sql(_cal.weighted_sql(plan, d, mapped, None, None))
        calibrated = _cal.categorical_result(plan, raked, checked, g)
    else:
        groups, cell_map = _cal.plan_groups(plan, raked, checked, g)
        spark.createDataFrame(cell_map).createOrReplaceTempView(map_view)
        mapped = f"({_cal.mapped_rows_sql(plan, d, rows, map_view, _cal.map_extra(plan))})"
        dense = _cal.dense_count(plan)
        units = f"({_cal.units_sql(plan, d, mapped)})"
        if call.cluster is not None:
            cached = spark.sql(_cal.units_sql(plan, d, mapped)).persist()
            units_view = f"quelm_units_{tag}"
            cached.createOrReplaceTempView(units_view)
            units = units_view
        lambda_view = f"quelm_lambda_{tag}"

        def evaluate(lambdas: Any) -> Any:
            nonlocal steps
            steps += 1
            spark.createDataFrame(lambdas).createOrReplaceTempView(lambda_view)
            return spark.sql(_cal.pass_sql(plan, d, units, lambda_view, dense)).toArrow()

        _cal.solve_groups(plan, groups, evaluate)
        final = _cal.lambda_table(plan, groups, {i: gr.solution.lam for i, gr in enumerate(groups)})
        final_view = f"quelm_final_{tag}"
        spark.createDataFrame(final).createOrReplaceTempView(final_view)
        if call.cluster is not None:
            g_view = f"quelm_cluster_g_{tag}"
            spark.sql(_cal.cluster_g_sql(plan, d, units, final_view, dense)).createOrReplaceTempView(g_view)
            internal = spark.sql(_cal.weighted_sql(plan, d, mapped, None, g_view))
        else:
            internal = spark.sql(_cal.weighted_sql(plan, d, mapped, final_view, None))
        internal_view = f"quelm_weighted_{tag}"
        internal.createOrReplaceTempView(internal_view)
        report = spark.sql(_cal.report_sql(plan, d, internal_view)).toArrow()
        calibrated = _cal.continuous_result(plan, groups, raked, cell_map, report, checked._native)
    table = internal.select(*[_col(c) for c in list(df.columns) + [call.weight_column]])
    return table, calibrated, steps, None if cached is None else [cached]


# -- designs --------------------------------------------------------------------------


class _Rows(_grouped.Rows):
    """A design's rows as a Spark DataFrame: ``plain`` (the DataFrame) and ``ordered`` (with
    ``__quelm_order``, monotonically_increasing_id(): increasing in the DataFrame's order,
    which for files read in order is the files' order)."""

    engine = "quelm.spark"

    def __init__(self, df: Any) -> None:
        from pyspark.sql import DataFrame
        from pyspark.sql import functions as F
        from pyspark.sql.pandas.types import to_arrow_type

        if not isinstance(df, DataFrame):
            raise TypeError(f"df must be a Spark DataFrame, not {type(df).__name__!r}")
        self.plain = df
        self.setup(list(df.columns), {f.name: to_arrow_type(f.dataType) for f in df.schema.fields})
        self.ordered = df.withColumn("__quelm_order", F.monotonically_increasing_id())

    def row(self, order: int) -> int:
        from pyspark.sql import functions as F

        return int(self.ordered.filter(F.col("__quelm_order") < order).count())

    def failures(self, plan: _grouped.Plan) -> tuple[list[Any], list[Any]]:
        from pyspark.sql import functions as F

        order = F.col("__quelm_order")
        parts = []
        for _argument, name, what in plan.checks:
            value = _col(name).cast("double")
            parts.append(F.min(F.when(_col(name).isNull(), order)))
            infinite = F.abs(value) == float("inf")
            if what == "positive":  # NaN compares above every number in Spark: tested by name
                parts.append(F.min(F.when(F.isnan(value) | infinite | (value <= 0), order)))
            elif what == "finite":
                parts.append(F.min(F.when(F.isnan(value) | infinite, order)))
            else:
                parts.append(F.lit(None))
        parts.extend(F.avg(_col(name).cast("double")) for name in plan.variables)
        first: Any = self.ordered.agg(*parts).first()
        found = list(first)
        k = 2 * len(plan.checks)
        return [(found[i], found[i + 1]) for i in range(0, k, 2)], found[k:]

    def value(self, name: str, order: int) -> Any:
        from pyspark.sql import functions as F

        first: Any = self.ordered.filter(F.col("__quelm_order") == order).select(_col(name).cast("double")).first()
        return first[0]

    def sums(self, plan: _grouped.Plan, shifts: list[float]) -> Any:
        from pyspark.sql import functions as F

        d = F.lit(1.0) if plan.design.weights is None else _col(plan.design.weights).cast("double")
        aggregates = [F.min("__quelm_order").alias(_grouped.FIRST), F.count(F.lit(1)).alias(_grouped.COUNT),
                      F.sum(d).alias(_grouped.DSUM)]
        centred = {}
        for i, name in enumerate(plan.variables):
            y = _col(name).cast("double")
            centred[name] = c = y - F.lit(shifts[i])
            s, u, a, b = plan.sums(i)
            aggregates += [F.sum(d * y).alias(s), F.sum(y).alias(u), F.sum(d * c).alias(a), F.sum(d * c * c).alias(b)]
        for k, (y, x) in enumerate(plan.pairs):
            aggregates.append(F.sum(d * centred[y] * centred[x]).alias(plan.product(k)))
        return self.ordered.groupBy(*(_col(k) for k in plan.keys)).agg(*aggregates).toArrow()


class SparkDesign(_grouped.KeptDesign):
    __doc__ = _grouped.KeptDesign.__doc__

    def _replicated(self, method: str, replicates: int | None, made: Any) -> SparkReplicateDesign:
        return SparkReplicateDesign(self, method, replicates, made)


class SparkReplicateDesign(_grouped.KeptReplicateDesign):
    __doc__ = _grouped.KeptReplicateDesign.__doc__


class SparkWeightedDesign(_grouped.KeptWeightedDesign):
    __doc__ = _grouped.KeptWeightedDesign.__doc__


def design(df: Any, *, weights: str | None = None, strata: Any = None, psu: Any = None, fpc: Any = None,
           lonely_psu: str = "fail", adjust_domain_lonely: bool = False,
           ultimate_cluster: bool = False) -> SparkDesign:
    """A sample design over the rows of the Spark DataFrame ``df``, with quelm.design's
    arguments (same names, defaults and messages; a row a message names is its position in
    the DataFrame's order). Estimates, replicates and weightings run as quelm.duckdb.design
    says: per estimate one Spark aggregate for the checks and one ``groupBy().agg()`` of
    sums per group of rows sharing every column read as a category, which comes to the
    driver, ordered by each group's first row (``monotonically_increasing_id()``: the
    DataFrame's order, the files' order when it was read from files). ``psu`` is required.
    """
    columns = _grouped.design_columns(weights, strata, psu, fpc, lonely_psu, "quelm.spark",
                                     adjust_domain_lonely, ultimate_cluster)
    return SparkDesign(_Rows(df), columns)


def _refuse_weights(kept: Any, base_weight: object, frequency: object, function: str) -> None:
    """The base_weight and frequency that a weighting of a design cannot take (quelm's)."""
    from quelm._weighted_design import refuse

    refuse(kept, base_weight, frequency, function)


def estimate(x: Any, *, mean: str | Sequence[str] | None = None, total: str | Sequence[str] | None = None,
             proportion: str | Sequence[str] | None = None, ratio: Any = None,
             by: str | Sequence[str] | None = None, level: float = 0.95) -> Any:
    """quelm.estimate on a design kept by Spark (quelm.spark.design, its ``.replicates()``,
    or the result of quelm.spark.rake or quelm.spark.calibrate on one): the same arguments
    and the same table, as a pyarrow Table. The table has a row per domain and statistic and
    is computed on the driver from the sums per group, so it is returned as it is made
    rather than sent back to the executors; ``spark.createDataFrame(table.to_pandas())``
    makes a DataFrame of it."""
    kept = _grouped.kept_of(x, "quelm.spark", (SparkRaked, SparkCalibrated))
    return _grouped.estimate_kept(kept, mean=mean, total=total, proportion=proportion, ratio=ratio, by=by,
                                  level=level)
