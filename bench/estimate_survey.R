# R survey's means and totals by domain on a replicate design, for bench/estimate.py: reads
# the rows (CSV: dom, d, the variables, the replicate weight columns; not timed), makes the
# design with svrepdesign(type = "bootstrap", combined.weights = TRUE, scale, rscales), times
# svyby(~variables, ~dom, svymean) and svyby(~variables, ~dom, svytotal) together, and prints
# a JSON line of the seconds and every estimate keyed "statistic variable domain" (its SE
# "se statistic variable domain").
#   Rscript bench/estimate_survey.R DATA.csv VARIABLES(comma-separated) REPLICATE_PREFIX SCALE
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(survey))
data <- read.csv(args[1])
variables <- strsplit(args[2], ",")[[1]]
prefix <- args[3]
scale <- as.numeric(args[4])
repcols <- grep(paste0("^", prefix), names(data))
design <- svrepdesign(data = data, weights = ~d, repweights = data[, repcols], type = "bootstrap",
                      combined.weights = TRUE, scale = scale, rscales = rep(1, length(repcols)), mse = FALSE)
formula <- as.formula(paste("~", paste(variables, collapse = "+")))
start <- proc.time()[["elapsed"]]
means <- svyby(formula, ~dom, design, svymean)
totals <- svyby(formula, ~dom, design, svytotal)
seconds <- proc.time()[["elapsed"]] - start
keys <- character(0)
values <- numeric(0)
for (kind in c("mean", "total")) {
  found <- if (kind == "mean") means else totals
  se <- as.matrix(SE(found))  # one column per variable, in the formula's order
  for (k in seq_along(variables)) {
    v <- variables[k]
    keys <- c(keys, paste(kind, v, found$dom), paste("se", kind, v, found$dom))
    values <- c(values, found[[v]], se[, k])
  }
}
pairs <- paste0('"', keys, '": ', format(values, digits = 17), collapse = ", ")
cat(sprintf('{"seconds": %.6f, "survey": "%s", "estimates": {%s}}\n', seconds,
            as.character(packageVersion("survey")), pairs))
