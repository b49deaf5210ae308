"""The native calibration (quelm._quelm_weighting.calibrate_table): totals met for every
method, g within its bounds, agreement with quelm.rake and with R survey's calibrate(),
clusters, frequencies, the same bits on one CPU, and the errors of bad input."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from quelm import _quelm_weighting as qw

MARGINS = [
    (["a"], [(("x",), 0.3), (("y",), 0.3), (("z",), 0.4)], True),
    (["b"], [((0,), 0.2), ((1,), 0.3), ((2,), 0.25), ((3,), 0.25)], True),
]
A_SHARES = {"x": 0.3, "y": 0.3, "z": 0.4}
B_SHARES = {0: 0.2, 1: 0.3, 2: 0.25, 3: 0.25}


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


def call(table, margins=MARGINS, *, by=(), continuous=(), population=None, base_weight="w", frequency=None,
         cluster=None, method="linear", bounds=None, max_iterations=100, tolerance=1e-10, drop_nulls=True,
         g_column="g", units=False):
    out, _, g, groups, unit_table = qw.calibrate_table(
        table, list(by), margins, list(continuous), population, base_weight, frequency, cluster, method, bounds,
        max_iterations, tolerance, drop_nulls, "weight", g_column, units)
    out = pa.table(out)
    if g is not None:
        out = out.append_column(g_column, pa.table(g).column(0))

    def label(kind, margin, category):
        if kind == "population":
            return "(intercept)"
        return margin if kind == "total" else f"{margin}={'None' if category is None else category}"

    groups = [(key, converged, iterations, gap, [(label(*c[:3]), *c[3:]) for c in constraints], *rest[:6])
              for key, _, converged, iterations, gap, constraints, *rest in groups]
    return (out, groups, unit_table) if units else (out, groups)


def column(out, name):
    return pa.table(out[0]).column(name).to_numpy(zero_copy_only=False)


def category_sums(table, w, f=None):
    """Σ w f per category of a and b, and Σ w f inc, from the output weights."""
    f = np.ones(len(w)) if f is None else f
    a = table.column("a").to_numpy(zero_copy_only=False)
    b = table.column("b").to_numpy()
    inc = table.column("inc").to_numpy()
    out = {f"a={k}": float(np.sum((w * f)[a == k])) for k in A_SHARES}
    out.update({f"b={k}": float(np.sum((w * f)[b == k])) for k in B_SHARES})
    out["inc"] = float(np.sum(w * f * inc))
    out["(intercept)"] = float(np.sum(w * f))
    return out


METHODS = [("linear", None), ("raking", None), ("logit", (0.2, 4.0)), ("linear", (0.2, 4.0)), ("raking", (0.2, 4.0))]


@pytest.mark.parametrize("method, bounds", METHODS)
@pytest.mark.parametrize("continuous", [(), (("inc", 1530.0 * 10.2),)])
def test_totals_met_and_g_within_bounds(method, bounds, continuous):
    table = sample()
    population = 1530.0
    out = call(table, continuous=continuous, population=population, method=method, bounds=bounds)
    key, converged, iterations, gap, constraints, g_min, g_max, respondents, units, negative, zero = out[1][0]
    assert converged and 1 <= iterations < 100 and gap < 1e-10
    w, g = column(out, "weight"), column(out, "g")
    assert np.allclose(w, table.column("w").to_numpy() * g, rtol=1e-15, atol=0)
    sums = category_sums(table, w)
    targets = {"(intercept)": population, **{f"a={k}": v * population for k, v in A_SHARES.items()},
               **{f"b={k}": v * population for k, v in B_SHARES.items()}}
    if continuous:
        targets["inc"] = continuous[0][1]
    assert {label for label, *_ in constraints} == set(targets)
    for label, target, before, after in constraints:
        assert target == pytest.approx(targets[label], rel=1e-12)
        assert after == pytest.approx(sums[label], rel=1e-9)
        assert abs(after - target) / (1 + abs(target)) < 1e-9
    if bounds is not None:
        assert bounds[0] <= g.min() and g.max() <= bounds[1]
    assert (g_min, g_max) == (g.min(), g.max())
    assert respondents == len(w) and negative == int(np.sum(w < 0)) and zero == 0
    assert units == (len(w) if continuous else 12)


def test_unbounded_linear_is_one_step_and_raking_equals_quelm_rake():
    table = sample()
    linear = call(table, method="linear")
    assert linear[1][0][1:3] == (True, 1)
    raked = quelm.rake(table, {"a": A_SHARES, "b": B_SHARES}, base_weight="w", convergence_threshold=1e-14,
                       max_iterations=1000)
    expected = np.asarray(raked.weights.to_numpy(), dtype=np.float64)
    calibrated = column(call(table, method="raking", tolerance=1e-13), "weight")
    np.testing.assert_allclose(calibrated, expected, rtol=1e-9, atol=0)


CLUSTER_METHODS = [("linear", None), ("raking", None), ("logit", (0.05, 20.0))]


@pytest.mark.parametrize("method, bounds", CLUSTER_METHODS)
def test_cluster_rows_share_one_weight(method, bounds):
    table = sample()
    # Design weights constant within a cluster: the rows' sums then meet the totals too.
    psu = table.column("psu").to_numpy()
    d = 1.0 + (psu % 5) / 4.0
    table = table.set_column(table.schema.get_field_index("w"), "w", pa.array(d))
    out = call(table, continuous=[("inc", 2000.0 * 10.0)], population=2000.0, cluster="psu", method=method,
               bounds=bounds)
    assert out[1][0][1] and out[1][0][8] == len(np.unique(psu))
    g = column(out, "g")
    for p in np.unique(psu):
        assert np.all(g[psu == p] == g[psu == p][0])
    for label, target, before, after in out[1][0][4]:
        assert abs(after - target) / (1 + abs(target)) < 1e-9, label


@pytest.mark.parametrize("cluster", [None, "psu"])
@pytest.mark.parametrize("method, bounds", CLUSTER_METHODS)
def test_frequency_equals_repeated_rows(method, bounds, cluster):
    table = sample(400)
    f = table.column("f").to_numpy()
    repeated = table.take(np.repeat(np.arange(len(f)), f))
    options = dict(continuous=[("inc", 800.0 * 10.0)], population=800.0, method=method, bounds=bounds, cluster=cluster)
    counted = call(table, frequency="f", **options)
    expanded = call(repeated, **options)
    assert counted[1][0][1] and expanded[1][0][1]
    np.testing.assert_allclose(np.repeat(column(counted, "weight"), f), column(expanded, "weight"), rtol=1e-12, atol=0)
    assert counted[1][0][7] == expanded[1][0][7] == f.sum()


def test_groups_are_calibrated_on_their_own():
    table = sample()
    out = call(table, by=["region"], continuous=[("inc", 700.0 * 10.0)], population=700.0, method="raking")
    assert [g[0] for g in out[1]] == sorted({*table.column("region").to_pylist()}, key=table.column("region").to_pylist().index)
    w = column(out, "weight")
    region = table.column("region").to_numpy(zero_copy_only=False)
    for group in out[1]:
        alone = call(table.filter(pa.compute.equal(table["region"], group[0])),
                     continuous=[("inc", 700.0 * 10.0)], population=700.0, method="raking")
        assert np.array_equal(w[region == group[0]], column(alone, "weight"))


ONE_CPU = r"""
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path.insert(0, sys.argv[1])
import test_calibrate_core as t
sys.stdout.write(t.bits_run().hex())
"""


def bits_run():
    table = sample(300000, seed=5)
    population = 1.7 * float(np.sum(table.column("f").to_numpy()))
    out = call(table, continuous=[("inc", population * 10.0)], population=population, method="logit",
               bounds=(0.3, 3.0), frequency="f")
    assert out[1][0][1]
    return column(out, "weight").tobytes()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_same_bits_on_one_cpu():
    here = bits_run()
    done = subprocess.run([sys.executable, "-c", ONE_CPU, str(Path(__file__).parent)], capture_output=True,
                          text=True, check=True)
    assert bytes.fromhex(done.stdout) == here


@pytest.mark.parametrize("frame", ["pyarrow", "pandas", "polars", "duckdb"])
def test_producers_and_nulls(frame):
    table = sample(600)
    a = table.column("a").to_pylist()
    a[5] = None
    inc = table.column("inc").to_pylist()
    inc[9] = None
    table = table.set_column(0, "a", pa.array(a)).set_column(2, "inc", pa.array(inc))
    if frame == "pandas":
        data = table.to_pandas()
    elif frame == "polars":
        data = pytest.importorskip("polars").from_arrow(table)
    elif frame == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        data = duckdb.from_arrow(table).arrow()
    else:
        data = table
    out = call(data, continuous=[("inc", 600.0 * 10.0)], population=600.0, method="raking")
    w, g = pa.table(out[0]).column("weight"), pa.table(out[0]).column("g")
    assert w.null_count == 2 and not w[5].is_valid and not w[9].is_valid and not g[5].is_valid
    assert out[1][0][7] == 598
    # Without drop_nulls a null is a category of its own, given by the key None.
    with_null = [(["a"], [(("x",), 0.3), (("y",), 0.3), (("z",), 0.39), ((None,), 0.01)], True), MARGINS[1]]
    kept = call(data, with_null, drop_nulls=False, method="raking")
    assert pa.table(kept[0]).column("weight").null_count == 0
    assert [c for c in kept[1][0][4] if c[0] == "a=None"][0][3] == pytest.approx(0.01 * kept[1][0][4][0][1])


def test_rows_left_out_and_empty_categories():
    table = sample(500)
    w = table.column("w").to_pylist()
    w[0], w[1] = None, 0.0
    table = table.set_column(table.schema.get_field_index("w"), "w", pa.array(w))
    # A category without rows and a zero total is dropped (but reported).
    margins = [MARGINS[0], (["b"], [*MARGINS[1][1], ((9,), 0.0)], True)]
    out = call(table, margins, method="linear")
    weight, g = pa.table(out[0]).column("weight"), pa.table(out[0]).column("g")
    assert not weight[0].is_valid and weight[1].as_py() == 0.0 and not g[0].is_valid and not g[1].is_valid
    assert ("b=9", 0.0, 0.0, 0.0) in out[1][0][4] and out[1][0][1]


def test_units_table():
    table = sample(300)
    out = call(table, continuous=[("inc", 3000.0)], population=300.0, units=True)
    units = pa.table(out[2])
    assert units.column_names == ["group", "d", "(intercept)", "a=y", "a=z", "b=1", "b=2", "b=3", "inc"]
    d = units.column("d").to_numpy()
    befores = {label: before for label, _, before, _ in out[1][0][4]}
    for name in units.column_names[2:]:
        assert float(np.sum(d * units.column(name).to_numpy())) == pytest.approx(befores[name], rel=1e-12)


def bad_tables():
    table = sample(200)
    inc = table.column("inc").to_pylist()
    inc[7] = None
    psu = table.column("psu").to_pylist()
    psu[4] = None
    return table.set_column(2, "inc", pa.array(inc)).set_column(5, "psu", pa.array(psu))


ERRORS = [
    (dict(continuous=[("a", 1.0)]), "column 'a' given in continuous is not numeric"),
    (dict(continuous=[("inc", 1.0)], drop_nulls=False), "continuous column 'inc' has a null at row 7"),
    (dict(cluster="psu", drop_nulls=False), "cluster column 'psu' has a null at row 4"),
    (dict(margins=[(["a"], [(("x",), 0.5), (("y",), 0.5)], True)]), "column 'a' has the category 'z' at row"),
    (dict(margins=[MARGINS[0], (["b"], [*MARGINS[1][1], ((7,), 0.1)], True)]),
     "margin 'b' has a total for the category '7', which no calibrated row has"),
    (dict(margins=[MARGINS[0], (["a"], [(("x",), 0.3), (("y",), 0.3), (("z",), 0.4)], True)]),
     "calibration columns 'a=y' and 'a=y' are collinear"),
    (dict(continuous=[("w", 1.0), ("w2", 2.0)]), "calibration columns 'w' and 'w2' are collinear"),
    (dict(method="logit"), "method 'logit' needs bounds"),
    (dict(method="raking", bounds=(1.5, 3.0)), "bounds must be (lower, upper) with lower <= 1 <= upper"),
    (dict(method="cubic"), "method must be 'linear', 'raking' or 'logit'"),
    (dict(base_weight="neg"), "Base weight column 'neg' has the value -1 at row 3"),
]


@pytest.mark.parametrize("options, message", ERRORS)
def test_errors(options, message):
    table = bad_tables()
    w = table.column("w").to_numpy()
    neg = w.copy()
    neg[3] = -1.0
    table = table.append_column("w2", pa.array(2 * w)).append_column("neg", pa.array(neg))
    with pytest.raises(ValueError) as caught:
        call(table, **options)
    assert message in str(caught.value)


def _have_r_survey():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "library(survey)"], capture_output=True).returncode == 0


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


@pytest.mark.skipif(not _have_r_survey(), reason="needs Rscript with the survey package")
@pytest.mark.parametrize("method", ["linear", "raking"])
def test_agrees_with_r_survey_calibrate(tmp_path, method):
    script = tmp_path / "cal.R"
    script.write_text(R_CALIBRATE, encoding="utf-8")
    subprocess.run(["Rscript", str(script), str(tmp_path)], check=True, capture_output=True)
    data = pacsv.read_csv(tmp_path / "cal.csv",
                          convert_options=pacsv.ConvertOptions(column_types={"stype": pa.string()}))
    pop = pacsv.read_csv(tmp_path / "pop.csv").to_pydict()
    total = dict(zip(pop["name"], pop["total"]))
    margins = [(["stype"], [(("E",), float(pop["E"][0])), (("H",), total["stypeH"]), (("M",), total["stypeM"])],
                False)]
    out = call(data.select(["stype", "api99", "pw"]), margins, continuous=[("api99", total["api99"])],
               population=total["(Intercept)"], base_weight="pw", method=method, tolerance=1e-12)
    assert out[1][0][1]
    np.testing.assert_allclose(column(out, "weight"), data.column(method).to_numpy(), rtol=1e-8, atol=0)
