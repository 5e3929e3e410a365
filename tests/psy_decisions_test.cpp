// Block-type decisions, attack detection, pre-echo control, perceptual entropy and the mid/side
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encoder/psy_decisions.h"
#include "encoder/psy_model.h"
#include "util/psy_util.h"

namespace {

using zt::make_psy_state;
using zt::psy_call;
using zt::psy_setup;

// Input sample (relative to call k's pointer) at the centre of high-passed sub-block 4, the
// middle of the granule's attack window.
constexpr int CLICK_OFFSET = PSY_ATTACK_OFFSET + 10 + 4 * 64 + 32;

// Block types returned by successive calls on the given channels.
std::vector<std::vector<int>> block_types(const psy_setup& setup, const std::vector<float>& left,
                                          const std::vector<float>& right, int calls) {
  auto s = make_psy_state(setup);
  std::vector<std::vector<int>> out(2);
  for (int call = 0; call < calls; ++call) {
    auto r = psy_call(s.get(), left, right, call, call % 2);
    out[0].push_back(r.block_type[0]);
    out[1].push_back(r.block_type[1]);
  }
  return out;
}

std::vector<float> click_at_call(int calls, int click_call, float amplitude) {
  auto x = zt::psy_signal(calls);
  x[576 * click_call + CLICK_OFFSET] = amplitude;
  return x;
}

// A click in the middle of a silent granule makes that granule short, returned one call later,
// with a start block before it and a stop block after it.
TEST(PsyDecisions, ClickGivesStartShortStop) {
  psy_setup setup;
  const auto click = click_at_call(8, 3, 10000.0f);
  const auto silence = zt::psy_signal(8);
  const auto types = block_types(setup, click, silence, 8);
  EXPECT_EQ(types[0], (std::vector<int>{0, 0, 0, 1, 2, 3, 0, 0}));
  // Independent decisions: the silent right channel stays long.
  EXPECT_EQ(types[1], (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
  // Coupled decisions switch both channels.
  setup.short_block_policy = SHORT_POLICY_COUPLED;
  EXPECT_EQ(block_types(setup, click, silence, 8)[1], (std::vector<int>{0, 0, 0, 1, 2, 3, 0, 0}));
}

// Never-short yields only normal blocks despite attacks; always-short yields one start and then
// only short blocks.
TEST(PsyDecisions, NeverAndAlwaysShortPolicies) {
  const auto click = click_at_call(6, 2, 10000.0f);
  psy_setup setup;
  setup.short_block_policy = SHORT_POLICY_NEVER;
  for (const auto& ch : block_types(setup, click, click, 6)) {
    EXPECT_EQ(ch, (std::vector<int>{0, 0, 0, 0, 0, 0}));
  }
  setup.short_block_policy = SHORT_POLICY_ALWAYS;
  const auto silence = zt::psy_signal(6);
  for (const auto& ch : block_types(setup, silence, silence, 6)) {
    EXPECT_EQ(ch, (std::vector<int>{1, 2, 2, 2, 2, 2}));
  }
}

// In joint stereo an attack seen only in the side channel switches both channels to short.
TEST(PsyDecisions, SideOnlyAttackSwitchesBothChannels) {
  const int calls = 6;
  std::vector<float> left(576 * calls + 1024);
  std::vector<float> right(left.size());
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
  for (size_t i = 0; i < left.size(); ++i) left[i] = right[i] = d(rng);
  // +c in left and -c in right: invisible against the loud common part, alone in the side.
  left[576 * 3 + CLICK_OFFSET] += 3000.0f;
  right[576 * 3 + CLICK_OFFSET] -= 3000.0f;
  // The onset of the noise after the initial state is itself an attack (calls 0..2).
  psy_setup setup;
  setup.channel_mode = MODE_STEREO;
  for (const auto& ch : block_types(setup, left, right, calls)) {
    EXPECT_EQ(ch, (std::vector<int>{1, 2, 3, 0, 0, 0}));
  }
  setup.channel_mode = MODE_JOINT_STEREO;
  for (const auto& ch : block_types(setup, left, right, calls)) {
    EXPECT_EQ(ch, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  }
}

// Sets the previous peaks and runs attack detection on one channel whose nine sub-blocks have
// the given peaks.
attack_result detect(encoder_state* s, const float peaks[9], const float previous[9]) {
  float y[2][PSY_ATTACK_SAMPLES] = {};
  for (int k = 0; k < 9; ++k) {
    y[0][64 * k + 5] = peaks[k];
    s->psy.subblock_peak[0][k] = previous[k];
  }
  attack_result r;
  detect_attacks(s, y, 1, &r);
  return r;
}

// The energy-change rule: a periodic pulse pattern whose quarter sums are equal and below 40000
// carries no attack, the same pattern 100 times louder does.
TEST(PsyDecisions, EnergyChangeRule) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  auto s = make_psy_state(setup);
  struct row { float scale; int use_long; };
  for (const row& r : {row{1.0f, 1}, row{100.0f, 0}}) {
    float peaks[9];
    for (int k = 0; k < 9; ++k) peaks[k] = (k % 3 == 0 ? 600.0f : 100.0f) * r.scale;
    s->psy.last_attack[0] = 0;
    const attack_result a = detect(s.get(), peaks, peaks);
    EXPECT_EQ(a.use_long[0], r.use_long) << r.scale;
    // The stored peaks are this call's, floored at 1.
    EXPECT_EQ(s->psy.subblock_peak[0][0], 600.0f * r.scale);
  }
  // Silence after silence: all peaks 1, nothing marked.
  const float ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const float zeros[9] = {};
  const attack_result quiet = detect(s.get(), zeros, ones);
  EXPECT_EQ(quiet.use_long[0], 1);
  for (int q = 0; q < 4; ++q) EXPECT_EQ(quiet.attack[0][q], 0);
  EXPECT_EQ(s->psy.subblock_peak[0][4], 1.0f);
}

// A jump in one sub-block marks that sub-block's quarter with its position, and the pulse
// factors fall to 0.5 and 0.25 as a window's energy concentrates in its first sub-block.
TEST(PsyDecisions, AttackIndexAndPulseFactors) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  auto s = make_psy_state(setup);
  const float flat[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
  float jump[9] = {100, 100, 100, 100, 100, 100000, 100000, 100000, 100000};
  const attack_result a = detect(s.get(), jump, flat);
  EXPECT_EQ(a.attack[0][0], 0);
  EXPECT_EQ(a.attack[0][1], 0);
  EXPECT_EQ(a.attack[0][2], 3);  // sub-block 5 is the third of quarter 2
  EXPECT_EQ(a.attack[0][3], 0);  // the neighbour of a marked quarter is cleared
  EXPECT_EQ(a.use_long[0], 0);

  const float pulses[9] = {100000, 1, 1, 100000, 100000, 1, 100000, 100000, 100000};
  const attack_result p = detect(s.get(), pulses, pulses);
  EXPECT_EQ(p.short_factor[0][0], 0.25f);  // 100002 > 6 * 1, and > 6 * 1
  EXPECT_EQ(p.short_factor[0][1], 0.5f);   // 200001 > 6 * 1, but not > 6 * 100000
  EXPECT_EQ(p.short_factor[0][2], 1.0f);
}

// Short-block pre-echo control pulls the thresholds of the windows around an attack towards the
// previous window's threshold.
TEST(PsyDecisions, ShortPreEchoControl) {
  psy_setup setup;
  setup.channels = 1;
  setup.channel_mode = MODE_MONO;
  auto s = make_psy_state(setup);
  band_values previous[4] = {};
  for (int sfb = 0; sfb < 13; ++sfb) {
    for (int w = 0; w < 3; ++w) {
      previous[0].short_band[sfb][w] = 1.0f;
      s->psy.stored_threshold[0].short_band[sfb][w] = 100.0f;
    }
  }
  attack_result a = {};
  for (int w = 0; w < 3; ++w) a.short_factor[0][w] = 1.0f;
  a.attack[0][1] = 1;  // attack at the start of quarter 1
  s->psy.last_attack[0] = 0;
  short_pre_echo_control(s.get(), previous, 1, &a);
  const float n0 = 80.0f * std::pow(1.0f / 80.0f, 0.36f);
  const float n1 = 80.0f * std::pow(n0 / 80.0f, 0.18f);
  for (int sfb = 0; sfb < 13; ++sfb) {
    EXPECT_NEAR(s->psy.stored_threshold[0].short_band[sfb][0], n0, n0 * 1e-5f);
    EXPECT_NEAR(s->psy.stored_threshold[0].short_band[sfb][1], n1, n1 * 1e-5f);
    EXPECT_NEAR(s->psy.stored_threshold[0].short_band[sfb][2], 80.0f, 1e-3f);
  }
  // A zero threshold stays zero.
  for (int sfb = 0; sfb < 13; ++sfb) s->psy.stored_threshold[0].short_band[sfb][0] = 0.0f;
  short_pre_echo_control(s.get(), previous, 1, &a);
  EXPECT_EQ(s->psy.stored_threshold[0].short_band[0][0], 0.0f);
}

// Perceptual entropy: the base values for zero thresholds, the logarithmic branch, saturation
// above a ratio of 1e10, and bands 21 (long) and 12 (short) left out.
TEST(PsyDecisions, PerceptualEntropy) {
  psy_ratio r = {};
  EXPECT_FLOAT_EQ(perceptual_entropy_long(&r, 1.0f), 281.0575f);
  EXPECT_FLOAT_EQ(perceptual_entropy_short(&r, 1.0f), 309.07f);
  r.energy.long_band[21] = 1e6f;
  r.threshold.long_band[21] = 1.0f;
  r.energy.short_band[12][1] = 1e6f;
  r.threshold.short_band[12][1] = 1.0f;
  EXPECT_FLOAT_EQ(perceptual_entropy_long(&r, 1.0f), 281.0575f);
  EXPECT_FLOAT_EQ(perceptual_entropy_short(&r, 1.0f), 309.07f);
  r.energy.long_band[0] = 100.0f;  // 20 dB above the threshold: weight 6.8 x 2
  r.threshold.long_band[0] = 1.0f;
  r.energy.long_band[20] = 1e12f;  // beyond 1e10 (also at scale 10): saturates at 10 ln 10
  r.threshold.long_band[20] = 1.0f;
  r.energy.long_band[5] = 0.5f;    // below the threshold: nothing
  r.threshold.long_band[5] = 1.0f;
  EXPECT_NEAR(perceptual_entropy_long(&r, 1.0f), 281.0575f + 6.8f * 2.0f + 126.1f * 23.02585f, 0.02f);
  // The masking scale raises the thresholds: x10 takes 10 dB off band 0.
  EXPECT_NEAR(perceptual_entropy_long(&r, 10.0f), 281.0575f + 6.8f + 126.1f * 23.02585f, 0.02f);
  r.energy.short_band[3][2] = 1000.0f;
  r.threshold.short_band[3][2] = 1.0f;
  EXPECT_NEAR(perceptual_entropy_short(&r, 1.0f), 309.07f + 32.0f * 3.0f, 0.02f);
}

// The block-type state machine upgrades the previous decision when a short granule follows.
TEST(PsyDecisions, BlockTypeStateMachine) {
  psy_setup setup;
  auto s = make_psy_state(setup);
  struct row { int pending; int use_long; int returned; int next; };
  const row rows[] = {{0, 1, 0, 0}, {0, 0, 1, 2}, {2, 0, 2, 2},
                      {2, 1, 2, 3}, {3, 0, 2, 2}, {3, 1, 3, 0}};
  for (const row& r : rows) {
    s->psy.pending_block_type[0] = s->psy.pending_block_type[1] = r.pending;
    const int use_long[2] = {r.use_long, r.use_long};
    int types[2] = {-1, -1};
    finalize_block_types(s.get(), use_long, 2, types);
    EXPECT_EQ(types[0], r.returned) << r.pending << " " << r.use_long;
    EXPECT_EQ(s->psy.pending_block_type[1], r.next);
  }
}

// Frame mid/side decision: forced, by the PE sums (ties go to mid/side), and only with equal
// block types in the first and last granule; the side-energy ratio.
TEST(PsyDecisions, MidSideDecision) {
  const float pe[2][2] = {{500, 500}, {500, 500}};
  const float ms_lower[2][2] = {{400, 400}, {400, 400}};
  const float ms_equal[2][2] = {{500, 500}, {500, 500}};
  const float ms_higher[2][2] = {{600, 600}, {600, 600}};
  const int same[2][2] = {{0, 0}, {2, 2}};
  const int differ[2][2] = {{0, 2}, {2, 2}};
  EXPECT_EQ(choose_mid_side(1, 0, 2, pe, ms_higher, differ), 1);
  EXPECT_EQ(choose_mid_side(0, 0, 2, pe, ms_lower, same), 0);
  EXPECT_EQ(choose_mid_side(0, 1, 2, pe, ms_lower, same), 1);
  EXPECT_EQ(choose_mid_side(0, 1, 2, pe, ms_equal, same), 1);
  EXPECT_EQ(choose_mid_side(0, 1, 2, pe, ms_higher, same), 0);
  EXPECT_EQ(choose_mid_side(0, 1, 2, pe, ms_lower, differ), 0);
  EXPECT_EQ(choose_mid_side(0, 1, 1, pe, ms_lower, same), 1);
  EXPECT_FLOAT_EQ(ms_energy_ratio_of(3.0f, 1.0f), 0.25f);
  EXPECT_EQ(ms_energy_ratio_of(0.0f, 0.0f), 0.0f);
}

// The high-pass filter all but removes a constant and passes a Nyquist-rate alternation through
// its centre tap alone.
TEST(PsyDecisions, HighpassFilter) {
  std::vector<float> dc(1024, 1000.0f);
  float y[PSY_ATTACK_SAMPLES];
  psy_highpass(dc.data(), y);
  for (float v : y) EXPECT_NEAR(v, 1000.0f * (1.0f + 2 * (-0.01703172f + 0.04180720f - 0.08763240f + 0.18634760f - 0.62763798f)), 1e-2f);
  EXPECT_LT(std::fabs(y[0]), 10.0f);
  std::vector<float> alt(1024);
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2) ? 1000.0f : -1000.0f;
  psy_highpass(alt.data(), y);
  EXPECT_NEAR(std::fabs(y[100]), 1000.0f, 1e-2f);
}

// With independent decisions in joint stereo, one channel may switch alone (an attack hidden in
// mid and side by loud noise in the other channel). Mid and side short spectra are then still
// made from both channels' transforms: their short-band energies equal those of an all-short run.
TEST(PsyDecisions, IndependentShortBlocksInJointStereo) {
  const int calls = 6;
  for (int click_channel : {0, 1}) {
    SCOPED_TRACE(click_channel);
    std::vector<float> ch[2] = {std::vector<float>(576 * calls + 1024),
                                std::vector<float>(576 * calls + 1024)};
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> d(-20000.0f, 20000.0f);
    for (float& v : ch[1 - click_channel]) v = d(rng);
    ch[click_channel][576 * 3 + CLICK_OFFSET] = 10000.0f;

    psy_setup setup;
    setup.channel_mode = MODE_JOINT_STEREO;
    auto independent = make_psy_state(setup);
    setup.short_block_policy = SHORT_POLICY_ALWAYS;
    auto all_short = make_psy_state(setup);
    zt::psy_call_result a{};
    zt::psy_call_result b{};
    for (int call = 0; call <= 4; ++call) {
      a = psy_call(independent.get(), ch[0], ch[1], call);
      b = psy_call(all_short.get(), ch[0], ch[1], call);
    }
    // Call 4 returns the clicked granule: short in the clicked channel only.
    EXPECT_EQ(a.block_type[click_channel], BLOCK_SHORT);
    EXPECT_NE(a.block_type[1 - click_channel], BLOCK_SHORT);
    // The short-analysed one of mid (with the left channel) or side (with the right) matches.
    const psy_ratio& got = a.ms_ratio[0][click_channel];
    const psy_ratio& want = b.ms_ratio[0][click_channel];
    for (int sfb = 0; sfb < 13; ++sfb) {
      for (int w = 0; w < 3; ++w) {
        EXPECT_FLOAT_EQ(got.energy.short_band[sfb][w], want.energy.short_band[sfb][w]) << sfb << " " << w;
      }
    }
  }
}

}  // namespace
