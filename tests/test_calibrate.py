"""quelm.calibrate: totals met for every method, g within its bounds, agreement with
quelm.rake and with R survey's calibrate(), clusters, frequencies, groups, the same bits on
one CPU, every producer and frame type in and out, the margins and diagnostics tables, the
pictures, the HTML page, the doctor's findings, and the errors of bad input."""

import datetime
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r

try:
    import polars as pl
except ImportError:  # an interpreter without polars (the free-threaded test environment)
    pl = None

A_SHARES = {"x": 0.3, "y": 0.3, "z": 0.4}
B_SHARES = {0: 0.2, 1: 0.3, 2: 0.25, 3: 0.25}
POPULATION = 1530.0


def sample(n=1500, seed=3):
    rng = np.random.default_rng(seed)
    return pa.table({
        "a": rng.choice(["x", "y", "z"], n, p=[0.5, 0.3, 0.2]),
        "b": rng.integers(0, 4, n),
        "inc": rng.normal(10.0, 2.0, n),
        "w": rng.uniform(0.5, 3.0, n),
        "f": rng.integers(1, 4, n),
        "psu": rng.integers(0, 120, n),
        "region": rng.choice(["north", "south"], n),
    })


def counts(population=POPULATION):
    """The categorical totals as population counts."""
    return {"a": {k: v * population for k, v in A_SHARES.items()},
            "b": {k: v * population for k, v in B_SHARES.items()}}


def values(column):
    """A weight or g column of any kind (pyarrow, pandas, polars) as a float64 numpy array,
    a null as NaN."""
    if isinstance(column, pd.Series) or (pl is not None and isinstance(column, pl.Series)):
        items = column.to_list()
    elif isinstance(column, (pa.Array, pa.ChunkedArray)):
        items = column.to_pylist()
    else:  # another Arrow producer: its one column
        items = pa.table(column).column(0).to_pylist()
    return np.array([math.nan if v is None else v for v in items], dtype=np.float64)


def expected_sums(table, w, f=None):
    """Σ w f of the population, of each category of a and b, and Σ w f inc, computed here."""
    f = np.ones(len(w)) if f is None else f
    a = table.column("a").to_numpy(zero_copy_only=False)
    b = table.column("b").to_numpy()
    inc = table.column("inc").to_numpy()
    wf = w * f
    out = {("population", None, None): float(np.sum(wf)), ("total", "inc", None): float(np.sum(wf * inc))}
    out.update({("category", "a", k): float(np.sum(wf[a == k])) for k in A_SHARES})
    out.update({("category", "b", str(k)): float(np.sum(wf[b == k])) for k in B_SHARES})
    return out


def margin_rows(calibrated):
    """The margins() table as {(kind, margin, category): row}."""
    return {(r["kind"], r["margin"], r["category"]): r for r in calibrated.margins().to_pylist()}


# ---------------------------------------------------------------------------------------
# Totals, bounds and the distances


METHODS = [("linear", None), ("raking", None), ("logit", (0.2, 4.0)), ("linear", (0.2, 4.0)), ("raking", (0.2, 4.0))]


@pytest.mark.parametrize("method, bounds", METHODS)
@pytest.mark.parametrize("with_inc", [False, True], ids=["margins", "margins+inc"])
def test_totals_met_and_g_within_bounds(method, bounds, with_inc):
    table = sample()
    totals = counts()
    if with_inc:
        totals["inc"] = POPULATION * 10.2
    out = quelm.calibrate(table, totals, method=method, bounds=bounds, base_weight="w")
    result = out.results
    assert result.converged and 1 <= result.iterations < 100 and result.max_gap < 1e-10
    w, g = values(out.weights), values(out.g)
    assert np.allclose(w, table.column("w").to_numpy() * g, rtol=1e-15, atol=0)
    sums = expected_sums(table, w)
    targets = {("population", None, None): POPULATION,
               **{("category", "a", k): v * POPULATION for k, v in A_SHARES.items()},
               **{("category", "b", str(k)): v * POPULATION for k, v in B_SHARES.items()}}
    if with_inc:
        targets[("total", "inc", None)] = POPULATION * 10.2
    before = expected_sums(table, table.column("w").to_numpy())
    rows = margin_rows(out)
    assert set(rows) == set(targets)
    for key, row in rows.items():
        assert row["target"] == pytest.approx(targets[key], rel=1e-12)
        assert row["before"] == pytest.approx(before[key], rel=1e-12)
        assert row["after"] == pytest.approx(sums[key], rel=1e-9)
        assert abs(row["after"] - row["target"]) / (1 + abs(row["target"])) < 1e-9
        assert row["gap"] == pytest.approx(row["after"] - row["target"], abs=1e-9)
    if bounds is not None:
        assert bounds[0] <= g.min() and g.max() <= bounds[1]
    assert (result.g_min, result.g_max) == (g.min(), g.max())
    assert result.n_valid == len(w) and result.negative == int(np.sum(w < 0)) and result.zero == 0
    assert result.efficiency == pytest.approx(100.0 * w.sum() ** 2 / (len(w) * np.sum(w * w)), rel=1e-9)


def test_unbounded_linear_is_one_step_and_raking_equals_quelm_rake():
    table = sample()
    linear = quelm.calibrate(table, counts(), base_weight="w")
    assert (linear.results.converged, linear.results.iterations) == (True, 1)
    raked = quelm.rake(table, {"a": A_SHARES, "b": B_SHARES}, base_weight="w", convergence_threshold=1e-14,
                       max_iterations=1000, total=POPULATION)
    calibrated = quelm.calibrate(table, counts(), method="raking", base_weight="w", tolerance=1e-13)
    np.testing.assert_allclose(values(calibrated.weights), values(raked.weights), rtol=1e-9, atol=0)


@pytest.mark.parametrize("engine", ["memory", "duckdb"])
@pytest.mark.parametrize("how", ["margins", "continuous", "cluster"])
def test_converged_means_every_category_within_the_tolerance(engine, how):
    """Each margin's first category is no constraint beside the population (its total
    follows from the others), yet converged promises it too: its gap adds up the others'
    and once passed the tolerance 2.7 times while the constraints met it. (The clusters
    keep one design weight each, so the rows meet the clusters' totals.)"""
    table = pa.table({"d": [2.0, 3.0, 2.0, 3.0, 1.0, 2.0, 2.0, 1.0], "m0": [1, 1, 0, 0, 2, 0, 2, 2],
                      "m1": [0, 0, 1, 0, 0, 1, 1, 1], "x": [1.0, 2.0, 0.5, 1.5, 3.0, 2.0, 1.0, 0.5]})
    totals: dict = {"m0": {0: 3.0, 1: 3.0, 2: 6.0}, "m1": {0: 3.0, 1: 9.0}}
    options = dict(base_weight="d", method="raking", tolerance=1e-3)
    if how == "continuous":
        totals["x"] = 17.0
    if how == "cluster":
        table = pa.table({"d": [1.0, 1.0, 1.0, 2.0, 1.0, 1.0, 1.0, 3.0, 2.0, 3.0, 2.0, 2.0, 3.0],
                          "m0": [1, 2, 2, 0, 2, 0, 0, 2, 0, 1, 0, 0, 2],
                          "m1": [1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1],
                          "cl": [0, 0, 0, 4, 0, 0, 0, 2, 1, 2, 4, 4, 5]})
        totals = {"m0": {0: 3.0, 1: 3.0, 2: 10.0}, "m1": {0: 6.0, 1: 10.0}}
        options["cluster"] = "cl"
    if engine == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        from quelm import duckdb as quelm_duckdb

        done = quelm_duckdb.calibrate(duckdb.connect().from_arrow(table), totals, **options)
    else:
        done = quelm.calibrate(table, totals, **options)
    assert done.results.converged
    margins = pa.table(done.margins())
    gaps = [abs(g) / (1.0 + abs(t)) for g, t in zip(margins.column("gap").to_pylist(),
                                                     margins.column("target").to_pylist())]
    assert max(gaps) < 1e-3
    assert done.results.max_gap == pytest.approx(max(gaps), rel=1e-9)


def test_bounded_raking_converged_means_every_category_within_the_threshold():
    # quelm.rake(bounds=) runs the same solver: its converged promised the first category
    # of a margin too, whose gap (0.022 here) passed the threshold while the others met it.
    table = pa.table({"d": [2.0, 2.0, 2.0, 3.0, 2.0, 2.0, 2.0, 2.0], "m0": [2, 0, 1, 1, 2, 2, 0, 2],
                      "m1": [1, 0, 0, 1, 0, 1, 1, 1]})
    targets = {"m0": {0: 1 / 11, 1: 5 / 11, 2: 5 / 11}, "m1": {0: 0.375, 1: 0.625}}
    done = quelm.rake(table, targets, base_weight="d", bounds=(0.3, 3.0), convergence_threshold=1e-2)
    assert done.results.converged
    assert done.results.max_target_gap < 1e-2
    w = np.asarray(done.weights.to_pylist())
    w = w / w.mean()  # the threshold's scale: the weights average 1
    for name, shares in targets.items():
        codes = np.asarray(table.column(name).to_pylist())
        for k, share in shares.items():
            assert abs(share * len(w) - w[codes == k].sum()) / (share * len(w) + 1) < 1e-2


def test_shares_without_a_population_are_of_the_base_weights_sum():
    """Margins of shares and no population: counts of the sample's estimated population
    (Σ d), the weights' sum kept there; with a population, counts of it."""
    table = sample(500)
    d = table.column("w").to_numpy()
    shares = {"a": A_SHARES, "b": {k: 100 * v for k, v in B_SHARES.items()}}
    out = quelm.calibrate(table, shares, base_weight="w")
    assert values(out.weights).sum() == pytest.approx(d.sum(), rel=1e-12)
    assert margin_rows(out)[("category", "a", "z")]["target"] == pytest.approx(0.4 * d.sum(), rel=1e-12)
    given = quelm.calibrate(table, shares, base_weight="w", population=2000.0)
    assert values(given.weights).sum() == pytest.approx(2000.0, rel=1e-12)
    as_counts = quelm.calibrate(table, counts(2000.0), base_weight="w")
    np.testing.assert_allclose(values(given.weights), values(as_counts.weights), rtol=1e-12, atol=0)


CLUSTER_METHODS = [("linear", None), ("raking", None), ("logit", (0.05, 20.0))]


@pytest.mark.parametrize("method, bounds", CLUSTER_METHODS)
def test_cluster_rows_share_one_weight(method, bounds):
    table = sample()
    # Design weights constant within a cluster: the rows' sums then meet the totals too.
    psu = table.column("psu").to_numpy()
    d = 1.0 + (psu % 5) / 4.0
    table = table.set_column(table.schema.get_field_index("w"), "w", pa.array(d))
    out = quelm.calibrate(table, {"inc": 2000.0 * 10.0}, population=2000.0, base_weight="w", cluster="psu",
                          method=method, bounds=bounds)
    assert out.results.converged
    g = values(out.g)
    w = values(out.weights)
    for p in np.unique(psu):
        assert np.all(g[psu == p] == g[psu == p][0])
    assert len(np.unique(g)) > 10  # the clusters do get adjustments of their own
    assert np.sum(w) == pytest.approx(2000.0, rel=1e-9)
    assert np.sum(w * table.column("inc").to_numpy()) == pytest.approx(20000.0, rel=1e-9)


@pytest.mark.parametrize("cluster", [None, "psu"])
@pytest.mark.parametrize("method, bounds", CLUSTER_METHODS)
def test_frequency_equals_repeated_rows(method, bounds, cluster):
    table = sample(400)
    f = table.column("f").to_numpy()
    repeated = table.take(np.repeat(np.arange(len(f)), f))
    options = dict(population=800.0, method=method, bounds=bounds, cluster=cluster, base_weight="w")
    counted = quelm.calibrate(table, {"inc": 800.0 * 10.0}, frequency="f", **options)
    expanded = quelm.calibrate(repeated, {"inc": 800.0 * 10.0}, **options)
    assert counted.results.converged and expanded.results.converged
    np.testing.assert_allclose(np.repeat(values(counted.weights), f), values(expanded.weights), rtol=1e-12, atol=0)
    assert counted.results.n_valid == expanded.results.n_valid == f.sum()
    sums = expected_sums(table, values(counted.weights), f)
    assert margin_rows(counted)[("total", "inc", None)]["after"] == pytest.approx(sums[("total", "inc", None)])


def test_groups_are_calibrated_on_their_own():
    table = sample()
    totals = {"inc": 700.0 * 10.0}
    out = quelm.calibrate(table, totals, by="region", population=700.0, method="raking", base_weight="w")
    region = table.column("region").to_numpy(zero_copy_only=False)
    assert list(out.results) == list(dict.fromkeys(region.tolist()))
    w = values(out.weights)
    for key, result in out.results.items():
        alone = quelm.calibrate(table.filter(pc.equal(table["region"], key)), totals, population=700.0,
                                method="raking", base_weight="w")
        assert np.array_equal(w[region == key], values(alone.weights))
        assert result == alone.results
    diagnostics = out.diagnostics()
    assert diagnostics.column("region").to_pylist() == list(out.results)
    assert diagnostics.column("iterations").to_pylist() == [r.iterations for r in out.results.values()]


ONE_CPU = r"""
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import test_calibrate as t
sys.stdout.write(t.bits_run().hex())
"""


def bits_run():
    table = sample(300000, seed=5)
    population = 1.7 * float(np.sum(table.column("f").to_numpy()))
    out = quelm.calibrate(table, {"inc": population * 10.0}, population=population, method="logit",
                          bounds=(0.3, 3.0), base_weight="w", frequency="f")
    assert out.results.converged
    return values(out.weights).tobytes()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_same_bits_on_one_cpu():
    here = bits_run()
    done = subprocess.run([sys.executable, "-c", ONE_CPU, str(Path(__file__).parent)], capture_output=True,
                          text=True, check=True)
    assert bytes.fromhex(done.stdout) == here


# ---------------------------------------------------------------------------------------
# Producers, frame types, nulls and rows left out


def with_nulls(n=600):
    table = sample(n)
    a = table.column("a").to_pylist()
    a[5] = None
    inc = table.column("inc").to_pylist()
    inc[9] = None
    return table.set_column(0, "a", pa.array(a)).set_column(2, "inc", pa.array(inc))


def producer(frame, table):
    if frame == "pandas":
        return table.to_pandas()
    if frame == "polars":
        pytest.importorskip("polars")
        return pl.from_arrow(table)
    if frame == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        return duckdb.from_arrow(table).arrow()
    if frame == "recordbatch":
        return table.combine_chunks().to_batches()[0]
    return table


@pytest.mark.parametrize("frame", ["pyarrow", "recordbatch", "pandas", "polars", "duckdb"])
def test_producers_and_nulls(frame):
    table = with_nulls()
    data = producer(frame, table)
    totals = {**counts(600.0), "inc": 600.0 * 10.0}
    out = quelm.calibrate(data, totals, method="raking")
    w, g = values(out.weights), values(out.g)
    assert np.flatnonzero(np.isnan(w)).tolist() == [5, 9] and np.flatnonzero(np.isnan(g)).tolist() == [5, 9]
    assert out.results.n_valid == 598
    reference = quelm.calibrate(table, totals, method="raking")
    np.testing.assert_array_equal(w, values(reference.weights))
    # Without drop_nulls a null is a category of its own, given by the key None.
    with_null = {"a": {"x": 0.3 * 600, "y": 0.3 * 600, "z": 0.39 * 600, None: 0.01 * 600},
                 "b": counts(600.0)["b"]}
    kept = quelm.calibrate(producer(frame, table), with_null, drop_nulls=False, method="raking")
    assert not np.isnan(values(kept.weights)).any()
    row = margin_rows(kept)[("category", "a", None)]
    assert row["target"] == pytest.approx(6.0) and row["after"] == pytest.approx(6.0, rel=1e-9)
    assert values(kept.weights)[5] == pytest.approx(6.0, rel=1e-9)


def test_frame_types_in_and_out():
    table = sample(300)
    expected = values(quelm.calibrate(table, counts(), base_weight="w").weights)

    out = quelm.calibrate(table, counts(), base_weight="w")
    assert isinstance(out.table, pa.Table) and isinstance(out.weights, pa.ChunkedArray)
    assert isinstance(out.g, pa.ChunkedArray) and out.table.column_names == table.column_names + ["weight"]

    batch = table.combine_chunks().to_batches()[0]
    out = quelm.calibrate(batch, counts(), base_weight="w", weight_column="wt")
    assert isinstance(out.table, pa.RecordBatch) and isinstance(out.weights, pa.Array) and isinstance(out.g, pa.Array)
    assert out.table.schema.names[-1] == "wt"

    frame = table.to_pandas()
    frame.index = frame.index + 100
    out = quelm.calibrate(frame, counts(), base_weight="w")
    assert isinstance(out.table, pd.DataFrame) and isinstance(out.weights, pd.Series) and isinstance(out.g, pd.Series)
    assert list(out.table.index) == list(frame.index) and list(out.g.index) == list(frame.index)
    assert "weight" not in frame.columns
    np.testing.assert_array_equal(out.weights.to_numpy(), expected)

    pytest.importorskip("polars")
    out = quelm.calibrate(pl.from_arrow(table), counts(), base_weight="w")
    assert isinstance(out.table, pl.DataFrame) and isinstance(out.weights, pl.Series) and isinstance(out.g, pl.Series)
    np.testing.assert_array_equal(out.weights.to_numpy(), expected)
    np.testing.assert_allclose(out.g.to_numpy() * table.column("w").to_numpy(), expected, rtol=1e-15)


GROUP_VALUES = {
    "int": (pa.int64(), [7, -3, 12]),
    "text": (pa.string(), ["north", "south", "east"]),
    "date": (pa.date32(), [datetime.date(2024, 1, 2), datetime.date(1969, 12, 31), datetime.date(2000, 2, 29)]),
}


@pytest.mark.parametrize("frame", ["pyarrow", "pandas", "polars"])
@pytest.mark.parametrize("kind, keys", GROUP_VALUES.values(), ids=GROUP_VALUES.keys())
def test_by_keys_results_by_the_datas_own_values(kind, keys, frame):
    """Groups of ints, texts, dates and nulls: results keyed by the data's values, in the order
    of their first rows; each group weighted as by itself; the column comes back as it was."""
    table = sample(900)
    codes = np.random.default_rng(8).integers(0, 4, table.num_rows)
    column = pa.array([None if c == 3 else keys[c] for c in codes], kind)
    table = table.append_column("grp", column)
    out = quelm.calibrate(producer(frame, table), counts(), by="grp", base_weight="w", method="raking")
    assert list(out.results) == list(dict.fromkeys(column.to_pylist()))
    assert None in out.results and all(r.converged for r in out.results.values())
    w = values(out.weights)
    for key in out.results:
        rows = np.array([v == key for v in column.to_pylist()]) if key is not None else np.array(
            [v is None for v in column.to_pylist()])
        assert np.sum(w[rows]) == pytest.approx(POPULATION, rel=1e-9)
    assert out.diagnostics().column("grp").to_pylist() == list(out.results)
    assert set(out.margins().column("grp").to_pylist()) == set(out.results)
    if frame == "pyarrow":
        assert out.table.column("grp").type == kind
        assert out.margins().column("grp").type == kind and out.diagnostics().column("grp").type == kind


def test_rows_left_out_and_empty_categories():
    table = sample(500)
    w = table.column("w").to_pylist()
    w[0], w[1] = None, 0.0
    table = table.set_column(table.schema.get_field_index("w"), "w", pa.array(w))
    # A category without rows and a zero total is dropped (but reported).
    totals = counts()
    totals["b"][9] = 0.0
    out = quelm.calibrate(table, totals, base_weight="w")
    weight, g = values(out.weights), values(out.g)
    assert math.isnan(weight[0]) and weight[1] == 0.0 and math.isnan(g[0]) and math.isnan(g[1])
    assert not np.isnan(weight[2:]).any()
    row = margin_rows(out)[("category", "b", "9")]
    assert (row["target"], row["before"], row["after"], row["relative_gap"]) == (0.0, 0.0, 0.0, None)
    # The row of base weight 0 keeps its 0 and is no calibrated respondent (nor a "zero" of the results).
    assert out.results.converged and out.results.n_valid == 498 and out.results.zero == 0


# ---------------------------------------------------------------------------------------
# Errors


CALL_ERRORS = {
    "totals not a mapping": (dict(totals=[("a", 1.0)]), TypeError, "totals must be a mapping, not 'list'"),
    "total nan": (dict(totals={"inc": math.nan}), ValueError, "totals['inc'] is nan; a population total is a finite"),
    "total inf": (dict(totals={"inc": math.inf}), ValueError, "totals['inc'] is inf"),
    "total str": (dict(totals={"inc": "12"}), TypeError, "totals['inc'] must be a mapping of categories to counts or "
                                                          "a number (the column's population total), not 'str'"),
    "total None": (dict(totals={"inc": None}), TypeError, "not 'NoneType'"),
    "category count nan": (dict(totals={"a": {"x": 1.0, "y": math.nan, "z": 2.0}}), ValueError, "nan"),
    "both kinds": (dict(totals={"a": {"x": 1.0, "y": 1.0, "z": 1.0}, ("a",): 3.0}), TypeError,
                   "a continuous total belongs to one column name"),
    "both kinds crossed": (dict(totals={("a", "b"): {("x", 0): 1.0}, "b": 5.0}), ValueError,
                           "column 'b' is given both category totals and a numeric total"),
    "empty": (dict(totals={}), ValueError, "totals is empty"),
    "method unknown": (dict(method="cubic"), ValueError, "method must be one of 'linear', 'raking', 'logit', "
                                                         "not 'cubic'"),
    "method not str": (dict(method=1), TypeError, "method must be a str"),
    "logit without bounds": (dict(method="logit"), ValueError, "method 'logit' needs bounds=(L, U)"),
    "logit infinite bound": (dict(method="logit", bounds=(0.5, math.inf)), ValueError,
                             "method 'logit' needs finite bounds, not (0.5, inf)"),
    "L >= 1": (dict(bounds=(1.0, 3.0)), ValueError, "bounds must satisfy L < 1 < U (g = 1 keeps a base weight), "
                                                    "not (1.0, 3.0)"),
    "U <= 1": (dict(bounds=(0.5, 1.0)), ValueError, "not (0.5, 1.0)"),
    "bound nan": (dict(bounds=(math.nan, 2.0)), ValueError, "not (nan, 2.0)"),
    "bounds not a pair": (dict(bounds=(0.5, 2.0, 3.0)), TypeError, "bounds must be a pair (L, U) of numbers, "
                                                                   "not (0.5, 2.0, 3.0)"),
    "bounds a str": (dict(bounds="02"), TypeError, "bounds must be a pair (L, U) of numbers, not '02'"),
    "bounds of text": (dict(bounds=("a", 2.0)), TypeError, "bounds must be a pair (L, U) of numbers"),
    "population disagrees": (dict(population=1000.0), ValueError, "population is 1,000 but the margins in counts "
                                                                  "sum to 1,530; no weights sum to both"),
    "shares short of 1": (dict(totals={"a": {"x": 0.3, "y": 0.3, "z": 0.3}}), ValueError,
                          "totals: the shares of margin 'a' sum to 0.9, not 1: every calibrated row is in one of "
                          "its categories"),
    "percentages short of 100": (dict(totals={"a": {"x": 40.0, "y": 30.0, "z": 25.0}}), ValueError,
                                 "sum to 95, not 100: every calibrated row is in one of its categories, so no "
                                 "weights meet them and sum to the population; give shares that sum to 100, or "
                                 "counts (totals_are='counts' reads them so)"),
    "population zero": (dict(totals={"inc": 5.0}, population=0.0), ValueError,
                        "population must be a positive finite number (the population size), not 0.0"),
    "population negative": (dict(totals={"inc": 5.0}, population=-3), ValueError, "not -3.0"),
    "population text": (dict(population="1530"), TypeError, "argument 'population'"),
    "max_iterations 0": (dict(max_iterations=0), ValueError, "max_iterations must be 1 or more, not 0"),
    "max_iterations float": (dict(max_iterations=2.5), TypeError, "argument 'max_iterations'"),
    "tolerance 0": (dict(tolerance=0.0), ValueError, "tolerance must be a positive finite number, not 0.0"),
    "tolerance negative": (dict(tolerance=-1e-9), ValueError, "not -1e-09"),
    "tolerance nan": (dict(tolerance=math.nan), ValueError, "not nan"),
    "totals_are unknown": (dict(totals_are="shares"), ValueError, "totals_are"),
    "by not names": (dict(by=3), TypeError, "by must be a column name or a sequence of column names, not 3"),
    "cluster not a name": (dict(cluster=1), TypeError, "cluster must be a column name, not 'int'"),
    "weight_column not str": (dict(weight_column=None), TypeError, "weight_column must be a str, not 'NoneType'"),
}


@pytest.mark.parametrize("options, error, message", CALL_ERRORS.values(), ids=CALL_ERRORS.keys())
def test_bad_arguments(options, error, message):
    options = {"totals": counts(), **options}
    with pytest.raises(error) as caught:
        quelm.calibrate(sample(60), **options)
    assert message in str(caught.value)


def bad_table():
    table = sample(200)
    inc = table.column("inc").to_pylist()
    inc[7] = None
    psu = table.column("psu").to_pylist()
    psu[4] = None
    w = table.column("w").to_numpy()
    neg = w.copy()
    neg[3] = -1.0
    is_y = (table.column("a").to_numpy(zero_copy_only=False) == "y").astype(np.float64)
    return (table.set_column(2, "inc", pa.array(inc)).set_column(5, "psu", pa.array(psu))
            .append_column("w2", pa.array(2 * w)).append_column("neg", pa.array(neg))
            .append_column("is_y", pa.array(is_y)).append_column("zero", pa.array(np.zeros(len(w)))))


NATIVE_ERRORS = {
    "missing column": (dict(totals={"nope": 3.0}), "'nope'"),
    "missing margin column": (dict(totals={"nope": {"p": 3.0}}), "'nope'"),
    "continuous not numeric": (dict(totals={"a": 1.0}, population=200.0), "column 'a' given in continuous is not numeric"),
    "continuous null kept": (dict(totals={"inc": 1.0}, population=200.0, drop_nulls=False),
                             "continuous column 'inc' has a null at row 7"),
    "cluster null kept": (dict(totals={"w": 300.0}, population=200.0, cluster="psu", drop_nulls=False),
                          "cluster column 'psu' has a null at row 4"),
    "category without a total": (dict(totals={"a": {"x": 0.5, "y": 0.5}}), "column 'a' has the category 'z' at row"),
    "total without rows": (dict(totals={"b": {0: 1.0, 1: 1.0, 2: 1.0, 3: 1.0, 7: 1.0}}),
                           "margin 'b' has a total for the category '7', which no calibrated row has"),
    "collinear continuous": (dict(totals={"w": 1.0, "w2": 2.0}, population=200.0),
                             "calibration columns 'w' and 'w2' are collinear"),
    "collinear with a category": (dict(totals={"a": {"x": 1.0, "y": 1.0, "z": 1.0}, "is_y": 1.0}),
                                  "calibration columns 'a=y' and 'is_y' are collinear"),
    "crossed margin and its own": (dict(totals={("a", "b"): {(a, b): 1.0 for a in "xyz" for b in range(4)},
                                                "a": {"x": 4.0, "y": 4.0, "z": 4.0}}),
                                   "'a x b=y x 0', 'a x b=y x 1', 'a x b=y x 2', 'a x b=y x 3' and 'a=y' are collinear"),
    "negative base weight": (dict(totals={"inc": 1.0}, population=200.0, base_weight="neg"),
                             "Base weight column 'neg' has the value -1 at row 3"),
    "every base weight 0": (dict(totals={"a": {"x": 0.3, "y": 0.3, "z": 0.4}}, base_weight="zero"),
                            "there is no row to weight: every row is left out, 200 for a 0 in the base weight 'zero'"),
}


@pytest.mark.parametrize("options, message", NATIVE_ERRORS.values(), ids=NATIVE_ERRORS.keys())
def test_errors_of_the_data(options, message):
    with pytest.raises(ValueError) as caught:
        quelm.calibrate(bad_table(), **options)
    assert message in str(caught.value)


@pytest.mark.parametrize("value, text", [(-0.5, "-0.5"), (math.inf, "inf"), (math.nan, "NaN")])
@pytest.mark.parametrize("call", ["calibrate", "rake"])
def test_first_bad_base_weight_of_a_long_column(value, text, call):
    # Bad values past the first few thousand rows, and a null whose slot holds a negative
    # number (not a value, so not refused) before them.
    n = 20_000
    rng = np.random.default_rng(3)
    w = rng.uniform(0.5, 2.0, n)
    w[9_000] = -3.0
    w[[12_345, 17_000]] = value
    null = np.zeros(n, dtype=bool)
    null[9_000] = True
    table = pa.table({"a": rng.integers(0, 3, n), "w": pa.array(w, mask=null)})
    targets = {"a": {0: 0.3, 1: 0.3, 2: 0.4}}
    with pytest.raises(ValueError, match=f"Base weight column 'w' has the value {text} at row 12345;"):
        if call == "calibrate":
            quelm.calibrate(table, targets, method="raking", base_weight="w")
        else:
            quelm.rake(table, targets, base_weight="w")
    w[[12_345, 17_000]] = 1.0
    fine = pa.table({"a": table.column("a"), "w": pa.array(w, mask=null)})
    assert quelm.calibrate(fine, targets, method="raking", base_weight="w").results.n_valid == n - 1


# ---------------------------------------------------------------------------------------
# Reports: margins, diagnostics, pictures, the page and the doctor


def test_margins_and_diagnostics_with_groups():
    table = sample(800)
    totals = {**counts(1000.0), "inc": 10100.0}
    out = quelm.calibrate(table, totals, base_weight="w", frequency="f", by="region", method="logit",
                          bounds=(0.1, 8.0))
    margins = out.margins()
    assert margins.column_names == ["region", "kind", "margin", "category", "target", "before", "after", "gap",
                                    "relative_gap"]
    region = table.column("region").to_numpy(zero_copy_only=False)
    w, d, f = values(out.weights), table.column("w").to_numpy(), table.column("f").to_numpy()
    targets = {("population", None, None): 1000.0, ("total", "inc", None): 10100.0,
               **{("category", "a", k): v * 1000.0 for k, v in A_SHARES.items()},
               **{("category", "b", str(k)): v * 1000.0 for k, v in B_SHARES.items()}}
    for key in out.results:
        rows = region == key
        part = table.filter(pa.array(rows))
        after, before = expected_sums(part, w[rows], f[rows]), expected_sums(part, d[rows], f[rows])
        group = [r for r in margins.to_pylist() if r["region"] == key]
        assert len(group) == len(targets)
        for r in group:
            label = (r["kind"], r["margin"], r["category"])
            assert r["target"] == pytest.approx(targets[label], rel=1e-12)
            assert r["before"] == pytest.approx(before[label], rel=1e-12)
            assert r["after"] == pytest.approx(after[label], rel=1e-12)
            assert r["relative_gap"] == pytest.approx((after[label] - targets[label]) / targets[label], abs=1e-9)
    diagnostics = out.diagnostics()
    assert diagnostics.column_names == ["region", "n_valid", "converged", "iterations", "max_gap", "efficiency",
                                        "design_effect", "g_min", "g_max", "negative", "zero"]
    g = values(out.g)
    for r in diagnostics.to_pylist():
        rows = region == r["region"]
        wf = w[rows] * f[rows]
        kish = np.sum(wf) ** 2 / (np.sum(f[rows]) * np.sum(w[rows] ** 2 * f[rows]))
        assert r["n_valid"] == f[rows].sum() and r["converged"] and r["max_gap"] < 1e-10
        assert r["efficiency"] == pytest.approx(kish, rel=1e-9)
        assert r["design_effect"] == pytest.approx(1 / kish, rel=1e-9)
        assert (r["g_min"], r["g_max"]) == (g[rows].min(), g[rows].max())
        assert 0.1 <= r["g_min"] and r["g_max"] <= 8.0
        assert (r["negative"], r["zero"]) == (0, 0)


@pytest.mark.parametrize("same", [False, True], ids=["spread", "every g the same"])
@pytest.mark.parametrize("kind", ["g", "totals"])
def test_plot_returns_a_figure(kind, same):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    table = sample(300)
    totals = counts(600.0)
    if same:
        # Twice what the base weights give, in every category: every g is 2.
        before = quelm.calibrate(table, totals, base_weight="w").margins().to_pylist()
        totals = {m: {(int(r["category"]) if m == "b" else r["category"]): 2.0 * r["before"]
                      for r in before if r["margin"] == m} for m in ("a", "b")}
    out = quelm.calibrate(table, totals, base_weight="w", method="linear", bounds=(0.5, 2.5))
    assert out.results.converged
    figure = out.plot(kind)
    assert isinstance(figure, matplotlib.figure.Figure)
    ax = figure.axes[0]
    if kind == "g":
        assert sum(p.get_height() for p in ax.patches) == 300  # a histogram of every row's g
        assert len(ax.patches) == (1 if same else len(ax.patches)) and len(ax.patches) >= 1
        assert sorted(line.get_xdata()[0] for line in ax.lines) == [0.5, 2.5]
    else:
        assert len(ax.patches) == 2 * 8  # before and after, for the population and 7 categories
        assert "b = 3" in [t.get_text() for t in ax.get_yticklabels()]
    plt.close(figure)
    with pytest.raises(ValueError, match="kind must be 'g' or 'totals', not 'h'"):
        out.plot("h")


def test_to_html_is_a_full_page_with_the_totals_escaped():
    table = sample(300)
    a = ["<b>" if v == "x" else v for v in table.column("a").to_pylist()]
    table = table.set_column(0, "a", pa.array(a))
    totals = {"a": {"<b>": 459.0, "y": 459.0, "z": 612.0}, "inc": 15300.0}
    out = quelm.calibrate(table, totals, base_weight="w", method="raking")
    page = out.to_html(title="Wave <1> & co", source="survey <2>.parquet")
    assert page.lstrip().lower().startswith("<!doctype html>") and page.rstrip().endswith("</html>")
    assert "a = &lt;b&gt;" in page and "a = <b>" not in page
    assert "Wave &lt;1&gt; &amp; co" in page and "survey &lt;2&gt;.parquet" in page
    for text in ("raking", "459", "612", "15,300", "1,530", "total of inc"):
        assert text in page, text
    with pytest.raises(TypeError, match="title must be a str"):
        out.to_html(title=3)


def test_check_reports_negative_weights_and_no_convergence():
    # An unbounded linear calibration pulled far from the sample: category x is a tenth of the
    # sample, its rows weighted up, and a strong pull on inc within it drives g below 0.
    n = 400
    rng = np.random.default_rng(11)
    a = np.where(np.arange(n) < 40, "x", "y")
    inc = rng.normal(10.0, 3.0, n)
    table = pa.table({"a": a, "inc": inc})
    out = quelm.calibrate(table, {"a": {"x": 200.0, "y": 200.0}, "inc": 200.0 * 16.0 + 200.0 * 10.0})
    w = values(out.weights)
    assert out.results.converged and (w < 0).any()
    assert out.results.negative == int(np.sum(w < 0))
    findings = out.check()
    negative = [f for f in findings if f.code == "negative-weights"]
    assert len(negative) == 1 and f"{int(np.sum(w < 0))} negative weights" in str(negative[0])
    assert not [f for f in findings if f.code == "not-converged"]

    raking = quelm.calibrate(sample(600), {**counts(600.0), "inc": 6600.0}, base_weight="w", method="raking",
                             max_iterations=1)
    assert not raking.results.converged and raking.results.iterations == 1
    codes = [f.code for f in raking.check()]
    assert "not-converged" in codes and "negative-weights" not in codes
    stalled = [f for f in raking.check() if f.code == "not-converged"][0]
    assert "after 1 iterations" in str(stalled)


def test_repr_and_unpacking():
    out = quelm.calibrate(sample(300), counts(), base_weight="w", by="region", method="raking")
    table, results = out
    assert table is out.table and results is out.results
    text = repr(out)
    assert text.startswith("Calibrated(method='raking'") and "groups=2" in text and "group 'north':" in text


# ---------------------------------------------------------------------------------------
# R survey's calibrate()


R_CALIBRATE = r"""
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]
design <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat)
pop <- c(`(Intercept)` = nrow(apipop), stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
         api99 = sum(apipop$api99))
lin <- calibrate(design, ~stype + api99, population = pop, calfun = "linear")
rak <- calibrate(design, ~stype + api99, population = pop, calfun = "raking", epsilon = 1e-12, maxit = 100)
write.csv(data.frame(stype = as.character(apistrat$stype), api99 = apistrat$api99, pw = apistrat$pw,
                     linear = weights(lin), raking = weights(rak)), file.path(out, "cal.csv"), row.names = FALSE)
write.csv(data.frame(name = names(pop), total = unname(pop), E = sum(apipop$stype == "E")),
          file.path(out, "pop.csv"), row.names = FALSE)
"""


@needs_r("survey")
@pytest.mark.parametrize("method", ["linear", "raking"])
def test_agrees_with_r_survey_calibrate(tmp_path, method):
    run_r(R_CALIBRATE, tmp_path)
    data = pacsv.read_csv(tmp_path / "cal.csv",
                          convert_options=pacsv.ConvertOptions(column_types={"stype": pa.string()}))
    pop = pacsv.read_csv(tmp_path / "pop.csv").to_pydict()
    total = dict(zip(pop["name"], pop["total"]))
    totals = {"stype": {"E": float(pop["E"][0]), "H": total["stypeH"], "M": total["stypeM"]},
              "api99": total["api99"]}
    out = quelm.calibrate(data.select(["stype", "api99", "pw"]), totals, population=total["(Intercept)"],
                          base_weight="pw", method=method, tolerance=1e-12)
    assert out.results.converged
    np.testing.assert_allclose(values(out.weights), data.column(method).to_numpy(), rtol=1e-8, atol=0)


# ---------------------------------------------------------------------------------------
# quelm.rake's bounds: bounded raking on the cells, the raking distance of quelm.calibrate


@pytest.mark.parametrize("bounds", [(0.5, 2.4), (0.2, 5.0)])
@pytest.mark.parametrize("options", [dict(base_weight="w"), dict(), dict(base_weight="w", frequency="f"),
                                     dict(base_weight="w", by="region")], ids=["base", "none", "frequency", "by"])
def test_rake_bounds_are_bounded_raking(bounds, options):
    table = sample(900)
    targets = {"a": A_SHARES, "b": B_SHARES}
    raked = quelm.rake(table, targets, bounds=bounds, convergence_threshold=1e-13, **options)
    calibrated = quelm.calibrate(table, targets, method="raking", bounds=bounds, tolerance=1e-13, **options)
    w, cw = values(raked.weights), values(calibrated.weights)
    np.testing.assert_allclose(w, cw, rtol=1e-9, atol=0)
    g = w / (table.column("w").to_numpy() if "base_weight" in options else 1.0)
    assert bounds[0] - 1e-12 <= g.min() and g.max() <= bounds[1] + 1e-12
    unbounded = values(quelm.rake(table, targets, convergence_threshold=1e-13, **options).weights)
    # (0.5, 2.4) binds on this sample, (0.2, 5) does not.
    assert (np.max(np.abs(w / unbounded - 1)) > 1e-3) == (bounds == (0.5, 2.4))
    results = raked.results.values() if isinstance(raked.results, dict) else [raked.results]
    assert all(r.converged for r in results)


@pytest.mark.parametrize("options, error, message", [
    (dict(bounds=(0.5, 2.0), max_cap=3.0), TypeError, "bounds cannot be combined with min_cap, max_cap"),
    (dict(bounds=(0.5, 2.0), efficiency=0.8), TypeError, "bounds cannot be combined"),
    (dict(bounds=(1.0, 2.0)), ValueError, "bounds must satisfy L < 1 < U"),
    (dict(bounds=(0.5,)), TypeError, "bounds must be a pair (L, U) of numbers"),
])
def test_rake_bounds_refused(options, error, message):
    with pytest.raises(error) as caught:
        quelm.rake(sample(100), {"a": A_SHARES}, **options)
    assert message in str(caught.value)


# ---------------------------------------------------------------------------------------
# Schemes: each group value its own totals


@pytest.mark.parametrize("frame", ["pyarrow", "pandas", "polars"])
def test_schemes_calibrate_each_group_to_its_own_totals(frame):
    table = sample(600)
    north = {"a": {"x": 100.0, "y": 100.0, "z": 150.0}, "inc": 3500.0}
    if frame == "polars":
        pytest.importorskip("polars")
    data = {"pyarrow": lambda t: t, "pandas": lambda t: t.to_pandas(), "polars": lambda t: pl.from_arrow(t)}[frame](table)
    region = np.array(table.column("region").to_pylist())
    out = quelm.calibrate(data, schemes={"north": north}, default_scheme={"b": B_SHARES}, by="region",
                          base_weight="w", method="raking")
    assert list(out.results) == list(dict.fromkeys(region))
    w = values(out.weights)
    alone = quelm.calibrate(table.filter(pc.equal(table.column("region"), "north")), north, base_weight="w",
                            method="raking")
    np.testing.assert_array_equal(w[region == "north"], values(alone.weights))
    south = quelm.calibrate(table.filter(pc.equal(table.column("region"), "south")), {"b": B_SHARES},
                            base_weight="w", method="raking")
    np.testing.assert_array_equal(w[region == "south"], values(south.weights))
    margins = out.margins().to_pylist()
    assert {(m["region"], m["margin"]) for m in margins} >= {("north", "inc"), ("south", "b")}


def test_groups_without_a_scheme_keep_their_base_weights():
    table = sample(400)
    out = quelm.calibrate(table, schemes={"south": {"a": A_SHARES}}, by="region", base_weight="w")
    region = np.array(table.column("region").to_pylist())
    np.testing.assert_array_equal(values(out.weights)[region == "north"], table.column("w").to_numpy()[region == "north"])
    assert np.all(values(out.g)[region == "north"] == 1.0) and list(out.results) == ["south"]


@pytest.mark.parametrize("options, error, message", [
    (dict(schemes={"north": {"a": A_SHARES}}), TypeError, "schemes need exactly one by column"),
    (dict(schemes={"north": {"a": A_SHARES}}, by="region", population=3.0), TypeError, "population goes with totals"),
    (dict(totals={"a": A_SHARES}, schemes={"north": {"a": A_SHARES}}, by="region"), TypeError, "not both"),
    (dict(schemes={"north": {"a": {"x": 1.0, "q": 2.0}}}, by="region"), ValueError,
     "schemes['north']: column 'a' has the category"),
    (dict(schemes={"north": {"a": "many"}}, by="region"), TypeError, "schemes['north']: totals['a'] must be"),
    (dict(schemes={"east": {"a": A_SHARES}}, by="region"), ValueError, "no group of 'region' has a scheme"),
])
def test_schemes_refused(options, error, message):
    with pytest.raises(error) as caught:
        quelm.calibrate(sample(200), **options)
    assert message in str(caught.value)
