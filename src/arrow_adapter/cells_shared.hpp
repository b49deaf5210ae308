// What the parts of quelm.rake's native flow (cells_flow.hpp) share, private to them: the
// rows' base weights and frequencies (cells_columns.cpp), the scheme matched against the
// coded columns (cells_schemes.cpp), the numbering of a group's rows into cells and the
// raking of the cells (cells_rake.cpp), and the report's sums (cells_report.cpp); the flow
// itself (cells_flow.cpp) strings them together.
//
// Determinism: cells are numbered in order of their first row, every sum over rows adds
// them in ascending row order and every sum over cells or groups in their order; nothing
// depends on hash order or on threads (groups are raked in parallel, each on its own rows;
// the passes over a large group's rows run on fixed blocks of rows, and what blocks add
// up on their own are integer counts).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow_adapter/cells_flow.hpp"
#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/run.hpp"
#include "engine/engine.hpp"

namespace quelm::adapter::cells {

// No category, no cell, no slot.
constexpr uint32_t kNone = UINT32_MAX;
// Cell numbering through a direct table up to this many slots, through a hash map beyond.
constexpr size_t kDirectSlots = size_t{1} << 22;
// Rows per block of the passes that split a group's rows over the task pool; fixed, so
// that nothing depends on the number of threads.
constexpr size_t kBlockRows = size_t{1} << 16;
// Up to this many keys, the blocks of a group count their cells on their own.
constexpr size_t kBlockSlots = size_t{1} << 12;
// Row codes that are not cells: rows left out of their group's raking.
constexpr uint32_t kNullRow = UINT32_MAX;      // null weight
constexpr uint32_t kZeroRow = UINT32_MAX - 1;  // weight 0.0

// ---------------------------------------------------------------------------------------
// Base weights and frequencies (cells_columns.cpp).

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

// The call's base weights and frequencies, read and checked: every non-null value finite
// and not negative (else the first bad row fails the call), and without drop_nulls no null
// at all (else the first null fails it).
Result<RowInputs> read_row_inputs(const arrow::RecordBatch& batch, const CellRakeCall& call);

// Every column that a margin of the schemes names, coded once (a column that the table
// lacks fails the call).
Result<CodedColumns> code_margin_columns(const arrow::RecordBatch& batch,
                                         const std::vector<const MarginScheme*>& schemes);

// ---------------------------------------------------------------------------------------
// A scheme matched against the coded columns (cells_schemes.cpp).

// One column of a scheme. Its categories that some target key names have a state each;
// the others and the rows without a category (a null) share the last state.
struct SchemeColumn {
  const CodedColumn* coded = nullptr;
  arrow::Validity validity;        // the column's own nulls
  std::vector<uint32_t> state;     // category index -> cell state (the last entry: no category)
  uint32_t states = 0;
  std::vector<uint32_t> key_part;  // category index -> state x the column's stride in a row's key
};

// One margin of a scheme: which target category a tuple of category indices (one per
// column of the margin) is, and the targets.
struct MatchedMargin {
  std::vector<size_t> columns;                        // positions among the scheme's columns
  std::vector<uint32_t> single;                       // one column: category index -> category
  std::map<std::vector<uint32_t>, uint32_t> crossed;  // several: category indices -> category
  std::vector<double> shares;                         // as given, one per category
  std::vector<double> proportions;                    // the shares as proportions (for the report)
  std::span<const double> kept_proportions;           // the same, kept by the call's result
};

// A MarginScheme matched against the coded columns: its distinct columns in order of first
// mention, its margins, and the rows without nulls in its columns (with drop_nulls, when
// some row has one).
struct MatchedScheme {
  std::vector<SchemeColumn> columns;
  std::vector<MatchedMargin> margins;
  std::optional<RowMask> mask;
  // When the rows' keys (RowKeys) take at most kKeyCategorySlots values: per margin, the
  // category of every key (kNone: none), which is the category of every cell of that key.
  std::vector<std::vector<uint32_t>> key_category;
};

// Keys up to this many have their margins' categories in a table (MatchedScheme).
constexpr size_t kKeyCategorySlots = size_t{1} << 16;

// Fails with the first key that names no category (rules.hpp, key_code).
Result<MatchedScheme> match_scheme(const arrow::RecordBatch& batch, const MarginScheme& scheme,
                                   const CodedColumns& coded, bool drop_nulls);

// Calls f with the data pointer of a column's category index, whatever its width.
template <class F>
void visit_index(const IndexVector& index, F&& f) {
  std::visit([&](const auto& v) { f(v.data()); }, index);
}

// The category index of row r in a column of the scheme, or kNone for a row without one.
inline uint32_t category_at(const SchemeColumn& sc, int64_t r) {
  uint32_t ci = kNone;
  if (sc.validity.is_valid(r)) {
    visit_index(sc.coded->index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
    if (ci >= sc.coded->codes.size()) ci = kNone;
  }
  return ci;
}

// The category of every cell in one margin of the scheme, from the cell's first row
// (kNone: a cell without a target category, for a null or a category that no key names).
std::vector<uint32_t> cell_categories(const MatchedScheme& scheme, size_t margin, std::span<const int64_t> first_rows);

// The key text of a category index of a coded column.
std::string category_text(const CodedColumn& column, uint32_t ci);

// ---------------------------------------------------------------------------------------
// The rows of a group (a RowSet, run.hpp) and their keys.

// An id per row (its key, then its cell), not initialised on allocation: every entry is
// written before it is read, and a run that keeps no id per row touches none of it. The
// ids are kept in the order of the groups' rows (a group's rows are a range of the
// partition's row array, its ids the same range of this vector), so that each group reads
// and writes its ids in one contiguous stretch rather than scattered over the table; the
// functions below take a group's stretch, its entry i for the group's row at position i.
using RowIds = std::vector<uint32_t, engine::UninitializedAllocator<uint32_t>>;

// The keys of rows (their states in the scheme's columns as one mixed-radix number, the
// first column varying fastest); used where the product of the columns' state counts is
// at most kDirectSlots.
struct RowKeys {
  const MatchedScheme* scheme = nullptr;

  explicit RowKeys(const MatchedScheme& s) : scheme(&s) {}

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

// ---------------------------------------------------------------------------------------
// One group raked (cells_rake.cpp).

// The raw cell table of a group: per cell its respondents, the sums, square sums and
// extremes of their base weights, and its first row; and the largest frequency of a row
// taken. The rows' frequencies and base weights are taken as they are, or (see Shifts)
// each times a power of two, the same for the whole group.
struct CellSums {
  std::vector<double> count, base_sum, base_square, base_min, base_max;
  std::vector<int64_t> first_row;
  double count_max = 0.0;

  void reserve(size_t cells) {
    for (auto* v : {&count, &base_sum, &base_square, &base_min, &base_max}) v->reserve(cells);
    first_row.reserve(cells);
  }
  // A new cell, whose first row is r.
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
    if (c > count_max) count_max = c;
    count[cell] += c;
    base_sum[cell] += c * b;
    base_square[cell] += c * (b * b);
    if (b < base_min[cell]) base_min[cell] = b;
    if (b > base_max[cell]) base_max[cell] = b;
  }
};

// The powers of two a group's sums take the rows' frequencies and base weights in: a
// frequency c is taken as c x 2^-count, a base weight b as b x 2^-base. Both are 0 unless
// the group's largest frequency or base weight lies beyond 2^+-kPlainRange, where sums of
// squares would overflow or lose their precision below the normal doubles; then the
// largest is taken in [0.5, 1) (or near it: a shift stays within +-1000). Multiplying by a
// power of two is exact for normal doubles and commutes with their rounding, so every
// figure derived in the scaled sums is the one the plain sums give whenever both are
// normal doubles.
struct Shifts {
  int count = 0;
  int base = 0;

  bool any() const { return count != 0 || base != 0; }
};

inline constexpr int kPlainRange = 200;

// The shifts for a group whose largest frequency is count_max (0: every row one
// respondent) and whose largest base weight is base_max.
Shifts shifts_for(double count_max, double base_max);

// A non-negative figure that may lie beyond the doubles: value x 2^exponent.
struct ScaledSum {
  double value = 0.0;
  int exponent = 0;

  double get() const { return std::ldexp(value, exponent); }
};

// The sum of the figures, in their order, on the largest exponent among the non-zero ones
// (exponent 0 when every figure has exponent 0: then it is the plain sum, to the bit).
ScaledSum scaled_sum(std::span<const ScaledSum> figures);

// a x b x 2^e, and a x (b x c) x 2^e, and a / b x 2^e, each computed on the mantissas of its
// operands so that no step overflows or underflows before the result does: the same bits
// as the plain expression whenever the plain result is a normal double (or zero).
inline double scaled_product(double a, double b, int e) {
  int ea = 0, eb = 0;
  const double ma = std::frexp(a, &ea);
  const double mb = std::frexp(b, &eb);
  return std::ldexp(ma * mb, e + ea + eb);
}
inline double scaled_product(double a, double b, double c, int e) {
  int ea = 0, eb = 0, ec = 0;
  const double ma = std::frexp(a, &ea);
  const double mb = std::frexp(b, &eb);
  const double mc = std::frexp(c, &ec);
  return std::ldexp(ma * (mb * mc), e + ea + eb + ec);
}
inline double scaled_quotient(double a, double b, int e) {
  int ea = 0, eb = 0;
  const double ma = std::frexp(a, &ea);
  const double mb = std::frexp(b, &eb);
  return std::ldexp(ma / mb, e + ea - eb);
}

// One group after its raking: the value of each cell and how a row's weight follows from it.
//
// Its sums are on the scale of its shifts: `sums.count`, `weight_sum` count respondents x
// 2^-shifts.count, `sums.base_sum`, `base_sum` base weights x respondents x
// 2^-(shifts.count + shifts.base). A cell's figure, the weight of its rows (uniform) or the
// factor of their base weights, is scale x value x (target / weight_sum) x 2^shift, with
// shift = scale_shift + target exponent - weight_shift (cells_flow.cpp).
struct GroupRun {
  std::vector<double> values;  // per cell: the weight (uniform) or the factor of the start weight
  bool times_base = false;     // a row's weight is its base weight times its cell's figure
  Shifts shifts;
  double scale = 1.0;          // start weight = base weight x scale x 2^scale_shift
  int scale_shift = 0;
  double base_sum = 0.0;       // sum of the raked respondents' base weights (scaled)
  double weight_sum = 0.0;     // sum of the raked respondents' weights, before scaling, x 2^-weight_shift
  int weight_shift = 0;
  // For the report: the scheme, each margin's category of every cell, which cells sit at
  // a cap, the gap of every iteration, the raw cell sums, the final figure of every cell
  // (a row's weight, or the factor of its base weight: figure x 2^figure_exponent, or
  // figure as it is when figure_exponent is empty), and the respondents of the group and
  // of the rows left out.
  const MatchedScheme* scheme = nullptr;
  std::vector<std::vector<uint32_t>> categories;
  std::vector<uint8_t> at_cap;
  std::vector<double> trace;
  CellSums sums;
  std::vector<double> figure;
  std::vector<int> figure_exponent;
  // When not empty, the cell of each key; the ids hold nothing for the group's rows (every
  // row raked), whose keys RowKeys gives from the scheme.
  std::vector<uint32_t> key_cell;
  double left_null = 0.0;
  double left_zero = 0.0;
  // Some cell's start weights came to 0.0 although its base weights are positive.
  bool start_lost = false;
};

// Whether rake_group_cells numbers a group's cells through its rows' keys (RowKeys): the
// product of the scheme's state counts is at most kDirectSlots, and no cell is split by
// base weight (caps with base weights).
bool cells_from_keys(const MatchedScheme& scheme, const RowInputs& inputs, const engine::RakeOptions& options);

// The key of every row of `rows` (every group's rows, in the partition's order) into `id`
// (entry i for the row at position i), on fixed blocks of positions over the task pool:
// one pass for a call whose groups all rake with the scheme, rather than one per group.
void fill_row_keys(const MatchedScheme& scheme, const RowSet& rows, uint32_t* id);

// Rakes one group's rows against a matched scheme. Leaves every row's cell (or why it is
// left out: kNullRow, kZeroRow) in `id` (the group's stretch of the ids, entry i for the
// row at position i of `rows`), or nothing when the run's key_cell says which cell each
// row's key is. `keys_given`: the rows' keys are in `id` already (fill_row_keys; only when
// cells_from_keys).
GroupRun rake_group_cells(const RowSet& rows, const MatchedScheme& scheme, const RowInputs& inputs,
                          const engine::RakeOptions& options, uint32_t* id, RunSummary& summary,
                          bool keys_given = false);

// A group without a scheme: its rows keep their base weights (one cell of factor 1).
GroupRun keep_base_weights(const RowSet& rows, const RowInputs& inputs, uint32_t* id, RunSummary& summary);

// ---------------------------------------------------------------------------------------
// The report of a group (cells_report.cpp), from its rows' cells and final weights.

// For a group on a scale of its own (GroupRun), it returns the Kish efficiency of the
// rows' final weights, which stands for the raking's: the raking's own sum of squares may
// not hold the squares of start weights that span the doubles.
// `id` is the group's stretch of the ids (entry i for the row at position i of `rows`).
std::optional<double> report_group(const RowSet& rows, const GroupRun& run, const RowInputs& inputs,
                                   const uint32_t* id, const double* weights, GroupReport& out);

}  // namespace quelm::adapter::cells
