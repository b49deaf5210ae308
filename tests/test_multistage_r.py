"""Multi-stage designs in quelm.design against R's survey package.

Means, totals, proportions, ratios (with deff) and their svyby domains agree with svymean,
svytotal, svyratio and svyby to 1e-9 on apiclus2 (districts, then schools: fpc at both
stages, at the first only, at neither), on a stratified two-stage sample drawn from apipop
in R (strata at both stages) and on stratified three-stage samples drawn from apipop in R
(counties, districts, schools, with an fpc at each stage: population counts, or sampling
fractions with the schools stratified by sch.wide); a domain holding one PSU of a stratum
follows survey.adjust.domain.lonely (adjust_domain_lonely); survey.ultimate.cluster
(ultimate_cluster) takes the first stage alone; JK1 replicates stay on the first stage as
as.svrepdesign's; a lonely unit at the second stage follows each survey.lonely.psu choice
and fails by default; a one-stage design given as lists of one column is the same design;
bad stage lists and fpc values are errors naming the argument, the column and the stage.
The R side lives in tests/r/multistage_api.R; runs where Rscript with survey is installed."""

import math
from pathlib import Path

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
    return run_r(R_DIR / "multistage_api.R", tmp_path_factory.mktemp("multistage"))


@pytest.fixture(scope="module")
def samples(r_out):
    return {name: _read(r_out / f"{name}.csv", text=("stype", "sch.wide"))
            for name in ("clus2", "strat2", "strat3", "strat3_fractions", "lonely2")}


@pytest.fixture(scope="module")
def ref(r_out):
    rows = _read(r_out / "ms_estimates.csv", text=("by", "category")).to_pylist()
    return {(r["design"], r["by"] or "", r["statistic"], r["variable"], r["category"] or ""): r for r in rows}


def _close(ours, theirs, what):
    if theirs is None:  # NA in R
        assert ours is None or math.isnan(ours), (what, ours)
        return
    assert ours is not None and abs(ours - theirs) <= REL * abs(theirs), (what, ours, theirs)


DESIGNS = {
    "clus2": ("clus2", {"psu": ["dnum", "snum"], "fpc": ["fpc1", "fpc2"]}),
    "clus2_first_fpc": ("clus2", {"psu": ["dnum", "snum"], "fpc": ["fpc1", None], "lonely_psu": "remove"}),
    "clus2_nofpc": ("clus2", {"psu": ["dnum", "snum"]}),
    "strat2": ("strat2", {"psu": ["dnum", "snum"], "strata": ["stype", "sch.wide"], "fpc": ["fpc1", "fpc2"]}),
    "strat3": ("strat3", {"psu": ["cnum", "dnum", "snum"], "strata": ["stype", None, None],
                          "fpc": ["fpc1", "fpc2", "fpc3"]}),
    "strat3_fractions": ("strat3_fractions", {"psu": ["cnum", "dnum", "snum"], "strata": ["stype", None, "sch.wide"],
                                              "fpc": ["fpc1", "fpc2", "fpc3"]}),
}


def _check(out, ref, name, with_deff=True, by="stype"):
    for row in out:
        key = (name, row.get(by) or "", row["statistic"], row["variable"], row["category"] or "")
        theirs = ref[key]
        _close(row["estimate"], theirs["estimate"], (key, "estimate"))
        _close(row["se"], theirs["se"], (key, "se"))
        if with_deff and theirs["deff"] is not None:
            _close(row["deff"], theirs["deff"], (key, "deff"))


@pytest.mark.parametrize("name", list(DESIGNS))
def test_estimates_match_survey(samples, ref, name):
    sample, arguments = DESIGNS[name]
    design = quelm.design(samples[sample], weights="pw", **arguments)
    out = quelm.estimate(design, mean=["api00", "api99"], total=["api00", "api99"], proportion="sch.wide",
                         ratio=("api00", "api99")).to_pylist()
    assert len(out) == 7
    _check(out, ref, name)


@pytest.mark.parametrize("name", list(DESIGNS))
def test_domains_match_svyby(samples, ref, name):
    sample, arguments = DESIGNS[name]
    design = quelm.design(samples[sample], weights="pw", **arguments)
    out = quelm.estimate(design, mean="api00", total="api00", ratio=("api00", "api99"), by="stype").to_pylist()
    assert len(out) == 9
    _check(out, ref, name)


def test_stages_add_variance_only_under_a_first_stage_fpc(samples, ref):
    """The second stage adds to the first stage's variance with an fpc at stage 1, and adds
    nothing without one: then the design is its first stage's."""
    table = samples["clus2"]
    one = quelm.estimate(quelm.design(table, weights="pw", psu="dnum", fpc="fpc1"), total="api00")
    two = quelm.estimate(quelm.design(table, weights="pw", **DESIGNS["clus2"][1]), total="api00")
    assert two["se"][0].as_py() > one["se"][0].as_py()
    plain = quelm.estimate(quelm.design(table, weights="pw", psu="dnum"), total="api00")
    stages = quelm.estimate(quelm.design(table, weights="pw", psu=["dnum", "snum"]), total="api00")
    assert stages["se"][0].as_py() == plain["se"][0].as_py()


def test_replicates_are_on_the_first_stage(samples, ref):
    design = quelm.design(samples["clus2"], weights="pw", **DESIGNS["clus2"][1])
    replicated = design.replicates("jk1")
    assert len(replicated.columns) == len(set(samples["clus2"].column("dnum").to_pylist()))
    row = quelm.estimate(replicated, mean="api00").to_pylist()[0]
    theirs = ref[("clus2_jk1", "", "mean", "api00", "")]
    _close(row["estimate"], theirs["estimate"], "estimate")
    _close(row["se"], theirs["se"], "se")


@pytest.mark.parametrize("choice", ["remove", "adjust", "average", "certainty"])
def test_lonely_second_stage_unit_follows_the_choice(samples, ref, choice):
    design = quelm.design(samples["lonely2"], weights="pw", lonely_psu=choice, **DESIGNS["strat2"][1])
    out = quelm.estimate(design, mean="api00", total="api00").to_pylist()
    out += quelm.estimate(design, mean="api00", by="stype").to_pylist()
    assert len(out) == 5
    _check(out, ref, f"lonely_{choice}", with_deff=False)


def test_lonely_second_stage_unit_fails_by_default(samples, r_out):
    assert "only one PSU at stage 2" in (r_out / "lonely2_fail.txt").read_text()
    with pytest.raises(ValueError) as error:
        quelm.design(samples["lonely2"], weights="pw", **DESIGNS["strat2"][1])
    for word in ("strata", "stage 2 stratum", "stype=", "dnum=", "sch.wide=", "only one unit", "lonely_psu"):
        assert word in str(error.value), (word, str(error.value))


@pytest.mark.parametrize("producer", ["pandas", "polars"])
def test_one_stage_given_as_lists_is_the_same_design(samples, producer):
    table = samples["clus2"]
    data = table.to_pandas() if producer == "pandas" else pytest.importorskip("polars").from_arrow(table)
    plain = quelm.estimate(quelm.design(data, weights="pw", psu="dnum", fpc="fpc1", strata="stype"),
                           mean="api00", by="sch.wide")
    listed = quelm.estimate(quelm.design(data, weights="pw", psu=["dnum"], fpc=["fpc1"], strata=["stype"]),
                            mean="api00", by="sch.wide")
    assert type(listed) is type(plain)
    assert pa.table(listed).equals(pa.table(plain)) if producer == "polars" else listed.equals(plain)


@pytest.mark.parametrize("choice", ["adjust", "average", "remove"])
@pytest.mark.parametrize("domain_lonely", [False, True])
def test_domain_with_one_psu_of_a_stratum_follows_adjust_domain_lonely(samples, ref, choice, domain_lonely):
    """A domain holding one of a stratum's PSUs (stage 1) and one of a stratum's units
    (stage 2) is lonely there under survey.adjust.domain.lonely: "adjust" leaves its total
    uncentred, "average" takes the other strata's average (no SE where none is left);
    "remove" does not change."""
    design = quelm.design(samples["strat2"], weights="pw", lonely_psu=choice, adjust_domain_lonely=domain_lonely,
                          **DESIGNS["strat2"][1])
    assert design.adjust_domain_lonely is domain_lonely
    out = quelm.estimate(design, mean="api00", total="api00", by="dom").to_pylist()
    assert sorted(row["dom"] for row in out) == ["in", "in", "out", "out"]
    _check(out, ref, f"domain_lonely_{choice}_{str(domain_lonely).lower()}", with_deff=False, by="dom")
    # the whole sample has no domain-lonely stratum: the same with the option off
    plain = quelm.design(samples["strat2"], weights="pw", lonely_psu=choice, **DESIGNS["strat2"][1])
    assert (quelm.estimate(design, total="api00")["se"].to_pylist()
            == quelm.estimate(plain, total="api00")["se"].to_pylist())


def test_ultimate_cluster_takes_the_first_stage_alone(samples, ref):
    design = quelm.design(samples["strat3"], weights="pw", ultimate_cluster=True, **DESIGNS["strat3"][1])
    assert design.ultimate_cluster
    out = quelm.estimate(design, mean=["api00", "api99"], total=["api00", "api99"], proportion="sch.wide",
                         ratio=("api00", "api99")).to_pylist()
    out += quelm.estimate(design, mean="api00", total="api00", ratio=("api00", "api99"), by="stype").to_pylist()
    assert len(out) == 16
    _check(out, ref, "ultimate_strat3")
    first = quelm.design(samples["strat3"], weights="pw", psu="cnum", strata="stype", fpc="fpc1")
    assert (quelm.estimate(design, mean="api00", by="stype")["se"].to_pylist()
            == quelm.estimate(first, mean="api00", by="stype")["se"].to_pylist())
    # a later stage's lone unit is no lonely PSU when only the first stage counts
    lonely = quelm.design(samples["lonely2"], weights="pw", ultimate_cluster=True, **DESIGNS["strat2"][1])
    out = quelm.estimate(lonely, mean="api00", total="api00").to_pylist()
    assert len(out) == 2
    _check(out, ref, "ultimate_lonely2", with_deff=False)


def test_weighted_design_keeps_ultimate_cluster(samples):
    """A raking of an ultimate-cluster design is the raking of its first stage."""
    shares = {"sch.wide": {"No": 0.2, "Yes": 0.8}}
    stages = quelm.design(samples["strat3"], weights="pw", ultimate_cluster=True, adjust_domain_lonely=True,
                          **DESIGNS["strat3"][1])
    first = quelm.design(samples["strat3"], weights="pw", psu="cnum", strata="stype", fpc="fpc1")
    raked, raked_first = quelm.rake(stages, shares), quelm.rake(first, shares)
    assert raked.design.ultimate_cluster and raked.design.adjust_domain_lonely
    ours = raked.estimate(mean="api00", by="stype")["se"].to_pylist()
    assert ours == raked_first.estimate(mean="api00", by="stype")["se"].to_pylist()
    assert ours != quelm.rake(quelm.design(samples["strat3"], weights="pw", **DESIGNS["strat3"][1]),
                              shares).estimate(mean="api00", by="stype")["se"].to_pylist()


def _bad_table():
    return pa.table({"p": ["a", "a", "b", "b", "b"], "q": [1, 2, 1, 2, 3], "s": ["x", "x", "y", "y", "y"],
                     "f1": [10.0, 10.0, 10.0, 10.0, 10.0], "f2": [5.0, 5.0, 2.0, 2.0, 2.0],
                     "frac": [0.5, 0.5, 0.5, 0.5, 0.5], "vary": [5.0, 6.0, 4.0, 4.0, 4.0]})


@pytest.mark.parametrize("arguments,error,words", [
    ({"psu": ["p", "q"], "fpc": ["f1", "f2", "f2"]}, ValueError,
     ["fpc", "3 stages", "2 stages", "one entry per stage"]),
    ({"psu": ["p", "q"], "strata": ["s", None, None]}, ValueError, ["strata", "3 stages", "2 stages"]),
    ({"psu": "p", "strata": ["s", "s"]}, ValueError, ["strata", "2 stages", "1 stage"]),
    ({"psu": ["p", None]}, TypeError, ["psu", "stage 2", "column name", "None"]),
    ({"psu": ["p", "q"], "strata": [None, "s"]}, TypeError, ["strata", "stage 1", "column name", "None"]),
    ({"psu": []}, ValueError, ["psu", "empty"]),
    ({"psu": ["p", "q"], "fpc": ["f1", "f2"]}, ValueError,
     ["fpc", "'f2'", "stage 2 stratum of row 2", "p='b'", "population of 2.0 units", "fewer than its 3"]),
    ({"psu": ["p", "q"], "fpc": ["f1", "vary"]}, ValueError, ["fpc", "'vary'", "stage 2 stratum of row 0", "6.0"]),
    ({"psu": ["p", "q"], "fpc": ["f1", "frac"]}, ValueError,
     ["fpc", "'frac' and 'f1'", "0.5 in row 0 of 'frac'", "10.0 in row 0 of 'f1'"]),
    ({"psu": ["p", "nope"], "fpc": ["f1", "f1"]}, ValueError, ["psu", "'nope'"]),
    ({"psu": "p", "ultimate_cluster": 1}, TypeError, ["ultimate_cluster", "True or False", "1"]),
    ({"psu": "p", "adjust_domain_lonely": "yes"}, TypeError, ["adjust_domain_lonely", "True or False", "'yes'"]),
    ({"replicate_weights": ["f1"], "scale": 1.0, "ultimate_cluster": True}, ValueError,
     ["ultimate_cluster", "replicate_weights"]),
])
def test_bad_stage_input(arguments, error, words):
    with pytest.raises(error) as raised:
        quelm.design(_bad_table(), **arguments)
    for word in words:
        assert word in str(raised.value), (word, str(raised.value))
