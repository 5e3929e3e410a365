#include "encoder/quantize_tables.h"

#include <cmath>

#include "encoder/encoder_state.h"
#include "encoder/huffman.h"
#include "encoder/psy_tables.h"

namespace {

quantize_tables build_tables() {
  quantize_tables t{};
  for (int i = 0; i < MAGNITUDE_TABLE_SIZE; ++i) t.magnitude_power[i] = static_cast<float>(std::pow(double(i), 4.0 / 3.0));
  // The rounding offset moves the decision point of value i from i - 0.5 to the x^(3/4) of the mean
  // of the reconstructed magnitudes of i - 1 and i, which minimizes the error in the signal domain.
  t.rounding_offset[0] = 0.0f;
  for (int i = 1; i < MAGNITUDE_TABLE_SIZE; ++i) {
    double mid = (double(t.magnitude_power[i - 1]) + double(t.magnitude_power[i])) * 0.5;
    t.rounding_offset[i] = static_cast<float>(i - 0.5 - std::pow(mid, 0.75));
  }
  for (int i = 0; i < QUANT_STEP_TABLE_SIZE; ++i) t.quant_step_factor[i] = static_cast<float>(std::pow(2.0, -0.1875 * (i - 210)));
  for (int i = 0; i < NOISE_STEP_TABLE_SIZE; ++i) t.noise_step[i] = static_cast<float>(std::pow(2.0, 0.25 * (i - 326)));
  return t;
}

}  // namespace

const quantize_tables& quant_tables() {
  static const quantize_tables tables = build_tables();
  return tables;
}

void quantizer_init(encoder_state* state) {
  (void)quant_tables();
  state->l3_side.main_data_begin = 0;
  build_quantizer_ath(state);
  huffman_setup(state);
  const double b = state->band_adjust_bass_db, a = state->band_adjust_alto_db;
  const double t = state->band_adjust_treble_db, s = state->band_adjust_sfb21_db;
  for (int i = 0; i < 22; ++i) {
    double db = i <= 6 ? b - 0.5 : i <= 13 ? a - 0.25 : i <= 20 ? t - 0.025 : s + 0.5;
    state->long_band_factor[i] = static_cast<float>(std::pow(10.0, db / 10.0));
  }
  for (int i = 0; i < 13; ++i) {
    double db = i <= 2 ? b - 2.0 : i <= 6 ? a - 1.0 : i <= 11 ? t - 0.05 : s + 0.5;
    state->short_band_factor[i] = static_cast<float>(std::pow(10.0, db / 10.0));
  }
}
