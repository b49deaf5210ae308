"""Random tables and options through quelm.calibrate and quelm.duckdb.calibrate: each call
refuses (a ValueError or a TypeError, and always for options that cannot be honoured), or
answers with weights that keep the documented promises: every weight is null or finite; a
row left out (a null auxiliary, a null base weight) has a null weight and a row with base
weight 0 a weight of 0; g = weight / base weight stays within the bounds; the rows of a
cluster share one g; and a group that reports converged meets every total (the population,
each category, each continuous total) within the tolerance as quelm.calibrate measures it,
|total - weighted| / (1 + |total|), recomputed here from the weights. The DuckDB path
refuses what quelm.calibrate refuses and answers with the same weights.

The tables hold 2 to 120 rows, 1 or 2 margins of 1 to 4 categories (integer or text codes,
with nulls), 0 to 2 continuous columns (with nulls), optional base weights (with zeros and
nulls), frequencies, a group column and a cluster column; methods linear, raking and logit,
with and without bounds, and now and then an option that cannot be honoured.
"""

from __future__ import annotations

import math

import pyarrow as pa
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import quelm

duckdb = pytest.importorskip("duckdb")
import quelm.duckdb  # noqa: E402  (after the skip)

#: Weighted totals recomputed here may differ from the solver's by rounding.
GAP_SLACK = 1e-9
#: g may pass a bound by rounding (g = L + (U - L) s for logit).
BOUND_SLACK = 1e-12
#: The DuckDB path adds its sums in its own order.
DUCKDB_REL = 1e-9

BASE_VALUES = [1.0, 2.0, 0.5, 3.25, 10.0, 1.0, 1.5, 0.0, None]
COUNT_VALUES = [1.0, 2.0, 3.0, 1.0, 1.0]
X_VALUES = st.one_of(st.floats(-50.0, 50.0, allow_nan=False), st.sampled_from([0.0, 1.0, 10.0]))
#: (method, bounds): what can be honoured, and what cannot (logit without bounds around 1,
#: bounds with L >= 1 or U <= 1).
GOOD_METHODS = [("linear", None), ("linear", (0.5, 2.0)), ("raking", None), ("raking", (0.3, 3.0)),
                ("logit", (0.3, 3.0)), ("logit", (0.8, 1.25)), ("linear", (0.0, 10.0))]
BAD_METHODS = [("logit", None), ("linear", (1.0, 2.0)), ("raking", (0.5, 1.0)), ("logit", (2.0, 0.5)),
               ("linear", (math.nan, 2.0))]
TOLERANCES = ([1e-10, 1e-6, 1e-3], [-1.0, math.nan])


@st.composite
def cases(draw):
    n = draw(st.integers(2, 120))
    refused = False  # an option that cannot be honoured: the call must raise
    with_nulls = draw(st.integers(0, 3)) == 0
    columns: dict[str, pa.Array] = {"rid": pa.array(range(n), pa.int64())}
    options: dict = {}
    if draw(st.booleans()):
        columns["d"] = pa.array(draw(st.lists(st.sampled_from(BASE_VALUES if with_nulls else BASE_VALUES[:-1]),
                                              min_size=n, max_size=n)), pa.float64())
        options["base_weight"] = "d"
    if draw(st.integers(0, 3)) == 0:
        columns["f"] = pa.array(draw(st.lists(st.sampled_from(COUNT_VALUES), min_size=n, max_size=n)), pa.float64())
        options["frequency"] = "f"
    population = draw(st.sampled_from([10.0, 250.0, 1e4]))
    totals: dict = {}
    for m in range(draw(st.integers(1, 2))):
        k = draw(st.integers(1, 4))
        text = draw(st.booleans())
        codes = draw(st.lists(st.integers(0, k - 1), min_size=n, max_size=n))
        nulls = draw(st.lists(st.booleans(), min_size=n, max_size=n)) if with_nulls else [False] * n
        values = [None if u else (f"c{c}" if text else c) for c, u in zip(codes, nulls)]
        columns[f"m{m}"] = pa.array(values, pa.string() if text else pa.int64())
        keys = sorted({v for v in values if v is not None}, key=str)
        shares = [draw(st.floats(0.2, 1.0)) for _ in keys]
        totals[f"m{m}"] = {key: population * s / sum(shares) for key, s in zip(keys, shares)}
    for j in range(draw(st.integers(0, 2))):
        xs = draw(st.lists(X_VALUES, min_size=n, max_size=n))
        if with_nulls:
            xs = [None if u else x for x, u in zip(xs, draw(st.lists(st.booleans(), min_size=n, max_size=n)))]
        columns[f"x{j}"] = pa.array(xs, pa.float64())
        plain = math.fsum(x for x in xs if x is not None) * population / n
        totals[f"x{j}"] = plain * draw(st.floats(0.8, 1.25)) + draw(st.sampled_from([0.0, 1.0, -3.0]))
        if draw(st.integers(0, 29)) == 0:
            totals[f"x{j}"] = draw(st.sampled_from([math.nan, math.inf]))
            refused = True
    if draw(st.integers(0, 3)) == 0:
        columns["g"] = pa.array(draw(st.lists(st.sampled_from(["a", "b"]), min_size=n, max_size=n)), pa.string())
        options["by"] = "g"
    elif draw(st.integers(0, 4)) == 0:
        clusters = draw(st.lists(st.integers(0, max(1, n // 3)), min_size=n, max_size=n))
        columns["cl"] = pa.array(clusters, pa.int64())
        options["cluster"] = "cl"
        if "d" in columns and draw(st.booleans()):
            # The design weight of a cluster sampling design: one for every row of a cluster.
            columns["d"] = pa.array([BASE_VALUES[c % 7] for c in clusters], pa.float64())
    bad = draw(st.integers(0, 11)) == 0
    method, bounds = draw(st.sampled_from(BAD_METHODS if bad else GOOD_METHODS))
    refused = refused or bad
    options["method"] = method
    if bounds is not None:
        options["bounds"] = bounds
    tolerance = draw(st.sampled_from(TOLERANCES[1] if draw(st.integers(0, 19)) == 0 else TOLERANCES[0]))
    refused = refused or tolerance not in TOLERANCES[0]
    options["tolerance"] = tolerance
    options["max_iterations"] = 30  # Newton converges in a few steps; a run that cannot ends sooner
    return pa.table(columns), totals, options, refused


def _by_rid(table, column):
    out = pa.table(table)
    order = sorted(range(out.num_rows), key=out.column("rid").to_pylist().__getitem__)
    return [out.column(column)[i].as_py() for i in order]


def _check_answer(table, totals, options, done):
    n = table.num_rows
    weights = done.weights.to_pylist()
    factors = done.g.to_pylist()
    cols = {name: table.column(name).to_pylist() for name in table.column_names}
    base = cols.get("d", [1.0] * n)
    freq = cols.get("f", [1.0] * n)
    auxiliaries = [c for c in totals]
    assert all(w is None or math.isfinite(w) for w in weights), weights
    for i in range(n):
        # A base weight of 0 gives 0 (whatever else the row holds, as quelm.rake does); a
        # null base weight or auxiliary a null.
        if base[i] == 0.0:
            assert weights[i] == 0.0, (i, weights[i])
        elif base[i] is None or any(cols[c][i] is None for c in auxiliaries):
            assert weights[i] is None, (i, weights[i], {c: v[i] for c, v in cols.items()})
        else:
            assert weights[i] is not None
            assert factors[i] is not None
            assert weights[i] == pytest.approx(base[i] * factors[i], rel=1e-15, abs=0.0)
    if "bounds" in options:
        low, high = options["bounds"]
        for g in factors:
            if g is not None:
                assert low - BOUND_SLACK <= g <= high + BOUND_SLACK, (g, options["bounds"])
    if "cluster" in options:
        shared: dict = {}
        for cl, g in zip(cols["cl"], factors):
            if g is not None:
                assert shared.setdefault(cl, g) == pytest.approx(g, rel=1e-12), cl

    # The totals of each converged group, recomputed from the weights. With clusters the
    # totals are those of the clusters' mean x and mean design weight (R survey's
    # aggregate.stage), which the rows' weights meet when the design weight is constant
    # within each cluster, as in a cluster sample.
    if "cluster" in options:
        seen: dict = {}
        if any(seen.setdefault(cl, b) != b for cl, b, w in zip(cols["cl"], base, weights) if w is not None):
            return
    results = done.results if isinstance(done.results, dict) else {None: done.results}
    groups: dict = {}
    for i in range(n):
        groups.setdefault(cols["g"][i] if "by" in options else None, []).append(i)
    for key, rows in groups.items():
        result = results.get(key)
        if result is None or not result.converged:
            continue
        event("a group converged")
        taken = [i for i in rows if weights[i] is not None and base[i] != 0.0]
        for name, total in totals.items():
            if isinstance(total, dict):
                for category, want in total.items():
                    got = math.fsum(weights[i] * freq[i] for i in taken if cols[name][i] == category)
                    assert abs(want - got) / (1.0 + abs(want)) < options["tolerance"] + GAP_SLACK, \
                        (key, name, category, want, got)
            else:
                got = math.fsum(weights[i] * freq[i] * cols[name][i] for i in taken)
                assert abs(total - got) / (1.0 + abs(total)) < options["tolerance"] + GAP_SLACK * (1.0 + max(
                    abs(weights[i] * freq[i] * cols[name][i]) for i in taken) / (1.0 + abs(total))), \
                    (key, name, total, got)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(cases())
def test_calibrate_refuses_or_keeps_its_promises(case):
    table, totals, options, refused = case
    try:
        done = quelm.calibrate(table, totals, **options)
    except (ValueError, TypeError) as exc:
        event(f"refused: {type(exc).__name__}")
        outcome, message = type(exc), str(exc)
        done = None
    else:
        assert not refused, f"answered options that cannot be honoured: {options}"
        outcome = None
        _check_answer(table, totals, options, done)
    # DuckDB refuses alike, or gives the same weights (its sums in its own order).
    try:
        other = quelm.duckdb.calibrate(duckdb.connect().from_arrow(table), totals, **options)
    except (ValueError, TypeError) as exc:
        assert done is None, f"DuckDB refused what quelm.calibrate answered: {exc}"
        assert type(exc) is outcome, exc
        return
    if done is None:
        # Bounds that no weights meet: in memory a linear programme over the units tells
        # (and names the tightest bounds); DuckDB keeps the units of continuous totals and
        # clusters in the database and reports the run as not converged instead.
        assert "cannot be met" in message, f"DuckDB answered what quelm.calibrate refused: {message}"
        assert any(isinstance(t, float) for t in totals.values()) or "cluster" in options, message
        answered = other.results.values() if isinstance(other.results, dict) else [other.results]
        assert not all(r.converged for r in answered), message
        return
    results = done.results.values() if isinstance(done.results, dict) else [done.results]
    if all(r.converged for r in results):
        got = _by_rid(other.relation.to_arrow_table(), "weight")
        want = done.weights.to_pylist()
        assert [w is None for w in got] == [w is None for w in want]
        scale = max((abs(w) for w in want if w is not None), default=1.0)
        for a, b in zip(got, want):
            if b is not None:
                assert a == pytest.approx(b, rel=DUCKDB_REL, abs=DUCKDB_REL * scale)
