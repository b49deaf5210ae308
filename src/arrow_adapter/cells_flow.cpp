// quelm.rake below the Python layer (cells_flow.hpp), the flow that strings its parts
// (cells_shared.hpp) together: the base weights and frequencies read, every column that a
// margin names coded once, the schemes matched, the rows partitioned into groups, each
// group raked on its cells on the task pool (or kept at its base weights when no scheme is
// its), each group's weights scaled to its base weights' sum or its share of the table's
// and then to the total, every row's weight written from its cell, the report's sums of
// every group, and the weight column.
#include "arrow_adapter/cells_flow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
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

// Clears the validity bit of every row of the group left out for a null (`id`: the group's
// ids). Groups share the bytes of the bits, so this runs for one group at a time.
void mark_null_rows(const RowSet& rows, const uint32_t* id, WeightNulls& nulls) {
  uint8_t* valid = nulls.validity.data();
  rows.indexed([&](size_t i, int64_t r) {
    if (id[i] == kNullRow) valid[static_cast<size_t>(r >> 3)] &= static_cast<uint8_t>(~(1u << (r & 7)));
  });
}

// Writes the weight of every row of a raked group from its cell's figure (`target`: what
// the group's weights sum to; `id`: the group's ids), on fixed blocks of its rows over the
// task pool, and returns how many rows were left out for a null (their bits are for
// mark_null_rows to clear).
int64_t write_group_weights(const RowSet& rows, GroupRun& run, ScaledSum target, const RowInputs& inputs,
                            const uint32_t* id, double* w) {
  // A cell's figure is scale x value x factor (times 2^shift on a group's own scale,
  // GroupRun). With every shift 0 it is computed as it is; otherwise on the mantissas of
  // its operands, kept as mantissa x 2^exponent (the same bits once applied, whenever the
  // plain figure and weight are normal doubles), since a base weight's factor may lie
  // beyond the doubles while its weight does not.
  const bool to_target = run.weight_sum > 0.0;
  const double factor = to_target ? target.value / run.weight_sum : 1.0;
  int shift = run.times_base ? run.scale_shift : 0;
  if (to_target) shift += target.exponent - run.weight_shift;
  const bool scaled = run.shifts.any() || shift != 0;
  std::vector<double>& figure = run.figure;
  std::vector<int>& exponent = run.figure_exponent;
  figure.resize(run.values.size());
  exponent.resize(scaled ? figure.size() : 0);
  for (size_t c = 0; c < figure.size(); ++c) {
    if (!scaled) {
      const double v = run.times_base ? run.scale * run.values[c] : run.values[c];
      figure[c] = factor == 1.0 ? v : v * factor;
      continue;
    }
    int e = shift;
    int part = 0;
    double v = std::frexp(run.values[c], &part);
    e += part;
    if (run.times_base) {
      v = std::frexp(run.scale, &part) * v;
      e += part;
    }
    if (factor != 1.0) {
      v = v * std::frexp(factor, &part);
      e += part;
    }
    figure[c] = std::frexp(v, &part);
    exponent[c] = e + part;
  }
  // What the rows are written from: the figures themselves, or, unless it multiplies base
  // weights row by row, a cell's weight (figure x 2^exponent), or each key's (a key that
  // no row has gets 0.0).
  const bool per_row = run.times_base && inputs.base.has_value();
  std::vector<double> written;
  if (scaled && !per_row) {
    written.resize(figure.size());
    for (size_t c = 0; c < figure.size(); ++c) written[c] = std::ldexp(figure[c], exponent[c]);
  }
  if (!run.key_cell.empty()) {
    const std::vector<double>& of_cell = written.empty() ? figure : written;
    std::vector<double> of_key(run.key_cell.size(), 0.0);
    for (size_t k = 0; k < of_key.size(); ++k) {
      if (run.key_cell[k] != kNone) of_key[k] = of_cell[run.key_cell[k]];
    }
    written = std::move(of_key);
  }
  const double* fig = written.empty() ? figure.data() : written.data();
  const int* exp = scaled && per_row ? exponent.data() : nullptr;
  // The rows left out for a null, per block (a group of one block counts them in place).
  const size_t blocks = (rows.size() + kBlockRows - 1) / kBlockRows;
  int64_t one_block = 0;
  std::vector<int64_t> many_blocks(blocks > 1 ? blocks : 0, 0);
  int64_t* block_nulls = blocks > 1 ? many_blocks.data() : &one_block;
  auto write = [&](auto times_base) {
    (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
      const size_t to = std::min(rows.size(), (b + 1) * kBlockRows);
      int64_t count = 0;
      for (size_t i = b * kBlockRows; i < to; ++i) {
        const int64_t r = rows.at(i);
        const uint32_t cell = id[i];
        if (cell >= kZeroRow) [[unlikely]] {
          w[r] = 0.0;
          if (cell == kNullRow) ++count;
        } else if constexpr (decltype(times_base)::value) {
          const double b = inputs.base_at(r);
          w[r] = exp == nullptr ? b * fig[cell] : scaled_product(b, fig[cell], exp[cell]);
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
    (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
      const size_t from = b * kBlockRows;
      const size_t to = std::min(rows.size(), from + kBlockRows);
      const uint32_t* block = keys.block(rows, b);
      for (size_t i = from; i < to; ++i) w[rows.at(i)] = fig[block[i - from]];
      return ok_status();
    });
  } else if (per_row) {
    write(std::true_type{});
  } else {
    write(std::false_type{});
  }
  int64_t null_count = 0;
  for (size_t b = 0; b < blocks; ++b) null_count += block_nulls[b];
  return null_count;
}

// " in the group a='x', b='y'" for a group of the call's group columns (its key text joins
// the texts of the columns with "||", groups.hpp), "" without group columns.
std::string group_phrase(const CellRakeCall& call, const std::string& key) {
  std::string group;
  if (!call.by.empty()) {
    // The key text joins the texts of the group columns with "||" (groups.hpp).
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at = key.find("||"); at != std::string::npos; at = key.find("||", from)) {
      parts.push_back(key.substr(from, at - from));
      from = at + 2;
    }
    parts.push_back(key.substr(from));
    if (parts.size() != call.by.size()) parts.assign(1, key);
    group = " in the group ";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) group += ", ";
      group += parts.size() == call.by.size() ? call.by[i] + "='" + parts[i] + "'" : "'" + parts[i] + "'";
    }
  }
  return group;
}

// A number for a message, in its shortest form.
std::string number_text(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// The error of a group whose weights would sum to more than the largest double.
std::string unrepresentable_sum(const CellRakeCall& call, const std::string& key, bool by_share) {
  std::string what;
  if (call.base_weight && call.frequency) {
    what = "the base weights in column '" + *call.base_weight + "', counted with the frequencies in column '" +
           *call.frequency + "',";
  } else if (call.base_weight) {
    what = "the base weights in column '" + *call.base_weight + "'";
  } else {
    what = "the frequencies in column '" + call.frequency.value_or(std::string()) + "'";
  }
  const std::string group = group_phrase(call, key);
  const std::string columns = call.base_weight && call.frequency ? "columns" : "column";
  if (by_share) {
    return "the group total" + (group.empty() ? std::string() : " of" + group.substr(3)) +
           " is a share of the sum of " + what + " that is more than the largest double (1.8e308); give total= " +
           "or rescale the " + columns;
  }
  return what + group + " sum to more than the largest double (1.8e308); give total= or rescale the " + columns;
}

// Whether a group's base weights (or frequencies) differ by more than the doubles can
// rake: some cell's start weights came to 0.0, or a group raked on a scale of its own
// (its frequencies or base weights beyond the plain range) came out of the raking with a
// value that is not a finite double while every share it was raked to is finite.
bool left_the_doubles(const GroupRun& run) {
  if (run.start_lost) return true;
  if (!run.shifts.any() || run.scheme == nullptr) return false;
  for (const MatchedMargin& margin : run.scheme->margins) {
    for (double share : margin.shares) {
      if (!std::isfinite(share)) return false;
    }
  }
  for (double v : run.values) {
    if (!std::isfinite(v)) return true;
  }
  return false;
}

std::string out_of_range(const CellRakeCall& call, const std::string& key, const GroupRun& run, const RowSet& rows,
                         const RowInputs& inputs, const uint32_t* id) {
  // The extremes of the raked rows' base weights (or frequencies), as they are.
  const bool base = call.base_weight && (run.shifts.base != 0 || run.shifts.count == 0);
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0.0;
  rows.indexed([&](size_t i, int64_t r) {
    if (id[i] >= kZeroRow) return;
    const double v = base ? inputs.base_at(r) : inputs.count_at(r);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  });
  const std::string what = base ? "the base weights in column '" + *call.base_weight + "'"
                                 : "the frequencies in column '" + call.frequency.value_or(std::string()) + "'";
  return what + group_phrase(call, key) + " range too widely (from " + number_text(lo) + " to " + number_text(hi) +
         ") for the raking to reach its targets in doubles; rescale or trim the column";
}

// The error of a group whose weights would lie beyond the doubles.
std::string beyond_the_doubles(const CellRakeCall& call, const std::string& key, const GroupReport& report) {
  const std::string where = report.weight_min == 0.0 ? "below the smallest double (5e-324)"
                                                     : "above the largest double (1.8e308)";
  std::string rescale;
  if (call.base_weight) rescale = " or rescale the base weights in column '" + *call.base_weight + "'";
  if (call.frequency) {
    rescale += (call.base_weight ? " and" : " or rescale") + std::string(" the frequencies in column '") +
               *call.frequency + "'";
  }
  return "the weights" + group_phrase(call, key) + " would come " + where +
         (call.total ? "; give another total=" : "; give total=") + rescale;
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
  CellRake out;
  // The margins' target shares are kept with the result, for the groups' reports.
  size_t n_margins = 0;
  for (const MatchedScheme& scheme : matched) n_margins += scheme.margins.size();
  out.shares.reserve(n_margins);
  for (MatchedScheme& scheme : matched) {
    for (MatchedMargin& margin : scheme.margins) {
      out.shares.push_back(margin.proportions);
      margin.kept_proportions = out.shares.back();
    }
  }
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

  // The ids in the order of the groups' rows: group g's are those from ids_of(g) on.
  RowIds ids(static_cast<size_t>(n_rows));
  auto ids_of = [&](size_t g) { return ids.data() + (partition ? partition->starts[g] : 0); };

  out.groups.resize(n_groups);
  // The groups are raked on the task pool: each writes only its own stretch of `ids` and its
  // own entries of `runs` and `out.groups`, and nothing depends on the scheduling.
  std::vector<GroupRun> runs(n_groups);
  auto row_set = [&](size_t g) {
    return partition ? RowSet::group(partition->rows_of(g)) : RowSet::whole_table(n_rows);
  };

  // Each group's weights sum to its base weights' sum, or to its share of the table's,
  // and then all of them to the total. The sums are kept as value x 2^exponent, so that
  // base weights whose sum exceeds the largest double can still be weighted to a total
  // (with every exponent 0, as for all but extreme base weights and frequencies, these
  // are the plain sums to the bit).
  std::vector<ScaledSum> target(n_groups);
  auto own_target = [&](size_t g) { return ScaledSum{runs[g].base_sum, runs[g].shifts.count + runs[g].shifts.base}; };
  // Without group totals and a total, a group's sum is its own: a group of one block of
  // rows is then written and reported in the job that rakes it, while its figures are at
  // hand (and its run freed by the thread that made it), unless it fails the call.
  const bool own_sums = !call.group_totals && !(call.total && *call.total > 0.0);
  std::vector<uint8_t> finished(n_groups, 0);

  // Every row's weight from its cell, and the rows left out for a null.
  engine::WeightVector weights(static_cast<size_t>(n_rows));
  WeightNulls nulls;
  nulls.validity.assign(static_cast<size_t>((n_rows + 7) / 8), 0xff);
  std::vector<int64_t> group_nulls(n_groups, 0);

  // The report of a group (it reads its own rows' weights); then the group's run is freed
  // where it was used, not one group after the other at the end.
  //
  // In a group scaled by powers of two: weights that the raking left normal doubles (on
  // its scale of mean 1) but that the scaling to the group's sum took beyond the doubles.
  // (The raking itself may drive a weight towards 0.0 when the margins cannot be met: such
  // a weight stays what it comes to.) The first such group in group order fails the call.
  std::vector<uint8_t> beyond(n_groups, 0);
  auto report_of = [&](size_t g) {
    GroupReport& report = out.groups[g].report;
    RunSummary& raked = out.groups[g].summary;
    const std::optional<double> efficiency =
        report_group(row_set(g), runs[g], inputs, ids_of(g), weights.data(), report);
    if (efficiency && out.groups[g].raked && !runs[g].trace.empty()) raked.efficiency = *efficiency;
    report.trace = std::move(runs[g].trace);
    beyond[g] = !runs[g].figure_exponent.empty() && report.raked.rows > 0.0 && target[g].value > 0.0 &&
                runs[g].weight_sum > 0.0 &&
                ((report.weight_min == 0.0 && raked.weight_min >= std::numeric_limits<double>::min()) ||
                 (std::isinf(report.weight_max) && std::isfinite(raked.weight_max)));
    runs[g] = GroupRun{};
  };

  // Groups that all rake with the targets on their rows' keys: the keys of every row in
  // one pass over the task pool, in the groups' order, before the groups are raked.
  const bool keys_given = partition && call.targets && cells_from_keys(matched[0], inputs, call.options);
  if (keys_given) fill_row_keys(matched[0], RowSet::group(std::span(partition->rows)), ids.data());
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    const RowSet rows = row_set(g);
    CellGroup& group = out.groups[g];
    group.key = partition ? partition->keys[g] : std::string();
    group.first_row = partition ? partition->rows_of(g).front() : 0;
    if (const std::optional<size_t> chosen = scheme_of.of(group.key)) {
      group.raked = true;
      group.scheme = given[*chosen];
      runs[g] = rake_group_cells(rows, matched[*chosen], inputs, call.options, ids_of(g), group.summary, keys_given);
    } else {
      runs[g] = keep_base_weights(rows, inputs, ids_of(g), group.summary);
    }
    if (own_sums && rows.size() <= kBlockRows) {
      target[g] = own_target(g);
      // A group that fails the call keeps its run for the message (below).
      if (left_the_doubles(runs[g]) || (runs[g].weight_sum > 0.0 && std::isinf(target[g].get()))) return ok_status();
      group_nulls[g] = write_group_weights(rows, runs[g], target[g], inputs, ids_of(g), weights.data());
      report_of(g);
      finished[g] = 1;
    }
    return ok_status();
  }));

  for (size_t g = 0; g < n_groups; ++g) {
    if (!finished[g]) target[g] = own_target(g);
  }
  std::vector<uint8_t> by_share(n_groups, 0);
  if (call.group_totals) {
    const ScaledSum table_sum = scaled_sum(target);
    const std::unordered_map<std::string, double> share_of = group_total_shares(*call.group_totals);
    for (size_t g = 0; g < n_groups; ++g) {
      auto it = share_of.find(out.groups[g].key);
      if (it != share_of.end()) {
        target[g] = ScaledSum{it->second * table_sum.value, table_sum.exponent};
        by_share[g] = 1;
      }
    }
  }
  if (call.total && *call.total > 0.0) {
    std::vector<ScaledSum> counted;
    for (size_t g = 0; g < n_groups; ++g) {
      if (runs[g].weight_sum > 0.0) counted.push_back(target[g]);
    }
    const ScaledSum sum = scaled_sum(counted);
    if (sum.value > 0.0) {
      const double to_total = *call.total / sum.value;
      for (ScaledSum& t : target) t = ScaledSum{t.value * to_total, t.exponent - sum.exponent};
    }
  }
  for (size_t g = 0; g < n_groups; ++g) {
    if (finished[g]) continue;  // checked before it was finished
    if (left_the_doubles(runs[g])) {
      return Error{out_of_range(call, out.groups[g].key, runs[g], row_set(g), inputs, ids_of(g))};
    }
    // What a group's weights sum to must be a double (a total always is).
    if (runs[g].weight_sum > 0.0 && std::isinf(target[g].get())) {
      return Error{unrepresentable_sum(call, out.groups[g].key, by_share[g] != 0)};
    }
  }

  // The other groups' weights: a group of one block of rows is written on one worker, many
  // such groups at once; a larger group on all of them, one group after the other. Each
  // group writes only its own rows.
  std::vector<size_t> small;
  std::vector<size_t> left;
  for (size_t g = 0; g < n_groups; ++g) {
    if (finished[g]) continue;
    left.push_back(g);
    if (row_set(g).size() > kBlockRows) {
      group_nulls[g] = write_group_weights(row_set(g), runs[g], target[g], inputs, ids_of(g), weights.data());
    } else {
      small.push_back(g);
    }
  }
  QUELM_TRY(pool::parallel_for(small.size(), [&](size_t i) -> Status {
    const size_t g = small[i];
    group_nulls[g] = write_group_weights(row_set(g), runs[g], target[g], inputs, ids_of(g), weights.data());
    return ok_status();
  }));
  for (size_t g = 0; g < n_groups; ++g) {
    if (group_nulls[g] == 0) continue;
    nulls.count += group_nulls[g];
    mark_null_rows(row_set(g), ids_of(g), nulls);
  }
  // The other groups' reports, on the task pool.
  QUELM_TRY(pool::parallel_for(left.size(), [&](size_t i) -> Status {
    report_of(left[i]);
    return ok_status();
  }));
  for (size_t g = 0; g < n_groups; ++g) {
    if (beyond[g]) return Error{beyond_the_doubles(call, out.groups[g].key, out.groups[g].report)};
  }

  // The weight column: Float64, null where a row was left out for a null.
  out.table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.weight_column, std::move(nulls)));
  out.weights = last_column(out.table);
  return out;
}

}  // namespace quelm::adapter
