"""The files of the command line: the table formats and their extensions, reading a table
(Parquet, CSV, Arrow IPC; SPSS, Stata and SAS through _stats; a long table also from Excel)
or a JSON file, and writing files so that a failure leaves no partial file behind: each is
written to a temporary file beside it, and all of a run's files are renamed into place
together at the end (PendingFiles). Every failure is a CliError naming the file."""

from __future__ import annotations

import json
import math
import os
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from quelm._frames import pyarrow
from quelm.cli._base import CliError, _one_line

# The formats of INPUT and OUTPUT; "sas7bdat" is read only.
FORMATS = ("parquet", "csv", "arrow", "sav", "dta", "sas7bdat")
# The formats of the statistics packages, read and written through pyreadstat (_stats).
STATS_FORMATS = ("sav", "dta", "sas7bdat")
EXTENSIONS = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
    ".sav": "sav",
    ".zsav": "sav",
    ".dta": "dta",
    ".sas7bdat": "sas7bdat",
}
# The formats of the long tables (targets, schemes, group totals, the margins table of the
# report) and their extensions.
TABLE_FORMATS = ("parquet", "csv", "arrow")
LONG_TABLE_EXTENSIONS = {**{k: v for k, v in EXTENSIONS.items() if v in TABLE_FORMATS}, ".xlsx": "xlsx"}


def _pyarrow() -> Any:
    """The pyarrow module; a CliError saying how to install it when it is missing."""
    try:
        return pyarrow("quelm rake reads and writes files with pyarrow")
    except ImportError:
        raise CliError("quelm rake reads and writes files with pyarrow: pip install 'quelm[io]'") from None


def read_table(path: str, fmt: str, *, codes: bool = False, encoding: str | None = None) -> Any:
    """The table in the file `path` as a pyarrow Table (see read_input)."""
    return read_input(path, fmt, codes=codes, encoding=encoding)[0]


def read_input(path: str, fmt: str, *, codes: bool = False, encoding: str | None = None) -> tuple[Any, Any]:
    """The table in the file `path` as a pyarrow Table, and for a file of a statistics
    package the StatsFile that writes it back with its labels (None for the other formats).
    `codes` keeps the codes of labelled values instead of their labels; `encoding` is the
    text encoding of a CSV file (UTF-8 without it) or of a statistics file (the one it names
    without it). A file without rows, and a CSV column that is not text of the encoding,
    are errors."""
    pa = _pyarrow()
    if not os.path.isfile(path):
        raise CliError(f"input file {path!r} not found" if not os.path.exists(path)
                       else f"input {path!r} is not a file")
    source = None
    if fmt in STATS_FORMATS:
        from quelm.cli._stats import read_stats

        table, source = read_stats(path, fmt, codes=codes, encoding=encoding)
    else:
        table = _read_arrow_formats(pa, path, fmt, encoding)
    if table.num_rows == 0:
        raise CliError(f"input file {path!r} has no data rows" + (" (only a header)" if fmt == "csv" else "")
                       + ": there is nothing to weight")
    if fmt == "csv":
        _check_text(pa, table, path, encoding)
    return table, source


def _read_arrow_formats(pa: Any, path: str, fmt: str, encoding: str | None) -> Any:
    """A Parquet, CSV or Arrow IPC file as a pyarrow Table."""
    try:
        if fmt == "parquet":
            import pyarrow.parquet as pq

            return pq.read_table(path)
        if fmt == "csv":
            import pyarrow.csv as pacsv

            # An empty field is a null, in text columns too; no other value is.
            options = pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True)
            read = pacsv.ReadOptions(encoding=encoding) if encoding is not None else None
            return pacsv.read_csv(path, read_options=read, convert_options=options)
        import pyarrow.ipc as ipc

        try:
            with ipc.open_file(path) as reader:
                return reader.read_all()
        except pa.ArrowInvalid:
            with ipc.open_stream(path) as stream:
                return stream.read_all()
    except (pa.ArrowException, OSError, UnicodeError) as exc:
        raise CliError(f"cannot read {path!r} as {fmt}: {_one_line(exc)}") from None


def _check_text(pa: Any, table: Any, path: str, encoding: str | None) -> None:
    """A CSV column that pyarrow read as bytes holds text that is not UTF-8 (the file is in
    another encoding): an error naming the column, the first such value and --encoding."""
    for field in table.schema:
        if not (pa.types.is_binary(field.type) or pa.types.is_large_binary(field.type)):
            continue
        for row, value in enumerate(table.column(field.name).to_pylist(), start=1):
            if value is None:
                continue
            try:
                value.decode("utf-8")
            except UnicodeDecodeError:
                hint = ("give the file's encoding with --encoding, such as --encoding latin-1 or "
                        "--encoding cp1252" if encoding is None
                        else f"it is not {encoding} either: give the file's encoding with --encoding")
                raise CliError(f"column {field.name!r} of {path!r} is not UTF-8 text: row {row} holds "
                               f"{value!r}; {hint}") from None


def read_long_table(path: str, what: str, texts: Sequence[str]) -> Any:
    """The long table in the file `path` (Parquet, CSV, Arrow IPC or Excel by the extension)
    as a pyarrow Table. In a CSV or an Excel sheet the columns `texts` stay text, as the keys
    of the JSON form are ("01" is not 1): categories and group values, converted or matched
    as the JSON form's keys are."""
    pa = _pyarrow()
    fmt = LONG_TABLE_EXTENSIONS[Path(path).suffix.lower()]
    if not os.path.isfile(path):
        raise CliError(f"{what} file {path!r} not found" if not os.path.exists(path)
                       else f"{what} {path!r} is not a file")
    if fmt == "xlsx":
        return _read_xlsx(pa, path, texts)
    try:
        if fmt == "csv":
            import pyarrow.csv as pacsv

            options = pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True,
                                           column_types={name: pa.string() for name in texts})
            return pacsv.read_csv(path, convert_options=options)
        return _read_arrow_formats(pa, path, fmt, None)
    except pa.ArrowException as exc:
        raise CliError(f"cannot read {path!r} as {fmt}: {_one_line(exc)}") from None


def _xlsx_text(value: object) -> object:
    """A cell of a text column of an Excel sheet as text: a whole number in digits (Excel
    stores every number as a double), None for an empty cell."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _read_xlsx(pa: Any, path: str, texts: Sequence[str]) -> Any:
    """The first sheet of an Excel workbook as a pyarrow Table: its first row names the
    columns, every other row with a value is a row of the table. The columns `texts` are
    text; a column of numbers stays numbers, a column of mixed cells becomes text."""
    try:
        import openpyxl
    except ImportError:
        raise CliError(f"reading {path!r} needs openpyxl: pip install 'quelm[stats]'") from None
    try:
        workbook = openpyxl.load_workbook(path, read_only=True, data_only=True)
    except Exception as exc:  # openpyxl raises zipfile, XML and its own errors for a broken file
        raise CliError(f"cannot read {path!r} as xlsx: {_one_line(exc)}") from None
    try:
        rows = [row for row in workbook.worksheets[0].iter_rows(values_only=True)
                if any(cell is not None for cell in row)]
    finally:
        workbook.close()
    if not rows:
        raise CliError(f"{path}: the first sheet is empty; it needs a header row (margin, category, share)")
    header = [None if name is None else str(name).strip() for name in rows[0]]
    columns: dict[str, Any] = {}
    for index, name in enumerate(header):
        if name is None or name in columns:
            continue
        values = [row[index] if index < len(row) else None for row in rows[1:]]
        if name in texts:
            columns[name] = pa.array([_xlsx_text(v) for v in values], pa.string())
            continue
        try:
            columns[name] = pa.array(values)
        except (pa.ArrowException, TypeError, ValueError):
            columns[name] = pa.array([_xlsx_text(v) for v in values], pa.string())
    return pa.table(columns)


def read_json(path: str, what: str) -> Any:
    """The JSON value in the file `path`, the `what` file of the messages."""
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except FileNotFoundError:
        raise CliError(f"{what} file {path!r} not found") from None
    except json.JSONDecodeError as exc:
        raise CliError(f"{what} file {path!r} is not valid JSON: {exc}") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"cannot read {what} file {path!r}: {_one_line(exc)}") from None


def check_directory(path: str, what: str) -> None:
    """A CliError when the directory of `path` (the `what` file) does not exist, or when
    `path` is a directory."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"{what} directory {directory!r} does not exist")
    if os.path.isdir(path):
        raise CliError(f"{what} {path!r} is a directory")


class PendingFiles:
    """The files of one run, each written to a temporary file in its directory; commit()
    renames them all into place at the end, discard() (or leaving the with block without
    commit) removes the temporary files. So a run that fails leaves none of its files, not
    even the ones whose writing had succeeded, and an existing file is only ever replaced by
    a complete one. A path that is an existing directory fails before anything is renamed."""

    def __init__(self) -> None:
        self._files: list[tuple[str, str]] = []  # (temporary file, path)

    def __enter__(self) -> PendingFiles:
        return self

    def __exit__(self, *exc: object) -> None:
        self.discard()

    def add(self, path: str, what: str, write: Callable[[str], None],
            failures: tuple[type[BaseException], ...], failure: str | None, suffix: str = ".tmp") -> None:
        """Calls `write` with a new temporary file (ending in `suffix`) in the directory of
        `path`, the `what` file of the messages. An exception of `failures` is a CliError
        `failure` with its message (its message alone when `failure` is None)."""
        check_directory(path, what)
        directory = os.path.dirname(os.path.abspath(path))
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=suffix)
        os.close(fd)
        self._files.append((tmp, path))
        try:
            write(tmp)
        except failures as exc:
            raise CliError(_one_line(exc) if failure is None else f"{failure}: {_one_line(exc)}") from None

    def commit(self) -> None:
        """Renames every temporary file to its path. When one rename fails, the files
        already renamed are removed again and the failure is a CliError."""
        for _, path in self._files:
            if os.path.isdir(path):
                raise CliError(f"{path!r} is a directory")
        # mkstemp creates the files for their owner only; give them the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        done: list[str] = []
        try:
            for tmp, path in self._files:
                os.chmod(tmp, 0o666 & ~umask)
                os.replace(tmp, path)
                done.append(path)
        except OSError as exc:
            for path in done:
                os.unlink(path)
            raise CliError(f"cannot write {path!r}: {_one_line(exc)}") from None
        finally:
            self.discard()

    def discard(self) -> None:
        """Removes the temporary files that are still there."""
        for tmp, _ in self._files:
            if os.path.exists(tmp):
                os.unlink(tmp)
        self._files = []


def stage_table(files: PendingFiles, table: Any, path: str, fmt: str, what: str = "output",
                stats: Any = None, weight_column: str | None = None) -> None:
    """Writes `table` for `path` in the format `fmt` to a temporary file of `files`. A file
    of a statistics package is written through _stats, with the labels of `stats` (the
    StatsFile the input came from, or None) and the variable label of `weight_column`."""
    pa = _pyarrow()
    if fmt in STATS_FORMATS:
        from quelm.cli._stats import write_stats

        def write(tmp: str) -> None:
            write_stats(table, tmp, fmt, stats, weight_column)

        failures: tuple[type[BaseException], ...] = (pa.ArrowException, OSError, ValueError, TypeError)
    else:
        def write(tmp: str) -> None:
            if fmt == "parquet":
                import pyarrow.parquet as pq

                pq.write_table(table, tmp)
            elif fmt == "csv":
                import pyarrow.csv as pacsv

                pacsv.write_csv(table, tmp)
            else:
                import pyarrow.ipc as ipc

                with ipc.new_file(tmp, table.schema) as writer:
                    writer.write_table(table)

        failures = (pa.ArrowException, OSError)
    files.add(path, what, write, failures, f"cannot write {path!r} as {fmt}")


def stage_xlsx(files: PendingFiles, table: Any, path: str, what: str = "output") -> None:
    """Writes `table` for `path` as an Excel workbook (openpyxl) to a temporary file of
    `files`: one sheet, the column names in its first row, a row per row of the table; a
    null or NaN is an empty cell (Excel has no NaN)."""
    try:
        import openpyxl
    except ImportError:
        raise CliError(f"writing {path!r} needs openpyxl: pip install 'quelm[stats]'") from None

    def write(tmp: str) -> None:
        workbook = openpyxl.Workbook()
        sheet = workbook.active
        sheet.append(table.column_names)
        columns = [table.column(name).to_pylist() for name in table.column_names]
        for row in zip(*columns):
            sheet.append([None if isinstance(v, float) and math.isnan(v) else v for v in row])
        workbook.save(tmp)

    files.add(path, what, write, (OSError, ValueError, TypeError), f"cannot write {path!r} as xlsx", suffix=".xlsx")


def write_table(table: Any, path: str, fmt: str) -> None:
    """Writes `table` to `path` in the format `fmt`, through a temporary file (see
    PendingFiles)."""
    with PendingFiles() as files:
        stage_table(files, table, path, fmt)
        files.commit()


def stage_text(files: PendingFiles, text: str, path: str, what: str) -> None:
    """Writes `text` (UTF-8) for `path` to a temporary file of `files`; `what` names the
    file in the messages."""

    def write(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8") as file:
            file.write(text)

    files.add(path, what, write, (OSError,), f"cannot write {path!r}")


def write_text(text: str, path: str, what: str) -> None:
    """Writes `text` (UTF-8) to `path`, through a temporary file (see PendingFiles); `what`
    names the file in the messages."""
    with PendingFiles() as files:
        stage_text(files, text, path, what)
        files.commit()


def refuse_empty_columns(table: Any, path: str, roles: Sequence[tuple[str, str | None]]) -> None:
    """A column that the weighting uses (`roles`: (what it is, its name or None)) in which
    every row is null is an error naming it: the file has no value there (a CSV column of
    empty fields, an SPSS variable that is all missing). A name the table lacks is left to
    the messages about missing columns."""
    names = set(table.column_names)
    for role, name in roles:
        if name is None or name not in names:
            continue
        if table.column(name).null_count == table.num_rows:
            raise CliError(f"column {name!r} of {path!r} is empty (every row is null): it cannot be {role}; "
                           f"fill it in, or leave it out of the weighting")
