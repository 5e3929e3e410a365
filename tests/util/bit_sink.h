// A most-significant-bit-first bit writer for building test streams by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dt {

struct bit_sink {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  // Appends the low `count` bits of value, most significant first.
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if ((bits & 7) == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits & 7));
      ++bits;
    }
  }
};

}  // namespace dt
