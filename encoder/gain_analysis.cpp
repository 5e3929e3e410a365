/*
 * Measures the loudness of a track piece by piece: samples pass through two recursive filters,
 * their squares add up per window, and each finished window adds one count to a histogram of
 * levels. gain_init must succeed before gain_analyze, which then accepts blocks of any length,
 * because the filter history and the unfinished window stay in the analyzer between calls.
 * gain_track_result reduces the histogram to one gain value.
 */
#include "encoder/gain_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

#include "encoder/tables/replaygain_filters.inc"

constexpr int H = GAIN_FILTER_ORDER;

// Zeroes the filter history and drops the unfinished window. The histogram is left alone, so both
// callers clear it themselves.
void clear_filters(gain_analyzer* a) {
  std::memset(a->input_buffer, 0, sizeof a->input_buffer);
  std::memset(a->stage_buffer, 0, sizeof a->stage_buffer);
  std::memset(a->output_buffer, 0, sizeof a->output_buffer);
  a->sum_left = a->sum_right = 0.0;
  a->window_fill = 0;
}

// The 10th-order equal-loudness filter; in and out point at the first new sample, with the 10
// previous samples before them. The 1e-10 keeps the recursion out of denormal numbers.
void filter_yule(const float* in, float* out, int n, const float* k) {
  for (int i = 0; i < n; ++i, ++in, ++out) {
    *out = 1e-10f + in[0] * k[0] - out[-1] * k[1] + in[-1] * k[2] - out[-2] * k[3] + in[-2] * k[4] -
           out[-3] * k[5] + in[-3] * k[6] - out[-4] * k[7] + in[-4] * k[8] - out[-5] * k[9] + in[-5] * k[10] -
           out[-6] * k[11] + in[-6] * k[12] - out[-7] * k[13] + in[-7] * k[14] - out[-8] * k[15] + in[-8] * k[16] -
           out[-9] * k[17] + in[-9] * k[18] - out[-10] * k[19] + in[-10] * k[20];
  }
}

// The 2nd-order Butterworth highpass.
void filter_butter(const float* in, float* out, int n, const float* k) {
  for (int i = 0; i < n; ++i, ++in, ++out)
    *out = in[0] * k[0] - out[-1] * k[1] + in[-1] * k[2] - out[-2] * k[3] + in[-2] * k[4];
}

}  // namespace

int gain_init(gain_analyzer* a, int rate) {
  int row = -1;
  for (int i = 0; i < 9; ++i)
    if (GAIN_RATES[i] == rate) row = i;
  if (row < 0) return 0;
  a->rate_row = row;
  // Rounds up: 11025 Hz gives (11025 + 19) / 20 = 552 samples.
  a->window_length = (rate + 19) / 20;
  clear_filters(a);
  std::memset(a->level_histogram, 0, sizeof a->level_histogram);
  return 1;
}

int gain_analyze(gain_analyzer* a, const float* left, const float* right, int n, int channels) {
  if (channels != 1 && channels != 2) return 0;
  if (n == 0) return 1;
  if (n < 0 || !left || (channels == 2 && !right)) return 0;
  if (a->window_length <= 0 || a->window_length > GAIN_MAX_WINDOW || a->rate_row < 0 || a->rate_row > 8) return 0;
  const float* src[2] = {left, channels == 2 ? right : left};
  const float* yule = YULE_COEFFS[a->rate_row];
  const float* butter = BUTTER_COEFFS[a->rate_row];
  int pos = 0;
  while (pos < n) {
    // A piece stops at the end of the input or of the window, whichever comes first, so it never
    // needs more buffer than one window.
    const int m = std::min(n - pos, a->window_length - a->window_fill);
    double sums[2] = {0.0, 0.0};
    // A mono signal stands for both channels: the second channel would repeat the first exactly.
    const int filtered = channels == 2 ? 2 : 1;
    for (int ch = 0; ch < filtered; ++ch) {
      float* x = a->input_buffer[ch];
      float* s = a->stage_buffer[ch];
      float* y = a->output_buffer[ch];
      std::copy(src[ch] + pos, src[ch] + pos + m, x + H);
      filter_yule(x + H, s + H, m, yule);
      filter_butter(s + H, y + H, m, butter);
      double sum = 0.0;
      for (int i = 0; i < m; ++i) sum += static_cast<double>(y[H + i]) * y[H + i];
      sums[ch] = sum;
      // The last 10 samples of each stage become the history of the next piece.
      std::memmove(x, x + m, H * sizeof(float));
      // A piece shorter than 10 samples makes source and target overlap, hence memmove; part of
      // the older history then stays in use.
      std::memmove(s, s + m, H * sizeof(float));
      std::memmove(y, y + m, H * sizeof(float));
    }
    // Copying the history too lets a later two-channel call continue from the same filter state.
    if (filtered == 1) {
      sums[1] = sums[0];
      std::memcpy(a->input_buffer[1], a->input_buffer[0], H * sizeof(float));
      std::memcpy(a->stage_buffer[1], a->stage_buffer[0], H * sizeof(float));
      std::memcpy(a->output_buffer[1], a->output_buffer[0], H * sizeof(float));
    }
    a->sum_left += sums[0];
    a->sum_right += sums[1];
    a->window_fill += m;
    pos += m;
    if (a->window_fill >= a->window_length) {
      // Mean power of both channels in hundredths of a dB: a mean square of 1000000 gives 1000 * 6
      // = 6000, or 60.00 dB. The 1e-37 keeps log10 away from zero, so silence gives about -37000
      // and lands in bin 0.
      const double v = 1000.0 * std::log10((a->sum_left + a->sum_right) / a->window_fill * 0.5 + 1e-37);
      // A NaN level (from infinite samples) counts as silence; huge levels land in the top bin.
      int bin = 0;
      if (v > 0) bin = v < GAIN_HISTOGRAM_BINS - 1 ? static_cast<int>(v) : GAIN_HISTOGRAM_BINS - 1;
      a->level_histogram[bin] += 1;
      a->sum_left = a->sum_right = 0.0;
      a->window_fill = 0;
    }
  }
  return 1;
}

float gain_track_result(gain_analyzer* a) {
  uint64_t total = 0;
  for (uint32_t c : a->level_histogram) total += c;
  float result = GAIN_NOT_ENOUGH_SAMPLES;
  if (total > 0) {
    // The walk down from the loudest bin stops once about 5% of the windows are counted. With 50
    // windows the limit is ceil(2.5) = 3, so the third loudest window decides.
    const uint64_t limit = static_cast<uint64_t>(std::ceil(static_cast<double>(total) * (1.0 - 0.95)));
    uint64_t sum = 0;
    int i = GAIN_HISTOGRAM_BINS - 1;
    for (; i > 0; --i) {
      sum += a->level_histogram[i];
      if (sum >= limit) break;
    }
    // Bin 7000 means 70.00 dB and gives 64.82 - 70.00 = -5.18 dB.
    result = GAIN_REFERENCE_DB - static_cast<float>(i) / 100.0f;
  }
  // The rate and window length survive, so another track at the same rate needs no new gain_init.
  clear_filters(a);
  std::memset(a->level_histogram, 0, sizeof a->level_histogram);
  return result;
}
