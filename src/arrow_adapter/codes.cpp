// Category coding of target columns: one pass over each column's rows builds the category
// index, starting one byte wide and widened when the categories outgrow it; numeric values
// are looked up in a flat window around zero or in a hash index, texts in the column's
// labels. A long numeric column is coded in blocks on several threads and merged into the
// same index and codes. Also the row mask and the categories of subsets of the rows.
#include "arrow_adapter/codes.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>

#include "arrow_adapter/rules.hpp"
#include "base/hash.hpp"
#include "engine/elementary.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter {

namespace {

using arrow::ArrayData;
using arrow::Type;

bool is_text_or_text_dictionary(const arrow::DataType& type, int depth) {
  if (arrow::is_text(type)) return true;
  if (type.id == Type::Dictionary && depth < 2) return is_text_or_text_dictionary(type.value_type(), depth + 1);
  return false;
}

// ---------------------------------------------------------------------------------------
// Category index building. A coder maps row i to its category (creating categories in
// order of first appearance) or to kNullRow; the index starts at one byte per row and is
// widened when the categories outgrow it.

constexpr uint32_t kNullRow = UINT32_MAX;

// Fills out[from, n) with the categories; stops at the first row whose category does not
// fit T (the largest value of T stands for "no category" until the end). Returns the row
// where it stopped.
template <class T, class Coder>
size_t fill_index(T* out, size_t from, size_t n, const Coder& shared, bool& any_null) {
  constexpr uint32_t kLimit = std::numeric_limits<T>::max();
  // A local copy: its fields stay in registers although `out` may alias anything.
  const Coder coder = shared;
  bool nulls = false;
  for (size_t i = from; i < n; ++i) {
    const uint32_t c = coder(i);
    if (c == kNullRow) {
      out[i] = static_cast<T>(kLimit);
      nulls = true;
      continue;
    }
    if (c >= kLimit) {
      any_null = any_null || nulls;
      return i;
    }
    out[i] = static_cast<T>(c);
  }
  any_null = any_null || nulls;
  return n;
}

template <class To, class From>
IndexVec<To> widen_prefix(const IndexVec<From>& from, size_t rows, size_t n) {
  IndexVec<To> out(n);
  constexpr From kFromNone = std::numeric_limits<From>::max();
  constexpr To kToNone = std::numeric_limits<To>::max();
  for (size_t i = 0; i < rows; ++i) out[i] = from[i] == kFromNone ? kToNone : static_cast<To>(from[i]);
  return out;
}

// The provisional no-category value becomes the number of categories.
template <class T>
IndexVector finish_index(IndexVec<T>&& index, size_t categories, bool any_null) {
  constexpr T kNone = std::numeric_limits<T>::max();
  if (any_null && categories != kNone) {
    const auto none = static_cast<T>(categories);
    for (T& c : index) c = c == kNone ? none : c;
  }
  return IndexVector(std::move(index));
}

template <class Coder, class Count>
IndexVector build_index(size_t n, const Coder& coder, Count&& count, bool& any_null) {
  any_null = false;
  IndexVec<uint8_t> v8(n);
  size_t at = fill_index(v8.data(), 0, n, coder, any_null);
  if (at == n) return finish_index(std::move(v8), count(), any_null);
  IndexVec<uint16_t> v16 = widen_prefix<uint16_t>(v8, at, n);
  IndexVec<uint8_t>().swap(v8);
  at = fill_index(v16.data(), at, n, coder, any_null);
  if (at == n) return finish_index(std::move(v16), count(), any_null);
  IndexVec<uint32_t> v32 = widen_prefix<uint32_t>(v16, at, n);
  IndexVec<uint16_t>().swap(v16);
  at = fill_index(v32.data(), at, n, coder, any_null);
  return finish_index(std::move(v32), count(), any_null);
}

// int64 code -> category, for codes that do not lie in a narrow range; the codes are the
// table's entries.
class CodeTable {
 public:
  // Out of line: inlined, the probe loop takes the registers that the coders' row loop
  // keeps its fields in, and the window lookup of every row pays for it.
  [[gnu::noinline]] uint32_t get(int64_t code, std::vector<int64_t>& codes) {
    const HashIndex::Spot spot =
        index_.locate(hash_mix(static_cast<uint64_t>(code)), [&](uint32_t c) { return codes[c] == code; });
    return spot.found() ? spot.entry : add(code, codes, spot);
  }

 private:
  [[gnu::noinline]] uint32_t add(int64_t code, std::vector<int64_t>& codes, const HashIndex::Spot& spot) {
    codes.push_back(code);
    return index_.insert(spot, static_cast<uint32_t>(codes.size() - 1));
  }

  HashIndex index_{64};
};

// The categories of int64 codes, numbered in order of first lookup: codes in a small
// window around zero (the usual category codes) go through a flat table, others (and a
// null row's code, the smallest int64) through the hash table.
class CodeMap {
 public:
  static constexpr int64_t kLow = -1024;
  static constexpr uint64_t kWindow = 4096;
  static constexpr uint32_t kUnset = UINT32_MAX;

  explicit CodeMap(std::vector<int64_t>& codes) : window_(kWindow, kUnset), codes_(&codes) {}

  // The lookup of the coders' row loops, with the map's parts held by the coder.
  struct Lookup {
    uint32_t* window;
    CodeTable* others;
    std::vector<int64_t>* codes;

    uint32_t operator()(int64_t code) const {
      const uint64_t off = static_cast<uint64_t>(code) - static_cast<uint64_t>(kLow);
      if (off < kWindow) {
        const uint32_t c = window[off];
        if (c != kUnset) return c;
        return window[off] = others->get(code, *codes);
      }
      return others->get(code, *codes);
    }
  };
  Lookup lookup() { return Lookup{window_.data(), &others_, codes_}; }

 private:
  std::vector<uint32_t> window_;
  CodeTable others_;
  std::vector<int64_t>* codes_;
};

// Numeric column: each distinct widened value is a category. One pass over the values of
// the rows [from, from + n); coder(i) codes row from + i.
template <class T>
struct NumericCoder {
  const unsigned char* values;
  arrow::Validity validity;
  bool check_validity;
  size_t from;
  CodeMap::Lookup map;

  int64_t code_of(size_t i) const {
    const auto row = static_cast<int64_t>(from + i);
    if (check_validity && !validity.is_valid(row)) return kNoCategory;
    if constexpr (std::is_same_v<T, double>) {
      return float_key_code(arrow::load<double>(values, row));
    } else {
      return static_cast<int64_t>(arrow::load<T>(values, row));
    }
  }
  uint32_t operator()(size_t i) const { return map(code_of(i)); }
};

// The smallest and largest of the int64 values [from, to) (from < to) into *lo and *hi:
// a loop the compiler vectorises (four lanes with AVX2); the extremes do not depend on the
// order the values are compared in.
QUELM_VECTOR_CLONES void int64_range(const unsigned char* values, size_t from, size_t to, int64_t* lo_out,
                                     int64_t* hi_out) {
  int64_t lo = arrow::load<int64_t>(values, static_cast<int64_t>(from));
  int64_t hi = lo;
  for (size_t i = from; i < to; ++i) {
    const int64_t v = arrow::load<int64_t>(values, static_cast<int64_t>(i));
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  *lo_out = lo;
  *hi_out = hi;
}

// Integer values without nulls that span fewer than 255 values (the usual category codes):
// the categories found by table lookups on value - smallest value, in three simple passes
// (the range, their order of first appearance, the index) instead of
// the coder's per-row search. False, with `out` untouched, when the values do not qualify.
// With `seed` (the codes of an earlier block of the column, at most 255 with the range's
// values), those codes come first and keep their numbers, whether or not the rows have them;
// the rows' other values follow in order of first appearance.
template <class T>
bool code_narrow_range(const unsigned char* values, size_t from, size_t to, CodedColumn& out,
                       const std::vector<int64_t>* seed) {
  if (from == to) return false;
  auto at = [&](size_t i) { return arrow::load<T>(values, static_cast<int64_t>(i)); };
  T lo = at(from);
  T hi = lo;
  if constexpr (std::is_same_v<T, int64_t>) {
    int64_range(values, from, to, &lo, &hi);
  } else {
    for (size_t i = from; i < to; ++i) {
      const T v = at(i);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
  }
  if (static_cast<uint64_t>(static_cast<int64_t>(hi)) - static_cast<uint64_t>(static_cast<int64_t>(lo)) >= 255) {
    return false;
  }
  auto offset = [&](size_t i) { return static_cast<uint8_t>(static_cast<uint64_t>(at(i)) - static_cast<uint64_t>(lo)); };
  // The values in order of first appearance: the scan stops once every value of the range
  // has turned up (usually within the first rows), else it reads them all.
  const size_t span = static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(hi)) -
                                          static_cast<uint64_t>(static_cast<int64_t>(lo))) +
                      1;
  uint8_t category[256];
  std::fill(std::begin(category), std::end(category), uint8_t{255});
  size_t unset = span;  // values of the range without a number yet
  if (seed != nullptr && seed->size() + span <= 255) {
    out.codes = *seed;
    for (size_t c = 0; c < seed->size(); ++c) {
      const uint64_t off = static_cast<uint64_t>((*seed)[c]) - static_cast<uint64_t>(lo);
      if (off < span && category[off] == 255) {
        category[off] = static_cast<uint8_t>(c);
        --unset;
      }
    }
  }
  for (size_t i = from; i < to && unset > 0; ++i) {
    const uint8_t d = offset(i);
    if (category[d] == 255) {
      category[d] = static_cast<uint8_t>(out.codes.size());
      out.codes.push_back(static_cast<int64_t>(at(i)));
      --unset;
    }
  }
  IndexVec<uint8_t> index(to - from);
  uint8_t* dst = index.data();
  for (size_t i = from; i < to; ++i) dst[i - from] = category[offset(i)];
  out.index = std::move(index);
  return true;
}

// The rows [from, to) of a numeric column, coded on their own.
template <class T>
CodedColumn code_numeric(const ArrayData& array, size_t from, size_t to, const std::vector<int64_t>* seed) {
  CodedColumn out;
  if constexpr (std::is_integral_v<T>) {
    if (arrow::validity_of(array).all_valid() &&
        code_narrow_range<T>(static_cast<const unsigned char*>(arrow::values_of(array)), from, to, out, seed)) {
      return out;
    }
  }
  CodeMap map(out.codes);
  const arrow::Validity validity = arrow::validity_of(array);
  const NumericCoder<T> coder{static_cast<const unsigned char*>(arrow::values_of(array)), validity,
                              !validity.all_valid(), from, map.lookup()};
  out.index = build_index(to - from, coder, [&] { return out.codes.size(); }, out.any_null);
  return out;
}

void number_labels(CodedColumn& out) {
  out.codes.resize(out.labels.size());
  for (size_t i = 0; i < out.codes.size(); ++i) out.codes[i] = static_cast<int64_t>(i);
}

struct DictionaryCoder {
  static constexpr uint32_t kUnresolved = UINT32_MAX - 1;
  const arrow::DictionaryArray* dict;
  const arrow::ResolvedText* entries;
  uint32_t* slots;
  Labels* labels;

  uint32_t operator()(size_t i) const {
    const auto row = static_cast<int64_t>(i);
    if (!dict->key_valid(row)) return kNullRow;
    const uint64_t k = dict->key(row);
    const uint32_t slot = slots[k];
    if (slot != kUnresolved) return slot;
    const auto entry = static_cast<int64_t>(k);
    return slots[k] = entries->is_valid(entry) ? labels->intern(entries->value(entry)) : kNullRow;
  }
};

Result<CodedColumn> code_dictionary(const arrow::ArrayPtr& column, const std::string& name) {
  const auto dict = QUELM_TRY(in_column(name, arrow::DictionaryArray::make(column)));
  const auto entries = QUELM_TRY(in_column(name, arrow::ResolvedText::make(dict.dictionary())));

  CodedColumn out;
  out.is_text = true;
  // One slot per dictionary entry: each entry's text is looked up at most once.
  std::vector<uint32_t> slots(static_cast<size_t>(entries.length()), DictionaryCoder::kUnresolved);
  const DictionaryCoder coder{&dict, &entries, slots.data(), &out.labels};
  out.index = build_index(static_cast<size_t>(dict.length()), coder, [&] { return out.labels.size(); }, out.any_null);
  number_labels(out);
  return out;
}

struct TextCoder {
  TextRows rows;  // a copy: its fields are read every row
  Labels* labels;
  uint32_t operator()(size_t i) const {
    const auto row = static_cast<int64_t>(i);
    return rows.is_valid(row) ? rows.intern(row, *labels) : kNullRow;
  }
};

Result<CodedColumn> code_text(const arrow::ArrayPtr& column, const std::string& name) {
  auto texts = QUELM_TRY(in_column(name, arrow::TextArray::make(column)));
  CodedColumn out;
  out.is_text = true;
  const TextCoder coder{TextRows(std::move(texts)), &out.labels};
  out.index = build_index(static_cast<size_t>(coder.rows.length()), coder, [&] { return out.labels.size(); },
                          out.any_null);
  number_labels(out);
  return out;
}

// f(T{}) for the C type T of a numeric column type; nothing for another type.
template <class F>
auto with_numeric_type(Type id, F&& f) -> std::optional<decltype(f(int8_t{}))> {
  switch (id) {
    case Type::Int8: return f(int8_t{});
    case Type::Int16: return f(int16_t{});
    case Type::Int32: return f(int32_t{});
    case Type::Int64: return f(int64_t{});
    case Type::UInt8: return f(uint8_t{});
    case Type::UInt16: return f(uint16_t{});
    case Type::UInt32: return f(uint32_t{});
    case Type::Float64: return f(double{});
    default: return std::nullopt;
  }
}

bool is_numeric_code_type(Type id) {
  return with_numeric_type(id, [](auto) { return true; }).has_value();
}

// The rows [from, to) of a column of a numeric type, coded on their own (seed: as
// code_narrow_range's); nothing for another type.
std::optional<CodedColumn> code_numeric_rows(const ArrayData& array, Type id, size_t from, size_t to,
                                             const std::vector<int64_t>* seed = nullptr) {
  return with_numeric_type(id, [&](auto tag) { return code_numeric<decltype(tag)>(array, from, to, seed); });
}

}  // namespace

Error missing_column(const std::string& name) { return Error{"Column '" + name + "' not found in Arrow data"}; }

Error unsupported_type(const std::string& name, const arrow::DataType& type) {
  return Error{"Column '" + name + "' has unsupported type " + type.debug_name() + ", expected integer or float"};
}

Result<CodedColumn> code_column(const arrow::RecordBatch& batch, const std::string& name) {
  const int64_t index = batch.schema->find(name);
  if (index < 0) return missing_column(name);
  const arrow::ArrayPtr& column = batch.columns[static_cast<size_t>(index)];
  const arrow::DataType& type = *batch.schema->fields[static_cast<size_t>(index)]->type;

  if (type.id == Type::Dictionary) {
    if (!is_text_or_text_dictionary(type, 0)) return unsupported_type(name, type);
    return code_dictionary(column, name);
  }
  if (arrow::is_text(type)) return code_text(column, name);

  const auto length = static_cast<size_t>(column->length);
  if (auto coded = code_numeric_rows(*column, type.id, 0, length)) return std::move(*coded);
  return unsupported_type(name, type);
}

namespace {

// Rows per block when a long numeric column is coded on several threads at once.
constexpr size_t kCodeBlockRows = size_t{1} << 18;

// A long numeric column coded block by block: each block numbers its own categories in
// order of first appearance; the merge takes the blocks in row order and numbers each
// block's categories that no earlier block had in the block's order, which is the order
// of first appearance in the whole column. Then every block's indices are rewritten.
struct SplitColumn {
  std::vector<CodedColumn> parts;
  std::vector<std::vector<uint32_t>> remap;  // per block: its category -> the column's
  CodedColumn out;

  void merge(size_t rows) {
    CodeMap map(out.codes);
    const CodeMap::Lookup lookup = map.lookup();
    for (const CodedColumn& part : parts) out.any_null = out.any_null || part.any_null;
    for (const CodedColumn& part : parts) {
      std::vector<uint32_t>& r = remap.emplace_back();
      r.reserve(part.codes.size() + 1);
      for (int64_t code : part.codes) r.push_back(lookup(code));
    }
    const auto none = static_cast<uint32_t>(out.codes.size());
    for (std::vector<uint32_t>& r : remap) r.push_back(none);  // a block's no-category value
    if (out.codes.size() <= std::numeric_limits<uint8_t>::max()) {
      out.index = IndexVec<uint8_t>(rows);
    } else if (out.codes.size() <= std::numeric_limits<uint16_t>::max()) {
      out.index = IndexVec<uint16_t>(rows);
    } else {
      out.index = IndexVec<uint32_t>(rows);
    }
  }

  void rewrite(size_t b) {
    const uint32_t* r = remap[b].data();
    std::visit(
        [&](auto& whole) {
          std::visit(
              [&](const auto& part) {
                using T = typename std::decay_t<decltype(whole)>::value_type;
                using P = typename std::decay_t<decltype(part)>::value_type;
                T* dst = whole.data() + b * kCodeBlockRows;
                if constexpr (std::is_same_v<T, P>) {
                  // A block whose categories keep their numbers (it met them in the column's
                  // order, the usual case) is copied as it is.
                  bool same = true;
                  for (size_t c = 0; c < parts[b].codes.size(); ++c) same = same && r[c] == c;
                  if (same && !parts[b].any_null) {
                    if (part.size() > 0) std::memcpy(dst, part.data(), part.size() * sizeof(T));
                    return;
                  }
                }
                for (size_t i = 0; i < part.size(); ++i) dst[i] = static_cast<T>(r[part[i]]);
              },
              parts[b].index);
        },
        out.index);
    IndexVector().swap(parts[b].index);
  }
};

}  // namespace

Result<std::vector<CodedColumn>> code_columns_parallel(const arrow::RecordBatch& batch,
                                                       const std::vector<std::string>& names) {
  const auto rows = static_cast<size_t>(batch.num_rows);
  // One job per column, or per block of a long numeric column when there are threads to
  // share the blocks.
  const bool split = rows >= 2 * kCodeBlockRows && pool::worker_count() > 1;
  std::vector<std::optional<Result<CodedColumn>>> coded(names.size());
  std::vector<SplitColumn> splits(names.size());
  std::vector<std::pair<size_t, size_t>> jobs;  // (column, block); block 0 of 1: the whole column
  for (size_t j = 0; j < names.size(); ++j) {
    const int64_t index = batch.schema->find(names[j]);
    size_t blocks = 1;
    if (split && index >= 0 && is_numeric_code_type(batch.schema->fields[static_cast<size_t>(index)]->type->id)) {
      blocks = (rows + kCodeBlockRows - 1) / kCodeBlockRows;
      splits[j].parts.resize(blocks);
    }
    for (size_t b = 0; b < blocks; ++b) jobs.emplace_back(j, b);
  }
  // Two rounds: the whole columns and the first block of each split column, then the
  // other blocks, which number the first block's categories as it does (so that most
  // blocks keep their numbers in the merge and are copied as they are).
  std::vector<std::pair<size_t, size_t>> rounds[2];
  for (const auto& jb : jobs) rounds[jb.second == 0 ? 0 : 1].push_back(jb);
  for (const std::vector<std::pair<size_t, size_t>>& round : rounds) {
    auto job = [&](size_t k) -> Status {
      const auto [j, b] = round[k];
      if (splits[j].parts.empty()) {
        coded[j].emplace(code_column(batch, names[j]));
      } else {
        const auto index = static_cast<size_t>(batch.schema->find(names[j]));
        const std::vector<int64_t>* seed = b == 0 ? nullptr : &splits[j].parts[0].codes;
        splits[j].parts[b] = *code_numeric_rows(*batch.columns[index], batch.schema->fields[index]->type->id,
                                                b * kCodeBlockRows, std::min(rows, (b + 1) * kCodeBlockRows), seed);
      }
      return ok_status();
    };
    // Small tables are not worth a hand-over to the workers.
    if (round.size() > 1 && rows >= 65536) {
      QUELM_TRY(pool::parallel_for(round.size(), job));
    } else {
      for (size_t k = 0; k < round.size(); ++k) QUELM_TRY(job(k));
    }
  }
  std::vector<std::pair<size_t, size_t>> rewrites;
  for (size_t j = 0; j < names.size(); ++j) {
    if (splits[j].parts.empty()) continue;
    splits[j].merge(rows);
    for (size_t b = 0; b < splits[j].parts.size(); ++b) rewrites.emplace_back(j, b);
  }
  QUELM_TRY(pool::parallel_for(rewrites.size(), [&](size_t k) -> Status {
    splits[rewrites[k].first].rewrite(rewrites[k].second);
    return ok_status();
  }));
  std::vector<CodedColumn> out;
  out.reserve(names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    if (!splits[j].parts.empty()) {
      out.push_back(std::move(splits[j].out));
    } else {
      out.push_back(QUELM_TRY(std::move(*coded[j])));
    }
  }
  return out;
}

Result<RowMask> valid_row_mask(const arrow::RecordBatch& batch, const std::vector<std::string>& names) {
  RowMask mask(static_cast<size_t>(batch.num_rows), 1);
  for (const std::string& name : names) {
    const int64_t index = batch.schema->find(name);
    if (index < 0) return Error{"Column '" + name + "' not found"};
    const arrow::Validity validity = arrow::validity_of(*batch.columns[static_cast<size_t>(index)]);
    if (validity.all_valid()) continue;
    for (int64_t i = 0; i < batch.num_rows; ++i) {
      if (!validity.is_valid(i)) mask[static_cast<size_t>(i)] = 0;
    }
  }
  return mask;
}

// ---------------------------------------------------------------------------------------
// Views and subsets

engine::CategoryIndex index_view(const IndexVector& index) {
  return std::visit(
      [](const auto& v) -> engine::CategoryIndex {
        using T = typename std::decay_t<decltype(v)>::value_type;
        return std::span<const T>(v.data(), v.size());
      },
      index);
}

namespace {

// The rows' category indices, into `index` (its storage is reused when it already holds
// indices of this width).
template <class T, class Src>
void gather(const Src* src, std::span<const int64_t> rows, IndexVector& index) {
  if (!std::holds_alternative<IndexVec<T>>(index)) index = IndexVec<T>();
  IndexVec<T>& out = std::get<IndexVec<T>>(index);
  out.resize(rows.size());
  T* dst = out.data();
  for (size_t k = 0; k < rows.size(); ++k) dst[k] = static_cast<T>(src[rows[k]]);
}

// Categories renumbered in order of first appearance among the rows; the scratch table
// (one slot per category of the column, plus the no-category value) is reused per thread
// and only the touched slots are reset.
template <class Src>
void renumber(const Src* src, size_t n_categories, std::span<const int64_t> column_codes,
              std::span<const int64_t> rows, CategorySubset& out) {
  thread_local std::vector<uint32_t> local;
  constexpr uint32_t kUnset = UINT32_MAX;
  thread_local std::vector<uint32_t> cats;
  if (local.size() < n_categories + 1) local.assign(n_categories + 1, kUnset);
  cats.resize(rows.size());
  out.own_codes.clear();
  bool any_null = false;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t c = src[rows[k]];
    if (c >= n_categories) {
      cats[k] = kNullRow;
      any_null = true;
      continue;
    }
    uint32_t& l = local[c];
    if (l == kUnset) {
      l = static_cast<uint32_t>(out.own_codes.size());
      out.own_codes.push_back(column_codes[c]);
    }
    cats[k] = l;
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t c = src[rows[k]];
    if (c < n_categories) local[c] = kUnset;
  }
  const size_t m = out.own_codes.size();
  auto put = [&](auto tag) {
    using T = decltype(tag);
    if (!std::holds_alternative<IndexVec<T>>(out.index)) out.index = IndexVec<T>();
    IndexVec<T>& v = std::get<IndexVec<T>>(out.index);
    v.resize(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) v[k] = cats[k] == kNullRow ? static_cast<T>(m) : static_cast<T>(cats[k]);
  };
  out.renumbered = true;
  out.any_null = any_null;
  if (m < 255) {
    put(uint8_t{});
  } else if (m < 65535) {
    put(uint16_t{});
  } else {
    put(uint32_t{});
  }
  out.codes = out.own_codes;
}

}  // namespace

void subset_rows(const CodedColumn& column, std::span<const int64_t> rows, CategorySubset& out) {
  const size_t k = column.codes.size();
  std::visit(
      [&](const auto& v) {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if (k <= 256 || k <= rows.size()) {
          gather<T>(v.data(), rows, out.index);
          out.codes = column.codes;
          out.renumbered = false;
        } else {
          renumber(v.data(), k, column.codes, rows, out);
        }
      },
      column.index);
}

}  // namespace quelm::adapter
