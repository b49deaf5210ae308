// Concatenation of record batches of one schema into one batch.
//
// Every column is rebuilt from the batches' slices of it: each output node gets newly
// allocated buffers (offset 0, 64-byte aligned, padding zeroed), so the result shares no
// memory with its inputs and the imported batches can be dropped afterwards.
//
// The input comes from producers we do not control: every slice is read through a checked
// view (view.hpp), so a malformed input gives the view's "Invalid argument error: ..."
// before anything is read through a bad value; data that do not fit the output's 32-bit
// offsets give "Offset overflow error: ...". All size arithmetic is overflow-checked.
//
// Per layout:
//  * validity bitmaps are bit-copied (an absent bitmap, or a null count of 0, means all
//    valid); the output omits its bitmap when no row is null;
//  * fixed-width values are byte ranges, booleans are bit ranges;
//  * binary and list offsets are rebased and the referenced data range / child slice of
//    every part is appended;
//  * views are rewritten with their long values compacted into fresh data buffers;
//  * list views: each part's referenced child range is appended, offsets shifted;
//  * fixed-size lists, structs and sparse unions slice their children by the parent's
//    position; dense unions append each child's referenced range and shift the offsets;
//  * run-end encoded arrays slice their runs, clamp the run ends to the slice and add the
//    logical length that precedes them;
//  * dictionaries: one dictionary is kept when all parts carry the same one; otherwise
//    flat dictionaries are unified (keys remapped) and nested ones concatenated (keys
//    shifted); a key that does not fit the index type is an error.
// This file holds the dispatch, the validity bitmaps and the batch level; the layouts are
// in concat_flat.cpp, concat_nested.cpp and concat_dictionary.cpp.
#include "arrow/concat.hpp"

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quelm::arrow {

using namespace internal;

namespace internal {

Result<ArrayPtr> concat(const TypePtr& type, const std::vector<Slice>& slices) {
  std::vector<ArrayView> views;
  views.reserve(slices.size());
  int64_t total = 0;
  for (const Slice& s : slices) {
    const ArrayView view = QUELM_TRY(make_view(*s.array, s.start, s.length));
    if (view.length == 0) continue;
    if (!checked_add(total, view.length, &total)) {
      return invalid(type->debug_name() + " arrays too long to concatenate");
    }
    views.push_back(view);
  }
  return concat_views(type, views, total);
}

Result<ArrayPtr> concat_views(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  switch (layout_of(*type)) {
    case Layout::Null:
    case Layout::Boolean:
    case Layout::FixedWidth:
    case Layout::Binary:
    case Layout::LargeBinary:
    case Layout::View:
      return concat_flat(type, views, total);
    case Layout::Dictionary:
      return concat_dictionary(type, views, total);
    default:
      return concat_nested(type, views, total);
  }
}

void concat_validity(const std::vector<ArrayView>& views, int64_t total, Node& node) {
  bool any = false;
  for (const ArrayView& v : views) any = any || !v.validity.all_valid();
  node.data().null_count = 0;
  if (!any) {
    node.add_absent();
    return;
  }
  Buffer bits(bitmap_bytes(total), true);
  int64_t at = 0;
  for (const ArrayView& v : views) {
    if (!v.validity.all_valid()) {
      copy_bits(bits.data(), at, v.validity.bits, v.validity.bit_offset, v.length);
    } else {
      set_bits(bits.data(), at, v.length);
    }
    at += v.length;
  }
  const int64_t nulls = total - count_set_bits(bits.data(), total);
  if (nulls == 0) {
    node.add_absent();
  } else {
    node.keep(std::move(bits));
    node.data().null_count = nulls;
  }
}

}  // namespace internal

Result<RecordBatch> concat_batches(const std::vector<RecordBatch>& batches, const SchemaPtr& schema) {
  if (schema == nullptr) return invalid("record batches to concatenate need a schema");
  const size_t n_columns = schema->fields.size();
  int64_t rows = 0;
  for (size_t b = 0; b < batches.size(); ++b) {
    const RecordBatch& batch = batches[b];
    if (batch.columns.size() != n_columns) {
      return invalid("record batch " + str(static_cast<int64_t>(b)) + " has " +
                     str(static_cast<int64_t>(batch.columns.size())) + " columns, the schema " +
                     str(static_cast<int64_t>(n_columns)));
    }
    if (batch.num_rows < 0 || !checked_add(rows, batch.num_rows, &rows)) {
      return invalid("record batch " + str(static_cast<int64_t>(b)) + " has an invalid row count");
    }
  }
  RecordBatch out;
  out.schema = schema;
  out.num_rows = rows;
  out.columns.reserve(n_columns);
  try {
    for (size_t c = 0; c < n_columns; ++c) {
      const FieldPtr& field = schema->fields[c];
      if (field == nullptr || field->type == nullptr) {
        return invalid("schema field " + str(static_cast<int64_t>(c)) + " without a type");
      }
      std::vector<Slice> slices;
      slices.reserve(batches.size());
      for (size_t b = 0; b < batches.size(); ++b) {
        const RecordBatch& batch = batches[b];
        if (batch.num_rows == 0) continue;
        const ArrayData* column = batch.columns[c].get();
        if (column == nullptr) {
          return invalid("column '" + field->name + "' missing in record batch " + str(static_cast<int64_t>(b)));
        }
        slices.push_back({column, 0, batch.num_rows});
      }
      auto column = concat(field->type, slices);
      if (!column) {
        Error e = column.take_error();
        e.message += " (column '" + field->name + "')";
        return e;
      }
      out.columns.push_back(std::move(column).value());
    }
  } catch (const std::bad_alloc&) {
    return Error{"Memory error: out of memory while concatenating record batches"};
  } catch (const std::length_error&) {
    return Error{"Memory error: out of memory while concatenating record batches"};
  }
  return out;
}

}  // namespace quelm::arrow
