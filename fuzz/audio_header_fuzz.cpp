// Parses arbitrary bytes as a WAV or AIFF file (from memory) and reads every sample the header
// allows, the way the encoder's input reader does after the header was accepted.
#include <cstdint>
#include <cstdio>

#include "encoder/encoder_params.h"
#include "frontend/audio_reader.h"
#include "frontend/pcm_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  encoder_params* params = encoder_create();
  set_input_channels(params, 2);
  sample_source src;
  src.options.silence_level = 10;
  src.options.swap_channels = data[0] & 1;
  src.file = f;
  src.options.input_type = detect_pcm_format(&src, params);
  if (src.options.input_type != INPUT_UNKNOWN) {
    fifo_reset(&src.fifo);
    compute_trimming(&src, params, 0, 0);
    static int32_t pcm[2][INPUT_FRAME_SAMPLES];
    for (int blocks = 0; blocks < 4096 && input_read_frame(&src, params, pcm) > 0; ++blocks) {
    }
  }
  std::fclose(f);
  src.file = nullptr;
  input_close(&src);
  encoder_close(params);
  return 0;
}
