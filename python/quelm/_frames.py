"""The frame layer: what quelm's Python side knows about the caller's tables.

One place for: which kind of frame a caller passed (``frame_kind``), the one lazy import of
pyarrow (``pyarrow``), any producer read as a pyarrow Table (``as_table``), the group
columns widened for the partition and put back afterwards (``widen_groups``,
``restore_groups``), the weighted table and its weights in the caller's frame type
(``in_callers_frame``), the group values read back from the caller's frame
(``group_values``) and the rows of a frame when they are known without reading it
(``known_rows``). pandas and polars are imported only when the caller's frame is one of
theirs; pyarrow only when a table has to be read or built here.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from quelm._rules import PartitionTypes, partition_types

#: The kinds of frame that quelm hands back in their own type; any other producer of the
#: Arrow PyCapsule interface is "arrow".
FRAME_KINDS = ("pyarrow.Table", "pyarrow.RecordBatch", "pandas", "polars", "arrow")


def pyarrow(needed_for: str = "quelm reads this data with pyarrow") -> Any:
    """The pyarrow module, or an ImportError that says what needs it and how to install it."""
    try:
        import pyarrow as pa
    except ImportError:
        raise ImportError(f"{needed_for}: pip install pyarrow") from None
    return pa


def frame_kind(data: object) -> str:
    """The kind of frame `data` is (one of FRAME_KINDS), told without importing a library
    that the caller has not imported."""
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


def known_rows(kind: str, data: Any) -> int | None:
    """The rows of a frame of the kind ``kind`` (see frame_kind) when the frame knows them
    (pyarrow, pandas, polars), None for another producer, whose stream is read only once."""
    if kind in ("pyarrow.Table", "pyarrow.RecordBatch"):
        return int(data.num_rows)
    if kind == "pandas":
        return len(data.index)
    if kind == "polars":
        return int(data.height)
    return None


def as_table(data: Any, needed_for: str = "quelm.check reads the data with pyarrow") -> Any:
    """Any frame or Arrow producer as a pyarrow Table (a pandas index is left out), with
    text views as plain texts: pyarrow's take and group_by read those."""
    pa = pyarrow(needed_for)
    kind = frame_kind(data)
    if kind == "pyarrow.Table":
        table = data
    elif kind == "pyarrow.RecordBatch":
        table = pa.Table.from_batches([data])
    elif kind == "pandas":
        table = pa.Table.from_pandas(data, preserve_index=False)
    else:
        table = pa.table(data)
    for i, column in enumerate(table.schema):
        if pa.types.is_string_view(column.type):
            table = table.set_column(i, column.name, table.column(i).cast(pa.string()))
    return table


def frame_column(kind: str, data: Any, name: str) -> Any:
    """The column ``name`` of a frame of the kind ``kind`` whose rows are known (see
    known_rows) as a pyarrow array or column, without converting the other columns; None
    when the frame has no such column."""
    if kind in ("pyarrow.Table", "pyarrow.RecordBatch"):
        return data.column(name) if name in data.schema.names else None
    if name not in data.columns:
        return None
    if kind == "pandas":
        return pyarrow().array(data[name], from_pandas=True)
    return data.get_column(name).to_arrow()


def plain_column(column: Any) -> Any:
    """A column with a dictionary type as its values; any other column as it is."""
    import pyarrow as pa

    if pa.types.is_dictionary(column.type):
        return column.cast(column.type.value_type)
    return column


#: {group column: its partition types} of the group columns that were widened.
Widened = dict[str, PartitionTypes]


def widen_groups(kind: str, data: Any, by: Sequence[str]) -> tuple[Any, Any, Widened]:
    """(what the partition reads, the table before the widening or None, the widened
    group columns; see quelm._rules.partition_type). A table of another producer is read
    into pyarrow first, as the native import would read it; without pyarrow nothing is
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
    types: Widened = {}
    for name in by:
        index = source.schema.get_field_index(name)
        if index < 0 or name in types:
            continue  # a missing column is the partition's error
        column_types = partition_types(pa, source.schema.field(index).type)
        if column_types is None:
            continue
        try:
            column = source.column(index).cast(column_types[0]).cast(column_types[1])
        except (pa.ArrowNotImplementedError, pa.ArrowInvalid):
            continue  # no text form: the partition names the type
        widened = widened.set_column(index, name, column)
        types[name] = column_types
    return widened, (source if types else None), types


def restore_groups(table: Any, source: Any, types: Widened) -> Any:
    """The weighted table with the widened group columns as they were in `source`."""
    import pyarrow as pa

    out = pa.table(table)
    for name in types:
        out = out.set_column(out.schema.get_field_index(name), source.schema.field(name), source.column(name))
    return out


def in_callers_frame(kind: str, data: Any, table: Any, weights: Any, weight_column: str) -> tuple[Any, Any]:
    """The weighted table and the weights in the caller's frame type (`kind` of `data`)."""
    if kind.startswith("pyarrow"):
        import pyarrow as pa

        out = pa.table(table)
        if kind == "pyarrow.RecordBatch":
            out = out.combine_chunks().to_batches()[0] if out.num_rows else pa.RecordBatch.from_pylist([], out.schema)
            return out, out.column(weight_column)
        return out, out.column(weight_column)
    if kind == "pandas":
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


def table_in_kind(kind: str, table: Any) -> Any:
    """A pyarrow Table of quelm's own making (a design's weighted table, a table of
    estimates) in the caller's frame type: pandas, polars, a RecordBatch, else the Table."""
    if kind == "pandas":
        return table.to_pandas()
    if kind == "polars":
        import polars as pl

        return pl.from_arrow(table)
    if kind == "pyarrow.RecordBatch":
        import pyarrow as pa

        return table.combine_chunks().to_batches()[0] if table.num_rows else pa.RecordBatch.from_pylist(
            [], table.schema)
    return table


def column_in_callers_kind(kind: str, data: Any, column: Any, name: str) -> Any:
    """A column of figures beside the table (one column of an Arrow producer, a row per row
    of `data`) in the kind that the caller's table holds its columns: a pyarrow
    ChunkedArray (an Array for a RecordBatch), a pandas Series on the frame's index, a polars
    Series; any other producer gets the producer back."""
    if kind.startswith("pyarrow"):
        import pyarrow as pa

        values = pa.table(column).column(0)
        return values.combine_chunks() if kind == "pyarrow.RecordBatch" else values
    if kind == "pandas":
        import pyarrow as pa

        series = pa.table(column).column(0).to_pandas()
        series.index = data.index
        series.name = name
        return series
    if kind == "polars":
        import polars as pl

        return pl.DataFrame(column).to_series().alias(name)
    return column


def take(column: Any, rows: list[int]) -> list[Any]:
    """The Python values of a pyarrow column at the given rows. Some pyarrow versions have no
    take kernel for the view types (string_view, binary_view): those are read value by value."""
    import pyarrow as pa

    try:
        return column.take(rows).to_pylist()  # type: ignore[no-any-return]
    except pa.ArrowNotImplementedError:
        return [column[i].as_py() for i in rows]


def group_values(kind: str, data: Any, table: Any, columns: Sequence[str], rows: list[int]) -> list[list[Any]] | None:
    """The values of the group columns at the given rows of the caller's frame (`kind` of
    `data`; `table`: the weighted table), or None when they cannot be read."""
    out = []
    for column in columns:
        if kind.startswith("pyarrow"):
            values = take(data.column(column), rows)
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
            values = take(pa.table(table).column(column), rows)
        out.append(values)
    return out
