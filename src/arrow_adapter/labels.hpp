// Labels: the distinct texts of a column in order of first appearance, each known by its
// position, with the lookup of a text's position. One table serves the category coding of
// text target columns and the keys of text group columns. Texts of up to 32 bytes are
// keyed by their bytes as four words, compared and hashed without a loop; longer ones by
// a hash of all their bytes and a byte comparison.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/arrow.hpp"
#include "base/hash.hpp"

namespace quelm::adapter {

// A text of up to 32 bytes as four words: its bytes in order, zeros after its end, and
// its length. Two short texts are equal exactly when their keys are.
struct ShortKey {
  uint64_t w[4];
  uint64_t len;

  bool operator==(const ShortKey&) const = default;

  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // From a copy of the bytes (reads only inside the text).
  static ShortKey copy_of(const char* p, size_t len) {
    char bytes[32] = {};
    if (len > 0) std::memcpy(bytes, p, len);
    ShortKey k;
    for (int i = 0; i < 4; ++i) k.w[i] = load64(bytes + 8 * i);
    k.len = len;
    return k;
  }

  // From four loads of 8 bytes at p, masked to the text. Precondition: 32 bytes at p
  // are readable. Branch-free, so texts of mixed lengths cost no mispredictions.
  [[gnu::always_inline]] static ShortKey load_at(const char* p, size_t len) {
    ShortKey k;
    constexpr uint64_t kAll = ~uint64_t{0};
    for (size_t i = 0; i < 4; ++i) {
      // The word's first `have` bytes belong to the text (all of them from 8 on).
      const size_t have = len > 8 * i ? len - 8 * i : 0;
      const size_t bits = (have & 7) * 8;
      const uint64_t partial =
          std::endian::native == std::endian::little ? (uint64_t{1} << bits) - 1 : ~(kAll >> bits);
      k.w[i] = load64(p + 8 * i) & (have >= 8 ? kAll : partial);
    }
    k.len = len;
    return k;
  }

  uint64_t hash() const {
    constexpr uint64_t k1 = 0x9e3779b97f4a7c15ULL;
    constexpr uint64_t k2 = 0xc2b2ae3d27d4eb4fULL;
    constexpr uint64_t k3 = 0x165667b19e3779f9ULL;
    constexpr uint64_t k4 = 0xd6e8feb86659fd93ULL;
    const uint64_t a = w[0] * k1, b = w[1] * k2, c = w[2] * k3, d = w[3] * k4;
    return hash_mix(a ^ ((b >> 23) | (b << 41)) ^ c ^ ((d >> 41) | (d << 23)) ^ (len * k2));
  }
};

// The distinct texts given to intern(), in order of first appearance, in one byte arena;
// a text's position is its number in that order. One hash and usually one comparison per
// lookup.
class Labels {
 public:
  // Texts up to this length are keyed by their words (ShortKey), longer ones by a hash
  // of their bytes.
  static constexpr size_t kShort = 32;

  Labels() : starts_{0} {}

  // The position of `text`, appending it when it is new.
  uint32_t intern(std::string_view text) {
    if (text.size() <= kShort) return intern_key(ShortKey::copy_of(text.data(), text.size()), text);
    return intern_long(text);
  }
  // The same for a text of 1 to kShort bytes after whose start 32 bytes are readable.
  [[gnu::always_inline]] uint32_t intern_readable(std::string_view text) {
    return intern_key(ShortKey::load_at(text.data(), text.size()), text);
  }
  // The position of `text`, or -1.
  int64_t find(std::string_view text) const;

  size_t size() const { return starts_.size() - 1; }
  std::string_view text(size_t position) const {
    return {bytes_.data() + starts_[position], static_cast<size_t>(starts_[position + 1] - starts_[position])};
  }

 private:
  [[gnu::always_inline]] uint32_t intern_key(const ShortKey& key, std::string_view text) {
    const HashIndex::Spot spot = index_.locate(key.hash(), [&](uint32_t position) { return keys_[position] == key; });
    return spot.found() ? spot.entry : append(text, key, spot);
  }
  uint32_t intern_long(std::string_view text);
  bool equals_long(uint32_t position, std::string_view text) const {
    const uint64_t b = starts_[position], e = starts_[position + 1];
    return e - b == text.size() && std::memcmp(bytes_.data() + b, text.data(), text.size()) == 0;
  }
  // Appends a new label, which goes to `spot` of the index; returns its position.
  uint32_t append(std::string_view text, const ShortKey& key, const HashIndex::Spot& spot);

  std::string bytes_;             // every label's bytes, one after the other
  std::vector<uint64_t> starts_;  // label i is bytes_[starts_[i], starts_[i + 1])
  std::vector<ShortKey> keys_;    // label i's key (long labels: a length no short key has)
  HashIndex index_;
};

// The rows of a text column, interned into labels. A text of 1 to Labels::kShort bytes
// that starts at least 32 bytes before the end of the column's values buffer is read as
// four words in place; the others are copied first.
class TextRows {
 public:
  explicit TextRows(arrow::TextArray texts);
  int64_t length() const { return texts_.length(); }
  bool is_valid(int64_t row) const { return texts_.is_valid(row); }
  // The position of the row's text. Precondition: the row is valid.
  [[gnu::always_inline]] uint32_t intern(int64_t row, Labels& labels) const {
    const std::string_view t = texts_.value(row);
    if (!t.empty() && t.size() <= Labels::kShort && reinterpret_cast<uintptr_t>(t.data()) < readable_below_) {
      return labels.intern_readable(t);
    }
    return labels.intern(t);
  }

 private:
  arrow::TextArray texts_;
  uintptr_t readable_below_ = 0;  // a text that starts below this address may be read 32 bytes wide
};

}  // namespace quelm::adapter
