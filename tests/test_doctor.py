"""quelm.check (the doctor) and quelm.rake(efficiency=..., design_effect=...).

Each finding is shown on a small table built to raise it, next to the corrected table that
does not."""

import datetime
import re

import pandas as pd
import pyarrow as pa
import pytest
from conftest import OptionalModule

import quelm

pl = OptionalModule("polars")


def codes(*counts):
    """A column with counts[i] rows of the code i + 1."""
    return [i + 1 for i, c in enumerate(counts) for _ in range(c)]


def crossed(pairs):
    """Two columns from {(a, b): rows}."""
    a, b = [], []
    for (x, y), n in pairs.items():
        a += [x] * n
        b += [y] * n
    return {"a": a, "b": b}


HALF = {1: 0.5, 2: 0.5}

# (id, bad (table, targets, options), good (table, targets, options), severity, code, margin, category)
CASES = [
    ("missing int category",
     ({"a": codes(50, 50)}, {"a": {1: 0.4, 2: 0.4, 3: 0.2}}, {}),
     ({"a": codes(40, 40, 20)}, {"a": {1: 0.4, 2: 0.4, 3: 0.2}}, {}),
     "error", "missing-category", "a", "3"),
    ("missing text category",
     ({"a": ["x"] * 5 + ["y"] * 5}, {"a": {"x": 0.4, "y": 0.4, "Z": 0.2}}, {}),
     ({"a": ["x"] * 5 + ["y"] * 5}, {"a": {"x": 0.5, "y": 0.5}}, {}),
     "error", "missing-category", "a", "Z"),
    ("untargeted category",
     ({"a": codes(40, 40, 20)}, {"a": HALF}, {}),
     ({"a": codes(40, 40, 20)}, {"a": {1: 0.4, 2: 0.4, 3: 0.2}}, {}),
     "warning", "untargeted-category", "a", "3"),
    ("nulls raked without a category",
     ({"a": codes(40, 40) + [None] * 5}, {"a": HALF}, {"drop_nulls": False}),
     ({"a": codes(40, 40) + [None] * 5}, {"a": HALF}, {}),
     "warning", "untargeted-category", "a", None),
    ("zero share with rows",
     ({"a": codes(40, 40, 20)}, {"a": {1: 0.5, 2: 0.5, 3: 0.0}}, {}),
     ({"a": codes(40, 40)}, {"a": {1: 0.5, 2: 0.5, 3: 0.0}}, {}),
     "warning", "zero-share", "a", "3"),
    ("shares summing to 0.9",
     ({"a": codes(50, 50)}, {"a": {1: 0.5, 2: 0.4}}, {}),
     ({"a": codes(50, 50)}, {"a": {1: 0.5, 2: 0.5}}, {}),
     "warning", "share-sum", "a", None),
    ("percentages summing to 95",
     ({"a": codes(50, 50)}, {"a": {1: 50, 2: 45}}, {}),
     ({"a": codes(50, 50)}, {"a": {1: 50, 2: 50}}, {}),
     "warning", "share-sum", "a", None),
    ("totals that disagree",
     ({"a": codes(50, 50), "b": codes(30, 70)}, {"a": HALF, "b": {1: 0.5, 2: 0.4}}, {}),
     ({"a": codes(50, 50), "b": codes(30, 70)}, {"a": HALF, "b": {1: 0.6, 2: 0.4}}, {}),
     "error", "totals-disagree", "b", None),
    ("sparse category",
     ({"a": codes(3, 47, 50)}, {"a": {1: 0.2, 2: 0.3, 3: 0.5}}, {}),
     ({"a": codes(15, 35, 50)}, {"a": {1: 0.2, 2: 0.3, 3: 0.5}}, {}),
     "warning", "sparse-category", "a", "1"),
    ("sparse under the base weights",
     ({"a": codes(20, 80), "pw": [0.1] * 20 + [1.0] * 80}, {"a": {1: 0.3, 2: 0.7}}, {"base_weight": "pw"}),
     ({"a": codes(20, 80), "pw": [1.0] * 100}, {"a": {1: 0.3, 2: 0.7}}, {"base_weight": "pw"}),
     "warning", "sparse-category", "a", "1"),
    ("structural zero (a zero share)",
     (crossed({(1, 1): 10, (2, 1): 10, (2, 2): 80}), {"a": {1: 0.2, 2: 0.8}, "b": {1: 0.0, 2: 1.0}}, {}),
     (crossed({(1, 1): 10, (1, 2): 10, (2, 2): 80}), {"a": {1: 0.2, 2: 0.8}, "b": {1: 0.0, 2: 1.0}}, {}),
     "error", "structural-zero", "a", "1"),
    ("structural zero (no share)",
     (crossed({(1, 1): 10, (2, 1): 10, (2, 2): 80}), {"a": {1: 0.2, 2: 0.8}, "b": {2: 1.0}}, {}),
     (crossed({(1, 1): 10, (2, 1): 10, (2, 2): 80}), {"a": {1: 0.2, 2: 0.8}, "b": {2: 0.8}}, {}),
     "error", "structural-zero", "a", "1"),
    ("category nested in a smaller one",
     (crossed({(1, 1): 10, (2, 1): 10, (2, 2): 80}), {"a": {1: 0.5, 2: 0.5}, "b": {1: 0.3, 2: 0.7}}, {}),
     (crossed({(1, 1): 10, (2, 1): 10, (2, 2): 80}), {"a": {1: 0.2, 2: 0.8}, "b": {1: 0.3, 2: 0.7}}, {}),
     "error", "structural-zero", "a", "1"),
    ("max_cap below a category's need",
     ({"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 3.0}),
     ({"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 5.0}),
     "error", "cap-infeasible", "a", "1"),
    ("min_cap above a category's need",
     ({"a": codes(50, 50)}, {"a": {1: 0.1, 2: 0.9}}, {"min_cap": 0.5}),
     ({"a": codes(50, 50)}, {"a": {1: 0.1, 2: 0.9}}, {"min_cap": 0.1}),
     "error", "cap-infeasible", "a", "1"),
    ("margin that is a by column",
     ({"region": ["n"] * 30 + ["s"] * 70, "a": codes(50, 50)}, {"region": {"n": 0.5, "s": 0.5}, "a": HALF},
      {"by": "region"}),
     ({"region": ["n"] * 30 + ["s"] * 70, "a": codes(50, 50)}, {"a": HALF}, {"by": "region"}),
     "error", "margin-is-group", "region", None),
    ("text key for a numeric column",
     ({"a": codes(50, 50)}, {"a": {"1": 0.5, "2": 0.5}}, {}),
     ({"a": codes(50, 50)}, {"a": {1: 0.5, 2: 0.5}}, {}),
     "error", "key-type", "a", "1"),
    ("renamed margin column",
     ({"age": codes(50, 50)}, {"a": HALF}, {}),
     ({"a": codes(50, 50)}, {"a": HALF}, {}),
     "error", "missing-column", "a", None),
    ("stall held by the caps",
     ({"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 3.0}),
     ({"a": codes(10, 90)}, {"a": HALF}, {"max_cap": 6.0}),
     "error", "not-converged", "a", "1"),
]


def findings(table, targets, options):
    return quelm.check(pa.table(table), targets, **options)


def keyed(found):
    return {(f.severity, f.code, f.margin, f.category) for f in found}


@pytest.mark.parametrize("bad, good, severity, code, margin, category",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_each_finding_on_its_table(bad, good, severity, code, margin, category):
    found = findings(*bad)
    assert (severity, code, margin, category) in keyed(found), [str(f) for f in found]
    assert all(f.severity in quelm._doctor.SEVERITIES and f.message for f in found)
    assert code not in {f.code for f in findings(*good)}


def test_clean_weighting_has_no_findings():
    table = pa.table(crossed({(1, 1): 30, (1, 2): 20, (2, 1): 15, (2, 2): 35}))
    assert quelm.check(table, {"a": {1: 0.45, 2: 0.55}, "b": {1: 0.5, 2: 0.5}}) == []


@pytest.mark.parametrize(
    "targets, options, cause",
    [
        ({"a": HALF}, {"max_cap": 3.0}, "the caps hold it there"),
        ({"a": HALF, "b": {1: 0.3, 2: 0.3, 3: 0.4}, "c": {1: 0.7, 2: 0.3}}, {"max_iterations": 2,
                                                                           "convergence_threshold": 1e-9},
         "max_iterations (2) ran out"),
        ({"a": HALF, "b": {1: 0.2, 2: 0.3, 3: 0.5}, "c": {1: 0.5, 2: 0.4}}, {}, "contradicts 'a'"),
    ],
    ids=["caps", "budget", "contradiction"],
)
def test_not_converged_names_the_gap_and_its_cause(targets, options, cause):
    rows = range(100)
    table = pa.table({"a": codes(10, 90), "b": [1 if i % 10 < 2 else 2 if i % 10 < 5 else 3 for i in rows],
                      "c": [1 if i % 5 < 3 else 2 for i in rows]})
    raked = quelm.rake(table, targets, **options)
    results = raked.results
    assert not results.converged
    found = [f for f in raked.check() if f.code == "not-converged"]
    assert len(found) == 1 and cause in found[0].message, [str(f) for f in raked.check()]
    # the same findings before the run, from the trial raking
    assert [str(f) for f in quelm.check(table, targets, **options)] == [str(f) for f in raked.check()]
    # the largest gap is the category furthest from its target
    weights = raked.weights.to_pylist()
    column = table.column(found[0].margin).to_pylist()
    key = int(found[0].category)
    share = sum(w for w, v in zip(weights, column) if v == key) / sum(weights)
    target = targets[found[0].margin][key] / sum(targets[found[0].margin].values()) * sum(
        targets[found[0].margin].values())
    assert f"weighted {100 * share:.3g}% for a target of {100 * target:.3g}%" in found[0].message


def test_merging_as_suggested_makes_the_weighting_converge():
    """Age groups 1..4 where the oldest has 2% of the rows for 10% of the target: with
    max_cap 3 the weighting cannot converge; the doctor names the neighbour to merge with."""
    ages = codes(30, 40, 28, 2)
    table = pa.table({"age": ages, "sex": ["f", "m"] * 50})
    targets = {"age": {1: 0.25, 2: 0.35, 3: 0.30, 4: 0.10}, "sex": {"f": 0.5, "m": 0.5}}
    raked = quelm.rake(table, targets, max_cap=3.0)
    assert not raked.results.converged
    found = {f.code: f for f in raked.check()}
    advice = found["cap-infeasible"]
    assert advice.margin == "age" and advice.category == "4"
    neighbour = int(re.search(r'merge it with its neighbour "(\d+)"', advice.message).group(1))
    assert neighbour == 3 and "not-converged" in found

    merged_ages = [neighbour if a == 4 else a for a in ages]
    merged_table = table.set_column(0, "age", pa.array(merged_ages))
    merged_targets = {"age": {1: 0.25, 2: 0.35, 3: 0.40}, "sex": targets["sex"]}
    merged = quelm.rake(merged_table, merged_targets, max_cap=3.0)
    assert merged.results.converged
    assert not [f for f in quelm.check(merged_table, merged_targets, max_cap=3.0) if f.severity == "error"]


def test_groups_and_frame_types():
    """Findings carry the group value as Raked.results keys it, from pandas and polars too."""
    data = {"region": ["n"] * 50 + ["s"] * 50, "a": codes(25, 25) + codes(48, 2)}
    targets = {"a": HALF}
    expected = None
    for frame in (pa.table(data), pd.DataFrame(data), pl.DataFrame(data)):
        found = quelm.check(frame, targets, by="region", max_cap=5.0)
        raked = quelm.rake(frame, targets, by="region", max_cap=5.0)
        assert [str(f) for f in raked.check()] == [str(f) for f in found]
        keys = {(f.code, f.group, f.category) for f in found}
        assert ("cap-infeasible", "s", "2") in keys and "not-converged" in {c for c, g, _ in keys if g == "s"}
        assert not {f for f in found if f.group == "n"}
        expected = expected or keys
        assert keys == expected


MANY = 100_000


@pytest.mark.parametrize("text", [False, True], ids=["int", "text"])
def test_a_margin_of_many_categories(text):
    """Among 1e5 categories of a margin (two rows each), the doctor finds the one target
    without rows, the one category without a target and the one sparse category, and says
    so in messages that list at most a few categories."""
    key = (lambda i: f"k{i}") if text else (lambda i: i)
    big = [key(i) for i in range(MANY) for _ in range(2 if i != 7 else 1)]
    table = pa.table({"big": big, "s": [i % 2 for i in range(len(big))]})
    shares = {key(i): (10.0 if i == 7 else 1.0) for i in range(MANY - 1)}  # the last category has no target
    shares[key(MANY)] = 1.0  # a target without rows
    total = sum(shares.values())
    targets = {"big": {k: v / total for k, v in shares.items()}, "s": {0: 0.5, 1: 0.5}}
    found = quelm.check(table, targets, run=False)
    by_code = {}
    for f in found:
        by_code.setdefault(f.code, []).append(f)
    assert sorted(by_code) == ["missing-category", "sparse-category", "untargeted-category"]
    (missing,), (sparse,), (untargeted,) = (by_code[c] for c in sorted(by_code))
    assert (missing.margin, missing.category) == ("big", str(key(MANY)))
    assert f'(the data has "{key(MANY - 1)}" without a target: a spelling?)' in missing.message
    assert (sparse.margin, sparse.category) == ("big", str(key(7)))
    assert f'merge it with its neighbour "{key(6)}"' in sparse.message
    assert (untargeted.margin, untargeted.category) == ("big", str(key(MANY - 1)))
    assert all(len(f.message) < 400 for f in found)


@pytest.mark.parametrize("de, fr", [("de", "fr"), (True, "false"), (datetime.date(2024, 5, 1), "2024-06-01")],
                         ids=["text", "bool", "date"])
def test_schemes_are_checked_per_group(de, fr):
    """Schemes find their groups as quelm.rake finds them, in group columns of every type
    (a text key read as the column's values, as the command line passes it)."""
    values = {"de": de, "fr": {"false": False, "2024-06-01": datetime.date(2024, 6, 1)}.get(fr, fr)}
    table = pa.table({"country": [values["de"]] * 50 + [values["fr"]] * 50, "a": codes(25, 25) + codes(50, 0)})
    schemes = {de: {"a": HALF}, fr: {"a": {1: 0.7, 2: 0.3}}}
    found = quelm.check(table, by="country", schemes=schemes)
    assert keyed([f for f in found if f.group == values["fr"]]) >= {("error", "missing-category", "a", "2")}
    assert not [f for f in found if f.group == values["de"]]


USAGE_ERRORS = [
    dict(default_scheme={"a": HALF}),
    dict(schemes={1: {"a": HALF}}),
    dict(targets=None, by="g", schemes=[1]),
    dict(targets=None, by=["g", "a"], schemes={1: {"a": HALF}}),
    dict(by="g", group_totals=[1]),
    dict(by="g", group_totals={1: "half"}),
    dict(base_weight=3),
    dict(frequency=2.0),
    dict(weight_column=3),
    dict(by=3),
    dict(targets=[1]),
    dict(targets={"a": {"x": "half"}}),
    dict(min_cap="x"),
    dict(max_cap=[2.0]),
    dict(max_iterations="x"),
    dict(max_iterations=-1),
    dict(convergence_threshold=None),
    dict(cap_correction=1),
    dict(drop_nulls=None),
    dict(total="all"),
    # values that no weighting can honour
    dict(targets={"a": {1: float("nan"), 2: 0.5}}),
    dict(targets={"a": {1: -0.1, 2: 1.1}}),
    dict(targets={"a": {1: 0.0, 2: 0.0}}),
    dict(targets={"a": {1.5: 0.5, 2: 0.5}}),
    dict(by="g", group_totals={1: -0.5, 2: 1.5}),
    dict(total=-5.0),
    dict(convergence_threshold=float("nan")),
    dict(min_cap=3.0, max_cap=2.0),
    dict(max_cap=0.5),
]


@pytest.mark.parametrize("run", [True, False], ids=["run", "no run"])
@pytest.mark.parametrize("options", USAGE_ERRORS, ids=[repr(o) for o in USAGE_ERRORS])
def test_usage_errors_raise_as_in_rake(options, run):
    """An argument that quelm.rake rejects is the same error from quelm.check, whether or
    not it runs a trial raking: not a finding, and not a different error."""
    table = pa.table({"a": codes(50, 50), "g": [1, 2] * 50})
    options = {"targets": {"a": HALF}, **options}
    targets = options.pop("targets")
    with pytest.raises((TypeError, ValueError, OverflowError)) as expected:
        quelm.rake(table, targets, **options)
    with pytest.raises(expected.type) as got:
        quelm.check(table, targets, run=run, **options)
    assert str(got.value) == str(expected.value)


NOTHING_TO_WEIGHT = [
    ("empty table", {"a": pa.array([], pa.int64()), "n": pa.array([], pa.int64())}, {}, "the table has no rows"),
    ("zero frequencies", {"a": codes(2, 2), "n": [0, 0, 0, 0]}, {"frequency": "n"}, "4 for a 0 in the frequency 'n'"),
    ("null targets", {"a": pa.array([None] * 4, pa.int64()), "n": [1, 2, 3, 4]}, {},
     "4 for a null in the target column 'a'"),
]


@pytest.mark.parametrize("run", [True, False], ids=["run", "no run"])
@pytest.mark.parametrize("columns, options, why", [c[1:] for c in NOTHING_TO_WEIGHT],
                         ids=[c[0] for c in NOTHING_TO_WEIGHT])
def test_no_row_to_weight_is_the_one_finding(columns, options, why, run):
    """Data that leaves no row to weight is a data problem: quelm.rake's error, and the
    doctor's one finding (with or without the trial raking), in the same words."""
    table = pa.table(columns)
    with pytest.raises(ValueError) as raised:
        quelm.rake(table, {"a": HALF}, **options)
    assert why in str(raised.value)
    found = quelm.check(table, {"a": HALF}, run=run, **options)
    assert [(f.severity, f.code, f.message) for f in found] == [("error", "nothing-to-weight", str(raised.value))]


def test_a_raking_that_fails_is_a_finding():
    found = quelm.check(pa.table({"a": ["x", "y"]}), {"a": {"x": 0.5, "z": 0.5}})
    assert {f.code for f in found} == {"missing-category", "untargeted-category", "raking-failed"}
    assert next(f.message for f in found if f.code == "raking-failed") == (
        "the raking fails: targets['a']: no raked row carries category 'z' (share 0.5), so the weights cannot meet "
        "its share; drop the category and rescale the other shares, or merge it into a category that has rows")


# ---------------------------------------------------------------------------------------
# Choosing a cap


def skewed():
    return pa.table({"a": codes(10, 30, 60), "b": [1 if i % 10 < 7 else 2 for i in range(100)]})


SKEWED = {"a": {1: 0.3, 2: 0.3, 3: 0.4}, "b": {1: 0.4, 2: 0.6}}


@pytest.mark.parametrize("wanted", [{"efficiency": 0.75}, {"design_effect": 1 / 0.6}, {"efficiency": 0.9}])
def test_cap_search_finds_the_mildest_cap(wanted):
    target = wanted.get("efficiency") or 1 / wanted["design_effect"]
    free = quelm.rake(skewed(), SKEWED)
    assert free.results.efficiency / 100 < target
    raked = quelm.rake(skewed(), SKEWED, **wanted)
    choice = raked.cap_choice
    assert choice.wanted == pytest.approx(target)
    assert choice.efficiency >= target and raked.results.efficiency / 100 == choice.efficiency
    assert 1.0 <= choice.max_cap < free.results.weight_max
    # a little looser, the efficiency is not reached: the cap is the mildest one
    looser = quelm.rake(skewed(), SKEWED, max_cap=choice.max_cap * (1 + 3 * quelm._cap.CAP_TOLERANCE))
    assert looser.results.efficiency / 100 < target
    # the misses are the margins' largest gaps at that cap
    assert set(choice.misses) == {"a", "b"}
    for f in quelm.check(raked):
        if f.code == "not-converged":
            assert re.search(r"weighted ([\d.]+)% for a target of ([\d.]+)%", f.message)
    a = raked.table.column("a").to_pylist()
    w = raked.weights.to_pylist()
    gap_a = max(abs(sum(x for x, v in zip(w, a) if v == k) / sum(w) - s) for k, s in SKEWED["a"].items())
    assert choice.misses["a"] == pytest.approx(gap_a, abs=1e-12)


def test_cap_search_without_need_of_a_cap():
    raked = quelm.rake(skewed(), SKEWED, efficiency=0.1)
    assert raked.cap_choice.max_cap is None and raked.cap_choice.steps == 1
    assert raked.results.converged and max(raked.cap_choice.misses.values()) < 0.01


@pytest.mark.parametrize(
    "options, error",
    [
        ({"efficiency": 0.7, "max_cap": 3.0}, TypeError),
        ({"efficiency": 0.7, "design_effect": 1.4}, TypeError),
        ({"efficiency": 1.2}, ValueError),
        ({"efficiency": 0.0}, ValueError),
        ({"design_effect": 0.9}, ValueError),
    ],
)
def test_cap_search_arguments(options, error):
    with pytest.raises(error):
        quelm.rake(skewed(), SKEWED, **options)


def test_cap_search_per_group():
    table = pa.table({"g": ["x"] * 100 + ["y"] * 100, "a": codes(10, 30, 60) + codes(30, 30, 40),
                      "b": codes(70, 30) + codes(50, 50)})
    raked = quelm.rake(table, SKEWED, by="g", efficiency=0.8)
    assert min(r.efficiency for r in raked.results.values()) / 100 == raked.cap_choice.efficiency >= 0.8


DAY = datetime.date(2024, 5, 1)
DAYS = [DAY + datetime.timedelta(days=i % 3) for i in range(300)]
DAY_CASES = [
    ("date keys", pa.array(DAYS, pa.date32()), lambda d: d),
    ("text keys", pa.array(DAYS, pa.date32()), lambda d: d.isoformat()),
    ("timestamp keys", pa.array([datetime.datetime.combine(d, datetime.time()) for d in DAYS], pa.timestamp("s")),
     lambda d: datetime.datetime.combine(d, datetime.time())),
]


@pytest.mark.parametrize("wanted", [{"efficiency": 0.8}, {"design_effect": 1.3}])
@pytest.mark.parametrize("column, key", [c[1:] for c in DAY_CASES], ids=[c[0] for c in DAY_CASES])
def test_cap_search_with_schemes_keyed_by_dates(column, key, wanted):
    """The cap search finds the schemes of a date or timestamp group column as quelm.rake
    does: the same cap, steps, misses and weights to the bit as the same groups given as
    day numbers."""
    a = [1 + (i % 4 == 0) + (i % 7 == 0) for i in range(300)]  # every category in every day (i % 3)
    b = [1 + (i % 5 < 2) for i in range(300)]
    plans = [{"a": {1: 0.2, 2: 0.5, 3: 0.3}, "b": {1: 0.5, 2: 0.5}}, {"a": {1: 0.6, 2: 0.3, 3: 0.1}}]
    dated = pa.table({"day": column, "a": a, "b": b})
    numbered = pa.table({"day": [(d - DAY).days for d in DAYS], "a": a, "b": b})
    raked = quelm.rake(dated, by="day", schemes={key(DAY): plans[0], key(DAY + datetime.timedelta(days=1)): plans[1]},
                       default_scheme=plans[0], group_totals={key(DAY): 0.5, key(DAY + datetime.timedelta(days=2)): 0.2,
                                                              key(DAY + datetime.timedelta(days=1)): 0.3}, **wanted)
    expected = quelm.rake(numbered, by="day", schemes={0: plans[0], 1: plans[1]}, default_scheme=plans[0],
                          group_totals={0: 0.5, 2: 0.2, 1: 0.3}, **wanted)
    assert expected.cap_choice.max_cap is not None
    assert raked.cap_choice == expected.cap_choice
    assert raked.weights.to_pylist() == expected.weights.to_pylist()
    assert list(raked.results) == [column[i].as_py() for i in range(3)]


# ---------------------------------------------------------------------------------------
# The command line


@pytest.fixture
def files(tmp_path):
    import json

    import pyarrow.csv as pacsv

    table = pa.table({"region": ["North"] * 60 + ["South"] * 140, "sex": ["f", "m"] * 100,
                      "age": ["18-34"] * 6 + ["35-54"] * 94 + ["55+"] * 100})
    pacsv.write_csv(table, tmp_path / "sample.csv")
    (tmp_path / "region.json").write_text(json.dumps({"region": {"North": 0.5, "South": 0.5},
                                                      "sex": {"f": 0.5, "m": 0.5}}))
    (tmp_path / "age.json").write_text(json.dumps({"age": {"18-34": 30, "35-54": 35, "55+": 35},
                                                   "sex": {"f": 0.5, "m": 0.5}}))
    return tmp_path


@pytest.mark.parametrize(
    "argv, status, says",
    [
        (["rake", "{d}/sample.csv", "--targets", "{d}/region.json", "--group-by", "region", "-o", "{d}/o.csv"], 0,
         ["'region' is a margin and also a --group-by column", "did not converge in 2 of 2 groups",
          "'region' is also a by column"]),
        (["rake", "{d}/sample.csv", "--targets", "{d}/region.json", "--group-by", "region", "-o", "{d}/o.csv",
          "--strict"], 1, ["did not converge in 2 of 2 groups"]),
        (["rake", "{d}/sample.csv", "--targets", "{d}/age.json", "--max-cap", "3", "-o", "{d}/o.csv"], 0,
         ["did not converge in 1 of 1 group", "the caps hold it there"]),
        (["rake", "{d}/sample.csv", "--targets", "{d}/age.json", "-o", "{d}/o.csv", "--strict"], 0, []),
        (["rake", "{d}/sample.csv", "--targets", "{d}/age.json", "--efficiency", "0.8", "-o", "{d}/o.csv"], 0,
         ["efficiency 0.8 wanted: max_cap ", "largest miss per margin: age ", "the caps hold it there"]),
    ],
    ids=["margin-is-group", "strict", "caps", "converged", "efficiency"],
)
def test_rake_command_says_why_it_did_not_converge(files, capsys, argv, status, says):
    from quelm import cli

    assert cli.main([a.format(d=files) for a in argv]) == status
    err = capsys.readouterr().err
    for text in says:
        assert text in err, err
    if not says:
        assert "did not converge" not in err
    # An error (--strict) leaves no output; a warning does.
    assert (files / "o.csv").exists() == (status == 0)
    assert all(" error: " not in line for line in err.splitlines()) or status == 1, err


@pytest.mark.parametrize(
    "extra, options, status, codes_seen",
    [
        (["--targets", "{d}/age.json", "--max-cap", "3"], {"max_cap": 3.0}, 1, {"cap-infeasible", "not-converged"}),
        (["--targets", "{d}/age.json"], {}, 0, {"sparse-category"}),
        (["--targets", "{d}/region.json", "--group-by", "region"], {"by": ["region"]}, 1,
         {"margin-is-group", "not-converged"}),
    ],
)
def test_check_command(files, capsys, extra, options, status, codes_seen):
    import json

    import pyarrow.csv as pacsv

    from quelm import cli

    argv = ["check", f"{files}/sample.csv"] + [a.format(d=files) for a in extra]
    assert cli.main(argv) == status
    printed = capsys.readouterr().out.splitlines()
    targets = json.loads((files / extra[1].format(d=files).split("/")[-1]).read_text())
    expected = quelm.check(pacsv.read_csv(files / "sample.csv"), targets, **options)
    assert printed == [str(f) for f in expected]
    assert codes_seen <= {f.code for f in expected}


# A margin that one group holds in a single category: the group's raking stalls, and the
# doctor says which margin, which category and which group, not that margins contradict.
@pytest.mark.parametrize("targets", [
    {"m": {"a": 0.5, "b": 0.5}, "s": {"x": 0.4, "y": 0.6}},
    {"s": {"x": 0.1, "y": 0.9}, "m": {"a": 0.5, "b": 0.5}},
], ids=["largest gap in it", "listed second"])
def test_a_margin_with_one_category_in_a_group_is_named_with_group_and_category(targets):
    table = pa.table({"g": ["p"] * 6 + ["q"] * 6, "m": ["a", "b"] * 3 + ["a"] * 6, "s": ["x", "x", "y", "y", "x", "y"] * 2})
    [stalled] = [f for f in quelm.check(table, targets, by="g") if f.code == "not-converged"]
    assert (stalled.group, stalled.margin, stalled.category) == ("q", "m", "a")
    assert "margin 'm' has one category only in the group g=q: every raked row of it is category \"a\"" in stalled.message
    assert "contradicts" not in stalled.message


def sparse_margin(sparse):
    """A margin of `sparse` categories of one row each whose weights must grow 2.5, 2.6, ...
    times, beside a category of 400 rows."""
    n = sparse + 400
    shares = {i + 1: (2.5 + 0.1 * i) / n for i in range(sparse)}
    shares[sparse + 1] = 1.0 - sum(shares.values())
    return pa.table({"a": list(range(1, sparse + 1)) + [sparse + 1] * 400}), {"a": shares}


@pytest.mark.parametrize("sparse", [1, 3, 4, 40])
def test_many_sparse_categories_are_one_finding_with_details(sparse):
    """Up to three sparse categories of a margin are a finding each; more are one finding
    for the margin that counts them and names the worst three, whose details() (and
    check(detail=True)) are the findings of each."""
    table, targets = sparse_margin(sparse)
    found = [f for f in quelm.check(table, targets, run=False) if f.code == "sparse-category"]
    each = [f for f in quelm.check(table, targets, run=False, detail=True) if f.code == "sparse-category"]
    assert [(f.margin, f.category) for f in each] == [("a", str(k)) for k in range(1, sparse + 1)]
    assert all(f.details() == [] for f in each)
    if sparse <= 3:
        assert found == each
        return
    (summary,) = found
    assert (summary.severity, summary.margin, summary.category) == ("warning", "a", None)
    assert summary.message.startswith(f"{sparse} of the {sparse + 1} categories of margin 'a' are sparse")
    worst = list(range(sparse, sparse - 3, -1))
    named = re.findall(r'"(\d+)" \(1 rows', summary.message)
    assert named == [str(k) for k in worst]
    assert f"{2.5 + 0.1 * (sparse - 1):.3g} times; with its neighbour" in summary.message
    assert [str(f) for f in summary.details()] == [str(f) for f in each]
    assert len(summary.message) < 700


def test_check_command_detail(tmp_path, capsys):
    import json

    import pyarrow.parquet as pq

    from quelm import cli

    table, targets = sparse_margin(10)
    pq.write_table(table, tmp_path / "d.parquet")
    (tmp_path / "t.json").write_text(json.dumps({"a": {str(k): v for k, v in targets["a"].items()}}))
    argv = ["check", str(tmp_path / "d.parquet"), "--targets", str(tmp_path / "t.json")]
    assert cli.main(argv) == 0
    short = capsys.readouterr().out.splitlines()
    assert cli.main([*argv, "--detail"]) == 0
    long = capsys.readouterr().out.splitlines()
    assert [line for line in short if "sparse" in line] == [
        str(f) for f in quelm.check(table, targets) if f.code == "sparse-category"]
    assert len([line for line in short if "are sparse" in line]) == 1
    assert [line for line in long if "weights must grow" in line] == [
        str(f) for f in quelm.check(table, targets, detail=True) if f.code == "sparse-category"]
    assert len([line for line in long if "weights must grow" in line]) == 10
    with pytest.raises(TypeError, match="detail must be a bool"):
        quelm.check(table, targets, detail="yes")


# Rows in categories that a margin does not adjust, while its shares claim the whole weight:
# those rows can only shrink towards 0, and the doctor says so instead of asking for more
# iterations.
SQUEEZED = {"c": ["n"] * 10 + ["s"] * 80 + ["x"] * 10 + ["y"] * 5, "d": ["f", "m"] * 52 + ["f"]}
HALVES = {"f": 0.5, "m": 0.5}


UNTARGETED = 'categories without a target ("x", "y")'


@pytest.mark.parametrize(
    "shares, which, read",
    [
        ({"n": 0.5, "s": 0.5}, UNTARGETED, "its shares sum to 1:"),
        ({"n": 50, "s": 50}, UNTARGETED, "its shares sum to 100:"),
        ({"n": 500, "s": 500}, UNTARGETED, "its counts sum to the population (1,000):"),
        ({"n": 0.5, "s": 0.5, "x": 0.0}, 'a category without a target ("y") and a category with the share 0 ("x")',
         "its shares sum to 1:"),
    ],
    ids=["proportions", "percentages", "counts", "zero share"],
)
def test_rows_without_a_target_under_shares_of_the_whole_are_named_as_the_cause(tmp_path, capsys, shares, which,
                                                                               read):
    import json

    import pyarrow.parquet as pq

    from quelm import cli

    table = pa.table(SQUEEZED)
    targets = {"c": shares, "d": HALVES}
    raked = quelm.rake(table, targets)
    assert not raked.results.converged
    # the rows without a target are on their way to 0 (weights against the mean weight)
    weights = raked.weights.to_pylist()
    assert max(w for w, c in zip(weights, SQUEEZED["c"]) if c in "xy") < 0.05 * sum(weights) / len(weights)
    found = quelm.check(table, targets)
    [stalled] = [f for f in found if f.code == "not-converged"]
    assert (stalled.severity, stalled.margin, stalled.category) == ("error", "c", "x")
    for text in (f"15 raked rows (14.3%) carry {which} of margin 'c', which never adjusts them, but {read}",
                 "those rows can only shrink towards 0", "add targets for those categories of 'c'",
                 "or drop those rows before raking"):
        assert text in stalled.message, stalled.message
    assert "raise max_iterations" not in stalled.message
    assert [str(f) for f in raked.check()] == [str(f) for f in found]

    # the command line prints the same findings
    pq.write_table(table, tmp_path / "d.parquet")
    (tmp_path / "t.json").write_text(json.dumps(targets))
    assert cli.main(["check", str(tmp_path / "d.parquet"), "--targets", str(tmp_path / "t.json")]) == 1
    assert capsys.readouterr().out.splitlines() == [str(f) for f in found]

    # either fix converges: targets for those categories, or the rows dropped
    scale = sum(shares.values())
    fixed = {"c": {"n": 0.4 * scale, "s": 0.4 * scale, "x": 0.1 * scale, "y": 0.1 * scale}, "d": HALVES}
    dropped = table.filter(pa.compute.is_in(table.column("c"), pa.array(["n", "s"])))
    for data, wanted in ((table, fixed), (dropped, targets)):
        assert quelm.rake(data, wanted).results.converged
        assert not [f for f in quelm.check(data, wanted) if f.code == "not-converged"]


def test_rows_without_a_target_beside_shares_that_leave_them_room_converge():
    table = pa.table(SQUEEZED)
    targets = {"c": {"n": 0.45, "s": 90 / 105 - 0.45}, "d": HALVES}
    assert quelm.rake(table, targets).results.converged
    assert {f.code for f in quelm.check(table, targets)} == {"untargeted-category", "share-sum"}


def test_nulls_raked_under_shares_of_the_whole_are_named_as_the_cause():
    table = pa.table({**SQUEEZED, "e": [None, "u"] * 52 + ["u"]})
    targets = {"e": {"u": 1.0}, "d": HALVES}
    assert not quelm.rake(table, targets, drop_nulls=False).results.converged
    [stalled] = [f for f in quelm.check(table, targets, drop_nulls=False) if f.code == "not-converged"]
    assert (stalled.margin, stalled.category) == ("e", None)
    assert ("52 raked rows (49.5%) carry a null of margin 'e', which never adjusts them, but its shares sum to 1"
            in stalled.message), stalled.message
    assert stalled.message.endswith("give the nulls of 'e' a category with a target (making room for it in the "
                                    "other shares), or leave them out (drop_nulls=True)")
    assert quelm.rake(table, targets).results.converged
