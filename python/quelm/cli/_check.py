"""``quelm check``: reads the input and the targets as quelm rake does and prints what
quelm.check finds, one finding a line (with ``--detail``, a finding that summarises many
sparse categories as one line per category), with the count of errors and warnings on stderr; exit
status 1 when a finding is an error. The targets and options it gives quelm.check are also
those of the doctor of quelm rake, and the columns they use are checked here for both
commands (a column without any value is an error naming it)."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from quelm.cli._arguments import _check_usage, _format_of, _rake_options
from quelm.cli._base import CliError, _one_line
from quelm.cli._files import read_input, refuse_empty_columns
from quelm.cli._targets import _numeric_columns, read_scheme_files, read_targets


def _check_arguments(args: argparse.Namespace, table: Any) -> tuple[dict[str, Any], dict[str, Any]]:
    """The targets (or schemes) and the options of quelm.check / quelm.rake from the options."""
    columns = set(table.column_names)
    numeric = _numeric_columns(table.schema)
    options = _rake_options(args)
    options.update(base_weight=args.base_weight, frequency=args.frequency, targets_are=args.targets_are)
    if args.scheme_by is None:
        targets = read_targets(args.targets, "targets", columns, numeric)
        _check_columns(args, table, [targets])
        return {"targets": targets, "by": args.group_by}, options
    schemes, default, totals = read_scheme_files(args, columns, numeric)
    _check_columns(args, table, [*schemes.values(), default])
    return {"schemes": schemes, "default_scheme": default, "by": args.scheme_by, "group_totals": totals}, options


def _check_columns(args: argparse.Namespace, table: Any, targets: list[Any]) -> None:
    """Refuses a column of the weighting in which every row is null: a target column (of
    any of `targets`), a group column, the base weights or the frequencies."""
    roles: list[tuple[str, str | None]] = []
    for target_set in targets:
        for margin in target_set or {}:
            for column in (margin if isinstance(margin, tuple) else (margin,)):
                roles.append(("a target column", column))
    for column in (args.group_by or []) + ([args.scheme_by] if args.scheme_by else []):
        roles.append(("a group column", column))
    roles += [("the --base-weight column", args.base_weight), ("the --frequency column", args.frequency)]
    refuse_empty_columns(table, args.input, roles)


def _add_check_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of quelm check beyond those of quelm rake."""
    parser.add_argument("--detail", action="store_true",
                        help="a line per sparse category, also for a margin with many (by default one line "
                             "counts them and names the worst)")


def _run_check(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    import quelm

    _check_usage(args, parser)
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    try:
        table, _ = read_input(args.input, in_fmt, codes=args.codes, encoding=args.encoding)
        where, options = _check_arguments(args, table)
        found = quelm.check(table, **where, **options, detail=args.detail)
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
