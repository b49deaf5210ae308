// The one run routine of every flow, and the steps that prepare its inputs.
//
// A run takes a set of rows of the table (every row, or one group's), the table's coded
// columns, the names of the columns to hand to the engine, the matched targets and the row
// mask. It rakes the valid rows (those the mask marks; all of them without a mask) and
// writes one weight for every row of the set into the table's weight vector: the engine's
// weight on each valid row, 1.0 on the others, and 1.0 on all of them when the engine
// returned its neutral result or had no rows to rake. It returns the run's diagnostics,
// with n_valid the number of rows handed to the engine, or the engine's error.
//
// Runs over disjoint sets of rows may go on at the same time on one weight vector (a run
// over every row of the table is then the only one). A run whose valid rows are the whole
// table hands the engine the coded columns in place and takes over the engine's weight
// vector instead of copying it; any other run gives the engine copies of its valid rows'
// codes, in buffers that the thread keeps for its next run while the runs are small.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/rules.hpp"
#include "arrow_adapter/targets.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter {

// Column name -> codes of every table row.
using CodedColumns = std::unordered_map<std::string, CodedColumn>;

// The columns of `names` coded on the task pool (a name listed twice is coded twice, the
// later one kept). With `skip_missing` the names the table lacks are left out; otherwise
// the first one fails the call.
Result<CodedColumns> code_columns(const arrow::RecordBatch& batch, const std::vector<std::string>& names,
                                  bool skip_missing);

// The labels of the coded text columns (numeric columns: none), for matching targets.
ColumnLabels labels_of(const CodedColumns& coded);

// The row mask of `names`, or none when every row is valid: with drop_nulls off, or when
// none of the columns has a null (valid_row_mask reports a missing column).
Result<std::optional<RowMask>> mask_if_needed(const arrow::RecordBatch& batch, const std::vector<std::string>& names,
                                              bool drop_nulls);

// What rake_table and rake_grouped build before their runs, in this order: the target
// columns coded, the targets matched against them, the row mask of the target columns.
struct PreparedTargets {
  CodedColumns coded;
  engine::MatchedTargets matched;
  std::optional<RowMask> mask;

  const RowMask* row_mask() const { return mask ? &*mask : nullptr; }
};
Result<PreparedTargets> prepare_targets(const arrow::RecordBatch& batch, const TargetSet& targets,
                                        const RakeCall& call);

// The rows of one run, in both flows: every row of the table (the rows 0 .. size - 1), or
// a group's rows (a list of ascending row indices). Calling it visits them in ascending
// order.
struct RowSet {
  const int64_t* list = nullptr;  // null: every row
  size_t size_ = 0;

  static RowSet whole_table(int64_t n_rows) { return {nullptr, static_cast<size_t>(n_rows)}; }
  static RowSet group(std::span<const int64_t> rows) { return {rows.data(), rows.size()}; }

  size_t size() const { return size_; }
  int64_t at(size_t i) const { return list == nullptr ? static_cast<int64_t>(i) : list[i]; }
  // The list of a group's rows (empty for every row).
  std::span<const int64_t> listed() const { return list == nullptr ? std::span<const int64_t>{} : std::span{list, size_}; }
  template <class F>
  void operator()(F&& f) const {
    if (list == nullptr) {
      for (size_t i = 0; i < size_; ++i) f(static_cast<int64_t>(i));
    } else {
      for (size_t i = 0; i < size_; ++i) f(list[i]);
    }
  }
  // The same visit with each row's position in the set: f(position, row).
  template <class F>
  void indexed(F&& f) const {
    if (list == nullptr) {
      for (size_t i = 0; i < size_; ++i) f(i, static_cast<int64_t>(i));
    } else {
      for (size_t i = 0; i < size_; ++i) f(i, list[i]);
    }
  }
};

// The one run (see the top of this file). `weights` is the table's weight vector, one
// value per row of the table; of `target_columns`, those in `coded` go to the engine, in
// list order, each once.
Result<RunSummary> rake_rows(RowSet rows, const CodedColumns& coded, const std::vector<std::string>& target_columns,
                             const engine::MatchedTargets& targets, const RowMask* mask,
                             const engine::RakeOptions& options, engine::WeightVector& weights);

// Scales the weights of the rows that `only` marks (every row without it) to sum to
// `total`, when a total is given and positive and those weights, added in row order, sum
// to a positive value. The other rows keep their weights.
void scale_to_total(engine::WeightVector& weights, std::optional<double> total, const RowMask* only);

}  // namespace quelm::adapter
