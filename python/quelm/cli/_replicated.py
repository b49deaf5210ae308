"""The replicate weights of quelm rake and quelm calibrate (--replicates METHOD): the input's
sample design (the --base-weight column as its weights, 1 for every row without; --strata,
--psu, --fpc, --lonely-psu) replicated by METHOD and weighted with the same call as the full
sample; the output table with one column per replicate, WEIGHT_rep1, WEIGHT_rep2, ... beside
the weight column WEIGHT, in the input's row order; and the lines printed about them: the
columns, the scale (and the rscales) that quelm estimate takes with them, the seed a
bootstrap drew, the replicates whose weighting did not converge. A design that cannot be
built is an error naming the option of the column at fault."""

from __future__ import annotations

import argparse
from typing import Any

from quelm._design import Design, ReplicateDesign
from quelm.cli._base import CliError, _one_line
from quelm.cli._estimate import option_message

#: How the messages of quelm.design name the arguments that these commands give other names.
_NAMES = {"weights": "--base-weight"}


def replicate_names(weight_column: str, count: int) -> list[str]:
    """The names of the replicate weight columns written beside `weight_column`."""
    return [f"{weight_column}_rep{i}" for i in range(1, count + 1)]


def replicate_design(table: Any, args: argparse.Namespace) -> ReplicateDesign | None:
    """The replicate design of the input `table` that --replicates asks for (None without
    it). Refuses, naming them, the design's columns that cannot be used and a replicate
    column's name that the input already holds."""
    if args.replicates is None:
        return None
    import numpy as np
    import pyarrow as pa

    import quelm

    data, weights = table, args.base_weight
    if weights is None:
        # The design's weights of 1 as a column of their own, under a name that neither the
        # input nor the weight column takes.
        taken = {*table.column_names, args.weight_column}
        weights, k = "base_weight", 1
        while weights in taken:
            k += 1
            weights = f"base_weight{k}"
        data = table.append_column(weights, pa.array(np.ones(table.num_rows)))
    try:
        design = quelm.design(data, weights=weights, strata=args.strata, psu=args.psu, fpc=args.fpc,
                              lonely_psu=args.lonely_psu or "fail")
        replicated = (design.replicates(args.replicates, replicates=args.replicate_count, fay_rho=args.fay_rho,
                                        seed=args.seed, mse=args.mse)
                      if isinstance(design, Design) else design)
    except (ValueError, TypeError, OverflowError) as exc:
        raise CliError(option_message(_one_line(exc), _NAMES)) from None
    names = replicate_names(args.weight_column, len(replicated.columns))
    for name in names:
        if name in table.column_names:
            raise CliError(f"--weight-column {args.weight_column!r}: the input already has a column {name!r}, "
                           f"which the replicate weights {names[0]} to {names[-1]} would replace; choose "
                           "another --weight-column")
    return replicated


def with_replicates(table: Any, weighted: Any, weight_column: str) -> tuple[Any, list[str]]:
    """The output of a weighting of a replicate design: the input `table`'s columns, the
    weight column and the re-weighted replicates (``weighted.replicate_weights``) under
    the names of replicate_names, in the input's row order; and those names."""
    import pyarrow as pa

    out = pa.table(weighted.table).select([*table.column_names, weight_column])
    replicates = pa.table(weighted.replicate_weights)
    names = replicate_names(weight_column, replicates.num_columns)
    for name, column in zip(names, replicates.columns):
        out = out.append_column(name, column)
    return out, names


def replicate_lines(weighted: Any, names: list[str], args: argparse.Namespace, prog: str) -> list[str]:
    """What is printed about the replicates written: the columns and how quelm estimate
    takes them, the rscales when they are not all 1, the seed a bootstrap drew, the
    replicates that did not converge."""
    design = weighted.design
    lines = [f"replicates: {design.method}, {len(names)} columns {names[0]} to {names[-1]}; quelm estimate "
             f"takes them as --weights {args.weight_column} --replicate-weights {names[0]} ... {names[-1]} "
             f"--scale {design.scale!r}" + (" --mse" if design.mse else "")
             + (" --rscales (below)" if any(r != 1.0 for r in design.rscales) else "")]
    if any(r != 1.0 for r in design.rscales):
        lines.append("rscales: " + " ".join(repr(r) for r in design.rscales))
    if design.seed is not None and args.seed is None:
        lines.append(f"the replicates were drawn with --seed {design.seed}; give it to draw them again")
    failed = weighted.replicates_not_converged
    if failed:
        lines.append(f"{prog}: warning: {failed} of {len(names)} replicates did not converge; they keep the "
                     "weights they reached")
    return lines


def replicates_failed(weighted: Any, prog: str) -> str | None:
    """With --strict: the error line when a replicate's weighting did not converge."""
    failed = weighted.replicates_not_converged
    if not failed:
        return None
    count = len(weighted.design.columns)
    return f"{prog}: error: {failed} of {count} replicates did not converge (--strict); no file written"
