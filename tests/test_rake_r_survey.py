"""quelm.rake against R survey's rake() on apistrat, a stratified sample of California
schools with its design weights pw: the raked weights agree to 1e-9 relative. Runs where
Rscript with the survey package is installed (.ci/run installs them), skips elsewhere."""

import shutil
import subprocess

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pytest

import quelm


def _have_r_survey():
    if shutil.which("Rscript") is None:
        return False
    done = subprocess.run(["Rscript", "-e", "library(survey)"], capture_output=True)
    return done.returncode == 0


pytestmark = pytest.mark.skipif(not _have_r_survey(), reason="needs Rscript with the survey package")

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
    script = tmp_path / "rake.R"
    script.write_text(R_SCRIPT, encoding="utf-8")
    subprocess.run(["Rscript", str(script), str(tmp_path), layout], check=True, capture_output=True)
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
