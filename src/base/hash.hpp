// The hashing of the native code: one mixer and one open-addressing table. Standard
// library only, so that every unit, the engine included, can use it.
//
// HashIndex finds the entry that holds a key. The entries are the caller's: numbered
// 0, 1, 2, ... in whatever storage suits them (a vector of codes, a byte arena of texts);
// the caller gives the key's 64-bit hash and the test whether entry e holds the key, and
// the table keeps for every entry one slot of eight bytes: the high half of the hash (the
// tag) and the entry's number. The tag alone places a slot (its low bits are the home
// slot), so the table regrows without asking the caller for hashes, and a slot whose tag
// differs is passed over without reading the entry. Linear probing, never more than half
// full. What an entry number means, and the order in which entries are numbered, is up to
// the caller: the table never iterates over its entries, so nothing that comes out of it
// depends on the hash function or the table's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelm {

// Mixes all 64 bits of x into all 64 bits of the result (two multiply-xorshift rounds).
inline uint64_t hash_mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

class HashIndex {
 public:
  // Returned by find() for a key that no entry holds; never an entry number.
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // A table that holds about half of `slots` (rounded up to a power of two, at least 2)
  // entries before it first grows.
  explicit HashIndex(size_t slots = 16) {
    size_t n = 2;
    while (n < slots) n <<= 1;
    slots_.assign(n, Slot{0, kAbsent});
    mask_ = n - 1;
  }

  size_t size() const { return size_; }

  // The entry with this hash that same(entry) accepts, or kAbsent.
  template <class Same>
  [[gnu::always_inline]] uint32_t find(uint64_t hash, Same&& same) const {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t pos = tag & mask_;; pos = (pos + 1) & mask_) {
      const Slot slot = slots_[pos];
      if (slot.entry == kAbsent) return kAbsent;
      if (slot.tag == tag && same(slot.entry)) return slot.entry;
    }
  }

  // The entry with this hash that same(entry) accepts; when there is none, add() stores
  // the key and returns the number of its new entry (not kAbsent), which is returned.
  template <class Same, class Add>
  [[gnu::always_inline]] uint32_t find_or_add(uint64_t hash, Same&& same, Add&& add) {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    size_t pos = tag & mask_;
    for (;; pos = (pos + 1) & mask_) {
      const Slot slot = slots_[pos];
      if (slot.entry == kAbsent) break;
      if (slot.tag == tag && same(slot.entry)) return slot.entry;
    }
    const uint32_t entry = add();
    slots_[pos] = Slot{tag, entry};
    if (++size_ * 2 > slots_.size()) grow();
    return entry;
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t entry;
  };

  [[gnu::noinline]] void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kAbsent});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.entry == kAbsent) continue;
      size_t pos = s.tag & mask_;
      while (slots_[pos].entry != kAbsent) pos = (pos + 1) & mask_;
      slots_[pos] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quelm
