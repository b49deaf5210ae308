# BRR and Fay replicates of survey for stratum counts whose Hadamard matrix is survey's
# order-28 or order-36 matrix or a doubling of one (26 -> 28, 34 -> 36, 52 -> 56, 70 -> 72
# strata): apistrat's first 2n schools paired into n strata, labelled against their data
# order so that the strata's sorted order is not the order they appear in. Writes, per
# case, the sample (brr_orders_N.csv), the replicate weights (brr_orders_repweights_CASE.csv)
# and the mean and total of api00 with their SEs (brr_orders_estimates.csv).
# Usage: Rscript design_brr_orders.R OUTDIR
suppressMessages(library(survey))
out <- commandArgs(trailingOnly = TRUE)[1]
data(api)
keep <- c("snum", "pw", "api00")
rows <- list()
for (n in c(26, 34, 52, 70)) {
  sample <- apistrat[1:(2 * n), keep]
  sample$pair <- sprintf("p%03d", rep((seq_len(n) * 11) %% n, each = 2))
  write.csv(sample, file.path(out, sprintf("brr_orders_%d.csv", n)), row.names = FALSE)
  design <- svydesign(id = ~snum, strata = ~pair, weights = ~pw, data = sample)
  for (type in c("BRR", "Fay")) {
    r <- if (type == "BRR") as.svrepdesign(design, type = "BRR") else
      as.svrepdesign(design, type = "Fay", fay.rho = 0.3)
    case <- sprintf("%s_%d", tolower(type), n)
    write.csv(weights(r, "analysis"), file.path(out, sprintf("brr_orders_repweights_%s.csv", case)),
              row.names = FALSE)
    m <- svymean(~api00, r)
    t <- svytotal(~api00, r)
    rows[[length(rows) + 1]] <- data.frame(case = case, strata = n, replicates = ncol(r$repweights),
      statistic = c("mean", "total"), estimate = c(coef(m), coef(t)), se = c(SE(m), SE(t)),
      scale = r$scale)
  }
}
write.csv(do.call(rbind, rows), file.path(out, "brr_orders_estimates.csv"), row.names = FALSE)
