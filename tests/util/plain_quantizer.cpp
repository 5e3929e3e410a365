/*
 * Encodes PCM with a simple one-gain quantizer in place of a real rate control. For each frame
 * encode_pcm sets block types and header fields, runs the filterbank, calls plain_quantize_frame
 * and then writes the frame and copies out its bytes; this order is required because each step
 * works on what the previous one left in the shared encoder state. plain_quantize_frame splits the
 * reservoir's budget over granules and channels, and a binary search finds each gain. snr_db
 * stands apart and compares the input with decoded output.
 */
#include "plain_quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "decoder/frame_decoder.h"
#include "encoder/bit_reservoir.h"
#include "encoder/gain_analysis.h"
#include "encoder/bit_writer.h"
#include "encoder/filterbank.h"
#include "encoder/huffman.h"
#include "encoder/info_tag.h"

namespace pq {

namespace {

// Granules keep a pointer to one of these arrays, so they must outlive every granule. The sums, 21
// and 36, match sfb_count.
constexpr int PARTITIONS_LONG[4] = {6, 5, 5, 5};
constexpr int PARTITIONS_SHORT[4] = {9, 9, 9, 9};
constexpr int MAX_CHANNEL_BITS = 4095;  // the 12-bit part2_3_length
constexpr int MAX_GRANULE_BITS = 7680;

// Sets up a granule with every scalefactor 0; reorders short-block coefficients into scalefactor-band
// order, window by window.
void prepare_granule(const encoder_state& s, granule_info& g) {
  const bool mpeg1 = s.mpeg_version == 1;
  const bool is_short = g.block_type == 2;
  g.mixed_block_flag = 0;
  std::fill(std::begin(g.scalefacs), std::end(g.scalefacs), 0);
  std::fill(std::begin(g.table_select), std::end(g.table_select), 0);
  std::fill(std::begin(g.subblock_gain), std::end(g.subblock_gain), 0);
  g.scalefac_compress = 0;
  g.scalefac_scale = 0;
  g.preflag = 0;
  g.part2_bits = 0;
  g.region0_count = g.region1_count = 0;
  g.sfb_count = mpeg1 ? (is_short ? 36 : 21) : (is_short ? 36 : 21);
  g.slen1_sfb_count = is_short ? 18 : 11;
  g.partition_sizes = is_short ? PARTITIONS_SHORT : PARTITIONS_LONG;
  std::fill(std::begin(g.slen), std::end(g.slen), 0);
  g.last_nonzero = GRANULE_LINES - 1;
  if (is_short) {
    float ordered[GRANULE_LINES];
    int pos = 0;
    for (int sfb = 0; sfb < 13; ++sfb) {
      for (int w = 0; w < 3; ++w) {
        // The input interleaves the three windows line by line. For a first band of 4 lines, the
        // output takes inputs 0, 3, 6, 9 for window 0, then 1, 4, 7, 10 for window 1.
        for (int l = s.short_band_start[sfb]; l < s.short_band_start[sfb + 1]; ++l) ordered[pos++] = g.coeffs[3 * l + w];
      }
    }
    std::memcpy(g.coeffs, ordered, sizeof ordered);
  }
}

// Quantizes at one global gain; returns false when a value does not fit the tables.
bool quantize_at(granule_info& g, const float* xr_pow, int gain) {
  // One gain step is a factor of 2^(1/4) in amplitude, and the values are already raised to 0.75,
  // hence 0.1875 = 0.25 * 0.75. Gain 210 gives a step of 1, and gain 226 gives 1/8.
  const double step = std::pow(2.0, -0.1875 * (gain - 210));
  for (int i = 0; i < GRANULE_LINES; ++i) {
    const double v = xr_pow[i] * step;
    // The largest codable value is 15 plus a 13-bit extension, 15 + 8191 = 8206. On failure,
    // quantized is left partly filled.
    if (v > 8206.0) return false;
    // Rounds up only from a fraction of about 0.595: 0.6 becomes 1 and 0.59 becomes 0.
    g.quantized[i] = static_cast<int>(v + 0.4054);
  }
  return true;
}

// Leaves the gain and quantized values of this trial in g, so the last call decides what the
// granule holds.
int bits_at(encoder_state* s, granule_info& g, const float* xr_pow, int gain) {
  g.global_gain = gain;
  if (!quantize_at(g, xr_pow, gain)) return BIG_BIT_COUNT;
  return count_granule_bits(s, &g, nullptr);
}

// The smallest global gain whose coding fits the budget (bits fall as the gain rises).
void quantize_to_budget(encoder_state* s, granule_info& g, int budget) {
  float xr_pow[GRANULE_LINES];
  for (int i = 0; i < GRANULE_LINES; ++i) xr_pow[i] = static_cast<float>(std::pow(std::fabs(g.coeffs[i]), 0.75));
  int lo = 0, hi = 255;
  // If even the coarsest gain is over budget, it is used all the same.
  if (bits_at(s, g, xr_pow, hi) > budget) {
    lo = hi;
  } else {
    // Here hi always fits the budget and every gain below lo has been ruled out, so the two meet
    // at the smallest gain that fits.
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (bits_at(s, g, xr_pow, mid) <= budget) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
  }
  // The last trial of the search may have used another gain, so the chosen one is run again to put
  // its values back into g.
  g.part2_3_length = bits_at(s, g, xr_pow, lo);
  // Values too large even at the chosen gain cannot be coded, so the granule becomes silence.
  if (g.part2_3_length >= BIG_BIT_COUNT) {
    std::fill(std::begin(g.quantized), std::end(g.quantized), 0);
    g.part2_3_length = count_granule_bits(s, &g, nullptr);
  }
}

}  // namespace

void plain_quantize_frame(encoder_state* s, bool mid_side) {
  const int channels = s->output_channels;
  if (mid_side && channels == 2) {
    for (int gr = 0; gr < s->granules_per_frame; ++gr) {
      float* l = s->l3_side.granules[gr][0].coeffs;
      float* r = s->l3_side.granules[gr][1].coeffs;
      for (int i = 0; i < GRANULE_LINES; ++i) {
        // The factor 1/sqrt(2) preserves the energy: l = r = 1 gives m = 1.414 and d = 0. Both
        // results are computed before either input is overwritten.
        const float m = (l[i] + r[i]) * static_cast<float>(M_SQRT1_2);
        const float d = (l[i] - r[i]) * static_cast<float>(M_SQRT1_2);
        l[i] = m;
        r[i] = d;
      }
    }
  }
  int mean = 0;
  const int frame_limit = begin_frame_budget(s, &mean);
  int used = 0;
  for (int gr = 0; gr < s->granules_per_frame; ++gr) {
    int target = 0, extra = 0;
    // Asked anew for each granule, after the earlier ones have been charged to the reservoir.
    granule_budget(s, mean, &target, &extra, 0);
    const int granules_left = s->granules_per_frame - gr - 1;
    // Holds back half of mean for each granule still to come. With a frame limit of 8000 and mean
    // 3000, the first of two granules may use at most 8000 - 1500 = 6500 bits.
    int budget = std::min({target + extra, frame_limit - used - granules_left * mean / 2, MAX_GRANULE_BITS});
    budget = std::max(budget, 0);
    for (int ch = 0; ch < channels; ++ch) {
      granule_info& g = s->l3_side.granules[gr][ch];
      prepare_granule(*s, g);
      quantize_to_budget(s, g, std::min(budget / channels, MAX_CHANNEL_BITS));
      used += g.part2_3_length + g.part2_bits;
      // Charging needs the final length, so it follows quantizing, and end_frame_budget waits
      // until all granules are charged.
      charge_granule(s, &g);
    }
  }
  end_frame_budget(s, mean);
}

encode_result encode_pcm(const std::vector<int16_t>& interleaved, const encode_options& options) {
  encode_result result;
  // The error sink is shared between runs; it is emptied here and copied into the result at the
  // end.
  bt::errors().clear();
  bt::writer_fixture fx(options.format);
  encoder_state& s = *fx.state;
  const int channels = options.format.channels;
  if (options.mid_side && channels == 2) {
    s.channel_mode = MODE_JOINT_STEREO;
    s.mode_extension = 2;
  }
  huffman_setup(&s);
  if (options.vbr) {
    s.bitrate_mode = fx.params.bitrate_mode = RATE_VBR_NEW;
  }
  if (options.free_format) {
    s.use_free_format = 1;
    s.bitrate_index = 0;
    s.max_frame_bits = (s.mpeg_version + 1) * 7680;
  }
  if (options.measure) {
    s.decode_to_measure = 1;
    s.find_peak = 1;
    s.find_loudness = 1;
    // Owned by this function, which frees it after the last frame and clears the pointer in the
    // state.
    s.measuring_decoder = decoder_create();
    gain_init(&s.gain, s.output_rate_hz);
  }
  s.write_info_tag = options.info_tag ? 1 : 0;
  if (options.info_tag) {
    // The blank tag frame has to be copied out before any audio, since the finished tag later
    // overwrites the start of the stream. The flag is read again afterwards in case the setup
    // turned the tag off.
    init_info_tag(&fx.params);
    fx.copy_out(0);
    result.tag_frame_size = s.write_info_tag ? s.seek_table.tag_frame_size : 0;
  }

  // With two granules spf is 1152, so 44100 input samples need (44100 + 2000 + 1151) / 1152 = 41
  // frames.
  const int spf = 576 * s.granules_per_frame;
  const int n = static_cast<int>(interleaved.size()) / channels;
  // Enough frames to carry every input sample through the filterbank and the decoder's delay.
  const int frames = (n + 2000 + spf - 1) / spf;
  std::vector<float> pcm[2];
  for (int c = 0; c < 2; ++c) {
    // The zeros beyond the input feed the last frames, which read past its end.
    pcm[c].assign(static_cast<size_t>(frames + 2) * spf + 1024, 0.0f);
    for (int i = 0; i < n; ++i) pcm[c][i] = interleaved[static_cast<size_t>(i) * channels + (c < channels ? c : 0)];
  }

  const long long bytes_num = (s.mpeg_version + 1) * 72000LL * options.format.kbps;
  long long remainder = 0;
  std::mt19937 rng(static_cast<uint32_t>(options.format.rate + options.format.kbps));
  for (int f = 0; f < frames; ++f) {
    if (options.vbr) s.bitrate_index = 1 + static_cast<int>(rng() % 14);
    s.padding_bit = 0;
    if (options.padding && !options.vbr) {
      // Carries the fraction of a byte lost in each frame. At 128 kbps and 44100 Hz, 18432000 /
      // 44100 is 417 with remainder 42300: the first frame is unpadded, the second reaches 84600,
      // gets a padding byte and carries 40500 on.
      remainder += bytes_num % s.output_rate_hz;
      if (remainder >= s.output_rate_hz) {
        remainder -= s.output_rate_hz;
        s.padding_bit = 1;
      }
    }
    for (int gr = 0; gr < s.granules_per_frame; ++gr) {
      // Counts granules across frames, so that a start block precedes the short ones and a stop
      // block follows them even over a frame boundary. With two granules the frames hold 0 1, 2 2
      // and 3 0. Both channels share the type.
      static constexpr int CYCLE[6] = {0, 1, 2, 2, 3, 0};
      const int type = options.switching ? CYCLE[(f * s.granules_per_frame + gr) % 6] : (options.short_blocks ? 2 : 0);
      for (int ch = 0; ch < channels; ++ch) {
        s.l3_side.granules[gr][ch].block_type = type;
        s.l3_side.granules[gr][ch].mixed_block_flag = 0;
      }
    }
    filterbank_frame(&s, pcm[0].data() + static_cast<size_t>(f) * spf, pcm[1].data() + static_cast<size_t>(f) * spf);
    plain_quantize_frame(&s, options.mid_side);
    write_frame(&s);
    result.largest_main_data_begin = std::max(result.largest_main_data_begin, s.l3_side.main_data_begin);
    fx.copy_out(1);
    if (s.write_info_tag) add_seek_frame(&s);
  }
  // Pushes out what is still pending, so one more copy must follow.
  flush_final_frame(&s);
  fx.copy_out(1);
  result.frames = frames;
  result.bytes = fx.bytes;
  if (s.write_info_tag) {
    std::vector<uint8_t> tag(TAG_FRAME_MAX);
    const int size = build_tag_frame(&fx.params, tag.data(), TAG_FRAME_MAX);
    // The tag is built last because it describes the whole stream, and it replaces the blank frame
    // in place without moving any audio.
    if (size > 0 && static_cast<size_t>(size) <= result.bytes.size()) std::copy(tag.begin(), tag.begin() + size, result.bytes.begin());
  }
  result.errors = bt::errors();
  if (options.measure) {
    result.peak_sample = s.peak_sample;
    result.track_gain_db = gain_track_result(&s.gain);
    decoder_free(s.measuring_decoder);
    s.measuring_decoder = nullptr;
  }
  return result;
}

double snr_db(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int channels, int* delay,
              int search) {
  const int n = static_cast<int>(input.size()) / channels;
  const int m = static_cast<int>(decoded.size()) / channels;
  int best = 0;
  double best_corr = -1e300;
  for (int d = 0; d <= search && d < m; ++d) {
    double corr = 0;
    // Every third sample is enough to rank the delays and shortens the search.
    for (int i = 0; i < n && i + d < m; i += 3) corr += static_cast<double>(input[static_cast<size_t>(i) * channels]) *
                                                        decoded[static_cast<size_t>(i + d) * channels];
    if (corr > best_corr) best_corr = corr, best = d;
  }
  if (delay) *delay = best;
  double signal = 0, noise = 0;
  for (int i = 0; i < n && i + best < m; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double x = input[static_cast<size_t>(i) * channels + c];
      const double y = decoded[static_cast<size_t>(i + best) * channels + c];
      signal += x * x;
      // No gain is fitted, so a difference in level counts as noise.
      noise += (x - y) * (x - y);
    }
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

}  // namespace pq
