// Tables of the psychoacoustic model, built once per encoder from the output rate and the derived
// configuration: critical-band partitions, spreading matrices, minimum levels, lowering factors,
// the absolute threshold of hearing (ATH) in its forms, analysis windows and the initial state.
#pragma once

#include "encoder/psy_model.h"

struct encoder_params;
struct encoder_state;

// Critical-band rate (bark) of frequency f in Hz; negative f counts as 0.
float hz_to_bark(float f);

// The ATH in dB at f Hz: curve shape v, frequency clamped to lo_khz..hi_khz. f < -0.3 means 3410 Hz.
float ath_level_db(float f, float v, float lo_khz, float hi_khz);

// ath_level_db with the curve parameters chosen by state->ath_formula (0..5; others as 2).
float ath_curve_db(const encoder_state* state, float f);

// ATH energy for the quantizer at f Hz (fix point and offset applied).
float ath_energy_at(const encoder_state* state, float f);

// Stereo demasking factor at f Hz.
float stereo_demask_factor(float f);

// Spreading weight for a bark distance x (receiver minus contributor).
float spreading_level(float x);

// Groups the lines of an fft_size-point transform into partitions of about 0.34 bark and maps the
// bands (boundaries[0..bands], in MDCT lines out of mdct_lines) onto them.
void build_partition_layout(partition_layout* layout, int rate, int fft_size, int mdct_lines,
                            int bands, const int* boundaries);

// Builds the model's tables, the model parts of the ATH record, the initial running state, and
// replaces state->ms_mask_fix by its effective value. Reads vbr_quality, vbr_quality_fraction,
// attack_threshold_long/short and short_masking_always from params. Returns 0 (also when the
// tables were already built), or -1 for an invalid handle or an unsupported output rate.
int init_psy_tables(encoder_params* params);

// The same, with the parameter values passed directly (what init_psy_tables calls).
struct psy_table_options {
  int vbr_quality;                // 0..9
  float vbr_quality_fraction;     // 0 <= x < 1
  float attack_threshold_long;    // negative = 4.4
  float attack_threshold_short;   // negative = 25
  int short_masking_always;
};
int init_psy_tables_with(encoder_state* state, const psy_table_options* options);

// Sets the model's running state to its initial values.
void init_psy_state(psy_state* psy);

// Fills the quantizer's ATH tables (band_long, band_short, band_psfb21, band_psfb12, floor_db).
void build_quantizer_ath(encoder_state* state);
