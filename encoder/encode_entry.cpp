#include "encoder/encode_entry.h"

#include "encoder/encoder_state.h"

int encoder_encode_int32(encoder_params*, const int32_t*, const int32_t*, int, uint8_t*, int) { return -3; }
int encoder_flush(encoder_params*, uint8_t*, int) { return -3; }
void encoder_update_info_tag(encoder_params*, FILE*) {}
int encode_samples(encoder_params*, int, const void*, const void*, uint8_t*, int, sample_type, int, float) {
  return -3;
}
void finish_gain_values(encoder_state*) {}
int frame_samples_of(const encoder_state* state) { return 576 * state->granules_per_frame; }
int frame_needed_of(const encoder_state* state) { return frame_samples_of(state) + FRAME_LOOKAHEAD_SAMPLES; }
