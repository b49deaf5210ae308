// Concatenation of the nested layouts: List, LargeList and Map (offsets rebased, each
// part's child rows appended), ListView and LargeListView (each part's referenced child
// range appended, offsets shifted into it), FixedSizeList and Struct (children sliced by
// the parent's rows), sparse unions (type ids copied, children sliced), dense unions (each
// child's referenced range appended, offsets shifted) and run-end encoded arrays (the runs
// that cover each part, clamped to it and shifted by the rows before it).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "arrow/concat.hpp"

namespace quelm::arrow::internal {

namespace {

// No bounds check: k must be below the type's child count.
const TypePtr& child_type(const DataType& t, size_t k) { return t.children[k]->type; }

// Adds the concatenation of child `c` of every view, each sliced by the parent's rows.
Status add_sliced_child(Node& node, const DataType& t, size_t c, const std::vector<ArrayView>& views) {
  std::vector<Slice> children;
  children.reserve(views.size());
  // Slicing at pos, the parent's row position, with the parent's length fits layouts where child
  // row i belongs to parent row i; child rows under null parents are copied as well.
  for (const ArrayView& v : views) children.push_back({v.array->children[c].get(), v.pos, v.length});
  ArrayPtr child = QUELM_TRY(concat(child_type(t, c), children));
  node.add_child(std::move(child));
  return ok_status();
}

template <class O>
Result<ArrayPtr> concat_list(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  int64_t offset_bytes = 0;
  if (!checked_mul(total + 1, sizeof(O), &offset_bytes)) return invalid(t.debug_name() + " array too long");
  Node node(type, total);
  concat_validity(views, total, node);
  O* offsets = reinterpret_cast<O*>(node.add(offset_bytes, false));
  offsets[0] = 0;
  std::vector<Slice> children;
  children.reserve(views.size());
  int64_t child_total = 0, row = 0;
  for (const ArrayView& v : views) {
    const int64_t base = child_total;
    // [first, last) is the child row range the part's offsets reference; check_total accumulates
    // it and fails when the child length no longer fits O. Parts referencing rows [4, 9) and [0,
    // 3) get bases 0 and 5 and a child of 8 rows.
    QUELM_TRY(check_total<O>(t, base, v.last - v.first, &child_total, "child rows"));
    rebase_offsets<O>(v, base, offsets + row);
    // Only the referenced child range is copied; child rows outside it are dropped.
    children.push_back({v.array->children[0].get(), v.first, v.last - v.first});
    row += v.length;
  }
  ArrayPtr child = QUELM_TRY(concat(child_type(t, 0), children));
  node.add_child(std::move(child));
  return node.finish();
}

template <class O>
Result<ArrayPtr> concat_list_view(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  int64_t bytes = 0;
  if (!checked_mul(total, sizeof(O), &bytes)) return invalid(t.debug_name() + " array too long");
  // Where each part's referenced child rows start in the output child.
  std::vector<int64_t> base(views.size(), 0);
  std::vector<Slice> children;
  int64_t child_total = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const ArrayView& v = views[k];
    // A part whose range ends at 0 adds no child slice and keeps base 0.
    if (v.last == 0) continue;
    base[k] = child_total;
    QUELM_TRY(check_total<O>(t, child_total, v.last - v.first, &child_total, "child rows"));
    children.push_back({v.array->children[0].get(), v.first, v.last - v.first});
  }
  Node node(type, total);
  concat_validity(views, total, node);
  uint8_t* out_offsets = node.add(bytes, false);
  uint8_t* out_sizes = node.add(bytes, false);
  int64_t row = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const ArrayView& v = views[k];
    for (int64_t j = 0; j < v.length; ++j, ++row) {
      // Null and empty lists get offset 0 and size 0.
      O o = 0, n = 0;
      if (v.is_valid(j) && load<O>(v.sizes, j) > 0) {
        n = load<O>(v.sizes, j);
        // Offsets shift from the part's child range into the output child: with base 5 and first
        // 10, an offset of 12 becomes 7. The range is copied whole, so lists that overlap or come
        // out of order keep pointing at the same values.
        o = static_cast<O>(base[k] + (static_cast<int64_t>(load<O>(v.offsets, j)) - v.first));
      }
      std::memcpy(out_offsets + row * static_cast<int64_t>(sizeof(O)), &o, sizeof(O));
      std::memcpy(out_sizes + row * static_cast<int64_t>(sizeof(O)), &n, sizeof(O));
    }
  }
  ArrayPtr child = QUELM_TRY(concat(child_type(t, 0), children));
  node.add_child(std::move(child));
  return node.finish();
}

Result<ArrayPtr> concat_fixed_size_list(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  std::vector<Slice> children;
  children.reserve(views.size());
  // The view's [first, last) covers the child rows of the part's own rows, so the child is copied
  // as one range and the fixed list size needs no offsets.
  for (const ArrayView& v : views) children.push_back({v.array->children[0].get(), v.first, v.last - v.first});
  Node node(type, total);
  concat_validity(views, total, node);
  ArrayPtr child = QUELM_TRY(concat(child_type(*type, 0), children));
  node.add_child(std::move(child));
  return node.finish();
}

Result<ArrayPtr> concat_struct(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  Node node(type, total);
  concat_validity(views, total, node);
  // Each field is sliced by the parent's rows; a null struct row keeps its child values.
  for (size_t c = 0; c < type->children.size(); ++c) QUELM_TRY(add_sliced_child(node, *type, c, views));
  return node.finish();
}

Result<ArrayPtr> concat_sparse_union(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  Node node(type, total);
  // No validity buffer is added: the node's first buffer holds the type ids, one byte per row
  // copied from each part's first row.
  uint8_t* out = node.add(total, false);
  int64_t at = 0;
  for (const ArrayView& v : views) {
    std::memcpy(out + at, v.values, static_cast<size_t>(v.length));
    at += v.length;
  }
  // Every child gets the parent's rows, since in this layout each child has one row per parent
  // row.
  for (size_t c = 0; c < type->children.size(); ++c) QUELM_TRY(add_sliced_child(node, *type, c, views));
  return node.finish();
}

Result<ArrayPtr> concat_dense_union(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  const UnionChildren children_of = union_children(t);
  const size_t n_children = t.children.size();
  int64_t offset_bytes = 0;
  if (!checked_mul(total, 4, &offset_bytes)) return invalid(t.debug_name() + " array too long");
  auto child_at = [&](const ArrayView& v, int64_t j) {
    // Each row's type code is looked up in of_code to find its child index.
    return static_cast<size_t>(children_of.of_code[static_cast<int8_t>(v.values[j])]);
  };
  // Per part and child: the lowest referenced child row and where it lands in the output.
  std::vector<int64_t> lo(views.size() * n_children), base(views.size() * n_children);
  std::vector<std::vector<Slice>> children(n_children);
  std::vector<int64_t> child_total(n_children, 0);
  std::vector<int64_t> hi(n_children);
  for (size_t k = 0; k < views.size(); ++k) {
    const ArrayView& v = views[k];
    // lo starts at the largest int64 so min finds the part's lowest offset per child; hi is reset
    // per part to -1 so a child this part never references is skipped below.
    std::fill(lo.begin() + k * n_children, lo.begin() + (k + 1) * n_children, std::numeric_limits<int64_t>::max());
    std::fill(hi.begin(), hi.end(), -1);
    for (int64_t j = 0; j < v.length; ++j) {
      const size_t c = child_at(v, j);
      const int64_t off = load<int32_t>(v.offsets, j);
      lo[k * n_children + c] = std::min(lo[k * n_children + c], off);
      hi[c] = std::max(hi[c], off);
    }
    for (size_t c = 0; c < n_children; ++c) {
      if (hi[c] < 0) continue;
      // Every row between the lowest and highest referenced offset is copied, referenced or not:
      // offsets 7, 3 and 5 give first 3 and count 5, placed at that child's current total.
      const int64_t first = lo[k * n_children + c], count = hi[c] - first + 1;
      base[k * n_children + c] = child_total[c];
      // check_total keeps each child's length within 32-bit offsets, which is what lets the new
      // offsets below fit their int32 cast.
      QUELM_TRY(check_total<int32_t>(t, child_total[c], count, &child_total[c], "child rows"));
      children[c].push_back({v.array->children[c].get(), first, count});
    }
  }
  Node node(type, total);
  uint8_t* out_ids = node.add(total, false);
  uint8_t* out_offsets = node.add(offset_bytes, false);
  int64_t row = 0;
  for (size_t k = 0; k < views.size(); ++k) {
    const ArrayView& v = views[k];
    // Type codes are copied unchanged, one byte per row.
    std::memcpy(out_ids + row, v.values, static_cast<size_t>(v.length));
    for (int64_t j = 0; j < v.length; ++j, ++row) {
      const size_t c = child_at(v, j);
      // New offset = base + old offset - lo: with base 10 and lo 3, the offsets 7, 3 and 5 become
      // 14, 10 and 12.
      const int32_t o =
          static_cast<int32_t>(base[k * n_children + c] + load<int32_t>(v.offsets, j) - lo[k * n_children + c]);
      std::memcpy(out_offsets + row * 4, &o, 4);
    }
  }
  for (size_t c = 0; c < n_children; ++c) {
    ArrayPtr child = QUELM_TRY(concat(child_type(t, c), children[c]));
    node.add_child(std::move(child));
  }
  return node.finish();
}

template <class R>
Result<ArrayPtr> concat_run_end_encoded(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  const TypePtr& rtype = child_type(t, 0);
  const int64_t max_end = std::numeric_limits<R>::max();
  // The last output run end equals total, so total must fit R before any run end is written.
  if (total > max_end) {
    return invalid(t.debug_name() + " array: the concatenated length " + str(total) + " does not fit the " +
                   rtype->debug_name() + " run ends");
  }
  std::vector<Slice> values;
  values.reserve(views.size());
  int64_t n_runs = 0;
  for (const ArrayView& v : views) {
    // [first, last) are the runs covering the part; the values child is sliced to the same runs,
    // one value per run.
    n_runs += v.last - v.first;
    values.push_back({v.array->children[1].get(), v.first, v.last - v.first});
  }
  int64_t end_bytes = 0;
  if (!checked_mul(n_runs, sizeof(R), &end_bytes)) return invalid(t.debug_name() + " array too long");
  Node ends_node(rtype, n_runs);
  // The run ends child never has nulls, so its validity is absent.
  ends_node.add_absent();
  uint8_t* out = ends_node.add(end_bytes, false);
  int64_t at = 0, logical = 0;
  for (const ArrayView& v : views) {
    const int64_t from = v.pos, to = from + v.length;
    for (int64_t r = 0; r < v.last - v.first; ++r, ++at) {
      // Each run end is clamped to the part's end, made relative to its start and shifted by the
      // rows before it: a part at pos 5 of length 4 whose runs end at 7 and 12 gives 2 and 4, and
      // the next part adds 4.
      const int64_t end = std::min(static_cast<int64_t>(load<R>(v.values, r)), to);
      const R e = static_cast<R>(logical + (end - from));
      std::memcpy(out + at * static_cast<int64_t>(sizeof(R)), &e, sizeof(R));
    }
    logical += v.length;
  }
  ArrayPtr vals = QUELM_TRY(concat(child_type(t, 1), values));
  Node node(type, total);
  // Run ends go in as the first child, values as the second.
  node.add_child(ends_node.finish());
  node.add_child(std::move(vals));
  return node.finish();
}

}  // namespace

Result<ArrayPtr> concat_nested(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  switch (layout_of(t)) {
    case Layout::List: return concat_list<int32_t>(type, views, total);
    case Layout::LargeList: return concat_list<int64_t>(type, views, total);
    case Layout::ListView: return concat_list_view<int32_t>(type, views, total);
    case Layout::LargeListView: return concat_list_view<int64_t>(type, views, total);
    case Layout::FixedSizeList: return concat_fixed_size_list(type, views, total);
    case Layout::Struct: return concat_struct(type, views, total);
    case Layout::SparseUnion: return concat_sparse_union(type, views, total);
    case Layout::DenseUnion: return concat_dense_union(type, views, total);
    case Layout::RunEndEncoded:
      // Run end width comes from child 0's type: Int16 and Int32 pick their own widths, any other
      // id uses int64.
      switch (child_type(t, 0)->id) {
        case Type::Int16: return concat_run_end_encoded<int16_t>(type, views, total);
        case Type::Int32: return concat_run_end_encoded<int32_t>(type, views, total);
        default: return concat_run_end_encoded<int64_t>(type, views, total);
      }
    default: return invalid(t.debug_name() + " is not a nested layout");
  }
}

}  // namespace quelm::arrow::internal
