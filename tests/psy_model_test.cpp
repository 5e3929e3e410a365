// Masking analysis: the Hartley transform, masking combination, the one-granule look-ahead,
// tonality, mid/side spectra, band conversion and the ATH auto-adjustment.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encoder/psy_decisions.h"
#include "encoder/psy_model.h"
#include "encoder/psy_tables.h"
#include "util/psy_util.h"

namespace {

using zt::make_psy_state;
using zt::psy_call;
using zt::psy_setup;

// The fast Hartley transform equals the direct O(N^2) sum within single-precision error, for
// both transform sizes.
TEST(PsyModel, HartleyMatchesDirectSum) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
  for (int n : {1024, 256}) {
    SCOPED_TRACE(n);
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    std::vector<float> h = x;
    hartley_transform(&s->psy_table, h.data(), n);
    double peak = 0.0;
    double worst = 0.0;
    double noise = 0.0;
    double signal = 0.0;
    for (int k = 0; k < n; ++k) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * double(i) * k / n;
        sum += x[i] * (std::cos(a) + std::sin(a));
      }
      peak = std::max(peak, std::fabs(sum));
      worst = std::max(worst, std::fabs(sum - h[k]));
      noise += (sum - h[k]) * (sum - h[k]);
      signal += sum * sum;
    }
    EXPECT_LT(worst, peak * 2e-6);
    EXPECT_GT(10 * std::log10(signal / noise), 120.0);
  }
}

// combine_masking adds, boosts or keeps the larger masker by distance and level ratio.
TEST(PsyModel, CombineMasking) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  const psy_tables* t = &s->psy_table;
  struct row { float m1, m2; int k, r; float expected; };
  const row rows[] = {
      {0.0f, 5.0f, 0, 2, 5.0f},                 // an empty masker contributes nothing
      {5.0f, -1.0f, 0, 2, 5.0f},                // negative counts as zero
      {1.0f, 1.0f, 1, 2, 2.0f * 1.7782756f},    // equal nearby maskers get the full boost
      {1.0f, 4.0f, 2, 2, 5.0f},                 // ratio 4 >= 10^0.5625: plain sum
      {1.0f, 100.0f, 3, 2, 100.0f},             // far and 20 dB apart: the larger one
      {1.0f, 10.0f, 3, 2, 11.0f},               // far and close in level: the sum
      {1.0f, 1.0f, 0, -1, 2.0f},                // reach -1: never near
  };
  for (const row& r : rows) {
    EXPECT_NEAR(combine_masking(t, r.m1, r.m2, r.k, r.r), r.expected, r.expected * 1e-6f)
        << r.m1 << " " << r.m2 << " " << r.k << " " << r.r;
  }
  // Ratio 2 (16 log10 2 = 4.8) picks boost index 4.
  EXPECT_NEAR(combine_masking(t, 1.0f, 2.0f, -1, 1), 3.0f * 1.9753740f, 1e-5f);
}

// The first call returns the initial 1e20 values; digital silence then gives zero energies and
// thresholds in every band, zero total energy and loudness, and the base PE.
TEST(PsyModel, SilenceAfterTheInitialValues) {
  psy_setup setup;
  setup.channel_mode = MODE_JOINT_STEREO;
  auto s = make_psy_state(setup);
  auto left = zt::psy_signal(3);
  auto right = zt::psy_signal(3);
  auto first = psy_call(s.get(), left, right, 0, 0);
  for (int ch = 0; ch < 2; ++ch) {
    for (const psy_ratio* r : {&first.ratio[0][ch], &first.ms_ratio[0][ch]}) {
      for (int sfb = 0; sfb < 22; ++sfb) {
        EXPECT_EQ(r->threshold.long_band[sfb], 1e20f);
        EXPECT_EQ(r->energy.long_band[sfb], 1e20f);
      }
      for (int sfb = 0; sfb < 13; ++sfb) EXPECT_EQ(r->threshold.short_band[sfb][1], 1e20f);
    }
    EXPECT_EQ(first.block_type[ch], BLOCK_NORMAL);
    EXPECT_FLOAT_EQ(first.pe[ch], 281.0575f);
    EXPECT_FLOAT_EQ(first.ms_pe[ch], 281.0575f);
  }
  auto second = psy_call(s.get(), left, right, 1, 1);
  for (int ch = 0; ch < 2; ++ch) {
    for (const psy_ratio* r : {&second.ratio[1][ch], &second.ms_ratio[1][ch]}) {
      for (int sfb = 0; sfb < 22; ++sfb) {
        EXPECT_EQ(r->threshold.long_band[sfb], 0.0f);
        EXPECT_EQ(r->energy.long_band[sfb], 0.0f);
      }
      for (int sfb = 0; sfb < 13; ++sfb) {
        for (int w = 0; w < 3; ++w) {
          EXPECT_EQ(r->threshold.short_band[sfb][w], 0.0f);
          EXPECT_EQ(r->energy.short_band[sfb][w], 0.0f);
        }
      }
    }
    EXPECT_FLOAT_EQ(second.pe[ch], 281.0575f);
    EXPECT_FLOAT_EQ(second.ms_pe[ch], 281.0575f);
  }
  for (int c = 0; c < 4; ++c) EXPECT_EQ(s->psy.total_energy[c], 0.0f);
  EXPECT_EQ(s->psy.loudness_saved[0], 0.0f);
  EXPECT_EQ(s->psy.loudness[1][0], 0.0f);
}

// Analysis without built tables reports failure instead of dividing by empty state.
TEST(PsyModel, UnbuiltTablesFail) {
  auto s = std::make_unique<encoder_state>();
  zt::configure_psy_state(s.get(), psy_setup{});
  auto x = zt::psy_signal(1);
  const float* inputs[2] = {x.data(), x.data()};
  psy_ratio ratio[2][2], ms_ratio[2][2];
  float pe[2], ms_pe[2], energy[4];
  int types[2];
  EXPECT_EQ(psy_analyze_granule(s.get(), inputs, 0, ratio, ms_ratio, pe, ms_pe, energy, types), -1);
  EXPECT_EQ(psy_analyze_granule(nullptr, inputs, 0, ratio, ms_ratio, pe, ms_pe, energy, types), -1);
}

// With every block short, silence yields the short base PE of 309.07.
TEST(PsyModel, SilenceShortPe) {
  psy_setup setup;
  setup.short_block_policy = SHORT_POLICY_ALWAYS;
  auto s = make_psy_state(setup);
  auto left = zt::psy_signal(3);
  psy_call(s.get(), left, left, 0);
  auto r = psy_call(s.get(), left, left, 1);
  EXPECT_EQ(r.block_type[0], BLOCK_SHORT);
  EXPECT_FLOAT_EQ(r.pe[0], 309.07f);
  EXPECT_FLOAT_EQ(r.pe[1], 309.07f);
}

// Sum of long-band values of a stationary signal after several calls: (threshold, energy) of the
// band holding frequency hz.
struct band_result {
  float threshold;
  float energy;
};

band_result steady_band(const std::vector<float>& signal, int band) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  setup.short_block_policy = SHORT_POLICY_NEVER;
  auto s = make_psy_state(setup);
  zt::psy_call_result r{};
  for (int call = 0; call < 6; ++call) r = psy_call(s.get(), signal, signal, call);
  return {r.ratio[0][0].threshold.long_band[band], r.ratio[0][0].energy.long_band[band]};
}

// A pure tone is judged tonal: its threshold lies far below its band energy, while white noise
// of the same energy in the same band gets a much higher threshold.
TEST(PsyModel, ToneMasksLessThanNoise) {
  const int calls = 8;
  const int band = 12;  // long band 12 at 44.1 kHz: lines 74..90, about 2.8..3.4 kHz
  const double hz = (82.0 + 0.5) * 44100.0 / 1152.0;
  std::vector<float> tone(576 * calls + 1024);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(8000.0 * std::sin(2 * M_PI * hz * i / 44100.0));
  // Noise band-limited to band 12 by summing random-phase sines over its lines.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
  std::vector<float> noise(tone.size(), 0.0f);
  for (double line = 74.0; line < 90.0; line += 0.25) {
    const double f = (line + 0.125) * 44100.0 / 1152.0;
    const double p = phase(rng);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] += float(std::sin(2 * M_PI * f * i / 44100.0 + p));
  }
  double e_tone = 0.0;
  double e_noise = 0.0;
  for (size_t i = 0; i < tone.size(); ++i) {
    e_tone += double(tone[i]) * tone[i];
    e_noise += double(noise[i]) * noise[i];
  }
  for (float& v : noise) v = float(v * std::sqrt(e_tone / e_noise));

  const band_result t = steady_band(tone, band);
  const band_result n = steady_band(noise, band);
  ASSERT_GT(t.energy, 0.0f);
  ASSERT_GT(n.energy, 0.0f);
  EXPECT_NEAR(t.energy / n.energy, 1.0f, 0.5f);
  const float tone_smr_db = 10 * std::log10(t.energy / t.threshold);
  const float noise_smr_db = 10 * std::log10(n.energy / n.threshold);
  EXPECT_GT(tone_smr_db, 15.0f);
  EXPECT_GT(tone_smr_db, noise_smr_db + 6.0f) << tone_smr_db << " " << noise_smr_db;
  EXPECT_GT(n.threshold, 4.0f * t.threshold);

  // Full-band white noise scaled to the same energy in the band.
  std::normal_distribution<float> gauss(0.0f, 1000.0f);
  std::vector<float> white(tone.size());
  for (float& v : white) v = gauss(rng);
  const float gain = std::sqrt(t.energy / steady_band(white, band).energy);
  for (float& v : white) v *= gain;
  const band_result w = steady_band(white, band);
  EXPECT_NEAR(w.energy / t.energy, 1.0f, 1e-3f);
  EXPECT_GT(tone_smr_db, 10 * std::log10(w.energy / w.threshold) + 10.0f);
}

// Identical left and right give a side channel of exactly zero energy and threshold, and a mid
// channel carrying twice the left energy.
TEST(PsyModel, IdenticalChannelsHaveNoSide) {
  psy_setup setup;
  setup.channel_mode = MODE_JOINT_STEREO;
  auto s = make_psy_state(setup);
  const auto sig = [] {
    std::vector<float> x(576 * 4 + 1024);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-5000.0f, 5000.0f);
    for (float& v : x) v = d(rng);
    return x;
  }();
  zt::psy_call_result r{};
  for (int call = 0; call < 3; ++call) r = psy_call(s.get(), sig, sig, call);
  EXPECT_EQ(r.energy[3], 0.0f);
  EXPECT_GT(r.energy[2], 0.0f);
  EXPECT_NEAR(r.energy[2] / r.energy[0], 2.0f, 1e-3f);
  for (int sfb = 0; sfb < 22; ++sfb) {
    EXPECT_EQ(r.ms_ratio[0][1].energy.long_band[sfb], 0.0f);
    EXPECT_EQ(r.ms_ratio[0][1].threshold.long_band[sfb], 0.0f);
    EXPECT_LE(r.ms_ratio[0][0].threshold.long_band[sfb], r.ms_ratio[0][0].energy.long_band[sfb]);
  }
  EXPECT_EQ(ms_energy_ratio_of(r.energy[2], r.energy[3]), 0.0f);
}

// The mid/side fix caps mid plus side thresholds at 2 f times the smaller left/right threshold:
// for identical channels the mid threshold is twice the left one with f = 3.5, and stays at most
// the left one with f = 0.5 (the demasked side counts against the cap too).
TEST(PsyModel, MidSideFixLimitsMidThreshold) {
  std::vector<float> x(576 * 4 + 1024);
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> d(-5000.0f, 5000.0f);
  for (float& v : x) v = d(rng);
  struct row { float fix; float low; float high; };
  for (const row& r : {row{3.5f, 1.96f, 2.04f}, row{0.5f, 0.45f, 1.001f}}) {
    SCOPED_TRACE(r.fix);
    psy_setup setup;
    setup.channel_mode = MODE_JOINT_STEREO;
    setup.ms_mask_fix = r.fix;
    setup.short_block_policy = SHORT_POLICY_NEVER;
    auto s = make_psy_state(setup);
    ASSERT_EQ(s->ms_mask_fix, r.fix);
    zt::psy_call_result out{};
    for (int call = 0; call < 3; ++call) out = psy_call(s.get(), x, x, call);
    for (int sfb = 0; sfb < 21; ++sfb) {
      const float left = out.ratio[0][0].threshold.long_band[sfb];
      const float mid = out.ms_ratio[0][0].threshold.long_band[sfb];
      EXPECT_GE(mid / left, r.low) << sfb;
      EXPECT_LE(mid / left, r.high) << sfb;
    }
  }
}

// A channel that stays long returns short-band values from the long transform: the same in all
// three windows, thresholds divided by 64, and the band energies add up to the long total.
TEST(PsyModel, LongToShortBands) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  setup.short_block_policy = SHORT_POLICY_NEVER;
  auto s = make_psy_state(setup);
  std::vector<float> x(576 * 4 + 1024);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
  for (float& v : x) v = d(rng);
  zt::psy_call_result r{};
  for (int call = 0; call < 3; ++call) r = psy_call(s.get(), x, x, call);
  const psy_ratio& q = r.ratio[0][0];
  double long_sum = 0.0;
  double short_sum = 0.0;
  double long_thr = 0.0;
  double short_thr = 0.0;
  for (int sfb = 0; sfb < 22; ++sfb) {
    long_sum += q.energy.long_band[sfb];
    long_thr += q.threshold.long_band[sfb];
  }
  for (int sfb = 0; sfb < 13; ++sfb) {
    EXPECT_EQ(q.energy.short_band[sfb][0], q.energy.short_band[sfb][2]);
    short_sum += q.energy.short_band[sfb][1];
    short_thr += q.threshold.short_band[sfb][1];
  }
  EXPECT_NEAR(short_sum / long_sum, 1.0, 1e-4);
  // The pre-echo control scales the stored short thresholds by 0.8.
  EXPECT_NEAR(short_thr * 64.0 / 0.8 / long_thr, 1.0, 1e-4);
}

// In joint stereo, mid/side thresholds never exceed their band energies, and an unbalanced pair
// keeps the thresholds mid and side computed for themselves.
TEST(PsyModel, MidSideThresholdsStayBelowEnergy) {
  for (float balance : {1.0f, 0.1f}) {
    SCOPED_TRACE(balance);
    psy_setup setup;
    setup.channel_mode = MODE_JOINT_STEREO;
    auto s = make_psy_state(setup);
    std::vector<float> l(576 * 4 + 1024);
    std::vector<float> r(l.size());
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
    for (size_t i = 0; i < l.size(); ++i) {
      const float common = d(rng);
      l[i] = common + 0.3f * d(rng);
      r[i] = balance * (common + 0.3f * d(rng));
    }
    zt::psy_call_result out{};
    for (int call = 0; call < 3; ++call) out = psy_call(s.get(), l, r, call);
    for (int ch = 0; ch < 2; ++ch) {
      for (int sfb = 0; sfb < 22; ++sfb) {
        const float e = out.ms_ratio[0][ch].energy.long_band[sfb];
        const float t = out.ms_ratio[0][ch].threshold.long_band[sfb];
        EXPECT_GT(t, 0.0f);
        EXPECT_LE(t, e * 1.0001f) << ch << " " << sfb;
      }
    }
    EXPECT_GT(out.energy[2], out.energy[3]);
    EXPECT_LT(out.ms_pe[0] + out.ms_pe[1], 1e5f);
  }
}

// At every output rate and in every channel mode, analysing noise with clicks gives finite,
// non-negative thresholds that never exceed their band energies, and finite PE.
TEST(PsyModel, ThresholdsBoundedAtEveryRate) {
  const int calls = 5;
  std::vector<float> l(576 * calls + 1024);
  std::vector<float> r(l.size());
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
  for (size_t i = 0; i < l.size(); ++i) {
    l[i] = d(rng) * (i % 1500 < 700 ? 0.01f : 1.0f);
    r[i] = 0.5f * l[i] + 0.2f * d(rng);
  }
  for (const zt::sfb_row& row : zt::SFB_ROWS) {
    for (int mode : {MODE_JOINT_STEREO, MODE_STEREO, MODE_MONO}) {
      SCOPED_TRACE(testing::Message() << row.rate << " mode " << mode);
      psy_setup setup;
      setup.rate = row.rate;
      setup.channel_mode = mode;
      setup.channels = mode == MODE_MONO ? 1 : 2;
      auto s = make_psy_state(setup);
      for (int call = 0; call < calls; ++call) {
        auto out = psy_call(s.get(), l, r, call, call % 2);
        const int n = mode == MODE_JOINT_STEREO ? 4 : setup.channels;
        for (int c = 0; c < n; ++c) {
          const psy_ratio& q = c < 2 ? out.ratio[call % 2][c] : out.ms_ratio[call % 2][c - 2];
          const float pe = c < 2 ? out.pe[c] : out.ms_pe[c - 2];
          EXPECT_TRUE(std::isfinite(pe) && pe >= 281.0f) << c;
          for (int sfb = 0; sfb < 22; ++sfb) {
            EXPECT_GE(q.threshold.long_band[sfb], 0.0f);
            EXPECT_LE(q.threshold.long_band[sfb], q.energy.long_band[sfb] * 1.0001f) << c << " " << sfb;
          }
          for (int sfb = 0; sfb < 13; ++sfb) {
            for (int w = 0; w < 3; ++w) {
              EXPECT_GE(q.threshold.short_band[sfb][w], 0.0f);
              EXPECT_LE(q.threshold.short_band[sfb][w], q.energy.short_band[sfb][w] * 1.0001f);
            }
          }
        }
      }
    }
  }
}

// The ATH adjustment: kind 0 pins the factor at 1; loud frames restore the limit; quiet frames
// let the factor fall towards the level of the frame.
TEST(PsyModel, AthAdjustment) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  s->ath.adjust_kind = 0;
  update_ath_adjustment(s.get());
  EXPECT_EQ(s->ath.adjust_factor, 1.0f);

  s->ath.adjust_kind = 3;
  s->ath.adjust_sensitivity = 1.0f;
  s->ath.adjust_factor = 0.2f;
  s->ath.adjust_limit = 0.5f;
  s->psy.loudness[0][0] = s->psy.loudness[0][1] = 0.1f;  // p = 0.1 > 1/32: loud
  s->psy.loudness[1][0] = s->psy.loudness[1][1] = 0.0f;
  update_ath_adjustment(s.get());
  EXPECT_FLOAT_EQ(s->ath.adjust_factor, 0.5f);
  EXPECT_FLOAT_EQ(s->ath.adjust_limit, 1.0f);

  // Quiet: p = 0.001, level n = 0.032605; the factor decays by 0.075 n + 0.925 per frame.
  s->psy.loudness[0][0] = s->psy.loudness[0][1] = 0.001f;
  s->ath.adjust_factor = 1.0f;
  const float n = 31.98f * 0.001f + 0.000625f;
  update_ath_adjustment(s.get());
  EXPECT_NEAR(s->ath.adjust_factor, 1.0f * (0.075f * n + 0.925f), 1e-6f);
  EXPECT_FLOAT_EQ(s->ath.adjust_limit, n);
  for (int i = 0; i < 200; ++i) update_ath_adjustment(s.get());
  EXPECT_NEAR(s->ath.adjust_factor, n, 1e-6f);
  // Below the level with the limit above it: the factor jumps to the level.
  s->ath.adjust_factor = 0.001f;
  s->ath.adjust_limit = 1.0f;
  update_ath_adjustment(s.get());
  EXPECT_FLOAT_EQ(s->ath.adjust_factor, n);
  // One output channel counts twice.
  s->output_channels = 1;
  s->psy.loudness[0][0] = 0.04f;
  s->psy.loudness[0][1] = 0.0f;
  s->ath.adjust_factor = 0.3f;
  s->ath.adjust_limit = 0.7f;
  update_ath_adjustment(s.get());
  EXPECT_FLOAT_EQ(s->ath.adjust_factor, 0.7f);
}

// The loudness estimate of a tone lags one call behind and grows with its level.
TEST(PsyModel, LoudnessEstimate) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  auto s = make_psy_state(setup);
  std::vector<float> x(576 * 3 + 1024);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(10000.0 * std::sin(2 * M_PI * 3000.0 * i / 44100.0));
  psy_call(s.get(), x, x, 0, 0);
  EXPECT_EQ(s->psy.loudness[0][0], 0.0f);
  const float first = s->psy.loudness_saved[0];
  EXPECT_GT(first, 0.0f);
  psy_call(s.get(), x, x, 1, 1);
  EXPECT_EQ(s->psy.loudness[1][0], first);
}

}  // namespace
