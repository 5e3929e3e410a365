// Quality and bitrate presets.
//
// A VBR preset is one row of a quality table, interpolated towards the next row by the fractional
// VBR quality; an ABR preset is the row of the nearest of 17 bitrates. With enforce = 0 a value is
// written only where the parameter still holds its not-set value, so the caller's settings win.
#include "encoder/presets.h"

#include <cstdint>

#include "encoder/encoder_init.h"
#include "encoder/encoder_state.h"

namespace {

// One row of a VBR quality table.
struct vbr_preset_row {
  int quality;
  int noise_compare_long, noise_compare_short;
  int sfb21_switch;                 // non-zero: value for ignore_sfb21_noise
  float attack_long, attack_short;  // short-block switching thresholds
  float mask_long_db, mask_short_db;
  float ath_reduction_db, ath_curve_shape, ath_sensitivity_db;
  float interchannel_ratio;
  int safe_joint;
  int band21_quarter_db;            // band-21 masking offset in quarter dB
  float ms_mask_fix;
  float min_level_floor_db, ath_fixpoint_db;
};

// New-VBR table (modes RATE_VBR_NEW and RATE_VBR_MTRH). Row 10 only closes the interpolation.
constexpr vbr_preset_row NEW_VBR_TABLE[11] = {
    // q  cl cs  y   tl    ts     ml     ms     al     ac    as    ic     sj b21  mf     mn  fp
    {0, 9, 9, 0, 4.2f, 25, -6.8f, -6.8f, 7.1f, 1, 0, 0, 2, 31, 1, 5, 100},
    {1, 9, 9, 0, 4.2f, 25, -4.8f, -4.8f, 5.4f, 1.4f, -1, 0, 2, 27, 1.122f, 5, 98},
    {2, 9, 9, 0, 4.2f, 25, -2.6f, -2.6f, 3.7f, 2, -3, 0, 2, 23, 1.288f, 5, 97},
    {3, 9, 9, 1, 4.2f, 25, -1.6f, -1.6f, 2, 2, -5, 0, 2, 18, 1.479f, 5, 96},
    {4, 9, 9, 1, 4.2f, 25, 0, 0, 0, 2, -8, 0, 2, 12, 1.698f, 5, 95},
    {5, 9, 9, 1, 4.2f, 25, 1.3f, 1.3f, -6, 3.5f, -11, 0, 2, 8, 1.95f, 5, 94.2f},
    {6, 9, 9, 1, 4.5f, 100, 2.2f, 2.3f, -12, 6, -14, 0, 2, 4, 2.239f, 3, 93.9f},
    {7, 9, 9, 1, 4.8f, 200, 2.7f, 2.7f, -18, 9, -17, 0, 2, 0, 2.57f, 1, 93.6f},
    {8, 9, 9, 1, 5.3f, 300, 2.8f, 2.8f, -21, 10, -23, 0.0002f, 0, 0, 2.951f, 0, 93.3f},
    {9, 9, 9, 1, 6.6f, 300, 2.8f, 2.8f, -23, 11, -25, 0.0006f, 0, 0, 3.388f, 0, 93.3f},
    {10, 9, 9, 1, 25, 300, 2.8f, 2.8f, -25, 12, -27, 0.0025f, 0, 0, 3.5f, 0, 93.3f},
};

// Old-VBR table (mode RATE_VBR_OLD).
constexpr vbr_preset_row OLD_VBR_TABLE[11] = {
    // q  cl cs  y   tl    ts     ml     ms     al      ac    as    ic       sj b21  mf     mn  fp
    {0, 9, 9, 0, 5.2f, 125, -4.2f, -6.3f, 4.8f, 1, 0, 0, 2, 21, 0.97f, 5, 100},
    {1, 9, 9, 0, 5.3f, 125, -3.6f, -5.6f, 4.5f, 1.5f, 0, 0, 2, 21, 1.35f, 5, 100},
    {2, 9, 9, 0, 5.6f, 125, -2.2f, -3.5f, 2.8f, 2, 0, 0, 2, 21, 1.49f, 5, 100},
    {3, 9, 9, 1, 5.8f, 130, -1.8f, -2.8f, 2.6f, 3, -4, 0, 2, 20, 1.64f, 5, 100},
    {4, 9, 9, 1, 6, 135, -0.7f, -1.1f, 1.1f, 3.5f, -8, 0, 2, 0, 1.79f, 5, 100},
    {5, 9, 9, 1, 6.4f, 140, 0.5f, 0.4f, -7.5f, 4, -12, 0.0002f, 0, 0, 1.95f, 5, 100},
    {6, 9, 9, 1, 6.6f, 145, 0.67f, 0.65f, -14.7f, 6.5f, -19, 0.0004f, 0, 0, 2.3f, 5, 100},
    {7, 9, 9, 1, 6.6f, 145, 0.8f, 0.75f, -19.7f, 8, -22, 0.0006f, 0, 0, 2.7f, 5, 100},
    {8, 9, 9, 1, 6.6f, 145, 1.2f, 1.15f, -27.5f, 10, -23, 0.0007f, 0, 0, 0, 5, 100},
    {9, 9, 9, 1, 6.6f, 145, 1.6f, 1.6f, -36, 11, -25, 0.0008f, 0, 0, 0, 5, 100},
    {10, 9, 9, 1, 6.6f, 145, 2, 2, -36, 12, -25, 0.0008f, 0, 0, 0, 5, 100},
};

// One row of the ABR table, by the bitrate it is tuned for.
struct abr_preset_row {
  int kbps;
  int noise_compare_long, noise_compare_short;
  int safe_joint;
  float ms_mask_fix;
  float attack_long, attack_short;
  float input_scale;
  float mask_offset_db;
  float ath_reduction_db, ath_curve_shape;
  float interchannel_ratio;
  int scale_switch;                 // non-zero: noise shaping with scalefac_scale
};

constexpr abr_preset_row ABR_TABLE[17] = {
    // kbps cl cs sj  mf     tl    ts   sc     mo  al   ac    ic       ss
    {8, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -30, 11, 0.0012f, 1},
    {16, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -25, 11, 0.001f, 1},
    {24, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -20, 11, 0.001f, 1},
    {32, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -15, 11, 0.001f, 1},
    {40, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -10, 11, 0.0009f, 1},
    {48, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -10, 11, 0.0009f, 1},
    {56, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -6, 11, 0.0008f, 1},
    {64, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, -2, 11, 0.0008f, 1},
    {80, 9, 9, 0, 0, 6.6f, 145, 0.95f, 0, 0, 8, 0.0007f, 1},
    {96, 9, 9, 0, 2.5f, 6.6f, 145, 0.95f, 0, 1, 5.5f, 0.0006f, 1},
    {112, 9, 9, 0, 2.25f, 6.6f, 145, 0.95f, 0, 2, 4.5f, 0.0005f, 1},
    {128, 9, 9, 0, 1.95f, 6.4f, 140, 0.95f, 0, 3, 4, 0.0002f, 1},
    {160, 9, 9, 1, 1.79f, 6, 135, 0.95f, -2, 5, 3.5f, 0, 1},
    {192, 9, 9, 1, 1.49f, 5.6f, 125, 0.97f, -4, 7, 3, 0, 0},
    {224, 9, 9, 1, 1.25f, 5.2f, 125, 0.98f, -6, 9, 2, 0, 0},
    {256, 9, 9, 1, 0.97f, 5.2f, 125, 1, -8, 10, 1, 0, 0},
    {320, 9, 9, 1, 0.9f, 5.2f, 125, 1, -10, 12, 0, 0, 0},
};

static_assert(sizeof(ABR_TABLE) / sizeof(ABR_TABLE[0]) == sizeof(PRESET_BITRATES) / sizeof(int));

// Exact tests for the two not-set values.
bool is_unset_minus_one(float x) { return x == -1.0f; }
bool is_unset_zero(float x) { return x == 0.0f; }

// Bits 20-25 of psy_tuning_bits: the band-21 masking offset.
constexpr int BAND21_SHIFT = 20;
constexpr uint32_t BAND21_MASK = 0x3Fu << BAND21_SHIFT;
constexpr int SAFE_JOINT_BIT = 2;

}  // namespace

void apply_quality_preset_row(encoder_params* params, int row, int enforce) {
  if (row < 0) row = 0;
  if (row > 9) row = 9;
  const bool new_vbr = params->bitrate_mode == RATE_VBR_NEW || params->bitrate_mode == RATE_VBR_MTRH;
  const vbr_preset_row& lo = new_vbr ? NEW_VBR_TABLE[row] : OLD_VBR_TABLE[row];
  const vbr_preset_row& hi = new_vbr ? NEW_VBR_TABLE[row + 1] : OLD_VBR_TABLE[row + 1];
  const float f = params->vbr_quality_fraction;
  auto lerp = [f](float a, float b) { return a + f * (b - a); };

  // The quality setter also clears the fraction.
  params->vbr_quality = lo.quality;
  params->vbr_quality_fraction = 0.0f;

  if (enforce || params->noise_compare_long == -1) params->noise_compare_long = lo.noise_compare_long;
  if (enforce || params->noise_compare_short == -1) params->noise_compare_short = lo.noise_compare_short;
  if (lo.sfb21_switch != 0) params->ignore_sfb21_noise = lo.sfb21_switch;

  if (enforce || is_unset_minus_one(params->attack_threshold_long))
    params->attack_threshold_long = lerp(lo.attack_long, hi.attack_long);
  if (enforce || is_unset_minus_one(params->attack_threshold_short))
    params->attack_threshold_short = lerp(lo.attack_short, hi.attack_short);
  if (enforce || is_unset_zero(params->mask_offset_long_db))
    params->mask_offset_long_db = lerp(lo.mask_long_db, hi.mask_long_db);
  if (enforce || is_unset_zero(params->mask_offset_short_db))
    params->mask_offset_short_db = lerp(lo.mask_short_db, hi.mask_short_db);

  if (new_vbr) params->ath_formula = 5;

  if (enforce || is_unset_zero(params->ath_reduction_db))
    params->ath_reduction_db = lerp(lo.ath_reduction_db, hi.ath_reduction_db);
  if (enforce || is_unset_minus_one(params->ath_curve_shape))
    params->ath_curve_shape = lerp(lo.ath_curve_shape, hi.ath_curve_shape);
  if (enforce || is_unset_zero(params->ath_adjust_sensitivity_db))
    params->ath_adjust_sensitivity_db = lerp(lo.ath_sensitivity_db, hi.ath_sensitivity_db);

  const float ratio = lerp(lo.interchannel_ratio, hi.interchannel_ratio);
  if (ratio > 0 && (enforce || is_unset_minus_one(params->interchannel_ratio)))
    params->interchannel_ratio = ratio;

  if (lo.safe_joint > 0) params->psy_tuning_bits |= SAFE_JOINT_BIT;

  const int band21 = static_cast<int>(lerp(static_cast<float>(lo.band21_quarter_db),
                                           static_cast<float>(hi.band21_quarter_db)));
  if (band21 > 0 && (static_cast<uint32_t>(params->psy_tuning_bits) & BAND21_MASK) == 0)
    params->psy_tuning_bits |= band21 << BAND21_SHIFT;

  const float fix = lerp(lo.ms_mask_fix, hi.ms_mask_fix);
  if (enforce) {
    params->ms_mask_fix = fix;
  } else {
    if (is_unset_minus_one(params->ms_mask_fix)) params->ms_mask_fix = fix;
    // Initialization applies the preset of the quality it derived; keep that quality.
    params->vbr_quality_fraction = f;
    params->vbr_quality = row;
  }

  if (params->state != nullptr) {
    params->state->min_level_floor_db = lerp(lo.min_level_floor_db, hi.min_level_floor_db);
    params->state->ath_fixpoint_db = lerp(lo.ath_fixpoint_db, hi.ath_fixpoint_db);
  }
}

int apply_abr_preset_row(encoder_params* params, int kbps, int enforce) {
  const abr_preset_row& row =
      ABR_TABLE[preset_bitrate_row(static_cast<int>(static_cast<uint32_t>(kbps) & 0xFFFFu))];

  params->bitrate_mode = RATE_ABR;
  int target = kbps;
  if (target > 320) target = 320;
  if (target < 8) target = 8;
  params->abr_target_kbps = target;
  // The CBR setter switches the reservoir off above 320 kbps, which the limit above excludes.
  params->cbr_bitrate_kbps = target;

  if (row.safe_joint > 0) params->psy_tuning_bits |= SAFE_JOINT_BIT;
  if (row.scale_switch > 0) params->noise_shaping_kind = 2;

  if (enforce || params->noise_compare_long == -1) params->noise_compare_long = row.noise_compare_long;
  if (enforce || params->noise_compare_short == -1) params->noise_compare_short = row.noise_compare_short;
  if (enforce || is_unset_minus_one(params->ms_mask_fix)) params->ms_mask_fix = row.ms_mask_fix;
  if (enforce || is_unset_minus_one(params->attack_threshold_long))
    params->attack_threshold_long = row.attack_long;
  if (enforce || is_unset_minus_one(params->attack_threshold_short))
    params->attack_threshold_short = row.attack_short;

  params->input_scale = params->input_scale * row.input_scale;

  if (enforce || is_unset_zero(params->mask_offset_long_db)) params->mask_offset_long_db = row.mask_offset_db;
  if (enforce || is_unset_zero(params->mask_offset_short_db))
    params->mask_offset_short_db = row.mask_offset_db > 0 ? row.mask_offset_db * 0.9f : row.mask_offset_db * 1.1f;

  if (enforce || is_unset_zero(params->ath_reduction_db)) params->ath_reduction_db = row.ath_reduction_db;
  if (enforce || is_unset_minus_one(params->ath_curve_shape)) params->ath_curve_shape = row.ath_curve_shape;
  if (enforce || is_unset_minus_one(params->interchannel_ratio))
    params->interchannel_ratio = row.interchannel_ratio;

  if (params->state != nullptr)
    params->state->min_level_floor_db = static_cast<float>(row.kbps) / 320.0f * 5.0f;
  return kbps;
}

int run_preset_code(encoder_params* params, int code, int enforce) {
  int mapped = 0;
  switch (code) {
    case 1000: mapped = 470; break;
    case 1001:
    case 1004: mapped = 480; break;
    case 1002:
    case 1005: mapped = 500; break;
    case 1006:
    case 1007: mapped = 460; break;
    case 1003:
      params->preset_code = 320;
      apply_abr_preset_row(params, 320, enforce);
      params->bitrate_mode = RATE_CBR;
      return 320;
    default: break;
  }
  if (mapped != 0) {
    params->bitrate_mode = RATE_VBR_MTRH;
    code = mapped;
  }
  if (code >= 410 && code <= 500 && code % 10 == 0) {
    params->preset_code = code;
    apply_quality_preset_row(params, (500 - code) / 10, enforce);
    return code;
  }
  if (code >= 8 && code <= 320) {
    params->preset_code = code;
    apply_abr_preset_row(params, code, enforce);
    return code;
  }
  params->preset_code = 0;
  return code;
}
