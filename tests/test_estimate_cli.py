"""The command line ``quelm estimate``: its numbers agree with R survey's svymean, svytotal,
svyratio and svyby to 1e-9 on apistrat and apiclus1 (linearized, by one and two columns,
JK1 replicates made by the command and the same replicate weights given as columns); the
written files (CSV, Parquet, Arrow, Excel) hold quelm.estimate's table and the printed one
shows it aligned; input files from pandas, polars and DuckDB give the same estimates; a
bootstrap repeats under its seed; bad input exits 1 naming the option and the column and
leaves no file, a usage error exits 2.

The cases call the command's entry function in the test process (as tests/test_cli.py
does); one case runs ``python -m quelm estimate`` as a subprocess. The R side is
tests/r/estimate_cli.R; its cases run where Rscript with survey is installed."""

import contextlib
import io
import math
import re
import shlex
import shutil
import subprocess
import sys
from importlib.resources import files as package_files
from pathlib import Path

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import quelm
from quelm import cli

from conftest import OptionalModule
from r_cache import run_r

pl = OptionalModule("polars")
duckdb = OptionalModule("duckdb")

R_SCRIPT = Path(__file__).parent / "r" / "estimate_cli.R"
APISTRAT = Path(str(package_files("quelm") / "data" / "apistrat.csv"))
STRAT = ["--weights", "pw", "--strata", "stype", "--fpc", "fpc"]
REL = 1e-9


def run(*args, cwd):
    """``python -m quelm estimate ARGS`` in `cwd`: exit code, stdout, stderr."""
    argv = ["estimate", *map(str, args)]
    out, err = io.StringIO(), io.StringIO()
    with contextlib.chdir(cwd), contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = cli.main(argv, prog="python -m quelm")
        except SystemExit as exit_:  # --help
            code = exit_.code if isinstance(exit_.code, int) else 1
    return subprocess.CompletedProcess(argv, code, out.getvalue(), err.getvalue())


@pytest.fixture
def api(tmp_path):
    """The bundled apistrat sample as api.csv in tmp_path (read back as a table)."""
    shutil.copy(APISTRAT, tmp_path / "api.csv")
    return pacsv.read_csv(tmp_path / "api.csv")


@pytest.fixture(scope="module")
def r_out(tmp_path_factory):
    """R's files in a folder of this module's own; the cases that use it skip where Rscript
    with survey is missing."""
    return run_r(R_SCRIPT, tmp_path_factory.mktemp("estimate_r"))


def _reference(r_out, case):
    types = {name: pa.string() for name in ("by1", "by2", "category")}
    rows = pacsv.read_csv(r_out / "estimates.csv", convert_options=pacsv.ConvertOptions(column_types=types))
    return {(r["by1"] or "", r["by2"] or "", r["statistic"], r["variable"], r["category"] or ""): r
            for r in rows.to_pylist() if r["case"] == case}


def _close(ours, theirs, what):
    assert ours is not None and theirs is not None, what
    assert abs(ours - theirs) <= REL * abs(theirs), (what, ours, theirs)


def _rscales_arguments(r_out, form):
    rows = pacsv.read_csv(r_out / "rscales.csv").to_pylist()
    scale, rscales = rows[0]["scale"], [r["rscales"] for r in rows]
    assert len(rscales) == 15 and len({r["scale"] for r in rows}) == 1
    if form == "scale":
        return ["--scale", repr(scale)]
    # the same variance as a scale of 1 and a scale per replicate
    return ["--scale", "1", "--rscales", *[repr(scale * r) for r in rscales]]


# case: (R's case, the file R wrote, the options, the by columns as the output names them)
R_CASES = {
    "stratified": ("strat", "apistrat.csv",
                   [*STRAT, "--mean", "api00", "enroll", "--total", "enroll", "--proportion", "sch.wide",
                    "--ratio", "api00/api99"], []),
    "stratified by stype": ("strat_by", "apistrat.csv",
                            [*STRAT, "--mean", "api00", "--proportion", "sch.wide", "--ratio", "api00/api99",
                             "--by", "stype"], ["stype"]),
    "clusters by two columns": ("clus1_two", "apiclus1.csv",
                                ["--weights", "pw", "--psu", "dnum", "--fpc", "fpc", "--total", "enroll",
                                 "--by", "stype,sch.wide"], ["stype", "sch.wide"]),
    "jk1 made": ("jk1", "apiclus1.csv",
                 ["--weights", "pw", "--psu", "dnum", "--fpc", "fpc", "--replicates", "jk1", "--mean", "api00",
                  "--total", "enroll"], []),
    "jk1 made, by stype": ("jk1", "apiclus1.csv",
                           ["--weights", "pw", "--psu", "dnum", "--fpc", "fpc", "--replicates", "jk1", "--mean",
                            "api00", "--by", "stype"], ["stype"]),
}


@pytest.mark.parametrize("output", ["out.csv", "out.parquet"])
@pytest.mark.parametrize("case", list(R_CASES))
def test_estimates_match_survey(r_out, case, output):
    name, data, options, by = R_CASES[case]
    ref = _reference(r_out, name)
    done = run(data, *options, "-o", output, cwd=r_out)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "" and f"estimates to {output}" in done.stderr
    path = r_out / output
    rows = (pq.read_table(path) if output.endswith(".parquet") else pacsv.read_csv(path)).to_pylist()
    path.unlink()
    matched = set()
    for row in rows:
        domain = [str(row[column]) for column in by] + [""] * (2 - len(by))
        key = (*domain, row["statistic"], row["variable"], row["category"] or "")
        theirs = ref[key]
        _close(row["estimate"], theirs["estimate"], (key, "estimate"))
        _close(row["se"], theirs["se"], (key, "se"))
        if theirs["deff"] is not None and not math.isnan(theirs["deff"]):
            _close(row["deff"], theirs["deff"], (key, "deff"))
        matched.add(key)
    assert len(matched) == len(rows), rows
    assert matched <= set(ref)
    if name == "jk1":
        assert len(matched) == (3 if by else 2)
    else:
        assert matched == set(ref)


@pytest.mark.parametrize("form", ["scale", "rscales"])
def test_given_replicate_weights_match_svrepdesign(r_out, form):
    ref = _reference(r_out, "given")
    reps = [f"rep{i}" for i in range(1, 16)]
    done = run("apiclus1_reps.csv", "--weights", "pw", "--replicate-weights", *reps, *_rscales_arguments(r_out, form),
               "--mean", "api00", "--ratio", "api00/api99", "-o", f"given_{form}.parquet", cwd=r_out)
    assert done.returncode == 0, done.stderr
    assert "ReplicateDesign: given, 15 replicates" in done.stderr
    rows = pq.read_table(r_out / f"given_{form}.parquet").to_pylist()
    assert [(r["statistic"], r["variable"]) for r in rows] == [("mean", "api00"), ("ratio", "api00/api99")]
    for row in rows:
        theirs = ref[("", "", row["statistic"], row["variable"], "")]
        _close(row["estimate"], theirs["estimate"], (row["variable"], "estimate"))
        _close(row["se"], theirs["se"], (row["variable"], "se"))


def _library_table(table, design_options, replicates=None, **asked):
    design = quelm.design(table, **design_options)
    if replicates is not None:
        design = design.replicates(**replicates)
    return quelm.estimate(design, **asked)


ASKED = dict(mean=["api00"], total=["enroll"], proportion=["awards"], ratio=[("api00", "api99")], by=["stype"])
ASKED_FLAGS = ["--mean", "api00", "--total", "enroll", "--proportion", "awards", "--ratio", "api00/api99",
               "--by", "stype"]
STRAT_DESIGN = dict(weights="pw", strata="stype", fpc="fpc")


def _read_xlsx(path):
    import openpyxl

    sheet = openpyxl.load_workbook(path, read_only=True).worksheets[0]
    header, *rows = list(sheet.iter_rows(values_only=True))
    return {name: [row[i] for row in rows] for i, name in enumerate(header)}


@pytest.mark.parametrize("output", ["est.csv", "est.parquet", "est.arrow", "est.xlsx"])
def test_written_file_is_the_library_table(tmp_path, api, output):
    if output.endswith(".xlsx"):
        pytest.importorskip("openpyxl")
    done = run("api.csv", *STRAT, *ASKED_FLAGS, "-o", output, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == f"wrote 15 estimates to {output}"
    want = _library_table(api, STRAT_DESIGN, **ASKED).to_pydict()
    path = tmp_path / output
    if output.endswith(".xlsx"):
        got = _read_xlsx(path)
    elif output.endswith(".csv"):
        got = pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
            column_types={"category": pa.string()}, strings_can_be_null=True)).to_pydict()
    elif output.endswith(".parquet"):
        got = pq.read_table(path).to_pydict()
    else:
        got = ipc.open_file(path).read_all().to_pydict()
    assert list(got) == list(want)
    if output.endswith(".xlsx"):
        # openpyxl writes a double with 16 significant digits (Excel shows 15)
        for name in ("estimate", "se", "ci_low", "ci_high", "deff"):
            assert got[name] == pytest.approx(want.pop(name), rel=1e-15, abs=0), name
            del got[name]
    assert got == want  # every double as written, to the bit
    assert sorted(set(got["category"]) - {None}) == ["No", "Yes"]
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []  # no temporary file left


def test_printed_table_is_aligned_and_shows_the_estimates(tmp_path, api):
    done = run("api.csv", *STRAT, *ASKED_FLAGS, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    want = _library_table(api, STRAT_DESIGN, **ASKED).to_pylist()
    assert len(lines) == 1 + len(want)
    # numbers are right-aligned under their names: every line ends at one column
    assert len({len(line) for line in lines}) == 1
    header = lines[0]
    for name in ("estimate", "se", "ci_low", "ci_high", "deff", "n"):
        end = header.index(name) + len(name)
        assert all(line[end:end + 1] in ("", " ") and line[end - 1] != " " for line in lines[1:]), name
    assert header.split() == list(want[0])
    for line, row in zip(lines[1:], want):
        cells = line.split()
        assert cells[0] == row["stype"] and cells[1] == row["variable"]
        numbers = [float(v) for v in cells[-6:-1]]
        for value, column in zip(numbers, ("estimate", "se", "ci_low", "ci_high", "deff")):
            assert value == pytest.approx(row[column], rel=5e-7), (row, column)
        assert int(cells[-1]) == row["n"]
        assert (row["category"] in cells) == (row["statistic"] == "proportion")
    assert "<quelm.Design: 200 rows, 3 strata, 200 PSUs" in done.stderr


@pytest.mark.parametrize("producer", ["pandas", "polars", "duckdb"])
def test_input_files_of_each_producer(tmp_path, api, producer):
    pytest.importorskip(producer)
    if producer == "pandas":
        api.to_pandas().to_parquet(tmp_path / "in.parquet")
        source = "in.parquet"
    elif producer == "polars":
        pl.from_arrow(api).write_csv(tmp_path / "in.csv")
        source = "in.csv"
    else:
        connection = duckdb.connect()
        connection.register("api", api)
        connection.sql(f"copy (select * from api) to '{tmp_path / 'in.parquet'}' (format parquet)")
        source = "in.parquet"
    done = run(source, *STRAT, *ASKED_FLAGS, "--level", "0.9", "-o", "est.parquet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pq.read_table(tmp_path / "est.parquet")
    want = _library_table(api, STRAT_DESIGN, level=0.9, **ASKED)
    for column in ("estimate", "se", "ci_low", "ci_high", "deff"):
        assert got.column(column).to_pylist() == pytest.approx(want.column(column).to_pylist(), rel=1e-12), column
    z = 1.6448536269514722  # the 90% interval
    assert got.column("ci_high").to_pylist()[0] == pytest.approx(
        got.column("estimate").to_pylist()[0] + z * got.column("se").to_pylist()[0], rel=1e-12)


REPLICATE_CASES = {
    "jkn": (["--replicates", "jkn"], dict(method="jkn")),
    "bootstrap": (["--replicates", "bootstrap", "--replicate-count", "30", "--seed", "7"],
                  dict(method="bootstrap", replicates=30, seed=7)),
    "subbootstrap, mse": (["--replicates", "subbootstrap", "--seed", "11", "--mse"],
                          dict(method="subbootstrap", seed=11, mse=True)),
}


@pytest.mark.parametrize("flags, replicates", REPLICATE_CASES.values(), ids=REPLICATE_CASES.keys())
def test_replicate_methods_give_the_library_table(tmp_path, api, flags, replicates):
    done = run("api.csv", *STRAT, *flags, *ASKED_FLAGS, "-o", "est.parquet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pq.read_table(tmp_path / "est.parquet")
    want = _library_table(api, STRAT_DESIGN, replicates, **ASKED)
    assert got.equals(want)
    linearized = _library_table(api, STRAT_DESIGN, **ASKED)
    assert got.column("se").to_pylist() != linearized.column("se").to_pylist()


def test_bootstrap_without_a_seed_prints_the_one_it_drew(tmp_path, api):
    first = run("api.csv", *STRAT, "--replicates", "bootstrap", "--mean", "api00", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    line = first.stderr.splitlines()[-1]
    seed = int(line.split("--seed ")[1].split(";")[0])
    again = run("api.csv", *STRAT, "--replicates", "bootstrap", "--seed", seed, "--mean", "api00", cwd=tmp_path)
    assert again.returncode == 0 and again.stdout == first.stdout
    assert "--seed" not in again.stderr


def test_proportions_of_a_numeric_column_and_ratio_names_with_a_slash(tmp_path, api):
    table = api.append_column("api00/99", pa.array([1.0] * api.num_rows)).append_column(
        "meals_band", pa.array([m // 50 for m in api.column("meals").to_pylist()]))
    pq.write_table(table, tmp_path / "in.parquet")
    done = run("in.parquet", "--weights", "pw", "--proportion", "meals_band", "--ratio", "api00/99/api00",
               "-o", "est.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pacsv.read_csv(tmp_path / "est.csv", convert_options=pacsv.ConvertOptions(
        column_types={"category": pa.string()}, strings_can_be_null=True)).to_pylist()
    shares = [r for r in got if r["statistic"] == "proportion"]
    assert [r["category"] for r in shares] == ["0", "1", "2"]
    assert sum(r["estimate"] for r in shares) == pytest.approx(1.0, rel=1e-12)
    (ratio,) = [r for r in got if r["statistic"] == "ratio"]
    assert ratio["variable"] == "api00/99/api00"
    weights, meals, api00 = (api.column(c).to_pylist() for c in ("pw", "meals", "api00"))
    assert shares[0]["estimate"] == pytest.approx(
        sum(w for w, m in zip(weights, meals) if m < 50) / sum(weights), rel=1e-12)
    assert ratio["estimate"] == pytest.approx(sum(weights) / sum(w * a for w, a in zip(weights, api00)), rel=1e-12)


def _with_column(table, name, values):
    index = table.schema.get_field_index(name)
    return table.set_column(index, name, pa.array(values))


# case: (a change of the data or None, the options, what the one error line says)
BAD_INPUT = {
    "missing mean column": (None, ["--mean", "api01"], "--mean: the data have no column 'api01'"),
    "missing by column": (None, ["--mean", "api00", "--by", "stype,region"], "--by: the data have no column 'region'"),
    "missing weights column": (None, ["--weights", "w", "--mean", "api00"], "--weights: the data have no column 'w'"),
    "ratio without a slash": (None, ["--ratio", "api00"],
                              "--ratio 'api00' is not two columns written NUM/DEN (such as api00/api99)"),
    "ratio of a missing column": (None, ["--ratio", "api00/api98"], "--ratio: the data have no column 'api98'"),
    "ratio over zero": (("api99", [0] * 200), ["--ratio", "api00/api99"],
                        "--ratio: column 'api99' has a weighted total of 0, so the ratio has no value"),
    "zero weight": (("pw", [1.0] * 5 + [0.0] + [1.0] * 194), ["--mean", "api00"],
                    "--weights: column 'pw' has 0.0 in row 5, which is not a positive finite number"),
    "negative weight": (("pw", [-2.5] + [1.0] * 199), ["--mean", "api00"],
                        "--weights: column 'pw' has -2.5 in row 0, which is not a positive finite number"),
    "text as a mean": (None, ["--mean", "stype"], "--mean: column 'stype' is not numeric (type string)"),
    "lonely psu": (("stype", ["E"] * 199 + ["H"]), ["--mean", "api00"],
                   "--strata: stratum 'H' has only one PSU (--lonely-psu fail; choose 'remove', 'adjust', "
                   "'average' or 'certainty')"),
    "brr on strata of many units": (None, ["--mean", "api00", "--replicates", "brr"],
                                    "--strata: stratum 'M' has 50 PSUs; balanced repeated replication takes "
                                    "strata of exactly 2 PSUs"),
}


@pytest.mark.parametrize("change, options, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_exits_1_naming_the_column_and_writes_nothing(tmp_path, api, change, options, message):
    table = api if change is None else _with_column(api, *change)
    pq.write_table(table, tmp_path / "in.parquet")
    (tmp_path / "kept.csv").write_text("an earlier file\n")
    design = [] if "--weights" in options else ["--weights", "pw", "--strata", "stype"]
    for output in ("new.csv", "kept.csv"):
        done = run("in.parquet", *design, *options, "-o", output, cwd=tmp_path)
        assert done.returncode == 1
        assert done.stderr.startswith("python -m quelm estimate: error: " + message), done.stderr
        assert len(done.stderr.splitlines()) == 1 and done.stdout == ""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["api.csv", "in.parquet", "kept.csv"]
    assert (tmp_path / "kept.csv").read_text() == "an earlier file\n"


BAD_VALUES = {
    "level": (["--level", "1.5"], "--level 1.5 must lie between 0 and 1"),
    "level not a number": (["--level", "high"], "--level 'high' is not a number"),
    "fay rho": (["--replicates", "fay", "--fay-rho", "1"], "--fay-rho 1.0 must lie between 0 and 1"),
    "replicate count": (["--replicates", "bootstrap", "--replicate-count", "1"], "--replicate-count 1 must be 2 or more"),
    "method": (["--replicates", "jackknife"], "--replicates 'jackknife' is not one of its choices"),
    "scale": (["--replicate-weights", "pw", "--scale", "0"], "--scale 0.0 must be a positive number"),
}


@pytest.mark.parametrize("options, message", BAD_VALUES.values(), ids=BAD_VALUES.keys())
def test_bad_option_values_exit_1(tmp_path, api, options, message):
    done = run("api.csv", "--mean", "api00", *options, "-o", "est.csv", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(f"python -m quelm estimate: error: {message}"), done.stderr
    assert not (tmp_path / "est.csv").exists()


USAGE = {
    "no estimate": (["--weights", "pw"], "name the estimates: give --mean, --total, --proportion or --ratio"),
    "scale alone": (["--mean", "api00", "--scale", "2"], "--scale goes with --replicate-weights"),
    "both replicate forms": (["--mean", "api00", "--replicates", "jk1", "--replicate-weights", "pw", "--scale", "1"],
                             "give --replicates (replicate weights made from the design) or --replicate-weights"),
    "strata with given replicates": (["--mean", "api00", "--strata", "stype", "--replicate-weights", "pw",
                                      "--scale", "1"], "--strata cannot be combined with --replicate-weights"),
    "replicate weights without a scale": (["--mean", "api00", "--replicate-weights", "pw"],
                                          "--replicate-weights needs --scale"),
    "seed without a bootstrap": (["--mean", "api00", "--replicates", "jkn", "--seed", "1"],
                                 "--seed goes with --replicates bootstrap or subbootstrap, not jkn"),
    "seed alone": (["--mean", "api00", "--seed", "1"], "--seed goes with --replicates"),
    "ultimate cluster with given replicates": (["--mean", "api00", "--ultimate-cluster", "--replicate-weights", "pw",
                                                "--scale", "1"],
                                               "--ultimate-cluster cannot be combined with --replicate-weights"),
    "domain lonely with replicates": (["--mean", "api00", "--strata", "stype", "--adjust-domain-lonely",
                                       "--replicates", "jkn"],
                                      "--adjust-domain-lonely shapes the linearized variance; the variance of "
                                      "--replicates jkn comes from the replicates"),
    "output is the input": (["--mean", "api00", "-o", "api.csv"], "--output 'api.csv' is the input file"),
    "unknown extension": (["--mean", "api00", "-o", "est.txt"], "cannot tell the format of 'est.txt'"),
}


@pytest.mark.parametrize("options, message", USAGE.values(), ids=USAGE.keys())
def test_usage_errors_exit_2(tmp_path, api, options, message):
    before = (tmp_path / "api.csv").read_bytes()
    done = run("api.csv", *options, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: ") and f"error: {message}" in done.stderr, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["api.csv"]
    assert (tmp_path / "api.csv").read_bytes() == before


def test_entry_point_as_a_subprocess(tmp_path, api):
    done = subprocess.run([sys.executable, "-m", "quelm", "estimate", "api.csv", *STRAT, "--mean", "api00",
                           "--by", "stype"], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["stype", "variable", "category", "statistic", "estimate", "se", "ci_low",
                                "ci_high", "deff", "n"]
    assert [line.split()[0] for line in lines[1:]] == ["E", "H", "M"]
    help_ = subprocess.run([sys.executable, "-m", "quelm", "--help"], capture_output=True, text=True)
    assert "quelm estimate INPUT" in help_.stdout + help_.stderr


def _documented_runs():
    """(command, printed table) of the examples of quelm estimate in docs/cli.md: each sh
    block that runs the command on the bundled sample, with the text block after it."""
    text = (Path(__file__).resolve().parent.parent / "docs" / "cli.md").read_text(encoding="utf-8")
    fences = re.findall(r"^```(\w*)[^\n]*\n(.*?)^```", text, re.S | re.M)
    return [(code.strip(), after) for (language, code), (next_language, after) in zip(fences, fences[1:])
            if language == "sh" and code.startswith("quelm estimate python/") and next_language == "text"]


def test_the_documented_examples_print_what_the_docs_show():
    runs = _documented_runs()
    assert len(runs) == 2
    root = Path(__file__).resolve().parent.parent
    for command, printed in runs:
        done = run(*shlex.split(command)[2:], cwd=root)
        assert done.returncode == 0, done.stderr
        assert done.stdout == printed, command


def _two_stage(api):
    """apistrat read as a two-stage sample: districts in each school type, schools in each
    district, with population counts at both stages (twice the districts sampled per type,
    three times the schools sampled per district)."""
    import pyarrow.compute as pc

    districts = api.group_by(["stype", "dnum"]).aggregate([]).group_by("stype").aggregate([("dnum", "count")])
    per_type = dict(zip(districts.column("stype").to_pylist(), districts.column("dnum_count").to_pylist()))
    schools = api.group_by(["stype", "dnum"]).aggregate([("snum", "count")])
    per_district = {(s, d): n for s, d, n in zip(*(schools.column(c).to_pylist()
                                                   for c in ("stype", "dnum", "snum_count")))}
    fpc1 = [2 * per_type[s] for s in api.column("stype").to_pylist()]
    fpc2 = [3 * per_district[(s, d)] for s, d in zip(api.column("stype").to_pylist(), api.column("dnum").to_pylist())]
    assert pc.max(api.column("pw")).as_py() > 0
    return api.append_column("fpc1", pa.array(fpc1, pa.float64())).append_column("fpc2", pa.array(fpc2, pa.float64()))


def test_multi_stage_design_options(tmp_path, api):
    """--psu, --strata and --fpc take one column per stage, commas between, as quelm.design
    takes lists; the second stage changes the standard errors."""
    table = _two_stage(api)
    pacsv.write_csv(table, tmp_path / "two.csv")
    flags = ["--weights", "pw", "--strata", "stype,", "--psu", "dnum,snum", "--fpc", "fpc1,fpc2",
             "--lonely-psu", "adjust"]
    done = run("two.csv", *flags, "--mean", "api00", "--total", "enroll", "--by", "stype", "-o", "est.parquet",
               cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pq.read_table(tmp_path / "est.parquet").to_pydict()
    design = dict(weights="pw", strata=["stype", None], psu=["dnum", "snum"], fpc=["fpc1", "fpc2"],
                  lonely_psu="adjust")
    want = _library_table(table, design, mean=["api00"], total=["enroll"], by=["stype"]).to_pydict()
    assert got == want
    first_stage = _library_table(table, dict(weights="pw", strata="stype", psu="dnum", fpc="fpc1",
                                             lonely_psu="adjust"),
                                 mean=["api00"], total=["enroll"], by=["stype"]).to_pydict()
    assert got["estimate"] == first_stage["estimate"]
    assert all(a > b for a, b in zip(got["se"], first_stage["se"]))
    bad = run("two.csv", "--weights", "pw", "--psu", "dnum,nope", "--mean", "api00", cwd=tmp_path)
    assert bad.returncode == 1 and "nope" in bad.stderr, bad.stderr


@pytest.mark.parametrize("flag, keyword", [("--ultimate-cluster", "ultimate_cluster"),
                                           ("--adjust-domain-lonely", "adjust_domain_lonely")])
def test_design_switches_are_the_library_keywords(tmp_path, api, flag, keyword):
    """--ultimate-cluster and --adjust-domain-lonely give quelm.design's ultimate_cluster and
    adjust_domain_lonely, which change the standard errors of this two-stage sample's
    domains."""
    table = _two_stage(api)
    pacsv.write_csv(table, tmp_path / "two.csv")
    flags = ["--weights", "pw", "--strata", "stype,", "--psu", "dnum,snum", "--fpc", "fpc1,fpc2",
             "--lonely-psu", "adjust"]
    done = run("two.csv", *flags, flag, "--mean", "api00", "--total", "enroll", "--by", "sch.wide",
               "-o", "est.parquet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    got = pq.read_table(tmp_path / "est.parquet").to_pydict()
    design = dict(weights="pw", strata=["stype", None], psu=["dnum", "snum"], fpc=["fpc1", "fpc2"],
                  lonely_psu="adjust")
    asked = dict(mean=["api00"], total=["enroll"], by=["sch.wide"])
    assert got == _library_table(table, {**design, keyword: True}, **asked).to_pydict()
    plain = _library_table(table, design, **asked).to_pydict()
    assert got["estimate"] == plain["estimate"] and got["se"] != plain["se"]
