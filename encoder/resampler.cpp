/*
 * Computes each output sample by placing a 32- or 33-tap filter at its position in the input and
 * summing the products. fill_frame_buffer copies straight through when the rates are close enough
 * and otherwise runs resample_channel once per channel. The first such call builds the filter
 * table that both channels share; from then on each channel carries its own history and fractional
 * time, so blocks must be fed in order, each starting right after the samples reported as
 * consumed.
 */
#include "encoder/resampler.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

#include "encoder/encoder_state.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// The quantities that follow from the two rates; they never change during a stream.
struct resample_setup {
  double ratio;   // input rate / output rate
  int steps;      // table rows per half input sample
  int order;      // filter order: 31, or 32 for whole ratios
  float cutoff;   // relative to the input Nyquist frequency
};

resample_setup derive(const encoder_state* state) {
  resample_setup s;
  const int in = state->input_rate_hz, out = state->output_rate_hz;
  s.ratio = static_cast<double>(in) / out;
  // This is the denominator of the reduced rate ratio, so output positions repeat on that grid.
  // 48000 to 44100 Hz has a gcd of 300 and gives 147 steps with order 31; 96000 to 48000 Hz gives
  // 1 step with order 32.
  s.steps = std::min(out / std::gcd(out, in), RESAMPLE_MAX_STEPS);
  const int whole = std::fabs(s.ratio - std::floor(s.ratio + 0.5)) < 0.0001 ? 1 : 0;
  s.order = 31 + whole;
  s.cutoff = std::min(static_cast<float>(1.0 / s.ratio), 1.0f);
  return s;
}

void setup_table(resampler_state* rs, const resample_setup& s) {
  rs->steps = s.steps;
  rs->filter_taps = s.order + 1;
  for (auto& h : rs->resample_history) std::fill(std::begin(h), std::end(h), 0.0f);
  rs->resample_time[0] = rs->resample_time[1] = 0.0;
  for (int r = 0; r <= 2 * s.steps; ++r) {
    // Offsets run from -0.5 in row 0 through 0 in row steps to +0.5 in the last row.
    const double offset = static_cast<double>(r - s.steps) / (2.0 * s.steps);
    float* row = rs->resample_table[r];
    float sum = 0.0f;
    for (int i = 0; i <= s.order; ++i) {
      row[i] = blackman_tap(i - offset, s.cutoff, s.order);
      sum += row[i];
    }
    // Unit gain at DC for every fractional position.
    for (int i = 0; i <= s.order; ++i) row[i] /= sum;
  }
  rs->resampler_ready = 1;
}

}  // namespace

int resampling_needed(const encoder_state* state) {
  const float out = static_cast<float>(state->output_rate_hz);
  const int low = static_cast<int>(std::floor(out * 0.9995f));
  const int high = static_cast<int>(std::floor(out * 1.0005f));
  return (state->input_rate_hz < low || state->input_rate_hz > high) ? 1 : 0;
}

float blackman_tap(double x, float cutoff, int order) {
  x /= order;
  x = std::clamp(x, 0.0, 1.0);
  const double d = x - 0.5;
  // At the centre the quotient below is 0/0. Its limit is cutoff, and the window there is 0.42 +
  // 0.5 + 0.08 = 1.
  if (std::fabs(d) < 1e-9) return cutoff;
  const float w = static_cast<float>(0.42 - 0.5 * std::cos(2 * PI * x) + 0.08 * std::cos(4 * PI * x));
  return static_cast<float>(w * std::sin(order * PI * cutoff * d) / (PI * order * d));
}

int resample_channel(encoder_state* state, float* out, int wanted, const float* in, int available, int ch,
                     int* consumed) {
  resampler_state* rs = &state->resampler;
  *consumed = 0;
  if (ch < 0 || ch > 1 || state->input_rate_hz <= 0 || state->output_rate_hz <= 0) return 0;
  const resample_setup s = derive(state);
  if (!rs->resampler_ready) setup_table(rs, s);
  const int taps = rs->filter_taps;
  const int order = taps - 1;
  const int half = order / 2;
  const int steps = rs->steps;
  const double t = rs->resample_time[ch];
  float* h = rs->resample_history[ch];
  int k = 0, j = 0;
  for (; k < wanted; ++k) {
    const double time = k * s.ratio;
    j = static_cast<int>(std::floor(time - t));
    // The newest tap reads in[order + j - half]; once that lies past the block, this output has to
    // wait for the next call.
    if (order + j - half >= available) break;
    const float offset = static_cast<float>(time - t - (j + 0.5 * (order % 2)));
    int row = static_cast<int>(std::floor(static_cast<double>(offset) * 2 * steps + steps + 0.5));
    row = std::clamp(row, 0, 2 * steps);
    const float* coef = rs->resample_table[row];
    float sum = 0.0f;
    for (int i = 0; i <= order; ++i) {
      const int j2 = i + j - half;
      // Samples before this call come from the history; the time carry keeps j2 >= -taps.
      const float y = j2 >= 0 ? in[j2] : (j2 >= -taps ? h[taps + j2] : 0.0f);
      sum += y * coef[i];
    }
    out[k] = sum;
  }
  // With ratio 2, order 32 and 576 outputs from a large enough block, the last j is 1150, so 1166
  // samples are consumed and the carry becomes 1166 - 1152 = 14. The next call then starts at j =
  // -14 and reaches back to j2 = -30, still inside the history.
  const int used = std::clamp(order + j - half, 0, std::max(available, 0));
  *consumed = used;
  rs->resample_time[ch] = t + used - k * s.ratio;
  if (used >= taps) {
    std::copy(in + used - taps, in + used, h);
  } else {
    std::copy(h + used, h + taps, h);
    std::copy(in, in + used, h + taps - used);
  }
  return k;
}

int fill_frame_buffer(encoder_state* state, float* const dest[2], const float* const src[2], int n,
                      int* consumed) {
  const int m = 576 * (state->granules_per_frame == 1 ? 1 : 2);
  const int channels = state->output_channels == 1 ? 1 : 2;
  if (n < 0) n = 0;
  if (!resampling_needed(state)) {
    const int k = std::min(m, n);
    for (int ch = 0; ch < channels; ++ch) std::copy(src[ch], src[ch] + k, dest[ch]);
    *consumed = k;
    return k;
  }
  int produced = 0, used = 0;
  for (int ch = 0; ch < channels; ++ch) produced = resample_channel(state, dest[ch], m, src[ch], n, ch, &used);
  *consumed = used;
  return produced;
}
