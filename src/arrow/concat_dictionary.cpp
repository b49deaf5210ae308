// Concatenation of dictionary-encoded arrays. One dictionary is kept when every part
// carries the same one (the same memory, or flat values that compare equal); otherwise
// flat dictionaries (fixed width, boolean, binary, views) are unified, every distinct
// value once in order of appearance with the keys remapped, and nested ones are appended
// (each run of identical ones once) with the keys shifted. A key that the merge takes
// beyond its index type is an error.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow/concat.hpp"

namespace quelm::arrow::internal {

namespace {

// ---------------------------------------------------------------------------------------
// Flat values: the layouts whose values can be compared as byte strings

enum class Flat { None, Fixed, Boolean, Binary32, Binary64, View };

Flat flat_kind(const DataType& t) {
  switch (layout_of(t)) {
    case Layout::FixedWidth: return Flat::Fixed;
    case Layout::Boolean: return Flat::Boolean;
    case Layout::Binary: return Flat::Binary32;
    case Layout::LargeBinary: return Flat::Binary64;
    case Layout::View: return Flat::View;
    default: return Flat::None;
  }
}

// The values of a flat array, each as its bytes, read through a checked view.
class FlatReader {
 public:
  static Result<FlatReader> make(const ArrayData& array) {
    FlatReader r;
    r.kind_ = flat_kind(*array.type);
    if (r.kind_ == Flat::None) return invalid(array.type->debug_name() + " values cannot be compared");
    r.view_ = QUELM_TRY(make_view(array));
    if (r.kind_ == Flat::Fixed) r.width_ = fixed_width_bytes(*array.type);
    return r;
  }

  const ArrayView& view() const { return view_; }
  int64_t length() const { return view_.length; }
  bool valid(int64_t i) const { return view_.is_valid(i); }
  // Row i's bytes; precondition: valid(i) (or any row for fixed width and boolean).
  std::string_view value(int64_t i) const {
    static constexpr char kBooleans[2] = {0, 1};
    switch (kind_) {
      case Flat::Fixed:
        return {reinterpret_cast<const char*>(view_.values) + i * width_, static_cast<size_t>(width_)};
      case Flat::Boolean:
        return {kBooleans + (get_bit(view_.values, view_.pos + i) ? 1 : 0), 1};
      case Flat::Binary32:
        return binary_value<int32_t>(view_, i);
      case Flat::Binary64:
        return binary_value<int64_t>(view_, i);
      case Flat::View:
        return view_value(view_, i);
      case Flat::None:
        break;
    }
    return {};
  }

 private:
  Flat kind_ = Flat::None;
  int64_t width_ = 0;
  ArrayView view_;
};

// One value of a flat array being gathered: reader and row, or a null (reader null).
struct Pick {
  const FlatReader* reader;
  int64_t row;
};

// Builds an array of the picked values.
Result<ArrayPtr> gather_flat(const TypePtr& type, const std::vector<Pick>& picks) {
  const DataType& t = *type;
  const int64_t n = static_cast<int64_t>(picks.size());
  Node node(type, n);
  int64_t nulls = 0;
  for (const Pick& pick : picks) nulls += pick.reader == nullptr ? 1 : 0;
  if (nulls == 0) {
    node.add_absent();
  } else {
    uint8_t* bits = node.add(bitmap_bytes(n), true);
    for (int64_t i = 0; i < n; ++i) {
      if (picks[static_cast<size_t>(i)].reader != nullptr) set_bit(bits, i);
    }
    node.data().null_count = nulls;
  }
  auto value_of = [&](int64_t i) -> std::string_view {
    const Pick& pick = picks[static_cast<size_t>(i)];
    return pick.reader != nullptr ? pick.reader->value(pick.row) : std::string_view();
  };
  switch (flat_kind(t)) {
    case Flat::Fixed: {
      const int64_t w = fixed_width_bytes(t);
      uint8_t* out = node.add(n * w, true);
      for (int64_t i = 0; i < n; ++i) {
        const std::string_view v = value_of(i);
        if (!v.empty()) std::memcpy(out + i * w, v.data(), v.size());
      }
      break;
    }
    case Flat::Boolean: {
      uint8_t* out = node.add(bitmap_bytes(n), true);
      for (int64_t i = 0; i < n; ++i) {
        const std::string_view v = value_of(i);
        if (!v.empty() && v[0] != 0) set_bit(out, i);
      }
      break;
    }
    case Flat::Binary32:
    case Flat::Binary64: {
      const bool large = flat_kind(t) == Flat::Binary64;
      const int64_t w = large ? 8 : 4;
      uint8_t* offsets = node.add((n + 1) * w, false);
      int64_t at = 0;
      for (int64_t i = 0; i <= n; ++i) {
        if (!large && at > kInt32Max) {
          return overflow_error("the merged " + t.debug_name() + " dictionary holds " + str(at) +
                                " bytes, more than 32-bit offsets can address (" + str(kInt32Max) + ")");
        }
        if (large) {
          std::memcpy(offsets + i * 8, &at, 8);
        } else {
          const int32_t o = static_cast<int32_t>(at);
          std::memcpy(offsets + i * 4, &o, 4);
        }
        if (i < n && !checked_add(at, static_cast<int64_t>(value_of(i).size()), &at)) {
          return invalid("merged " + t.debug_name() + " dictionary beyond the addressable range");
        }
      }
      uint8_t* data = node.add(at, false);
      int64_t pos = 0;
      for (int64_t i = 0; i < n; ++i) {
        const std::string_view v = value_of(i);
        if (!v.empty()) std::memcpy(data + pos, v.data(), v.size());
        pos += static_cast<int64_t>(v.size());
      }
      break;
    }
    case Flat::View: {
      ViewPacker plan;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t len = static_cast<int64_t>(value_of(i).size());
        if (len > kInlineMax) plan.place(len);
      }
      std::vector<uint8_t*> data;
      uint8_t* views = add_view_buffers(node, n, plan, &data);
      ViewPacker packer;
      for (int64_t i = 0; i < n; ++i) write_view(views + i * kViewSize, value_of(i), packer, data);
      break;
    }
    case Flat::None:
      return invalid(t.debug_name() + " values cannot be gathered");
  }
  return node.finish();
}

bool same_values(const FlatReader& x, const FlatReader& y) {
  if (x.length() != y.length()) return false;
  for (int64_t i = 0; i < x.length(); ++i) {
    const bool vx = x.valid(i), vy = y.valid(i);
    if (vx != vy) return false;
    if (vx && x.value(i) != y.value(i)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Dictionaries

// True when both arrays are the same memory seen the same way.
bool identical(const ArrayData* x, const ArrayData* y) {
  if (x == y) return true;
  if (x == nullptr || y == nullptr) return false;
  if (x->length != y->length || x->offset != y->offset || x->buffers != y->buffers ||
      x->children.size() != y->children.size()) {
    return false;
  }
  for (size_t c = 0; c < x->children.size(); ++c) {
    if (!identical(x->children[c].get(), y->children[c].get())) return false;
  }
  return identical(x->dictionary.get(), y->dictionary.get());
}


// How one part's keys map to the output: through `table` when set, else key + shift.
struct KeyMap {
  const std::vector<int64_t>* table = nullptr;
  int64_t shift = 0;
};

template <class K>
Status remap_keys(const DataType& t, const std::vector<ArrayView>& views, const std::vector<KeyMap>& maps,
                  uint8_t* out) {
  constexpr int64_t key_max =
      std::is_same_v<K, uint64_t> ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::numeric_limits<K>::max());
  int64_t row = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const ArrayView& v = views[k];
    const KeyMap& m = maps[k];
    for (int64_t j = 0; j < v.length; ++j, ++row) {
      K key_out = 0;
      if (v.is_valid(j)) {
        // The view has checked that the key lies inside the part's dictionary.
        const int64_t key = static_cast<int64_t>(load<K>(v.values, j));
        const int64_t mapped = m.table != nullptr ? (*m.table)[static_cast<size_t>(key)] : key + m.shift;
        if (mapped > key_max) {
          return invalid(t.debug_name() + " array: after merging the dictionaries, key " + str(mapped) +
                         " does not fit the index type (at most " + str(key_max) + ")");
        }
        key_out = static_cast<K>(mapped);
      }
      std::memcpy(out + row * static_cast<int64_t>(sizeof(K)), &key_out, sizeof(K));
    }
  }
  return ok_status();
}

Status remap_any(const DataType& t, const std::vector<ArrayView>& views, const std::vector<KeyMap>& maps,
                 uint8_t* out) {
  switch (t.index) {
    case Type::Int8: return remap_keys<int8_t>(t, views, maps, out);
    case Type::UInt8: return remap_keys<uint8_t>(t, views, maps, out);
    case Type::Int16: return remap_keys<int16_t>(t, views, maps, out);
    case Type::UInt16: return remap_keys<uint16_t>(t, views, maps, out);
    case Type::Int32: return remap_keys<int32_t>(t, views, maps, out);
    case Type::UInt32: return remap_keys<uint32_t>(t, views, maps, out);
    case Type::Int64: return remap_keys<int64_t>(t, views, maps, out);
    default: return remap_keys<uint64_t>(t, views, maps, out);
  }
}

// The one dictionary of every part, from the view of it already made.
Result<ArrayPtr> concat_one(const TypePtr& type, const ArrayView& view) {
  std::vector<ArrayView> one;
  if (view.length > 0) one.push_back(view);
  return concat_views(type, one, view.length);
}

}  // namespace

Result<ArrayPtr> concat_dictionary(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  const TypePtr& vtype = t.dictionary->type;
  int64_t key_bytes = 0;
  if (!checked_mul(total, integer_bytes(t.index), &key_bytes)) return invalid(t.debug_name() + " array too long");

  const size_t n = views.size();
  std::vector<const ArrayData*> dicts(n);
  for (size_t k = 0; k < n; ++k) dicts[k] = views[k].array->dictionary.get();
  // Whether part k carries the same dictionary memory as part k - 1.
  auto repeats = [&](size_t k) { return k > 0 && identical(dicts[k], dicts[k - 1]); };

  // One dictionary for all parts: the same memory, or (flat values) the same values.
  bool same = true;
  for (size_t k = 1; k < n && same; ++k) same = identical(dicts[k], dicts[0]);
  const bool flat = flat_kind(*vtype) != Flat::None;
  std::vector<FlatReader> readers;  // one per part; a repeated dictionary's is a copy
  if (!same && flat) {
    readers.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      if (repeats(k)) {
        readers.push_back(readers.back());
      } else {
        FlatReader r = QUELM_TRY(FlatReader::make(*dicts[k]));
        readers.push_back(std::move(r));
      }
    }
    same = true;
    for (size_t k = 1; k < n && same; ++k) same = repeats(k) || same_values(readers[k], readers[0]);
  }

  std::vector<KeyMap> maps(n);
  std::vector<std::vector<int64_t>> tables;
  ArrayPtr dictionary;
  if (same) {
    if (!readers.empty()) {
      dictionary = QUELM_TRY(concat_one(vtype, readers[0].view()));
    } else {
      std::vector<Slice> first;
      if (n > 0) first.push_back({dicts[0], 0, dicts[0]->length});
      dictionary = QUELM_TRY(concat(vtype, first));
    }
  } else if (flat) {
    // Unify: every distinct value once (nulls share one entry), in order of appearance.
    std::unordered_map<std::string_view, int64_t> index;
    std::vector<Pick> picks;
    int64_t null_entry = -1;
    tables.resize(n);
    for (size_t k = 0; k < n; ++k) {
      if (repeats(k)) {
        maps[k].table = maps[k - 1].table;
        continue;
      }
      const FlatReader& r = readers[k];
      std::vector<int64_t>& table = tables[k];
      table.resize(static_cast<size_t>(r.length()));
      for (int64_t j = 0; j < r.length(); ++j) {
        if (!r.valid(j)) {
          if (null_entry < 0) {
            null_entry = static_cast<int64_t>(picks.size());
            picks.push_back({nullptr, 0});
          }
          table[static_cast<size_t>(j)] = null_entry;
          continue;
        }
        const auto [it, inserted] = index.try_emplace(r.value(j), static_cast<int64_t>(picks.size()));
        if (inserted) picks.push_back({&r, j});
        table[static_cast<size_t>(j)] = it->second;
      }
      maps[k].table = &table;
    }
    dictionary = QUELM_TRY(gather_flat(vtype, picks));
  } else {
    // Append the dictionaries (each run of identical ones once) and shift the keys.
    std::vector<Slice> distinct;
    int64_t shift = 0;
    for (size_t k = 0; k < n; ++k) {
      if (repeats(k)) {
        maps[k].shift = maps[k - 1].shift;
        continue;
      }
      maps[k].shift = shift;
      if (!checked_add(shift, dicts[k]->length, &shift)) return invalid(t.debug_name() + " dictionaries too long");
      distinct.push_back({dicts[k], 0, dicts[k]->length});
    }
    dictionary = QUELM_TRY(concat(vtype, distinct));
  }

  Node node(type, total);
  concat_validity(views, total, node);
  uint8_t* keys = node.add(key_bytes, false);
  QUELM_TRY(remap_any(t, views, maps, keys));
  node.data().dictionary = std::move(dictionary);
  return node.finish();
}

}  // namespace quelm::arrow::internal
