#include "encoder/psy_tables.h"

#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"

float hz_to_bark(float f) { return 0.0f; }
float ath_level_db(float f, float v, float lo_khz, float hi_khz) { return 0.0f; }
float ath_curve_db(const encoder_state* state, float f) { return 0.0f; }
float ath_energy_at(const encoder_state* state, float f) { return 0.0f; }
float stereo_demask_factor(float f) { return 0.0f; }
float spreading_level(float x) { return 0.0f; }
void build_partition_layout(partition_layout* layout, int rate, int fft_size, int mdct_lines,
                            int bands, const int* boundaries) {}
int init_psy_tables(encoder_params* params) { return 0; }
int init_psy_tables_with(encoder_state* state, const psy_table_options* options) { return 0; }
void init_psy_state(psy_state* psy) {}
void build_quantizer_ath(encoder_state* state) {}
