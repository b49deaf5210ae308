"""quelm.spark.calibrate on a local Spark: the weights and results of quelm.calibrate on
the same rows of a Parquet file (weights to 1e-9 relative) with categorical margins, a
continuous total, bounds, groups, a cluster, nulls and zero weights, and schemes per group;
errors name the column (or the scheme). Spark is slow to start a job, so the cases are
few."""

import math

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quelm
from conftest import OptionalModule

quelm_spark = OptionalModule("quelm.spark")

# Every Spark test goes to one pytest-xdist worker, where the session's one Spark lives.
pytestmark = pytest.mark.xdist_group("spark")

REL = 1e-9


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """Rows with an id, text and integer categories (nulls in one), a group column, an
    income, households, base weights with nulls and zeros, and counts with zeros."""
    rng = np.random.default_rng(5)
    n = 600
    base = rng.uniform(0.5, 3.0, n)
    table = pa.table({
        "id": np.arange(n),
        "sex": [None if i % 71 == 2 else s for i, s in enumerate(rng.choice(["f", "m"], n).tolist())],
        "age": pa.array(rng.integers(1, 4, n), pa.int32()),
        "region": rng.choice(["n", "s"], n).tolist(),
        "income": rng.gamma(2.0, 10.0, n),
        "hh": rng.integers(0, 250, n),
        "pw": pa.array([None if i % 97 == 3 else (0.0 if i % 89 == 5 else float(b)) for i, b in enumerate(base)]),
        "count": rng.choice([1, 2, 0], n, p=[0.7, 0.25, 0.05]),
    })
    path = tmp_path_factory.mktemp("spark_calibrate") / "survey.parquet"
    pq.write_table(table, path)
    return table, str(path)


SEX = {"f": 520, "m": 480}
AGE = {1: 300, 2: 400, 3: 300}

CASES = {
    "categorical by group": dict(totals={"sex": SEX, "age": AGE}, by="region", base_weight="pw", frequency="count"),
    "continuous, raking with bounds": dict(totals={"sex": SEX, "age": AGE, "income": 2.1e4}, method="raking",
                                           bounds=(0.3, 3.0), base_weight="pw"),
    "cluster, continuous, logit": dict(totals={"age": AGE, "income": 2.1e4}, cluster="hh", method="logit",
                                       bounds=(0.2, 4.0), base_weight="pw"),
}


SCHEMES = {
    # categorical margins: the cells of every scheme in one count; the group "s" kept
    "categorical, a group kept": dict(schemes={"n": {"sex": SEX, "age": AGE}}, by="region", base_weight="pw",
                                      frequency="count", method="raking"),
    # a continuous total: a part at a time
    "continuous, default scheme, logit": dict(schemes={"n": {"sex": SEX, "income": 2.1e4}},
                                              default_scheme={"age": AGE}, by="region", method="logit",
                                              bounds=(0.2, 4.0), base_weight="pw"),
}


@pytest.mark.parametrize("case", SCHEMES.values(), ids=SCHEMES.keys())
def test_schemes_are_in_memory(spark, data, case):
    got = assert_in_memory(spark, data, None, case)
    if "default_scheme" not in case:
        rows = got.table.where("region = 's'").select("weight", "pw").toArrow()
        assert rows.num_rows > 0
        assert rows.column("weight").to_pylist() == rows.column("pw").to_pylist()  # kept its base weights


@pytest.mark.parametrize(("options", "message"), [
    (dict(schemes={"n": {"sex": {"f": 500}}}), r"schemes\['n'\]: .*'sex' has the category 'm'"),
    (dict(schemes={"n": {"sex": SEX, "income": 2e4}}, default_scheme={"sex": {"f": 500}}),
     r"default_scheme: .*'sex' has the category 'm'"),
    (dict(schemes={"x": {"sex": SEX}}), "no group of 'region' has a scheme"),
])
def test_bad_schemes_are_refused_as_in_memory(spark, data, options, message):
    table, path = data
    with pytest.raises(ValueError, match=message):
        quelm.calibrate(table, by="region", **options)
    with pytest.raises(ValueError, match=message):
        quelm_spark.calibrate(spark.read.parquet(path), by="region", **options)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_weights_and_results_are_in_memory(spark, data, case):
    options = dict(case)
    assert_in_memory(spark, data, options.pop("totals"), options)


def assert_in_memory(spark, data, totals, options):
    """quelm.spark.calibrate gives quelm.calibrate's weights, results and totals; returns it."""
    table, path = data
    want = quelm.calibrate(table, totals, **options)
    got = quelm_spark.calibrate(spark.read.parquet(path), totals, **options)
    weights = got.table.select("id", "weight").toArrow().sort_by("id").column("weight").to_pylist()
    assert len(weights) == table.num_rows
    for i, (a, b) in enumerate(zip(weights, want.weights.to_pylist())):
        if b is None:
            assert a is None, (i, a)
        else:
            assert a is not None and abs(a - b) <= REL * abs(b), (i, a, b)
    theirs = want.results if options.get("by") else {None: want.results}
    mine = got.results if options.get("by") else {None: got.results}
    assert set(mine) == set(theirs)
    for key, result in theirs.items():
        assert mine[key].converged == result.converged and mine[key].n_valid == result.n_valid
        assert (mine[key].negative, mine[key].zero) == (result.negative, result.zero)
        for name in ("efficiency", "g_min", "g_max"):
            assert math.isclose(getattr(mine[key], name), getattr(result, name), rel_tol=REL), name
    after = dict(zip(zip(want.margins().column("margin").to_pylist(), want.margins().column("category").to_pylist()),
                     want.margins().column("after").to_pylist()))
    if not options.get("by"):
        for m, c, a in zip(got.margins().column("margin").to_pylist(), got.margins().column("category").to_pylist(),
                           got.margins().column("after").to_pylist()):
            assert math.isclose(a, after[m, c], rel_tol=1e-9, abs_tol=1e-6), (m, c)
    return got


def test_a_text_column_as_a_continuous_total_is_named(spark, data):
    _, path = data
    with pytest.raises(ValueError, match="'region' given in continuous is not numeric"):
        quelm_spark.calibrate(spark.read.parquet(path), {"sex": SEX, "region": 3.0})
