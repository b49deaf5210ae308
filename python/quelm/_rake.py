"""quelm.rake: raking with design weights, frequency weights, crossed margins and groups.

``rake`` checks and normalises its arguments into a RakeCall (quelm._call) and runs it:
``run`` rakes once at the given caps (quelm._run), or searches the cap that reaches a
wanted efficiency (quelm._cap). What comes back is a ``Raked`` (quelm._raked).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from quelm._cap import rake_to_efficiency
from quelm._call import RakeCall, RakeTargets
from quelm._design import Design, ReplicateDesign
from quelm._raked import Raked
from quelm._rules import GroupValue
from quelm._run import rake_once

__all__ = ["rake", "run"]


def run(call: RakeCall, *, whole_call: bool = True) -> Raked:
    """Rakes as the call says: at its caps, or with the cap search when it wants an
    efficiency. ``whole_call``: the raking is the whole of the call, so that a call with no
    row to weight is a ValueError (quelm._run); an engine that rakes its groups one by one
    says False and judges the call as a whole itself."""
    if call.wanted_efficiency is not None:
        return rake_to_efficiency(call, whole_call=whole_call)
    return rake_once(call, whole_call=whole_call)


def rake(
    data: Any,
    targets: RakeTargets | None = None,
    *,
    by: str | Sequence[str] | None = None,
    schemes: Mapping[GroupValue, RakeTargets] | None = None,
    default_scheme: RakeTargets | None = None,
    group_totals: Mapping[GroupValue, float] | None = None,
    base_weight: str | None = None,
    frequency: str | None = None,
    min_cap: float | None = None,
    max_cap: float | None = None,
    max_iterations: int = 1000,
    convergence_threshold: float = 1e-10,
    cap_correction: bool = True,
    drop_nulls: bool = True,
    total: float | None = None,
    weight_column: str = "weight",
    efficiency: float | None = None,
    design_effect: float | None = None,
    targets_are: str = "auto",
    bounds: tuple[float, float] | None = None,
) -> Raked:
    """Rakes ``data`` to the ``targets`` (or, per group of ``by``, to ``schemes``).

    ``targets`` maps a column name to {category: share}, or a tuple of column names (a
    crossed margin) to {tuple of categories: share}. ``targets_are`` says what the shares
    of every margin are: "proportions", "percentages" or "counts" of a population (census
    counts, R's population data frames); with "auto" (the default) each margin's sum tells:
    up to 1.5 proportions, 90 to 110 percentages, any other sum counts (see
    quelm._rules.margin_kind). Count margins make the weights sum to their population (the
    sum of the counts), unless ``total`` is given, which wins; count margins of one scheme
    that disagree on the population by more than 0.1% are a ValueError listing each. ``by`` (a column name or a
    sequence of them) rakes every group separately; ``schemes`` (with exactly one ``by``
    column) gives each group value its own targets, ``default_scheme`` the groups without
    one, and ``group_totals`` (group value -> share) each group's share of the weighted
    total. A ``by`` column may be of any type with a text form (integers of every width,
    booleans, dates, timestamps, decimals, ...; see quelm._rules.partition_type): the groups and the
    weights are those of the same groups in an Int64 column, and the results, ``schemes``
    and ``group_totals`` are keyed by the column's own values.

    ``base_weight`` names a column of design weights: raking adjusts them. The rows a
    group rakes start from their base weights scaled to average 1, so ``min_cap`` and
    ``max_cap`` are multiples of the average weight, and end scaled so that they sum to
    the base weights' sum over those rows (or to ``total``). ``frequency`` names a column
    of counts: a row stands for that many identical respondents, and its weight is the
    weight of each of them (weighted totals are then sums of weight x frequency).

    Rows left out of the raking: a null in a target column (with ``drop_nulls``), a null
    base weight or frequency give a null weight; a base weight or frequency of 0 gives
    0.0; rows of a group without targets keep their base weight (1.0 without a
    ``base_weight`` column). Negative, NaN or infinite base weights or frequencies are a
    ValueError naming the column and the first bad row. A call that leaves no row to weight
    (a table without rows, or every row of the groups with targets left out) is a
    ValueError that says what left the rows out; with ``by``, a single group whose rows are
    all left out is "not raked" while another group rakes rows.

    What cannot be honoured is a ValueError naming the argument and the value: a share that
    is NaN, infinite or negative, a margin (or ``group_totals``) whose shares sum to 0, a
    category key that is a float with a fraction (or NaN, or infinite), caps that no
    weighting can meet (``max_cap`` below 1, ``min_cap`` above 1 or above ``max_cap``, a
    negative cap: they are multiples of the mean weight), a ``total`` that is not a
    positive finite number, a negative or NaN ``convergence_threshold``, a negative
    ``max_iterations``. docs/errors.md lists the messages.

    ``convergence_threshold`` (default 1e-10) stops the raking when an iteration's largest
    gap, |weighted - target| / (target + 1), falls below it; the weights then lie within
    about 20 times the threshold (relative) of the fully converged ones on typical surveys,
    so the default answers with the converged weights (to about 1e-8) in a few hundred
    iterations at most; ``max_iterations`` (default 1000) is the budget. A threshold of 0.01,
    the engine functions' default, can stop with weights several percent off.

    The weights agree with the row-by-row raking of ``rim_rake`` (started from the base
    weights) to about 1e-12 relative; the computation runs on the cells of rows that share
    their group, categories (and, with caps, base weight), and gives the same bits on
    every run.

    ``bounds=(L, U)`` (L < 1 < U) keeps each raked row's factor g = weight / base weight
    within [L, U]: bounded raking, the raking distance of quelm.calibrate with bounds (R
    survey's ``calibrate(calfun="raking", bounds=)``), solved on the same cells. Unlike the
    caps, which bound the weights relative to their mean, bounds bound the change to each
    base weight (before the scaling to ``total`` or ``group_totals``); they are not combined
    with the caps or a cap search. Bounds that no weights can meet leave the run not
    converged (quelm.calibrate tells the tightest bounds that can be met).

    ``data`` may be a sample design (quelm.design(...), or one with replicate weights): the
    design's weights are then the base weights (``base_weight`` and ``frequency`` are
    refused) and the result keeps the weighted design, ``.design``, for ``.estimate()``. A
    plain design's standard errors take the raking into account as R survey's rake() does
    (capped raking is taken as the raking to its margins; bounded raking as calibration);
    each replicate of a replicate design is raked by this same call from its own weights
    (the cap that a search chose for the full sample) into ``.replicate_weights``, and
    ``.replicates_not_converged`` counts those that did not converge (kept as they are, as R
    keeps them). Rows left out of the raking get weight 0 in the design: they stay in it as
    rows outside a subset do in R, their PSUs counting in the variance.

    ``efficiency`` (a Kish efficiency between 0 and 1) or ``design_effect`` (above 1), not
    both and not with ``max_cap``: search the mildest upper cap whose weights reach that
    efficiency in every raked group (see quelm._cap); the result's ``cap_choice`` tells the
    cap and how far each margin then misses its target.
    """
    if isinstance(data, (Design, ReplicateDesign)):
        from quelm import _weighted_design as weighted

        weighted.refuse(data, base_weight, frequency, "quelm.rake")
        call = RakeCall.of(
            weighted.rows(data), targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
            base_weight=data.weights, min_cap=min_cap, max_cap=max_cap, max_iterations=max_iterations,
            convergence_threshold=convergence_threshold, cap_correction=cap_correction, drop_nulls=drop_nulls,
            total=total, weight_column=weight_column, efficiency=efficiency, design_effect=design_effect,
            targets_are=targets_are, bounds=bounds)
        weighted.check_columns(data, call.margin_columns(), "targets")
        weighted.check_columns(data, list(call.by), "by")
        result = run(call)
        # The replicates take the cap that the search chose for the full sample.
        again = call if result.cap_choice is None else call.with_(wanted_efficiency=None,
                                                                  max_cap=result.cap_choice.max_cap)
        done: Raked = weighted.finish(result, data, again, run, lambda w: weighted.raking(call, weighted.rows(data), w, data._w,
                                                                               data._grouped))
        return done
    return run(RakeCall.of(
        data, targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
        base_weight=base_weight, frequency=frequency, min_cap=min_cap, max_cap=max_cap,
        max_iterations=max_iterations, convergence_threshold=convergence_threshold, cap_correction=cap_correction,
        drop_nulls=drop_nulls, total=total, weight_column=weight_column, efficiency=efficiency,
        design_effect=design_effect, targets_are=targets_are, bounds=bounds))
