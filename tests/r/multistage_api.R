# R survey's estimates on multi-stage designs, written as CSV files for the Python side to
# read: clus2.csv (apiclus2: districts, then schools within them), strat2.csv (a stratified
# two-stage sample drawn here from apipop with a fixed seed: districts within school type,
# then schools within each district stratified by sch.wide), strat3.csv and
# strat3_fractions.csv (stratified three-stage samples drawn from apipop: counties within
# school type, districts, schools (within sch.wide in the second), with an fpc at each
# stage, population counts in the first and sampling fractions in the second), lonely2.csv (strat2 with one
# second-stage stratum cut down to one school), and ms_estimates.csv (one row per design,
# domain, statistic, variable and category: estimate, se, deff from svymean, svytotal,
# svyratio, svyby and the JK1 replicates of as.svrepdesign; domains of strat2 under
# survey.adjust.domain.lonely; strat3 and lonely2 under survey.ultimate.cluster).
# Usage: Rscript multistage_api.R OUTDIR
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]

keep <- c("dnum", "snum", "stype", "sch.wide", "api00", "api99")
pop_keep <- c(keep, "cnum")
clus2 <- apiclus2[, c(keep, "pw", "fpc1", "fpc2")]
clus2$fpc2 <- as.vector(clus2$fpc2)
clus2$stype <- as.character(clus2$stype)
clus2$sch.wide <- as.character(clus2$sch.wide)
write.csv(clus2, file.path(out, "clus2.csv"), row.names = FALSE)

# Stratified two-stage sample: in each school type, 6 districts (PSUs within the type) by
# simple random sampling; in each sampled district, 2 schools (or all, when fewer) of each
# sch.wide value.
set.seed(20240611)
pop <- apipop[, pop_keep]
pop$stype <- as.character(pop$stype)
pop$sch.wide <- as.character(pop$sch.wide)
pop$psu <- paste(pop$stype, pop$dnum)
picked <- list()
for (h in sort(unique(pop$stype))) {
  in_h <- pop[pop$stype == h, ]
  psus <- sort(unique(in_h$psu))
  chosen <- psus[sort(sample.int(length(psus), 6))]
  for (p in chosen) {
    in_p <- in_h[in_h$psu == p, ]
    for (s in sort(unique(in_p$sch.wide))) {
      cell <- in_p[in_p$sch.wide == s, ]
      take <- if (nrow(cell) <= 2) seq_len(nrow(cell)) else sort(sample.int(nrow(cell), 2))
      rows <- cell[take, ]
      rows$fpc1 <- length(psus)
      rows$fpc2 <- nrow(cell)
      rows$pw <- length(psus) / 6 * nrow(cell) / length(take)
      picked[[length(picked) + 1]] <- rows
    }
  }
}
strat2 <- do.call(rbind, picked)
strat2$psu <- NULL
strat2$cnum <- NULL
# A domain that holds one PSU of a stratum and one unit of second-stage strata: the rows of
# the first district of types H and M, and in type E every school of a district except the
# second and later "Yes" schools of a district that also has "No" schools.
first_district <- !duplicated(strat2$stype)
first_district <- strat2$dnum %in% strat2$dnum[first_district] & strat2$stype != "E"
both <- ave(strat2$sch.wide == "No", strat2$stype, strat2$dnum, FUN = any)
later_yes <- duplicated(strat2[, c("stype", "dnum", "sch.wide")]) & strat2$sch.wide == "Yes" & both
strat2$dom <- ifelse(first_district | (strat2$stype == "E" & !later_yes), "in", "out")
write.csv(strat2, file.path(out, "strat2.csv"), row.names = FALSE)

# Stratified three-stage samples: in each school type, 8 counties (PSUs within the type) by
# simple random sampling; in each sampled county, 3 of its districts of that type (or all,
# when fewer); in each sampled district, 3 of its schools of that type (or all), or with
# `by_sch_wide` 2 schools (or all) of each sch.wide value. fpc1, fpc2 and fpc3 are the
# population counts of counties, districts and schools at each stage, or with `fractions`
# the sampling fractions.
three_stages <- function(seed, by_sch_wide, fractions) {
  set.seed(seed)
  picked <- list()
  for (h in sort(unique(pop$stype))) {
    in_h <- pop[pop$stype == h, ]
    counties <- sort(unique(in_h$cnum))
    for (cn in counties[sort(sample.int(length(counties), 8))]) {
      in_c <- in_h[in_h$cnum == cn, ]
      districts <- sort(unique(in_c$dnum))
      n2 <- min(3, length(districts))
      for (dn in districts[sort(sample.int(length(districts), n2))]) {
        in_d <- in_c[in_c$dnum == dn, ]
        cells <- if (by_sch_wide) split(in_d, in_d$sch.wide) else list(in_d)
        for (cell in cells) {
          n3 <- min(if (by_sch_wide) 2 else 3, nrow(cell))
          rows <- cell[sort(sample.int(nrow(cell), n3)), ]
          sizes <- c(length(counties), length(districts), nrow(cell))
          taken <- c(8, n2, n3)
          fpc <- if (fractions) taken / sizes else sizes
          rows$fpc1 <- fpc[1]
          rows$fpc2 <- fpc[2]
          rows$fpc3 <- fpc[3]
          rows$pw <- prod(sizes / taken)
          picked[[length(picked) + 1]] <- rows
        }
      }
    }
  }
  sample <- do.call(rbind, picked)
  sample$psu <- NULL
  sample
}
strat3 <- three_stages(20261214, FALSE, FALSE)
write.csv(strat3, file.path(out, "strat3.csv"), row.names = FALSE)
strat3_fractions <- three_stages(20261215, TRUE, TRUE)
strat3_fractions$whole <- 1  # the second stage's one stratum per county, for svydesign
write.csv(strat3_fractions, file.path(out, "strat3_fractions.csv"), row.names = FALSE)

# A second-stage stratum of two schools out of more cut to one: a lonely unit at stage 2.
pairs <- aggregate(rep(1, nrow(strat2)), strat2[, c("stype", "dnum", "sch.wide")], sum)
pairs <- merge(pairs, unique(strat2[, c("stype", "dnum", "sch.wide", "fpc2")]))
cut <- pairs[pairs$x == 2 & pairs$fpc2 > 2, ][1, ]
gone <- which(strat2$stype == cut$stype & strat2$dnum == cut$dnum & strat2$sch.wide == cut$sch.wide)[2]
lonely2 <- strat2[-gone, ]
write.csv(lonely2, file.path(out, "lonely2.csv"), row.names = FALSE)

rows <- list()
add <- function(design, by, statistic, variable, category, est, se, deff) {
  rows[[length(rows) + 1]] <<- data.frame(design = design, by = by, statistic = statistic,
    variable = variable, category = category, estimate = as.numeric(est), se = as.numeric(se),
    deff = as.numeric(deff),
    stringsAsFactors = FALSE)
}
stats <- function(name, d) {
  m <- svymean(~api00 + api99, d, deff = TRUE)
  for (v in c("api00", "api99")) add(name, "", "mean", v, "", coef(m)[v], SE(m)[v], deff(m)[v])
  t <- svytotal(~api00 + api99, d, deff = TRUE)
  for (v in c("api00", "api99")) add(name, "", "total", v, "", coef(t)[v], SE(t)[v], deff(t)[v])
  p <- svymean(~sch.wide, d, deff = TRUE)
  for (lev in c("No", "Yes")) {
    key <- paste0("sch.wide", lev)
    add(name, "", "proportion", "sch.wide", lev, coef(p)[key], SE(p)[key], deff(p)[key])
  }
  r <- svyratio(~api00, ~api99, d, deff = TRUE)
  add(name, "", "ratio", "api00/api99", "", coef(r), SE(r), deff(r))
  bm <- svyby(~api00, ~stype, d, svymean, deff = TRUE)
  bt <- svyby(~api00, ~stype, d, svytotal, deff = TRUE)
  br <- svyby(~api00, ~stype, d, svyratio, denominator = ~api99)
  for (i in seq_along(bm$stype)) {
    add(name, bm$stype[i], "mean", "api00", "", coef(bm)[i], SE(bm)[i], deff(bm)[i])
    add(name, bt$stype[i], "total", "api00", "", coef(bt)[i], SE(bt)[i], deff(bt)[i])
    add(name, br$stype[i], "ratio", "api00/api99", "", coef(br)[i], SE(br)[i], NA)
  }
}
clus2_inf <- clus2
clus2_inf$fpc2 <- Inf
designs <- list(
  clus2 = svydesign(id = ~dnum + snum, fpc = ~fpc1 + fpc2, weights = ~pw, data = clus2),
  clus2_first_fpc = svydesign(id = ~dnum + snum, fpc = ~fpc1 + fpc2, weights = ~pw, data = clus2_inf),
  clus2_nofpc = svydesign(id = ~dnum + snum, weights = ~pw, data = clus2),
  strat2 = svydesign(id = ~dnum + snum, strata = ~stype + sch.wide, fpc = ~fpc1 + fpc2, weights = ~pw,
                     data = strat2, nest = TRUE),
  strat3 = svydesign(id = ~cnum + dnum + snum, strata = ~stype, fpc = ~fpc1 + fpc2 + fpc3, weights = ~pw,
                     data = strat3, nest = TRUE),
  strat3_fractions = svydesign(id = ~cnum + dnum + snum, strata = ~stype + whole + sch.wide,
                               fpc = ~fpc1 + fpc2 + fpc3, weights = ~pw, data = strat3_fractions, nest = TRUE))
for (name in names(designs)) {
  # Without a second-stage fpc a district of one sampled school is a lonely unit.
  options(survey.lonely.psu = if (name == "clus2_first_fpc") "remove" else "fail")
  stats(name, designs[[name]])
}
# JK1 replicates of the two-stage cluster design: on the districts, as.svrepdesign's way.
jk <- suppressWarnings(svymean(~api00, as.svrepdesign(designs$clus2, type = "JK1")))
add("clus2_jk1", "", "mean", "api00", "", coef(jk), SE(jk), NA)
# Lonely second-stage units under each choice.
for (choice in c("remove", "adjust", "average", "certainty")) {
  options(survey.lonely.psu = choice)
  d <- svydesign(id = ~dnum + snum, strata = ~stype + sch.wide, fpc = ~fpc1 + fpc2, weights = ~pw,
                 data = lonely2, nest = TRUE)
  name <- paste0("lonely_", choice)
  m <- suppressWarnings(svymean(~api00, d))
  add(name, "", "mean", "api00", "", coef(m), SE(m), NA)
  t <- suppressWarnings(svytotal(~api00, d))
  add(name, "", "total", "api00", "", coef(t), SE(t), NA)
  b <- suppressWarnings(svyby(~api00, ~stype, d, svymean))
  for (i in seq_along(b$stype)) add(name, b$stype[i], "mean", "api00", "", coef(b)[i], SE(b)[i], NA)
}
# Domains holding one PSU of a stratum (or one unit of a later stage's stratum) under
# survey.adjust.domain.lonely, off and on, for the lonely PSU choices it changes and one it
# does not.
for (choice in c("adjust", "average", "remove")) {
  for (domain_lonely in c(FALSE, TRUE)) {
    options(survey.lonely.psu = choice, survey.adjust.domain.lonely = domain_lonely)
    d <- svydesign(id = ~dnum + snum, strata = ~stype + sch.wide, fpc = ~fpc1 + fpc2, weights = ~pw,
                   data = strat2, nest = TRUE)
    name <- sprintf("domain_lonely_%s_%s", choice, tolower(domain_lonely))
    bm <- suppressWarnings(svyby(~api00, ~dom, d, svymean))
    bt <- suppressWarnings(svyby(~api00, ~dom, d, svytotal))
    for (i in seq_along(bm$dom)) {
      add(name, bm$dom[i], "mean", "api00", "", coef(bm)[i], SE(bm)[i], NA)
      add(name, bt$dom[i], "total", "api00", "", coef(bt)[i], SE(bt)[i], NA)
    }
  }
}
options(survey.adjust.domain.lonely = FALSE)
# survey.ultimate.cluster: the first stage's variance alone, on the three-stage sample and
# on lonely2, whose lone second-stage unit is then no lonely PSU.
options(survey.ultimate.cluster = TRUE, survey.lonely.psu = "fail")
stats("ultimate_strat3", designs$strat3)
u <- svydesign(id = ~dnum + snum, strata = ~stype + sch.wide, fpc = ~fpc1 + fpc2, weights = ~pw,
               data = lonely2, nest = TRUE)
um <- svymean(~api00, u)
ut <- svytotal(~api00, u)
add("ultimate_lonely2", "", "mean", "api00", "", coef(um), SE(um), NA)
add("ultimate_lonely2", "", "total", "api00", "", coef(ut), SE(ut), NA)
options(survey.ultimate.cluster = FALSE)
options(survey.lonely.psu = "fail")
failed <- tryCatch({
  svymean(~api00, svydesign(id = ~dnum + snum, strata = ~stype + sch.wide, fpc = ~fpc1 + fpc2,
                            weights = ~pw, data = lonely2, nest = TRUE))
  ""
}, error = function(e) conditionMessage(e))
writeLines(failed, file.path(out, "lonely2_fail.txt"))
write.csv(do.call(rbind, rows), file.path(out, "ms_estimates.csv"), row.names = FALSE)
