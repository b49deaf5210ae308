// Labels and TextRows: the long-text half of the lookups, the appending of new labels, and
// the readable bound of a text column's values buffer.
#include "arrow_adapter/labels.hpp"

#include <optional>

namespace quelm::adapter {

namespace {

// The key of every label longer than Labels::kShort: no short key has this length.
const ShortKey kLongKey{{0, 0, 0, 0}, UINT64_MAX};

// A fast hash of a text longer than Labels::kShort (every byte counts; reads only inside
// the text).
uint64_t long_text_hash(std::string_view text) {
  const char* p = text.data();
  const size_t len = text.size();
  constexpr uint64_t k1 = 0x9e3779b97f4a7c15ULL;
  constexpr uint64_t k2 = 0xc2b2ae3d27d4eb4fULL;
  uint64_t a = 0;
  uint64_t b = 0;
  size_t i = 0;
  for (; i + 16 < len; i += 16) {
    a = (a ^ ShortKey::load64(p + i)) * k1;
    b = (b ^ ShortKey::load64(p + i + 8)) * k2;
    a ^= b >> 29;
  }
  // The last (up to) 16 bytes, as two possibly overlapping words.
  a ^= ShortKey::load64(p + (len - i > 8 ? i : len - 8));
  b ^= ShortKey::load64(p + len - 8);
  return hash_mix((a * k1) ^ ((b * k2) >> 7 | (b * k2) << 57) ^ (static_cast<uint64_t>(len) * k2));
}

}  // namespace

int64_t Labels::find(std::string_view text) const {
  uint32_t position = HashIndex::kAbsent;
  if (text.size() <= kShort) {
    const ShortKey key = ShortKey::copy_of(text.data(), text.size());
    position = index_.find(key.hash(), [&](uint32_t p) { return keys_[p] == key; });
  } else {
    position = index_.find(long_text_hash(text), [&](uint32_t p) { return equals_long(p, text); });
  }
  return position == HashIndex::kAbsent ? -1 : static_cast<int64_t>(position);
}

uint32_t Labels::intern_long(std::string_view text) {
  const HashIndex::Spot spot = index_.locate(long_text_hash(text), [&](uint32_t p) { return equals_long(p, text); });
  return spot.found() ? spot.entry : append(text, kLongKey, spot);
}

uint32_t Labels::append(std::string_view text, const ShortKey& key, const HashIndex::Spot& spot) {
  const auto position = static_cast<uint32_t>(size());
  bytes_.append(text);
  starts_.push_back(bytes_.size());
  keys_.push_back(key);
  return index_.insert(spot, position);
}

TextRows::TextRows(arrow::TextArray texts) : texts_(std::move(texts)) {
  // The values buffer holds at least the bytes up to the last text's end; 32-byte reads
  // that stay inside it are safe.
  const std::optional<std::string_view> bytes = texts_.value_bytes();
  if (bytes && bytes->size() >= 32) readable_below_ = reinterpret_cast<uintptr_t>(bytes->data() + bytes->size() - 31);
}

}  // namespace quelm::adapter
