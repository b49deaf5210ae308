"""quelm rake and quelm calibrate with --replicates: the written file carries, beside the
weight column, one column per replicate (weight_rep1, ...) equal bit for bit to the
replicate weights of quelm.rake / quelm.calibrate on quelm.design(...).replicates(...), in
the input's row order, from CSV and Parquet; quelm estimate on that file, given the scale
(and rscales) that the command prints, gives the standard errors of result.estimate();
options that cannot combine are usage errors (exit status 2), a design column that cannot
be used an error naming it (exit status 1), and neither writes a file. The input is the
bundled apistrat sample (strata stype, fpc fpc, weights pw; its districts dnum as clusters
for the jackknife of a one-stage cluster sample)."""

import json
import re
import shlex
from importlib.resources import files as package_files

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import quelm

from test_cli import run

TARGETS = {"sch.wide": {"Yes": 0.8, "No": 0.2}, "awards": {"Yes": 0.6, "No": 0.4}}
TOTALS = {"sch.wide": {"Yes": 5000, "No": 1194}, "api99": 3914069}

# name: (the command's design options, quelm.design's arguments, the method, replicates()' options)
CASES = {
    "jk1 clusters": (["--psu", "dnum", "--replicates", "jk1"], dict(psu="dnum"), "jk1", {}),
    "jkn strata fpc": (["--strata", "stype", "--fpc", "fpc", "--replicates", "jkn"],
                       dict(strata="stype", fpc="fpc"), "jkn", {}),
    "bootstrap seed": (["--strata", "stype", "--psu", "dnum", "--replicates", "bootstrap", "--replicate-count", "20",
                        "--seed", "7"], dict(strata="stype", psu="dnum"), "bootstrap", dict(replicates=20, seed=7)),
}


@pytest.fixture(scope="module")
def apistrat():
    path = package_files("quelm") / "data" / "apistrat.csv"
    return pacsv.read_csv(str(path))


@pytest.fixture
def inputs(tmp_path, apistrat):
    """apistrat as in.csv and in.parquet, the targets as t.json, the totals as tot.json."""
    pacsv.write_csv(apistrat, tmp_path / "in.csv")
    pq.write_table(apistrat, tmp_path / "in.parquet")
    (tmp_path / "t.json").write_text(json.dumps(TARGETS))
    (tmp_path / "tot.json").write_text(json.dumps(TOTALS))
    return apistrat


def read(path):
    return pq.read_table(path) if path.suffix == ".parquet" else pacsv.read_csv(path)


def weighted(command, table, design, method, options):
    """What the library gives for the command's weighting of the replicate design."""
    replicated = quelm.design(table, weights="pw", **design).replicates(method, **options)
    if command == "rake":
        return quelm.rake(replicated, TARGETS)
    return quelm.calibrate(replicated, TOTALS)


def command_line(command, source, out, design_options):
    given = ["--targets", "t.json"] if command == "rake" else ["--totals", "tot.json"]
    return [command, source, *given, "--base-weight", "pw", *design_options, "-o", out]


@pytest.mark.parametrize("command", ["rake", "calibrate"])
@pytest.mark.parametrize("source, out", [("in.csv", "out.csv"), ("in.parquet", "out.parquet")])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_written_replicates_are_the_librarys(tmp_path, inputs, command, source, out, case):
    design_options, design, method, options = case
    done = run(*command_line(command, source, out, design_options), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = weighted(command, inputs, design, method, options)
    reps = expected.replicate_weights
    names = [f"weight_rep{i}" for i in range(1, reps.num_columns + 1)]
    written = read(tmp_path / out)
    assert written.column_names == [*inputs.column_names, "weight", *names]
    assert written.select(inputs.column_names).equals(inputs)  # the input's rows, in its order
    np.testing.assert_array_equal(written.column("weight").to_numpy(), expected.weights.to_numpy())
    for name, column in zip(names, reps.columns):
        np.testing.assert_array_equal(written.column(name).to_numpy(), column.to_numpy(), err_msg=name)
    assert f"and {reps.num_columns} replicate weight columns to {out}" in done.stderr
    # The replicates differ from the full sample and from each other: re-weighted, not copies.
    matrix = np.column_stack([written.column(name).to_numpy() for name in names])
    assert not np.allclose(matrix[:, 0], written.column("weight").to_numpy())
    assert len({tuple(col) for col in matrix.T}) > 1


def _printed_design(stderr):
    """The --scale (and --rscales, --mse) that the command prints for quelm estimate."""
    line = next(line for line in stderr.splitlines() if line.startswith("replicates: "))
    scale = re.search(r"--scale (\S+)", line).group(1)
    extra = ["--scale", scale] + (["--mse"] if " --mse" in line else [])
    rscales = [line for line in stderr.splitlines() if line.startswith("rscales: ")]
    if rscales:
        extra += ["--rscales", *rscales[0].split()[1:]]
    return extra


@pytest.mark.parametrize("command", ["rake", "calibrate"])
@pytest.mark.parametrize("case, mse", [(CASES["jk1 clusters"], False), (CASES["jkn strata fpc"], False),
                                       (CASES["bootstrap seed"], True)], ids=["jk1", "jkn", "bootstrap mse"])
def test_estimate_on_the_written_file_gives_the_results_standard_errors(tmp_path, inputs, command, case, mse):
    design_options, design, method, options = case
    design_options = design_options + (["--mse"] if mse else [])
    done = run(*command_line(command, "in.parquet", "out.parquet", design_options), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = weighted(command, inputs, design, method, dict(options, mse=mse))
    names = [f"weight_rep{i}" for i in range(1, expected.replicate_weights.num_columns + 1)]
    estimated = run("estimate", "out.parquet", "--weights", "weight", "--replicate-weights", *names,
                    *_printed_design(done.stderr), "--mean", "api00", "--total", "enroll", "--proportion", "stype",
                    "--by", "sch.wide", "-o", "est.parquet", cwd=tmp_path)
    assert estimated.returncode == 0, estimated.stderr
    ours = pq.read_table(tmp_path / "est.parquet")
    theirs = pa.table(expected.estimate(mean="api00", total="enroll", proportion="stype", by="sch.wide"))
    assert ours.num_rows == theirs.num_rows > 4
    for column in ("estimate", "se"):
        np.testing.assert_allclose(ours.column(column).to_numpy(), theirs.column(column).to_numpy(),
                                   rtol=1e-12, atol=0, err_msg=column)


def test_a_drawn_seed_is_printed_and_draws_the_same_replicates(tmp_path, inputs):
    first = run("rake", "in.csv", "--targets", "t.json", "--base-weight", "pw", "--strata", "stype",
                "--replicates", "bootstrap", "--replicate-count", "5", "-o", "a.parquet", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    seed = re.search(r"drawn with --seed (\d+);", first.stderr).group(1)
    again = run("rake", "in.csv", "--targets", "t.json", "--base-weight", "pw", "--strata", "stype",
                "--replicates", "bootstrap", "--replicate-count", "5", "--seed", seed, "-o", "b.parquet", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert "drawn with --seed" not in again.stderr
    assert pq.read_table(tmp_path / "a.parquet").equals(pq.read_table(tmp_path / "b.parquet"))


@pytest.mark.parametrize("command", ["rake", "calibrate"])
def test_without_base_weights_the_design_weights_are_1(tmp_path, inputs, command):
    done = run(*command_line(command, "in.parquet", "out.parquet", CASES["jk1 clusters"][0])[:4], "--psu", "dnum",
               "--replicates", "jk1", "-o", "out.parquet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    ones = inputs.append_column("one", pa.array(np.ones(inputs.num_rows)))
    replicated = quelm.design(ones, weights="one", psu="dnum").replicates("jk1")
    expected = quelm.rake(replicated, TARGETS) if command == "rake" else quelm.calibrate(replicated, TOTALS)
    written = pq.read_table(tmp_path / "out.parquet")
    assert written.column_names[:len(inputs.column_names) + 1] == [*inputs.column_names, "weight"]
    for i, column in enumerate(expected.replicate_weights.columns, 1):
        np.testing.assert_array_equal(written.column(f"weight_rep{i}").to_numpy(), column.to_numpy())


@pytest.mark.parametrize("producer", ["pandas", "polars", "duckdb"])
def test_input_files_of_other_producers(tmp_path, inputs, producer):
    # The same rows written by pandas, polars or DuckDB give the same replicate columns.
    path = tmp_path / "produced.parquet"
    if producer == "pandas":
        pytest.importorskip("pandas")
        inputs.to_pandas().to_parquet(path)
    elif producer == "polars":
        pl = pytest.importorskip("polars")
        pl.from_arrow(inputs).write_parquet(path)
    else:
        duckdb = pytest.importorskip("duckdb")
        connection = duckdb.connect()
        connection.execute(f"COPY (SELECT * FROM read_parquet('{tmp_path / 'in.parquet'}')) TO '{path}' (FORMAT PARQUET)")
        connection.close()
    design_options = CASES["jkn strata fpc"][0]
    for source, out in (("in.parquet", "ref.parquet"), (path.name, "out.parquet")):
        done = run(*command_line("rake", source, out, design_options), cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    ref, ours = pq.read_table(tmp_path / "ref.parquet"), pq.read_table(tmp_path / "out.parquet")
    names = [n for n in ref.column_names if n.startswith("weight")]
    assert len(names) == 201
    for name in names:
        np.testing.assert_array_equal(ours.column(name).to_numpy(), ref.column(name).to_numpy(), err_msg=name)


USAGE = {
    "strata without replicates": (["--strata", "stype"], "--strata goes with --replicates"),
    "psu without replicates": (["--psu", "dnum"], "--psu goes with --replicates"),
    "lonely psu without replicates": (["--lonely-psu", "adjust"], "--lonely-psu goes with --replicates"),
    "seed without replicates": (["--seed", "3"], "--seed goes with --replicates"),
    "mse without replicates": (["--mse"], "--mse goes with --replicates"),
    "seed with jkn": (["--strata", "stype", "--replicates", "jkn", "--seed", "3"], "--seed goes with --replicates "
                      "bootstrap or subbootstrap, not jkn"),
    "fay rho with brr": (["--strata", "stype", "--replicates", "brr", "--fay-rho", "0.3"], "--fay-rho goes with "
                         "--replicates fay"),
    "count with jk1": (["--replicates", "jk1", "--replicate-count", "9"], "--replicate-count does not go with"),
    "frequency": (["--replicates", "jk1", "--frequency", "enroll"], "--frequency cannot be combined with --replicates"),
}


@pytest.mark.parametrize("command", ["rake", "calibrate"])
@pytest.mark.parametrize("extra, says", USAGE.values(), ids=USAGE.keys())
def test_bad_combinations_exit_2(tmp_path, inputs, command, extra, says):
    done = run(*command_line(command, "in.parquet", "out.parquet", extra), cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert says in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "out.parquet").exists()


def test_duckdb_engine_with_replicates_exits_2(tmp_path, inputs):
    done = run(*command_line("rake", "in.parquet", "out.parquet", ["--replicates", "jk1", "--engine", "duckdb"]),
               cwd=tmp_path)
    assert done.returncode == 2 and "--replicates weights in memory" in done.stderr
    assert not (tmp_path / "out.parquet").exists()


def _bad_input(table):
    """apistrat with a null base weight in row 3, a negative one, a text fpc, a lonely stratum
    and a column named like a replicate weight."""
    pw = table.column("pw").to_pylist()
    return table.append_column("pw_null", pa.array(pw[:3] + [None] + pw[4:])) \
        .append_column("pw_negative", pa.array(pw[:5] + [-1.0] + pw[6:])) \
        .append_column("fpc_text", pa.array([str(v) for v in table.column("fpc").to_pylist()])) \
        .append_column("lonely", pa.array(["a"] + ["b"] * (table.num_rows - 1))) \
        .append_column("weight_rep2", pa.array([0.0] * table.num_rows))


BAD = {  # name: (the base weight column, the design options, what the message says)
    "missing strata column": ("pw", ["--strata", "stratum", "--replicates", "jkn"],
                              "--strata: the data have no column 'stratum'"),
    "missing psu column": ("pw", ["--psu", "cluster", "--replicates", "jk1"], "--psu: the data have no column 'cluster'"),
    "fpc not numeric": ("pw", ["--strata", "stype", "--fpc", "fpc_text", "--replicates", "jkn"],
                        "--fpc: column 'fpc_text'"),
    "null base weight": ("pw_null", ["--replicates", "jk1"], "--base-weight: column 'pw_null'"),
    "negative base weight": ("pw_negative", ["--replicates", "jk1"], "--base-weight: column 'pw_negative'"),
    "lonely psu": ("pw", ["--strata", "lonely", "--replicates", "jkn"], "--strata: stratum 'a' has only one PSU"),
    "jk1 with strata": ("pw", ["--strata", "stype", "--replicates", "jk1"],
                        "--replicates jk1 is for an unstratified design"),
    "replicate name taken": ("pw", ["--replicates", "jk1"], "the input already has a column 'weight_rep2'"),
}


@pytest.mark.parametrize("command", ["rake", "calibrate"])
@pytest.mark.parametrize("base, extra, says", BAD.values(), ids=BAD.keys())
def test_a_bad_design_column_exits_1_naming_it(tmp_path, inputs, command, base, extra, says):
    pq.write_table(_bad_input(inputs), tmp_path / "bad.parquet")
    argv = command_line(command, "bad.parquet", "out.parquet", extra)
    argv[argv.index("pw")] = base
    done = run(*argv, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert says in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "out.parquet").exists()


def test_printed_command_is_one_quelm_estimate_takes(tmp_path, inputs):
    # The printed options read back as they were printed (a scale that round-trips exactly).
    done = run(*command_line("rake", "in.csv", "out.csv", CASES["jk1 clusters"][0]), cwd=tmp_path)
    line = next(line for line in done.stderr.splitlines() if line.startswith("replicates: "))
    scale = float(shlex.split(line.split("--scale", 1)[1])[0])
    replicated = quelm.design(inputs, weights="pw", psu="dnum").replicates("jk1")
    assert scale == replicated.scale
    assert "rscales: " not in done.stderr  # jk1's rscales are all 1


def test_the_documented_example_runs(tmp_path):
    # docs/cli.md's example of --replicates, run from the repository's root as written.
    from test_cli import CLI_DOC, doc_block

    root = CLI_DOC.parent.parent
    (tmp_path / "replicate_targets.json").write_text(doc_block("json", "replicate_targets.json"))
    commands = [line for line in doc_block("sh", "replicates.sh").splitlines() if line.strip()]
    assert len(commands) == 2
    table = pacsv.read_csv(root / "python" / "quelm" / "data" / "apistrat.csv")
    for command in commands:
        argv = shlex.split(command)[1:]
        argv[1] = str(root / argv[1])
        done = run(*argv, cwd=tmp_path)
        assert done.returncode == 0, (command, done.stderr)
        written = pq.read_table(tmp_path / argv[argv.index("-o") + 1])
        reps = [n for n in written.column_names if n.startswith("weight_rep")]
        assert len(reps) == (200 if "jkn" in argv else len(set(table.column("dnum").to_pylist())))
        assert "quelm estimate takes them as --weights weight" in done.stderr
