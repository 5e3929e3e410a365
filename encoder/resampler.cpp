#include "encoder/resampler.h"

#include "encoder/encoder_state.h"

int resampling_needed(const encoder_state* state) { return 0; }
float blackman_tap(double x, float cutoff, int order) { return 0; }
int resample_channel(encoder_state* state, float* out, int wanted, const float* in, int available, int ch, int* consumed) { *consumed = 0; return 0; }
int fill_frame_buffer(encoder_state* state, float* const dest[2], const float* const src[2], int n, int* consumed) { *consumed = 0; return 0; }
