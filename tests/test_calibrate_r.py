"""quelm.calibrate against R: survey's calibrate() and postStratify() on Kalton and
Flores-Cervantes' two-way example and on the api samples (stratified, each stratum on its
own as by= groups, and one-stage cluster with aggregate.stage = 1), and sampling's calib() on
the examples of its help page and on apistrat under its method names. The g
factors (w / d) and weights agree to 1e-9 relative for every method, with and without bounds;
where R's bounded raking gives up although weights within the bounds exist (shown by a
linear program), quelm converges inside the bounds. The R side lives in tests/r/ and writes
CSV files; runs where Rscript with survey (and sampling, for calib()) is installed
(.ci/run installs them), skips elsewhere."""

from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r

R_DIR = Path(__file__).parent / "r"

# Tight enough that the iterative methods land within 1e-9 of R, which is run to 1e-13.
TIGHT = {"tolerance": 1e-12, "max_iterations": 1000}
REL = 1e-9


pytestmark = needs_r("survey")
needs_sampling = needs_r("survey", "sampling")


def _read(path, text=()):
    types = {name: pa.string() for name in text}
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=types))


def _np(values):
    return np.asarray(values, dtype=np.float64)


def _rel(ours, theirs):
    return float(np.max(np.abs(_np(ours) / _np(theirs) - 1.0)))


def _assert_bounds(g, bounds):
    if bounds is not None:
        assert np.all(g >= bounds[0] * (1 - 1e-12)) and np.all(g <= bounds[1] * (1 + 1e-12)), (
            g.min(), g.max(), bounds)


def _assert_constant_within(values, keys):
    values = _np(values)
    keys = np.asarray(keys)
    for key in np.unique(keys):
        inside = values[keys == key]
        assert np.ptp(inside) <= 1e-12 * np.max(np.abs(inside)), (key, inside.min(), inside.max())


# --- Kalton and Flores-Cervantes (2003): 1000 respondents in the 12 cells of a by b --------

@pytest.fixture(scope="module")
def kalton(tmp_path_factory):
    out = tmp_path_factory.mktemp("kalton")
    run_r(R_DIR / "calibrate_kalton.R", out)
    sample = _read(out / "kalton_sample.csv", text=("a", "b"))
    cells = _read(out / "kalton_cells.csv", text=("a", "b")).to_pylist()
    return sample, cells


def _kalton_totals(cells, kind):
    if kind == "cells":
        return {("a", "b"): {(row["a"], row["b"]): row["count"] for row in cells}}, None
    margins = {"a": {}, "b": {}}
    for row in cells:
        for column in ("a", "b"):
            margins[column][row[column]] = margins[column].get(row[column], 0) + row["count"]
    if kind == "margins":
        return margins, None
    # GREG on the numeric codes of a and b, with the population size as the intercept total
    codes = {f"{column}_code": float(sum(int(k) * n for k, n in margins[column].items())) for column in ("a", "b")}
    return codes, float(sum(row["count"] for row in cells))


# R column of g, quelm method, bounds, the kind of totals (cells: the crossed margin a x b;
# margins: a and b; codes: totals of the numeric codes of a and b)
KALTON_CASES = [
    ("poststratify", "linear", None, "cells"),
    ("poststratified", "linear", None, "cells"),
    ("poststratified", "raking", None, "cells"),
    ("poststratified", "logit", (0.5, 5.0), "cells"),
    ("raking", "raking", None, "margins"),
    ("linear", "linear", None, "margins"),
    ("greg", "linear", None, "codes"),
    ("logit", "logit", (0.5, 2.2), "margins"),
    ("truncated_linear", "linear", (0.5, 2.2), "margins"),
]


@pytest.mark.parametrize("r_case, method, bounds, kind", KALTON_CASES)
def test_kalton_two_way_example_g_agrees_with_r_survey(kalton, r_case, method, bounds, kind):
    sample, cells = kalton
    totals, population = _kalton_totals(cells, kind)
    data = sample.select(["a", "b", "a_code", "b_code"])
    cal = quelm.calibrate(data, totals, method=method, bounds=bounds, population=population, **TIGHT)
    assert cal.results.converged
    theirs = _np(sample.column(r_case))
    g = _np(cal.g)
    assert _rel(g, theirs) <= REL
    # Equal design weights of 1: the weights are the g factors.
    assert _rel(cal.weights, theirs) <= REL
    _assert_bounds(g, bounds)
    cell = [f"{a}{b}" for a, b in zip(sample.column("a").to_pylist(), sample.column("b").to_pylist())]
    _assert_constant_within(g, cell)
    # The calibrated sample reproduces the population counts of the margins it was given.
    weighted = cal.table.group_by(["a", "b"]).aggregate([("weight", "sum")])
    sums = {(r["a"], r["b"]): r["weight_sum"] for r in weighted.to_pylist()}
    if kind == "cells":
        for row in cells:
            assert sums[(row["a"], row["b"])] == pytest.approx(row["count"], rel=1e-10)
    elif kind == "margins":
        for column, index in (("a", 0), ("b", 1)):
            for category, count in totals[column].items():
                assert sum(v for k, v in sums.items() if k[index] == category) == pytest.approx(count, rel=1e-10)


# --- the api samples: apistrat (stratified by stype) and apiclus1 (clusters of districts) --

@pytest.fixture(scope="module")
def api(tmp_path_factory):
    out = tmp_path_factory.mktemp("api")
    run_r(R_DIR / "calibrate_api.R", out)
    text = ("stype", "sch_wide")
    cases = {row["name"]: row for row in _read(out / "api_cases.csv").to_pylist()}
    totals = {}
    for row in _read(out / "api_totals.csv", text=("column", "category")).to_pylist():
        if row["category"]:
            totals.setdefault(row["column"], {})[row["category"]] = row["total"]
        else:
            totals[row["column"]] = row["total"]
    return {"strat": _read(out / "apistrat.csv", text=text), "clus": _read(out / "apiclus1.csv", text=text),
            "by": _read(out / "apistrat_by.csv", text=text), "cases": cases, "totals": totals}


API_COLUMNS = {"strat": ["stype", "sch_wide", "api99", "pw"], "clus": ["dnum", "stype", "sch_wide", "api99", "pw"]}

# R case (calfun and bounds as given to survey's calibrate()), quelm method and bounds
API_CASES = [
    ("strat_linear", "linear", None),
    ("strat_raking", "raking", None),
    ("strat_logit_0.5_2", "logit", (0.5, 2.0)),
    ("strat_logit_0.97_1.03", "logit", (0.97, 1.03)),
    ("strat_linear_0.5_2", "linear", (0.5, 2.0)),
    ("strat_linear_0.97_1.03", "linear", (0.97, 1.03)),
    ("strat_linear_0.975_1.025", "linear", (0.975, 1.025)),
    ("strat_raking_0.97_1.03", "raking", (0.97, 1.03)),
    ("strat_raking_0.975_1.025", "raking", (0.975, 1.025)),
    ("clus_linear", "linear", None),
    ("clus_raking", "raking", None),
    ("clus_logit_0.1_5", "logit", (0.1, 5.0)),
    ("clus_linear_0.3_4", "linear", (0.3, 4.0)),
]


def _check_case_is(case, method, bounds):
    """The R run is the one named: same calibration function, same bounds, and converged."""
    assert case["calfun"] == method
    assert (case["lower"], case["upper"]) == (bounds if bounds is not None else (None, None))
    assert case["converged"] == 1 and case["misfit"] < 1e-12


def _calibrate_api(api, design, method, bounds, frame="pyarrow"):
    data = api[design].select(API_COLUMNS[design])
    if frame == "pandas":
        data = data.to_pandas()
    elif frame == "polars":
        data = pytest.importorskip("polars").from_arrow(data)
    cluster = "dnum" if design == "clus" else None
    return quelm.calibrate(data, api["totals"], method=method, bounds=bounds, base_weight="pw",
                           cluster=cluster, **TIGHT)


@pytest.mark.parametrize("r_case, method, bounds", API_CASES)
def test_api_weights_agree_with_r_survey_calibrate(api, r_case, method, bounds):
    case = api["cases"][r_case]
    _check_case_is(case, method, bounds)
    design = case["design"]
    sample = api[design]
    cal = _calibrate_api(api, design, method, bounds)
    assert cal.results.converged
    d = _np(sample.column("pw"))
    theirs = _np(sample.column(r_case))
    assert _rel(cal.weights, d * theirs) <= REL
    assert _rel(cal.g, theirs) <= REL
    _assert_bounds(_np(cal.g), bounds)
    if method != "logit" and bounds is not None and bounds[1] - bounds[0] < 0.1:
        # Bounds that bind: some g sit on them in R (and so in quelm).
        assert np.any(np.isclose(theirs, bounds[0], rtol=1e-12, atol=0))
    if design == "clus":
        _assert_constant_within(cal.weights, sample.column("dnum").to_numpy())
    # The calibrated weights reproduce the counts from apipop and the total of api99.
    w = _np(cal.weights)
    assert w @ _np(sample.column("api99")) == pytest.approx(api["totals"]["api99"], rel=1e-10)
    for column in ("stype", "sch_wide"):
        values = np.asarray(sample.column(column).to_pylist())
        for category, count in api["totals"][column].items():
            assert w[values == category].sum() == pytest.approx(count, rel=1e-10)


@pytest.mark.parametrize("frame", ["pandas", "polars"])
@pytest.mark.parametrize("r_case, method, bounds", [
    ("strat_logit_0.97_1.03", "logit", (0.97, 1.03)), ("clus_raking", "raking", None)])
def test_api_frames_agree_with_r_survey_calibrate(api, frame, r_case, method, bounds):
    case = api["cases"][r_case]
    design = case["design"]
    cal = _calibrate_api(api, design, method, bounds, frame=frame)
    module = pytest.importorskip(frame)
    assert isinstance(cal.table, module.DataFrame)
    assert "weight" in cal.table.columns
    theirs = _np(api[design].column(r_case))
    assert _rel(cal.g, theirs) <= REL
    assert _rel(np.asarray(cal.table["weight"], dtype=np.float64), _np(api[design].column("pw")) * theirs) <= REL


@pytest.mark.parametrize("method", ["linear", "raking"])
def test_api_groups_agree_with_r_survey_calibrate_per_stratum(api, method):
    sample = api["by"]
    totals = {"sch_wide": api["totals"]["sch_wide"], "api99": api["totals"]["api99"]}
    cal = quelm.calibrate(sample.select(["stype", "sch_wide", "api99", "pw"]), totals, method=method,
                          base_weight="pw", by="stype", **TIGHT)
    assert set(cal.results) == {"E", "H", "M"}
    assert all(result.converged for result in cal.results.values())
    theirs = _np(sample.column(f"by_{method}"))
    assert _rel(cal.g, theirs) <= REL
    assert _rel(cal.weights, _np(sample.column("pw")) * theirs) <= REL
    # Every school type alone adds up to the whole population.
    stype = np.asarray(sample.column("stype").to_pylist())
    for group in ("E", "H", "M"):
        assert _np(cal.weights)[stype == group].sum() == pytest.approx(sum(totals["sch_wide"].values()), rel=1e-10)


# --- bounded raking where R stops although weights within the bounds exist ----------------

@pytest.mark.parametrize("r_case, bounds", [("clus_raking_0.3_4", (0.3, 4.0)), ("clus_raking_0.4_4", (0.4, 4.0))])
def test_bounded_raking_converges_where_r_survey_fails(api, r_case, bounds):
    linprog = pytest.importorskip("scipy.optimize").linprog
    case = api["cases"][r_case]
    assert case["calfun"] == "raking" and (case["lower"], case["upper"]) == bounds
    # R's Newton steps on the truncated raking function give up after 500 iterations...
    assert case["converged"] == 0 and case["misfit"] > 1e-4
    sample = api["clus"]
    dnum = sample.column("dnum").to_numpy()
    stype = np.asarray(sample.column("stype").to_pylist())
    sch_wide = np.asarray(sample.column("sch_wide").to_pylist())
    api99 = _np(sample.column("api99"))
    d = _np(sample.column("pw"))
    totals = api["totals"]
    x = np.column_stack([stype == "E", stype == "H", stype == "M", sch_wide == "No", sch_wide == "Yes", api99]).astype(float)
    target = np.array([totals["stype"]["E"], totals["stype"]["H"], totals["stype"]["M"],
                       totals["sch_wide"]["No"], totals["sch_wide"]["Yes"], totals["api99"]], dtype=float)
    # ... yet one g per district in [L, U] meets every total: a feasibility LP (HiGHS).
    districts, which = np.unique(dnum, return_inverse=True)
    per_district = np.zeros((len(districts), x.shape[1]))
    np.add.at(per_district, which, d[:, None] * x)
    lp = linprog(np.zeros(len(districts)), A_eq=per_district.T, b_eq=target, bounds=[bounds] * len(districts),
                 method="highs")
    assert lp.status == 0, lp.message
    assert np.abs(per_district.T @ lp.x - target).max() <= 1e-6 * target.max()
    cal = _calibrate_api(api, "clus", "raking", bounds)
    assert cal.results.converged
    g = _np(cal.g)
    _assert_bounds(g, bounds)
    _assert_constant_within(cal.weights, dnum)
    w = _np(cal.weights)
    assert _rel(w, d * g) <= 1e-12
    np.testing.assert_allclose(x.T @ w, target, rtol=1e-9)
    # And they are the bounded raking weights R's iterations were after: g has the form
    # clip(exp(x̄'λ), L, U), x̄ a district's mean auxiliaries (log g of the districts strictly
    # inside the bounds linear in x̄, that linear form beyond the bound where a district sits
    # on it), which with the totals met is the optimality condition of the bounded raking
    # distance; strictly convex, it has this one solution.
    g_district = np.zeros(len(districts))
    g_district[which] = g
    x_mean = np.zeros_like(per_district)
    np.add.at(x_mean, which, x)
    x_mean /= np.bincount(which)[:, None]
    low = g_district <= bounds[0] * (1 + 1e-9)
    high = g_district >= bounds[1] * (1 - 1e-9)
    inside = ~(low | high)
    assert inside.sum() > x.shape[1] and (low | high).any()
    lam = np.linalg.lstsq(x_mean[inside], np.log(g_district[inside]), rcond=None)[0]
    eta = x_mean @ lam
    assert np.abs(eta[inside] - np.log(g_district[inside])).max() <= 1e-9
    assert np.all(eta[low] <= np.log(bounds[0]) + 1e-9) and np.all(eta[high] >= np.log(bounds[1]) - 1e-9)


# --- sampling's calib(): the examples of its help page, and apistrat under its names ------

@pytest.fixture(scope="module")
def sampling(tmp_path_factory):
    out = tmp_path_factory.mktemp("sampling")
    run_r(R_DIR / "calibrate_sampling.R", out, packages=("survey", "sampling"))
    cases = {(row["example"], row["name"]): row for row in _read(out / "sampling_cases.csv").to_pylist()}
    examples = {}
    for example in {key[0] for key in cases}:
        totals = {row["variable"]: row["total"] for row in _read(out / f"sampling_{example}_totals.csv").to_pylist()}
        examples[example] = (_read(out / f"sampling_{example}.csv"), totals)
    return examples, cases


# sampling's method name -> quelm's method, and whether calib() was given bounds
SAMPLING_METHODS = {"linear": ("linear", False), "raking": ("raking", False),
                    "truncated": ("linear", True), "logit": ("logit", True)}


def _sampling_tolerance(case):
    # calib() stops its raking and logit iterations once the totals are met to 1e-6 relative;
    # its g are as close to the solution as that misfit lets them be (100 times covers the
    # conditioning of these examples). Linear and truncated are solved exactly.
    return max(REL, 100.0 * case["misfit"])


@needs_sampling
@pytest.mark.parametrize("example", ["tiny", "belgian", "api"])
@pytest.mark.parametrize("name", ["linear", "raking", "truncated", "logit"])
def test_sampling_calib_examples_agree(sampling, example, name):
    examples, cases = sampling
    sample, totals = examples[example]
    case = cases[(example, name)]
    method, bounded = SAMPLING_METHODS[case["method"]]
    bounds = (case["lower"], case["upper"]) if bounded else None
    assert (case["lower"] is not None) == bounded
    data = sample.select(list(totals) + ["d"])
    cal = quelm.calibrate(data, totals, method=method, bounds=bounds, base_weight="d", **TIGHT)
    assert cal.results.converged
    g = _np(cal.g)
    # survey's calibrate() run to 1e-14 on the same sample, and calib() itself
    assert _rel(g, sample.column(f"{name}_survey")) <= REL
    assert _rel(g, sample.column(name)) <= _sampling_tolerance(case)
    _assert_bounds(g, bounds)
    x = np.column_stack([_np(sample.column(v)) for v in totals])
    np.testing.assert_allclose(x.T @ _np(cal.weights), list(totals.values()), rtol=1e-9)


# --- one calibration, the names of R's two packages ----------------------------------------

# quelm method and bounds; survey's calibrate() case on apistrat; sampling's calib() method
NAMES = [
    ("linear", None, "strat_linear", "linear"),
    ("raking", None, "strat_raking", "raking"),
    ("linear", (0.97, 1.03), "strat_linear_0.97_1.03", "truncated"),
    ("logit", (0.97, 1.03), "strat_logit_0.97_1.03", "logit"),
]


@needs_sampling
@pytest.mark.parametrize("method, bounds, survey_case, sampling_method", NAMES)
def test_method_names_map_to_survey_and_sampling(api, sampling, method, bounds, survey_case, sampling_method):
    examples, cases = sampling
    sample, _ = examples["api"]
    case = cases[("api", sampling_method)]
    assert case["method"] == sampling_method
    assert (case["lower"], case["upper"]) == (bounds if bounds is not None else (None, None))
    _check_case_is(api["cases"][survey_case], method, bounds)
    # The categorical margins and apipop counts, as the survey case was given them.
    cal = _calibrate_api(api, "strat", method, bounds)
    g = _np(cal.g)
    assert _rel(g, api["strat"].column(survey_case)) <= REL
    assert _rel(g, sample.column(sampling_method)) <= _sampling_tolerance(case)
    # survey's linear with bounds and sampling's "truncated" are one method: quelm's bounded linear.
    if sampling_method == "truncated":
        assert _rel(api["strat"].column(survey_case), sample.column("truncated")) <= REL
        unbounded = _np(api["strat"].column("strat_linear"))
        assert np.any(unbounded < bounds[0]) and np.any(unbounded > bounds[1])


def test_logit_needs_bounds(api):
    data = api["strat"].select(API_COLUMNS["strat"])
    with pytest.raises(ValueError, match="bounds"):
        quelm.calibrate(data, api["totals"], method="logit", base_weight="pw")


@pytest.mark.parametrize("frame", ["pyarrow", "pandas"])
def test_unreachable_bounds_name_the_tightest_bounds(api, frame):
    # apistrat to stype and api99: with L = 0.98 the weights need U >= 1.02798 (a linear
    # programme over the units); just below it the call is refused with that figure and no
    # weights, just above it the calibration meets every total within the bounds.
    data = api["strat"].select(API_COLUMNS["strat"])
    if frame == "pandas":
        data = data.to_pandas()
    totals = {"stype": api["totals"]["stype"], "api99": api["totals"]["api99"]}
    with pytest.raises(ValueError, match=r"bounds=\(0\.98, 1\.0279\) cannot be met: .*with L = 0\.98, U must be "
                                         r"at least 1\.02798; with U = 1\.0279, L must be at most 0\.97"):
        quelm.calibrate(data, totals, base_weight="pw", bounds=(0.98, 1.0279))
    with pytest.raises(ValueError, match=r"the totals that bind: .*'api99'"):
        quelm.calibrate(data, totals, base_weight="pw", method="raking", bounds=(0.98, 1.02))
    done = quelm.calibrate(data, totals, base_weight="pw", bounds=(0.98, 1.028), **TIGHT)
    assert done.results.converged and 0.98 - 1e-12 <= done.results.g_min and done.results.g_max <= 1.028 + 1e-12
