"""``quelm rake``: reads the input and the targets, rakes in memory (with the engine
functions, or with quelm.rake when design weights, frequencies, a report, a cap search,
crossed margins or group columns of other types need it) or with DuckDB (a glob, a Parquet
or CSV file too large for the memory, or --engine duckdb), writes the weighted file and the
report, and prints the summary; with --replicates also one column per replicate of the
input's sample design, each raked by the same call (quelm.cli._replicated). The weighted
file and the report are written to temporary
files and renamed into place together once both are complete, so a failure leaves neither.
A weighting that did not converge is a warning with the doctor's main finding; with
--strict an error (exit status 1) that writes no file."""

from __future__ import annotations

import argparse
import os
import re
import sys
from typing import TYPE_CHECKING, Any

from quelm.cli._arguments import _check_rake_usage, _rake_options, counts_in
from quelm.cli._base import CliError, _one_line
from quelm.cli._check import _check_arguments, _check_columns
from quelm.cli._files import PendingFiles, _pyarrow, check_directory, read_input, stage_table, stage_text
from quelm.cli._replicated import replicate_design, replicate_lines, replicates_failed, with_replicates
from quelm.cli._summary import (ALL_ROWS, _main_finding, _print_cap_choice, _warn_margin_is_group, labelled,
                                not_converged, summary_table)
from quelm.cli._targets import _numeric_columns, has_crossed, read_scheme_files, read_targets

if TYPE_CHECKING:
    from quelm import RakeResult


def _run_rake(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """The command: usage errors exit 2 (through `parser`), any other error 1."""
    prog = parser.prog
    in_fmt, out_fmt, report_fmt = _check_rake_usage(args, parser)
    try:
        # A missing directory fails before any file is read.
        check_directory(args.output, "output")
        if args.report is not None:
            check_directory(args.report, "report")
        if _takes_duckdb(args, in_fmt, out_fmt, parser):
            return _rake_duckdb(args, in_fmt, out_fmt, report_fmt, prog)
        return _rake(args, in_fmt, out_fmt, report_fmt, prog)
    except CliError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return 1


def _rake(args: argparse.Namespace, in_fmt: str, out_fmt: str, report_fmt: str | None,
          prog: str = "quelm rake") -> int:
    """quelm rake with the input read into memory."""
    import quelm

    table, source = read_input(args.input, in_fmt, codes=args.codes, encoding=args.encoding)
    columns = set(table.column_names)
    numeric = _numeric_columns(table.schema)
    options = _rake_options(args)
    # With --replicates the design's replicates are raked too, by quelm.rake, from the
    # design's weights (the --base-weight column).
    replicated = replicate_design(table, args)
    data, base_weight = (table, args.base_weight) if replicated is None else (replicated, None)
    # With design weights or frequencies the raking is quelm.rake's (weights on the scale
    # of the base weights); otherwise the engine functions'.
    # The report is quelm.rake's, so --report rakes through it too, and so do --bounds.
    weighted_call = (args.base_weight is not None or args.frequency is not None or args.report is not None
                     or replicated is not None)
    if args.bounds is not None:
        weighted_call = True
        options["bounds"] = tuple(args.bounds)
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
    _warn_margin_is_group(args, prog)
    try:
        if args.scheme_by is None:
            targets = read_targets(args.targets, "targets", columns, numeric)
            _check_columns(args, table, [targets])
            # crossed margins and targets in counts: quelm.rake only
            weighted_call = weighted_call or has_crossed(targets) or counts_in(args, targets)
            _refuse_as_rake(table, targets, not weighted_call, by=args.group_by, base_weight=args.base_weight,
                            frequency=args.frequency, targets_are=args.targets_are, **options)
            if weighted_call:
                raked = quelm.rake(data, targets, by=args.group_by, base_weight=base_weight,
                                   frequency=args.frequency, targets_are=args.targets_are, **options)
                out = raked.table
                results = labelled(raked.results)
            elif args.group_by is None:
                out, result = quelm.rim_rake(table, list(targets), targets, **options)
                results = {ALL_ROWS: result}
            else:
                out, results = quelm.rim_rake_grouped(table, list(targets), targets, args.group_by, **options)
        else:
            schemes, default, totals = read_scheme_files(args, columns, numeric)
            _check_columns(args, table, [*schemes.values(), default])
            weighted_call = (weighted_call or has_crossed(default, *schemes.values())
                             or counts_in(args, default, *schemes.values()))
            _refuse_as_rake(table, None, not weighted_call, by=args.scheme_by, schemes=schemes,
                            default_scheme=default, group_totals=totals,
                            base_weight=args.base_weight, frequency=args.frequency, targets_are=args.targets_are,
                            **options)
            if weighted_call:
                raked = quelm.rake(data, by=args.scheme_by, schemes=schemes, default_scheme=default,
                                   group_totals=totals, base_weight=base_weight, frequency=args.frequency,
                                   targets_are=args.targets_are, **options)
                out = raked.table
                results = labelled(raked.results)
            else:
                out, results = quelm.rim_rake_by_scheme(table, args.scheme_by, schemes, default_scheme=default,
                                                        group_totals=totals, **options)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(_one_line(exc)) from None

    weighted = pa.table(out)
    names: list[str] = []
    if replicated is not None:
        weighted, names = with_replicates(table, raked, args.weight_column)
    choice = raked.cap_choice if weighted_call else None
    chosen_cap = None if choice is None else choice.max_cap
    if args.strict and not_converged(results) is not None:
        _print_summary(results, choice)
        return _after_rake(args, table, results, chosen_cap, prog)
    if args.strict and replicated is not None and (failed := replicates_failed(raked, prog)) is not None:
        _print_summary(results, choice)
        print(failed, file=sys.stderr)
        return 1
    with PendingFiles() as files:
        stage_table(files, weighted, args.output, out_fmt, stats=source, weight_column=args.weight_column)
        said = stage_report(files, raked, args.report, report_fmt, source=args.input) if report_fmt is not None else None
        files.commit()
    wrote = f"wrote {weighted.num_rows} rows with the weight column {args.weight_column!r}"
    if names:
        wrote += f" and {len(names)} replicate weight columns"
    _print_summary(results, choice, f"{wrote} to {args.output}", said,
                   *(replicate_lines(raked, names, args, prog) if names else []))
    return _after_rake(args, table, results, chosen_cap, prog)


def _print_summary(results: dict[str, RakeResult], choice: Any, *lines: str | None) -> None:
    """The summary of a weighting on stderr: the table of results, the files written
    (`lines`), the cap an efficiency chose."""
    print(summary_table(results), file=sys.stderr)
    for line in lines:
        if line is not None:
            print(line, file=sys.stderr)
    if choice is not None:
        _print_cap_choice(choice)


def _refuse_as_rake(table: Any, targets: Any = None, engine: bool = False, **arguments: Any) -> None:
    """What quelm.rake refuses is refused whichever function rakes: its checks of the
    arguments (quelm._call), a table with no row to weight as far as its rows tell, and,
    when the engine functions rake (``engine``), a target category with a share that no
    raked row of a group carries (quelm.rake finds that itself)."""
    from quelm._call import RakeCall
    from quelm._run import missing_category_in, nothing_to_weight_in

    call = RakeCall.of(table, targets, **arguments)
    refused = nothing_to_weight_in(call, table)
    if refused is None and engine:
        refused = missing_category_in(call, table)
    if refused is not None:
        raise refused


def _after_rake(args: argparse.Namespace, table: Any, results: dict[str, RakeResult],
                chosen_cap: float | None = None, prog: str = "quelm rake") -> int:
    """Says on stderr when the weighting did not converge, with the doctor's main finding:
    a warning (exit status 0), or with --strict an error (exit status 1; the caller wrote
    no file then)."""
    import quelm

    line = not_converged(results, prog, args.strict)
    if line is None:
        return 0
    print(line, file=sys.stderr)
    try:
        where, options = _check_arguments(args, table)
        if chosen_cap is not None:
            options["max_cap"] = chosen_cap
        found = quelm.check(table, **where, **options)
    except (ValueError, TypeError, CliError) as exc:
        found = []
        print(f"{prog}: the doctor could not look at it: {_one_line(exc)}", file=sys.stderr)
    main = _main_finding(found)
    if main is not None:
        print(f"{prog}: likely cause: {main.message}", file=sys.stderr)
        print(f"{prog}: 'quelm check' with the same options lists every finding", file=sys.stderr)
    return 1 if args.strict else 0


# ---------------------------------------------------------------------------------------
# Files larger than memory: the DuckDB engine

# With --engine auto, an input file larger than this share of the memory (of --memory-limit
# when given) is raked with DuckDB: read into memory, a Parquet file takes several times
# its size.
DUCKDB_INPUT_SHARE = 0.125
_MEMORY_UNITS = {"": 1, "B": 1, "KB": 1000, "MB": 1000**2, "GB": 1000**3, "TB": 1000**4,
                 "KIB": 1024, "MIB": 1024**2, "GIB": 1024**3, "TIB": 1024**4}


def _memory_bytes(limit: str | None) -> int | None:
    """The bytes of --memory-limit (None when it is not a size), or of the memory of the
    machine without it (None when unknown)."""
    if limit is not None:
        match = re.fullmatch(r"\s*([0-9.]+)\s*([A-Za-z]*)\s*", limit)
        if match and match.group(2).upper() in _MEMORY_UNITS:
            return int(float(match.group(1)) * _MEMORY_UNITS[match.group(2).upper()])
        return None
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def _takes_duckdb(args: argparse.Namespace, in_fmt: str, out_fmt: str, parser: argparse.ArgumentParser) -> bool:
    """Whether the input is raked with DuckDB (see --engine). With --engine auto, files of
    other formats (SPSS, Stata, SAS, Arrow IPC), an output in another format than Parquet
    or CSV and an input in another encoding than UTF-8 stay in memory, and so does a
    raking with --replicates."""
    import glob

    if args.memory_limit is not None and _memory_bytes(args.memory_limit) is None:
        parser.error(f"--memory-limit {args.memory_limit!r} is not a size such as 2GB or 512MB")
    if args.engine == "memory":
        return False
    readable = in_fmt in ("parquet", "csv")
    if args.replicates is not None:
        return False  # check_design_usage refuses --engine duckdb with it
    if args.engine == "duckdb":
        if not readable:
            parser.error("--engine duckdb reads Parquet or CSV input")
        if args.encoding is not None:
            parser.error("--engine duckdb reads UTF-8 only: give --encoding with --engine memory")
        return True
    if not readable or out_fmt not in ("parquet", "csv") or args.encoding is not None:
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
    """The columns of a DuckDB relation whose categories are numbers."""
    numeric = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
               "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL")
    return {name for name, kind in zip(relation.columns, relation.types) if str(kind).upper().startswith(numeric)}


def _rake_duckdb(args: argparse.Namespace, in_fmt: str, out_fmt: str, report_fmt: str | None,
                 prog: str = "quelm rake") -> int:
    """quelm rake through quelm.duckdb.rake: DuckDB counts the cells and writes the weighted
    file (to a temporary file that is renamed with the report's); always quelm.rake's
    weights (on the scale of the base weights, 1 without). The report is that of the raking
    of the cells, whose frequencies count the rows."""
    try:
        import duckdb

        import quelm.duckdb as qd
    except ImportError:
        raise CliError("the DuckDB engine needs DuckDB: pip install 'quelm[duckdb]'") from None
    if out_fmt not in ("parquet", "csv"):
        raise CliError(f"the DuckDB engine writes Parquet or CSV, not {out_fmt}")
    connection = duckdb.connect()
    with PendingFiles() as files:
        try:
            relation = qd.read(args.input, connection, format=in_fmt)
            columns = set(relation.columns)
            numeric = _duckdb_numeric_columns(relation)
            options = _rake_options(args)
            options.update(base_weight=args.base_weight, frequency=args.frequency,
                           efficiency=args.efficiency, design_effect=args.design_effect,
                           targets_are=args.targets_are,
                           bounds=None if args.bounds is None else tuple(args.bounds))
            _warn_margin_is_group(args, prog)
            if args.scheme_by is None:
                options["targets"] = read_targets(args.targets, "targets", columns, numeric)
                options["by"] = args.group_by
            else:
                options["by"] = args.scheme_by
                options["schemes"], options["default_scheme"], options["group_totals"] = read_scheme_files(
                    args, columns, numeric)
            targets = options.pop("targets", None)
            done: dict[str, Any] = {}

            def write(tmp: str) -> None:
                # DuckDB writes CSV or Parquet by the name's extension.
                done["out"] = qd.rake(relation, targets, output=tmp, connection=connection,
                                      memory_limit=args.memory_limit, progress=sys.stderr.isatty(), **options)

            files.add(args.output, "output", write, (ValueError, TypeError, OverflowError), None,
                      suffix=f".{out_fmt}")
        except (ValueError, TypeError, OverflowError) as exc:
            raise CliError(_one_line(exc)) from None
        finally:
            connection.close()
        out = done["out"]
        results = labelled(out.results)
        line = not_converged(results, prog, args.strict)
        if line is not None and args.strict:
            _print_summary(results, out.cap_choice)
            print(f"{line}; 'quelm check' on a sample of the rows lists what stands in the way", file=sys.stderr)
            return 1
        said = stage_report(files, out.raked, args.report, report_fmt,
                                  source=f"{args.input} (raked on its cells through DuckDB)") if report_fmt is not None else None
        files.commit()
    _print_summary(results, out.cap_choice, f"wrote {out.rows} rows with the weight column {args.weight_column!r} "
                   f"to {args.output} (DuckDB; raked on {out.raked.table.num_rows} cells)", said)
    if line is None:
        return 0
    # The doctor reads the table in memory; here it only says where to look.
    print(f"{line}; 'quelm check' on a sample of the rows lists what stands in the way", file=sys.stderr)
    return 0


# ---------------------------------------------------------------------------------------
# The report


def stage_report(files: PendingFiles, raked: Any, path: str, fmt: str, source: str | None = None) -> str:
    """The HTML report of `raked` (its input named `source`), or its margins table, written
    for `path` to a temporary file of `files`; the line to print once it is in place."""
    if fmt != "html":
        try:
            margins = raked.margins()
        except (ImportError, ValueError) as exc:
            raise CliError(f"cannot write the report {path!r}: {_one_line(exc)}") from None
        stage_table(files, margins, path, fmt, what="report")
        return f"wrote the margins table ({margins.num_rows} rows) to {path}"
    try:
        html = raked.to_html(source=source)
    except (ImportError, ValueError) as exc:
        raise CliError(f"cannot write the report {path!r}: {_one_line(exc)}") from None
    stage_text(files, html, path, "report")
    return f"wrote the report to {path}"


def write_report(raked: Any, path: str, fmt: str, source: str | None = None) -> None:
    """The HTML report of `raked` (its input named `source`), or its margins table, written
    to `path` (through a temporary file, as the output)."""
    with PendingFiles() as files:
        said = stage_report(files, raked, path, fmt, source)
        files.commit()
    print(said, file=sys.stderr)
