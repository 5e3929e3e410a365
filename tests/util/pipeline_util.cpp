/*
 * Runs the whole encoder on a buffer of PCM and measures how close a decoded signal comes to its
 * input. encode goes through the encoder's full life cycle, from creation to closing, and also
 * reads internal state that the stream itself does not show. fitted_snr_db is independent of the
 * encoder: it takes two PCM buffers, finds the delay, then the gain, then the remaining noise.
 */
#include "pipeline_util.h"

#include <algorithm>
#include <cmath>

#include "encoder/encode_entry.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"

namespace pl {

encode_output encode(const std::vector<int16_t>& interleaved, const encode_setup& setup) {
  encode_output result;
  // This function owns p, so both return paths must close it.
  encoder_params* p = encoder_create();
  set_input_channels(p, setup.channels);
  set_input_rate_hz(p, setup.rate);
  set_bitrate_mode(p, RATE_CBR);
  set_cbr_bitrate_kbps(p, setup.kbps);
  set_write_info_tag(p, setup.info_tag ? 1 : 0);
  if (setup.channel_mode >= 0) set_channel_mode(p, setup.channel_mode);
  if (setup.quality >= 0) set_quality_level(p, setup.quality);
  if (setup.force_mid_side) set_force_mid_side(p, 1);
  if (setup.crc) set_crc_protection(p, 1);
  if (setup.no_reservoir) set_reservoir_disabled(p, 1);
  // Set directly in the parameters, unlike the options around it, and like them before
  // encoder_init_params runs.
  if (setup.short_block_policy >= 0) p->short_block_policy = setup.short_block_policy;
  if (setup.noise_compare >= 0) {
    set_noise_compare_long(p, setup.noise_compare);
    set_noise_compare_short(p, setup.noise_compare);
  }
  result.init_result = encoder_init_params(p);
  // On failure the stream stays empty and the other results keep their defaults, so callers should
  // look at init_result first.
  if (result.init_result != 0) {
    encoder_close(p);
    return result;
  }
  const int n = static_cast<int>(interleaved.size()) / setup.channels;
  std::vector<uint8_t> out(147456);
  std::vector<int32_t> left(1152), right(1152);
  for (int pos = 0; pos < n && result.error == 0; pos += 1152) {
    // The last chunk may be shorter: 3000 samples go in as 1152, 1152 and 696.
    const int k = std::min(1152, n - pos);
    for (int i = 0; i < k; ++i) {
      const size_t at = static_cast<size_t>(pos + i) * setup.channels;
      // Moves the 16-bit sample into the upper half of 32 bits. The extreme -32768 becomes
      // -2147483648, which just fits.
      left[i] = interleaved[at] * 65536;
      // For mono the offset is 0, so both buffers get the same sample.
      right[i] = interleaved[at + (setup.channels - 1)] * 65536;
    }
    const int got = encoder_encode_int32(p, left.data(), right.data(), k, out.data(), static_cast<int>(out.size()));
    // An error ends the loop and skips the flush, but the bytes gathered so far are kept.
    if (got < 0) result.error = got;
    else result.bytes.insert(result.bytes.end(), out.begin(), out.begin() + got);
    result.lowest_reservoir = std::min(result.lowest_reservoir, p->state->reservoir.ResvSize);
    result.largest_main_data_begin = std::max(result.largest_main_data_begin, p->state->l3_side.main_data_begin);
  }
  if (result.error == 0) {
    const int got = encoder_flush(p, out.data(), static_cast<int>(out.size()));
    if (got < 0) result.error = got;
    else result.bytes.insert(result.bytes.end(), out.begin(), out.begin() + got);
  }
  // These are read after the flush and must be copied before p is closed.
  result.delay = p->state->encoder_delay;
  result.padding = p->state->encoder_padding;
  result.frames = p->state->frame_counter;
  encoder_close(p);
  return result;
}

}  // namespace pl

namespace pl {

double fitted_snr_db(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int channels,
                     int max_delay, int* delay, double* gain, int skip) {
  const long n = static_cast<long>(input.size()) / channels;
  const long m = static_cast<long>(decoded.size()) / channels;
  int best = 0;
  double best_corr = -1e300;
  // Tries each delay in turn; on a tie the smaller one wins. The very low starting value lets
  // delay 0 win even with a negative correlation.
  for (int d = 0; d <= max_delay && d < m; ++d) {
    double corr = 0;
    // A stretch of the input a little longer than the delay range is enough to find the delay.
    const long span = std::min<long>(n, 4L * max_delay + 8192);
    for (long i = 0; i < span && i + d < m; ++i) corr += double(input[i * channels]) * decoded[(i + d) * channels];
    if (corr > best_corr) best_corr = corr, best = d;
  }
  double xy = 0, yy = 0, xx = 0;
  for (long i = skip; i < n - skip && i + best < m; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double x = input[i * channels + c], y = decoded[(i + best) * channels + c];
      xy += x * y;
      yy += y * y;
      xx += x * x;
    }
  }
  // The gain that minimises the sum of (x - a * y) squared. A decoded signal at half level gives a
  // = 0.5 / 0.25 = 2. A silent decoded signal would divide by zero, so it gets gain 1.
  const double a = yy > 0 ? xy / yy : 1.0;
  double noise = 0;
  // A second pass is needed because the gain is known only after the first; both must cover the
  // same samples for xx and noise to be comparable.
  for (long i = skip; i < n - skip && i + best < m; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double e = input[i * channels + c] - a * decoded[(i + best) * channels + c];
      noise += e * e;
    }
  }
  if (delay) *delay = best;
  if (gain) *gain = a;
  // The floor keeps a perfect match finite. Silent input gives minus infinity.
  return 10.0 * std::log10(xx / std::max(noise, 1e-9));
}

}  // namespace pl
