// The two grouped flows: rim_rake_grouped rakes every group of the group columns against
// one set of targets, rim_rake_by_scheme every group of one group column against the scheme
// of its key. Both partition the rows, prepare everything the runs read (coded columns,
// matched targets, masks) on the calling thread, run the groups on the task pool through
// the one run routine, each group writing its own rows of the table's weight vector, and
// then apply their totals to the whole vector. The per-group results come back in
// partition order whatever the scheduling; the first failing group's error fails the call.
#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>

#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/groups.hpp"
#include "arrow_adapter/run.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter {

namespace {

// Runs `job(g, rows)` for every group on the task pool; each job writes its group's
// weights into the table's weight vector and returns its summary, which lands in its slot
// (partition order).
template <class Job>
Result<std::vector<RunSummary>> rake_groups_parallel(const GroupPartition& groups, Job&& job) {
  std::vector<RunSummary> summaries(groups.size());
  auto run = [&](size_t g) -> Status {
    summaries[g] = QUELM_TRY(job(g, groups.rows_of(g)));
    return ok_status();
  };
  QUELM_TRY(pool::parallel_for(groups.size(), run));
  return summaries;
}

GroupedRake finish(arrow::RecordBatch&& table, GroupPartition& groups, const std::vector<RunSummary>& summaries) {
  GroupedRake out;
  out.table = std::move(table);
  out.groups.reserve(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) out.groups.emplace_back(std::move(groups.keys[g]), summaries[g]);
  return out;
}

}  // namespace

Result<GroupedRake> rake_grouped(const arrow::RecordBatch& batch, const TargetSet& targets, const GroupedCall& call) {
  GroupPartition groups = QUELM_TRY(partition_by_columns(batch, call.group_columns));
  const PreparedTargets prepared = QUELM_TRY(prepare_targets(batch, targets, call.common));

  // Every group writes all of its rows, so the vector needs no initial value.
  engine::WeightVector weights(static_cast<size_t>(batch.num_rows));
  auto job = [&](size_t, std::span<const int64_t> rows) {
    return rake_rows(RowSet::group(rows), prepared.coded, call.common.target_columns, prepared.matched,
                     prepared.row_mask(), call.common.options, weights);
  };
  const std::vector<RunSummary> summaries = QUELM_TRY(rake_groups_parallel(groups, job));

  scale_to_total(weights, call.common.total, nullptr);
  arrow::RecordBatch table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.common.weight_column));
  return finish(std::move(table), groups, summaries);
}

namespace {

struct PreparedScheme {
  std::vector<std::string> columns;       // the scheme's columns, in its order
  engine::MatchedTargets matched;
  std::vector<std::string> mask_columns;  // the coded ones, sorted
};

Result<PreparedScheme> prepare_scheme(const TargetSet& scheme, const CodedColumns& coded, const ColumnLabels& labels) {
  PreparedScheme out;
  out.matched = QUELM_TRY(match_targets(scheme, labels));
  for (const auto& [name, shares] : scheme.entries()) {
    out.columns.push_back(name);
    if (coded.count(name) != 0) out.mask_columns.push_back(name);
  }
  std::sort(out.mask_columns.begin(), out.mask_columns.end());
  return out;
}

}  // namespace

Result<GroupedRake> rake_by_scheme(const arrow::RecordBatch& batch, const SchemeCall& call) {
  const GroupKeyColumn keys = QUELM_TRY(group_key_texts(batch, call.group_column));
  GroupPartition groups = partition_ids(keys.ids, keys.texts.size(), [&](size_t row) { return keys.texts[keys.ids[row]]; });

  // Every column that any scheme names and the table has is coded once.
  std::vector<std::string> names;
  auto collect = [&](const TargetSet& s) {
    for (const auto& [name, shares] : s.entries()) names.push_back(name);
  };
  for (const auto& [key, scheme] : call.schemes) collect(scheme);
  if (call.default_scheme) collect(*call.default_scheme);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const CodedColumns coded = QUELM_TRY(code_columns(batch, names, true));
  const ColumnLabels labels = labels_of(coded);

  std::vector<PreparedScheme> prepared;
  prepared.reserve(call.schemes.size() + 1);
  SchemeLookup scheme_of;
  for (const auto& [key, scheme] : call.schemes) {
    scheme_of.add(key, prepared.size());
    prepared.push_back(QUELM_TRY(prepare_scheme(scheme, coded, labels)));
  }
  if (call.default_scheme) {
    scheme_of.set_default(prepared.size());
    prepared.push_back(QUELM_TRY(prepare_scheme(*call.default_scheme, coded, labels)));
  }

  // One mask per distinct set of mask columns (none when all their rows are valid).
  std::map<std::vector<std::string>, std::optional<RowMask>> masks;
  for (const PreparedScheme& p : prepared) {
    if (masks.count(p.mask_columns) != 0) continue;
    masks.emplace(p.mask_columns, QUELM_TRY(mask_if_needed(batch, p.mask_columns, call.common.drop_nulls)));
  }

  // Every group writes all of its rows, so the vector needs no initial value.
  engine::WeightVector weights(static_cast<size_t>(batch.num_rows));
  auto job = [&](size_t g, std::span<const int64_t> rows) -> Result<RunSummary> {
    const std::optional<size_t> chosen = scheme_of.of(groups.keys[g]);
    if (!chosen) {
      for (int64_t row : rows) weights[static_cast<size_t>(row)] = 1.0;
      RunSummary unraked;
      unraked.n_valid = rows.size();
      return unraked;
    }
    const PreparedScheme* scheme = &prepared[*chosen];
    const std::optional<RowMask>& mask = masks.at(scheme->mask_columns);
    return rake_rows(RowSet::group(rows), coded, scheme->columns, scheme->matched, mask ? &*mask : nullptr,
                     call.common.options, weights);
  };
  const std::vector<RunSummary> summaries = QUELM_TRY(rake_groups_parallel(groups, job));

  if (call.group_totals) {
    const std::unordered_map<std::string, double> shares = group_total_shares(*call.group_totals);
    const auto n = static_cast<double>(batch.num_rows);
    for (size_t g = 0; g < groups.size(); ++g) {
      auto it = shares.find(groups.keys[g]);
      if (it == shares.end()) continue;
      const std::span<const int64_t> rows = groups.rows_of(g);
      double group_sum = -0.0;
      for (int64_t row : rows) group_sum += weights[static_cast<size_t>(row)];
      if (!(group_sum > 0.0)) continue;
      const double factor = (it->second * n) / group_sum;
      for (int64_t row : rows) weights[static_cast<size_t>(row)] = factor * weights[static_cast<size_t>(row)];
    }
  }
  scale_to_total(weights, call.common.total, nullptr);

  arrow::RecordBatch table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.common.weight_column));
  return finish(std::move(table), groups, summaries);
}

}  // namespace quelm::adapter
