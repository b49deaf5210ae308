# R survey's calibrate() on the benchmark table of bench/calibrate.py, timed inside R: reads
# the rows (CSV, not timed), calibrates them once per distance named on the command line to
# the totals file (name,value in model-matrix order) and writes each run's weights (17
# significant digits) beside a JSON line of timings on standard output.
#   Rscript bench/calibrate_survey.R DATA.csv TOTALS.csv LOWER,UPPER EPSILON OUTDIR logit linear
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(survey))
data <- read.csv(args[1], colClasses = c(m1 = "factor", m2 = "factor", m3 = "factor"))
totals <- read.csv(args[2], colClasses = c(name = "character"))
population <- setNames(totals$value, totals$name)
bounds <- as.numeric(strsplit(args[3], ",")[[1]])
epsilon <- as.numeric(args[4])
outdir <- args[5]
design <- svydesign(ids = ~1, weights = ~d, data = data)
seconds <- c()
for (calfun in args[-(1:5)]) {
  start <- proc.time()[["elapsed"]]
  if (calfun == "linear") {
    calibrated <- calibrate(design, ~m1 + m2 + m3 + x1 + x2, population = population, calfun = "linear")
  } else {
    calibrated <- calibrate(design, ~m1 + m2 + m3 + x1 + x2, population = population, calfun = calfun,
                            bounds = bounds, epsilon = epsilon, maxit = 100)
  }
  seconds[calfun] <- proc.time()[["elapsed"]] - start
  writeLines(sprintf("%.17g", weights(calibrated)), file.path(outdir, paste0("weights_", calfun, ".txt")))
}
cat(sprintf('{"survey": "%s", "R": "%s", %s}\n', packageVersion("survey"), getRversion(),
            paste(sprintf('"%s": %.6f', names(seconds), seconds), collapse = ", ")))
