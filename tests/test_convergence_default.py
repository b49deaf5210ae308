"""The default convergence threshold of quelm.rake and of the command line gives the
converged weights: on R survey's api samples (apistrat, apiclus1, apisrs with their design
weights, raked to margins of apipop) and on the bundled sample survey, a call with the
defaults gives weights within 1e-6 (relative) of a call carried to a gap of 1e-14. The api
samples come from Rscript with the survey package; those cases skip without it."""

import json
from importlib import resources

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from quelm import cli

import r_cache
from test_cli import run

MARGINS = ["stype", "sch_wide", "awards", "both", "comp_imp"]
TIGHT = dict(convergence_threshold=1e-14, max_iterations=100_000)

R_EXPORT = r"""
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]
for (name in c("apistrat", "apiclus1", "apisrs", "apipop")) {
  d <- get(name)
  write.csv(data.frame(stype = as.character(d$stype), sch_wide = as.character(d$sch.wide),
                       awards = as.character(d$awards), both = as.character(d$both),
                       comp_imp = as.character(d$comp.imp), api00 = d$api00,
                       pw = if (is.null(d$pw)) 1 else d$pw),
            file.path(out, paste0(name, ".csv")), row.names = FALSE)
}
"""


needs_r = r_cache.needs_r("survey")


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """{sample name: table} for the three samples, and the population counts of MARGINS."""
    out = tmp_path_factory.mktemp("api")
    r_cache.run_r(R_EXPORT, out)
    text = pacsv.ConvertOptions(column_types={c: pa.string() for c in MARGINS})
    tables = {name: pacsv.read_csv(out / f"{name}.csv", convert_options=text)
              for name in ("apistrat", "apiclus1", "apisrs", "apipop")}
    pop = tables.pop("apipop")
    counts = {c: {v: pop.column(c).to_pylist().count(v) for v in sorted(set(pop.column(c).to_pylist()))}
              for c in MARGINS}
    return out, tables, counts


def _worst(weights, converged):
    ours, theirs = np.asarray(weights, dtype=np.float64), np.asarray(converged, dtype=np.float64)
    return float(np.max(np.abs(ours / theirs - 1.0)))


# Margins that every sample can meet (the five together contradict each other on apistrat
# and apiclus1: both is sch.wide and comp.imp together).
@needs_r
@pytest.mark.parametrize("sample", ["apistrat", "apiclus1", "apisrs"])
@pytest.mark.parametrize("margins", [
    ("stype", "sch_wide", "awards", "comp_imp"),
    ("stype", "sch_wide", "both"),
    ("sch_wide", "awards", "comp_imp"),
])
def test_default_rake_gives_the_converged_weights_on_the_api_samples(api, sample, margins):
    _, tables, counts = api
    table = tables[sample]
    targets = {c: counts[c] for c in margins}
    tight = quelm.rake(table, targets, base_weight="pw", **TIGHT)
    assert tight.results.converged
    default = quelm.rake(table, targets, base_weight="pw")
    assert default.results.converged
    assert _worst(default.weights, tight.weights) <= 1e-6
    # The estimate of the mean api00 is that of the converged weights too.
    api00 = np.asarray(table.column("api00"), dtype=np.float64)
    mean = lambda w: float(np.sum(np.asarray(w) * api00) / np.sum(w))  # noqa: E731
    assert mean(default.weights) == pytest.approx(mean(tight.weights), rel=1e-9)


@needs_r
def test_default_rake_on_five_margins_of_apisrs(api):
    _, tables, counts = api
    default = quelm.rake(tables["apisrs"], counts, base_weight="pw")
    tight = quelm.rake(tables["apisrs"], counts, base_weight="pw", **TIGHT)
    assert tight.results.converged and default.results.converged
    assert _worst(default.weights, tight.weights) <= 1e-6


@needs_r
@pytest.mark.parametrize("options", [[], ["--base-weight", "pw"]], ids=["engine function", "quelm.rake"])
def test_command_line_default_gives_the_converged_weights(api, tmp_path, options):
    out, tables, counts = api
    targets = {c: {k: v / 6194 for k, v in counts[c].items()} for c in ("stype", "sch_wide", "awards", "comp_imp")}
    (tmp_path / "targets.json").write_text(json.dumps(targets))
    weights = {}
    for name, extra in (("default", []), ("tight", ["--convergence-threshold", "1e-14", "--max-iterations", "100000"])):
        done = run("rake", out / "apisrs.csv", "--targets", tmp_path / "targets.json", "-o", tmp_path / f"{name}.csv",
                   *options, *extra)
        assert done.returncode == 0, done.stderr
        weights[name] = pacsv.read_csv(tmp_path / f"{name}.csv").column("weight")
    assert _worst(weights["default"], weights["tight"]) <= 1e-6


@pytest.fixture(scope="module")
def sample():
    with resources.as_file(resources.files("quelm") / "data" / "sample_survey.csv") as path:
        return pacsv.read_csv(path)


@pytest.mark.parametrize("by", [None, "region"])
def test_default_rake_gives_the_converged_weights_on_the_bundled_sample(sample, by):
    targets = {k: v for k, v in cli.DEMO_TARGETS.items() if k != by}
    default = quelm.rake(sample, targets, by=by)
    tight = quelm.rake(sample, targets, by=by, **TIGHT)
    assert _worst(default.weights, tight.weights) <= 1e-6

