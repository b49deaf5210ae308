// Reading arrays: validity, fixed-width values, texts and dictionary keys.
//
// The readers are made from a checked view of the whole array (view.hpp): make() fails
// with the view's text when a value that steers a read is bad, and the per-row accessors
// then read without further tests.
#include <cstdint>
#include <string>
#include <string_view>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"
#include "arrow/view.hpp"

namespace quelm::arrow {

using namespace internal;

namespace {

// Names the array's type for error texts; a node without a type is reported as "Null".
std::string type_of(const ArrayData& a) { return a.type != nullptr ? a.type->debug_name() : std::string("Null"); }

}  // namespace

Validity validity_of(const ArrayData& array) {
  Validity v;
  // Only a null_count of exactly 0 skips the bitmap, so an unknown count (-1) still reads it when
  // buffers[0] is present.
  if (array.null_count == 0 || array.buffers.empty() || array.buffers[0] == nullptr) return v;
  // When has_validity_buffer reports that the type has none, buffers[0] is not read as a bitmap
  // and every row counts as valid.
  if (array.type != nullptr && !has_validity_buffer(*array.type)) return v;
  v.bits = static_cast<const uint8_t*>(array.buffers[0]);
  // Starting at the array's offset makes is_valid(0) read the bit of logical row 0, since bitmaps
  // count offsets in bits.
  v.bit_offset = array.offset;
  return v;
}

const void* values_of(const ArrayData& array) {
  if (array.type == nullptr || layout_of(*array.type) != Layout::FixedWidth) return nullptr;
  auto view = make_view(array);
  // Null also when the view's checks fail, so callers cannot tell a bad array from an empty one by
  // this result.
  return view.ok() ? view->values : nullptr;
}

// ---------------------------------------------------------------------------------------
// Texts

Result<TextArray> TextArray::make(const ArrayPtr& array) {
  if (array == nullptr || array->type == nullptr) return invalid("text array expected, got no array");
  const ArrayData& a = *array;
  if (!is_text(*a.type)) return invalid("text array (Utf8, LargeUtf8 or Utf8View) expected, got " + type_of(a));
  // QUELM_TRY returns the view's error from make(); the offsets or views checked here are what let
  // value() read rows without further tests.
  const ArrayView v = QUELM_TRY(make_view(a));
  TextArray out;
  out.array_ = array;
  out.kind_ = a.type->id;
  out.length_ = a.length;
  out.validity_ = v.validity;
  out.offsets_ = v.offsets;
  out.data_ = v.data;
  out.views_ = v.values;
  // This points into the ArrayData's buffer list, which stays alive and unchanged because array_
  // holds a shared reference to the const node.
  out.buffers_ = a.buffers.data();
  return out;
}

std::optional<std::string_view> TextArray::value_bytes() const {
  // An empty array, or a Utf8View array whose texts lie in several buffers, gives nothing.
  if (length_ == 0 || (kind_ != Type::Utf8 && kind_ != Type::LargeUtf8)) return std::nullopt;
  int64_t b = 0;
  int64_t e = 0;
  if (kind_ == Type::Utf8) {
    // The span runs from row 0's start to the end of the last row: offsets [5, 8, 8, 12] with
    // length 3 give bytes 5 to 12, seven bytes.
    b = load<int32_t>(offsets_, 0);
    e = load<int32_t>(offsets_, length_);
  } else {
    b = load<int64_t>(offsets_, 0);
    e = load<int64_t>(offsets_, length_);
  }
  // An empty span returns an empty view rather than offsetting data_, which may be null when the
  // array holds no bytes.
  if (e <= b) return std::string_view();
  return std::string_view(data_ + b, static_cast<size_t>(e - b));
}

std::string_view TextArray::other_value(int64_t i) const {
  switch (kind_) {
    case Type::LargeUtf8: {
      const int64_t b = load<int64_t>(offsets_, i), e = load<int64_t>(offsets_, i + 1);
      if (e == b) return {};
      return {data_ + b, static_cast<size_t>(e - b)};
    }
    default:
      // For Utf8View only, a null row returns empty without its view being read; LargeUtf8 rows
      // above skip the validity test.
      if (!validity_.is_valid(i)) return {};
      return view_bytes(static_cast<const uint8_t*>(views_) + i * kViewSize, buffers_);
  }
}

// ---------------------------------------------------------------------------------------
// Dictionaries

Result<DictionaryArray> DictionaryArray::make(const ArrayPtr& array) {
  if (array == nullptr || array->type == nullptr) return invalid("dictionary array expected, got no array");
  const ArrayData& a = *array;
  if (a.type->id != Type::Dictionary) return invalid("dictionary array expected, got " + type_of(a));
  const ArrayView v = QUELM_TRY(make_view(a));
  DictionaryArray out;
  out.array_ = array;
  // The index type chooses which integer width key() loads.
  out.index_ = a.type->index;
  out.length_ = a.length;
  out.validity_ = v.validity;
  out.keys_ = v.values;
  return out;
}

uint64_t DictionaryArray::key(int64_t i) const {
  switch (index_) {
    // A valid row's key has been checked to lie inside the dictionary, so casting a signed key
    // keeps its value.
    case Type::Int8: return static_cast<uint64_t>(load<int8_t>(keys_, i));
    case Type::Int16: return static_cast<uint64_t>(load<int16_t>(keys_, i));
    case Type::Int32: return static_cast<uint64_t>(load<int32_t>(keys_, i));
    case Type::Int64: return static_cast<uint64_t>(load<int64_t>(keys_, i));
    case Type::UInt8: return load<uint8_t>(keys_, i);
    case Type::UInt16: return load<uint16_t>(keys_, i);
    case Type::UInt32: return load<uint32_t>(keys_, i);
    // UInt64 and any other index id are read as 64-bit unsigned keys.
    default: return load<uint64_t>(keys_, i);
  }
}

// ---------------------------------------------------------------------------------------
// Texts through up to two dictionary levels

Result<ResolvedText> ResolvedText::make(const ArrayPtr& array) {
  if (array == nullptr || array->type == nullptr) return invalid("text column expected, got no array");
  ResolvedText out;
  ArrayPtr level = array;
  while (level->type != nullptr && level->type->id == Type::Dictionary) {
    // At most two levels are taken; a third dictionary stays in `level` and fails the text test
    // below. Dictionary(Int32, Dictionary(Int8, Utf8)) yields two DictionaryArrays and Utf8 texts.
    if (out.dicts_.size() == 2) break;
    DictionaryArray dict = QUELM_TRY(DictionaryArray::make(level));
    out.dicts_.push_back(std::move(dict));
    level = level->dictionary;
  }
  if (level->type == nullptr || !is_text(*level->type)) {
    // The message names the outer array's type, not the level that failed.
    return invalid("text column (Utf8, LargeUtf8, Utf8View or a dictionary of them) expected, got " + type_of(*array));
  }
  out.texts_ = QUELM_TRY(TextArray::make(level));
  return out;
}

int64_t ResolvedText::length() const {
  // The outermost level gives the row count; inner levels are only as long as their dictionaries.
  if (!dicts_.empty()) return dicts_.front().length();
  return texts_.has_value() ? texts_->length() : 0;
}

bool ResolvedText::is_valid(int64_t i) const {
  int64_t pos = i;
  // Each level turns a position into its key: row 3 with key 7 reads inner row 7, whose key 2
  // picks text row 2; a null key at any level makes the row null.
  for (const DictionaryArray& d : dicts_) {
    if (!d.key_valid(pos)) return false;
    pos = static_cast<int64_t>(d.key(pos));
  }
  return texts_->is_valid(pos);
}

std::string_view ResolvedText::value(int64_t i) const {
  int64_t pos = i;
  for (const DictionaryArray& d : dicts_) {
    // A null key gives an empty text instead of following an unchecked key.
    if (!d.key_valid(pos)) return {};
    pos = static_cast<int64_t>(d.key(pos));
  }
  return texts_->value(pos);
}

}  // namespace quelm::arrow
