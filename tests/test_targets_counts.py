"""Targets given as counts of a population (census tables, R's population data frames):
quelm.rake, quelm.check, the report and ``quelm rake`` read a margin as proportions,
percentages or counts (targets_are / --targets-are, or by the margin's sum), make the
weights sum to the population of the counts, show the counts in the report, and refuse
margins that disagree on the population."""

import contextlib
import io
import json
import math
import os

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quelm
from quelm import cli

STYPE = ["E", "E", "E", "E", "E", "H", "H", "H", "M", "M", "M", "M"]
SCHWIDE = ["No", "Yes", "Yes", "No", "Yes", "Yes", "No", "Yes", "Yes", "No", "Yes", "Yes"]
PW = [44.2, 44.2, 44.2, 44.2, 44.2, 15.1, 15.1, 15.1, 20.4, 20.4, 20.4, 20.4]
TYPES = {"E": 4421, "H": 755, "M": 1018}
SCHWIDE_COUNTS = {"No": 1072, "Yes": 5122}


@pytest.fixture
def schools():
    return pa.table({"stype": STYPE, "sch_wide": SCHWIDE, "pw": PW})


def _floats(weights):
    """A weight column of any frame as a list of floats."""
    if isinstance(weights, (pa.Array, pa.ChunkedArray)):
        return weights.to_pylist()
    return [float(w) for w in weights]


def _sum(weights):
    return math.fsum(_floats(weights))


@pytest.mark.parametrize("targets, targets_are, weight_sum, counts", [
    ({"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, "auto", 6194.0, True),
    ({"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, "counts", 6194.0, True),
    # A population of 100: "auto" reads percentages, the caller says counts.
    ({"stype": {"E": 60, "H": 15, "M": 25}}, "auto", 12.0, False),
    ({"stype": {"E": 60, "H": 15, "M": 25}}, "counts", 100.0, True),
    # Counts that sum to 1: read as proportions unless the caller says counts.
    ({"stype": {"E": 0.6, "H": 0.15, "M": 0.25}}, "counts", 1.0, True),
    ({"stype": {"E": 0.6, "H": 0.15, "M": 0.25}}, "proportions", 12.0, False),
    ({"stype": {"E": 60, "H": 15, "M": 25}}, "percentages", 12.0, False),
    # A small population: neither about 1 nor about 100.
    ({"stype": {"E": 30, "H": 8, "M": 12}}, "auto", 50.0, True),
])
def test_what_the_shares_are_decides_the_total(schools, targets, targets_are, weight_sum, counts):
    raked = quelm.rake(schools, targets, targets_are=targets_are, convergence_threshold=1e-12)
    assert _sum(raked.weights) == pytest.approx(weight_sum, rel=1e-12)
    margins = raked.margins()
    assert ("target_count" in margins.column_names) is counts
    shares = [s for margin in targets.values() for s in margin.values()]
    if counts:
        assert margins.column("target_count").to_pylist() == [float(s) for s in shares]
    # The targets are proportions of the group whatever the reading.
    stype = [t for m, t in zip(margins.column("margin").to_pylist(), margins.column("target").to_pylist())
             if m == "stype"]
    assert sum(stype) == pytest.approx(1.0, rel=1e-12)
    assert margins.column("weighted").to_pylist()[0] == pytest.approx(stype[0], abs=1e-9)


@pytest.mark.parametrize("producer", ["pyarrow", "pandas", "polars"])
def test_counts_with_base_weights_sum_to_the_population_and_total_wins(schools, producer):
    data = schools
    if producer == "pandas":
        data = schools.to_pandas()
    elif producer == "polars":
        data = pytest.importorskip("polars").from_arrow(schools)
    targets = {"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}
    raked = quelm.rake(data, targets, base_weight="pw", convergence_threshold=1e-12)
    weights = _floats(raked.weights)
    assert math.fsum(weights) == pytest.approx(6194.0, rel=1e-12)
    e_share = math.fsum(w for w, s in zip(weights, STYPE) if s == "E") / math.fsum(weights)
    assert e_share == pytest.approx(4421 / 6194, abs=1e-9)
    # An explicit total wins over the population; the shares stay those of the counts.
    scaled = _floats(quelm.rake(data, targets, base_weight="pw", convergence_threshold=1e-12, total=100.0).weights)
    assert math.fsum(scaled) == pytest.approx(100.0, rel=1e-12)
    assert [w / 61.94 for w in weights] == pytest.approx(scaled, rel=1e-9)


def test_the_report_speaks_of_counts(schools):
    raked = quelm.rake(schools, {"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, base_weight="pw")
    text = repr(raked)
    html = raked._repr_html_()
    for shown in (text, html):
        assert "4,421 (71.4%)" in shown
        assert "5,122 (82.7%)" in shown
        assert "4421.0%" not in shown
    assert "4421.0%" not in text and "-4349" not in text


@pytest.mark.parametrize("call, message", [
    (dict(targets={"stype": TYPES, "sch_wide": {"No": 1000, "Yes": 5000}}),
     "targets: the margins in counts disagree on the population: 'stype' 6,194, 'sch_wide' 6,000"),
    (dict(by="stype", schemes={"E": {"sch_wide": {"No": 10, "Yes": 30}},
                               "H": {"sch_wide": {"No": 10, "Yes": 30}, "stype": {"H": 50}}}),
     "schemes['H']: the margins in counts disagree on the population: 'sch_wide' 40, 'stype' 50"),
    (dict(targets={"stype": TYPES}, targets_are="proportions"),
     "targets['stype']: the shares sum to 6194, but targets_are says proportions"),
    (dict(targets={"stype": TYPES}, targets_are="count"),
     "targets_are must be one of 'auto', 'proportions', 'percentages', 'counts', not 'count'"),
])
def test_refused_readings(schools, call, message):
    with pytest.raises(ValueError) as rake_error:
        quelm.rake(schools, **call)
    assert message in str(rake_error.value)
    with pytest.raises(ValueError) as check_error:
        quelm.check(schools, **call)
    assert str(check_error.value) == str(rake_error.value)


def test_totals_within_the_tolerance_agree(schools):
    raked = quelm.rake(schools, {"stype": TYPES, "sch_wide": {"No": 1072, "Yes": 5125}})  # 3 more: 0.05%
    assert _sum(raked.weights) == pytest.approx(6194.0, rel=1e-12)


def test_each_scheme_sums_to_its_population(schools):
    raked = quelm.rake(schools, by="stype", convergence_threshold=1e-12, schemes={
        "E": {"sch_wide": {"No": 1000, "Yes": 3421}},
        "H": {"sch_wide": {"No": 55, "Yes": 700}},
        "M": {"sch_wide": {"No": 17, "Yes": 1001}}})
    weights = raked.weights.to_pylist()
    for stype, population in (("E", 4421), ("H", 755), ("M", 1018)):
        assert math.fsum(w for w, s in zip(weights, STYPE) if s == stype) == pytest.approx(population, rel=1e-12)


def test_the_doctor_speaks_of_counts(schools):
    findings = quelm.check(schools, {"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, max_cap=1.2)
    messages = [f.message for f in findings if f.code == "cap-infeasible"]
    assert any("for a target of 4,421 (71.4%)" in m for m in messages), messages
    assert not any(f.code == "share-sum" for f in findings)
    assert all("e+03%" not in f.message and "4421" not in f.message for f in findings)


def _cli(*args, cwd):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.chdir(cwd), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main([str(a) for a in args], prog="quelm")
        except SystemExit as exc:
            code = exc.code
    return code, out.getvalue(), err.getvalue()


@pytest.mark.parametrize("targets, flags, weight_sum", [
    ({"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, [], 6194.0),
    ({"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}, ["--base-weight", "pw"], 6194.0),
    ({"stype": {"E": 60, "H": 15, "M": 25}}, ["--targets-are", "counts"], 100.0),
    ({"stype": {"E": 60, "H": 15, "M": 25}}, [], 12.0),
    ({"stype": TYPES}, ["--targets-are", "counts", "--total", "10"], 10.0),
])
def test_cli_rake_with_counts(tmp_path, schools, targets, flags, weight_sum):
    pq.write_table(schools, tmp_path / "schools.parquet")
    (tmp_path / "targets.json").write_text(json.dumps(targets), encoding="utf-8")
    code, _, err = _cli("rake", "schools.parquet", "--targets", "targets.json", "-o", "out.parquet", *flags,
                        cwd=tmp_path)
    assert code == 0, err
    weights = pq.read_table(tmp_path / "out.parquet").column("weight").to_pylist()
    assert math.fsum(weights) == pytest.approx(weight_sum, rel=1e-12)


def test_cli_report_check_and_refusal(tmp_path, schools):
    pq.write_table(schools, tmp_path / "schools.parquet")
    (tmp_path / "targets.json").write_text(json.dumps({"stype": TYPES, "sch_wide": SCHWIDE_COUNTS}))
    (tmp_path / "bad.json").write_text(json.dumps({"stype": TYPES, "sch_wide": {"No": 72, "Yes": 5122}}))
    code, _, err = _cli("rake", "schools.parquet", "--targets", "targets.json", "-o", "out.parquet",
                        "--report", "report.html", cwd=tmp_path)
    assert code == 0, err
    html = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert "4,421 (71.4%)" in html and "4421.0%" not in html
    code, out, err = _cli("check", "schools.parquet", "--targets", "targets.json", "--max-cap", "1.2", cwd=tmp_path)
    assert code == 1
    assert "for a target of 4,421 (71.4%)" in out + err
    code, _, err = _cli("rake", "schools.parquet", "--targets", "bad.json", "-o", "bad.parquet", cwd=tmp_path)
    assert code == 1
    assert "the margins in counts disagree on the population: 'stype' 6,194, 'sch_wide' 5,194" in err
    assert not os.path.exists(tmp_path / "bad.parquet")


def test_duckdb_rake_with_counts(tmp_path, schools):
    pytest.importorskip("duckdb")
    import quelm.duckdb as qd

    pq.write_table(schools, tmp_path / "schools.parquet")
    out = qd.rake(str(tmp_path / "schools.parquet"), {"stype": TYPES, "sch_wide": SCHWIDE_COUNTS},
                  base_weight="pw", convergence_threshold=1e-12, output=str(tmp_path / "out.parquet"))
    weights = pq.read_table(tmp_path / "out.parquet").column("weight").to_pylist()
    assert math.fsum(weights) == pytest.approx(6194.0, rel=1e-12)
    assert out.margins().column("target_count").to_pylist() == [4421.0, 755.0, 1018.0, 1072.0, 5122.0]
