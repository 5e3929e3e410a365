/*
 * Chooses a bitrate index for each frame and codes its granules, in two ways. The average loop
 * turns the mean bitrate and pe into bit targets, quantizes and charges each granule once, then
 * looks for the smallest index whose budget is not negative. The old variable loop prepares noise
 * limits and bit bounds, bisects each granule, and repeats the whole frame under looser limits
 * until its bits fit; only then are the granules charged. state->bitrate_index serves as an input
 * to the budget calls, so it is changed repeatedly before its final value is set.
 */
#include "encoder/quantize_abr_vbr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/huffman.h"
#include "encoder/psy_model.h"
#include "encoder/quantize.h"
#include "encoder/quantize_cbr.h"

namespace {

// Retries allowed after the first attempt; the test follows a complete attempt, so a frame is
// quantized at most 65 times.
constexpr int MAX_PRESSURE_ROUNDS = 64;

// Decibels to an energy factor: 0 dB gives 1, 10 dB gives 10, and -3 dB about 0.5.
float masking_scale_of(float offset_db) { return static_cast<float>(std::pow(10.0, 0.1 * offset_db)); }

// Final steps of a coded granule: scalefactor settling, region split, and its bits out of the
// reservoir.
void finish_granule(encoder_state* state, int gr, int ch) {
  // The charge comes last so that it sees the granule as the scalefactor and region steps left it.
  granule_info* gi = &state->l3_side.granules[gr][ch];
  finalize_scalefactors(state, gr, ch, &state->l3_side);
  if (state->huffman_search == 1) search_region_division(state, gi);
  charge_granule(state, gi);
}

// Multiplies in 64 bits before dividing, and truncates: 3000 scaled by 6000/8000 gives 2250.
// Rounding down keeps scaled shares from adding up to more than num. den must not be zero, so
// callers scale only when the sum is positive.
int scale_int(int value, int num, int den) {
  return static_cast<int>(static_cast<long long>(value) * num / den);
}

}  // namespace

void abr_bit_targets(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2], int t[2][2],
                     int* silence_bits, int* frame_limit) {
  const int g = state->granules_per_frame;
  const int n = state->output_channels;
  int unused = 0;
  // The budget calls read the index from state: the largest frame gives the limit, then index 1
  // gives the silence share. Index 1 stays set until the caller picks the real one.
  state->bitrate_index = state->vbr_max_index;
  *frame_limit = begin_frame_budget(state, &unused);
  state->bitrate_index = 1;
  *silence_bits = (frame_bits(state) - 8 * state->sideinfo_len) / (g * n);

  long long total = static_cast<long long>(state->abr_target_kbps) * g * 576 * 1000;
  if (state->substep_method & 1) total = static_cast<long long>(static_cast<double>(total) * 1.09);
  // Bits per frame less side information, shared equally. At 128 kbps, 44100 Hz, two granules, two
  // channels and a sideinfo_len of 36: 147456000 / 44100 = 3343, minus 288 is 3055, and a quarter
  // of that is 763.
  const int mean = static_cast<int>((total / state->output_rate_hz - 8 * state->sideinfo_len) / (n * g));

  // Holds back part of the mean for demanding granules: a compression ratio of 5.5 or less keeps
  // all of it, 11 keeps 93 %, and beyond about 13.4 the floor of 90 % applies.
  float res = 0.93f + 0.07f * (11.0f - state->compression_ratio) / 5.5f;
  res = std::clamp(res, 0.9f, 1.0f);

  for (int gr = 0; gr < g; ++gr) {
    int sum = 0;
    for (int ch = 0; ch < n; ++ch) {
      t[gr][ch] = static_cast<int>(res * static_cast<float>(mean));
      // Entropy above 700 earns extra bits, 500 of them at 1400, capped at one and a half times
      // the mean. A short block that passes the threshold gets at least half the mean.
      if (pe[gr][ch] > 700.0f) {
        int a = static_cast<int>((pe[gr][ch] - 700.0f) / 1.4f);
        if (state->l3_side.granules[gr][ch].block_type == BLOCK_SHORT) a = std::max(a, mean / 2);
        a = std::clamp(a, 0, 3 * mean / 2);
        t[gr][ch] += a;
      }
      t[gr][ch] = std::min(t[gr][ch], MAX_CHANNEL_GRANULE_BITS);
      sum += t[gr][ch];
    }
    if (sum > MAX_GRANULE_BITS)
      for (int ch = 0; ch < n; ++ch) t[gr][ch] = scale_int(t[gr][ch], MAX_GRANULE_BITS, sum);
  }
  if (state->mode_extension == MODE_EXT_MS)
    for (int gr = 0; gr < g; ++gr) shift_side_bits(t[gr], ms_energy_ratio[gr], n * mean, MAX_GRANULE_BITS);

  int sum = 0;
  for (int gr = 0; gr < g; ++gr)
    for (int ch = 0; ch < n; ++ch) {
      t[gr][ch] = std::min(t[gr][ch], MAX_CHANNEL_GRANULE_BITS);
      sum += t[gr][ch];
    }
  // The granule limits alone do not bound the frame, so all targets shrink in proportion when
  // their sum exceeds the largest frame.
  if (sum > *frame_limit && sum > 0)
    for (int gr = 0; gr < g; ++gr)
      for (int ch = 0; ch < n; ++ch) t[gr][ch] = scale_int(t[gr][ch], *frame_limit, sum);
}

void abr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                        const psy_ratio ratio[2][2]) {
  side_info* side = &state->l3_side;
  int targets[2][2] = {};
  int silence_bits = 0;
  int frame_limit = 0;
  abr_bit_targets(state, pe, ms_energy_ratio, targets, &silence_bits, &frame_limit);

  float xp[GRANULE_LINES];
  float allowed[SFB_SLOTS];
  for (int gr = 0; gr < state->granules_per_frame; ++gr) {
    if (state->mode_extension == MODE_EXT_MS) mid_side_convert(side, gr);
    for (int ch = 0; ch < state->output_channels; ++ch) {
      granule_info* gi = &side->granules[gr][ch];
      state->masking_scale = masking_scale_of(gi->block_type == BLOCK_SHORT ? state->mask_offset_short_db
                                                                            : state->mask_offset_long_db);
      granule_init(state, gi);
      if (prepare_magnitudes(state, gi, xp) == 1) {
        // With no slot above its ATH-based limit, the share of the smallest frame is enough. The
        // search still runs, with that lower target.
        if (allowed_noise(state, &ratio[gr][ch], gi, allowed) == 0) targets[gr][ch] = silence_bits;
        search_quantization(state, gi, allowed, xp, ch, targets[gr][ch]);
      }
      finish_granule(state, gr, ch);
    }
  }

  // The smallest frame after which the reservoir is not negative.
  int mean_bits = 0;
  // All granules are already charged here, so a negative budget means that this index cannot pay
  // for them. mean_bits must belong to the index finally set, which is why the fallback to the
  // largest index calls the budget again.
  int index = state->vbr_min_index;
  for (; index <= state->vbr_max_index; ++index) {
    state->bitrate_index = index;
    if (begin_frame_budget(state, &mean_bits) >= 0) break;
  }
  if (index > state->vbr_max_index) {
    state->bitrate_index = state->vbr_max_index;
    begin_frame_budget(state, &mean_bits);
  }
  end_frame_budget(state, mean_bits);
}

void frame_sizes_by_index(encoder_state* state, int sizes[16]) {
  int unused = 0;
  // Entry 0 is left untouched, and vbr_max_index must not exceed 15, the last element of sizes.
  for (int i = 1; i <= state->vbr_max_index; ++i) {
    state->bitrate_index = i;
    sizes[i] = begin_frame_budget(state, &unused);
  }
}

int old_vbr_prepare(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                    const psy_ratio ratio[2][2], float allowed[2][2][SFB_SLOTS], int frame_sizes[16], int lo[2][2],
                    int hi[2][2], int over[2][2]) {
  side_info* side = &state->l3_side;
  const int g = state->granules_per_frame;
  int unused = 0;
  state->bitrate_index = state->vbr_max_index;
  const int avg = begin_frame_budget(state, &unused) / g;
  frame_sizes_by_index(state, frame_sizes);

  bool silent = true;
  int sum = 0;
  for (int gr = 0; gr < g; ++gr) {
    const int limit = granule_bit_targets(state, pe, hi[gr], avg, gr, 0);
    if (state->mode_extension == MODE_EXT_MS) {
      mid_side_convert(side, gr);
      shift_side_bits(hi[gr], ms_energy_ratio[gr], avg, limit);
    }
    for (int ch = 0; ch < state->output_channels; ++ch) {
      granule_info* gi = &side->granules[gr][ch];
      // A logistic curve in pe lowers the masking scale for demanding granules. At pe = 1050, e is
      // 1, so the offset drops by 0.59 dB for long blocks and 1.14 dB for short ones; at pe = 0 it
      // rises by a small fraction of a decibel.
      const double e = std::exp(3.5 - pe[gr][ch] / 300.0);
      if (gi->block_type != BLOCK_SHORT) {
        const double a = 1.28 / (1.0 + e) - 0.05;
        state->masking_scale = masking_scale_of(static_cast<float>(state->mask_offset_long_db - a));
      } else {
        const double a = 2.56 / (1.0 + e) - 0.14;
        state->masking_scale = masking_scale_of(static_cast<float>(state->mask_offset_short_db - a));
      }
      granule_init(state, gi);
      over[gr][ch] = allowed_noise(state, &ratio[gr][ch], gi, allowed[gr][ch]);
      if (over[gr][ch] != 0) silent = false;
      lo[gr][ch] = 126;
      sum += hi[gr][ch];
    }
  }
  const int largest = frame_sizes[state->vbr_max_index];
  for (int gr = 0; gr < g; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch) {
      if (sum > largest && sum > 0) hi[gr][ch] = scale_int(hi[gr][ch], largest, sum);
      // Done after the scaling, so that a small upper bound pulls the lower one down with it and
      // lo never exceeds hi.
      lo[gr][ch] = std::min(lo[gr][ch], hi[gr][ch]);
    }
  return silent ? 1 : 0;
}

void search_bits_for_granule(encoder_state* state, granule_info* gi, const float allowed[SFB_SLOTS],
                             float xp[GRANULE_LINES], int ch, int lo, int hi) {
  const int top = hi;
  int mid = (lo + hi) / 2;
  int found = 0;
  const int sfb21_extra = state->use_sfb21_extra;
  granule_info best;
  float best_xp[GRANULE_LINES];
  int d;
  do {
    // Trials within 42 bits of the original upper bound ignore the extra top-band condition; with
    // top = 1000 that means mid above 958. The caller's setting is restored after the loop.
    state->use_sfb21_extra = mid > top - 42 ? 0 : sfb21_extra;
    const int r = search_quantization(state, gi, allowed, xp, ch, mid);
    // Success continues below the bits really used, failure above the trial count. From [126,
    // 1000] the first trial is 563; if it succeeds with 540 bits, hi becomes 508 and the next
    // trial is 317; if that fails, lo becomes 349.
    if (r <= 0) {
      found = 1;
      std::memcpy(&best, gi, sizeof(best));
      std::memcpy(best_xp, xp, sizeof(best_xp));
      hi = gi->part2_3_length - 32;
    } else {
      lo = mid + 32;
      // A failed trial has altered the granule and its magnitudes, so both go back to the last
      // success together. Before any success there is nothing to restore, and the next trial
      // continues from the failed one.
      if (found) {
        found = 2;
        std::memcpy(gi, &best, sizeof(best));
        std::memcpy(xp, best_xp, sizeof(best_xp));
      }
    }
    d = hi - lo;
    mid = (lo + hi) / 2;
  } while (d > 12);
  state->use_sfb21_extra = sfb21_extra;
  if (found == 2) std::memcpy(gi->quantized, best.quantized, sizeof(gi->quantized));
}

void raise_bit_pressure(encoder_state* state, float allowed[2][2][SFB_SLOTS], const int lo[2][2], int hi[2][2]) {
  for (int gr = 0; gr < state->granules_per_frame; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch) {
      const granule_info* gi = &state->l3_side.granules[gr][ch];
      float* a = allowed[gr][ch];
      int slot = 0;
      // The factor grows with the square of the band number, about 1.026 at band 21, and
      // multiplies in place, so repeated rounds accumulate. Short bands continue in the slots
      // after the long ones, three windows sharing one factor.
      for (int s = 0; s < gi->psy_long_sfb_count && slot < SFB_SLOTS; ++s, ++slot)
        a[slot] *= static_cast<float>(1.0 + 0.029 * s * s / (22.0 * 22.0));
      if (gi->block_type == BLOCK_SHORT)
        for (int b = gi->first_short_sfb; b < 13; ++b) {
          const float f = static_cast<float>(1.0 + 0.029 * b * b / (13.0 * 13.0));
          for (int w = 0; w < 3 && slot < SFB_SLOTS; ++w, ++slot) a[slot] *= f;
        }
      hi[gr][ch] = static_cast<int>(std::max(static_cast<double>(lo[gr][ch]), 0.9 * hi[gr][ch]));
    }
}

void old_vbr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                            const psy_ratio ratio[2][2]) {
  side_info* side = &state->l3_side;
  const int g = state->granules_per_frame;
  const int n = state->output_channels;
  float allowed[2][2][SFB_SLOTS] = {};
  int sizes[16] = {};
  int lo[2][2] = {}, hi[2][2] = {}, over[2][2] = {};
  const int silent = old_vbr_prepare(state, pe, ms_energy_ratio, ratio, allowed, sizes, lo, hi, over);

  // A retry starts every granule again from its prepared state, so that no scalefactor of the
  // previous attempt stays behind without its amplification.
  granule_info prepared[2][2];
  for (int gr = 0; gr < g; ++gr)
    for (int ch = 0; ch < n; ++ch) std::memcpy(&prepared[gr][ch], &side->granules[gr][ch], sizeof(granule_info));

  float xp[GRANULE_LINES];
  int mean_bits = 0;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0)
      for (int gr = 0; gr < g; ++gr)
        for (int ch = 0; ch < n; ++ch) std::memcpy(&side->granules[gr][ch], &prepared[gr][ch], sizeof(granule_info));
    int used = 0;
    for (int gr = 0; gr < g; ++gr)
      for (int ch = 0; ch < n; ++ch) {
        granule_info* gi = &side->granules[gr][ch];
        // Magnitudes are rebuilt on every attempt because the search scales them. Skipped granules
        // add nothing to used.
        if (prepare_magnitudes(state, gi, xp) == 0 || hi[gr][ch] <= 0) continue;
        search_bits_for_granule(state, gi, allowed[gr][ch], xp, ch, lo[gr][ch], hi[gr][ch]);
        // Truncation waits until the bisection is over, since search_quantization leaves it out in
        // the variable modes.
        if (state->substep_method & 1) truncate_small_values(state, gi, allowed[gr][ch], xp);
        used += gi->part2_3_length + gi->part2_bits;
      }
    // A silent frame may drop below the configured minimum index unless that minimum is enforced.
    int index = silent && !state->enforce_min_bitrate ? 1 : state->vbr_min_index;
    while (index < state->vbr_max_index && sizes[index] < used) ++index;
    state->bitrate_index = index;
    if (begin_frame_budget(state, &mean_bits) >= used) break;
    // The bounds stop shrinking at their lower ends long before this; stop rather than spin.
    if (attempt >= MAX_PRESSURE_ROUNDS) break;
    raise_bit_pressure(state, allowed, lo, hi);
  }
  // Charging waits for the accepted attempt; inside the loop each retry would charge the reservoir
  // again.
  for (int gr = 0; gr < g; ++gr)
    for (int ch = 0; ch < n; ++ch) finish_granule(state, gr, ch);
  end_frame_budget(state, mean_bits);
}
