"""quelm.design and quelm.estimate against R's survey package on the api samples.

Linearized means, totals, proportions and ratios (overall and by school type, with deff)
agree with svymean, svytotal, svyratio and svyby to 1e-9 on apistrat (stratified, with and
without fpc), apiclus1 (one-stage cluster) and apisrs; the replicate weights of jk1, jkn,
brr and fay equal as.svrepdesign's and their SEs agree to 1e-9 (mse on and off); the lonely
PSU choices agree with survey.lonely.psu; BRR's Hadamard matrices equal hadamard()'s;
bootstraps repeat bit for bit under a seed and land near R's SEs; successive difference
replication gives the circular successive-difference variance; bad input is a ValueError
naming the argument, the column and the first bad value. The R side lives in tests/r/ and
writes CSV files; runs where Rscript with survey is installed, skips elsewhere."""

from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r

R_DIR = Path(__file__).parent / "r"
REL = 1e-9


pytestmark = needs_r("survey")


def _read(path, text=()):
    types = {name: pa.string() for name in text}
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=types))


@pytest.fixture(scope="module")
def r_out(tmp_path_factory):
    out = tmp_path_factory.mktemp("design")
    for script in ("design_api.R", "design_hadamard.R"):
        run_r(R_DIR / script, out)
    return out


@pytest.fixture(scope="module")
def api(r_out):
    return {name: _read(r_out / f"{name}.csv") for name in ("apistrat", "apiclus1", "apisrs", "pairs", "lonely")}


def _close(ours, theirs, what):
    assert ours is not None and theirs is not None, what
    assert abs(ours - theirs) <= REL * abs(theirs), (what, ours, theirs)


DESIGNS = {
    "strat": ("apistrat", {"weights": "pw", "strata": "stype", "fpc": "fpc"}),
    "clus1": ("apiclus1", {"weights": "pw", "psu": "dnum", "fpc": "fpc"}),
    "srs": ("apisrs", {"weights": "pw", "fpc": "fpc"}),
    "strat_nofpc": ("apistrat", {"weights": "pw", "strata": "stype"}),
    "clus1_nofpc": ("apiclus1", {"weights": "pw", "psu": "dnum"}),
}

STATISTICS = {"mean": ["api00", "enroll"], "total": ["api00", "enroll"], "proportion": "sch.wide",
              "ratio": ("api00", "api99")}


@pytest.mark.parametrize("by", [None, "stype"])
@pytest.mark.parametrize("name", list(DESIGNS))
def test_linearized_estimates_match_survey(api, r_out, name, by):
    sample, arguments = DESIGNS[name]
    ref = _read(r_out / "estimates.csv", text=("by", "category")).to_pylist()
    ref = {(r["by"] or "", r["statistic"], r["variable"], r["category"] or ""): r for r in ref
           if r["design"] == name}
    design = quelm.design(api[sample], **arguments)
    out = quelm.estimate(design, **STATISTICS, by=by).to_pylist()
    # 2 means + 2 totals + 2 categories + 1 ratio per domain
    assert len(out) == 7 * (1 if by is None else 3)
    for row in out:
        key = (row.get("stype") or "", row["statistic"], row["variable"], row["category"] or "")
        theirs = ref[key]
        for column in ("estimate", "se", "deff"):
            _close(row[column], theirs[column], (key, column))
        assert row["ci_low"] == pytest.approx(row["estimate"] - 1.959963984540054 * row["se"], rel=1e-12)
        assert row["ci_high"] == pytest.approx(row["estimate"] + 1.959963984540054 * row["se"], rel=1e-12)
        rows_in_domain = api[sample].num_rows if by is None else sum(
            1 for v in api[sample].column("stype").to_pylist() if v == row["stype"])
        assert row["n"] == rows_in_domain


def test_domains_are_svyby_domains(api, r_out):
    """estimate(by=) agrees with svyby itself (the R script's domains are subsets)."""
    ref = _read(r_out / "svyby_check.csv").to_pylist()
    design = quelm.design(api["apistrat"], weights="pw", strata="stype", fpc="fpc")
    out = {r["stype"]: r for r in quelm.estimate(design, mean="api00", by="stype").to_pylist()}
    assert sorted(out) == sorted(r["stype"] for r in ref)
    for r in ref:
        _close(out[r["stype"]]["estimate"], r["estimate"], r["stype"])
        _close(out[r["stype"]]["se"], r["se"], r["stype"])


def test_two_by_columns_match_svyby(api, r_out):
    ref = _read(r_out / "svyby_two.csv").to_pylist()
    design = quelm.design(api["apiclus1"], weights="pw", psu="dnum", fpc="fpc")
    out = {(r["stype"], r["sch.wide"]): r for r in
           quelm.estimate(design, total="enroll", by=["stype", "sch.wide"]).to_pylist()}
    assert len(out) == len(ref)
    for r in ref:
        ours = out[(r["stype"], r["sch.wide"])]
        for column in ("estimate", "se", "deff"):
            _close(ours[column], r[column], (r["stype"], r["sch.wide"], column))


def test_rows_with_a_missing_by_value_are_in_no_domain(api):
    table = api["apistrat"]
    types = table.column("stype").to_pylist()
    types[0] = None
    with_gap = table.set_column(table.schema.get_field_index("stype"), "stype", pa.array(types))
    design = quelm.design(with_gap, weights="pw", strata="sch.wide")
    out = quelm.estimate(design, total="enroll", by="stype").to_pylist()
    assert [r["stype"] for r in out] == ["E", "H", "M"]
    assert sum(r["n"] for r in out) == table.num_rows - 1
    whole = quelm.estimate(design, total="enroll").to_pylist()[0]["estimate"]
    first = table.column("pw")[0].as_py() * table.column("enroll")[0].as_py()
    assert sum(r["estimate"] for r in out) == pytest.approx(whole - first, rel=1e-12)


@pytest.mark.parametrize("level", [0.9, 0.99])
def test_confidence_level(api, level):
    from statistics import NormalDist

    design = quelm.design(api["apisrs"], weights="pw", fpc="fpc")
    row = quelm.estimate(design, mean="api00", level=level).to_pylist()[0]
    z = NormalDist().inv_cdf(0.5 + level / 2)
    assert row["ci_high"] - row["ci_low"] == pytest.approx(2 * z * row["se"], rel=1e-12)


@pytest.mark.parametrize("producer", ["pandas", "polars", "record_batch", "duckdb"])
def test_callers_frame_type_in_and_out(api, producer):
    table = api["apistrat"]
    ours = quelm.estimate(quelm.design(table, weights="pw", strata="stype", fpc="fpc"), mean="api00",
                          proportion="sch.wide", by="stype")
    if producer == "pandas":
        frame = table.to_pandas()
        out = quelm.estimate(quelm.design(frame, weights="pw", strata="stype", fpc="fpc"), mean="api00",
                             proportion="sch.wide", by="stype")
        assert type(out).__module__.startswith("pandas")
        got = pa.Table.from_pandas(out, preserve_index=False)
    elif producer == "polars":
        pl = pytest.importorskip("polars")
        frame = pl.from_arrow(table)
        out = quelm.estimate(quelm.design(frame, weights="pw", strata="stype", fpc="fpc"), mean="api00",
                             proportion="sch.wide", by="stype")
        assert isinstance(out, pl.DataFrame)
        got = out.to_arrow()
    elif producer == "duckdb":
        duckdb = pytest.importorskip("duckdb")
        connection = duckdb.connect()
        connection.register("apistrat", table)
        relation = connection.sql("select * from apistrat")
        out = quelm.estimate(quelm.design(relation, weights="pw", strata="stype", fpc="fpc"), mean="api00",
                             proportion="sch.wide", by="stype")
        assert isinstance(out, pa.Table)
        got = out
    else:
        batch = table.combine_chunks().to_batches()[0]
        out = quelm.estimate(quelm.design(batch, weights="pw", strata="stype", fpc="fpc"), mean="api00",
                             proportion="sch.wide", by="stype")
        assert isinstance(out, pa.RecordBatch)
        got = pa.Table.from_batches([out])
    assert got.column("se").to_pylist() == ours.column("se").to_pylist()
    assert got.column("stype").cast(pa.string()).to_pylist() == ours.column("stype").to_pylist()


# --- replicate designs ----------------------------------------------------------------------

REPLICATES = {
    "jk1_clus1": ("apiclus1", {"weights": "pw", "psu": "dnum", "fpc": "fpc"}, "jk1", {}),
    "jk1_clus1_nofpc": ("apiclus1", {"weights": "pw", "psu": "dnum"}, "jk1", {}),
    "jkn_strat": ("apistrat", {"weights": "pw", "strata": "stype", "fpc": "fpc"}, "jkn", {}),
    "jkn_strat_nofpc": ("apistrat", {"weights": "pw", "strata": "stype"}, "jkn", {}),
    "brr_pairs": ("pairs", {"weights": "pw", "strata": "pair", "psu": "snum"}, "brr", {}),
    "fay_pairs": ("pairs", {"weights": "pw", "strata": "pair", "psu": "snum"}, "fay", {"fay_rho": 0.3}),
}


def _matrix(table, columns=None):
    columns = columns if columns is not None else table.schema.names
    return np.column_stack([table.column(c).to_numpy() for c in columns])


def _rows(out):
    if type(out).__module__.startswith("pandas"):
        out = pa.Table.from_pandas(out, preserve_index=False)
    return out.to_pylist()


def _check_replicate_estimates(replicated, ref, case):
    for mse in (False, True):
        replicated.mse = mse
        rows = _rows(quelm.estimate(replicated, mean=["api00", "enroll"], total="api00", proportion="sch.wide",
                                    ratio=("api00", "api99")))
        rows += _rows(quelm.estimate(replicated, mean="api00", by="stype"))
        theirs = {(r["statistic"], r["variable"], r["category"] or "", r["by"] or ""): r for r in ref
                  if r["case"] == case and r["mse"] == mse}
        assert len(rows) == len(theirs)
        for row in rows:
            key = (row["statistic"], row["variable"], row["category"] or "", row.get("stype") or "")
            _close(row["estimate"], theirs[key]["estimate"], key)
            _close(row["se"], theirs[key]["se"], (key, mse))
            if theirs[key]["deff"] is not None:
                _close(row["deff"], theirs[key]["deff"], (key, "deff"))


@pytest.mark.parametrize("case", list(REPLICATES))
def test_replicate_weights_and_ses_match_survey(api, r_out, case):
    sample, arguments, method, options = REPLICATES[case]
    replicated = quelm.design(api[sample], **arguments).replicates(method, **options)
    theirs = _matrix(_read(r_out / f"repweights_{case}.csv"))
    ours = _matrix(replicated.table, replicated.columns)
    assert ours.shape == theirs.shape
    assert np.max(np.abs(ours - theirs)) <= REL * np.max(theirs)
    ref = _read(r_out / "rep_estimates.csv", text=("by", "category")).to_pylist()
    scale = next(r["scale"] for r in ref if r["case"] == case)
    _close(replicated.scale, scale, "scale")
    assert replicated.method == method
    _check_replicate_estimates(replicated, ref, case)


@pytest.mark.parametrize("method,options", [("brr", {}), ("fay", {"fay_rho": 0.5})])
@pytest.mark.parametrize("replicates", [32, 48])
def test_brr_of_a_larger_order_gives_the_same_variance_of_a_total(api, method, options, replicates):
    """Any Hadamard matrix of order above the number of strata balances the half-samples,
    so a total's BRR variance does not depend on which one (Sylvester 32, Paley 48)."""
    design = quelm.design(api["pairs"], weights="pw", strata="pair", psu="snum")
    default = design.replicates(method, **options)
    larger = design.replicates(method, replicates=replicates, mse=True, **options)
    assert len(larger.columns) == replicates and larger.mse and not default.mse
    ours = quelm.estimate(larger, total="api00").to_pylist()[0]["se"]
    assert ours == pytest.approx(quelm.estimate(default, total="api00").to_pylist()[0]["se"], rel=1e-12)
    # and it is the stratified with-replacement variance of a total over paired PSUs
    linearized = quelm.estimate(design, total="api00").to_pylist()[0]["se"]
    assert ours == pytest.approx(linearized, rel=1e-12)


def test_given_replicate_weights(api, r_out):
    """Replicate weight columns handed in (svrepdesign) give survey's SEs."""
    weights = _read(r_out / "repweights_jk1_clus1.csv")
    table = api["apiclus1"]
    names = [f"r{i}" for i in range(weights.num_columns)]
    for name, column in zip(names, weights.columns):
        table = table.append_column(name, column)
    ref = _read(r_out / "rep_estimates.csv", text=("by", "category")).to_pylist()
    scale = next(r["scale"] for r in ref if r["case"] == "jk1_clus1")
    given = quelm.design(table.to_pandas(), weights="pw", replicate_weights=names, scale=scale)
    assert given.columns == names and given.rscales == [1.0] * len(names)
    _check_replicate_estimates(given, ref, "jk1_clus1")


def test_replicates_without_a_domain_estimate_are_left_out(api, r_out):
    """JK1 dropping the one PSU that holds a domain leaves that domain no estimate in that
    replicate, which the SE leaves out as survey does."""
    table = api["apiclus1"]
    districts = table.column("dnum").to_pylist()
    table = table.append_column("first", pa.array(["yes" if d == districts[0] else "no" for d in districts]))
    replicated = quelm.design(table, weights="pw", psu="dnum", fpc="fpc").replicates("jk1")
    out = {r["first"]: r for r in quelm.estimate(replicated, mean="api00", by="first").to_pylist()}
    ref = _read(r_out / "one_psu_domain.csv").to_pylist()
    assert sorted(out) == sorted(r["first"] for r in ref) == ["no", "yes"]
    for r in ref:
        _close(out[r["first"]]["estimate"], r["estimate"], r["first"])
        # The one-PSU domain's replicates all give its estimate again, so its SE is 0 up to
        # rounding: measured against the estimate, not against 0.
        assert abs(out[r["first"]]["se"] - r["se"]) <= REL * max(abs(r["se"]), abs(r["estimate"])), r


@pytest.mark.parametrize("choice", ["remove", "adjust", "average", "certainty"])
def test_lonely_psu_choices_match_survey(api, r_out, choice):
    ref = {r["what"]: r for r in _read(r_out / "lonely_estimates.csv").to_pylist() if r["lonely"] == choice}
    design = quelm.design(api["lonely"], weights="pw", strata="stype", lonely_psu=choice)
    got = dict(zip(["mean", "total"], quelm.estimate(design, mean="api00", total="api00").to_pylist()))
    for row in quelm.estimate(design, mean="api00", by="sch.wide").to_pylist():
        got[f"by_{row['sch.wide']}"] = row
    got["jkn_mean"] = quelm.estimate(design.replicates("jkn"), mean="api00").to_pylist()[0]
    assert sorted(got) == sorted(ref)
    for what, theirs in ref.items():
        _close(got[what]["estimate"], theirs["estimate"], what)
        _close(got[what]["se"], theirs["se"], what)


def test_brr_hadamard_matrices_are_surveys(r_out):
    from quelm._replicates import hadamard

    orders = set()
    for row in _read(r_out / "hadamard.csv", text=("entries",)).to_pylist():
        ours = hadamard(row["n"])
        assert len(ours) == row["order"], row["n"]
        assert "".join(str(v) for line in ours for v in line) == row["entries"], row["n"]
        orders.add(row["order"])
    # Sylvester, Paley, Paley doubled, and survey's order-28 and order-36 matrices doubled
    assert {64, 128, 84, 48, 28, 36, 56, 72, 112, 144} <= orders


@pytest.mark.parametrize("method,case", [("bootstrap", "boot_strat"), ("subbootstrap", "subboot_strat")])
def test_bootstrap_repeats_under_a_seed_and_is_near_survey(api, r_out, method, case):
    design = quelm.design(api["apistrat"], weights="pw", strata="stype", fpc="fpc")
    first = design.replicates(method, replicates=2000, seed=20261213)
    again = design.replicates(method, replicates=2000, seed=20261213)
    other = design.replicates(method, replicates=2000, seed=1)
    assert first.seed == 20261213
    assert _matrix(first.table, first.columns).tobytes() == _matrix(again.table, again.columns).tobytes()
    assert not np.array_equal(_matrix(first.table, first.columns), _matrix(other.table, other.columns))
    ref = {(r["statistic"], r["variable"]): r for r in _read(r_out / "rep_estimates.csv", text=("by", "category"))
           .to_pylist() if r["case"] == case and not r["mse"] and not r["by"] and not r["category"]}
    theirs = _read(r_out / f"repweights_{case}.csv")
    assert len(first.columns) == theirs.num_columns
    _close(first.scale, next(iter(ref.values()))["scale"], "scale")
    for row in quelm.estimate(first, mean="api00", total="api00", ratio=("api00", "api99")).to_pylist():
        se = ref[(row["statistic"], row["variable"])]["se"]
        assert abs(row["se"] / se - 1) < 0.1, (row, se)


@pytest.mark.parametrize("rows,replicates", [(60, None), (50, 64), (11, 12)])
def test_sdr_is_the_successive_difference_variance(api, rows, replicates):
    table = api["apisrs"].slice(0, rows)
    replicated = quelm.design(table, weights="pw").replicates("sdr", replicates=replicates)
    count = 80 if replicates is None else replicates
    assert len(replicated.columns) == count and replicated.scale == 4 / count
    factors = _matrix(replicated.table, replicated.columns) / table.column("pw").to_numpy()[:, None]
    assert np.all(np.isclose(factors[:, :, None], [1 - 2 ** -0.5, 1.0, 1 + 2 ** -0.5]).any(axis=2))
    z = table.column("pw").to_numpy() * table.column("api00").to_numpy()
    circular = 0.5 * np.sum((z - np.roll(z, 1)) ** 2)
    row = quelm.estimate(replicated, total="api00").to_pylist()[0]
    assert row["se"] ** 2 == pytest.approx(circular, rel=1e-9)


# --- bad input --------------------------------------------------------------------------------

def _bad_table():
    return pa.table({"w": [1.0, 2.0, None, 4.0], "neg": [1.0, -2.0, 3.0, 4.0], "s": ["a", "a", "b", "b"],
                     "s_null": ["a", None, "b", "b"], "f": [10.0, 12.0, 5.0, 5.0], "mix": [0.5, 0.5, 8.0, 8.0],
                     "y": [1.0, 2.0, 3.0, 4.0], "y_nan": [1.0, float("nan"), 3.0, 4.0], "t": ["x", "y", "x", "y"],
                     "u": ["a", "a", "a", "b"], "small": [10.0, 10.0, 1.0, 1.0],
                     "zero": [1.0, 1.0, 0.0, 0.0]})


@pytest.mark.parametrize("arguments,words", [
    ({"weights": "w"}, ["weights", "'w'", "row 2"]),
    ({"weights": "neg"}, ["weights", "'neg'", "-2.0", "row 1"]),
    ({"weights": "nope"}, ["weights", "'nope'"]),
    ({"strata": "s_null"}, ["strata", "'s_null'", "row 1"]),
    ({"strata": "s", "fpc": "f"}, ["fpc", "'f'", "stratum 'a'", "12.0"]),
    ({"strata": "s", "fpc": "mix"}, ["fpc", "'mix'", "0.5 in row 0", "8.0 in row 2"]),
    ({"strata": "s", "fpc": "small"}, ["fpc", "'small'", "stratum 'b'", "1.0", "fewer than its 2"]),
    ({"strata": "s", "psu": "s"}, ["stratum 'a'", "one PSU", "lonely_psu"]),
    ({"lonely_psu": "drop"}, ["lonely_psu", "'drop'"]),
    ({"psu": ["s", 3]}, ["psu", "stage 2", "a column name", "3"]),
])
def test_bad_design_input(arguments, words):
    with pytest.raises((ValueError, TypeError)) as error:
        quelm.design(_bad_table(), **arguments)
    for word in words:
        assert word in str(error.value), (word, str(error.value))


@pytest.mark.parametrize("arguments,words", [
    ({"mean": "y_nan"}, ["mean", "'y_nan'", "nan", "row 1"]),
    ({"total": "t"}, ["total", "'t'", "not numeric"]),
    ({"ratio": ("y", "missing")}, ["ratio", "'missing'"]),
    ({"mean": "y", "by": "nope"}, ["by", "'nope'"]),
    ({"mean": "y", "level": 1.5}, ["level", "1.5"]),
    ({"ratio": ("y", "zero"), "by": "s"}, ["ratio", "'zero'", "total of 0", "'s': 'b'"]),
    ({}, ["at least one column"]),
])
def test_bad_estimate_input(arguments, words):
    design = quelm.design(_bad_table(), weights="f", strata="s")
    with pytest.raises(ValueError) as error:
        quelm.estimate(design, **arguments)
    for word in words:
        assert word in str(error.value), (word, str(error.value))


@pytest.mark.parametrize("design_arguments,method,options,words", [
    ({"strata": "s"}, "jk1", {}, ["jk1", "unstratified"]),
    ({}, "jkn", {}, ["jkn", "strata"]),
    ({"strata": "u", "lonely_psu": "remove"}, "brr", {}, ["stratum 'a'", "3 PSUs"]),
    ({"strata": "s"}, "fay", {"fay_rho": 1.5}, ["fay_rho", "1.5"]),
    ({"strata": "s"}, "bootstrap", {"replicates": 1}, ["replicates", "1"]),
    ({}, "sdr", {"replicates": 10}, ["replicates", "10"]),
    ({}, "jackknife", {}, ["method", "'jackknife'"]),
])
def test_bad_replicates_input(design_arguments, method, options, words):
    design = quelm.design(_bad_table(), weights="y", **design_arguments)
    with pytest.raises(ValueError) as error:
        design.replicates(method, **options)
    for word in words:
        assert word in str(error.value), (word, str(error.value))
