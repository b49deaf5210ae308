"""``quelm calibrate``: reads the input and the totals, calibrates the base weights with
quelm.calibrate, writes the weighted file (and the report) through temporary files renamed
into place together, and prints the summary. The totals file is JSON ({column: {category:
count}} for a margin, {column: number} for a numeric column's total) or a long table with
the columns margin, category and total (or share, target): a row without a category is the
total of the numeric column its margin names. With --scheme-by, --schemes gives each group
value its own totals (JSON {group value: totals}, or the long table with the --scheme-by
column beside the others) and --default-scheme (a totals file) the other groups, as for
quelm rake; the groups' values are matched as texts. With --replicates the input's sample
design (--base-weight its weights, --strata, --psu, --fpc) is replicated and every replicate
calibrated by the same call, one column per replicate beside the weight column
(quelm.cli._replicated). A calibration that did not converge is a warning; with --strict
an error (exit status 1) that writes no file."""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any

from quelm._rules import CALIBRATION_METHODS, TARGETS_ARE
from quelm.cli._arguments import _format_of, _report_format, _same_file, add_design_arguments, check_design_usage
from quelm._rules import partition_text
from quelm.cli._base import CliError, _group_label, _one_line
from quelm.cli._files import FORMATS, PendingFiles, check_directory, read_input, read_json, read_long_table, stage_table
from quelm.cli._rake import stage_report
from quelm.cli._replicated import replicate_design, replicate_lines, replicates_failed, with_replicates
from quelm.cli._targets import (
    _INTEGER_KEY,
    CROSS,
    _category_text,
    _numeric_columns,
    _share_of,
    is_target_table,
    parse_targets,
)


def add_calibrate_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of quelm calibrate."""
    parser.add_argument("input", metavar="INPUT",
                        help="the survey file (.parquet, .csv, .arrow/.feather/.ipc; SPSS .sav, Stata .dta, "
                             "SAS .sas7bdat with pyreadstat)")
    parser.add_argument("--output", "-o", required=True, metavar="OUTPUT", help="the weighted file to write")
    parser.add_argument("--totals", metavar="TOTALS",
                        help="JSON: column -> category -> population count, or column -> the numeric column's "
                             "population total; or a table (.csv, .parquet, .arrow, .xlsx) with the columns "
                             "margin, category and total, a row without a category being a numeric column's total")
    parser.add_argument("--scheme-by", metavar="COL", help="group column whose values select a scheme")
    parser.add_argument("--schemes", metavar="SCHEMES.json",
                        help="group value -> totals (with --scheme-by), or a totals table with the --scheme-by "
                             "column beside margin, category and total")
    parser.add_argument("--default-scheme", metavar="FILE",
                        help="totals of the groups without a scheme (without it they keep their base weights)")
    parser.add_argument("--method", choices=CALIBRATION_METHODS, default="linear",
                        help="the distance: linear (GREG, the default), raking or logit (needs --bounds)")
    parser.add_argument("--bounds", nargs=2, type=float, default=None, metavar=("L", "U"),
                        help="keep every adjustment factor g = weight / base weight within [L, U] (L < 1 < U)")
    parser.add_argument("--population", type=float, default=None, metavar="N",
                        help="the population size (margins of counts imply it)")
    parser.add_argument("--base-weight", metavar="COL", help="column of design weights to adjust (1 without)")
    parser.add_argument("--frequency", metavar="COL", help="column of counts: each row stands for that many")
    parser.add_argument("--cluster", metavar="COL",
                        help="column whose rows share one adjustment (every person of a household the household's)")
    parser.add_argument("--group-by", action="append", default=None, metavar="COL",
                        help="calibrate every group of COL separately to the same totals (repeat for several)")
    parser.add_argument("--weight-column", default="weight", metavar="NAME",
                        help="name of the weight column (default: weight)")
    parser.add_argument("--max-iterations", type=int, default=100, metavar="N",
                        help="budget of Newton steps (default: 100)")
    parser.add_argument("--tolerance", type=float, default=1e-10, metavar="X",
                        help="stop when every |target - weighted| / (1 + |target|) is below this (default: 1e-10)")
    parser.add_argument("--keep-nulls", action="store_true",
                        help="calibrate rows with nulls in the margin columns too, a null being a category")
    parser.add_argument("--totals-are", choices=TARGETS_ARE, default="auto",
                        help="what the margins' figures are: counts (the usual), proportions or percentages; auto "
                             "(the default): per margin, a sum up to 1.5 is proportions, 90 to 110 percentages, "
                             "any other counts")
    parser.add_argument("--report", metavar="REPORT",
                        help="also write the report: .html the HTML report, .parquet/.csv/.arrow the totals table")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when the calibration does not converge, and write no output")
    parser.add_argument("--input-format", choices=FORMATS, help="format of INPUT (default: from its extension)")
    parser.add_argument("--output-format", choices=[f for f in FORMATS if f != "sas7bdat"],
                        help="format of OUTPUT (default: from its extension)")
    parser.add_argument("--codes", action="store_true",
                        help="SPSS, Stata and SAS input: keep the codes of labelled values")
    parser.add_argument("--encoding", metavar="NAME", help="text encoding of a CSV INPUT (default: UTF-8)")
    group = parser.add_argument_group("replicate weights (the input's sample design, --base-weight its weights)")
    add_design_arguments(group, group, also="and write one column per replicate beside the weight column")


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[str, str, str | None]:
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    out_fmt = _format_of(args.output, args.output_format, "--output-format", parser)
    if out_fmt == "sas7bdat":
        parser.error(f"cannot write SAS files ({args.output!r}): write .sav, .dta, .parquet, .csv or .arrow")
    for option, path in [("--output", args.output)] + ([("--report", args.report)] if args.report else []):
        if _same_file(path, args.input):
            parser.error(f"{option} {path!r} is the input file: write the weighted table to a new file")
    if args.report is not None and _same_file(args.report, args.output):
        parser.error(f"--report {args.report!r} is the output file: give the report a name of its own")
    if args.scheme_by is None:
        if args.totals is None:
            parser.error("give --totals (or --scheme-by with --schemes)")
        for option, value in (("--schemes", args.schemes), ("--default-scheme", args.default_scheme)):
            if value is not None:
                parser.error(f"{option} needs --scheme-by")
    else:
        if args.schemes is None:
            parser.error("--scheme-by needs --schemes")
        if args.totals is not None:
            parser.error("--totals cannot be combined with --scheme-by (use --default-scheme)")
        if args.group_by is not None:
            parser.error("--group-by cannot be combined with --scheme-by")
    check_design_usage(args, parser)
    return in_fmt, out_fmt, None if args.report is None else _report_format(args.report, parser)


def read_totals_file(path: str, columns: set[str], numeric: set[str]) -> dict[Any, Any]:
    """The totals in the file `path` as quelm.calibrate takes them (see the module
    docstring); category keys of numeric columns become integers, as for quelm rake."""
    if is_target_table(path):
        raw = _totals_table(path)
    else:
        read_json(path, "totals")  # the file's errors, as every JSON file's
        raw = _json_without_repeats(path)
    return _parse_totals(raw, path, columns, numeric)


def _parse_totals(raw: Any, path: str, columns: set[str], numeric: set[str]) -> dict[Any, Any]:
    """Totals from their JSON form (see read_totals_file); `path` names them in messages."""
    if not isinstance(raw, dict):
        raise CliError(f"{path}: expected an object of columns, each an object of category counts or a number")
    margins = {k: v for k, v in raw.items() if isinstance(v, dict)}
    out: dict[Any, Any] = dict(parse_targets(margins, path, columns, numeric)) if margins else {}
    for (name, counts), parsed in zip(margins.items(), out.values()):
        if len(parsed) != len(counts):  # two texts of one number ("1" and "01")
            seen: dict[Any, str] = {}
            for text, key in zip(counts, _category_keys(name, counts, numeric)):
                if key in seen:
                    raise CliError(f"{path}: categories {json.dumps(seen[key])} and {json.dumps(text)} of margin "
                                   f"{name!r} are the same category")
                seen[key] = text
    for column, value in raw.items():
        if isinstance(value, dict):
            continue
        if column not in columns:
            raise CliError(f"{path}: column {column!r} is not in the input data")
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise CliError(f"{path}: the total of column {column!r} is not a number: {json.dumps(value)}")
        out[column] = value
    return out


class _Object(dict):  # type: ignore[type-arg]
    """An object of a JSON totals file, with the first key that it gives twice (or None)."""

    repeated: str | None = None


def _json_without_repeats(path: str, outer: str | None = None) -> Any:
    """The JSON value of the totals file `path`, refusing a key given twice in one object
    (JSON keeps the last one silently; a count dropped that way would calibrate to the
    wrong totals). With `outer` (a schemes file: "group") the top object's keys are those
    and each of its values is a totals object."""

    def pairs_hook(pairs: list[tuple[str, Any]]) -> _Object:
        out = _Object()
        for key, value in pairs:
            if key in out and out.repeated is None:
                out.repeated = key
            out[key] = value
        return out

    def check(totals: Any, where: str) -> None:
        if isinstance(totals, _Object):
            if totals.repeated is not None:
                raise CliError(f"{where}: column {totals.repeated!r} appears twice")
            for name, value in totals.items():
                if isinstance(value, _Object) and value.repeated is not None:
                    raise CliError(f"{where}: category {json.dumps(value.repeated)} of margin {name!r} appears twice")

    with open(path, encoding="utf-8") as handle:
        raw = json.load(handle, object_pairs_hook=pairs_hook)
    if outer is None:
        check(raw, path)
    elif isinstance(raw, _Object):
        if raw.repeated is not None:
            raise CliError(f"{path}: {outer} {raw.repeated!r} appears twice")
        for key, totals in raw.items():
            check(totals, f"{path} (group {key!r})")
    return raw


def _category_keys(name: str, counts: dict[str, Any], numeric: set[str]) -> list[Any]:
    """The categories of the JSON margin `name` as parse_targets reads them (integers for a
    numeric column, tuples for a crossed margin), one per key of `counts`."""
    parts = name.split(CROSS) if name not in numeric and CROSS in name else [name]
    out = []
    for text in counts:
        pieces = text.split(CROSS) if len(parts) > 1 else [text]
        keys = tuple(int(p) if column in numeric and _INTEGER_KEY.fullmatch(p) else p
                     for column, p in zip(parts, pieces))
        out.append(keys)
    return out


def _totals_table(path: str, by: str | None = None) -> dict[Any, Any]:
    """A long totals table in the JSON form: {margin: {category: total}} and {column: total};
    with `by` (the --scheme-by column, which the table must hold) one such form per value of
    that column, a null value as the null group's key."""
    table = read_long_table(path, "schemes" if by is not None else "totals",
                            ["margin", "category"] + ([by] if by is not None else []))
    names = table.column_names
    value = next((n for n in ("total", "share", "target") if n in names), None)
    if "margin" not in names or "category" not in names or value is None:
        raise CliError(f"{path}: a totals table needs the columns margin, category and total (or share, target)")
    if by is not None and by not in names:
        raise CliError(f"{path}: a schemes table needs the --scheme-by column {by!r}")
    groups = table.column(by).to_pylist() if by is not None else [None] * table.num_rows
    per_group: dict[Any, dict[str, Any]] = {}
    rows = zip(groups, table.column("margin").to_pylist(), table.column("category").to_pylist(),
               table.column(value).to_pylist())
    for row, (group, margin, category, figure) in enumerate(rows, start=1):
        out = per_group.setdefault(_group_label(group) if group is None else group, {})
        if margin is None:
            raise CliError(f"{path}: row {row} has no margin")
        margin = _category_text(margin)
        number = _share_of(figure)
        if number is None:
            raise CliError(f"{path}: {value} of margin {margin!r} (row {row}) is not a number: "
                           f"{json.dumps(figure, default=str)}")
        if category is None:
            if margin in out:
                raise CliError(f"{path}: margin {margin!r} appears twice (row {row})")
            out[margin] = number
            continue
        counts = out.setdefault(margin, {})
        if not isinstance(counts, dict):
            raise CliError(f"{path}: margin {margin!r} has both a total and categories (row {row})")
        category = _category_text(category)
        if category in counts:
            raise CliError(f"{path}: category {json.dumps(category)} of margin {margin!r} appears twice (row {row})")
        counts[category] = number
    if by is not None:
        return per_group
    return next(iter(per_group.values()), {})


def _text_of_group(value: Any) -> str:
    """A group value as a schemes file writes its key: a text as it is, a number in its
    shortest form ("7", "2.5"), a boolean as "true" or "false", a date as "2024-05-01", a
    null as "__null__"."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if hasattr(value, "isoformat"):
        return str(value.isoformat())
    return partition_text(value)


def read_calibration_schemes(path: str, by: str, table: Any, columns: set[str],
                             numeric: set[str]) -> dict[Any, dict[Any, Any]]:
    """The schemes in the file `path` as quelm.calibrate takes them: JSON {group value:
    totals} or a totals table with the --scheme-by column `by`. The keys are matched with
    the values of the column `by` of `table` as texts (see _text_of_group) and become those
    values; a key that matches no value stays as written (it then calibrates no row)."""
    if is_target_table(path):
        raw = _totals_table(path, by)
    else:
        read_json(path, "schemes")  # the file's errors, as every JSON file's
        raw = _json_without_repeats(path, "group")
        if not isinstance(raw, dict):
            raise CliError(f"{path}: expected an object of group values, each a totals object")
    values: dict[str, Any] = {}
    if by in table.column_names:
        for value in table.column(by).unique().to_pylist():
            values.setdefault(_text_of_group(value), value)
    out: dict[Any, dict[Any, Any]] = {}
    for key, totals in raw.items():
        text = key if isinstance(key, str) else _text_of_group(key)
        group = values.get(text, key)
        if group in out:
            raise CliError(f"{path}: group {text!r} appears twice")
        out[group] = _parse_totals(totals, f"{path} (group {text!r})", columns, numeric)
    return out


def run_calibrate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """The command: usage errors exit 2 (through `parser`), any other error 1."""
    prog = parser.prog
    in_fmt, out_fmt, report_fmt = _check_usage(args, parser)
    try:
        check_directory(args.output, "output")
        if args.report is not None:
            check_directory(args.report, "report")
        return _calibrate(args, in_fmt, out_fmt, report_fmt, prog)
    except CliError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return 1


def _calibrate(args: argparse.Namespace, in_fmt: str, out_fmt: str, report_fmt: str | None, prog: str) -> int:
    import quelm

    table, source = read_input(args.input, in_fmt, codes=args.codes, encoding=args.encoding)
    columns, numeric = set(table.column_names), _numeric_columns(table.schema)
    schemes = default = totals = None
    if args.scheme_by is None:
        totals = read_totals_file(args.totals, columns, numeric)
    else:
        if args.scheme_by not in columns:
            raise CliError(f"--scheme-by column {args.scheme_by!r} is not in the input data")
        schemes = read_calibration_schemes(args.schemes, args.scheme_by, table, columns, numeric)
        if args.default_scheme is not None:
            default = read_totals_file(args.default_scheme, columns, numeric)
    replicated = replicate_design(table, args)
    try:
        done = quelm.calibrate(
            table if replicated is None else replicated, totals, schemes=schemes, default_scheme=default,
            by=args.scheme_by if args.scheme_by is not None else args.group_by, method=args.method, bounds=None if args.bounds is None else tuple(args.bounds),
            population=args.population, base_weight=args.base_weight if replicated is None else None,
            frequency=args.frequency,
            cluster=args.cluster, max_iterations=args.max_iterations, tolerance=args.tolerance,
            drop_nulls=not args.keep_nulls, weight_column=args.weight_column, totals_are=args.totals_are)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(_one_line(exc)) from None
    results = [done.results] if not isinstance(done.results, dict) else list(done.results.values())
    converged = all(r.converged for r in results)
    print(repr(done).splitlines()[0], file=sys.stderr)
    if not converged and args.strict:
        print(f"{prog}: error: the calibration did not converge (largest gap "
              f"{max(r.max_gap for r in results):.3g}); no file written", file=sys.stderr)
        return 1
    out, names = (done.table, []) if replicated is None else with_replicates(table, done, args.weight_column)
    if args.strict and replicated is not None and (failed := replicates_failed(done, prog)) is not None:
        print(failed, file=sys.stderr)
        return 1
    with PendingFiles() as files:
        stage_table(files, out, args.output, out_fmt, stats=source, weight_column=args.weight_column)
        said = (stage_report(files, done, args.report, report_fmt, source=args.input)
                if report_fmt is not None else None)
        files.commit()
    wrote = f"wrote {out.num_rows} rows with the weight column {args.weight_column!r}"
    if names:
        wrote += f" and {len(names)} replicate weight columns"
    print(f"{wrote} to {args.output}", file=sys.stderr)
    if said is not None:
        print(said, file=sys.stderr)
    for line in replicate_lines(done, names, args, prog) if names else []:
        print(line, file=sys.stderr)
    for finding in done.check():
        print(f"{prog}: {finding}", file=sys.stderr)
    return 0
