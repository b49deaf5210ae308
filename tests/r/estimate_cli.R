# R survey's estimates for the tests of the command line quelm estimate, written as CSV files:
# apistrat.csv and apiclus1.csv (the data), apiclus1_reps.csv (apiclus1 with the JK1
# replicate weights of as.svrepdesign as columns rep1, rep2, ...), rscales.csv (their scale
# and rscales), and estimates.csv: one row per case, domain (by1, by2), statistic, variable
# and category with estimate, se and deff (NA where survey gives none).
# Usage: Rscript estimate_cli.R OUTDIR
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]

keep <- c("snum", "dnum", "stype", "sch.wide", "api00", "api99", "enroll", "pw", "fpc")
strat <- apistrat[, keep]
clus1 <- apiclus1[, keep]
for (frame in c("strat", "clus1")) {
  d <- get(frame)
  d$stype <- as.character(d$stype)
  d$sch.wide <- as.character(d$sch.wide)
  assign(frame, d)
}
write.csv(strat, file.path(out, "apistrat.csv"), row.names = FALSE)
write.csv(clus1, file.path(out, "apiclus1.csv"), row.names = FALSE)

rows <- list()
add <- function(case, by1, by2, statistic, variable, category, est, se, deff) {
  rows[[length(rows) + 1]] <<- data.frame(case = case, by1 = by1, by2 = by2, statistic = statistic,
    variable = variable, category = category, estimate = unname(est), se = unname(se),
    deff = unname(deff), stringsAsFactors = FALSE)
}

# Overall, on the stratified sample with fpc.
ds <- svydesign(id = ~1, strata = ~stype, weights = ~pw, fpc = ~fpc, data = strat)
m <- svymean(~api00 + enroll, ds, deff = TRUE)
for (v in c("api00", "enroll")) add("strat", "", "", "mean", v, "", coef(m)[v], SE(m)[v], deff(m)[v])
t <- svytotal(~enroll, ds, deff = TRUE)
add("strat", "", "", "total", "enroll", "", coef(t), SE(t), deff(t))
p <- svymean(~sch.wide, ds, deff = TRUE)
for (lev in c("No", "Yes")) {
  key <- paste0("sch.wide", lev)
  add("strat", "", "", "proportion", "sch.wide", lev, coef(p)[key], SE(p)[key], deff(p)[key])
}
r <- svyratio(~api00, ~api99, ds, deff = TRUE)
add("strat", "", "", "ratio", "api00/api99", "", coef(r), SE(r), deff(r))

# By school type, with svyby.
b <- svyby(~api00, ~stype, ds, svymean, deff = TRUE)
for (i in seq_len(nrow(b))) add("strat_by", b$stype[i], "", "mean", "api00", "", coef(b)[i], SE(b)[i], deff(b)[i])
b <- svyby(~sch.wide, ~stype, ds, svymean, deff = TRUE)
for (lev in c("No", "Yes")) {
  key <- paste0("sch.wide", lev)
  for (i in seq_len(nrow(b))) {
    add("strat_by", b$stype[i], "", "proportion", "sch.wide", lev, b[i, key], b[i, paste0("se.", key)],
        b[i, paste0("DEff.", key)])
  }
}
b <- svyby(~api00, ~stype, ds, svyratio, denominator = ~api99)
for (i in seq_len(nrow(b))) add("strat_by", b$stype[i], "", "ratio", "api00/api99", "", coef(b)[i], SE(b)[i], NA)

# The one-stage cluster sample by two columns.
dc <- svydesign(id = ~dnum, weights = ~pw, fpc = ~fpc, data = clus1)
b <- svyby(~enroll, ~stype + sch.wide, dc, svytotal, deff = TRUE)
for (i in seq_len(nrow(b))) {
  add("clus1_two", as.character(b$stype[i]), as.character(b$sch.wide[i]), "total", "enroll", "",
      coef(b)[i], SE(b)[i], deff(b)[i])
}

# JK1 replicates of the cluster sample, made by survey, overall and by school type.
jk <- as.svrepdesign(dc, type = "JK1")
m <- svymean(~api00, jk)
add("jk1", "", "", "mean", "api00", "", coef(m), SE(m), NA)
b <- svyby(~api00, ~stype, jk, svymean)
for (i in seq_len(nrow(b))) add("jk1", b$stype[i], "", "mean", "api00", "", coef(b)[i], SE(b)[i], NA)
t <- svytotal(~enroll, jk)
add("jk1", "", "", "total", "enroll", "", coef(t), SE(t), NA)

# The same replicate weights given as columns of the file.
reps <- weights(jk, "analysis")
colnames(reps) <- paste0("rep", seq_len(ncol(reps)))
write.csv(cbind(clus1, reps), file.path(out, "apiclus1_reps.csv"), row.names = FALSE)
write.csv(data.frame(scale = jk$scale, rscales = jk$rscales), file.path(out, "rscales.csv"), row.names = FALSE)
given <- svrepdesign(data = clus1, repweights = reps, weights = ~pw, combined.weights = TRUE,
                     scale = jk$scale, rscales = jk$rscales, type = "other")
m <- svymean(~api00, given)
add("given", "", "", "mean", "api00", "", coef(m), SE(m), NA)
r <- svyratio(~api00, ~api99, given)
add("given", "", "", "ratio", "api00/api99", "", coef(r), SE(r), NA)

write.csv(do.call(rbind, rows), file.path(out, "estimates.csv"), row.names = FALSE)
