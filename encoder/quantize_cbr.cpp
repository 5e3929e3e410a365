/*
 * Quantizes granules to a bit target, and supplies the search that other rate loops reuse. The
 * frame loop splits the budget between channels by pe, moves bits from side to mid, then sets
 * noise limits and searches each granule. That search first finds a global gain that meets the
 * target, then repeatedly amplifies distorted slots, raises the gain until the bits fit again, and
 * keeps the better result. Each granule is charged before the next one asks for its budget, and
 * the gain found for a channel seeds its next search.
 */
#include "encoder/quantize_cbr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/bit_reservoir.h"
#include "encoder/frame_encoder.h"
#include "encoder/encoder_state.h"
#include "encoder/huffman.h"
#include "encoder/psy_model.h"
#include "encoder/quantize.h"

namespace {

// Too large to bind, so the second gain loop does nothing until a candidate has been accepted.
constexpr int NO_BEST_BITS = 9999999;
constexpr int NO_STEP_KEY = -100000;  // below every step key a granule can have

enum search_direction { DIRECTION_NONE, DIRECTION_UP, DIRECTION_DOWN };

bool variable_bitrate(int mode) { return mode == RATE_VBR_NEW || mode == RATE_VBR_OLD || mode == RATE_VBR_MTRH; }

// Raises the work granule's global gain one step at a time until its bits do not exceed limit.
// Returns false when the gain passes max_gain first.
bool raise_gain_until(encoder_state* state, granule_info* w, const float* xp, quant_memo* memo, int* bits,
                      int limit, int max_gain) {
  // Raising the gain coarsens the quantization and so saves bits. On failure the gain is already
  // one past max_gain and bits belongs to the step before, so the caller must discard the work
  // granule.
  while (*bits > limit) {
    w->global_gain += 1;
    if (w->global_gain > max_gain) return false;
    *bits = quantize_and_count(state, xp, w, memo);
  }
  return true;
}

// A memo that matches no step key.
void clear_memo(quant_memo* memo) {
  *memo = quant_memo{};
  for (int& k : memo->band_step) k = NO_STEP_KEY;
}

}  // namespace

int granule_bit_targets(encoder_state* state, const float pe[2][2], int targets[2], int mean_bits, int gr,
                        int cbr) {
  int target = 0, extra = 0;
  granule_budget(state, mean_bits, &target, &extra, cbr);
  const int limit = std::min(target + extra, MAX_GRANULE_BITS);
  const int n = std::max(state->output_channels, 1);

  int add[2] = {0, 0};
  int sum = 0;
  for (int ch = 0; ch < n; ++ch) {
    // The base share is equal; pe then asks for more in proportion to its excess over 700. A share
    // of 750 with pe = 1050 asks for 375 more, while pe below 700 takes nothing away.
    targets[ch] = std::min(MAX_CHANNEL_GRANULE_BITS, target / n);
    // Clamped before the conversion, so that no entropy value can overflow it.
    const float wanted = targets[ch] * pe[gr][ch] / 700.0f - targets[ch];
    int a = wanted > 0.0f ? static_cast<int>(std::min(wanted, static_cast<float>(3 * mean_bits / 4))) : 0;
    a = std::max(a, 0);
    if (targets[ch] + a > MAX_CHANNEL_GRANULE_BITS) a = std::max(0, MAX_CHANNEL_GRANULE_BITS - targets[ch]);
    add[ch] = a;
    sum += a;
  }
  // Requests above the reservoir's extra are cut in proportion: two requests of 375 against an
  // extra of 500 become 250 each.
  if (sum > extra && sum > 0) {
    for (int ch = 0; ch < n; ++ch) add[ch] = static_cast<int>(static_cast<long long>(extra) * add[ch] / sum);
  }
  int total = 0;
  for (int ch = 0; ch < n; ++ch) {
    targets[ch] += add[ch];
    extra -= add[ch];
    total += targets[ch];
  }
  if (total > MAX_GRANULE_BITS) {
    for (int ch = 0; ch < n; ++ch)
      targets[ch] = static_cast<int>(static_cast<long long>(targets[ch]) * MAX_GRANULE_BITS / total);
  }
  return limit;
}

void shift_side_bits(int targets[2], float side_ratio, int mean_bits, int limit) {
  // The less energy in the side channel, the more moves: a third of the average target at ratio 0,
  // nothing from 0.5 upwards. With ratio 0.1 and targets of 1000 each, about 264 bits move.
  float f = 0.33f * (0.5f - side_ratio) / 0.5f;
  f = std::clamp(f, 0.0f, 0.5f);
  int move = static_cast<int>(f * 0.5f * static_cast<float>(targets[0] + targets[1]));
  move = std::min(move, MAX_CHANNEL_GRANULE_BITS - targets[0]);
  move = std::max(move, 0);
  // The move leaves the side channel at least 125 bits, and a side target already below that gives
  // nothing. When mid already has mean_bits or more, the side target still shrinks but mid does
  // not grow.
  if (targets[1] >= 125) {
    if (targets[1] - move > 125) {
      if (targets[0] < mean_bits) targets[0] += move;
      targets[1] -= move;
    } else {
      targets[0] += targets[1] - 125;
      targets[1] = 125;
    }
  }
  const int sum = targets[0] + targets[1];
  if (sum > limit && sum > 0) {
    targets[0] = static_cast<int>(static_cast<long long>(limit) * targets[0] / sum);
    targets[1] = static_cast<int>(static_cast<long long>(limit) * targets[1] / sum);
  }
}

int search_global_gain(encoder_state* state, granule_info* gi, int desired, int ch, const float xp[GRANULE_LINES]) {
  // Starts from the channel's previous gain and step. The step stays constant until the direction
  // reverses, then halves on every move: from 180 with step 4, two results too large lead to 188,
  // and two too small then lead to 186 and 185, where step 1 ends the loop.
  int step = std::max(state->gain_search_step[ch], 1);
  const int start = state->last_global_gain[ch];
  gi->global_gain = std::clamp(start, 0, 255);
  // Scalefactor bits are paid from the same target, so only the remainder is available for the
  // coefficients.
  desired -= gi->part2_bits;
  search_direction direction = DIRECTION_NONE;
  bool overshot = false;
  int bits;
  for (;;) {
    bits = quantize_and_count(state, xp, gi, nullptr);
    if (step == 1 || bits == desired) break;
    if (bits > desired) {
      if (direction == DIRECTION_DOWN) overshot = true;
      if (overshot) step /= 2;
      direction = DIRECTION_UP;
      gi->global_gain += step;
    } else {
      if (direction == DIRECTION_UP) overshot = true;
      if (overshot) step /= 2;
      direction = DIRECTION_DOWN;
      gi->global_gain -= step;
    }
    // Hitting an end of the range counts as an overshoot, so the step shrinks and the loop cannot
    // stay there.
    if (gi->global_gain < 0 || gi->global_gain > 255) {
      gi->global_gain = std::clamp(gi->global_gain, 0, 255);
      overshot = true;
    }
    step = std::max(step, 1);
  }
  // The bisection may stop on the side with too many bits; single steps upwards then settle it, as
  // far as gain 255 allows.
  while (bits > desired && gi->global_gain < 255) {
    gi->global_gain += 1;
    bits = quantize_and_count(state, xp, gi, nullptr);
  }
  // A gain that fell by 4 or more makes the next search start with the wider step.
  state->gain_search_step[ch] = start - gi->global_gain >= 4 ? 4 : 2;
  state->last_global_gain[ch] = gi->global_gain;
  gi->part2_3_length = bits;
  return bits;
}

int search_quantization(encoder_state* state, granule_info* gi, const float allowed[SFB_SLOTS],
                        float xp[GRANULE_LINES], int ch, int target) {
  search_global_gain(state, gi, target, ch, xp);
  // Without noise shaping nothing is measured; the nonzero result makes a bit bisection treat the
  // trial as failed.
  if (state->shaping_mode == 0) return 100;

  quant_memo memo;
  clear_memo(&memo);
  float dist[SFB_SLOTS] = {};
  noise_result best{};
  measure_noise(gi, allowed, dist, &best, &memo);
  best.bit_count = gi->part2_3_length;

  // The work copy and the saved magnitudes live with the caller's granule for the whole search.
  granule_info work;
  // Trials change only the work copy, while gi holds the best quantization so far and saved the
  // magnitudes that match its scalefactors.
  std::memcpy(&work, gi, sizeof(granule_info));
  float saved[GRANULE_LINES];
  std::memcpy(saved, xp, sizeof(saved));
  int best_bits = NO_BEST_BITS;
  int refine = 0;
  int refine_start_gain = 0;
  const int method = gi->block_type == BLOCK_SHORT ? state->noise_compare_short : state->noise_compare_long;

  for (;;) {
    int age = 0;
    while (work.global_gain + work.scalefac_scale < 255) {
      const int limit = (state->substep_method & 2) ? 20 : 3;
      // Ends the pass once a slot just past the last scalefactor band, or any of the three windows
      // there in a short block, exceeds its allowed noise.
      if (state->use_sfb21_extra) {
        const int top = work.sfb_count;
        if (top < SFB_SLOTS && dist[top] > 1.0f) break;
        if (work.block_type == BLOCK_SHORT && top + 2 < SFB_SLOTS && (dist[top + 1] > 1.0f || dist[top + 2] > 1.0f))
          break;
      }
      if (amplify_and_check(state, &work, dist, xp, refine) == 0) break;
      const int max_gain = work.scalefac_scale ? 254 : 255;
      // Recomputed each round, because amplification can change the bits that the scalefactors
      // take.
      const int room = target - work.part2_bits;
      if (room <= 0) break;

      int bits = quantize_and_count(state, xp, &work, &memo);
      if (!raise_gain_until(state, &work, xp, &memo, &bits, room, max_gain)) break;
      // Once the best result has no slot over its limit, a candidate must also stay within
      // best_bits.
      if (best.excess_band_count == 0 && !raise_gain_until(state, &work, xp, &memo, &bits, best_bits, max_gain)) break;
      work.part2_3_length = bits;

      noise_result candidate{};
      measure_noise(&work, allowed, dist, &candidate, &memo);
      candidate.bit_count = bits;
      if (compare_quantizations(method, &best, &candidate, &work, dist)) {
        // Read before gi is overwritten, so this is the length of the quantization being replaced.
        best_bits = gi->part2_3_length;
        best = candidate;
        std::memcpy(gi, &work, sizeof(granule_info));
        age = 0;
        std::memcpy(saved, xp, sizeof(saved));
      } else if (!state->full_outer_search) {
        // age counts candidates in a row without improvement. It ends the pass after 3, or 20 with
        // the substep bit, but only if the best has no excess slots; a full outer search ignores
        // it.
        age += 1;
        if (age > limit && best.excess_band_count == 0) break;
        if (state->shaping_amplify == 3 && refine &&
            (age > 30 || work.global_gain - refine_start_gain > 15))
          break;
      }
    }
    // The second pass restarts from the best result with its own magnitudes and passes refine = 1
    // to the amplification.
    if (state->shaping_amplify == 3 && refine == 0) {
      std::memcpy(&work, gi, sizeof(granule_info));
      std::memcpy(xp, saved, sizeof(saved));
      refine_start_gain = gi->global_gain;
      refine = 1;
      clear_memo(&memo);  // the work copy changed under the memo
      continue;
    }
    break;
  }

  // Variable modes may search the same granule again, so xp must match gi on return.
  if (variable_bitrate(state->bitrate_mode)) {
    std::memcpy(xp, saved, sizeof(saved));
  } else if (state->substep_method & 1) {
    truncate_small_values(state, gi, allowed, xp);
  }
  return best.excess_band_count;
}

void cbr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                        const psy_ratio ratio[2][2]) {
  side_info* side = &state->l3_side;
  int mean_bits = 0;
  begin_frame_budget(state, &mean_bits);
  float xp[GRANULE_LINES];
  float allowed[SFB_SLOTS];
  for (int gr = 0; gr < state->granules_per_frame; ++gr) {
    int targets[2] = {0, 0};
    // The granule index doubles as the cbr argument: 0 for the first granule, 1 for the second.
    const int limit = granule_bit_targets(state, pe, targets, mean_bits, gr, gr);
    // Conversion needs both channels unquantized, so it precedes the channel loop.
    if (state->mode_extension == MODE_EXT_MS) {
      mid_side_convert(side, gr);
      shift_side_bits(targets, ms_energy_ratio[gr], mean_bits, limit);
    }
    for (int ch = 0; ch < state->output_channels; ++ch) {
      granule_info* gi = &side->granules[gr][ch];
      const float offset_db = gi->block_type == BLOCK_SHORT ? state->mask_offset_short_db : state->mask_offset_long_db;
      state->masking_scale = static_cast<float>(std::pow(10.0, 0.1 * offset_db));
      granule_init(state, gi);
      // A silent granule skips the search but is still finalized and charged.
      if (prepare_magnitudes(state, gi, xp) == 1) {
        allowed_noise(state, &ratio[gr][ch], gi, allowed);
        search_quantization(state, gi, allowed, xp, ch, targets[ch]);
      }
      finalize_scalefactors(state, gr, ch, side);
      if (state->huffman_search == 1) search_region_division(state, gi);
      charge_granule(state, gi);
    }
  }
  end_frame_budget(state, mean_bits);
}
