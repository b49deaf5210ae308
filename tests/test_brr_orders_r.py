"""BRR and Fay replicates for stratum counts whose Hadamard matrix is built from the order-28
or order-36 matrix (26, 34, 52 and 70 strata: orders 28, 36, 56 and 72) equal survey's
as.svrepdesign replicate weights, and the mean and total of api00 have survey's estimates
and SEs to 1e-9. Explicit replicates= orders 2^k 28 and 2^k 36 are Hadamard matrices that
balance the half-samples. The R side is tests/r/design_brr_orders.R; runs where Rscript with
survey is installed, skips elsewhere."""

from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r

R_DIR = Path(__file__).parent / "r"
REL = 1e-9

pytestmark = needs_r("survey")


def _read(path, text=()):
    types = {name: pa.string() for name in text}
    return pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(column_types=types))


@pytest.fixture(scope="module")
def r_out(tmp_path_factory):
    return run_r(R_DIR / "design_brr_orders.R", tmp_path_factory.mktemp("brr_orders"))


def _matrix(table, columns):
    return np.column_stack([table.column(c).to_numpy() for c in columns])


@pytest.mark.parametrize("method,options", [("brr", {}), ("fay", {"fay_rho": 0.3})])
@pytest.mark.parametrize("strata,order", [(26, 28), (34, 36), (52, 56), (70, 72)])
def test_brr_and_fay_match_survey(r_out, strata, order, method, options):
    case = f"{method}_{strata}"
    sample = _read(r_out / f"brr_orders_{strata}.csv", text=("pair",))
    design = quelm.design(sample, weights="pw", strata="pair", psu="snum")
    replicated = design.replicates(method, **options)
    weights = _read(r_out / f"brr_orders_repweights_{case}.csv")
    theirs = _matrix(weights, weights.schema.names)
    ours = _matrix(replicated.table, replicated.columns)
    assert theirs.shape == ours.shape == (2 * strata, order)
    assert np.max(np.abs(ours - theirs)) <= REL * np.max(theirs)
    ref = {r["statistic"]: r for r in _read(r_out / "brr_orders_estimates.csv").to_pylist() if r["case"] == case}
    assert sorted(ref) == ["mean", "total"]
    assert abs(replicated.scale - ref["mean"]["scale"]) <= REL * ref["mean"]["scale"]
    out = quelm.estimate(replicated, mean="api00", total="api00").to_pylist()
    assert [row["statistic"] for row in out] == ["mean", "total"]
    for row in out:
        theirs = ref[row["statistic"]]
        for column in ("estimate", "se"):
            assert abs(row[column] - theirs[column]) <= REL * abs(theirs[column]), (case, row["statistic"], column)


@pytest.mark.parametrize("order", [28, 36, 56, 112])
def test_replicates_of_orders_from_28_and_36_give_the_paired_variance(r_out, order):
    """Any Hadamard order above the number of strata balances the half-samples: a total's BRR
    SE is the stratified with-replacement SE over the pairs, whichever order is asked for."""
    sample = _read(r_out / "brr_orders_26.csv", text=("pair",))
    design = quelm.design(sample, weights="pw", strata="pair", psu="snum")
    replicated = design.replicates("brr", replicates=order)
    assert len(replicated.columns) == order
    ours = quelm.estimate(replicated, total="api00").to_pylist()[0]["se"]
    assert ours == pytest.approx(quelm.estimate(design, total="api00").to_pylist()[0]["se"], rel=1e-12)
