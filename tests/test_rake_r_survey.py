"""quelm.rake against R survey's rake() on apistrat, a stratified sample of California
schools with its design weights pw: the raked weights agree to 1e-9 relative. Runs where
Rscript with the survey package is installed (.ci/run installs them), skips elsewhere."""

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm
from r_cache import needs_r, run_r


pytestmark = needs_r("survey")

# The R side: the sample, the population margins from apipop, and survey's raked weights.
R_SCRIPT = r"""
suppressMessages(library(survey))
data(api)
args <- commandArgs(trailingOnly = TRUE)
out <- args[1]
crossed <- args[2] == "crossed"
apistrat$sch_wide <- as.character(apistrat$sch.wide)
apipop$sch_wide <- as.character(apipop$sch.wide)
apistrat$stype <- as.character(apistrat$stype)
apipop$stype <- as.character(apipop$stype)
apistrat$awards <- as.character(apistrat$awards)
apipop$awards <- as.character(apipop$awards)
design <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat)
if (crossed) {
  margins <- list(~stype + sch_wide, ~awards)
  pop <- list(as.data.frame(xtabs(~stype + sch_wide, apipop)), as.data.frame(xtabs(~awards, apipop)))
} else {
  margins <- list(~stype, ~sch_wide, ~awards)
  pop <- list(as.data.frame(xtabs(~stype, apipop)), as.data.frame(xtabs(~sch_wide, apipop)),
              as.data.frame(xtabs(~awards, apipop)))
}
raked <- rake(design, margins, pop, control = list(maxit = 1000, epsilon = 1e-13))
write.csv(data.frame(stype = apistrat$stype, sch_wide = apistrat$sch_wide, awards = apistrat$awards,
                     pw = apistrat$pw, r_weight = weights(raked)),
          file.path(out, "sample.csv"), row.names = FALSE)
for (k in seq_along(pop)) write.csv(pop[[k]], file.path(out, paste0("margin", k, ".csv")), row.names = FALSE)
"""


def _r_rake(tmp_path, layout):
    run_r(R_SCRIPT, tmp_path, layout)
    text = pacsv.ConvertOptions(column_types={"stype": pa.string(), "sch_wide": pa.string(), "awards": pa.string()})
    sample = pacsv.read_csv(tmp_path / "sample.csv", convert_options=text)
    margins = []
    k = 1
    while (tmp_path / f"margin{k}.csv").exists():
        margin = pacsv.read_csv(tmp_path / f"margin{k}.csv", convert_options=text).to_pylist()
        margins.append(margin)
        k += 1
    return sample, margins


@pytest.mark.parametrize("layout", ["margins", "crossed"])
def test_weights_agree_with_r_survey_rake(tmp_path, layout):
    sample, margins = _r_rake(tmp_path, layout)
    targets = {}
    for margin in margins:
        columns = tuple(name for name in margin[0] if name != "Freq")
        if len(columns) == 1:
            targets[columns[0]] = {row[columns[0]]: float(row["Freq"]) for row in margin}
        else:
            targets[columns] = {tuple(row[c] for c in columns): float(row["Freq"]) for row in margin}
    population = sum(row["Freq"] for row in margins[0])
    targets = {key: {k: v / population for k, v in shares.items()} for key, shares in targets.items()}
    raked = quelm.rake(sample.drop_columns(["r_weight"]), targets, base_weight="pw",
                       convergence_threshold=1e-11, max_iterations=10000, total=float(population))
    ours = np.asarray(raked.weights, dtype=np.float64)
    theirs = np.asarray(sample.column("r_weight"), dtype=np.float64)
    assert raked.results.converged
    assert np.max(np.abs(ours / theirs - 1.0)) <= 1e-9
    # The design weights were adjusted, not replaced.
    assert not np.allclose(ours, np.asarray(sample.column("pw")), rtol=1e-3)


# R's own example: the population counts of the school types and of sch.wide as data frames,
# given to rake() as they are.
R_COUNTS_SCRIPT = r"""
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]
design <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat)
pop.types <- data.frame(stype = c("E", "H", "M"), Freq = c(4421, 755, 1018))
pop.schwide <- data.frame(sch.wide = c("No", "Yes"), Freq = c(1072, 5122))
raked <- rake(design, list(~stype, ~sch.wide), list(pop.types, pop.schwide),
              control = list(maxit = 1000, epsilon = 1e-13))
write.csv(data.frame(stype = as.character(apistrat$stype), sch_wide = as.character(apistrat$sch.wide),
                     pw = apistrat$pw, r_weight = weights(raked)),
          file.path(out, "sample.csv"), row.names = FALSE)
"""

POP_TYPES = {"E": 4421, "H": 755, "M": 1018}
POP_SCHWIDE = {"No": 1072, "Yes": 5122}


@pytest.fixture(scope="module")
def r_counts(tmp_path_factory):
    out = tmp_path_factory.mktemp("r_counts")
    run_r(R_COUNTS_SCRIPT, out)
    text = pacsv.ConvertOptions(column_types={"stype": pa.string(), "sch_wide": pa.string()})
    return pacsv.read_csv(out / "sample.csv", convert_options=text)


@pytest.mark.parametrize("frame, targets_are", [
    ("pyarrow", "auto"), ("pyarrow", "counts"), ("pandas", "auto"), ("polars", "auto")])
def test_population_counts_as_targets_agree_with_r_survey(r_counts, frame, targets_are):
    data = r_counts.drop_columns(["r_weight"])
    if frame != "pyarrow":
        data = pytest.importorskip(frame).from_arrow(data) if frame == "polars" else data.to_pandas()
    raked = quelm.rake(data, {"stype": POP_TYPES, "sch_wide": POP_SCHWIDE}, base_weight="pw",
                       convergence_threshold=1e-11, max_iterations=10000, targets_are=targets_are)
    ours = np.asarray(raked.weights, dtype=np.float64)
    theirs = np.asarray(r_counts.column("r_weight"), dtype=np.float64)
    assert raked.results.converged
    assert np.max(np.abs(ours / theirs - 1.0)) <= 1e-9
    # R's weights sum to the population, and so do ours: no total= was needed.
    assert abs(theirs.sum() / 6194.0 - 1.0) <= 1e-12
    assert abs(ours.sum() / 6194.0 - 1.0) <= 1e-9
    margins = raked.margins()
    assert margins.column("target_count").to_pylist() == [4421.0, 755.0, 1018.0, 1072.0, 5122.0]
    assert margins.column("target").to_pylist()[0] == pytest.approx(4421 / 6194, rel=1e-15)
