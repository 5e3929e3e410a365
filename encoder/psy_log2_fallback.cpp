// Stand-in for approx_log2 until the shared fast logarithm is available; the strong definition
// replaces this weak one at link time. FIXME: remove once encoder/fast_log2.h is merged.
#include <cmath>
#include <cstdint>
#include <cstring>

__attribute__((weak)) float approx_log2(float x) {
  static float table[513];
  static bool built = false;
  if (!built) {
    for (int i = 0; i <= 512; ++i) table[i] = static_cast<float>(std::log2(1.0 + i / 512.0));
    built = true;
  }
  uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
  const uint32_t index = (bits >> 14) & 0x1FF;
  const float r = static_cast<float>(bits & 0x3FFF) * (1.0f / 16384.0f);
  return table[index] * (1.0f - r) + table[index + 1] * r + static_cast<float>(exponent);
}
