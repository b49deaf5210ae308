"""quelm.rake: design weights, frequency weights, crossed margins, groups and schemes.

The weights are checked against the row-by-row definition in bench/numpy_rake.py
(``rake_weighted``), against the engine functions, and against rewritten tables
(repeated rows, combined columns, separate calls per group)."""

import datetime
import decimal
import importlib.util
import math
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from conftest import OptionalModule

import quelm

pl = OptionalModule("polars")

_spec = importlib.util.spec_from_file_location(
    "numpy_rake", Path(__file__).resolve().parent.parent / "bench" / "numpy_rake.py")
numpy_rake = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(numpy_rake)

REL = 1e-12


def survey(n, seed, *, base="few", frequency=False):
    """A table with three margins (5, 4 and 10 categories), codes skewed so that raking
    has work to do, and optional base weights and frequencies."""
    rng = np.random.default_rng(seed)
    a = rng.choice(5, n, p=[0.4, 0.25, 0.15, 0.12, 0.08])
    b = rng.choice(4, n, p=[0.1, 0.2, 0.3, 0.4])
    c = rng.integers(0, 10, n)
    columns = {"a": a, "b": b, "c": c}
    if base == "few":
        columns["pw"] = rng.choice([1.0, 2.5, 4.0, 10.0], n)
    elif base == "distinct":
        columns["pw"] = rng.uniform(0.5, 20.0, n)
    if frequency:
        columns["n"] = rng.integers(1, 6, n)
    return pa.table(columns)


TARGETS = {
    "a": {0: 0.2, 1: 0.2, 2: 0.2, 3: 0.2, 4: 0.2},
    "b": {0: 25, 1: 25, 2: 25, 3: 25},
    "c": {k: 0.1 for k in range(10)},
}


def reference(table, targets, **options):
    cats = [np.asarray(table.column(name)).astype(np.intp) for name in targets]
    shares = [dict(s) for s in targets.values()]
    base = np.asarray(table.column("pw"), dtype=np.float64) if options.pop("base", False) else None
    frequency = np.asarray(table.column("n"), dtype=np.float64) if options.pop("frequency", False) else None
    return numpy_rake.rake_weighted(cats, shares, base=base, frequency=frequency, **options)


def close(actual, expected, rel=REL):
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    assert np.all(np.abs(actual - expected) <= rel * np.abs(expected)), np.max(np.abs(actual / expected - 1))


def weights(raked):
    return np.asarray(raked.weights.to_numpy() if hasattr(raked.weights, "to_numpy") else raked.weights,
                      dtype=np.float64)


@pytest.mark.parametrize(
    "base, frequency, caps, threshold",
    [
        (None, False, {}, 1e-9),
        ("few", False, {}, 1e-9),
        ("few", True, {}, 1e-6),
        ("few", False, {"min_cap": 0.5, "max_cap": 2.0}, 1e-9),
        ("distinct", True, {"min_cap": 0.4, "max_cap": 3.0}, 1e-9),
        ("distinct", False, {"max_cap": 1.8, "cap_correction": False}, 0.01),
        ("few", True, {"min_cap": 0.9}, 1e-9),
    ],
)
def test_agrees_with_the_row_by_row_definition(base, frequency, caps, threshold):
    table = survey(3000, seed=len(caps) * 7 + int(frequency), base=base, frequency=frequency)
    options = dict(convergence_threshold=threshold, **caps)
    raked = quelm.rake(table, TARGETS, base_weight="pw" if base else None,
                       frequency="n" if frequency else None, **options)
    expected, info = reference(table, TARGETS, base=base is not None, frequency=frequency, **options)
    close(weights(raked), expected)
    result = raked.results
    assert (result.iterations, result.converged, result.stalled) == (
        info["iterations"], info["converged"], info["stalled"])
    assert result.n_valid == table.num_rows
    for name in ("efficiency", "weight_min", "weight_max"):
        assert getattr(result, name) == pytest.approx(info[name], rel=REL), name
    assert result.max_target_gap == pytest.approx(info["max_target_gap"], rel=1e-6, abs=1e-12)


def test_total_scales_the_weights_and_the_engine_scale_is_rim_rakes():
    table = survey(2000, seed=3, base=None)
    cols = list(TARGETS)
    out, result = quelm.rim_rake(table, cols, TARGETS, convergence_threshold=1e-9, max_cap=2.5)
    engine = np.asarray(pa.table(out).column("weight"), dtype=np.float64)
    raked = quelm.rake(table, TARGETS, convergence_threshold=1e-9, max_cap=2.5, total=5e6)
    close(weights(raked), engine * (5e6 / engine.sum()), rel=1e-11)
    assert raked.results.iterations == result.iterations
    assert raked.results.efficiency == pytest.approx(result.efficiency, rel=REL)


@pytest.mark.parametrize("caps", [{}, {"min_cap": 0.6, "max_cap": 1.7}])
def test_frequencies_equal_repeated_rows(caps):
    table = survey(400, seed=11, base="few", frequency=True)
    options = dict(base_weight="pw", convergence_threshold=1e-10, **caps)
    counted = quelm.rake(table, TARGETS, frequency="n", **options)
    repeat = np.repeat(np.arange(table.num_rows), np.asarray(table.column("n")))
    repeated = quelm.rake(table.take(repeat), TARGETS, **options)
    close(weights(counted)[repeat], weights(repeated))
    assert counted.results.iterations == repeated.results.iterations
    assert counted.results.efficiency == pytest.approx(repeated.results.efficiency, rel=REL)
    assert counted.results.n_valid == table.num_rows


def test_crossed_margin_equals_a_combined_column():
    table = survey(2000, seed=5, base="distinct")
    rng = np.random.default_rng(1)
    shares = rng.uniform(0.5, 1.5, 20)
    shares /= shares.sum()
    crossed = {("a", "b"): {(i, j): shares[4 * i + j] for i in range(5) for j in range(4)},
               "c": TARGETS["c"]}
    combined = table.append_column("ab", pa.array(np.asarray(table.column("a")) * 4 + np.asarray(table.column("b"))))
    flat = {"ab": {k: shares[k] for k in range(20)}, "c": TARGETS["c"]}
    options = dict(base_weight="pw", convergence_threshold=1e-10, max_cap=2.0)
    by_tuple = quelm.rake(table, crossed, **options)
    by_column = quelm.rake(combined, flat, **options)
    close(weights(by_tuple), weights(by_column))
    cats = np.asarray(combined.column("ab")).astype(np.intp)
    expected, _ = numpy_rake.rake_weighted(
        [cats, np.asarray(table.column("c")).astype(np.intp)], [{k: shares[k] for k in range(20)}, TARGETS["c"]],
        base=np.asarray(table.column("pw")), convergence_threshold=1e-10, max_cap=2.0)
    close(weights(by_tuple), expected)


def test_crossed_margin_with_text_columns_and_missing_cells():
    table = pa.table({"sex": ["f", "m", "f", "m", "f", "m"], "age": ["y", "y", "o", "o", "y", "x"]})
    raked = quelm.rake(table, {("sex", "age"): {("f", "y"): 0.3, ("m", "y"): 0.2, ("f", "o"): 0.3, ("m", "o"): 0.2}},
                       convergence_threshold=1e-12)
    # The row (m, x) has no category and keeps 1.0 on the raking scale, the others meet
    # their shares of n = 6; the seven units are then scaled back to the six rows.
    close(weights(raked), np.array([0.9, 1.2, 1.8, 1.2, 0.9, 1.0]) * (6 / 7))


def grouped_table(n=3000, seed=9):
    """survey() with a region and a wave drawn independently of its margins, so that every
    group holds every category of them (a group that lacks a targeted category is an
    error)."""
    table = survey(n, seed, base="few", frequency=True)
    rng = np.random.default_rng(seed + 1000)
    region = pa.array(rng.choice(["north", "south", "east", None], n, p=[0.4, 0.3, 0.2, 0.1]).tolist())
    return table.append_column("region", region).append_column("wave", pa.array(rng.integers(1, 3, n)))


def test_groups_equal_separate_calls():
    table = grouped_table()
    options = dict(base_weight="pw", frequency="n", convergence_threshold=1e-9, max_cap=3.0)
    raked = quelm.rake(table, TARGETS, by=["region", "wave"], **options)
    assert isinstance(raked.table, pa.Table)
    all_weights = weights(raked)
    keys = set()
    region = table.column("region").to_pylist()
    wave = table.column("wave").to_pylist()
    for key, result in raked.results.items():
        rows = [i for i in range(table.num_rows) if (region[i], wave[i]) == key]
        alone = quelm.rake(table.take(rows), TARGETS, **options)
        assert np.array_equal(all_weights[rows], weights(alone))
        assert result.iterations == alone.results.iterations
        assert result.efficiency == alone.results.efficiency
        keys.add(key)
    assert keys == set(zip(region, wave))
    assert (None, 1) in raked.results
    assert list(raked.results)[0] == (region[0], wave[0])


def test_schemes_default_and_group_totals():
    table = grouped_table()
    north = {"a": TARGETS["a"]}
    other = {"b": TARGETS["b"], ("a", "c"): {(0, 0): 0.5, (1, 1): 0.5}}
    options = dict(base_weight="pw", convergence_threshold=1e-9)
    raked = quelm.rake(table, by="region", schemes={"north": north, "south": other}, default_scheme=north,
                       group_totals={"north": 60, "south": 40}, **options)
    region = np.asarray(table.column("region").to_pylist(), dtype=object)
    pw = np.asarray(table.column("pw"))
    w = weights(raked)
    table_sum = pw.sum()
    for key, scheme in (("north", north), ("south", other), ("east", north), (None, north)):
        rows = np.flatnonzero(region == key) if key is not None else np.flatnonzero(pd.isna(region))
        alone = quelm.rake(table.take(rows), scheme, **options)
        if key in ("north", "south"):
            share = 0.6 if key == "north" else 0.4
            close(w[rows], weights(alone) * (share * table_sum / pw[rows].sum()))
        else:
            close(w[rows], weights(alone))
        assert raked.results[key].iterations == alone.results.iterations
    assert set(raked.raked_groups) == {"north", "south", "east", None}


def test_groups_without_a_scheme_keep_their_base_weights():
    table = grouped_table(500)
    raked = quelm.rake(table, by="region", schemes={"north": {"a": TARGETS["a"]}}, base_weight="pw")
    region = table.column("region").to_pylist()
    pw = table.column("pw").to_pylist()
    w = weights(raked)
    assert [w[i] for i in range(500) if region[i] != "north"] == [pw[i] for i in range(500) if region[i] != "north"]
    assert raked.raked_groups == ["north"]
    assert raked.results["south"].iterations == 0


@pytest.mark.parametrize("column, value", [("pw", -1.0), ("pw", math.nan), ("pw", math.inf), ("n", -2.0),
                                           ("n", math.inf)])
def test_bad_base_weights_and_frequencies(column, value):
    values = {"a": [0, 1, 0, 1], "pw": [1.0, 2.0, 1.0, 1.0], "n": [1.0, 1.0, 1.0, 1.0]}
    values[column][2] = value
    table = pa.table(values)
    with pytest.raises(ValueError, match=rf"'{column}'.* at row 2"):
        quelm.rake(table, {"a": {0: 0.5, 1: 0.5}}, base_weight="pw", frequency="n")


def test_rows_left_out():
    table = pa.table({"a": [0, 1, None, 1, 0, 1], "pw": [1.0, 0.0, 2.0, None, 3.0, 4.0],
                      "n": [1, 1, 1, 1, 0, 2]})
    raked = quelm.rake(table, {"a": {0: 0.5, 1: 0.5}}, base_weight="pw", frequency="n", convergence_threshold=1e-12)
    w = raked.table.column("weight").to_pylist()
    assert w[1] == 0.0 and w[4] == 0.0
    assert w[2] is None and w[3] is None
    # Raked: row 0 (a=0, one respondent) and row 5 (a=1, two); they share the base sum 1 + 8.
    assert w[0] == pytest.approx(4.5, rel=1e-12)
    assert 2 * w[5] == pytest.approx(4.5, rel=1e-12)
    assert raked.results.n_valid == 2


def test_drop_nulls_false_rakes_rows_with_nulls_without_a_category():
    table = pa.table({"a": ["x", "y", None, "y"]})
    raked = quelm.rake(table, {"a": {"x": 0.5, "y": 0.5}}, drop_nulls=False, convergence_threshold=1e-12)
    assert raked.results.n_valid == 4
    close(weights(raked), np.array([2.0, 1.0, 1.0, 1.0]) * (4 / 5))
    with pytest.raises(ValueError, match="'pw' has a null at row 1"):
        quelm.rake(pa.table({"a": [1, 2], "pw": [1.0, None]}), {"a": {1: 0.5, 2: 0.5}}, base_weight="pw",
                   drop_nulls=False)


def test_same_bits_across_runs_and_threads():
    table = grouped_table(20000, seed=2)
    options = dict(by="region", base_weight="pw", frequency="n", convergence_threshold=1e-9, min_cap=0.3,
                   max_cap=3.0)
    first = weights(quelm.rake(table, TARGETS, **options))
    outs = [None] * 4

    def run(k):
        outs[k] = weights(quelm.rake(table, TARGETS, **options))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for out in outs:
        assert numpy_rake.same_bits(out, first)


ONE_CPU = r"""
import os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np
sys.path.insert(0, sys.argv[1])
import test_rake
import quelm
table = test_rake.grouped_table(20000, seed=2)
raked = quelm.rake(table, test_rake.TARGETS, **test_rake.BITS_OPTIONS)
sys.stdout.write(test_rake.weights(raked).tobytes().hex())
"""
BITS_OPTIONS = dict(by="region", base_weight="pw", frequency="n", convergence_threshold=1e-9, min_cap=0.3,
                    max_cap=3.0)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_same_bits_on_one_cpu():
    table = grouped_table(20000, seed=2)
    here = weights(quelm.rake(table, TARGETS, **BITS_OPTIONS))
    done = subprocess.run([sys.executable, "-c", ONE_CPU, str(Path(__file__).parent)], capture_output=True,
                          text=True, check=True)
    assert bytes.fromhex(done.stdout) == here.tobytes()


@pytest.mark.parametrize("text_type", [pa.string(), pa.large_string(), pa.string_view()])
def test_group_keys_of_every_text_type(text_type):
    """Group values come back as the same Python values whatever the text encoding (a
    string_view column is what pyarrow makes of a polars frame)."""
    table = grouped_table(600)
    plain = quelm.rake(table, TARGETS, by="region", base_weight="pw")
    # Built, not cast: pyarrow 24 casts short texts to a string_view array without a data
    # buffer, and its own C stream export of such an array crashes.
    region = pa.array(table.column("region").to_pylist(), type=text_type)
    recast = table.set_column(table.schema.get_field_index("region"), "region", region)
    raked = quelm.rake(recast, TARGETS, by="region", base_weight="pw")
    assert set(raked.results) == {"north", "south", "east", None}
    assert list(raked.results) == list(plain.results)
    assert np.array_equal(weights(raked), weights(plain))


UTC = datetime.timezone.utc
# Group columns of the types that the engine functions do not group by: a type and the
# values that stand for the codes 0, 1 and 2, the codes beyond them standing for a null
# (a UInt64 beyond the range of Int64, a float32
# that is not a double's value, a dictionary of integers, ...).
GROUP_TYPES = {
    "int8": (pa.int8(), [-5, 7, 100]),
    "int16": (pa.int16(), [-300, 0, 300]),
    "uint8": (pa.uint8(), [0, 200, 255]),
    "uint16": (pa.uint16(), [65535, 1, 2]),
    "uint32": (pa.uint32(), [4_000_000_000, 7, 0]),
    "uint64": (pa.uint64(), [2**64 - 1, 2**63, 5]),
    "bool": (pa.bool_(), [True, False]),
    "float32": (pa.float32(), [0.1, -2.5, 3.0]),
    "date32": (pa.date32(), [datetime.date(2024, 1, 2), datetime.date(1969, 12, 31), datetime.date(2000, 2, 29)]),
    "timestamp": (pa.timestamp("us", tz="UTC"), [datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
                                                 datetime.datetime(1960, 1, 1, tzinfo=UTC),
                                                 datetime.datetime(2000, 1, 1, 0, 0, 0, 1, tzinfo=UTC)]),
    "decimal": (pa.decimal128(5, 2), [decimal.Decimal("1.50"), decimal.Decimal("-2.00"), decimal.Decimal("0.01")]),
    "dictionary": (pa.dictionary(pa.int8(), pa.int16()), [4, 5, 6]),
}


@pytest.mark.parametrize("kind, values", GROUP_TYPES.values(), ids=GROUP_TYPES.keys())
def test_group_columns_of_every_type(kind, values):
    """quelm.rake groups by a column of any of these types as by the same groups in an Int64
    column: the same weights to the bit, alone and with schemes and group totals keyed by the
    column's values; the results are keyed by those values, and the column comes back as it
    was (for pandas and polars too)."""
    table = grouped_table(900)
    code = {"north": 0, "south": 1, "east": 2}
    codes = [None if r is None or code[r] >= len(values) else code[r] for r in table.column("region").to_pylist()]
    by_code = table.append_column("g", pa.array(codes, pa.int64()))
    column = pa.array([None if c is None else values[c] for c in codes],
                      kind.value_type if pa.types.is_dictionary(kind) else kind)
    if pa.types.is_dictionary(kind):
        column = column.dictionary_encode()
    typed = table.append_column("g", column)
    options = dict(by="g", base_weight="pw", frequency="n", max_cap=3.0, convergence_threshold=1e-9)
    expected = weights(quelm.rake(by_code, TARGETS, **options))
    raked = quelm.rake(typed, TARGETS, **options)
    assert list(raked.results) == list(dict.fromkeys(column.to_pylist()))
    assert np.array_equal(weights(raked), expected)
    assert raked.table.column("g").type == column.type
    assert raked.margins().column("g").type == column.type

    schemes = {0: {"a": TARGETS["a"]}, 1: {"b": TARGETS["b"], "c": TARGETS["c"]}}
    totals = {c: share for c, share in enumerate([0.5, 0.3, 0.2][:len(values)])}
    del options["by"]
    expected = weights(quelm.rake(by_code, by="g", schemes=schemes, group_totals=totals, **options))
    schemes = {values[c]: scheme for c, scheme in schemes.items()}
    totals = {values[c]: share for c, share in totals.items()}
    for frame in (typed, typed.to_pandas(), pl.from_arrow(typed)):
        raked = quelm.rake(frame, by="g", schemes=schemes, group_totals=totals, **options)
        assert np.array_equal(weights(raked), expected)
    key_of = dict(zip(codes, column.to_pylist()))
    assert set(raked.raked_groups) == {key_of[0], key_of[1]}


def test_frame_types():
    table = survey(300, seed=4)
    targets = {"a": TARGETS["a"]}
    expected = weights(quelm.rake(table, targets, base_weight="pw"))

    frame = table.to_pandas()
    frame.index = frame.index + 100
    out = quelm.rake(frame, targets, base_weight="pw")
    assert isinstance(out.table, pd.DataFrame) and isinstance(out.weights, pd.Series)
    assert list(out.table.index) == list(frame.index) and "weight" not in frame.columns
    assert np.array_equal(out.weights.to_numpy(), expected)

    out = quelm.rake(pl.from_arrow(table), targets, base_weight="pw")
    assert isinstance(out.table, pl.DataFrame) and isinstance(out.weights, pl.Series)
    assert np.array_equal(out.weights.to_numpy(), expected)

    batch = table.to_batches()[0]
    out = quelm.rake(batch, targets, base_weight="pw")
    assert isinstance(out.table, pa.RecordBatch)

    class Producer:
        def __arrow_c_stream__(self, requested_schema=None):
            return table.__arrow_c_stream__(requested_schema)

    out = quelm.rake(Producer(), targets, base_weight="pw")
    assert hasattr(out.table, "__arrow_c_stream__") and not isinstance(out.table, pa.Table)
    assert np.array_equal(np.asarray(pa.table(out.weights).column(0)), expected)
    assert pa.table(out.table).column_names == table.column_names + ["weight"]


def test_results_and_repr():
    table = grouped_table(400)
    raked = quelm.rake(table, TARGETS, by="region")
    assert list(raked.results) == list(dict.fromkeys(table.column("region").to_pylist()))
    assert all(isinstance(r, quelm.RakeResult) for r in raked.results.values())
    text = repr(raked)
    assert text.startswith("Raked(rows=400, raked=400, groups=4, iterations=")
    for part in ("converged=", "max_target_gap=", "efficiency=", "weights=["):
        assert part in text
    single = quelm.rake(table, TARGETS)
    assert isinstance(single.results, quelm.RakeResult)
    out, results = single
    assert out is single.table and results is single.results


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda t: quelm.rake(t), TypeError, "exactly one of targets and schemes"),
        (lambda t: quelm.rake(t, {"a": {0: 1.0}}, schemes={}), TypeError, "exactly one"),
        (lambda t: quelm.rake(t, schemes={}, by=["a", "b"]), TypeError, "exactly one by column"),
        (lambda t: quelm.rake(t, {("a",): {0: 1.0}}), TypeError, "tuple of 1 keys"),
        (lambda t: quelm.rake(t, {("a", "b"): {0: 1.0}}), TypeError, "tuple of 2 keys"),
        (lambda t: quelm.rake(t, {("a", "a"): {(0, 0): 1.0}}), ValueError, "names a column twice"),
        (lambda t: quelm.rake(t, {"zz": {0: 1.0}}), ValueError, "Column 'zz' not found in Arrow data"),
        (lambda t: quelm.rake(t, {"a": {0: 1.0}}, base_weight="zz"), ValueError, "Column 'zz' not found"),
        (lambda t: quelm.rake(t, {"a": {0: 1.0}}, weight_column="b"), ValueError, "'b' is already in the table"),
        (lambda t: quelm.rake(t, {"s": {1: 1.0}}), ValueError, "is numeric, but that column holds text"),
        (lambda t: quelm.rake(t, {"a": {0: 1.0}}, base_weight="s"), ValueError, "unsupported type Utf8"),
    ],
)
def test_argument_errors(call, error, match):
    table = pa.table({"a": [0, 1], "b": [1, 1], "s": ["x", "y"]})
    with pytest.raises(error, match=match):
        call(table)


def test_rake_is_keyword_only_after_targets():
    with pytest.raises(TypeError):
        quelm.rake(pa.table({"a": [1]}), {"a": {1: 1.0}}, "region")  # type: ignore[misc]


# ---------------------------------------------------------------------------------------
# What cannot be honoured: a ValueError that names the argument (or the rows), never a run
# that ends "converged" with weights that answer nothing. The same words from quelm.rake on
# every frame type and from quelm.duckdb.rake on the same table.

SHARES = {"sex": {"f": 0.5, "m": 0.5}}


def refusable():
    """Six rows: sex (text), age (integer codes), base weights, frequencies, a group."""
    return pa.table({
        "sex": ["f", "m", "f", "m", "f", "m"], "age": [1, 2, 1, 2, 1, 2], "pw": [1.0, 2.0, 1.0, 3.0, 2.0, 1.0],
        "n": [1, 2, 1, 1, 3, 1], "zero": [0] * 6, "none": pa.nulls(6, pa.float64()),
        "age_none": pa.nulls(6, pa.int64()), "sex_none": pa.nulls(6, pa.string()), "g": ["a", "a", "a", "b", "b", "b"],
        "pw_2": [1.0, 0.0, 1.0, 0.0, 2.0, 0.0], "n_b": [1, 1, 1, 1, 0, 0],
    })


REFUSED = {
    "nan share": (dict(targets={"sex": {"f": math.nan, "m": 0.5}}),
                  "targets['sex']: the share of category 'f' is nan; a share is a finite number, 0 or more"),
    "infinite share": (dict(targets={"sex": {"f": math.inf, "m": 0.5}}),
                       "targets['sex']: the share of category 'f' is inf; a share is a finite number, 0 or more"),
    "negative share": (dict(targets={"sex": {"f": -0.2, "m": 1.2}}),
                       "targets['sex']: the share of category 'f' is -0.2; a share is a finite number, 0 or more"),
    "crossed nan share": (dict(targets={("sex", "age"): {("f", 1): math.nan, ("m", 2): 0.5}}),
                          "targets[('sex', 'age')]: the share of category ('f', 1) is nan; "),
    "zero shares": (dict(targets={"sex": {"f": 0.0, "m": 0}}),
                    "targets['sex']: the shares sum to 0; a margin needs a category with a share above 0"),
    "empty margin": (dict(targets={"sex": {}}), "targets['sex']: the shares sum to 0; "),
    "scheme share": (dict(targets=None, by="g", schemes={"a": SHARES, "b": {"age": {1: -1.0, 2: 2.0}}}),
                     "schemes['b']['age']: the share of category 1 is -1.0; "),
    "default scheme share": (dict(targets=None, by="g", schemes={"a": SHARES}, default_scheme={"sex": {"f": math.nan}}),
                             "default_scheme['sex']: the share of category 'f' is nan; "),
    "negative group total": (dict(targets=SHARES, by="g", group_totals={"a": -0.5, "b": 1.5}),
                             "group_totals['a']: the share is -0.5; a share is a finite number, 0 or more"),
    "nan group total": (dict(targets=SHARES, by="g", group_totals={"a": math.nan}), "group_totals['a']: the share is nan"),
    "zero group totals": (dict(targets=SHARES, by="g", group_totals={"a": 0.0, "b": 0.0}),
                          "group_totals: the shares sum to 0; every weight would be 0"),
    "fractional key": (dict(targets={"age": {1.7: 0.5, 2: 0.5}}),
                       "targets['age']: the category key 1.7 is not a whole number; "),
    "nan key": (dict(targets={"age": {math.nan: 0.5, 2: 0.5}}), "targets['age']: the category key nan is not a whole"),
    "infinite key": (dict(targets={"age": {math.inf: 0.5, 2: 0.5}}), "targets['age']: the category key inf is not a "),
    "fractional key of a crossed margin": (dict(targets={("sex", "age"): {("f", 1.5): 1.0}}),
                                           "targets[('sex', 'age')]: the category key 1.5 is not a whole number"),
    "negative total": (dict(total=-5), "total must be a positive finite number (the sum of the weights), not -5.0"),
    "zero total": (dict(total=0), "total must be a positive finite number (the sum of the weights), not 0.0"),
    "nan total": (dict(total=math.nan), "total must be a positive finite number (the sum of the weights), not nan"),
    "infinite total": (dict(total=math.inf), "total must be a positive finite number (the sum of the weights), not inf"),
    "negative threshold": (dict(convergence_threshold=-1), "convergence_threshold must be 0 or more, not -1.0"),
    "nan threshold": (dict(convergence_threshold=math.nan), "convergence_threshold must be 0 or more, not nan"),
    "negative max_iterations": (dict(max_iterations=-1),
                                "max_iterations must be an integer from 0 to 2**64 - 1, not -1"),
    "min_cap above max_cap": (dict(min_cap=3, max_cap=2), "min_cap=3.0 is above max_cap=2.0: no weight can lie"),
    "max_cap below 1": (dict(max_cap=0.5), "max_cap=0.5 cannot be met: the caps are multiples of the mean weight, "
                                           "and the weights cannot all stay below 0.5 times their mean; max_cap "
                                           "must be 1 or more"),
    "min_cap above 1": (dict(min_cap=1.2), "min_cap=1.2 cannot be met: the caps are multiples of the mean weight, "
                                           "and the weights cannot all reach 1.2 times their mean; min_cap must be "
                                           "1 or less"),
    "negative cap": (dict(min_cap=-1), "min_cap is -1.0; a cap is a multiple of the mean weight, a number 0 or more"),
    "nan cap": (dict(max_cap=math.nan), "max_cap is nan; a cap is a multiple of the mean weight"),
    "min_cap above 1 with a search": (dict(min_cap=2.0, efficiency=0.9), "min_cap=2.0 cannot be met"),
    "no rows": (dict(rows=0), "there is no row to weight: the table has no rows"),
    "no rows in groups": (dict(rows=0, by="g"), "there is no row to weight: the table has no rows"),
    "no rows, integer keys": (dict(rows=0, targets={"age": {1: 0.5, 2: 0.5}}),
                              "there is no row to weight: the table has no rows"),
    "zero frequencies": (dict(frequency="zero"), "there is no row to weight: every row is left out, 6 for a 0 in the "
                                                 "frequency 'zero'"),
    "zero base weights": (dict(base_weight="zero"), "there is no row to weight: every row is left out, 6 for a 0 in "
                                                    "the base weight 'zero'"),
    "null base weights": (dict(base_weight="none"), "there is no row to weight: every row is left out, 6 for a null "
                                                    "in the base weight 'none'"),
    "null frequencies in groups": (dict(frequency="none", by="g"),
                                   "there is no row to weight: every row is left out, 6 for a null in the frequency "
                                   "'none'"),
    "null target column": (dict(targets={"age_none": {1: 0.5, 2: 0.5}}), "there is no row to weight: every row is "
                                                                         "left out, 6 for a null in the target "
                                                                         "column 'age_none'"),
    "null text target column": (dict(targets={"sex_none": {"f": 1.0}}), "there is no row to weight: every row is "
                                                                        "left out, 6 for a null in the target column "
                                                                        "'sex_none'"),
    "null targets in groups": (dict(targets={**SHARES, "age_none": {1: 1.0}}, by="g", base_weight="pw"),
                               "there is no row to weight: every row is left out, 6 for a null in the target "
                               "column 'age_none'"),
    "rows of the scheme's group all left out": (
        dict(targets=None, by="g", schemes={"b": {"age_none": {1: 1.0}}}),
        "there is no row to weight: every row is left out, 3 for a null in the target column 'age_none'"),
    # A category with a share that no raked row carries: its share cannot be met, whether
    # its key is an integer or a text, in the table or in a group.
    "integer category without rows": (dict(targets={"age": {1: 0.4, 2: 0.4, 3: 0.2}}),
                                       "targets['age']: no raked row carries category 3 (share 0.2), so the "
                                       "weights cannot meet its share; drop the category"),
    "text category without rows": (dict(targets={"sex": {"f": 0.4, "m": 0.4, "x": 0.2}}),
                                   "targets['sex']: no raked row carries category 'x' (share 0.2)"),
    "crossed category without rows": (dict(targets={("sex", "age"): {("f", 1): 0.5, ("m", 1): 0.5}}),
                                      "targets[('sex', 'age')]: no raked row carries category ('m', 1) (share 0.5)"),
    "category whose rows are left out": (dict(targets={"age": {1: 0.5, 2: 0.5}}, base_weight="pw_2"),
                                         "targets['age']: no raked row carries category 2 (share 0.5)"),
    "nulls raked without a category": (dict(targets={**SHARES, "age_none": {1: 1.0}}, drop_nulls=False),
                                       "targets['age_none']: no raked row carries category 1 (share 1)"),
    "scheme category without rows in its group": (
        dict(targets=None, by="g", schemes={"a": SHARES, "b": {"sex": {"f": 60, "m": 30, "x": 10}}}),
        "schemes['b']['sex']: no raked row of the group g=b carries category 'x' (share 10)"),
    "default scheme category without rows": (
        dict(targets=None, by="g", schemes={"a": SHARES}, default_scheme={"age": {2: 0.5, 3: 0.5}}),
        "default_scheme['age']: no raked row carries category 3 (share 0.5)"),
}


def _refused_call(options):
    options = dict(options)
    table = refusable()
    rows = options.pop("rows", None)
    if rows is not None:
        table = table.slice(0, rows)
    targets = options.pop("targets", SHARES)
    return table, targets, options


@pytest.mark.parametrize("frame", ["pyarrow", "pandas", "polars", "stream"])
@pytest.mark.parametrize("options, message", REFUSED.values(), ids=REFUSED.keys())
def test_what_cannot_be_honoured_is_a_value_error(options, message, frame):
    table, targets, options = _refused_call(options)
    data = {"pyarrow": lambda: table, "pandas": lambda: table.to_pandas(), "polars": lambda: pl.from_arrow(table),
            "stream": lambda: pa.RecordBatchReader.from_stream(table)}[frame]()
    with pytest.raises(ValueError) as raised:
        quelm.rake(data, targets, **options)
    assert str(raised.value).startswith(message)
    options.pop("efficiency", None)
    if "no row to weight" in message:  # a data problem: the doctor's finding
        found = [(f.code, f.message) for f in quelm.check(table, targets, **options)]
        assert found == [("nothing-to-weight", str(raised.value))] or (
            "schemes" in options and ("raking-failed", f"the raking fails: {raised.value}") in found)
    elif "no raked row" in message:  # a data problem: the doctor's finding, and its trial raking fails
        found = [(f.code, f.message) for f in quelm.check(table, targets, **options)]
        assert ("raking-failed", f"the raking fails: {raised.value}") in found
        assert "missing-category" in {code for code, _ in found}
    else:  # an argument: quelm.check raises it as quelm.rake does
        with pytest.raises(ValueError) as checked:
            quelm.check(table, targets, **options)
        assert str(checked.value) == str(raised.value)


def test_what_cannot_be_honoured_is_the_same_error_through_duckdb():
    duckdb = pytest.importorskip("duckdb")
    import quelm.duckdb

    connection = duckdb.connect()
    for name, (options, message) in REFUSED.items():
        table, targets, options = _refused_call(options)
        with pytest.raises(ValueError) as raked:
            quelm.rake(table, targets, **options)
        with pytest.raises(ValueError) as through_duckdb:
            quelm.duckdb.rake(connection.from_arrow(table), targets, **options)
        assert str(through_duckdb.value) == str(raked.value), name


@pytest.mark.parametrize("options", [
    dict(targets={"age": {1.0: 0.4, 2.0: 0.6}}),  # a float with an integral value is that integer
    dict(targets={"age": {True: 0.4, 2: 0.6}}),
    dict(min_cap=1.0, max_cap=1.0),  # the weights all at their mean: met
    dict(min_cap=0.0, max_cap=math.inf),
    dict(convergence_threshold=math.inf, max_iterations=0),
    # A category with the share 0 and no row, of a text or an integer key: nothing to meet.
    dict(targets={"sex": {"f": 0.5, "m": 0.5, "x": 0.0}, "age": {1: 0.5, 2: 0.5, 7: 0.0}}),
    dict(targets={"age": {1: 0.5, 2: 0.5, 3: 0}}, by="g", base_weight="pw"),
    dict(by="g", base_weight="pw", group_totals={"a": 0.0, "b": 1.0}),  # one group's share 0
])
def test_the_edges_that_can_be_honoured(options):
    table, targets, options = _refused_call(options)
    raked = quelm.rake(table, targets, **options)
    weights = np.asarray(pa.table(raked.table).column("weight").to_pylist(), dtype=float)
    assert np.all(np.isfinite(weights)) and np.all(weights >= 0.0)
    results = raked.results.values() if isinstance(raked.results, dict) else [raked.results]
    assert sum(r.n_valid for r in results) == table.num_rows


def test_one_group_without_a_row_to_weight_is_not_raked():
    """With by, a group whose rows are all left out is "not raked" (null weights) while the
    other group rakes: only a call with nothing to weight at all is an error."""
    table = refusable().append_column("pw_b", pa.array([1.0, 2.0, 1.0, None, None, None]))
    raked = quelm.rake(table, SHARES, by="g", base_weight="pw_b")
    assert raked.diagnostics().column("status").to_pylist() == ["converged", "not raked"]
    assert raked.weights.to_pylist()[3:] == [None, None, None]
    # no group with targets at all is not an error either: the rows keep their base weights
    kept = quelm.rake(table, None, by="g", schemes={"c": SHARES}, base_weight="pw")
    assert kept.weights.to_pylist() == table.column("pw").to_pylist()


@pytest.mark.parametrize("columns, options, message", [
    ({"a": [0, 1, 0, 1], "pw": [1e300, 1.0, 2.0, 1.0], "n": [1e300, 1.0, 1.0, 2.0]},
     dict(base_weight="pw", frequency="n"),
     "range too widely"),
    ({"a": [0, 1], "n": [1e300, 1e-300]}, dict(frequency="n"),
     "the frequencies in column 'n' range too widely (from 1e-300 to 1e+300)"),
    ({"a": [0, 1], "n": [1e300, 1e-300], "g": ["x", "x"]}, dict(frequency="n", by="g"),
     "the frequencies in column 'n' range too widely (from 1e-300 to 1e+300)"),
])
def test_weights_a_double_cannot_hold_are_refused(columns, options, message):
    """Magnitudes whose weights a double cannot hold (a row of 1e-300 respondents that must
    carry half of 1e300) are refused, through quelm.rake and DuckDB alike, not written as
    inf or NaN."""
    duckdb = pytest.importorskip("duckdb")
    import quelm.duckdb

    table = pa.table(columns)
    targets = {"a": {0: 0.5, 1: 0.5}}
    with pytest.raises(ValueError) as raised:
        quelm.rake(table, targets, **options)
    assert message in str(raised.value)
    with pytest.raises(ValueError) as through_duckdb:
        quelm.duckdb.rake(duckdb.connect().from_arrow(table), targets, **options)
    # DuckDB sees the rows as cells: the figures may be the cells', the refusal is the same.
    assert message in str(through_duckdb.value)
