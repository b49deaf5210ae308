"""One raking of a RakeCall through the native ``rake_cells`` of ``quelm._quelm_weighting``.

``rake_once`` widens the group columns for the partition (and the keys of the schemes and
group totals with them), hands the normalised call to the native raking, puts the group
columns back, and wraps what comes back in a ``Raked`` that holds the table in the
caller's frame type, the results keyed by the groups' own values, the report and the call
(for ``check()``). The cap search (quelm._cap) is not here: it runs rake_once at each cap
it tries.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from quelm import _report
from quelm._call import RakeCall
from quelm._frames import frame_kind, group_values, in_callers_frame, pyarrow, restore_groups, widen_groups
from quelm._quelm_weighting import rake_cells
from quelm._raked import Raked
from quelm._rules import GroupValue, partition_key


def rake_once(call: RakeCall) -> Raked:
    """Rakes ``call.data`` at the call's caps (its wanted efficiency is not looked at)."""
    kind = frame_kind(call.data)
    by = list(call.by)
    source, unwidened, widened = widen_groups(kind, call.data, by)
    targets, schemes, default, totals, total = call.native_arguments()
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
        call.drop_nulls, total, call.weight_column,
    )
    if widened:
        table = restore_groups(table, unwidened, widened)
    out_table, out_weights = in_callers_frame(kind, call.data, table, weights, call.weight_column)
    # The schemes as the native scheme numbers count them: the targets, or every scheme and
    # then the default scheme.
    numbered: list[Any] = ([call.targets] if call.targets is not None
                           else [margins for _, margins in call.schemes or ()] + [call.default_scheme])

    def report(keys: list[GroupValue]) -> Callable[[], _report.Report]:
        return lambda: _report.build(
            by, groups, keys, numbered, has_base=call.base_weight is not None, min_cap=call.min_cap,
            max_cap=call.max_cap, convergence_threshold=call.convergence_threshold,
            weight_column=call.weight_column, frequency=call.frequency, table=table)

    if not by:
        raked = Raked(out_table, out_weights, groups[0][3], None, rows, report([None]))
        raked._call = call
        return raked

    first_rows = [g[1] for g in groups]
    values = group_values(kind, call.data, table, by, first_rows)
    keys: list[GroupValue]
    if values is None:
        keys = [g[0] for g in groups]
    elif len(by) == 1:
        keys = values[0]
    else:
        keys = list(zip(*values))
    results = {key: g[3] for key, g in zip(keys, groups)}
    raked_groups = [key for key, g in zip(keys, groups) if g[2]]
    raked = Raked(out_table, out_weights, results, raked_groups, rows, report(keys))
    raked._call = call
    return raked
