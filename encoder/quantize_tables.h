// Power tables of the quantizer, built once per process and then only read.
#pragma once

#include <cstdint>

struct encoder_state;

constexpr int MAGNITUDE_TABLE_SIZE = 8208;   // quantized magnitudes 0..8207
constexpr int QUANT_STEP_TABLE_SIZE = 257;   // global gain (plus scalefac_scale) 0..256
constexpr int NOISE_STEP_TABLE_SIZE = 374;   // step key + 116, 0..373
constexpr int MAX_QUANTIZED_VALUE = 8206;    // largest value a big-values table can code (15 + 8191)

struct quantize_tables {
  float magnitude_power[MAGNITUDE_TABLE_SIZE];   // i^(4/3)
  float rounding_offset[MAGNITUDE_TABLE_SIZE];   // i - 0.5 - ((p[i-1] + p[i]) / 2)^0.75; entry 0 is 0
  float quant_step_factor[QUANT_STEP_TABLE_SIZE];  // 2^(-0.1875 (i - 210))
  float noise_step[NOISE_STEP_TABLE_SIZE];       // 2^(0.25 (i - 326))
};

// The tables, built on the first call.
const quantize_tables& quant_tables();

// Quantizer set-up of one encoder: builds the power tables, clears main_data_begin, fills the Huffman
// region defaults (huffman_setup), the band adjustment factors and the quantizer's ATH per band
// (build_quantizer_ath).
void quantizer_init(encoder_state* state);
