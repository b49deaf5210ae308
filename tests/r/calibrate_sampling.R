# sampling::calib on the examples of its help page, written as CSV files for the Python side:
# the tiny example (10 units, d = 5, two groups and x = 1..10, totals 24, 26 and 290) and the
# Belgian municipalities example (a Poisson sample of expected size 200, drawn with a fixed
# seed, eight numeric calibration variables), and apistrat from survey's api data. For each example and method ("linear",
# "raking", "truncated" and "logit" with bounds) calib()'s g, and, as the reference where
# calib() stops early, survey's calibrate() g on the same sample with a tight tolerance.
# Files: sampling_<example>.csv (sample, d and the g columns), sampling_<example>_totals.csv
# (variable, total), sampling_cases.csv (example, method, bounds, calib()'s relative misfit).
# Usage: Rscript calibrate_sampling.R OUTDIR
suppressMessages(library(sampling))
suppressMessages(library(survey))
out <- commandArgs(trailingOnly = TRUE)[1]

fmt <- function(x) sprintf("%.17g", x)
cases <- NULL

# survey's calibrate() on the same matrix (no intercept of its own: the columns are the totals)
survey_g <- function(Xs, d, total, calfun, bounds) {
  frame <- data.frame(Xs, d = d)
  design <- svydesign(id = ~1, weights = ~d, data = frame)
  formula <- as.formula(paste("~0 +", paste(colnames(Xs), collapse = " + ")))
  names(total) <- colnames(Xs)
  cal <- calibrate(design, formula, total, calfun = calfun, bounds = bounds,
                   epsilon = 1e-14, maxit = 1000)
  weights(cal) / d
}

run_example <- function(example, Xs, d, total, methods) {
  result <- data.frame(d = fmt(d))
  for (k in seq_len(ncol(Xs))) result[[colnames(Xs)[k]]] <- fmt(Xs[, k])
  for (m in methods) {
    bounds <- m$bounds
    g <- if (is.null(bounds)) calib(Xs, d = d, total, method = m$method)
         else calib(Xs, d = d, total, method = m$method, bounds = bounds)
    reached <- colSums(Xs * g * d)
    calfun <- switch(m$method, linear = "linear", truncated = "linear", raking = "raking", logit = "logit")
    reference <- survey_g(Xs, d, total, calfun, if (is.null(bounds)) c(-Inf, Inf) else bounds)
    result[[m$name]] <- fmt(g)
    result[[paste0(m$name, "_survey")]] <- fmt(reference)
    cases <<- rbind(cases, data.frame(
      example = example, name = m$name, method = m$method,
      lower = if (is.null(bounds)) "" else fmt(bounds[1]),
      upper = if (is.null(bounds)) "" else fmt(bounds[2]),
      misfit = fmt(max(abs(reached - total) / abs(total)))))
  }
  write.csv(result, file.path(out, paste0("sampling_", example, ".csv")), row.names = FALSE, quote = FALSE)
  write.csv(data.frame(variable = colnames(Xs), total = fmt(total)),
            file.path(out, paste0("sampling_", example, "_totals.csv")), row.names = FALSE, quote = FALSE)
}

# Example 1 of ?calib
Xs <- cbind(c(1, 1, 1, 1, 1, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 0, 1, 1, 1, 1, 1), c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10))
colnames(Xs) <- c("first", "second", "x")
piks <- rep(0.2, times = 10)
total <- c(24, 26, 290)
run_example("tiny", Xs, 1 / piks, total, list(
  list(name = "linear", method = "linear"),
  list(name = "raking", method = "raking"),
  list(name = "truncated", method = "truncated", bounds = c(0.75, 1.2)),
  list(name = "logit", method = "logit", bounds = c(0.75, 1.2))))

# Example 2 of ?calib, with a seed for the Poisson sample
data(belgianmunicipalities)
bm <- belgianmunicipalities
X <- cbind(men = bm$Men03 / mean(bm$Men03), women = bm$Women03 / mean(bm$Women03),
           diffmen = bm$Diffmen, diffwom = bm$Diffwom,
           taxable = bm$TaxableIncome / mean(bm$TaxableIncome),
           taxation = bm$Totaltaxation / mean(bm$Totaltaxation),
           average = bm$averageincome / mean(bm$averageincome),
           median = bm$medianincome / mean(bm$medianincome))
pik <- inclusionprobabilities(bm$averageincome, 200)
set.seed(20030)
s <- UPpoisson(pik)
total <- c(t(rep(1, times = length(pik))) %*% X)
run_example("belgian", X[s == 1, ], 1 / pik[s == 1], total, list(
  list(name = "linear", method = "linear"),
  list(name = "raking", method = "raking"),
  list(name = "truncated", method = "truncated", bounds = c(0.5, 1.5)),
  list(name = "logit", method = "logit", bounds = c(0.5, 1.5))))

# apistrat (survey's api data) with its design weights: the indicator columns of the school
# types and sch.wide and api99, totals from apipop; the same calibrations survey's
# calibrate() does with bounds, under sampling's names ("truncated" is bounded linear).
data(api)
Xs <- cbind(one = 1, stypeH = as.numeric(apistrat$stype == "H"), stypeM = as.numeric(apistrat$stype == "M"),
            sch_wideYes = as.numeric(apistrat$sch.wide == "Yes"), api99 = apistrat$api99)
total <- c(nrow(apipop), sum(apipop$stype == "H"), sum(apipop$stype == "M"), sum(apipop$sch.wide == "Yes"),
           sum(apipop$api99))
run_example("api", Xs, apistrat$pw, total, list(
  list(name = "linear", method = "linear"),
  list(name = "raking", method = "raking"),
  list(name = "truncated", method = "truncated", bounds = c(0.97, 1.03)),
  list(name = "logit", method = "logit", bounds = c(0.97, 1.03))))

write.csv(cases, file.path(out, "sampling_cases.csv"), row.names = FALSE, quote = FALSE)
