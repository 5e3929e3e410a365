// The two CRC-16 forms used by the Layer III stream, both with polynomial 0x8005 and no final
// inversion: the frame CRC of ISO/IEC 11172-3 (initial value 0xFFFF, bits taken most significant
// first) and the reflected CRC-16/ARC over the audio bytes and the tag frame (initial value 0, bits
// taken least significant first).
#pragma once

#include <cstdint>

constexpr uint16_t FRAME_CRC_INIT = 0xFFFF;

// Folds one byte into a frame CRC.
uint16_t frame_crc_byte(uint16_t crc, uint8_t byte);

// Folds n bytes into a reflected CRC-16 (CRC-16/ARC when started from 0).
uint16_t reflected_crc16(uint16_t crc, const uint8_t* data, int n);
