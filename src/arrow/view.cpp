// make_view(): resolves a window of one node and checks the values that steer reads, as
// view.hpp lists them. Errors are "Invalid argument error: ..." texts naming the array's
// type and the row (counted from the array's logical row 0).
#include "arrow/view.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace quelm::arrow::internal {

namespace {

// Requires a non-null type on the array.
std::string name_of(const ArrayData& a) { return a.type->debug_name(); }

// Element `pos` of buffer `index`, whose elements are `width` bytes, when `count` elements
// from there on are to be read; null when nothing is.
// (`more` elements past the window: offsets have one more than the rows.)
Result<const uint8_t*> elements(const ArrayData& a, size_t index, int64_t pos, int64_t count, int64_t width,
                                const char* what, int64_t more = 0) {
  // Computes end = (pos + count + more) * width with overflow checks, so a huge offset or length
  // is reported instead of wrapping. For example, pos 3, count 2, more 1 and width 4 give 24. The
  // result is not compared with any buffer size here.
  int64_t end = 0;
  if (!checked_add(pos, count, &end) || !checked_add(end, more, &end) || !checked_mul(end, width, &end)) {
    return invalid(name_of(a) + " array whose " + what + " lie beyond the addressable range");
  }
  // An empty window, or a zero byte_width, yields a null pointer, which callers must not read
  // through.
  if (count == 0 || width == 0) return static_cast<const uint8_t*>(nullptr);
  // With non-negative arguments, pos * width cannot overflow, since the larger end already fit.
  return static_cast<const uint8_t*>(a.buffers[index]) + pos * width;
}

// Offsets of a binary or list window: not negative, never decreasing. Sets first and last.
template <class O>
Status check_offsets(ArrayView& v, bool scan) {
  // Reads length + 1 offsets, and first is the offset of the window's first row. For 3 rows,
  // offsets 0,3,3,7 give first 0 and last 7, while 0,5,3 fail at row start + 1.
  const uint8_t* o = v.offsets;
  O prev = load<O>(o, 0);
  const O first = prev;
  if (scan) {
    if (first < 0) return invalid(name_of(*v.array) + " array with a negative first offset " + str(first));
    // Offsets i-1 and i bound row i-1, which is why the message names row start + i - 1.
    for (int64_t i = 1; i <= v.length; ++i) {
      const O cur = load<O>(o, i);
      if (cur < prev) {
        return invalid(name_of(*v.array) + " array with decreasing offsets " + str(prev) + " and " + str(cur) +
                       " at row " + str(v.start + i - 1));
      }
      prev = cur;
    }
  } else {
    // For arrays already checked, only the first and last offsets are read and their order is
    // taken as given.
    prev = load<O>(o, v.length);
  }
  v.first = first;
  v.last = prev;
  return ok_status();
}

// Buffers are the validity bitmap, the views, n_data data buffers, and last an int64 size for each
// data buffer, hence size minus 3. For example, a row of length 20 at offset 30 in data buffer 1
// of 40 bytes fails, because 30 + 20 > 40.
Status check_views(const ArrayView& v) {
  const ArrayData& a = *v.array;
  const int64_t n_data = static_cast<int64_t>(a.buffers.size()) - 3;
  const void* sizes = a.buffers.back();
  for (int64_t j = 0; j < n_data; ++j) {
    const int64_t size = load<int64_t>(sizes, j);
    if (size < 0) return invalid(name_of(a) + " array whose data buffer " + str(j) + " has a negative size");
    if (size > 0 && a.buffers[static_cast<size_t>(2 + j)] == nullptr) {
      return invalid(name_of(a) + " array whose data buffer " + str(j) + " of " + str(size) + " bytes is null");
    }
  }
  for (int64_t i = 0; i < v.length; ++i) {
    // Views of null rows are never read.
    if (!v.is_valid(i)) continue;
    const uint8_t* view = v.values + i * kViewSize;
    const int32_t len = load<int32_t>(view, 0);
    const int64_t row = v.start + i;
    if (len < 0) return invalid(name_of(a) + " array with a negative length " + str(len) + " at row " + str(row));
    // Strings no longer than kInlineMax sit inside the view and refer to no data buffer.
    if (len <= kInlineMax) continue;
    const int32_t buffer = load<int32_t>(view, 2);
    const int32_t offset = load<int32_t>(view, 3);
    if (buffer < 0 || buffer >= n_data) {
      return invalid(name_of(a) + " array whose row " + str(row) + " refers to data buffer " + str(buffer) + " of " +
                     str(n_data));
    }
    const int64_t size = load<int64_t>(sizes, buffer);
    // The offset is widened before len is added, so the sum cannot overflow int32.
    if (offset < 0 || static_cast<int64_t>(offset) + len > size) {
      return invalid(name_of(a) + " array whose row " + str(row) + " refers to bytes " + str(offset) + ".." +
                     str(static_cast<int64_t>(offset) + len) + " of data buffer " + str(buffer) + " of " + str(size) +
                     " bytes");
    }
  }
  return ok_status();
}

// Each row's offset and size must lie inside the child. first and last then span only valid,
// non-empty rows, e.g. rows (offset 4, size 2) and (offset 1, size 1) give first 1 and last 6.
template <class O>
Status check_list_views(ArrayView& v) {
  const int64_t child_len = v.array->children[0]->length;
  int64_t lo = std::numeric_limits<int64_t>::max(), hi = 0;
  for (int64_t i = 0; i < v.length; ++i) {
    const int64_t o = load<O>(v.offsets, i);
    const int64_t n = load<O>(v.sizes, i);
    // o > child_len is tested before child_len - o is used, so that difference is never negative
    // and o + n needs no overflow check.
    if (o < 0 || n < 0 || o > child_len || n > child_len - o) {
      return invalid(name_of(*v.array) + " array: offset " + str(o) + " and size " + str(n) + " at row " +
                     str(v.start + i) + " do not lie inside the child of length " + str(child_len));
    }
    if (n > 0 && v.is_valid(i)) {
      lo = std::min(lo, o);
      hi = std::max(hi, o + n);
    }
  }
  // hi stays 0 when no valid row is non-empty, and then first and last keep the values they had.
  if (hi > 0) {
    v.first = lo;
    v.last = hi;
  }
  return ok_status();
}

// Null rows are skipped. Signed keys fail when negative, and unsigned keys are compared as uint64,
// so a key above INT64_MAX fails rather than turning negative. With a dictionary of length 3, key
// 3 fails and key 2 passes.
template <class Key>
Status check_keys(const ArrayView& v, int64_t dict_length) {
  for (int64_t i = 0; i < v.length; ++i) {
    if (!v.is_valid(i)) continue;
    const Key k = load<Key>(v.values, i);
    bool bad = false;
    if constexpr (std::is_signed_v<Key>) {
      bad = k < 0 || static_cast<int64_t>(k) >= dict_length;
    } else {
      bad = static_cast<uint64_t>(k) >= static_cast<uint64_t>(dict_length);
    }
    if (bad) {
      const std::string key = std::is_signed_v<Key> ? std::to_string(static_cast<int64_t>(k))
                                                    : std::to_string(static_cast<uint64_t>(k));
      return invalid(name_of(*v.array) + " array whose key " + key + " at row " + str(v.start + i) +
                     " is outside its dictionary of length " + str(dict_length));
    }
  }
  return ok_status();
}

// Requires a non-null dictionary. UInt64, and any index type not named, are read as uint64.
Status check_any_keys(const ArrayView& v) {
  const int64_t n = v.array->dictionary->length;
  switch (v.type().index) {
    case Type::Int8: return check_keys<int8_t>(v, n);
    case Type::Int16: return check_keys<int16_t>(v, n);
    case Type::Int32: return check_keys<int32_t>(v, n);
    case Type::Int64: return check_keys<int64_t>(v, n);
    case Type::UInt8: return check_keys<uint8_t>(v, n);
    case Type::UInt16: return check_keys<uint16_t>(v, n);
    case Type::UInt32: return check_keys<uint32_t>(v, n);
    default: return check_keys<uint64_t>(v, n);
  }
}

// Checks every row, null or not, because unions have no validity bitmap. A negative code is
// rejected before it is used to index of_code.
Status check_type_ids(const ArrayView& v, const UnionChildren& children) {
  for (int64_t i = 0; i < v.length; ++i) {
    const int8_t code = static_cast<int8_t>(v.values[i]);
    if (code < 0 || children.of_code[code] < 0) {
      return invalid(name_of(*v.array) + " array with unknown type id " + str(code) + " at row " + str(v.start + i));
    }
  }
  return ok_status();
}

// Relies on check_type_ids having passed under the same scan flag, so c is a valid child index.
// Each offset must be below that child's length, so a child of length 0 rejects every row that
// refers to it.
Status check_dense_offsets(const ArrayView& v, const UnionChildren& children) {
  for (int64_t i = 0; i < v.length; ++i) {
    const int c = children.of_code[static_cast<int8_t>(v.values[i])];
    const int64_t child_len = v.array->children[static_cast<size_t>(c)]->length;
    const int64_t off = load<int32_t>(v.offsets, i);
    if (off < 0 || off >= child_len) {
      return invalid(name_of(*v.array) + " array: offset " + str(off) + " at row " + str(v.start + i) +
                     " is outside child " + str(c) + " of length " + str(child_len));
    }
  }
  return ok_status();
}

// Finds the runs that cover logical rows [pos, pos + length) of a run-end encoded array.
template <class R>
Status find_runs(ArrayView& v) {
  const ArrayData& a = *v.array;
  const ArrayView ends = QUELM_TRY(make_view(*a.children[0]));
  const int64_t n = ends.length;
  auto end_at = [&](int64_t i) { return static_cast<int64_t>(load<R>(ends.values, i)); };
  const int64_t from = v.pos, to = v.pos + v.length;
  // First run that ends after `from`.
  int64_t lo = 0, hi = n;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (end_at(mid) > from) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const auto not_covered = [&] {
    return invalid(name_of(a) + " array: its " + str(n) + " runs do not cover its " + str(a.offset + a.length) +
                   " logical rows");
  };
  const auto not_increasing = [&] {
    return invalid(name_of(a) + " array: run ends are not positive and strictly increasing");
  };
  // No run ends after pos, which includes an empty run-ends child.
  if (lo == n) return not_covered();
  // The binary search assumes sorted ends. This only checks that the first end is positive and
  // that the run before lo ends by pos. Order is checked fully only from lo up to the run covering
  // the window's last row.
  if (end_at(0) <= 0 || (lo > 0 && end_at(lo - 1) > from)) return not_increasing();
  int64_t i = lo, prev = end_at(lo);
  while (prev < to) {
    if (++i >= n) return not_covered();
    const int64_t cur = end_at(i);
    if (cur <= prev) return not_increasing();
    prev = cur;
  }
  // values points at run lo, and [first, last) is the range of runs that the window touches.
  v.values = ends.values + lo * static_cast<int64_t>(sizeof(R));
  v.first = lo;
  v.last = i + 1;
  return ok_status();
}

}  // namespace

// Maps each type code to the index of its child, leaving -1 for codes not used, e.g. codes {5, 2}
// set of_code[5] to 0 and of_code[2] to 1.
UnionChildren union_children(const DataType& type) {
  UnionChildren out;
  std::fill(std::begin(out.of_code), std::end(out.of_code), int8_t{-1});
  for (size_t k = 0; k < type.type_codes.size(); ++k) out.of_code[type.type_codes[k]] = static_cast<int8_t>(k);
  return out;
}

// The window is rows [start, start + length). Comparing start with a.length - length avoids
// overflowing start + length, so length 10, start 8 and length 3 fail because 8 > 7. pos adds the
// array's offset to index buffers, while start is kept for messages.
Result<ArrayView> make_view(const ArrayData& array, int64_t start, int64_t length) {
  const ArrayData& a = array;
  if (start < 0 || length < 0 || start > a.length - length) {
    return invalid(name_of(a) + " array of length " + str(a.length) + " does not hold the " + str(length) +
                   " rows from row " + str(start) + " that its parent refers to");
  }
  ArrayView v;
  v.array = &a;
  v.layout = layout_of(*a.type);
  v.start = start;
  v.length = length;
  v.pos = a.offset + start;
  v.validity = validity_of(a);
  // Only an actual bitmap is shifted to the window's position.
  if (!v.validity.all_valid()) v.validity.bit_offset = v.pos;
  // An empty window returns before any buffer is touched, so null buffers pass.
  if (length == 0) return v;

  const DataType& t = *a.type;
  // Arrays marked values_checked skip the per-row scans, but offsets and runs are still read to
  // set first and last.
  const bool scan = !a.values_checked;
  switch (v.layout) {
    case Layout::Null:
    case Layout::Struct:
      break;
    case Layout::Boolean:
      // The values are a bitmap, and readers locate a row's bit from pos.
      v.values = static_cast<const uint8_t*>(a.buffers[1]);
      break;
    case Layout::FixedWidth:
      v.values = QUELM_TRY(elements(a, 1, v.pos, length, fixed_width_bytes(t), "values"));
      break;
    case Layout::Binary:
    case Layout::LargeBinary: {
      const bool large = v.layout == Layout::LargeBinary;
      v.offsets = QUELM_TRY(elements(a, 1, v.pos, length, large ? 8 : 4, "offsets", 1));
      v.data = static_cast<const char*>(a.buffers[2]);
      QUELM_TRY(large ? check_offsets<int64_t>(v, scan) : check_offsets<int32_t>(v, scan));
      // A data buffer is required only when the offsets span some bytes.
      if (v.last > v.first && v.data == nullptr) {
        return invalid(name_of(a) + " array whose offsets span " + str(v.last - v.first) +
                       " bytes without a data buffer");
      }
      break;
    }
    case Layout::View:
      v.values = QUELM_TRY(elements(a, 1, v.pos, length, kViewSize, "views"));
      if (scan) QUELM_TRY(check_views(v));
      break;
    case Layout::List:
    case Layout::LargeList: {
      const bool large = v.layout == Layout::LargeList;
      v.offsets = QUELM_TRY(elements(a, 1, v.pos, length, large ? 8 : 4, "offsets", 1));
      QUELM_TRY(large ? check_offsets<int64_t>(v, scan) : check_offsets<int32_t>(v, scan));
      break;
    }
    case Layout::ListView:
    case Layout::LargeListView: {
      const bool large = v.layout == Layout::LargeListView;
      v.offsets = QUELM_TRY(elements(a, 1, v.pos, length, large ? 8 : 4, "offsets"));
      v.sizes = QUELM_TRY(elements(a, 2, v.pos, length, large ? 8 : 4, "sizes"));
      QUELM_TRY(large ? check_list_views<int64_t>(v) : check_list_views<int32_t>(v));
      break;
    }
    case Layout::FixedSizeList: {
      // Child rows are [pos * n, (pos + length) * n), e.g. list_size 3, pos 2 and length 4 give
      // first 6 and last 18.
      const int64_t n = t.list_size;
      if (!checked_mul(v.pos, n, &v.first) || !checked_mul(length, n, &v.last) ||
          !checked_add(v.first, v.last, &v.last)) {
        return invalid(name_of(a) + " array whose child rows lie beyond the addressable range");
      }
      break;
    }
    case Layout::SparseUnion:
    case Layout::DenseUnion: {
      // Type ids are buffer 0, since unions have no validity bitmap.
      v.values = QUELM_TRY(elements(a, 0, v.pos, length, 1, "type ids"));
      const UnionChildren children = union_children(t);
      if (scan) QUELM_TRY(check_type_ids(v, children));
      if (v.layout == Layout::DenseUnion) {
        v.offsets = QUELM_TRY(elements(a, 1, v.pos, length, 4, "offsets"));
        if (scan) QUELM_TRY(check_dense_offsets(v, children));
      }
      break;
    }
    case Layout::RunEndEncoded:
      // Int16 and Int32 run ends are read at their own width, and anything else is read as int64.
      switch (t.children[0]->type->id) {
        case Type::Int16: QUELM_TRY(find_runs<int16_t>(v)); break;
        case Type::Int32: QUELM_TRY(find_runs<int32_t>(v)); break;
        default: QUELM_TRY(find_runs<int64_t>(v)); break;
      }
      break;
    case Layout::Dictionary:
      // The key width comes from the dictionary's index type.
      v.values = QUELM_TRY(elements(a, 1, v.pos, length, integer_bytes(t.index), "keys"));
      if (scan) QUELM_TRY(check_any_keys(v));
      break;
  }
  return v;
}

}  // namespace quelm::arrow::internal
