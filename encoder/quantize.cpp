#include "encoder/quantize.h"

void granule_init(encoder_state*, granule_info*) {}
int prepare_magnitudes(encoder_state*, granule_info*, float*) { return 0; }
int allowed_noise(encoder_state*, const psy_ratio*, granule_info*, float*) { return 0; }
void measure_noise(const granule_info*, const float*, float*, noise_result*, quant_memo*) {}
int compare_quantizations(int, const noise_result*, noise_result*, const granule_info*, const float*) { return 0; }
int amplify_and_check(encoder_state*, granule_info*, const float*, float*, int) { return 0; }
void truncate_small_values(encoder_state*, granule_info*, const float*, float*) {}
void silence_top_subbands(encoder_state*, granule_info*) {}
void mid_side_convert(side_info*, int) {}
float ath_with_adjustment(float, float, float, float) { return 0.0f; }
