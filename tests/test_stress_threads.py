"""Many threads call all three functions at once on shared tables and shared targets, and
every result is, to the bit, the result of the same call made alone.

On the free-threaded interpreter the calls run in parallel (the test checks that the GIL
is off); with the GIL they interleave between calls, as often as the switch interval
allows. The grouped calls share the task pool either way. Importing quelm must leave the
free-threaded interpreter without a GIL."""

import os
import random
import struct
import subprocess
import sys
import sysconfig
import threading

import numpy as np
import pyarrow as pa
import pytest

import quelm

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
THREADS = 16
ROUNDS = 3


def _bits(value):
    return struct.pack("<d", value) if isinstance(value, float) else value


def _fields(result):
    return tuple(_bits(v) for v in (result.n_valid, result.iterations, result.converged, result.stalled,
                                    result.max_target_gap, result.efficiency, result.weight_min,
                                    result.weight_max))


def _outcome(call):
    """What a call gives, in bits: every column of the output and every diagnostic, or the
    type and text of its error."""
    try:
        out, results = call()
    except (ValueError, TypeError) as exc:
        return type(exc).__name__, str(exc)
    table = pa.table(out)
    weights = table.column(-1).to_numpy().tobytes()
    if isinstance(results, quelm.RakeResult):
        results = {"": results}
    return table.column_names, table.remove_column(table.num_columns - 1), weights, [
        (key, _fields(r)) for key, r in results.items()]


def _only(targets, *columns):
    return {c: targets[c] for c in columns}


def _shared():
    """The tables and targets that every thread uses: 20,000 rows in 60 groups, with nulls,
    integer, dictionary and text columns, in one chunk and in many."""
    rng = np.random.default_rng(23)
    n = 20_000
    regions = np.array(["north", "south", "east", "west", "centre"])
    table = pa.table({
        "g": pa.array(rng.integers(0, 60, n)),
        "wave": pa.array(rng.integers(1, 4, n), pa.int32()),
        "age": pa.array(rng.integers(0, 5, n), pa.int32(), mask=rng.random(n) < 0.03),
        "sex": pa.array(np.array(["f", "m"])[rng.integers(0, 2, n)]).dictionary_encode(),
        "region": pa.array(regions[rng.integers(0, 5, n)], pa.large_string(), mask=rng.random(n) < 0.02),
    })
    chunked = pa.Table.from_batches(table.to_batches(max_chunksize=1_500))
    targets = {
        "age": {0: 0.15, 1: 0.25, 2: 0.25, 3: 0.2, 4: 0.15},
        "sex": {"f": 51, "m": 49},
        "region": {"north": 0.3, "south": 0.25, "east": 0.2, "west": 0.15, "centre": 0.1},
    }
    schemes = {g: {"age": targets["age"]} if g % 3 else {"sex": targets["sex"], "region": targets["region"]}
               for g in range(0, 60, 2)}
    totals = {g: 1 + g % 7 for g in range(60)}
    fed_back, _ = quelm.rim_rake_grouped(chunked, ["age", "sex"], _only(targets, "age", "sex"), ["g"], max_cap=2.5)
    return table, chunked, targets, schemes, totals, fed_back


def _calls(table, chunked, targets, schemes, totals, fed_back):
    everything = ["age", "sex", "region"]
    # Made once: the threads share these dicts (and the inner ones, which they share with targets).
    region_age, sex_region, age_region = (_only(targets, "region", "age"), _only(targets, "sex", "region"),
                                          _only(targets, "age", "region"))
    region = _only(targets, "region")
    return {
        "rake": lambda: quelm.rim_rake(table, everything, targets),
        "rake, chunks, caps, total": lambda: quelm.rim_rake(chunked, ["region", "age"], region_age, min_cap=0.6,
                                                            max_cap=1.7, total=5_000.0),
        "rake, nulls kept": lambda: quelm.rim_rake(chunked, ["sex", "region"], sex_region, drop_nulls=False,
                                                   max_iterations=7, convergence_threshold=1e-12),
        "grouped": lambda: quelm.rim_rake_grouped(table, everything, targets, ["g"], max_cap=2.0),
        "grouped, two keys, chunks": lambda: quelm.rim_rake_grouped(chunked, ["age", "region"], age_region,
                                                                    ["wave", "sex"], total=100.0),
        "grouped, fed back": lambda: quelm.rim_rake_grouped(fed_back, ["region"], region, ["g", "wave"],
                                                            weight_column="w2"),
        "by scheme": lambda: quelm.rim_rake_by_scheme(table, "g", schemes, default_scheme={"age": targets["age"]},
                                                      group_totals=totals),
        "by scheme, chunks, caps": lambda: quelm.rim_rake_by_scheme(chunked, "g", schemes, max_cap=1.5),
        "fails: text key for integers": lambda: quelm.rim_rake_grouped(table, ["age"], {"age": {"old": 1.0}},
                                                                       ["g"]),
        "fails: missing group column": lambda: quelm.rim_rake_by_scheme(chunked, "nope", schemes),
    }


def test_import_leaves_the_gil_off():
    if not FREE_THREADED:
        pytest.skip("this interpreter has a GIL")
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}  # PYTHON_GIL=0 would hide it
    done = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", "-c",
                           "import sys, quelm, quelm._quelm_engine; print(sys._is_gil_enabled())"],
                          env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr


def test_many_threads_on_shared_input_match_lone_calls(quick_switches):
    if FREE_THREADED:
        assert not sys._is_gil_enabled(), "a module loaded in this process turned the GIL on"
    calls = _calls(*_shared())
    expected = {name: _outcome(call) for name, call in calls.items()}
    assert [name for name, e in expected.items() if e[0] == "ValueError"] == [
        name for name in calls if name.startswith("fails")]

    barrier = threading.Barrier(THREADS)
    got = [[] for _ in range(THREADS)]
    errors = []

    def worker(k):
        order = list(calls) * ROUNDS
        random.Random(k).shuffle(order)
        try:
            barrier.wait()
            for name in order:
                got[k].append((name, _outcome(calls[name])))
        except BaseException as exc:  # reported below, from the test's own thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for k in range(THREADS):
        assert sorted(name for name, _ in got[k]) == sorted(list(calls) * ROUNDS)
        for name, outcome in got[k]:
            assert outcome == expected[name], (k, name)
