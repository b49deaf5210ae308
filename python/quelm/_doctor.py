"""The doctor: findings about a weighting's data and targets, before or after the raking.

``quelm.check`` reads the columns a weighting uses once (one ``group_by`` over the group
columns, the margin columns and the weights, in pyarrow), so the checks run on the occupied
cells, not on the rows (quelm._doctor_checks). Each finding says what is wrong and what to
do about it. A trial raking (or the finished one, for ``check(raked)``) adds what only a run
can tell: which margin and category a weighting that did not converge leaves furthest from
its target, and whether the caps, the iteration budget or a contradiction between margins
holds it there.

The arguments are quelm.rake's, checked as quelm.rake checks them (quelm._call): a usage
error raises the same TypeError or ValueError, with or without ``run``.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from quelm._call import RakeCall
from quelm._doctor_checks import GroupCheck, check_shares
from quelm._findings import SEVERITIES, Finding, listed, listed_quoted, pct, quoted
from quelm._frames import as_table, plain_column
from quelm._quelm_engine import RakeResult
from quelm._raked import Raked
from quelm._rules import SUM_TOLERANCE, Margin, Scheme, margin_name, population_text
from quelm._run import nothing_to_weight_in, rake_once
from quelm._tally import Cells, Schemes, Tally

__all__ = ["SEVERITIES", "Finding", "check"]


# ---------------------------------------------------------------------------------------
# After the run


def _group_rows(table: Any, by: Sequence[str], group: Any) -> Any:
    import pyarrow.compute as pc

    values = group if len(by) > 1 else (group,)
    mask = None
    for column, value in zip(by, values):
        data = plain_column(table.column(column))
        test = pc.is_null(data) if value is None else pc.fill_null(pc.equal(data, value), False)
        mask = test if mask is None else pc.and_(mask, test)
    return table.filter(mask)


def _rake_alone(table: Any, margins: Scheme, call: RakeCall) -> RakeResult:
    """The RakeResult of raking ``table`` (one group's rows) to ``margins`` alone, without
    caps, with the call's other options."""
    alone = call.with_(data=table, by=(), targets=margins, schemes=None, default_scheme=None, group_totals=None,
                       total=None, min_cap=None, max_cap=None, wanted_efficiency=None,
                       weight_column="__quelm_check_weight")
    result = rake_once(alone).results
    assert isinstance(result, RakeResult)
    return result


def _margins_of(check: GroupCheck, margins: Sequence[tuple[str, ...]]) -> Scheme:
    """The group's targets (as proportions) for the given margins, without the categories
    that the group has no raked rows of (a category with a share but no raked row is an
    error of the raking)."""
    out = []
    for columns, shares, _ in check.target_set.margins:
        if columns in margins:
            counts = check.counts[columns]
            out.append(Margin(columns, tuple((k, s) for k, s in shares if k in counts and counts[k].rows > 0)))
    return tuple(out)


def _squeezed(check: GroupCheck) -> tuple[tuple[str, ...], list[tuple[Any, ...]], float, str] | None:
    """The first margin whose shares claim the whole weight (they sum to 1 as proportions:
    100 as percentages, counts always, since counts are read as shares of their sum) while
    some of the group's raked rows lie in categories that it does not adjust (no target, the
    share 0, or a null): the rows it adjusts are to hold all the weight, so those rows can
    only shrink towards 0 as the other margins and the totals move them, and the run never
    gets there. Returns the margin, those categories, their rows and how the shares were
    read; None when no margin does that."""
    for margin, shares, percent in check.target_set.margins:
        active = check.active(margin)
        counts = check.counts[margin]
        if len(active) == len(counts) or sum(active.values()) < 1.0 - SUM_TOLERANCE:
            continue
        left = [k for k in counts if k not in active]
        rows = sum(counts[k].rows for k in left)
        population = check.target_set.populations.get(margin)
        if population is not None:
            read = f"its counts sum to the population ({population_text(population)})"
        else:
            read = f"its shares sum to {'100' if percent else '1'}"
        return margin, left, rows, read
    return None


def _not_converged(check: GroupCheck, result: Any, table: Any, out: list[Finding]) -> None:
    call = check.call
    gaps = check.gaps()
    if not gaps:
        return
    gap, margin, keys, weighted, share = gaps[0]
    name = margin_name(margin)
    head = (f"the weighting did not converge ({'stalled' if result.stalled else 'ran out of iterations'} after "
            f"{result.iterations} iterations); the largest gap is category {quoted(keys)} of margin '{name}', "
            f"weighted {pct(weighted)} for a target of {check.target_set.target(margin, share)}: ")
    rows = _group_rows(table, call.by, check.group) if call.by else table
    if call.capped:
        free = _rake_alone(rows, _margins_of(check, [m for m, _, _ in check.target_set.margins]), call)
        if free.converged:
            check.add("error", "not-converged",
                      head + f"the caps hold it there, since without them the weighting converges (weights up "
                      f"to {free.weight_max:.3g} times the average, efficiency {free.efficiency:.0f}%); raise "
                      f"max_cap towards {free.weight_max:.3g}, loosen min_cap, or merge sparse categories",
                      margin, keys)
            return
        result = free
    squeezed = _squeezed(check)
    if squeezed is not None:
        margin, left, rows, read = squeezed
        name = margin_name(margin)
        share_of = dict(check.target_set.shares(margin))
        named = [k for k in left if None not in k]
        kinds = [("without a target", [k for k in named if k not in share_of]),
                 ("with the share 0", [k for k in named if k in share_of])]
        where = " and ".join(
            [f"{'a category' if len(ks) == 1 else 'categories'} {kind} ({listed_quoted(ks)})" for kind, ks in kinds if ks]
            + (["a null"] if len(named) < len(left) else []))
        check.add("error", "not-converged",
                  head + f"{rows:g} raked rows ({pct(rows / check.n)}) carry {where} of margin '{name}', which "
                  f"never adjusts them, but {read}: the rows it adjusts are to hold all the weight, so those "
                  f"rows can only shrink towards 0, which no number of iterations reaches; "
                  + (f"add targets for those categories of '{name}' (making room for them in the other shares), "
                     f"or drop those rows before raking" if named else
                     f"give the nulls of '{name}' a category with a target (making room for it in the other "
                     f"shares), or leave them out (drop_nulls=True)"), margin, named[0] if named else None)
        return
    if not result.stalled and result.iterations >= call.max_iterations:
        check.add("error", "not-converged",
                  head + f"it was still closing the gap when max_iterations ({result.iterations}) ran out; "
                  f"raise max_iterations", margin, keys)
        return
    if set(margin) & set(call.by):
        check.add("error", "not-converged", head + f"'{name}' is also a by column, so each group holds one of "
                  f"its categories and cannot meet its other targets; drop it from the targets", margin, keys)
        return
    # A margin that the group's rows hold in one category only, while its targets want more:
    # it is that margin's, not a contradiction between margins (it stalls with any partner).
    for constant, shares, _ in check.target_set.margins:
        present = [k for k, c in check.counts.get(constant, {}).items() if c.rows > 0 and None not in k]
        wanted = [k for k, share in shares if share > 0]
        if call.by and len(present) == 1 and len(wanted) > 1:
            group = check.where.removeprefix("in the group ").removesuffix(": ")
            check.add("error", "not-converged",
                      head + f"margin '{margin_name(constant)}' has one category only in the group {group}: every "
                      f"raked row of it is category {quoted(present[0])}, so its other targets cannot be met there; "
                      f"give this group targets of its own (schemes), merge it with another group, or rake "
                      f"without by", constant, present[0])
            return
    partners = []
    for other, _, _ in check.target_set.margins:
        if other == margin:
            continue
        pair = _rake_alone(rows, _margins_of(check, [margin, other]), call)
        if not pair.converged:
            partners.append(f"'{margin_name(other)}'")
    if partners:
        cause = (f"margin '{name}' contradicts {listed(partners)}: raked together, without caps, they do not "
                 f"converge either; look at the structural zeros and totals above, or cross-tabulate them")
    else:
        alone = _rake_alone(rows, _margins_of(check, [margin]), call)
        cause = ("the margin cannot be met even on its own; look at its categories above" if not alone.converged
                 else "the margins contradict each other as a whole (no two of them alone do); "
                      "cross-tabulate them to find empty cells")
    check.add("error", "not-converged", head + cause, margin, keys)


# ---------------------------------------------------------------------------------------
# The entry


def _call_of(raked: Raked) -> RakeCall:
    call = raked._call
    if call is None:
        raise ValueError("this Raked holds no record of its call; check the data and targets with "
                         "quelm.check(data, targets, ...)")
    return call


def check(
    data: Any,
    targets: Any = None,
    *,
    by: str | Sequence[str] | None = None,
    schemes: Mapping[Any, Any] | None = None,
    default_scheme: Any = None,
    group_totals: Mapping[Any, float] | None = None,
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
    targets_are: str = "auto",
    run: bool = True,
    detail: bool = False,
) -> list[Finding]:
    """Findings about a weighting: ``check(data, targets, ...)`` with the arguments of
    ``quelm.rake``, or ``check(raked)`` for a finished run (also ``raked.check()``).

    The checks of the data and targets come first: no row to weight (an empty table, or
    every row left out: then nothing else is checked), target categories that no row carries,
    rows whose category has no target, shares not summing to 1 (or 100),
    margins that adjust every row but ask for different totals, sparse categories that need
    extreme weights, structural zeros, caps that the targets cannot meet, and margins that
    are also ``by`` columns. Then, with ``run`` (the default), a trial raking with the same
    arguments (for ``check(raked)``, the finished run): for each group that did not
    converge, the category with the largest gap and what holds it there (the caps, the
    iteration budget, or a contradiction between margins, found by raking the margin with
    each other margin alone, without caps). A raking that fails on the data gives an error
    finding with its message; arguments that ``quelm.rake`` rejects raise its TypeError or
    ValueError, with or without ``run``.

    A margin with more than a few sparse categories (three) gets one ``sparse-category``
    finding that counts them and names the worst (``category`` None); its ``details()``
    are the findings of each, which ``detail=True`` returns in its place.

    Returns the findings in that order, group by group. Needs pyarrow.
    """
    if not isinstance(detail, bool):
        raise TypeError(f"detail must be a bool, not {type(detail).__name__!r}")
    if isinstance(data, Raked):
        found = _check(_call_of(data), data, run)
        return _detailed(found) if detail else found
    call = RakeCall.of(
        data, targets, by=by, schemes=schemes, default_scheme=default_scheme, group_totals=group_totals,
        base_weight=base_weight, frequency=frequency, min_cap=min_cap, max_cap=max_cap,
        max_iterations=max_iterations, convergence_threshold=convergence_threshold, cap_correction=cap_correction,
        drop_nulls=drop_nulls, total=total, weight_column=weight_column, targets_are=targets_are)
    found = _check(call, None, run)
    return _detailed(found) if detail else found


def _detailed(found: list[Finding]) -> list[Finding]:
    """The findings with each summary replaced by the findings it summarises."""
    out: list[Finding] = []
    for finding in found:
        out.extend(finding.details() or (finding,))
    return out


def _check(call: RakeCall, raked: Raked | None, run: bool) -> list[Finding]:
    out: list[Finding] = []
    table = as_table(call.data if raked is None else raked.table)
    names = set(table.column_names)

    schemes = Schemes(call)
    for target_set in schemes.every():
        check_shares(target_set, target_set.source, out)

    columns = call.margin_columns()
    missing = False
    for what, names_wanted in (("group column", call.by), ("margin column", columns),
                               ("base weight column", [call.base_weight] if call.base_weight else []),
                               ("frequency column", [call.frequency] if call.frequency else [])):
        for column in names_wanted:
            if column not in names:
                missing = True
                out.append(Finding("error", "missing-column",
                                   f"the {what} '{column}' is not in the data (columns: "
                                   f"{listed([repr(c) for c in table.column_names])}); was it renamed?",
                                   column if what == "margin column" else None))
    if missing:
        return out

    if raked is None:
        empty = nothing_to_weight_in(call, table)
        if empty is not None:
            out.append(Finding("error", "nothing-to-weight", str(empty)))
            return out

    for column in call.by:
        if column in columns:
            out.append(Finding(
                "error", "margin-is-group",
                f"'{column}' is a margin and also a by column: every group holds one value of it, so its "
                f"targets cannot be met inside any group and every group stalls; drop it from the targets, or "
                f"rake without by (or give each group its share with schemes and group_totals)", column))

    result_of: dict[Any, Any] | None = None
    weights: str | None = None
    if raked is not None:
        result_of = raked.results if isinstance(raked.results, dict) else {None: raked.results}
        weights = call.weight_column
    elif run:
        try:
            trial = rake_once(call.with_(data=table))
        except (ValueError, TypeError) as exc:
            out.append(Finding("error", "raking-failed", f"the raking fails: {exc}"))
        else:
            table = as_table(trial.table)
            result_of = trial.results if isinstance(trial.results, dict) else {None: trial.results}
            weights = call.weight_column
    if weights is not None and weights not in table.column_names:
        weights = None
    # The final weights tell only the gaps of a group that did not converge.
    if result_of is not None and not any(
            result is not None and result.n_valid > 0 and not result.converged for result in result_of.values()):
        weights = None

    cells = Cells(table, call, columns, weights)
    if cells.left_out_weight:
        reasons = " or ".join(f"'{c}'" for c in (call.base_weight, call.frequency) if c)
        out.append(Finding("info", "left-out",
                           f"{cells.left_out_weight} rows have a null or zero {reasons} and are left out"))
    tally = Tally(call, cells, schemes.finder(table), homes=True)
    checks = []
    for index, (_, scheme) in enumerate(tally.groups):
        if scheme is None:
            continue
        group_check = GroupCheck(tally, index, out)
        group_check.run()
        checks.append(group_check)
    if result_of is not None and weights is not None:
        for group_check in checks:
            result = result_of.get(group_check.group)
            if result is not None and result.n_valid > 0 and not result.converged:
                _not_converged(group_check, result, table, out)
    return out
