"""quelm.rake and quelm.calibrate on designs and replicate designs against R's survey package.

Raked and calibrated designs (linear, raking with bounds, logit with bounds, categorical and
continuous totals, a cluster calibration, schemes by group) give svymean, svytotal,
svyratio and svyby's estimates and SEs (and the deff of the overall mean and total) to
1e-9: linearized through the weighting as svyrecvar does, and on replicate designs (jk1,
jkn, brr on a 2-PSU design, bootstrap replicates exported from R) by the re-weighted
replicates, whose weights equal R's analysis weights to 1e-9. Rows left out of the
weighting are R's rows outside a subset. Replicates weighted on cells equal each
replicate weighted on its rows; the estimates are the same bits with one thread or two.
The result comes back in the caller's frame type; bad input is a clear error. The R side
is tests/r/weighted_design_api.R; runs where Rscript with survey is installed, skips
elsewhere.
"""

import csv
import math
import subprocess
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r

R_DIR = Path(__file__).parent / "r"
REL = 1e-9
TIGHT_RAKE = dict(convergence_threshold=1e-14, max_iterations=10000)
TIGHT_CAL = dict(tolerance=1e-13, max_iterations=100)


pytestmark = needs_r("survey")


@pytest.fixture(scope="module")
def r_out(tmp_path_factory):
    return run_r(R_DIR / "weighted_design_api.R", tmp_path_factory.mktemp("weighted_design"))


def _read(path):
    text = {name: pa.string() for name in ("stype", "sch.wide", "awards", "comp.imp", "pair")}
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=text))


@pytest.fixture(scope="module")
def data(r_out):
    return {name: _read(r_out / f"{name}.csv") for name in ("apiclus1", "apistrat", "pairs", "boot_in")}


@pytest.fixture(scope="module")
def population(r_out):
    facts = {}
    with open(r_out / "population.csv") as f:
        for row in csv.DictReader(f):
            group = facts.setdefault(row["group"], {})
            if row["category"]:
                group.setdefault(row["margin"], {})[row["category"]] = float(row["total"])
            else:
                group[row["margin"]] = float(row["total"])
    return facts


def _clus1(data, table=None):
    return quelm.design(data["apiclus1"] if table is None else table, weights="pw", psu="dnum", fpc="fpc")


def _strat(data):
    return quelm.design(data["apistrat"], weights="pw", strata="stype", fpc="fpc")


def _margins(pop, group=""):
    return {"stype": pop[group]["stype"], "sch.wide": pop[group]["sch.wide"]}


def _stype_api99(pop):
    return {"stype": pop[""]["stype"], "api99": pop[""]["api99"]}


def _awards_schemes(pop, kind):
    if kind == "rake":
        return {g: _margins(pop, g) for g in ("No", "Yes")}
    return {g: {"stype": pop[g]["stype"], "api99": pop[g]["api99"]} for g in ("No", "Yes")}


def _boot(data, r_out):
    with open(r_out / "boot_scale.csv") as f:
        rows = list(csv.DictReader(f))
    names = [n for n in data["boot_in"].column_names if n.startswith("b") and n[1:].isdigit()]
    return quelm.design(data["boot_in"], weights="pw", replicate_weights=names, scale=float(rows[0]["scale"]),
                        rscales=[float(r["rscales"]) for r in rows])


def _subset_table(data):
    table = data["apiclus1"]
    column = table.column("sch.wide").to_pylist()
    column[0] = None
    return table.set_column(table.schema.get_field_index("sch.wide"), "sch.wide", pa.array(column, pa.string()))


# case -> how quelm weights the same design as R
CASES = {
    "rake_clus1": lambda d, p, r: quelm.rake(_clus1(d), _margins(p), **TIGHT_RAKE),
    "rake_strat_awards": lambda d, p, r: quelm.rake(_strat(d), schemes=_awards_schemes(p, "rake"), by="awards",
                                                    **TIGHT_RAKE),
    "linear_clus1": lambda d, p, r: quelm.calibrate(_clus1(d), _stype_api99(p), **TIGHT_CAL),
    "raking_bounds_clus1": lambda d, p, r: quelm.calibrate(_clus1(d), _margins(p), method="raking",
                                                           bounds=(0.9, 1.9), **TIGHT_CAL),
    "logit_clus1": lambda d, p, r: quelm.calibrate(_clus1(d), _stype_api99(p), method="logit", bounds=(0.5, 1.6),
                                                   **TIGHT_CAL),
    "cluster_clus1": lambda d, p, r: quelm.calibrate(_clus1(d), _stype_api99(p), cluster="dnum", **TIGHT_CAL),
    "linear_strat_awards": lambda d, p, r: quelm.calibrate(_strat(d), schemes=_awards_schemes(p, "cal"),
                                                           by="awards", **TIGHT_CAL),
    "rake_jk1": lambda d, p, r: quelm.rake(_clus1(d).replicates("jk1"), _margins(p), **TIGHT_RAKE),
    "logit_jk1": lambda d, p, r: quelm.calibrate(_clus1(d).replicates("jk1"), _stype_api99(p), method="logit",
                                                 bounds=(0.4, 2.5), **TIGHT_CAL),
    "rake_jkn_awards": lambda d, p, r: quelm.rake(_strat(d).replicates("jkn"), schemes=_awards_schemes(p, "rake"),
                                                  by="awards", **TIGHT_RAKE),
    "linear_jkn_awards": lambda d, p, r: quelm.calibrate(_strat(d).replicates("jkn"),
                                                         schemes=_awards_schemes(p, "cal"), by="awards", **TIGHT_CAL),
    "linear_brr": lambda d, p, r: quelm.calibrate(
        quelm.design(d["pairs"], weights="pw", strata="pair", psu="snum").replicates("brr"),
        {"api99": p["E"]["api99"]}, population=p["E"]["N"], **TIGHT_CAL),
    "rake_boot": lambda d, p, r: quelm.rake(_boot(d, r), _margins(p), **TIGHT_RAKE),
    "rake_clus1_subset": lambda d, p, r: quelm.rake(_clus1(d, _subset_table(d)), _margins(p), **TIGHT_RAKE),
}


def _r_estimates(r_out, case):
    with open(r_out / "estimates.csv") as f:
        return [row for row in csv.DictReader(f) if row["case"] == case]


def _close(ours, theirs, what):
    assert ours is not None and math.isfinite(ours), (what, ours)
    assert abs(ours - theirs) <= REL * max(abs(theirs), 1e-300), (what, ours, theirs)


def _check_estimates(result, rows, case):
    table = quelm.estimate(result, mean="api00", total="enroll", ratio=("api00", "api99"), proportion="comp.imp")
    ours = {(r["statistic"], r["variable"], r["category"] or ""): r for r in table.to_pylist()}
    by = {r["stype"]: r for r in result.estimate(mean="api00", by="stype").to_pylist()}
    for row in rows:
        key = (row["statistic"], row["variable"], row["category"])
        got = by[row["domain"]] if row["domain"] else ours[key]
        for field in ("estimate", "se", "deff"):
            if row[field] != "NA":
                _close(got[field], float(row[field]), (case, row["domain"], key, field))


def _check_weights(result, r_out, case):
    with open(r_out / f"weights_{case}.csv") as f:
        columns = list(zip(*[[float(v) for v in row] for row in list(csv.reader(f))[1:]]))
    full = [0.0 if w is None else w for w in result.weights.to_pylist()]
    if case == "rake_clus1_subset":  # R's subset() of a plain design drops the row
        assert full[0] == 0.0
        full = full[1:]
    assert len(full) == len(columns[0])
    for i, (ours, theirs) in enumerate(zip(full, columns[0])):
        _close(ours, theirs, (case, "full", i)) if theirs else _close(ours + 1.0, 1.0, (case, "full", i))
    if result.replicate_weights is None:
        assert len(columns) == 1
        return
    reps = result.replicate_weights
    assert reps.column_names == result.design.columns
    assert len(reps.column_names) == len(columns) - 1
    for name, theirs in zip(reps.column_names, columns[1:]):
        for i, (a, b) in enumerate(zip(reps.column(name).to_pylist(), theirs)):
            assert abs(a - b) <= REL * max(abs(b), 1.0), (case, name, i, a, b)


@pytest.mark.parametrize("case", sorted(CASES))
def test_weighted_design_matches_survey(data, population, r_out, case):
    result = CASES[case](data, population, r_out)
    assert result.replicates_not_converged == 0
    _check_weights(result, r_out, case)
    _check_estimates(result, _r_estimates(r_out, case), case)


def test_bounded_raking_is_the_bounded_raking_calibration(data, population):
    """quelm.rake(bounds=) bounds g before scaling the weights to the population, R's
    calibrate(calfun="raking", bounds=) after; apiclus1's weights sum to the population
    within 1e-8, so the two agree that far, linearized SEs included (a replicate's weights
    do not sum to the population, so its two bounded weightings differ)."""
    design = _clus1(data)
    raked = quelm.rake(design, _margins(population), bounds=(0.9, 1.9), **TIGHT_RAKE)
    calibrated = quelm.calibrate(design, _margins(population), method="raking", bounds=(0.9, 1.9), **TIGHT_CAL)
    for a, b in zip(raked.weights.to_pylist(), calibrated.weights.to_pylist()):
        assert abs(a - b) <= 1e-6 * b
    ours = raked.estimate(mean="api00", by="stype").to_pylist()
    theirs = calibrated.estimate(mean="api00", by="stype").to_pylist()
    assert [r["stype"] for r in ours] == ["E", "H", "M"]
    for a, b in zip(ours, theirs):
        assert abs(a["se"] - b["se"]) <= 1e-6 * b["se"]


def test_the_raking_changes_the_standard_errors_as_survey_says(data, population):
    """R survey's own check: apiclus1 raked to school type and sch.wide, api00's mean
    641.23 with SE 23.704 linearized and 26.874 by re-raked JK1 replicates, where the
    unraked design gives 23.54 and 26.33."""
    design = _clus1(data)
    rows = {}
    for name, x in (("design", design), ("jk1", design.replicates("jk1")),
                    ("raked", quelm.rake(design, _margins(population), **TIGHT_RAKE)),
                    ("raked_jk1", quelm.rake(design.replicates("jk1"), _margins(population), **TIGHT_RAKE))):
        (row,) = quelm.estimate(x, mean="api00").to_pylist()
        rows[name] = (round(row["estimate"], 2), round(row["se"], 3))
    assert rows == {"design": (644.17, 23.542), "jk1": (644.17, 26.329), "raked": (641.23, 23.704),
                    "raked_jk1": (641.23, 26.874)}


def test_replicates_that_do_not_converge_are_kept_and_counted(data, population, r_out):
    with open(r_out / "not_converged.csv") as f:
        failed = int(next(csv.DictReader(f))["failed"])
    assert failed > 0
    result = quelm.calibrate(_clus1(data).replicates("jk1"), _stype_api99(population), method="logit",
                             bounds=(0.5, 1.6), **TIGHT_CAL)
    assert result.replicates_not_converged == failed
    assert f"{failed} did NOT converge" in repr(result)
    assert result.results.converged
    for name in result.replicate_weights.column_names:
        assert all(math.isfinite(w) and w >= 0 for w in result.replicate_weights.column(name).to_pylist())
    (row,) = result.estimate(mean="api00").to_pylist()
    assert math.isfinite(row["se"]) and row["se"] > 0


def test_replicates_take_the_cap_that_the_search_chose(data, population):
    replicated = _clus1(data).replicates("jk1")
    searched = quelm.rake(replicated, _margins(population), efficiency=0.97)
    fixed = quelm.rake(replicated, _margins(population), max_cap=searched.cap_choice.max_cap)
    assert searched.cap_choice.max_cap is not None
    assert searched.weights.equals(fixed.weights)
    assert searched.replicate_weights.equals(fixed.replicate_weights)
    assert searched.replicates_not_converged == fixed.replicates_not_converged
    assert f"{fixed.replicates_not_converged} did NOT converge" in repr(fixed)


def test_rows_left_out_stay_in_the_design_with_weight_zero(data, population):
    result = CASES["rake_clus1_subset"](data, population, None)
    assert result.weights.to_pylist()[0] is None
    assert result.design.table.column(result.design.weights).to_pylist()[0] is None
    (row,) = result.estimate(mean="api00").to_pylist()
    assert row["n"] == data["apiclus1"].num_rows - 1


@pytest.mark.parametrize("kind", ["pyarrow", "pandas", "polars"])
def test_callers_frame_type_in_and_out(data, population, kind):
    table = data["apiclus1"]
    if kind == "pandas":
        frame = table.to_pandas()
        import pandas as pd

        table_type, column_type = pd.DataFrame, pd.Series
    elif kind == "polars":
        pl = pytest.importorskip("polars")
        frame = pl.from_arrow(table)
        table_type, column_type = pl.DataFrame, pl.Series
    else:
        frame = table
        table_type, column_type = pa.Table, pa.ChunkedArray
    design = _clus1(data, frame)
    raked = quelm.rake(design.replicates("jk1"), _margins(population), **TIGHT_RAKE)
    calibrated = quelm.calibrate(design, _stype_api99(population), **TIGHT_CAL)
    arrow_raked = quelm.rake(_clus1(data).replicates("jk1"), _margins(population), **TIGHT_RAKE)
    for result in (raked, calibrated):
        assert isinstance(result.table, table_type)
        assert isinstance(result.weights, column_type)
        assert isinstance(result.estimate(mean="api00"), table_type)
    assert isinstance(calibrated.g, column_type)
    assert isinstance(raked.replicate_weights, table_type)
    assert pa.table(raked.replicate_weights).equals(arrow_raked.replicate_weights)
    assert pa.chunked_array([pa.array(raked.weights)]).to_pylist() == arrow_raked.weights.to_pylist()


@pytest.mark.parametrize("call, words", [
    (lambda d, p: quelm.rake(_clus1(d), _margins(p), base_weight="pw"), ["base_weight", "'pw'"]),
    (lambda d, p: quelm.calibrate(_clus1(d), _stype_api99(p), base_weight="pw"), ["base_weight", "'pw'"]),
    (lambda d, p: quelm.rake(_clus1(d), _margins(p), frequency="enroll"), ["frequency", "'enroll'"]),
    (lambda d, p: quelm.calibrate(_clus1(d).replicates("jk1"), _stype_api99(p), frequency="enroll"),
     ["frequency", "'enroll'"]),
    (lambda d, p: quelm.rake(_clus1(d), {"region": {"N": 0.5, "S": 0.5}}), ["targets", "'region'"]),
    (lambda d, p: quelm.calibrate(_clus1(d), {"stype": p[""]["stype"], "income": 5.0}), ["totals", "'income'"]),
    (lambda d, p: quelm.rake(_clus1(d), _margins(p), by="county"), ["by", "'county'"]),
    (lambda d, p: quelm.rake(d["apiclus1"], _margins(p), base_weight="pw").estimate(mean="api00"),
     ["plain table", "quelm.design("]),
    (lambda d, p: quelm.estimate(quelm.calibrate(d["apiclus1"], _stype_api99(p), base_weight="pw"),
                                 mean="api00"), ["plain table", "quelm.design("]),
])
def test_bad_input(data, population, call, words):
    with pytest.raises(ValueError) as caught:
        call(data, population)
    for word in words:
        assert word in str(caught.value)


@pytest.mark.parametrize("caps", [{}, {"max_cap": 3}], ids=["on cells", "on rows"])
@pytest.mark.parametrize("given", [False, True], ids=["made", "given as columns"])
def test_refused_replicate_is_named(caps, given):
    """Only district 1 has a row in the South: the first jackknife replicate, without it,
    cannot meet the South's share, and the error names that replicate's column whichever
    way the replicates are weighted."""
    towns = pa.table({"district": [1, 1, 2, 2, 3, 3], "region": ["North", "South", "North", "North", "North",
                                                                  "North"],
                      "pw": [10.0, 12.0, 8.0, 9.0, 11.0, 10.0]})
    design = quelm.design(towns, weights="pw", psu="district").replicates("jk1")
    if given:
        design = quelm.design(design.table, weights="pw", replicate_weights=design.columns, scale=design.scale)
    with pytest.raises(ValueError, match=r"^replicate weights 'pw_rep1': targets\['region'\]: no raked row "
                                         r"carries category 'South'"):
        quelm.rake(design, {"region": {"North": 0.5, "South": 0.5}}, **caps)


@pytest.mark.parametrize("weigh", [
    lambda design, p, **extra: quelm.rake(design, _margins(p), **TIGHT_RAKE, **extra),
    lambda design, p, **extra: quelm.rake(design, schemes=_awards_schemes(p, "rake"), by="awards", **TIGHT_RAKE,
                                          **extra),
    lambda design, p, **extra: quelm.calibrate(design, schemes={g: {"stype": p[g]["stype"]} for g in ("No", "Yes")},
                                               by="awards", **TIGHT_CAL, **extra),
    lambda design, p, **extra: quelm.calibrate(design, _margins(p), method="raking", **TIGHT_CAL, **extra),
    lambda design, p, **extra: quelm.calibrate(design, {"stype": p[""]["stype"]}, method="logit", bounds=(0.5, 2.0),
                                               **TIGHT_CAL, **extra),
    lambda design, p, **extra: quelm.rake(design, _margins(p), bounds=(0.5, 2.0), **TIGHT_RAKE, **extra),
])
def test_replicates_weighted_on_cells_are_each_replicate_weighted_on_its_rows(data, population, weigh):
    """The replicates of a raking without caps (or a calibration without continuous totals)
    are weighted on the table of cells; each equals quelm's own weighting of the rows from
    that replicate's weights."""
    table = data["apistrat"]
    replicated = quelm.design(table, weights="pw", strata="stype", fpc="fpc").replicates("bootstrap", replicates=6,
                                                                                         seed=7)
    result = weigh(replicated, population)
    for name in replicated.columns:
        alone = weigh(replicated.table, population, base_weight=name, weight_column="alone")
        for row, (a, b) in enumerate(zip(result.replicate_weights.column(name).to_pylist(), alone.weights.to_pylist())):
            assert abs(a - (b or 0.0)) <= 1e-12 * max(abs(b or 0.0), 1.0), (name, row, a, b)


@pytest.mark.parametrize("weigh", [
    lambda design, p: design,
    lambda design, p: quelm.rake(design, _margins(p), **TIGHT_RAKE).design,
    lambda design, p: quelm.rake(design, _margins(p), bounds=(0.5, 2.0), **TIGHT_RAKE).design,
    lambda design, p: quelm.calibrate(quelm.rake(design, _margins(p), **TIGHT_RAKE).design,
                                      {"stype": p[""]["stype"]}, weight_column="again", **TIGHT_CAL).design,
])
@pytest.mark.parametrize("method", ["bootstrap", "jkn"])
def test_replicates_made_by_the_design_estimate_as_the_same_weights_given_as_columns(data, population, weigh,
                                                                                     method):
    """A replicate design made by .replicates() (and re-weighted, once or twice) gives the
    estimates and standard errors that its replicate columns give when passed as
    replicate_weights, overall and by domain."""
    design = quelm.design(data["apistrat"], weights="pw", strata="stype", fpc="fpc")
    made = weigh(design.replicates(method, **({"replicates": 7, "seed": 3} if method == "bootstrap" else {})),
                 population)
    given = quelm.design(made.table, weights=made.weights, replicate_weights=made.columns, scale=made.scale,
                         rscales=made.rscales, mse=made.mse)
    asked = dict(mean=["api00", "enroll"], total="api99", proportion="sch.wide", ratio=("api00", "api99"))
    for by in (None, "awards", ["awards", "sch.wide"]):
        ours = quelm.estimate(made, **asked, by=by).to_pylist()
        theirs = quelm.estimate(given, **asked, by=by).to_pylist()
        assert len(ours) == len(theirs) > 4
        for a, b in zip(ours, theirs):
            assert (a["variable"], a["category"], a["statistic"], a["n"]) == (b["variable"], b["category"],
                                                                               b["statistic"], b["n"])
            assert (a["deff"] is None) == (b["deff"] is None), (by, a, b)
            for key in ("estimate", "se", "deff"):
                if a[key] is not None:
                    assert a[key] == pytest.approx(b[key], rel=1e-12, abs=1e-12), (by, a, b, key)


@pytest.mark.parametrize("shifted, bys", [
    (lambda y, awards: pc.add(y, 1e9), (None, "awards")),  # far from 0 against its spread
    (lambda y, awards: pc.subtract(y, 5e8), (None, "awards")),
    # domains whose means lie 1e9 apart
    (lambda y, awards: pc.add(y, pc.multiply(pc.equal(awards, "Yes").cast(pa.float64()), 1e9)), ("awards",)),
])
@pytest.mark.parametrize("method", ["bootstrap", "jkn"])
def test_replicate_se_and_deff_of_a_mean_do_not_move_with_the_variable(data, population, shifted, bys, method):
    """The SE and deff of a mean, overall and by domain, from a raked replicate design are
    those of the variable shifted by a constant within each domain: the spread around the
    domain's mean keeps its digits when the variable is far from 0 or the domains far apart."""
    table = data["apistrat"]
    table = table.append_column("moved", shifted(table.column("api00").combine_chunks(),
                                                 table.column("awards").combine_chunks()))
    design = quelm.design(table, weights="pw", strata="stype", fpc="fpc")
    made = quelm.rake(design.replicates(method, **({"replicates": 7, "seed": 3} if method == "bootstrap" else {})),
                      _margins(population), **TIGHT_RAKE).design
    for by in bys:
        plain, moved = (quelm.estimate(made, mean=name, by=by).to_pylist() for name in ("api00", "moved"))
        assert len(plain) == len(moved) == (1 if by is None else 2)
        for a, b in zip(plain, moved):
            assert a["deff"] is not None and a["se"] > 0
            # the replicate means near 1e9 are rounded to 1e-7, a part in 1e8 of the SE
            assert b["se"] == pytest.approx(a["se"], rel=1e-6), (by, a, b)
            assert b["deff"] == pytest.approx(a["deff"], rel=1e-6), (by, a, b)


_SAME_BITS = """
import sys
import pyarrow as pa
import pyarrow.csv as pacsv
import quelm
pa.set_cpu_count(int(sys.argv[2]))
pa.set_io_thread_count(int(sys.argv[2]))
table = pacsv.read_csv(sys.argv[1], convert_options=pacsv.ConvertOptions(
    column_types={"stype": pa.string(), "sch.wide": pa.string(), "comp.imp": pa.string()}))
design = quelm.design(table, weights="pw", psu="dnum", fpc="fpc")
margins = {"stype": {"E": 4421, "H": 755, "M": 1018}, "sch.wide": {"No": 1072, "Yes": 5122}}
results = [quelm.rake(design, margins), quelm.calibrate(design, {"stype": margins["stype"], "api99": 3914069.0}),
           quelm.rake(design.replicates("jk1"), margins)]
for result in results:
    for row in result.estimate(mean="api00", ratio=("api00", "api99"), by="stype").to_pylist():
        print(row["estimate"].hex(), row["se"].hex())
"""


def test_weighted_estimates_are_the_same_bits_with_one_thread_or_two(r_out):
    import os
    import sys

    outputs = []
    for threads in ("1", "2"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS=threads, OMP_NUM_THREADS=threads, MKL_NUM_THREADS=threads)
        done = subprocess.run([sys.executable, "-c", _SAME_BITS, str(r_out / "apiclus1.csv"), threads], env=env,
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0].count("\n") == 3 * 3 * 2
    assert outputs[0] == outputs[1]
