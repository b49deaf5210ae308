"""Small helpers shared by the test modules."""

import ast
import math
import sys

import pyarrow as pa
import pytest

import quelm

class OptionalModule:
    """Stands for a module that some interpreters have no wheel of (the free-threaded build
    has none of polars or DuckDB): the module is imported on first use of an attribute, and
    the test that uses it is skipped where it is missing. Use attributes inside tests,
    fixtures and lambdas only; used at import time, it would skip the whole module."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attribute):
        if attribute.startswith("_"):  # what pytest and inspect probe every module global for
            raise AttributeError(attribute)
        return getattr(pytest.importorskip(self._name), attribute)


# quelm's modules for other engines, and the engine each needs
ENGINE_OF = {"quelm.duckdb": "duckdb", "quelm.spark": "pyspark"}


def skip_without_imports(source, filename="<source>"):
    """Skips the running test unless every module that the Python source imports can be
    imported here."""
    for node in ast.walk(ast.parse(source, filename)):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names = [node.module]
        else:
            continue
        for name in names:
            pytest.importorskip(name)
            # quelm's engine modules import without their engine, and need it when used
            if name in ENGINE_OF:
                pytest.importorskip(ENGINE_OF[name])


INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# Texts of every length around the word sizes that labels are compared by: prefixes of one
# another, texts that differ only in their last byte, trailing and embedded NUL bytes.
_LONG = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"
EDGE_LABELS = sorted(
    {_LONG[:k] for k in range(42)}
    | {_LONG[:k - 1] + "!" for k in range(1, 42)}
    | {"ab\x00", "ab\x00\x00", "\x00", "\x00\x00", "a\x00b", _LONG[:31] + "\x00", _LONG[:32] + "\x00"}
)
# A text longer than the labels keyed by words.
LONG_LABEL = _LONG[:40]


def weights_of(out, name=None):
    """The weight column of a result table as a list of floats (the last column
    unless a name is given)."""
    table = pa.table(out)
    if name is None:
        return table.column(table.num_columns - 1).to_pylist()
    return table.column(name).to_pylist()


def blocks(*counts, arrow_type=pa.int32()):
    """An integer column holding `counts[k]` rows of the code k, in code order."""
    values = [code for code, count in enumerate(counts) for _ in range(count)]
    return pa.array(values, arrow_type)


def message_of(call, *args):
    """The text of the exception that call(*args) raises (the interpreter's own wording)."""
    try:
        call(*args)
    except Exception as exc:
        return str(exc)
    raise AssertionError(f"{call!r} raised nothing")


def same_float(a, b):
    """Equality of floats that also treats two NaNs as equal."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def result_fields(result):
    """The stored diagnostics of a RakeResult as a tuple."""
    return (
        result.n_valid,
        result.iterations,
        result.converged,
        result.stalled,
        result.max_target_gap,
        result.efficiency,
        result.weight_min,
        result.weight_max,
    )


@pytest.fixture
def quick_switches():
    """With the GIL: threads hand it over as often as they can."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(previous)


@pytest.fixture
def half_table():
    """100 rows: 50 with code 0 and 50 with code 1 in column "a"."""
    return pa.table({"a": blocks(50, 50)})


def passthrough(data, **kwargs):
    """rim_rake with no target columns: the input comes back with weights of 1.0."""
    out, _ = quelm.rim_rake(data, [], {}, **kwargs)
    return out


def body(out):
    """The output table without its weight column."""
    table = pa.table(out)
    return table.remove_column(table.num_columns - 1)


class Index:
    """An object that converts to an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    """An object that converts to a float only through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


#: Test modules whose tests share one Spark: pytest-xdist sends each of them to one worker
#: as one unit.
SPARK_MODULES = ("tests/test_spark_rake.py", "tests/test_spark_calibrate.py")


def pytest_xdist_make_scheduler(config, log):
    """With ``--dist loadgroup``, the tests of SPARK_MODULES go to one worker as one group.
    pytest-xdist marks a group by a suffix of the node id, which pytest 9.2 no longer lets
    it change, so the group is told here by the module."""
    if config.getvalue("dist") != "loadgroup":
        return None
    from xdist.scheduler import LoadGroupScheduling

    class SparkGroupScheduling(LoadGroupScheduling):
        def _split_scope(self, nodeid):
            if nodeid.split("::", 1)[0] in SPARK_MODULES:
                return "spark"
            return super()._split_scope(nodeid)

    return SparkGroupScheduling(config, log)


@pytest.fixture(scope="session")
def spark():
    """One local Spark (two cores) for every Spark test of the session: a JVM starts once.
    Skipped where PySpark is not installed (the free-threaded interpreter); the workers run
    this interpreter. Small shuffles, no UI, no progress bars, errors only in the log."""
    pytest.importorskip("pyspark")
    import os
    import shutil

    from pyspark.sql import SparkSession

    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.fail("PySpark needs a Java 17 runtime: `source scripts/java.sh` installs one")
    os.environ["PYSPARK_PYTHON"] = sys.executable
    session = (
        SparkSession.builder.master("local[2]")
        .appName("quelm-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.default.parallelism", "2")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.driver.memory", "1g")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


def assert_same_report_table(got, expected, keys):
    """Two report tables (Raked.margins() or diagnostics()) of the same weighting computed
    two ways: the same columns and rows (sorted by `keys`), counts, texts and flags exactly,
    figures to rounding (gaps and traces to 1e-6 relative: they are differences of near
    sums)."""
    if keys:
        got = got.sort_by([(k, "ascending") for k in keys])
        expected = expected.sort_by([(k, "ascending") for k in keys])
    assert got.column_names == expected.column_names
    assert got.num_rows == expected.num_rows
    loose = {"max_gap", "trace", "gap"}
    for name in expected.column_names:
        mine, want = got.column(name).to_pylist(), expected.column(name).to_pylist()
        if not pa.types.is_floating(expected.schema.field(name).type) and name != "trace":
            assert mine == want, name
            continue
        rel, absolute = (1e-6, 1e-12) if name in loose else (1e-9, 1e-12)
        for a, b in zip(mine, want):
            if b is None or a is None:
                assert a is None and b is None, name
            else:
                assert a == pytest.approx(b, rel=rel, abs=absolute, nan_ok=True), name
