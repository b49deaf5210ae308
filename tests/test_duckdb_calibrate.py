"""quelm.duckdb.calibrate: the weights, results and totals of quelm.calibrate on the same
rows of a Parquet file (weights to 1e-9 relative), for categorical margins, continuous
totals, every method with bounds, groups, clusters, nulls and zero weights, and schemes
per group; errors name the column (or the scheme)."""

import math

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import quelm

duckdb = pytest.importorskip("duckdb")  # the free-threaded build has no wheel of DuckDB
import quelm.duckdb  # noqa: E402

REL = 1e-9


def survey(n=1500, seed=11):
    """Rows with an id, text and integer categories (nulls in one), two group columns, an
    income, households, base weights with nulls and zeros, and counts with zeros."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(0.5, 3.0, n)
    base_list = [None if i % 97 == 3 else (0.0 if i % 89 == 5 else float(b)) for i, b in enumerate(base)]
    sex = [None if rng.random() < 0.02 else s for s in rng.choice(["f", "m"], n).tolist()]
    return pa.table({
        "id": np.arange(n),
        "sex": sex,
        "age": pa.array(rng.integers(1, 4, n), pa.int32()),
        "region": rng.choice(["n", "s", "e"], n).tolist(),
        "wave": rng.integers(1, 3, n),
        "income": rng.gamma(2.0, 10.0, n),
        "hours": rng.uniform(0.0, 40.0, n),
        "hh": rng.integers(0, n // 3, n),
        "pw": pa.array(base_list, pa.float64()),
        "count": rng.choice([1, 2, 3, 0], n, p=[0.6, 0.25, 0.1, 0.05]),
    })


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    table = survey()
    path = tmp_path_factory.mktemp("calibrate") / "survey.parquet"
    pq.write_table(table, path, row_group_size=400)
    return table, str(path)


SEX = {"f": 1040, "m": 960}
AGE = {1: 600, 2: 800, 3: 600}
CATEGORICAL = {"sex": SEX, "age": AGE}
WITH_INCOME = {"sex": SEX, "age": AGE, "income": 2.1e4 * 2}

CASES = {
    "categorical": dict(totals=CATEGORICAL),
    "categorical, base weights and counts": dict(totals=CATEGORICAL, base_weight="pw", frequency="count"),
    "categorical, shares by group": dict(totals={"sex": {"f": 0.52, "m": 0.48}, "age": {1: 0.3, 2: 0.4, 3: 0.3}},
                                         by=["region", "wave"], base_weight="pw"),
    "crossed, raking": dict(totals={("sex", "age"): {(s, a): SEX[s] * AGE[a] / 2000 for s in SEX for a in AGE}},
                            method="raking", base_weight="pw", population=2000),
    "drop_nulls=False": dict(totals={"age": AGE, "income": 4.2e4}, drop_nulls=False, frequency="count"),
    "continuous": dict(totals=WITH_INCOME, base_weight="pw"),
    "continuous only": dict(totals={"income": 4.2e4, "hours": 4.0e4}, population=2000, frequency="count"),
    "continuous, linear with bounds": dict(totals=WITH_INCOME, bounds=(0.4, 2.5), base_weight="pw"),
    "continuous, raking with bounds": dict(totals=WITH_INCOME, method="raking", bounds=(0.3, 3.0), base_weight="pw",
                                           frequency="count"),
    "continuous, logit": dict(totals=WITH_INCOME, method="logit", bounds=(0.3, 3.0), base_weight="pw"),
    "continuous by group": dict(totals={"sex": SEX, "income": 4.0e4, "hours": 4.0e4}, by="region", method="raking",
                                base_weight="pw"),
    "cluster": dict(totals=CATEGORICAL, cluster="hh", base_weight="pw"),
    "cluster, continuous, logit by group": dict(totals={"age": AGE, "income": 4.2e4}, cluster="hh", by="wave",
                                                method="logit", bounds=(0.2, 4.0), base_weight="pw",
                                                frequency="count"),
}


def weights_by_id(out):
    table = out.relation.order("id").to_arrow_table()
    return table.column("weight").to_pylist()


def assert_close_weights(got, want):
    assert len(got) == len(want)
    for i, (a, b) in enumerate(zip(got, want)):
        if b is None:
            assert a is None, f"row {i}: {a} for a null weight"
        else:
            assert a is not None and abs(a - b) <= REL * max(abs(b), 1e-300), f"row {i}: {a} != {b}"


def assert_close_result(got, want):
    assert got.converged == want.converged
    assert got.n_valid == want.n_valid
    assert (got.negative, got.zero) == (want.negative, want.zero)
    for name in ("efficiency", "g_min", "g_max"):
        assert math.isclose(getattr(got, name), getattr(want, name), rel_tol=REL), name
    assert abs(got.iterations - want.iterations) <= 1
    assert got.max_gap < 1e-9 or not got.converged


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_weights_results_and_margins_are_in_memory(data, case):
    table, path = data
    options = dict(case)
    totals = options.pop("totals")
    want = quelm.calibrate(table, totals, **options)
    got = quelm.duckdb.calibrate(path, totals, **options)
    assert_close_weights(weights_by_id(got), want.weights.to_pylist())
    assert set(got.relation.columns) == set(table.column_names) | {"weight"}
    if options.get("by"):
        assert set(got.results) == set(want.results)
        for key, result in want.results.items():
            assert_close_result(got.results[key], result)
    else:
        assert_close_result(got.results, want.results)
    theirs = want.margins()
    assert_same_margins(got.margins(), theirs, [c for c in theirs.column_names
                                                if c not in ("target", "before", "after", "gap", "relative_gap")])


def assert_same_report(got, want, by):
    """Results per group and the totals table of the rows, as in memory."""
    assert set(got.results) == set(want.results)
    for key, result in want.results.items():
        assert_close_result(got.results[key], result)
    assert_same_margins(got.margins(), want.margins(), [by, "kind", "margin", "category"])


def assert_same_margins(mine, theirs, key):
    """The totals tables row for row, sorted by the columns ``key``: those equal, the
    target, before and after totals to 1e-9."""
    assert mine.num_rows == theirs.num_rows
    order = [(k, "ascending") for k in key]
    mine, theirs = mine.sort_by(order), theirs.sort_by(order)
    for name in key:
        assert mine.column(name).to_pylist() == theirs.column(name).to_pylist()
    for name in ("target", "before", "after"):
        for a, b in zip(mine.column(name).to_pylist(), theirs.column(name).to_pylist()):
            assert math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-6), (name, a, b)


SHARES = {"sex": {"f": 0.52, "m": 0.48}}
SCHEME_CASES = {
    # categorical margins: one count of the cells for every scheme
    "schemes, a group kept": dict(schemes={"n": {"sex": SEX}, "s": {"age": AGE}}, by="region", base_weight="pw"),
    "default scheme, shares, counts, raking": dict(schemes={"n": SHARES}, default_scheme={"age": AGE}, by="region",
                                                   base_weight="pw", frequency="count", method="raking"),
    "crossed, logit, integer groups": dict(
        schemes={1: {("sex", "age"): {(s, a): SEX[s] * AGE[a] / 2000 for s in SEX for a in AGE}}},
        default_scheme={"sex": SEX}, by="wave", method="logit", bounds=(0.3, 3.0), base_weight="pw"),
    # continuous totals or a cluster: a part at a time
    "continuous, a group kept": dict(schemes={"n": WITH_INCOME, "s": {"age": AGE}}, by="region", base_weight="pw"),
    "continuous default, raking": dict(schemes={"n": {"sex": SEX}}, default_scheme={"age": AGE, "hours": 4.0e4},
                                       by="region", method="raking", base_weight="pw", frequency="count"),
    "cluster": dict(schemes={"n": CATEGORICAL, "e": {"age": AGE}}, by="region", cluster="hh", base_weight="pw"),
}


@pytest.mark.parametrize("case", SCHEME_CASES.values(), ids=SCHEME_CASES.keys())
def test_schemes_are_in_memory(data, case):
    table, path = data
    want = quelm.calibrate(table, **case)
    got = quelm.duckdb.calibrate(path, **case)
    assert_close_weights(weights_by_id(got), want.weights.to_pylist())
    assert_same_report(got, want, case["by"])
    # Newton steps through DuckDB only for continuous totals or a cluster.
    assert (got.steps > 0) == any(name in str(case) for name in ("income", "hours", "cluster"))
    if case.get("default_scheme") is None:
        # The groups without a scheme keep their base weights, nulls and zeros included.
        kept = [v for v in table.column(case["by"]).unique().to_pylist() if v not in case["schemes"]]
        assert kept
        rows = got.relation.order("id").to_arrow_table()
        for group, weight, base in zip(rows.column(case["by"]).to_pylist(), rows.column("weight").to_pylist(),
                                       rows.column("pw").to_pylist()):
            if group in kept:
                assert weight == base


def test_schemes_through_a_relation_to_a_file(data, tmp_path):
    table, path = data
    case = SCHEME_CASES["continuous, a group kept"]
    target = tmp_path / "weighted.csv"
    out = quelm.duckdb.calibrate(duckdb.connect().read_parquet(path), **case, output=target)
    assert out.output == str(target)
    import pyarrow.csv as pacsv

    written = pacsv.read_csv(target).sort_by("id")
    assert written.num_rows == table.num_rows
    assert_close_weights(written.column("weight").to_pylist(), quelm.calibrate(table, **case).weights.to_pylist())


@pytest.mark.parametrize(("options", "message"), [
    (dict(schemes={"n": {"sex": {"f": 1000}}}), r"schemes\['n'\]: .*'sex' has the category 'm'"),
    (dict(schemes={"n": {"sex": SEX}}, default_scheme={"sex": SEX, "income": 4e4, "twice": 8e4}),
     r"default_scheme: .*'income' and 'twice' are collinear"),
    (dict(schemes={"x": {"sex": SEX}}), "no group of 'region' has a scheme, and there is no default_scheme"),
    (dict(schemes={"n": {"sex": SEX}}, by=["region", "wave"]), "schemes need exactly one by column"),
    (dict(schemes={"n": {"sex": SEX}}, totals={"sex": SEX}), "give totals, or schemes"),
    (dict(schemes={"n": {"sex": SEX}}, population=2000), "population goes with totals"),
    (dict(schemes={"n": {"sex": SEX, "income": 4e4}}, base_weight="bad"), r"schemes\['n'\]: Base weight column 'bad'"),
    (dict(schemes={"n": {"sex": SEX}}, base_weight="bad"), r"schemes\['n'\]: Base weight column 'bad'"),
])
def test_bad_schemes_are_refused_as_in_memory(data, tmp_path, options, message):
    table, _ = data
    table = table.append_column("bad", pa.array([-1.0] + [1.0] * (table.num_rows - 1)))
    table = table.append_column("twice", pc_multiply(table.column("income"), 2.0))
    path = tmp_path / "bad.parquet"
    pq.write_table(table, path)
    options = dict(by="region") | options
    with pytest.raises((TypeError, ValueError), match=message) as in_memory:
        quelm.calibrate(table, **options)
    with pytest.raises(in_memory.type, match=message):
        quelm.duckdb.calibrate(str(path), **options)


def test_newton_steps_read_the_rows_and_categorical_margins_read_them_twice(data):
    _, path = data
    assert quelm.duckdb.calibrate(path, CATEGORICAL).steps == 0
    out = quelm.duckdb.calibrate(path, WITH_INCOME, base_weight="pw")
    assert out.steps >= 2 and out.results.converged


def test_output_file_and_relation_source(data, tmp_path):
    table, path = data
    want = quelm.calibrate(table, WITH_INCOME, base_weight="pw", method="raking")
    target = tmp_path / "weighted.parquet"
    out = quelm.duckdb.calibrate(path, WITH_INCOME, base_weight="pw", method="raking", output=target)
    assert out.relation is None and out.output == str(target)
    written = pq.read_table(target).sort_by("id")
    assert_close_weights(written.column("weight").to_pylist(), want.weights.to_pylist())
    connection = duckdb.connect()
    relation = connection.read_parquet(path)
    again = quelm.duckdb.calibrate(relation, WITH_INCOME, base_weight="pw", method="raking")
    assert_close_weights(weights_by_id(again), want.weights.to_pylist())


@pytest.mark.parametrize(("options", "message"), [
    (dict(totals={"sex": SEX, "region": 5.0}), "'region' given in continuous is not numeric"),
    (dict(totals={"sex": SEX, "incomes": 5.0}), "Column 'incomes' not found"),
    (dict(totals={"sex": SEX}, base_weight="region"), "Column 'region' has the type VARCHAR"),
    (dict(totals={"sex": {"f": 1000}}), "'sex' has the category 'm'"),
    (dict(totals={"sex": SEX, "income": 4e4}, cluster="hh", drop_nulls=True, base_weight="bad"),
     "Base weight column 'bad' has negative"),
    (dict(totals={"sex": SEX, "income": 4e4, "twice": 8e4}), "'income' and 'twice' are collinear"),
    (dict(totals={"age": AGE}, base_weight="pw", drop_nulls=False), "Column 'pw' has a null"),
    (dict(totals={"age": AGE, "gap": 1.0}, drop_nulls=False), "continuous column 'gap' has a null"),
])
def test_errors_name_the_column(data, tmp_path, options, message):
    table, _ = data
    table = table.append_column("bad", pa.array([-1.0] + [1.0] * (table.num_rows - 1)))
    table = table.append_column("twice", pc_multiply(table.column("income"), 2.0))
    table = table.append_column("gap", pa.array([None] + [1.0] * (table.num_rows - 1), pa.float64()))
    path = tmp_path / "bad.parquet"
    pq.write_table(table, path)
    options = dict(options)
    totals = options.pop("totals")
    with pytest.raises(ValueError, match=message):
        quelm.duckdb.calibrate(str(path), totals, **options)


def pc_multiply(column, factor):
    import pyarrow.compute as pc

    return pc.multiply(column, factor)
