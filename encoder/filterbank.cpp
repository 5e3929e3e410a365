#include "encoder/filterbank.h"

#include "encoder/encoder_state.h"

void filterbank_frame(encoder_state* state, const float* in0, const float* in1) {}
void polyphase_analysis(const float* window, float out[SUBBANDS]) { for (int i = 0; i < SUBBANDS; ++i) out[i] = 0; }
void mdct_long(const float s[36], int block_type, float out[18]) { for (int i = 0; i < 18; ++i) out[i] = 0; }
void mdct_short(const float s[36], float out[18]) { for (int i = 0; i < 18; ++i) out[i] = 0; }
void alias_reduce_boundary(float coeffs[576], int b) {}
