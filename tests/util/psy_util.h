// Test fixture for the psychoacoustic model: an encoder_state with the derived configuration the
// model reads filled in directly, and the model's tables built for it.
#pragma once

#include <memory>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/psy_tables.h"

namespace zt {

// Scalefactor band starts of one output rate (long: 23 values, short: 14 values).
struct sfb_row {
  int rate;
  int long_start[23];
  int short_start[14];
};

// The nine output rates in the order 44100 48000 32000 22050 24000 16000 11025 12000 8000.
extern const sfb_row SFB_ROWS[9];
const sfb_row* sfb_row_for(int rate);

struct psy_setup {
  int rate = 44100;
  int channels = 2;
  int channel_mode = MODE_STEREO;
  int short_block_policy = 0;
  int ath_formula = 4;
  float ath_curve_shape = 4.0f;
  float ms_mask_fix = 0.0f;
  int safe_joint = 0;
  int ignore_ath = 0;
  float min_level_floor_db = 0.0f;
  psy_table_options options{4, 0.0f, -1.0f, -1.0f, 0};
};

// A zeroed state configured as psy_setup says, with init_psy_tables_with and build_quantizer_ath
// run on it. Configuration fields only; everything else stays zero.
std::unique_ptr<encoder_state> make_psy_state(const psy_setup& setup);
void configure_psy_state(encoder_state* state, const psy_setup& setup);

// A window of samples long enough for successive granule calls: call k reads from
// data() + 576 * k, samples 0..1023.
std::vector<float> psy_signal(int calls);

// Runs one granule call for granule gr with inputs at sample offset 576 * call of each buffer.
struct psy_call_result {
  psy_ratio ratio[2][2];
  psy_ratio ms_ratio[2][2];
  float pe[2];
  float ms_pe[2];
  float energy[4];
  int block_type[2];
};
psy_call_result psy_call(encoder_state* state, const std::vector<float>& left,
                         const std::vector<float>& right, int call, int gr = 0);

}  // namespace zt
