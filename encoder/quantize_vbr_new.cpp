/*
 * Codes a frame at variable bitrate by working from allowed noise to bits, not the other way
 * round. vbr_frame_loop has vbr_prepare set bit budgets and allowed noise, lets vbr_quantize_frame
 * quantize all granules, then picks a bitrate index whose capacity holds the result and charges
 * the reservoir. Inside the quantizer each slot gets a desired step index, and a constrain
 * function turns those indices into global gain, subblock gains and scalefactors that the
 * bitstream can carry. Only if that first result breaks a bit limit are the budgets shared out
 * again and the indices flattened until they fit. The granule_info records hold the current trial,
 * so whichever trial runs last is the one that gets coded.
 */
#include "encoder/quantize_vbr_new.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/bit_reservoir.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/huffman.h"
#include "encoder/huffman_tables.h"
#include "encoder/psy_model.h"
#include "encoder/quantize.h"
#include "encoder/quantize_cbr.h"
#include "encoder/quantize_tables.h"
#include "encoder/report.h"

namespace {

// Largest scalefactor each slot can carry: short slots, long bands, and the MPEG-2 long bands with
// preflag (whose partition allows fewer bits per scalefactor).
constexpr int SHORT_SF_RANGE[SFB_SLOTS] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                           15, 15, 15, 15, 15, 7,  7,  7,  7,  7,  7,  7,  7,
                                           7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  0,  0,  0};
// Slots without an initializer are zero. A range of 0 means the slot carries no scalefactor, so
// its step can come only from the gains and, with preflag, the pretab.
constexpr int LONG_SF_RANGE[SFB_SLOTS] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 7, 7,
                                          7,  7,  7,  7,  7,  7,  7,  7,  0,  0,  0,  0, 0};
constexpr int LONG_SF_RANGE_LSF_PREFLAG[SFB_SLOTS] = {7, 7, 7, 7, 7, 7, 3, 3, 3, 3, 3, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr int STEP_COUNT = 256;  // step indices 0..255
constexpr float MAX_QUANT_VALUE_F = 8206.0f;

// Returns 0 past band 21, so loops over all slots can call it without their own bounds test.
inline int pretab(int b) { return b < 22 ? PRETAB[b] : 0; }

// Rounds a non-negative float below 2^22 to the nearest integer, ties to even.
inline float round_even(float x) {
  // At 2^23 a float has no fraction bits left, so the addition itself does the rounding: 2.5
  // becomes 2 and 3.5 becomes 4. This relies on the default rounding mode and on the compiler not
  // simplifying the add and subtract away.
  const float t = x + 8388608.0f;
  return t - 8388608.0f;
}

// The full quantization of one x^(3/4) value already multiplied by its step factor: the nearest
// integer after the magnitude-domain rounding offset.
inline int quantize_value(float t, const quantize_tables& qt) {
  // Written as a negated comparison so that a NaN also ends up here instead of reaching the
  // integer conversion. The result is still a valid index into magnitude_power.
  if (!(t < 8207.0f)) return MAGNITUDE_TABLE_SIZE - 1;  // past every table; the count rejects it
  // The first rounding only selects which offset applies; the second gives the value. For t =
  // 0.55, r is 1, the offset is about -0.095 and the sum 0.455 rounds to 0, while t = 0.6 gives
  // 0.505 and so 1.
  int r = static_cast<int>(round_even(t));
  r = std::clamp(r, 0, MAGNITUDE_TABLE_SIZE - 1);
  const int q = static_cast<int>(round_even(t + qt.rounding_offset[r]));
  return std::clamp(q, 0, MAGNITUDE_TABLE_SIZE - 1);
}

// Declared ahead because the function types below take a pointer to the struct that stores them.
struct vbr_channel_work;
using constrain_function = void (*)(vbr_channel_work* work, const int desired[SFB_SLOTS],
                                    const int lowest[SFB_SLOTS], int max_desired);
using find_function = int (*)(const float* coeffs, const float* xp, float allowed, int width, int lowest);

// What the per-band searches and the constraint steps of one granule and channel work on.
struct vbr_channel_work {
  constrain_function constrain;
  find_function find_band_scalefac;
  const float* xp;
  encoder_state* state;
  granule_info* gi;
  // Highest of the lowest usable indices over the slots scanned by band_scalefactors. A global
  // gain at or above it keeps every scanned magnitude within the codable range before scalefactors
  // are applied.
  int min_gain_long;
  // The same limit for each window, with slot index modulo 3 as the window; it caps the subblock
  // gains.
  int min_gain_short[3];
};

// Noise of a band's lines quantized at step index s.
float band_noise(const float* coeffs, const float* xp, int width, int s) {
  // The two tables are inverse to each other: noise_step[s + 116] is 2^(0.25 (s - 210)), which is
  // quant_step_factor[s] to the power -4/3. At s = 210 both are 1. The largest index, 255 + 116 =
  // 371, stays inside the noise table.
  const quantize_tables& qt = quant_tables();
  const float factor = qt.quant_step_factor[s];
  const float amp = qt.noise_step[s + 116];
  float noise = 0.0f;
  for (int i = 0; i < width; ++i) {
    const int q = quantize_value(xp[i] * factor, qt);
    const float e = std::fabs(coeffs[i]) - amp * qt.magnitude_power[q];
    noise += e * e;
  }
  return noise;
}

// Memoized test of one band: true when the noise at s, or at either neighbour, exceeds the allowed
// noise.
struct noise_memo {
  // noise[s] has a meaning only where valid[s] is set, so clearing the flags is enough to start a
  // new band.
  bool valid[STEP_COUNT];
  float noise[STEP_COUNT];
};

float memo_noise(noise_memo* memo, const float* coeffs, const float* xp, int width, int s) {
  if (!memo->valid[s]) {
    memo->noise[s] = band_noise(coeffs, xp, width, s);
    memo->valid[s] = true;
  }
  return memo->noise[s];
}

// Noise does not grow evenly with the step, so one index can pass by luck between two that fail.
// Testing both neighbours rejects such isolated dips; the memo keeps the extra tests cheap when
// the search closes in on adjacent indices.
bool noise_too_high(noise_memo* memo, const float* coeffs, const float* xp, int width, int s, float allowed) {
  if (memo_noise(memo, coeffs, xp, width, s) > allowed) return true;
  if (s < STEP_COUNT - 1 && memo_noise(memo, coeffs, xp, width, s + 1) > allowed) return true;
  if (s > 0 && memo_noise(memo, coeffs, xp, width, s - 1) > allowed) return true;
  return false;
}

// Binary search of the coarsest step index at which the band's noise stays within allowed.
int search_scalefac(const float* coeffs, const float* xp, float allowed, int width, int lowest) {
  noise_memo memo;
  std::memset(memo.valid, 0, sizeof(memo.valid));
  // The steps run 64, 32, ... 1, 0, which keeps s within 1..255; the eighth round only tests.
  // Indices at or below lowest are skipped upwards without computing noise, because magnitudes
  // there would be too large to code. After a pass the search moves up, so a later pass replaces
  // found with a coarser index.
  int s = 128;
  int step = 128;
  int found = -1;
  for (int i = 0; i < 8; ++i) {
    step >>= 1;
    if (s <= lowest) {
      s += step;
    } else if (noise_too_high(&memo, coeffs, xp, width, s, allowed)) {
      s -= step;
    } else {
      found = s;
      s += step;
    }
  }
  if (found >= 0) s = found;
  return std::max(s, lowest);
}

// Closed-form guess of the step index from the allowed noise per line.
int estimate_scalefac(const float*, const float*, float allowed, int width, int lowest) {
  // Width must be at least 1, which the caller ensures by passing the number of lines up to
  // last_nonzero. An allowed noise of 1 per line gives 210, 0.01 gives 198 and 100 gives 221. The
  // unnamed parameters keep the signature equal to search_scalefac, so either can be stored in
  // find_band_scalefac.
  const double per_line = static_cast<double>(allowed) / width;
  const int s = 210 - static_cast<int>(0.5 - 5.799142360687256 * std::log10(per_line));
  if (s < lowest) return lowest;
  if (s >= 255) return 255;
  return s;
}

// Desired and lowest usable step index of every slot; returns the largest desired index.
int band_scalefactors(vbr_channel_work* work, const float allowed[SFB_SLOTS], int desired[SFB_SLOTS],
                      int lowest[SFB_SLOTS]) {
  const granule_info* gi = work->gi;
  work->min_gain_long = 0;
  for (int& g : work->min_gain_short) g = 0;
  // Largest index handed out so far. Slots past the psychoacoustic ones, or at most two lines
  // wide, have no search of their own and inherit it, raised to their own lowest usable index if
  // needed.
  int running = 0;
  // Largest searched index below 255, or -1 if no search gave one.
  int best_real = -1;
  int sfb = 0;
  int j = 0;
  const int last = gi->last_nonzero;
  while (j <= last && sfb < SFB_SLOTS) {
    const int width = gi->sfb_width[sfb];
    const int n = std::min(width, last - j + 1);
    float max_xp = 0.0f;
    for (int i = 0; i < n; ++i) max_xp = std::max(max_xp, work->xp[j + i]);
    const int lo = lowest_scalefac(max_xp);
    lowest[sfb] = lo;
    work->min_gain_long = std::max(work->min_gain_long, lo);
    work->min_gain_short[sfb % 3] = std::max(work->min_gain_short[sfb % 3], lo);
    int d;
    if (sfb < gi->psy_sfb_count && width > 2) {
      if (gi->band_above_cutoff[sfb]) {
        d = work->find_band_scalefac(gi->coeffs + j, work->xp + j, allowed[sfb], n, lo);
        running = std::max(running, d);
        if (d < 255) best_real = std::max(best_real, d);
      } else {
        // 255 stands for "no demand": the slot accepts the coarsest step. It is replaced below
        // when some other slot has a real demand.
        d = 255;
        running = 255;
      }
    } else {
      running = std::max(running, lo);
      d = running;
    }
    desired[sfb] = d;
    j += width;
    ++sfb;
  }
  // Slots beyond the last nonzero line hold nothing to quantize, so they follow the running index
  // and set no lower limit.
  for (; sfb < SFB_SLOTS; ++sfb) {
    desired[sfb] = running;
    lowest[sfb] = 0;
  }
  // Left at 255, undemanding slots would pull the top index up and force large scalefactors on the
  // others. With searched indices 180 and 190 and one slot at 255, that slot becomes 190, and the
  // span to cover is 10 instead of 75.
  if (best_real >= 0) {
    for (int s = 0; s < SFB_SLOTS; ++s)
      if (desired[s] == 255) desired[s] = best_real;
    return best_real;
  }
  return running;
}

// Scalefactors from the offsets o[] of every slot against the global gain, within each slot's range
// and never below the lowest usable step index.
void derive_scalefacs(granule_info* gi, const int lowest[SFB_SLOTS], int o[SFB_SLOTS], const int* range) {
  // f is how many step indices one scalefactor unit is worth, and shift is its base-2 logarithm.
  const int f = gi->scalefac_scale == 0 ? 2 : 4;
  const int shift = gi->scalefac_scale == 0 ? 1 : 2;
  // quantize_at_steps adds the pretab to the scalefactor itself, so that part of the offset is
  // taken out here; otherwise it would be applied twice.
  if (gi->preflag)
    for (int b = 11; b < gi->sfb_count; ++b) o[b] += pretab(b) * f;
  int b = 0;
  for (; b < gi->sfb_count && b < SFB_SLOTS; ++b) {
    if (o[b] < 0) {
      // Rounds up, so the step comes out at least as fine as desired. With f = 2 and an offset of
      // -5 this gives 3, which is 6 indices.
      int sf = (f - 1 - o[b]) >> shift;
      sf = std::min(sf, range[b]);
      // m is the room between the slot's step without a scalefactor and its lowest usable index.
      // With gain 200, desired and lowest both 195 and f = 2, the rounded-up 3 would land on 194,
      // so it is cut to 5 >> 1 = 2 and the step is 196.
      const int m = gi->global_gain - 8 * gi->subblock_gain[gi->sfb_window[b]] - lowest[b] -
                    (gi->preflag ? pretab(b) * f : 0);
      if (sf > 0 && (sf << shift) > m) sf = std::max(0, m >> shift);
      gi->scalefacs[b] = sf;
    } else {
      gi->scalefacs[b] = 0;
    }
  }
  for (; b < SFB_SLOTS; ++b) gi->scalefacs[b] = 0;
}

// Computes, for each pairing of scalefac_scale (0 or 1) with preflag (off or p), how far the
// neediest band lies beyond its scalefactor range. The pairing with the smallest excess wins, and
// the global gain drops by that excess. A band 40 below v with range 15 exceeds scale 0 by 10 but
// fits scale 1, which reaches 60.
void constrain_long(vbr_channel_work* work, const int d[SFB_SLOTS], const int lo[SFB_SLOTS], int v) {
  granule_info* gi = work->gi;
  const int* r = work->state->granules_per_frame == 2 ? LONG_SF_RANGE : LONG_SF_RANGE_LSF_PREFLAG;
  int delta = 0, m0 = 0, m1 = 0, m0p = 0, m1p = 0;
  const int psy = std::min(gi->psy_sfb_count, SFB_SLOTS);
  for (int b = 0; b < psy; ++b) {
    const int x = v - d[b];
    delta = std::max(delta, x);
    m0 = std::max(m0, x - 2 * LONG_SF_RANGE[b]);
    m1 = std::max(m1, x - 4 * LONG_SF_RANGE[b]);
    m0p = std::max(m0p, x - 2 * (r[b] + pretab(b)));
    m1p = std::max(m1p, x - 4 * (r[b] + pretab(b)));
  }
  {
    // Preflag lowers the upper bands even when their scalefactors are 0. If that alone takes a
    // band down to its lowest usable index, the preflag excess is overwritten with the plain one.
    // The plain pairing is tested first below, so equal values rule preflag out. Scale 1 doubles
    // the drop and therefore needs its own test.
    const int g = std::max(v - m0p, work->min_gain_long);
    bool fails = false;
    for (int b = 0; b < psy && !fails; ++b) fails = g - lo[b] - 2 * pretab(b) <= 0;
    if (fails) {
      m0p = m0;
      m1p = m1;
    } else {
      const int g1 = std::max(v - m1p, work->min_gain_long);
      for (int b = 0; b < psy && !fails; ++b) fails = g1 - lo[b] - 4 * pretab(b) <= 0;
      if (fails) m1p = m1;
    }
  }
  // Scale 1 is allowed only in shaping mode 2. Copying the scale 0 values makes one of the scale 0
  // branches match first.
  if (work->state->shaping_mode != 2) {
    m1 = m0;
    m1p = m0p;
  }
  const int mover = std::min(std::min(m0, m0p), std::min(m1, m1p));
  delta = std::min(delta, mover);
  const int gain = std::max(v - delta, work->min_gain_long);
  const int* ranges;
  // The order settles ties: the finer scale 0 is preferred to scale 1, and no preflag to preflag.
  if (m0 == mover) {
    gi->scalefac_scale = 0;
    gi->preflag = 0;
    ranges = LONG_SF_RANGE;
  } else if (m0p == mover) {
    gi->scalefac_scale = 0;
    gi->preflag = 1;
    ranges = r;
  } else if (m1 == mover) {
    gi->scalefac_scale = 1;
    gi->preflag = 0;
    ranges = LONG_SF_RANGE;
  } else {
    gi->scalefac_scale = 1;
    gi->preflag = 1;
    ranges = r;
  }
  gi->global_gain = std::clamp(gain, 0, 255);
  int o[SFB_SLOTS];
  for (int b = 0; b < SFB_SLOTS; ++b) o[b] = d[b] - gain;
  derive_scalefacs(gi, lo, o, ranges);
}

// Subblock gains of the three windows, so that the offsets of each window fit the scalefactor ranges.
void choose_subblock_gains(vbr_channel_work* work, int o[SFB_SLOTS]) {
  // One unit of subblock gain lowers a whole window by 8 indices. For each window, a and b are the
  // largest drops needed in the slots with range 15 and in the later ones, and c is the smallest
  // drop any slot needs.
  granule_info* gi = work->gi;
  const int shift = gi->scalefac_scale == 0 ? 1 : 2;
  const int split = std::min(18, gi->psy_sfb_count);
  int smallest = 7;
  for (int w = 0; w < 3; ++w) {
    int a = 0, b = 0, c = 1000;
    int s = w;
    for (; s < split; s += 3) {
      a = std::max(a, -o[s]);
      c = std::min(c, -o[s]);
    }
    for (; s < SFB_SLOTS; s += 3) {
      b = std::max(b, -o[s]);
      c = std::min(c, -o[s]);
    }
    // Each window first takes the drop that all its slots share, then whatever exceeds the
    // scalefactor ranges, rounded up. At scale 0 a needed drop of 50 exceeds 30 by 20, so g
    // becomes 3; that covers 24 and leaves 26 for the scalefactors.
    int g = c > 0 ? c >> 3 : 0;
    const int e = std::max(a - (15 << shift), b - (7 << shift));
    if (e > 0) g = std::max(g, (e + 7) >> 3);
    // Keeps the window's base step from falling below its lowest usable index.
    if (g > 0 && work->min_gain_short[w] > gi->global_gain - 8 * g) g = (gi->global_gain - work->min_gain_short[w]) >> 3;
    g = std::clamp(g, 0, 7);
    gi->subblock_gain[w] = g;
    smallest = std::min(smallest, g);
  }
  // The offsets are raised by the full gains before the common part is removed. That removal
  // leaves every step unchanged: gain 200 with subblock gains 2, 1, 3 becomes 192 with 1, 0, 2,
  // and the first window stays at 184.
  for (int s = 0; s < SFB_SLOTS; ++s) o[s] += 8 * gi->subblock_gain[s % 3];
  if (smallest > 0) {
    for (int w = 0; w < 3; ++w) gi->subblock_gain[w] -= smallest;
    gi->global_gain -= 8 * smallest;
  }
}

void constrain_short(vbr_channel_work* work, const int d[SFB_SLOTS], const int lo[SFB_SLOTS], int v) {
  granule_info* gi = work->gi;
  int delta = 0, m0 = 0, m1 = 0;
  const int psy = std::min(gi->psy_sfb_count, SFB_SLOTS);
  for (int i = 0; i < psy; ++i) {
    const int x = v - d[i];
    delta = std::max(delta, x);
    // 56 is the reach of the largest subblock gain, 7 units of 8 indices, which adds to what the
    // scalefactor covers.
    m0 = std::max(m0, x - (56 + 2 * SHORT_SF_RANGE[i]));
    m1 = std::max(m1, x - (56 + 4 * SHORT_SF_RANGE[i]));
  }
  const int mover = work->state->shaping_mode == 2 ? std::min(m0, m1) : m0;
  delta = std::min(delta, mover);
  if (m0 == mover) gi->scalefac_scale = 0;
  else if (m1 == mover) gi->scalefac_scale = 1;
  gi->preflag = 0;
  const int gain = std::max(v - delta, work->min_gain_long);
  gi->global_gain = std::clamp(gain, 0, 255);
  int o[SFB_SLOTS];
  for (int i = 0; i < SFB_SLOTS; ++i) o[i] = d[i] - gain;
  // Must run before derive_scalefacs, which reads the subblock gains, the possibly lowered global
  // gain and the adjusted offsets.
  choose_subblock_gains(work, o);
  derive_scalefacs(gi, lo, o, SHORT_SF_RANGE);
}

// Quantizes every band at its own step index (from global gain, subblock gain and scalefactor).
void quantize_at_steps(granule_info* gi, const float* xp) {
  const quantize_tables& qt = quant_tables();
  const int f = gi->scalefac_scale == 0 ? 2 : 4;
  const int last = gi->last_nonzero;
  int j = 0;
  for (int sfb = 0; j <= last && sfb < SFB_SLOTS; ++sfb) {
    const int sf = gi->scalefacs[sfb] + (gi->preflag ? pretab(sfb) : 0);
    // Same step formula as in derive_scalefacs, so gains, scale, preflag and scalefactors must all
    // be final by now. The mask keeps the key inside the step table.
    const int key = (gi->global_gain - 8 * gi->subblock_gain[gi->sfb_window[sfb]] - f * sf) & 0xff;
    const float factor = qt.quant_step_factor[key];
    const int n = std::min(gi->sfb_width[sfb], last - j + 1);
    for (int i = 0; i < n; ++i) gi->quantized[j + i] = quantize_value(xp[j + i] * factor, qt);
    j += gi->sfb_width[sfb];
  }
  // Clears the tail so that values from an earlier trial cannot be counted or coded.
  for (int i = std::max(j, last + 1); i < GRANULE_LINES; ++i) gi->quantized[i] = 0;
}

void report_internal_error(encoder_state* state, const char* what) {
  report_error(state, "INTERNAL ERROR IN VBR NEW CODE%s, please send bug report\n", what);
}

// Constrains the desired indices x, checks that their scalefactors can be coded, quantizes and counts.
// Returns Huffman plus scalefactor bits, or -1 when the scalefactors cannot be coded.
int try_scalefacs(vbr_channel_work* work, const int x[SFB_SLOTS], const int lo[SFB_SLOTS]) {
  granule_info* gi = work->gi;
  const float saved_max = gi->max_coeff_pow;
  // The top index is taken afresh from the trial's own indices, since flattening or offsetting has
  // moved them.
  int v = 0;
  for (int i = 0; i < SFB_SLOTS; ++i) v = std::max(v, x[i]);
  work->constrain(work, x, lo, v);
  if (count_scalefac_bits(work->state, gi) != 0) return -1;
  quantize_at_steps(gi, work->xp);
  gi->part2_3_length = count_granule_bits(work->state, gi, nullptr);
  gi->max_coeff_pow = saved_max;
  // Here part2_3_length holds the Huffman bits alone, so the scalefactor bits have to be added.
  return gi->part2_3_length + gi->part2_bits;
}

// Adds delta to every desired index (kept within lowest..255) and tries it; returns the Huffman bits
// alone, or -1 when the scalefactors cannot be coded.
int try_gain_offset(vbr_channel_work* work, const int d[SFB_SLOTS], const int lo[SFB_SLOTS], int delta) {
  int x[SFB_SLOTS];
  for (int i = 0; i < SFB_SLOTS; ++i) x[i] = std::min(std::max(d[i] + delta, lo[i]), 255);
  const int bits = try_scalefacs(work, x, lo);
  return bits < 0 ? -1 : work->gi->part2_3_length;
}

// Moves each index k/depth of the way to target: k = 0 keeps d, and k = depth puts every slot on
// target. From 180 towards 200 with depth 60, k = 30 gives 190. A depth of 0 copies d and avoids
// the division.
void flatten_scalefacs(const int d[SFB_SLOTS], int x[SFB_SLOTS], int depth, int k, int target) {
  for (int i = 0; i < SFB_SLOTS; ++i)
    x[i] = depth > 0 ? std::clamp(d[i] + k * (target - d[i]) / depth, 0, 255) : d[i];
}

// Binary search of one flattening parameter in [low, high]; the candidate with the smallest value
// that fits T stays in the granule. Returns 1 when one was found, 0 when none fits, -1 on an
// uncodable scalefactor set.
template <typename Make>
int search_fitting(vbr_channel_work* work, const int lo[SFB_SLOTS], int low, int high, int first, int budget,
                   Make make) {
  // The search assumes that a larger parameter means coarser steps and fewer bits, so a fit sends
  // it downwards to keep as much noise shaping as possible. The parameter first must lie within
  // low..high, because it is tried before any range test.
  int x[SFB_SLOTS];
  int k = first;
  int found = -1;
  for (;;) {
    make(k, x);
    const int bits = try_scalefacs(work, x, lo);
    if (bits < 0) return -1;
    if (bits <= budget) {
      found = k;
      high = k - 1;
    } else {
      low = k + 1;
    }
    if (low > high) break;
    k = (low + high) / 2;
  }
  if (found < 0) return 0;
  // The granule holds the last trial, which need not be the best one, so the best is run again to
  // restore its scalefactors, quantized values and counts.
  if (found != k) {
    make(found, x);
    if (try_scalefacs(work, x, lo) < 0) return -1;
  }
  return 1;
}

// Flattens the desired indices until the granule fits budget; returns 0, or -1 after an uncodable
// scalefactor set.
int fit_to_budget(vbr_channel_work* work, const int d[SFB_SLOTS], const int lo[SFB_SLOTS], int budget) {
  int depth = 0;
  for (int i = 0; i < SFB_SLOTS; ++i) depth = std::max(depth, 255 - d[i]);
  // Read before any trial, because every trial overwrites global_gain.
  const int p = work->gi->global_gain;

  // The first search pulls the indices towards the old global gain and loses only part of the
  // shaping. The second gives all slots one common index and raises it from p up to 255.
  int r = search_fitting(work, lo, 0, depth, depth / 2, budget,
                         [&](int k, int* x) { flatten_scalefacs(d, x, depth, k, p); });
  if (r != 0) return r < 0 ? -1 : 0;
  r = search_fitting(work, lo, p, 255, (255 + p) / 2, budget,
                     [&](int t, int* x) { flatten_scalefacs(d, x, depth, depth, t); });
  if (r != 0) return r < 0 ? -1 : 0;

  // Last resort: raise every index by the same offset.
  int low = p, high = 512;
  int c = p;
  // 1024 means that no offset has been recorded yet. If none fits, the first one tried is kept and
  // 0 is still returned, so the caller has to compare the final total with the frame budget.
  int ok = 1024;
  while (low <= high) {
    c = (low + high) >> 1;
    const int bits = try_gain_offset(work, d, lo, c - p);
    if (bits < 0) return -1;
    if (bits == 0 || bits + work->gi->part2_bits < budget) {
      high = c - 1;
      ok = c;
    } else {
      low = c + 1;
      if (ok == 1024) ok = c;
    }
  }
  if (ok != c && try_gain_offset(work, d, lo, ok - p) < 0) return -1;
  return 0;
}

// Settles a granule's scalefactors and region split; returns its bits.
int settle_granule(encoder_state* state, int gr, int ch) {
  granule_info* gi = &state->l3_side.granules[gr][ch];
  finalize_scalefactors(state, gr, ch, &state->l3_side);
  if (state->huffman_search == 1) search_region_division(state, gi);
  return gi->part2_bits + gi->part2_3_length;
}

// Splits total among n shares in proportion to weights (integer part; weight 0 gets 0).
void split_by_weight(int total, const float* weights, int* out, int n) {
  // Truncation can leave a few bits unassigned: 1000 split by weights 1 and 2 gives 333 and 666.
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += weights[i];
  for (int i = 0; i < n; ++i) out[i] = sum > 0.0f ? static_cast<int>(static_cast<float>(total) * weights[i] / sum) : 0;
}

// Moves what each of two shares has beyond used + slack to the other one, first share first.
void exchange_excess(int share[2], const int used[2], int slack) {
  // The sum of both shares stays the same. With shares 500 and 300, used 400 and 450 and slack 32,
  // the first keeps 432 and the second gets 368.
  if (share[0] > used[0] + slack) {
    share[1] += share[0] - (used[0] + slack);
    share[0] = used[0] + slack;
  }
  if (share[1] > used[1] + slack) {
    share[0] += share[1] - (used[1] + slack);
    share[1] = used[1] + slack;
  }
}

}  // namespace

// Weights by the root of the old budgets, which evens them out: 1600 and 400 are shared 2:1 with
// the square root and about 1.4:1 with the fourth root. The weights are computed before ch_budget
// is overwritten with the shares. With two channels, bits one cannot use go to the other before
// both are capped.
void split_channel_budgets(int granule_budget, int ch_budget[2], const int used[2], int n, bool fourth_root) {
  float w[2] = {0.0f, 0.0f};
  for (int ch = 0; ch < n; ++ch)
    if (ch_budget[ch] > 0) {
      const float s = std::sqrt(static_cast<float>(ch_budget[ch]));
      w[ch] = fourth_root ? std::sqrt(s) : s;
    }
  split_by_weight(granule_budget, w, ch_budget, n);
  if (n > 1) {
    exchange_excess(ch_budget, used, 32);
    for (int ch = 0; ch < 2; ++ch) ch_budget[ch] = std::min(ch_budget[ch], CHANNEL_BIT_LIMIT);
  }
}

// Binary search for the smallest index, within 1..255, that keeps the largest magnitude codable;
// the factor shrinks as the index grows. A maximum of 8206 gives 210, where the factor is 1, and a
// maximum of 0 gives 1. If even 255 is too fine, the result is still 255.
int lowest_scalefac(float max_xp) {
  const quantize_tables& qt = quant_tables();
  int s = 128;
  int step = 64;
  int result = 255;
  for (int i = 0; i < 8; ++i) {
    if (max_xp * qt.quant_step_factor[s] <= MAX_QUANT_VALUE_F) {
      result = s;
      s -= step;
    } else {
      s += step;
    }
    step >>= 1;
  }
  return result;
}

int vbr_quantize_frame(encoder_state* state, float xp[2][2][GRANULE_LINES], const float allowed[2][2][SFB_SLOTS],
                       const int budgets[2][2]) {
  side_info* side = &state->l3_side;
  const int granules = state->granules_per_frame;
  const int channels = state->output_channels;
  int ch_budget[2][2] = {};
  int gr_budget[2] = {};
  int frame_budget = 0;
  int used_ch[2][2] = {};
  int used_gr[2] = {};
  int used = 0;
  vbr_channel_work work[2][2];
  int desired[2][2][SFB_SLOTS];
  int lowest[2][2][SFB_SLOTS];

  for (int gr = 0; gr < granules; ++gr)
    for (int ch = 0; ch < channels; ++ch) {
      ch_budget[gr][ch] = budgets[gr][ch];
      gr_budget[gr] += budgets[gr][ch];
      frame_budget += budgets[gr][ch];
      vbr_channel_work& w = work[gr][ch];
      w.state = state;
      w.gi = &side->granules[gr][ch];
      w.xp = xp[gr][ch];
      w.constrain = w.gi->block_type == BLOCK_SHORT ? constrain_short : constrain_long;
      w.find_band_scalefac = state->full_outer_search < 0 ? estimate_scalefac : search_scalefac;
      w.min_gain_long = 0;
      for (int& g : w.min_gain_short) g = 0;
    }

  // First pass: every band at its own step.
  for (int gr = 0; gr < granules; ++gr)
    for (int ch = 0; ch < channels; ++ch) {
      // A zero budget marks a granule with nothing to quantize. Its desired and lowest arrays stay
      // unset, so the second pass must skip it by the same test.
      if (budgets[gr][ch] <= 0) continue;
      vbr_channel_work* w = &work[gr][ch];
      const int v = band_scalefactors(w, allowed[gr][ch], desired[gr][ch], lowest[gr][ch]);
      w->constrain(w, desired[gr][ch], lowest[gr][ch], v);
      if (count_scalefac_bits(state, w->gi) != 0) {
        report_internal_error(state, " (986)");
        return -1;
      }
    }
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      granule_info* gi = &side->granules[gr][ch];
      if (budgets[gr][ch] > 0) {
        std::memset(gi->quantized, 0, sizeof(gi->quantized));
        quantize_at_steps(gi, xp[gr][ch]);
        gi->part2_3_length = count_granule_bits(state, gi, nullptr);
      }
      // Settled even with a zero budget, so that its side information and bits enter the totals.
      used_ch[gr][ch] = settle_granule(state, gr, ch);
      used_gr[gr] += used_ch[gr][ch];
    }
    used += used_gr[gr];
  }

  if (used <= frame_budget) {
    bool ok = true;
    for (int gr = 0; gr < granules; ++gr) {
      if (used_gr[gr] > GRANULE_BIT_LIMIT) ok = false;
      for (int ch = 0; ch < channels; ++ch)
        if (used_ch[gr][ch] > CHANNEL_BIT_LIMIT) ok = false;
    }
    if (ok) return used;
  }

  // The frame breaks a limit: share the budgets out by what the granules asked for.
  int sum = 0;
  for (int gr = 0; gr < granules; ++gr) {
    gr_budget[gr] = 0;
    for (int ch = 0; ch < channels; ++ch) {
      // The new budgets start from what the first pass really used, since that reflects each
      // channel's demand better than the estimate made beforehand.
      ch_budget[gr][ch] = std::min(used_ch[gr][ch], CHANNEL_BIT_LIMIT);
      gr_budget[gr] += ch_budget[gr][ch];
    }
    if (gr_budget[gr] > GRANULE_BIT_LIMIT) {
      split_channel_budgets(GRANULE_BIT_LIMIT, ch_budget[gr], used_ch[gr], channels, true);
      gr_budget[gr] = 0;
      for (int ch = 0; ch < channels; ++ch) gr_budget[gr] += ch_budget[gr][ch];
    }
    sum += gr_budget[gr];
  }
  if (sum > frame_budget) {
    float w[2] = {0.0f, 0.0f};
    for (int gr = 0; gr < granules; ++gr)
      if (gr_budget[gr] > 0) w[gr] = std::sqrt(static_cast<float>(gr_budget[gr]));
    split_by_weight(frame_budget, w, gr_budget, granules);
    // Bits that one granule cannot use, beyond a margin of 125, go to the other before the limit
    // is applied. Each granule's new total is then divided between its channels.
    if (granules > 1) {
      exchange_excess(gr_budget, used_gr, 125);
      for (int gr = 0; gr < 2; ++gr) gr_budget[gr] = std::min(gr_budget[gr], GRANULE_BIT_LIMIT);
    }
    for (int gr = 0; gr < granules; ++gr) split_channel_budgets(gr_budget[gr], ch_budget[gr], used_ch[gr], channels, false);
  }
  {
    // Checks the redistributed budgets against all three limits and falls back to the caller's
    // budgets if any is broken.
    bool ok = true;
    int total = 0;
    for (int gr = 0; gr < granules; ++gr) {
      int g = 0;
      for (int ch = 0; ch < channels; ++ch) {
        g += ch_budget[gr][ch];
        if (ch_budget[gr][ch] > CHANNEL_BIT_LIMIT) ok = false;
      }
      if (g > GRANULE_BIT_LIMIT) ok = false;
      total += g;
    }
    if (total > frame_budget) ok = false;
    if (!ok)
      for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) ch_budget[gr][ch] = budgets[gr][ch];
  }

  // Second pass: flatten the steps of every granule until it fits its new budget.
  for (int ch = 0; ch < 2; ++ch)
    for (int i = 0; i < 4; ++i) side->scfsi[ch][i] = 0;
  // These fields were settled for the first-pass scalefactors, which the second pass replaces.
  for (int gr = 0; gr < granules; ++gr)
    for (int ch = 0; ch < channels; ++ch) side->granules[gr][ch].scalefac_compress = 0;
  used = 0;
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      if (budgets[gr][ch] > 0) {
        vbr_channel_work* w = &work[gr][ch];
        int* d = desired[gr][ch];
        // Capped at the first pass's global gain, the value fit_to_budget flattens towards, so
        // flattening can only raise an index.
        for (int i = 0; i < SFB_SLOTS; ++i) d[i] = std::min(d[i], w->gi->global_gain);
        if (fit_to_budget(w, d, lowest[gr][ch], ch_budget[gr][ch]) != 0) {
          report_internal_error(state, " (986)");
          return -1;
        }
      }
      used += settle_granule(state, gr, ch);
    }
  }
  // Needed because fit_to_budget can return 0 without having met its budget.
  if (used > frame_budget) {
    report_error(state, "INTERNAL ERROR IN VBR NEW CODE (1313), please send bug report\nmaxbits=%d usedbits=%d\n",
                 frame_budget, used);
    return -1;
  }
  return used;
}

int vbr_prepare(encoder_state* state, const float pe[2][2], const psy_ratio ratio[2][2],
                float allowed[2][2][SFB_SLOTS], int frame_capacity[16], int budgets[2][2], int* reservoir_room) {
  side_info* side = &state->l3_side;
  int mean_bits = 0;
  int frame_limit;
  if (!state->use_free_format) {
    // The highest bitrate is opened first because its mean_bits feeds the bit targets. The loop
    // then records the capacity of each index, passing a dummy so that mean_bits survives, and
    // ends on the highest index again.
    state->bitrate_index = state->vbr_max_index;
    begin_frame_budget(state, &mean_bits);
    *reservoir_room = state->reservoir.reservoir_max;
    int unused = 0;
    for (int i = 1; i <= state->vbr_max_index; ++i) {
      state->bitrate_index = i;
      frame_capacity[i] = begin_frame_budget(state, &unused);
    }
    frame_limit = frame_capacity[state->vbr_max_index];
  } else {
    state->bitrate_index = 0;
    frame_limit = begin_frame_budget(state, &mean_bits);
    frame_capacity[0] = frame_limit;
    *reservoir_room = 0;
  }

  bool silent = true;
  int sum = 0;
  for (int gr = 0; gr < state->granules_per_frame; ++gr) {
    granule_bit_targets(state, pe, budgets[gr], mean_bits, gr, 0);
    if (state->mode_extension == MODE_EXT_MS) mid_side_convert(side, gr);
    for (int ch = 0; ch < state->output_channels; ++ch) {
      granule_info* gi = &side->granules[gr][ch];
      // Turns decibels into a power ratio, so 3 dB gives about 2. It is set before the calls that
      // work on this channel.
      state->masking_scale = static_cast<float>(std::pow(10.0, 0.1 * state->mask_offset_long_db));
      granule_init(state, gi);
      if (allowed_noise(state, &ratio[gr][ch], gi, allowed[gr][ch]) != 0) silent = false;
      sum += budgets[gr][ch];
    }
  }
  // Scales all budgets by the same ratio: with a limit of 6000 and a sum of 8000, 3000 becomes
  // 2250. The product is formed in 64 bits to avoid overflow, and truncation keeps the total
  // within the limit.
  if (sum > frame_limit && sum > 0)
    for (int gr = 0; gr < state->granules_per_frame; ++gr)
      for (int ch = 0; ch < state->output_channels; ++ch)
        budgets[gr][ch] = static_cast<int>(static_cast<long long>(budgets[gr][ch]) * frame_limit / sum);
  // With no reservoir room, vbr_frame_loop does not raise the bitrate of a silent frame to fill
  // the reservoir.
  if (silent) *reservoir_room = 0;
  return silent ? 1 : 0;
}

void vbr_frame_loop(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                    const psy_ratio ratio[2][2]) {
  (void)ms_energy_ratio;
  side_info* side = &state->l3_side;
  float xp[2][2][GRANULE_LINES];
  std::memset(xp, 0, sizeof(xp));
  float allowed[2][2][SFB_SLOTS] = {};
  int frame_capacity[16] = {};
  int budgets[2][2] = {};
  int room = 0;
  const int silent = vbr_prepare(state, pe, ratio, allowed, frame_capacity, budgets, &room);
  // Channels without magnitudes to code get a zero budget, which makes the quantizer skip them.
  for (int gr = 0; gr < state->granules_per_frame; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch)
      if (prepare_magnitudes(state, &side->granules[gr][ch], xp[gr][ch]) == 0) budgets[gr][ch] = 0;

  const int used = vbr_quantize_frame(state, xp, allowed, budgets);
  // A bitrate_index of -1 tells the caller of the failure; the reservoir has not been charged for
  // this frame.
  if (used < 0) {
    state->bitrate_index = -1;
    return;
  }

  if (!state->use_free_format) {
    const int start = silent && !state->enforce_min_bitrate ? 1 : state->vbr_min_index;
    int i = start;
    while (i < state->vbr_max_index && used > frame_capacity[i]) ++i;
    // Raises the bitrate as long as the unused bits fit in the reservoir. With 3000 bits used,
    // room 1000 and capacities 3200, 3600 and 4200, the last would leave 1200, so 3600 is chosen.
    if (room > 0) {
      int j = state->vbr_max_index;
      while (j > i && frame_capacity[j] - used > room) --j;
      i = j;
    }
    state->bitrate_index = i;
  } else {
    state->bitrate_index = 0;
  }
  // The search above stops at vbr_max_index without testing its capacity, so the fit is checked
  // here.
  if (used > frame_capacity[state->bitrate_index]) {
    report_internal_error(state, "");
    state->bitrate_index = -1;
    return;
  }

  // Opened again for the chosen index, since vbr_prepare left the budget set for another one.
  // Every granule must be charged before end_frame_budget closes the frame.
  int mean_bits = 0;
  begin_frame_budget(state, &mean_bits);
  for (int gr = 0; gr < state->granules_per_frame; ++gr)
    for (int ch = 0; ch < state->output_channels; ++ch) charge_granule(state, &side->granules[gr][ch]);
  end_frame_budget(state, mean_bits);
}
