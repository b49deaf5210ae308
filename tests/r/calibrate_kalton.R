# R survey on Kalton and Flores-Cervantes' (2003) two-way example (1000 respondents in the 12
# cells of a by b, equal design weights; survey's own kalton.R builds the same sample and
# population): kalton_sample.csv holds the sample with one g = w / d column per method
# (post-stratification by postStratify() and by calibrate() on a*b, raking, linear, GREG on
# the numeric codes of a and b, logit and truncated linear with bounds 0.5 and 2.2);
# kalton_cells.csv the population count of every cell. Usage: Rscript calibrate_kalton.R OUTDIR
suppressMessages(library(survey))
out <- commandArgs(trailingOnly = TRUE)[1]

ab <- expand.grid(a = factor(1:4), b = factor(1:3))
sample_counts <- c(20, 50, 100, 30, 40, 140, 50, 100, 40, 310, 50, 70)
pop_counts <- c(80, 60, 170, 55, 40, 150, 60, 165, 55, 340, 200, 125)
kaltonsample <- ab[rep(1:12, sample_counts), ]
kaltonpop <- ab[rep(1:12, pop_counts), ]

jointpop <- colSums(model.matrix(~a * b, kaltonpop))
marginalpop <- colSums(model.matrix(~a + b, kaltonpop))
gregpop <- colSums(model.matrix(~as.numeric(a) + as.numeric(b), kaltonpop))

dkalton <- suppressWarnings(svydesign(id = ~1, data = kaltonsample))
tight <- list(epsilon = 1e-13, maxit = 500)
designs <- list(
  poststratify = postStratify(dkalton, ~a + b, xtabs(~a + b, kaltonpop)),
  poststratified = calibrate(dkalton, ~a * b, jointpop),
  raking = do.call(calibrate, c(list(dkalton, ~a + b, marginalpop, calfun = "raking"), tight)),
  linear = calibrate(dkalton, ~a + b, marginalpop),
  greg = calibrate(dkalton, ~as.numeric(a) + as.numeric(b), gregpop),
  logit = do.call(calibrate, c(list(dkalton, ~a + b, marginalpop, bounds = c(0.5, 2.2),
                                    calfun = "logit"), tight)),
  truncated_linear = do.call(calibrate, c(list(dkalton, ~a + b, marginalpop,
                                               bounds = c(0.5, 2.2)), tight)))

result <- data.frame(a = as.character(kaltonsample$a), b = as.character(kaltonsample$b),
                     a_code = as.numeric(kaltonsample$a), b_code = as.numeric(kaltonsample$b))
for (name in names(designs)) result[[name]] <- weights(designs[[name]]) / weights(dkalton)
for (name in names(result)[-(1:2)]) result[[name]] <- sprintf("%.17g", result[[name]])
write.csv(result, file.path(out, "kalton_sample.csv"), row.names = FALSE, quote = 1:2)
cells <- data.frame(a = as.character(ab$a), b = as.character(ab$b), count = pop_counts)
write.csv(cells, file.path(out, "kalton_cells.csv"), row.names = FALSE, quote = 1:2)
