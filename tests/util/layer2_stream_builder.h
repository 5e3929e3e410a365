// Builds random but valid MPEG-1 and MPEG-2 Layer I and Layer II streams (allocations, scalefactor selection,
// scalefactors and sample codes drawn within the standard's tables) for comparing decoders.
#pragma once

#include <cstdint>
#include <vector>

namespace dt {

struct l12_stream_shape {
  int rate = 44100;     // 32000, 44100, 48000 (MPEG-1) or 16000, 22050, 24000 (MPEG-2)
  int channels = 2;
  int mode = 0;         // 0 stereo, 1 joint stereo (random bound), 2 dual channel; 3 for mono
  bool crc = false;
  int bitrate_index = 0;  // 0: a high standard bitrate for the mode
  int frames = 10;
  uint32_t seed = 1;
};

std::vector<uint8_t> build_layer2_stream(const l12_stream_shape& shape);

// The same for Layer I (bitrate_index 0: 384 kbps for MPEG-1, 256 for MPEG-2).
std::vector<uint8_t> build_layer1_stream(const l12_stream_shape& shape);

}  // namespace dt
