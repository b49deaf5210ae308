# survey's hadamard(n) for n = 1..150 strata, written as hadamard.csv for the Python side:
# n, the matrix's order and its 0/1 entries row by row as one string.
# Usage: Rscript design_hadamard.R OUTDIR
suppressMessages(library(survey))
out <- commandArgs(trailingOnly = TRUE)[1]
rows <- lapply(1:150, function(n) {
  h <- hadamard(n)
  data.frame(n = n, order = nrow(h), entries = paste(as.integer(t(h)), collapse = ""))
})
write.csv(do.call(rbind, rows), file.path(out, "hadamard.csv"), row.names = FALSE)
