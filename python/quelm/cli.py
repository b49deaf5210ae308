"""The ``quelm`` command line: ``quelm rake`` weights a Parquet, CSV or Arrow IPC file,
``quelm demo`` rakes the bundled sample survey.

    quelm rake survey.parquet --targets margins.json --output weighted.parquet

Exit status: 0 on success, 1 for an error in the data, the targets or a file (one line on
stderr, no traceback, no output file), 2 for a usage error. docs/cli.md describes it all.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
import tempfile
from collections.abc import Sequence
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn

if TYPE_CHECKING:
    from quelm import RakeResult

PROG = "quelm"

FORMATS = ("parquet", "csv", "arrow")
EXTENSIONS = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".arrow": "arrow",
    ".feather": "arrow",
    ".ipc": "arrow",
}

# A category key of a numeric target column, as JSON can only write it: a string of digits.
_INTEGER_KEY = re.compile(r"-?[0-9]+")

# What joins the columns of a crossed margin, and the keys of its categories, in the targets
# and in the report: "age_group x sex", "18-34 x female".
CROSS = " x "


class CliError(Exception):
    """An error in the data, the targets or a file: reported as one line, exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


def _add_rake_arguments(parser: argparse.ArgumentParser, output: bool = True) -> None:
    parser.add_argument("input", metavar="INPUT", help="the survey file (.parquet, .csv, .arrow/.feather/.ipc)")
    if output:
        parser.add_argument("--output", "-o", required=True, metavar="OUTPUT", help="the weighted file to write")
    parser.add_argument("--targets", metavar="TARGETS.json",
                        help="column -> category -> share (a crossed margin: \"age x sex\" -> \"18-34 x female\" "
                             "-> share), or a table (.csv, .parquet) with the columns margin, category and share")
    parser.add_argument("--group-by", action="append", default=None, metavar="COL",
                        help="rake every group of COL separately (repeat for several columns)")
    parser.add_argument("--scheme-by", metavar="COL", help="group column whose values select a scheme")
    parser.add_argument("--schemes", metavar="SCHEMES.json", help="group value -> targets (with --scheme-by)")
    parser.add_argument("--default-scheme", metavar="FILE", help="targets of the groups without a scheme")
    parser.add_argument("--group-totals", metavar="FILE", help="group value -> share of the rows")
    parser.add_argument("--base-weight", metavar="COL",
                        help="column of design weights to adjust (rakes with quelm.rake)")
    parser.add_argument("--frequency", metavar="COL",
                        help="column of counts: each row stands for that many respondents (rakes with quelm.rake)")
    parser.add_argument("--weight-column", default="weight", metavar="NAME", help="name of the weight column (default: weight)")
    parser.add_argument("--max-iterations", type=int, default=1000, metavar="N", help="iteration budget (default: 1000)")
    parser.add_argument("--convergence-threshold", type=float, default=0.01, metavar="X",
                        help="stop when the largest relative gap is below this (default: 0.01)")
    parser.add_argument("--min-cap", type=float, default=None, metavar="X", help="lower cap on the weights (mean weight 1)")
    parser.add_argument("--max-cap", type=float, default=None, metavar="X", help="upper cap on the weights (mean weight 1)")
    parser.add_argument("--keep-nulls", action="store_true",
                        help="rake rows with nulls in the target columns too (drop_nulls=False)")
    parser.add_argument("--total", type=float, default=None, metavar="X", help="scale the weights to this total")
    parser.add_argument("--no-cap-correction", action="store_true",
                        help="apply the caps exactly, without widening them by 0.0001")
    parser.add_argument("--report", metavar="REPORT",
                        help="also write the report of the weighting: .html the HTML report (summary, margins, "
                             "pictures with matplotlib), .parquet/.csv/.arrow the margins table")
    parser.add_argument("--input-format", choices=FORMATS, help="format of INPUT (default: from its extension)")
    parser.add_argument("--output-format", choices=FORMATS, help="format of OUTPUT (default: from its extension)")
    _add_engine_arguments(parser)


def _format_of(path: str, given: str | None, option: str, parser: argparse.ArgumentParser) -> str:
    if given is not None:
        return given
    fmt = EXTENSIONS.get(Path(path).suffix.lower())
    if fmt is None:
        parser.error(f"cannot tell the format of {path!r} from its extension; give {option} "
                     f"({', '.join(FORMATS)})")
    return fmt


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    if args.scheme_by is None:
        if args.targets is None:
            parser.error("give --targets (or --scheme-by with --schemes)")
        for option, value in (("--schemes", args.schemes), ("--default-scheme", args.default_scheme),
                              ("--group-totals", args.group_totals)):
            if value is not None:
                parser.error(f"{option} needs --scheme-by")
    else:
        if args.schemes is None:
            parser.error("--scheme-by needs --schemes")
        if args.targets is not None:
            parser.error("--targets cannot be combined with --scheme-by (use --default-scheme)")
        if args.group_by is not None:
            parser.error("--group-by cannot be combined with --scheme-by")
    if args.max_iterations < 0:
        parser.error("--max-iterations must not be negative")
    if args.report is not None:
        _report_format(args.report, parser)


def _report_format(path: str, parser: argparse.ArgumentParser) -> str:
    """html for an .html/.htm report, else the table format of the margins table."""
    suffix = Path(path).suffix.lower()
    if suffix in (".html", ".htm"):
        return "html"
    fmt = EXTENSIONS.get(suffix)
    if fmt is None:
        parser.error(f"cannot tell what to write to {path!r} from its extension: --report takes .html for the "
                     f"HTML report, or .parquet, .csv or .arrow for the margins table")
    return fmt


# ---------------------------------------------------------------------------------------
# Files


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        raise CliError("quelm rake reads and writes files with pyarrow: pip install 'quelm[io]'") from None
    return pyarrow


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


def write_table(table: Any, path: str, fmt: str) -> None:
    """Writes `table` to `path` through a temporary file in the same directory, renamed at the
    end, so that a failure leaves no partial file behind (and an existing file untouched)."""
    pa = _pyarrow()
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"output directory {directory!r} does not exist")
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    os.close(fd)
    try:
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
        # mkstemp creates the file for its owner only; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except (pa.ArrowException, OSError) as exc:
        raise CliError(f"cannot write {path!r} as {fmt}: {_one_line(exc)}") from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)


def read_json(path: str, what: str) -> Any:
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except FileNotFoundError:
        raise CliError(f"{what} file {path!r} not found") from None
    except json.JSONDecodeError as exc:
        raise CliError(f"{what} file {path!r} is not valid JSON: {exc}") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"cannot read {what} file {path!r}: {_one_line(exc)}") from None


# ---------------------------------------------------------------------------------------
# Targets from a long table: one row per category

# The columns of the margins table that `quelm rake --report margins.parquet` writes; a
# targets table may be that table, whose columns other than margin, category and target
# are left alone.
_REPORT_COLUMNS = ("margin", "category", "rows", "target", "unweighted", "base", "weighted", "gap", "weight_sum")


def is_target_table(path: str) -> bool:
    """Whether the targets file `path` is a table (by its extension) rather than JSON."""
    return EXTENSIONS.get(Path(path).suffix.lower()) is not None


def _category_text(value: object) -> str:
    """A category of a targets table as its JSON form writes it: whole numbers in digits."""
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return value if isinstance(value, str) else str(value)


def _share_of(value: object) -> float | None:
    """A share of a targets table as a number; None when it is not one."""
    if _is_share(value):
        return float(value)  # type: ignore[arg-type]
    if isinstance(value, str):
        try:
            return float(value)
        except ValueError:
            return None
    return None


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


def read_target_table(path: str, what: str, columns: set[str], by: str | None = None) -> dict[Any, Any]:
    """The targets in a long table (see read_long_table), one row per category: columns
    `margin`, `category` and `share` (or `target`, as in the margins table of the report,
    whose rows with a null target are left out), in the JSON form {margin: {category:
    share}} that parse_targets reads. With `by` (the --scheme-by column, which the table
    must hold) one such form per value of that column."""
    table = read_long_table(path, what, ["margin", "category"] + ([by] if by is not None else []))
    names = table.column_names
    share = "share" if "share" in names else "target"
    for needed in ("margin", "category", share):
        if needed not in names:
            raise CliError(f"{path}: a targets table needs the columns margin, category and share (or target); "
                           f"it has no column {needed!r}")
    if by is not None and by not in names:
        raise CliError(f"{path}: a schemes table needs the --scheme-by column {by!r}")
    groups = [n for n in names if n in columns and n not in (*_REPORT_COLUMNS, "share", by)]
    if groups:
        raise CliError(f"{path}: column {groups[0]!r} looks like a group column of a margins table; targets "
                       "per group in a table go to --schemes, with that column as --scheme-by (one group "
                       "column only)")
    per_group: dict[Any, dict[str, dict[str, float]]] = {}
    group_values = table.column(by).to_pylist() if by is not None else [None] * table.num_rows
    rows = zip(group_values, table.column("margin").to_pylist(), table.column("category").to_pylist(),
               table.column(share).to_pylist())
    for row, (group, margin, category, value) in enumerate(rows, start=1):
        if value is None and share == "target":
            continue  # a category of the data without a target
        if margin is None or category is None:
            raise CliError(f"{path}: row {row} has no {'margin' if margin is None else 'category'}")
        margin, category = _category_text(margin), _category_text(category)
        number = _share_of(value)
        if number is None:
            raise CliError(f"{path}: {share} of category {json.dumps(category)} in margin {margin!r} "
                           f"(row {row}) is not a number: {json.dumps(value)}")
        # Group values are matched as texts, a null as "__null__" (as in the JSON form).
        raw = per_group.setdefault("__null__" if group is None else group, {})
        shares = raw.setdefault(margin, {})
        if category in shares:
            raise CliError(f"{path}: category {json.dumps(category)} of margin {margin!r} appears twice "
                           f"(row {row})")
        shares[category] = number
    if by is not None:
        return per_group
    return next(iter(per_group.values()), {})


def read_schemes(path: str, by: str, columns: set[str], numeric: set[str]) -> dict[Any, dict[Any, dict[Any, float]]]:
    """The schemes in the file `path`: JSON {group value: targets}, or a long table with the
    --scheme-by column `by` beside margin, category and share."""
    if is_target_table(path):
        raw = read_target_table(path, "schemes", columns, by)
    else:
        raw = read_json(path, "schemes")
        if not isinstance(raw, dict):
            raise CliError(f"{path}: expected an object of group values, each a targets object")
    return {group: parse_targets(value, f"{path} (group {group!r})", columns, numeric)
            for group, value in raw.items()}


def read_targets(path: str, what: str, columns: set[str], numeric: set[str]) -> dict[Any, dict[Any, float]]:
    """The targets in the file `path`: a long table (see read_target_table) when its
    extension is that of a table, else JSON."""
    raw = read_target_table(path, what, columns) if is_target_table(path) else read_json(path, what)
    return parse_targets(raw, path, columns, numeric)


def target_margins(path: str) -> list[str]:
    """The margin names in a targets file, as written (a crossed margin's joined by " x ")."""
    if is_target_table(path):
        return list(read_target_table(path, "targets", set()))
    raw = read_json(path, "targets")
    return list(raw) if isinstance(raw, dict) else []


# ---------------------------------------------------------------------------------------
# Targets from JSON


def _is_share(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _numeric_columns(schema: Any) -> set[str]:
    import pyarrow.types as types

    return {f.name for f in schema if types.is_integer(f.type) or types.is_floating(f.type)}


def parse_targets(raw: object, source: str, columns: set[str], numeric: set[str]) -> dict[Any, dict[Any, float]]:
    """A targets mapping from its JSON form: {column: {category: share}}. Keys of numeric
    columns must be whole numbers written as strings ("1", "-2") and become ints; keys of
    other columns stay text. A key that is not a column but joins columns with " x " is a
    crossed margin (see _crossed_margin)."""
    if not isinstance(raw, dict):
        raise CliError(f"{source}: expected an object of columns, each an object of category shares")
    targets: dict[Any, dict[Any, float]] = {}
    for column, shares in raw.items():
        if column not in columns and CROSS in column:
            margin, crossed = _crossed_margin(column, shares, source, columns, numeric)
            targets[margin] = crossed
            continue
        if column not in columns:
            raise CliError(f"{source}: column {column!r} is not in the input data")
        if not isinstance(shares, dict):
            raise CliError(f"{source}: column {column!r} must map categories to shares")
        category_shares: dict[Any, float] = {}
        for key, share in shares.items():
            if not _is_share(share):
                raise CliError(f"{source}: share of category {json.dumps(key)} in column {column!r} "
                               f"is not a number: {json.dumps(share)}")
            if column in numeric:
                if not _INTEGER_KEY.fullmatch(key):
                    raise CliError(f"{source}: column {column!r} holds numbers, but category "
                                   f"{json.dumps(key)} is not a whole number")
                category_shares[int(key)] = share
            else:
                category_shares[key] = share
        targets[column] = category_shares
    return targets


def _crossed_margin(name: str, shares: object, source: str, columns: set[str],
                    numeric: set[str]) -> tuple[tuple[str, ...], dict[tuple[Any, ...], float]]:
    """A crossed margin written as the report names it: "age_group x sex" mapping
    "18-34 x female" to a share, as quelm.rake takes it: ("age_group", "sex") mapping
    ("18-34", "female") to the share. Each part of a category is converted as its column's
    keys are in parse_targets."""
    parts = tuple(name.split(CROSS))
    for column in parts:
        if column not in columns:
            raise CliError(f"{source}: column {column!r} of the crossed margin {name!r} is not in the input data")
    if not isinstance(shares, dict):
        raise CliError(f"{source}: margin {name!r} must map categories to shares")
    out: dict[tuple[Any, ...], float] = {}
    for key, share in shares.items():
        if not _is_share(share):
            raise CliError(f"{source}: share of category {json.dumps(key)} in margin {name!r} "
                           f"is not a number: {json.dumps(share)}")
        pieces = key.split(CROSS)
        if len(pieces) != len(parts):
            raise CliError(f"{source}: category {json.dumps(key)} of the crossed margin {name!r} is not "
                           f"{len(parts)} categories joined by {CROSS!r}")
        keys: list[Any] = []
        for column, piece in zip(parts, pieces):
            if column in numeric:
                if not _INTEGER_KEY.fullmatch(piece):
                    raise CliError(f"{source}: column {column!r} holds numbers, but category "
                                   f"{json.dumps(piece)} of margin {name!r} is not a whole number")
                keys.append(int(piece))
            else:
                keys.append(piece)
        out[tuple(keys)] = share
    return parts, out


def has_crossed(*targets: dict[Any, Any] | None) -> bool:
    """Whether any of the targets holds a crossed margin (which only quelm.rake takes)."""
    return any(isinstance(margin, tuple) for t in targets if t is not None for margin in t)


def parse_group_totals(raw: object, source: str) -> dict[str, float]:
    if not isinstance(raw, dict):
        raise CliError(f"{source}: expected an object of group values and shares")
    for key, share in raw.items():
        if not _is_share(share):
            raise CliError(f"{source}: share of group {json.dumps(key)} is not a number: {json.dumps(share)}")
    return raw


def read_group_totals(path: str, by: str) -> dict[Any, float]:
    """The group totals in the file `path`: JSON {group value: share}, or a long table (see
    read_long_table) with one row per group: the group column (named as the --scheme-by
    column `by`, or `group`) and `share` (or `total`, or `target`). A null group value is
    the null group, "__null__" as in the JSON form."""
    if not is_target_table(path):
        return parse_group_totals(read_json(path, "group totals"), path)
    table = read_long_table(path, "group totals", [by, "group"])
    names = table.column_names
    group = by if by in names else "group"
    share = next((name for name in ("share", "total", "target") if name in names), None)
    if group not in names or share is None:
        raise CliError(f"{path}: a group totals table needs the --scheme-by column {by!r} (or group) and a "
                       "share (or total, target) column")
    totals: dict[Any, float] = {}
    rows = zip(table.column(group).to_pylist(), table.column(share).to_pylist())
    for row, (value, number) in enumerate(rows, start=1):
        key = "__null__" if value is None else value
        if key in totals:
            raise CliError(f"{path}: group {json.dumps(str(key))} appears twice (row {row})")
        total = _share_of(number)
        if total is None:
            raise CliError(f"{path}: {share} of group {json.dumps(str(key))} (row {row}) is not a number: "
                           f"{json.dumps(number, default=str)}")
        totals[key] = total
    return totals


# ---------------------------------------------------------------------------------------
# Summary


def _fmt(value: float, digits: int) -> str:
    return "inf" if math.isinf(value) else f"{value:.{digits}f}"


def summary_table(results: dict[str, RakeResult]) -> str:
    """A plain-text table with one row per RakeResult."""
    header = ["group", "n_valid", "iterations", "converged", "stalled", "max_target_gap",
              "efficiency_%", "weight_min", "weight_max", "weight_ratio"]
    rows = [header]
    for key, r in results.items():
        rows.append([key, str(r.n_valid), str(r.iterations), "yes" if r.converged else "no",
                     "yes" if r.stalled else "no", _fmt(r.max_target_gap, 4), _fmt(r.efficiency, 2),
                     _fmt(r.weight_min, 4), _fmt(r.weight_max, 4), _fmt(r.weight_ratio, 2)])
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = []
    for row in rows:
        cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def _group_label(value: object) -> str:
    """A group value of quelm.rake's results as the summary shows it."""
    if value is None:
        return "__null__"
    if isinstance(value, tuple):
        return "||".join(_group_label(v) for v in value)
    return str(value)


def _one_line(exc: BaseException) -> str:
    text = str(exc).strip() or type(exc).__name__
    return " ".join(text.split())


# ---------------------------------------------------------------------------------------
# The command


def _run_rake(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    prog = parser.prog
    _check_usage(args, parser)
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    out_fmt = _format_of(args.output, args.output_format, "--output-format", parser)
    if args.efficiency is not None and args.design_effect is not None:
        parser.error("give --efficiency or --design-effect, not both")
    if (args.efficiency is not None or args.design_effect is not None) and args.max_cap is not None:
        parser.error("--max-cap cannot be combined with --efficiency or --design-effect (they choose it)")
    report_fmt = None if args.report is None else _report_format(args.report, parser)
    try:
        if _takes_duckdb(args, in_fmt, parser):
            return _rake_duckdb(args, in_fmt, out_fmt, report_fmt)
        return _rake(args, in_fmt, out_fmt, report_fmt)
    except CliError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return 1


def _rake(args: argparse.Namespace, in_fmt: str, out_fmt: str, report_fmt: str | None) -> int:
    import quelm

    table = read_table(args.input, in_fmt)
    columns = set(table.column_names)
    numeric = _numeric_columns(table.schema)
    options: dict[str, Any] = dict(
        weight_column=args.weight_column,
        max_iterations=args.max_iterations,
        convergence_threshold=args.convergence_threshold,
        min_cap=args.min_cap,
        max_cap=args.max_cap,
        drop_nulls=not args.keep_nulls,
        total=args.total,
        cap_correction=not args.no_cap_correction,
    )
    # With design weights or frequencies the raking is quelm.rake's (weights on the scale
    # of the base weights); otherwise the engine functions'.
    # The report is quelm.rake's, so --report rakes through it too.
    weighted_call = args.base_weight is not None or args.frequency is not None or args.report is not None
    if args.efficiency is not None or args.design_effect is not None:
        weighted_call = True  # the cap search runs in quelm.rake
        options.update(efficiency=args.efficiency, design_effect=args.design_effect)
    # The engine functions group by texts, 32- and 64-bit integers and doubles; quelm.rake
    # by columns of other types too.
    from quelm._rules import partition_type as _partition_type

    pa = _pyarrow()
    for column in args.group_by or ([args.scheme_by] if args.scheme_by else []):
        if column in columns and _partition_type(pa, table.schema.field(column).type) is not None:
            weighted_call = True
    _warn_margin_is_group(args, table)
    try:
        if args.scheme_by is None:
            targets = read_targets(args.targets, "targets", columns, numeric)
            weighted_call = weighted_call or has_crossed(targets)  # crossed margins: quelm.rake only
            if weighted_call:
                raked = quelm.rake(table, targets, by=args.group_by, base_weight=args.base_weight,
                                   frequency=args.frequency, **options)
                out = raked.table
                results = ({"(all rows)": raked.results} if isinstance(raked.results, quelm.RakeResult)
                           else {_group_label(k): r for k, r in raked.results.items()})
            elif args.group_by is None:
                out, result = quelm.rim_rake(table, list(targets), targets, **options)
                results = {"(all rows)": result}
            else:
                out, results = quelm.rim_rake_grouped(table, list(targets), targets, args.group_by, **options)
        else:
            schemes, default, totals = read_scheme_files(args, columns, numeric)
            weighted_call = weighted_call or has_crossed(default, *schemes.values())
            if weighted_call:
                raked = quelm.rake(table, by=args.scheme_by, schemes=schemes, default_scheme=default,
                                   group_totals=totals, base_weight=args.base_weight, frequency=args.frequency,
                                   **options)
                out = raked.table
                assert not isinstance(raked.results, quelm.RakeResult)
                results = {_group_label(k): r for k, r in raked.results.items()}
            else:
                out, results = quelm.rim_rake_by_scheme(table, args.scheme_by, schemes, default_scheme=default,
                                                        group_totals=totals, **options)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(_one_line(exc)) from None

    weighted = pa.table(out)
    write_table(weighted, args.output, out_fmt)
    if report_fmt is not None:
        write_report(raked, args.report, report_fmt)
    print(summary_table(results), file=sys.stderr)
    print(f"wrote {weighted.num_rows} rows with the weight column {args.weight_column!r} to {args.output}",
          file=sys.stderr)
    chosen_cap = None
    if weighted_call and raked.cap_choice is not None:
        _print_cap_choice(raked.cap_choice)
        chosen_cap = raked.cap_choice.max_cap
    return _after_rake(args, table, results, chosen_cap)


# ---------------------------------------------------------------------------------------
# The doctor: quelm check, and what quelm rake says about a run that did not converge


def _add_doctor_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of quelm rake that choose a cap or act on the doctor's findings."""
    parser.add_argument("--efficiency", type=float, default=None, metavar="E",
                        help="choose the mildest --max-cap whose weights reach this Kish efficiency (0..1)")
    parser.add_argument("--design-effect", type=float, default=None, metavar="D",
                        help="choose the mildest --max-cap whose weights reach this design effect (> 1)")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when the weighting does not converge (the output is written)")


def read_scheme_files(args: argparse.Namespace, columns: set[str],
                      numeric: set[str]) -> tuple[dict[Any, Any], dict[Any, float] | None, dict[str, float] | None]:
    """The schemes, the default scheme and the group totals that --schemes,
    --default-scheme and --group-totals name (None for an option not given)."""
    schemes = read_schemes(args.schemes, args.scheme_by, columns, numeric)
    default = None
    if args.default_scheme is not None:
        default = read_targets(args.default_scheme, "default scheme", columns, numeric)
    totals = None
    if args.group_totals is not None:
        totals = read_group_totals(args.group_totals, args.scheme_by)
    return schemes, default, totals


def _check_arguments(args: argparse.Namespace, table: Any) -> tuple[dict[str, Any], dict[str, Any]]:
    """The targets (or schemes) and the options of quelm.check / quelm.rake from the options."""
    columns = set(table.column_names)
    numeric = _numeric_columns(table.schema)
    options: dict[str, Any] = dict(
        weight_column=args.weight_column, max_iterations=args.max_iterations,
        convergence_threshold=args.convergence_threshold, min_cap=args.min_cap, max_cap=args.max_cap,
        drop_nulls=not args.keep_nulls, total=args.total, cap_correction=not args.no_cap_correction,
        base_weight=args.base_weight, frequency=args.frequency)
    if args.scheme_by is None:
        targets = read_targets(args.targets, "targets", columns, numeric)
        return {"targets": targets, "by": args.group_by}, options
    schemes, default, totals = read_scheme_files(args, columns, numeric)
    return {"schemes": schemes, "default_scheme": default, "by": args.scheme_by, "group_totals": totals}, options


def _warn_margin_is_group(args: argparse.Namespace, table: Any) -> None:
    if not args.group_by or args.targets is None:
        return
    margins = target_margins(args.targets)
    for column in args.group_by:
        if any(column == margin or column in margin.split(CROSS) for margin in margins):
            print(f"quelm rake: warning: '{column}' is a margin and also a --group-by column: every group "
                  f"holds one value of it, so no group can meet its targets; drop it from the targets or "
                  f"from --group-by", file=sys.stderr)


def _print_cap_choice(choice: Any) -> None:
    cap = "no cap needed" if choice.max_cap is None else f"max_cap {choice.max_cap:.4g}"
    misses = ", ".join(f"{margin} {100 * gap:.2f} points" for margin, gap in choice.misses.items())
    print(f"efficiency {choice.wanted:.3g} wanted: {cap} (efficiency {choice.efficiency:.3g}, "
          f"{choice.steps} rakings); largest miss per margin: {misses}", file=sys.stderr)


def _after_rake(args: argparse.Namespace, table: Any, results: dict[str, RakeResult],
                chosen_cap: float | None = None) -> int:
    """Says on stderr when the weighting did not converge, with the doctor's main finding;
    the exit status is 1 then with --strict."""
    import quelm

    stalled = [key for key, r in results.items() if r.n_valid > 0 and not r.converged]
    if not stalled:
        return 0
    print(f"quelm rake: warning: the weighting did not converge in {len(stalled)} of {len(results)} "
          f"group{'s' if len(results) != 1 else ''}", file=sys.stderr)
    try:
        where, options = _check_arguments(args, table)
        if chosen_cap is not None:
            options["max_cap"] = chosen_cap
        found = quelm.check(table, **where, **options)
    except (ValueError, TypeError, CliError) as exc:
        found = []
        print(f"quelm rake: the doctor could not look at it: {_one_line(exc)}", file=sys.stderr)
    main = _main_finding(found)
    if main is not None:
        print(f"quelm rake: {main}", file=sys.stderr)
        print("quelm rake: 'quelm check' with the same options lists every finding", file=sys.stderr)
    return 1 if args.strict else 0


def _main_finding(found: Sequence[Any]) -> Any:
    """The finding that explains a run best: the first about its non-convergence, else the
    first error."""
    for code in ("not-converged", None):
        for finding in found:
            if finding.severity == "error" and (code is None or finding.code == code):
                return finding
    return None


def _run_check(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    import quelm

    _check_usage(args, parser)
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    try:
        table = read_table(args.input, in_fmt)
        where, options = _check_arguments(args, table)
        found = quelm.check(table, **where, **options)
    except (ValueError, TypeError, OverflowError) as exc:
        print(f"{parser.prog}: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    except CliError as exc:
        print(f"{parser.prog}: error: {exc}", file=sys.stderr)
        return 1
    for finding in found:
        print(finding)
    errors = sum(f.severity == "error" for f in found)
    warnings = sum(f.severity == "warning" for f in found)
    print(f"{errors} error{'s' if errors != 1 else ''}, {warnings} warning{'s' if warnings != 1 else ''}",
          file=sys.stderr)
    return 1 if errors else 0



# ---------------------------------------------------------------------------------------
# Files larger than memory: the DuckDB engine

# With --engine auto, an input file larger than this share of the memory (of --memory-limit
# when given) is raked with DuckDB: read into memory, a Parquet file takes several times
# its size.
DUCKDB_INPUT_SHARE = 0.125
_MEMORY_UNITS = {"": 1, "B": 1, "KB": 1000, "MB": 1000**2, "GB": 1000**3, "TB": 1000**4,
                 "KIB": 1024, "MIB": 1024**2, "GIB": 1024**3, "TIB": 1024**4}


def _add_engine_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--engine", choices=("auto", "memory", "duckdb"), default="auto",
                        help="memory: read INPUT into memory; duckdb: count its cells and join the weights "
                        "back with DuckDB (INPUT may then be a glob; Parquet or CSV in and out); auto (default): "
                        "DuckDB for a glob or a file larger than an eighth of the memory")
    parser.add_argument("--memory-limit", metavar="SIZE",
                        help="memory DuckDB may use, such as 2GB (default: DuckDB's, 80%% of the memory)")


def _memory_bytes(limit: str | None) -> int | None:
    if limit is not None:
        match = re.fullmatch(r"\s*([0-9.]+)\s*([A-Za-z]*)\s*", limit)
        if match and match.group(2).upper() in _MEMORY_UNITS:
            return int(float(match.group(1)) * _MEMORY_UNITS[match.group(2).upper()])
        return None
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _takes_duckdb(args: argparse.Namespace, in_fmt: str, parser: argparse.ArgumentParser) -> bool:
    """Whether the input is raked with DuckDB (see --engine)."""
    import glob

    if args.memory_limit is not None and _memory_bytes(args.memory_limit) is None:
        parser.error(f"--memory-limit {args.memory_limit!r} is not a size such as 2GB or 512MB")
    if args.engine == "memory":
        return False
    readable = in_fmt in ("parquet", "csv")
    if args.engine == "duckdb":
        if not readable:
            parser.error("--engine duckdb reads Parquet or CSV input")
        return True
    if not readable:
        return False
    if glob.has_magic(args.input):
        return True
    memory = _memory_bytes(args.memory_limit)
    try:
        size = os.path.getsize(args.input)
    except OSError:
        return False
    if memory is None or size <= DUCKDB_INPUT_SHARE * memory:
        return False
    import importlib.util

    # Without DuckDB a large file is still read into memory, as before.
    return importlib.util.find_spec("duckdb") is not None


def _duckdb_numeric_columns(relation: Any) -> set[str]:
    numeric = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
               "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL")
    return {name for name, kind in zip(relation.columns, relation.types) if str(kind).upper().startswith(numeric)}


def _rake_duckdb(args: argparse.Namespace, in_fmt: str, out_fmt: str, report_fmt: str | None) -> int:
    """quelm rake through quelm.duckdb.rake: DuckDB counts the cells and writes the weighted
    file; always quelm.rake's weights (on the scale of the base weights, 1 without). The
    report is that of the raking of the cells, whose frequencies count the rows."""
    try:
        import duckdb

        import quelm.duckdb as qd
    except ImportError:
        raise CliError("the DuckDB engine needs DuckDB: pip install 'quelm[duckdb]'") from None
    if out_fmt not in ("parquet", "csv"):
        raise CliError(f"the DuckDB engine writes Parquet or CSV, not {out_fmt}")
    connection = duckdb.connect()
    try:
        relation = qd.read(args.input, connection, format=in_fmt)
        columns = set(relation.columns)
        numeric = _duckdb_numeric_columns(relation)
        options: dict[str, Any] = dict(
            weight_column=args.weight_column, max_iterations=args.max_iterations,
            convergence_threshold=args.convergence_threshold, min_cap=args.min_cap, max_cap=args.max_cap,
            drop_nulls=not args.keep_nulls, total=args.total, cap_correction=not args.no_cap_correction,
            base_weight=args.base_weight, frequency=args.frequency,
            efficiency=args.efficiency, design_effect=args.design_effect,
        )
        _warn_margin_is_group(args, None)
        if args.scheme_by is None:
            options["targets"] = read_targets(args.targets, "targets", columns, numeric)
            options["by"] = args.group_by
        else:
            options["by"] = args.scheme_by
            options["schemes"], options["default_scheme"], options["group_totals"] = read_scheme_files(
                args, columns, numeric)
        targets = options.pop("targets", None)
        out = qd.rake(relation, targets, output=args.output, connection=connection,
                      memory_limit=args.memory_limit, progress=sys.stderr.isatty(), **options)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(_one_line(exc)) from None
    finally:
        connection.close()
    results = ({_group_label(k): r for k, r in out.results.items()} if isinstance(out.results, dict)
               else {"(all rows)": out.results})
    print(summary_table(results), file=sys.stderr)
    print(f"wrote {out.rows} rows with the weight column {args.weight_column!r} to {args.output} "
          f"(DuckDB; raked on {out.raked.table.num_rows} cells)", file=sys.stderr)
    if report_fmt is not None:
        write_report(out.raked, args.report, report_fmt)
    if out.cap_choice is not None:
        _print_cap_choice(out.cap_choice)
    stalled = [key for key, r in results.items() if r.n_valid > 0 and not r.converged]
    if not stalled:
        return 0
    # The doctor reads the table in memory; here it only says where to look.
    print(f"quelm rake: warning: the weighting did not converge in {len(stalled)} of {len(results)} "
          f"group{'s' if len(results) != 1 else ''}; 'quelm check' on a sample of the rows lists what stands "
          "in the way", file=sys.stderr)
    return 1 if args.strict else 0


def write_report(raked: Any, path: str, fmt: str) -> None:
    """The HTML report of `raked`, or its margins table, written to `path` (through a
    temporary file, as the output)."""
    if fmt != "html":
        try:
            margins = raked.margins()
        except ImportError as exc:
            raise CliError(str(exc)) from None
        write_table(margins, path, fmt)
        print(f"wrote the margins table ({margins.num_rows} rows) to {path}", file=sys.stderr)
        return
    document = raked.to_html()
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError(f"report directory {directory!r} does not exist")
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(document)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except OSError as exc:
        raise CliError(f"cannot write {path!r}: {_one_line(exc)}") from None
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    print(f"wrote the report to {path}", file=sys.stderr)


# ---------------------------------------------------------------------------------------
# The demo: the bundled sample survey

# Population margins of the sample survey (shares of the adult population).
DEMO_TARGETS: dict[str, dict[str | int, float]] = {
    "age_group": {"18-34": 0.28, "35-54": 0.34, "55+": 0.38},
    "sex": {"female": 0.51, "male": 0.49},
    "region": {"North": 0.22, "South": 0.31, "East": 0.27, "West": 0.20},
}


def _margins(table: Any, column: str, weights: list[float] | None) -> dict[object, float]:
    values = table.column(column).to_pylist()
    totals: dict[object, float] = {}
    for i, value in enumerate(values):
        totals[value] = totals.get(value, 0.0) + (1.0 if weights is None else weights[i])
    grand = sum(totals.values())
    return {k: v / grand for k, v in totals.items()}


def _run_demo(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    try:
        import pyarrow.csv as pacsv
    except ImportError:
        print("the demo reads its sample with pyarrow: pip install 'quelm[io]'", file=sys.stderr)
        return 1

    import pyarrow as pa

    import quelm

    source = resources.files("quelm") / "data" / "sample_survey.csv"
    with resources.as_file(source) as path:
        table = pacsv.read_csv(path)
    print(f"sample survey: {table.num_rows} respondents, columns {', '.join(table.column_names)}")

    out, result = quelm.rim_rake(
        table, list(DEMO_TARGETS), DEMO_TARGETS, max_cap=args.max_cap, total=float(table.num_rows)
    )
    weighted = pa.table(out)
    weights = weighted.column("weight").to_pylist()

    print()
    print(f"{'column':<10} {'category':<8} {'target':>8} {'before':>8} {'after':>8}")
    for column, shares in DEMO_TARGETS.items():
        before = _margins(table, column, None)
        after = _margins(table, column, weights)
        for category, share in shares.items():
            print(
                f"{column:<10} {category!s:<8} {share:>8.2%} {before.get(category, 0.0):>8.2%}"
                f" {after.get(category, 0.0):>8.2%}"
            )
    print()
    satisfied = table.column("satisfied").to_pylist()
    raw = sum(satisfied) / len(satisfied)
    est = sum(w * s for w, s in zip(weights, satisfied)) / sum(weights)
    print(f"share satisfied: unweighted {raw:.2%}, weighted {est:.2%}")
    print(result)
    return 0


# ---------------------------------------------------------------------------------------
# The commands

USAGE = """\
usage: quelm rake INPUT --targets TARGETS.json --output OUTPUT [options]
       quelm rake INPUT --scheme-by COL --schemes SCHEMES.json --output OUTPUT [options]
       quelm check INPUT --targets TARGETS.json [options]
       quelm demo [--max-cap X]

commands:
  rake   weight a Parquet, CSV or Arrow IPC file ('quelm rake --help' lists the options)
  check  list what stands in the way of a weighting (same options as rake, without --output)
  demo   rake the bundled sample survey and print the margins"""


class _TopParser(_Parser):
    """The command dispatcher: its usage and help are the short overview above."""

    def format_usage(self) -> str:
        return USAGE.replace("quelm ", f"{self.prog} ") + "\n"

    format_help = format_usage


class _VersionAction(argparse.Action):
    """``--version``: the installed version, read only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> NoReturn:
        import quelm

        sys.stdout.write(f"quelm {quelm.__version__}\n")
        parser.exit()


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    """The parser of every command; each subcommand's parser sets ``run(args, parser)``."""
    top = _TopParser(prog=prog, add_help=True)
    top.add_argument("-V", "--version", action=_VersionAction, help="show the version and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    rake = commands.add_parser(
        "rake",
        description="Rake the rows of a Parquet, CSV or Arrow IPC file to population margins "
        "and write the table with a weight column appended.",
        epilog="JSON keys are strings: write integer category codes as strings of digits "
        '("1"); they are converted to integers when the target column is numeric.',
    )
    _add_rake_arguments(rake)
    _add_doctor_arguments(rake)
    rake.set_defaults(run=_run_rake, parser=rake)

    check = commands.add_parser(
        "check",
        description="List what stands in the way of a weighting: targets that do not fit the data, "
        "structural zeros, caps that cannot be met, and why the raking does not converge. "
        "Exit status 1 when a finding is an error.",
    )
    _add_rake_arguments(check, output=False)
    check.set_defaults(run=_run_check, parser=check)

    demo = commands.add_parser("demo", description="Rake the bundled sample survey.")
    demo.add_argument("--max-cap", type=float, default=None, help="upper cap on the weights (engine scale)")
    demo.set_defaults(run=_run_demo, parser=demo)
    return top


def main(argv: Sequence[str] | None = None, prog: str = PROG) -> int:
    """Entry point of the console script ``quelm`` and of ``python -m quelm``."""
    args = [str(a) for a in (sys.argv[1:] if argv is None else argv)]
    parser = build_parser(prog)
    if not args:
        print(parser.format_usage(), end="", file=sys.stderr)
        return 2
    commands = {"rake", "check", "demo"}
    if args[0] not in commands and not args[0].startswith("-"):
        print(f"{prog}: unknown command {args[0]!r} (try '{prog} --help')", file=sys.stderr)
        return 2
    try:
        namespace = parser.parse_args(args)
    except SystemExit as exit_:
        return exit_.code if isinstance(exit_.code, int) else 2
    if getattr(namespace, "run", None) is None:
        print(parser.format_usage(), end="", file=sys.stderr)
        return 2
    return int(namespace.run(namespace, namespace.parser))


if __name__ == "__main__":
    sys.exit(main())
