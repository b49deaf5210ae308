// Concatenation of the flat layouts, whose rows hold no other array: Null, Boolean, the
// fixed-width types, Binary/Utf8 and LargeBinary/LargeUtf8 (offsets rebased, each part's
// referenced bytes appended), BinaryView/Utf8View (views rewritten, long values compacted
// into new data buffers of at most 2^31 - 1 bytes each).
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "arrow/concat.hpp"

namespace quelm::arrow::internal {

namespace {

// Null arrays get no buffers, only a null count equal to the length; the views are never read.
Result<ArrayPtr> concat_null(const TypePtr& type, int64_t total) {
  Node node(type, total);
  node.data().null_count = total;
  return node.finish();
}

Result<ArrayPtr> concat_boolean(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  Node node(type, total);
  concat_validity(views, total, node);
  // The values bitmap follows the validity buffer that concat_validity appended; it starts zeroed
  // so the padding bits past total stay zero.
  uint8_t* out = node.add(bitmap_bytes(total), true);
  int64_t at = 0;
  for (const ArrayView& v : views) {
    // Booleans are bit-packed, so each part is bit-copied from its view position pos, which may
    // fall inside a byte; at counts output bits, e.g. parts of 3 and 5 rows land at bits 0-2 and
    // 3-7.
    copy_bits(out, at, v.values, v.pos, v.length);
    at += v.length;
  }
  return node.finish();
}

Result<ArrayPtr> concat_fixed(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const int64_t width = fixed_width_bytes(*type);
  int64_t bytes = 0;
  if (!checked_mul(total, width, &bytes)) return invalid(type->debug_name() + " array too long");
  Node node(type, total);
  concat_validity(views, total, node);
  uint8_t* out = node.add(bytes, false);
  int64_t at = 0;
  for (const ArrayView& v : views) {
    // The view's values already point at the part's first row, so each part is one contiguous
    // copy; with width 8, parts of 2 and 3 rows fill bytes 0-15 and 16-39.
    const int64_t n = v.length * width;
    if (n > 0) std::memcpy(out + at, v.values, static_cast<size_t>(n));
    at += n;
  }
  return node.finish();
}

template <class O>
Result<ArrayPtr> concat_binary(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  const DataType& t = *type;
  int64_t offset_bytes = 0;
  if (!checked_mul(total + 1, sizeof(O), &offset_bytes)) return invalid(t.debug_name() + " array too long");
  Node node(type, total);
  concat_validity(views, total, node);
  O* offsets = reinterpret_cast<O*>(node.add(offset_bytes, false));
  offsets[0] = 0;
  int64_t data_total = 0, row = 0;
  for (const ArrayView& v : views) {
    const int64_t base = data_total;
    // The part references data bytes [first, last); check_total adds that size to data_total and
    // fails when the sum no longer fits O, e.g. parts of 10 and 20 bytes get bases 0 and 10.
    QUELM_TRY(check_total<O>(t, base, v.last - v.first, &data_total, "bytes"));
    rebase_offsets<O>(v, base, offsets + row);
    row += v.length;
  }
  // Sized only once every part's range is counted; the copies below follow the same part order, so
  // the bytes match the rebased offsets.
  uint8_t* out = node.add(data_total, false);
  int64_t at = 0;
  for (const ArrayView& v : views) {
    const int64_t size = v.last - v.first;
    if (size > 0) std::memcpy(out + at, v.data + v.first, static_cast<size_t>(size));
    at += size;
  }
  return node.finish();
}

Result<ArrayPtr> concat_view_arrays(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  int64_t view_bytes = 0;
  if (!checked_mul(total, kViewSize, &view_bytes)) return invalid(type->debug_name() + " array too long");
  // First pass: only valid rows longer than kInlineMax need data-buffer space, and planning them
  // lets add_view_buffers allocate those buffers up front.
  ViewPacker plan;
  for (const ArrayView& v : views) {
    for (int64_t j = 0; j < v.length; ++j) {
      if (!v.is_valid(j)) continue;
      const int64_t len = load<int32_t>(v.values + j * kViewSize, 0);
      if (len > kInlineMax) plan.place(len);
    }
  }
  Node node(type, total);
  concat_validity(views, total, node);
  std::vector<uint8_t*> data;
  uint8_t* out = add_view_buffers(node, total, plan, &data);
  // The fresh packer sees the same long values in the same order as the plan; null rows get an
  // empty value, as planning skipped them.
  ViewPacker packer;
  int64_t row = 0;
  for (const ArrayView& v : views) {
    for (int64_t j = 0; j < v.length; ++j, ++row) {
      std::string_view value;
      if (v.is_valid(j)) value = view_value(v, j);
      write_view(out + row * kViewSize, value, packer, data);
    }
  }
  return node.finish();
}

}  // namespace

Result<ArrayPtr> concat_flat(const TypePtr& type, const std::vector<ArrayView>& views, int64_t total) {
  switch (layout_of(*type)) {
    case Layout::Null: return concat_null(type, total);
    case Layout::Boolean: return concat_boolean(type, views, total);
    case Layout::FixedWidth: return concat_fixed(type, views, total);
    case Layout::Binary: return concat_binary<int32_t>(type, views, total);
    case Layout::LargeBinary: return concat_binary<int64_t>(type, views, total);
    case Layout::View: return concat_view_arrays(type, views, total);
    default: return invalid(type->debug_name() + " is not a flat layout");
  }
}

}  // namespace quelm::arrow::internal
