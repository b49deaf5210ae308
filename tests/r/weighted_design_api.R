# R survey's estimates on raked and calibrated designs of the api samples, written as CSV
# files for the Python side to read: population.csv (apipop's counts and api99 totals,
# overall and by awards), apiclus1.csv, apistrat.csv, pairs.csv (the data),
# boot_in.csv (bootstrap replicate weights of apiclus1, with boot_scale.csv), estimates.csv
# (one row per case, domain, statistic, variable and category: estimate and se (and deff
# of the overall mean and total) of
# svymean/svytotal/svyratio and svyby by school type on the weighted design) and
# weights_<case>.csv (the weighted design's analysis weights: the full sample's, then each
# replicate's), not_converged.csv (how many replicates of a bounded calibration do not
# converge). Every weighting runs to convergence (control / epsilon far below R's
# defaults) so that both sides give the converged weights.
# Usage: Rscript weighted_design_api.R OUTDIR
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]

keep <- c("snum", "dnum", "stype", "sch.wide", "awards", "comp.imp", "api00", "api99", "enroll", "pw", "fpc")
prep <- function(frame) {
  frame <- frame[, keep]
  for (name in c("stype", "sch.wide", "awards", "comp.imp")) frame[[name]] <- as.character(frame[[name]])
  frame
}
clus1 <- prep(apiclus1)
strat <- prep(apistrat)
pairs <- strat[1:40, ]
pairs$pair <- paste0("s", formatC(rep(1:20, each = 2), width = 2, flag = "0"))
write.csv(clus1, file.path(out, "apiclus1.csv"), row.names = FALSE)
write.csv(strat, file.path(out, "apistrat.csv"), row.names = FALSE)
write.csv(pairs, file.path(out, "pairs.csv"), row.names = FALSE)

dclus1 <- svydesign(id = ~dnum, weights = ~pw, data = clus1, fpc = ~fpc)
dstrat <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = strat, fpc = ~fpc)
dpairs <- svydesign(id = ~snum, strata = ~pair, weights = ~pw, data = pairs)
set.seed(20261213)
boot <- as.svrepdesign(dclus1, type = "bootstrap", replicates = 50)
boot_in <- weights(boot, "analysis")
colnames(boot_in) <- paste0("b", seq_len(ncol(boot_in)))
write.csv(cbind(clus1, boot_in), file.path(out, "boot_in.csv"), row.names = FALSE)
write.csv(data.frame(scale = boot$scale, rscales = boot$rscales), file.path(out, "boot_scale.csv"),
          row.names = FALSE)
dboot <- svrepdesign(data = cbind(clus1, boot_in), repweights = "b[0-9]+", weights = ~pw, type = "other",
                     scale = boot$scale, rscales = boot$rscales, combined.weights = TRUE, mse = FALSE)

pop <- apipop
pop$stype <- as.character(pop$stype)
pop$sch.wide <- as.character(pop$sch.wide)
pop$awards <- as.character(pop$awards)
pop_types <- data.frame(stype = c("E", "H", "M"), Freq = as.vector(table(pop$stype)[c("E", "H", "M")]))
pop_schwide <- data.frame(sch.wide = c("No", "Yes"), Freq = as.vector(table(pop$sch.wide)[c("No", "Yes")]))
tab <- function(f) as.data.frame(xtabs(f, data = pop))
N <- nrow(pop)
api99_total <- sum(pop$api99)
stype_api99 <- c(N, sum(pop$stype == "H"), sum(pop$stype == "M"), api99_total)
stype_schwide <- c(N, sum(pop$stype == "H"), sum(pop$stype == "M"), sum(pop$sch.wide == "Yes"))
by_awards <- colSums(model.matrix(~ awards * (stype + api99), pop))
e_pop <- pop[pop$stype == "E", ]
pairs_totals <- c(nrow(e_pop), sum(e_pop$api99))
# rake() checks only the full sample's convergence: it runs every one of maxit iterations
# here (warning that it did not reach the unreachable epsilon), so the replicates converge too.
tight <- list(maxit = 300, epsilon = 1e-17)
rk <- function(...) suppressWarnings(rake(..., control = tight))
facts <- data.frame(group = "", margin = "N", category = "", total = N)
for (g in c("", "No", "Yes")) {
  part <- if (g == "") pop else pop[pop$awards == g, ]
  for (margin in c("stype", "sch.wide")) {
    counts <- table(part[[margin]])
    facts <- rbind(facts, data.frame(group = g, margin = margin, category = names(counts),
                                     total = as.vector(counts)))
  }
  facts <- rbind(facts, data.frame(group = g, margin = "api99", category = "", total = sum(part$api99)))
}
facts <- rbind(facts, data.frame(group = "E", margin = c("N", "api99"), category = "", total = pairs_totals))
write.csv(facts, file.path(out, "population.csv"), row.names = FALSE)

rake_api <- function(d) rk(d, list(~stype, ~sch.wide), list(pop_types, pop_schwide))
cases <- list(
  rake_clus1 = rake_api(dclus1),
  rake_strat_awards = rk(dstrat, list(~stype + awards, ~sch.wide + awards),
                         list(tab(~stype + awards), tab(~sch.wide + awards))),
  linear_clus1 = calibrate(dclus1, ~stype + api99, stype_api99),
  raking_bounds_clus1 = calibrate(dclus1, ~stype + sch.wide, stype_schwide, calfun = "raking",
                                  bounds = c(0.9, 1.9), maxit = 100, epsilon = 1e-13),
  logit_clus1 = calibrate(dclus1, ~stype + api99, stype_api99, calfun = "logit", bounds = c(0.5, 1.6),
                          maxit = 100, epsilon = 1e-13),
  cluster_clus1 = calibrate(dclus1, ~stype + api99, stype_api99, aggregate.stage = 1),
  linear_strat_awards = calibrate(dstrat, ~awards * (stype + api99), by_awards),
  rake_jk1 = rake_api(as.svrepdesign(dclus1, type = "JK1")),
  logit_jk1 = calibrate(as.svrepdesign(dclus1, type = "JK1"), ~stype + api99, stype_api99, calfun = "logit",
                        bounds = c(0.4, 2.5), maxit = 100, epsilon = 1e-13),
  rake_jkn_awards = rk(as.svrepdesign(dstrat, type = "JKn"), list(~stype + awards, ~sch.wide + awards),
                       list(tab(~stype + awards), tab(~sch.wide + awards))),
  linear_jkn_awards = calibrate(as.svrepdesign(dstrat, type = "JKn"), ~awards * (stype + api99), by_awards),
  linear_brr = calibrate(as.svrepdesign(dpairs, type = "BRR"), ~api99, pairs_totals),
  rake_boot = rake_api(dboot),
  # the first school left out of the raking (as a null in sch.wide on the Python side)
  rake_clus1_subset = rake_api(subset(dclus1, snum != clus1$snum[1])))

rows <- list()
add <- function(case, domain, statistic, variable, category, est, se, deff = NA) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, domain = domain, statistic = statistic,
    variable = variable, category = category, estimate = unname(est), se = unname(se),
    deff = unname(deff), stringsAsFactors = FALSE)
}
for (name in names(cases)) {
  d <- cases[[name]]
  m <- svymean(~api00, d, deff = TRUE)
  add(name, "", "mean", "api00", "", coef(m), SE(m), deff(m))
  t <- svytotal(~enroll, d, deff = TRUE)
  add(name, "", "total", "enroll", "", coef(t), SE(t), deff(t))
  r <- svyratio(~api00, ~api99, d)
  add(name, "", "ratio", "api00/api99", "", coef(r), SE(r))
  p <- svymean(~comp.imp, d)
  at <- match(paste0("comp.imp", c("No", "Yes")), names(coef(p)))
  for (i in 1:2) add(name, "", "proportion", "comp.imp", c("No", "Yes")[i], coef(p)[at[i]], unname(SE(p))[at[i]])
  b <- svyby(~api00, ~stype, d, svymean)
  for (i in seq_len(nrow(b))) add(name, as.character(b$stype[i]), "mean", "api00", "", b$api00[i], SE(b)[i])
  w <- if (inherits(d, "svyrep.design")) cbind(weights(d, "sampling"), weights(d, "analysis"))
       else matrix(weights(d), ncol = 1)
  write.csv(w, file.path(out, paste0("weights_", name, ".csv")), row.names = FALSE)
}
write.csv(do.call(rbind, rows), file.path(out, "estimates.csv"), row.names = FALSE)

# Replicates whose bounded calibration does not converge: R warns for each and keeps it.
failed <- 0
withCallingHandlers(
  invisible(calibrate(as.svrepdesign(dclus1, type = "JK1"), ~stype + api99, stype_api99, calfun = "logit",
            bounds = c(0.5, 1.6), maxit = 100, epsilon = 1e-13)),
  warning = function(w) { failed <<- failed + 1; invokeRestart("muffleWarning") })
write.csv(data.frame(failed = failed), file.path(out, "not_converged.csv"), row.names = FALSE)
