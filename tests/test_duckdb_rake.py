"""quelm.duckdb.rake: DuckDB counts the cells and joins the weights back; the weights are
quelm.rake's on the same rows, the errors name the column or the file."""

import datetime
import math

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest
from conftest import assert_same_report_table

import quelm

duckdb = pytest.importorskip("duckdb")  # the free-threaded build has no wheel of DuckDB
import quelm.duckdb  # noqa: E402

REL = 1e-12


def survey(n=4000, seed=3):
    """Margins with nulls (a numeric, a text and a dictionary-encoded one), base weights with
    nulls and zeros, frequencies with zeros, two group columns (one with nulls) and a row id."""
    rng = np.random.default_rng(seed)

    def with_nulls(values, share):
        values = list(values)
        for i in np.flatnonzero(rng.random(n) < share):
            values[i] = None
        return values

    a = with_nulls(rng.choice(5, n, p=[0.4, 0.25, 0.15, 0.12, 0.08]).tolist(), 0.03)
    sex = with_nulls(rng.choice(["f", "m"], n, p=[0.6, 0.4]).tolist(), 0.02)
    age = pa.array(rng.choice(["young", "mid", "old"], n, p=[0.2, 0.3, 0.5]).tolist()).dictionary_encode()
    pw = rng.choice([1.0, 2.5, 4.0, 10.0], n) * rng.choice([1.0, 1.0, 1.0, 1.3], n)
    few = with_nulls(rng.choice([1.0, 2.0, 5.0, 0.0], n, p=[0.5, 0.3, 0.18, 0.02]).tolist(), 0.02)
    distinct = with_nulls(rng.uniform(0.5, 20.0, n).tolist(), 0.01)
    return pa.table({
        "id": np.arange(n),
        "a": pa.array(a, pa.int32()),
        "sex": sex,
        "age": age,
        "pw": pw,
        "few": few,
        "distinct": distinct,
        "n": rng.integers(0, 5, n),
        "region": rng.choice(["north", "south", "east", None], n, p=[0.4, 0.3, 0.2, 0.1]).tolist(),
        "wave": rng.integers(1, 3, n),
    })


MARGINS = {
    "a": {0: 0.2, 1: 0.2, 2: 0.2, 3: 0.2, 4: 0.2},
    "sex": {"f": 50, "m": 50},
    "age": {"young": 0.3, "mid": 0.35, "old": 0.35},
}
CROSSED = {("a", "sex"): {(i, s): 0.1 for i in range(5) for s in "fm"}, "age": MARGINS["age"]}
SCHEMES = dict(by="region", schemes={"north": {"a": MARGINS["a"]}, "south": CROSSED},
               default_scheme={"sex": MARGINS["sex"]}, group_totals={"north": 50, "south": 30, "east": 20})

CASES = {
    "plain": dict(targets=MARGINS),
    "base weights": dict(targets=MARGINS, base_weight="distinct"),
    "base weights and frequencies": dict(targets=MARGINS, base_weight="few", frequency="n"),
    "caps": dict(targets=MARGINS, base_weight="pw", min_cap=0.5, max_cap=2.0),
    "caps, nulls and zeros": dict(targets=MARGINS, base_weight="few", frequency="n", max_cap=1.8),
    "caps without base weights": dict(targets=MARGINS, frequency="n", min_cap=0.7, cap_correction=False),
    "crossed": dict(targets=CROSSED, base_weight="distinct"),
    "groups": dict(targets=MARGINS, by=["region", "wave"], base_weight="pw", frequency="n", max_cap=3.0),
    "schemes": dict(SCHEMES, base_weight="distinct", frequency="n"),
    "schemes with caps": dict(SCHEMES, base_weight="pw", max_cap=2.5),
    "nulls raked": dict(targets=MARGINS, base_weight="pw", drop_nulls=False),
    "total": dict(targets=CROSSED, by="region", base_weight="distinct", total=1e6),
    "cap search": dict(targets=MARGINS, by="region", base_weight="pw", frequency="n", efficiency=0.85),
    "bounds": dict(targets=MARGINS, base_weight="distinct", bounds=(0.5, 2.0)),
    "bounds, frequencies, nulls and zeros": dict(targets=MARGINS, base_weight="few", frequency="n", bounds=(0.4, 2.5)),
    "bounds by group, crossed": dict(targets=CROSSED, by="region", base_weight="pw", bounds=(0.3, 3.0)),
    "bounds with schemes": dict(SCHEMES, base_weight="distinct", bounds=(0.3, 3.0)),
}


def in_memory(table, case):
    options = dict(case)
    return quelm.rake(table, options.pop("targets", None), convergence_threshold=1e-10, **options)


def assert_same_weights(actual, expected):
    """Weights of the same rows: nulls at the same rows, zeros exactly, the rest to REL."""
    actual = [None if v is None else float(v) for v in actual]
    expected = [None if v is None else float(v) for v in expected]
    assert [v is None for v in actual] == [v is None for v in expected]
    got = np.array([v for v in actual if v is not None])
    want = np.array([v for v in expected if v is not None])
    assert np.array_equal(got == 0.0, want == 0.0)
    assert np.all(np.abs(got - want) <= REL * np.abs(want)), np.max(np.abs(got / want - 1))


def by_id(table, column="weight"):
    table = pa.table(table)
    order = np.argsort(np.asarray(table.column("id")))
    return [table.column(column)[int(i)].as_py() for i in order]


def assert_same_results(got, expected):
    """The diagnostics of the rows: counts exactly, figures to rounding."""
    if isinstance(expected, quelm.RakeResult):
        got, expected = {None: got}, {None: expected}
    assert set(got) == set(expected)
    for key, result in expected.items():
        mine = got[key]
        assert (mine.n_valid, mine.iterations, mine.converged, mine.stalled) == (
            result.n_valid, result.iterations, result.converged, result.stalled), key
        assert mine.max_target_gap == pytest.approx(result.max_target_gap, rel=1e-6, abs=1e-12)
        for name in ("efficiency", "weight_min", "weight_max", "weight_ratio"):
            assert getattr(mine, name) == pytest.approx(getattr(result, name), rel=1e-10), (key, name)
        assert mine.summary() == pytest.approx(result.summary(), rel=1e-10)


@pytest.mark.parametrize("case", list(CASES.values()), ids=list(CASES))
def test_weights_agree_with_quelm_rake(case):
    table = survey()
    expected = in_memory(table, case)
    connection = duckdb.connect()
    options = dict(case)
    out = quelm.duckdb.rake(connection.from_arrow(table), options.pop("targets", None),
                            convergence_threshold=1e-10, **options)
    weighted = out.relation.to_arrow_table()
    assert weighted.column_names == table.column_names + ["weight"]
    assert weighted.num_rows == table.num_rows
    assert_same_weights(by_id(weighted), expected.weights.to_pylist())
    assert_same_results(out.results, expected.results)
    by = list(quelm._call.by_columns(case.get("by")))
    assert_same_report_table(out.diagnostics(), expected.diagnostics(), by)
    assert_same_report_table(out.margins(), expected.margins(), by + ["margin", "category"])
    if out.raked_groups is not None:
        assert set(out.raked_groups) == set(expected.raked_groups)
    if "efficiency" in case:
        assert out.cap_choice.max_cap == pytest.approx(expected.cap_choice.max_cap, rel=1e-12)
        assert out.cap_choice.steps == expected.cap_choice.steps


def test_parquet_files_in_and_out(tmp_path):
    table = survey(6000, seed=5)
    for k in range(3):
        pq.write_table(table.slice(2000 * k, 2000), tmp_path / f"part-{k}.parquet")
    case = CASES["groups"]
    options = dict(case)
    targets = options.pop("targets")
    output = tmp_path / "out" / "weighted.parquet"
    output.parent.mkdir()
    out = quelm.duckdb.rake(str(tmp_path / "part-*.parquet"), targets, output=output, memory_limit="200MB",
                            convergence_threshold=1e-10, **options)
    assert out.relation is None and out.output == str(output)
    assert [p.name for p in output.parent.iterdir()] == ["weighted.parquet"]
    written = pq.read_table(output)
    assert written.column_names == table.column_names + ["weight"]
    assert written.schema.field("weight").type == pa.float64()
    assert_same_weights(by_id(written), in_memory(table, case).weights.to_pylist())

    # The same files as a list of paths, and CSV.
    listed = quelm.duckdb.rake([tmp_path / f"part-{k}.parquet" for k in range(3)], targets,
                               convergence_threshold=1e-10, **options)
    assert_same_weights(by_id(listed.relation.to_arrow_table()), by_id(written))
    plain = table.select(["id", "a", "sex", "pw", "n"])
    pacsv.write_csv(plain, tmp_path / "survey.csv")
    margins = {"a": MARGINS["a"], "sex": MARGINS["sex"]}
    from_csv = quelm.duckdb.rake(tmp_path / "survey.csv", margins, base_weight="pw", output=tmp_path / "w.csv",
                                 convergence_threshold=1e-10)
    expected = quelm.rake(plain, margins, base_weight="pw", convergence_threshold=1e-10)
    assert_same_weights(by_id(pacsv.read_csv(from_csv.output)), expected.weights.to_pylist())


@pytest.mark.parametrize("kind, values", [
    (pa.int8(), [3, -4]),
    (pa.float32(), [0.1, 2.5]),
    (pa.uint64(), [2**64 - 1, 0]),
    (pa.bool_(), [True, False]),
    (pa.date32(), [datetime.date(2024, 5, 1), datetime.date(1969, 12, 31)]),
    (pa.timestamp("us"), [datetime.datetime(2024, 5, 1, 12), datetime.datetime(1999, 1, 1)]),
], ids=["int8", "float32", "uint64", "bool", "date32", "timestamp"])
def test_groups_of_other_types(kind, values):
    # The cells keep the group column's own type (the join matches in it), and quelm.rake
    # groups by it as it does in memory: the same keys, the same weights to rounding.
    table = survey(3000, seed=6)
    column = pa.array([values[w - 1] for w in table.column("wave").to_pylist()], kind)
    typed = table.set_column(table.column_names.index("wave"), "wave", column)
    options = dict(by=["wave", "region"], base_weight="distinct", convergence_threshold=1e-10)
    out = quelm.duckdb.rake(duckdb.connect().from_arrow(typed), MARGINS, **options)
    weighted = out.relation.to_arrow_table()
    assert weighted.schema.field("wave").type == kind
    expected = quelm.rake(typed, MARGINS, **options)
    assert_same_weights(by_id(weighted), expected.weights.to_pylist())
    assert_same_results(out.results, expected.results)
    assert {key[0] for key in out.results} == set(column.to_pylist())


def test_csv_words_duckdb_takes_for_booleans_are_categories(tmp_path):
    # DuckDB's CSV sniffer reads yes/no, y/n and t/f columns as BOOLEAN, which cannot be a
    # category; the weighting reads such margin columns as text, as quelm's CSV reader
    # does, while a true/false group column keeps its BOOLEAN groups.
    rng = np.random.default_rng(4)
    n = 600
    lines = ["id,smoker,urban,flag,pw"] + [
        f"{i},{rng.choice(['yes', 'no'])},{rng.choice(['t', 'f'])},{rng.choice(['true', 'false'])},"
        f"{rng.uniform(0.5, 2.0):.6f}" for i in range(n)]
    path = tmp_path / "survey.csv"
    path.write_text("\n".join(lines) + "\n")
    assert [str(t) for t in duckdb.read_csv(str(path)).types][1:4] == ["BOOLEAN"] * 3
    table = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
        column_types={"smoker": pa.string(), "urban": pa.string()}))
    targets = {"smoker": {"yes": 0.3, "no": 0.7}, "urban": {"t": 0.6, "f": 0.4}}
    out = quelm.duckdb.rake(path, targets, base_weight="pw", by="flag", convergence_threshold=1e-10)
    expected = quelm.rake(table, targets, base_weight="pw", by="flag", convergence_threshold=1e-10)
    assert_same_weights(by_id(out.relation.to_arrow_table()), expected.weights.to_pylist())
    assert set(out.results) == {True, False}
    totals = {"smoker": {"yes": 300.0, "no": 300.0}, "pw": 700.0}
    calibrated = quelm.duckdb.calibrate(path, totals, base_weight="pw", method="raking")
    in_memory = quelm.calibrate(table, totals, base_weight="pw", method="raking")
    assert_same_weights(by_id(calibrated.relation.to_arrow_table()), in_memory.weights.to_pylist())


def test_same_bits_on_every_run_and_thread_count():
    table = survey(20000, seed=8)
    options = dict(by="region", base_weight="distinct", frequency="n", convergence_threshold=1e-10)
    runs = []
    for threads in (1, 2, 1, 2):
        connection = duckdb.connect(config={"threads": threads})
        out = quelm.duckdb.rake(connection.from_arrow(table), MARGINS, **options)
        runs.append(np.asarray(by_id(out.relation.to_arrow_table()), dtype=object))
    for run in runs[1:]:
        assert [None if v is None else v.hex() for v in run] == [None if v is None else v.hex() for v in runs[0]]


@pytest.mark.parametrize("options", [dict(max_cap=2.0), dict(min_cap=0.5), dict(efficiency=0.8),
                                     dict(design_effect=1.2), dict(bounds=(1.2, 2.0)), dict(bounds=(0.5,))])
def test_bounds_are_refused_as_quelm_rake_refuses_them(options):
    table = survey(200)
    options = dict(bounds=(0.5, 2.0), base_weight="pw") | options
    with pytest.raises((TypeError, ValueError)) as expected:
        quelm.rake(table, MARGINS, **options)
    with pytest.raises(expected.type) as got:
        quelm.duckdb.rake(duckdb.connect().from_arrow(table), MARGINS, **options)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize(
    "source, options, match",
    [
        ("relation", dict(targets={"zz": {0: 1.0}}), "Column 'zz' not found"),
        ("relation", dict(targets=MARGINS, by="zone"), "Column 'zone' not found"),
        ("relation", dict(targets=MARGINS, base_weight="weights"), "Column 'weights' not found"),
        ("relation", dict(targets=MARGINS, base_weight="sex"), "Column 'sex' has the type VARCHAR"),
        ("relation", dict(targets=MARGINS, weight_column="pw"), "'pw' is already in the table"),
        ("relation", dict(targets={"when": {0: 1.0}}), "'when'"),
        ("bad", dict(targets=MARGINS, base_weight="pw"), "Base weight column 'pw' has negative"),
        ("bad", dict(targets=MARGINS, frequency="n"), "Frequency column 'n' has negative"),
        ("relation", dict(targets=MARGINS, base_weight="few", drop_nulls=False), "'few' has nulls"),
        ("missing.parquet", dict(targets=MARGINS), "input file '.*missing.parquet' not found"),
        ("nothing-*.parquet", dict(targets=MARGINS), "no file matches '.*nothing-\\*.parquet'"),
        ("survey.json", dict(targets=MARGINS), "cannot tell the format of '.*survey.json'"),
        ("broken.parquet", dict(targets=MARGINS), "cannot read '.*broken.parquet'"),
    ],
)
def test_errors_name_the_column_or_the_file(tmp_path, source, options, match):
    table = survey(200).append_column("when", pa.array(np.arange(200).astype("datetime64[D]")))
    if source == "bad":
        pw = table.column("pw").to_pylist()
        pw[7] = -1.0
        n = [float(v) for v in table.column("n").to_pylist()]
        n[9] = math.inf
        table = table.set_column(table.column_names.index("pw"), "pw", pa.array(pw))
        table = table.set_column(table.column_names.index("n"), "n", pa.array(n))
    (tmp_path / "broken.parquet").write_bytes(b"PAR1 not really")
    (tmp_path / "survey.json").write_text("{}")
    data = duckdb.connect().from_arrow(table) if source in ("relation", "bad") else str(tmp_path / source)
    options = dict(options)
    with pytest.raises(ValueError, match=match):
        quelm.duckdb.rake(data, options.pop("targets"), **options)


@pytest.mark.parametrize("output, match", [("no/w.parquet", "output directory .* does not exist"),
                                           ("w.parquet", "output '.*w.parquet' is a directory")])
def test_a_bad_output_leaves_nothing_behind(tmp_path, output, match):
    (tmp_path / "w.parquet").mkdir()
    with pytest.raises(ValueError, match=match):
        quelm.duckdb.rake(duckdb.connect().from_arrow(survey(100)), MARGINS, output=tmp_path / output)
    assert [p.name for p in tmp_path.iterdir()] == ["w.parquet"] and not any((tmp_path / "w.parquet").iterdir())


def test_engine_modules_load_on_first_use():
    assert quelm.duckdb.rake.__module__ == "quelm.duckdb"
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        quelm.nothing  # noqa: B018


# ---------------------------------------------------------------------------------------
# quelm rake --engine duckdb


def run_cli(*args):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "quelm", "rake", *map(str, args)], capture_output=True, text=True)


def cli_survey(tmp_path, rows=500):
    table = survey(rows, seed=4).select(["id", "a", "sex", "pw", "region"])
    table = table.set_column(1, "a", table.column("a").cast(pa.int64()))
    (tmp_path / "t.json").write_text('{"a": {"0": 0.2, "1": 0.2, "2": 0.2, "3": 0.2, "4": 0.2}, '
                                     '"sex": {"f": 0.5, "m": 0.5}}')
    return table, {"a": MARGINS["a"], "sex": MARGINS["sex"]}


@pytest.mark.parametrize("how", ["engine", "glob", "size"])
def test_cli_takes_duckdb(tmp_path, how):
    table, targets = cli_survey(tmp_path, 400_000 if how == "size" else 500)
    if how == "size":  # a payload that makes the file larger than an eighth of the limit
        table = table.append_column("payload", pa.array(np.random.default_rng(0).random(table.num_rows)))
        table = table.append_column("payload2", pa.array(np.random.default_rng(1).random(table.num_rows)))
    pq.write_table(table.slice(0, 250), tmp_path / "in-1.parquet")
    pq.write_table(table.slice(250), tmp_path / "in-2.parquet")
    pq.write_table(table, tmp_path / "in.parquet")
    source = {"engine": "in.parquet", "glob": "in-*.parquet", "size": "in.parquet"}[how]
    flags = {"engine": ["--engine", "duckdb"], "glob": [], "size": ["--memory-limit", "40MB"]}[how]
    if how == "size":
        assert (tmp_path / source).stat().st_size > 40_000_000 / 8
    done = run_cli(tmp_path / source, "--targets", tmp_path / "t.json", "--base-weight", "pw", "--group-by", "region",
                   "-o", tmp_path / "out.parquet", *flags)
    assert done.returncode == 0, done.stderr
    assert f"wrote {table.num_rows} rows" in done.stderr and "(DuckDB; raked on" in done.stderr
    expected = quelm.rake(table, targets, base_weight="pw", by="region")
    assert_same_weights(by_id(pq.read_table(tmp_path / "out.parquet")), expected.weights.to_pylist())
    in_memory_run = run_cli(tmp_path / "in.parquet", "--targets", tmp_path / "t.json", "--base-weight", "pw",
                            "--group-by", "region", "-o", tmp_path / "mem.parquet", "--engine", "memory")
    assert in_memory_run.returncode == 0 and "DuckDB" not in in_memory_run.stderr


@pytest.mark.parametrize("argv, message", [
    (["nope-*.parquet"], "no file matches"),
    (["in.parquet", "--engine", "duckdb", "-o", "{d}/out.arrow"], "the DuckDB engine writes Parquet or CSV"),
    (["in.parquet", "--engine", "duckdb", "--base-weight", "sex"], "Column 'sex' has the type VARCHAR"),
])
def test_cli_duckdb_errors(tmp_path, argv, message):
    table, _ = cli_survey(tmp_path)
    pq.write_table(table, tmp_path / "in.parquet")
    argv = [a.format(d=tmp_path) for a in argv]
    args = [tmp_path / argv[0], "--targets", tmp_path / "t.json", *argv[1:]]
    if "-o" not in argv:
        args += ["-o", tmp_path / "out.parquet"]
    done = run_cli(*args)
    assert done.returncode == 1 and message in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.parquet", "t.json"]


@pytest.mark.parametrize("flags, status, message", [
    (["--efficiency", "0.9"], 0, "efficiency 0.9 wanted: max_cap"),
    (["--max-iterations", "1", "--convergence-threshold", "1e-12", "--strict"], 1, "the weighting did not converge in"),
])
def test_cli_duckdb_cap_search_and_strict(tmp_path, flags, status, message):
    table, targets = cli_survey(tmp_path, 2000)
    pq.write_table(table, tmp_path / "in.parquet")
    done = run_cli(tmp_path / "in.parquet", "--targets", tmp_path / "t.json", "--base-weight", "pw", "--group-by",
                   "region", "-o", tmp_path / "out.parquet", "--engine", "duckdb", *flags)
    assert done.returncode == status and message in done.stderr, done.stderr
    if "--strict" in flags:  # an error: no output, no temporary file
        assert sorted(p.name for p in tmp_path.iterdir()) == ["in.parquet", "t.json"]
        return
    expected = quelm.rake(table, targets, base_weight="pw", by="region", efficiency=0.9)
    assert_same_weights(by_id(pq.read_table(tmp_path / "out.parquet")), expected.weights.to_pylist())
