"""The command line: ``quelm rake``, ``quelm check`` and ``quelm demo``.

The cases call the command's entry function in the test process, with its own arguments,
working directory and captured output; the entry points themselves (``python -m quelm`` and
the script ``quelm``) run as subprocesses in test_entry_points."""

import collections
import contextlib
import datetime
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import quelm
from quelm import cli
from r_cache import run_r

REGION = ["north", "south", "south", "east", "north", "south", None, "east", "south", "south"]
AGE = [1, 2, 2, 3, 1, 3, 2, 1, 2, 3]
REGION_SHARES = {"north": 0.3, "south": 0.4, "east": 0.3}


def run(*args, cwd=None):
    """``python -m quelm ARGS`` in `cwd`, as a finished process: exit code, stdout, stderr."""
    argv = [str(a) for a in args]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.chdir(cwd or os.getcwd()), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(argv, prog="python -m quelm")
        except SystemExit as exit_:  # argparse's --help and --version
            code = exit_.code if isinstance(exit_.code, int) else 1
    return subprocess.CompletedProcess(["python", "-m", "quelm", *argv], code, out.getvalue(), err.getvalue())


def weights_by_hand(values, shares):
    valid = [v for v in values if v is not None]
    counts = collections.Counter(valid)
    return [1.0 if v is None else shares[v] * len(valid) / counts[v] for v in values]


@pytest.fixture
def survey():
    return pa.table({"region": REGION, "age": pa.array(AGE, pa.int64()), "id": list(range(len(AGE)))})


def write(table, path):
    fmt = path.suffix
    if fmt == ".parquet":
        pq.write_table(table, path)
    elif fmt == ".csv":
        pacsv.write_csv(table, path)
    elif fmt == ".xlsx":  # the first sheet: a header row, then one row per table row
        openpyxl = pytest.importorskip("openpyxl")
        book = openpyxl.Workbook()
        book.active.append(table.column_names)
        for row in table.to_pylist():
            book.active.append(list(row.values()))
        book.save(path)
    else:
        with ipc.new_file(path, table.schema) as writer:
            writer.write_table(table)
    return path


def read(path, fmt=None):
    fmt = fmt or path.suffix
    if fmt in (".parquet", "parquet"):
        return pq.read_table(path)
    if fmt in (".csv", "csv"):  # as the command reads CSV: an empty field is a null
        return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(null_values=[""], strings_can_be_null=True))
    return ipc.open_file(path).read_all()


def json_file(path, content):
    path.write_text(json.dumps(content))
    return path


# ---------------------------------------------------------------------------------------
# Formats and the targets file


@pytest.mark.parametrize("source, target", [
    ("in.parquet", "out.parquet"), ("in.csv", "out.csv"), ("in.arrow", "out.feather"), ("in.csv", "out.ipc"),
])
def test_formats(tmp_path, survey, source, target):
    data = write(survey, tmp_path / source)
    targets = json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    done = run("rake", data, "--targets", targets, "--output", tmp_path / target)
    assert done.returncode == 0, done.stderr
    got = read(tmp_path / target)
    assert got.column_names == ["region", "age", "id", "weight"]
    assert got.column("region").to_pylist() == REGION
    assert got.column("weight").to_pylist() == pytest.approx(weights_by_hand(REGION, REGION_SHARES), rel=1e-12)


def test_format_options_override_the_extension(tmp_path, survey):
    data = write(survey, tmp_path / "in.parquet").rename(tmp_path / "in.data")
    targets = json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    done = run("rake", data, "--input-format", "parquet", "--targets", targets,
               "--output", tmp_path / "out.txt", "--output-format", "csv")
    assert done.returncode == 0, done.stderr
    assert read(tmp_path / "out.txt", "csv").column_names[-1] == "weight"


@pytest.mark.parametrize("age_type", [pa.int8(), pa.uint16(), pa.int64(), pa.float64(), pa.string()])
def test_keys_of_numeric_columns_become_integers(tmp_path, age_type):
    values = [1, 2, 2, 3] * 3
    column = pa.array([str(v) for v in values]) if age_type == pa.string() else pa.array(values, age_type)
    data = write(pa.table({"age": column}), tmp_path / "in.parquet")
    shares = {"1": 0.5, "2": 0.25, "3": 0.25}
    done = run("rake", data, "--targets", json_file(tmp_path / "t.json", {"age": shares}), "-o", tmp_path / "o.parquet")
    assert done.returncode == 0, done.stderr
    by_value = {int(k): v for k, v in shares.items()}
    assert read(tmp_path / "o.parquet").column("weight").to_pylist() == pytest.approx(
        weights_by_hand(values, by_value), rel=1e-12)


def test_csv_empty_text_field_is_null(tmp_path):
    (tmp_path / "in.csv").write_text("region,n\nnorth,1\n,2\nsouth,3\nsouth,4\n")
    targets = json_file(tmp_path / "t.json", {"region": {"north": 0.5, "south": 0.5}})
    done = run("rake", tmp_path / "in.csv", "--targets", targets, "-o", tmp_path / "o.parquet")
    assert done.returncode == 0, done.stderr
    assert read(tmp_path / "o.parquet").column("weight").to_pylist() == pytest.approx([1.5, 1.0, 0.75, 0.75])


# ---------------------------------------------------------------------------------------
# Options reach the library


OPTION_CASES = {
    "max-cap": (["--max-cap", "1.2"], dict(max_cap=1.2)),
    "min-cap, no correction": (["--min-cap", "0.9", "--no-cap-correction"], dict(min_cap=0.9, cap_correction=False)),
    "keep-nulls": (["--keep-nulls"], dict(drop_nulls=False)),
    "total": (["--total", "500"], dict(total=500.0)),
    "iterations, threshold": (["--max-iterations", "1", "--convergence-threshold", "0.5"],
                              dict(max_iterations=1, convergence_threshold=0.5)),
    "weight column": (["--weight-column", "w"], dict(weight_column="w")),
}


@pytest.mark.parametrize("flags, kwargs", OPTION_CASES.values(), ids=OPTION_CASES.keys())
def test_options_match_the_library(tmp_path, survey, flags, kwargs):
    targets = {"region": REGION_SHARES, "age": {1: 0.2, 2: 0.5, 3: 0.3}}
    data = write(survey, tmp_path / "in.parquet")
    file = json_file(tmp_path / "t.json", {c: {str(k): v for k, v in s.items()} for c, s in targets.items()})
    done = run("rake", data, "--targets", file, "-o", tmp_path / "o.parquet", *flags)
    assert done.returncode == 0, done.stderr
    got = read(tmp_path / "o.parquet")
    name = kwargs.get("weight_column", "weight")
    expected, _ = quelm.rim_rake(survey, ["region", "age"], targets, **kwargs)
    default, _ = quelm.rim_rake(survey, ["region", "age"], targets)
    assert got.column(name).to_pylist() == pa.table(expected).column(name).to_pylist()
    if name == "weight":  # the option made a difference
        assert got.column(name).to_pylist() != pa.table(default).column(name).to_pylist()


def test_group_by_and_the_summary(tmp_path, survey):
    data = write(survey, tmp_path / "in.parquet")
    targets = json_file(tmp_path / "t.json", {"age": {"1": 0.5, "2": 0.25, "3": 0.25}})
    done = run("rake", data, "--targets", targets, "--group-by", "region", "--group-by", "age", "-o", tmp_path / "o.csv")
    assert done.returncode == 0, done.stderr
    # 'age' is a margin and a group column: the command warns (before and after the summary)
    assert "'age' is a margin and also a --group-by column" in done.stderr
    lines = [line for line in done.stderr.splitlines() if not line.startswith("python -m quelm rake: ")]
    assert lines[0].split() == ["group", "n_valid", "iterations", "converged", "stalled", "max_target_gap",
                                "efficiency_%", "weight_min", "weight_max", "weight_ratio"]
    groups = list(dict.fromkeys(f"{'__null__' if r is None else r}||{a}" for r, a in zip(REGION, AGE)))
    assert [line.split()[0] for line in lines[1:-1]] == groups
    assert "wrote 10 rows" in lines[-1]


def test_schemes_default_and_group_totals(tmp_path, survey):
    data = write(survey, tmp_path / "in.parquet")
    schemes = json_file(tmp_path / "s.json", {"south": {"age": {"2": 0.5, "3": 0.5}}})
    default = json_file(tmp_path / "d.json", {"age": {"1": 0.5, "3": 0.5}})
    totals = json_file(tmp_path / "g.json", {"north": 20, "south": 50, "east": 30})
    done = run("rake", data, "--scheme-by", "region", "--schemes", schemes, "--default-scheme", default,
               "--group-totals", totals, "-o", tmp_path / "o.parquet")
    assert done.returncode == 0, done.stderr
    got = read(tmp_path / "o.parquet").to_pylist()
    sums = collections.defaultdict(float)
    for row in got:
        sums[row["region"]] += row["weight"]
    assert sums["north"] == pytest.approx(2.0) and sums["south"] == pytest.approx(5.0)
    assert sums["east"] == pytest.approx(3.0) and sums[None] == 1.0
    south = [row for row in got if row["region"] == "south"]
    age2 = sum(r["weight"] for r in south if r["age"] == 2)
    assert age2 == pytest.approx(2.5)  # half of the group's 5.0


@pytest.mark.parametrize("flags, kwargs", [
    (["--base-weight", "pw"], dict(base_weight="pw")),
    (["--frequency", "n", "--max-cap", "2"], dict(frequency="n", max_cap=2.0)),
    (["--base-weight", "pw", "--group-by", "region"], dict(base_weight="pw", by=["region"])),
])
def test_base_weights_and_frequencies_rake_with_quelm_rake(tmp_path, survey, flags, kwargs):
    table = survey.append_column("pw", pa.array([float(1 + i % 3) for i in range(len(AGE))]))
    table = table.append_column("n", pa.array([1 + i % 2 for i in range(len(AGE))]))
    data = write(table, tmp_path / "in.parquet")
    targets = {"age": {1: 0.2, 2: 0.5, 3: 0.3}}
    file = json_file(tmp_path / "t.json", {"age": {"1": 0.2, "2": 0.5, "3": 0.3}})
    done = run("rake", data, "--targets", file, "-o", tmp_path / "o.parquet", *flags)
    assert done.returncode == 0, done.stderr
    expected = quelm.rake(table, targets, **kwargs).table
    assert read(tmp_path / "o.parquet").column("weight").to_pylist() == expected.column("weight").to_pylist()
    if "by" in kwargs:
        assert "__null__" in done.stderr and "north" in done.stderr


# ---------------------------------------------------------------------------------------
# Errors: one line, exit status 1, no output left behind


def _one_line_error(done):
    assert done.returncode == 1, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    prefix = "python -m quelm rake: error: "
    assert len(lines) == 1 and lines[0].startswith(prefix), done.stderr
    return lines[0].removeprefix(prefix)


ERROR_CASES = {
    "missing input": (lambda d: ["rake", d / "nope.parquet", "--targets", d / "t.json"], "input file '{d}/nope.parquet' not found"),
    "missing targets": (lambda d: ["rake", d / "in.parquet", "--targets", d / "nope.json"], "targets file '{d}/nope.json' not found"),
    "bad json": (lambda d: ["rake", d / "in.parquet", "--targets", d / "bad.json"], "targets file '{d}/bad.json' is not valid JSON: "),
    "column the data lacks": (lambda d: ["rake", d / "in.parquet", "--targets", d / "lacks.json"], "{d}/lacks.json: column 'gender' is not in the input data"),
    "text key for numeric column": (lambda d: ["rake", d / "in.parquet", "--targets", d / "key.json"], "{d}/key.json: column 'age' holds numbers, but category \"1.5\" is not a whole number"),
    "share not a number": (lambda d: ["rake", d / "in.parquet", "--targets", d / "share.json"], "{d}/share.json: share of category \"north\" in column 'region' is not a number: \"half\""),
    "unknown category": (lambda d: ["rake", d / "in.parquet", "--targets", d / "west.json"], "targets['region']: no raked row carries category 'west' (share 0.5)"),
    "missing group column": (lambda d: ["rake", d / "in.parquet", "--targets", d / "t.json", "--group-by", "country"], "Group column 'country' not found"),
    "missing scheme column": (lambda d: ["rake", d / "in.parquet", "--scheme-by", "country", "--schemes", d / "s.json"], "Group column 'country' not found"),
    "not a parquet file": (lambda d: ["rake", d / "bad.json", "--input-format", "parquet", "--targets", d / "t.json"], "cannot read '{d}/bad.json' as parquet: "),
    "missing output directory": (lambda d: ["rake", d / "in.parquet", "--targets", d / "t.json", "--output", d / "no" / "o.parquet"], "output directory '{d}/no' does not exist"),
}


@pytest.mark.parametrize("argv, message", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_errors(tmp_path, survey, argv, message):
    write(survey, tmp_path / "in.parquet")
    json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    (tmp_path / "bad.json").write_text('{"region": {"north": 0.5,,}}')
    json_file(tmp_path / "lacks.json", {"region": REGION_SHARES, "gender": {"f": 0.5}})
    json_file(tmp_path / "key.json", {"age": {"1.5": 0.5}})
    json_file(tmp_path / "share.json", {"region": {"north": "half"}})
    json_file(tmp_path / "west.json", {"region": {"west": 0.5}})
    json_file(tmp_path / "s.json", {"de": {"region": REGION_SHARES}})
    before = sorted(os.listdir(tmp_path))
    args = argv(tmp_path)
    if "--output" not in args:
        args += ["--output", tmp_path / "out.parquet"]
    done = run(*args)
    text = _one_line_error(done)
    assert text.startswith(message.format(d=tmp_path)), text
    assert "Traceback" not in done.stderr
    assert sorted(os.listdir(tmp_path)) == before  # no output, no temporary file


def test_failure_keeps_an_existing_output(tmp_path, survey):
    write(survey, tmp_path / "in.parquet")
    out = tmp_path / "out.parquet"
    out.write_bytes(b"previous run")
    done = run("rake", tmp_path / "in.parquet", "--targets", json_file(tmp_path / "t.json", {"region": {"x": 1}}),
               "--output", out)
    _one_line_error(done)
    assert out.read_bytes() == b"previous run"


# What quelm.rake refuses, the command refuses too, whichever function rakes (the engine
# functions without base weights or frequencies, quelm.rake, DuckDB): exit status 1, the
# message, no output. (files to write, options, message)
REFUSED = {
    "nan share": ({"t.json": '{"region": {"north": NaN, "south": 0.5}}'}, [],
                  "targets['region']: the share of category 'north' is nan; a share is a finite number, 0 or more"),
    "infinite share": ({"t.json": '{"region": {"north": Infinity, "south": 0.5}}'}, [],
                       "targets['region']: the share of category 'north' is inf; "),
    "negative share": ({"t.json": '{"region": {"north": -0.2, "south": 1.2}}'}, [],
                       "targets['region']: the share of category 'north' is -0.2; "),
    "zero shares": ({"t.json": '{"region": {"north": 0, "south": 0}}'}, [],
                    "targets['region']: the shares sum to 0; a margin needs a category with a share above 0"),
    "negative total": ({}, ["--total", "-5"], "total must be a positive finite number (the sum of the weights), "
                                               "not -5.0"),
    "nan total": ({}, ["--total", "nan"], "total must be a positive finite number"),
    "negative threshold": ({}, ["--convergence-threshold", "-1"], "convergence_threshold must be 0 or more, not -1.0"),
    "min cap above max cap": ({}, ["--min-cap", "3", "--max-cap", "2"],
                              "min_cap=3.0 is above max_cap=2.0: no weight can lie between them"),
    "max cap below 1": ({}, ["--max-cap", "0.5"], "max_cap=0.5 cannot be met: the caps are multiples of the mean"),
    "min cap above 1": ({}, ["--min-cap", "1.5"], "min_cap=1.5 cannot be met: the caps are multiples of the mean"),
    "negative group total": ({"s.json": '{"north": {"age": {"1": 1}}}', "g.json": '{"north": -0.5, "south": 1.5}'},
                             ["--scheme-by", "region", "--schemes", "s.json", "--group-totals", "g.json"],
                             "group_totals['north']: the share is -0.5; a share is a finite number, 0 or more"),
    "zero frequencies": ({}, ["--frequency", "zero"],
                         "there is no row to weight: every row is left out, 10 for a 0 in the frequency 'zero'"),
    "zero frequencies and a null": ({"t.json": '{"age": {"1": 0.5, "2": 0.5}}'}, ["--frequency", "zero_n"],
                                    "there is no row to weight: every row is left out, 1 for a null in the frequency "
                                    "'zero_n' and 9 for a 0 in the frequency 'zero_n'"),
    "null base weights": ({}, ["--base-weight", "nothing"],
                          "there is no row to weight: every row is left out, 10 for a null in the base weight "
                          "'nothing'"),
    "null target column": ({"t.json": '{"nothing": {"1": 0.5, "2": 0.5}}'}, [],
                           "there is no row to weight: every row is left out, 10 for a null in the target column "
                           "'nothing'"),
    "no rows": ({}, ["--input", "empty.parquet"], "there is no row to weight: the table has no rows"),
}
#: Where the command line reads the file itself (the memory engine), it says what is wrong
#: with the file's columns before quelm.rake would.
READ_FIRST = {
    "null base weights": "column 'nothing' of 'in.parquet' is empty (every row is null): it cannot be the "
                         "--base-weight column",
    "null target column": "column 'nothing' of 'in.parquet' is empty (every row is null): it cannot be a target "
                          "column",
    "no rows": "input file 'empty.parquet' has no data rows: there is nothing to weight",
}


@pytest.mark.parametrize("engine", ["memory", "duckdb"])
@pytest.mark.parametrize("case", REFUSED)
def test_what_rake_refuses_exits_1(tmp_path, survey, case, engine):
    files, options, message = REFUSED[case]
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    else:
        message = READ_FIRST.get(case, message)
    table = survey.append_column("zero", pa.array([0] * len(AGE))).append_column(
        "nothing", pa.nulls(len(AGE), pa.float64())).append_column("zero_n", pa.array([None] + [0] * 9))
    write(table, tmp_path / "in.parquet")
    write(table.slice(0, 0), tmp_path / "empty.parquet")
    json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    options = list(options)
    data = "in.parquet"
    if "--input" in options:
        data = options.pop(options.index("--input") + 1)
        options.remove("--input")
    if "--schemes" not in options:
        options += ["--targets", "t.json"]
    before = sorted(os.listdir(tmp_path))
    done = run("rake", data, *options, "-o", "out.parquet", "--engine", engine, cwd=tmp_path)
    text = _one_line_error(done)
    assert text.startswith(message), text
    assert sorted(os.listdir(tmp_path)) == before
    if engine == "memory":
        checked = run("check", data, *options, cwd=tmp_path)
        assert checked.returncode == 1, checked.stderr
        assert message in checked.stderr + checked.stdout


USAGE_CASES = {
    "no output": ["rake", "in.parquet", "--targets", "t.json"],
    "no targets": ["rake", "in.parquet", "-o", "o.parquet"],
    "schemes without scheme-by": ["rake", "in.parquet", "--targets", "t.json", "--schemes", "s.json", "-o", "o.parquet"],
    "scheme-by without schemes": ["rake", "in.parquet", "--scheme-by", "region", "-o", "o.parquet"],
    "group totals without scheme-by": ["rake", "in.parquet", "--targets", "t.json", "--group-totals", "g.json", "-o", "o.parquet"],
    "unknown extension": ["rake", "in.parquet", "--targets", "t.json", "-o", "o.xlsx"],
    "unknown option": ["rake", "in.parquet", "--targets", "t.json", "-o", "o.parquet", "--cap", "3"],
    "unknown command": ["weigh", "in.parquet"],
    "no command": [],
}


# An option given a value it cannot take is an error of the call (exit status 1, one line
# naming the option and the value), not a usage error.
BAD_VALUES = [
    (["--max-cap", "three"], "--max-cap 'three' is not a number"),
    (["--max-iterations", "-1"], "--max-iterations -1 must not be negative"),
    (["--max-iterations", "2.5"], "--max-iterations '2.5' is not an integer"),
    (["--convergence-threshold", "tight"], "--convergence-threshold 'tight' is not a number"),
    # (argparse lists the choices quoted or not, by the interpreter's version)
    (["--engine", "spark"], "--engine 'spark' is not one of its choices (choose from "),
    (["--targets-are", "shares"], "--targets-are 'shares' is not one of its choices"),
]


@pytest.mark.parametrize("command", ["rake", "check"])
@pytest.mark.parametrize("options, message", BAD_VALUES, ids=[o[0] for o, _ in BAD_VALUES])
def test_bad_option_values_exit_1_naming_option_and_value(tmp_path, command, options, message):
    if command == "check" and options[0] == "--engine":
        options = ["--max-cap", "three"]
        message = "--max-cap 'three' is not a number"
    output = ["-o", "o.parquet"] if command == "rake" else []
    done = run(command, "in.parquet", "--targets", "t.json", *output, *options, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith(f"python -m quelm {command}: error: {message}"), done.stderr
    assert len(done.stderr.splitlines()) == 1 and os.listdir(tmp_path) == []


@pytest.mark.parametrize("argv", USAGE_CASES.values(), ids=USAGE_CASES.keys())
def test_usage_errors(tmp_path, argv):
    done = run(*argv, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "Traceback" not in done.stderr and done.stderr.strip()
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------------------------------
# Entry points


@pytest.mark.parametrize("entry", ["python -m quelm", "quelm"])
def test_entry_points(tmp_path, survey, entry):
    if entry == "quelm":
        script = shutil.which("quelm", path=os.path.dirname(sys.executable))
        if script is None:
            pytest.skip("the console script is not installed next to this interpreter")
        command = [script]
    else:
        command = [sys.executable, "-m", "quelm"]

    def process(*args):
        return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, cwd=tmp_path)

    data = write(survey, tmp_path / "in.parquet")
    targets = json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    done = process("rake", data, "--targets", targets, "-o", tmp_path / "o.parquet")
    assert done.returncode == 0, done.stderr
    assert read(tmp_path / "o.parquet").num_rows == len(REGION)
    failed = process("rake", data, "--targets", json_file(tmp_path / "x.json", {"region": {"x": 1}}),
                     "-o", tmp_path / "x.parquet")
    assert failed.returncode == 1 and "Traceback" not in failed.stderr
    assert failed.stderr.startswith(f"{entry} rake: error: "), failed.stderr
    assert process("rake", data).returncode == 2
    assert process("--help").stdout.startswith(f"usage: {entry} rake")
    version = process("--version")
    assert (version.returncode, version.stdout) == (0, f"quelm {quelm.__version__}\n")


def test_demo_still_runs(tmp_path):
    done = run("demo", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "sample survey: 3000 respondents" in done.stdout
    assert "share satisfied" in done.stdout


# ---------------------------------------------------------------------------------------
# Crossed margins, and targets from a long table (margin, category, share)

SEX = ["f", "m", "f", "f", "m", "m", "f", "m", "f", "m", "f", "m"]
AGES = [1, 1, 2, 3, 2, 3, 1, 2, 2, 3, 3, 1]
KIND = ["a", "b", "a", "b", "b", "a", "a", "b", "a", "b", "b", "a"]
# Proportions, and one set of percentages (they sum to 100 per margin).
CROSSED = {"age x sex": {"1 x f": 0.16, "1 x m": 0.14, "2 x f": 0.18, "2 x m": 0.16, "3 x f": 0.20, "3 x m": 0.16},
           "kind": {"a": 0.45, "b": 0.55}}
CROSSED_PERCENT = {margin: {k: 100 * v for k, v in shares.items()} for margin, shares in CROSSED.items()}


@pytest.fixture
def crossed_survey(tmp_path):
    table = pa.table({"age": pa.array(AGES, pa.int64()), "sex": SEX, "kind": KIND, "id": list(range(len(SEX)))})
    return table, write(table, tmp_path / "in.parquet")


def long_table(targets, share="share"):
    rows = [(m, c, s) for m, shares in targets.items() for c, s in shares.items()]
    return pa.table({"margin": [r[0] for r in rows], "category": [r[1] for r in rows],
                     share: pa.array([r[2] for r in rows], pa.float64())})


def as_report(targets):
    """A targets table shaped like the margins table of --report: a target column, the
    other columns of the report, and a category without a target."""
    table = long_table(targets, "target")
    table = table.append_column("rows", pa.array([3] * table.num_rows, pa.int64()))
    extra = pa.table({"margin": ["kind"], "category": ["c"], "target": pa.array([None], pa.float64()),
                      "rows": pa.array([0], pa.int64())})
    return pa.concat_tables([table, extra]).append_column("weighted", pa.array([0.1] * (table.num_rows + 1)))


TARGET_FORMS = {
    "json": lambda d, t: json_file(d / "t.json", t),
    "csv": lambda d, t: write(long_table(t), d / "t.csv"),
    "parquet": lambda d, t: write(long_table(t), d / "t.parquet"),
    "report table": lambda d, t: write(as_report(t), d / "t.parquet"),
    "xlsx": lambda d, t: write(long_table(t), d / "t.xlsx"),
}


@pytest.mark.parametrize("shares", [CROSSED, CROSSED_PERCENT], ids=["proportions", "percentages"])
@pytest.mark.parametrize("form", TARGET_FORMS.values(), ids=TARGET_FORMS.keys())
def test_crossed_margins_in_every_targets_form(tmp_path, crossed_survey, form, shares):
    _, data = crossed_survey
    reference = run("rake", data, "--targets", json_file(tmp_path / "ref.json", shares), "-o", tmp_path / "ref.parquet",
                    "--convergence-threshold", "1e-12")
    assert reference.returncode == 0, reference.stderr
    done = run("rake", data, "--targets", form(tmp_path, shares), "-o", tmp_path / "o.parquet",
               "--convergence-threshold", "1e-12")
    assert done.returncode == 0, done.stderr
    got = read(tmp_path / "o.parquet")
    weights = got.column("weight").to_pylist()
    # The same weights, to the bit, as the JSON form of the same targets.
    assert weights == read(tmp_path / "ref.parquet").column("weight").to_pylist()
    total = sum(weights)
    for margin, columns in (("age x sex", ("age", "sex")), ("kind", ("kind",))):
        values = list(zip(*(got.column(c).to_pylist() for c in columns)))
        for category, share in CROSSED[margin].items():
            keys = tuple(int(k) if c == "age" else k for c, k in zip(columns, category.split(" x ")))
            weighted = sum(w for w, v in zip(weights, values) if v == keys)
            assert weighted / total == pytest.approx(share, abs=1e-9), (margin, category)


def test_targets_from_the_report_give_the_same_weights(tmp_path, crossed_survey):
    _, data = crossed_survey
    targets = json_file(tmp_path / "t.json", CROSSED)
    first = run("rake", data, "--targets", targets, "-o", tmp_path / "a.parquet", "--report", tmp_path / "m.csv")
    assert first.returncode == 0, first.stderr
    again = run("rake", data, "--targets", tmp_path / "m.csv", "-o", tmp_path / "b.parquet")
    assert again.returncode == 0, again.stderr
    assert (read(tmp_path / "b.parquet").column("weight").to_pylist()
            == read(tmp_path / "a.parquet").column("weight").to_pylist())


SCHEMES = {"1": {"kind x sex": {"a x f": 0.3, "a x m": 0.4, "b x m": 0.3}},  # group 1 has no "b x f" row
           "2": {"sex": {"f": 0.4, "m": 0.6}}}


def schemes_csv(path):
    lines = ["age,margin,category,share"] + [f"{group},{margin},{category},{share}" for group, targets in SCHEMES.items()
                                             for margin, shares in targets.items() for category, share in shares.items()]
    path.write_text("\n".join(lines) + "\n")
    return path


@pytest.mark.parametrize("source", ["report", "csv"])
def test_schemes_from_a_table_with_the_scheme_by_column(tmp_path, crossed_survey, source):
    _, data = crossed_survey
    reference = run("rake", data, "--scheme-by", "age", "--schemes", json_file(tmp_path / "s.json", SCHEMES),
                    "-o", tmp_path / "a.parquet", "--report", tmp_path / "m.parquet")
    assert reference.returncode == 0, reference.stderr
    table = tmp_path / "m.parquet" if source == "report" else schemes_csv(tmp_path / "s.csv")
    done = run("rake", data, "--scheme-by", "age", "--schemes", table, "-o", tmp_path / "b.parquet")
    assert done.returncode == 0, done.stderr
    weights = read(tmp_path / "b.parquet").column("weight").to_pylist()
    assert weights == read(tmp_path / "a.parquet").column("weight").to_pylist()
    assert len(set(weights)) > 2  # both groups were raked


CLI_DOC = Path(__file__).resolve().parent.parent / "docs" / "cli.md"


def doc_block(language, name):
    """The fenced block of docs/cli.md in `language` whose info string names the file `name`."""
    (block,) = re.findall(rf"^```{language} {re.escape(name)}\n(.*?)^```", CLI_DOC.read_text(), re.S | re.M)
    return block


@pytest.mark.parametrize("form", ["csv", "parquet", "arrow", "xlsx"])
def test_group_totals_from_a_table_as_the_docs_show(tmp_path, form):
    """The example of docs/cli.md: group totals from a table give the weights of their JSON
    form, to the bit."""
    shutil.copy(Path(quelm.__file__).parent / "data" / "sample_survey.csv", tmp_path)
    (command,) = re.findall(r"^quelm rake sample_survey\.csv .*--group-totals.*$", CLI_DOC.read_text(), re.M)
    (tmp_path / "group_totals.json").write_text(doc_block("json", "group_totals.json"))
    table = _csv(tmp_path / "group_totals.csv", doc_block("csv", "group_totals.csv"))
    if form != "csv":
        table = write(read(table), tmp_path / f"group_totals.{form}")
    regions = read(tmp_path / "group_totals.csv").column("region").to_pylist()
    json_file(tmp_path / "schemes.json", {r: {"sex": {"female": 0.51, "male": 0.49}} for r in regions})
    argv = shlex.split(command)[1:]
    done = run(*argv[:argv.index("--group-totals") + 1], table.name, *argv[argv.index("--group-totals") + 2:],
               cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    weighted = read(tmp_path / "weighted.parquet")
    argv[argv.index("--group-totals") + 1] = "group_totals.json"
    argv[argv.index("-o") + 1] = "reference.parquet"
    done = run(*argv, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert weighted.column("weight").to_pylist() == read(tmp_path / "reference.parquet").column("weight").to_pylist()
    shares = json.loads(doc_block("json", "group_totals.json"))
    sums = collections.Counter()
    for region, weight in zip(weighted.column("region").to_pylist(), weighted.column("weight").to_pylist()):
        sums[region] += weight
    assert sums == pytest.approx({r: share / 100 * weighted.num_rows for r, share in shares.items()}, rel=1e-12)


@pytest.mark.parametrize("text, message", [
    ("kind,count\na,1\n", "{f}: a group totals table needs the --scheme-by column 'kind' (or group) and a share "
                           "(or total, target) column"),
    ("group,total\na,half\n", "{f}: total of group \"a\" (row 1) is not a number: \"half\""),
    ("kind,share\na,1\n,2\na,3\n", "{f}: group \"a\" appears twice (row 3)"),
], ids=["no share column", "not a number", "twice"])
def test_group_totals_table_errors(tmp_path, crossed_survey, text, message):
    _, data = crossed_survey
    totals = _csv(tmp_path / "g.csv", text)
    schemes = json_file(tmp_path / "s.json", {"a": {"sex": {"f": 0.5, "m": 0.5}}})
    done = run("rake", data, "--scheme-by", "kind", "--schemes", schemes, "--group-totals", totals,
               "-o", tmp_path / "o.parquet")
    assert _one_line_error(done) == message.format(f=totals)


@pytest.mark.parametrize("kind, values, texts", [
    (pa.bool_(), [True, False], ["true", "false"]),
    (pa.int8(), [-1, 7], ["-1", "7"]),
    (pa.uint64(), [2**64 - 1, 3], [str(2**64 - 1), "3"]),
    (pa.date32(), [datetime.date(2024, 5, 1), datetime.date(2024, 6, 1)], ["2024-05-01", "2024-06-01"]),
], ids=["bool", "int8", "uint64", "date32"])
def test_group_columns_of_other_types(tmp_path, crossed_survey, kind, values, texts):
    """--group-by and --scheme-by on columns that the engine functions do not group by rake
    with quelm.rake; the keys of the JSON files are read as the column's values."""
    table, _ = crossed_survey
    table = table.append_column("g", pa.array([None if i == 5 else values[i % 2] for i in range(len(SEX))], kind))
    data = write(table, tmp_path / "in.parquet")
    done = run("rake", data, "--targets", json_file(tmp_path / "t.json", {"sex": {"f": 0.4, "m": 0.6}}),
               "--group-by", "g", "-o", tmp_path / "a.parquet")
    assert done.returncode == 0, done.stderr
    expected = quelm.rake(table, {"sex": {"f": 0.4, "m": 0.6}}, by=["g"])
    assert read(tmp_path / "a.parquet").column("weight").to_pylist() == expected.weights.to_pylist()
    assert [line.split()[0] for line in done.stderr.splitlines()[1:4]] == [str(values[0]), str(values[1]), "__null__"]

    schemes = {texts[0]: {"sex": {"f": 0.4, "m": 0.6}}, texts[1]: {"kind": {"a": 0.3, "b": 0.7}}}
    totals = {texts[0]: 60, texts[1]: 30, "__null__": 10}
    done = run("rake", data, "--scheme-by", "g", "--schemes", json_file(tmp_path / "s.json", schemes),
               "--group-totals", json_file(tmp_path / "g.json", totals), "-o", tmp_path / "b.parquet")
    assert done.returncode == 0, done.stderr
    expected = quelm.rake(table, by="g", schemes={values[0]: schemes[texts[0]], values[1]: schemes[texts[1]]},
                          group_totals={values[0]: 60, values[1]: 30, None: 10})
    assert read(tmp_path / "b.parquet").column("weight").to_pylist() == expected.weights.to_pylist()
    assert expected.raked_groups == values


def test_crossed_margin_matches_quelm_rake_and_a_column_named_with_x_is_plain(tmp_path):
    table = pa.table({"age": pa.array(AGES, pa.int64()), "sex": SEX, "kind x size": KIND})
    data = write(table, tmp_path / "in.csv")
    targets = {"sex x age": {"f x 1": 0.2, "f x 2": 0.2, "f x 3": 0.1, "m x 1": 0.1, "m x 2": 0.2, "m x 3": 0.2},
               "kind x size": {"a": 0.4, "b": 0.6}}
    done = run("rake", data, "--targets", json_file(tmp_path / "t.json", targets), "-o", tmp_path / "o.parquet",
               "--max-cap", "2")
    assert done.returncode == 0, done.stderr
    expected = quelm.rake(read(data), {("sex", "age"): {(s, int(a)): v for (s, a), v in
                                                       ((k.split(" x "), v) for k, v in targets["sex x age"].items())},
                                       "kind x size": targets["kind x size"]}, max_cap=2.0).table
    assert read(tmp_path / "o.parquet").column("weight").to_pylist() == expected.column("weight").to_pylist()


def test_duckdb_engine_takes_crossed_margins_from_a_table(tmp_path, crossed_survey):
    pytest.importorskip("duckdb")
    table, data = crossed_survey
    targets = write(long_table(CROSSED), tmp_path / "t.csv")
    done = run("rake", data, "--targets", targets, "-o", tmp_path / "o.parquet", "--engine", "duckdb")
    assert done.returncode == 0, done.stderr
    assert "DuckDB" in done.stderr
    expected = quelm.rake(table, {("age", "sex"): {(int(k[0]), k[-1]): v for k, v in CROSSED["age x sex"].items()},
                                  "kind": CROSSED["kind"]}).table
    got = read(tmp_path / "o.parquet").sort_by("id")
    assert got.column("weight").to_pylist() == pytest.approx(expected.column("weight").to_pylist(), rel=1e-12)


def _csv(path, text):
    path.write_text(text)
    return path


TARGET_ERRORS = {
    "crossed part not a column": (lambda d: json_file(d / "t.json", {"age x gender": {"1 x f": 1}}),
                                  "{f}: column 'gender' of the crossed margin 'age x gender' is not in the input data"),
    "crossed category of one part": (lambda d: json_file(d / "t.json", {"age x sex": {"1": 1}}),
                                     "{f}: category \"1\" of the crossed margin 'age x sex' is not 2 categories joined by ' x '"),
    "crossed part not a whole number": (lambda d: json_file(d / "t.json", {"age x sex": {"one x f": 1}}),
                                        "{f}: column 'age' holds numbers, but category \"one\" of margin 'age x sex' is not a whole number"),
    "crossed share not a number": (lambda d: json_file(d / "t.json", {"age x sex": {"1 x f": None}}),
                                   "{f}: share of category \"1 x f\" in margin 'age x sex' is not a number: null"),
    "table without category": (lambda d: _csv(d / "t.csv", "margin,share\nsex,0.5\n"),
                               "{f}: a targets table needs the columns margin, category and share (or target); it has no column 'category'"),
    "table share not a number": (lambda d: _csv(d / "t.csv", "margin,category,share\nsex,f,0.5\nsex,m,half\n"),
                                 "{f}: share of category \"m\" in margin 'sex' (row 2) is not a number: \"half\""),
    "table share empty": (lambda d: _csv(d / "t.csv", "margin,category,share\nsex,f,\nsex,m,0.5\n"),
                          "{f}: share of category \"f\" in margin 'sex' (row 1) is not a number: null"),
    "table margin not in the data": (lambda d: _csv(d / "t.csv", "margin,category,share\ngender,f,0.5\n"),
                                     "{f}: column 'gender' is not in the input data"),
    "table category twice": (lambda d: _csv(d / "t.csv", "margin,category,share\nsex,f,0.5\nsex,f,0.5\n"),
                             "{f}: category \"f\" of margin 'sex' appears twice (row 2)"),
    "table with a group column": (lambda d: _csv(d / "t.csv", "kind,margin,category,target\na,sex,f,0.5\n"),
                                  "{f}: column 'kind' looks like a group column of a margins table"),
    "table of schemes as targets": (lambda d: schemes_csv(d / "s.csv"),
                                    "{f}: column 'age' looks like a group column of a margins table; targets per group in a table go to --schemes"),
    "table not found": (lambda d: d / "nope.parquet", "targets file '{f}' not found"),
    "table not parquet": (lambda d: _csv(d / "t.parquet", "margin,category,share\n"), "cannot read '{f}' as parquet: "),
}


def test_schemes_table_needs_the_scheme_by_column(tmp_path, crossed_survey):
    _, data = crossed_survey
    table = schemes_csv(tmp_path / "s.csv")
    text = _one_line_error(run("rake", data, "--scheme-by", "kind", "--schemes", table, "-o", tmp_path / "o.parquet"))
    assert text == f"{table}: a schemes table needs the --scheme-by column 'kind'"


@pytest.mark.parametrize("make, message", TARGET_ERRORS.values(), ids=TARGET_ERRORS.keys())
def test_target_errors(tmp_path, crossed_survey, make, message):
    _, data = crossed_survey
    targets = make(tmp_path)
    before = sorted(os.listdir(tmp_path))
    text = _one_line_error(run("rake", data, "--targets", targets, "-o", tmp_path / "o.parquet"))
    assert text.startswith(message.format(f=targets)), text
    assert sorted(os.listdir(tmp_path)) == before


# ---------------------------------------------------------------------------------------
# SPSS, Stata and SAS files (pyreadstat; the free-threaded interpreter has no wheel of it)

# Codes as the packages store them: 9 is a user-defined missing value of sex ("Refused"),
# None the system missing value; region 4 has no value label.
SPSS_SEX = [1, 2, 2, 1, 9, 1, 2, None, 1, 2, 2, 1]
SPSS_REGION = [1, 2, 3, 1, 2, 3, 3, 2, 1, 4, 2, 3]
SEX_LABELS = {1: "Female", 2: "Male", 9: "Refused"}
REGION_LABELS = {1: "North", 2: "South", 3: "East"}
NAMES = ["ann", "bo", "", "dee", "eve", "fay", "gus", "hal", "ida", "jo", "kim", "lu"]
LABEL_TARGETS = {"sex": {"Female": 0.52, "Male": 0.48}, "region": {"North": 0.3, "South": 0.3, "East": 0.3, "4": 0.1}}
CODE_TARGETS = {"sex": {"1": 0.52, "2": 0.48}, "region": {"1": 0.3, "2": 0.3, "3": 0.3, "4": 0.1}}


@pytest.fixture
def pyreadstat():
    return pytest.importorskip("pyreadstat")


def write_stats(pyreadstat, path):
    """A survey as SPSS or Stata stores it: codes with value labels, variable labels, a
    user-defined missing value of sex (9 in SPSS, .a in Stata), a text column with a blank."""
    import pandas as pd

    stata = path.suffix == ".dta"
    sex = [("a" if stata else 9.0) if v == 9 else (float("nan") if v is None else float(v)) for v in SPSS_SEX]
    frame = pd.DataFrame({"sex": pd.Series(sex, dtype=object if stata else float),
                          "region": [float(v) for v in SPSS_REGION], "name": NAMES,
                          "income": [1500.5 + 10 * i for i in range(len(NAMES))]})
    labels = {"sex": "Sex of respondent", "region": "Region of residence", "name": None, "income": "Net income"}
    value_labels = {"sex": {k: v for k, v in SEX_LABELS.items() if not (stata and k == 9)}, "region": REGION_LABELS}
    if stata:
        pyreadstat.write_dta(frame, path, column_labels=labels, variable_value_labels=value_labels,
                             missing_user_values={"sex": ["a"]})
    else:
        pyreadstat.write_sav(frame, path, column_labels=labels, variable_value_labels=value_labels,
                             missing_ranges={"sex": [9]}, variable_measure={"sex": "nominal", "income": "scale"})
    return path


def as_csv(path, codes=False):
    """The survey of write_stats as a CSV file: the labels (or codes), missing values empty."""
    table = pa.table({"sex": [None if v in (9, None) else (str(v) if codes else SEX_LABELS[v]) for v in SPSS_SEX],
                      "region": [str(v) if codes else REGION_LABELS.get(v, str(v)) for v in SPSS_REGION],
                      "name": [v or None for v in NAMES],
                      "income": [1500.5 + 10 * i for i in range(len(NAMES))]})
    return write(table, path)


def stats_weights(pyreadstat, path):
    reader = pyreadstat.read_dta if path.suffix == ".dta" else pyreadstat.read_sav
    frame, meta = reader(path, user_missing=True)
    return [None if w != w else w for w in frame["weight"].tolist()], frame, meta


@pytest.mark.parametrize("suffix", [".sav", ".dta"])
def test_spss_and_stata_round_trip_with_labels(tmp_path, pyreadstat, suffix):
    source = write_stats(pyreadstat, tmp_path / f"in{suffix}")
    before = source.read_bytes()
    targets = json_file(tmp_path / "t.json", LABEL_TARGETS)
    done = run("rake", source, "--targets", targets, "-o", tmp_path / f"out{suffix}")
    assert done.returncode == 0, done.stderr
    assert source.read_bytes() == before
    weights, frame, meta = stats_weights(pyreadstat, tmp_path / f"out{suffix}")
    # The codes, not the labels, with the user-defined missing value kept.
    original, original_meta = (pyreadstat.read_dta if suffix == ".dta" else pyreadstat.read_sav)(source, user_missing=True)
    for column in ("sex", "region", "name", "income"):
        assert frame[column].astype(str).tolist() == original[column].astype(str).tolist(), column
    assert meta.variable_value_labels == original_meta.variable_value_labels
    assert meta.column_names_to_labels == {**original_meta.column_names_to_labels,
                                           "weight": "Raking weight (quelm rake)"}
    if suffix == ".sav":
        assert meta.missing_ranges == {"sex": [{"lo": 9.0, "hi": 9.0}]}
        assert meta.variable_measure["sex"] == "nominal"
    else:
        assert meta.missing_user_values == {"sex": ["a"]}
    # The same weights, to the bit, as the same data with the labels in a CSV file.
    reference = run("rake", as_csv(tmp_path / "ref.csv"), "--targets", targets, "-o", tmp_path / "ref.parquet")
    assert reference.returncode == 0, reference.stderr
    assert weights == read(tmp_path / "ref.parquet").column("weight").to_pylist()
    assert len(set(w for w in weights if w is not None)) > 2


@pytest.mark.parametrize("suffix", [".sav", ".dta"])
def test_codes_option_and_other_output_formats(tmp_path, pyreadstat, suffix):
    source = write_stats(pyreadstat, tmp_path / f"in{suffix}")
    codes = run("rake", source, "--codes", "--targets", json_file(tmp_path / "c.json", CODE_TARGETS),
                "-o", tmp_path / "codes.parquet")
    assert codes.returncode == 0, codes.stderr
    got = read(tmp_path / "codes.parquet")
    assert got.column("sex").to_pylist() == [None if v == 9 else v for v in SPSS_SEX]
    reference = run("rake", as_csv(tmp_path / "ref.csv", codes=True), "--targets", tmp_path / "c.json",
                    "-o", tmp_path / "ref.parquet")
    assert got.column("weight").to_pylist() == read(tmp_path / "ref.parquet").column("weight").to_pylist()
    # Labels are the categories by default: the codes are then no category of the data.
    text = _one_line_error(run("rake", source, "--targets", tmp_path / "c.json", "-o", tmp_path / "x.parquet"))
    assert re.match(r"targets\['sex'\]: no raked row carries category '[12]' \(share ", text), text
    labelled_run = run("rake", source, "--targets", json_file(tmp_path / "t.json", LABEL_TARGETS),
                       "-o", tmp_path / "labels.csv")
    assert labelled_run.returncode == 0 and reference.returncode == 0
    out = read(tmp_path / "labels.csv")
    assert out.column("sex").to_pylist() == [None if v in (9, None) else SEX_LABELS[v] for v in SPSS_SEX]
    assert out.column("region").to_pylist()[9] == "4"  # a code without a label: its number
    assert out.column("weight").to_pylist() == pytest.approx(got.column("weight").to_pylist(), rel=1e-12)
    other = ".dta" if suffix == ".sav" else ".sav"  # to the other package: labels kept, missing as system missing
    assert run("rake", source, "--targets", tmp_path / "t.json", "-o", tmp_path / f"out{other}").returncode == 0
    weights, frame, meta = stats_weights(pyreadstat, tmp_path / f"out{other}")
    assert meta.column_names_to_labels["sex"] == "Sex of respondent"
    assert {float(k): v for k, v in meta.variable_value_labels["region"].items()} == {
        float(k): v for k, v in REGION_LABELS.items()}
    assert weights == pytest.approx(out.column("weight").to_pylist(), rel=1e-12)


# Writes in.sas7bdat from in.csv, both in the folder given as the first argument.
HAVEN_SAS = r"""
library(haven)
work <- commandArgs(trailingOnly = TRUE)[1]
d <- read.csv(file.path(work, "in.csv"), stringsAsFactors = FALSE)
attr(d$sex, "label") <- "Sex"
write_sas(d, file.path(work, "in.sas7bdat"))
"""


def test_sas_file_to_any_output(tmp_path, pyreadstat):
    """A .sas7bdat file (written with R's haven, the way SAS data reach survey people)."""
    table = pa.table({"sex": SEX, "age": pa.array(AGES, pa.float64()), "kind": KIND})
    csv = write(table, tmp_path / "in.csv")
    run_r(HAVEN_SAS, tmp_path, inputs=[csv], packages=("haven",))
    targets = json_file(tmp_path / "t.json", {"sex": {"f": 0.4, "m": 0.6}, "age": {"1": 0.3, "2": 0.3, "3": 0.4}})
    reference = run("rake", csv, "--targets", targets, "-o", tmp_path / "ref.parquet")
    assert reference.returncode == 0, reference.stderr
    expected = read(tmp_path / "ref.parquet").column("weight").to_pylist()
    for output in ("out.parquet", "out.csv", "out.arrow"):
        done = run("rake", tmp_path / "in.sas7bdat", "--targets", targets, "-o", tmp_path / output)
        assert done.returncode == 0, done.stderr
        assert read(tmp_path / output).column("weight").to_pylist() == expected
    done = run("rake", tmp_path / "in.sas7bdat", "--targets", targets, "-o", tmp_path / "out.sav")
    assert done.returncode == 0, done.stderr
    weights, _, meta = stats_weights(pyreadstat, tmp_path / "out.sav")
    assert weights == expected and meta.column_names_to_labels["weight"] == "Raking weight (quelm rake)"
    usage = run("rake", tmp_path / "in.sas7bdat", "--targets", targets, "-o", tmp_path / "out.sas7bdat")
    assert usage.returncode == 2 and "cannot write SAS files" in usage.stderr


@pytest.mark.parametrize("module, argv, message", [
    ("pyreadstat", lambda d: ["rake", d / "in.sav", "--targets", d / "t.json", "-o", d / "o.parquet"],
     "SPSS, Stata and SAS files are read and written with pyreadstat: pip install 'quelm[stats]'"),
    ("pyreadstat", lambda d: ["rake", d / "in.csv", "--targets", d / "t.json", "-o", d / "o.dta"],
     "SPSS, Stata and SAS files are read and written with pyreadstat: pip install 'quelm[stats]'"),
    ("openpyxl", lambda d: ["rake", d / "in.csv", "--targets", d / "t.xlsx", "-o", d / "o.parquet"],
     "reading '{d}/t.xlsx' needs openpyxl: pip install 'quelm[stats]'"),
], ids=["read sav", "write dta", "xlsx targets"])
def test_missing_extra_says_what_to_install(tmp_path, monkeypatch, survey, module, argv, message):
    write(survey, tmp_path / "in.csv")
    (tmp_path / "in.sav").write_bytes(b"$FL2")
    (tmp_path / "t.xlsx").write_bytes(b"PK")
    json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    monkeypatch.setitem(sys.modules, module, None)  # import fails as when it is not installed
    before = sorted(os.listdir(tmp_path))
    assert _one_line_error(run(*argv(tmp_path))) == message.format(d=tmp_path)
    assert sorted(os.listdir(tmp_path)) == before


def test_auto_engine_keeps_these_formats_in_memory(tmp_path, pyreadstat, survey):
    pytest.importorskip("duckdb")
    sav = write_stats(pyreadstat, tmp_path / "in.sav")
    big = write(survey, tmp_path / "in.parquet")
    # Both files are larger than an eighth of 8KB, where auto takes DuckDB for a Parquet
    # file written to Parquet or CSV; an SPSS input or output stays in memory.
    assert min(sav.stat().st_size, big.stat().st_size) > 8000 / 8
    for source, targets, output in ((sav, LABEL_TARGETS, "a.sav"), (big, {"region": REGION_SHARES}, "b.sav")):
        done = run("rake", source, "--targets", json_file(tmp_path / "t.json", targets), "-o", tmp_path / output,
                   "--memory-limit", "8KB")
        assert done.returncode == 0, done.stderr
        assert "DuckDB" not in done.stderr
    assert stats_weights(pyreadstat, tmp_path / "b.sav")[0] == pytest.approx(weights_by_hand(REGION, REGION_SHARES))


# ---------------------------------------------------------------------------------------
# Exit status and files: an error is exit 1 and leaves no file; the input is never written


def _sample(tmp_path):
    shutil.copy(Path(quelm.__file__).parent / "data" / "sample_survey.csv", tmp_path)
    return tmp_path / "sample_survey.csv"


SHARES_09 = {"age_group": {"18-34": 0.28, "35-54": 0.34, "55+": 0.38}, "sex": {"female": 0.45, "male": 0.45},
             "region": {"North": 0.22, "South": 0.31, "East": 0.27, "West": 0.20}}


@pytest.mark.parametrize("engine", ["memory", "duckdb"])
@pytest.mark.parametrize("strict", [False, True], ids=["warning", "strict"])
def test_not_converged_is_a_warning_or_with_strict_an_error_without_output(tmp_path, strict, engine):
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    data = _sample(tmp_path)
    targets = json_file(tmp_path / "t.json", SHARES_09)
    done = run("rake", data, "--targets", targets, "-o", tmp_path / "o.parquet", "--report", tmp_path / "r.html",
               "--engine", engine, *(["--strict"] if strict else []))
    errors = [line for line in done.stderr.splitlines() if " error: " in line]
    if strict:
        assert done.returncode == 1, done.stderr
        assert errors[0].startswith("python -m quelm rake: error: the weighting did not converge in 1 of 1 group; "
                                    "with --strict no output is written"), done.stderr
        assert sorted(os.listdir(tmp_path)) == ["sample_survey.csv", "t.json"]
    else:
        assert done.returncode == 0 and errors == [], done.stderr
        assert "python -m quelm rake: warning: the weighting did not converge in 1 of 1 group" in done.stderr
        assert (tmp_path / "o.parquet").exists() and (tmp_path / "r.html").exists()
    if engine == "memory":  # the doctor's first cause: the shares of sex sum to 0.9
        causes = [line for line in done.stderr.splitlines() if "likely cause:" in line]
        assert causes == ["python -m quelm rake: likely cause: the shares of margin 'sex' sum to 0.9 (read as "
                          "proportions), not to 1: the rows it adjusts get 90% of the weight; scale them to sum to 1"]


@pytest.mark.parametrize("output, report, message", [
    # The report fails after the output was written: neither is left.
    ("o.parquet", "m.parquet", "cannot write the report '{d}/m.parquet': the by column 'status' has the name"),
    # The output is a directory: no report either.
    ("out.parquet", "r.html", "output '{d}/out.parquet' is a directory"),
], ids=["report fails", "output fails"])
def test_a_failure_leaves_neither_output_nor_report(tmp_path, output, report, message):
    table = pa.table({"status": ["a", "b"] * 6, "sex": SEX})
    data = write(table, tmp_path / "in.parquet")
    (tmp_path / "out.parquet").mkdir()
    targets = json_file(tmp_path / "t.json", {"sex": {"f": 0.5, "m": 0.5}})
    before = sorted(os.listdir(tmp_path))
    text = _one_line_error(run("rake", data, "--targets", targets, "--group-by", "status", "-o", tmp_path / output,
                               "--report", tmp_path / report))
    assert text.startswith(message.format(d=tmp_path)), text
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(tmp_path / "out.parquet") == []


@pytest.mark.parametrize("output, report", [
    ("in.csv", None), ("./sub/../in.csv", None), ("link.csv", None), ("o.parquet", "in.csv"), ("o.csv", "o.csv"),
], ids=["same path", "other spelling", "symlink", "report on the input", "report on the output"])
def test_output_on_the_input_is_refused(tmp_path, survey, output, report):
    data = write(survey, tmp_path / "in.csv")
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.csv").symlink_to(data)
    before = data.read_bytes()
    targets = json_file(tmp_path / "t.json", {"region": REGION_SHARES})
    done = run("rake", "in.csv", "--targets", targets, "-o", output, *(["--report", report] if report else []),
               cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "is the input file" in done.stderr or "is the output file" in done.stderr
    assert data.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["in.csv", "link.csv", "sub", "t.json"]


INPUT_ERRORS = {
    "all-null target column": ("region,n,income\nnorth,1,\nsouth,2,\n", {"income": {"1": 1.0}}, [],
                               "column 'income' of '{f}' is empty (every row is null): it cannot be a target column; "
                               "fill it in, or leave it out of the weighting"),
    "all-null group column": ("region,n,wave\nnorth,1,\nsouth,2,\n", {"region": {"north": 0.5, "south": 0.5}},
                              ["--group-by", "wave"], "column 'wave' of '{f}' is empty (every row is null): it "
                              "cannot be a group column"),
    "all-null base weights": ("region,pw\nnorth,\nsouth,\n", {"region": {"north": 0.5, "south": 0.5}},
                              ["--base-weight", "pw"], "column 'pw' of '{f}' is empty (every row is null): it cannot "
                              "be the --base-weight column"),
    "header only": ("region,n\n", {"region": {"north": 1.0}}, [],
                    "input file '{f}' has no data rows (only a header): there is nothing to weight"),
    "latin-1 in a target column": (b"region,n\nnorth,1\nS\xfcd,2\n", {"region": {"north": 0.5, "S\u00fcd": 0.5}}, [],
                                   "column 'region' of '{f}' is not UTF-8 text: row 2 holds b'S\\xfcd'; give the "
                                   "file's encoding with --encoding, such as --encoding latin-1"),
    "latin-1 in another column": (b"region,city\nnorth,K\xf6ln\nsouth,Bonn\n", {"region": {"north": 0.5, "south": 0.5}},
                                  [], "column 'city' of '{f}' is not UTF-8 text: row 1 holds b'K\\xf6ln'; give the "
                                  "file's encoding with --encoding"),
}


@pytest.mark.parametrize("command", ["rake", "check"])
@pytest.mark.parametrize("text, targets, flags, message", INPUT_ERRORS.values(), ids=INPUT_ERRORS.keys())
def test_input_errors_say_what_to_do(tmp_path, command, text, targets, flags, message):
    data = tmp_path / "in.csv"
    data.write_bytes(text if isinstance(text, bytes) else text.encode())
    argv = [command, data, "--targets", json_file(tmp_path / "t.json", targets), *flags]
    before = sorted(os.listdir(tmp_path))
    done = run(*argv, *(["-o", tmp_path / "o.parquet"] if command == "rake" else []))
    assert done.returncode == 1, done.stderr
    assert done.stdout == "" and len(done.stderr.splitlines()) == 1, done.stderr
    prefix = f"python -m quelm {command}: error: "
    assert done.stderr.startswith(prefix + message.format(f=data)), done.stderr
    assert sorted(os.listdir(tmp_path)) == before


def test_encoding_option_reads_latin_1(tmp_path):
    shares = {"region": {"north": 0.4, "S\u00fcd": 0.6}}
    text = "region,city\nnorth,K\u00f6ln\nS\u00fcd,M\u00fcnchen\nS\u00fcd,Bonn\n"
    (tmp_path / "latin.csv").write_bytes(text.encode("latin-1"))
    (tmp_path / "utf8.csv").write_text(text, encoding="utf-8")
    targets = json_file(tmp_path / "t.json", shares)
    done = run("rake", tmp_path / "latin.csv", "--encoding", "latin-1", "--targets", targets, "-o", tmp_path / "a.parquet")
    assert done.returncode == 0, done.stderr
    assert run("rake", tmp_path / "utf8.csv", "--targets", targets, "-o", tmp_path / "b.parquet").returncode == 0
    got = read(tmp_path / "a.parquet")
    assert got.column("city").to_pylist() == ["K\u00f6ln", "M\u00fcnchen", "Bonn"]
    assert got.column("weight").to_pylist() == read(tmp_path / "b.parquet").column("weight").to_pylist() == [
        pytest.approx(1.2), pytest.approx(0.9), pytest.approx(0.9)]
    usage = run("rake", tmp_path / "latin.csv", "--encoding", "latin-9000", "--targets", targets, "-o", tmp_path / "c.parquet")
    assert usage.returncode == 2 and "--encoding 'latin-9000' is not a text encoding" in usage.stderr
