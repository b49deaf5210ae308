// quelm.rake below the Python layer (cells_flow.hpp), the flow that strings its parts
// (cells_shared.hpp) together: the base weights and frequencies read, every column that a
// margin names coded once, the schemes matched, the rows partitioned into groups, each
// group raked on its cells on the task pool (or kept at its base weights when no scheme is
// its), each group's weights scaled to its base weights' sum or its share of the table's
// and then to the total, every row's weight written from its cell, the report's sums of
// every group, and the weight column.
#include "arrow_adapter/cells_flow.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "arrow_adapter/cells_shared.hpp"
#include "arrow_adapter/groups.hpp"
#include "arrow_adapter/rules.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter {

namespace {

using namespace cells;

// Writes the weight of every row of a raked group from its cell's figure (`target`: what
// the group's weights sum to), on fixed blocks of its rows over the task pool; marks the
// rows left out for a null in `nulls` and returns how many there are.
int64_t write_group_weights(const RowSet& rows, GroupRun& run, double target, const RowInputs& inputs,
                            const uint32_t* id, double* w, WeightNulls& nulls) {
  const double factor = run.weight_sum > 0.0 ? target / run.weight_sum : 1.0;
  std::vector<double> figure(run.values.size());
  for (size_t c = 0; c < figure.size(); ++c) {
    const double v = run.times_base ? run.scale * run.values[c] : run.values[c];
    figure[c] = factor == 1.0 ? v : v * factor;
  }
  run.figure = figure;
  if (!run.key_cell.empty()) {
    // Each key's figure (a key that no row has gets 0.0).
    figure.assign(run.key_cell.size(), 0.0);
    for (size_t k = 0; k < figure.size(); ++k) {
      if (run.key_cell[k] != kNone) figure[k] = run.figure[run.key_cell[k]];
    }
  }
  const double* fig = figure.data();
  std::vector<int64_t> block_nulls((rows.size() + kBlockRows - 1) / kBlockRows, 0);
  auto write = [&](auto times_base) {
    (void)pool::parallel_for(block_nulls.size(), [&](size_t b) -> Status {
      const size_t to = std::min(rows.size(), (b + 1) * kBlockRows);
      int64_t count = 0;
      for (size_t i = b * kBlockRows; i < to; ++i) {
        const int64_t r = rows.at(i);
        const uint32_t cell = id[r];
        if (cell >= kZeroRow) [[unlikely]] {
          w[r] = 0.0;
          if (cell == kNullRow) ++count;
        } else if constexpr (decltype(times_base)::value) {
          w[r] = inputs.base_at(r) * fig[cell];
        } else {
          w[r] = fig[cell];
        }
      }
      block_nulls[b] = count;
      return ok_status();
    });
  };
  if (!run.key_cell.empty()) {
    // Every row raked, its weight its key's figure.
    const RowKeys keys(*run.scheme);
    (void)pool::parallel_for(block_nulls.size(), [&](size_t b) -> Status {
      const size_t from = b * kBlockRows;
      const size_t to = std::min(rows.size(), from + kBlockRows);
      const uint32_t* block = keys.block(rows, b);
      for (size_t i = from; i < to; ++i) w[rows.at(i)] = fig[block[i - from]];
      return ok_status();
    });
  } else if (run.times_base && inputs.base) {
    write(std::true_type{});
  } else {
    write(std::false_type{});
  }
  int64_t null_count = 0;
  for (int64_t k : block_nulls) null_count += k;
  if (null_count > 0) {
    // The validity bits of the rows left out for a null (bytes are shared by blocks).
    uint8_t* valid = nulls.validity.data();
    rows([&](int64_t r) {
      if (id[r] == kNullRow) valid[static_cast<size_t>(r >> 3)] &= static_cast<uint8_t>(~(1u << (r & 7)));
    });
  }
  return null_count;
}

}  // namespace

Result<CellRake> rake_on_cells(const arrow::RecordBatch& batch, const CellRakeCall& call) {
  const int64_t n_rows = batch.num_rows;
  if (batch.schema->find(call.weight_column) >= 0) {
    return Error{"Column '" + call.weight_column + "' is already in the table; choose another weight_column"};
  }
  const RowInputs inputs = QUELM_TRY(read_row_inputs(batch, call));

  // The call's schemes in the order they are matched (the first failure is reported): the
  // targets, the schemes in the caller's order, the default scheme.
  std::vector<const MarginScheme*> given;
  if (call.targets) given.push_back(&*call.targets);
  for (const auto& entry : call.schemes) given.push_back(&entry.second);
  if (call.default_scheme) given.push_back(&*call.default_scheme);
  const CodedColumns coded = QUELM_TRY(code_margin_columns(batch, given));
  std::vector<MatchedScheme> matched;
  matched.reserve(given.size());
  for (const MarginScheme* scheme : given) matched.push_back(QUELM_TRY(match_scheme(batch, *scheme, coded, call.drop_nulls)));
  // Targets serve every group; otherwise each group's key chooses.
  SchemeLookup scheme_of;
  if (call.targets) {
    scheme_of.set_default(0);
  } else {
    for (size_t i = 0; i < call.schemes.size(); ++i) scheme_of.add(call.schemes[i].first, i);
    if (call.default_scheme) scheme_of.set_default(call.schemes.size());
  }

  // The groups: the whole table, or the partition by the group columns.
  std::optional<GroupPartition> partition;
  if (!call.by.empty()) partition = QUELM_TRY(partition_by_columns(batch, call.by));
  const size_t n_groups = partition ? partition->size() : 1;

  RowIds ids(static_cast<size_t>(n_rows));

  CellRake out;
  out.groups.resize(n_groups);
  // The groups are raked on the task pool: each writes only its own rows of `ids` and its
  // own entries of `runs` and `out.groups`, and nothing depends on the scheduling.
  std::vector<GroupRun> runs(n_groups);
  auto row_set = [&](size_t g) {
    return partition ? RowSet::group(partition->rows_of(g)) : RowSet::whole_table(n_rows);
  };
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    const RowSet rows = row_set(g);
    CellGroup& group = out.groups[g];
    group.key = partition ? partition->keys[g] : std::string();
    group.first_row = partition ? partition->rows_of(g).front() : 0;
    if (const std::optional<size_t> chosen = scheme_of.of(group.key)) {
      group.raked = true;
      group.scheme = given[*chosen];
      runs[g] = rake_group_cells(rows, matched[*chosen], inputs, call.options, ids, group.summary);
    } else {
      runs[g] = keep_base_weights(rows, inputs, ids, group.summary);
    }
    return ok_status();
  }));

  // Each group's weights sum to its base weights' sum, or to its share of the table's,
  // and then all of them to the total.
  std::vector<double> target(n_groups);
  for (size_t g = 0; g < n_groups; ++g) target[g] = runs[g].base_sum;
  if (call.group_totals) {
    double table_sum = 0.0;
    for (size_t g = 0; g < n_groups; ++g) table_sum += runs[g].base_sum;
    const std::unordered_map<std::string, double> share_of = group_total_shares(*call.group_totals);
    for (size_t g = 0; g < n_groups; ++g) {
      auto it = share_of.find(out.groups[g].key);
      if (it != share_of.end()) target[g] = it->second * table_sum;
    }
  }
  if (call.total && *call.total > 0.0) {
    double sum = 0.0;
    for (size_t g = 0; g < n_groups; ++g) {
      if (runs[g].weight_sum > 0.0) sum += target[g];
    }
    if (sum > 0.0) {
      const double to_total = *call.total / sum;
      for (double& t : target) t = t * to_total;
    }
  }

  // Every row's weight from its cell.
  engine::WeightVector weights(static_cast<size_t>(n_rows));
  WeightNulls nulls;
  nulls.validity.assign(static_cast<size_t>((n_rows + 7) / 8), 0xff);
  for (size_t g = 0; g < n_groups; ++g) {
    nulls.count += write_group_weights(row_set(g), runs[g], target[g], inputs, ids.data(), weights.data(), nulls);
  }

  // The report of every group, on the task pool (each reads its own rows).
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    report_group(row_set(g), runs[g], inputs, ids.data(), weights.data(), out.groups[g].report);
    return ok_status();
  }));

  // The weight column: Float64, null where a row was left out for a null.
  out.table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.weight_column, std::move(nulls)));
  out.weights = last_column(out.table);
  return out;
}

}  // namespace quelm::adapter
