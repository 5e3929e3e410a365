#include "encoder/quantize_cbr.h"

void cbr_quantize_frame(encoder_state*, const float[2][2], const float[2], const psy_ratio[2][2]) {}
int granule_bit_targets(encoder_state*, const float[2][2], int*, int, int, int) { return 0; }
void shift_side_bits(int*, float, int, int) {}
int search_global_gain(encoder_state*, granule_info*, int, int, const float*) { return 0; }
int search_quantization(encoder_state*, granule_info*, const float*, float*, int, int) { return 100; }
