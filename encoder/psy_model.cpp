// Per-granule masking analysis: transforms, partition energies, spreading with the tonality-
// dependent combination rule, pre-echo limits, mid/side thresholds and the conversion into
// scalefactor-band energies and thresholds.
#include "encoder/psy_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/encoder_state.h"
#include "encoder/fast_log2.h"
#include "encoder/psy_decisions.h"

namespace {

constexpr float SQRT_HALF = 0.70710677f;
constexpr float LOUDNESS_SCALE = 8.974871343596633e-12f;
constexpr int LONG_LINES = PSY_LONG_FFT / 2 + 1;    // energies of lines 0..512
constexpr int SHORT_LINES = PSY_SHORT_FFT / 2 + 1;  // energies of lines 0..128

// Masking weight by tonality index 0..8 (0 noise-like, 8 tonal).
constexpr float COMBINE_WEIGHT[9] = {1.0f,     0.79433f, 0.63096f, 0.63096f, 0.63096f,
                                     0.63096f, 0.63096f, 0.25119f, 0.11749f};
// Partition distance within which two maskers add with a boost, by tonality index.
constexpr int COMBINE_REACH[9] = {2, 2, 2, 1, 1, 1, 0, 0, -1};
// Boost of two nearby maskers of similar level, by 16 log10 of their ratio.
constexpr float COMBINE_BOOST[10] = {1.7782756f, 1.8463103f, 1.9169511f, 1.9459413f, 1.9753740f,
                                     1.8325037f, 1.6999466f, 1.4962428f, 1.3169398f, 1.0f};

// Combination rule of two maskers (see combine_masking); inlined into the spreading loop.
inline float combine_two(const psy_tables* tables, float m1, float m2, int k, int r) {
  m1 = std::max(m1, 0.0f);
  m2 = std::max(m2, 0.0f);
  // A masker with no energy leaves the other unchanged, and past these two returns both values are
  // positive, so the ratio q is defined and at least 1.
  if (m1 <= 0.0f) return m2;
  if (m2 <= 0.0f) return m1;
  const float q = m1 > m2 ? m1 / m2 : m2 / m1;
  if (std::abs(k) <= r) {
    if (q >= tables->combine_limit_near) return m1 + m2;
    // The factor turns log2(q) into 16 log10(q), the index of COMBINE_BOOST. For m1 = 2 and m2 =
    // 1, q = 2 gives 4.8, so i = 4 and the result is 3 * 1.975374 = 5.93. The clamp keeps an
    // approximation error at either end of the range inside the ten entries.
    const int i = std::clamp(static_cast<int>(approx_log2(q) * 4.816479930623698f), 0, 9);
    return (m1 + m2) * COMBINE_BOOST[i];
  }
  // Beyond the reach there is no boost: 10 and 1 give 11, but 100 and 1 give 100, since from a
  // ratio of 10^1.5 (about 31.6) on the weaker masker is dropped. Tonality index 8 has reach -1,
  // which no distance satisfies, so such a receiver always comes here.
  if (q >= tables->combine_limit_far) return std::max(m1, m2);
  return m1 + m2;
}

// Per-partition results of steps shared by the long and the short masking.
struct partition_masking {
  float eb[PSY_MAX_PARTITIONS];    // energy
  float peak[PSY_MAX_PARTITIONS];  // largest line energy
  float ecb[PSY_MAX_PARTITIONS];   // spread energy after the average-tonality mask
  float mask[PSY_MAX_PARTITIONS];  // average-tonality mask factor
};

// Energies of a Hartley spectrum of size n: e[0] = H[0]^2, e[k] = (H[k]^2 + H[n-k]^2) / 2.
void line_energies(const float* h, int n, float* e) {
  e[0] = h[0] * h[0];
  for (int k = 1; k < n / 2; ++k) e[k] = (h[k] * h[k] + h[n - k] * h[n - k]) * 0.5f;
  e[n / 2] = h[n / 2] * h[n / 2];
}

// Partition energies, tonality, spreading and the average-tonality mask.
void spread_partitions(const psy_tables* t, const partition_layout* layout, const float* e,
                       partition_masking* out) {
  const int count = layout->partition_count;
  float avg[PSY_MAX_PARTITIONS];
  int tonality[PSY_MAX_PARTITIONS];
  // The line index runs on from one partition to the next, so partitions take consecutive lines
  // from e[0], and the line counts together must not exceed the lines that e holds.
  for (int b = 0, line = 0; b < count; ++b) {
    float sum = 0.0f;
    float peak = 0.0f;
    for (int k = 0; k < layout->line_count[b]; ++k, ++line) {
      sum += e[line];
      peak = std::max(peak, e[line]);
    }
    out->eb[b] = sum;
    out->peak[b] = peak;
    avg[b] = sum * layout->inv_lines[b];
  }
  for (int b = 0; b < count; ++b) {
    // Neighbourhood: the pair at either end, else the triple around b.
    int lo = b - 1;
    int hi = b + 1;
    if (b == 0) lo = 0;
    if (b == count - 1) hi = count - 1;
    // A single partition has no neighbour; going on would set hi to 1 and read an average that was
    // never computed.
    if (count == 1) {
      tonality[b] = 0;
      continue;
    }
    if (b == 0) hi = 1;
    if (b == count - 1) lo = count - 2;
    float s = 0.0f;
    float m = 0.0f;
    // Starting at -1 makes this the number of lines in the neighbourhood minus one, the divisor
    // used for the tonality index.
    int lines = -1;
    for (int j = lo; j <= hi; ++j) {
      s += avg[j];
      m = std::max(m, out->peak[j]);
      lines += layout->line_count[j];
    }
    const float members = static_cast<float>(hi - lo + 1);
    int index = 0;
    if (s > 0.0f) {
      // Compares the largest line with the mean line energy. A flat spectrum gives 0. With three
      // partitions of 4 lines, averages of 1 and a peak of 2, x = (3 * 2 - 3) * 20 / (3 * 11) =
      // 1.8, so index 1. If one line holds all the energy, x = 20 and the index is capped at 8.
      const float x = (members * m - s) * 20.0f / (s * static_cast<float>(std::max(lines, 1)));
      index = x >= 8.0f ? 8 : std::max(0, static_cast<int>(x));
    }
    tonality[b] = index;
  }
  const float* row = layout->spread_matrix;
  for (int b = 0; b < count; ++b) {
    const int f = layout->spread_range[b][0];
    const int l = layout->spread_range[b][1];
    // An empty row occupies no entries in the packed matrix, so row stays where it is; the
    // partition gets no spread energy and the noise-like mask.
    if (f > l) {
      out->ecb[b] = 0.0f;
      out->mask[b] = COMBINE_WEIGHT[0] * 0.5f;
      continue;
    }
    // The reach follows the tonality of the receiving partition b, while the weights below follow
    // the tonality of each masker.
    const int reach = COMBINE_REACH[tonality[b]];
    float ecb = row[0] * out->eb[f] * COMBINE_WEIGHT[tonality[f]];
    int tonal_sum = tonality[f];
    for (int j = f + 1, k = 1; j <= l; ++j, ++k) {
      // The running sum is combined with the next masker from the lowest partition upwards. The
      // rule is not associative because of its limits and boosts, so another order would give
      // other thresholds. The distance passed is that of the new masker from b.
      ecb = combine_two(t, ecb, row[k] * out->eb[j] * COMBINE_WEIGHT[tonality[j]], j - b, reach);
      tonal_sum += tonality[j];
    }
    // Moves to the next packed row; this must match the spread_range width used to fill the
    // matrix, or all later rows are read shifted.
    row += l - f + 1;
    const int members = l - f + 1;
    // Integer division rounds the average tonality down: a sum of 7 over 3 partitions gives 15 / 6
    // = 2, so the mask is 0.63096 * 0.5 = 0.31548.
    const float mask = COMBINE_WEIGHT[std::min(8, (1 + 2 * tonal_sum) / (2 * members))] * 0.5f;
    out->ecb[b] = ecb * mask;
    out->mask[b] = mask;
  }
}

// Lowering factor and masking scale; the threshold never exceeds the partition energy.
float lower_threshold(float thr, float eb, float lower, float masking_scale) {
  const float g = lower * masking_scale;
  // The cap at eb sits between the two scalings on purpose of order: a factor above 1 is applied
  // first so that the raised value is still capped, and one below 1 is applied last so that it
  // also lowers the cap. With thr = 10, eb = 8 and g = 0.5 the result is 4, where scaling first
  // would give 5.
  if (g > 1.0f) thr *= g;
  thr = std::min(thr, eb);
  if (g < 1.0f) thr *= g;
  return thr;
}

// Long-block masking of channel c: thresholds with the pre-echo limit against the previous long
// analyses, whose history it updates.
void long_masking(encoder_state* state, int c, const float* e, float* eb, float* thr) {
  const psy_tables* t = &state->psy_table;
  const partition_layout* layout = &t->long_part;
  psy_state* psy = &state->psy;
  partition_masking pm;
  spread_partitions(t, layout, e, &pm);
  // Mid uses the pending type of output channel 0 and side that of channel 1. The value is still
  // the decision of the previous call, because finalize_block_types runs after all masking.
  const int pending = psy->pending_block_type[c % 2];
  const int count = layout->partition_count;
  for (int b = 0; b < count; ++b) {
    const float ecb = pm.ecb[b];
    const float t1 = psy->prev_threshold_1[c][b];
    const float t2 = psy->prev_threshold_2[c][b];
    float x;
    if (pending == BLOCK_SHORT) {
      const float limit = 2.0f * t1;
      // After a short granule the limit is twice the last spread threshold; without a history, 0.3
      // of the partition energy takes its place.
      x = limit > 0.0f ? std::min(ecb, limit) : std::min(ecb, 0.3f * pm.eb[b]);
    } else {
      float l2 = 16.0f * t2;
      float l1 = 2.0f * t1;
      // A zero history means no limit here, so ecb itself stands in and the minimum below has no
      // effect.
      if (l2 <= 0.0f) l2 = ecb;
      if (l1 <= 0.0f) l1 = ecb;
      // The older threshold counts only after a normal block. With t1 = 1, t2 = 0.1 and ecb = 5,
      // the limits are 2 and 1.6: a normal block gets 1.6, a start or stop block 2.
      const float limit = pending == BLOCK_NORMAL ? std::min(l1, l2) : l1;
      x = std::min(ecb, limit);
    }
    // The history shifts by one analysis and keeps ecb before limiting, so a threshold held down
    // now does not hold down the next one as well. Running this twice for a channel in one call
    // would lose the older entry.
    psy->prev_threshold_2[c][b] = t1;
    psy->prev_threshold_1[c][b] = ecb;
    // ecb already contains the mask factor, so this ceiling from the largest line is multiplied by
    // it too.
    x = std::min(x, pm.peak[b] * layout->min_level[b] * pm.mask[b]);
    eb[b] = pm.eb[b];
    thr[b] = lower_threshold(x, pm.eb[b], layout->lower_factor[b], state->masking_scale);
  }
  for (int b = count; b < PSY_MAX_PARTITIONS; ++b) eb[b] = thr[b] = 0.0f;
}

// Short-block masking of one window: no pre-echo limit and no history.
void short_masking(encoder_state* state, const float* e, float* eb, float* thr) {
  const psy_tables* t = &state->psy_table;
  const partition_layout* layout = &t->short_part;
  partition_masking pm;
  spread_partitions(t, layout, e, &pm);
  const int count = layout->partition_count;
  for (int b = 0; b < count; ++b) {
    float x = std::min(pm.ecb[b], pm.peak[b] * layout->min_level[b] * pm.mask[b]);
    eb[b] = pm.eb[b];
    thr[b] = lower_threshold(x, pm.eb[b], layout->lower_factor[b], state->masking_scale);
  }
  for (int b = count; b < PSY_MAX_PARTITIONS; ++b) eb[b] = thr[b] = 0.0f;
}

// Mid/side thresholds from the four channels' partition values (in place on channels 2 and 3).
void mid_side_thresholds(const encoder_state* state, const partition_layout* layout,
                         const float* ath, float ath_factor, float eb[4][PSY_MAX_PARTITIONS],
                         float thr[4][PSY_MAX_PARTITIONS]) {
  const float fix = state->ms_mask_fix;
  for (int b = 0; b < layout->partition_count; ++b) {
    const float eb_m = eb[2][b];
    const float eb_s = eb[3][b];
    const float t_l = thr[0][b];
    const float t_r = thr[1][b];
    const float t_m = thr[2][b];
    const float t_s = thr[3][b];
    float r_m = t_m;
    float r_s = t_s;
    // Mid and side may mask each other only where the left and right thresholds lie within a
    // factor of 1.58 of one another; two zero thresholds also pass.
    if (t_r * 1.58f >= t_l && t_r <= t_l * 1.58f) {
      const float u = layout->stereo_demask_cb[b];
      // Each threshold may rise to the other's, bounded by the other's energy times the demasking
      // factor. With t_m = 1, t_s = 4 and u * eb_s = 3, mid rises to 3 and side stays at 4. Both
      // lines read the original t_m and t_s, so the result does not depend on their order.
      r_m = std::max(t_m, std::min(t_s, u * eb_s));
      r_s = std::max(t_s, std::min(t_m, u * eb_m));
    }
    if (fix > 0.0f) {
      const float a = ath_factor * ath[b];
      const float t_lr = std::min(std::max(t_l, a), std::max(t_r, a));
      float m = std::max(r_m, a);
      float s = std::max(r_s, a);
      const float ms = m + s;
      // Limits the mid plus side sum to 2 * fix times the smaller left/right threshold, keeping
      // their proportion. With fix = 1, t_lr = 2, m = 6 and s = 2, the sum 8 exceeds 4, so k = 0.5
      // gives 3 and 1.
      if (ms > 0.0f && t_lr * 2.0f * fix < ms) {
        const float k = t_lr * 2.0f * fix / ms;
        m *= k;
        s *= k;
      }
      // m and s were raised to the hearing threshold for the comparison; the minimum keeps that
      // floor from raising the result.
      r_m = std::min(m, r_m);
      r_s = std::min(s, r_s);
    }
    thr[2][b] = std::min(r_m, eb_m);
    thr[3][b] = std::min(r_s, eb_s);
  }
}

// Sums partition values into scalefactor bands, splitting each edge partition by its weight.
void partitions_to_bands(const partition_layout* layout, const float* eb, const float* thr,
                         float* energy, float* threshold) {
  const int count = layout->partition_count;
  float se = 0.0f;
  float st = 0.0f;
  int j = 0;
  for (int s = 0; s < layout->band_count; ++s) {
    // Bounding the edge by the partition count keeps the loop inside the computed values when a
    // band's edge lies past them.
    const int o = std::min(layout->edge_partition[s], count);
    for (; j < o; ++j) {
      se += eb[j];
      st += thr[j];
    }
    // The partitions have run out: this band takes what has been gathered, including the share
    // carried over from the last edge, and the remaining bands are cleared.
    if (j >= count) {
      energy[s] = se;
      threshold[s] = st;
      for (int r = s + 1; r < layout->band_count; ++r) energy[r] = threshold[r] = 0.0f;
      return;
    }
    const float w = layout->edge_weight[s];
    energy[s] = se + w * eb[j];
    threshold[s] = st + w * thr[j];
    // The rest of the edge partition opens the next band. With w = 0.25 and eb[j] = 8, band s
    // receives 2 and the next starts at 6. The partition is then passed, so edges must increase
    // from band to band.
    se = (1.0f - w) * eb[j];
    st = (1.0f - w) * thr[j];
    ++j;
  }
}

// Turns left into mid and right into side in place. The scaling preserves energy: 3 and 1 become
// 2.83 and 1.41, and both pairs of squares sum to 10. Being linear, it works on spectra as well as
// samples. A second run restores left and right, so callers must apply it once per spectrum.
void mid_side_arrays(float* left, float* right, int n) {
  for (int i = 0; i < n; ++i) {
    const float l = left[i];
    const float r = right[i];
    left[i] = (l + r) * SQRT_HALF;
    right[i] = (l - r) * SQRT_HALF;
  }
}

// The three windowed 256-point transforms of one channel.
void short_transforms(const psy_tables* t, const float* input, float out[3][PSY_SHORT_FFT]) {
  for (int b = 0; b < 3; ++b) {
    // The windows start at samples 192, 384 and 576 and are 256 long, so neighbours overlap by 64
    // samples.
    const float* x = input + 192 * (b + 1);
    for (int i = 0; i < PSY_SHORT_FFT / 2; ++i) {
      out[b][i] = x[i] * t->short_window[i];
      out[b][PSY_SHORT_FFT - 1 - i] = x[PSY_SHORT_FFT - 1 - i] * t->short_window[i];
    }
    hartley_transform(t, out[b], PSY_SHORT_FFT);
  }
}

}  // namespace

// Shares combine_two with the spreading loop, so a change to the rule affects both. The sign of k
// does not matter, as its magnitude is compared with r.
float combine_masking(const psy_tables* tables, float m1, float m2, int k, int r) {
  return combine_two(tables, m1, m2, k, r);
}

void hartley_transform(const psy_tables* t, float* data, int n) {
  // The real input is packed into n/2 complex values (even samples real, odd imaginary), run
  // through a radix-2 complex FFT and split into the spectrum X of the real sequence; the
  // Hartley values are then H[k] = Re X[k] - Im X[k] and H[n-k] = Re X[k] + Im X[k].
  if (n != PSY_LONG_FFT && n != PSY_SHORT_FFT) return;
  const int m = n / 2;
  // For n = 256 the indices have 7 bits, and dropping the two low zero bits of the 9-bit reversal
  // leaves the 7-bit one: i = 1 gives 256 >> 2 = 64.
  const int shift = n == PSY_LONG_FFT ? 0 : 2;   // bit_reverse holds 9-bit reversals
  const int step_n = PSY_LONG_FFT / n;           // twiddle index step of W_n
  float re[PSY_LONG_FFT / 2];
  float im[PSY_LONG_FFT / 2];
  for (int i = 0; i < m; ++i) {
    const int r = t->bit_reverse[i] >> shift;
    re[r] = data[2 * i];
    im[r] = data[2 * i + 1];
  }
  for (int len = 2; len <= m; len <<= 1) {
    const int half = len / 2;
    // One table of 1024 steps per circle serves all stages: a butterfly of length len needs the
    // angle 2 pi j / len, which is entry j * 1024 / len.
    const int step = PSY_LONG_FFT / len;
    for (int s = 0; s < m; s += len) {
      for (int j = 0; j < half; ++j) {
        const float wr = t->transform_cos[j * step];
        const float wi = -t->transform_sin[j * step];
        const int a = s + j;
        const int b = a + half;
        const float xr = re[b] * wr - im[b] * wi;
        const float xi = re[b] * wi + im[b] * wr;
        // The difference is stored first because both outputs need the old value at a.
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
    }
  }
  // k = 0 and k = n/2.
  data[0] = re[0] + im[0];
  data[m] = re[0] - im[0];
  // Together with entries 0 and m, the pairs k and n-k fill each of the n outputs once. The inputs
  // were copied to re and im, so data can be overwritten.
  for (int k = 1; k < m; ++k) {
    const float zr = re[k];
    const float zi = im[k];
    // Conjugate of the mirrored value Z[m-k]; its sum and difference with Z[k] separate the
    // spectra of the even and odd samples.
    const float cr = re[m - k];
    const float ci = -im[m - k];
    const float er = (zr + cr) * 0.5f;      // even part
    const float ei = (zi + ci) * 0.5f;
    const float or_ = (zi - ci) * 0.5f;     // odd part: (Z - conj Z') / 2i
    const float oi = -(zr - cr) * 0.5f;
    const float wr = t->transform_cos[k * step_n];
    const float wi = -t->transform_sin[k * step_n];
    const float xr = er + or_ * wr - oi * wi;
    const float xi = ei + or_ * wi + oi * wr;
    data[k] = xr - xi;
    data[n - k] = xr + xi;
  }
}

int psy_analyze_granule(encoder_state* state, const float* const inputs[2], int gr,
                        psy_ratio ratio[2][2], psy_ratio ms_ratio[2][2], float pe[2],
                        float ms_pe[2], float energy[4], int block_type[2]) {
  if (state == nullptr || !state->psy_table.built) return -1;
  const psy_tables* t = &state->psy_table;
  psy_state* psy = &state->psy;
  gr = std::clamp(gr, 0, 1);
  const int out_ch = std::clamp(state->output_channels, 1, 2);
  const bool joint = state->channel_mode == MODE_JOINT_STEREO && out_ch == 2;
  // Joint stereo analyses mid and side as channels 2 and 3; otherwise one channel is analysed per
  // output.
  const int n = joint ? 4 : out_ch;
  const float ath_factor =
      state->ms_mask_fix > 0.0f ? state->ath_offset_factor * state->ath.adjust_factor : 1.0f;
  const bool short_always = t->short_masking_always != 0;

  // Copied before the long analysis overwrites stored_threshold, since short_pre_echo_control
  // compares the new thresholds with these.
  band_values previous[PSY_CHANNELS];
  std::memcpy(previous, psy->stored_threshold, sizeof previous);

  // The values computed by the last call are returned now.
  for (int ch = 0; ch < out_ch; ++ch) {
    // Must come before the new analysis writes to the same storage. The results lag one call
    // behind, which lets the block type of a granule be settled with knowledge of the following
    // one.
    ratio[gr][ch].threshold = psy->stored_threshold[ch];
    ratio[gr][ch].energy = psy->stored_energy[ch];
    if (n > 2) {
      ms_ratio[gr][ch].threshold = psy->stored_threshold[ch + 2];
      ms_ratio[gr][ch].energy = psy->stored_energy[ch + 2];
    }
  }

  // Attack detection and the block-type policy.
  float y[2][PSY_ATTACK_SAMPLES];
  for (int ch = 0; ch < out_ch; ++ch) psy_highpass(inputs[ch], y[ch]);
  if (out_ch == 1) std::memset(y[1], 0, sizeof y[1]);
  attack_result attacks;
  detect_attacks(state, y, n, &attacks);
  // Read here because the long loop below replaces total_energy.
  for (int c = 0; c < n; ++c) energy[c] = psy->total_energy[c];
  // Runs before use_long is consulted, so that the policy governs the mid/side step and the short
  // analysis alike.
  apply_block_policy(state->short_block_policy, out_ch, attacks.use_long);
  const int* use_long = attacks.use_long;

  // Long blocks.
  float spectrum[2][PSY_LONG_FFT];
  float e[LONG_LINES];
  float eb[PSY_CHANNELS][PSY_MAX_PARTITIONS];
  float thr[PSY_CHANNELS][PSY_MAX_PARTITIONS];
  // Channel order matters: left and right are fully analysed before channel 2 converts both
  // spectra to mid and side in place, and channel 3 relies on that conversion.
  for (int c = 0; c < n; ++c) {
    if (c < 2) {
      for (int i = 0; i < PSY_LONG_FFT; ++i) spectrum[c][i] = inputs[c][i] * t->long_window[i];
      hartley_transform(t, spectrum[c], PSY_LONG_FFT);
    } else if (c == 2) {
      mid_side_arrays(spectrum[0], spectrum[1], PSY_LONG_FFT);
    }
    line_energies(spectrum[c == 3 ? 1 : (c == 2 ? 0 : c)], PSY_LONG_FFT, e);
    float total = 0.0f;
    for (int k = 11; k < LONG_LINES; ++k) total += e[k];
    psy->total_energy[c] = total;
    if (c < 2) {
      float loud = 0.0f;
      for (int k = 0; k < PSY_LONG_FFT / 2; ++k) loud += state->ath.loudness_weight[k] * e[k];
      // The previous estimate is moved out before the new one replaces it, so the loudness belongs
      // to the same granule as the returned ratio.
      psy->loudness[gr][c] = psy->loudness_saved[c];
      psy->loudness_saved[c] = loud * LOUDNESS_SCALE;
    }
    long_masking(state, c, e, eb[c], thr[c]);
  }
  // Applied when both outputs may use long blocks. If one is long and the other short, neither
  // this step nor its short counterpart runs, and mid and side keep their own thresholds.
  if (joint && use_long[0] && use_long[1]) {
    mid_side_thresholds(state, &t->long_part, state->ath.partition_long, ath_factor, eb, thr);
  }
  for (int c = 0; c < n; ++c) {
    band_values* se = &psy->stored_energy[c];
    band_values* st = &psy->stored_threshold[c];
    partitions_to_bands(&t->long_part, eb[c], thr[c], se->long_band, st->long_band);
    float be[PSY_SHORT_BANDS];
    float bt[PSY_SHORT_BANDS];
    // The partition values were formed with long_part, so long_to_short_part must divide the lines
    // into the same partitions. These values fill the short bands of a channel that skips the
    // short analysis and are overwritten for the others.
    partitions_to_bands(&t->long_to_short_part, eb[c], thr[c], be, bt);
    for (int s = 0; s < PSY_SHORT_BANDS; ++s) {
      for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) {
        se->short_band[s][w] = be[s];
        st->short_band[s][w] = bt[s] * (1.0f / 64.0f);
      }
    }
  }

  // Short blocks.
  float short_spectrum[2][3][PSY_SHORT_FFT];
  // A channel's three transforms are made together the first time they are needed and kept for the
  // later windows.
  bool transformed[2] = {false, false};
  float es[SHORT_LINES];
  for (int w = 0; w < PSY_SHORT_WINDOWS; ++w) {
    bool computed[PSY_CHANNELS] = {false, false, false, false};
    bool mid_side_done = false;
    for (int c = 0; c < n; ++c) {
      // Mid follows the decision of output channel 0 and side that of channel 1.
      if (use_long[c % 2] && !short_always) continue;
      if (c < 2) {
        if (!transformed[c]) {
          short_transforms(t, inputs[c], short_spectrum[c]);
          transformed[c] = true;
        }
      } else if (!mid_side_done) {
        // Mid and side come from the left and right transforms of this window, made first
        // where a channel skipped its own short analysis.
        for (int ch = 0; ch < 2; ++ch) {
          if (!transformed[ch]) {
            short_transforms(t, inputs[ch], short_spectrum[ch]);
            transformed[ch] = true;
          }
        }
        // Guarded by a flag rather than tied to channel 2, because channel 2 may be skipped while
        // side is needed, and a second conversion would turn the spectra back into left and right.
        // Window w of left and right has already been used by this point.
        mid_side_arrays(short_spectrum[0][w], short_spectrum[1][w], PSY_SHORT_FFT);
        mid_side_done = true;
      }
      line_energies(short_spectrum[c == 3 ? 1 : (c == 2 ? 0 : c)][w], PSY_SHORT_FFT, es);
      short_masking(state, es, eb[c], thr[c]);
      computed[c] = true;
    }
    // With both outputs short, all four channels were computed for this window, so eb and thr hold
    // short values throughout.
    if (joint && !use_long[0] && !use_long[1]) {
      mid_side_thresholds(state, &t->short_part, state->ath.partition_short, ath_factor, eb, thr);
    }
    for (int c = 0; c < n; ++c) {
      // A skipped channel still has other values in eb and thr, so its short bands keep those
      // derived from the long analysis.
      if (!computed[c]) continue;
      float be[PSY_SHORT_BANDS];
      float bt[PSY_SHORT_BANDS];
      partitions_to_bands(&t->short_part, eb[c], thr[c], be, bt);
      for (int s = 0; s < PSY_SHORT_BANDS; ++s) {
        psy->stored_energy[c].short_band[s][w] = be[s];
        psy->stored_threshold[c].short_band[s][w] = bt[s];
      }
    }
  }

  // Decisions: pre-echo control, block types and perceptual entropy.
  short_pre_echo_control(state, previous, n, &attacks);
  for (int c = 0; c < n; ++c) psy->last_attack[c] = attacks.attack[c][2];
  // Fills block_type before the entropy loop, which uses it to choose between the long and short
  // formula for the ratio of that same granule.
  finalize_block_types(state, use_long, out_ch, block_type);
  for (int c = 0; c < n; ++c) {
    const psy_ratio* r = c < 2 ? &ratio[gr][c] : &ms_ratio[gr][c - 2];
    int type;
    if (c < 2) {
      type = block_type[c];
    } else {
      // Mid and side count as short as soon as either output channel is short.
      type = (block_type[0] == BLOCK_SHORT || block_type[1] == BLOCK_SHORT) ? BLOCK_SHORT
                                                                             : BLOCK_NORMAL;
    }
    const float value = type == BLOCK_SHORT ? perceptual_entropy_short(r, state->masking_scale)
                                            : perceptual_entropy_long(r, state->masking_scale);
    if (c < 2) {
      pe[c] = value;
    } else {
      ms_pe[c - 2] = value;
    }
  }
  return 0;
}

void update_ath_adjustment(encoder_state* state) {
  ath_tables* a = &state->ath;
  if (a->adjust_kind == 0) {
    a->adjust_factor = 1.0f;
    return;
  }
  const psy_state* psy = &state->psy;
  const bool mono = state->output_channels == 1;
  // Mono counts its channel twice, so that the halving below yields an average in both cases.
  const float g0 = psy->loudness[0][0] + (mono ? psy->loudness[0][0] : psy->loudness[0][1]);
  const float g1 = psy->loudness[1][0] + (mono ? psy->loudness[1][0] : psy->loudness[1][1]);
  // With one granule per frame the second loudness row is not filled for this frame and is
  // ignored.
  float p = state->granules_per_frame == 2 ? std::max(g0, g1) : g0;
  p = p * 0.5f * a->adjust_sensitivity;
  if (p > 0.03125f) {
    if (a->adjust_factor >= 1.0f) {
      a->adjust_factor = 1.0f;
    } else if (a->adjust_factor < a->adjust_limit) {
      // A loud frame first raises the factor to the limit left by the frame before, then opens the
      // limit to 1. From factor 0.1 and limit 0.2, the first loud frame gives 0.2 and a second
      // gives 1.
      a->adjust_factor = a->adjust_limit;
    }
    a->adjust_limit = 1.0f;
  } else {
    // Reaches 1 exactly at p = 0.03125, where the loud branch takes over, and falls to 0.000625 in
    // silence.
    const float level = 31.98f * p + 0.000625f;
    if (a->adjust_factor >= level) {
      // The factor falls gradually and stops at level. With p = 0.01, level is 0.3204 and the
      // multiplier 0.949, so a factor of 1 becomes 0.949.
      a->adjust_factor *= level * 0.075f + 0.925f;
      if (a->adjust_factor < level) a->adjust_factor = level;
    } else if (a->adjust_limit >= level) {
      a->adjust_factor = level;
    } else if (a->adjust_factor < a->adjust_limit) {
      a->adjust_factor = a->adjust_limit;
    }
    a->adjust_limit = level;
  }
}
