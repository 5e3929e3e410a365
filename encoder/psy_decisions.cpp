// Attack detection and block types, short-block pre-echo control, perceptual entropy and the
// mid/side helpers of the frame pipeline.
#include "encoder/psy_decisions.h"

#include <algorithm>
#include <cmath>

#include "encoder/encoder_state.h"
#include "encoder/fast_log2.h"

namespace {

// Symmetric high-pass taps h[m] for the sample pairs m and 21 - m around the centre tap 10.
constexpr float HIGHPASS[10] = {-1.73032602e-17f, -0.01703172f,     -1.34952795e-17f,
                                0.04180720f,      -6.73277986e-17f, -0.08763240f,
                                -3.08350003e-17f, 0.18634760f,      -1.10442403e-16f,
                                -0.62763798f};

// Perceptual-entropy weights of long bands 0..20 and short bands 0..11.
constexpr float PE_WEIGHT_LONG[21] = {6.8f,  5.8f,  5.8f,  6.4f,  6.5f,  9.9f,  12.1f,
                                      14.4f, 15.0f, 18.9f, 21.6f, 26.9f, 34.2f, 40.2f,
                                      46.8f, 56.5f, 60.7f, 73.9f, 85.7f, 93.4f, 126.1f};
constexpr float PE_WEIGHT_SHORT[12] = {11.8f, 13.6f, 17.2f, 32.0f, 46.5f, 51.3f,
                                       57.5f, 67.1f, 71.5f, 84.6f, 97.6f, 130.0f};
constexpr float PE_LONG_BASE = 281.0575f;
constexpr float PE_SHORT_BASE = 309.07f;
constexpr float PE_SATURATION = 23.02585092994046f;  // 10 ln 10
constexpr float LOG10_2 = 0.30102999566398114f;

// Energy-change rule limits: neighbouring quarters closer than this ratio and below this peak
// sum carry no attack.
constexpr float QUARTER_RATIO = 1.7f;
constexpr float QUARTER_QUIET = 40000.0f;

// Geometric interpolation: b at r = 0, a at r = 1. With a = 5, b = 80, r = 0.36 the result is
// about 29.5. A b of zero or less returns 0 before the division.
float interp(float a, float b, float r) {
  if (b <= 0.0f) return 0.0f;
  return static_cast<float>(b * std::pow(static_cast<double>(a) / b, static_cast<double>(r)));
}

// One band's PE contribution.
float band_entropy(float weight, float energy, float threshold, float g) {
  // The negated test also turns a NaN threshold into no contribution.
  if (!(threshold > 0.0f)) return 0.0f;
  const float x = threshold * g;
  if (!(energy > x)) return 0.0f;
  // Comes before the division, so an x of 0 with positive energy ends here. Below this limit the
  // band adds weight times log10(energy / x): a ratio of 100 adds about twice the weight.
  if (energy > x * 1e10f) return weight * PE_SATURATION;
  return weight * approx_log2(energy / x) * LOG10_2;
}

}  // namespace

// Reads input from PSY_ATTACK_OFFSET up to PSY_ATTACK_OFFSET + PSY_ATTACK_SAMPLES + 20, so the
// caller must supply that much lookahead.
void psy_highpass(const float* input, float y[PSY_ATTACK_SAMPLES]) {
  const float* x = input + PSY_ATTACK_OFFSET;
  for (int i = 0; i < PSY_ATTACK_SAMPLES; ++i) {
    float sum = x[i + 10];
    for (int m = 0; m < 10; ++m) sum += HIGHPASS[m] * (x[i + m] + x[i + 21 - m]);
    y[i] = sum;
  }
}

// Compares 64-sample peaks. attack[c][0] covers the last three sub-blocks of the previous call,
// attack[c][1..3] this call's windows; a value of 1..3 is the sub-block where the attack starts, 0
// means none. last_attack is read here and again in short_pre_echo_control, so it may only be
// updated after both.
void detect_attacks(encoder_state* state, float y[2][PSY_ATTACK_SAMPLES], int n,
                    attack_result* result) {
  psy_state* psy = &state->psy;
  const psy_tables* t = &state->psy_table;
  result->use_long[0] = 1;
  result->use_long[1] = 1;
  for (int c = 0; c < PSY_CHANNELS; ++c) {
    for (int q = 0; q < 4; ++q) result->attack[c][q] = 0;
    for (int k = 0; k < 3; ++k) result->short_factor[c][k] = 1.0f;
  }
  for (int c = 0; c < n; ++c) {
    int* attack = result->attack[c];
    // Overwrites left and right with their sum and difference, so passes 0 and 1 must be finished
    // by now, and the caller gets y back changed when n exceeds 2.
    if (c == 2) {
      for (int i = 0; i < PSY_ATTACK_SAMPLES; ++i) {
        const float l = y[0][i];
        const float r = y[1][i];
        y[0][i] = l + r;
        y[1][i] = l - r;
      }
    }
    const float* yc = y[c % 2];
    // p[0..2] are the last three peaks of the previous call, p[3..11] this call's nine.
    float p[12];
    float intensity[12];
    float quarter[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Must run before the sub-block loop, which overwrites these peaks.
    for (int j = 0; j < 3; ++j) {
      p[j] = psy->subblock_peak[c][6 + j];
      intensity[j] = p[j] / psy->subblock_peak[c][j + 4];
    }
    quarter[0] = p[0] + p[1] + p[2];
    for (int s = 0; s < PSY_SUBBLOCKS; ++s) {
      // Starting at 1 keeps stored peaks at 1 or more, so the ratios formed from them never divide
      // by zero.
      float v = 1.0f;
      for (int i = 64 * s; i < 64 * (s + 1); ++i) v = std::max(v, std::fabs(yc[i]));
      psy->subblock_peak[c][s] = v;
      p[s + 3] = v;
      quarter[1 + s / 3] += v;
      // The reference is two sub-blocks back. A rise from 100 to 500 gives 5; a fall counts only
      // beyond a factor of ten and at a tenth of its ratio, so 1000 to 50 gives 2.
      const float before = p[s + 1];
      if (v > before) {
        intensity[s + 3] = v / before;
      } else if (before > 10.0f * v) {
        intensity[s + 3] = before / (10.0f * v);
      } else {
        intensity[s + 3] = 0.0f;
      }
    }
    // A window whose energy sits in its last sub-blocks gets a pulse factor below 1.
    for (int k = 0; k < 3; ++k) {
      const float e = p[3 * k + 3] + p[3 * k + 4] + p[3 * k + 5];
      float factor = 1.0f;
      // The factor drops when the window's last sub-block holds under a sixth of the peak sum, and
      // again when the middle one does too: peaks 100, 50, 10 give 0.5, peaks 100, 10, 10 give
      // 0.25.
      if (e > 6.0f * p[3 * k + 5]) {
        factor = 0.5f;
        if (e > 6.0f * p[3 * k + 4]) factor = 0.25f;
      }
      result->short_factor[c][k] = factor;
    }
    const float threshold = t->attack_threshold[c];
    for (int j = 0; j < 12; ++j) {
      // The first hit in each quarter wins; j = 7 sets attack[2] to 2.
      if (attack[j / 3] == 0 && intensity[j] > threshold) attack[j / 3] = (j % 3) + 1;
    }
    for (int q = 1; q < 4; ++q) {
      const float u = quarter[q - 1];
      const float v = quarter[q];
      // Quarters of 3000 and 4000 cancel the attack, 3000 and 6000 keep it. attack[0] is compared
      // with attack[1] before the latter is cleared, so this order matters.
      if (std::max(u, v) < QUARTER_QUIET && u < QUARTER_RATIO * v && v < QUARTER_RATIO * u) {
        if (q == 1 && attack[0] <= attack[1]) attack[0] = 0;
        attack[q] = 0;
      }
    }
    // An onset in the carried-over quarter counts only if it lies later than last_attack.
    if (attack[0] <= psy->last_attack[c]) attack[0] = 0;
    const bool wants_short = psy->last_attack[c] == 3 || attack[0] != 0 || attack[1] != 0 ||
                             attack[2] != 0 || attack[3] != 0;
    if (wants_short) {
      // Drops an attack that directly follows a kept one. The tests run in sequence on updated
      // values: 2, 1, 3, 1 becomes 2, 0, 3, 0.
      if (attack[1] && attack[0]) attack[1] = 0;
      if (attack[2] && attack[1]) attack[2] = 0;
      if (attack[3] && attack[2]) attack[3] = 0;
    }
    if (c < 2) {
      result->use_long[c] = wants_short ? 0 : 1;
    } else if (wants_short) {
      result->use_long[0] = 0;
      result->use_long[1] = 0;
    }
  }
}

// Edits the flags that finalize_block_types consumes, so it has to run first. Coupling does
// nothing for mono, and other policy values leave the flags alone.
void apply_block_policy(int policy, int output_channels, int use_long[2]) {
  const int channels = std::clamp(output_channels, 1, 2);
  switch (policy) {
    case SHORT_POLICY_COUPLED:
      if (channels == 2 && (use_long[0] == 0 || use_long[1] == 0)) use_long[0] = use_long[1] = 0;
      break;
    case SHORT_POLICY_NEVER:
      for (int ch = 0; ch < channels; ++ch) use_long[ch] = 1;
      break;
    case SHORT_POLICY_ALWAYS:
      for (int ch = 0; ch < channels; ++ch) use_long[ch] = 0;
      break;
    default:
      break;
  }
}

// Lowers the stored short thresholds in place near attacks. Each run scales them by 0.8 again, so
// it must run once per set of new thresholds.
void short_pre_echo_control(encoder_state* state, const band_values previous[PSY_CHANNELS], int n,
                            const attack_result* result) {
  psy_state* psy = &state->psy;
  for (int c = 0; c < n; ++c) {
    const int* attack = result->attack[c];
    for (int s = 0; s < PSY_SHORT_BANDS; ++s) {
      const float* old = previous[c].short_band[s];
      float* stored = psy->stored_threshold[c].short_band[s];
      float out[PSY_SHORT_WINDOWS];
      for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) {
        float t = stored[w] * 0.8f;
        float t1 = t;
        float t2 = t;
        const float prev = w > 0 ? out[w - 1] : old[2];
        // attack[w] belongs to the window before w and attack[w + 1] to w itself. An attack late
        // in the former or at the start of the latter pulls the threshold towards the preceding
        // window's; the minimum below lets it only fall.
        if (attack[w] >= 2 || attack[w + 1] == 1) t1 = interp(prev, t, 0.36f);
        t = std::min(t1, t);
        if (attack[w] == 1) {
          t2 = interp(prev, t, 0.18f);
        } else if ((w == 0 && psy->last_attack[c] == 3) || (w > 0 && attack[w - 1] == 3)) {
          // The attack ended the window two back, so the reference is the window before the
          // preceding one, taken from previous while w is below 2.
          const float prev2 = w == 0 ? old[1] : (w == 1 ? old[2] : out[0]);
          t2 = interp(prev2, t, 0.18f);
        }
        t = std::min(std::min(t1, t), t2) * result->short_factor[c][w];
        out[w] = t;
      }
      for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) stored[w] = out[w];
    }
  }
}

// Output lags one call, because a block's type depends on whether the next one is short. From a
// pending normal block, the flags long, short, long, long yield normal, start, short, stop.
void finalize_block_types(encoder_state* state, const int use_long[2], int output_channels,
                          int block_type[2]) {
  psy_state* psy = &state->psy;
  const int channels = std::clamp(output_channels, 1, 2);
  for (int ch = 0; ch < channels; ++ch) {
    int old = psy->pending_block_type[ch];
    int next;
    if (use_long[ch]) {
      next = old == BLOCK_SHORT ? BLOCK_STOP : BLOCK_NORMAL;
    } else {
      next = BLOCK_SHORT;
      if (old == BLOCK_NORMAL) old = BLOCK_START;
      // A stop block cannot lead into a short one, so the pending block becomes short itself.
      if (old == BLOCK_STOP) old = BLOCK_SHORT;
    }
    block_type[ch] = old;
    psy->pending_block_type[ch] = next;
  }
  if (channels == 1) block_type[1] = block_type[0];
}

// Sums bands 0..20 only. A larger masking_scale raises the thresholds and lowers the result, which
// never falls below the base when no band exceeds its threshold.
float perceptual_entropy_long(const psy_ratio* ratio, float masking_scale) {
  float pe = PE_LONG_BASE;
  for (int b = 0; b < 21; ++b) {
    pe += band_entropy(PE_WEIGHT_LONG[b], ratio->energy.long_band[b], ratio->threshold.long_band[b],
                       masking_scale);
  }
  return pe;
}

float perceptual_entropy_short(const psy_ratio* ratio, float masking_scale) {
  float pe = PE_SHORT_BASE;
  for (int b = 0; b < 12; ++b) {
    for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) {
      pe += band_entropy(PE_WEIGHT_SHORT[b], ratio->energy.short_band[b][w],
                         ratio->threshold.short_band[b][w], masking_scale);
    }
  }
  return pe;
}

// Side share of the total: mid 3 and side 1 give 0.25, silence gives 0.
float ms_energy_ratio_of(float mid_energy, float side_energy) {
  const float s = mid_energy + side_energy;
  return s > 0.0f ? side_energy / s : 0.0f;
}

// One decision serves the whole frame. Mid/side wins a tie in entropy, but both channels must
// share a block type in every granule; forcing skips these checks.
int choose_mid_side(int force_mid_side, int joint_stereo, int granules, const float pe[2][2],
                    const float ms_pe[2][2], const int block_type[2][2]) {
  if (force_mid_side) return 1;
  if (!joint_stereo) return 0;
  granules = std::clamp(granules, 1, 2);
  float sum_lr = 0.0f;
  float sum_ms = 0.0f;
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < 2; ++ch) {
      sum_lr += pe[gr][ch];
      sum_ms += ms_pe[gr][ch];
    }
  }
  // With one granule this is 0, so the second row is not read.
  const int last = granules - 1;
  return sum_ms <= sum_lr && block_type[0][0] == block_type[0][1] &&
                 block_type[last][0] == block_type[last][1]
             ? 1
             : 0;
}
