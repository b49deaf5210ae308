"""quelm.rake: raking with design weights, frequency weights, crossed margins and groups.

The Python front checks and normalises the arguments (any Mapping, keyword-only options,
``by`` a name or a sequence of names), hands them to the native ``rake_cells`` of
``quelm._quelm_weighting`` as plain lists, and wraps what comes back in a ``Raked``
object that holds the table in the caller's frame type.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, TypeAlias

from quelm import _report
from quelm._quelm_engine import RakeResult
from quelm._quelm_weighting import rake_cells

#: A category key: an integer code (a float is truncated toward zero) or a text.
Category: TypeAlias = int | float | str
#: The targets of quelm.rake: a column name, or a tuple of column names for a crossed
#: margin, -> category (a tuple of keys for a crossed margin) -> share.
RakeTargets: TypeAlias = Mapping[str | tuple[str, ...], Mapping[Any, float]]
#: A group value as the results and the schemes key it: a scalar for one ``by`` column,
#: a tuple for several, None for a null.
GroupValue: TypeAlias = Any

_INT64_MIN = -(2**63)
_INT64_MAX = 2**63 - 1


def _category_key(key: object) -> int | str:
    """A key as the engine functions read one: an integer, a float truncated toward zero
    (saturating, NaN gives 0), or a text."""
    if isinstance(key, str):
        return key
    try:
        value = operator.index(key)  # type: ignore[arg-type]
    except TypeError:
        value = None
    if value is not None and _INT64_MIN <= value <= _INT64_MAX:
        return value
    try:
        number = float(key)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"a category key must be an int, a float or a str, not {type(key).__name__!r}") from None
    if math.isnan(number):
        return 0
    if number >= 2.0**63:
        return _INT64_MAX
    if number <= -(2.0**63):
        return _INT64_MIN
    return int(number)


_Margin: TypeAlias = tuple[tuple[str, ...], list[tuple[tuple[int | str, ...], float]]]


def _margins(targets: object, argument: str) -> list[_Margin]:
    """Targets as [(columns, [(category keys, share), ...]), ...]; a later key that means
    the same category replaces the earlier share in the earlier position."""
    if not isinstance(targets, Mapping):
        raise TypeError(f"{argument} must be a mapping, not {type(targets).__name__!r}")
    out: list[_Margin] = []
    seen_columns: dict[tuple[str, ...], int] = {}
    for margin, shares in targets.items():
        if isinstance(margin, str):
            columns: tuple[str, ...] = (margin,)
            crossed = False
        elif isinstance(margin, tuple) and margin and all(isinstance(c, str) for c in margin):
            columns = margin
            crossed = True
            if len(set(columns)) != len(columns):
                raise ValueError(f"{argument}: the crossed margin {margin!r} names a column twice")
        else:
            raise TypeError(f"{argument}: a margin is a column name or a tuple of column names, not {margin!r}")
        if not isinstance(shares, Mapping):
            raise TypeError(f"{argument}[{margin!r}] must be a mapping, not {type(shares).__name__!r}")
        categories: dict[tuple[int | str, ...], float] = {}
        for category, share in shares.items():
            if crossed:
                if not isinstance(category, tuple) or len(category) != len(columns):
                    raise TypeError(
                        f"{argument}[{margin!r}]: a category of a crossed margin is a tuple of "
                        f"{len(columns)} keys, not {category!r}"
                    )
                keys = tuple(_category_key(k) for k in category)
            else:
                keys = (_category_key(category),)
            categories[keys] = float(share)
        entry = (columns, list(categories.items()))
        if columns in seen_columns:
            out[seen_columns[columns]] = entry
        else:
            seen_columns[columns] = len(out)
            out.append(entry)
    return out


def _by_columns(by: object) -> list[str]:
    if by is None:
        return []
    if isinstance(by, str):
        return [by]
    if isinstance(by, Sequence) and all(isinstance(c, str) for c in by):
        return list(by)
    raise TypeError(f"by must be a column name or a sequence of column names, not {by!r}")


# The group columns of quelm.rake. The native partition keys a group column by its text
# (src/arrow_adapter/group_keys.cpp): texts and dictionaries of texts as they are, 32- and
# 64-bit integers in decimal, doubles in their shortest form; the engine functions take
# those types only. quelm.rake takes a group column of any type whose values have such a
# form: before the partition it is widened, and put back in the table it returns, so the
# rows, their order, the groups and their order, and hence the weights to the bit, are
# those of the same groups given as an Int64 (or text) column, while the results are keyed
# by the column's own Python values. Booleans (as 0 and 1), integers of 8 and 16 bits,
# unsigned ones of up to 32 and dates, times, timestamps and durations (their counts of
# days or ticks) become integers; half and single floats doubles; dictionaries of
# anything but texts their values, widened in turn; anything else (UInt64 beyond the range
# of Int64, decimals, binaries) its text, as pyarrow casts it. The keys of `schemes` and
# `group_totals` are widened alike (see _partition_key).


def _partition_type(pa: Any, kind: Any) -> Any:
    """The type that a group column of the Arrow type `kind` is widened to for the
    partition, or None when the partition keys it as it is."""
    types = pa.types
    is_view = getattr(types, "is_string_view", lambda _: False)
    if types.is_string(kind) or types.is_large_string(kind) or is_view(kind):
        return None
    if types.is_dictionary(kind):
        value = kind.value_type
        if types.is_string(value) or types.is_large_string(value) or is_view(value):
            return None
        return _partition_type(pa, value) or value
    if kind in (pa.int32(), pa.int64(), pa.float64()):
        return None
    if types.is_boolean(kind) or (types.is_integer(kind) and kind != pa.uint64()):
        return pa.int64()
    if types.is_floating(kind):
        return pa.float64()
    if types.is_date32(kind) or types.is_time32(kind):
        return pa.int32()
    if types.is_temporal(kind) and not types.is_interval(kind):
        return pa.int64()
    return pa.string()


def _partition_types(pa: Any, kind: Any) -> tuple[Any, Any] | None:
    """(the type of the values, the partition type) of a group column of the Arrow type
    `kind` that is widened, None for one that the partition keys as it is."""
    partition_type = _partition_type(pa, kind)
    if partition_type is None:
        return None
    return (kind.value_type if pa.types.is_dictionary(kind) else kind), partition_type


def _partition_key(pa: Any, key: object, types: tuple[Any, Any] | None) -> object:
    """A group value of `schemes` or `group_totals` as the widened column (of value type
    and partition type `types`; None: not widened) holds it. A text is first read as the
    column's values are read from a CSV ("true", "2024-05-01"), the form in which the
    command line passes them. A value that does not convert stays as it is (it then
    matches no group, or the null group as "__null__")."""
    if types is None or key is None:
        return key
    value_type, partition_type = types
    try:
        value = pa.array([key]).cast(value_type) if isinstance(key, str) else pa.array([key], type=value_type)
        return value.cast(partition_type)[0].as_py()
    except (pa.ArrowException, TypeError, ValueError, OverflowError):
        return key


def _widen_groups(kind: str, data: Any, by: list[str]) -> tuple[Any, Any, dict[str, tuple[Any, Any]]]:
    """(what the partition reads, the table before the widening or None, {column: (value
    type, partition type)} of the widened group columns). A table of another producer is
    read into pyarrow first, as the native import would read it; without pyarrow nothing is
    widened (the partition then names the type it does not take)."""
    if not by:
        return data, None, {}
    try:
        import pyarrow as pa
    except ImportError:
        return data, None, {}
    if kind == "pyarrow.Table":
        source = data
    elif kind == "pyarrow.RecordBatch" or hasattr(type(data), "__arrow_c_stream__"):
        try:
            source = pa.table(data)
        except (pa.ArrowException, TypeError):
            return data, None, {}  # the native import says what is wrong with it
    else:
        return data, None, {}
    widened = source
    types: dict[str, tuple[Any, Any]] = {}
    for name in by:
        index = source.schema.get_field_index(name)
        if index < 0 or name in types:
            continue  # a missing column is the partition's error
        column_types = _partition_types(pa, source.schema.field(index).type)
        if column_types is None:
            continue
        try:
            column = source.column(index).cast(column_types[0]).cast(column_types[1])
        except (pa.ArrowNotImplementedError, pa.ArrowInvalid):
            continue  # no text form: the partition names the type
        widened = widened.set_column(index, name, column)
        types[name] = column_types
    return widened, (source if types else None), types


def _restore_groups(table: Any, source: Any, types: dict[str, tuple[Any, Any]]) -> Any:
    """The weighted table with the widened group columns as they were in `source`."""
    import pyarrow as pa

    out = pa.table(table)
    for name in types:
        out = out.set_column(out.schema.get_field_index(name), source.schema.field(name), source.column(name))
    return out


def _kind(data: object) -> str:
    module = type(data).__module__.split(".")[0]
    if module == "pyarrow":
        import pyarrow as pa

        if isinstance(data, pa.Table):
            return "pyarrow.Table"
        if isinstance(data, pa.RecordBatch):
            return "pyarrow.RecordBatch"
    if module == "pandas":
        import pandas as pd

        if isinstance(data, pd.DataFrame):
            return "pandas"
    if module == "polars":
        import polars as pl

        if isinstance(data, pl.DataFrame):
            return "polars"
    return "arrow"


def _frames(kind: str, data: Any, table: Any, weights: Any, weight_column: str) -> tuple[Any, Any]:
    """The weighted table and the weights in the caller's frame type."""
    if kind.startswith("pyarrow"):
        import pyarrow as pa

        out = pa.table(table)
        if kind == "pyarrow.RecordBatch":
            out = out.combine_chunks().to_batches()[0] if out.num_rows else pa.RecordBatch.from_pylist([], out.schema)
            return out, out.column(weight_column)
        return out, out.column(weight_column)
    if kind == "pandas":
        import pandas as pd
        import pyarrow as pa

        series = pa.table(weights).column(0).to_pandas()
        series.index = data.index
        series.name = weight_column
        out = data.copy(deep=False)
        out[weight_column] = series
        return out, out[weight_column]
    if kind == "polars":
        import polars as pl

        series = pl.DataFrame(weights).to_series()
        return data.with_columns(series), series
    return table, weights


def _take(column: Any, rows: list[int]) -> list[Any]:
    """The Python values of a pyarrow column at the given rows. Some pyarrow versions have no
    take kernel for the view types (string_view, binary_view): those are read value by value."""
    import pyarrow as pa

    try:
        return column.take(rows).to_pylist()  # type: ignore[no-any-return]
    except pa.ArrowNotImplementedError:
        return [column[i].as_py() for i in rows]


def _group_values(kind: str, data: Any, table: Any, columns: list[str], rows: list[int]) -> list[list[Any]] | None:
    """The values of the group columns at the given rows, or None when they cannot be read."""
    out = []
    for column in columns:
        if kind.startswith("pyarrow"):
            values = _take(data.column(column), rows)
        elif kind == "polars":
            values = data.get_column(column).gather(rows).to_list()
        elif kind == "pandas":
            import pandas as pd

            picked = data[column].iloc[rows]
            values = [None if pd.isna(v) else (v.item() if hasattr(v, "item") else v) for v in picked.tolist()]
        else:
            try:
                import pyarrow as pa
            except ImportError:
                return None
            values = _take(pa.table(table).column(column), rows)
        out.append(values)
    return out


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

    The report of the weighting: ``margins()`` and ``diagnostics()`` (pyarrow Tables),
    ``plot()`` (matplotlib), the printed text and, in a notebook, an HTML view. The doctor's
    findings: ``check()``.
    """

    __slots__ = ("table", "weights", "results", "raked_groups", "_rows", "_pending", "_report", "_call",
                 "cap_choice")

    def __init__(self, table: Any, weights: Any, results: RakeResult | dict[GroupValue, RakeResult],
                 raked_groups: list[GroupValue] | None, rows: int,
                 report: Callable[[], _report.Report] | None = None) -> None:
        self.table = table
        self.weights = weights
        self.results = results
        self.raked_groups = raked_groups
        self._rows = rows
        self._pending = report
        self._report: _report.Report | None = None
        self._call: Any = None  # the arguments of the call, for check()
        self.cap_choice: Any = None

    def check(self) -> list[Any]:
        """The doctor's findings about this weighting (see quelm.check)."""
        from quelm._doctor import check

        return check(self)

    def __iter__(self) -> Iterator[Any]:
        """Unpacks as (table, results)."""
        return iter((self.table, self.results))

    def _get_report(self) -> _report.Report:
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
        have no rows here."""
        return _report.margins_table(self._get_report())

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
        at a cap) and ``trace`` (the largest gap after each iteration)."""
        return _report.diagnostics_table(self._get_report())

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
        if kind not in _report.PLOT_KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, _report.PLOT_KINDS))}, not {kind!r}")
        if not isinstance(by_group, bool) and not isinstance(by_group, Sequence):
            raise TypeError(f"by_group must be a bool or a sequence of group values, not {by_group!r}")
        report = self._get_report()
        if kind == "margins":
            return _report.plot_margins(report, by_group, ax)
        if kind == "weights":
            return _report.plot_weights(report, report.frequency, by_group, ax)
        return _report.plot_trace(report, True if by_group is False else by_group, ax)

    def _head(self) -> str:
        results = [self.results] if isinstance(self.results, RakeResult) else list(self.results.values())
        raked = [r for r in results if r.n_valid > 0]
        if not raked:
            return f"Raked(rows={self._rows}, raked=0)"
        head = f"Raked(rows={self._rows}, raked={sum(r.n_valid for r in raked)}"
        if not isinstance(self.results, RakeResult):
            head += f", groups={len(results)}"
        return (
            f"{head}, iterations={max(r.iterations for r in raked)}, "
            f"converged={all(r.converged for r in raked)}, "
            f"max_target_gap={max(r.max_target_gap for r in raked):.3g}, "
            f"efficiency={min(r.efficiency for r in raked):.2f}%, "
            f"weights=[{min(r.weight_min for r in raked):.4g}..{max(r.weight_max for r in raked):.4g}])"
        )

    def __repr__(self) -> str:
        """The overview line, then per group (the first five) how the weighting went and
        its margins (long margins elided)."""
        if self._pending is None and self._report is None:
            return self._head()
        return _report.text(self._get_report(), self._head())

    def _repr_html_(self) -> str:
        """The HTML view of a notebook: summary, margins and (with matplotlib) the pictures."""
        report = self._get_report()
        figures: list[tuple[str, Any]] = []
        if report.raked_groups:
            try:
                _report._pyplot()
            except ImportError:
                pass
            else:
                figures = [("Margins", self.plot("margins")), ("Weights", self.plot("weights")),
                           ("Convergence", self.plot("trace"))]
        return _report.html_view(report, self._head(), figures)

    def to_html(self) -> str:
        """The report as a standalone HTML document (what ``quelm rake --report x.html`` writes)."""
        return _report.html_document(self._repr_html_(), "quelm report")


def rake(
    data: Any,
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
    convergence_threshold: float = 0.01,
    cap_correction: bool = True,
    drop_nulls: bool = True,
    total: float | None = None,
    weight_column: str = "weight",
    efficiency: float | None = None,
    design_effect: float | None = None,
) -> Raked:
    """Rakes ``data`` to the ``targets`` (or, per group of ``by``, to ``schemes``).

    ``targets`` maps a column name to {category: share}, or a tuple of column names (a
    crossed margin) to {tuple of categories: share}; shares are proportions, or
    percentages when a margin's shares sum to more than 1.5. ``by`` (a column name or a
    sequence of them) rakes every group separately; ``schemes`` (with exactly one ``by``
    column) gives each group value its own targets, ``default_scheme`` the groups without
    one, and ``group_totals`` (group value -> share) each group's share of the weighted
    total. A ``by`` column may be of any type with a text form (integers of every width,
    booleans, dates, timestamps, decimals, ...; see _partition_type): the groups and the
    weights are those of the same groups in an Int64 column, and the results, ``schemes``
    and ``group_totals`` are keyed by the column's own values.

    ``base_weight`` names a column of design weights: raking adjusts them. The rows a
    group rakes start from their base weights scaled to average 1, so ``min_cap`` and
    ``max_cap`` are multiples of the average weight, and end scaled so that they sum to
    the base weights' sum over those rows (or to ``total``). ``frequency`` names a column
    of counts: a row stands for that many identical respondents, and its weight is the
    weight of each of them (weighted totals are then sums of weight x frequency).

    Rows left out of the raking: a null in a target column (with ``drop_nulls``), a null
    base weight or frequency give a null weight; a base weight or frequency of 0 gives
    0.0; rows of a group without targets keep their base weight (1.0 without a
    ``base_weight`` column). Negative, NaN or infinite base weights or frequencies are a
    ValueError naming the column and the first bad row.

    The weights agree with the row-by-row raking of ``rim_rake`` (started from the base
    weights) to about 1e-12 relative; the computation runs on the cells of rows that share
    their group, categories (and, with caps, base weight), and gives the same bits on
    every run.

    ``efficiency`` (a Kish efficiency between 0 and 1) or ``design_effect`` (above 1), not
    both and not with ``max_cap``: search the mildest upper cap whose weights reach that
    efficiency in every raked group (see quelm._cap); the result's ``cap_choice`` tells the
    cap and how far each margin then misses its target.
    """
    if efficiency is not None or design_effect is not None:
        from quelm._cap import rake_to_efficiency

        return rake_to_efficiency(
            rake, data, targets, efficiency=efficiency, design_effect=design_effect, by=by, schemes=schemes,
            default_scheme=default_scheme, group_totals=group_totals, base_weight=base_weight,
            frequency=frequency, min_cap=min_cap, max_cap=max_cap, max_iterations=max_iterations,
            convergence_threshold=convergence_threshold, cap_correction=cap_correction, drop_nulls=drop_nulls,
            total=total, weight_column=weight_column)
    by_columns = _by_columns(by)
    if (targets is None) == (schemes is None):
        raise TypeError("give exactly one of targets and schemes")
    if schemes is not None and len(by_columns) != 1:
        raise TypeError("schemes need exactly one by column")
    if default_scheme is not None and schemes is None:
        raise TypeError("default_scheme goes with schemes")
    if group_totals is not None and len(by_columns) != 1:
        raise TypeError("group_totals need exactly one by column")
    for name, value in (("base_weight", base_weight), ("frequency", frequency)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name} must be a column name, not {type(value).__name__!r}")
    if not isinstance(weight_column, str):
        raise TypeError(f"weight_column must be a str, not {type(weight_column).__name__!r}")

    margins = None if targets is None else _margins(targets, "targets")
    scheme_list = None
    if schemes is not None:
        if not isinstance(schemes, Mapping):
            raise TypeError(f"schemes must be a mapping, not {type(schemes).__name__!r}")
        scheme_list = [(key, _margins(value, f"schemes[{key!r}]")) for key, value in schemes.items()]
    default = None if default_scheme is None else _margins(default_scheme, "default_scheme")
    totals = None
    if group_totals is not None:
        if not isinstance(group_totals, Mapping):
            raise TypeError(f"group_totals must be a mapping, not {type(group_totals).__name__!r}")
        totals = [(key, float(share)) for key, share in group_totals.items()]

    kind = _kind(data)
    source, unwidened, widened = _widen_groups(kind, data, by_columns)
    if widened and (scheme_list is not None or totals is not None):
        import pyarrow as pa

        types = widened.get(by_columns[0])
        if scheme_list is not None:
            scheme_list = [(_partition_key(pa, key, types), value) for key, value in scheme_list]
        if totals is not None:
            totals = [(_partition_key(pa, key, types), share) for key, share in totals]
    table, weights, groups, rows = rake_cells(
        source, by_columns, margins, scheme_list, default, totals, base_weight, frequency, min_cap, max_cap,
        max_iterations, convergence_threshold, cap_correction, drop_nulls, total, weight_column,
    )
    if widened:
        table = _restore_groups(table, unwidened, widened)
    out_table, out_weights = _frames(kind, data, table, weights, weight_column)
    call = _record_call(data, targets, by_columns, schemes, default_scheme, dict(
        group_totals=group_totals, base_weight=base_weight, frequency=frequency, min_cap=min_cap,
        max_cap=max_cap, max_iterations=max_iterations, convergence_threshold=convergence_threshold,
        cap_correction=cap_correction, drop_nulls=drop_nulls, total=total, weight_column=weight_column))
    schemes_used = [margins] if margins is not None else [m for _, m in scheme_list or []] + [default]

    def report(keys: list[GroupValue]) -> Callable[[], _report.Report]:
        return lambda: _report.build(
            by_columns, groups, keys, schemes_used, has_base=base_weight is not None, min_cap=min_cap,
            max_cap=max_cap, convergence_threshold=convergence_threshold, weight_column=weight_column,
            frequency=frequency, table=table)

    if not by_columns:
        raked = Raked(out_table, out_weights, groups[0][3], None, rows, report([None]))
        raked._call = call
        return raked

    first_rows = [g[1] for g in groups]
    values = _group_values(kind, data, table, by_columns, first_rows)
    keys: list[GroupValue]
    if values is None:
        keys = [g[0] for g in groups]
    elif len(by_columns) == 1:
        keys = values[0]
    else:
        keys = list(zip(*values))
    results = {key: g[3] for key, g in zip(keys, groups)}
    raked_groups = [key for key, g in zip(keys, groups) if g[2]]
    raked = Raked(out_table, out_weights, results, raked_groups, rows, report(keys))
    raked._call = call
    return raked


def _record_call(data: Any, targets: Any, by: list[str], schemes: Any, default_scheme: Any,
                 options: dict[str, Any]) -> Any:
    """The arguments of a rake call, as quelm.check reads them back."""
    from quelm._doctor import _Call

    return _Call(data, targets, by, schemes, default_scheme, options)
