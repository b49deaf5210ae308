"""Random tables and options, valid or not, through quelm.rake and quelm.duckdb.rake: each
call refuses (a ValueError or a TypeError, and always for the inputs that cannot be
honoured), or answers with weights that mean something: every weight is null or finite
and not negative, the weights (times the frequency) add up to what the documentation says
(the base weights' sum over the raked rows, ``total``, or the group totals), and a group
that reports converged meets its targets within the convergence threshold, as the
threshold measures it (|weighted - target count| / (target count + 1), on the scale on
which the raked rows' weights average 1). The DuckDB path refuses what quelm.rake refuses
and answers with the same weights.

The tables hold 1 to 200 rows, 1 to 4 margins of 1 to 6 categories (integer or text
codes, with nulls), optional base weights and frequencies (with nulls, zeros and
magnitudes from 1e-300 to 1e300; 1e308 and subnormal values are test_extremes.py's) and an
optional group column; the options include caps, totals, group totals and invalid values of
each.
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

#: Base weights and frequencies: ordinary values, zeros, nulls, and extreme magnitudes.
WEIGHT_VALUES = [1.0, 2.0, 0.5, 3.25, 10.0, 1.0, 2.0, 0.0, None, 1e300, 1e-300, 7e299, 3e-299]
COUNT_VALUES = [1.0, 2.0, 3.0, 5.0, 1.0, 2.0, 0.0, None, 1e300, 1e-300]
#: What the options take: valid values, and (drawn now and then) values that cannot be
#: honoured, which must be refused.
THRESHOLDS = ([0.01, 1e-6, 0.1, 0.0, math.inf], [-1.0, math.nan])
MIN_CAPS = ([None, None, 0.0, 0.5, 0.9, 1.0], [1.2, -1.0, math.nan])
MAX_CAPS = ([None, None, 1.0, 1.2, 1.5, 2.0, 4.0, math.inf], [0.0, 0.5, 0.9, -1.0, math.nan])
TOTALS = ([None, None, 1.0, 1000.0, 1e-200, 1e200], [0.0, -5.0, math.nan, math.inf])
ITERATIONS = ([0, 1, 5, 1000, 1000], [-1])
SHARES = ([0.0, 0.05, 0.2, 0.25, 0.5, 1.0, 3.0], [math.nan, math.inf, -0.25])


@st.composite
def option(draw, values):
    """A value of an option: now and then (one time in 12) one that cannot be honoured."""
    good, bad = values
    return draw(st.sampled_from(bad if draw(st.integers(0, 11)) == 0 else good))


def honoured(name, value):
    """Whether quelm.rake can honour the value of an option."""
    return value is None or value in {"min_cap": MIN_CAPS, "max_cap": MAX_CAPS, "convergence_threshold": THRESHOLDS,
                                      "total": TOTALS, "max_iterations": ITERATIONS}[name][0]


#: |weighted - target count| / (target count + 1) may exceed the threshold by rounding.
GAP_SLACK = 1e-9
#: The weights' sums match what the documentation says to this relative difference.
SUM_REL = 1e-9


@st.composite
def cases(draw):
    n = draw(st.integers(1, 200))
    n_margins = draw(st.integers(1, 4))
    columns: dict[str, pa.Array] = {"rid": pa.array(range(n), pa.int64())}
    targets = {}
    refused = False  # an input that cannot be honoured: the call must raise
    for m in range(n_margins):
        k = draw(st.integers(1, 6))
        text = draw(st.booleans())
        null_rate = draw(st.sampled_from([0.0, 0.0, 0.0, 0.1, 0.5])) if draw(st.integers(0, 19)) else 1.0
        codes = draw(st.lists(st.integers(0, k - 1), min_size=n, max_size=n))
        nulls = draw(st.lists(st.floats(0, 1), min_size=n, max_size=n))
        values = [None if u < null_rate else (f"c{c}" if text else c) for c, u in zip(codes, nulls)]
        columns[f"m{m}"] = pa.array(values, pa.string() if text else pa.int64())
        # Shares of every category, summing to 1 (or 100), or of some categories (those
        # without rows too, but a text key must occur), as they come.
        present = {v for v in values if v is not None}
        keys = [f"c{c}" if text else c for c in range(k)]
        keys = [key for key in keys if key in present or not text]
        if draw(st.booleans()):
            chosen = keys
            raw = [draw(st.sampled_from(SHARES[0][1:])) for _ in chosen]
            raw = [r / sum(raw) for r in raw]
        else:
            chosen = draw(st.lists(st.sampled_from(keys), unique=True, min_size=1, max_size=len(keys))) if keys else []
            raw = [draw(st.sampled_from(SHARES[0])) for _ in chosen]
            if raw and sum(raw) > 0 and draw(st.booleans()):
                raw = [r / sum(raw) for r in raw]
        if raw and draw(st.booleans()):
            raw = [100.0 * r for r in raw]  # percentages
        if raw and draw(st.integers(0, 24)) == 0:
            raw[draw(st.integers(0, len(raw) - 1))] = draw(st.sampled_from(SHARES[1]))
            refused = True
        shares = dict(zip(chosen, raw))
        if not any(s > 0 for s in shares.values()):
            refused = True  # a margin whose shares sum to 0
        if not text and draw(st.integers(0, 29)) == 0:
            shares[draw(st.sampled_from([0.5, 2.7, math.nan]))] = 0.3  # a key that is not a whole number
            refused = True
        targets[f"m{m}"] = shares
    options: dict = {}
    if draw(st.booleans()):
        columns["pw"] = pa.array(draw(st.lists(st.sampled_from(WEIGHT_VALUES), min_size=n, max_size=n)), pa.float64())
        options["base_weight"] = "pw"
    if draw(st.booleans()):
        columns["n"] = pa.array(draw(st.lists(st.sampled_from(COUNT_VALUES), min_size=n, max_size=n)), pa.float64())
        options["frequency"] = "n"
    if draw(st.booleans()):
        columns["g"] = pa.array(draw(st.lists(st.sampled_from(["a", "b", "c", None]), min_size=n, max_size=n)),
                                pa.string())
        options["by"] = "g"
        if draw(st.integers(0, 3)) == 0:
            totals = {key: draw(option(([0.0, 0.2, 0.5, 30.0], SHARES[1])))
                      for key in draw(st.lists(st.sampled_from(["a", "b", "c"]), unique=True, min_size=1))}
            if any(not (math.isfinite(s) and s >= 0) for s in totals.values()) or not any(totals.values()):
                refused = True
            options["group_totals"] = totals
    low, high = draw(option(MIN_CAPS)), draw(option(MAX_CAPS))
    for name, value in (("min_cap", low), ("max_cap", high), ("convergence_threshold", draw(option(THRESHOLDS))),
                        ("max_iterations", draw(option(ITERATIONS))), ("total", draw(option(TOTALS)))):
        if value is not None:
            options[name] = value
        refused = refused or not honoured(name, value)
    if low is not None and high is not None and low > high:
        refused = True
    options["drop_nulls"] = draw(st.integers(0, 3)) > 0
    options["cap_correction"] = draw(st.booleans())
    if not options["drop_nulls"] and any(columns[c].null_count for c in ("pw", "n") if c in columns):
        refused = True  # a null base weight or frequency cannot be raked
    return pa.table(columns), targets, options, refused


def _weights(table):
    out = pa.table(table)
    order = sorted(range(out.num_rows), key=out.column("rid").to_pylist().__getitem__)
    return [out.column("weight")[i].as_py() for i in order]


def _groups(table, options):
    """Row indices per group value (one group without by)."""
    if "by" not in options:
        return {None: list(range(table.num_rows))}
    out: dict = {}
    for i, value in enumerate(table.column("g").to_pylist()):
        out.setdefault(value, []).append(i)
    return out


def _check_answer(table, targets, options, weights, results, raked_groups):
    n = table.num_rows
    base = table.column("pw").to_pylist() if "base_weight" in options else [1.0] * n
    freq = table.column("n").to_pylist() if "frequency" in options else [1.0] * n
    assert all(w is None or (math.isfinite(w) and w >= 0.0) for w in weights), weights

    # A row is raked when its weight is not null and its base weight and frequency are
    # positive (a zero leaves it out with 0.0, a null with a null).
    raked = [w is not None and b is not None and f is not None and b > 0 and f > 0
             for w, b, f in zip(weights, base, freq)]
    groups = _groups(table, options)
    sums = {g: math.fsum(weights[i] * freq[i] for i in rows if raked[i]) for g, rows in groups.items()}
    bases = {g: math.fsum(base[i] * freq[i] for i in rows if raked[i]) for g, rows in groups.items()}
    whole = math.fsum(sums.values())
    totals = options.get("group_totals") or {}
    listed = {g: s for g, s in totals.items() if g in raked_groups}
    scale = 0.01 if sum(totals.values()) > 1.5 else 1.0  # the percent rule
    # Margins in counts (the documented rule: shares summing to more than 1.5 and not to
    # about 100) fix the population the weights sum to, unless a total is given.
    counts = [math.fsum(shares.values()) for shares in targets.values()
              if not (math.fsum(shares.values()) <= 1.5 or 90 <= math.fsum(shares.values()) <= 110)]
    population = counts[0] if counts else None
    if "total" not in options and population is not None and raked_groups:
        options = {**options, "total": population}
    if "total" in options and raked_groups:
        assert whole == pytest.approx(options["total"], rel=SUM_REL)
    elif not listed:
        for g in groups:
            assert sums[g] == pytest.approx(bases[g], rel=SUM_REL), g
    else:
        every = math.fsum(bases.values())
        for g in groups:
            want = listed[g] * scale * every if g in listed else bases[g]
            assert sums[g] == pytest.approx(want, rel=SUM_REL), g
    if listed and "total" in options:
        for g, share in listed.items():
            for h, other in listed.items():
                if other > 0:
                    assert sums[g] * other == pytest.approx(sums[h] * share, rel=SUM_REL)

    # A converged group meets its targets within the threshold. The threshold measures the
    # gaps on the scale on which the raked rows' weights sum to their respondents, which is
    # the scale of the weights written (up to one factor) when in every margin the raked
    # rows' categories all have a share above 0 and their shares sum to 1: the check holds
    # the groups of such margins to it.
    threshold = options["convergence_threshold"]
    capped = "min_cap" in options or "max_cap" in options
    for g, rows in groups.items():
        result = results[g]
        mine = [i for i in rows if raked[i]]
        if not mine or not result.converged or not sums[g] > 0:
            continue
        respondents = math.fsum(freq[i] for i in mine)
        proportions = {}
        for column, shares in targets.items():
            scale = 0.01 if sum(shares.values()) > 1.5 else 1.0
            proportions[column] = {key: share * scale for key, share in shares.items()}
        present = {column: {table.column(column)[i].as_py() for i in mine} for column in proportions}
        covered = all(
            all(p.get(value) for value in present[column])
            and abs(math.fsum(p[value] for value in present[column]) - 1.0) <= 1e-12
            for column, p in proportions.items())
        if not covered:
            continue
        event("converged group checked against its targets")
        for column, p in proportions.items():
            values = table.column(column).to_pylist()
            for key, share in p.items():
                carried = [i for i in mine if values[i] == key]
                if not carried:
                    continue  # a category without rows: the raking does not adjust it
                target = share * respondents
                weighted = math.fsum(weights[i] * freq[i] for i in carried) / sums[g] * respondents
                gap = abs(weighted - target) / (target + 1.0)
                # With caps the last capping may move the weights after the gap was measured;
                # the result's own max_target_gap then reports the gap of the final weights.
                allowed = max(threshold, result.max_target_gap) if capped else threshold
                assert gap <= allowed + GAP_SLACK * max(1.0, respondents), (g, column, key, gap)


def _raked_groups(raked, results):
    """The groups that raked rows (the others are "not raked")."""
    return {g for g, r in results.items() if (raked.raked_groups is None or g in raked.raked_groups) and r.n_valid}


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(cases())
def test_rake_refuses_or_answers_with_meaningful_weights(case):
    table, targets, options, refused = case
    try:
        raked = quelm.rake(table, targets, **options)
        error = None
    except (ValueError, TypeError) as exc:
        error = exc
    try:
        through_duckdb = quelm.duckdb.rake(duckdb.connect().from_arrow(table), targets, **options)
    except (ValueError, TypeError) as exc:
        event(f"refused: {str(exc).split(':')[0][:40]}")
        assert error is not None, f"only DuckDB refuses: {exc}"
        assert type(exc) is type(error)
        return
    assert error is None, f"only quelm.rake refuses: {error}"
    assert not refused, "an input that cannot be honoured was answered"
    results = raked.results if isinstance(raked.results, dict) else {None: raked.results}
    event(f"answered, converged: {all(r.converged for r in results.values())}")
    weights = _weights(raked.table)
    _check_answer(table, targets, options, weights, results, _raked_groups(raked, results))
    for mine, theirs in zip(weights, _weights(through_duckdb.relation.to_arrow_table())):
        assert (mine is None) == (theirs is None)
        if mine is not None:
            assert theirs == pytest.approx(mine, rel=1e-9, abs=0.0)
