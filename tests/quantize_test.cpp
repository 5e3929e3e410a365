// The quantizer's building blocks on a fully initialized encoder: granule set-up, silent granules,
// noise measurement with and without the memo, the comparison rules, amplification, the step-size
// search and the bit targets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "encoder/huffman.h"
#include "encoder/huffman_tables.h"
#include "encoder/psy_model.h"
#include "encoder/quantize.h"
#include "encoder/quantize_cbr.h"

namespace {

struct encoder {
  encoder_params* p = encoder_create();
  encoder_state* s = nullptr;
  explicit encoder(int rate = 44100, int channels = 2) {
    set_input_rate_hz(p, rate);
    set_input_channels(p, channels);
    set_cbr_bitrate_kbps(p, 128);
    EXPECT_EQ(encoder_init_params(p), 0);
    s = p->state;
    // Quantizer set-up has built the ATH bands the allowed noise starts from.
    EXPECT_GT(s->ath.band_long[10], 0.0f);
  }
  ~encoder() { encoder_close(p); }
};

// A granule of noise at a typical music level, long blocks.
void fill_noise(granule_info* gi, int block_type, float level, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, level);
  gi->block_type = block_type;
  gi->mixed_block_flag = 0;
  for (int i = 0; i < GRANULE_LINES; ++i) gi->coeffs[i] = g(rng) / (1.0f + i / 64.0f);
}

// A ratio whose thresholds are a fixed fraction of the band energies it claims.
psy_ratio flat_ratio(float energy, float fraction) {
  psy_ratio r{};
  for (int b = 0; b < PSY_LONG_BANDS; ++b) {
    r.energy.long_band[b] = energy;
    r.threshold.long_band[b] = energy * fraction;
  }
  for (int b = 0; b < PSY_SHORT_BANDS; ++b)
    for (int w = 0; w < 3; ++w) {
      r.energy.short_band[b][w] = energy;
      r.threshold.short_band[b][w] = energy * fraction;
    }
  return r;
}

// Short-block set-up moves line l of window w (at 3l + w) into its window's run of the band.
TEST(QuantizeGranule, ShortBlocksAreReorderedIntoSlots) {
  encoder e;
  granule_info gi{};
  gi.block_type = BLOCK_SHORT;
  for (int i = 0; i < GRANULE_LINES; ++i) gi.coeffs[i] = static_cast<float>(i);
  granule_init(e.s, &gi);
  EXPECT_EQ(gi.sfb_count, 36);
  EXPECT_EQ(gi.psy_sfb_count, 36);
  EXPECT_EQ(gi.slen1_sfb_count, 18);
  const int* S = e.s->short_band_start;
  int pos = 0;
  for (int b = 0; b < 13; ++b)
    for (int w = 0; w < 3; ++w) {
      EXPECT_EQ(gi.sfb_width[3 * b + w], S[b + 1] - S[b]);
      EXPECT_EQ(gi.sfb_window[3 * b + w], w);
      for (int l = S[b]; l < S[b + 1]; ++l, ++pos) ASSERT_EQ(gi.coeffs[pos], static_cast<float>(3 * l + w)) << pos;
    }
  EXPECT_EQ(pos, GRANULE_LINES);
}

// A silent granule is not searched: prepare_magnitudes returns 0 with every value 0, the highest
// possibly non-zero line becomes 1 (long) or 5 (short), and the loop leaves no bits in it.
TEST(QuantizeGranule, SilentGranule) {
  encoder e;
  for (int block_type : {BLOCK_NORMAL, BLOCK_SHORT}) {
    granule_info gi{};
    gi.block_type = block_type;
    for (int& q : gi.quantized) q = 3;
    granule_init(e.s, &gi);
    float xp[GRANULE_LINES];
    float allowed[SFB_SLOTS];
    EXPECT_EQ(prepare_magnitudes(e.s, &gi, xp), 0);
    for (int q : gi.quantized) ASSERT_EQ(q, 0);
    const psy_ratio r = flat_ratio(0.0f, 0.0f);
    allowed_noise(e.s, &r, &gi, allowed);
    EXPECT_EQ(gi.last_nonzero, block_type == BLOCK_SHORT ? 5 : 1);
  }
}

// The memo changes nothing but the work: a measurement that reuses every band gives the same
// distortions and summary; with nothing quantized the distortion is the band energy over the
// allowed noise.
TEST(QuantizeNoise, MemoReuseMatchesAFreshMeasurement) {
  encoder e;
  granule_info gi{};
  fill_noise(&gi, BLOCK_NORMAL, 3.0f);
  granule_init(e.s, &gi);
  float xp[GRANULE_LINES], allowed[SFB_SLOTS], dist[SFB_SLOTS], again[SFB_SLOTS], fresh[SFB_SLOTS];
  ASSERT_EQ(prepare_magnitudes(e.s, &gi, xp), 1);
  const psy_ratio r = flat_ratio(1e4f, 1e-3f);
  allowed_noise(e.s, &r, &gi, allowed);
  search_global_gain(e.s, &gi, 1500, 0, xp);
  EXPECT_LE(gi.part2_3_length, 1500);

  quant_memo memo{};
  noise_result first{}, second{}, plain{};
  measure_noise(&gi, allowed, dist, &first, &memo);
  measure_noise(&gi, allowed, again, &second, &memo);
  measure_noise(&gi, allowed, fresh, &plain, nullptr);
  for (int s = 0; s < gi.psy_sfb_count; ++s) {
    EXPECT_FLOAT_EQ(again[s], dist[s]);
    EXPECT_FLOAT_EQ(fresh[s], dist[s]);
  }
  EXPECT_EQ(second.excess_band_count, first.excess_band_count);
  EXPECT_FLOAT_EQ(second.total_noise_db, first.total_noise_db);
  EXPECT_FLOAT_EQ(plain.peak_noise_db, first.peak_noise_db);

  // Nothing quantized: each band's noise is its energy.
  for (int& q : gi.quantized) q = 0;
  gi.big_values = gi.count1_end = 0;
  measure_noise(&gi, allowed, dist, &first, nullptr);
  int j = 0;
  for (int s = 0; s < gi.psy_sfb_count; ++s) {
    double energy = 0;
    for (int l = j; l < j + gi.sfb_width[s] && l <= gi.last_nonzero; ++l) energy += double(gi.coeffs[l]) * gi.coeffs[l];
    EXPECT_NEAR(dist[s], energy / allowed[s], 1e-4 * energy / allowed[s] + 1e-9) << s;
    j += gi.sfb_width[s];
  }
}

noise_result result(int count, float excess, float total, float peak, int bits, int squares = 0) {
  noise_result r{};
  r.excess_band_count = count;
  r.excess_noise_db = excess;
  r.total_noise_db = total;
  r.peak_noise_db = peak;
  r.bit_count = bits;
  r.excess_square_sum = squares;
  return r;
}

// The comparison rules that matter for the search: method 0 orders by distorted-band count, then
// excess, then total; method 9 with an undistorted best never takes a candidate at or above its
// allowed noise; an undistorted best is replaced only by a candidate with fewer bits.
TEST(QuantizeCompare, Rules) {
  granule_info gi{};
  float dist[SFB_SLOTS] = {};
  noise_result best = result(3, 2.0f, -5.0f, 1.0f, 900);
  noise_result c = result(2, 5.0f, 10.0f, 3.0f, 1000);
  EXPECT_EQ(compare_quantizations(0, &best, &c, &gi, dist), 1);
  c = result(3, 1.5f, 10.0f, 3.0f, 1000);
  EXPECT_EQ(compare_quantizations(0, &best, &c, &gi, dist), 1);
  c = result(3, 2.0f, -6.0f, 3.0f, 1000);
  EXPECT_EQ(compare_quantizations(0, &best, &c, &gi, dist), 1);
  c = result(3, 2.0f, -4.0f, 0.0f, 1000);
  EXPECT_EQ(compare_quantizations(0, &best, &c, &gi, dist), 0);

  const noise_result clean = result(0, 0.0f, -10.0f, -0.5f, 1000);
  c = result(0, 0.0f, -20.0f, 0.0f, 500);
  EXPECT_EQ(compare_quantizations(9, &clean, &c, &gi, dist), 0);
  c = result(0, 0.0f, -20.0f, -0.1f, 500);
  EXPECT_EQ(compare_quantizations(9, &clean, &c, &gi, dist), 1);
  // Lower total noise, but not fewer bits than an undistorted best.
  c = result(0, 0.0f, -30.0f, -1.0f, 1000);
  EXPECT_EQ(compare_quantizations(2, &clean, &c, &gi, dist), 0);
  c.bit_count = 999;
  EXPECT_EQ(compare_quantizations(2, &clean, &c, &gi, dist), 1);
}

// Amplification stops the search once every slot has been amplified, and otherwise raises exactly
// the slots at the trigger, scaling their magnitudes by one scalefactor step.
TEST(QuantizeAmplify, RaisesDistortedSlotsAndStopsWhenAllAre) {
  encoder e;
  granule_info gi{};
  fill_noise(&gi, BLOCK_NORMAL, 3.0f);
  granule_init(e.s, &gi);
  float xp[GRANULE_LINES], before[GRANULE_LINES];
  ASSERT_EQ(prepare_magnitudes(e.s, &gi, xp), 1);
  std::copy(xp, xp + GRANULE_LINES, before);
  float dist[SFB_SLOTS] = {};
  dist[4] = 3.0f;
  dist[9] = 2.0f;
  dist[10] = 0.5f;
  e.s->shaping_amplify = 0;
  e.s->substep_method = 0;
  EXPECT_EQ(amplify_and_check(e.s, &gi, dist, xp, 0), 1);
  for (int s = 0; s < gi.sfb_count; ++s) EXPECT_EQ(gi.scalefacs[s], s == 4 || s == 9 ? 1 : 0) << s;
  const int l = e.s->long_band_start[4];
  EXPECT_NEAR(xp[l], before[l] * 1.2968396f, 1e-4f * before[l]);
  EXPECT_EQ(xp[e.s->long_band_start[10]], before[e.s->long_band_start[10]]);

  for (int s = 0; s < SFB_SLOTS; ++s) dist[s] = 2.0f;
  EXPECT_EQ(amplify_and_check(e.s, &gi, dist, xp, 0), 0);
}

// The step-size search ends on a gain whose bits fit the request while one step less would not.
TEST(QuantizeSearch, GlobalGainIsTheSmallestThatFits) {
  encoder e;
  for (int desired : {300, 1200, 3000}) {
    granule_info gi{};
    fill_noise(&gi, BLOCK_NORMAL, 4.0f, desired);
    granule_init(e.s, &gi);
    float xp[GRANULE_LINES];
    ASSERT_EQ(prepare_magnitudes(e.s, &gi, xp), 1);
    const int bits = search_global_gain(e.s, &gi, desired, 0, xp);
    EXPECT_LE(bits, desired);
    EXPECT_EQ(bits, gi.part2_3_length);
    EXPECT_EQ(e.s->last_global_gain[0], gi.global_gain);
    granule_info lower = gi;
    lower.global_gain -= 1;
    EXPECT_GT(quantize_and_count(e.s, xp, &lower, nullptr), desired) << "gain " << gi.global_gain;
  }
}

// Bit targets: a granule's channels never exceed 7680 bits together, and the side-to-mid shift
// moves nothing at a side ratio of 0.5 and a third of half the pair's bits at 0.
TEST(QuantizeTargets, GranuleLimitsAndSideShift) {
  encoder e;
  int mean = 0;
  e.s->reservoir.ResvSize = 4000;
  begin_frame_budget(e.s, &mean);
  const float high[2][2] = {{5000.0f, 5000.0f}, {5000.0f, 5000.0f}};
  int t[2];
  const int limit = granule_bit_targets(e.s, high, t, mean, 0, 0);
  EXPECT_LE(t[0] + t[1], MAX_GRANULE_BITS);
  EXPECT_LE(limit, MAX_GRANULE_BITS);
  for (int ch = 0; ch < 2; ++ch) EXPECT_LE(t[ch], MAX_CHANNEL_GRANULE_BITS);

  int a[2] = {1000, 1000};
  shift_side_bits(a, 0.5f, 2000, 7680);
  EXPECT_EQ(a[0], 1000);
  EXPECT_EQ(a[1], 1000);
  int b[2] = {1000, 1000};
  shift_side_bits(b, 0.0f, 2000, 7680);
  EXPECT_EQ(b[0], 1330);
  EXPECT_EQ(b[1], 670);
  int c[2] = {1000, 200};
  shift_side_bits(c, 0.0f, 2000, 7680);
  EXPECT_EQ(c[1], 125);
  EXPECT_EQ(c[0], 1075);
}

// After the noise-shaping search the granule decodes, by the standard's dequantization formula
// (global gain, scalefactors with preflag and scalefac_scale, subblock gains), to the coefficients
// within the noise the search measured: the amplified magnitudes and the scalefactors agree.
TEST(QuantizeSearch, ShapedGranuleDequantizesToItsMeasuredNoise) {
  encoder e;
  for (int block_type : {BLOCK_NORMAL, BLOCK_SHORT}) {
    granule_info gi{};
    fill_noise(&gi, block_type, 6.0f, 11);
    granule_init(e.s, &gi);
    float xp[GRANULE_LINES], allowed[SFB_SLOTS], dist[SFB_SLOTS];
    ASSERT_EQ(prepare_magnitudes(e.s, &gi, xp), 1);
    const psy_ratio r = flat_ratio(1e4f, 2e-3f);
    allowed_noise(e.s, &r, &gi, allowed);
    search_quantization(e.s, &gi, allowed, xp, 0, 1400);
    int amplified = 0;
    for (int s = 0; s < gi.sfb_count; ++s) amplified += gi.scalefacs[s] > 0;
    EXPECT_GT(amplified, 0) << "block type " << block_type;
    EXPECT_LE(gi.part2_3_length + gi.part2_bits, 1400);

    noise_result res{};
    measure_noise(&gi, allowed, dist, &res, nullptr);
    int j = 0;
    for (int s = 0; s < gi.psy_sfb_count; ++s) {
      const int pre = gi.preflag && s < 22 ? PRETAB[s] : 0;
      const double exponent = 0.25 * (gi.global_gain - 210 - 8 * gi.subblock_gain[gi.sfb_window[s]]) -
                              0.5 * (1 + gi.scalefac_scale) * (gi.scalefacs[s] + pre);
      double noise = 0;
      for (int l = j; l < j + gi.sfb_width[s] && l <= gi.last_nonzero; ++l) {
        const double y = std::pow(double(gi.quantized[l]), 4.0 / 3.0) * std::pow(2.0, exponent);
        const double d = std::fabs(gi.coeffs[l]) - y;
        noise += d * d;
      }
      EXPECT_NEAR(dist[s] * allowed[s], noise, 1e-3 * noise + 1e-6) << "block type " << block_type << " slot " << s;
      j += gi.sfb_width[s];
    }
  }
}

// Truncation zeroes small values only where the slot has noise to spare: every slot under its
// allowed noise before stays under it, no value grows, and the bit count is that of the result.
TEST(QuantizeCleanup, TruncationKeepsSlotsUnderTheirAllowedNoise) {
  encoder e;
  granule_info gi{};
  fill_noise(&gi, BLOCK_NORMAL, 6.0f, 5);
  granule_init(e.s, &gi);
  float xp[GRANULE_LINES], allowed[SFB_SLOTS], before[SFB_SLOTS], after[SFB_SLOTS];
  ASSERT_EQ(prepare_magnitudes(e.s, &gi, xp), 1);
  const psy_ratio r = flat_ratio(1e4f, 0.05f);
  allowed_noise(e.s, &r, &gi, allowed);
  search_global_gain(e.s, &gi, 2500, 0, xp);
  noise_result res{};
  measure_noise(&gi, allowed, before, &res, nullptr);
  const granule_info original = gi;
  e.s->substep_method = 1;
  float work[GRANULE_LINES];
  truncate_small_values(e.s, &gi, allowed, work);
  measure_noise(&gi, allowed, after, &res, nullptr);
  int zeroed = 0;
  for (int i = 0; i < GRANULE_LINES; ++i) {
    ASSERT_LE(gi.quantized[i], original.quantized[i]);
    if (gi.quantized[i] != original.quantized[i]) {
      EXPECT_EQ(gi.quantized[i], 0);
      ++zeroed;
    }
  }
  EXPECT_GT(zeroed, 0);
  for (int s = 0; s < gi.psy_sfb_count; ++s)
    if (before[s] < 1.0f) EXPECT_LE(after[s], 1.0f + 1e-4f) << s;
  EXPECT_LT(gi.part2_3_length, original.part2_3_length);
  EXPECT_EQ(gi.part2_3_length, count_granule_bits(e.s, &gi, nullptr));
}

// Top sub-band silencing clears inaudible lines of long band 21 from the top down and stops at the
// first audible one.
TEST(QuantizeCleanup, TopSubbandsAreSilencedDownToTheFirstAudibleLine) {
  encoder e;
  granule_info gi{};
  gi.block_type = BLOCK_NORMAL;
  const int* lbs = e.s->long_band_start;
  for (int i = 0; i < GRANULE_LINES; ++i) gi.coeffs[i] = i < lbs[21] ? 100.0f : 1e-9f;
  const int loud = (lbs[21] + GRANULE_LINES) / 2;
  gi.coeffs[loud] = 1000.0f;
  silence_top_subbands(e.s, &gi);
  for (int i = loud + 1; i < GRANULE_LINES; ++i) ASSERT_EQ(gi.coeffs[i], 0.0f) << i;
  EXPECT_EQ(gi.coeffs[loud], 1000.0f);
  EXPECT_EQ(gi.coeffs[loud - 1], 1e-9f);
  EXPECT_EQ(gi.coeffs[lbs[21] - 1], 100.0f);
}

}  // namespace
