"""The options of the command line: the parsers of quelm rake, quelm check and quelm demo
and the overview of the commands, the checks of how the options combine (a usage error, exit
status 2, before any file is read), the formats the options or extensions choose, and the
options of the raking that they give quelm.rake and the engine functions."""

from __future__ import annotations

import argparse
import os
import re
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn

from quelm._call import CONVERGENCE_THRESHOLD, MAX_ITERATIONS
from quelm._design import LONELY_PSU, METHODS
from quelm._rules import TARGETS_ARE, read_targets
from quelm.cli._files import EXTENSIONS, FORMATS, TABLE_FORMATS

PROG = "quelm"


#: argparse's words for an option value that its type or its choices refuse.
_BAD_VALUE = re.compile(r"argument (?P<option>[^:]+): invalid (?:(?P<type>\w+) value|choice): '(?P<value>.*?)'(?P<rest>.*)$",
                        re.S)
_TYPE_WORDS = {"int": "an integer", "float": "a number"}


class _Parser(argparse.ArgumentParser):
    """A parser whose usage errors print the usage and one line, with exit status 2; an
    option given a value it cannot take (not a number, not one of its choices) is an error
    of the call like any other: one line naming the option and the value, exit status 1."""

    def error(self, message: str) -> NoReturn:
        bad = _BAD_VALUE.match(message)
        if bad is not None:
            option = bad["option"].split("/")[-1] if "/" in bad["option"] else bad["option"]
            if bad["type"] is not None:
                wanted = _TYPE_WORDS.get(bad["type"], f"a valid {bad['type']}")
                self.bad_value(f"{option} {bad['value']!r} is not {wanted}")
            self.bad_value(f"{option} {bad['value']!r} is not one of its choices{bad['rest']}")
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")

    def bad_value(self, message: str) -> NoReturn:
        """An option's value that cannot be used: one line, exit status 1."""
        self.exit(1, f"{self.prog}: error: {message}\n")


def _add_rake_arguments(parser: argparse.ArgumentParser, output: bool = True) -> None:
    """The options of quelm rake (with `output`) and of quelm check (without)."""
    parser.add_argument("input", metavar="INPUT",
                        help="the survey file (.parquet, .csv, .arrow/.feather/.ipc; SPSS .sav, Stata .dta, "
                             "SAS .sas7bdat with pyreadstat)")
    if output:
        parser.add_argument("--output", "-o", required=True, metavar="OUTPUT", help="the weighted file to write")
    parser.add_argument("--targets", metavar="TARGETS.json",
                        help="column -> category -> share (a crossed margin: \"age x sex\" -> \"18-34 x female\" "
                             "-> share), or a table (.csv, .parquet, .arrow, .xlsx) with the columns margin, category "
                             "and share")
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
    parser.add_argument("--max-iterations", type=int, default=MAX_ITERATIONS, metavar="N",
                        help=f"iteration budget (default: {MAX_ITERATIONS})")
    parser.add_argument("--convergence-threshold", type=float, default=CONVERGENCE_THRESHOLD, metavar="X",
                        help=f"stop when the largest relative gap is below this (default: {CONVERGENCE_THRESHOLD:g}, "
                             f"which leaves the weights within about 1e-8 of the fully converged ones)")
    if output:
        parser.add_argument("--bounds", nargs=2, type=float, default=None, metavar=("L", "U"),
                            help="bounded raking: keep every factor g = weight / base weight within [L, U] "
                                 "(L < 1 < U; not with the caps)")
    parser.add_argument("--min-cap", type=float, default=None, metavar="X", help="lower cap on the weights (mean weight 1)")
    parser.add_argument("--max-cap", type=float, default=None, metavar="X", help="upper cap on the weights (mean weight 1)")
    parser.add_argument("--keep-nulls", action="store_true",
                        help="rake rows with nulls in the target columns too (drop_nulls=False)")
    parser.add_argument("--total", type=float, default=None, metavar="X", help="scale the weights to this total")
    parser.add_argument("--targets-are", choices=TARGETS_ARE, default="auto",
                        help="what the targets' shares are: proportions, percentages or counts of a population "
                             "(the weights then sum to it); auto (the default): per margin, a sum up to 1.5 is "
                             "proportions, 90 to 110 percentages, any other counts")
    parser.add_argument("--no-cap-correction", action="store_true",
                        help="apply the caps exactly, without widening them by 0.0001")
    parser.add_argument("--report", metavar="REPORT",
                        help="also write the report of the weighting: .html the HTML report (summary, margins, "
                             "pictures with matplotlib), .parquet/.csv/.arrow the margins table")
    parser.add_argument("--input-format", choices=FORMATS, help="format of INPUT (default: from its extension)")
    if output:
        parser.add_argument("--output-format", choices=[f for f in FORMATS if f != "sas7bdat"],
                            help="format of OUTPUT (default: from its extension)")
    parser.add_argument("--codes", action="store_true",
                        help="SPSS, Stata and SAS input: keep the codes of labelled values (targets name the "
                             "codes) instead of turning them into their value labels")
    parser.add_argument("--encoding", metavar="NAME",
                        help="text encoding of a CSV INPUT (default: UTF-8), such as latin-1 or cp1252; of an "
                             "SPSS, Stata or SAS INPUT, instead of the one the file names")
    _add_engine_arguments(parser)
    if output:
        group = parser.add_argument_group("replicate weights (the input's sample design, --base-weight its weights)")
        add_design_arguments(group, group, also="and write one column per replicate beside the weight column")


def stages(text: str) -> str | list[str | None]:
    """A design option's value: one column, or with commas one per stage of a multi-stage
    design ("dnum,snum"), an empty one for a stage without ("stype," for strata at the first
    stage only), as quelm.design takes them."""
    if "," not in text:
        return text
    return [part.strip() or None for part in text.split(",")]


def add_design_arguments(design: Any, replicate: Any, also: str = "") -> None:
    """The options of a sample design (--strata, --psu, --fpc, --lonely-psu, added to
    `design`) and of the replicate weights made from it (--replicates, --replicate-count,
    --fay-rho, --seed, --mse, added to `replicate`): one definition for quelm rake, quelm
    calibrate and quelm estimate. `also` ends the help of --replicates."""
    design.add_argument("--strata", metavar="COL[,COL]", type=stages,
                        help="the strata (of a multi-stage design: one column per stage, commas between, empty "
                             "where a stage has none)")
    design.add_argument("--psu", metavar="COL[,COL]", type=stages,
                        help="the primary sampling units, nested in the strata (without: every row is one); "
                             "with commas, the units of each stage of a multi-stage design")
    design.add_argument("--fpc", metavar="COL[,COL]", type=stages,
                        help="finite population correction per stratum: its population count, or its sampling "
                             "fraction when no value exceeds 1 (one column per stage, commas between)")
    design.add_argument("--lonely-psu", choices=LONELY_PSU, default=None,
                        help="what a stratum with one PSU adds to the variance (default: fail, an error)")
    replicate.add_argument("--replicates", choices=METHODS, metavar="METHOD",
                           help=f"replicate weights made by METHOD ({', '.join(METHODS)})"
                                + (f" {also}" if also else ""))
    replicate.add_argument("--replicate-count", type=int, default=None, metavar="N",
                           help="the number of replicates (bootstrap, subbootstrap: 50; sdr: 80; brr, fay: an "
                                "order above the number of strata)")
    replicate.add_argument("--fay-rho", type=float, default=None, metavar="R",
                           help="Fay's rho, between 0 and 1 (--replicates fay; default: 0.5)")
    replicate.add_argument("--seed", type=int, default=None, metavar="S",
                           help="seed of the bootstrap draws (default: a random one, printed)")
    replicate.add_argument("--mse", action="store_true",
                           help="centre the replicates' spread at the full-sample estimate, not their mean")


def check_replicate_usage(args: argparse.Namespace, parser: argparse.ArgumentParser,
                          mse_with: str = "--replicates", mse_free: bool = False) -> None:
    """The usage errors of the options of add_design_arguments' replicate weights (exit
    status 2) and their values that cannot be used (exit status 1). --mse goes with
    `mse_with` (the options that take it, as the message names them); `mse_free`: another
    of them (quelm estimate's --replicate-weights) is given."""
    method = args.replicates
    if method is None:
        for option, value in (("--replicate-count", args.replicate_count), ("--fay-rho", args.fay_rho),
                              ("--seed", args.seed)):
            if value is not None:
                parser.error(f"{option} goes with --replicates")
        if args.mse and not mse_free:
            parser.error(f"--mse goes with {mse_with}")
    else:
        if args.fay_rho is not None and method != "fay":
            parser.error(f"--fay-rho goes with --replicates fay, not {method}")
        if args.seed is not None and method not in ("bootstrap", "subbootstrap"):
            parser.error(f"--seed goes with --replicates bootstrap or subbootstrap, not {method}")
        if args.replicate_count is not None and method in ("jk1", "jkn"):
            parser.error(f"--replicate-count does not go with --replicates {method}, which makes one "
                         "replicate per PSU")
    if args.fay_rho is not None and not 0 < args.fay_rho < 1:
        _bad_value(parser, f"--fay-rho {args.fay_rho!r} must lie between 0 and 1")
    if args.replicate_count is not None and args.replicate_count < 2:
        _bad_value(parser, f"--replicate-count {args.replicate_count} must be 2 or more")


def check_design_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """quelm rake's and quelm calibrate's design options: the replicates' usage errors, the
    design's options only with --replicates (the weights themselves do not depend on the
    design), and what cannot be combined with a design."""
    check_replicate_usage(args, parser)
    if args.replicates is None:
        for option, value in (("--strata", args.strata), ("--psu", args.psu), ("--fpc", args.fpc),
                              ("--lonely-psu", args.lonely_psu)):
            if value is not None:
                parser.error(f"{option} goes with --replicates: the weights do not depend on the design, "
                             "its replicate weights do")
        return
    if args.frequency is not None:
        parser.error("--frequency cannot be combined with --replicates: the design's rows are its sampled "
                     "units (multiply the frequency into the --base-weight column)")
    if getattr(args, "engine", "memory") == "duckdb":
        parser.error("--replicates weights in memory: give --engine memory (or leave --engine auto)")


def _format_of(path: str, given: str | None, option: str, parser: argparse.ArgumentParser) -> str:
    """The table format of `path`: `given` (by `option`), else that of its extension."""
    if given is not None:
        return given
    fmt = EXTENSIONS.get(Path(path).suffix.lower())
    if fmt is None:
        parser.error(f"cannot tell the format of {path!r} from its extension; give {option} "
                     f"({', '.join(FORMATS)})")
    return fmt


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """The usage errors that quelm rake and quelm check share."""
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
        _bad_value(parser, f"--max-iterations {args.max_iterations} must not be negative (an iteration budget: 0 or more)")
    if args.report is not None:
        _report_format(args.report, parser)
    if args.encoding is not None:
        import codecs

        try:
            codecs.lookup(args.encoding)
        except LookupError:
            parser.error(f"--encoding {args.encoding!r} is not a text encoding (such as utf-8, latin-1, cp1252)")


def _bad_value(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    """An option's value that cannot be used: exit status 1 (the parsers here are _Parser)."""
    if isinstance(parser, _Parser):
        parser.bad_value(message)
    parser.exit(1, f"{parser.prog}: error: {message}\n")


def _report_format(path: str, parser: argparse.ArgumentParser) -> str:
    """html for an .html/.htm report, else the table format of the margins table."""
    suffix = Path(path).suffix.lower()
    if suffix in (".html", ".htm"):
        return "html"
    fmt = EXTENSIONS.get(suffix)
    if fmt not in TABLE_FORMATS:
        parser.error(f"cannot tell what to write to {path!r} from its extension: --report takes .html for the "
                     f"HTML report, or .parquet, .csv or .arrow for the margins table")
    return fmt


def _check_rake_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[str, str, str | None]:
    """The usage errors of quelm rake; (the format of the input, of the output, of the
    report or None without one)."""
    _check_usage(args, parser)
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    out_fmt = _format_of(args.output, args.output_format, "--output-format", parser)
    if out_fmt == "sas7bdat":
        parser.error(f"cannot write SAS files ({args.output!r}): write .sav, .dta, .parquet, .csv or .arrow")
    paths = [("--output", args.output)] + ([("--report", args.report)] if args.report is not None else [])
    for option, path in paths:
        if _same_file(path, args.input):
            parser.error(f"{option} {path!r} is the input file: write the weighted table to a new file")
    if args.report is not None and _same_file(args.report, args.output):
        parser.error(f"--report {args.report!r} is the output file: give the report a name of its own")
    if args.efficiency is not None and args.design_effect is not None:
        parser.error("give --efficiency or --design-effect, not both")
    if (args.efficiency is not None or args.design_effect is not None) and args.max_cap is not None:
        parser.error("--max-cap cannot be combined with --efficiency or --design-effect (they choose it)")
    check_design_usage(args, parser)
    report_fmt = None if args.report is None else _report_format(args.report, parser)
    return in_fmt, out_fmt, report_fmt


def _same_file(path: str, other: str) -> bool:
    """Whether `path` names the file `other` (the same file through another spelling or a
    link, or a file that the glob `other` matches)."""
    import glob

    if glob.has_magic(other):
        return any(_same_file(path, match) for match in glob.glob(other))
    try:
        if os.path.exists(path) and os.path.exists(other):
            return os.path.samefile(path, other)
    except OSError:
        pass
    return os.path.realpath(path) == os.path.realpath(other)


def _rake_options(args: argparse.Namespace) -> dict[str, Any]:
    """The options of the raking that quelm.rake, quelm.check and the engine functions share."""
    return dict(
        weight_column=args.weight_column,
        max_iterations=args.max_iterations,
        convergence_threshold=args.convergence_threshold,
        min_cap=args.min_cap,
        max_cap=args.max_cap,
        drop_nulls=not args.keep_nulls,
        total=args.total,
        cap_correction=not args.no_cap_correction,
    )


def counts_in(args: argparse.Namespace, *schemes: Any) -> bool:
    """Whether --targets-are or the targets themselves ask for quelm.rake's reading of the
    shares (the engine functions read proportions and percentages only): a reading said
    outright, or a margin whose shares are counts under the automatic rule."""
    if args.targets_are != "auto":
        return True
    return any(m.counts for scheme in schemes if scheme for m in read_targets(scheme, "targets"))


def _add_doctor_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of quelm rake that choose a cap or act on the doctor's findings."""
    parser.add_argument("--efficiency", type=float, default=None, metavar="E",
                        help="choose the mildest --max-cap whose weights reach this Kish efficiency (0..1)")
    parser.add_argument("--design-effect", type=float, default=None, metavar="D",
                        help="choose the mildest --max-cap whose weights reach this design effect (> 1)")
    parser.add_argument("--strict", action="store_true",
                        help="exit with status 1 when the weighting does not converge, and write no output")


def _add_engine_arguments(parser: argparse.ArgumentParser) -> None:
    """The options that choose between reading the input into memory and DuckDB."""
    parser.add_argument("--engine", choices=("auto", "memory", "duckdb"), default="auto",
                        help="memory: read INPUT into memory; duckdb: count its cells and join the weights "
                        "back with DuckDB (INPUT may then be a glob; Parquet or CSV in and out, UTF-8); auto "
                        "(default): DuckDB for a glob or a Parquet or CSV file larger than an eighth of the memory "
                        "when OUTPUT is Parquet or CSV and no --encoding is given")
    parser.add_argument("--memory-limit", metavar="SIZE",
                        help="memory DuckDB may use, such as 2GB (default: DuckDB's, 80%% of the memory)")


USAGE = """\
usage: quelm rake INPUT --targets TARGETS.json --output OUTPUT [options]
       quelm rake INPUT --scheme-by COL --schemes SCHEMES.json --output OUTPUT [options]
       quelm check INPUT --targets TARGETS.json [options]
       quelm calibrate INPUT --totals TOTALS.json --output OUTPUT [--method M] [--bounds L U] [options]
       quelm estimate INPUT --mean COL... [--by COL] [--weights COL] [--strata COL] [--psu COL] [--fpc COL] [options]
       quelm demo [--max-cap X]

commands:
  rake   weight a Parquet, CSV, Arrow IPC, SPSS, Stata or SAS file ('quelm rake --help' lists the options)
  check  list what stands in the way of a weighting (same options as rake, without --output)
  calibrate  calibrate design weights to population totals ('quelm calibrate --help' lists the options)
  estimate  means, totals, proportions and ratios with standard errors under a sample design ('quelm estimate --help')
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

