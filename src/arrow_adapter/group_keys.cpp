// Group key texts of one column (see group_keys.hpp): text columns through Labels, one
// lookup per row (dictionaries: one per entry); numeric columns keyed by their values'
// bits in contiguous chunks of rows on the task pool, whose numberings are then merged in
// chunk order, so that the ids come out in order of first appearance.
#include "arrow_adapter/group_keys.hpp"

#include <cstring>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "arrow_adapter/codes.hpp"
#include "arrow_adapter/labels.hpp"
#include "arrow_adapter/rules.hpp"
#include "base/hash.hpp"
#include "pool/pool.hpp"

namespace quelm::adapter {

namespace {

using arrow::Type;

// The texts of a column's labels, as the key texts of their positions.
void take_texts(const Labels& labels, GroupKeyColumn& out) {
  out.texts.reserve(labels.size());
  for (size_t p = 0; p < labels.size(); ++p) out.texts.emplace_back(labels.text(p));
}

// Rows per chunk of the parallel key pass, at least.
constexpr int64_t kMinChunkRows = int64_t{1} << 16;

// One chunk's distinct values in order of first appearance; row i's id in the chunk's
// numbering is written to ids[i].
struct ChunkValues {
  std::vector<uint64_t> bits;  // the value bits of each local id
  uint32_t null_id = UINT32_MAX;
};

template <class T>
void chunk_keys(const void* values, const arrow::Validity& validity, int64_t lo, int64_t hi, uint32_t* ids,
                ChunkValues& out) {
  // Keyed by the value's bits (the entries are the local ids); the texts of distinct bit
  // patterns (NaN payloads) may coincide and are merged by the callers, which compare texts.
  HashIndex table(64);
  const bool check = !validity.all_valid();
  for (int64_t i = lo; i < hi; ++i) {
    uint32_t id;
    if (check && !validity.is_valid(i)) {
      if (out.null_id == UINT32_MAX) {
        out.null_id = static_cast<uint32_t>(out.bits.size());
        out.bits.push_back(0);
      }
      id = out.null_id;
    } else {
      const T v = arrow::load<T>(values, i);
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof v);
      const HashIndex::Spot spot = table.locate(hash_mix(bits), [&](uint32_t e) { return out.bits[e] == bits; });
      if (spot.found()) {
        id = spot.entry;
      } else {
        out.bits.push_back(bits);
        id = table.insert(spot, static_cast<uint32_t>(out.bits.size() - 1));
      }
    }
    ids[i] = id;
  }
}

template <class T>
std::string value_text(uint64_t bits) {
  T v;
  std::memcpy(&v, &bits, sizeof v);
  if constexpr (std::is_same_v<T, double>) {
    return float_key_text(v);
  } else {
    return integer_key_text(v);
  }
}

// Ids in order of first appearance over the whole column. Contiguous chunks of rows are
// keyed on the task pool, each with its own numbering; the chunks' values are then
// numbered in chunk order (so the first chunk keeps its ids) and the later chunks' ids
// are renumbered, again in parallel.
template <class T>
GroupKeyColumn numeric_keys(const arrow::ArrayData& array) {
  GroupKeyColumn out;
  const int64_t n = array.length;
  out.ids.resize(static_cast<size_t>(n));
  const void* values = arrow::values_of(array);
  const arrow::Validity validity = arrow::validity_of(array);
  const auto chunks = static_cast<size_t>(
      std::max<int64_t>(1, std::min<int64_t>(static_cast<int64_t>(pool::worker_count()), n / kMinChunkRows)));
  const int64_t per_chunk = (n + static_cast<int64_t>(chunks) - 1) / static_cast<int64_t>(chunks);
  auto chunk_lo = [&](size_t c) { return std::min(n, static_cast<int64_t>(c) * per_chunk); };

  std::vector<ChunkValues> local(chunks);
  (void)pool::parallel_for(chunks, [&](size_t c) -> Status {  // cannot fail
    chunk_keys<T>(values, validity, chunk_lo(c), chunk_lo(c + 1), out.ids.data(), local[c]);
    return ok_status();
  });

  // Keyed by the value's bits; the entries are the global ids (id_bits: the bits of each,
  // 0 for the null id, which is not in the table).
  HashIndex global(64);
  std::vector<uint64_t> id_bits;
  uint32_t null_id = UINT32_MAX;
  std::vector<std::vector<uint32_t>> renumber(chunks);
  for (size_t c = 0; c < chunks; ++c) {
    const ChunkValues& v = local[c];
    std::vector<uint32_t>& to = renumber[c];
    to.resize(v.bits.size());
    for (size_t l = 0; l < v.bits.size(); ++l) {
      if (l == v.null_id) {
        if (null_id == UINT32_MAX) {
          null_id = static_cast<uint32_t>(out.texts.size());
          out.texts.emplace_back(kNullGroupKey);
          id_bits.push_back(0);
        }
        to[l] = null_id;
        continue;
      }
      const uint64_t bits = v.bits[l];
      const HashIndex::Spot spot = global.locate(hash_mix(bits), [&](uint32_t id) { return id_bits[id] == bits; });
      if (spot.found()) {
        to[l] = spot.entry;
      } else {
        out.texts.push_back(value_text<T>(bits));
        id_bits.push_back(bits);
        to[l] = global.insert(spot, static_cast<uint32_t>(out.texts.size() - 1));
      }
    }
  }
  if (chunks > 1) {
    (void)pool::parallel_for(chunks - 1, [&](size_t j) -> Status {  // cannot fail
      const size_t c = j + 1;
      const uint32_t* to = renumber[c].data();
      uint32_t* ids = out.ids.data();
      const int64_t hi = chunk_lo(c + 1);
      for (int64_t i = chunk_lo(c); i < hi; ++i) ids[i] = to[ids[i]];
      return ok_status();
    });
  }
  return out;
}

Result<GroupKeyColumn> text_keys(const arrow::ArrayPtr& array, const std::string& name) {
  auto texts = QUELM_TRY(in_column(name, arrow::TextArray::make(array)));
  const TextRows rows(std::move(texts));
  GroupKeyColumn out;
  Labels labels;
  uint32_t null_id = HashIndex::kAbsent;
  const int64_t n = rows.length();
  out.ids.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint32_t id;
    if (rows.is_valid(i)) {
      id = rows.intern(i, labels);
    } else {
      if (null_id == HashIndex::kAbsent) null_id = labels.intern(kNullGroupKey);
      id = null_id;
    }
    out.ids[static_cast<size_t>(i)] = id;
  }
  take_texts(labels, out);
  return out;
}

Result<GroupKeyColumn> dictionary_keys(const arrow::ArrayPtr& array, const std::string& name) {
  const auto dict = QUELM_TRY(in_column(name, arrow::DictionaryArray::make(array)));
  const auto entries = QUELM_TRY(in_column(name, arrow::TextArray::make(dict.dictionary())));
  GroupKeyColumn out;
  Labels labels;
  const uint32_t null_id = labels.intern(kNullGroupKey);
  // Each dictionary entry's text is interned once.
  std::vector<uint32_t> slots(static_cast<size_t>(entries.length()), UINT32_MAX);
  const int64_t n = dict.length();
  out.ids.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint32_t id = null_id;
    if (dict.key_valid(i)) {
      const auto k = static_cast<int64_t>(dict.key(i));
      uint32_t& slot = slots[static_cast<size_t>(k)];
      if (slot == UINT32_MAX) slot = entries.is_valid(k) ? labels.intern(entries.value(k)) : null_id;
      id = slot;
    }
    out.ids[static_cast<size_t>(i)] = id;
  }
  take_texts(labels, out);
  return out;
}

}  // namespace

Result<GroupKeyColumn> group_key_texts(const arrow::RecordBatch& batch, const std::string& name) {
  const int64_t index = batch.schema->find(name);
  if (index < 0) return Error{"Group column '" + name + "' not found"};
  const arrow::ArrayPtr& column = batch.columns[static_cast<size_t>(index)];
  const arrow::DataType& type = *batch.schema->fields[static_cast<size_t>(index)]->type;
  if (arrow::is_text(type)) return text_keys(column, name);
  switch (type.id) {
    case Type::Dictionary:
      if (arrow::is_text(type.value_type())) return dictionary_keys(column, name);
      break;
    case Type::Int32: return numeric_keys<int32_t>(*column);
    case Type::Int64: return numeric_keys<int64_t>(*column);
    case Type::Float64: return numeric_keys<double>(*column);
    default: break;
  }
  return Error{"Unsupported group column type: " + type.debug_name()};
}

}  // namespace quelm::adapter
