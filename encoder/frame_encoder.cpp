// FIXME: the frame pipeline (analysis, filterbank, stereo decision, quantization, frame formatting)
// is not written yet. Until it is, encode_frame only counts the frame, which lets the encode loop and
// the flush be driven and tested.
#include "encoder/frame_encoder.h"

int encode_frame(encoder_state* state, const float* in0, const float* in1, uint8_t* out,
                 int out_size) {
  state->frame_counter += 1;
  return 0;
}

// FIXME: the rate-control loops are not written yet; these placeholders code nothing.
void pending_cbr_quantize_frame(encoder_state*, const float[2][2], const float[2], const psy_ratio[2][2]) {}
void pending_abr_quantize_frame(encoder_state*, const float[2][2], const float[2], const psy_ratio[2][2]) {}
void pending_old_vbr_quantize_frame(encoder_state*, const float[2][2], const float[2],
                                    const psy_ratio[2][2]) {}
void pending_vbr_frame_loop(encoder_state*, const float[2][2], const float[2], const psy_ratio[2][2]) {}
