#include "encoder/gain_analysis.h"

int gain_init(gain_analyzer* analyzer, int rate) { return 0; }
int gain_analyze(gain_analyzer* analyzer, const float* left, const float* right, int n, int channels) { return 0; }
float gain_track_result(gain_analyzer* analyzer) { return GAIN_NOT_ENOUGH_SAMPLES; }
