// quelm.rake below the Python layer (cells_flow.hpp): reading the base weights and
// frequencies, coding the margins' columns, matching the categories (crossed margins
// component by component), one cell per row of each group, the cell tables, the raking
// of the cells, the weights written back to the rows with the group and table totals, and
// the report's sums (per cell, and row by row only for the rows of a cell that lacks a
// category in some margin).
//
// Determinism: cells are numbered in order of their first row, every sum over rows adds
// them in ascending row order and every sum over cells or groups in their order; nothing
// depends on hash order or on threads (groups are raked in parallel, each on its own rows;
// the passes over a large group's rows run on fixed blocks of rows, and what blocks add
// up on their own are integer counts).
//
// One file of some 700 lines: every step works on the same row states, cell numbering and
// group runs, and each is short; split apart they would only trade locals for interfaces.

#include "arrow_adapter/cells_flow.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/groups.hpp"
#include "base/hash.hpp"
#include "engine/cells.hpp"
#include "pool/pool.hpp"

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
  // The respondents a row counts for in the report: its frequency, 1 when that is null.
  double respondents_at(int64_t i) const {
    return frequency && frequency->validity.is_valid(i) ? frequency->at(i) : 1.0;
  }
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
  std::vector<uint32_t> key_part;  // category index -> state x the column's stride in a row's key
};

struct PreparedMargin {
  std::vector<size_t> columns;             // positions among the scheme's columns
  std::vector<uint32_t> single;            // one column: category index -> category
  std::map<std::vector<uint32_t>, uint32_t> crossed;  // several: category indices -> category
  std::vector<double> shares;
  std::vector<double> proportions;  // the shares as proportions (for the report)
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
    const double divisor = engine::share_divisor(margin.shares);
    for (double share : pm.shares) pm.proportions.push_back(engine::as_proportion(share, divisor));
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
  // A row's key: its states in the columns as one mixed-radix number, the first column
  // varying fastest.
  uint64_t stride = 1;
  for (SchemeColumn& sc : out.columns) {
    sc.key_part.resize(sc.state.size());
    for (size_t ci = 0; ci < sc.state.size(); ++ci) sc.key_part[ci] = static_cast<uint32_t>(sc.state[ci] * stride);
    stride = stride > kDirectSlots ? stride : stride * sc.states;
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

// Row ids, not initialised on allocation: every row's entry is written before it is read,
// and a run that keeps no id per row touches none of it.
using RowIds = std::vector<uint32_t, engine::UninitializedAllocator<uint32_t>>;

// Renumbers the pairs (id, value) of the listed rows densely in order of first appearance.
template <class Rows, class Value>
uint32_t combine(const Rows& rows, RowIds& ids, uint64_t count, uint64_t radix, Value value) {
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
  // The pairs numbered so far, entry e holding the pair numbered e.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  HashIndex index(1024);
  rows([&](int64_t r) {
    const std::pair<uint64_t, uint64_t> key{ids[static_cast<size_t>(r)], value(r)};
    const HashIndex::Spot spot = index.locate(hash_mix(key.first * 0x9e3779b97f4a7c15ULL ^ key.second),
                                              [&](uint32_t e) { return pairs[e] == key; });
    if (spot.found()) {
      ids[static_cast<size_t>(r)] = spot.entry;
      return;
    }
    pairs.push_back(key);
    ids[static_cast<size_t>(r)] = index.insert(spot, next++);
  });
  return next;
}

// The rows of a group: a list of row numbers, or (list null) the rows 0 .. size-1.
// Calling it visits them in ascending order.
struct RowSet {
  const int64_t* list = nullptr;
  size_t size_ = 0;

  size_t size() const { return size_; }
  int64_t at(size_t i) const { return list == nullptr ? static_cast<int64_t>(i) : list[i]; }
  template <class F>
  void operator()(F&& f) const {
    if (list == nullptr) {
      for (size_t i = 0; i < size_; ++i) f(static_cast<int64_t>(i));
    } else {
      for (size_t i = 0; i < size_; ++i) f(list[i]);
    }
  }
};

// Rows per block of the passes that split a group's rows over the task pool; fixed, so
// that nothing depends on the number of threads.
constexpr size_t kBlockRows = size_t{1} << 16;
// Up to this many keys, the blocks of a group count their cells on their own.
constexpr size_t kBlockSlots = size_t{1} << 12;

// The keys of rows (their states in the scheme's columns as one mixed-radix number); used
// where the product of the columns' state counts is at most kDirectSlots.
struct RowKeys {
  const PreparedScheme* scheme = nullptr;

  explicit RowKeys(const PreparedScheme& s) : scheme(&s) {}

  // The keys of the rows at positions [from, to) of `rows`, column by column, into
  // dst(position, row) (a reference).
  template <class Dst>
  void fill(const RowSet& rows, size_t from, size_t to, Dst&& dst) const {
    for (size_t j = 0; j < scheme->columns.size(); ++j) {
      const SchemeColumn& sc = scheme->columns[j];
      const uint32_t* kp = sc.key_part.data();
      const uint32_t none = kp[sc.state.size() - 1];
      const bool first = j == 0;
      visit_index(sc.coded->index, [&](const auto* index) {
        auto each = [&](auto valid) {
          if (rows.list == nullptr) {
            for (size_t i = from; i < to; ++i) {
              uint32_t v = kp[index[i]];
              if constexpr (decltype(valid)::value) v = sc.validity.is_valid(static_cast<int64_t>(i)) ? v : none;
              uint32_t& d = dst(i, static_cast<int64_t>(i));
              d = first ? v : d + v;
            }
          } else {
            for (size_t i = from; i < to; ++i) {
              const int64_t r = rows.list[i];
              uint32_t v = kp[index[r]];
              if constexpr (decltype(valid)::value) v = sc.validity.is_valid(r) ? v : none;
              uint32_t& d = dst(i, r);
              d = first ? v : d + v;
            }
          }
        };
        if (sc.validity.all_valid()) {
          each(std::false_type{});
        } else {
          each(std::true_type{});
        }
      });
    }
    if (scheme->columns.empty()) {
      for (size_t i = from; i < to; ++i) dst(i, rows.at(i)) = 0;
    }
  }

  // The keys of the rows of block b of `rows` (the positions from b x kBlockRows on), in a
  // buffer of the calling thread that its next call overwrites.
  const uint32_t* block(const RowSet& rows, size_t b) const {
    thread_local std::vector<uint32_t> local;
    local.resize(kBlockRows);
    uint32_t* out = local.data();
    const size_t from = b * kBlockRows;
    fill(rows, from, std::min(rows.size(), from + kBlockRows),
         [&](size_t i, int64_t) -> uint32_t& { return out[i - from]; });
    return out;
  }

  uint32_t of(int64_t r) const {
    uint32_t key = 0;
    fill(RowSet{&r, 1}, 0, 1, [&](size_t, int64_t) -> uint32_t& { return key; });
    return key;
  }
};

// Row codes that are not cells: rows left out of their group's raking.
constexpr uint32_t kNullRow = UINT32_MAX;      // null weight
constexpr uint32_t kZeroRow = UINT32_MAX - 1;  // weight 0.0

// One group after its raking: the value of each cell and how a row's weight follows from it.
// The cell id of every row of the group (or kNullRow / kZeroRow) in `ids`, and the raw
// cell table (count, base weight sums and extremes; the caller scales them to start weights).
struct CellSums {
  std::vector<double> count, base_sum, base_square, base_min, base_max;
  std::vector<int64_t> first_row;

  void reserve(size_t cells) {
    for (auto* v : {&count, &base_sum, &base_square, &base_min, &base_max}) v->reserve(cells);
    first_row.reserve(cells);
  }
  uint32_t add(int64_t r) {
    const auto cell = static_cast<uint32_t>(count.size());
    count.push_back(0.0);
    base_sum.push_back(0.0);
    base_square.push_back(0.0);
    base_min.push_back(std::numeric_limits<double>::infinity());
    base_max.push_back(-std::numeric_limits<double>::infinity());
    first_row.push_back(r);
    return cell;
  }
  void take(uint32_t cell, double c, double b) {
    count[cell] += c;
    base_sum[cell] += c * b;
    base_square[cell] += c * (b * b);
    if (b < base_min[cell]) base_min[cell] = b;
    if (b > base_max[cell]) base_max[cell] = b;
  }
};

struct GroupRun {
  std::vector<double> values;  // per cell: the weight (uniform) or the factor of the start weight
  bool times_base = false;     // a row's weight is its base weight times its cell's figure
  double scale = 1.0;          // start weight = base weight x scale
  double base_sum = 0.0;       // sum of the raked respondents' base weights
  double weight_sum = 0.0;     // sum of the raked respondents' weights, before scaling
  // For the report: the scheme, each margin's category of every cell, which cells sit at
  // a cap, the gap of every iteration, the raw cell sums, the final figure of every cell
  // (a row's weight, or the factor of its base weight), and the respondents of the group
  // and of the rows left out.
  const PreparedScheme* scheme = nullptr;
  std::vector<std::vector<uint32_t>> categories;
  std::vector<uint8_t> at_cap;
  std::vector<double> trace;
  CellSums sums;
  std::vector<double> figure;
  // When not empty, the cell of each key; `ids` holds nothing for the group's rows (every
  // row raked), whose keys RowKeys gives from the scheme.
  std::vector<uint32_t> key_cell;
  double left_null = 0.0;
  double left_zero = 0.0;
};


// Rakes one group's rows (`rows` calls its argument with each row, ascending) against a
// prepared scheme. Leaves every row's cell (or why it is left out) in `ids`, or its key
// when the run's key_cell says which cell each key is.
GroupRun rake_group_cells(const RowSet& rows, const PreparedScheme& scheme, const RowInputs& inputs,
                          const CellRakeCall& call, RowIds& ids, RunSummary& summary) {
  const bool check_state = inputs.base || inputs.frequency;
  const uint8_t* mask = scheme.mask ? scheme.mask->data() : nullptr;
  // Marks the rows left out; true for a row that takes part.
  double left_null = 0.0;
  double left_zero = 0.0;
  auto takes_part = [&](int64_t r) {
    if (check_state) {
      const RowState state = inputs.state(r);
      if (state != RowState::Raked) {
        const bool null = state == RowState::Null;
        ids[static_cast<size_t>(r)] = null ? kNullRow : kZeroRow;
        (null ? left_null : left_zero) += inputs.respondents_at(r);
        return false;
      }
    }
    if (mask != nullptr && mask[r] == 0) {
      ids[static_cast<size_t>(r)] = kNullRow;
      left_null += inputs.respondents_at(r);
      return false;
    }
    return true;
  };
  const bool caps = call.options.min_cap || call.options.max_cap;
  const bool split_base = caps && inputs.base.has_value();

  // The state of a row in every column, as one mixed-radix number when the product of
  // the state counts is small enough for a direct table.
  uint64_t product = 1;
  for (const SchemeColumn& sc : scheme.columns) {
    product = product > kDirectSlots ? product : product * sc.states;
  }
  std::vector<const void*> index_data;
  std::vector<int> index_width;
  for (const SchemeColumn& sc : scheme.columns) {
    std::visit(
        [&](const auto& v) {
          index_data.push_back(v.data());
          index_width.push_back(static_cast<int>(sizeof(v[0])));
        },
        sc.coded->index);
  }
  auto state_of = [&](size_t j, int64_t r) -> uint32_t {
    const SchemeColumn& sc = scheme.columns[j];
    if (!sc.validity.all_valid() && !sc.validity.is_valid(r)) return sc.states - 1;
    uint32_t ci;
    switch (index_width[j]) {
      case 1: ci = static_cast<const uint8_t*>(index_data[j])[r]; break;
      case 2: ci = static_cast<const uint16_t*>(index_data[j])[r]; break;
      default: ci = static_cast<const uint32_t*>(index_data[j])[r]; break;
    }
    return sc.state[ci];
  };

  CellSums sums;
  uint64_t n_valid = 0;
  std::vector<uint32_t> key_cell;
  if (!split_base && product <= kDirectSlots) {
    RowKeys keys(scheme);
    uint32_t* id = ids.data();
    const size_t blocks = (rows.size() + kBlockRows - 1) / kBlockRows;
    // Every row one respondent of base weight 1 and many blocks: the blocks count their
    // keys on their own and keep no id per row; the weights are written from the keys.
    const bool by_blocks = !check_state && mask == nullptr && blocks > 1 && product <= kBlockSlots;
    if (!by_blocks) {
      // The key of every row into `ids`, on fixed blocks of the group's rows.
      (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
        keys.fill(rows, b * kBlockRows, std::min(rows.size(), (b + 1) * kBlockRows),
                  [&](size_t, int64_t r) -> uint32_t& { return id[r]; });
        return ok_status();
      });
    }
    std::vector<uint32_t> table(static_cast<size_t>(product), kNone);
    uint32_t* slots = table.data();
    // Room for the cells a small group can have, so that they are not grown one by one.
    const size_t expected = static_cast<size_t>(std::min<uint64_t>({product, rows.size(), 4096}));
    sums.reserve(expected);
    if (check_state || mask != nullptr) {
      rows([&](int64_t r) {
        const uint32_t key = id[r];
        if (!takes_part(r)) return;
        ++n_valid;
        uint32_t& slot = slots[key];
        if (slot == kNone) slot = sums.add(r);
        id[r] = slot;
        sums.take(slot, inputs.count_at(r), inputs.base_at(r));
      });
    } else {
      // Every row one respondent of base weight 1: integer counts.
      std::vector<uint64_t> counts;
      counts.reserve(expected);
      if (by_blocks) {
        // The cells are numbered block by block, each block's new keys in the order of
        // their first row.
        std::vector<uint32_t> block_count(blocks * product, 0);
        std::vector<uint32_t> block_first(blocks * product, 0);
        (void)pool::parallel_for(blocks, [&](size_t b) -> Status {
          uint32_t* count = block_count.data() + b * product;
          uint32_t* first = block_first.data() + b * product;
          const size_t to = std::min(rows.size(), (b + 1) * kBlockRows);
          const uint32_t* block = keys.block(rows, b);
          for (size_t k = 0; k < to - b * kBlockRows; ++k) {
            const uint32_t key = block[k];
            if (count[key]++ == 0) [[unlikely]] first[key] = static_cast<uint32_t>(k);
          }
          return ok_status();
        });
        std::vector<std::pair<uint32_t, uint32_t>> fresh;  // (first row in the block, key)
        for (size_t b = 0; b < blocks; ++b) {
          const uint32_t* count = block_count.data() + b * product;
          const uint32_t* first = block_first.data() + b * product;
          fresh.clear();
          for (size_t key = 0; key < product; ++key) {
            if (count[key] != 0 && slots[key] == kNone) fresh.emplace_back(first[key], static_cast<uint32_t>(key));
          }
          std::sort(fresh.begin(), fresh.end());
          for (const auto& [row, key] : fresh) {
            slots[key] = sums.add(rows.at(b * kBlockRows + row));
            counts.push_back(0);
          }
          for (size_t key = 0; key < product; ++key) {
            if (count[key] != 0) counts[slots[key]] += count[key];
          }
        }
        key_cell = std::move(table);
      } else {
        // One pass in row order.
        rows([&](int64_t r) {
          uint32_t slot = slots[id[r]];
          if (slot == kNone) [[unlikely]] {
            slot = slots[id[r]] = sums.add(r);
            counts.push_back(0);
          }
          id[r] = slot;
          ++counts[slot];
        });
      }
      n_valid = rows.size();
      for (size_t c = 0; c < counts.size(); ++c) sums.count[c] = static_cast<double>(counts[c]);
      sums.base_sum = sums.count;
      sums.base_square = sums.count;
      sums.base_min.assign(sums.count.size(), 1.0);
      sums.base_max.assign(sums.count.size(), 1.0);
    }
  } else {
    // Column by column (and then by base weight), renumbering the cells each time.
    uint64_t count = 1;
    auto valid_rows = [&](auto&& f) {
      rows([&](int64_t r) {
        if (takes_part(r)) f(r);
      });
    };
    valid_rows([&](int64_t r) {
      ids[static_cast<size_t>(r)] = 0;
      ++n_valid;
    });
    auto raked_rows = [&](auto&& f) {
      rows([&](int64_t r) {
        if (ids[static_cast<size_t>(r)] < kZeroRow) f(r);
      });
    };
    for (size_t j = 0; j < scheme.columns.size(); ++j) {
      count = combine(raked_rows, ids, count, scheme.columns[j].states,
                      [&](int64_t r) -> uint64_t { return state_of(j, r); });
    }
    if (split_base) {
      count = combine(raked_rows, ids, count, 0, [&](int64_t r) -> uint64_t {
        double b = inputs.base_at(r);
        uint64_t bits;
        std::memcpy(&bits, &b, sizeof bits);
        return bits;
      });
    }
    raked_rows([&](int64_t r) {
      const uint32_t cell = ids[static_cast<size_t>(r)];
      if (cell == sums.count.size()) sums.add(r);
      sums.take(cell, inputs.count_at(r), inputs.base_at(r));
    });
  }

  summary = RunSummary{};
  summary.n_valid = n_valid;
  GroupRun run;
  run.key_cell = std::move(key_cell);
  run.scheme = &scheme;
  run.left_null = left_null;
  run.left_zero = left_zero;
  if (n_valid == 0) {
    run.categories.resize(scheme.margins.size());
    return run;
  }
  const size_t m = sums.count.size();
  double respondents = 0.0;
  for (size_t c = 0; c < m; ++c) {
    respondents += sums.count[c];
    run.base_sum += sums.base_sum[c];
  }
  run.scale = respondents / run.base_sum;
  const double scale = run.scale;
  engine::CellTable cells;
  cells.uniform = caps || !inputs.base;
  cells.count = sums.count;
  cells.start_sum.resize(m);
  cells.start_square.resize(m);
  cells.start_min.resize(m);
  cells.start_max.resize(m);
  for (size_t c = 0; c < m; ++c) {
    cells.start_sum[c] = sums.base_sum[c] * scale;
    cells.start_square[c] = sums.base_square[c] * (scale * scale);
    cells.start_min[c] = sums.base_min[c] * scale;
    cells.start_max[c] = sums.base_max[c] * scale;
  }

  std::vector<engine::CellMargin> margins(scheme.margins.size());
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const PreparedMargin& pm = scheme.margins[j];
    engine::CellMargin& out = margins[j];
    out.shares = pm.shares;
    out.category.assign(m, kNone);
    std::vector<uint32_t> tuple(pm.columns.size());
    for (size_t cell = 0; cell < m; ++cell) {
      const int64_t r = sums.first_row[cell];
      bool carried = true;
      for (size_t k = 0; k < pm.columns.size(); ++k) {
        const SchemeColumn& sc = scheme.columns[pm.columns[k]];
        uint32_t ci = static_cast<uint32_t>(sc.coded->codes.size());
        if (sc.validity.is_valid(r)) {
          visit_index(sc.coded->index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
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
  summary = summary_of(n_valid, ran);
  run.values = std::move(ran.values);
  run.at_cap = std::move(ran.at_cap);
  run.trace = std::move(ran.trace);
  run.sums = std::move(sums);
  run.categories.reserve(margins.size());
  for (engine::CellMargin& margin : margins) run.categories.push_back(std::move(margin.category));
  run.times_base = !cells.uniform;
  // The respondents' weights: a cell's rows carry its count times its weight, or its sum
  // of start weights times its factor.
  const std::vector<double>& mass = cells.uniform ? cells.count : cells.start_sum;
  for (size_t c = 0; c < m; ++c) run.weight_sum += mass[c] * run.values[c];
  return run;
}

// ---------------------------------------------------------------------------------------
// The report of a group, from its rows' cells and final weights.

// The key text of a category index of a coded column.
std::string category_text(const CodedColumn& column, uint32_t ci) {
  if (column.is_text) return std::string(column.labels.text(column.codes[ci]));
  return integer_key_text(column.codes[ci]);
}

template <class Rows>
void report_group(const Rows& rows, const GroupRun& run, const RowInputs& inputs, const uint32_t* ids,
                  const double* weights, GroupReport& out) {
  // Per cell: its respondents, base weights and final weights. A cell's rows either all
  // carry the weight `figure` (uniform cells: without base weights, or with caps, where a
  // cell holds one base weight) or their base weight times it.
  const CellSums& raw = run.sums;
  const size_t m = raw.count.size();
  const bool has_base = inputs.base.has_value();
  std::vector<CategorySums> cells(m);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (size_t c = 0; c < m; ++c) {
    const double f = run.figure[c];
    const double count = raw.count[c];
    CategorySums& sums = cells[c];
    sums.rows = count;
    sums.base = raw.base_sum[c];
    double low, high;
    double adjustment;  // weight / base weight of the cell's rows
    if (run.times_base) {
      sums.weight = raw.base_sum[c] * f;
      out.weight_square += raw.base_square[c] * (f * f);
      low = raw.base_min[c] * f;
      high = raw.base_max[c] * f;
      adjustment = f;
    } else {
      sums.weight = count * f;
      out.weight_square += count * (f * f);
      low = f;
      high = f;
      adjustment = f / raw.base_min[c];
    }
    if (has_base) {
      out.adjustment_sum += count * adjustment;
      out.adjustment_square += count * (adjustment * adjustment);
    }
    if (low < lo) lo = low;
    if (high > hi) hi = high;
    if (!run.at_cap.empty()) {
      if (run.at_cap[c] == 1) out.at_min_cap += count;
      if (run.at_cap[c] == 2) out.at_max_cap += count;
    }
    out.raked.rows += sums.rows;
    out.raked.base += sums.base;
    out.raked.weight += sums.weight;
  }
  out.left_null = run.left_null;
  out.left_zero = run.left_zero;
  out.rows = out.raked.rows + out.left_null + out.left_zero;
  if (lo <= hi) {
    out.weight_min = lo;
    out.weight_max = hi;
  }
  out.trace = run.trace;
  if (run.scheme == nullptr) return;

  const PreparedScheme& scheme = *run.scheme;
  out.margins.resize(scheme.margins.size());
  for (size_t j = 0; j < scheme.margins.size(); ++j) {
    const PreparedMargin& pm = scheme.margins[j];
    const std::vector<uint32_t>& category = run.categories[j];
    MarginReport& margin = out.margins[j];
    margin.targets.resize(pm.shares.size());
    margin.target_shares = pm.proportions;
    std::vector<uint8_t> other(m, 0);
    bool any_other = false;
    for (size_t c = 0; c < m; ++c) {
      if (category[c] < pm.shares.size()) {
        CategorySums& sums = margin.targets[category[c]];
        sums.rows += cells[c].rows;
        sums.base += cells[c].base;
        sums.weight += cells[c].weight;
      } else {
        other[c] = 1;
        any_other = true;
      }
    }
    if (!any_other) continue;
    // The rows of cells without a category: their own categories, row by row.
    std::map<std::vector<uint32_t>, size_t> seen;
    std::vector<uint32_t> tuple(pm.columns.size());
    const RowKeys keys(scheme);
    rows([&](int64_t r) {
      const uint32_t cell = run.key_cell.empty() ? ids[r] : run.key_cell[keys.of(r)];
      if (cell >= kZeroRow || other[cell] == 0) return;
      for (size_t k = 0; k < pm.columns.size(); ++k) {
        const SchemeColumn& sc = scheme.columns[pm.columns[k]];
        uint32_t ci = kNone;
        if (sc.validity.is_valid(r)) {
          visit_index(sc.coded->index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
          if (ci >= sc.coded->codes.size()) ci = kNone;
        }
        tuple[k] = ci;
      }
      auto [it, inserted] = seen.try_emplace(tuple, margin.others.size());
      if (inserted) {
        std::optional<std::string> label = std::string();
        for (size_t k = 0; k < tuple.size() && label; ++k) {
          if (tuple[k] == kNone) {
            label.reset();
            break;
          }
          if (k > 0) *label += " x ";
          *label += category_text(*scheme.columns[pm.columns[k]].coded, tuple[k]);
        }
        margin.others.emplace_back(std::move(label), CategorySums{});
      }
      const double f = inputs.count_at(r);
      CategorySums& sums = margin.others[it->second].second;
      sums.rows += f;
      sums.base += f * inputs.base_at(r);
      sums.weight += f * weights[r];
    });
  }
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
  std::unordered_map<std::string, size_t> named;
  for (const MarginScheme* scheme : all_schemes) {
    for (const MarginTargets& margin : *scheme) {
      for (const std::string& name : margin.columns) {
        if (named.try_emplace(name, names.size()).second) names.push_back(name);
      }
    }
  }
  CodedByName coded;
  {
    auto columns = QUELM_TRY(code_columns_parallel(batch, names));
    for (size_t j = 0; j < names.size(); ++j) coded.emplace(names[j], std::move(columns[j]));
  }
  ColumnLabels labels;
  for (const auto& [name, column] : coded) labels[name] = column.is_text ? &column.labels : nullptr;

  std::optional<PreparedScheme> targets;
  if (call.targets) targets = QUELM_TRY(prepare_scheme(batch, *call.targets, coded, labels, call.drop_nulls));
  std::unordered_map<std::string, PreparedScheme> schemes;
  for (const auto& [key, scheme] : call.schemes) {
    schemes.insert_or_assign(key, QUELM_TRY(prepare_scheme(batch, scheme, coded, labels, call.drop_nulls)));
  }
  std::unordered_map<std::string, const MarginScheme*> scheme_of;
  for (const auto& [key, scheme] : call.schemes) scheme_of.insert_or_assign(key, &scheme);
  std::optional<PreparedScheme> default_scheme;
  if (call.default_scheme) {
    default_scheme = QUELM_TRY(prepare_scheme(batch, *call.default_scheme, coded, labels, call.drop_nulls));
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
    if (!partition) return RowSet{nullptr, static_cast<size_t>(n_rows)};
    const std::span<const int64_t> list = partition->rows_of(g);
    return RowSet{list.data(), list.size()};
  };
  auto rake_one = [&](size_t g) {
    const RowSet rows = row_set(g);
    CellGroup& group = out.groups[g];
    group.key = partition ? partition->keys[g] : std::string();
    group.first_row = partition ? partition->rows_of(g).front() : 0;
    const PreparedScheme* scheme = nullptr;
    if (targets) {
      scheme = &*targets;
      group.scheme = &*call.targets;
    } else if (auto it = schemes.find(group.key); it != schemes.end()) {
      scheme = &it->second;
      group.scheme = scheme_of.at(group.key);
    } else if (default_scheme) {
      scheme = &*default_scheme;
      group.scheme = &*call.default_scheme;
    }
    if (scheme != nullptr) {
      group.raked = true;
      runs[g] = rake_group_cells(rows, *scheme, inputs, call, ids, group.summary);
    } else {
      // No scheme: the rows keep their base weights (one cell of factor 1).
      GroupRun& run = runs[g];
      uint64_t n_valid = 0;
      rows([&](int64_t r) {
        const RowState state = inputs.state(r);
        if (state != RowState::Raked) {
          const bool null = state == RowState::Null;
          ids[static_cast<size_t>(r)] = null ? kNullRow : kZeroRow;
          (null ? run.left_null : run.left_zero) += inputs.respondents_at(r);
          return;
        }
        ids[static_cast<size_t>(r)] = 0;
        ++n_valid;
        run.base_sum += inputs.count_at(r) * inputs.base_at(r);
        if (run.sums.count.empty()) run.sums.add(r);
        run.sums.take(0, inputs.count_at(r), inputs.base_at(r));
      });
      run.values.assign(1, 1.0);
      run.times_base = true;
      run.weight_sum = run.base_sum;
      group.summary = RunSummary{};
      group.summary.n_valid = n_valid;
    }
  };
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    rake_one(g);
    return ok_status();
  }));

  // Each group's weights sum to its base weights' sum, or to its share of the table's,
  // and then all of them to the total.
  std::vector<double> target(n_groups);
  for (size_t g = 0; g < n_groups; ++g) target[g] = runs[g].base_sum;
  if (call.group_totals) {
    double table_sum = 0.0;
    for (size_t g = 0; g < n_groups; ++g) table_sum += runs[g].base_sum;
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
      if (runs[g].weight_sum > 0.0) sum += target[g];
    }
    if (sum > 0.0) {
      const double to_total = *call.total / sum;
      for (double& t : target) t = t * to_total;
    }
  }

  // Every row's weight from its cell.
  engine::WeightVector weights(static_cast<size_t>(n_rows));
  std::vector<uint8_t> valid(static_cast<size_t>((n_rows + 7) / 8), 0xff);
  int64_t null_count = 0;
  for (size_t g = 0; g < n_groups; ++g) {
    GroupRun& run = runs[g];
    const double factor = run.weight_sum > 0.0 ? target[g] / run.weight_sum : 1.0;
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
    double* w = weights.data();
    const uint32_t* id = ids.data();
    // On fixed blocks of the group's rows, over the task pool.
    const RowSet rows = row_set(g);
    std::vector<int64_t> nulls((rows.size() + kBlockRows - 1) / kBlockRows, 0);
    auto write = [&](auto times_base) {
      (void)pool::parallel_for(nulls.size(), [&](size_t b) -> Status {
        const size_t to = std::min(rows.size(), (b + 1) * kBlockRows);
        int64_t block_nulls = 0;
        for (size_t i = b * kBlockRows; i < to; ++i) {
          const int64_t r = rows.at(i);
          const uint32_t cell = id[r];
          if (cell >= kZeroRow) [[unlikely]] {
            w[r] = 0.0;
            if (cell == kNullRow) ++block_nulls;
          } else if constexpr (decltype(times_base)::value) {
            w[r] = inputs.base_at(r) * fig[cell];
          } else {
            w[r] = fig[cell];
          }
        }
        nulls[b] = block_nulls;
        return ok_status();
      });
    };
    if (!run.key_cell.empty()) {
      // Every row raked, its weight its key's figure.
      const RowKeys keys(*run.scheme);
      (void)pool::parallel_for(nulls.size(), [&](size_t b) -> Status {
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
    for (int64_t k : nulls) null_count += k;
    if (std::any_of(nulls.begin(), nulls.end(), [](int64_t k) { return k > 0; })) {
      // The validity bits of the rows left out for a null (bytes are shared by blocks).
      rows([&](int64_t r) {
        if (id[r] == kNullRow) valid[static_cast<size_t>(r >> 3)] &= static_cast<uint8_t>(~(1u << (r & 7)));
      });
    }
  }

  // The report of every group, on the task pool (each reads its own rows).
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    report_group(row_set(g), runs[g], inputs, ids.data(), weights.data(), out.groups[g].report);
    return ok_status();
  }));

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
