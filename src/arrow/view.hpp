// The one check of an array's values before anything reads through them: make_view()
// takes a window of rows of one node, resolves its buffers at the window's first row and
// checks every value that steers a read, so that the readers of this layer (TextArray,
// DictionaryArray and concatenation) read through the view without testing anything
// again. Not part of the public API.
//
// A view relies on what import has checked (see internal.hpp): buffer and child counts,
// the buffers that a non-zero length needs, child lengths of structs, sparse unions and
// fixed-size lists, lengths and offsets that fit together; and on the type invariants of
// schema.cpp. What it checks itself, for the rows of the window:
//  * the window lies inside the array;
//  * element addresses stay inside the addressable range;
//  * Binary, LargeBinary, Utf8, LargeUtf8, List, LargeList, Map: the offsets start at 0 or
//    later and never decrease; binaries have a data buffer when the offsets span bytes;
//  * BinaryView, Utf8View: every data buffer's size is not negative and a buffer of bytes
//    is present; every valid row's length is not negative and a long value lies inside
//    the data buffer it names;
//  * ListView, LargeListView: every row's offset and size lie inside the child;
//  * unions: every row's type id is declared; dense unions: every offset lies inside the
//    child its type id names;
//  * run-end encoded: the run ends that cover the window are positive, strictly
//    increasing and reach its end;
//  * dictionaries: every valid key lies inside the dictionary.
// The rows of children and dictionaries are checked by views of their own, over the rows
// that the parent refers to (which the parent's view gives in first/last).
//
// A node that this layer built itself (ArrayData::values_checked) is trusted: its view
// resolves the buffers but skips the row-by-row checks that only test.
#pragma once

#include <cstdint>
#include <string_view>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"

namespace quelm::arrow::internal {

struct ArrayView {
  const ArrayData* array = nullptr;
  Layout layout = Layout::Null;
  int64_t start = 0;   // the window's first row, counted from the array's logical row 0
  int64_t length = 0;  // rows in the window
  int64_t pos = 0;     // the first row in the coordinates of the buffers (offset + start)
  Validity validity;   // seen from the window's first row

  // Buffers at the window's first row; null when the window reads nothing from them.
  //  values: FixedWidth values, Dictionary keys, View views, union type ids, the run ends
  //          of run `first` (RunEndEncoded); Boolean: the values bitmap from bit 0 (the
  //          window's first row is bit `pos`).
  //  offsets: Binary, List (length + 1 of them), ListView, DenseUnion (int32).
  //  sizes: ListView.
  //  data: Binary: the data buffer, which the offsets index.
  const uint8_t* values = nullptr;
  const uint8_t* offsets = nullptr;
  const uint8_t* sizes = nullptr;
  const char* data = nullptr;

  // Binary: the window's first and last offset. List: the child rows [first, last) that
  // the window's lists hold. ListView: the child rows that its valid non-empty lists
  // refer to (0 and 0 when none). FixedSizeList: the child rows of the window.
  // RunEndEncoded: the runs [first, last) that cover the window.
  int64_t first = 0;
  int64_t last = 0;

  const DataType& type() const { return *array->type; }
  bool is_valid(int64_t i) const { return validity.is_valid(i); }
};

// A checked view of rows [start, start + length) of `array`.
Result<ArrayView> make_view(const ArrayData& array, int64_t start, int64_t length);
inline Result<ArrayView> make_view(const ArrayData& array) { return make_view(array, 0, array.length); }

// Binary and view layouts

constexpr int64_t kViewSize = 16;  // bytes of one view
constexpr int64_t kInlineMax = 12;  // longest value held inside its view

// Bytes of window row i of a Binary (O = int32_t) or LargeBinary (O = int64_t) view.
template <class O>
std::string_view binary_value(const ArrayView& v, int64_t i) {
  const int64_t b = load<O>(v.offsets, i), e = load<O>(v.offsets, i + 1);
  if (e == b) return {};
  return {v.data + b, static_cast<size_t>(e - b)};
}

// Bytes of one 16-byte view whose array's buffers are `buffers` (validity, views, data...);
// the view must have been checked (its row valid in a checked ArrayView).
inline std::string_view view_bytes(const uint8_t* view, const void* const* buffers) {
  const int32_t len = load<int32_t>(view, 0);
  if (len <= kInlineMax) return {reinterpret_cast<const char*>(view) + 4, static_cast<size_t>(len)};
  const char* data = static_cast<const char*>(buffers[2 + load<int32_t>(view, 2)]);
  return {data + load<int32_t>(view, 3), static_cast<size_t>(len)};
}

// Bytes of window row i of a view array; precondition: is_valid(i).
inline std::string_view view_value(const ArrayView& v, int64_t i) {
  return view_bytes(v.values + i * kViewSize, v.array->buffers.data());
}

// Unions: the child index of each type code (-1: not declared).
struct UnionChildren {
  int8_t of_code[128];
};
UnionChildren union_children(const DataType& type);

}  // namespace quelm::arrow::internal
