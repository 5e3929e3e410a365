// Builds random but valid MPEG-1/2/2.5 Layer III streams for comparing decoders: every header,
// side-information field, scalefactor and Huffman code word is drawn at random within the standard's
// rules (long, start, short, stop and mixed blocks; stereo, mid/side and intensity stereo; CRC; free
// format; the bit reservoir), so that two correct decoders must produce the same PCM.
#pragma once

#include <cstdint>
#include <vector>

namespace dt {

struct l3_stream_shape {
  int rate = 44100;          // any of the nine rates
  int channels = 2;
  int mode = 0;              // header mode: 0 stereo, 1 joint stereo, 2 dual, 3 mono (set for channels 1)
  bool intensity = false;    // joint stereo: allow intensity stereo
  bool crc = false;
  bool free_format = false;
  bool reservoir = true;     // main data may begin in earlier frames
  bool short_blocks = true;  // window switching with all block types
  bool mixed_blocks = true;  // mixed blocks among them
  int frames = 20;
  uint32_t seed = 1;
};

std::vector<uint8_t> build_layer3_stream(const l3_stream_shape& shape);

}  // namespace dt
