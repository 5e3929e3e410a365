#include <gtest/gtest.h>

#include <cstring>

#include "encoder/encoder_state.h"
#include "encoder/presets.h"
#include "util/config_util.h"

namespace {

struct handle {
  encoder_params* p = zt::make_captured_params();
  ~handle() { encoder_close(p); }
};

// A named VBR preset switches to mtrh and applies its new-VBR row, interpolated with the current
// fraction; the fraction is cleared afterwards.
TEST(Presets, NamedVbrPreset) {
  handle h;
  h.p->vbr_quality_fraction = 0.5f;
  h.p->preset_code = 1001;
  EXPECT_EQ(run_preset_code(h.p, 1001, 1), 480);
  EXPECT_EQ(h.p->bitrate_mode, RATE_VBR_MTRH);
  EXPECT_EQ(h.p->preset_code, 480);
  EXPECT_EQ(h.p->vbr_quality, 2);
  EXPECT_EQ(h.p->vbr_quality_fraction, 0.0f);
  EXPECT_EQ(h.p->ath_formula, 5);
  EXPECT_FLOAT_EQ(h.p->mask_offset_long_db, -2.6f + 0.5f * (-1.6f + 2.6f));
  EXPECT_FLOAT_EQ(h.p->ath_reduction_db, 3.7f + 0.5f * (2.0f - 3.7f));
  EXPECT_FLOAT_EQ(h.p->ms_mask_fix, 1.288f + 0.5f * (1.479f - 1.288f));
  EXPECT_EQ(h.p->noise_compare_long, 9);
  EXPECT_EQ(h.p->psy_tuning_bits & 2, 2);
  // Band 21 offset: 23 + 0.5 * (18 - 23) = 20.5, truncated.
  EXPECT_EQ((h.p->psy_tuning_bits >> 20) & 63, 20);
  EXPECT_FLOAT_EQ(h.p->state->ath_fixpoint_db, 96.5f);

  const int mapped[][2] = {{1000, 470}, {1004, 480}, {1002, 500}, {1005, 500}, {1006, 460}, {1007, 460}};
  for (const auto& m : mapped) {
    handle other;
    EXPECT_EQ(run_preset_code(other.p, m[0], 1), m[1]);
    EXPECT_EQ(other.p->preset_code, m[1]);
    EXPECT_EQ(other.p->bitrate_mode, RATE_VBR_MTRH);
    EXPECT_EQ(other.p->vbr_quality, (500 - m[1]) / 10);
  }
}

// Preset 1003 is CBR at 320 kbps with the 320 row of the ABR table.
TEST(Presets, InsaneIsCbr320) {
  handle h;
  EXPECT_EQ(run_preset_code(h.p, 1003, 1), 320);
  EXPECT_EQ(h.p->bitrate_mode, RATE_CBR);
  EXPECT_EQ(h.p->preset_code, 320);
  EXPECT_EQ(h.p->cbr_bitrate_kbps, 320);
  EXPECT_EQ(h.p->abr_target_kbps, 320);
  EXPECT_FLOAT_EQ(h.p->ms_mask_fix, 0.9f);
  EXPECT_FLOAT_EQ(h.p->mask_offset_long_db, -10.0f);
  EXPECT_FLOAT_EQ(h.p->mask_offset_short_db, -11.0f);
  EXPECT_FLOAT_EQ(h.p->ath_reduction_db, 12.0f);
  EXPECT_FLOAT_EQ(h.p->ath_curve_shape, 0.0f);
  EXPECT_FLOAT_EQ(h.p->input_scale, 1.0f);
  EXPECT_EQ(h.p->psy_tuning_bits & 2, 2);
  EXPECT_EQ(h.p->noise_shaping_kind, 0);
  EXPECT_FLOAT_EQ(h.p->state->min_level_floor_db, 5.0f);
}

// An ABR code takes the nearest of the 17 rows (185 -> 192, 100 -> 96) but keeps its own target.
TEST(Presets, AbrRowsByNearestBitrate) {
  {
    handle h;
    EXPECT_EQ(run_preset_code(h.p, 185, 1), 185);
    EXPECT_EQ(h.p->bitrate_mode, RATE_ABR);
    EXPECT_EQ(h.p->abr_target_kbps, 185);
    EXPECT_EQ(h.p->cbr_bitrate_kbps, 185);
    EXPECT_FLOAT_EQ(h.p->input_scale, 0.97f);
    EXPECT_FLOAT_EQ(h.p->ms_mask_fix, 1.49f);
    EXPECT_FLOAT_EQ(h.p->mask_offset_short_db, -4.0f * 1.1f);
    EXPECT_FLOAT_EQ(h.p->state->min_level_floor_db, 192.0f / 320.0f * 5.0f);
  }
  {
    handle h;
    EXPECT_EQ(run_preset_code(h.p, 100, 1), 100);
    EXPECT_FLOAT_EQ(h.p->ms_mask_fix, 2.5f);
    EXPECT_FLOAT_EQ(h.p->ath_curve_shape, 5.5f);
    EXPECT_FLOAT_EQ(h.p->interchannel_ratio, 0.0006f);
    EXPECT_EQ(h.p->noise_shaping_kind, 2);
    EXPECT_FLOAT_EQ(h.p->input_scale, 0.95f);
  }
}

// A code that is neither a quality step nor a bitrate only clears preset_code.
TEST(Presets, UnknownCodeChangesNothingElse) {
  for (int code : {415, 0, 7, 321, 999, 1008, -5}) {
    SCOPED_TRACE(code);
    handle h;
    h.p->preset_code = 77;
    encoder_params before = *h.p;
    before.preset_code = 0;
    EXPECT_EQ(run_preset_code(h.p, code, 1), code);
    EXPECT_EQ(std::memcmp(&before, h.p, sizeof(encoder_params)), 0);
  }
}

// Quality rows interpolate towards the next row by the fraction (4.5: offset 0.65 dB, band 21 = 10).
TEST(Presets, QualityRowInterpolation) {
  handle h;
  h.p->bitrate_mode = RATE_VBR_NEW;
  h.p->vbr_quality_fraction = 0.5f;
  apply_quality_preset_row(h.p, 4, 1);
  EXPECT_FLOAT_EQ(h.p->mask_offset_long_db, 0.65f);
  EXPECT_EQ((h.p->psy_tuning_bits >> 20) & 63, 10);
  EXPECT_FLOAT_EQ(h.p->state->ath_fixpoint_db, 94.6f);
  EXPECT_FLOAT_EQ(h.p->state->min_level_floor_db, 5.0f);
  EXPECT_EQ(h.p->ignore_sfb21_noise, 1);

  // The old-VBR table for mode 2, without the ATH formula switch.
  handle old;
  old.p->bitrate_mode = RATE_VBR_OLD;
  apply_quality_preset_row(old.p, 9, 1);
  EXPECT_FLOAT_EQ(old.p->mask_offset_long_db, 1.6f);
  EXPECT_FLOAT_EQ(old.p->ath_reduction_db, -36.0f);
  EXPECT_FLOAT_EQ(old.p->interchannel_ratio, 0.0008f);
  EXPECT_EQ(old.p->ath_formula, -1);
  EXPECT_EQ(old.p->psy_tuning_bits & 2, 0);
}

// Without enforcement a preset fills only unset values and keeps the quality initialization chose.
TEST(Presets, WithoutEnforcementUserValuesWin) {
  handle h;
  h.p->bitrate_mode = RATE_VBR_NEW;
  h.p->vbr_quality = 3;
  h.p->vbr_quality_fraction = 0.25f;
  h.p->ath_curve_shape = 3.0f;
  h.p->noise_compare_long = 2;
  h.p->mask_offset_long_db = 1.5f;
  h.p->psy_tuning_bits = 5 << 20;
  EXPECT_EQ(run_preset_code(h.p, 470, 0), 470);
  EXPECT_FLOAT_EQ(h.p->ath_curve_shape, 3.0f);
  EXPECT_EQ(h.p->noise_compare_long, 2);
  EXPECT_EQ(h.p->noise_compare_short, 9);
  EXPECT_FLOAT_EQ(h.p->mask_offset_long_db, 1.5f);
  EXPECT_EQ((h.p->psy_tuning_bits >> 20) & 63, 5);
  EXPECT_EQ(h.p->vbr_quality, 3);
  EXPECT_FLOAT_EQ(h.p->vbr_quality_fraction, 0.25f);
  EXPECT_FLOAT_EQ(h.p->ms_mask_fix, 1.479f + 0.25f * (1.698f - 1.479f));

  handle abr;
  abr.p->ath_curve_shape = 3.0f;
  abr.p->ms_mask_fix = 0.5f;
  run_preset_code(abr.p, 128, 0);
  EXPECT_FLOAT_EQ(abr.p->ath_curve_shape, 3.0f);
  EXPECT_FLOAT_EQ(abr.p->ms_mask_fix, 0.5f);
  EXPECT_FLOAT_EQ(abr.p->ath_reduction_db, 3.0f);
}

}  // namespace
