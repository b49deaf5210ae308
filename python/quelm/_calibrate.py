"""quelm.calibrate: design weights adjusted as little as possible, by a chosen distance, so
that their weighted totals meet known population totals (Deville and Särndal 1992).

The call is checked once (quelm._call.CalibrateCall), the native calibration of
``quelm._quelm_weighting`` weights the rows (on the cells of the categorical margins when
there is no continuous total and no cluster, else per row or per cluster), and the result
is a ``Calibrated`` (quelm._calibrated) in the caller's frame type.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import Any

from quelm import _feasible
from quelm._call import CalibrateCall
from quelm._design import Design, ReplicateDesign
from quelm._calibrated import Calibrated, CalibrationResult, Constraint
from quelm._frames import (as_table, column_in_callers_kind, frame_kind, group_values, in_callers_frame, known_rows,
                            pyarrow, restore_groups, widen_groups)
from quelm._quelm_weighting import calibrate_table
from quelm._rules import GroupValue, nothing_to_weight

CalibrationTotals = Mapping[Any, Any]


def calibrate(
    data: Any,
    totals: CalibrationTotals | None = None,
    *,
    schemes: Mapping[GroupValue, CalibrationTotals] | None = None,
    default_scheme: CalibrationTotals | None = None,
    method: str = "linear",
    bounds: tuple[float, float] | None = None,
    population: float | None = None,
    base_weight: str | None = None,
    frequency: str | None = None,
    by: str | Sequence[str] | None = None,
    cluster: str | None = None,
    max_iterations: int = 100,
    tolerance: float = 1e-10,
    drop_nulls: bool = True,
    weight_column: str = "weight",
    totals_are: str = "auto",
) -> Calibrated:
    """Calibrates the base weights of ``data`` to ``totals``.

    ``totals`` maps a column (or a tuple of columns, a crossed margin) to {category:
    population count}, or a numeric column to its population total. Category shares as
    quelm.rake reads them are taken too (proportions or percentages, ``totals_are`` as
    quelm.rake's ``targets_are``): they become counts of ``population``, or of each group's
    sum of base weights when no population is known. ``population`` is the population size
    (the total of the intercept); margins of counts imply it, and when neither gives one
    (only continuous totals), no constraint holds the weights' sum.

    Each row's weight is its base weight ``d`` (1 without ``base_weight``) times its
    adjustment factor ``g = F(x'λ)``, with ``x`` the row's auxiliaries (1 for the
    population, its category in each margin, its value of each continuous column) and λ
    found by Newton's method so that the weighted totals meet ``totals``. ``method`` chooses
    F: "linear" (GREG, F(u) = 1 + u; weights can turn negative without bounds), "raking"
    (F(u) = exp(u): with categorical margins only and no bounds, quelm.rake's weights) or
    "logit" (bounded by construction; needs ``bounds``). ``bounds=(L, U)`` keeps every g
    within [L, U] (L < 1 < U): truncated linear, bounded raking and logit calibration as R
    survey's calibrate() defines them.

    ``cluster`` names a column whose rows share one g (every person of a household the
    household's adjustment), as R survey's ``calibrate(aggregate.stage=1)`` does: a cluster's
    auxiliaries are the mean of its rows'. ``by`` calibrates every group on its own against
    the same totals, groups in parallel; ``schemes`` (with exactly one ``by`` column, in place of
    ``totals``) gives each group value its own totals, as quelm.rake's schemes do, and
    ``default_scheme`` the groups without one (without it they keep their base weights);
    each scheme's margins of counts give its group's population. ``frequency`` names a column of counts: a row stands
    for that many identical respondents. Rows left out (null weight): a null base weight or
    frequency, and with ``drop_nulls`` a null in a margin, continuous or cluster column; a
    zero base weight or frequency gives 0.0.

    ``data`` may be a sample design (quelm.design(...), or one with replicate weights): the
    design's weights are then the base weights (``base_weight`` and ``frequency`` are
    refused) and the result keeps the weighted design, ``.design``, for ``.estimate()``. A
    plain design's standard errors take the calibration into account as R survey's
    calibrate() does (the residuals of the influence values on the calibration model;
    ``cluster`` as its aggregate.stage); each replicate of a replicate design is calibrated
    by this same call from its own weights into ``.replicate_weights``, and
    ``.replicates_not_converged`` counts those that did not converge (kept as they are).
    Rows left out get weight 0 in the design: they stay in it as rows outside a subset do
    in R, their PSUs counting in the variance.

    The run stops when every total is met to ``tolerance`` (|target - weighted| / (1 +
    |target|), R survey's rule) or after ``max_iterations`` Newton steps; ``results`` says
    whether it converged. What cannot be done is a ValueError: bounds that no weights meet
    (with the tightest bounds that can be met, when scipy is installed), collinear
    auxiliaries (naming them), a total for a category no row has, a category of the data
    without a total, totals that are not finite numbers, and bad arguments.
    """
    if isinstance(data, (Design, ReplicateDesign)):
        from quelm import _weighted_design as weighted

        weighted.refuse(data, base_weight, frequency, "quelm.calibrate")
        call = CalibrateCall.of(
            weighted.rows(data), totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds,
            population=population, base_weight=data.weights, by=by, cluster=cluster, max_iterations=max_iterations,
            tolerance=tolerance, drop_nulls=drop_nulls, weight_column=weight_column, totals_are=totals_are)
        weighted.check_columns(data, _columns(call), "totals")
        weighted.check_columns(data, list(call.by), "by")
        result = run(call)
        done: Calibrated = weighted.finish(result, data, call, lambda c: run(c, refuse_bounds=False),
                                           lambda w: weighted.calibration(call, weighted.rows(data), w, data._w))
        return done
    call = CalibrateCall.of(
        data, totals, schemes=schemes, default_scheme=default_scheme, method=method, bounds=bounds, population=population, base_weight=base_weight,
        frequency=frequency, by=by, cluster=cluster, max_iterations=max_iterations, tolerance=tolerance,
        drop_nulls=drop_nulls, weight_column=weight_column, totals_are=totals_are)
    return run(call)


def _columns(call: CalibrateCall) -> list[str]:
    """The columns of the totals, of every scheme and of the cluster."""
    calls = [call] if call.schemes is None else [one for _, one in call.schemes]
    calls += [] if call.default_scheme is None else [call.default_scheme]
    return list(dict.fromkeys(name for one in calls for name in one.margin_columns()))


def run(call: CalibrateCall, *, refuse_bounds: bool = True) -> Calibrated:
    """One calibration of ``call.data``. ``refuse_bounds``: bounds that no weights meet are a
    ValueError (refuse_unreachable_bounds); False keeps what the run reached (the
    replicates of a design, which R survey keeps as they come)."""
    if call.schemes is not None:
        return run_schemes(call, refuse_bounds=refuse_bounds)
    kind = frame_kind(call.data)
    by = list(call.by)
    if known_rows(kind, call.data) == 0:
        raise nothing_to_weight({})
    source, unwidened, widened = widen_groups(kind, call.data, by)
    table, weights, factors, groups, _ = calibrate_table(
        source, by, call.native_margins(), call.continuous, call.population, call.base_weight, call.frequency,
        call.cluster, call.method, call.bounds, call.max_iterations, call.tolerance, call.drop_nulls,
        call.weight_column, "g", False)
    if refuse_bounds:
        refuse_unreachable_bounds(call, source, by, groups)
    if widened:
        table = restore_groups(table, unwidened, widened)
    out_table, out_weights = in_callers_frame(kind, call.data, table, weights, call.weight_column)
    out_g = column_in_callers_kind(kind, call.data, factors, "g")
    parts = [_read_group(g) for g in groups]
    if not by:
        keys: list[GroupValue] = [None]
    else:
        values = group_values(kind, call.data, table, by, [g[1] for g in groups])
        if values is None:
            keys = [g[0] for g in groups]
        elif len(by) == 1:
            keys = values[0]
        else:
            keys = list(zip(*values))
    if all(result.n_valid == 0 for result, _ in parts):
        from quelm._run import left_out_rows

        raise nothing_to_weight(left_out_rows(call, table))  # type: ignore[arg-type]
    return Calibrated(out_table, out_weights, out_g, call, keys, parts, table)


def _read_group(group: Any) -> tuple[CalibrationResult, tuple[Constraint, ...]]:
    """A group of the native calibration as its result and its constraints."""
    (_, _, converged, iterations, max_gap, constraints, g_min, g_max, respondents, _units, negative, zero,
     efficiency) = group
    result = CalibrationResult(
        converged=converged, iterations=iterations, max_gap=max_gap, efficiency=efficiency, g_min=g_min,
        g_max=g_max, n_valid=respondents, negative=negative, zero=zero)
    return result, tuple(Constraint(*c) for c in constraints)


def _label(kind: str, margin: str | None, category: str | None) -> str:
    """A constraint's name in the native table of units."""
    if kind == "population":
        return "(intercept)"
    return margin if kind == "total" else f"{margin}={'None' if category is None else category}"  # type: ignore[return-value]


def _shown(label: str) -> str:
    return "the population" if label == "(intercept)" else f"'{label}'"


def refuse_unreachable_bounds(call: CalibrateCall, source: Any, by: list[str], groups: list[Any]) -> None:
    """A calibration with bounds that stopped short of the totals in some group: when no
    weights within the bounds meet them (quelm._feasible tells, with scipy, for up to
    MOST_UNITS units), a ValueError with the tightest bounds that can be met and the totals
    that bind. Otherwise (the bounds can be met, or it cannot be told) the result says it
    did not converge."""
    if call.bounds is None or all(g[2] for g in groups) or not _feasible.available():
        return
    import numpy as np
    import pyarrow as pa

    *_, units = calibrate_table(
        source, by, call.native_margins(), call.continuous, call.population, call.base_weight, call.frequency,
        call.cluster, call.method, call.bounds, 1, call.tolerance, call.drop_nulls, call.weight_column, None, True)
    table = pa.table(units)
    index = table.column("group").to_numpy()
    low, high = call.bounds
    for number, group in enumerate(groups):
        if group[2] or group[9] > _feasible.MOST_UNITS:
            continue
        mine = index == number
        targets = {_label(*c[:3]): c[3] for c in group[5]}
        labels = [name for name in table.column_names[2:] if name in targets]
        x = [table.column(name).to_numpy()[mine] for name in labels]
        found = _feasible.tightest_bounds(table.column("d").to_numpy()[mine], np.column_stack(x),
                                          [targets[name] for name in labels], labels, low, high)
        slack = 1e-9
        if math.isfinite(low):
            reachable = found.upper is not None and found.upper <= high + slack * max(1.0, abs(high))
        else:
            reachable = found.lower is not None and found.lower >= low - slack * max(1.0, abs(low))
        if reachable:
            continue
        where = f" in the group {group[0]}" if by else ""
        parts = [f"bounds=({low:g}, {high:g}) cannot be met{where}: no weights with g = weight / base weight "
                 f"within them meet the totals"]
        if math.isfinite(low):
            parts.append(f"with L = {low:g}, U must be at least {found.upper:.6g}" if found.upper is not None
                         else f"with L = {low:g}, no U will do")
        if math.isfinite(high):
            parts.append(f"with U = {high:g}, L must be at most {found.lower:.6g}" if found.lower is not None
                         else f"with U = {high:g}, no L will do")
        if found.binding:
            shown = ", ".join(_shown(b) for b in found.binding[:5])
            more = f" and {len(found.binding) - 5} more" if len(found.binding) > 5 else ""
            parts.append(f"the totals that bind: {shown}{more}")
        raise ValueError("; ".join(parts))


def run_schemes(call: CalibrateCall, *, refuse_bounds: bool = True) -> Calibrated:
    """A calibration with schemes: the rows of each group value that has a scheme calibrated
    to it, the other groups to the default scheme (each on its own), or kept at their base
    weights without one; the weights written back in the rows' order."""
    pa = pyarrow("quelm.calibrate reads the groups of its schemes with pyarrow")
    kind = frame_kind(call.data)
    table = as_table(call.data, "quelm.calibrate reads the groups of its schemes with pyarrow")
    if table.num_rows == 0:
        raise nothing_to_weight({})
    name = call.by[0]
    if name not in table.column_names:
        raise ValueError(f"by column '{name}' is not in the table")
    rows_of: dict[Any, list[int]] = {}
    for row, value in enumerate(table.column(name).to_pylist()):
        rows_of.setdefault(value, []).append(row)
    scheme_of = call.scheme_of()
    n = table.num_rows
    if call.base_weight is not None:
        base: list[Any] = table.column(call.base_weight).cast(pa.float64()).to_pylist()
    else:
        base = [1.0] * n
    weights: list[Any] = list(base)
    factors: list[Any] = [None if b is None else 1.0 for b in base]
    parts: dict[Any, tuple[CalibrationResult, tuple[Constraint, ...]]] = {}

    def take(done: Calibrated, rows: list[int]) -> None:
        for row, w, g in zip(rows, pa.table(done._native).column(call.weight_column).to_pylist(),
                             done.g.to_pylist()):
            weights[row] = w
            factors[row] = g

    defaulted: list[int] = []
    for value, rows in rows_of.items():
        scheme = scheme_of.get(value)
        if scheme is None:
            defaulted += rows if call.default_scheme is not None else []
            continue
        try:
            done = run(scheme.with_(data=table.take(rows), by=()), refuse_bounds=refuse_bounds)
        except ValueError as exc:
            raise ValueError(f"schemes[{value!r}]: {exc}") from None
        take(done, rows)
        parts[value] = (done.results, done._constraints[0])  # type: ignore[assignment]
    if defaulted:
        defaulted.sort()
        try:
            done = run(call.default_scheme.with_(data=table.take(defaulted), by=call.by),  # type: ignore[union-attr]
                       refuse_bounds=refuse_bounds)
        except ValueError as exc:
            raise ValueError(f"default_scheme: {exc}") from None
        take(done, defaulted)
        for key, constraints in zip(done._keys, done._constraints):
            parts[key] = (done.results[key], constraints)  # type: ignore[index]
    if not parts:
        raise ValueError(f"no group of '{name}' has a scheme, and there is no default_scheme: nothing to calibrate")
    keys = [value for value in rows_of if value in parts]
    weight_array = pa.array(weights, pa.float64())
    weighted = table.append_column(pa.field(call.weight_column, pa.float64()), weight_array)
    out_table, out_weights = in_callers_frame(kind, call.data, weighted, pa.table({call.weight_column: weight_array}),
                                              call.weight_column)
    out_g = column_in_callers_kind(kind, call.data, pa.table({"g": pa.array(factors, pa.float64())}), "g")
    return Calibrated(out_table, out_weights, out_g, call, keys, [parts[k] for k in keys], weighted)
