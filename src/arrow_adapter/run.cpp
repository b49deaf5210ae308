// The one run routine and the steps that prepare its inputs (see run.hpp for what a run
// promises). The arithmetic here is the spreading of the engine's weights, which copies
// values, and the scaling to a total, which adds the weights in ascending row order.
#include "arrow_adapter/run.hpp"

#include <algorithm>

namespace quelm::adapter {

namespace {

// Runs of at most this many rows reuse their thread's buffers; a larger run has buffers of
// its own, so that no thread keeps a large run's copies after it.
constexpr size_t kReusedRunRows = size_t{1} << 16;

// The buffers of one run: its valid rows and the engine's view of their codes.
struct RunBuffers {
  std::vector<int64_t> valid_rows;
  std::vector<CategorySubset> subsets;
  engine::ColumnCodes codes;
};

}  // namespace

Result<CodedColumns> code_columns(const arrow::RecordBatch& batch, const std::vector<std::string>& names,
                                  bool skip_missing) {
  std::vector<std::string> present;
  for (const std::string& name : names) {
    if (skip_missing && batch.schema->find(name) < 0) continue;
    present.push_back(name);
  }
  std::vector<CodedColumn> all = QUELM_TRY(code_columns_parallel(batch, present));
  CodedColumns coded;
  for (size_t j = 0; j < present.size(); ++j) coded.insert_or_assign(present[j], std::move(all[j]));
  return coded;
}

ColumnLabels labels_of(const CodedColumns& coded) {
  ColumnLabels labels;
  for (const auto& [name, column] : coded) labels[name] = column.text_labels();
  return labels;
}

Result<std::optional<RowMask>> mask_if_needed(const arrow::RecordBatch& batch, const std::vector<std::string>& names,
                                              bool drop_nulls) {
  if (!drop_nulls) return std::optional<RowMask>{};
  bool all_valid = true;
  for (const std::string& name : names) {
    const int64_t index = batch.schema->find(name);
    if (index < 0 || !arrow::validity_of(*batch.columns[static_cast<size_t>(index)]).all_valid()) {
      all_valid = false;
      break;
    }
  }
  if (all_valid) return std::optional<RowMask>{};
  return std::optional<RowMask>{QUELM_TRY(valid_row_mask(batch, names))};
}

Result<PreparedTargets> prepare_targets(const arrow::RecordBatch& batch, const TargetSet& targets,
                                        const RakeCall& call) {
  PreparedTargets out;
  out.coded = QUELM_TRY(code_columns(batch, call.target_columns, false));
  out.matched = QUELM_TRY(match_targets(targets, labels_of(out.coded)));
  out.mask = QUELM_TRY(mask_if_needed(batch, call.target_columns, call.drop_nulls));
  return out;
}

Result<RunSummary> rake_rows(RowSet rows, const CodedColumns& coded, const std::vector<std::string>& target_columns,
                             const engine::MatchedTargets& targets, const RowMask* mask,
                             const engine::RakeOptions& options, engine::WeightVector& weights) {
  const size_t n_rows = rows.size();
  // A list of as many rows as the table has holds every row, in order.
  const bool whole_table = n_rows == weights.size();
  double* const w = weights.data();
  thread_local RunBuffers reused;
  RunBuffers own;
  RunBuffers& buffers = n_rows <= kReusedRunRows ? reused : own;

  // The valid rows; the others get their 1.0 here.
  std::span<const int64_t> valid = rows.listed();
  size_t n_valid = n_rows;
  if (mask != nullptr) {
    std::vector<int64_t>& list = buffers.valid_rows;
    list.clear();
    list.reserve(n_rows);
    const uint8_t* flags = mask->data();
    rows([&](int64_t row) {
      w[row] = 1.0;
      if (flags[row]) list.push_back(row);
    });
    valid = list;
    n_valid = list.size();
  }
  // Valid rows that still have no weight get 1.0 (rows of a mask have it already).
  auto keep_ones = [&] {
    if (mask == nullptr) rows([&](int64_t row) { w[row] = 1.0; });
  };
  RunSummary summary;
  summary.n_valid = n_valid;
  if (n_valid == 0) {
    keep_ones();
    return summary;
  }

  // When every row of the table is valid the engine reads the coded columns in place;
  // otherwise it gets copies of the valid rows' category indices.
  const bool in_place = whole_table && n_valid == n_rows;
  engine::ColumnCodes& codes = buffers.codes;
  codes.clear();
  if (!in_place && buffers.subsets.size() < target_columns.size()) buffers.subsets.resize(target_columns.size());
  for (size_t j = 0; j < target_columns.size(); ++j) {
    const std::string& name = target_columns[j];
    auto it = coded.find(name);
    if (it == coded.end()) continue;
    if (std::any_of(codes.begin(), codes.end(), [&](const auto& c) { return c.first == name; })) continue;
    if (in_place) {
      codes.emplace_back(name, it->second.view());
    } else {
      subset_rows(it->second, valid, buffers.subsets[j]);
      codes.emplace_back(name, buffers.subsets[j].view());
    }
  }
  Result<engine::RakeOutput> ran = engine::rake_weights(codes, targets, options);
  codes.clear();
  engine::RakeOutput output = QUELM_TRY(std::move(ran));
  summary = summary_of(n_valid, output);

  // The k-th engine weight goes to the k-th valid row.
  if (in_place && output.weights.size() == weights.size()) {
    weights = std::move(output.weights);
    return summary;
  }
  if (output.weights.size() < n_valid) keep_ones();
  const size_t m = std::min(n_valid, output.weights.size());
  const double* from = output.weights.data();
  if (in_place) {
    for (size_t k = 0; k < m; ++k) w[k] = from[k];
  } else {
    for (size_t k = 0; k < m; ++k) w[valid[k]] = from[k];
  }
  return summary;
}

void scale_to_total(engine::WeightVector& weights, std::optional<double> total, const RowMask* only) {
  if (!total || !(*total > 0.0) || weights.empty()) return;
  const size_t n = weights.size();
  double* const w = weights.data();
  const uint8_t* const flags = only != nullptr ? only->data() : nullptr;
  double sum = -0.0;
  if (flags == nullptr) {
    for (size_t i = 0; i < n; ++i) sum += w[i];
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (flags[i]) sum += w[i];
    }
  }
  if (!(sum > 0.0)) return;
  const double factor = *total / sum;
  if (flags == nullptr) {
    for (size_t i = 0; i < n; ++i) w[i] *= factor;
  } else {
    for (size_t i = 0; i < n; ++i) {
      if (flags[i]) w[i] *= factor;
    }
  }
}

}  // namespace quelm::adapter
