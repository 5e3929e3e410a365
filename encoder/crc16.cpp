/*
 * Computes one CRC bit by bit and the other bytewise through a table built at compile time.
 */
#include "encoder/crc16.h"

#include <array>

uint16_t frame_crc_byte(uint16_t crc, uint8_t byte) {
  unsigned c = crc;
  unsigned data = static_cast<unsigned>(byte) << 8;
  for (int i = 0; i < 8; ++i) {
    data <<= 1;
    c <<= 1;
    // Bit 16 holds the bit just shifted out of each value; the polynomial applies when they
    // differ. Higher leftovers in c are dropped by the final cast.
    if (((c ^ data) & 0x10000u) != 0) c ^= 0x8005u;
  }
  return static_cast<uint16_t>(c);
}

namespace {

// The reflected polynomial 0x8005 is 0xA001; one entry per byte value.
constexpr std::array<uint16_t, 256> make_reflected_table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}

constexpr std::array<uint16_t, 256> REFLECTED_CRC_TABLE = make_reflected_table();
static_assert(REFLECTED_CRC_TABLE[1] == 0xC0C1 && REFLECTED_CRC_TABLE[255] == 0x4040);

}  // namespace

uint16_t reflected_crc16(uint16_t crc, const uint8_t* data, int n) {
  unsigned c = crc;
  // Each lookup replaces eight single-bit steps. With n 0, crc returns unchanged, so data can be
  // folded in consecutive pieces.
  for (int i = 0; i < n; ++i) c = (c >> 8) ^ REFLECTED_CRC_TABLE[(c ^ data[i]) & 0xFFu];
  return static_cast<uint16_t>(c);
}
