// What the concatenation files share: the slices that a parent hands to the concatenation
// of its children, the dispatch over layouts, the validity bitmap of an output node and
// the entry point of each family of layouts (concat_flat.cpp, concat_nested.cpp,
// concat_dictionary.cpp). Not part of the public API.
//
// Every input is read through a checked view (view.hpp), made once per slice by
// concat(); the families trust their views and check only what the output needs (sizes
// and offsets that must fit the output's types). Output nodes are built by Node
// (buffers.hpp) and carry values_checked.
#pragma once

#include <cstdint>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow/buffers.hpp"
#include "arrow/view.hpp"

namespace quelm::arrow::internal {

// Rows [start, start + length) of one input array that go into the output.
struct Slice {
  const ArrayData* array = nullptr;
  int64_t start = 0;
  int64_t length = 0;
};

// Concatenates the slices, in order, into one new array of `type`.
Result<ArrayPtr> concat(const TypePtr& type, const std::vector<Slice>& slices);
// The same over views already made (none of them empty); `total` is the sum of their lengths.
Result<ArrayPtr> concat_views(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total);

// Appends the concatenated validity bitmap as the node's next buffer (absent when no row
// is null) and sets the node's null count.
void concat_validity(const std::vector<ArrayView>& views, int64_t total, Node& node);

// The families; each takes the views of one layout.
// Null, Boolean, fixed width, Binary/Utf8 (both widths), BinaryView/Utf8View.
Result<ArrayPtr> concat_flat(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total);
// Lists (every kind), structs, unions, run-end encoded.
Result<ArrayPtr> concat_nested(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total);
// Dictionary-encoded arrays.
Result<ArrayPtr> concat_dictionary(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total);

}  // namespace quelm::arrow::internal
