"""The command line ``quelm calibrate``: totals from JSON and from long tables (CSV,
Parquet), the options giving the weights quelm.calibrate gives, the reports, and the exit
status of what it refuses: 1 with one line and no file written for a bad totals file, a
bad option value or a calibration that --strict finds unconverged; 2 for a usage error.

The cases call the command's entry function in the test process (as tests/test_cli.py
does); one case runs ``python -m quelm calibrate`` as a subprocess."""

import contextlib
import io
import json
import os
import re
import shlex
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import quelm
from quelm import cli

PROG = "python -m quelm calibrate"
TOTALS = {"a": {"x": 300.0, "y": 300.0, "z": 400.0}, "b": {0: 300.0, 1: 350.0, 2: 350.0}, "inc": 10100.0}


def run(*args, cwd):
    """``python -m quelm calibrate ARGS`` in `cwd`: exit code, stdout, stderr."""
    argv = ["calibrate", *map(str, args)]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.chdir(cwd), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(argv, prog="python -m quelm")
        except SystemExit as exit_:  # argparse's usage errors and --help
            code = exit_.code if isinstance(exit_.code, int) else 1
    return subprocess.CompletedProcess(argv, code, out.getvalue(), err.getvalue())


def survey(n=240, seed=2):
    rng = np.random.default_rng(seed)
    return pa.table({
        "a": rng.choice(["x", "y", "z"], n, p=[0.5, 0.3, 0.2]),
        "b": rng.integers(0, 3, n),
        "inc": rng.normal(10.0, 2.0, n),
        "w": rng.uniform(0.5, 3.0, n),
        "hh": rng.integers(0, 60, n),
        "region": rng.choice(["north", "south"], n),
    })


@pytest.fixture
def files(tmp_path):
    """The survey as in.parquet and the totals as t.json, in tmp_path."""
    table = survey()
    pq.write_table(table, tmp_path / "in.parquet")
    json_totals(tmp_path / "t.json", TOTALS)
    return table


def json_totals(path, totals):
    path.write_text(json.dumps({c: {str(k): v for k, v in t.items()} if isinstance(t, dict) else t
                                for c, t in totals.items()}))
    return path


def long_totals(totals):
    """The totals as a long table: a row per category, a row without a category per numeric total."""
    rows = [(margin, None if not isinstance(t, dict) else str(k), v)
            for margin, t in totals.items() for k, v in (t.items() if isinstance(t, dict) else [(None, t)])]
    return pa.table({"margin": [r[0] for r in rows], "category": pa.array([r[1] for r in rows], pa.string()),
                     "total": [r[2] for r in rows]})


def weights_of(path, column="weight"):
    return pq.read_table(path).column(column).to_numpy()


def expected(table, **options):
    out = quelm.calibrate(table, TOTALS, **options)
    return np.asarray(out.weights.to_numpy(), dtype=np.float64)


# ---------------------------------------------------------------------------------------
# Totals files and options


@pytest.mark.parametrize("form", ["json", "csv", "parquet"])
def test_totals_files_give_quelm_calibrates_weights(tmp_path, files, form):
    if form == "json":
        source = "t.json"
    elif form == "csv":
        source = "t.csv"
        pacsv.write_csv(long_totals(TOTALS), tmp_path / source)
        assert ',"inc",,10100' in (tmp_path / source).read_text().replace("\n", ",")  # an empty category
    else:
        source = "t.parquet"
        pq.write_table(long_totals(TOTALS), tmp_path / source)
    done = run("in.parquet", "--totals", source, "-o", "out.parquet", "--base-weight", "w", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = pq.read_table(tmp_path / "out.parquet")
    assert out.column_names == files.column_names + ["weight"]
    np.testing.assert_array_equal(out.column("weight").to_numpy(), expected(files, base_weight="w"))
    assert np.sum(out.column("weight").to_numpy() * files.column("inc").to_numpy()) == pytest.approx(10100.0)
    assert "converged=True" in done.stderr and "wrote 240 rows" in done.stderr


OPTION_CASES = {
    "raking": (["--method", "raking"], dict(method="raking")),
    "logit bounds": (["--method", "logit", "--bounds", "0.2", "12"], dict(method="logit", bounds=(0.2, 12.0))),
    "linear bounds": (["--bounds", "0.3", "9"], dict(bounds=(0.3, 9.0))),
    "cluster": (["--cluster", "hh", "--method", "raking"], dict(cluster="hh", method="raking")),
    "group-by": (["--group-by", "region", "--method", "raking"], dict(by="region", method="raking")),
    "base weight, tolerance": (["--base-weight", "w", "--tolerance", "1e-6"], dict(base_weight="w", tolerance=1e-6)),
    "weight column": (["--weight-column", "wt", "--base-weight", "w"], dict(weight_column="wt", base_weight="w")),
}


@pytest.mark.parametrize("flags, options", OPTION_CASES.values(), ids=OPTION_CASES.keys())
def test_options_give_the_weights_of_quelm_calibrate(tmp_path, files, flags, options):
    done = run("in.parquet", "--totals", "t.json", "-o", "out.parquet", *flags, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = weights_of(tmp_path / "out.parquet", options.get("weight_column", "weight"))
    np.testing.assert_array_equal(got, expected(files, **options))
    assert not np.array_equal(got, expected(files))  # the option made a difference


def test_frequency_and_population_with_shares(tmp_path):
    table = survey().append_column("n", pa.array(np.arange(240) % 3 + 1))
    pq.write_table(table, tmp_path / "in.parquet")
    shares = {"a": {"x": 30, "y": 30, "z": 40}}
    json_totals(tmp_path / "s.json", shares)
    done = run("in.parquet", "--totals", "s.json", "-o", "out.csv", "--frequency", "n", "--population", "5000",
               "--totals-are", "percentages", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pacsv.read_csv(tmp_path / "out.csv").column("weight").to_numpy()
    want = quelm.calibrate(table, shares, frequency="n", population=5000.0, totals_are="percentages")
    np.testing.assert_allclose(got, want.weights.to_numpy(), rtol=1e-15)
    assert np.sum(got * table.column("n").to_numpy()) == pytest.approx(5000.0)


@pytest.mark.parametrize("report", ["r.html", "r.csv"])
def test_report(tmp_path, files, report):
    done = run("in.parquet", "--totals", "t.json", "-o", "out.parquet", "--base-weight", "w", "--group-by", "region",
               "--report", report, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    calibrated = quelm.calibrate(files, TOTALS, base_weight="w", by="region")
    if report.endswith(".html"):
        page = (tmp_path / report).read_text(encoding="utf-8")
        assert page.lstrip().lower().startswith("<!doctype html>") and page.rstrip().endswith("</html>")
        for text in ("in.parquet", "10,100", "total of inc", "north", "south", "a = z"):
            assert text in page, text
    else:
        got = pacsv.read_csv(tmp_path / report,
                             convert_options=pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True))
        want = calibrated.margins()
        assert got.column_names == want.column_names
        for name in ("region", "kind", "margin", "category"):
            assert got.column(name).to_pylist() == want.column(name).to_pylist(), name
        np.testing.assert_allclose(got.column("after").to_numpy(), want.column("after").to_numpy(), rtol=1e-12)
        np.testing.assert_array_equal(got.column("target").to_numpy(), want.column("target").to_numpy())
    assert f"to {report}" in done.stderr


def test_entry_point_as_a_subprocess(tmp_path, files):
    done = subprocess.run([sys.executable, "-m", "quelm", "calibrate", "in.parquet", "--totals", "t.json", "-o",
                           "out.parquet", "--method", "raking"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(weights_of(tmp_path / "out.parquet"), expected(files, method="raking"))


# ---------------------------------------------------------------------------------------
# Schemes per group: --scheme-by, --schemes, --default-scheme

NORTH = {"a": {"x": 150.0, "y": 150.0, "z": 200.0}, "inc": 5100.0}
SOUTH = {"b": {0: 0.3, 1: 0.3, 2: 0.4}}
DEFAULT = {"a": {"x": 0.4, "y": 0.3, "z": 0.3}}


def scheme_rows(schemes, by="region"):
    """Schemes as one long totals table with the group column beside margin, category, total."""
    tables = [long_totals(totals) for totals in schemes.values()]
    groups = [pa.array([str(key)] * t.num_rows) for key, t in zip(schemes, tables)]
    return pa.concat_tables([t.add_column(0, by, g) for t, g in zip(tables, groups)])


SCHEME_CASES = {
    "json, both groups": ("json", {"north": NORTH, "south": SOUTH}, None, dict(base_weight="w")),
    "csv, a default scheme": ("csv", {"north": NORTH}, DEFAULT, dict(method="raking")),
    "parquet, the other group kept": ("parquet", {"south": SOUTH}, None,
                                      dict(base_weight="w", method="logit", bounds=(0.3, 3.0))),
}


@pytest.mark.parametrize("form, schemes, default, options", SCHEME_CASES.values(), ids=SCHEME_CASES.keys())
def test_schemes_give_quelm_calibrates_weights(tmp_path, files, form, schemes, default, options):
    if form == "json":
        (tmp_path / "s.json").write_text(json.dumps(
            {group: {c: {str(k): v for k, v in t.items()} if isinstance(t, dict) else t for c, t in totals.items()}
             for group, totals in schemes.items()}))
    elif form == "csv":
        pacsv.write_csv(scheme_rows(schemes), tmp_path / "s.csv")
    else:
        pq.write_table(scheme_rows(schemes), tmp_path / "s.parquet")
    flags = ["--scheme-by", "region", "--schemes", f"s.{form}"]
    if default is not None:
        json_totals(tmp_path / "d.json", default)
        flags += ["--default-scheme", "d.json"]
    if "bounds" in options:
        flags += ["--bounds", *map(str, options["bounds"])]
    for name in ("base_weight", "method"):
        if name in options:
            flags += [f"--{name.replace('_', '-')}", options[name]]
    done = run("in.parquet", "-o", "out.parquet", *flags, "--report", "r.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    want = quelm.calibrate(files, schemes=schemes, default_scheme=default, by="region", **options)
    got = weights_of(tmp_path / "out.parquet")
    np.testing.assert_array_equal(got, np.asarray(want.weights.to_numpy(), dtype=np.float64))
    region = np.asarray(files.column("region").to_pylist())
    base = files.column("w").to_numpy() if "base_weight" in options else np.ones(files.num_rows)
    for group in ("north", "south"):
        mine = region == group
        if group in schemes or default is not None:
            assert not np.allclose(got[mine], base[mine])  # calibrated
        else:
            np.testing.assert_array_equal(got[mine], base[mine])  # kept its base weights
    if "north" in schemes:
        assert np.sum(got[region == "north"] * files.column("inc").to_numpy()[region == "north"]) == \
            pytest.approx(5100.0)
    report = pacsv.read_csv(tmp_path / "r.csv")
    assert set(report.column("region").to_pylist()) == {g for g in ("north", "south") if g in schemes or default}


def test_scheme_keys_are_matched_as_texts(tmp_path):
    # An integer group column: the JSON keys "0" and "1" are its values 0 and 1.
    table = survey().append_column("wave", pa.array(np.arange(240) % 2))
    pq.write_table(table, tmp_path / "in.parquet")
    (tmp_path / "s.json").write_text(json.dumps({"0": {"a": {"x": 40, "y": 40, "z": 20}},
                                                 "1": {"a": {"x": 20, "y": 40, "z": 40}}}))
    done = run("in.parquet", "-o", "out.parquet", "--scheme-by", "wave", "--schemes", "s.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    schemes = {0: {"a": {"x": 40, "y": 40, "z": 20}}, 1: {"a": {"x": 20, "y": 40, "z": 40}}}
    want = quelm.calibrate(table, schemes=schemes, by="wave")
    np.testing.assert_array_equal(weights_of(tmp_path / "out.parquet"), want.weights.to_numpy())


CLI_DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "docs", "cli.md")


def doc_block(language, name):
    """The fenced block of docs/cli.md in `language` whose info string names the file `name`."""
    with open(CLI_DOC, encoding="utf-8") as handle:
        (block,) = re.findall(rf"^```{language} {re.escape(name)}\n(.*?)^```", handle.read(), re.S | re.M)
    return block


@pytest.mark.parametrize("form", ["json", "csv"])
def test_the_documented_schemes_example(tmp_path, form):
    """docs/cli.md's example: the schemes as JSON and as a table give quelm.calibrate's weights
    and the summary line the page shows."""
    sample = os.path.join(os.path.dirname(quelm.__file__), "data", "sample_survey.csv")
    for name, language in (("schemes.json", "json"), ("schemes.csv", "csv"), ("default.json", "json")):
        (tmp_path / name).write_text(doc_block(language, name))
    with open(CLI_DOC, encoding="utf-8") as handle:
        page = handle.read()
    (command,) = re.findall(r"^quelm calibrate \S+sample_survey\.csv --scheme-by .*$", page, re.M)
    argv = shlex.split(command)[1:]
    argv[1] = sample
    argv[argv.index("--schemes") + 1] = f"schemes.{form}"
    done = run(*argv[1:], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    shown = page[page.index(command):]
    assert done.stderr.splitlines()[0] in shown.split("```text\n", 1)[1].split("```", 1)[0]
    schemes = {"North": {"sex": {"female": 330, "male": 310}, "satisfied": 420},
               "South": {"age_group": {"18-34": 0.3, "35-54": 0.35, "55+": 0.35}}}
    assert json.loads(doc_block("json", "schemes.json")) == schemes
    table = pacsv.read_csv(sample)
    want = quelm.calibrate(table, schemes=schemes, default_scheme={"sex": {"female": 0.51, "male": 0.49}},
                           by="region", method="raking")
    np.testing.assert_array_equal(weights_of(tmp_path / "calibrated.parquet"), want.weights.to_numpy())


SCHEME_ERRORS = {
    "bad total in a group": ("s.json", '{"north": {"a": {"x": 1, "y": 1, "z": 1}, "inc": "lots"}}', [],
                             "s.json (group 'north'): the total of column 'inc' is not a number: \"lots\""),
    "group given twice": ("s.json", '{"north": {"inc": 5}, "north": {"inc": 6}}', [],
                          "s.json: group 'north' appears twice"),
    "category twice in a group": ("s.json", '{"south": {"a": {"x": 1, "x": 2, "y": 1, "z": 1}}}', [],
                                  "s.json (group 'south'): category \"x\" of margin 'a' appears twice"),
    "table without the group column": ("s.csv", "margin,category,total\na,x,1\n", [],
                                       "s.csv: a schemes table needs the --scheme-by column 'region'"),
    "unknown column in a group": ("s.json", '{"south": {"c": {"1": 5}}}', [],
                                  "s.json (group 'south'): column 'c' is not in the input data"),
    "scheme the library refuses": ("s.json", '{"south": {"a": {"x": 500, "y": 500}}}', [],
                                   "schemes['south']: "),
    "population with schemes": ("s.json", '{"south": {"a": {"x": 5, "y": 5, "z": 5}}}', ["--population", "9"],
                                "population goes with totals"),
    "unknown scheme-by column": ("s.json", '{"south": {"inc": 5}}', ["--scheme-by", "area"],
                                 "--scheme-by column 'area' is not in the input data"),
}


@pytest.mark.parametrize("name, text, extra, message", SCHEME_ERRORS.values(), ids=SCHEME_ERRORS.keys())
def test_bad_schemes_exit_1_naming_the_group(tmp_path, files, name, text, extra, message):
    (tmp_path / name).write_text(text)
    before = sorted(os.listdir(tmp_path))
    by = [] if "--scheme-by" in extra else ["--scheme-by", "region"]
    done = run("in.parquet", "-o", "out.parquet", *by, "--schemes", name, *extra, cwd=tmp_path)
    assert one_line_error(done).startswith(message)
    assert sorted(os.listdir(tmp_path)) == before


# ---------------------------------------------------------------------------------------
# What it refuses


def one_line_error(done):
    assert done.returncode == 1, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    prefix = f"{PROG}: error: "
    assert len(lines) == 1 and lines[0].startswith(prefix), done.stderr
    assert "Traceback" not in done.stderr
    return lines[0].removeprefix(prefix)


BAD_FILES = {
    "json total not a number": ("t.json", '{"a": {"x": 1, "y": 1, "z": 1}, "inc": "many"}',
                                "t.json: the total of column 'inc' is not a number: \"many\""),
    "json count not a number": ("t.json", '{"a": {"x": "lots", "y": 1, "z": 1}}',
                                "t.json: share of category \"x\" in column 'a' is not a number: \"lots\""),
    "json unknown column": ("t.json", '{"a": {"x": 1, "y": 1, "z": 1}, "income": 5}',
                            "t.json: column 'income' is not in the input data"),
    "json unknown margin": ("t.json", '{"c": {"1": 5}}', "t.json: column 'c' is not in the input data"),
    "json repeated category": ("t.json", '{"a": {"x": 300, "x": 200, "y": 300, "z": 400}}',
                               "t.json: category \"x\" of margin 'a' appears twice"),
    "json repeated column": ("t.json", '{"inc": 5, "inc": 6}', "t.json: column 'inc' appears twice"),
    "json one number twice": ("t.json", '{"b": {"0": 3, "1": 3, "01": 4, "2": 5}}',
                              "t.json: categories \"1\" and \"01\" of margin 'b' are the same category"),
    "json not an object": ("t.json", "[1, 2]", "t.json: expected an object of columns"),
    "json invalid": ("t.json", '{"a": {"x": 1,,}}', "totals file 't.json' is not valid JSON"),
    "csv total not a number": ("t.csv", "margin,category,total\na,x,300\na,y,lots\na,z,400\n",
                               "t.csv: total of margin 'a' (row 2) is not a number: \"lots\""),
    "csv unknown column": ("t.csv", "margin,category,total\na,x,300\na,y,300\na,z,400\nincome,,5\n",
                           "t.csv: column 'income' is not in the input data"),
    "csv repeated category": ("t.csv", "margin,category,total\na,x,300\na,x,300\na,y,300\na,z,400\n",
                              "t.csv: category \"x\" of margin 'a' appears twice (row 2)"),
    "csv repeated total": ("t.csv", "margin,category,total\ninc,,5\ninc,,6\n",
                           "t.csv: margin 'inc' appears twice (row 2)"),
    "csv total and categories": ("t.csv", "margin,category,total\na,,5\na,x,6\n",
                                 "t.csv: margin 'a' has both a total and categories (row 2)"),
    "csv no total column": ("t.csv", "margin,category,count\na,x,5\n",
                            "t.csv: a totals table needs the columns margin, category and total"),
    "missing file": (None, None, "totals file 't.json' not found"),
}


@pytest.mark.parametrize("name, text, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_bad_totals_files_exit_1_writing_nothing(tmp_path, name, text, message):
    pq.write_table(survey(), tmp_path / "in.parquet")
    if name is not None:
        (tmp_path / name).write_text(text)
    before = sorted(os.listdir(tmp_path))
    done = run("in.parquet", "--totals", name or "t.json", "-o", "out.parquet", "--report", "r.html", cwd=tmp_path)
    assert one_line_error(done).startswith(message)
    assert sorted(os.listdir(tmp_path)) == before


REFUSED = {
    "logit without bounds": (["--method", "logit"], "method 'logit' needs bounds=(L, U)"),
    "bounds around 1": (["--bounds", "1.5", "3"], "bounds must satisfy L < 1 < U"),
    "population disagrees": (["--population", "900"], "population is 900 but the margins in counts sum to 1,000"),
    "missing cluster column": (["--cluster", "house"], "'house'"),
    "category without a total": (["--totals", "short.json"], "column 'a' has the category 'z' at row"),
    "bounds not a number": (["--bounds", "0.5", "x"], "--bounds 'x' is not a number"),
    "max-iterations not an integer": (["--max-iterations", "2.5"], "--max-iterations '2.5' is not an integer"),
    "method unknown": (["--method", "cubic"], "--method 'cubic' is not one of its choices"),
    "tolerance not positive": (["--tolerance", "0"], "tolerance must be a positive finite number, not 0.0"),
}


@pytest.mark.parametrize("flags, message", REFUSED.values(), ids=REFUSED.keys())
def test_refused_calls_exit_1_with_one_line(tmp_path, files, flags, message):
    json_totals(tmp_path / "short.json", {"a": {"x": 500.0, "y": 500.0}})
    before = sorted(os.listdir(tmp_path))
    args = ["in.parquet", "-o", "out.parquet", *flags]
    if "--totals" not in flags:
        args += ["--totals", "t.json"]
    assert message in one_line_error(run(*args, cwd=tmp_path))
    assert sorted(os.listdir(tmp_path)) == before


def test_strict_refuses_a_calibration_that_did_not_converge(tmp_path, files):
    flags = ["in.parquet", "--totals", "t.json", "-o", "out.parquet", "--method", "raking", "--max-iterations", "1"]
    before = sorted(os.listdir(tmp_path))
    done = run(*flags, "--strict", "--report", "r.html", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert f"{PROG}: error: the calibration did not converge" in done.stderr and "no file written" in done.stderr
    assert sorted(os.listdir(tmp_path)) == before
    # Without --strict the weights are written, and the warning says what was not met.
    done = run(*flags, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "did not meet every total after 1 iterations" in done.stderr
    assert (tmp_path / "out.parquet").exists()


USAGE_CASES = {
    "no totals": ["in.parquet", "-o", "out.parquet"],
    "no output": ["in.parquet", "--totals", "t.json"],
    "one bound": ["in.parquet", "--totals", "t.json", "-o", "out.parquet", "--bounds", "0.5"],
    "unknown output extension": ["in.parquet", "--totals", "t.json", "-o", "out.xyz"],
    "output is the input": ["in.parquet", "--totals", "t.json", "-o", "in.parquet"],
    "report is the output": ["in.parquet", "--totals", "t.json", "-o", "out.parquet", "--report", "out.parquet"],
    "unknown report extension": ["in.parquet", "--totals", "t.json", "-o", "out.parquet", "--report", "r.txt"],
    "unknown option": ["in.parquet", "--totals", "t.json", "-o", "out.parquet", "--cap", "3"],
    "schemes without scheme-by": ["in.parquet", "--schemes", "t.json", "-o", "out.parquet"],
    "scheme-by without schemes": ["in.parquet", "--scheme-by", "region", "-o", "out.parquet"],
    "totals and scheme-by": ["in.parquet", "--totals", "t.json", "--scheme-by", "region", "--schemes", "t.json",
                             "-o", "out.parquet"],
    "group-by and scheme-by": ["in.parquet", "--scheme-by", "region", "--schemes", "t.json", "--group-by", "b",
                               "-o", "out.parquet"],
    "default scheme without scheme-by": ["in.parquet", "--totals", "t.json", "--default-scheme", "t.json",
                                         "-o", "out.parquet"],
}


@pytest.mark.parametrize("argv", USAGE_CASES.values(), ids=USAGE_CASES.keys())
def test_usage_errors_exit_2(tmp_path, files, argv):
    before = sorted(os.listdir(tmp_path))
    done = run(*argv, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr and "error: " in done.stderr
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("extra, status, says", [
    ([], 0, "wrote 240 rows with the weight column"),
    (["--max-cap", "3"], 1, "bounds cannot be combined with min_cap, max_cap"),
    (["--engine", "duckdb"], 0, "(DuckDB; raked on"),
    (["--engine", "duckdb", "--max-cap", "3"], 1, "bounds cannot be combined with min_cap, max_cap"),
])
def test_rake_bounds_on_the_command_line(tmp_path, files, extra, status, says):
    # quelm rake --bounds: bounded raking, the weights of quelm.rake(bounds=...), in memory
    # or through DuckDB (raked on the cells: the same weights to rounding).
    if "duckdb" in extra:
        pytest.importorskip("duckdb")
    targets = {"a": {"x": 0.3, "y": 0.3, "z": 0.4}, "b": {"0": 0.3, "1": 0.35, "2": 0.35}}
    (tmp_path / "r.json").write_text(json.dumps(targets))
    argv = ["rake", "in.parquet", "--targets", "r.json", "--base-weight", "w", "--bounds", "0.5", "2.4",
            "-o", "out.parquet", *extra]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.chdir(tmp_path), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(argv, prog="python -m quelm")
        except SystemExit as exit_:
            code = exit_.code
    assert code == status, err.getvalue()
    assert says in err.getvalue()
    if status == 0:
        shares = {"a": targets["a"], "b": {int(k): v for k, v in targets["b"].items()}}
        raked = quelm.rake(files, shares, base_weight="w", bounds=(0.5, 2.4))
        if "duckdb" in extra:
            np.testing.assert_allclose(weights_of(tmp_path / "out.parquet"), raked.weights.to_numpy(), rtol=1e-12)
        else:
            np.testing.assert_array_equal(weights_of(tmp_path / "out.parquet"), raked.weights.to_numpy())
        g = raked.weights.to_numpy() / files.column("w").to_numpy()
        assert 0.5 - 1e-12 <= g.min() and g.max() <= 2.4 + 1e-12
    else:
        assert not (tmp_path / "out.parquet").exists()
