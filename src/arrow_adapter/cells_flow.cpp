// quelm.rake below the Python layer (cells_flow.hpp): reading the base weights and
// frequencies, coding the margins' columns, matching the categories (crossed margins
// component by component), one cell per row of each group, the cell tables, the raking
// of the cells, and the weights written back to the rows with the group and table totals.
//
// Determinism: cells are numbered in order of their first row, every sum over rows adds
// them in ascending row order and every sum over cells or groups in their order; nothing
// depends on hash order or on threads.
#include "arrow_adapter/cells_flow.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>

#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/groups.hpp"
#include "engine/cells.hpp"

namespace quelm::adapter {

namespace {

constexpr uint32_t kNone = UINT32_MAX;
// Cell numbering through a direct table up to this many slots, through a hash map beyond.
constexpr size_t kDirectSlots = size_t{1} << 22;

// ---------------------------------------------------------------------------------------
// Base weights and frequencies.

// A numeric column read as 64-bit floats.
struct NumberColumn {
  arrow::Type id = arrow::Type::Float64;
  const void* values = nullptr;
  arrow::Validity validity;

  double at(int64_t i) const {
    switch (id) {
      case arrow::Type::Int8: return arrow::load<int8_t>(values, i);
      case arrow::Type::Int16: return arrow::load<int16_t>(values, i);
      case arrow::Type::Int32: return arrow::load<int32_t>(values, i);
      case arrow::Type::Int64: return static_cast<double>(arrow::load<int64_t>(values, i));
      case arrow::Type::UInt8: return arrow::load<uint8_t>(values, i);
      case arrow::Type::UInt16: return arrow::load<uint16_t>(values, i);
      case arrow::Type::UInt32: return arrow::load<uint32_t>(values, i);
      case arrow::Type::UInt64: return static_cast<double>(arrow::load<uint64_t>(values, i));
      case arrow::Type::Float32: return arrow::load<float>(values, i);
      default: return arrow::load<double>(values, i);
    }
  }
};

Result<NumberColumn> number_column(const arrow::RecordBatch& batch, const std::string& name) {
  const int64_t index = batch.schema->find(name);
  if (index < 0) return Error{"Column '" + name + "' not found in Arrow data"};
  const arrow::ArrayData& array = *batch.columns[static_cast<size_t>(index)];
  switch (array.type->id) {
    case arrow::Type::Int8: case arrow::Type::Int16: case arrow::Type::Int32: case arrow::Type::Int64:
    case arrow::Type::UInt8: case arrow::Type::UInt16: case arrow::Type::UInt32: case arrow::Type::UInt64:
    case arrow::Type::Float32: case arrow::Type::Float64:
      break;
    default:
      return Error{"Column '" + name + "' has unsupported type " + array.type->debug_name() +
                   ", expected integer or float"};
  }
  NumberColumn out;
  out.id = array.type->id;
  out.values = arrow::values_of(array);
  out.validity = arrow::validity_of(array);
  return out;
}

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return float_key_text(v);
}

// What a row brings to the raking: its base weight and frequency, and whether it can
// take part (a null in either leaves it out with a null weight, a zero with weight 0).
enum class RowState : uint8_t { Raked, Null, Zero };

struct RowInputs {
  std::optional<NumberColumn> base;
  std::optional<NumberColumn> frequency;

  double base_at(int64_t i) const { return base ? base->at(i) : 1.0; }
  double count_at(int64_t i) const { return frequency ? frequency->at(i) : 1.0; }
  RowState state(int64_t i) const {
    if (base && !base->validity.is_valid(i)) return RowState::Null;
    if (frequency && !frequency->validity.is_valid(i)) return RowState::Null;
    if (base && !(base->at(i) > 0.0)) return RowState::Zero;
    if (frequency && !(frequency->at(i) > 0.0)) return RowState::Zero;
    return RowState::Raked;
  }
};

// Every non-null value must be finite and not negative; the first bad row is reported.
Status check_values(const NumberColumn& column, int64_t rows, const std::string& name, const char* what) {
  if (column.values == nullptr) return ok_status();
  for (int64_t i = 0; i < rows; ++i) {
    if (!column.validity.is_valid(i)) continue;
    const double v = column.at(i);
    if (!(v >= 0.0) || std::isinf(v)) {
      return Error{std::string(what) + " column '" + name + "' has the value " + number_text(v) + " at row " +
                   std::to_string(i) + "; " + what + "s must be finite and not negative"};
    }
  }
  return ok_status();
}

// ---------------------------------------------------------------------------------------
// Schemes matched against the coded columns.

struct SchemeColumn {
  const CodedColumn* coded = nullptr;
  arrow::Validity validity;       // the column's own nulls
  std::vector<uint32_t> state;    // category index -> cell state (the last state: no category)
  uint32_t states = 0;
};

struct PreparedMargin {
  std::vector<size_t> columns;             // positions among the scheme's columns
  std::vector<uint32_t> single;            // one column: category index -> category
  std::map<std::vector<uint32_t>, uint32_t> crossed;  // several: category indices -> category
  std::vector<double> shares;
};

struct PreparedScheme {
  std::vector<SchemeColumn> columns;
  std::vector<PreparedMargin> margins;
  std::optional<RowMask> mask;  // rows without nulls in the scheme's columns (drop_nulls)
};

using CodedByName = std::unordered_map<std::string, CodedColumn>;

// The category index of every code of a column.
uint32_t category_of_code(const CodedColumn& column, int64_t code,
                          std::unordered_map<int64_t, uint32_t>& lookup) {
  if (lookup.empty()) {
    for (size_t c = 0; c < column.codes.size(); ++c) lookup.emplace(column.codes[c], static_cast<uint32_t>(c));
  }
  auto it = lookup.find(code);
  return it == lookup.end() ? kNone : it->second;
}

template <class F>
void visit_index(const IndexVector& index, F&& f) {
  std::visit([&](const auto& v) { f(v.data()); }, index);
}

Result<PreparedScheme> prepare_scheme(const arrow::RecordBatch& batch, const MarginScheme& scheme,
                                      const CodedByName& coded, const ColumnLabels& labels, bool drop_nulls) {
  PreparedScheme out;
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
  std::vector<std::unordered_map<int64_t, uint32_t>> lookups;
  std::vector<std::vector<uint8_t>> relevant;
  for (const MarginTargets& margin : scheme) {
    PreparedMargin pm;
    for (const std::string& name : margin.columns) {
      auto [it, inserted] = position.try_emplace(name, names.size());
      if (inserted) {
        names.push_back(name);
        SchemeColumn sc;
        sc.coded = &coded.at(name);
        sc.validity = arrow::validity_of(*batch.columns[static_cast<size_t>(batch.schema->find(name))]);
        out.columns.push_back(std::move(sc));
        lookups.emplace_back();
        relevant.emplace_back(out.columns.back().coded->codes.size(), 0);
      }
      pm.columns.push_back(it->second);
    }
    const size_t width = pm.columns.size();
    const size_t categories = margin.shares.size();
    // The category index of every key of every component, matched as the engine
    // functions match a column's keys (each distinct key once, its position as its share).
    std::vector<std::vector<uint32_t>> index_of(categories, std::vector<uint32_t>(width, kNone));
    for (size_t j = 0; j < width; ++j) {
      const std::string& name = margin.columns[j];
      TargetSpec keys;
      std::vector<TargetKey> distinct;
      for (const auto& entry : margin.shares) {
        const TargetKey& key = entry.first[j];
        if (keys.try_emplace(key, static_cast<double>(distinct.size())).second) distinct.push_back(key);
      }
      TargetSet one;
      one.put(name, std::move(keys));
      auto matched = QUELM_TRY(match_targets(one, labels));
      std::vector<uint32_t> index_of_key(distinct.size(), kNone);
      const size_t col = pm.columns[j];
      for (const auto& [code, position_of_key] : matched.front().second) {
        index_of_key[static_cast<size_t>(position_of_key)] =
            category_of_code(*out.columns[col].coded, code, lookups[col]);
      }
      TargetSpec again;
      for (size_t k = 0; k < distinct.size(); ++k) again.emplace(distinct[k], static_cast<double>(k));
      for (size_t p = 0; p < categories; ++p) {
        const uint32_t ci = index_of_key[static_cast<size_t>(again.at(margin.shares[p].first[j]))];
        index_of[p][j] = ci;
        if (ci != kNone) relevant[col][ci] = 1;
      }
    }
    pm.shares.reserve(categories);
    for (const auto& entry : margin.shares) pm.shares.push_back(entry.second);
    if (width == 1) {
      pm.single.assign(out.columns[pm.columns[0]].coded->codes.size() + 1, kNone);
      for (size_t p = 0; p < categories; ++p) {
        if (index_of[p][0] != kNone) pm.single[index_of[p][0]] = static_cast<uint32_t>(p);
      }
    } else {
      for (size_t p = 0; p < categories; ++p) {
        bool carried = true;
        for (uint32_t ci : index_of[p]) carried = carried && ci != kNone;
        if (carried) pm.crossed.emplace(index_of[p], static_cast<uint32_t>(p));
      }
    }
    out.margins.push_back(std::move(pm));
  }
  // Categories that no key names share one state with the rows without a category.
  for (size_t c = 0; c < out.columns.size(); ++c) {
    SchemeColumn& sc = out.columns[c];
    const size_t k = sc.coded->codes.size();
    uint32_t next = 0;
    sc.state.assign(k + 1, 0);
    for (size_t ci = 0; ci < k; ++ci) {
      if (relevant[c][ci] != 0) sc.state[ci] = next++;
    }
    for (size_t ci = 0; ci <= k; ++ci) {
      if (ci == k || relevant[c][ci] == 0) sc.state[ci] = next;
    }
    sc.states = next + 1;
  }
  if (drop_nulls) {
    bool any = false;
    for (const SchemeColumn& sc : out.columns) any = any || !sc.validity.all_valid();
    if (any) out.mask = QUELM_TRY(valid_row_mask(batch, names));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// One group.

struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
    uint64_t x = p.first * 0x9e3779b97f4a7c15ULL ^ (p.second + 0x632be59bd9b4e019ULL + (p.first << 6));
    x ^= x >> 31;
    x *= 0xd6e8feb86659fd93ULL;
    x ^= x >> 32;
    return static_cast<size_t>(x);
  }
};

// Renumbers the pairs (id, value) of the listed rows densely in order of first appearance.
template <class Rows, class Value>
uint32_t combine(const Rows& rows, std::vector<uint32_t>& ids, uint64_t count, uint64_t radix, Value value) {
  uint32_t next = 0;
  if (radix != 0 && count * radix <= kDirectSlots) {
    std::vector<uint32_t> table(count * radix, kNone);
    rows([&](int64_t r) {
      uint32_t& slot = table[ids[static_cast<size_t>(r)] * radix + value(r)];
      if (slot == kNone) slot = next++;
      ids[static_cast<size_t>(r)] = slot;
    });
    return next;
  }
  std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, PairHash> table;
  rows([&](int64_t r) {
    auto [it, inserted] = table.try_emplace({ids[static_cast<size_t>(r)], value(r)}, next);
    if (inserted) ++next;
    ids[static_cast<size_t>(r)] = it->second;
  });
  return next;
}

struct GroupTotals {
  double respondents = 0.0;  // n of the group's raked rows
  double base_sum = 0.0;     // sum of their base weights over the respondents
  double weight_sum = 0.0;   // sum of their raked weights over the respondents
};

// Rakes one group's rows (`rows` calls its argument with each row, ascending) against a
// prepared scheme; writes the raked weights (before any scaling) to those rows.
template <class Rows>
GroupTotals rake_group_cells(const Rows& rows, const PreparedScheme& scheme, const RowInputs& inputs,
                             const CellRakeCall& call, std::vector<uint32_t>& ids, double* weights,
                             RunSummary& summary) {
  GroupTotals totals;
  auto takes_part = [&](int64_t r) {
    if (inputs.state(r) != RowState::Raked) return false;
    return !scheme.mask || (*scheme.mask)[static_cast<size_t>(r)] != 0;
  };
  uint64_t n_valid = 0;
  rows([&](int64_t r) {
    if (!takes_part(r)) return;
    ++n_valid;
    const double c = inputs.count_at(r);
    totals.respondents += c;
    totals.base_sum += c * inputs.base_at(r);
  });
  summary = RunSummary{};
  summary.n_valid = n_valid;
  if (n_valid == 0) return totals;
  const double scale = totals.respondents / totals.base_sum;
  auto start_at = [&](int64_t r) { return inputs.base_at(r) * scale; };
  auto valid_rows = [&](auto&& f) {
    rows([&](int64_t r) {
      if (takes_part(r)) f(r);
    });
  };

  // Cells: the state of every column, then (with caps and base weights) the base weight.
  uint64_t count = 1;
  valid_rows([&](int64_t r) { ids[static_cast<size_t>(r)] = 0; });
  for (const SchemeColumn& sc : scheme.columns) {
    const bool check_nulls = !sc.validity.all_valid();
    visit_index(sc.coded->index, [&](const auto* index) {
      const uint32_t rest = sc.states - 1;
      count = combine(valid_rows, ids, count, sc.states, [&](int64_t r) -> uint64_t {
        if (check_nulls && !sc.validity.is_valid(r)) return rest;
        return sc.state[index[r]];
      });
    });
  }
  const bool caps = call.options.min_cap || call.options.max_cap;
  const bool uniform = caps || !inputs.base;
  if (caps && inputs.base) {
    count = combine(valid_rows, ids, count, 0, [&](int64_t r) -> uint64_t {
      double b = inputs.base_at(r);
      uint64_t bits;
      std::memcpy(&bits, &b, sizeof bits);
      return bits;
    });
  } else if (scheme.columns.empty()) {
    count = 1;
  }

  engine::CellTable cells;
  const auto m = static_cast<size_t>(count);
  cells.count.assign(m, 0.0);
  cells.start_sum.assign(m, 0.0);
  cells.start_square.assign(m, 0.0);
  cells.start_min.assign(m, std::numeric_limits<double>::infinity());
  cells.start_max.assign(m, -std::numeric_limits<double>::infinity());
  cells.uniform = uniform;
  std::vector<int64_t> first_row(m, -1);
  valid_rows([&](int64_t r) {
    const uint32_t cell = ids[static_cast<size_t>(r)];
    const double c = inputs.count_at(r);
    const double s = start_at(r);
    if (first_row[cell] < 0) first_row[cell] = r;
    cells.count[cell] += c;
    cells.start_sum[cell] += c * s;
    cells.start_square[cell] += c * (s * s);
    if (s < cells.start_min[cell]) cells.start_min[cell] = s;
    if (s > cells.start_max[cell]) cells.start_max[cell] = s;
  });

  std::vector<engine::CellMargin> margins(scheme.margins.size());
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const PreparedMargin& pm = scheme.margins[j];
    engine::CellMargin& out = margins[j];
    out.shares = pm.shares;
    out.category.assign(m, kNone);
    std::vector<uint32_t> tuple(pm.columns.size());
    for (size_t cell = 0; cell < m; ++cell) {
      const int64_t r = first_row[cell];
      bool carried = true;
      for (size_t k = 0; k < pm.columns.size(); ++k) {
        const SchemeColumn& sc = scheme.columns[pm.columns[k]];
        uint32_t ci = kNone;
        if (sc.validity.is_valid(r)) {
          visit_index(sc.coded->index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
        } else {
          ci = static_cast<uint32_t>(sc.coded->codes.size());
        }
        if (ci >= sc.coded->codes.size()) carried = false;
        tuple[k] = ci;
      }
      if (!carried) continue;
      if (pm.columns.size() == 1) {
        out.category[cell] = pm.single[tuple[0]];
      } else {
        auto it = pm.crossed.find(tuple);
        if (it != pm.crossed.end()) out.category[cell] = it->second;
      }
    }
  }

  engine::CellOutput ran = engine::rake_cells(cells, margins, call.options);
  summary.iterations = ran.iterations;
  summary.converged = ran.converged;
  summary.stalled = ran.stalled;
  summary.max_target_gap = ran.max_target_gap;
  summary.efficiency = ran.efficiency;
  summary.weight_min = ran.weight_min;
  summary.weight_max = ran.weight_max;

  const std::vector<double>& v = ran.values;
  valid_rows([&](int64_t r) {
    const double value = v[ids[static_cast<size_t>(r)]];
    const double w = uniform ? value : start_at(r) * value;
    weights[r] = w;
    totals.weight_sum += inputs.count_at(r) * w;
  });
  return totals;
}

Result<std::vector<std::pair<std::string, double>>> group_share_list(const CellRakeCall& call) {
  std::vector<std::pair<std::string, double>> shares = *call.group_totals;
  double total = 0.0;
  for (const auto& entry : shares) total += entry.second;
  if (total > 1.5) {
    for (auto& entry : shares) entry.second /= 100.0;
  }
  return shares;
}

}  // namespace

Result<CellRake> rake_on_cells(const arrow::RecordBatch& batch, const CellRakeCall& call) {
  const int64_t n_rows = batch.num_rows;
  if (batch.schema->find(call.weight_column) >= 0) {
    return Error{"Column '" + call.weight_column + "' is already in the table; choose another weight_column"};
  }
  RowInputs inputs;
  if (call.base_weight) {
    inputs.base = QUELM_TRY(number_column(batch, *call.base_weight));
    QUELM_TRY(check_values(*inputs.base, n_rows, *call.base_weight, "Base weight"));
  }
  if (call.frequency) {
    inputs.frequency = QUELM_TRY(number_column(batch, *call.frequency));
    QUELM_TRY(check_values(*inputs.frequency, n_rows, *call.frequency, "Frequency"));
  }
  if (!call.drop_nulls) {
    for (const auto* column : {&inputs.base, &inputs.frequency}) {
      if (!*column || (*column)->validity.all_valid()) continue;
      const std::string& name = column == &inputs.base ? *call.base_weight : *call.frequency;
      for (int64_t i = 0; i < n_rows; ++i) {
        if (!(*column)->validity.is_valid(i)) {
          return Error{"Column '" + name + "' has a null at row " + std::to_string(i) +
                       ", which drop_nulls=False cannot rake"};
        }
      }
    }
  }

  // Code every column that a margin names, once.
  std::vector<const MarginScheme*> all_schemes;
  if (call.targets) all_schemes.push_back(&*call.targets);
  for (const auto& entry : call.schemes) all_schemes.push_back(&entry.second);
  if (call.default_scheme) all_schemes.push_back(&*call.default_scheme);
  std::vector<std::string> names;
  CodedByName coded;
  for (const MarginScheme* scheme : all_schemes) {
    for (const MarginTargets& margin : *scheme) {
      for (const std::string& name : margin.columns) {
        if (coded.count(name) != 0) continue;
        coded.emplace(name, QUELM_TRY(code_column(batch, name)));
      }
    }
  }
  ColumnLabels labels;
  for (const auto& [name, column] : coded) labels[name] = column.is_text ? &column.labels : nullptr;

  std::optional<PreparedScheme> targets;
  if (call.targets) targets = QUELM_TRY(prepare_scheme(batch, *call.targets, coded, labels, call.drop_nulls));
  std::unordered_map<std::string, PreparedScheme> schemes;
  for (const auto& [key, scheme] : call.schemes) {
    schemes.insert_or_assign(key, QUELM_TRY(prepare_scheme(batch, scheme, coded, labels, call.drop_nulls)));
  }
  std::optional<PreparedScheme> default_scheme;
  if (call.default_scheme) {
    default_scheme = QUELM_TRY(prepare_scheme(batch, *call.default_scheme, coded, labels, call.drop_nulls));
  }

  // The groups: the whole table, or the partition by the group columns.
  std::optional<GroupPartition> partition;
  if (!call.by.empty()) partition = QUELM_TRY(partition_by_columns(batch, call.by));
  const size_t n_groups = partition ? partition->size() : 1;

  engine::WeightVector weights(static_cast<size_t>(n_rows));
  std::vector<uint8_t> valid(static_cast<size_t>((n_rows + 7) / 8), 0xff);
  int64_t null_count = 0;
  auto set_null = [&](int64_t r) {
    valid[static_cast<size_t>(r >> 3)] &= static_cast<uint8_t>(~(1u << (r & 7)));
    weights[static_cast<size_t>(r)] = 0.0;
    ++null_count;
  };
  std::vector<uint32_t> ids(static_cast<size_t>(n_rows));

  CellRake out;
  out.groups.resize(n_groups);
  std::vector<GroupTotals> totals(n_groups);
  std::vector<double> factors(n_groups, 1.0);
  for (size_t g = 0; g < n_groups; ++g) {
    std::span<const int64_t> list;
    if (partition) list = partition->rows_of(g);
    auto rows = [&](auto&& f) {
      if (partition) {
        for (int64_t r : list) f(r);
      } else {
        for (int64_t r = 0; r < n_rows; ++r) f(r);
      }
    };
    CellGroup& group = out.groups[g];
    group.key = partition ? partition->keys[g] : std::string();
    group.first_row = partition ? list.front() : 0;
    const PreparedScheme* scheme = nullptr;
    if (targets) {
      scheme = &*targets;
    } else if (auto it = schemes.find(group.key); it != schemes.end()) {
      scheme = &it->second;
    } else if (default_scheme) {
      scheme = &*default_scheme;
    }
    if (scheme != nullptr) {
      group.raked = true;
      totals[g] = rake_group_cells(rows, *scheme, inputs, call, ids, weights.data(), group.summary);
    } else {
      // No scheme: the rows keep their base weights.
      GroupTotals& t = totals[g];
      uint64_t n_valid = 0;
      rows([&](int64_t r) {
        if (inputs.state(r) != RowState::Raked) return;
        ++n_valid;
        const double c = inputs.count_at(r);
        const double b = inputs.base_at(r);
        weights[static_cast<size_t>(r)] = b;
        t.respondents += c;
        t.base_sum += c * b;
      });
      t.weight_sum = t.base_sum;
      group.summary = RunSummary{};
      group.summary.n_valid = n_valid;
    }
    // Rows left out: null, or 0.0 for a zero base weight or frequency.
    rows([&](int64_t r) {
      const RowState state = inputs.state(r);
      if (state == RowState::Null) {
        set_null(r);
      } else if (state == RowState::Zero) {
        weights[static_cast<size_t>(r)] = 0.0;
      } else if (scheme != nullptr && scheme->mask && (*scheme->mask)[static_cast<size_t>(r)] == 0) {
        set_null(r);
      }
    });
  }

  // Each group's weights sum to its base weights' sum, or to its share of the table's.
  std::vector<double> target(n_groups);
  for (size_t g = 0; g < n_groups; ++g) target[g] = totals[g].base_sum;
  if (call.group_totals) {
    double table_sum = 0.0;
    for (size_t g = 0; g < n_groups; ++g) table_sum += totals[g].base_sum;
    auto shares = QUELM_TRY(group_share_list(call));
    std::unordered_map<std::string, double> share_of;
    for (const auto& [key, share] : shares) share_of.insert_or_assign(key, share);
    for (size_t g = 0; g < n_groups; ++g) {
      auto it = share_of.find(out.groups[g].key);
      if (it != share_of.end()) target[g] = it->second * table_sum;
    }
  }
  if (call.total && *call.total > 0.0) {
    double sum = 0.0;
    for (size_t g = 0; g < n_groups; ++g) {
      if (totals[g].weight_sum > 0.0) sum += target[g];
    }
    if (sum > 0.0) {
      const double to_total = *call.total / sum;
      for (double& t : target) t = t * to_total;
    }
  }
  for (size_t g = 0; g < n_groups; ++g) {
    if (!(totals[g].weight_sum > 0.0)) continue;
    const double factor = target[g] / totals[g].weight_sum;
    if (factor == 1.0) continue;
    auto scale = [&](int64_t r) {
      if (inputs.state(r) != RowState::Raked) return;
      weights[static_cast<size_t>(r)] *= factor;
    };
    if (partition) {
      for (int64_t r : partition->rows_of(g)) scale(r);
    } else {
      for (int64_t r = 0; r < n_rows; ++r) scale(r);
    }
  }

  // The weight column: Float64, null where a row was left out for a null.
  auto storage = std::make_shared<std::pair<engine::WeightVector, std::vector<uint8_t>>>(std::move(weights),
                                                                                          std::move(valid));
  arrow::ArrayPtr plain = arrow::make_float64_array(storage->first.data(), n_rows, storage);
  auto column = std::make_shared<arrow::ArrayData>(*plain);
  column->null_count = null_count;
  if (null_count > 0) column->buffers[0] = storage->second.data();
  auto field = std::make_shared<arrow::Field>();
  field->name = call.weight_column;
  field->type = column->type;
  field->flags = ARROW_FLAG_NULLABLE;

  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = batch.schema->fields;
  schema->fields.push_back(field);
  out.table.num_rows = n_rows;
  out.table.columns = batch.columns;
  out.table.columns.push_back(column);
  out.table.schema = std::move(schema);

  auto weight_schema = std::make_shared<arrow::Schema>();
  weight_schema->fields.push_back(field);
  out.weights.num_rows = n_rows;
  out.weights.columns.push_back(column);
  out.weights.schema = std::move(weight_schema);
  return out;
}

}  // namespace quelm::adapter
