// The per-frame pipeline: analysis, filterbank, stereo decision, quantization, frame formatting.
#pragma once

#include <cstdint>

#include "encoder/encoder_state.h"

// Joint stereo's mode extension: left/right, or mid/side (intensity stereo is never used).
constexpr int MODE_EXT_LR = 0;
constexpr int MODE_EXT_MS = 2;

// Encodes one frame from the frame buffer channels in0 and in1 (in1 unused for one output
// channel); copies finished bytes to out (out_size 0 = no limit). Returns the bytes copied, or a
// negative code (-4 analysis failure, or the copy-out's code).
int encode_frame(encoder_state* state, const float* in0, const float* in1, uint8_t* out,
                 int out_size);
