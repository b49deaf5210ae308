"""``quelm estimate``: reads a survey file as quelm rake does, builds its design with
quelm.design (strata, PSUs, fpc, lonely PSUs, adjust_domain_lonely, ultimate_cluster; or
replicate weights, made by a method or given as columns) and prints quelm.estimate's table
of means, totals, proportions and ratios with standard errors and confidence intervals,
aligned, on stdout; or writes it to OUTPUT (Parquet, CSV, Arrow IPC, SPSS, Stata or Excel)
through a temporary file renamed into place, so a failure leaves no file. The library's
messages name the arguments by their options here (``--weights: column 'pw' has ...``)."""

from __future__ import annotations

import argparse
import math
import re
import sys
from pathlib import Path
from typing import Any

from quelm._design import Design, ReplicateDesign
from quelm.cli._arguments import _bad_value, _format_of, _same_file, add_design_arguments, check_replicate_usage
from quelm.cli._base import CliError, _one_line
from quelm.cli._files import EXTENSIONS, FORMATS, PendingFiles, check_directory, read_input, stage_table, stage_xlsx

#: The formats of the estimates table: those of quelm rake's output and Excel.
OUTPUT_FORMATS = tuple(f for f in FORMATS if f != "sas7bdat") + ("xlsx",)
OUTPUT_EXTENSIONS = {**{k: v for k, v in EXTENSIONS.items() if v in OUTPUT_FORMATS}, ".xlsx": "xlsx"}

#: The options of the design's and the estimate's arguments, as the messages name them.
OPTIONS = {
    "weights": "--weights", "strata": "--strata", "psu": "--psu", "fpc": "--fpc",
    "mean": "--mean", "total": "--total", "proportion": "--proportion", "ratio": "--ratio", "by": "--by",
    "replicate_weights": "--replicate-weights", "scale": "--scale", "rscales": "--rscales",
    "replicates": "--replicate-count", "fay_rho": "--fay-rho", "seed": "--seed", "level": "--level",
}
_PREFIX = re.compile(r"^(?P<argument>\w+)(?P<rest>(?::| must | goes with ).*)$", re.S)
_KEYWORD = re.compile(r"\b(?P<argument>method|lonely_psu)='(?P<value>[\w-]+)'(?: and '(?P<other>[\w-]+)')?")


def add_estimate_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of quelm estimate."""
    parser.add_argument("input", metavar="INPUT",
                        help="the survey file (.parquet, .csv, .arrow/.feather/.ipc; SPSS .sav, Stata .dta, "
                             "SAS .sas7bdat with pyreadstat)")
    asked = parser.add_argument_group("estimates (at least one)")
    asked.add_argument("--mean", nargs="+", action="extend", default=[], metavar="COL",
                       help="the weighted mean of each numeric COL")
    asked.add_argument("--total", nargs="+", action="extend", default=[], metavar="COL",
                       help="the estimated population total of each numeric COL")
    asked.add_argument("--proportion", nargs="+", action="extend", default=[], metavar="COL",
                       help="the share of each category of each COL")
    asked.add_argument("--ratio", nargs="+", action="extend", default=[], metavar="NUM/DEN",
                       help="the ratio of the totals of two numeric columns, written NUM/DEN")
    asked.add_argument("--by", action="append", default=None, metavar="COL[,COL]",
                       help="estimate within each domain of these columns (comma-separated, or repeat --by)")
    asked.add_argument("--level", type=float, default=0.95, metavar="L",
                       help="the confidence level of ci_low and ci_high (default: 0.95)")
    design = parser.add_argument_group("the design")
    design.add_argument("--weights", metavar="COL", help="the sampling weights (1 for every row without)")
    replicate = parser.add_argument_group("replicate weights")
    add_design_arguments(design, replicate, also="and estimate the variance from them")
    design.add_argument("--adjust-domain-lonely", action="store_true",
                        help="a domain holding one PSU of a stratum treats it as lonely (--lonely-psu adjust or "
                             "average; R's survey.adjust.domain.lonely)")
    design.add_argument("--ultimate-cluster", action="store_true",
                        help="the variance of the first stage alone (R's survey.ultimate.cluster)")
    replicate.add_argument("--replicate-weights", nargs="+", action="extend", default=None, metavar="COL",
                           help="columns of replicate weights the file carries (full weights, not factors)")
    replicate.add_argument("--scale", type=float, default=None, metavar="X",
                           help="with --replicate-weights: the variance's scale, e.g. (R-1)/R for JK1, 1/R for BRR")
    replicate.add_argument("--rscales", nargs="+", type=float, default=None, metavar="X",
                           help="with --replicate-weights: a scale per replicate (default: 1 each)")
    files = parser.add_argument_group("files")
    files.add_argument("--output", "-o", default=None, metavar="OUTPUT",
                       help="write the estimates to this file (.parquet, .csv, .arrow, .sav, .dta, .xlsx) "
                            "instead of printing them")
    files.add_argument("--input-format", choices=FORMATS, help="format of INPUT (default: from its extension)")
    files.add_argument("--output-format", choices=OUTPUT_FORMATS, help="format of OUTPUT (default: from its extension)")
    files.add_argument("--codes", action="store_true",
                       help="SPSS, Stata and SAS input: keep the codes of labelled values instead of their labels")
    files.add_argument("--encoding", metavar="NAME", help="text encoding of a CSV INPUT (default: UTF-8)")


def _check_usage(args: argparse.Namespace, parser: argparse.ArgumentParser) -> tuple[str, str | None]:
    """The usage errors (exit status 2) and the option values that cannot be used (exit
    status 1), before any file is read; (the input's format, the output's or None)."""
    if not (args.mean or args.total or args.proportion or args.ratio):
        parser.error("name the estimates: give --mean, --total, --proportion or --ratio")
    if args.replicate_weights is not None:
        if args.replicates is not None:
            parser.error("give --replicates (replicate weights made from the design) or --replicate-weights "
                         "(given in the file), not both")
        for option, value in (("--strata", args.strata), ("--psu", args.psu), ("--fpc", args.fpc),
                              ("--lonely-psu", args.lonely_psu),
                              ("--adjust-domain-lonely", args.adjust_domain_lonely or None),
                              ("--ultimate-cluster", args.ultimate_cluster or None)):
            if value is not None:
                parser.error(f"{option} cannot be combined with --replicate-weights: the replicate weights "
                             "carry the design")
        if args.scale is None:
            parser.error("--replicate-weights needs --scale, the variance's scale")
    else:
        for option, value in (("--scale", args.scale), ("--rscales", args.rscales)):
            if value is not None:
                parser.error(f"{option} goes with --replicate-weights")
    check_replicate_usage(args, parser, mse_with="--replicates or --replicate-weights",
                          mse_free=args.replicate_weights is not None)
    if args.replicates is not None:
        for option, value in (("--adjust-domain-lonely", args.adjust_domain_lonely),
                              ("--ultimate-cluster", args.ultimate_cluster)):
            if value:
                parser.error(f"{option} shapes the linearized variance; the variance of --replicates "
                             f"{args.replicates} comes from the replicates")
    if not 0 < args.level < 1:
        _bad_value(parser, f"--level {args.level!r} must lie between 0 and 1 (0.95 for 95% intervals)")
    if args.scale is not None and not (math.isfinite(args.scale) and args.scale > 0):
        _bad_value(parser, f"--scale {args.scale!r} must be a positive number")
    for value in args.rscales or ():
        if not (math.isfinite(value) and value >= 0):
            _bad_value(parser, f"--rscales {value!r} must be a number, 0 or more")
    if args.encoding is not None:
        import codecs

        try:
            codecs.lookup(args.encoding)
        except LookupError:
            parser.error(f"--encoding {args.encoding!r} is not a text encoding (such as utf-8, latin-1, cp1252)")
    in_fmt = _format_of(args.input, args.input_format, "--input-format", parser)
    if args.output is None:
        if args.output_format is not None:
            parser.error("--output-format goes with --output")
        return in_fmt, None
    out_fmt = args.output_format or OUTPUT_EXTENSIONS.get(Path(args.output).suffix.lower())
    if out_fmt is None:
        parser.error(f"cannot tell the format of {args.output!r} from its extension; give --output-format "
                     f"({', '.join(OUTPUT_FORMATS)})")
    if _same_file(args.output, args.input):
        parser.error(f"--output {args.output!r} is the input file: write the estimates to a new file")
    return in_fmt, out_fmt


def run_estimate(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    """The command: usage errors exit 2 (through `parser`), any other error 1."""
    prog = parser.prog
    in_fmt, out_fmt = _check_usage(args, parser)
    try:
        if args.output is not None:
            check_directory(args.output, "output")
        return _estimate(args, in_fmt, out_fmt, prog)
    except CliError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return 1


def _estimate(args: argparse.Namespace, in_fmt: str, out_fmt: str | None, prog: str) -> int:
    import quelm

    table, _ = read_input(args.input, in_fmt, codes=args.codes, encoding=args.encoding)
    columns = table.column_names
    ratios = [split_ratio(text, columns) for text in args.ratio]
    by = split_by(args.by, columns)
    try:
        if args.replicate_weights is not None:
            design = quelm.design(table, weights=args.weights, replicate_weights=args.replicate_weights,
                                  scale=args.scale, rscales=args.rscales, mse=args.mse)
        else:
            design = quelm.design(table, weights=args.weights, strata=args.strata, psu=args.psu, fpc=args.fpc,
                                  lonely_psu=args.lonely_psu or "fail",
                                  adjust_domain_lonely=args.adjust_domain_lonely,
                                  ultimate_cluster=args.ultimate_cluster)
            if args.replicates is not None and isinstance(design, Design):
                design = design.replicates(args.replicates, replicates=args.replicate_count,
                                           fay_rho=args.fay_rho, seed=args.seed, mse=args.mse)
        out = quelm.estimate(design, mean=args.mean, total=args.total, proportion=args.proportion,
                             ratio=ratios, by=by, level=args.level)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(option_message(_one_line(exc))) from None
    print(repr(design), file=sys.stderr)
    if isinstance(design, ReplicateDesign) and design.seed is not None and args.seed is None:
        print(f"the replicates were drawn with --seed {design.seed}; give it to draw them again", file=sys.stderr)
    if args.output is None or out_fmt is None:
        sys.stdout.write(format_estimates(out))
        return 0
    with PendingFiles() as files:
        if out_fmt == "xlsx":
            stage_xlsx(files, out, args.output)
        else:
            stage_table(files, out, args.output, out_fmt)
        files.commit()
    print(f"wrote {out.num_rows} estimates to {args.output}", file=sys.stderr)
    return 0


def split_ratio(text: str, columns: list[str]) -> tuple[str, str]:
    """The (numerator, denominator) of ``--ratio NUM/DEN``. A column name holding "/" is
    found too: of the ways to cut `text` at a "/", the one whose two sides are both
    columns of the input (else the only cut there is)."""
    cuts = [(text[:i], text[i + 1:]) for i, char in enumerate(text) if char == "/"]
    cuts = [(num, den) for num, den in cuts if num and den]
    if not cuts:
        raise CliError(f"--ratio {text!r} is not two columns written NUM/DEN (such as api00/api99)")
    known = [cut for cut in cuts if cut[0] in columns and cut[1] in columns]
    if len(known) > 1:
        raise CliError(f"--ratio {text!r} splits into two columns of the input in more than one way")
    if known:
        return known[0]
    if len(cuts) == 1:
        return cuts[0]  # a side that is not a column: quelm.estimate names it
    raise CliError(f"--ratio {text!r} does not split into two columns of the input at any \"/\"")


def split_by(values: list[str] | None, columns: list[str]) -> list[str] | None:
    """The columns of ``--by``: each value is one column or several joined by commas (a
    value that is itself a column name is that column, commas and all)."""
    if values is None:
        return None
    out: list[str] = []
    for value in values:
        names = [value] if value in columns else [name.strip() for name in value.split(",")]
        for name in names:
            if not name:
                raise CliError(f"--by {value!r} has an empty column name")
            if name in out:
                raise CliError(f"--by names column {name!r} twice")
            out.append(name)
    return out


def option_message(message: str, names: dict[str, str] | None = None) -> str:
    """A message of quelm.design or quelm.estimate with its arguments named by their
    options: ``weights: ...`` becomes ``--weights: ...``, ``method='jk1'`` ``--replicates jk1``;
    `names` overrides some options' names (``{"weights": "--base-weight"}``)."""
    options_of = OPTIONS if names is None else {**OPTIONS, **names}
    match = _PREFIX.match(message)
    if match is not None and match["argument"] in options_of:
        message = options_of[match["argument"]] + match["rest"]
    options = {"method": "--replicates", "lonely_psu": "--lonely-psu"}
    return _KEYWORD.sub(lambda m: f"{options[m['argument']]} {m['value']}"
                        + (f" and {m['other']}" if m["other"] else ""), message)


def _number(value: float | None) -> str:
    """A number of the printed table: 7 significant digits, without an exponent from 1e-5
    to 1e15."""
    if value is None:
        return "NA"
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "Inf" if value > 0 else "-Inf"
    text = f"{value:.7g}"
    if "e" in text and 1e-5 <= abs(value) < 1e15:
        decimals = max(0, 6 - math.floor(math.log10(abs(value))))
        text = f"{value:.{decimals}f}"
    return text


def format_estimates(table: Any) -> str:
    """The estimates table as aligned text: a header line, then a line per row; texts to
    the left, numbers to the right, a missing text empty and a missing number NA."""
    import pyarrow as pa

    names = table.column_names
    cells: list[list[str]] = [list(names)]
    numeric = [pa.types.is_integer(f.type) or pa.types.is_floating(f.type) for f in table.schema]
    columns = [table.column(name).to_pylist() for name in names]
    for row in range(table.num_rows):
        line = []
        for values, is_number in zip(columns, numeric):
            value = values[row]
            if is_number:
                line.append(str(value) if isinstance(value, int) else _number(value))
            else:
                line.append("" if value is None else str(value))
        cells.append(line)
    widths = [max(len(line[i]) for line in cells) for i in range(len(names))]
    out = []
    for line in cells:
        parts = [text.rjust(width) if is_number else text.ljust(width)
                 for text, width, is_number in zip(line, widths, numeric)]
        out.append("  ".join(parts).rstrip() + "\n")
    return "".join(out)
