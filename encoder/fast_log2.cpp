#include "encoder/fast_log2.h"

#include <cmath>
#include <cstdint>
#include <cstring>

float fast_log2_table[FAST_LOG2_TABLE_SIZE];

namespace {

bool table_built = false;

// Builds the table during start-up so that approx_log2 is usable even before the first handle.
struct fast_log2_builder {
  fast_log2_builder() { fast_log2_init(); }
} builder;

}  // namespace

void fast_log2_init() {
  if (table_built) return;
  for (int i = 0; i < FAST_LOG2_TABLE_SIZE; ++i)
    fast_log2_table[i] = static_cast<float>(std::log2(1.0 + i / 512.0));
  table_built = true;
}

float approx_log2(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 23) & 0xFFu);
  const uint32_t fraction = bits & 0x7FFFFFu;
  const uint32_t i = fraction >> 14;                              // top 9 fraction bits
  const float r = static_cast<float>(fraction & 0x3FFFu) * (1.0f / 16384.0f);  // low 14 bits
  return fast_log2_table[i] * (1.0f - r) + fast_log2_table[i + 1] * r +
         static_cast<float>(exponent - 127);
}
