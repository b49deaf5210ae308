"""SPSS (.sav, .zsav), Stata (.dta) and SAS (.sas7bdat) files for the command line, read and
written with pyreadstat (the extra ``quelm[stats]``).

Reading gives two things. The table to weight, as a pyarrow Table: the value labels of a
column become its categories (its codes with ``--codes``; a code without a label becomes
the text of its number), user-defined missing values and empty texts become nulls, and a
numeric column of whole numbers becomes integers (these packages store every number as a
double). And a StatsFile: the values as the file stores them with all of its labels, from
which ``quelm rake`` writes the weighted file back as SPSS or Stata: the original codes and
missing values, the variable and value labels, and the weight column with a variable label
of its own."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from quelm.cli._base import CliError, _one_line

# The variable label of the weight column in a written SPSS or Stata file.
WEIGHT_LABEL = "Raking weight (quelm rake)"
# Whole numbers up to this size are integers exactly in a double.
_EXACT = 2.0**53


@dataclass
class StatsFile:
    """A file of a statistics package as read: its format, the values as stored (a pandas
    DataFrame; user-defined missing values kept), pyreadstat's metadata (labels, missing
    values, formats) and the mask of each column's user-defined missing values."""

    fmt: str
    frame: Any
    meta: Any
    missing: dict[str, Any]

    def masked(self) -> Any:
        """The values with every user-defined missing value a NaN (system missing)."""
        frame = self.frame.copy()
        for name, mask in self.missing.items():
            frame[name] = _numeric_or_same(frame[name].mask(mask))
        return frame


def _numeric_or_same(column: Any) -> Any:
    """An object column that holds numbers only (after its missing letters were masked) as
    numbers; any other column as it is."""
    import pandas as pd

    if column.dtype != object:
        return column
    try:
        return pd.to_numeric(column)
    except (ValueError, TypeError):
        return column


def _pyreadstat() -> Any:
    try:
        import pyreadstat
    except ImportError:
        raise CliError("SPSS, Stata and SAS files are read and written with pyreadstat: "
                       "pip install 'quelm[stats]'") from None
    return pyreadstat


def _missing_masks(frame: Any, meta: Any, fmt: str) -> dict[str, Any]:
    """The mask of the user-defined missing values of every column that has them: the
    ranges and values of an SPSS file, the lettered missing values (.a to .z) of a Stata or
    SAS file, which pyreadstat gives as letters."""
    masks: dict[str, Any] = {}
    if fmt == "sav":
        for name, ranges in (getattr(meta, "missing_ranges", None) or {}).items():
            if name not in frame.columns:
                continue
            column = frame[name]
            mask = column.isna() & False
            for item in ranges:
                lo, hi = (item["lo"], item["hi"]) if isinstance(item, dict) else (item, item)
                if isinstance(lo, str) or isinstance(hi, str):
                    mask |= column == lo
                else:
                    numbers = _numeric_or_same(column)
                    mask |= (numbers >= lo) & (numbers <= hi)
            masks[name] = mask.fillna(False).astype(bool)
    else:
        for name, letters in (getattr(meta, "missing_user_values", None) or {}).items():
            if name in frame.columns and letters:
                masks[name] = frame[name].isin(list(letters))
    # pyreadstat gives a Stata or SAS missing letter in an object column even where the
    # metadata lists none for it; such a letter in a numeric column is missing as well.
    types = getattr(meta, "readstat_variable_types", None) or {}
    for name in frame.columns:
        if name in masks or frame[name].dtype != object or types.get(name) == "string":
            continue
        letters = frame[name].map(lambda v: isinstance(v, str))
        if letters.any():
            masks[name] = letters.astype(bool)
    return masks


def _code_text(value: object) -> str:
    """A code without a value label as a category: a whole number in digits."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _column(pa: Any, values: Any, labels: dict[Any, str] | None) -> Any:
    """One column of the table to weight from its values (a pandas Series, user-defined
    missing values already masked)."""
    import numpy as np

    if labels:
        import pandas as pd

        texts: list[str | None] = []
        for value in values.tolist():
            if pd.isna(value) or value == "":
                texts.append(None)
                continue
            label = labels.get(value, labels.get(_code_key(value)))
            texts.append(label if label is not None else _code_text(value))
        return pa.array(texts, pa.string())
    array = pa.Array.from_pandas(values)
    if pa.types.is_large_string(array.type) or pa.types.is_string(array.type):
        array = array.cast(pa.string())
        # An empty text is how these packages write a missing one (as an empty CSV field).
        return pa.array([None if v == "" else v for v in array.to_pylist()], pa.string())
    if pa.types.is_floating(array.type):
        numbers = values.to_numpy(dtype=float, na_value=np.nan)
        finite = ~np.isnan(numbers)
        if finite.any() and np.all(np.isfinite(numbers[finite])):
            whole = numbers[finite]
            if np.all(whole == np.floor(whole)) and np.all(np.abs(whole) < _EXACT):
                ints = np.where(finite, numbers, 0).astype(np.int64)
                return pa.array(ints, pa.int64(), mask=~finite)
    return array


def _code_key(value: object) -> object:
    """A code as the keys of value labels may hold it (1.0 and 1 alike)."""
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def read_stats(path: str, fmt: str, *, codes: bool = False, encoding: str | None = None) -> tuple[Any, StatsFile]:
    """The table to weight and the StatsFile of the file `path` (see the module)."""
    import pyarrow as pa

    prs = _pyreadstat()
    reader = {"sav": prs.read_sav, "dta": prs.read_dta, "sas7bdat": prs.read_sas7bdat}[fmt]
    options: dict[str, Any] = {"user_missing": True}
    if encoding is not None:
        options["encoding"] = encoding
    try:
        frame, meta = reader(path, **options)
    except Exception as exc:  # pyreadstat's own errors, and a codec's for a wrong --encoding
        raise CliError(f"cannot read {path!r} as {fmt}: {_one_line(exc)}") from None
    missing = _missing_masks(frame, meta, fmt)
    value_labels = {} if codes else (getattr(meta, "variable_value_labels", None) or {})
    columns = {}
    for name in frame.columns:
        values = frame[name]
        if name in missing:
            values = _numeric_or_same(values.mask(missing[name]))
        try:
            columns[name] = _column(pa, values, value_labels.get(name))
        except (pa.ArrowException, TypeError, ValueError) as exc:
            raise CliError(f"cannot read column {name!r} of {path!r}: {_one_line(exc)}") from None
    return pa.table(columns), StatsFile(fmt, frame, meta, missing)


def _whole_keys(labels: dict[Any, str]) -> dict[int, str] | None:
    """Value labels with whole-number codes as Stata takes them; None when a code is not."""
    out = {}
    for key, label in labels.items():
        if isinstance(key, str) or not float(key).is_integer():
            return None
        out[int(key)] = label
    return out


def write_stats(table: Any, path: str, fmt: str, source: StatsFile | None, weight_column: str | None) -> None:
    """Writes the weighted `table` to `path` as SPSS ("sav") or Stata ("dta"). With a
    `source` (the input was a file of a statistics package) the columns are written as that
    file stores them, with its labels, and the weight column of `table` beside them; a file
    of the same package keeps its user-defined missing values too (another one gets system
    missing values there). Without one, `table` is written as it is. The weight column gets
    the variable label WEIGHT_LABEL."""
    prs = _pyreadstat()
    if fmt not in ("sav", "dta"):
        raise ValueError(f"pyreadstat does not write {fmt}")
    options: dict[str, Any] = {}
    column_labels: dict[str, str | None] = {}
    value_labels: dict[str, dict[Any, str]] = {}
    if source is None:
        frame = table.to_pandas()
    else:
        meta = source.meta
        same = source.fmt == fmt
        frame = source.frame.copy() if same else source.masked()
        weights = table.column(weight_column).to_numpy(zero_copy_only=False)
        frame[weight_column] = [math.nan if w is None else float(w) for w in weights.tolist()]
        column_labels = {k: v for k, v in (getattr(meta, "column_names_to_labels", None) or {}).items() if v}
        for name, labels in (getattr(meta, "variable_value_labels", None) or {}).items():
            if fmt == "dta":
                labels = _whole_keys(labels)
            if labels:
                value_labels[name] = labels
        if getattr(meta, "file_label", None):
            options["file_label"] = meta.file_label
        if same and fmt == "sav":
            if getattr(meta, "missing_ranges", None):
                options["missing_ranges"] = meta.missing_ranges
            measures = {k: v for k, v in (getattr(meta, "variable_measure", None) or {}).items()
                        if v in ("nominal", "ordinal", "scale")}
            if measures:
                options["variable_measure"] = measures
            if getattr(meta, "variable_display_width", None):
                options["variable_display_width"] = dict(meta.variable_display_width)
            if getattr(meta, "original_variable_types", None):
                options["variable_format"] = dict(meta.original_variable_types)
        if same and fmt == "dta":
            if getattr(meta, "missing_user_values", None):
                options["missing_user_values"] = meta.missing_user_values
            if getattr(meta, "original_variable_types", None):
                options["variable_format"] = dict(meta.original_variable_types)
    if weight_column is not None:
        column_labels[weight_column] = WEIGHT_LABEL
        if fmt == "sav":  # shown with 6 decimals (the file holds the doubles either way)
            options["variable_format"] = {**options.get("variable_format", {}), weight_column: "F12.6"}
    writer = prs.write_sav if fmt == "sav" else prs.write_dta
    try:
        writer(frame, path, column_labels=column_labels or None, variable_value_labels=value_labels or None,
               **options)
    except Exception as exc:  # pyreadstat's own errors about names, types and labels
        raise ValueError(_one_line(exc)) from None
