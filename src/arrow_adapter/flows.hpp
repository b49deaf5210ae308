// The three call flows below the Python layer: from an imported batch and parsed targets to
// the output batch with its weight column and the diagnostics of every run. rake_table
// rakes the whole table once; rake_grouped and rake_by_scheme rake every group of a
// partition on the task pool. All three run their rows through the one run routine of
// run.hpp; they differ in the columns they code, the targets each run gets, and how a
// total is applied. Every failure is an error text that the Python layer raises unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/targets.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

// The diagnostics of one raking run as RakeResult shows them: the engine's (row or cells
// engine alike) and the number of rows (or respondents' rows) it raked. The defaults are
// those of a run that did not reach the engine (no valid rows, or a group left unraked).
struct RunSummary : engine::RunDiagnostics {
  uint64_t n_valid = 0;
};

// The summary of an engine run over n_valid rows.
inline RunSummary summary_of(uint64_t n_valid, const engine::RunDiagnostics& run) {
  RunSummary s;
  static_cast<engine::RunDiagnostics&>(s) = run;
  s.n_valid = n_valid;
  return s;
}

// What every flow takes besides the table and the targets.
struct RakeCall {
  std::vector<std::string> target_columns;
  engine::RakeOptions options;
  bool drop_nulls = true;
  std::optional<double> total;
  std::string weight_column;
};

struct TableRake {
  arrow::RecordBatch table;
  RunSummary summary;
};

// Rakes the whole table against one set of targets. A total applies to the rows that took
// part only; the others keep 1.0.
Result<TableRake> rake_table(const arrow::RecordBatch& batch, const TargetSet& targets, const RakeCall& call);

struct GroupedRake {
  arrow::RecordBatch table;
  std::vector<std::pair<std::string, RunSummary>> groups;  // in partition order
};

struct GroupedCall {
  RakeCall common;
  std::vector<std::string> group_columns;
};

// Every group of the group columns raked against the same targets; a total applies to all
// rows of the table.
Result<GroupedRake> rake_grouped(const arrow::RecordBatch& batch, const TargetSet& targets, const GroupedCall& call);

struct SchemeCall {
  RakeCall common;  // target_columns unused
  std::string group_column;
  // Key text -> scheme, later duplicates already merged into the earlier position.
  std::vector<std::pair<std::string, TargetSet>> schemes;
  std::optional<TargetSet> default_scheme;
  std::optional<std::vector<std::pair<std::string, double>>> group_totals;
};

// Every group raked against the scheme of its key (or the default scheme, or left as it is);
// then the group totals and a total over all rows of the table.
Result<GroupedRake> rake_by_scheme(const arrow::RecordBatch& batch, const SchemeCall& call);

// The rows whose weight is null: a validity bitmap (one bit per row, least significant bit
// first, set for a row with a weight) and the number of its clear bits.
struct WeightNulls {
  std::vector<uint8_t> validity;
  int64_t count = 0;
};

// The input batch with the weights appended as the Float64 column `name`; the weight vector
// becomes the column's buffer. Without `nulls` (the engine functions) the column has no null
// and its field is not nullable; with them (quelm.rake) its field is nullable, whether or
// not a weight is null.
Result<arrow::RecordBatch> append_weight_column(const arrow::RecordBatch& batch, engine::WeightVector&& weights,
                                                const std::string& name,
                                                std::optional<WeightNulls> nulls = std::nullopt);

// The last column of a batch (the weight column that append_weight_column added) as a
// batch of its own, sharing the column and its field.
arrow::RecordBatch last_column(const arrow::RecordBatch& batch);

}  // namespace quelm::adapter
