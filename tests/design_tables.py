"""The api samples, designs, weightings and estimates that the tests of designs kept by
DuckDB and by Spark share, and the comparison of two estimate tables."""

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv

import quelm

REL = 1e-9
DATA = quelm.__path__[0] + "/data/"
TEXT = {name: pa.string() for name in ("stype", "sch.wide", "awards", "comp.imp", "both", "yr.rnd")}


def read_api():
    """The api samples as pyarrow Tables (apiclus1 with a second stage's population)."""
    read = pacsv.ConvertOptions(column_types=TEXT)
    tables = {name: pacsv.read_csv(DATA + f"{name}.csv", convert_options=read) for name in ("apiclus1", "apistrat")}
    # a second stage: 50 schools in each district (a population of units for the schools sampled)
    tables["apiclus1"] = tables["apiclus1"].append_column("schools", pa.array([50.0] * tables["apiclus1"].num_rows))
    return tables


CLUS = ("apiclus1", dict(weights="pw", psu="dnum", fpc="fpc"))
TWO_STAGES = dict(weights="pw", psu=["dnum", "snum"], fpc=["fpc", "schools"], lonely_psu="adjust")
STRAT = ("apistrat", dict(weights="pw", strata="stype", psu="snum", fpc="fpc"))
RAKE = ("rake", {"stype": {"E": 4000, "H": 800, "M": 1400}, "sch.wide": {"No": 1000, "Yes": 5200}})
CALIBRATE = ("calibrate", {"stype": {"E": 4000, "H": 800, "M": 1400}, "awards": {"No": 2300, "Yes": 3900}})
ESTIMATES = dict(mean=["api00", "enroll"], total="enroll", proportion="awards", ratio=("api00", "api99"))


def assert_same(got, want):
    """Two estimate tables: the same rows (domains, variables, categories, statistics, n) and
    the figures to REL relative (at least 1 in the scale)."""
    assert got.num_rows == want.num_rows
    for name in want.schema.names:
        if name in ("estimate", "se", "ci_low", "ci_high", "deff"):
            a = np.array(got.column(name).to_pylist(), dtype=float)
            b = np.array(want.column(name).to_pylist(), dtype=float)
            assert np.array_equal(np.isnan(a), np.isnan(b)), name
            ok = ~np.isnan(b)
            assert np.all(np.abs(a[ok] - b[ok]) <= REL * np.maximum(np.abs(b[ok]), 1.0)), name
        else:
            assert got.column(name).to_pylist() == want.column(name).to_pylist(), name


def with_bad(table, column, row, value):
    """The table with `value` in row `row` of `column`."""
    values = table.column(column).to_pylist()
    values[row] = value
    return table.set_column(table.schema.get_field_index(column), column,
                            pa.array(values, table.schema.field(column).type))
