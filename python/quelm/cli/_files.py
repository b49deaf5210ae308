"""The files of the command line: the table formats and their extensions, reading a table
(Parquet, CSV, Arrow IPC) or a JSON file, and writing a table or a text so that a failure
leaves no partial file behind. Every failure is a CliError naming the file."""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any

from quelm._frames import pyarrow
from quelm.cli._base import CliError, _one_line

FORMATS = ("parquet", "csv", "arrow")
EXTENSIONS = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
}


def _pyarrow() -> Any:
    """The pyarrow module; a CliError saying how to install it when it is missing."""
    try:
        return pyarrow("quelm rake reads and writes files with pyarrow")
    except ImportError:
        raise CliError("quelm rake reads and writes files with pyarrow: pip install 'quelm[io]'") from None


def read_table(path: str, fmt: str) -> Any:
    """The table in the file `path` as a pyarrow Table."""
    pa = _pyarrow()
    if not os.path.isfile(path):
        raise CliError(f"input file {path!r} not found" if not os.path.exists(path)
                       else f"input {path!r} is not a file")
    try:
        if fmt == "parquet":
            import pyarrow.parquet as pq

            return pq.read_table(path)
        if fmt == "csv":
            import pyarrow.csv as pacsv

            # An empty field is a null, in text columns too; no other value is.
            options = pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True)
            return pacsv.read_csv(path, convert_options=options)
        import pyarrow.ipc as ipc

        try:
            with ipc.open_file(path) as reader:
                return reader.read_all()
        except pa.ArrowInvalid:
            with ipc.open_stream(path) as stream:
                return stream.read_all()
    except (pa.ArrowException, OSError) as exc:
        raise CliError(f"cannot read {path!r} as {fmt}: {_one_line(exc)}") from None


def read_long_table(path: str, what: str, texts: Sequence[str]) -> Any:
    """The long table in the file `path` (Parquet, CSV or Arrow IPC by the extension) as a
    pyarrow Table. In a CSV the columns `texts` stay text, as the keys of the JSON form are
    ("01" is not 1): categories and group values, converted or matched as the JSON form's
    keys are."""
    pa = _pyarrow()
    fmt = EXTENSIONS[Path(path).suffix.lower()]
    if not os.path.isfile(path):
        raise CliError(f"{what} file {path!r} not found" if not os.path.exists(path)
                       else f"{what} {path!r} is not a file")
    try:
        if fmt == "csv":
            import pyarrow.csv as pacsv

            options = pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True,
                                           column_types={name: pa.string() for name in texts})
            return pacsv.read_csv(path, convert_options=options)
        return read_table(path, fmt)
    except pa.ArrowException as exc:
        raise CliError(f"cannot read {path!r} as {fmt}: {_one_line(exc)}") from None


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


def _replace_atomically(path: str, what: str, write: Callable[[str], None],
                        failures: tuple[type[BaseException], ...], failure: str) -> None:
    """Calls `write` with a temporary file in the directory of `path` (the `what` directory
    of the messages) and renames that file to `path` at the end, so that a failure leaves no
    partial file behind (and an existing file untouched). An exception of `failures` is a
    CliError `failure` with its message."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"{what} directory {directory!r} does not exist")
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    os.close(fd)
    try:
        write(tmp)
        # mkstemp creates the file for its owner only; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except failures as exc:
        raise CliError(f"{failure}: {_one_line(exc)}") from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def write_table(table: Any, path: str, fmt: str) -> None:
    """Writes `table` to `path` in the format `fmt`, through a temporary file (see
    _replace_atomically)."""
    pa = _pyarrow()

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

    _replace_atomically(path, "output", write, (pa.ArrowException, OSError), f"cannot write {path!r} as {fmt}")


def write_text(text: str, path: str, what: str) -> None:
    """Writes `text` (UTF-8) to `path`, through a temporary file (see _replace_atomically);
    `what` names the file in the messages."""

    def write(tmp: str) -> None:
        with open(tmp, "w", encoding="utf-8") as file:
            file.write(text)

    _replace_atomically(path, what, write, (OSError,), f"cannot write {path!r}")
