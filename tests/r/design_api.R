# R survey's estimates and replicate weights on the api samples, written as CSV files for
# the Python side to read: apistrat.csv, apiclus1.csv, apisrs.csv (the data, with a row
# number), estimates.csv (one row per design, domain, statistic, variable and category:
# estimate, se, deff from svymean/svytotal/svyratio on each domain as a subset),
# svyby_check.csv and svyby_two.csv (svyby by school type, and by school type and sch.wide),
# repweights_<case>.csv (the analysis weights of each as.svrepdesign case),
# rep_estimates.csv (estimates and SEs on those replicate designs), one_psu_domain.csv (a
# domain inside one PSU under JK1), lonely.csv (estimates
# under each survey.lonely.psu choice on apistrat with a stratum cut down to one school).
# Usage: Rscript design_api.R OUTDIR
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]

keep <- c("snum", "dnum", "stype", "sch.wide", "api00", "api99", "enroll", "pw", "fpc")
for (name in c("apistrat", "apiclus1", "apisrs")) {
  frame <- get(name)[, keep]
  frame$stype <- as.character(frame$stype)
  frame$sch.wide <- as.character(frame$sch.wide)
  write.csv(frame, file.path(out, paste0(name, ".csv")), row.names = FALSE)
}

designs <- list(
  strat = svydesign(id = ~1, strata = ~stype, weights = ~pw, fpc = ~fpc, data = apistrat),
  clus1 = svydesign(id = ~dnum, weights = ~pw, fpc = ~fpc, data = apiclus1),
  srs = svydesign(id = ~1, weights = ~pw, fpc = ~fpc, data = apisrs),
  strat_nofpc = svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat),
  clus1_nofpc = svydesign(id = ~dnum, weights = ~pw, data = apiclus1))

rows <- list()
add <- function(design, by, statistic, variable, category, est, se, deff) {
  rows[[length(rows) + 1]] <<- data.frame(design = design, by = by, statistic = statistic,
    variable = variable, category = category, estimate = est, se = se, deff = deff,
    stringsAsFactors = FALSE)
}
stat_rows <- function(name, d, by_label, d_fun) {
  m <- d_fun(function(dd) svymean(~api00 + enroll, dd, deff = TRUE))
  for (v in c("api00", "enroll")) add(name, by_label, "mean", v, "", coef(m)[v], SE(m)[v], deff(m)[v])
  t <- d_fun(function(dd) svytotal(~api00 + enroll, dd, deff = TRUE))
  for (v in c("api00", "enroll")) add(name, by_label, "total", v, "", coef(t)[v], SE(t)[v], deff(t)[v])
  p <- d_fun(function(dd) svymean(~sch.wide, dd, deff = TRUE))
  for (lev in c("No", "Yes")) {
    key <- paste0("sch.wide", lev)
    add(name, by_label, "proportion", "sch.wide", lev, coef(p)[key], SE(p)[key], deff(p)[key])
  }
  r <- d_fun(function(dd) svyratio(~api00, ~api99, dd, deff = TRUE))
  add(name, by_label, "ratio", "api00/api99", "", coef(r), SE(r), deff(r))
}
for (name in names(designs)) {
  d <- designs[[name]]
  stat_rows(name, d, "", function(f) f(d))
  for (level in sort(unique(d$variables$stype))) {
    sub <- subset(d, stype == level)
    stat_rows(name, sub, level, function(f) f(sub))
  }
}
# svyby itself on one case, to show the subset route above is svyby's.
by_check <- svyby(~api00, ~stype, designs$strat, svymean)
write.csv(data.frame(stype = by_check$stype, estimate = coef(by_check), se = SE(by_check)),
          file.path(out, "svyby_check.csv"), row.names = FALSE)
# Two by columns: school type crossed with sch.wide, on the cluster sample.
by_two <- svyby(~enroll, ~stype + sch.wide, designs$clus1, svytotal, deff = TRUE)
write.csv(data.frame(stype = as.character(by_two$stype), sch.wide = as.character(by_two$sch.wide),
                     estimate = coef(by_two), se = SE(by_two), deff = deff(by_two)),
          file.path(out, "svyby_two.csv"), row.names = FALSE)
write.csv(do.call(rbind, rows), file.path(out, "estimates.csv"), row.names = FALSE)

# Replicate designs: a 2-PSU-per-stratum design for BRR and Fay (apistrat's schools paired
# in 20 pseudo-strata, pairs in data order).
pairs <- apistrat[1:40, keep]
pairs$pair <- paste0("s", formatC(rep(1:20, each = 2), width = 2, flag = "0"))
pairs$stype <- as.character(pairs$stype)
pairs$sch.wide <- as.character(pairs$sch.wide)
write.csv(pairs, file.path(out, "pairs.csv"), row.names = FALSE)
pairs_design <- svydesign(id = ~snum, strata = ~pair, weights = ~pw, data = pairs)
cases <- list(
  jk1_clus1 = as.svrepdesign(designs$clus1, type = "JK1"),
  jk1_clus1_nofpc = as.svrepdesign(designs$clus1_nofpc, type = "JK1"),
  jkn_strat = as.svrepdesign(designs$strat, type = "JKn"),
  jkn_strat_nofpc = as.svrepdesign(designs$strat_nofpc, type = "JKn"),
  brr_pairs = as.svrepdesign(pairs_design, type = "BRR"),
  fay_pairs = as.svrepdesign(pairs_design, type = "Fay", fay.rho = 0.3),
  boot_strat = {set.seed(1); as.svrepdesign(designs$strat, type = "bootstrap", replicates = 2000)},
  subboot_strat = {set.seed(2); as.svrepdesign(designs$strat, type = "subbootstrap", replicates = 2000)})
rep_rows <- list()
for (name in names(cases)) {
  r <- cases[[name]]
  write.csv(weights(r, "analysis"), file.path(out, paste0("repweights_", name, ".csv")), row.names = FALSE)
  for (mse in c(FALSE, TRUE)) {
    r$mse <- mse
    m <- svymean(~api00 + enroll, r, deff = TRUE)
    t <- svytotal(~api00, r)
    p <- svymean(~sch.wide, r)
    q <- svyratio(~api00, ~api99, r)
    b <- svyby(~api00, ~stype, r, svymean)
    rep_rows[[length(rep_rows) + 1]] <- data.frame(case = name, mse = mse,
      statistic = c("mean", "mean", "total", "proportion", "proportion", "ratio",
                    rep("mean", nrow(b))),
      variable = c("api00", "enroll", "api00", "sch.wide", "sch.wide", "api00/api99",
                   rep("api00", nrow(b))),
      category = c("", "", "", "No", "Yes", "", rep("", nrow(b))),
      by = c(rep("", 6), as.character(b$stype)),
      estimate = c(coef(m), coef(t), coef(p), coef(q), coef(b)),
      se = c(SE(m), SE(t), SE(p), SE(q), SE(b)),
      deff = c(deff(m), rep(NA, 4 + nrow(b))),
      scale = r$scale, stringsAsFactors = FALSE)
  }
}
write.csv(do.call(rbind, rep_rows), file.path(out, "rep_estimates.csv"), row.names = FALSE)

# A domain inside one PSU: the JK1 replicate without that PSU has no estimate (svrVar drops it).
one_psu <- cases$jk1_clus1
one_psu$variables$first <- ifelse(apiclus1$dnum == apiclus1$dnum[1], "yes", "no")
inside <- suppressWarnings(svyby(~api00, ~first, one_psu, svymean))
write.csv(data.frame(first = inside$first, estimate = coef(inside), se = SE(inside)),
          file.path(out, "one_psu_domain.csv"), row.names = FALSE)

# Lonely PSUs: apistrat with the high schools cut to one school (a stratum with one PSU).
lonely <- rbind(apistrat[apistrat$stype != "H", keep], apistrat[apistrat$stype == "H", keep][1, ])
lonely$stype <- as.character(lonely$stype)
lonely$sch.wide <- as.character(lonely$sch.wide)
write.csv(lonely, file.path(out, "lonely.csv"), row.names = FALSE)
lonely_rows <- list()
for (choice in c("remove", "adjust", "average", "certainty")) {
  options(survey.lonely.psu = choice)
  d <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = lonely)
  m <- svymean(~api00, d)
  t <- svytotal(~api00, d)
  b <- svyby(~api00, ~sch.wide, d, svymean)
  j <- svymean(~api00, as.svrepdesign(d, type = "JKn"))
  lonely_rows[[length(lonely_rows) + 1]] <- data.frame(lonely = choice,
    what = c("mean", "total", paste0("by_", b$sch.wide), "jkn_mean"),
    estimate = c(coef(m), coef(t), coef(b), coef(j)), se = c(SE(m), SE(t), SE(b), SE(j)))
}
write.csv(do.call(rbind, lonely_rows), file.path(out, "lonely_estimates.csv"), row.names = FALSE)
