// The buffer and bitmap helpers that the concatenation files share: output memory (one
// zero-padded, 64-byte aligned allocation per buffer, owned by the node that uses it),
// bit-level copies of bitmaps, the overflow checks of output sizes, offset rebasing and
// the writing of views. Not part of the public API.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/arrow.hpp"
#include "arrow/internal.hpp"
#include "arrow/view.hpp"

namespace quelm::arrow::internal {

// ---------------------------------------------------------------------------------------
// Widths and overflow

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

inline Error overflow_error(std::string detail) { return Error{"Offset overflow error: " + std::move(detail)}; }

// Adds `add` output elements (bytes or child rows: `what`) to `before` into `*total`,
// which must stay addressable by offsets of type O.
template <class O>
Status check_total(const DataType& t, int64_t before, int64_t add, int64_t* total, const char* what) {
  if (!checked_add(before, add, total)) {
    return invalid(t.debug_name() + " array: " + what + " beyond the addressable range");
  }
  if (sizeof(O) == 4 && *total > kInt32Max) {
    return overflow_error("the concatenated " + t.debug_name() + " arrays hold " + std::to_string(*total) + " " +
                          what + ", more than 32-bit offsets can address (" + std::to_string(kInt32Max) + ")");
  }
  return ok_status();
}

// Writes the offsets of a checked Binary or List view's rows 1..length, rebased so that
// its first offset lands on `base`, to out[1..length] (out[0] is the previous part's last
// offset, or 0). The caller has checked with check_total that base + last - first fits O.
template <class O>
void rebase_offsets(const ArrayView& v, int64_t base, O* out) {
  for (int64_t j = 1; j <= v.length; ++j) {
    out[j] = static_cast<O>(base + (static_cast<int64_t>(load<O>(v.offsets, j)) - v.first));
  }
}

// ---------------------------------------------------------------------------------------
// Output memory

constexpr size_t kAlignment = 64;

// One zero-padded, 64-byte aligned allocation.
class Buffer {
 public:
  Buffer() = default;
  // Throws std::bad_alloc when the memory cannot be had. `zero` clears the whole buffer;
  // otherwise only the padding behind `size` is cleared and the caller writes the rest.
  Buffer(int64_t size, bool zero) {
    if (size < 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(kInt64Max) - 2 * kAlignment) {
      throw std::bad_alloc();
    }
    const size_t bytes = static_cast<size_t>(size);
    const size_t capacity = std::max<size_t>(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment);
    data_ = static_cast<uint8_t*>(::operator new(capacity, std::align_val_t{kAlignment}));
    if (zero) {
      std::memset(data_, 0, capacity);
    } else {
      std::memset(data_ + bytes, 0, capacity - bytes);
    }
  }
  Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  uint8_t* data() const { return data_; }

 private:
  void release() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kAlignment});
    data_ = nullptr;
  }
  uint8_t* data_ = nullptr;
};

// The memory of one output node; ArrayData::owner keeps it alive.
struct Storage {
  std::vector<Buffer> buffers;
};

// An output array under construction: offset 0, null count 0 until set, values checked
// (it is built from checked views).
class Node {
 public:
  Node(TypePtr type, int64_t length) : out_(std::make_shared<ArrayData>()), storage_(std::make_shared<Storage>()) {
    out_->type = std::move(type);
    out_->length = length;
    out_->offset = 0;
    out_->null_count = 0;
    out_->values_checked = true;
  }
  // Appends a new buffer of `bytes` bytes to the node's buffer list.
  uint8_t* add(int64_t bytes, bool zero) { return keep(Buffer(bytes, zero)); }
  uint8_t* keep(Buffer&& buffer) {
    storage_->buffers.push_back(std::move(buffer));
    uint8_t* p = storage_->buffers.back().data();
    out_->buffers.push_back(p);
    return p;
  }
  void add_absent() { out_->buffers.push_back(nullptr); }
  void add_child(ArrayPtr child) { out_->children.push_back(std::move(child)); }
  ArrayData& data() { return *out_; }
  ArrayPtr finish() {
    out_->owner = storage_;
    return out_;
  }

 private:
  std::shared_ptr<ArrayData> out_;
  std::shared_ptr<Storage> storage_;
};

// ---------------------------------------------------------------------------------------
// Bitmaps (least significant bit first)

inline bool get_bit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void set_bit(uint8_t* bits, int64_t i) { bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7))); }

inline int64_t bitmap_bytes(int64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); }

// Copies bits [s, s + n) of `src` to bits [d, d + n) of `dst`, whose bits are 0 there.
// Reads no byte of `src` outside the bytes that hold the copied bits.
inline void copy_bits(uint8_t* dst, int64_t d, const uint8_t* src, int64_t s, int64_t n) {
  while (n > 0 && (d & 7) != 0) {
    if (get_bit(src, s)) set_bit(dst, d);
    ++d, ++s, --n;
  }
  const int64_t whole = n >> 3;
  if (whole > 0) {
    uint8_t* out = dst + (d >> 3);
    const uint8_t* in = src + (s >> 3);
    const int shift = static_cast<int>(s & 7);
    if (shift == 0) {
      std::memcpy(out, in, static_cast<size_t>(whole));
    } else {
      // Output byte k takes bits shift..7 of in[k] and 0..shift-1 of in[k + 1]; the last
      // of those lies inside the copied range, so in[k + 1] is always a source byte.
      for (int64_t k = 0; k < whole; ++k) {
        out[k] = static_cast<uint8_t>((in[k] >> shift) | (in[k + 1] << (8 - shift)));
      }
    }
    d += whole * 8, s += whole * 8, n -= whole * 8;
  }
  while (n > 0) {
    if (get_bit(src, s)) set_bit(dst, d);
    ++d, ++s, --n;
  }
}

// Sets bits [d, d + n) of `dst`.
inline void set_bits(uint8_t* dst, int64_t d, int64_t n) {
  while (n > 0 && (d & 7) != 0) {
    set_bit(dst, d);
    ++d, --n;
  }
  const int64_t whole = n >> 3;
  if (whole > 0) {
    std::memset(dst + (d >> 3), 0xFF, static_cast<size_t>(whole));
    d += whole * 8, n -= whole * 8;
  }
  while (n > 0) {
    set_bit(dst, d);
    ++d, --n;
  }
}

// Number of set bits among bits [0, n).
inline int64_t count_set_bits(const uint8_t* bits, int64_t n) {
  int64_t count = 0;
  const int64_t words = n / 64;
  for (int64_t w = 0; w < words; ++w) count += std::popcount(load<uint64_t>(bits, w));
  for (int64_t i = words * 64; i < n; ++i) count += get_bit(bits, i) ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------
// Writing views (Utf8View, BinaryView)

// Output data buffers stay addressable by the views' 32-bit offsets.
constexpr int64_t kViewBufferCap = kInt32Max;

// Places long values one after the other into data buffers of at most kViewBufferCap
// bytes. Running it twice over the same lengths gives the same places.
struct ViewPacker {
  std::vector<int64_t> sizes;
  std::pair<int32_t, int32_t> place(int64_t len) {
    if (sizes.empty() || sizes.back() > kViewBufferCap - len) sizes.push_back(0);
    const int64_t at = sizes.back();
    sizes.back() += len;
    return {static_cast<int32_t>(sizes.size() - 1), static_cast<int32_t>(at)};
  }
};

// Writes the view of `value`; a long value's bytes go to data[buffer] + offset.
inline void write_view(uint8_t* dst, std::string_view value, ViewPacker& packer, const std::vector<uint8_t*>& data) {
  std::memset(dst, 0, kViewSize);
  const int32_t len = static_cast<int32_t>(value.size());
  std::memcpy(dst, &len, 4);
  if (len <= kInlineMax) {
    if (len > 0) std::memcpy(dst + 4, value.data(), value.size());
    return;
  }
  const auto [buffer, offset] = packer.place(len);
  std::memcpy(data[static_cast<size_t>(buffer)] + offset, value.data(), value.size());
  std::memcpy(dst + 4, value.data(), 4);
  std::memcpy(dst + 8, &buffer, 4);
  std::memcpy(dst + 12, &offset, 4);
}

// Adds the views buffer, the data buffers planned in `plan` and their sizes buffer;
// returns the views buffer and the data buffers.
inline uint8_t* add_view_buffers(Node& node, int64_t rows, const ViewPacker& plan, std::vector<uint8_t*>* data) {
  uint8_t* views = node.add(rows * kViewSize, false);
  for (int64_t size : plan.sizes) data->push_back(node.add(size, false));
  uint8_t* sizes = node.add(static_cast<int64_t>(plan.sizes.size()) * 8, false);
  for (size_t i = 0; i < plan.sizes.size(); ++i) std::memcpy(sizes + 8 * i, &plan.sizes[i], 8);
  return views;
}

}  // namespace quelm::arrow::internal
