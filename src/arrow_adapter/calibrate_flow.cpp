// quelm.calibrate below the Python layer (calibrate_flow.hpp): the columns read and checked,
// the margins' keys matched to the coded categories, the rows partitioned into groups, and
// each group numbered into cells, turned into units (cells, rows or clusters), calibrated
// (engine/calibrate.hpp), its weights written and its constraints' totals summed in row
// order.
#include "arrow_adapter/calibrate_flow.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>

#include "arrow_adapter/cells_shared.hpp"
#include "arrow_adapter/flows.hpp"
#include "arrow_adapter/groups.hpp"
#include "arrow_adapter/rules.hpp"
#include "engine/elementary.hpp"
#include "pool/pool.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quelm::adapter {

namespace {

using namespace cells;
namespace cal = engine::calibration;

// Asks the system to back the whole 2 MiB pages within [data, data + bytes) with huge
// pages when they are first written: a large output buffer then costs a few page faults,
// not one per 4 KiB. A hint only (nothing happens where the system has none).
void prefer_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{1} << 21;
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::string number_text(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

std::string key_text(const std::optional<TargetKey>& key) {
  if (!key) return "None";
  return key->is_int() ? integer_key_text(key->as_int()) : key->as_text();
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? sep : "") + parts[i];
  return out;
}

// " in the group a='x', b='y'" for a group of the call's group columns, "" without them.
std::string group_phrase(const CalibrateCall& call, const std::string& key) {
  if (call.by.empty()) return {};
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at = key.find("||"); at != std::string::npos; at = key.find("||", from)) {
    parts.push_back(key.substr(from, at - from));
    from = at + 2;
  }
  parts.push_back(key.substr(from));
  if (parts.size() != call.by.size()) return " in the group '" + key + "'";
  std::string out = " in the group ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + call.by[i] + "='" + parts[i] + "'";
  return out;
}

// Whether the float64 (float32) values [from, to) are all finite, null slots included: the
// exponent bits of each value, all ones for an infinity or NaN, in a loop of integer
// operations the compiler vectorises.
QUELM_VECTOR_CLONES bool all_finite_64(const void* values, size_t from, size_t to) {
  uint64_t bad = 0;
  for (size_t r = from; r < to; ++r) {
    const uint64_t bits = arrow::load<uint64_t>(values, static_cast<int64_t>(r));
    bad |= (((bits >> 52) & 0x7ff) + 1) >> 11;
  }
  return bad == 0;
}

QUELM_VECTOR_CLONES bool all_finite_32(const void* values, size_t from, size_t to) {
  uint32_t bad = 0;
  for (size_t r = from; r < to; ++r) {
    const uint32_t bits = arrow::load<uint32_t>(values, static_cast<int64_t>(r));
    bad |= (((bits >> 23) & 0xff) + 1) >> 8;
  }
  return bad == 0;
}

template <class T>
bool all_finite(const void* values, size_t from, size_t to) {
  if constexpr (std::is_same_v<T, double>) {
    return all_finite_64(values, from, to);
  } else {
    return all_finite_32(values, from, to);
  }
}

// A numeric column (continuous) read as doubles; its values finite, its nulls refused
// without drop_nulls.
Result<NumberColumn> continuous_column(const arrow::RecordBatch& batch, const std::string& name, bool drop_nulls) {
  const int64_t index = batch.schema->find(name);
  if (index < 0) return missing_column(name);
  const arrow::ArrayData& array = *batch.columns[static_cast<size_t>(index)];
  switch (array.type->id) {
    case arrow::Type::Int8: case arrow::Type::Int16: case arrow::Type::Int32: case arrow::Type::Int64:
    case arrow::Type::UInt8: case arrow::Type::UInt16: case arrow::Type::UInt32: case arrow::Type::UInt64:
    case arrow::Type::Float32: case arrow::Type::Float64:
      break;
    default:
      return Error{"column '" + name + "' given in continuous is not numeric (it is " + array.type->debug_name() +
                   ")"};
  }
  NumberColumn out;
  out.id = array.type->id;
  out.values = arrow::values_of(array);
  out.validity = arrow::validity_of(array);
  // The first null (refused without drop_nulls) and the first value that is not finite:
  // whichever comes first fails the call.
  int64_t first_null = -1;
  if (!drop_nulls && !out.validity.all_valid()) {
    for (int64_t r = 0; r < batch.num_rows && first_null < 0; ++r) {
      if (!out.validity.is_valid(r)) first_null = r;
    }
  }
  // Integers are finite; floats are looked at a block of rows at a time (a block with a
  // value that is not finite, then row by row, nulls skipped, for the first of them).
  auto first_not_finite = [&]<class T>(T) -> int64_t {
    constexpr int64_t kBlock = 4096;
    for (int64_t from = 0; from < batch.num_rows; from += kBlock) {
      const int64_t to = std::min(batch.num_rows, from + kBlock);
      if (all_finite<T>(out.values, static_cast<size_t>(from), static_cast<size_t>(to))) continue;
      for (int64_t r = from; r < to; ++r) {
        if (out.validity.is_valid(r) && !std::isfinite(arrow::load<T>(out.values, r))) return r;
      }
    }
    return -1;
  };
  int64_t bad = -1;
  if (out.id == arrow::Type::Float64) bad = first_not_finite(double{});
  if (out.id == arrow::Type::Float32) bad = first_not_finite(float{});
  if (first_null >= 0 && (bad < 0 || first_null < bad)) {
    return Error{"continuous column '" + name + "' has a null at row " + std::to_string(first_null) +
                 ", which drop_nulls=False cannot calibrate"};
  }
  if (bad >= 0) {
    return Error{"continuous column '" + name + "' has the value " + float_key_text(out.at(bad)) + " at row " +
                 std::to_string(bad) + "; its values must be finite"};
  }
  return out;
}

// One column of a margin: its coded categories and nulls. A row's slot is its category
// index, or `categories` for a null.
struct MarginColumn {
  const CodedColumn* coded = nullptr;
  arrow::Validity validity;
  uint32_t categories = 0;

  uint32_t slot(int64_t r) const {
    const uint32_t ci = category_at_row(r);
    return ci == kNone ? categories : ci;
  }
  uint32_t category_at_row(int64_t r) const {
    if (!validity.is_valid(r)) return kNone;
    uint32_t ci = kNone;
    visit_index(coded->index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
    return ci >= categories ? kNone : ci;
  }
};

// A margin matched against its columns: the category (position in the caller's list) of
// each combination of slots.
struct MatchedCalMargin {
  std::vector<size_t> columns;    // positions among the margin columns
  std::vector<uint64_t> stride;   // of each column's slot in a combination
  std::vector<uint32_t> single;   // one column: slot -> category
  std::unordered_map<uint64_t, uint32_t> crossed;
  std::vector<uint8_t> in_table;  // per category: every key names a category of the table
  std::string name;               // "a" or "a x b"
  std::vector<std::string> labels;
  std::vector<std::optional<std::string>> texts;  // per category: its keys' text (none: the null key)

  uint32_t category_of(const std::vector<MarginColumn>& cols, int64_t r) const {
    if (columns.size() == 1) return single[cols[columns[0]].slot(r)];
    uint64_t key = 0;
    for (size_t j = 0; j < columns.size(); ++j) key += cols[columns[j]].slot(r) * stride[j];
    auto it = crossed.find(key);
    return it == crossed.end() ? kNone : it->second;
  }
};

// The slot a key names in a column: kNone when no row of the table has it.
Result<uint32_t> key_slot(const std::optional<TargetKey>& key, const std::string& name, const MarginColumn& column,
                          std::unordered_map<int64_t, uint32_t>& lookup) {
  if (!key) return column.categories;
  int64_t code = 0;
  const CodedColumn& coded = *column.coded;
  if (coded.is_text && !key->is_int()) {
    const int64_t found = coded.labels.find(key->as_text());
    if (found < 0) return kNone;
    code = found;
  } else {
    code = QUELM_TRY(key_code(*key, name, coded.text_labels()));
  }
  if (lookup.empty()) {
    for (size_t c = 0; c < coded.codes.size(); ++c) lookup.emplace(coded.codes[c], static_cast<uint32_t>(c));
  }
  auto it = lookup.find(code);
  return it == lookup.end() ? kNone : it->second;
}

struct Prepared {
  RowInputs inputs;
  CodedColumns coded;
  std::vector<MarginColumn> margin_columns;
  std::vector<MatchedCalMargin> margins;
  std::vector<NumberColumn> continuous;
  std::optional<CodedColumn> cluster;
  arrow::Validity cluster_validity;
  bool intercept = false;
};

// What one group leaves for the output.
struct GroupOut {
  std::vector<std::vector<double>> unit_columns;  // d, then x of every constraint
  std::vector<std::string> unit_names;
};

struct Writer {
  double* weights;
  double* g;  // null without a g column
  uint8_t* weight_valid;
  uint8_t* g_valid;
};

void clear_bit(uint8_t* bits, int64_t r) {
  // Several groups may share a byte: clear the bit atomically.
  std::atomic_ref<uint8_t>(bits[static_cast<size_t>(r >> 3)]).fetch_and(static_cast<uint8_t>(~(1u << (r & 7))));
}

// The values of a numeric column at the rows [from, to) of a row set, as doubles (null
// rows read whatever their slot holds).
void read_doubles(const NumberColumn& column, const RowSet& rows, size_t from, size_t to, double* out) {
  const void* v = column.values;
  auto copy = [&]<class T>(T) {
    if (rows.list == nullptr) {
      for (size_t i = from; i < to; ++i) out[i - from] = static_cast<double>(arrow::load<T>(v, static_cast<int64_t>(i)));
    } else {
      for (size_t i = from; i < to; ++i) out[i - from] = static_cast<double>(arrow::load<T>(v, rows.list[i]));
    }
  };
  switch (column.id) {
    case arrow::Type::Int8: return copy(int8_t{});
    case arrow::Type::Int16: return copy(int16_t{});
    case arrow::Type::Int32: return copy(int32_t{});
    case arrow::Type::Int64: return copy(int64_t{});
    case arrow::Type::UInt8: return copy(uint8_t{});
    case arrow::Type::UInt16: return copy(uint16_t{});
    case arrow::Type::UInt32: return copy(uint32_t{});
    case arrow::Type::UInt64: return copy(uint64_t{});
    case arrow::Type::Float32: return copy(float{});
    default: return copy(double{});
  }
}

Status calibrate_group(const RowSet& rows, const std::string& key, const CalibrateCall& call, const Prepared& prep,
                       RowIds& ids, const Writer& out, CalibratedGroup& report, GroupOut& units_out) {
  const RowInputs& inputs = prep.inputs;
  const size_t n_margins = prep.margins.size();
  const std::string in_group = group_phrase(call, key);
  report.key = key;
  if (rows.size() > 0) report.first_row = rows.at(0);

  // The rows taken, their cells (rows sharing their category in every margin), numbered
  // in order of their first row.
  uint64_t product = 1;
  bool direct = true;
  for (const MatchedCalMargin& m : prep.margins) {
    const uint64_t k = m.labels.size();
    if (k != 0 && product > (uint64_t{1} << 62) / k) {
      return Error{"the margins cross into too many combinations of categories to calibrate"};
    }
    product *= std::max<uint64_t>(k, 1);
  }
  direct = product <= std::max<uint64_t>(4096, 4 * rows.size());
  std::vector<uint32_t> table(direct ? product : 0, kNone);
  std::unordered_map<uint64_t, uint32_t> hashed;
  std::vector<uint32_t> cell_category;  // cell x margin -> category
  std::vector<double> cell_d, cell_f;
  std::vector<uint32_t> position(n_margins);
  double respondents = 0.0;
  uint64_t n_rows_taken = 0;
  // A row's cell key (its category in every margin, mixed radix), or kNone when a margin
  // gives no total for its category; rows left out get their mark in ids.
  auto key_of_row = [&](int64_t r, bool& bad) -> uint64_t {
    const RowState state = inputs.state(r);
    bad = false;
    if (state != RowState::Raked) {
      ids[static_cast<size_t>(r)] = state == RowState::Null ? kNullRow : kZeroRow;
      return kNone;
    }
    bool left = false;
    if (call.drop_nulls) {
      for (const MarginColumn& mc : prep.margin_columns) left = left || !mc.validity.is_valid(r);
      for (const NumberColumn& nc : prep.continuous) left = left || !nc.validity.is_valid(r);
    }
    if (prep.cluster && !prep.cluster_validity.is_valid(r)) left = true;
    if (left) {
      ids[static_cast<size_t>(r)] = kNullRow;
      return kNone;
    }
    uint64_t cell_key = 0;
    uint64_t stride = 1;
    for (size_t m = 0; m < n_margins; ++m) {
      const MatchedCalMargin& mm = prep.margins[m];
      const uint32_t cat = mm.category_of(prep.margin_columns, r);
      if (cat == kNone) {
        bad = true;
        return kNone;
      }
      cell_key += cat * stride;
      stride *= std::max<uint64_t>(mm.labels.size(), 1);
    }
    return cell_key;
  };
  auto bad_category = [&](int64_t r) -> Status {
    for (size_t m = 0; m < n_margins; ++m) {
      const MatchedCalMargin& mm = prep.margins[m];
      if (mm.category_of(prep.margin_columns, r) != kNone) continue;
      std::vector<std::string> texts;
      for (size_t col : mm.columns) {
        const MarginColumn& mc = prep.margin_columns[col];
        const uint32_t ci = mc.category_at_row(r);
        texts.push_back(ci == kNone ? "None" : category_text(*mc.coded, ci));
      }
      return Error{(mm.columns.size() == 1 ? "column '" : "columns '") + mm.name + "' has the category '" +
                   joined(texts, " x ") + "' at row " + std::to_string(r) + in_group +
                   ", which its margin gives no total for"};
    }
    return ok_status();
  };
  double d_total = 0.0;  // Σ d f over the rows taken, in row order
  bool d_summed = false;
  if (direct && product < kZeroRow) {
    // The keys of blocks of rows in parallel (kept in ids until the row's cell replaces
    // them), then the cells numbered and their sums taken in row order.
    constexpr size_t kKeyBlock = size_t{1} << 16;
    const size_t n_blocks = (rows.size() + kKeyBlock - 1) / kKeyBlock;
    std::vector<size_t> first_bad(n_blocks, SIZE_MAX);
    bool single_columns = true;
    for (const MatchedCalMargin& mm : prep.margins) single_columns = single_columns && mm.columns.size() == 1;
    // With drop_nulls, a null in a margin or continuous column leaves its row out.
    bool nulls_to_drop = false;
    if (call.drop_nulls) {
      for (const MarginColumn& mc : prep.margin_columns) nulls_to_drop = nulls_to_drop || !mc.validity.all_valid();
      for (const NumberColumn& nc : prep.continuous) nulls_to_drop = nulls_to_drop || !nc.validity.all_valid();
    }
    // A cell for a key met for the first time.
    auto number_cell = [&](uint64_t key) {
      table[key] = static_cast<uint32_t>(cell_d.size());
      cell_d.push_back(0.0);
      cell_f.push_back(0.0);
      uint64_t rest = key;
      for (size_t m = 0; m < n_margins; ++m) {
        const uint64_t k = std::max<uint64_t>(prep.margins[m].labels.size(), 1);
        cell_category.push_back(static_cast<uint32_t>(rest % k));
        rest /= k;
      }
    };
    // The sums of the cells and of the whole: each block's over its rows in row order, the
    // blocks' added in block order (with more cells than fit, the cells' sums in row order
    // after the blocks).
    struct KeySums {
      double d = 0.0, f = 0.0;
      uint64_t taken = 0;
    };
    std::vector<KeySums> key_sums(n_blocks);
    std::vector<double> cell_parts;
    size_t found = 0;
    bool cells_in_blocks = true;
    // When every combination turns up among the first block's rows, the cells are numbered
    // from them (in order of their first row, as below) before the key pass, which then
    // writes each row's cell at once and takes the sums.
    bool numbered = false;
    if (single_columns) {
      const size_t prefix = std::min(rows.size(), kKeyBlock);
      for (size_t i = 0; i < prefix && cell_d.size() < product; ++i) {
        bool bad = false;
        const uint64_t key = key_of_row(rows.at(i), bad);
        if (bad) break;
        if (key != kNone && table[key] == kNone) number_cell(key);
      }
      numbered = cell_d.size() == product;
      if (numbered) {
        found = cell_d.size();
        cells_in_blocks = n_blocks * 2 * found <= (size_t{1} << 22);
        cell_parts.assign(cells_in_blocks ? n_blocks * 2 * found : 0, 0.0);
      } else {
        std::fill(table.begin(), table.end(), kNone);
        cell_d.clear();
        cell_f.clear();
        cell_category.clear();
      }
    }
    if (single_columns) {
      // Per margin, tables from a row's slot in its column (category index, or `categories`
      // for a null or an index beyond them) to the margin's part of the row's key (its
      // category times the margin's stride) and to whether the margin has no total for it:
      // a row's key is the sum of its margins' parts, one look-up each in a loop over the
      // block's rows, margin by margin.
      struct KeyTable {
        std::vector<uint32_t> part;
        std::vector<uint8_t> bad;
        bool any_bad = false;  // some category (a slot before the last) has no total
      };
      std::vector<KeyTable> key_tables(n_margins);
      {
        uint64_t stride = 1;
        for (size_t m = 0; m < n_margins; ++m) {
          const MatchedCalMargin& mm = prep.margins[m];
          const uint32_t categories = prep.margin_columns[mm.columns[0]].categories;
          KeyTable& kt = key_tables[m];
          kt.part.assign(size_t{categories} + 1, 0);
          kt.bad.assign(size_t{categories} + 1, 0);
          for (uint32_t slot = 0; slot <= categories; ++slot) {
            const uint32_t cat = mm.single[slot];
            if (cat == kNone) {
              kt.bad[slot] = 1;
              kt.any_bad = kt.any_bad || slot < categories;
            } else {
              kt.part[slot] = static_cast<uint32_t>(cat * stride);
            }
          }
          stride *= std::max<uint64_t>(mm.labels.size(), 1);
        }
      }
      const bool base_nulls = inputs.base && !inputs.base->validity.all_valid();
      const bool count_nulls = inputs.frequency && !inputs.frequency->validity.all_valid();
      (void)pool::parallel_for(n_blocks, [&](size_t blk) -> Status {
        const size_t from = blk * kKeyBlock;
        const size_t to = std::min(rows.size(), from + kKeyBlock);
        const size_t n = to - from;
        const bool contiguous = rows.list == nullptr;
        thread_local std::vector<uint32_t> key_buffer, mark_buffer;
        thread_local std::vector<double> base_buffer, count_buffer;
        key_buffer.assign(n, 0);
        mark_buffer.assign(n, 0);
        uint32_t* keys = key_buffer.data();
        // A row's mark: 0 when it is taken, else kNullRow or kZeroRow.
        uint32_t* marks = mark_buffer.data();
        auto doubles_of = [&](const NumberColumn& column, std::vector<double>& buffer) -> const double* {
          if (contiguous && column.id == arrow::Type::Float64) return static_cast<const double*>(column.values) + from;
          buffer.resize(n);
          read_doubles(column, rows, from, to, buffer.data());
          return buffer.data();
        };
        const double* base_values = inputs.base ? doubles_of(*inputs.base, base_buffer) : nullptr;
        const double* count_values = inputs.frequency ? doubles_of(*inputs.frequency, count_buffer) : nullptr;
        // inputs.state of each row: a null base weight or frequency first, then one that is
        // not above 0.
        if (base_values != nullptr) {
          for (size_t i = 0; i < n; ++i) marks[i] = base_values[i] > 0.0 ? 0u : kZeroRow;
        }
        if (count_values != nullptr) {
          for (size_t i = 0; i < n; ++i) marks[i] = count_values[i] > 0.0 ? marks[i] : kZeroRow;
        }
        auto mark_nulls = [&](const arrow::Validity& validity, bool over_marks) {
          for (size_t i = 0; i < n; ++i) {
            if (!validity.is_valid(rows.at(from + i)) && (over_marks || marks[i] == 0)) marks[i] = kNullRow;
          }
        };
        if (base_nulls) mark_nulls(inputs.base->validity, true);
        if (count_nulls) mark_nulls(inputs.frequency->validity, true);
        // Then, of the rows still taken, those without a cluster, and with drop_nulls those
        // with a null in a margin or continuous column.
        if (prep.cluster && !prep.cluster_validity.all_valid()) mark_nulls(prep.cluster_validity, false);
        if (nulls_to_drop) {
          for (const MarginColumn& mc : prep.margin_columns) {
            if (!mc.validity.all_valid()) mark_nulls(mc.validity, false);
          }
          for (const NumberColumn& nc : prep.continuous) {
            if (!nc.validity.all_valid()) mark_nulls(nc.validity, false);
          }
        }
        uint8_t any_bad = 0;
        for (size_t m = 0; m < n_margins; ++m) {
          const MarginColumn& mc = prep.margin_columns[prep.margins[m].columns[0]];
          const uint32_t* part = key_tables[m].part.data();
          const uint8_t* bad = key_tables[m].bad.data();
          const uint32_t categories = mc.categories;
          visit_index(mc.coded->index, [&](const auto* index) {
            if (contiguous && mc.validity.all_valid() && !key_tables[m].any_bad) {
              // Every category has a total: the parts alone, and the rows checked against
              // the last slot's mark only when an index lies beyond the categories.
              const auto* at = index + from;
              uint8_t beyond = 0;
              for (size_t i = 0; i < n; ++i) {
                const uint32_t ci = static_cast<uint32_t>(at[i]);
                keys[i] += part[ci < categories ? ci : categories];
                beyond |= static_cast<uint8_t>(ci >= categories);
              }
              if (beyond != 0 && bad[categories] != 0) {
                for (size_t i = 0; i < n; ++i) {
                  any_bad |= static_cast<uint8_t>(static_cast<uint32_t>(at[i]) >= categories && marks[i] == 0);
                }
              }
            } else if (contiguous && mc.validity.all_valid()) {
              const auto* at = index + from;
              for (size_t i = 0; i < n; ++i) {
                const uint32_t ci = static_cast<uint32_t>(at[i]);
                const uint32_t slot = ci < categories ? ci : categories;
                keys[i] += part[slot];
                any_bad |= static_cast<uint8_t>(bad[slot] & (marks[i] == 0));
              }
            } else {
              for (size_t i = 0; i < n; ++i) {
                const int64_t r = rows.at(from + i);
                const uint32_t ci = static_cast<uint32_t>(index[r]);
                const uint32_t slot = mc.validity.is_valid(r) && ci < categories ? ci : categories;
                keys[i] += part[slot];
                any_bad |= static_cast<uint8_t>(bad[slot] & (marks[i] == 0));
              }
            }
          });
        }
        if (any_bad != 0) {
          // The block's first taken row with a category its margin gives no total for.
          for (size_t i = 0; i < n; ++i) {
            if (marks[i] != 0) continue;
            for (const MatchedCalMargin& mm : prep.margins) {
              if (mm.category_of(prep.margin_columns, rows.at(from + i)) == kNone) {
                first_bad[blk] = from + i;
                return ok_status();
              }
            }
          }
        }
        if (numbered) {
          // Each taken row's cell, and the block's sums.
          KeySums sums;
          double* part = cells_in_blocks ? cell_parts.data() + blk * 2 * found : nullptr;
          const uint32_t* cell_of_key = table.data();
          for (size_t i = 0; i < n; ++i) {
            uint32_t id = marks[i];
            if (id == 0) {
              id = cell_of_key[keys[i]];
              const double f = count_values != nullptr ? count_values[i] : 1.0;
              const double df = (base_values != nullptr ? base_values[i] : 1.0) * f;
              sums.d += df;
              sums.f += f;
              ++sums.taken;
              if (part != nullptr) {
                part[id] += df;
                part[found + id] += f;
              }
            }
            ids[static_cast<size_t>(contiguous ? static_cast<int64_t>(from + i) : rows.list[from + i])] = id;
          }
          key_sums[blk] = sums;
          return ok_status();
        }
        // A key below kZeroRow: the row is taken.
        if (contiguous) {
          uint32_t* dst = ids.data() + from;
          for (size_t i = 0; i < n; ++i) dst[i] = marks[i] != 0 ? marks[i] : keys[i];
        } else {
          for (size_t i = 0; i < n; ++i) ids[static_cast<size_t>(rows.at(from + i))] = marks[i] != 0 ? marks[i] : keys[i];
        }
        return ok_status();
      });
    } else {
      (void)pool::parallel_for(n_blocks, [&](size_t blk) -> Status {
        const size_t to = std::min(rows.size(), (blk + 1) * kKeyBlock);
        for (size_t i = blk * kKeyBlock; i < to; ++i) {
          const int64_t r = rows.at(i);
          bool bad = false;
          const uint64_t key = key_of_row(r, bad);
          if (bad) {
            first_bad[blk] = i;
            break;
          }
          // A key below kZeroRow: the row is taken.
          if (key != kNone) ids[static_cast<size_t>(r)] = static_cast<uint32_t>(key);
        }
        return ok_status();
      });
    }
    for (size_t i : first_bad) {
      if (i != SIZE_MAX) return bad_category(rows.at(i));
    }
    // Otherwise the cells numbered in order of their first row: the rows' keys read in order
    // until every combination has turned up; then every row's cell in place of its key, and
    // the sums.
    if (!numbered) {
      for (size_t i = 0; i < rows.size() && cell_d.size() < product; ++i) {
        const uint32_t key = ids[static_cast<size_t>(rows.at(i))];
        if (key < kZeroRow && table[key] == kNone) number_cell(key);
      }
      found = cell_d.size();
      cells_in_blocks = n_blocks * 2 * found <= (size_t{1} << 22);
      cell_parts.assign(cells_in_blocks ? n_blocks * 2 * found : 0, 0.0);
    }
    (void)pool::parallel_for(numbered ? 0 : n_blocks, [&](size_t blk) -> Status {
      const size_t from = blk * kKeyBlock;
      const size_t to = std::min(rows.size(), from + kKeyBlock);
      thread_local std::vector<double> base_buffer, count_buffer;
      const double* base_values = nullptr;
      const double* count_values = nullptr;
      if (inputs.base) {
        base_buffer.resize(to - from);
        read_doubles(*inputs.base, rows, from, to, base_buffer.data());
        base_values = base_buffer.data();
      }
      if (inputs.frequency) {
        count_buffer.resize(to - from);
        read_doubles(*inputs.frequency, rows, from, to, count_buffer.data());
        count_values = count_buffer.data();
      }
      KeySums sums;
      double* part = cells_in_blocks ? cell_parts.data() + blk * 2 * found : nullptr;
      for (size_t i = from; i < to; ++i) {
        const int64_t r = rows.at(i);
        const uint32_t key = ids[static_cast<size_t>(r)];
        if (key >= kZeroRow) continue;
        const uint32_t cell = table[key];
        ids[static_cast<size_t>(r)] = cell;
        const double f = count_values != nullptr ? count_values[i - from] : 1.0;
        const double df = (base_values != nullptr ? base_values[i - from] : 1.0) * f;
        sums.d += df;
        sums.f += f;
        ++sums.taken;
        if (part != nullptr) {
          part[cell] += df;
          part[found + cell] += f;
        }
      }
      key_sums[blk] = sums;
      return ok_status();
    });
    for (size_t blk = 0; blk < n_blocks; ++blk) {
      d_total += key_sums[blk].d;
      respondents += key_sums[blk].f;
      n_rows_taken += key_sums[blk].taken;
      if (cells_in_blocks) {
        const double* part = cell_parts.data() + blk * 2 * found;
        for (size_t c = 0; c < found; ++c) {
          cell_d[c] += part[c];
          cell_f[c] += part[found + c];
        }
      }
    }
    if (!cells_in_blocks) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t r = rows.at(i);
        const uint32_t cell = ids[static_cast<size_t>(r)];
        if (cell >= kZeroRow) continue;
        const double f = inputs.count_at(r);
        cell_d[cell] += inputs.base_at(r) * f;
        cell_f[cell] += f;
      }
    }
    d_summed = true;
  } else {
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t r = rows.at(i);
      const RowState state = inputs.state(r);
      if (state != RowState::Raked) {
        ids[static_cast<size_t>(r)] = state == RowState::Null ? kNullRow : kZeroRow;
        continue;
      }
      bool left = false;
      if (call.drop_nulls) {
        for (const MarginColumn& mc : prep.margin_columns) left = left || !mc.validity.is_valid(r);
        for (const NumberColumn& nc : prep.continuous) left = left || !nc.validity.is_valid(r);
      }
      if (prep.cluster && !prep.cluster_validity.is_valid(r)) left = true;
      if (left) {
        ids[static_cast<size_t>(r)] = kNullRow;
        continue;
      }
      uint64_t cell_key = 0;
      uint64_t stride = 1;
      for (size_t m = 0; m < n_margins; ++m) {
        const MatchedCalMargin& mm = prep.margins[m];
        const uint32_t cat = mm.category_of(prep.margin_columns, r);
        if (cat == kNone) {
          std::vector<std::string> texts;
          for (size_t col : mm.columns) {
            const MarginColumn& mc = prep.margin_columns[col];
            const uint32_t ci = mc.category_at_row(r);
            texts.push_back(ci == kNone ? "None" : category_text(*mc.coded, ci));
          }
          return Error{(mm.columns.size() == 1 ? "column '" : "columns '") + mm.name + "' has the category '" +
                       joined(texts, " x ") + "' at row " + std::to_string(r) + in_group +
                       ", which its margin gives no total for"};
        }
        position[m] = cat;
        cell_key += cat * stride;
        stride *= std::max<uint64_t>(mm.labels.size(), 1);
      }
      uint32_t cell;
      if (direct) {
        uint32_t& slot = table[cell_key];
        if (slot == kNone) {
          slot = static_cast<uint32_t>(cell_d.size());
          cell_d.push_back(0.0);
          cell_f.push_back(0.0);
          cell_category.insert(cell_category.end(), position.begin(), position.end());
        }
        cell = slot;
      } else {
        auto [it, inserted] = hashed.try_emplace(cell_key, static_cast<uint32_t>(cell_d.size()));
        if (inserted) {
          cell_d.push_back(0.0);
          cell_f.push_back(0.0);
          cell_category.insert(cell_category.end(), position.begin(), position.end());
        }
        cell = it->second;
      }
      ids[static_cast<size_t>(r)] = cell;
      const double f = inputs.count_at(r);
      cell_d[cell] += inputs.base_at(r) * f;
      cell_f[cell] += f;
      respondents += f;
      ++n_rows_taken;
    }
  }
  const size_t n_cells = cell_d.size();
  for (size_t i = 0; i < rows.size() && !d_summed; ++i) {
    const int64_t r = rows.at(i);
    if (ids[static_cast<size_t>(r)] < kZeroRow) d_total += inputs.base_at(r) * inputs.count_at(r);
  }
  const double population = call.population ? *call.population : d_total;

  // The constraints: the intercept, each margin's categories with rows (less the first
  // of them with an intercept), the continuous columns.
  std::vector<std::string> labels;
  std::vector<double> totals;
  std::vector<ConstraintReport>& reports = report.constraints;
  if (prep.intercept) {
    labels.push_back("(intercept)");
    totals.push_back(population);
    reports.push_back({"(intercept)", ConstraintKind::Population, std::string(), std::nullopt, population, 0.0, 0.0});
  }
  // margin -> category -> constraint (kNone: none), and its report entry.
  std::vector<std::vector<uint32_t>> constraint_of(n_margins);
  std::vector<std::vector<size_t>> report_of(n_margins);
  // The category of each margin left out beside the intercept (margin, category, count):
  // its total is met with the others, and watched by the stopping rule.
  struct Reference {
    size_t margin;
    size_t category;
    double count;
  };
  std::vector<Reference> references;
  for (size_t m = 0; m < n_margins; ++m) {
    const MatchedCalMargin& mm = prep.margins[m];
    const CalibrationMargin& given = call.margins[m];
    const size_t k = mm.labels.size();
    std::vector<uint8_t> has_rows(k, 0);
    for (size_t c = 0; c < n_cells; ++c) has_rows[cell_category[c * n_margins + m]] = 1;
    constraint_of[m].assign(k, kNone);
    report_of[m].resize(k);
    bool reference_left = prep.intercept;
    for (size_t cat = 0; cat < k; ++cat) {
      const double value = given.categories[cat].value;
      const double count = given.is_share ? value * population : value;
      report_of[m][cat] = reports.size();
      reports.push_back({mm.labels[cat], ConstraintKind::Category, mm.name, mm.texts[cat], count, 0.0, 0.0});
      if (!has_rows[cat]) {
        if (count != 0.0) {
          return Error{"margin '" + mm.name + "' has a total for the category '" +
                       joined([&] {
                         std::vector<std::string> t;
                         for (const auto& kk : given.categories[cat].keys) t.push_back(key_text(kk));
                         return t;
                       }(), " x ") +
                       "', which no calibrated row" + in_group + " has"};
        }
        continue;
      }
      if (reference_left) {
        reference_left = false;
        references.push_back({m, cat, count});
        continue;
      }
      constraint_of[m][cat] = static_cast<uint32_t>(labels.size());
      labels.push_back(mm.labels[cat]);
      totals.push_back(count);
    }
  }
  std::vector<uint32_t> continuous_constraint;
  std::vector<size_t> continuous_report;
  for (const auto& [name, total] : call.continuous) {
    continuous_constraint.push_back(static_cast<uint32_t>(labels.size()));
    continuous_report.push_back(reports.size());
    labels.push_back(name);
    totals.push_back(total);
    reports.push_back({name, ConstraintKind::Total, name, std::nullopt, total, 0.0, 0.0});
  }
  const size_t p = labels.size();
  const size_t q = prep.continuous.size();

  // The constraints whose x is 1 on every row of a cell.
  std::vector<uint32_t> cell_start{0};
  std::vector<uint32_t> cell_columns;
  for (size_t c = 0; c < n_cells; ++c) {
    if (prep.intercept) cell_columns.push_back(0);
    for (size_t m = 0; m < n_margins; ++m) {
      const uint32_t k = constraint_of[m][cell_category[c * n_margins + m]];
      if (k != kNone) cell_columns.push_back(k);
    }
    cell_start.push_back(static_cast<uint32_t>(cell_columns.size()));
  }

  // The units.
  cal::Design design;
  design.constraints = p;
  const bool by_cluster = prep.cluster.has_value();
  const bool by_row = !by_cluster && q > 0;
  std::vector<uint32_t> row_unit;      // cluster mode: the unit of each row position
  std::vector<double> unit_d;          // cluster mode: D of each cluster
  std::vector<double> unit_x;          // cluster mode: mean x, dense column k at k x n_units
  std::vector<uint32_t> dense_of;      // cluster mode: constraint -> dense column
  if (by_cluster) {
    const CodedColumn& cl = *prep.cluster;
    const size_t n_codes = cl.codes.size();
    const bool dense_map = n_codes <= std::max<size_t>(4096, 4 * rows.size());
    std::vector<uint32_t> map(dense_map ? n_codes : 0, kNone);
    std::unordered_map<uint32_t, uint32_t> hmap;
    row_unit.assign(rows.size(), kNone);
    std::vector<double> unit_f;
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t r = rows.at(i);
      if (ids[static_cast<size_t>(r)] >= kZeroRow) continue;
      uint32_t ci = 0;
      visit_index(cl.index, [&](const auto* index) { ci = static_cast<uint32_t>(index[r]); });
      uint32_t u;
      if (dense_map) {
        if (map[ci] == kNone) {
          map[ci] = static_cast<uint32_t>(unit_d.size());
          unit_d.push_back(0.0);
          unit_f.push_back(0.0);
        }
        u = map[ci];
      } else {
        auto [it, inserted] = hmap.try_emplace(ci, static_cast<uint32_t>(unit_d.size()));
        if (inserted) {
          unit_d.push_back(0.0);
          unit_f.push_back(0.0);
        }
        u = it->second;
      }
      row_unit[i] = u;
      const double f = inputs.count_at(r);
      unit_d[u] += inputs.base_at(r) * f;
      unit_f[u] += f;
    }
    const size_t n_units = unit_d.size();
    // Every constraint but the intercept is a dense column of respondents' means.
    const size_t first = prep.intercept ? 1 : 0;
    for (size_t k = first; k < p; ++k) design.dense_columns.push_back(static_cast<uint32_t>(k));
    const size_t nd = design.dense_columns.size();
    unit_x.assign(nd * n_units, 0.0);
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t r = rows.at(i);
      const uint32_t cell = ids[static_cast<size_t>(r)];
      if (cell >= kZeroRow) continue;
      const uint32_t u = row_unit[i];
      const double f = inputs.count_at(r);
      for (uint32_t j = cell_start[cell]; j < cell_start[cell + 1]; ++j) {
        const uint32_t k = cell_columns[j];
        if (k >= first) unit_x[(k - first) * n_units + u] += f;
      }
      for (size_t c = 0; c < q; ++c) {
        unit_x[(continuous_constraint[c] - first) * n_units + u] += f * prep.continuous[c].at(r);
      }
    }
    for (size_t k = 0; k < nd; ++k) {
      for (size_t u = 0; u < n_units; ++u) unit_x[k * n_units + u] /= unit_f[u];
    }
    // A margin's category left out beside the intercept: the population less the margin's
    // other categories.
    for (const Reference& ref : references) {
      design.watch_terms.push_back(0);
      design.watch_minus.push_back(0);
      for (const uint32_t k : constraint_of[ref.margin]) {
        if (k == kNone) continue;
        design.watch_terms.push_back(k);
        design.watch_minus.push_back(1);
      }
      design.watch_term_start.push_back(static_cast<uint32_t>(design.watch_terms.size()));
      design.watch_totals.push_back(ref.count);
    }
    design.units = n_units;
    design.cells = 1;
    design.cell_start = {0, prep.intercept ? 1u : 0u};
    design.cell_columns = prep.intercept ? std::vector<uint32_t>{0} : std::vector<uint32_t>{};
    // nd and n_units end with this block, before the solver calls fill: copies of them.
    design.fill = [&, nd, n_units](size_t from, size_t to, double* d, uint32_t* cell, double* const* dense) {
      for (size_t u = from; u < to; ++u) {
        d[u - from] = unit_d[u];
        cell[u - from] = 0;
      }
      for (size_t k = 0; k < nd; ++k) {
        std::copy(unit_x.begin() + static_cast<ptrdiff_t>(k * n_units + from),
                  unit_x.begin() + static_cast<ptrdiff_t>(k * n_units + to), dense[k]);
      }
    };
  } else {
    design.cells = n_cells;
    design.cell_start = cell_start;
    design.cell_columns = cell_columns;
    for (const Reference& ref : references) {
      for (size_t c = 0; c < n_cells; ++c) {
        if (cell_category[c * n_margins + ref.margin] == ref.category) {
          design.watch_cells.push_back(static_cast<uint32_t>(c));
        }
      }
      design.watch_start.push_back(static_cast<uint32_t>(design.watch_cells.size()));
      design.watch_totals.push_back(ref.count);
    }
    if (by_row) {
      design.units = rows.size();
      design.dense_columns = continuous_constraint;
      design.fill = [&](size_t from, size_t to, double* d, uint32_t* cell, double* const* dense) {
        // Column by column, each column's type looked at once per block.
        const size_t n = to - from;
        if (inputs.base) {
          read_doubles(*inputs.base, rows, from, to, d);
        } else {
          std::fill(d, d + n, 1.0);
        }
        if (inputs.frequency) {
          thread_local std::vector<double> counts;
          counts.resize(n);
          read_doubles(*inputs.frequency, rows, from, to, counts.data());
          for (size_t i = 0; i < n; ++i) d[i] = d[i] * counts[i];
        }
        for (size_t k = 0; k < q; ++k) read_doubles(prep.continuous[k], rows, from, to, dense[k]);
        for (size_t i = from; i < to; ++i) {
          const uint32_t id = ids[static_cast<size_t>(rows.at(i))];
          if (id >= kZeroRow) {
            cell[i - from] = cal::kNoCell;
            d[i - from] = 0.0;
            for (size_t k = 0; k < q; ++k) dense[k][i - from] = 0.0;
            continue;
          }
          cell[i - from] = id;
        }
      };
      // Every row of the table with float64 base weights and continuous columns and no
      // frequencies: the units are the rows as they are (a row left out has its mark in
      // ids, not below the cells).
      bool as_they_are = rows.list == nullptr && inputs.base && !inputs.frequency &&
                         inputs.base->id == arrow::Type::Float64;
      for (const NumberColumn& column : prep.continuous) as_they_are = as_they_are && column.id == arrow::Type::Float64;
      if (as_they_are) {
        design.view = [&](size_t from, size_t, const double** d, const uint32_t** cell, const double** dense) {
          const auto at = static_cast<ptrdiff_t>(from);
          *d = static_cast<const double*>(inputs.base->values) + at;
          *cell = ids.data() + at;
          for (size_t k = 0; k < q; ++k) dense[k] = static_cast<const double*>(prep.continuous[k].values) + at;
          return true;
        };
      }
    } else {
      design.units = n_cells;
      design.fill = [&](size_t from, size_t to, double* d, uint32_t* cell, double* const*) {
        for (size_t u = from; u < to; ++u) {
          d[u - from] = cell_d[u];
          cell[u - from] = static_cast<uint32_t>(u);
        }
      };
    }
  }
  // The calibration.
  cal::Distance distance;
  distance.method = call.method;
  if (call.bounds) {
    distance.lower = call.bounds->first;
    distance.upper = call.bounds->second;
  }
  distance.prepare();
  cal::Options options;
  options.max_iterations = call.max_iterations;
  options.tolerance = call.tolerance;
  const cal::ParallelFor parallel = [](size_t n, const std::function<void(size_t)>& job) {
    (void)pool::parallel_for(n, [&](size_t i) -> Status {
      job(i);
      return ok_status();
    });
  };
  cal::Solution solution;
  if (n_rows_taken > 0) {
    solution = cal::solve(design, totals, distance, options, parallel);
    if (!solution.collinear.empty()) {
      std::vector<std::string> names;
      for (size_t k : solution.collinear) names.push_back("'" + labels[k] + "'");
      if (names.size() == 1) {
        return Error{"calibration column " + names[0] + " is 0 on every calibrated row" + in_group +
                     "; leave it out"};
      }
      std::string list = names[0];
      for (size_t i = 1; i < names.size(); ++i) list += (i + 1 == names.size() ? " and " : ", ") + names[i];
      return Error{"calibration columns " + list + " are collinear on the calibrated rows" + in_group +
                   ": one is a linear combination of the others; leave one out or merge categories"};
    }
  } else {
    solution.lambda.assign(p, 0.0);
    solution.max_gap = 0.0;
    for (size_t k = 0; k < p; ++k) {
      solution.max_gap = std::max(solution.max_gap, std::fabs(totals[k]) / (1.0 + std::fabs(totals[k])));
    }
    solution.converged = solution.max_gap < call.tolerance;
  }
  report.converged = solution.converged;
  report.iterations = solution.iterations;
  report.max_gap = solution.max_gap;
  // g of every unit that has one of its own (cells, clusters), and the weights in row order.
  const std::vector<double> offset = cal::cell_offsets(design, solution.lambda);
  std::vector<double> unit_g;
  if (by_cluster) {
    const size_t n_units = unit_d.size();
    const size_t nd = design.dense_columns.size();
    unit_g.resize(n_units);
    for (size_t u = 0; u < n_units; ++u) {
      double eta = offset[0];
      for (size_t k = 0; k < nd; ++k) eta += solution.lambda[design.dense_columns[k]] * unit_x[k * n_units + u];
      unit_g[u] = distance.g(eta);
    }
  } else if (!by_row) {
    unit_g.resize(n_cells);
    for (size_t c = 0; c < n_cells; ++c) unit_g[c] = distance.g(offset[c]);
  }
  std::vector<double> dense_lambda(q);
  for (size_t k = 0; k < q; ++k) dense_lambda[k] = solution.lambda[continuous_constraint[k]];
  // The weights and g of every row, in blocks of rows that may run in parallel (each row
  // on its own; the smallest and largest g and the counts do not depend on the order), and
  // the constraints' totals before and after: each block's sums over its rows in row
  // order, the blocks' sums added in block order (the blocks are fixed by the rows alone).
  constexpr size_t kWriteBlock = size_t{1} << 16;
  const size_t n_blocks = (rows.size() + kWriteBlock - 1) / kWriteBlock;
  struct BlockSums {
    double g_min = std::numeric_limits<double>::infinity();
    double g_max = -std::numeric_limits<double>::infinity();
    uint64_t negative = 0, zero = 0;
    double before = 0.0, after = 0.0, after_square = 0.0;
  };
  std::vector<BlockSums> sums(n_blocks);
  // Per block: Σ d f and Σ w f of every cell, then Σ d f z and Σ w f z of every continuous
  // column. With more cells than fit, the cells' sums are taken after the blocks, in row
  // order.
  const size_t block_stride = 2 * n_cells + 2 * q;
  const bool cells_in_blocks = n_blocks * block_stride <= (size_t{1} << 22);
  std::vector<double> block_totals(cells_in_blocks ? n_blocks * block_stride : n_blocks * 2 * q, 0.0);
  // Q: the continuous columns, when there are at most 4 (their sums then kept in locals);
  // kAnyQ: q of them, read at run time.
  static constexpr size_t kAnyQ = SIZE_MAX;
  const bool contiguous = rows.list == nullptr;
  auto write_block = [&]<cal::Method M, size_t Q>(size_t blk) {
    constexpr bool kFixed = Q != kAnyQ;
    const size_t qq = kFixed ? Q : q;
    const size_t from = blk * kWriteBlock;
    const size_t to = std::min(rows.size(), from + kWriteBlock);
    const size_t n = to - from;
    thread_local std::vector<double> base_buffer, count_buffer, dense_buffer;
    thread_local std::vector<const double*> dense_columns;
    // A column's values at the block's rows: in place for float64 columns of every row,
    // else read into a buffer as doubles.
    auto doubles_of = [&](const NumberColumn& column, double* buffer) -> const double* {
      if (contiguous && column.id == arrow::Type::Float64) return static_cast<const double*>(column.values) + from;
      read_doubles(column, rows, from, to, buffer);
      return buffer;
    };
    base_buffer.resize(n);
    const double* base = base_buffer.data();
    if (inputs.base) {
      base = doubles_of(*inputs.base, base_buffer.data());
    } else {
      std::fill(base_buffer.begin(), base_buffer.end(), 1.0);
    }
    const double* counts = nullptr;
    if (inputs.frequency) {
      count_buffer.resize(n);
      counts = doubles_of(*inputs.frequency, count_buffer.data());
    }
    dense_buffer.resize(q * n);
    dense_columns.resize(q);
    for (size_t k = 0; k < q; ++k) dense_columns[k] = doubles_of(prep.continuous[k], dense_buffer.data() + k * n);
    const double* const* dense = dense_columns.data();
    double* totals_of_block = cells_in_blocks ? block_totals.data() + blk * block_stride : nullptr;
    double* cont_sums = cells_in_blocks ? totals_of_block + 2 * n_cells : block_totals.data() + blk * 2 * q;
    // g of the block's rows first (rows left out get a value that is not used): for logit
    // by row in one vectorised loop.
    thread_local std::vector<double> eta_buffer, g_buffer;
    g_buffer.resize(n);
    double* row_g = g_buffer.data();
    const uint32_t* id_of = ids.data();
    // Locals, not captured references: the byte stores of clear_bit could alias these.
    const bool every_row = contiguous;
    const int64_t* row_list = rows.list;
    auto row_at = [every_row, row_list, from](size_t j) {
      return every_row ? static_cast<int64_t>(from + j) : row_list[from + j];
    };
    if (by_row) {
      eta_buffer.resize(n);
      double* eta = eta_buffer.data();
      const double* offsets = offset.data();
      const uint32_t cells = static_cast<uint32_t>(n_cells);
      for (size_t j = 0; j < n; ++j) {
        const uint32_t id = id_of[row_at(j)];
        eta[j] = id < cells ? offsets[id] : 0.0;
      }
      for (size_t k = 0; k < qq; ++k) {
        const double l = dense_lambda[k];
        const double* z = dense[k];
        for (size_t j = 0; j < n; ++j) eta[j] += l * z[j];
      }
      if constexpr (M == cal::Method::Logit) {
        distance.logit_g(n, eta, row_g);
      } else {
        for (size_t j = 0; j < n; ++j) row_g[j] = distance.g_as<M>(eta[j]);
      }
    } else if (by_cluster) {
      for (size_t j = 0; j < n; ++j) {
        const uint32_t u = row_unit[from + j];
        row_g[j] = u < unit_g.size() ? unit_g[u] : 0.0;
      }
    } else {
      for (size_t j = 0; j < n; ++j) {
        const uint32_t id = id_of[row_at(j)];
        row_g[j] = id < n_cells ? unit_g[id] : 0.0;
      }
    }
    // The block's sums in locals (each added in row order), stored at the end.
    double g_lo = std::numeric_limits<double>::infinity(), g_hi = -std::numeric_limits<double>::infinity();
    uint64_t negative = 0, zero = 0;
    double before = 0.0, after = 0.0, after_square = 0.0;
    // With Q known, the continuous columns' sums and pointers are locals (in registers).
    double cont_fixed[kFixed && Q > 0 ? 2 * Q : 1] = {};
    const double* z_fixed[kFixed && Q > 0 ? Q : 1] = {};
    if constexpr (kFixed) {
      for (size_t k = 0; k < Q; ++k) z_fixed[k] = dense[k];
    }
    // Two continuous columns, the usual case, in four named sums.
    double before_0 = 0.0, before_1 = 0.0, after_0 = 0.0, after_1 = 0.0;
    double* weights_out = out.weights;
    double* g_out = out.g;
    uint8_t* weight_valid = out.weight_valid;
    uint8_t* g_valid = out.g_valid;
    double* cell_before = totals_of_block;
    double* cell_after = totals_of_block != nullptr ? totals_of_block + n_cells : nullptr;
    // Every row of the table, each in a cell, no frequencies, two continuous columns (the
    // usual call): the weights in one vectorised loop and copied g, then the sums without
    // the general loop's tests; each sum adds the same terms in the same row order.
    bool general = true;
    if constexpr (Q == 2) {
      if (every_row && counts == nullptr && cell_before != nullptr) {
        const uint32_t* cell_of = id_of + from;
        uint32_t largest = 0;
        for (size_t j = 0; j < n; ++j) largest = std::max(largest, cell_of[j]);
        if (largest < kZeroRow) {
          general = false;
          double* __restrict w_rows = weights_out + from;
          const double* __restrict b_rows = base;
          const double* __restrict g_rows = row_g;
          for (size_t j = 0; j < n; ++j) w_rows[j] = b_rows[j] * g_rows[j];
          if (g_out != nullptr) std::memcpy(g_out + from, row_g, n * sizeof(double));
          const double* z0s = z_fixed[0];
          const double* z1s = z_fixed[1];
          for (size_t j = 0; j < n; ++j) {
            const double g = g_rows[j];
            const double b = b_rows[j];
            const double w = w_rows[j];
            g_lo = std::min(g_lo, g);
            g_hi = std::max(g_hi, g);
            negative += w < 0.0;
            zero += w == 0.0;
            before += b;
            after += w;
            after_square += w * w;
            const uint32_t id = cell_of[j];
            cell_before[id] += b;
            cell_after[id] += w;
            const double z0 = z0s[j], z1 = z1s[j];
            before_0 += b * z0;
            before_1 += b * z1;
            after_0 += w * z0;
            after_1 += w * z1;
          }
        }
      }
    }
    if (general) {
      for (size_t j = 0; j < n; ++j) {
        const int64_t r = row_at(j);
        const uint32_t id = id_of[r];
        if (id >= kZeroRow) {
          weights_out[r] = 0.0;
          if (g_out != nullptr) g_out[r] = 0.0;
          if (id == kNullRow) clear_bit(weight_valid, r);
          if (g_valid != nullptr) clear_bit(g_valid, r);
          continue;
        }
        const double g = row_g[j];
        const double b = base[j];
        const double w = b * g;
        weights_out[r] = w;
        if (g_out != nullptr) g_out[r] = g;
        g_lo = std::min(g_lo, g);
        g_hi = std::max(g_hi, g);
        negative += w < 0.0;
        zero += w == 0.0;
        // Without frequencies f is 1 and b f, w f are b and w.
        double df = b, wf = w;
        if (counts != nullptr) {
          const double f = counts[j];
          df = b * f;
          wf = w * f;
        }
        before += df;
        after += wf;
        after_square += wf * w;
        if (cell_before != nullptr) {
          cell_before[id] += df;
          cell_after[id] += wf;
        }
        if constexpr (Q == 2) {
          const double z0 = z_fixed[0][j], z1 = z_fixed[1][j];
          before_0 += df * z0;
          before_1 += df * z1;
          after_0 += wf * z0;
          after_1 += wf * z1;
        } else if constexpr (kFixed) {
          for (size_t k = 0; k < Q; ++k) {
            const double z = z_fixed[k][j];
            cont_fixed[k] += df * z;
            cont_fixed[Q + k] += wf * z;
          }
        } else {
          for (size_t k = 0; k < q; ++k) {
            const double z = dense[k][j];
            cont_sums[k] += df * z;
            cont_sums[q + k] += wf * z;
          }
        }
      }
    }
    if constexpr (Q == 2) {
      cont_fixed[0] = before_0;
      cont_fixed[1] = before_1;
      cont_fixed[2] = after_0;
      cont_fixed[3] = after_1;
    }
    if constexpr (kFixed) {
      for (size_t k = 0; k < 2 * Q; ++k) cont_sums[k] = cont_fixed[k];
    }
    BlockSums& ex = sums[blk];
    ex.g_min = g_lo;
    ex.g_max = g_hi;
    ex.negative = negative;
    ex.zero = zero;
    ex.before = before;
    ex.after = after;
    ex.after_square = after_square;
  };
  auto write_block_as = [&]<cal::Method M>(size_t blk) {
    switch (q) {
      case 0: return write_block.template operator()<M, 0>(blk);
      case 1: return write_block.template operator()<M, 1>(blk);
      case 2: return write_block.template operator()<M, 2>(blk);
      case 3: return write_block.template operator()<M, 3>(blk);
      case 4: return write_block.template operator()<M, 4>(blk);
      default: return write_block.template operator()<M, kAnyQ>(blk);
    }
  };
  (void)pool::parallel_for(n_blocks, [&](size_t blk) -> Status {
    switch (distance.method) {
      case cal::Method::Linear: write_block_as.template operator()<cal::Method::Linear>(blk); break;
      case cal::Method::Raking: write_block_as.template operator()<cal::Method::Raking>(blk); break;
      case cal::Method::Logit: write_block_as.template operator()<cal::Method::Logit>(blk); break;
    }
    return ok_status();
  });
  double g_min = std::numeric_limits<double>::infinity(), g_max = -std::numeric_limits<double>::infinity();
  std::vector<double> cell_before(n_cells, 0.0), cell_after(n_cells, 0.0);
  std::vector<double> cont_before(q, 0.0), cont_after(q, 0.0);
  double before = 0.0, after = 0.0, after_square = 0.0;
  for (size_t blk = 0; blk < n_blocks; ++blk) {
    const BlockSums& ex = sums[blk];
    g_min = std::min(g_min, ex.g_min);
    g_max = std::max(g_max, ex.g_max);
    report.negative += ex.negative;
    report.zero += ex.zero;
    before += ex.before;
    after += ex.after;
    after_square += ex.after_square;
    const double* part = cells_in_blocks ? block_totals.data() + blk * block_stride : nullptr;
    const double* cont_part = cells_in_blocks ? part + 2 * n_cells : block_totals.data() + blk * 2 * q;
    if (cells_in_blocks) {
      for (size_t c = 0; c < n_cells; ++c) {
        cell_before[c] += part[c];
        cell_after[c] += part[n_cells + c];
      }
    }
    for (size_t k = 0; k < q; ++k) {
      cont_before[k] += cont_part[k];
      cont_after[k] += cont_part[q + k];
    }
  }
  if (!cells_in_blocks) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t r = rows.at(i);
      const uint32_t id = ids[static_cast<size_t>(r)];
      if (id >= kZeroRow) continue;
      const double f = inputs.count_at(r);
      cell_before[id] += inputs.base_at(r) * f;
      cell_after[id] += out.weights[r] * f;
    }
  }
  if (prep.intercept) {
    reports[0].before = before;
    reports[0].after = after;
  }
  for (size_t c = 0; c < n_cells; ++c) {
    for (size_t m = 0; m < n_margins; ++m) {
      ConstraintReport& rep = reports[report_of[m][cell_category[c * n_margins + m]]];
      rep.before += cell_before[c];
      rep.after += cell_after[c];
    }
  }
  for (size_t k = 0; k < q; ++k) {
    reports[continuous_report[k]].before = cont_before[k];
    reports[continuous_report[k]].after = cont_after[k];
  }
  report.g_min = n_rows_taken > 0 ? g_min : 0.0;
  report.g_max = n_rows_taken > 0 ? g_max : 0.0;
  report.respondents = respondents;
  // Kish: (sum of f w)^2 / (sum of f x sum of f w^2), each sum as it is when it is a number.
  report.efficiency = respondents > 0.0 && after_square > 0.0 && std::isfinite(after_square)
                          ? 100.0 * (after / respondents) * (after / after_square)
                          : 0.0;
  report.units = by_cluster ? unit_d.size() : by_row ? n_rows_taken : n_cells;
  // The units as a table, for the caller's own analyses.
  if (call.units) {
    const size_t n_units = report.units;
    units_out.unit_names = labels;
    units_out.unit_columns.assign(1 + p, std::vector<double>(n_units, 0.0));
    std::vector<double>& d = units_out.unit_columns[0];
    if (by_cluster) {
      const size_t first = prep.intercept ? 1 : 0;
      for (size_t u = 0; u < n_units; ++u) {
        d[u] = unit_d[u];
        if (prep.intercept) units_out.unit_columns[1][u] = 1.0;
        for (size_t k = first; k < p; ++k) units_out.unit_columns[1 + k][u] = unit_x[(k - first) * n_units + u];
      }
    } else {
      size_t u = 0;
      auto put_cell = [&](uint32_t cell, size_t at) {
        for (uint32_t j = cell_start[cell]; j < cell_start[cell + 1]; ++j) {
          units_out.unit_columns[1 + cell_columns[j]][at] = 1.0;
        }
      };
      if (by_row) {
        for (size_t i = 0; i < rows.size(); ++i) {
          const int64_t r = rows.at(i);
          const uint32_t id = ids[static_cast<size_t>(r)];
          if (id >= kZeroRow) continue;
          d[u] = inputs.base_at(r) * inputs.count_at(r);
          put_cell(id, u);
          for (size_t k = 0; k < q; ++k) units_out.unit_columns[1 + continuous_constraint[k]][u] = prep.continuous[k].at(r);
          ++u;
        }
      } else {
        for (size_t c = 0; c < n_cells; ++c) {
          d[c] = cell_d[c];
          put_cell(static_cast<uint32_t>(c), c);
        }
      }
    }
  }
  return ok_status();
}

Result<Prepared> prepare(const arrow::RecordBatch& batch, const CalibrateCall& call) {
  Prepared prep;
  CellRakeCall rows_call;
  rows_call.base_weight = call.base_weight;
  rows_call.frequency = call.frequency;
  rows_call.drop_nulls = call.drop_nulls;
  prep.inputs = QUELM_TRY(read_row_inputs(batch, rows_call));

  // The margin columns, coded once.
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> position;
  for (const CalibrationMargin& margin : call.margins) {
    for (const std::string& name : margin.columns) {
      if (position.try_emplace(name, names.size()).second) names.push_back(name);
    }
  }
  prep.coded = QUELM_TRY(code_columns(batch, names, false));
  for (const std::string& name : names) {
    MarginColumn mc;
    mc.coded = &prep.coded.at(name);
    mc.validity = arrow::validity_of(*batch.columns[static_cast<size_t>(batch.schema->find(name))]);
    mc.categories = static_cast<uint32_t>(mc.coded->codes.size());
    prep.margin_columns.push_back(mc);
  }
  std::vector<std::unordered_map<int64_t, uint32_t>> lookups(names.size());
  for (const CalibrationMargin& margin : call.margins) {
    MatchedCalMargin mm;
    mm.name = joined(margin.columns, " x ");
    if (margin.columns.empty()) return Error{"a margin must name at least one column"};
    uint64_t stride = 1;
    for (const std::string& name : margin.columns) {
      mm.columns.push_back(position.at(name));
      mm.stride.push_back(stride);
      const uint64_t slots = uint64_t{prep.margin_columns[mm.columns.back()].categories} + 1;
      if (stride > (uint64_t{1} << 62) / slots) return Error{"margin '" + mm.name + "' crosses too many categories"};
      stride *= slots;
    }
    if (mm.columns.size() == 1) mm.single.assign(prep.margin_columns[mm.columns[0]].categories + 1, kNone);
    if (margin.is_share && !call.population) prep.intercept = true;
    for (size_t cat = 0; cat < margin.categories.size(); ++cat) {
      const CalibrationCategory& category = margin.categories[cat];
      std::vector<std::string> texts;
      for (const auto& k : category.keys) texts.push_back(key_text(k));
      const std::string text = joined(texts, " x ");
      mm.labels.push_back(mm.name + "=" + text);
      if (category.keys.size() == 1 && !category.keys[0]) {
        mm.texts.emplace_back();
      } else {
        mm.texts.emplace_back(text);
      }
      if (category.keys.size() != margin.columns.size()) {
        return Error{"margin '" + mm.name + "': the category '" + text + "' must have one key per column"};
      }
      if (!std::isfinite(category.value) || category.value < 0.0) {
        return Error{"margin '" + mm.name + "' has the total " + number_text(category.value) + " for the category '" +
                     text + "'; totals must be finite and not negative"};
      }
      uint64_t key = 0;
      bool in_table = true;
      for (size_t j = 0; j < margin.columns.size(); ++j) {
        const size_t col = mm.columns[j];
        const uint32_t slot =
            QUELM_TRY(key_slot(category.keys[j], margin.columns[j], prep.margin_columns[col], lookups[col]));
        if (slot == kNone) in_table = false;
        key += uint64_t{slot} * mm.stride[j];
      }
      mm.in_table.push_back(in_table ? 1 : 0);
      if (!in_table) continue;
      bool fresh;
      if (mm.columns.size() == 1) {
        fresh = mm.single[key] == kNone;
        if (fresh) mm.single[key] = static_cast<uint32_t>(cat);
      } else {
        fresh = mm.crossed.try_emplace(key, static_cast<uint32_t>(cat)).second;
      }
      if (!fresh) return Error{"margin '" + mm.name + "' gives the category '" + text + "' twice"};
    }
    prep.margins.push_back(std::move(mm));
  }
  if (call.population) prep.intercept = true;
  for (const auto& [name, total] : call.continuous) {
    if (!std::isfinite(total)) {
      return Error{"the total of continuous column '" + name + "' is " + number_text(total) + "; it must be finite"};
    }
    prep.continuous.push_back(QUELM_TRY(continuous_column(batch, name, call.drop_nulls)));
  }
  if (call.cluster) {
    prep.cluster = QUELM_TRY(code_column(batch, *call.cluster));
    prep.cluster_validity = arrow::validity_of(*batch.columns[static_cast<size_t>(batch.schema->find(*call.cluster))]);
    if (!call.drop_nulls && !prep.cluster_validity.all_valid()) {
      for (int64_t r = 0; r < batch.num_rows; ++r) {
        if (!prep.cluster_validity.is_valid(r)) {
          return Error{"cluster column '" + *call.cluster + "' has a null at row " + std::to_string(r) +
                       ", which drop_nulls=False cannot calibrate"};
        }
      }
    }
  }
  return prep;
}

Status check_call(const arrow::RecordBatch& batch, const CalibrateCall& call) {
  if (batch.schema->find(call.weight_column) >= 0) {
    return Error{"Column '" + call.weight_column + "' is already in the table; choose another weight_column"};
  }
  if (!(call.tolerance > 0.0) || !std::isfinite(call.tolerance)) {
    return Error{"tolerance must be a positive finite number, not " + number_text(call.tolerance)};
  }
  if (call.population && (!std::isfinite(*call.population) || !(*call.population > 0.0))) {
    return Error{"population must be a positive finite number, not " + number_text(*call.population)};
  }
  if (call.bounds) {
    const auto [lo, hi] = *call.bounds;
    if (std::isnan(lo) || std::isnan(hi) || !(lo <= 1.0) || !(hi >= 1.0) || !(lo < hi)) {
      return Error{"bounds must be (lower, upper) with lower <= 1 <= upper and lower < upper, not (" +
                   number_text(lo) + ", " + number_text(hi) + ")"};
    }
    if (call.method == cal::Method::Logit && (!(lo < 1.0) || !(hi > 1.0) || !std::isfinite(lo) || !std::isfinite(hi))) {
      return Error{"method 'logit' needs finite bounds with lower < 1 < upper, not (" + number_text(lo) + ", " +
                   number_text(hi) + ")"};
    }
  } else if (call.method == cal::Method::Logit) {
    return Error{"method 'logit' needs bounds (lower, upper) with lower < 1 < upper"};
  }
  return ok_status();
}

}  // namespace

Result<Calibrated> calibrate_table(const arrow::RecordBatch& batch, const CalibrateCall& call) {
  QUELM_TRY(check_call(batch, call));
  const Prepared prep = QUELM_TRY(prepare(batch, call));
  const int64_t n_rows = batch.num_rows;

  std::optional<GroupPartition> partition;
  if (!call.by.empty()) partition = QUELM_TRY(partition_by_columns(batch, call.by));
  const size_t n_groups = partition ? partition->size() : 1;
  auto row_set = [&](size_t g) {
    return partition ? RowSet::group(partition->rows_of(g)) : RowSet::whole_table(n_rows);
  };

  RowIds ids(static_cast<size_t>(n_rows));
  engine::WeightVector weights(static_cast<size_t>(n_rows));
  engine::WeightVector g_values(call.g_column ? static_cast<size_t>(n_rows) : 0);
  // Not written yet (their elements are left uninitialised).
  prefer_huge_pages(ids.data(), ids.size() * sizeof(uint32_t));
  prefer_huge_pages(weights.data(), weights.size() * sizeof(double));
  prefer_huge_pages(g_values.data(), g_values.size() * sizeof(double));
  std::vector<uint8_t> weight_valid(static_cast<size_t>((n_rows + 7) / 8), 0xff);
  std::vector<uint8_t> g_valid(call.g_column ? weight_valid.size() : 0, 0xff);
  Writer writer{weights.data(), call.g_column ? g_values.data() : nullptr, weight_valid.data(),
                call.g_column ? g_valid.data() : nullptr};

  Calibrated out;
  out.groups.resize(n_groups);
  std::vector<GroupOut> group_units(n_groups);
  std::vector<Status> status(n_groups, ok_status());
  QUELM_TRY(pool::parallel_for(n_groups, [&](size_t g) -> Status {
    const std::string key = partition ? partition->keys[g] : std::string();
    status[g] = calibrate_group(row_set(g), key, call, prep, ids, writer, out.groups[g], group_units[g]);
    return ok_status();
  }));
  for (Status& s : status) {
    if (!s.ok()) return Error{std::move(s.take_error().message)};
  }
  auto count_nulls = [&](const std::vector<uint8_t>& bits) {
    // Whole 64-bit words by their population count, then the bits after the last of them.
    int64_t count = 0;
    const int64_t words = n_rows >> 6;
    for (int64_t w = 0; w < words; ++w) {
      uint64_t word;
      std::memcpy(&word, bits.data() + 8 * w, 8);
      count += 64 - std::popcount(word);
    }
    for (int64_t r = words << 6; r < n_rows; ++r) count += ((bits[static_cast<size_t>(r >> 3)] >> (r & 7)) & 1) == 0;
    return count;
  };
  WeightNulls nulls;
  nulls.count = count_nulls(weight_valid);
  nulls.validity = std::move(weight_valid);
  out.table = QUELM_TRY(append_weight_column(batch, std::move(weights), call.weight_column, std::move(nulls)));
  out.weights = last_column(out.table);
  if (call.g_column) {
    WeightNulls g_nulls;
    g_nulls.count = count_nulls(g_valid);
    g_nulls.validity = std::move(g_valid);
    out.g = last_column(
        QUELM_TRY(append_weight_column(out.table, std::move(g_values), *call.g_column, std::move(g_nulls))));
  }
  if (call.units) {
    // One table of every group's units: the group's index, d, and x of each constraint
    // (named by its label; groups whose constraints differ leave 0 where a column is not theirs).
    std::vector<std::string> columns{"group", "d"};
    std::unordered_map<std::string, size_t> column_of;
    for (const GroupOut& go : group_units) {
      for (const std::string& name : go.unit_names) {
        if (column_of.try_emplace(name, columns.size()).second) columns.push_back(name);
      }
    }
    size_t total_units = 0;
    for (const GroupOut& go : group_units) total_units += go.unit_columns.empty() ? 0 : go.unit_columns[0].size();
    auto storage = std::make_shared<std::vector<std::vector<double>>>(columns.size(),
                                                                      std::vector<double>(total_units, 0.0));
    size_t at = 0;
    for (size_t g = 0; g < n_groups; ++g) {
      const GroupOut& go = group_units[g];
      if (go.unit_columns.empty()) continue;
      const size_t n = go.unit_columns[0].size();
      for (size_t u = 0; u < n; ++u) {
        (*storage)[0][at + u] = static_cast<double>(g);
        (*storage)[1][at + u] = go.unit_columns[0][u];
      }
      for (size_t k = 0; k < go.unit_names.size(); ++k) {
        std::vector<double>& dst = (*storage)[column_of.at(go.unit_names[k])];
        std::copy(go.unit_columns[1 + k].begin(), go.unit_columns[1 + k].end(), dst.begin() + static_cast<ptrdiff_t>(at));
      }
      at += n;
    }
    auto schema = std::make_shared<arrow::Schema>();
    arrow::RecordBatch units;
    units.num_rows = static_cast<int64_t>(total_units);
    for (size_t c = 0; c < columns.size(); ++c) {
      arrow::ArrayPtr array = arrow::make_float64_array((*storage)[c].data(), static_cast<int64_t>(total_units), storage);
      auto field = std::make_shared<arrow::Field>();
      field->name = columns[c];
      field->type = array->type;
      field->flags = 0;
      schema->fields.push_back(std::move(field));
      units.columns.push_back(std::move(array));
    }
    units.schema = std::move(schema);
    out.units = std::move(units);
  }
  return out;
}

}  // namespace quelm::adapter
