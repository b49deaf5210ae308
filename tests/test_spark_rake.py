"""quelm.spark.rake on a local Spark: the same weights as quelm.rake in memory (1e-12
relative) with nulls, base weights, frequencies, caps, crossed margins, groups and schemes,
whether the driver rakes the cells or the executors rake the groups (applyInArrow); the
errors reach the caller as one ValueError naming the column."""

import math

import numpy as np
import pyarrow as pa
import pytest

import quelm
from conftest import OptionalModule, assert_same_report_table

quelm_spark = OptionalModule("quelm.spark")

# Every Spark test goes to one pytest-xdist worker, where the session's one Spark lives
# (with --dist loadgroup, as scripts/test.sh runs them; see conftest.SPARK_MODULES).
pytestmark = pytest.mark.xdist_group("spark")


def _survey(n=400, seed=7):
    """Rows with an id, text and integer categories with nulls, a float category column, two
    group columns (one with nulls), base weights with nulls and zeros, and counts."""
    rng = np.random.default_rng(seed)

    def pick(values, p_null=0.0):
        out = [values[i] for i in rng.integers(0, len(values), n)]
        return [None if rng.random() < p_null else v for v in out]

    base = rng.uniform(0.5, 4.0, n).round(3)
    base_list = [None if i % 53 == 5 else (0.0 if i % 61 == 7 else float(b)) for i, b in enumerate(base)]
    return pa.table({
        "id": pa.array(range(n), pa.int64()),
        "sex": pa.array(pick(["f", "m"], 0.03), pa.string()),
        "age": pa.array(pick([1, 2, 3], 0.03), pa.int32()),
        "region": pa.array(pick(["n", "s", "e", "w"]), pa.string()),
        "score": pa.array(pick([0.25, 1.5, 1.75, 2.5]), pa.float64()),
        "country": pa.array(pick(["de", "fr", "it"], 0.05), pa.string()),
        "wave": pa.array(pick([1, 2]), pa.int64()),
        "design": pa.array(base_list, pa.float64()),
        "count": pa.array(pick([1, 2, 3, 0]), pa.int64()),
    })


SEX = {"f": 0.52, "m": 0.48}
AGE = {1: 0.3, 2: 0.4, 3: 0.3}
REGION = {"n": 0.2, "s": 0.3, "e": 0.25, "w": 0.25}
TARGETS = {"sex": SEX, "age": AGE}
CROSSED = {("sex", "age"): {(s, a): SEX[s] * AGE[a] for s in SEX for a in AGE}, "region": REGION}
SCHEMES = {"de": {"sex": SEX}, "fr": {"age": AGE, "region": REGION}}

# (name, options): each is raked by quelm.rake and by quelm.spark.rake.
CASES = [
    ("plain", dict(targets=TARGETS)),
    ("keep nulls", dict(targets=TARGETS, drop_nulls=False)),
    ("base", dict(targets=TARGETS, base_weight="design", convergence_threshold=1e-10)),
    ("base and counts", dict(targets=TARGETS, base_weight="design", frequency="count", total=1000.0)),
    ("caps", dict(targets={"sex": SEX, "region": REGION}, base_weight="design", min_cap=0.6, max_cap=1.8)),
    ("crossed", dict(targets=CROSSED, frequency="count")),
    ("float categories", dict(targets={"score": {0: 0.3, 1: 0.5, 2: 0.2}, "sex": SEX})),
    ("groups", dict(targets=TARGETS, by=["country", "wave"], base_weight="design")),
    ("schemes", dict(schemes=SCHEMES, by="country", default_scheme={"region": REGION}, frequency="count")),
    ("group totals", dict(schemes=SCHEMES, by="country", group_totals={"de": 50, "fr": 30, "it": 20},
                          base_weight="design")),
    ("bounds", dict(targets=TARGETS, base_weight="design", bounds=(0.6, 1.6))),
    ("bounds by group", dict(targets=CROSSED, by="wave", base_weight="design", frequency="count", bounds=(0.4, 2.5))),
]


def _weights_by_id(spark_raked):
    out = spark_raked.table.select("id", "weight").toArrow().sort_by("id")
    return out.column("weight").to_pylist()


def _agree(expected, got):
    assert len(expected) == len(got)
    for row, (a, b) in enumerate(zip(expected, got)):
        if a is None or b is None:
            assert a is None and b is None, (row, a, b)
        else:
            assert math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-300), (row, a, b)


FIELDS = ("n_valid", "iterations", "converged", "stalled", "max_target_gap", "efficiency", "weight_min", "weight_max")


def _same_diagnostics(expected, got):
    """The diagnostics of quelm.rake on the rows (a RakeResult per group) against those of
    quelm.spark.rake (objects or Spark rows per group): counts and flags equal, the figures
    to 1e-9 relative."""
    assert set(got) == set(expected)
    for key, result in expected.items():
        for field in FIELDS:
            a, b = getattr(result, field), got[key][field]
            if isinstance(a, float):
                assert math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-12), (key, field, a, b)
            else:
                assert a == b, (key, field, a, b)


def _per_group(results):
    return results if isinstance(results, dict) else {(): results}


def _object_fields(results):
    return {key: {f: getattr(r, f) for f in FIELDS} for key, r in _per_group(results).items()}


def _frame_fields(frame, by):
    out = {}
    for row in frame.collect():
        values = tuple(row[b] for b in by)
        key = values[0] if len(by) == 1 else (values if by else ())
        out[key] = {f: row[f] for f in FIELDS}
    return out


@pytest.fixture(scope="module")
def survey(spark):
    table = _survey()
    return table, spark.createDataFrame(table)


@pytest.mark.parametrize("name,options", CASES, ids=[c[0] for c in CASES])
def test_driver_weights_agree_with_rake(survey, name, options):
    table, frame = survey
    options = dict(options)
    targets = options.pop("targets", None)
    expected = quelm.rake(table, targets, **options)
    got = quelm_spark.rake(frame, targets, **options)
    assert not got.on_executors
    _agree(expected.weights.to_pylist(), _weights_by_id(got))
    by = list(quelm._call.by_columns(options.get("by")))
    _same_diagnostics(_per_group(expected.results), _object_fields(got.results))
    _same_diagnostics(_per_group(expected.results), _frame_fields(got.diagnostics_frame(), by))
    assert_same_report_table(got.diagnostics(), expected.diagnostics(), by)
    assert_same_report_table(got.margins(), expected.margins(), by + ["margin", "category"])
    if by:
        assert set(got.raked_groups) == set(expected.raked_groups)
    assert got.table.columns == table.column_names + ["weight"]


EXECUTOR_CASES = [c for c in CASES if "by" in c[1] and "group_totals" not in c[1]] + [
    ("groups with caps", dict(targets=CROSSED, by="wave", base_weight="design", frequency="count", max_cap=2.0)),
]


@pytest.mark.parametrize("name,options", EXECUTOR_CASES, ids=[c[0] for c in EXECUTOR_CASES])
def test_executor_weights_agree_with_rake(survey, name, options):
    table, frame = survey
    options = dict(options)
    targets = options.pop("targets", None)
    expected = quelm.rake(table, targets, **options)
    got = quelm_spark.rake(frame, targets, max_driver_cells=0, **options)
    try:
        assert got.on_executors and got.results is None
        _agree(expected.weights.to_pylist(), _weights_by_id(got))
        by = list(quelm._call.by_columns(options["by"]))
        _same_diagnostics(_per_group(expected.results), _frame_fields(got.diagnostics_frame(), by))
        raked = {tuple(row[b] for b in by) for row in got.diagnostics_frame().where("raked").collect()}
        assert raked == {k if isinstance(k, tuple) else (k,) for k in expected.raked_groups}
    finally:
        got.unpersist()


@pytest.mark.parametrize("max_driver_cells", [None, 0], ids=["driver", "executors"])
@pytest.mark.parametrize(
    "schema,options,column",
    [
        ("id long, sex string", dict(targets={"age": AGE}, by="sex"), "age"),
        ("id long, sex string, age boolean", dict(targets={"age": {1: 0.5, 0: 0.5}}, by="sex"), "age"),
        ("id long, sex string, at date", dict(targets={"sex": SEX}, by="at"), "at"),
        ("id long, sex string, design string", dict(targets={"sex": SEX}, by="sex", base_weight="design"), "design"),
    ],
    ids=["missing column", "boolean category", "date group", "text base weight"],
)
def test_column_errors_name_the_column(spark, schema, options, column, max_driver_cells):
    import datetime

    values = {"long": 1, "string": "f", "boolean": True, "date": datetime.date(2024, 1, 1)}
    row = tuple(values[field.split()[1]] for field in schema.split(", "))
    frame = spark.createDataFrame([row, row], schema)
    extra = {} if max_driver_cells is None else {"max_driver_cells": max_driver_cells}
    options = dict(options)
    targets = options.pop("targets")
    with pytest.raises(ValueError, match=f"Column '{column}'"):
        quelm_spark.rake(frame, targets, **options, **extra)


@pytest.mark.parametrize("max_driver_cells", [None, 0], ids=["driver", "executors"])
@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf")])
def test_bad_base_weights_name_the_column(spark, bad, max_driver_cells):
    frame = spark.createDataFrame([("f", 1.0), ("m", bad), ("m", 2.0)], "sex string, design double")
    extra = {} if max_driver_cells is None else {"max_driver_cells": max_driver_cells}
    with pytest.raises(ValueError, match="'design'"):
        quelm_spark.rake(frame, {"sex": SEX}, by="sex", base_weight="design", **extra)
    with pytest.raises(ValueError, match="'design'"):
        quelm.rake(frame.toArrow(), {"sex": SEX}, by="sex", base_weight="design")


@pytest.mark.parametrize("options", [dict(max_cap=2.0), dict(min_cap=0.5), dict(bounds=(1.5, 2.0))])
def test_bounds_are_refused_as_quelm_rake_refuses_them(survey, options):
    table, frame = survey
    options = dict(bounds=(0.5, 2.0), base_weight="design") | options
    with pytest.raises((TypeError, ValueError)) as expected:
        quelm.rake(table, TARGETS, **options)
    with pytest.raises(expected.type) as got:
        quelm_spark.rake(frame, TARGETS, **options)
    assert str(got.value) == str(expected.value)


def test_group_totals_need_the_driver(survey):
    _, frame = survey
    with pytest.raises(ValueError, match="max_driver_cells"):
        quelm_spark.rake(frame, schemes=SCHEMES, by="country", group_totals={"de": 1, "fr": 1}, max_driver_cells=0)


def _refusable():
    """Twelve rows in two waves: sex, a frequency column of zeros, an all-null category."""
    n = 12
    return pa.table({
        "id": pa.array(range(n), pa.int64()),
        "sex": pa.array(["f", "m", "m"] * 4, pa.string()),
        "wave": pa.array([1] * 6 + [2] * 6, pa.int64()),
        "design": pa.array([1.0, 2.0, 0.5] * 4, pa.float64()),
        "zero": pa.array([0] * n, pa.int64()),
        "age_none": pa.nulls(n, pa.int32()),
    })


# (name, options, the beginning of quelm.rake's message)
REFUSED = [
    ("nan share", dict(targets={"sex": {"f": math.nan, "m": 0.5}}), "targets['sex']: the share of category 'f' is nan"),
    ("max_cap below 1", dict(targets={"sex": SEX}, max_cap=0.5), "max_cap=0.5 cannot be met"),
    ("zero frequencies", dict(targets={"sex": SEX}, frequency="zero"),
     "there is no row to weight: every row is left out, 12 for a 0 in the frequency 'zero'"),
    ("null targets", dict(targets={"age_none": {1: 1.0}}, base_weight="design"),
     "there is no row to weight: every row is left out, 12 for a null in the target column 'age_none'"),
    ("the scheme's group all left out", dict(schemes={2: {"age_none": {1: 1.0}}}),
     "there is no row to weight: every row is left out, 6 for a null in the target column 'age_none'"),
]


@pytest.mark.parametrize("max_driver_cells", [None, 0], ids=["driver", "executors"])
@pytest.mark.parametrize("name,options,message", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_cannot_be_honoured_is_quelm_rakes_error(spark, name, options, message, max_driver_cells):
    """The driver and the executors refuse what quelm.rake refuses, in its words; with by,
    the call as a whole has no row to weight (each group raked on an executor alone would
    only be "not raked")."""
    table = _refusable()
    options = dict(options)
    targets = options.pop("targets", None)
    extra = {} if max_driver_cells is None else {"max_driver_cells": max_driver_cells}
    with pytest.raises(ValueError) as raked:
        quelm.rake(table, targets, by="wave", **options)
    assert str(raked.value).startswith(message)
    with pytest.raises(ValueError) as through_spark:
        quelm_spark.rake(spark.createDataFrame(table), targets, by="wave", **options, **extra)
    assert str(through_spark.value) == str(raked.value)


@pytest.mark.parametrize("max_driver_cells", [None, 0], ids=["driver", "executors"])
@pytest.mark.parametrize("by", [None, "g"])
def test_frequencies_that_range_too_widely_are_refused_as_quelm_rake_refuses_them(spark, by, max_driver_cells):
    frame = spark.createDataFrame([(0, 1e300, "x"), (1, 1e-300, "x"), (1, 0.0, "x")], "a long, n double, g string")
    targets = {"a": {0: 0.5, 1: 0.5}}
    extra = {} if max_driver_cells is None else {"max_driver_cells": max_driver_cells}
    with pytest.raises(ValueError) as ours:
        quelm.rake(frame.toArrow(), targets, frequency="n", by=by)
    with pytest.raises(ValueError) as through_spark:
        quelm_spark.rake(frame, targets, frequency="n", by=by, **extra)
    assert str(through_spark.value) == str(ours.value)
    assert str(ours.value).startswith("the frequencies in column 'n' range too widely (from 1e-300 to 1e+300)")
