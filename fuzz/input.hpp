// The byte reader of the fuzz targets: turns the fuzzer's input into numbers, texts and
// byte strings, front to back. Reading past the end yields zeros and empty strings, so
// every input decodes to something and a short input to something small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quelm::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool empty() const { return p_ == end_; }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  // Unsigned LEB128, at most ten bytes.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const uint8_t b = u8();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  double f64() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Up to `n` bytes (fewer at the end of the input).
  std::string bytes(size_t n) {
    const size_t have = static_cast<size_t>(end_ - p_);
    if (n > have) n = have;
    std::string out(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace quelm::fuzz
