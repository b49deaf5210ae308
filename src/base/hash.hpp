// The hashing of the native code: one mixer and one open-addressing table. Standard
// library only, so that every unit, the engine included, can use it.
//
// HashIndex finds the entry that holds a key. The entries are the caller's: numbered
// 0, 1, 2, ... in whatever storage suits them (a vector of codes, a byte arena of texts);
// the caller gives the key's 64-bit hash and the test whether entry e holds the key, and
// the table keeps for every entry one slot of eight bytes: the high half of the hash (the
// tag) and the entry's number. The tag alone places a slot (its top bits are the home
// slot), so the table regrows without asking the caller for hashes, and a slot whose tag
// differs is passed over without reading the entry. Linear probing, never more than half
// full. What an entry number means, and the order in which entries are numbered, is up to
// the caller: the table never iterates over its entries, so nothing that comes out of it
// depends on the hash function or the table's size.
//
// A lookup that may add its key is locate() followed, when the key is not found, by the
// caller storing the key and insert() at the located spot:
//     const HashIndex::Spot spot = index.locate(hash, [&](uint32_t e) { return keys[e] == key; });
//     if (spot.found()) return spot.entry;
//     keys.push_back(key);
//     return index.insert(spot, keys.size() - 1);
// In hot loops the adding goes into a function of its own, out of line, so that the
// lookups that find their key keep their registers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelm {

// Mixes the bits of x into the top bits of the result, the ones that HashIndex uses: the
// high half is folded onto the low half, then a multiplication by an odd constant carries
// every bit upwards (Fibonacci hashing), so that each of the top bits depends on all bits
// of x.
inline uint64_t hash_mix(uint64_t x) {
  x ^= x >> 32;
  return x * 0x9e3779b97f4a7c15ULL;
}

class HashIndex {
 public:
  // The entry of a key that no entry holds (find(), Spot); never an entry number.
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // A table that holds about half of `slots` (rounded up to a power of two, at least 2)
  // entries before it first grows.
  explicit HashIndex(size_t slots = 16) {
    size_t n = 2;
    while (n < slots) n <<= 1;
    slots_.assign(n, Slot{0, kAbsent});
    mask_ = n - 1;
    shift_ = 32 - std::countr_zero(n);
  }

  // Where the search for a key ended: the entry that holds the key, or (entry kAbsent) the
  // empty slot where the key goes.
  struct Spot {
    uint32_t entry;
    uint32_t tag;
    size_t pos;
    bool found() const { return entry != kAbsent; }
  };

  // Searches the key with this hash that same(entry) accepts.
  template <class Same>
  [[gnu::always_inline]] Spot locate(uint64_t hash, Same&& same) const {
    const auto tag = static_cast<uint32_t>(hash >> 32);
    for (size_t pos = home(tag);; pos = (pos + 1) & mask_) {
      const Slot slot = slots_[pos];
      if (slot.entry == kAbsent) return Spot{kAbsent, tag, pos};
      if (slot.tag == tag && same(slot.entry)) return Spot{slot.entry, tag, pos};
    }
  }

  // Puts `entry` (not kAbsent) where locate() found no entry, with no insertion since;
  // returns it.
  uint32_t insert(const Spot& spot, uint32_t entry) {
    slots_[spot.pos] = Slot{spot.tag, entry};
    if (++size_ * 2 > slots_.size()) grow();
    return entry;
  }

  // The entry with this hash that same(entry) accepts, or kAbsent.
  template <class Same>
  [[gnu::always_inline]] uint32_t find(uint64_t hash, Same&& same) const {
    return locate(hash, same).entry;
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t entry;
  };

  // The top bits of the tag.
  size_t home(uint32_t tag) const { return tag >> shift_; }

  [[gnu::noinline]] void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{0, kAbsent});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    if (shift_ > 0) --shift_;  // beyond 2^32 slots the homes stay among the first 2^32
    for (const Slot& s : old) {
      if (s.entry == kAbsent) continue;
      size_t pos = home(s.tag);
      while (slots_[pos].entry != kAbsent) pos = (pos + 1) & mask_;
      slots_[pos] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;   // slots - 1 (a power of two)
  int shift_ = 31;    // 32 - log2(slots): a tag's top bits are its home slot
  size_t size_ = 0;
};

}  // namespace quelm
