# R survey's calibrate() on the api samples, written as CSV files for the Python side to read:
# apistrat.csv (the stratified sample with one g = w / d column per calibration case),
# apiclus1.csv (the one-stage cluster sample, calibrated with aggregate.stage = 1),
# api_cases.csv (each case: design, calfun, bounds (empty: none), whether R converged and
# the misfit it reached), api_totals.csv (the population counts and the api99 total from
# apipop) and apistrat_by.csv (each school type of apistrat calibrated on its own to the
# population size and the totals of sch.wide and api99, linear and raking).
# Usage: Rscript calibrate_api.R OUTDIR
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]

pop <- c(`(Intercept)` = nrow(apipop),
         stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
         sch.wideYes = sum(apipop$sch.wide == "Yes"), api99 = sum(apipop$api99))
formula <- ~stype + sch.wide + api99

strat <- svydesign(id = ~1, strata = ~stype, weights = ~pw, fpc = ~fpc, data = apistrat)
clus <- svydesign(id = ~dnum, weights = ~pw, fpc = ~fpc, data = apiclus1)

# name, design, calfun, lower, upper (Inf: no bounds)
cases <- data.frame(
  name = c("strat_linear", "strat_raking", "strat_logit_0.5_2", "strat_logit_0.97_1.03",
           "strat_linear_0.5_2", "strat_linear_0.97_1.03", "strat_linear_0.975_1.025",
           "strat_raking_0.97_1.03", "strat_raking_0.975_1.025",
           "clus_linear", "clus_raking", "clus_logit_0.1_5", "clus_linear_0.3_4",
           "clus_raking_0.3_4", "clus_raking_0.4_4"),
  design = c(rep("strat", 9), rep("clus", 6)),
  calfun = c("linear", "raking", "logit", "logit", "linear", "linear", "linear",
             "raking", "raking", "linear", "raking", "logit", "linear", "raking", "raking"),
  lower = c(-Inf, -Inf, 0.5, 0.97, 0.5, 0.97, 0.975, 0.97, 0.975, -Inf, -Inf, 0.1, 0.3, 0.3, 0.4),
  upper = c(Inf, Inf, 2, 1.03, 2, 1.03, 1.025, 1.03, 1.025, Inf, Inf, 5, 4, 4, 4),
  stringsAsFactors = FALSE)

strat_g <- data.frame(row = seq_len(nrow(apistrat)))
clus_g <- data.frame(row = seq_len(nrow(apiclus1)))
cases$converged <- NA
cases$misfit <- NA_real_
for (k in seq_len(nrow(cases))) {
  case <- cases[k, ]
  design <- if (case$design == "strat") strat else clus
  stage <- if (case$design == "clus") 1 else NULL
  # force = TRUE: a run that fails to converge still hands back its last weights (with a
  # warning) so that the failure and how far it got can be recorded.
  failed <- FALSE
  cal <- withCallingHandlers(
    calibrate(design, formula, pop, calfun = case$calfun, bounds = c(case$lower, case$upper),
              aggregate.stage = stage, epsilon = 1e-13, maxit = 500, force = TRUE),
    warning = function(w) {
      if (grepl("Failed to converge", conditionMessage(w))) failed <<- TRUE
      invokeRestart("muffleWarning")
    })
  g <- weights(cal) / weights(design)
  x <- model.matrix(formula, model.frame(design))
  reached <- colSums(x * weights(cal))
  cases$converged[k] <- !failed
  cases$misfit[k] <- max(abs(reached - pop) / (1 + abs(pop)))
  if (case$design == "strat") strat_g[[case$name]] <- g else clus_g[[case$name]] <- g
}

# Numbers with 17 significant digits (write.csv keeps 15), text quoted, NA for no bound.
write17 <- function(frame, file) {
  text <- vapply(frame, is.character, TRUE)
  for (name in names(frame)[!text]) {
    frame[[name]] <- ifelse(is.finite(frame[[name]]), sprintf("%.17g", frame[[name]]), NA)
  }
  write.csv(frame, file, row.names = FALSE, quote = which(text), na = "")
}
common <- function(d) data.frame(stype = as.character(d$stype), sch_wide = as.character(d$sch.wide),
                                 api99 = d$api99, pw = d$pw)
write17(cbind(common(apistrat), strat_g[-1]), file.path(out, "apistrat.csv"))
write17(cbind(dnum = apiclus1$dnum, common(apiclus1), clus_g[-1]), file.path(out, "apiclus1.csv"))
write17(cases, file.path(out, "api_cases.csv"))
# Each stratum on its own, against the totals of the whole population
by_pop <- pop[c("(Intercept)", "sch.wideYes", "api99")]
by_g <- data.frame(by_linear = rep(NA_real_, nrow(apistrat)), by_raking = NA_real_)
for (type in unique(as.character(apistrat$stype))) {
  rows <- which(apistrat$stype == type)
  part <- subset(strat, stype == type)
  for (calfun in c("linear", "raking")) {
    cal <- calibrate(part, ~sch.wide + api99, by_pop, calfun = calfun, epsilon = 1e-13, maxit = 500)
    by_g[rows, paste0("by_", calfun)] <- weights(cal) / weights(part)
  }
}
write17(cbind(common(apistrat), by_g), file.path(out, "apistrat_by.csv"))

totals <- rbind(
  data.frame(column = "stype", category = names(table(apipop$stype)), total = as.numeric(table(apipop$stype))),
  data.frame(column = "sch_wide", category = names(table(apipop$sch.wide)),
             total = as.numeric(table(apipop$sch.wide))),
  data.frame(column = "api99", category = "", total = sum(apipop$api99)))
write17(totals, file.path(out, "api_totals.csv"))
