"""quelm.spark.design, its replicates, their weighting and quelm.spark.estimate on a local
Spark: the same figures as quelm.design on the same rows (estimates, SEs, deff, n to 1e-9),
the groups of rows summed by Spark in the DataFrame's order; bad input is memory's error."""

import pyarrow as pa
import pytest

import quelm
from conftest import OptionalModule
from design_tables import CALIBRATE, CLUS, ESTIMATES, RAKE, STRAT, assert_same, read_api, with_bad

quelm_spark = OptionalModule("quelm.spark")

pytestmark = pytest.mark.xdist_group("spark")


@pytest.fixture(scope="module")
def api():
    return read_api()


def _frame(spark, table):
    return spark.createDataFrame(table).repartition(1).cache()


@pytest.mark.parametrize("case", [
    (CLUS, None, None, None),
    (STRAT, ("jkn", {}), CALIBRATE, "sch.wide"),
    (CLUS, ("bootstrap", dict(replicates=12, seed=4)), RAKE, "stype"),
], ids=["linearized cluster", "jkn calibrated, by", "bootstrap re-raked, by"])
def test_the_figures_of_memory(spark, api, case):
    (name, arguments), replicated, weighting, by = case
    table = api[name]
    kept = quelm_spark.design(_frame(spark, table), **arguments)
    memory = quelm.design(table, **arguments)
    if replicated is not None:
        method, options = replicated
        kept, memory = kept.replicates(method, **options), memory.replicates(method, **options)
    if weighting is not None:
        function, margins = weighting
        kept = getattr(quelm_spark, function)(kept, margins)
        memory = getattr(quelm, function)(memory, margins)
        assert kept.replicates_not_converged == memory.replicates_not_converged == 0
        # the join does not keep the rows' order: compared by school
        frame = kept.table.select("snum", "weight").toArrow()
        got = dict(zip(frame.column("snum").to_pylist(), frame.column("weight").to_pylist()))
        want = dict(zip(table.column("snum").to_pylist(), memory.weights.to_pylist()))
        assert got.keys() == want.keys()
        assert [got[k] for k in want] == pytest.approx(list(want.values()), rel=1e-12)
    got = quelm_spark.estimate(kept, by=by, **ESTIMATES)
    assert isinstance(got, pa.Table)
    assert_same(got, quelm.estimate(memory, by=by, **ESTIMATES))


@pytest.mark.parametrize("change, arguments", [
    (("pw", 130, -2.5), dict(weights="pw", psu="dnum")),
    (("dnum", 170, None), dict(weights="pw", psu="dnum")),
    (None, dict(weights="pw", psu="district")),
], ids=["negative weight", "missing psu", "no psu column"])
def test_bad_input_is_the_error_of_memory(spark, api, change, arguments):
    table = api["apiclus1"] if change is None else with_bad(api["apiclus1"], *change)
    with pytest.raises(ValueError) as want:
        quelm.design(table, **arguments)
    with pytest.raises(ValueError) as got:
        quelm_spark.design(_frame(spark, table), **arguments)
    assert str(got.value) == str(want.value)
