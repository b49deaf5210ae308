"""quelm.rake and quelm.calibrate on a sample design: the weighted design they keep.

A Design or ReplicateDesign in place of the data weights ``design.table`` starting from the
design's weights (which are then the base weights: ``base_weight`` is refused, and so is
``frequency``, as a design's rows are its units). The result keeps:

- ``design``: the same strata, PSUs, fpc and lonely_psu (or the same replicate scales) whose
  full-sample weights are the new weights. A plain Design also keeps how the weighting
  changes the linearized variance (quelm._adjust), as R survey's rake() and calibrate()
  keep their post-strata and calibration models;
- for a replicate design, ``replicate_weights``: every replicate weighted by the same call
  with that replicate's weights as the base weights (``reweigh``, one function; on the
  table of cells when the weights depend on the base weights' sums per cell alone), as R
  survey's rake() and calibrate() re-weight each replicate of an svyrep.design. A replicate
  whose weighting does not converge keeps what it reached, as R does, and is counted in
  ``replicates_not_converged``.

Rows that the weighting leaves out (a null weight: a null in a target column, a null base
weight) stay in the design with weight 0, as rows outside a subset stay in an R survey
design: they add nothing to an estimate nor to its count of rows (``n``), and their PSUs
still count in the variance. The result's tables show them null in the weight column and in
the re-weighted replicate columns.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

from quelm._adjust import Adjustment, Calibration, Raking
from quelm._call import CalibrateCall, RakeCall
from quelm._design import Design, ReplicateDesign, _fresh, _pc
from quelm._frames import pyarrow, table_in_kind

Weighted = Any  # a Raked or a Calibrated


def refuse(data: Design | ReplicateDesign, base_weight: object, frequency: object, function: str) -> None:
    """The arguments that a weighting of a design cannot take."""
    if base_weight is not None:
        source = f"its weights column {data.weights!r}" if data.weights is not None else "weights of 1"
        raise ValueError(f"base_weight: {function} of a design starts from the design's weights ({source}); "
                         f"leave base_weight out (got {base_weight!r})")
    if frequency is not None:
        raise ValueError(f"frequency: {function} of a design cannot take frequency weights (got {frequency!r}): "
                         "a design's rows are its sampled units, weighted by the design's weights; multiply the "
                         "frequency into the design's weights or repeat the rows")


def rows(data: Design | ReplicateDesign) -> Any:
    """The table a weighting or an estimate of the design reads: a replicate design's data
    without the replicate columns it keeps as factors (so they are not built for nothing)."""
    return data._data if isinstance(data, ReplicateDesign) else data.table


def check_columns(data: Design | ReplicateDesign, names: list[str], argument: str) -> None:
    """A column the call names that the design's table lacks: a ValueError naming it."""
    have = rows(data).schema.names
    for name in names:
        if name not in have:
            raise ValueError(f"{argument}: the design's table has no column {name!r} (columns: {have})")


def _as_array(column: Any) -> Any:
    pa = pyarrow()
    if isinstance(column, pa.ChunkedArray):
        column = column.combine_chunks()
    return column.cast(pa.float64())


def _converged(result: Weighted) -> bool:
    results = result.results
    items = list(results.values()) if isinstance(results, dict) else [results]
    return all(r.converged for r in items if r.n_valid > 0)


def with_base(call: RakeCall | CalibrateCall, base: str | None) -> RakeCall | CalibrateCall:
    """The same call with other base weights (a calibration's schemes too)."""
    if isinstance(call, CalibrateCall) and call.schemes is not None:
        return call.with_(base_weight=base,
                          schemes=tuple((key, one.with_(base_weight=base)) for key, one in call.schemes),
                          default_scheme=None if call.default_scheme is None
                          else call.default_scheme.with_(base_weight=base))
    return call.with_(base_weight=base)


def reweigh(run: Callable[[Any], Weighted], call: RakeCall | CalibrateCall, base: str,
            replicate: str | None = None) -> tuple[Any, bool]:
    """One replicate: the call with the column ``base`` as base weights; (its weights, a
    float64 array with nulls for rows left out, and whether it converged). A refusal names
    the replicate (``replicate``, or ``base`` when they are the same column)."""
    try:
        done = run(with_base(call, base))
    except ValueError as exc:
        raise ValueError(f"replicate weights {replicate or base!r}: {exc}") from None
    return _as_array(done.weights), _converged(done)


def finish(result: Weighted, data: Design | ReplicateDesign, call: RakeCall | CalibrateCall,
           run: Callable[[Any], Weighted], adjustments: Callable[[Any], list[Adjustment]]) -> Weighted:
    """The result of weighting ``data``: the weighted design attached, the replicates
    re-weighted, the tables in the caller's frame type."""
    pa = pyarrow()
    pc = _pc()
    kind = data._kind
    weights = _as_array(result.weights)
    full = pc.fill_null(weights, 0.0)
    name = call.weight_column
    if isinstance(data, Design):
        out = Design.__new__(Design)
        out._kind = kind
        out.table = pa.table(result.table)
        out.weights = name
        out.strata, out.psu, out.fpc, out.lonely_psu = data.strata, data.psu, data.fpc, data.lonely_psu
        out.adjust_domain_lonely, out.ultimate_cluster = data.adjust_domain_lonely, data.ultimate_cluster
        out._w = full
        out._layout = data._layout
        out._adjust = [*getattr(data, "_adjust", []), *adjustments(weights)]
        out._grouped = data._grouped
        result.design = out
        result.replicate_weights = None
        result.replicates_not_converged = 0
    else:
        columns, factored, failed = _replicates(run, call, data)
        left_out = pc.is_null(weights)
        mask = left_out.to_numpy(zero_copy_only=False) if weights.null_count else None
        rows_table = pa.table(result.table)
        replicated = ReplicateDesign.__new__(ReplicateDesign)
        replicated._kind = kind
        replicated.weights = name
        replicated.columns = list(data.columns)
        replicated.scale, replicated.rscales = data.scale, list(data.rscales)
        replicated.method, replicated.mse = data.method, data.mse
        replicated.fay_rho, replicated.seed = data.fay_rho, data.seed
        replicated._w = full
        replicated._columns = columns
        replicated._factored = factored
        replicated._left_out = mask
        replicated._grouped = data._grouped
        if factored is not None:
            replicated._data = rows_table
        else:
            replicated._data = replicated.table = _with_replicates(rows_table, data.columns,
                                                                   _shown(columns or [], left_out, mask))

        def fill(done: Weighted) -> None:
            """The result's table (the re-weighted replicates under the design's names) and
            replicate_weights, built on first read."""
            table = replicated.table
            done.table = table_in_kind(kind, table)
            done.replicate_weights = table_in_kind(kind, table.select(list(data.columns)))

        result.design = replicated
        result.replicates_not_converged = failed
        result._later = fill
    if isinstance(data, Design):
        result.table = table_in_kind(kind, pa.table(result.table))
    result.weights = _column_in_kind(kind, weights, name)
    if hasattr(result, "g"):
        result.g = _column_in_kind(kind, _as_array(result.g), "g")
    return result


def _shown(columns: list[Any], left_out: Any, mask: Any) -> list[Any]:
    """The replicate columns as a table shows them: a row the weighting left out is null, as
    in the weight column (the design counts it with weight 0)."""
    pa = pyarrow()
    pc = _pc()
    if mask is None:
        return list(columns)
    return [pc.if_else(left_out, pa.scalar(None, pa.float64()), column) for column in columns]


def _with_replicates(table: Any, names: list[str], columns: list[Any]) -> Any:
    """``table`` with the replicate columns set under their names (appended when missing)."""
    for rep, column in zip(names, columns):
        at = table.schema.get_field_index(rep)
        table = table.set_column(at, rep, column) if at >= 0 else table.append_column(rep, column)
    return table


def _replicates(run: Callable[[Any], Weighted], call: RakeCall | CalibrateCall,
                data: ReplicateDesign) -> tuple[list[Any] | None, Any, int]:
    """Every replicate weighted by ``call`` from its own weights (rows left out: 0), and how
    many did not converge: (the columns, None) or, for replicates kept as factors, (None,
    their factors). When the weights depend on the base weights only through their sums
    per cell (``cell_plan``), each replicate is weighted on the table of cells, whose base
    weights are the replicate's sums, and each row gets its base weight times its cell's
    factor; otherwise on the rows."""
    from quelm._replicates import Factored, dense_pairs

    pa = pyarrow()
    pc = _pc()
    table = rows(data)
    plan = cell_plan(call, table)
    columns = []
    failed = 0
    if plan is None:
        if data._columns is None:
            # The generic path weighs rows: it needs the replicate columns.
            table = data.table
            call = call.with_(data=table)
        for base in data.columns:
            column, converged = reweigh(run, call, base)
            columns.append(pc.fill_null(column, 0.0))
            failed += not converged
        return columns, None, failed
    code, cells, name = plan

    def on_cells(sums: np.ndarray, replicate: str) -> tuple[np.ndarray, bool]:
        """The factor of each cell whose base weights sum to ``sums`` (the sums of the
        replicate weights ``replicate``)."""
        weighted, converged = reweigh(run, call.with_(data=cells.append_column(name, pa.array(sums))), name,
                                      replicate)
        cell_weights = pc.fill_null(weighted, 0.0).to_numpy(zero_copy_only=False)
        return np.divide(cell_weights, sums, out=np.zeros_like(sums), where=sums > 0), converged

    if data._factored is None:
        for base in data.columns:
            d = table.column(base).combine_chunks().cast(pa.float64()).to_numpy(zero_copy_only=False)
            factor, converged = on_cells(np.bincount(code, weights=d, minlength=cells.num_rows), base)
            columns.append(pa.array(d * factor[code]))
            failed += not converged
        return columns, None, failed
    # Replicates kept as factors: a replicate's weight is d times its PSU's factor (times its
    # cell's factor after an earlier weighting), so its cell sums come from the design
    # weights' sums per cell and pair, and its weights after this one are d times a factor
    # per (cell, pair).
    given = data._factored
    d = given.d
    n_cells = cells.num_rows
    old, old_factors = given.pairs()
    n_old = old_factors.shape[1]
    cell_factors = np.empty((given.count, n_cells), dtype=np.float64)
    if n_cells * n_old <= max(4 * len(code), 1 << 20):
        # The design weights' sums per cell and old pair; every replicate's sums per cell
        # at once: (replicates x pairs) @ (pairs x cells).
        per = np.bincount(code * n_old + old, weights=d, minlength=n_cells * n_old).reshape(n_cells, n_old)
        sums = old_factors @ per.T
    else:
        pair, pair_cell, pair_old = dense_pairs(code, n_cells, old, n_old)
        pair_d = np.bincount(pair, weights=d, minlength=len(pair_cell))
        sums = np.empty((given.count, n_cells), dtype=np.float64)
        for r in range(given.count):
            sums[r] = np.bincount(pair_cell, weights=pair_d * old_factors[r][pair_old], minlength=n_cells)
    for r in range(given.count):
        cell_factors[r], converged = on_cells(np.ascontiguousarray(sums[r]), data.columns[r])
        failed += not converged
    return None, Factored(d, [*given.stages, (code, cell_factors)]), failed


def cell_plan(call: RakeCall | CalibrateCall, table: Any) -> tuple[Any, Any, str] | None:
    """When a row's weight is its base weight times a factor that depends only on its cell
    (its group and its category in every margin) and on the base weights' sums per cell
    (raking without caps or bounds, calibration without continuous totals or clusters): each row's
    cell code, the table of cells (the key columns at each cell's first row) and a free
    column name for the cells' base weights. None otherwise."""
    pa = pyarrow()
    if isinstance(call, RakeCall):
        # Caps act on the base weights scaled to average 1 over the rows: not a matter of the
        # cells' sums. Bounds on g = weight / base weight are: bounded raking gives every
        # row of a cell the same g, found from the cells' sums.
        if call.capped or call.wanted_efficiency is not None:
            return None
        keys = [*call.by, *call.margin_columns()]
    else:
        calls = [call] if call.schemes is None else [one for _, one in call.schemes]
        calls += [] if call.default_scheme is None else [call.default_scheme]
        if call.cluster is not None or any(one.continuous for one in calls):
            return None
        keys = [*call.by, *(name for one in calls for name in one.margin_columns())]
    keys = list(dict.fromkeys(keys))
    code = _cell_codes(table, keys)
    cells = table.select(keys).take(pa.array(_first(code)))
    return code, cells, _fresh(cells, "base")


def _cell_codes(table: Any, names: list[str]) -> np.ndarray:
    """A dense code (0, 1, ...) per row for the crossing of the columns ``names`` (a null is
    a value of its own), in no particular order: each column's codes combined in mixed
    radix, made dense when the radix product grows large."""
    from quelm._frames import plain_column

    n = table.num_rows
    key = np.zeros(n, dtype=np.int64)
    size = 1
    limit = max(4 * n, 1 << 20)
    for name in names:
        encoded = plain_column(table.column(name)).combine_chunks().dictionary_encode(null_encoding="encode")
        codes = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        levels = len(encoded.dictionary) + 1
        if size * levels > limit:
            key, size = _present(key, size)
        key = key * levels + codes
        size *= levels
    return _present(key, size)[0]


def _present(key: np.ndarray, size: int) -> tuple[np.ndarray, int]:
    """The keys (0 <= key < size) renumbered 0, 1, ... over the values present."""
    present = np.bincount(key, minlength=size) > 0
    remap = np.cumsum(present) - 1
    return remap[key], int(present.sum())


def _column_in_kind(kind: str, column: Any, name: str) -> Any:
    pa = pyarrow()
    if kind == "pandas":
        return column.to_pandas().rename(name)
    if kind == "polars":
        import polars as pl

        return pl.Series(name, column)
    if kind == "pyarrow.RecordBatch":
        return column
    return pa.chunked_array([column])


# ---------------------------------------------------------------------------------------
# The adjustments of the linearized variance


def _dense(key: np.ndarray) -> np.ndarray:
    """Codes 0, 1, ... for the distinct values of an int64 key, in order of first appearance."""
    pa = pyarrow()
    indices = pa.array(key).dictionary_encode().indices
    return indices.to_numpy(zero_copy_only=False).astype(np.int64)  # type: ignore[no-any-return]


def _first(code: np.ndarray) -> np.ndarray:
    """The first row of each code (codes 0, 1, ... in order of first appearance)."""
    first = np.full(int(code.max()) + 1 if len(code) else 0, len(code), dtype=np.int64)
    np.minimum.at(first, code, np.arange(len(code), dtype=np.int64))
    return first


def _codes(table: Any, names: tuple[str, ...] | list[str], rows: np.ndarray | None = None) -> np.ndarray:
    """A dense code (0, 1, ...) per row for the crossing of the columns ``names`` (a null
    is a value of its own), over ``rows`` (all rows when None)."""
    pa = pyarrow()
    from quelm._frames import plain_column

    n = table.num_rows
    key = np.zeros(n if rows is None else len(rows), dtype=np.int64)
    for name in names:
        column = plain_column(table.column(name)).combine_chunks()
        if rows is not None:
            column = column.take(pa.array(rows))
        encoded = column.dictionary_encode(null_encoding="encode")
        codes = encoded.indices.to_numpy(zero_copy_only=False).astype(np.int64)
        key = _dense(key * (len(encoded.dictionary) + 1) + codes)
    return key


def _groups(table: Any, by: tuple[str, ...]) -> tuple[np.ndarray, list[Any]]:
    """Each row's group code and each group's value as the rows give it (a scalar for one
    by column, a tuple for several)."""
    if not by:
        return np.zeros(table.num_rows, dtype=np.int64), [None]
    code = _codes(table, by)
    first = _first(code)
    columns = [table.column(name).to_pylist() for name in by]
    values = [columns[0][i] if len(by) == 1 else tuple(c[i] for c in columns) for i in first]
    return code, values


def _scheme_of(call: Any, value: Any) -> Any:
    """The margins (a rake Scheme) or the calibration of a group value, None without one."""
    if call.schemes is None:
        return call.targets if isinstance(call, RakeCall) else call
    for key, scheme in call.schemes:
        if key == value:
            return scheme
    return call.default_scheme


def raking(call: RakeCall, table: Any, weights: Any, base: Any, grouped: Any = None) -> list[Adjustment]:
    """The raking post-strata of an uncapped or capped raking (capped: linearized as the
    raking to the same margins, as R has no capped raking); with bounds, the calibration
    model of the margins. ``grouped``: the design's quelm._design.Grouped when its rows
    stand for groups of rows (each then counts its rows in the categories' averages)."""
    if call.bounds is not None:
        return calibration(call, table, weights, base)
    w = weights.fill_null(0.0).to_numpy(zero_copy_only=False)
    group, values = _groups(table, call.by)
    out: list[Adjustment] = []
    for index, value in enumerate(values):
        margins = _scheme_of(call, value)
        rows = np.flatnonzero((group == index) & (w > 0))
        if margins is None or not len(rows):
            continue
        codes = tuple(_codes(table, m.columns, rows) for m in margins)
        out.append(Raking(rows=rows, margins=codes, weights=w[rows],
                          counts=None if grouped is None else grouped.count[rows]))
    return out


def calibration(call: CalibrateCall | RakeCall, table: Any, weights: Any, base: Any) -> list[Adjustment]:
    """The calibration models of each weighted group (R's greg_calibration); a raking with
    bounds is the calibration with the raking distance to its margins."""
    pa = pyarrow()
    w = weights.fill_null(0.0).to_numpy(zero_copy_only=False)
    d = base.to_numpy(zero_copy_only=False)
    group, values = _groups(table, call.by)
    out: list[Adjustment] = []
    for index, value in enumerate(values):
        scheme = _scheme_of(call, value)
        rows = np.flatnonzero((group == index) & (w != 0) & (d > 0))
        if scheme is None or not len(rows):
            continue
        columns = []
        cluster: str | None
        continuous: tuple[tuple[str, float], ...]
        if isinstance(call, RakeCall):
            margins, continuous, population, cluster = scheme, (), 1.0, None
        else:
            margins, continuous = scheme.margins, scheme.continuous
            population, cluster = scheme.population, call.cluster
        if population is not None:
            columns.append(np.ones(len(rows)))
        for margin in margins:
            code = _codes(table, margin.columns, rows)
            columns.extend((code == k).astype(np.float64) for k in range(code.max() + 1))
        for column_name, _total in continuous:
            values_ = table.column(column_name).combine_chunks().take(pa.array(rows)).cast(pa.float64())
            columns.append(values_.to_numpy(zero_copy_only=False))
        model = np.column_stack(columns) if columns else np.ones((len(rows), 1))
        base_rows = d[rows]
        if cluster is not None:
            unit = _codes(table, [cluster], rows)
            sizes = np.bincount(unit).astype(np.float64)
            model = np.column_stack([np.bincount(unit, weights=c)[unit] / sizes[unit] for c in model.T])
            base_rows = (np.bincount(unit, weights=base_rows) / sizes)[unit]
        g = w[rows] / d[rows]
        out.append(Calibration(rows=rows, model=model, base=base_rows, g=g))
    return out
