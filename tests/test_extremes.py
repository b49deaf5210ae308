"""quelm.rake with base weights and frequencies at the edges of the doubles: 1e308 and
1.7e308, subnormals down to 5e-324, magnitudes 1e600 apart within one group, frequencies of
1e308. The weights come out finite and positive, meet the margins and sum to the base
weights' sum (or to the total or the group's share), or the call fails with a ValueError
naming the column and the group when no double holds what they must sum to, or when the
base weights range too widely to be raked in doubles. Base weights multiplied by a power of
two give the weights multiplied by it, to the bit, and ordinary ones keep the row-by-row
definition's weights (bench/numpy_rake.py). The engine functions' efficiency of weights near
the largest doubles is Kish's, as for ordinary weights, not a NaN."""

import importlib.util
import math
import re
from fractions import Fraction
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from conftest import OptionalModule

import quelm

pl = OptionalModule("polars")
pd = OptionalModule("pandas")
duckdb = OptionalModule("duckdb")

_spec = importlib.util.spec_from_file_location(
    "numpy_rake", Path(__file__).resolve().parent.parent / "bench" / "numpy_rake.py")
numpy_rake = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(numpy_rake)

TARGETS = {"a": {0: 0.2, 1: 0.3, 2: 0.5}, "b": {0: 0.45, 1: 0.55}}
THRESHOLD = 1e-10
N = 120
EVEN = np.arange(N) % 2 == 0
THIRD = np.arange(N) % 3 == 0


_RNG = np.random.default_rng(1)
A = _RNG.integers(0, 3, N)
B = _RNG.integers(0, 2, N)
M = _RNG.uniform(0.5, 2.0, N)


def survey(base=None, frequency=None):
    """N rows: margins a (3 categories) and b (2), a group column g (two groups of
    alternating rows), and base weights and frequencies made by the given functions from a
    spread M of moderate values in [0.5, 2)."""
    columns = {"a": A, "b": B, "g": np.arange(N) % 2}
    if base is not None:
        columns["pw"] = np.asarray(base(M), dtype=np.float64)
    if frequency is not None:
        columns["n"] = np.asarray(frequency(M), dtype=np.float64)
    return pa.table(columns)


def rake(table, **options):
    return quelm.rake(table, TARGETS, base_weight="pw" if "pw" in table.column_names else None,
                      frequency="n" if "n" in table.column_names else None,
                      convergence_threshold=THRESHOLD, **options)


def column(table, name):
    return [Fraction(x) for x in table.column(name).to_pylist()] if name in table.column_names else [Fraction(1)] * N


def weights_of(raked):
    return np.asarray(raked.weights.to_numpy(), dtype=np.float64)


# id: (base weights, frequencies, options). Every group's base weights spread over a
# factor of a few around an extreme magnitude (so the raking is well posed), with one
# exception: the mix, whose every cell holds base weights 1e600 apart.
CASES = {
    "1e307 with a total": (lambda m: m * 1e307, None, {"total": 1000.0}),
    "1e308 pairs with a total": (lambda m: np.where(EVEN, 1e308, 0.5e308), None, {"total": 1e6}),
    "1e308 pairs with caps and a total": (lambda m: np.where(EVEN, 1e308, 0.5e308), None,
                                          {"total": 1e6, "min_cap": 0.6, "max_cap": 1.6}),
    "1.7e308 in a sum below the largest double": (
        lambda m: np.where(np.arange(N) == 0, 1.7e308, m * 5e304), None, {}),
    "1.7e308 with caps": (lambda m: np.where(np.arange(N) == 0, 1.7e308, m * 5e304), None,
                          {"min_cap": 0.3, "max_cap": 3.0}),
    "1e306 in groups": (lambda m: m * 1e306, None, {"by": "g"}),
    "group sums whose table sum exceeds the largest double": (
        lambda m: m * 2e306, None, {"by": "g", "group_totals": {0: 0.45, 1: 0.55}}),
    "1e300 and 1e-300 in separate groups": (lambda m: np.where(EVEN, m * 1e300, m * 1e-300), None, {"by": "g"}),
    "an ordinary group beside a group of 1e306, with a total": (lambda m: np.where(EVEN, m * 1e306, m), None,
                                                                {"by": "g", "total": 1e6}),
    "subnormal": (lambda m: m * 1e-310, None, {}),
    "subnormal with caps": (lambda m: m * 1e-310, None, {"min_cap": 0.6, "max_cap": 1.6}),
    "subnormal in groups": (lambda m: m * 1e-310, None, {"by": "g"}),
    "smallest subnormals with a total": (lambda m: np.ceil(m * 4) * 5e-324, None, {"total": 10.0}),
    "1e-300 with 1e300 in every cell": (lambda m: np.where(THIRD, m * 1e-300, m * 1e300), None, {}),
    "1e-300 with 1e300 and caps": (lambda m: np.where(THIRD, m * 1e-300, m * 1e300), None,
                                   {"min_cap": 0.5, "max_cap": 2.0}),
    "frequencies of 1e306": (None, lambda m: m * 1e306, {}),
    "frequencies of 1e306 with caps": (lambda m: m, lambda m: m * 5e305, {"min_cap": 0.5, "max_cap": 2.0}),
    "frequencies of 1e308 with a total": (None, lambda m: np.where(EVEN, 1e308, 0.5e308), {"total": 1e300}),
    "frequencies of 1e308 with base weights, caps and groups": (
        lambda m: m, lambda m: np.where(EVEN, 1e308, 0.5e308), {"total": 1e300, "max_cap": 1.5, "by": "g"}),
    "1e308 base weights with frequencies of 1e-3": (
        lambda m: np.where(EVEN, 1e308, 0.5e308), lambda m: m * 1e-3, {}),
}


def expected_sums(table, options):
    """What each group's weights must sum to (over the respondents), exactly."""
    base, count = column(table, "pw"), column(table, "n")
    groups = table.column("g").to_pylist() if "by" in options else [0] * N
    sums = {}
    for g, c, b in zip(groups, count, base):
        sums[g] = sums.get(g, 0) + c * b
    if "group_totals" in options:
        table_sum = sum(sums.values())
        sums = {g: Fraction(options["group_totals"][g]) * table_sum for g in sums}
    if "total" in options:
        whole = sum(sums.values())
        sums = {g: s / whole * Fraction(options["total"]) for g, s in sums.items()}
    return sums


@pytest.mark.parametrize("base, frequency, options", list(CASES.values()), ids=list(CASES))
def test_weights_are_finite_meet_the_margins_and_sum_to_the_base_weights(base, frequency, options):
    table = survey(base, frequency)
    raked = rake(table, **options)
    w = weights_of(raked)
    assert np.all(np.isfinite(w)) and np.all(w > 0.0), w
    results = raked.results.values() if "by" in options else [raked.results]
    for result in results:
        assert result.converged and result.n_valid == N // len(results)
        assert math.isfinite(result.efficiency) and 0.0 < result.efficiency <= 100.0
    # Exact sums of the respondents' weights, per group and per category.
    count = column(table, "n")
    weighted = [c * Fraction(x) for c, x in zip(count, w.tolist())]
    groups = table.column("g").to_pylist() if "by" in options else [0] * N
    for g, expected in expected_sums(table, options).items():
        rows = [i for i in range(N) if groups[i] == g]
        got = sum(weighted[i] for i in rows)
        assert abs(float(got / expected) - 1.0) <= 1e-12, (g, float(got), float(expected))
        for name, shares in TARGETS.items():
            codes = table.column(name).to_pylist()
            for code, share in shares.items():
                part = sum(weighted[i] for i in rows if codes[i] == code)
                assert float(part / got) == pytest.approx(share, abs=1e-8), (g, name, code)


# id: (base weights, frequencies, options, what the error says)
ERRORS = {
    "1e308 pairs": (lambda m: np.where(EVEN, 1e308, 0.5e308), None, {},
                    r"^the base weights in column 'pw' sum to more than the largest double \(1\.8e308\); "
                    r"give total= or rescale the column$"),
    "1e307 in one group of two": (lambda m: np.where(EVEN, m * 1e307, m), None, {"by": "g"},
                                  r"^the base weights in column 'pw' in the group g='0' sum to more than the largest "
                                  r"double"),
    "1e308 pairs with caps": (lambda m: np.where(EVEN, 1e308, 0.5e308), None, {"max_cap": 2.0},
                              r"column 'pw' sum to more than the largest double"),
    "frequencies of 1e308": (None, lambda m: np.where(EVEN, 1e308, 0.5e308), {},
                             r"^the frequencies in column 'n' sum to more than the largest double \(1\.8e308\); "
                             r"give total= or rescale the column$"),
    "1e200 base weights with frequencies of 1e200": (
        lambda m: m * 1e200, lambda m: m * 1e200, {},
        r"^the base weights in column 'pw', counted with the frequencies in column 'n', sum to more than the "
        r"largest double \(1\.8e308\); give total= or rescale the columns$"),
    "a group total beyond the largest double": (
        lambda m: m * 2e306, None, {"by": "g", "group_totals": {0: 0.3, 1: 0.7}},
        r"^the group total of the group g='1' is a share of the sum of the base weights in column 'pw' that is more "
        r"than the largest double"),
    "a total that leaves a group below the smallest double": (
        lambda m: np.where(EVEN, m * 1e300, m * 1e-300), None, {"by": "g", "total": 5000.0},
        r"^the weights in the group g='1' would come below the smallest double \(5e-324\); give another total= or "
        r"rescale the base weights in column 'pw'$"),
    "a total that leaves a group's 1e-300 rows below the smallest double": (
        lambda m: np.where(EVEN, m * 1e300, np.where(THIRD, m * 1e-300, m)), None, {"by": "g", "total": 1000.0},
        r"^the weights in the group g='1' would come below the smallest double \(5e-324\); give another total= or "
        r"rescale the base weights in column 'pw'$"),
    "1e-300 with 1e300 under an upper cap alone": (
        lambda m: np.where(THIRD, m * 1e-300, m * 1e300), None, {"max_cap": 2.0},
        r"^the base weights in column 'pw' range too widely \(from 5\.\d+e-301 to 1\.\d+e\+300\) for the raking "
        r"to reach its targets in doubles; rescale or trim the column$"),
    "1e-200 for every row of one category, 1e150 for the others": (
        lambda m: np.where(A == 0, m * 1e-200, m * 1e150), None, {},
        r"^the base weights in column 'pw' range too widely \(from \S+e-201 to \S+e\+150\)"),
}


@pytest.mark.parametrize("base, frequency, options, message", list(ERRORS.values()), ids=list(ERRORS))
def test_sums_beyond_the_doubles_are_errors_naming_the_column_and_the_group(base, frequency, options, message):
    with pytest.raises(ValueError, match=message):
        rake(survey(base, frequency), **options)


def ordinary_table(seed=3):
    rng = np.random.default_rng(seed)
    return pa.table({"a": rng.integers(0, 3, 400), "b": rng.integers(0, 2, 400), "g": np.arange(400) % 2,
                     "pw": rng.uniform(0.5, 2.0, 400), "n": rng.integers(1, 5, 400).astype(np.float64)})


@pytest.mark.parametrize("exponent", [600, 1000, -600, -1000])
@pytest.mark.parametrize("options", [{}, {"min_cap": 0.7, "max_cap": 1.4}, {"by": "g"}, {"total": 123.0},
                                     {"by": "g", "group_totals": {0: 0.3, 1: 0.7}, "max_cap": 1.5}],
                         ids=["plain", "caps", "groups", "total", "group totals and caps"])
def test_base_weights_times_a_power_of_two_give_the_weights_times_it_to_the_bit(exponent, options):
    table = ordinary_table()
    pw = np.asarray(table.column("pw"))
    scaled = table.set_column(table.schema.get_field_index("pw"), "pw", pa.array(np.ldexp(pw, exponent)))
    plain, extreme = rake(table, **options), rake(scaled, **options)
    expected = weights_of(plain) if "total" in options else np.ldexp(weights_of(plain), exponent)
    assert np.array_equal(weights_of(extreme).view(np.uint64), expected.view(np.uint64))
    results = (plain.results.values(), extreme.results.values()) if "by" in options else (
        [plain.results], [extreme.results])
    for a, b in zip(*results):
        assert (a.iterations, a.converged, a.max_target_gap) == (b.iterations, b.converged, b.max_target_gap)
        assert b.efficiency == pytest.approx(a.efficiency, rel=1e-12)


def test_the_smallest_subnormals_rake_as_the_integers_they_are_multiples_of():
    table = ordinary_table()
    units = np.ceil(np.asarray(table.column("pw")) * 3)
    index = table.schema.get_field_index("pw")
    whole = rake(table.set_column(index, "pw", pa.array(units)), total=50.0)
    tiny = rake(table.set_column(index, "pw", pa.array(units * 5e-324)), total=50.0)
    assert np.ldexp(1.0, -1074) == 5e-324
    assert np.array_equal(weights_of(tiny).view(np.uint64), weights_of(whole).view(np.uint64))


@pytest.mark.parametrize("options", [{}, {"min_cap": 0.7, "max_cap": 1.4}], ids=["plain", "caps"])
def test_ordinary_base_weights_and_frequencies_keep_the_row_by_row_weights(options):
    table = ordinary_table()
    raked = rake(table, **options)
    cats = [np.asarray(table.column(name)).astype(np.intp) for name in TARGETS]
    expected, info = numpy_rake.rake_weighted(
        cats, [dict(s) for s in TARGETS.values()], base=np.asarray(table.column("pw")),
        frequency=np.asarray(table.column("n")), convergence_threshold=THRESHOLD, **options)
    w = weights_of(raked)
    assert np.all(np.abs(w - expected) <= 1e-12 * expected), np.max(np.abs(w / expected - 1))
    assert (raked.results.iterations, raked.results.converged) == (info["iterations"], info["converged"])


@pytest.mark.parametrize("base, frequency, options", list(CASES.values()), ids=list(CASES))
def test_the_report_sums_are_finite(base, frequency, options):
    raked = rake(survey(base, frequency), **options)
    diagnostics = raked.diagnostics().to_pylist()
    for row in diagnostics:
        for name in ("design_effect", "effective_n", "efficiency", "adjustment_design_effect", "weight_min",
                     "weight_max"):
            value = row[name]
            assert value is None or (math.isfinite(value) and value > 0.0), (name, value)
        assert row["design_effect"] >= 1.0 - 1e-12
    margins = raked.margins().to_pylist()
    assert all(math.isfinite(row["weight_sum"]) and row["weight_sum"] > 0.0 for row in margins)
    assert all(row["weighted"] == pytest.approx(row["target"], abs=1e-8) for row in margins)
    # The texts hold every group, whatever its magnitudes.
    assert "design effect" in repr(raked) and "Design effects" in raked.to_html()


@pytest.mark.parametrize("scale", [1e-300, 1e-310, 1e300])
def test_the_design_effect_does_not_depend_on_the_scale_of_the_base_weights(scale):
    table = survey(lambda m: m)
    plain = rake(table).diagnostics().to_pylist()[0]
    scaled = rake(survey(lambda m: m * scale)).diagnostics().to_pylist()[0]
    for name in ("design_effect", "effective_n", "efficiency", "adjustment_design_effect"):
        assert scaled[name] == pytest.approx(plain[name], rel=1e-12), name
    assert scaled["weight_ratio"] == pytest.approx(plain["weight_ratio"], rel=1e-9)


def engine_results(call, scale):
    """An engine function's results, one per group (the whole table for rim_rake), and the
    weights of each group's rows, raking the survey to TARGETS given as percentages times
    `scale` (the percent rule takes shares summing above 1.5 as percentages, so the weights
    come out about `scale` times those of TARGETS)."""
    shares = {column: {key: share * 100.0 * scale for key, share in categories.items()}
              for column, categories in TARGETS.items()}
    table = survey()
    if call == "rim_rake":
        data, result = quelm.rim_rake(table, ["a", "b"], shares)
        results = {None: result}
    elif call == "rim_rake_grouped":
        data, results = quelm.rim_rake_grouped(table, ["a", "b"], shares, ["g"])
    else:
        data, results = quelm.rim_rake_by_scheme(table, "g", {0: shares, 1: shares})
    weights = pa.table(data).column("weight").to_pylist()
    groups = np.arange(N) % 2
    return [(result, [w for w, g in zip(weights, groups) if key is None or g == int(key)])
            for key, result in sorted(results.items(), key=lambda item: str(item[0]))]


@pytest.mark.parametrize("call", ["rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"])
@pytest.mark.parametrize("scale", [1.0, 1e160, 1e300, 1e305])
def test_the_efficiency_of_weights_near_the_largest_doubles_is_kishs(call, scale):
    for result, weights in engine_results(call, scale):
        assert max(weights) > 0.5 * scale and all(math.isfinite(w) for w in weights)
        # Kish's efficiency of the group's weights, in exact arithmetic.
        exact = sum(map(Fraction, weights)) ** 2 / (sum(Fraction(w) ** 2 for w in weights) * len(weights)) * 100
        assert 0.0 < result.efficiency < 100.0
        assert result.efficiency == pytest.approx(float(exact), rel=1e-12)
        if scale == 1.0:
            # Ordinary weights: (S * S) / (Q * n) * 100 over the weights in row order, to the bit.
            s = q = 0.0
            for w in weights:
                s += w
                q += w * w
            assert result.efficiency == (s * s) / (q * len(weights)) * 100.0


def design_effects_shown(raked):
    page = raked.to_html()
    start = page.index("Design effects")
    return re.sub(r"<[^>]+>", " ", page[start:page.index("</table>", start)])


@pytest.mark.parametrize("base_scale, frequency_scale", [(1e300, 1.0), (1e-310, 1.0), (1e-300, 1e5), (1.0, 1e300)],
                         ids=["1e300", "subnormal", "1e-300 with frequencies of 1e5", "frequencies of 1e300"])
def test_the_page_shows_the_design_effects_of_extreme_weights_as_of_ordinary_ones(base_scale, frequency_scale):
    scaled = rake(survey(lambda m: m * base_scale, lambda m: np.ceil(m) * frequency_scale))
    plain = rake(survey(lambda m: m, lambda m: np.ceil(m)))
    shown = design_effects_shown(scaled)
    assert "not known" not in shown
    # Effective n counts the respondents, which differ; the design effects and efficiencies do not.
    numbers = re.compile(r"\b\d+\.\d{3}\b|\d+\.\d%")
    assert numbers.findall(shown) == numbers.findall(design_effects_shown(plain))


def test_respondents_beyond_int64_are_doubles_and_beyond_the_doubles_null():
    huge = rake(survey(None, lambda m: m * 1e306)).diagnostics()
    assert huge.schema.field("rows").type == pa.float64()
    assert huge.column("rows")[0].as_py() == pytest.approx(float(np.sum(M * 1e306)), rel=1e-12)
    assert huge.schema.field("iterations").type == pa.int64()
    past = rake(survey(None, lambda m: np.where(EVEN, 1e308, 0.5e308)), total=1e300)
    row = past.diagnostics().to_pylist()[0]
    assert row["rows"] is None and row["rows_raked"] is None and row["effective_n"] is None
    assert 1.0 <= row["design_effect"] < 2.0
    margins = past.margins()
    assert margins.schema.field("rows").type == pa.float64()
    assert margins.column("unweighted").null_count == margins.num_rows
    assert "more than 1.8e308 respondents" in past.to_html()
    # Ordinary counts stay integers.
    assert rake(survey(None, lambda m: np.ceil(m))).diagnostics().schema.field("rows").type == pa.int64()


def test_base_shares_of_sums_beyond_the_doubles_are_null():
    raked = rake(survey(lambda m: np.where(EVEN, 1e308, 0.5e308)), total=1e6)
    margins = raked.margins()
    assert margins.column("base").null_count == margins.num_rows
    assert all(0.0 < share < 1.0 for share in margins.column("weighted").to_pylist())


@pytest.mark.parametrize("producer", ["polars", "pandas"])
def test_other_producers_give_the_same_weights(producer):
    table = survey(lambda m: np.where(THIRD, m * 1e-300, m * 1e300), lambda m: m * 1e5)
    expected = weights_of(rake(table))
    frame = pl.from_arrow(table) if producer == "polars" else pd.DataFrame(table.to_pydict())
    raked = quelm.rake(frame, TARGETS, base_weight="pw", frequency="n", convergence_threshold=THRESHOLD)
    assert np.array_equal(np.asarray(raked.weights.to_numpy(), dtype=np.float64), expected)


# Every case but the frequencies that sum past the largest double within a cell, which the
# cells cannot count (an error of its own, below).
DUCKDB_CASES = [name for name in CASES if name != "frequencies of 1e308 with a total"]


def duckdb_rake(table, **options):
    import quelm.duckdb

    return quelm.duckdb.rake(duckdb.connect().from_arrow(table), TARGETS,
                             base_weight="pw" if "pw" in table.column_names else None,
                             frequency="n" if "n" in table.column_names else None,
                             convergence_threshold=THRESHOLD, **options)


@pytest.mark.parametrize("base, frequency, options", [CASES[name] for name in DUCKDB_CASES], ids=DUCKDB_CASES)
def test_duckdb_gives_the_same_weights(base, frequency, options):
    table = survey(base, frequency).append_column("id", pa.array(np.arange(N)))
    raked = rake(table, **options)
    expected = weights_of(raked)
    out = duckdb_rake(table, **options)
    weighted = out.relation.to_arrow_table().sort_by("id")
    got = np.asarray(weighted.column("weight"), dtype=np.float64)
    assert np.all(np.abs(got - expected) <= 1e-12 * expected), np.max(np.abs(got / expected - 1))
    # The report holds the rows' weights, whatever scale the cells were summed on.
    for name, table_of in (("weight_sum", "margins"), ("weight_min", "diagnostics"), ("weight_max", "diagnostics")):
        want = getattr(raked, table_of)().column(name).to_pylist()
        have = getattr(out, table_of)().column(name).to_pylist()
        assert have == pytest.approx(want, rel=1e-12), name


DUCKDB_ERRORS = ["1e308 pairs", "1e307 in one group of two", "frequencies of 1e308",
                 "1e200 base weights with frequencies of 1e200", "a group total beyond the largest double",
                 "1e-300 with 1e300 under an upper cap alone", "a total that leaves a group below the smallest double",
                 "a total that leaves a group's 1e-300 rows below the smallest double"]


@pytest.mark.parametrize("base, frequency, options, message", [ERRORS[name] for name in DUCKDB_ERRORS],
                         ids=DUCKDB_ERRORS)
def test_duckdb_refuses_sums_beyond_the_doubles_as_quelm_rake_does(base, frequency, options, message):
    with pytest.raises(ValueError, match=message):
        duckdb_rake(survey(base, frequency), **options)


def test_duckdb_refuses_frequencies_that_sum_past_the_doubles_in_a_cell():
    with pytest.raises(ValueError, match=r"^the frequencies in column 'n' of a cell sum to more than the largest "
                                         r"double \(1\.8e308\), which the raking through DuckDB cannot count"):
        duckdb_rake(survey(None, lambda m: np.where(EVEN, 1e308, 0.5e308)), total=1e300)


@pytest.mark.parametrize("base", ["1e-300 with 1e300 in every cell", "1e306 in groups", "subnormal"])
def test_duckdb_count_targets_fix_the_sum_whatever_the_base_weights_scale(base):
    """Count margins fix the weights' sum as total= does, also when the cells are summed on
    a rescaled copy of the base weights."""
    import quelm.duckdb

    counts = {name: {k: 1000.0 * s for k, s in shares.items()} for name, shares in TARGETS.items()}
    table = survey(CASES[base][0], None).append_column("id", pa.array(np.arange(N)))
    expected = weights_of(quelm.rake(table, counts, base_weight="pw", convergence_threshold=THRESHOLD))
    assert math.fsum(expected) == pytest.approx(1000.0, rel=1e-12)
    out = quelm.duckdb.rake(duckdb.connect().from_arrow(table), counts, base_weight="pw",
                            convergence_threshold=THRESHOLD)
    got = np.asarray(out.relation.to_arrow_table().sort_by("id").column("weight"), dtype=np.float64)
    assert np.all(np.abs(got - expected) <= 1e-12 * expected), np.max(np.abs(got / expected - 1))
    assert out.margins().column("weight_sum").to_pylist() == pytest.approx(
        quelm.rake(table, counts, base_weight="pw").margins().column("weight_sum").to_pylist(), rel=1e-9)
