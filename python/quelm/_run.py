"""One raking of a RakeCall through the native ``rake_cells`` of ``quelm._quelm_weighting``.

``rake_once`` widens the group columns for the partition (and the keys of the schemes and
group totals with them), hands the normalised call to the native raking, puts the group
columns back, and wraps what comes back in a ``Raked`` that holds the table in the
caller's frame type, the results keyed by the groups' own values, the report and the call
(for ``check()``). The cap search (quelm._cap) is not here: it runs rake_once at each cap
it tries.

A raking of a whole call that has no row to weight is an error (quelm._rules.
nothing_to_weight): a frame known to have no rows is refused before the native raking
reads it; otherwise, when no group with targets rakes a row (``raked_nothing``), the rows
of those groups are counted by what left them out (``left_out_rows``). A raking that is
part of a call (the groups an engine rakes one by one) leaves that to the call.

A target category with a share above 0 that no raked row of a group carries is an error
of every raking (``missing_category``), text keys and integer keys alike: the weights
could not meet that share, and the other shares of its margin would no longer describe
the rows. A category with the share 0 and no rows is no error. A group that rakes no row
is "not raked" and has no such error.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

from quelm import _report
from quelm._call import RakeCall
from quelm._frames import (frame_column, frame_kind, group_values, in_callers_frame, known_rows,
                            plain_column, pyarrow, restore_groups, widen_groups)
from quelm._quelm_weighting import rake_cells
from quelm._raked import Raked
from quelm._rules import (GroupValue, beyond_doubles, check_frequency_range, left_out_where, nothing_to_weight,
                          partition_key, weights_beyond_doubles)


def raked_nothing(raked: Raked) -> bool:
    """Whether a raking weighted no row: some group had targets (without ``by``, the table
    has them) and none of those groups raked a row."""
    if not isinstance(raked.results, dict):
        return raked.results.n_valid == 0
    targeted = raked.raked_groups or []
    if raked.results and not targeted:
        return False  # no group has targets: the rows keep their base weights
    return all(raked.results[key].n_valid == 0 for key in targeted)


def left_out_rows(call: RakeCall, table: Any, targeted_rows: list[int] | None = None) -> dict[tuple[str, str], int]:
    """The rows of ``table`` (the call's data, or the weighted table) that the raking of
    ``call`` leaves out, by what leaves them out (the keys of quelm._rules.nothing_to_weight),
    each row once, by the first of these it holds (the order in which the native raking
    tells them): a null in the base weight or the frequency, a 0 in the base weight or the
    frequency, a null in a target column (with drop_nulls). ``targeted_rows``: the first rows
    of the groups with targets, when some group has none (only the rows of the groups with
    targets are counted: those of the group values at those rows); None: every row."""
    pa = pyarrow("quelm reads the rows that the raking left out with pyarrow")
    import pyarrow.compute as pc

    rows = pa.table(table)
    if rows.num_rows == 0:
        return {}
    left = pc.is_null(pa.nulls(rows.num_rows))  # the rows not yet counted: every row
    if targeted_rows is not None and call.by:
        column = plain_column(rows.column(call.by[0]))
        if pa.types.is_string_view(column.type):
            column = column.cast(pa.string())
        try:
            values = column.take(pa.array(targeted_rows, pa.int64())).combine_chunks()
            left = pc.is_in(column, value_set=values, skip_nulls=False)
        except pa.ArrowException:
            pass  # a type without these kernels: every row is counted

    def count(mask: Any) -> int:
        return int(pc.sum(pc.cast(mask, pa.int64())).as_py() or 0)

    out: dict[tuple[str, str], int] = {}

    def take(mask: Any, what: str, where: str) -> None:
        nonlocal left
        mine = pc.and_(left, pc.fill_null(mask, False))
        if count(mine):
            out[what, where] = count(mine)
            left = pc.and_(left, pc.invert(mine))

    margins = call.margin_columns()
    weights = [(role, name) for role, name in (("base_weight", call.base_weight), ("frequency", call.frequency))
               if name is not None]
    for role, name in weights:
        take(pc.is_null(rows.column(name)), "a null", left_out_where(**{role: name}))
    for role, name in weights:
        take(pc.equal(rows.column(name).cast(pa.float64()), 0.0), "a 0", left_out_where(**{role: name}))
    if call.drop_nulls and margins:
        nulls = {name: pc.and_(left, pc.is_null(rows.column(name))) for name in margins}
        targets = [name for name, null in nulls.items() if count(null)]
        if targets:
            null = nulls[targets[0]]
            for name in targets[1:]:
                null = pc.or_(null, nulls[name])
            take(null, "a null", left_out_where(targets=targets))
    return out


def nothing_to_weight_in(call: RakeCall, table: Any) -> ValueError | None:
    """quelm.rake's error for a call with no row to weight, when the rows of ``table`` (the
    call's data as a pyarrow Table) say so before any run: a table without rows, or every
    row left out while every group has targets (with schemes and no default scheme, only a
    run tells which groups have targets); else None. For the doctor, and for the command
    line when it rakes with the engine functions."""
    if table.num_rows == 0:
        return nothing_to_weight({})
    if call.targets is None and call.default_scheme is None:
        return None
    left_out = left_out_rows(call, table)
    if sum(left_out.values()) == table.num_rows:
        return nothing_to_weight(left_out)
    return None


def missing_category(call: RakeCall, native: _report.NativeGroups, keys: list[GroupValue],
                     numbered: list[Any]) -> ValueError | None:
    """The error for a target category with a share above 0 that no raked row carries
    (None: there is none). A scheme of one group (``schemes``) is held to that group's rows;
    the targets and the default scheme, which many groups share, to the rows of all the
    groups that rake with them: a group that lacks a category others have cannot meet its
    share and says so by not converging (the doctor names the category). ``native``: the
    native raking's groups (their report sums hold the raked respondents of every target
    category), ``keys`` the groups' values, ``numbered`` the schemes as the native scheme
    numbers count them."""
    shared = len(call.schemes or ())  # scheme numbers from here on are shared by many groups
    if call.targets is not None:
        shared = 0
    carried: dict[int, list[list[bool]]] = {}
    # Shared schemes whose every category some group already carries: their other groups
    # cannot change the answer (a call may have many thousands of groups).
    complete: set[int] = set()
    for g, key in enumerate(keys):
        scheme_number = native.schemes[g]
        if scheme_number in complete or not native.raked[g] or scheme_number < 0 or native.results[g].n_valid == 0:
            continue
        seen = carried.setdefault(scheme_number, [[False] * len(m.shares) for m in numbered[scheme_number]])
        for m, (values, _) in enumerate(native.margins(g)):
            # Four doubles per target category: target proportion, respondents, base, weight.
            for index in range(len(seen[m])):
                if values[4 * index] == 0.0 or values[4 * index + 1] > 0.0:
                    seen[m][index] = True
        if scheme_number < shared:
            error = _first_missing(call, scheme_number, numbered, seen, key)
            if error is not None:
                return error
        elif all(all(margin) for margin in seen):
            complete.add(scheme_number)
            if call.targets is not None:
                break  # the targets are the call's only scheme: no other group can change the answer
    for scheme_number, seen in carried.items():
        if scheme_number >= shared:
            error = _first_missing(call, scheme_number, numbered, seen, None)
            if error is not None:
                return error
    return None


def _first_missing(call: RakeCall, scheme_number: int, numbered: list[Any], seen: list[list[bool]],
                   group: GroupValue) -> ValueError | None:
    for margin, carried in zip(numbered[scheme_number], seen):
        for (category, share), there in zip(margin.shares, carried):
            if not there:
                return _missing_category_error(call, scheme_number, margin.columns, category, share, group,
                                               per_group=group is not None)
    return None


def _missing_category_error(call: RakeCall, scheme_number: int, columns: tuple[str, ...], category: tuple[Any, ...],
                            share: float, group: GroupValue, per_group: bool = True) -> ValueError:
    schemes = call.schemes or ()
    if call.targets is not None:
        argument = "targets"
    elif scheme_number < len(schemes):
        argument = f"schemes[{schemes[scheme_number][0]!r}]"
    else:
        argument = "default_scheme"
    margin = columns[0] if len(columns) == 1 else columns
    shown = category[0] if len(category) == 1 else category
    where = ""
    if call.by and per_group:
        values: Any = group if len(call.by) > 1 else (group,)
        where = " of the group " + ", ".join(f"{c}={'null' if v is None else v}" for c, v in zip(call.by, values))
    also = [c for c in columns if c in call.by]
    if also:
        fix = (f"{also[0]!r} is also a by column, so each group holds one of its categories; drop it from the "
               f"targets, or rake without by")
    else:
        fix = "drop the category and rescale the other shares, or merge it into a category that has rows"
    error = ValueError(f"{argument}[{margin!r}]: no raked row{where} carries category {shown!r} (share {share:g}), "
                       f"so the weights cannot meet its share; {fix}")
    error._missing_category = True  # type: ignore[attr-defined]  # missing_category_in tells it apart
    return error


def missing_category_in(call: RakeCall, table: Any) -> ValueError | None:
    """quelm.rake's error for a target category with a share that no raked row of a group
    carries (``missing_category``), found by a raking of ``table`` (the call's data as a
    pyarrow Table) that stops before its first iteration; else None. For the command line
    when it rakes with the engine functions, which accept such a category."""
    try:
        rake_once(call.with_(data=table, max_iterations=0, wanted_efficiency=None, min_cap=None, max_cap=None,
                             total=None))
    except ValueError as exc:
        if getattr(exc, "_missing_category", False):
            return exc
    return None


def rake_once(call: RakeCall, *, whole_call: bool = True) -> Raked:
    """Rakes ``call.data`` at the call's caps (its wanted efficiency is not looked at).
    ``whole_call``: the raking is the whole of the call, and having no row to weight is its
    error (see the module docstring)."""
    kind = frame_kind(call.data)
    by = list(call.by)
    source, unwidened, widened = widen_groups(kind, call.data, by)
    targets, schemes, default, totals, total = call.native_arguments()
    # The rows, where they can be read without reading a stream twice: the caller's frame,
    # or the table that the widening of the group columns read.
    readable, readable_kind = call.data, kind
    if known_rows(kind, call.data) is None:
        readable, readable_kind = (source, "pyarrow.Table") if source is not call.data else (None, kind)
    n_rows = None if readable is None else known_rows(readable_kind, readable)
    if whole_call and n_rows == 0:
        raise nothing_to_weight({})
    if whole_call and call.frequency is not None and readable is not None:
        frequencies = frame_column(readable_kind, readable, call.frequency)
        if frequencies is not None:
            check_frequency_range(call.frequency, frequencies)
    if widened and (schemes is not None or totals is not None):
        pa = pyarrow()
        types = widened.get(by[0])
        if schemes is not None:
            schemes = [(partition_key(pa, key, types), margins) for key, margins in schemes]
        if totals is not None:
            totals = [(partition_key(pa, key, types), share) for key, share in totals]
    table, weights, groups, rows = rake_cells(
        source, by, targets, schemes, default, totals, call.base_weight, call.frequency,
        call.min_cap, call.max_cap, call.max_iterations, call.convergence_threshold, call.cap_correction,
        call.drop_nulls, total, call.weight_column, call.bounds,
    )
    native = _report.NativeGroups(groups)
    # Without a total, the base weights' sum (times the frequencies) of a group's raked rows,
    # to which the weights are scaled, must be a number; and so must the weights (their sum
    # times the frequencies is not one when a weight is not).
    raked_base, raked_weight = native.figure(4), native.figure(5)
    if not (all(map(math.isfinite, raked_weight)) and (total is not None or all(map(math.isfinite, raked_base)))):
        for g, raked in enumerate(native.raked):
            if raked and total is None and not math.isfinite(raked_base[g]):
                raise beyond_doubles(call.base_weight, call.frequency)
            if raked and not math.isfinite(raked_weight[g]):
                raise weights_beyond_doubles(native.keys[g] if by else None)
    if widened:
        table = restore_groups(table, unwidened, widened)
    out_table, out_weights = in_callers_frame(kind, call.data, table, weights, call.weight_column)
    # The schemes as the native scheme numbers count them: the targets, or every scheme and
    # then the default scheme.
    numbered: list[Any] = ([call.targets] if call.targets is not None
                           else [margins for _, margins in call.schemes or ()] + [call.default_scheme])

    def report(keys: list[GroupValue]) -> Callable[[], _report.Report]:
        return lambda: _report.build(
            by, native, keys, numbered, has_base=call.base_weight is not None, min_cap=call.min_cap,
            max_cap=call.max_cap, convergence_threshold=call.convergence_threshold,
            weight_column=call.weight_column, frequency=call.frequency, table=table)

    if not by:
        raked = Raked(out_table, out_weights, native.results[0], None, rows, report([None]))
        raked._call = call
        if whole_call and raked_nothing(raked):
            raise nothing_to_weight(left_out_rows(call, table))
        missing = missing_category(call, native, [None], numbered)
        if missing is not None:
            raise missing
        return raked

    values = group_values(kind, call.data, table, by, native.first_rows)
    keys: list[GroupValue]
    if values is None:
        keys = native.keys
    elif len(by) == 1:
        keys = values[0]
    else:
        keys = list(zip(*values))
    results = dict(zip(keys, native.results))
    raked_groups = [key for key, raked in zip(keys, native.raked) if raked]
    raked = Raked(out_table, out_weights, results, raked_groups, rows, report(keys))
    raked._call = call
    if whole_call and raked_nothing(raked):
        every = all(native.raked)
        raise nothing_to_weight(left_out_rows(call, table, None if every else
                                              [row for row, raked in zip(native.first_rows, native.raked) if raked]))
    missing = missing_category(call, native, keys, numbered)
    if missing is not None:
        raise missing
    return raked
