/*
 * Builds an encoder_state for the psychoacoustic model from a plain list of settings and runs the
 * model on it one granule at a time. The settings and band edges go into the state first, because
 * the table builders run afterwards on that same state. The finished state is then passed to each
 * granule call, together with windows that start 576 samples apart in the signal buffers.
 */
#include "util/psy_util.h"

#include <cmath>
#include <cstring>

#include "encoder/psy_model.h"

namespace zt {

// Scalefactor band starts, from the Layer III band tables of the three MPEG versions.
const sfb_row SFB_ROWS[9] = {
    {44100,
     {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
     {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
    {48000,
     {0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
     {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
    {32000,
     {0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
     {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    {22050,
     {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
    {24000,
     {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
    {16000,
     {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {11025,
     {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {12000,
     {0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
     {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    {8000,
     {0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
     {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192}},
};

// Matches the rate exactly and returns a pointer into the static table, so the caller must not
// free it. An unlisted rate gives nullptr.
const sfb_row* sfb_row_for(int rate) {
  for (const sfb_row& row : SFB_ROWS) {
    if (row.rate == rate) return &row;
  }
  return nullptr;
}

void configure_psy_state(encoder_state* s, const psy_setup& setup) {
  s->output_rate_hz = setup.rate;
  s->output_channels = setup.channels;
  s->channel_mode = setup.channel_mode;
  // Rates above 24000 get two granules and version 1, so 32000 gives 2 and 1 while 24000 gives 1
  // and 0.
  s->granules_per_frame = setup.rate > 24000 ? 2 : 1;
  s->mpeg_version = setup.rate > 24000 ? 1 : 0;
  s->short_block_policy = setup.short_block_policy;
  s->ath_formula = setup.ath_formula;
  s->ath_curve_shape = setup.ath_curve_shape;
  s->ath_offset_db = 0.0f;
  s->ath_offset_factor = 1.0f;
  s->ath_fixpoint_db = 0.0f;
  s->min_level_floor_db = setup.min_level_floor_db;
  s->ms_mask_fix = setup.ms_mask_fix;
  s->safe_joint = setup.safe_joint;
  s->ignore_ath = setup.ignore_ath;
  s->masking_scale = 1.0f;
  s->ath.adjust_kind = 3;
  s->ath.adjust_sensitivity = 1.0f;
  const sfb_row* row = sfb_row_for(setup.rate);
  // For an unlisted rate the band starts keep the values they already had.
  if (row != nullptr) {
    std::memcpy(s->long_band_start, row->long_start, sizeof s->long_band_start);
    std::memcpy(s->short_band_start, row->short_start, sizeof s->short_band_start);
  }
  const int* l = s->long_band_start;
  const int* sh = s->short_band_start;
  // Cuts the last long band and the last short band into six parts using integer widths. At 44100
  // the long band 418 to 576 has width 158 / 6 = 26, so its parts start at 418, 444, 470, 496, 522
  // and 548.
  for (int i = 0; i < 6; ++i) {
    s->band21_parts[i] = l[21] + i * ((l[22] - l[21]) / 6);
    s->band12_parts[i] = sh[12] + i * ((sh[13] - sh[12]) / 6);
  }
  // The end is set directly, so the last part takes the remainder of the division: 548 to 576 is
  // 28 lines, not 26.
  s->band21_parts[6] = 576;
  s->band12_parts[6] = 192;
}

std::unique_ptr<encoder_state> make_psy_state(const psy_setup& setup) {
  auto state = std::make_unique<encoder_state>();
  configure_psy_state(state.get(), setup);
  init_psy_tables_with(state.get(), &setup.options);
  build_quantizer_ath(state.get());
  return state;
}

// Call k needs samples up to 576 * k + 1024. Two calls give 2176 samples, and call 1 uses 576 to
// 1599.
std::vector<float> psy_signal(int calls) { return std::vector<float>(576 * calls + 1024, 0.0f); }

psy_call_result psy_call(encoder_state* state, const std::vector<float>& left,
                         const std::vector<float>& right, int call, int gr) {
  psy_call_result r;
  // Clears the result, so anything the model does not write reads as zero.
  std::memset(&r, 0, sizeof r);
  // Both pointers are formed even for a one-channel setup, so both buffers must cover the window
  // of this call.
  const float* inputs[2] = {left.data() + 576 * call, right.data() + 576 * call};
  psy_analyze_granule(state, inputs, gr, r.ratio, r.ms_ratio, r.pe, r.ms_pe, r.energy,
                      r.block_type);
  return r;
}

}  // namespace zt
