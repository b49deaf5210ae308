"""quelm.duckdb.design, its replicates, their weighting and quelm.duckdb.estimate: the same
figures as quelm.design on the same rows (estimates, SEs, deff, n to 1e-9), the data read
from several Parquet files by DuckDB, never into memory; bad input names the argument, the
column and the data's row as in memory; a data set larger than DuckDB's memory limit."""

import math

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import quelm

duckdb = pytest.importorskip("duckdb")  # the free-threaded build has no wheel of DuckDB
import quelm.duckdb  # noqa: E402

from design_tables import (CALIBRATE, CLUS, ESTIMATES, RAKE, STRAT, TWO_STAGES, assert_same, read_api,
                           with_bad)


def _parts(tmp_path, table, name, pieces=3):
    """The table written as `pieces` Parquet files; (their glob, the rows as read back in order)."""
    step = -(-table.num_rows // pieces)
    for k in range(pieces):
        pq.write_table(table.slice(k * step, step), tmp_path / f"{name}-{k}.parquet")
    glob = str(tmp_path / f"{name}-*.parquet")
    return glob, pa.concat_tables([pq.read_table(tmp_path / f"{name}-{k}.parquet") for k in range(pieces)])


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    where = tmp_path_factory.mktemp("api")
    return {name: _parts(where, table, name) for name, table in read_api().items()}


CASES = {
    "linearized cluster": (CLUS, None, None),
    "linearized strata": (STRAT, None, None),
    "raked cluster": (CLUS, None, RAKE),
    "calibrated strata": (STRAT, None, CALIBRATE),
    "jk1 re-raked": (CLUS, ("jk1", {}), RAKE),
    "jkn calibrated": (STRAT, ("jkn", {}), CALIBRATE),
    "bootstrap re-raked": (STRAT, ("bootstrap", dict(replicates=20, seed=11)), RAKE),
    "bootstrap by PSU of a cluster design": (CLUS, ("bootstrap", dict(replicates=15, seed=3, mse=True)), None),
    "two stages raked": (("apiclus1", TWO_STAGES), None, RAKE),
    "two stages, lonely domains adjusted": (("apiclus1", dict(TWO_STAGES, adjust_domain_lonely=True)), None, None),
    "two stages as ultimate clusters, raked": (("apiclus1", dict(TWO_STAGES, ultimate_cluster=True)), None, RAKE),
}


def _weigh(design, weighting, module):
    if weighting is None:
        return design
    function, margins = weighting
    return getattr(module, function)(design, margins)


@pytest.mark.parametrize("by", [None, "sch.wide"])
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_the_figures_of_memory(api, case, by):
    (name, arguments), replicated, weighting = CASES[case]
    glob, table = api[name]
    kept = quelm.duckdb.design(glob, **arguments)
    memory = quelm.design(table, **arguments)
    if replicated is not None:
        method, options = replicated
        kept, memory = kept.replicates(method, **options), memory.replicates(method, **options)
    kept, memory = _weigh(kept, weighting, quelm.duckdb), _weigh(memory, weighting, quelm)
    got = quelm.duckdb.estimate(kept, by=by, **ESTIMATES)
    want = quelm.estimate(memory, by=by, **ESTIMATES)
    assert_same(got, want)
    # every statistic is there, and every mean has a positive SE
    assert set(want.column("statistic").to_pylist()) == {"mean", "total", "proportion", "ratio"}
    means = [se for se, what in zip(got.column("se").to_pylist(), got.column("statistic").to_pylist())
             if what == "mean"]
    assert means and all(se > 0 for se in means)
    if weighting is not None:
        assert kept.replicates_not_converged == memory.replicates_not_converged == 0
        assert_same(kept.estimate(mean="api00", by="stype"), memory.estimate(mean="api00", by="stype"))


def test_a_seed_drawn_once_gives_every_estimate_the_same_replicates(api):
    glob, table = api["apistrat"]
    kept = quelm.duckdb.design(glob, **STRAT[1]).replicates("bootstrap", replicates=10)
    assert isinstance(kept.seed, int)
    first = quelm.duckdb.estimate(kept, mean="api00")
    again = quelm.duckdb.estimate(kept, mean="api00", by="stype")  # another table of groups
    memory = quelm.design(table, **STRAT[1]).replicates("bootstrap", replicates=10, seed=kept.seed)
    assert_same(first, quelm.estimate(memory, mean="api00"))
    assert_same(again, quelm.estimate(memory, mean="api00", by="stype"))


def test_the_full_sample_weights_are_written_without_replicate_columns(api, tmp_path):
    glob, table = api["apiclus1"]
    kept = quelm.duckdb.design(glob, **CLUS[1]).replicates("jk1")
    out = quelm.duckdb.rake(kept, RAKE[1], output=tmp_path / "weighted.parquet")
    written = pq.read_table(tmp_path / "weighted.parquet")
    assert written.schema.names == [*table.schema.names, "weight"]
    want = quelm.rake(quelm.design(table, **CLUS[1]).replicates("jk1"), RAKE[1]).table
    # DuckDB writes the rows in the order its threads finish them: compare school by school
    written, want = written.sort_by("snum"), want.sort_by("snum")
    assert written.column("snum").to_pylist() == want.column("snum").to_pylist()
    np.testing.assert_allclose(written.column("weight").to_numpy(), want.column("weight").to_numpy(), rtol=1e-12)
    assert out.design is not None and out.relation is None


@pytest.mark.parametrize("change, arguments, estimate", [
    (None, dict(weights="pw", psu="district"), {}),
    (None, dict(weights="pw", psu="dnum", strata="region"), {}),
    (("pw", 130, -2.5), dict(weights="pw", psu="dnum"), {}),
    (("pw", 150, None), dict(weights="pw", psu="dnum"), {}),
    (("pw", 100, math.inf), dict(weights="pw", psu="dnum"), {}),
    (("dnum", 170, None), dict(weights="pw", psu="dnum"), {}),
    (("fpc", 140, 500.0), dict(weights="pw", psu="dnum", fpc="fpc"), {}),
    (("api00", 120, None), dict(weights="pw", psu="dnum"), dict(mean="api00")),
    (("stype", 90, None), dict(weights="pw", psu="dnum"), dict(proportion="stype")),
    (None, dict(weights="stype", psu="dnum"), {}),
    (None, dict(weights="pw", psu="dnum"), dict(mean="nothing")),
    (None, dict(TWO_STAGES, lonely_psu="fail"), {}),
], ids=["no psu column", "no strata column", "negative weight", "missing weight", "infinite weight",
        "missing psu", "fpc varying in a stratum", "missing mean value", "missing category", "text weights",
        "no mean column", "a lone unit at stage 2"])
def test_bad_input_is_the_error_of_memory(api, tmp_path, change, arguments, estimate):
    _, table = api["apiclus1"]
    if change is not None:
        table = with_bad(table, *change)
    glob, table = _parts(tmp_path, table, "bad")
    with pytest.raises((ValueError, TypeError)) as want:
        quelm.estimate(quelm.design(table, **arguments), **(estimate or dict(mean="api00")))
    with pytest.raises(type(want.value)) as got:
        quelm.duckdb.estimate(quelm.duckdb.design(glob, **arguments), **(estimate or dict(mean="api00")))
    assert str(got.value) == str(want.value)
    if change is not None and "value" not in str(want.value) and "varies" not in str(want.value):
        assert f"row {change[1]}" in str(want.value)


@pytest.mark.parametrize("kind", ["csv", "relation"])
def test_other_sources_in_duckdbs_order_of_rows(api, tmp_path, kind):
    """A CSV file, or a relation, read on two threads: its rows in DuckDB's order."""
    _, table = api["apiclus1"]
    pacsv.write_csv(table, tmp_path / "api.csv")
    connection = duckdb.connect()
    connection.execute("SET threads = 2")
    source = str(tmp_path / "api.csv") if kind == "csv" else connection.read_parquet(api["apiclus1"][0])
    kept = quelm.duckdb.design(source, connection=connection if kind == "csv" else None, **TWO_STAGES)
    memory = quelm.design(table, **TWO_STAGES)
    method = dict(replicates=10, seed=8)
    assert_same(quelm.duckdb.estimate(kept.replicates("bootstrap", **method), mean="api00", by="stype"),
                quelm.estimate(memory.replicates("bootstrap", **method), mean="api00", by="stype"))
    assert_same(quelm.duckdb.estimate(kept, ratio=("api00", "api99"), proportion="stype"),
                quelm.estimate(memory, ratio=("api00", "api99"), proportion="stype"))


def test_a_psu_in_two_strata_is_two_psus_as_in_memory(api, tmp_path):
    _, table = api["apistrat"]
    # the same dnum in several strata: nested PSUs, so each (stratum, dnum) is a PSU of its own
    arguments = dict(weights="pw", strata="stype", psu="dnum", fpc="fpc", lonely_psu="adjust")
    glob, table = _parts(tmp_path, table, "two")
    kept, memory = quelm.duckdb.design(glob, **arguments), quelm.design(table, **arguments)
    assert repr(kept).split(", ")[2] == f"{len(memory._layout.unit_strata)} PSUs"
    assert_same(quelm.duckdb.estimate(kept, mean="api00", by="awards"),
                quelm.estimate(memory, mean="api00", by="awards"))


@pytest.mark.parametrize("call, message", [
    (lambda d: quelm.duckdb.design(d, weights="pw"), "psu: quelm.duckdb needs the design's PSU column"),
    (lambda d: quelm.duckdb.rake(quelm.duckdb.design(d, weights="pw", psu="dnum"), RAKE[1], max_cap=3.0),
     "max_cap: quelm.duckdb.rake of a design"),
    (lambda d: quelm.duckdb.calibrate(quelm.duckdb.design(d, weights="pw", psu="dnum"), {"enroll": 3.7e6}),
     "totals: quelm.duckdb.calibrate of a design takes categorical margins only"),
    (lambda d: quelm.duckdb.rake(quelm.duckdb.design(d, weights="pw", psu="dnum"), RAKE[1], base_weight="pw"),
     "base_weight: quelm.duckdb.rake of a design starts from the design's weights"),
    (lambda d: quelm.duckdb.estimate(quelm.duckdb.rake(d, RAKE[1]), mean="api00"),
     "x: this weighting weighted a plain table"),
    (lambda d: quelm.duckdb.estimate(quelm.design(read_api()["apiclus1"], psu="dnum"), mean="api00"),
     "x must be a quelm.duckdb design (quelm.duckdb.design(...) or .replicates(...)) or the result of weighting "
     "one, got Design"),
    (lambda d: quelm.duckdb.estimate(quelm.duckdb.design(d, psu="dnum"), mean="api00", level=95),
     "level must be a number between 0 and 1, got 95"),
])
def test_what_the_groups_cannot_do_is_refused(api, call, message):
    with pytest.raises((ValueError, TypeError)) as refused:
        call(api["apiclus1"][0])
    assert str(refused.value).startswith(message)


def test_larger_than_duckdbs_memory(tmp_path):
    """About 190 MB of rows (6 columns of 4 million) in 4 files, DuckDB held to 64 MB on one
    thread: the design's estimates and a re-raked bootstrap's equal memory's."""
    rng = np.random.default_rng(7)
    n = 4_000_000
    stratum = rng.integers(0, 8, n)
    table = pa.table({
        "stratum": stratum,
        "psu": stratum * 1000 + rng.integers(0, 40, n),
        "w": rng.uniform(1.0, 30.0, n),
        "y": rng.normal(50.0, 10.0, n) + stratum,
        "sex": rng.choice(["f", "m"], n),
        "age": rng.integers(0, 4, n),
    })
    glob, table = _parts(tmp_path, table, "big", pieces=4)
    connection = duckdb.connect()
    connection.execute("SET memory_limit = '64MB'")
    connection.execute("SET threads = 1")
    arguments = dict(weights="w", strata="stratum", psu="psu")
    margins = {"sex": {"f": 0.52, "m": 0.48}, "age": {0: 0.2, 1: 0.3, 2: 0.3, 3: 0.2}}
    kept = quelm.duckdb.design(glob, connection=connection, **arguments).replicates("bootstrap", replicates=8, seed=2)
    memory = quelm.design(table, **arguments).replicates("bootstrap", replicates=8, seed=2)
    asked = dict(mean="y", proportion="sex", by="age")
    assert_same(quelm.duckdb.rake(kept, margins).estimate(**asked), quelm.rake(memory, margins).estimate(**asked))
