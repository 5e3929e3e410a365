#include "encoder/presets.h"

int run_preset_code(encoder_params* params, int code, int enforce) { return code; }
void apply_quality_preset_row(encoder_params* params, int row, int enforce) {}
int apply_abr_preset_row(encoder_params* params, int kbps, int enforce) { return kbps; }
