"""The ``quelm`` command line: ``quelm rake`` weights a Parquet, CSV, Arrow IPC, SPSS, Stata
or SAS file, ``quelm check`` lists what stands in the way of a weighting, ``quelm calibrate`` calibrates
design weights to population totals, ``quelm estimate`` prints means, totals, proportions and
ratios with their standard errors under a sample design, ``quelm demo``
rakes the bundled sample survey.

    quelm rake survey.parquet --targets margins.json --output weighted.parquet

Exit status: 0 on success (a warning, such as a weighting that did not converge, is printed
with it), 1 for an error in the data, the targets or a file, or a weighting that did not
converge with --strict (one line on stderr, no traceback, no output file and no report), 2
for a usage error. docs/cli.md describes it all.

This module dispatches the commands (``main``, ``build_parser``); the options are in
_arguments, the files in _files (SPSS, Stata and SAS files in _stats), the targets files in
_targets, what is printed about a weighting in _summary, and each command in _rake, _check,
_calibrate, _estimate and _demo.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from quelm.cli._arguments import (PROG, USAGE, _add_doctor_arguments, _add_rake_arguments, _Parser, _TopParser,
                                  _VersionAction)
from quelm.cli._base import CliError
from quelm.cli._calibrate import add_calibrate_arguments, read_totals_file, run_calibrate
from quelm.cli._check import _run_check
from quelm.cli._demo import DEMO_TARGETS, _run_demo
from quelm.cli._estimate import add_estimate_arguments, format_estimates, run_estimate
from quelm.cli._files import EXTENSIONS, FORMATS, read_json, read_long_table, read_table, write_table
from quelm.cli._rake import DUCKDB_INPUT_SHARE, _run_rake, write_report
from quelm.cli._summary import summary_table
from quelm.cli._targets import (CROSS, has_crossed, is_target_table, parse_group_totals, parse_targets,
                                read_group_totals, read_scheme_files, read_schemes, read_target_table, read_targets,
                                target_margins)

__all__ = [
    "CROSS", "DEMO_TARGETS", "DUCKDB_INPUT_SHARE", "EXTENSIONS", "FORMATS", "PROG", "USAGE", "CliError",
    "build_parser", "format_estimates", "has_crossed", "is_target_table", "main", "parse_group_totals", "parse_targets",
    "read_group_totals", "read_json", "read_long_table", "read_totals_file", "read_scheme_files", "read_schemes", "read_table",
    "read_target_table", "read_targets", "summary_table", "target_margins", "write_report", "write_table",
]


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    """The parser of every command; each subcommand's parser sets ``run(args, parser)``."""
    top = _TopParser(prog=prog, add_help=True)
    top.add_argument("-V", "--version", action=_VersionAction, help="show the version and exit")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    rake = commands.add_parser(
        "rake",
        description="Rake the rows of a Parquet, CSV, Arrow IPC, SPSS, Stata or SAS file to population "
        "margins and write the table with a weight column appended (an SPSS or Stata file with its labels).",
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

    calibrate = commands.add_parser(
        "calibrate",
        description="Calibrate the design weights of a Parquet, CSV, Arrow IPC, SPSS, Stata or SAS file to "
        "population totals (category counts and totals of numeric columns) by a linear, raking or logit "
        "distance, and write the table with a weight column appended.",
    )
    add_calibrate_arguments(calibrate)
    calibrate.set_defaults(run=run_calibrate, parser=calibrate)

    estimate = commands.add_parser(
        "estimate",
        description="Estimate means, totals, proportions and ratios with standard errors and confidence "
        "intervals from a Parquet, CSV, Arrow IPC, SPSS, Stata or SAS file under its sample design (weights, "
        "strata, PSUs, fpc) or replicate weights, overall or by domain; print them or write them to a file.",
    )
    add_estimate_arguments(estimate)
    estimate.set_defaults(run=run_estimate, parser=estimate)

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
    commands = {"rake", "check", "calibrate", "estimate", "demo"}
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

