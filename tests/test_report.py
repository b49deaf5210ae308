"""The report of quelm.rake: the margins and diagnostics tables (checked against sums of
the weight column and against the row-by-row raking of bench/numpy_rake.py), the printed
text, the pictures (their bars and lines against the tables), the HTML view and the
command line's --report."""

import base64
import html
import importlib.util
import json
import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import quelm
from quelm.cli import main

_spec = importlib.util.spec_from_file_location(
    "numpy_rake", Path(__file__).resolve().parent.parent / "bench" / "numpy_rake.py")
numpy_rake = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(numpy_rake)

SAMPLE = Path(quelm.__file__).with_name("data") / "sample_survey.csv"

MARGIN_COLUMNS = ["margin", "category", "rows", "target", "unweighted", "base", "weighted", "gap", "weight_sum"]
DIAGNOSTIC_COLUMNS = [
    "status", "rows", "rows_raked", "left_out_null", "left_out_zero", "iterations", "converged", "max_gap",
    "design_effect", "effective_n", "efficiency", "adjustment_design_effect", "adjustment_effective_n",
    "weight_min", "weight_max", "weight_ratio", "at_min_cap", "at_max_cap", "trace",
]


def messy(n=600, seed=4):
    """Groups, base weights with nulls and zeros, frequencies with a zero, a null in a
    target column, a category without a target ("x"); MESSY_TARGETS has a category of share
    0 that no row carries (4)."""
    rng = np.random.default_rng(seed)
    sex = rng.choice(["f", "m", "x"], n, p=[0.55, 0.4, 0.05]).astype(object)
    sex[5] = None
    age = rng.choice([1, 2, 3], n, p=[0.2, 0.3, 0.5])
    pw = rng.choice([1.0, 2.0, 5.0], n)
    pw[7] = 0.0
    freq = rng.integers(1, 4, n)
    freq[9] = 0
    table = pa.table({
        "g": pa.array(rng.choice(["a", "b"], n)),
        "sex": pa.array(sex, type=pa.string()),
        "age": pa.array(age, type=pa.int16()),
        "pw": pa.array(pw, mask=np.arange(n) == 3),
        "n": pa.array(freq, type=pa.int32()),
    })
    return table


MESSY_TARGETS = {"age": {1: 0.2, 2: 0.3, 3: 0.5, 4: 0.0}, ("sex", "age"): {
    (s, a): share for (s, a), share in zip([(s, a) for s in ("f", "m") for a in (1, 2, 3)],
                                           [0.1, 0.15, 0.25, 0.1, 0.15, 0.25])}}


def frame_of(raked):
    return pa.table(raked.table).to_pandas()


def test_margins_agree_with_the_weight_column():
    table = messy()
    raked = quelm.rake(table, MESSY_TARGETS, by="g", base_weight="pw", frequency="n", convergence_threshold=1e-6)
    margins = raked.margins()
    assert margins.column_names == ["g", *MARGIN_COLUMNS]
    assert margins.schema.field("g").type == pa.string()
    assert margins.schema.field("rows").type == pa.int64()
    df = frame_of(raked)
    raked_rows = df[df["weight"].notna() & (df["weight"] > 0) & df["sex"].notna()]
    got = margins.to_pandas()
    for group, rows in raked_rows.groupby("g"):
        mine = got[got["g"] == group]
        n, b, w = rows["n"].sum(), (rows["n"] * rows["pw"]).sum(), (rows["n"] * rows["weight"]).sum()
        one = mine[mine["margin"] == "age"].set_index("category")
        assert list(one.index) == ["1", "2", "3", "4"]
        for category in (1, 2, 3, 4):
            part = rows[rows["age"] == category]
            line = one.loc[str(category)]
            assert line["rows"] == part["n"].sum()
            assert line["unweighted"] == pytest.approx(part["n"].sum() / n, rel=1e-12)
            assert line["base"] == pytest.approx((part["n"] * part["pw"]).sum() / b, rel=1e-12)
            assert line["weight_sum"] == pytest.approx((part["n"] * part["weight"]).sum(), rel=1e-12, abs=1e-12)
            assert line["weighted"] == pytest.approx((part["n"] * part["weight"]).sum() / w, rel=1e-12, abs=1e-15)
        # The targets' 4 has no row (and the share 0: with a share it would be an error).
        assert one.loc["4", "rows"] == 0 and one.loc["4", "target"] == 0.0
        assert one.loc["4", "gap"] == 0.0
        crossed = mine[mine["margin"] == "sex x age"].set_index("category")
        part = rows[(rows["sex"] == "m") & (rows["age"] == 2)]
        assert crossed.loc["m x 2", "rows"] == part["n"].sum()
        assert crossed.loc["m x 2", "target"] == 0.15
        assert crossed.loc["m x 2", "gap"] == pytest.approx(crossed.loc["m x 2", "weighted"] - 0.15, abs=1e-15)
        # The data's "x" has no target: its crossed categories in order of their first row.
        others = crossed[crossed["target"].isna()]
        x_rows = rows[rows["sex"] == "x"]
        assert list(others.index) == [f"x x {a}" for a in dict.fromkeys(x_rows["age"])]
        assert others["gap"].isna().all()
        assert others["rows"].sum() == x_rows["n"].sum() > 0
        assert mine[mine["margin"] == "sex x age"]["weighted"].sum() == pytest.approx(1.0)


def test_margins_of_a_long_table_count_the_categories_without_targets():
    # Long enough that its rows are counted in blocks (their cells looked up by key when
    # the weights are written); the categories 3 of a and 2 of b have no target.
    rng = np.random.default_rng(3)
    n = 200_000
    df = pd.DataFrame({"a": rng.integers(0, 4, n), "b": rng.integers(0, 3, n)})
    raked = quelm.rake(pa.table(df), {"a": {0: 0.3, 1: 0.3, 2: 0.4}, "b": {0: 0.5, 1: 0.5}})
    df["weight"] = np.asarray(raked.weights)
    got = raked.margins().to_pandas()
    for margin in ("a", "b"):
        mine = got[got["margin"] == margin].set_index("category")
        sums = df.groupby(margin)["weight"].agg(["size", "sum"])
        assert set(mine.index) == {str(c) for c in sums.index}
        for category, (size, weight) in sums.iterrows():
            assert mine.loc[str(category), "rows"] == size
            assert mine.loc[str(category), "weight_sum"] == pytest.approx(weight, rel=1e-12)
    assert got.loc[got["category"] == "3", "target"].isna().all()


def test_diagnostics_agree_with_the_weight_column_and_the_row_by_row_raking():
    table = messy()
    raked = quelm.rake(table, {"sex": {"f": 0.5, "m": 0.5}, "age": {1: 0.3, 2: 0.3, 3: 0.4}}, base_weight="pw",
                       frequency="n", max_cap=1.6, min_cap=0.7, convergence_threshold=1e-7)
    (d,) = raked.diagnostics().to_pylist()
    assert raked.diagnostics().column_names == DIAGNOSTIC_COLUMNS
    df = frame_of(raked)
    counted = df["n"].astype(float)
    assert d["rows"] == counted.sum()
    assert d["left_out_null"] == counted[df["pw"].isna() | df["sex"].isna()].sum()
    assert d["left_out_zero"] == counted[df["pw"] == 0].sum() and d["left_out_zero"] > 0
    assert d["rows_raked"] == d["rows"] - d["left_out_null"] - d["left_out_zero"]
    taken = df[df["weight"] > 0]
    f, w, b = taken["n"].to_numpy(float), taken["weight"].to_numpy(), taken["pw"].to_numpy()
    deff = f.sum() * (f * w * w).sum() / (f * w).sum() ** 2
    a = w / b
    assert d["design_effect"] == pytest.approx(deff, rel=1e-12)
    assert d["effective_n"] == pytest.approx(f.sum() / deff, rel=1e-12)
    assert d["efficiency"] == pytest.approx(1 / deff, rel=1e-12)
    assert d["efficiency"] == pytest.approx(raked.results.efficiency / 100, rel=1e-9)
    assert d["adjustment_design_effect"] == pytest.approx(f.sum() * (f * a * a).sum() / (f * a).sum() ** 2, rel=1e-12)
    assert (d["weight_min"], d["weight_max"]) == (w.min(), w.max())
    ratio = w / ((f * w).sum() / f.sum())
    assert d["at_max_cap"] == f[np.abs(ratio / 1.6001 - 1) < 1e-6].sum()
    assert d["at_min_cap"] == f[np.abs(ratio / 0.6999 - 1) < 1e-6].sum() > 0
    # The trace is the gap of every iteration of the row-by-row raking.
    keep = (df["weight"] > 0).to_numpy()
    codes = [df["sex"][keep].map({"f": 0, "m": 1, "x": 2}).to_numpy(np.intp), df["age"][keep].to_numpy(np.intp) - 1]
    _, info = numpy_rake.rake_weighted(codes, [{0: 0.5, 1: 0.5}, {0: 0.3, 1: 0.3, 2: 0.4}], base=b, frequency=f,
                                       max_cap=1.6, min_cap=0.7, convergence_threshold=1e-7)
    assert len(d["trace"]) == d["iterations"] == info["iterations"]
    np.testing.assert_allclose(d["trace"], info["trace"], rtol=1e-9)
    assert d["status"] == ("converged" if info["converged"] else "stalled")
    assert d["converged"] == info["converged"] and d["max_gap"] == raked.results.max_target_gap


def test_groups_without_targets_and_by_types():
    table = pa.table({"region": pa.array([3, 3, 1, None, 1, 2], type=pa.int32()), "sex": list("fmfmff")})
    schemes = {3: {"sex": {"f": 0.5, "m": 0.5}}, None: {"sex": {"f": 0.0, "m": 1.0}}}
    raked = quelm.rake(table, by="region", schemes=schemes)
    diagnostics = raked.diagnostics()
    assert diagnostics.schema.field("region").type == pa.int32()
    assert diagnostics.column("region").to_pylist() == [3, 1, None, 2]
    assert diagnostics.column("status").to_pylist() == ["converged", "not raked", "converged", "not raked"]
    assert diagnostics.column("converged").to_pylist() == [True, None, True, None]
    margins = raked.margins()
    assert margins.column("region").to_pylist() == [3, 3, None, None]
    assert margins.column("target").to_pylist() == [0.5, 0.5, 0.0, 1.0]
    assert margins.column("rows").to_pylist() == [1, 1, 0, 1]
    text = repr(raked)
    assert "region=1: 2 rows raked, not raked (no targets)" in text


@pytest.mark.parametrize("kind", ["pandas", "polars"])
def test_frames_and_another_weight_column(kind):
    table = pa.table({"k": ["a", "b", "a", "b", "a"], "sex": list("fmffm"), "weight": [1.0] * 5})
    data = table.to_pandas() if kind == "pandas" else pytest.importorskip("polars").from_arrow(table)
    raked = quelm.rake(data, {"sex": {"f": 0.5, "m": 0.5}}, by="k", weight_column="w2", base_weight="weight")
    margins = raked.margins()
    assert margins.column_names[:3] == ["k", "margin", "category"]
    assert margins.column("k").to_pylist() == ["a", "a", "b", "b"]
    assert margins.column("weighted").to_pylist() == pytest.approx([0.5] * 4)
    assert raked.diagnostics().column("rows_raked").to_pylist() == [3, 2]


def test_errors_say_what_is_missing():
    table = pa.table({"sex": list("fmf")})
    with pytest.raises(ValueError, match="'gender'"):
        quelm.rake(table, {"gender": {"f": 0.5, "m": 0.5}})
    raked = quelm.rake(table, {"sex": {"f": 0.5, "m": 0.5}})
    with pytest.raises(ValueError, match="kind must be one of"):
        raked.plot("pie")
    clash = quelm.rake(pa.table({"status": ["a", "b", "a", "b"], "sex": list("fmmf")}), {"sex": {"f": 0.5, "m": 0.5}},
                       by="status")
    with pytest.raises(ValueError, match="by column 'status' has the name of a column of the report"):
        clash.diagnostics()
    assert "status='a'" in repr(clash)
    with pytest.raises(ValueError, match="weight_column"):
        quelm.rake(pa.table({"sex": list("fm"), "weight": [1.0, 1.0]}), {"sex": {"f": 0.5, "m": 0.5}})


def test_text_is_compact_for_many_groups_and_categories():
    rng = np.random.default_rng(3)
    # Every group holds every category (one row each) and 20 more rows at random.
    g = np.concatenate([np.repeat(np.arange(1000), 40), rng.integers(0, 1000, 20000)])
    c = np.concatenate([np.tile(np.arange(40), 1000), rng.integers(0, 40, 20000)])
    order = rng.permutation(len(g))
    table = pa.table({"g": g[order], "c": c[order]})
    raked = quelm.rake(table, {"c": {k: 1 / 40 for k in range(40)}}, by="g")
    lines = repr(raked).splitlines()
    assert lines[0].startswith("Raked(rows=60000, raked=60000, groups=1000,")
    assert len(lines) < 60
    assert lines[-1].startswith("... 995 more groups")
    assert sum("... 35 more" in line for line in lines) == 5
    assert str(raked) == repr(raked)


# ---------------------------------------------------------------------------------------
# Pictures

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def bars(ax, name):
    return [p for p in ax.patches if p.get_gid() == f"bars:{name}"]


@pytest.mark.parametrize("categories", [2, 40])
def test_margin_bars_are_the_tables_shares(categories):
    rng = np.random.default_rng(categories)
    n = 4000
    table = pa.table({"c": [f"<c{i}>" for i in rng.choice(categories, n, p=np.arange(1, categories + 1) /
                                                         (categories * (categories + 1) / 2))],
                      "pw": rng.uniform(1, 3, n), "sex": rng.choice(["f", "m"], n)})
    targets = {"c": {f"<c{i}>": 1 / categories for i in range(categories)}, "sex": {"f": 0.5, "m": 0.5}}
    raked = quelm.rake(table, targets, base_weight="pw", max_cap=3.0)
    figure = raked.plot("margins")
    margins = raked.margins().to_pandas()
    panels = [ax for ax in figure.axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == ["c", "sex"]
    for ax, name in zip(panels, ["c", "sex"]):
        mine = margins[margins["margin"] == name]
        labels = [t.get_text() for t in ax.get_yticklabels()]
        assert labels == list(mine["category"])
        for series in ("unweighted", "base", "weighted"):
            assert [p.get_width() for p in bars(ax, series)] == pytest.approx(list(mine[series]), rel=1e-12)
        ticks = [line.get_xdata()[0] for line in ax.lines if line.get_gid() == "target"]
        assert ticks == pytest.approx(list(mine["target"]))
    plt.close(figure)


def test_weights_picture_marks_the_caps_and_counts_the_respondents():
    table = messy()
    raked = quelm.rake(table, {"age": {1: 0.4, 2: 0.3, 3: 0.3}}, frequency="n", min_cap=0.8, max_cap=1.3)
    figure = raked.plot("weights")
    (ax,) = figure.axes
    heights = sum(p.get_height() for p in ax.patches)
    assert heights == raked.diagnostics().column("rows_raked")[0].as_py()
    caps = {line.get_gid(): line.get_xdata()[0] for line in ax.lines}
    assert caps == {"min_cap": 0.8, "max_cap": 1.3}
    plt.close(figure)


def test_trace_picture_draws_every_groups_trace():
    table = pacsv.read_csv(SAMPLE)
    raked = quelm.rake(table, {"age_group": {"18-34": 0.3, "35-54": 0.35, "55+": 0.35},
                               "sex": {"female": 0.5, "male": 0.5}}, by="region", max_cap=1.4,
                       convergence_threshold=0.01)
    figure = raked.plot("trace")
    (ax,) = figure.axes
    lines = {line.get_gid(): list(line.get_ydata()) for line in ax.lines}
    traces = raked.diagnostics().column("trace").to_pylist()
    assert [lines[f"trace:{i}"] for i in range(4)] == traces
    assert lines["threshold"] == [0.01, 0.01]
    plt.close(figure)
    figure, axes = plt.subplots(1, 2)
    assert raked.plot("margins", by_group=["East"], ax=list(axes)) is figure
    assert [ax.get_title() for ax in axes] == ["region='East': age_group", "region='East': sex"]
    assert raked.plot("trace", by_group=["East"], ax=axes[0]) is figure
    assert [line.get_ydata().tolist() for line in axes[0].lines if line.get_gid() == "trace:1"] == [traces[1]]
    plt.close(figure)
    by_group = raked.plot("margins", by_group=["North", "West"])
    assert [ax.get_title() for ax in by_group.axes if ax.get_title()] == [
        "region='North': age_group", "region='North': sex", "region='West': age_group", "region='West': sex"]
    plt.close(by_group)
    with pytest.raises(ValueError, match="not raked"):
        raked.plot("margins", by_group=["Mars"])


def test_html_escapes_and_inlines_the_pictures():
    table = pa.table({"<b>col</b>": ["<i>", "&", "<i>", "&"], "x": [1, 2, 1, 1]})
    raked = quelm.rake(table, {"<b>col</b>": {"<i>": 0.5, "&": 0.5}})
    page = raked._repr_html_()
    assert "<b>col</b>" not in page and "&lt;b&gt;col&lt;/b&gt;" in page
    assert "<i>" not in page and "&lt;i&gt;" in page
    images = [base64.b64decode(image).decode("utf-8")
              for image in re.findall(r"src='data:image/svg\+xml;base64,([A-Za-z0-9+/=]+)'", page)]
    assert len(images) == 3
    assert all(image.startswith("<svg xmlns='http://www.w3.org/2000/svg'") for image in images)
    # The margins picture names the margin and its categories, escaped.
    assert "&lt;b&gt;col&lt;/b&gt;" in images[0] and ">&lt;i&gt;<" in images[0] and ">&amp;<" in images[0]
    assert "<i>" not in images[0]


# ---------------------------------------------------------------------------------------
# Command line

@pytest.mark.parametrize("report", ["report.html", "margins.parquet", "margins.csv"])
def test_cli_writes_the_report(tmp_path, report, capsys):
    targets = tmp_path / "t.json"
    targets.write_text(json.dumps({"sex": {"female": 0.5, "male": 0.5}, "region": {
        "North": 0.25, "South": 0.25, "East": 0.25, "West": 0.25}}))
    out = tmp_path / report
    status = main(["rake", str(SAMPLE), "--targets", str(targets), "-o", str(tmp_path / "w.parquet"),
                   "--report", str(out)])
    assert status == 0
    if report.endswith(".html"):
        page = out.read_text(encoding="utf-8")
        assert page.startswith("<!DOCTYPE html>") and page.count("data:image/svg+xml;base64,") == 3
        assert "<h1>Weighting report</h1>" in page
        facts = dict(_cells(page, "What was weighted"))
        assert facts["input"] == str(SAMPLE)
        assert facts["targets"] == "sex (2 categories); region (4 categories)"
        return
    margins = pq.read_table(out) if report.endswith(".parquet") else pa.table(pd.read_csv(out))
    weights = pq.read_table(tmp_path / "w.parquet").to_pandas()
    north = weights[weights["region"] == "North"]["weight"].sum() / weights["weight"].sum()
    row = margins.to_pandas().set_index("category").loc["North"]
    assert row["weighted"] == pytest.approx(north, rel=1e-12)


def test_cli_refuses_an_unknown_report_kind(tmp_path, capsys):
    with pytest.raises(SystemExit) as exit_:
        main(["rake", str(SAMPLE), "--targets", "t.json", "-o", str(tmp_path / "w.parquet"), "--report", "r.txt"])
    assert exit_.value.code == 2
    assert "--report takes .html" in capsys.readouterr().err


# ---------------------------------------------------------------------------------------
# One weight scale, and the HTML report to hand a client

def weighted_survey(n=400, seed=11):
    """A stratified sample with design weights around 30 (as R survey's apistrat)."""
    rng = np.random.default_rng(seed)
    stype = rng.choice(["E", "H", "M"], n, p=[0.5, 0.25, 0.25])
    pw = np.where(stype == "E", 44.2, np.where(stype == "H", 15.1, 20.4))
    return pa.table({"stype": stype, "wide": rng.choice(["No", "Yes"], n, p=[0.3, 0.7]),
                     "awards": rng.choice(["No", "Yes"], n), "pw": pw})


SCALES = {
    "base weights": dict(base_weight="pw"),
    "a total": dict(total=6194.0),
    "groups and base weights": dict(base_weight="pw", by="awards"),
    "percentages": dict(targets={"stype": {"E": 71.4, "H": 12.2, "M": 16.4}, "wide": {"No": 19, "Yes": 81}}),
}


@pytest.mark.parametrize("case", SCALES, ids=list(SCALES))
def test_every_printout_shows_the_weights_of_the_weight_column(case):
    options = dict(SCALES[case])
    targets = options.pop("targets", {"stype": {"E": 0.714, "H": 0.122, "M": 0.164}, "wide": {"No": 0.19, "Yes": 0.81}})
    raked = quelm.rake(weighted_survey(), targets, **options)
    weights = pa.table(raked.table).column("weight").to_numpy(zero_copy_only=False)
    low, high = f"{weights.min():.4g}", f"{weights.max():.4g}"
    assert float(low) > 2 or options.get("by") or "percentages" in case  # not the scale of 1
    lines = repr(raked).splitlines()
    assert lines[0].endswith(f"weights=[{low}..{high}])")
    d = raked.diagnostics().to_pylist()
    per_group = [f"weights {r['weight_min']:.4g}..{r['weight_max']:.4g}" for r in d]
    assert sum(any(text in line for line in lines) for text in per_group) == len(d)
    page = raked.to_html()
    assert f"range from {low} to {high}" in page
    for r in d:
        assert f"{r['weight_min']:.4g}..{r['weight_max']:.4g}" in page


def test_a_raked_without_its_report_names_the_scale_of_its_weights():
    raked = quelm.rake(weighted_survey(), {"stype": {"E": 0.7, "H": 0.1, "M": 0.2}}, base_weight="pw")
    bare = quelm.Raked(raked.table, raked.weights, raked.results, None, 400)
    assert f"relative_weights=[{raked.results.weight_min:.4g}..{raked.results.weight_max:.4g}]" in repr(bare)
    assert " weights=" not in repr(bare)


def _cells(page, title):
    """The rows of the HTML table that follows the heading `title`, as lists of cell texts."""
    start = page.index(title)
    table = page[page.index("<tbody>", start):page.index("</tbody>", start)]
    return [[html.unescape(c) for c in re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", row)]
            for row in re.findall(r"<tr>(.*?)</tr>", table)]


def test_the_page_says_what_was_weighted_and_how():
    import datetime

    table = weighted_survey()
    before = datetime.date.today().isoformat()
    raked = quelm.rake(table, {"stype": {"E": 0.7, "H": 0.1, "M": 0.2}, ("wide", "awards"): {
        ("No", "No"): 0.1, ("No", "Yes"): 0.2, ("Yes", "No"): 0.3, ("Yes", "Yes"): 0.4}},
        base_weight="pw", max_cap=2.5, convergence_threshold=1e-4)
    page = raked.to_html(title="Schools <2024> & more", source="api & strat.csv")
    after = datetime.date.today().isoformat()
    assert "<title>Schools &lt;2024&gt; &amp; more</title>" in page
    assert "<h1>Schools &lt;2024&gt; &amp; more</h1>" in page and "<2024>" not in page
    facts = dict(_cells(page, "What was weighted"))
    assert facts["input"] == "api & strat.csv"
    assert facts["rows"] == "400"
    assert facts["targets"] == "stype (3 categories); wide x awards (4 categories)"
    assert facts["base weight"] == "pw"
    assert "max_cap=2.5" in facts["options"] and "convergence_threshold=0.0001" in facts["options"]
    assert facts["quelm version"] == quelm.__version__
    assert facts["date"][:10] in (before, after)
    with pytest.raises(TypeError):
        raked.to_html("a title")  # keyword-only
    assert dict(_cells(quelm.rake(table, {"stype": {"E": 0.7, "H": 0.1, "M": 0.2}}).to_html(),
                       "What was weighted"))["input"] == "a pyarrow.Table"


def test_the_page_splits_the_design_effect_into_the_designs_and_the_rakings():
    table = weighted_survey()
    raked = quelm.rake(table, {"stype": {"E": 0.6, "H": 0.2, "M": 0.2}, "wide": {"No": 0.2, "Yes": 0.8}},
                       base_weight="pw")
    w = pa.table(raked.table).column("weight").to_numpy()
    b = table.column("pw").to_numpy()

    def kish(x):
        return len(x) * (x * x).sum() / x.sum() ** 2

    page = raked.to_html()
    rows = {row[0]: row[1:] for row in _cells(page, "Design effects")}
    assert rows["the base weights (the sample design)"][0] == f"{kish(b):.3f}"
    assert rows["the raking (final weight / base weight)"][0] == f"{kish(w / b):.3f}"
    assert rows["both (the final weights)"][0] == f"{kish(w):.3f}"
    assert rows["both (the final weights)"][1] == f"{len(w) / kish(w):,.0f}"
    assert kish(b) > 1.05 and kish(w / b) > 1.05  # both parts count
    summary = page[page.index("<h2>Summary</h2>"):page.index("Design effects")]
    assert f"efficiency of {100 / kish(w):.1f}%" in summary and "400 were raked" in summary


def test_a_group_that_did_not_converge_shows_the_doctors_finding():
    table = weighted_survey()
    wide = table.column("wide").to_numpy(zero_copy_only=False)
    awards = table.column("awards").to_numpy(zero_copy_only=False)
    stype = table.column("stype").to_numpy(zero_copy_only=False)
    # Among Yes, "No" exactly where "E": the two margins contradict each other there.
    table = table.set_column(1, "wide", pa.array(np.where(awards == "Yes", np.where(stype == "E", "No", "Yes"), wide)))
    raked = quelm.rake(table, {"stype": {"E": 0.6, "H": 0.2, "M": 0.2}, "wide": {"No": 0.2, "Yes": 0.8}},
                       by="awards", base_weight="pw")
    d = raked.diagnostics()
    assert dict(zip(d.column("awards").to_pylist(), d.column("status").to_pylist())) == {
        "No": "converged", "Yes": "stalled"}
    findings = [f for f in raked.check() if f.group == "Yes"]
    assert findings
    page = raked.to_html()
    stalled = page[page.index("<h2>Did not converge</h2>"):page.index("<h2>Groups</h2>")]
    assert "awards=&#x27;Yes&#x27;" in stalled and "awards=&#x27;No&#x27;" not in stalled
    for f in findings[:3]:
        assert html.escape(f"{f.severity}: {f.message}") in stalled
    groups = {row[0]: row for row in _cells(page, "<h2>Groups</h2>")}
    assert groups["No"][-1] == "" and groups["Yes"][-1].startswith(("error: ", "warning: "))
    assert "1 of the 2 raked groups converged; 1 did not (awards='Yes')" in html.unescape(page)


def test_shares_are_in_percent_and_gaps_in_percentage_points():
    raked = quelm.rake(weighted_survey(), {"stype": {"E": 0.6, "H": 0.2, "M": 0.2}}, base_weight="pw",
                       max_iterations=0)
    page = raked.to_html()
    header = re.search(r"<h2>Margins</h2>.*?<thead><tr>(.*?)</tr>", page).group(1)
    assert re.findall(r"<th>(.*?)</th>", header) == ["margin", "category", "rows", "target", "unweighted", "base",
                                                     "weighted", "gap (percentage points)"]
    margins = raked.margins().to_pylist()
    rows = _cells(page, "<h2>Margins</h2>")
    for row, m in zip(rows, margins):
        assert row[3:7] == [f"{100 * m[k]:.1f}%" for k in ("target", "unweighted", "base", "weighted")]
        assert float(row[7]) == pytest.approx(100 * m["gap"], abs=0.051) and not row[7].endswith("%")
    text = repr(raked)
    assert abs(margins[0]["gap"]) > 0.01
    assert "gap (pp)" in text and f"{100 * margins[0]['gap']:+.1f}\n" in text + "\n"


def test_a_margin_of_many_categories_shows_its_largest_gaps():
    rng = np.random.default_rng(5)
    n, k = 60_000, 20_000
    codes = np.concatenate([np.arange(k), rng.integers(0, k, n - k)])
    table = pa.table({"area": pa.array([f"a{c}" for c in codes]), "sex": rng.choice(["<f>", "m"], n)})
    shares = rng.uniform(0.5, 1.5, k)
    raked = quelm.rake(table, {"area": {f"a{i}": s / shares.sum() for i, s in enumerate(shares)},
                               "sex": {"<f>": 0.5, "m": 0.5}}, max_iterations=2)
    margins = raked.margins().to_pandas()
    area = margins[margins["margin"] == "area"].assign(size=lambda d: d["gap"].abs())
    largest = area.sort_values("size", ascending=False, kind="stable")
    page = raked.to_html()
    assert len(page) < 2_000_000
    rows = _cells(page, "<h2>Margins</h2>")
    shown = [row[1] for row in rows if row[1].startswith("a")]
    assert len(shown) == 50
    assert set(shown) == set(largest["category"][:50]) and shown[0] == largest["category"].iloc[0]
    rest = largest.iloc[50:]
    note = html.unescape(re.search(r"The margin area has [^<]*", page).group(0))
    assert f"has 20,000 categories: the 50 with the largest gaps are shown" in note
    assert f"other 19,950 have targets of {100 * rest['target'].sum():.1f}%" in note
    assert f"largest gap is {100 * rest['size'].max():.2f} percentage points" in note
    assert [row[1] for row in rows if not row[1].startswith("a")] == ["<f>", "m"]
    figure = raked.plot("margins")
    (panel,) = [ax for ax in figure.axes if ax.get_title().startswith("area")]
    assert panel.get_title() == "area: the 50 of 20,000 categories with the largest gaps"
    assert [t.get_text() for t in panel.get_yticklabels()] == shown
    plt.close(figure)
    # The page's margins picture draws the same categories in the same order.
    picture = base64.b64decode(re.search(r"alt='Margins' src='data:image/svg\+xml;base64,([^']+)'", page).group(1))
    texts = [html.unescape(t) for t in re.findall(r">([^<>]*)</text>", picture.decode("utf-8"))]
    assert "area: the 50 of 20,000 categories with the largest gaps" in texts
    assert [t for t in texts if re.fullmatch(r"a\d+", t)] == shown


def test_the_page_draws_its_pictures_without_matplotlib(tmp_path):
    """The page's pictures are SVG written by quelm: they are there when matplotlib cannot
    be imported, and the page loads none of it."""
    script = ("import sys; sys.modules['matplotlib'] = None\n"
              "import pyarrow as pa, quelm\n"
              "raked = quelm.rake(pa.table({'s': list('ffm'), 'w': [1.0, 2.0, 1.0]}), {'s': {'f': 0.5, 'm': 0.5}},\n"
              "                   base_weight='w', max_cap=2.0)\n"
              "print(raked.to_html())\n"
              "print('matplotlib.pyplot' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout.count("data:image/svg+xml;base64,") == 3 and "Pictures left out" not in done.stdout
    assert done.stdout.rstrip().endswith("False")
    pictures = [base64.b64decode(p).decode("utf-8") for p in re.findall(r"base64,([A-Za-z0-9+/=]+)'", done.stdout)]
    margins, weights, trace = pictures
    assert ">base</text>" in margins and ">f</text>" in margins and ">m</text>" in margins
    assert ">max_cap 2</text>" in weights and ">threshold 1e-10</text>" in trace
