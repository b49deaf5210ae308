# R survey's re-raking of bootstrap replicates on the benchmark table of bench/replicates.py,
# timed inside R: reads the rows (CSV: h, psu, d, m0, m1, m2; not timed) and the margins
# (CSV: margin, category, count), makes `replicates` bootstrap replicates with
# as.svrepdesign(type = "bootstrap"), then times rake() of the replicate design and
# calibrate(calfun = "raking", bounds = , force = TRUE: a replicate that misses keeps what it
# reached, as quelm keeps it) of it, and prints a JSON line of seconds and the
# largest relative gap of the raked full-sample margins to the targets.
#   Rscript bench/replicates_survey.R DATA.csv MARGINS.csv REPLICATES LOWER,UPPER
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(survey))
data <- read.csv(args[1], colClasses = c(m0 = "factor", m1 = "factor", m2 = "factor"))
margins <- read.csv(args[2], colClasses = c(margin = "character", category = "character"))
replicates <- as.integer(args[3])
bounds <- as.numeric(strsplit(args[4], ",")[[1]])
design <- svydesign(ids = ~psu, strata = ~h, weights = ~d, data = data, nest = TRUE)
set.seed(20261213)
start <- proc.time()[["elapsed"]]
rep <- as.svrepdesign(design, type = "bootstrap", replicates = replicates)
build <- proc.time()[["elapsed"]] - start
tables <- lapply(c("m0", "m1", "m2"), function(m) {
  rows <- margins[margins$margin == m, ]
  out <- data.frame(factor(rows$category, levels = levels(data[[m]])), Freq = rows$count)
  names(out)[1] <- m
  out
})
start <- proc.time()[["elapsed"]]
raked <- rake(rep, list(~m0, ~m1, ~m2), tables, control = list(maxit = 1000, epsilon = 1e-10))
rake_seconds <- proc.time()[["elapsed"]] - start
population <- c(`(Intercept)` = sum(tables[[1]]$Freq))
for (k in 1:3) {
  t <- tables[[k]]
  population <- c(population, setNames(t$Freq[-1], paste0(names(t)[1], t[[1]][-1])))
}
start <- proc.time()[["elapsed"]]
bounded <- calibrate(rep, ~m0 + m1 + m2, population = population, calfun = "raking", bounds = bounds,
                     maxit = 1000, epsilon = 1e-10, force = TRUE)
bounds_seconds <- proc.time()[["elapsed"]] - start
gap <- 0
for (k in 1:3) {
  m <- names(tables[[k]])[1]
  got <- tapply(weights(raked, "sampling"), data[[m]], sum)
  want <- setNames(tables[[k]]$Freq, as.character(tables[[k]][[1]]))
  gap <- max(gap, abs(got[names(want)] - want) / want)
}
cat(sprintf('{"survey": "%s", "R": "%s", "build": %.3f, "rake": %.3f, "bounds": %.3f, "gap": %.3g}\n',
            packageVersion("survey"), getRversion(), build, rake_seconds, bounds_seconds, gap))
