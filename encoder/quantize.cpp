/*
 * Prepares a granule for quantization, judges the noise a trial leaves and decides where more
 * precision is spent. granule_init lays the coefficients out in scalefactor slots, and the later
 * steps walk those slots by their widths, so it has to run first. allowed_noise turns the hearing
 * threshold and the masking ratios into one limit per slot. measure_noise divides the actual error
 * by that limit, and the resulting ratios steer compare_quantizations, amplify_and_check and
 * truncate_small_values. The xp array holds magnitudes to the power 3/4, so a change of
 * amplification must be mirrored there.
 */
#include "encoder/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/encoder_state.h"
#include "encoder/fast_log2.h"
#include "encoder/huffman.h"
#include "encoder/huffman_tables.h"
#include "encoder/psy_model.h"
#include "encoder/quantize_tables.h"

namespace {

constexpr float TINY_NOISE = 2.220446049250313e-16f;  // 2^-52, the smallest allowed noise
// A fine scalefactor step is a factor of 2^0.5 in amplitude. These constants multiply xp, which
// holds amplitudes to the power 3/4, hence 2^0.375 here and 2^0.75 for the coarse step.
constexpr float AMPLIFY_STEP = 1.2968396f;             // 2^0.375: one scalefactor step, scale 0
constexpr float AMPLIFY_STEP_COARSE = 1.6817929f;      // 2^0.75: one scalefactor step, scale 1
constexpr double LOG2_TO_DB = 3.0102999566398116;      // 10 log10(2)
constexpr double LOG2_TO_LOG10 = 0.30102999566398114;  // log10(2)

bool nearly_equal(float a, float b) {
  // The tolerance is relative, so two zeros compare equal but zero and a tiny value do not.
  return std::fabs(a - b) <= 1e-6f * std::max(std::fabs(a), std::fabs(b));
}

int pretab_of(const granule_info* gi, int s) { return gi->preflag && s < 22 ? PRETAB[s] : 0; }

// One scalefactor slot's allowed noise: the ATH limit m against the band's own energy and the
// model's masking threshold scaled to the band's MDCT energy. Adds 1 to *count when the energy
// exceeds the ATH limit.
float slot_allowed(const float* x, int width, float m, float factor, float energy, float threshold,
                   uint8_t* above, int* count) {
  const float r1 = m / static_cast<float>(width);
  float r2 = TINY_NOISE;
  float e = 0.0f;
  for (int l = 0; l < width; ++l) {
    const float q = x[l] * x[l];
    e += q;
    // Each line adds at most its equal share of the limit, so r2 stays at about m or below however
    // strong single lines are.
    r2 += std::min(q, r1);
  }
  if (e > m) ++*count;
  // A slot with less energy than the limit cannot lose more than it has, so its limit drops to its
  // own energy.
  if (e < m) m = e;
  else if (!(r2 < m)) m = r2;
  // The model's threshold and energy come from another transform, so only their ratio is used.
  // With e = 200, a ratio of 0.05 and factor 1 the masking limit is 10, and the larger of it and
  // the ATH limit wins. The guard avoids dividing by a vanishing energy.
  if (energy > 1e-12f) m = std::max(m, factor * e * threshold / energy);
  // The floor keeps the limit above zero, because measure_noise divides by it.
  const float allowed = std::max(m, TINY_NOISE);
  *above = e > allowed + 1e-14f ? 1 : 0;
  return allowed;
}

// Multiplies lines [begin, end) of xp by f and keeps max_coeff_pow up to date.
void scale_lines(granule_info* gi, float* xp, int begin, int end, float f) {
  end = std::min(end, GRANULE_LINES);
  for (int l = begin; l < end; ++l) {
    xp[l] *= f;
    gi->max_coeff_pow = std::max(gi->max_coeff_pow, xp[l]);
  }
}

// First line of every slot.
void slot_starts(const granule_info* gi, int starts[SFB_SLOTS + 1]) {
  int j = 0;
  for (int s = 0; s < SFB_SLOTS; ++s) {
    starts[s] = j;
    j += gi->sfb_width[s];
  }
  starts[SFB_SLOTS] = j;
}

// Slots of long blocks carry window 3, whose gain is cleared in granule_init and not touched by
// raise_subblock_gains, so for them the scalefactor alone decides.
bool all_amplified(const granule_info* gi) {
  for (int s = 0; s < gi->sfb_count; ++s)
    if (gi->scalefacs[s] + gi->subblock_gain[gi->sfb_window[s]] == 0) return false;
  return true;
}

// Moves short-block scalefactor steps into the subblock gain of each window whose scalefactors no
// longer fit; false when that is impossible.
bool raise_subblock_gains(const encoder_state* state, granule_info* gi, float* xp) {
  const quantize_tables& qt = quant_tables();
  // Subblock gain does not reach the long slots of a mixed block, so a scalefactor above 15 there
  // cannot be cured here.
  for (int s = 0; s < gi->long_sfb_count; ++s)
    if (gi->scalefacs[s] > 15) return false;
  int starts[SFB_SLOTS + 1];
  slot_starts(gi, starts);
  for (int w = 0; w < 3; ++w) {
    int s1 = 0, s2 = 0;
    for (int s = gi->long_sfb_count; s < gi->sfb_count; ++s) {
      if (gi->sfb_window[s] != w) continue;
      if (s < gi->slen1_sfb_count) s1 = std::max(s1, gi->scalefacs[s]);
      else s2 = std::max(s2, gi->scalefacs[s]);
    }
    // Slots in the first group have room for values up to 15, the others up to 7. A window that
    // fits keeps its gain.
    if (s1 < 16 && s2 < 8) continue;
    // The gain field ends at 7. Earlier windows may already have been changed when this returns
    // false, so the granule is not restored.
    if (gi->subblock_gain[w] >= 7) return false;
    gi->subblock_gain[w] += 1;
    for (int s = gi->long_sfb_count; s < gi->sfb_count; ++s) {
      if (gi->sfb_window[s] != w) continue;
      // One gain step is worth 8 units of the step exponent, and a scalefactor step 2 or 4
      // depending on the scale. Taking away 4 or 2 scalefactor steps therefore cancels the gain
      // exactly, and xp needs no change while v stays at or above 0.
      const int v = gi->scalefacs[s] - (4 >> gi->scalefac_scale);
      if (v >= 0) {
        gi->scalefacs[s] = v;
      } else {
        gi->scalefacs[s] = 0;
        // The scalefactor was too small to cancel the gain, so the rest is real amplification and
        // goes into xp. At scale 1 a scalefactor of 1 gives v = -1 and index 206; a scalefactor of
        // 0 gives 202, the full gain step also used for the top band.
        const int index = std::clamp(210 + v * (1 << (gi->scalefac_scale + 1)), 0, QUANT_STEP_TABLE_SIZE - 1);
        scale_lines(gi, xp, starts[s], starts[s + 1], qt.quant_step_factor[index]);
      }
    }
    // The band above the last coded slot has no scalefactor: it follows the subblock gain alone.
    const int top = gi->sfb_count + w;
    if (top < SFB_SLOTS) scale_lines(gi, xp, starts[top], starts[top + 1], qt.quant_step_factor[202]);
  }
  (void)state;
  return true;
}

}  // namespace

float ath_with_adjustment(float factor, float ath, float floor_db, float fixpoint) {
  // u is the height of this ATH value above the curve's floor in dB. The weight w below shrinks
  // that height, so a lower factor flattens the curve towards floor_db.
  const float u = static_cast<float>(approx_log2(ath) * LOG2_TO_DB) - floor_db;
  const float f2 = factor * factor;
  float w = 0.0f;
  // The weight is 1 at factor 1 and reaches 0 when the squared factor is about 90 dB down. A
  // factor of 0.01 gives a log2 of about -13.3 and a weight of about 0.56.
  if (f2 > 1e-20f) w = std::max(0.0f, static_cast<float>(1.0 + approx_log2(f2) * 0.033333432113037714));
  // A fix point below 1 selects the default. At factor 1 the result is then the input lowered by
  // about 4.5 dB.
  const float p = fixpoint < 1.0f ? 94.82445f : fixpoint;
  return static_cast<float>(std::pow(10.0, 0.1 * (w * u + floor_db + 90.30873f - p)));
}

void granule_init(encoder_state* state, granule_info* gi) {
  gi->part2_3_length = 0;
  gi->big_values = 0;
  gi->count1_end = 0;
  gi->scalefac_compress = 0;
  std::fill(std::begin(gi->table_select), std::end(gi->table_select), 0);
  std::fill(std::begin(gi->subblock_gain), std::end(gi->subblock_gain), 0);
  gi->region0_count = 0;
  gi->region1_count = 0;
  gi->preflag = 0;
  gi->scalefac_scale = 0;
  gi->count1table_select = 0;
  gi->part2_bits = 0;
  gi->global_gain = 210;

  const bool above_8k = state->output_rate_hz > 8000;
  if (above_8k) {
    gi->long_sfb_count = 21;
    gi->first_short_sfb = 12;
    // The band above the last scalefactor can still be judged for noise, so the psy counts may
    // exceed the coded counts.
    gi->psy_long_sfb_count = state->use_sfb21_extra ? 22 : 21;
  } else {
    gi->long_sfb_count = 17;
    gi->first_short_sfb = 9;
    gi->psy_long_sfb_count = 17;
  }
  gi->psy_sfb_count = gi->psy_long_sfb_count;
  gi->sfb_count = gi->long_sfb_count;
  gi->slen1_sfb_count = 11;
  const int* lbs = state->long_band_start;
  const int* sbs = state->short_band_start;
  for (int s = 0; s < 22; ++s) {
    gi->sfb_width[s] = lbs[s + 1] - lbs[s];
    gi->sfb_window[s] = 3;
  }
  for (int s = 22; s < SFB_SLOTS; ++s) {
    gi->sfb_width[s] = 0;
    gi->sfb_window[s] = 3;
  }

  if (gi->block_type == BLOCK_SHORT) {
    if (gi->mixed_block_flag) {
      gi->first_short_sfb = 3;
      // Two granules per frame give 8 long slots and one gives 6. The short part starts at band 3
      // in both cases.
      gi->long_sfb_count = 2 * state->granules_per_frame + 4;
    } else {
      gi->first_short_sfb = 0;
      gi->long_sfb_count = 0;
    }
    const int first = gi->first_short_sfb;
    if (above_8k) {
      // A pure short block gets 3 * 12 = 36 slots, or 39 when the top band is included. The coded
      // count stays at 36.
      gi->psy_sfb_count = gi->long_sfb_count + 3 * ((state->use_sfb21_extra ? 13 : 12) - first);
      gi->sfb_count = gi->long_sfb_count + 3 * (12 - first);
    } else {
      gi->psy_sfb_count = gi->long_sfb_count + 3 * (9 - first);
      gi->sfb_count = gi->psy_sfb_count;
    }
    // The last 18 slots, six bands of three windows, belong to the second scalefactor group.
    gi->slen1_sfb_count = gi->sfb_count - 18;
    gi->psy_long_sfb_count = gi->long_sfb_count;

    // The transform leaves line l of window w at 3l + w; slot order wants each window's lines of a
    // band together.
    const int base = lbs[gi->long_sfb_count];
    float ordered[GRANULE_LINES];
    int pos = base;
    for (int b = first; b < 13; ++b) {
      for (int w = 0; w < 3; ++w)
        for (int l = sbs[b]; l < sbs[b + 1]; ++l) ordered[pos++] = gi->coeffs[3 * l + w];
    }
    std::memcpy(gi->coeffs + base, ordered + base, sizeof(float) * static_cast<size_t>(pos - base));
    int slot = gi->long_sfb_count;
    for (int b = first; b < 13; ++b) {
      for (int w = 0; w < 3 && slot < SFB_SLOTS; ++w, ++slot) {
        gi->sfb_width[slot] = sbs[b + 1] - sbs[b];
        gi->sfb_window[slot] = w;
      }
    }
  }

  gi->count1_region_bits = 0;
  gi->partition_sizes = MPEG2_PARTITIONS[0][0];
  std::fill(std::begin(gi->slen), std::end(gi->slen), 0);
  gi->last_nonzero = GRANULE_LINES - 1;
  std::fill(std::begin(gi->scalefacs), std::end(gi->scalefacs), 0);

  // Runs after the reordering, because the short-block positions used there assume that each
  // window's lines lie together.
  if (state->bitrate_mode == RATE_VBR_OLD) silence_top_subbands(state, gi);
}

void silence_top_subbands(encoder_state* state, granule_info* gi) {
  const ath_tables& ath = state->ath;
  // Returns true when the whole range was cleared, which tells the caller to go on with the part
  // below it.
  auto clear_down = [](float* x, int begin, int end, float limit) {
    // From the top line down: small lines are cleared until the first audible one.
    for (int l = end - 1; l >= begin; --l) {
      if (std::fabs(x[l]) >= limit) return false;
      x[l] = 0.0f;
    }
    return true;
  };
  if (gi->block_type != BLOCK_SHORT) {
    const int* p = state->band21_parts;
    for (int k = 5; k >= 0; --k) {
      float limit = ath_with_adjustment(ath.adjust_factor, ath.band_psfb21[k], ath.floor_db, 0.0f);
      if (state->long_band_factor[21] > 1e-12f) limit *= state->long_band_factor[21];
      const int end = std::min(p[k + 1], GRANULE_LINES);
      // The first line at or above its limit ends the work for a long block. In a short block it
      // ends only the current window.
      if (!clear_down(gi->coeffs, std::max(p[k], 0), end, limit)) return;
    }
  } else {
    const int* p = state->band12_parts;
    const int* S = state->short_band_start;
    for (int w = 0; w < 3; ++w) {
      for (int k = 5; k >= 0; --k) {
        float limit = ath_with_adjustment(ath.adjust_factor, ath.band_psfb12[k], ath.floor_db, 0.0f);
        if (state->short_band_factor[12] > 1e-12f) limit *= state->short_band_factor[12];
        // Band 12 starts at 3 * S[12] and holds the three windows one after the other. With S[12]
        // = 136 and S[13] = 192, window 1 starts at 408 + 56 = 464; the last term is the offset of
        // the part within the band.
        const int begin = 3 * S[12] + (S[13] - S[12]) * w + (p[k] - p[0]);
        const int end = std::min(begin + p[k + 1] - p[k], GRANULE_LINES);
        if (!clear_down(gi->coeffs, std::max(begin, 0), end, limit)) break;
      }
    }
  }
}

int prepare_magnitudes(encoder_state* state, granule_info* gi, float xp[GRANULE_LINES]) {
  gi->max_coeff_pow = 0.0f;
  const int last = std::clamp(gi->last_nonzero, 0, GRANULE_LINES - 1);
  float sum = 0.0f;
  for (int i = 0; i <= last; ++i) {
    const float a = std::fabs(gi->coeffs[i]);
    // Two square roots give the power 3/4: for a = 16 this is sqrt(16 * 4) = 8.
    xp[i] = std::sqrt(a * std::sqrt(a));
    sum += a;
    gi->max_coeff_pow = std::max(gi->max_coeff_pow, xp[i]);
  }
  for (int i = last + 1; i < GRANULE_LINES; ++i) xp[i] = 0.0f;
  // A practically silent granule returns 0 with its quantized values cleared, since there is
  // nothing to search for.
  if (sum > 1e-20f) {
    const int half = (state->substep_method & 2) ? 1 : 0;
    for (int s = 0; s < gi->psy_sfb_count && s < SFB_SLOTS; ++s) state->half_step_flags[s] = half;
    return 1;
  }
  std::fill(std::begin(gi->quantized), std::end(gi->quantized), 0);
  return 0;
}

int allowed_noise(encoder_state* state, const psy_ratio* ratio, granule_info* gi, float allowed[SFB_SLOTS]) {
  const ath_tables& A = state->ath;
  const float* x = gi->coeffs;
  const float fix = state->ath_fixpoint_db;
  const bool above_8k = state->output_rate_hz > 8000;
  int count = 0;
  int j = 0;
  int s = 0;
  // s and j run on from the long slots into the short ones below, so a mixed block is covered by
  // the two loops together.
  for (; s < gi->psy_long_sfb_count; ++s) {
    const float factor = state->long_band_factor[s];
    const float m = ath_with_adjustment(A.adjust_factor, A.band_long[s], A.floor_db, fix) * factor;
    const int width = gi->sfb_width[s];
    allowed[s] = slot_allowed(x + j, width, m, factor, ratio->energy.long_band[s], ratio->threshold.long_band[s],
                              &gi->band_above_cutoff[s], &count);
    j += width;
  }

  // The highest line that may be non-zero.
  int n = GRANULE_LINES - 1;
  while (n > 0 && std::fabs(x[n]) <= 1e-12f) --n;
  const bool is_short = gi->block_type == BLOCK_SHORT;
  // Rounds up to the end of a group of six lines for short blocks and to a full pair for long
  // ones, so n = 100 becomes 101 in both cases.
  n = is_short ? 6 * (n / 6) + 5 : (n | 1);
  if (!state->use_sfb21_extra && state->output_rate_hz < 44000) {
    const int top_long = above_8k ? 21 : 17;
    const int top_short = above_8k ? 12 : 9;
    // Without the extra top band, lower output rates end at the last band that has a scalefactor.
    // The factor 3 covers the three windows.
    const int limit = is_short ? 3 * state->short_band_start[top_short] - 1 : state->long_band_start[top_long] - 1;
    n = std::min(n, limit);
  }
  gi->last_nonzero = std::min(n, GRANULE_LINES - 1);

  const float decay = state->psy_table.temporal_decay;
  for (int b = gi->first_short_sfb; s < gi->psy_sfb_count && b < 13; ++b) {
    const float factor = state->short_band_factor[b];
    const float m = ath_with_adjustment(A.adjust_factor, A.band_short[b], A.floor_db, fix) * factor;
    const int first_slot = s;
    for (int w = 0; w < 3 && s < SFB_SLOTS; ++w, ++s) {
      const int width = gi->sfb_width[s];
      allowed[s] = slot_allowed(x + j, width, m, factor, ratio->energy.short_band[b][w],
                                ratio->threshold.short_band[b][w], &gi->band_above_cutoff[s], &count);
      j += width;
    }
    if (state->temporal_masking && s - first_slot == 3) {
      float* a = allowed + first_slot;
      // Part of a looser limit carries over to the next window, as masking fades with time. With
      // limits 10 and 2 and a decay of 0.37, the second becomes 2 + 8 * 0.37 = 4.96. The third
      // window then builds on the raised second one.
      if (a[0] > a[1]) a[1] += (a[0] - a[1]) * decay;
      if (a[1] > a[2]) a[2] += (a[1] - a[2]) * decay;
    }
  }
  return count;
}

void measure_noise(const granule_info* gi, const float allowed[SFB_SLOTS], float dist[SFB_SLOTS],
                   noise_result* result, quant_memo* memo) {
  const quantize_tables& qt = quant_tables();
  result->excess_noise_db = 0.0f;
  result->total_noise_db = 0.0f;
  result->peak_noise_db = -20.0f;
  result->excess_band_count = 0;
  result->excess_square_sum = 0;
  int j = 0;
  for (int s = 0; s < gi->psy_sfb_count && s < SFB_SLOTS; ++s) {
    const int width = gi->sfb_width[s];
    // The effective step exponent of the slot: a gain of 210 with subblock gain 1 and scalefactor
    // 3 at scale 0 gives 210 - 8 - 6 = 196.
    const int k = gi->global_gain - 8 * gi->subblock_gain[gi->sfb_window[s]] -
                  ((gi->scalefacs[s] + pretab_of(gi, s)) * (1 << (gi->scalefac_scale + 1)));
    float d;
    // An unchanged exponent is taken to mean unchanged noise. The stored logarithm also contains
    // the limit, so a memo is valid only for the same coefficients and the same allowed values.
    if (memo && memo->band_step[s] == k) {
      dist[s] = memo->band_noise[s] / allowed[s];
      d = memo->band_noise_db[s];
      j += width;
    } else {
      const float step = qt.noise_step[std::clamp(k + 116, 0, NOISE_STEP_TABLE_SIZE - 1)];
      int pairs = width / 2;
      if (j + width > gi->last_nonzero) pairs = std::max((gi->last_nonzero - j + 1) / 2, 0);
      const int end = std::min(j + 2 * pairs, GRANULE_LINES);
      float noise = 0.0f;
      // From count1_end on the lines are quantized to zero, so the noise is their full energy.
      // Between big_values and count1_end the magnitudes are 0 or 1, so the step itself is the
      // rebuilt value and no power lookup is needed.
      if (j >= gi->count1_end) {
        for (int l = j; l < end; ++l) noise += gi->coeffs[l] * gi->coeffs[l];
      } else if (j >= gi->big_values) {
        for (int l = j; l < end; ++l) {
          const float t = std::fabs(gi->coeffs[l]) - (gi->quantized[l] != 0 ? step : 0.0f);
          noise += t * t;
        }
      } else {
        for (int l = j; l < end; ++l) {
          const int q = std::clamp(gi->quantized[l], 0, MAGNITUDE_TABLE_SIZE - 1);
          const float t = std::fabs(gi->coeffs[l]) - qt.magnitude_power[q] * step;
          noise += t * t;
        }
      }
      j += width;
      dist[s] = noise / allowed[s];
      // This is a plain base-10 logarithm without the factor 10: noise equal to the limit gives 0,
      // ten times the limit gives 1. The lower bound keeps the logarithm finite when there is no
      // noise.
      d = static_cast<float>(approx_log2(std::max(dist[s], 1e-20f)) * LOG2_TO_LOG10);
      if (memo) {
        memo->band_step[s] = k;
        memo->band_noise[s] = noise;
        memo->band_noise_db[s] = d;
      }
    }
    result->total_noise_db += d;
    if (d > 0.0f) {
      result->excess_band_count += 1;
      result->excess_noise_db += d;
      // The excess is rounded to tenths and squared, so one bad slot weighs more than several mild
      // ones. 0.26 becomes 3 and adds 9; the minimum of 1 makes even a tiny excess count.
      const int tenths = std::max(1, static_cast<int>(10.0f * d + 0.5f));
      result->excess_square_sum += tenths * tenths;
    }
    result->peak_noise_db = std::max(result->peak_noise_db, d);
  }
  if (memo) memo->global_gain = gi->global_gain;
}

int compare_quantizations(int method, const noise_result* best, noise_result* cand, const granule_info* gi,
                          const float dist[SFB_SLOTS]) {
  const float bp = best->peak_noise_db, cp = cand->peak_noise_db;
  const float bt = best->total_noise_db, ct = cand->total_noise_db;
  const float be = best->excess_noise_db, ce = cand->excess_noise_db;
  bool better;
  switch (method) {
    case 0:
      better = cand->excess_band_count < best->excess_band_count ||
               (cand->excess_band_count == best->excess_band_count &&
                (ce < be || (nearly_equal(ce, be) && ct < bt)));
      break;
    case 1: better = cp < bp; break;
    case 2: better = ct < bt; break;
    case 3: better = ct < bt && cp < bp; break;
    case 4:
      better = (cp <= 0 && bp > 0.2f) || (cp <= 0 && bp < 0 && bp > cp - 0.2f && ct < bt) ||
               (cp <= 0 && bp > 0 && bp > cp - 0.2f && ct < bt + be) ||
               (cp > 0 && bp > -0.05f && bp > cp - 0.1f && ct + ce < bt + be) ||
               (cp > 0 && bp > -0.1f && bp > cp - 0.15f && ct + 2 * ce < bt + 2 * be);
      break;
    case 5: better = ce < be || (nearly_equal(ce, be) && ct < bt); break;
    case 6: better = ce < be || (nearly_equal(ce, be) && (cp < bp || (nearly_equal(cp, bp) && ct <= bt))); break;
    case 7: better = cand->excess_band_count < best->excess_band_count || ce < be; break;
    case 8: {
      double sum = 1e-37;
      for (int s = 0; s < gi->psy_sfb_count && s < SFB_SLOTS; ++s) {
        const double d = dist[s];
        // A slot exactly at its limit gives 0.368 + 0.632 = 1 and adds nothing. At twice the limit
        // it adds about 0.73, so the cube punishes large overshoot.
        sum += approx_log2(static_cast<float>(0.368 + 0.632 * d * d * d)) * LOG2_TO_LOG10;
      }
      // The sum replaces the candidate's peak value, so that a later comparison against it as the
      // best works on the same measure.
      cand->peak_noise_db = static_cast<float>(std::max(1e-20, sum));
      better = cand->peak_noise_db < bp;
      break;
    }
    default:
      if (best->excess_band_count > 0) {
        better = cand->excess_square_sum < best->excess_square_sum ||
                 (cand->excess_square_sum == best->excess_square_sum && cand->bit_count < best->bit_count);
      } else {
        better = cp < 0 && cp * 10 + cand->bit_count <= bp * 10 + best->bit_count;
      }
      break;
  }
  // Once the best has no slot over its limit, the candidate must also use fewer bits, whatever the
  // method. In the default method, a peak of -0.5 with 300 bits beats -0.2 with 298 by 295 to 296,
  // but is still refused here.
  if (best->excess_band_count == 0) better = better && cand->bit_count < best->bit_count;
  return better ? 1 : 0;
}

// Returns 1 when the scalefactors still fit and the search can go on, and 0 when it should stop.
// Either way the granule and xp may have been changed.
int amplify_and_check(encoder_state* state, granule_info* gi, const float dist[SFB_SLOTS], float xp[GRANULE_LINES],
                      int refine) {
  int starts[SFB_SLOTS + 1];
  slot_starts(gi, starts);
  const int count = std::min(gi->sfb_count, SFB_SLOTS);

  // 1. Amplify the slots at or above the trigger distortion.
  float trigger = 0.0f;
  for (int s = 0; s < count; ++s) trigger = std::max(trigger, dist[s]);
  int mode = state->shaping_amplify;
  if (mode == 3) mode = refine ? 2 : 1;
  // Mode 1 takes the square root of the worst ratio, so a worst of 9 amplifies slots from 3 up.
  // Mode 2 keeps the maximum and treats one slot per call. Other modes take the slots at or over
  // their limit; when none is, slots within 5 percent of the worst are taken.
  if (mode == 1) trigger = trigger > 1.0f ? std::sqrt(trigger) : trigger * 0.95f;
  else if (mode != 2) trigger = trigger > 1.0f ? 1.0f : trigger * 0.95f;
  const float step = gi->scalefac_scale ? AMPLIFY_STEP_COARSE : AMPLIFY_STEP;
  for (int s = 0; s < count; ++s) {
    if (dist[s] < trigger) continue;
    if (state->substep_method & 2) {
      state->half_step_flags[s] = !state->half_step_flags[s];
      // When the flag flips off in mode 2, the round ends without amplifying the slot.
      if (!state->half_step_flags[s] && mode == 2) break;
    }
    gi->scalefacs[s] += 1;
    // xp follows the scalefactor, so that the next quantization sees the amplified lines.
    scale_lines(gi, xp, starts[s], starts[s + 1], step);
    if (mode == 2) break;
  }

  // 2. Every slot amplified: nothing left to shape.
  if (all_amplified(gi)) return 0;

  // 3. Scalefactors still codable?
  if (count_scalefac_bits(state, gi) == 0) return 1;
  if (state->shaping_mode <= 1) return 0;

  // 4. Coarser scalefactors, or subblock gains for short blocks.
  std::fill(std::begin(state->half_step_flags), std::end(state->half_step_flags), 0);
  if (gi->scalefac_scale == 0) {
    for (int s = 0; s < count; ++s) {
      // Switching to the coarse scale halves the values, so odd ones are first raised by one fine
      // step and xp with them. A total of 5 becomes 6 and is stored as 3. The pretab share is
      // folded in here, which is why preflag is cleared only after the loop.
      int v = gi->scalefacs[s] + pretab_of(gi, s);
      if (v & 1) {
        v += 1;
        scale_lines(gi, xp, starts[s], starts[s + 1], AMPLIFY_STEP);
      }
      gi->scalefacs[s] = v / 2;
    }
    gi->preflag = 0;
    gi->scalefac_scale = 1;
  } else {
    // The scale is already coarse, so short blocks have subblock gain as the last way out, and
    // long blocks have none.
    if (gi->block_type != BLOCK_SHORT || state->subblock_gain_use <= 0) return 0;
    if (!raise_subblock_gains(state, gi, xp) || all_amplified(gi)) return 0;
  }

  // 5.
  return count_scalefac_bits(state, gi) == 0 ? 1 : 0;
}

void truncate_small_values(encoder_state* state, granule_info* gi, const float allowed[SFB_SLOTS],
                           float work[GRANULE_LINES]) {
  const int sub = state->substep_method;
  if (sub & 128) return;
  if (gi->block_type == BLOCK_SHORT && !(sub & 4)) return;

  float dist[SFB_SLOTS];
  noise_result result;
  // No memo is passed, so the noise is measured afresh and a memo kept by the caller stays
  // untouched.
  measure_noise(gi, allowed, dist, &result, nullptr);
  // Lines already quantized to zero enter as 0, so they cost nothing below.
  for (int i = 0; i < GRANULE_LINES; ++i) work[i] = gi->quantized[i] != 0 ? std::fabs(gi->coeffs[i]) : 0.0f;

  int starts[SFB_SLOTS + 1];
  slot_starts(gi, starts);
  for (int s = gi->block_type == BLOCK_SHORT ? 6 : 8; s < gi->psy_sfb_count && s < SFB_SLOTS; ++s) {
    if (dist[s] >= 1.0f) continue;
    const int j = starts[s];
    const int width = std::min(gi->sfb_width[s], GRANULE_LINES - j);
    if (width <= 0) continue;
    float* v = work + j;
    std::sort(v, v + width);
    if (v[width - 1] == 0.0f) continue;
    // The unused part of the limit: at a ratio of 0.75 and a limit of 20 there is room for 5 more.
    float budget = (1.0f - dist[s]) * allowed[s];
    float threshold = 0.0f;
    int start = 0;
    while (start < width) {
      int same = 1;
      while (start + same < width && nearly_equal(v[start], v[start + same])) ++same;
      // Equal magnitudes are paid for together, because the threshold below would drop them all at
      // once. With a budget of 5 and sorted values 0, 1, 1, 2, the ones cost 2 and leave 3; the 2
      // would cost 4, so the threshold is 1.
      const float cost = v[start] * v[start] * static_cast<float>(same);
      if (budget < cost) {
        if (start != 0) threshold = v[start - 1];
        break;
      }
      budget -= cost;
      start += same;
    }
    if (threshold == 0.0f) continue;
    // Sorting lost the positions in work, so the lines are found again by comparing the
    // coefficients with the threshold.
    for (int l = j; l < j + width; ++l)
      if (std::fabs(gi->coeffs[l]) <= threshold) gi->quantized[l] = 0;
  }
  // Dropping values changes the coded size, so the stored length has to be counted again.
  gi->part2_3_length = count_granule_bits(state, gi, nullptr);
}

void mid_side_convert(side_info* side, int gr) {
  float* l = side->granules[gr][0].coeffs;
  float* r = side->granules[gr][1].coeffs;
  for (int i = 0; i < GRANULE_LINES; ++i) {
    // Both inputs are copied first because the result overwrites them. The factor 1 / sqrt(2)
    // keeps the energy: 3 and 1 become about 2.83 and 1.41, with a sum of squares of 10 before and
    // after. Lines are paired by index, so both channels need the same line order.
    const float a = l[i], b = r[i];
    l[i] = (a + b) * 0.70710677f;
    r[i] = (a - b) * 0.70710677f;
  }
}
