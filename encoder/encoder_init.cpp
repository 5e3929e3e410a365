// Parameter initialization.
//
// encoder_init_params runs a fixed sequence of steps: it settles the bitrate, the output rate and the
// filters, copies the header and quality settings into the state, applies the preset of the chosen
// mode, derives the quantizer switches, and finally starts the bitstream and the tables of the model
// and the quantizer. Every parameter it changes is written back into the handle.
#include "encoder/encoder_init.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "decoder/frame_decoder.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/filterbank.h"
#include "encoder/frame_encoder.h"
#include "encoder/gain_analysis.h"
#include "encoder/id3_tag.h"
#include "encoder/info_tag.h"
#include "encoder/presets.h"
#include "encoder/psy_tables.h"
#include "encoder/quantize_abr_vbr.h"
#include "encoder/quantize_cbr.h"
#include "encoder/quantize_tables.h"
#include "encoder/quantize_vbr_new.h"
#include "encoder/report.h"


const int PRESET_BITRATES[17] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

namespace {

#include "encoder/tables/sfb_bands.inc"

// Default lowpass of each preset bitrate, in Hz.
constexpr int BITRATE_LOWPASS_HZ[17] = {2000,  3700,  3900,  5500,  7000,  7500,  10000, 11000, 13500,
                                        15100, 15600, 17000, 17500, 18600, 19400, 19700, 20500};

// Lowpass by VBR quality 0..9 (entry 10 closes the interpolation).
constexpr float OLD_VBR_LOWPASS_HZ[11] = {19500, 19000, 18600, 18000, 17500, 16000,
                                          15600, 14900, 12500, 10000, 3950};
constexpr float NEW_VBR_LOWPASS_HZ[11] = {24000, 19500, 18500, 18000, 17500, 17000,
                                          16500, 15600, 15200, 7230,  3950};

// Compression ratio by VBR quality 0..9.
constexpr float VBR_COMPRESSION_RATIO[10] = {5.7f, 6.5f, 7.3f, 8.2f, 10, 11.9f, 13, 14, 15, 16.5f};

// Lower output rates for the new VBR modes at low qualities: from quality qa up to qb the output
// rate is `rate` and the quality is remapped linearly onto ta .. tb.
struct vbr_rate_row {
  int rate_hz;
  float qa, qb, ta, tb;
};
constexpr vbr_rate_row VBR_RATE_TABLE[9] = {
    {48000, 0, 6.5f, 0, 6.5f},        {44100, 0, 6.5f, 0, 6.5f},      {32000, 6.5f, 8, 5.2f, 6.5f},
    {24000, 8, 8.5f, 5.2f, 6},        {22050, 8.5f, 9.01f, 5.2f, 6.5f}, {16000, 9.01f, 9.4f, 4.9f, 6.5f},
    {12000, 9.4f, 9.6f, 4.5f, 6},     {11025, 9.6f, 9.9f, 5.1f, 6.5f}, {8000, 9.9f, 10, 4.9f, 6.5f},
};

// Frees the state with everything it owns and detaches it from the handle.
void discard_state(encoder_params* params) {
  encoder_state* state = params->state;
  if (state == nullptr) return;
  state->validity_marker = 0;
  if (state->measuring_decoder != nullptr) decoder_free(state->measuring_decoder);
  delete state;
  params->state = nullptr;
}

// The measuring decoder gets the encoder's error, debug and message sinks, in that order.
void create_measuring_decoder(encoder_state* state) {
  if (state->measuring_decoder != nullptr) decoder_free(state->measuring_decoder);
  state->measuring_decoder = decoder_create();
  if (state->measuring_decoder == nullptr) return;
  decoder_set_error_sink(state->measuring_decoder, state->error_sink);
  decoder_set_debug_sink(state->measuring_decoder, state->debug_sink);
  decoder_set_message_sink(state->measuring_decoder, state->message_sink);
}

// c(x) of the subband filter: 1 up to x = 0, a quarter cosine up to x = 1, then 0.
float filter_taper(float x) {
  if (x > 1.0f) return 0.0f;
  if (x <= 0.0f) return 1.0f;
  return static_cast<float>(std::cos(static_cast<double>(x) * std::numbers::pi / 2.0));
}

// A compression ratio that was never set.
bool is_near_zero(float x) { return std::fabs(x) < 1e-6f; }

int signed_six_bits(int bits, int shift) {
  int v = (bits >> shift) & 0x3F;
  return v >= 32 ? v - 64 : v;
}

}  // namespace

int nearest_bitrate(int kbps, int version, int output_rate_hz) {
  const int row = output_rate_hz < 16000 ? 2 : (version == 1 ? 1 : 0);
  int best = BITRATE_TABLE[row][1];
  int64_t best_distance = -1;
  for (int i = 1; i <= 14; ++i) {
    const int entry = BITRATE_TABLE[row][i];
    if (entry <= 0) continue;
    // In 64 bits: a hostile -b value near the int limits must not overflow the difference.
    const int64_t distance = std::llabs(static_cast<int64_t>(entry) - kbps);
    if (best_distance < 0 || distance < best_distance) {
      best = entry;
      best_distance = distance;
    }
  }
  return best;
}

int bitrate_index_of(int kbps, int version, int output_rate_hz) {
  const int row = output_rate_hz < 16000 ? 2 : (version == 1 ? 1 : 0);
  for (int i = 0; i <= 14; ++i) {
    if (BITRATE_TABLE[row][i] > 0 && BITRATE_TABLE[row][i] == kbps) return i;
  }
  return -1;
}

int rate_index_of(int rate_hz, int* mpeg_version) {
  int version = 0;
  int index = -1;
  switch (rate_hz) {
    case 44100: index = 0; version = 1; break;
    case 48000: index = 1; version = 1; break;
    case 32000: index = 2; version = 1; break;
    case 22050: case 11025: index = 0; break;
    case 24000: case 12000: index = 1; break;
    case 16000: case 8000: index = 2; break;
    default: break;
  }
  if (mpeg_version != nullptr) *mpeg_version = version;
  return index;
}

int next_standard_rate(int hz) {
  static constexpr int RATES[8] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100};
  for (int r : RATES) {
    if (r >= hz) return r;
  }
  return 48000;
}

int preset_bitrate_row(int kbps) {
  if (kbps <= PRESET_BITRATES[0]) return 0;
  for (int i = 0; i < 16; ++i) {
    const int lo = PRESET_BITRATES[i];
    const int hi = PRESET_BITRATES[i + 1];
    if (kbps == lo) return i;
    if (kbps > lo && kbps < hi) return hi - kbps <= kbps - lo ? i + 1 : i;
  }
  return 16;
}

int lowpass_for_bitrate(int kbps) { return BITRATE_LOWPASS_HZ[preset_bitrate_row(kbps)]; }

int choose_output_rate(int input_rate_hz, int lowpass_hz) {
  int suggested;
  if (input_rate_hz >= 48000) suggested = 48000;
  else if (input_rate_hz >= 44100) suggested = 44100;
  else if (input_rate_hz >= 32000) suggested = 32000;
  else if (input_rate_hz >= 24000) suggested = 24000;
  else if (input_rate_hz >= 22050) suggested = 22050;
  else if (input_rate_hz >= 16000) suggested = 16000;
  else if (input_rate_hz >= 12000) suggested = 12000;
  else if (input_rate_hz >= 11025) suggested = 11025;
  else if (input_rate_hz >= 8000) suggested = 8000;
  else suggested = 44100;
  if (lowpass_hz == -1) return suggested;

  // Each test overrides the previous one, so the lowest matching band wins.
  if (lowpass_hz <= 15960) suggested = 44100;
  if (lowpass_hz <= 15250) suggested = 32000;
  if (lowpass_hz <= 11220) suggested = 24000;
  if (lowpass_hz <= 9970) suggested = 22050;
  if (lowpass_hz <= 7230) suggested = 16000;
  if (lowpass_hz <= 5420) suggested = 12000;
  if (lowpass_hz <= 4510) suggested = 11025;
  if (lowpass_hz <= 3970) suggested = 8000;

  if (input_rate_hz >= suggested) return suggested;
  if (input_rate_hz > 44100) return 48000;
  if (input_rate_hz > 32000) return 44100;
  if (input_rate_hz > 24000) return 32000;
  if (input_rate_hz > 22050) return 24000;
  if (input_rate_hz > 16000) return 22050;
  if (input_rate_hz > 12000) return 16000;
  if (input_rate_hz > 11025) return 12000;
  if (input_rate_hz <= 8000) return 8000;
  return 11025;
}

void compute_band_amplitude(encoder_state* s) {
  if (s->lowpass1 > 0) {
    int lowpass_band = SUBBANDS;
    int first_transition = -1;
    for (int b = 0; b < SUBBANDS; ++b) {
      const float f = static_cast<float>(b) / 31.0f;
      if (f >= s->lowpass2 && b < lowpass_band) lowpass_band = b;
      if (s->lowpass1 < f && f < s->lowpass2 && first_transition < 0) first_transition = b;
    }
    const int start = first_transition >= 0 ? first_transition : lowpass_band;
    s->lowpass1 = (static_cast<float>(start) - 0.75f) / 31.0f;
    s->lowpass2 = static_cast<float>(lowpass_band) / 31.0f;
  }

  if (s->highpass2 > 0 && s->highpass2 < 0.9f * 0.75f / 31.0f) {
    s->highpass1 = 0;
    s->highpass2 = 0;
    report_message(s, "Warning: highpass filter disabled.  highpass frequency too small\n");
  }

  if (s->highpass2 > 0) {
    int highpass_band = -1;
    int last_transition = -1;
    for (int b = 0; b < SUBBANDS; ++b) {
      const float f = static_cast<float>(b) / 31.0f;
      if (f <= s->highpass1) highpass_band = b;
      if (s->highpass1 < f && f < s->highpass2) last_transition = b;
    }
    const int end = last_transition >= 0 ? last_transition : highpass_band;
    s->highpass1 = static_cast<float>(highpass_band) / 31.0f;
    s->highpass2 = (static_cast<float>(end) + 0.75f) / 31.0f;
  }

  for (int b = 0; b < SUBBANDS; ++b) {
    const float f = static_cast<float>(b) / 31.0f;
    const float g_high = s->highpass1 >= s->highpass2
                             ? 1.0f
                             : filter_taper((s->highpass2 - f) / (s->highpass2 - s->highpass1 + 1e-20f));
    const float g_low = s->lowpass1 >= s->lowpass2
                            ? 1.0f
                            : filter_taper((f - s->lowpass1) / (s->lowpass2 - s->lowpass1 + 1e-20f));
    s->band_amplitude[b] = g_high * g_low;
  }
}

int compute_max_frame_bits(const encoder_state* s, int buffer_constraint) {
  const int v = s->mpeg_version;
  const int rate = s->output_rate_hz;
  if (s->cbr_bitrate_kbps > 320) {
    if (buffer_constraint == 1) return 8 * ((v + 1) * s->cbr_bitrate_kbps * 72000 / rate);
    return (v + 1) * 7680;
  }
  if (buffer_constraint == 1) {
    const int top = BITRATE_TABLE[v == 1 ? 1 : 0][rate < 16000 ? 8 : 14];
    return 8 * ((v + 1) * top * 72000 / rate);
  }
  if (buffer_constraint == 2) return (v + 1) * 7680;
  return 11520;
}

int load_band_tables(encoder_state* s, int output_rate_hz) {
  const band_table_row* row = nullptr;
  for (const band_table_row& r : BAND_TABLES) {
    if (r.rate_hz == output_rate_hz) row = &r;
  }
  if (row == nullptr) return -1;
  std::memcpy(s->long_band_start, row->long_start, sizeof(s->long_band_start));
  std::memcpy(s->short_band_start, row->short_start, sizeof(s->short_band_start));
  const int l21 = s->long_band_start[21];
  const int l22 = s->long_band_start[22];
  const int s12 = s->short_band_start[12];
  const int s13 = s->short_band_start[13];
  for (int i = 0; i < 6; ++i) {
    s->band21_parts[i] = l21 + i * ((l22 - l21) / 6);
    s->band12_parts[i] = s12 + i * ((s13 - s12) / 6);
  }
  s->band21_parts[6] = 576;
  s->band12_parts[6] = 192;
  return 0;
}

int encoder_init_params(encoder_params* p) {
  if (p == nullptr || p->validity_marker != ENCODER_VALID_MARKER || p->state == nullptr) return -3;
  encoder_state* s = p->state;

  // An input rate that is not a positive number of Hz cannot be resampled (the resampler's step
  // would be negative or infinite); it is refused like an unsupported output rate.
  if (p->input_rate_hz <= 0) {
    discard_state(p);
    return -1;
  }

  // 1. Start invalid; copy the analysis settings and the sinks.
  s->validity_marker = 0;
  s->enforce_min_bitrate = p->enforce_min_bitrate;
  s->analysis_mode = p->analysis_mode;
  if (p->analysis_mode != 0) p->write_info_tag = 0;
  s->message_sink = p->message_sink;
  s->debug_sink = p->debug_sink;
  s->error_sink = p->error_sink;

  // 2. CPU features: the probe reports none, so every bit stays clear whatever is allowed.
  s->cpu_features = 0;

  // 3. The ATH record and the loudness analyser are held inside the state, so nothing can fail here.

  // 4. Header bits.
  s->crc_protection = p->crc_protection;
  s->copyright_bit = p->copyright_bit;
  s->original_bit = p->original_bit;
  s->private_bit = p->private_bit;
  s->emphasis = p->emphasis;

  // 5. Channels.
  s->input_channels = p->input_channels;
  if (p->input_channels == 1) p->channel_mode = MODE_MONO;
  s->output_channels = p->channel_mode == MODE_MONO ? 1 : 2;
  if (p->channel_mode == MODE_MONO) p->force_mid_side = 0;
  s->force_mid_side = p->force_mid_side;

  // 6. A CBR encoding without a bitrate takes a non-default ABR target.
  if (p->bitrate_mode == RATE_CBR && p->abr_target_kbps != 128 && p->cbr_bitrate_kbps == 0)
    p->cbr_bitrate_kbps = p->abr_target_kbps;

  // 7. Free format only with CBR and the new VBR modes.
  if (p->bitrate_mode == RATE_VBR_OLD || p->bitrate_mode == RATE_ABR) p->use_free_format = 0;
  s->use_free_format = p->use_free_format;

  // 8. Neither bitrate nor ratio: the default ratio (128 kbps for 44100 Hz stereo).
  if (p->bitrate_mode == RATE_CBR && p->cbr_bitrate_kbps == 0 && is_near_zero(p->target_compression_ratio))
    p->target_compression_ratio = 11.025f;

  // 9. CBR bitrate from the compression ratio.
  if (p->bitrate_mode == RATE_CBR && p->target_compression_ratio > 0) {
    if (p->output_rate_hz == 0)
      p->output_rate_hz = next_standard_rate(static_cast<int>(p->input_rate_hz * 0.97));
    p->cbr_bitrate_kbps = static_cast<int>(std::floor(
        static_cast<double>(p->output_rate_hz) * s->output_channels * 16.0 /
        (1000.0 * static_cast<double>(p->target_compression_ratio))));
    s->sample_rate_index = rate_index_of(p->output_rate_hz, &s->mpeg_version);
    if (!p->use_free_format)
      p->cbr_bitrate_kbps = nearest_bitrate(p->cbr_bitrate_kbps, s->mpeg_version, p->output_rate_hz);
  }

  // 10. ABR target within what the output rate allows.
  if (p->output_rate_hz != 0) {
    int lo = 32, hi = 320;
    if (p->output_rate_hz < 16000) {
      lo = 8;
      hi = 64;
    } else if (p->output_rate_hz < 32000) {
      lo = 8;
      hi = 160;
    }
    if (p->abr_target_kbps < lo) p->abr_target_kbps = lo;
    if (p->abr_target_kbps > hi) p->abr_target_kbps = hi;
  }

  // 11. Output rate of the new VBR modes at low qualities.
  if (p->output_rate_hz == 0 && (p->bitrate_mode == RATE_VBR_NEW || p->bitrate_mode == RATE_VBR_MTRH)) {
    const float q = static_cast<float>(p->vbr_quality) + p->vbr_quality_fraction;
    for (int i = 2; i <= 8; ++i) {
      const vbr_rate_row& row = VBR_RATE_TABLE[i];
      if (p->input_rate_hz == row.rate_hz && q < row.qa) {
        const float d = q / row.qa * row.ta;
        p->vbr_quality = static_cast<int>(std::floor(d));
        p->vbr_quality_fraction = d - std::floor(d);
      }
      if (p->input_rate_hz >= row.rate_hz && row.qa <= q && q < row.qb) {
        const float d = row.ta + (row.tb - row.ta) * (q - row.qa) / (row.qb - row.qa);
        p->vbr_quality = static_cast<int>(std::floor(d));
        p->vbr_quality_fraction = d - std::floor(d);
        p->output_rate_hz = row.rate_hz;
        if (p->lowpass_hz == 0) p->lowpass_hz = -1;
        break;
      }
    }
  }

  // 12. Lowpass from the bitrate or the VBR quality.
  if (p->lowpass_hz == 0) {
    float lowpass = 0;
    const int q = p->vbr_quality;
    const float f = p->vbr_quality_fraction;
    switch (p->bitrate_mode) {
      case RATE_CBR: lowpass = static_cast<float>(lowpass_for_bitrate(p->cbr_bitrate_kbps)); break;
      case RATE_ABR: lowpass = static_cast<float>(lowpass_for_bitrate(p->abr_target_kbps)); break;
      case RATE_VBR_OLD:
        lowpass = q >= 0 && q <= 9 ? OLD_VBR_LOWPASS_HZ[q] + (OLD_VBR_LOWPASS_HZ[q + 1] - OLD_VBR_LOWPASS_HZ[q]) * f
                                   : 19500.0f;
        break;
      default:
        lowpass = q >= 0 && q <= 9 ? NEW_VBR_LOWPASS_HZ[q] + (NEW_VBR_LOWPASS_HZ[q + 1] - NEW_VBR_LOWPASS_HZ[q]) * f
                                   : 21500.0f;
        break;
    }
    if (p->channel_mode == MODE_MONO && (p->bitrate_mode == RATE_CBR || p->bitrate_mode == RATE_ABR))
      lowpass *= 1.5f;
    p->lowpass_hz = static_cast<int>(lowpass);
  }

  // 13. Output rate from the lowpass.
  if (p->output_rate_hz == 0) {
    if (2 * p->lowpass_hz > p->input_rate_hz) p->lowpass_hz = p->input_rate_hz / 2;
    p->output_rate_hz = choose_output_rate(p->input_rate_hz, p->lowpass_hz);
  }

  // 14. Lowpass limits.
  if (p->lowpass_hz != -1) {
    const bool new_vbr = p->bitrate_mode == RATE_VBR_NEW || p->bitrate_mode == RATE_VBR_MTRH;
    const int limit = new_vbr ? 24000 : 20500;
    if (p->lowpass_hz > limit) p->lowpass_hz = limit;
    if (p->lowpass_hz > p->output_rate_hz / 2) p->lowpass_hz = p->output_rate_hz / 2;
  }

  // 15. Loudness, peak and decode-to-measure need the tag frame.
  if (p->write_info_tag == 0) {
    p->compute_loudness_gain = 0;
    p->decode_to_measure = 0;
    s->find_peak = 0;
  }
  s->find_loudness = p->compute_loudness_gain;
  s->decode_to_measure = p->decode_to_measure;
  if (s->decode_to_measure) s->find_peak = 1;

  // 16. Loudness analyser for the output rate.
  if (s->find_loudness && gain_init(&s->gain, p->output_rate_hz) == 0) {
    discard_state(p);
    return -6;
  }

  // 17. Measuring decoder.
  if (s->decode_to_measure && !p->decode_mode) create_measuring_decoder(s);

  // 18. Rates, filters, granules, delay.
  s->reservoir_disabled = p->reservoir_disabled;
  s->lowpass_hz = p->lowpass_hz;
  s->highpass_hz = p->highpass_hz;
  s->input_rate_hz = p->input_rate_hz;
  s->output_rate_hz = p->output_rate_hz;
  s->granules_per_frame = p->output_rate_hz > 24000 ? 2 : 1;
  s->encoder_delay = 576;

  // 19. Compression ratio in use.
  if (p->bitrate_mode == RATE_VBR_NEW || p->bitrate_mode == RATE_VBR_OLD || p->bitrate_mode == RATE_VBR_MTRH) {
    int q = p->vbr_quality;
    if (q < 0) q = 0;
    if (q > 9) q = 9;
    p->target_compression_ratio = VBR_COMPRESSION_RATIO[q];
  } else {
    const int kbps = p->bitrate_mode == RATE_ABR ? p->abr_target_kbps : p->cbr_bitrate_kbps;
    // A zero bitrate (free format without a bitrate) has no meaningful ratio.
    p->target_compression_ratio =
        kbps > 0 ? static_cast<float>(static_cast<double>(p->output_rate_hz) * s->output_channels * 16.0 /
                                      (1000.0 * kbps))
                 : 0.0f;
  }

  // 20. Channel mode.
  if (p->channel_mode == MODE_NOT_SET) p->channel_mode = MODE_JOINT_STEREO;
  s->channel_mode = p->channel_mode;

  // 21. Highpass edges as fractions of the Nyquist frequency.
  if (p->highpass_hz > 0) {
    s->highpass1 = 2.0f * static_cast<float>(p->highpass_hz);
    s->highpass2 = p->highpass_width_hz >= 0 ? 2.0f * static_cast<float>(p->highpass_hz + p->highpass_width_hz)
                                             : s->highpass1;
    s->highpass1 /= static_cast<float>(p->output_rate_hz);
    s->highpass2 /= static_cast<float>(p->output_rate_hz);
  } else {
    s->highpass1 = 0;
    s->highpass2 = 0;
  }

  // 22. Lowpass edges.
  s->lowpass1 = 0;
  s->lowpass2 = 0;
  if (p->lowpass_hz > 0 && p->lowpass_hz < p->output_rate_hz / 2) {
    s->lowpass2 = 2.0f * static_cast<float>(p->lowpass_hz);
    if (p->lowpass_width_hz >= 0) {
      s->lowpass1 = 2.0f * static_cast<float>(p->lowpass_hz - p->lowpass_width_hz);
      if (s->lowpass1 < 0) s->lowpass1 = 0;
    } else {
      s->lowpass1 = s->lowpass2;
    }
    s->lowpass1 /= static_cast<float>(p->output_rate_hz);
    s->lowpass2 /= static_cast<float>(p->output_rate_hz);
  }

  // 23. Subband gains.
  compute_band_amplitude(s);

  // 24. The output rate must be a standard one, and the input must have a rate at all (the
  // resampler and the flush divide by it).
  s->sample_rate_index = rate_index_of(s->output_rate_hz, &s->mpeg_version);
  if (s->sample_rate_index < 0 || s->input_rate_hz <= 0) {
    discard_state(p);
    return -1;
  }

  // 25. Bitrate index: VBR and ABR frames choose their own.
  if (p->bitrate_mode != RATE_CBR) {
    s->bitrate_index = 1;
  } else if (p->use_free_format) {
    s->bitrate_index = 0;
  } else {
    p->cbr_bitrate_kbps = nearest_bitrate(p->cbr_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
    s->bitrate_index = bitrate_index_of(p->cbr_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
  }

  // 26. Bit writer.
  if (bit_writer_init(s) != 0) return -2;

  // 27. Scalefactor band tables (every rate with an index has one).
  load_band_tables(s, s->output_rate_hz);

  // 28. Side-information length.
  if (s->granules_per_frame == 2) s->sideinfo_len = s->output_channels == 1 ? 21 : 36;
  else s->sideinfo_len = s->output_channels == 1 ? 13 : 21;
  if (s->crc_protection) s->sideinfo_len += 2;

  // 29. The sample-rate tables are in place.
  s->validity_marker = ENCODER_VALID_MARKER;

  // 30. Perceptual-entropy history.
  for (float& pe : s->pe_history) pe = 700.0f * s->granules_per_frame * s->output_channels;

  // 31. ATH formula.
  if (p->ath_formula == -1) p->ath_formula = 4;

  // 32. Mode-specific set-up and the preset of the mode, filling only what is still unset.
  switch (p->bitrate_mode) {
    case RATE_VBR_NEW:
    case RATE_VBR_MTRH:
      if (p->buffer_constraint < 0) p->buffer_constraint = 2;
      if (p->temporal_masking < 0) p->temporal_masking = 0;
      run_preset_code(p, 500 - 10 * p->vbr_quality, 0);
      // Each rule applies in turn: every level below 5, the default 3 included, becomes 0.
      if (p->quality_level == -1) p->quality_level = 3;
      if (p->quality_level < 5) p->quality_level = 0;
      if (p->quality_level > 7) p->quality_level = 7;
      s->use_sfb21_extra = !p->ignore_sfb21_noise && s->output_rate_hz > 44000;
      s->quantize_frame = vbr_frame_loop;
      break;
    case RATE_VBR_OLD:
      run_preset_code(p, 500 - 10 * p->vbr_quality, 0);
      s->use_sfb21_extra = !p->ignore_sfb21_noise && s->output_rate_hz > 44000;
      if (p->quality_level > 6) p->quality_level = 6;
      if (p->quality_level == -1) p->quality_level = 3;
      s->quantize_frame = old_vbr_quantize_frame;
      break;
    default: {
      s->use_sfb21_extra = 0;
      if (p->quality_level == -1) p->quality_level = 3;
      const int mode = p->bitrate_mode;
      if (mode == RATE_CBR) p->abr_target_kbps = p->cbr_bitrate_kbps;
      run_preset_code(p, p->abr_target_kbps, 0);
      p->bitrate_mode = mode;
      s->quantize_frame = mode == RATE_CBR ? cbr_quantize_frame : abr_quantize_frame;
      break;
    }
  }

  // 33. Masking offsets of the rate-control loops.
  s->mask_offset_long_db = p->mask_offset_long_db;
  s->mask_offset_short_db = p->mask_offset_short_db;
  if (p->tune_enabled) {
    s->mask_offset_long_db += p->tune_offset_db;
    s->mask_offset_short_db += p->tune_offset_db;
  }

  // 34. Bitrate limits of VBR and ABR frames.
  if (p->bitrate_mode != RATE_CBR) {
    s->vbr_min_index = 1;
    s->vbr_max_index = s->output_rate_hz < 16000 ? 8 : 14;
    if (p->min_bitrate_kbps != 0) {
      p->min_bitrate_kbps = nearest_bitrate(p->min_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
      s->vbr_min_index = bitrate_index_of(p->min_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
    }
    if (p->max_bitrate_kbps != 0) {
      p->max_bitrate_kbps = nearest_bitrate(p->max_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
      s->vbr_max_index = bitrate_index_of(p->max_bitrate_kbps, s->mpeg_version, s->output_rate_hz);
    }
    const int row = s->mpeg_version == 1 ? 1 : 0;
    p->min_bitrate_kbps = BITRATE_TABLE[row][s->vbr_min_index];
    p->max_bitrate_kbps = BITRATE_TABLE[row][s->vbr_max_index];
    if (p->abr_target_kbps > p->max_bitrate_kbps) p->abr_target_kbps = p->max_bitrate_kbps;
    if (p->abr_target_kbps < p->min_bitrate_kbps) p->abr_target_kbps = p->min_bitrate_kbps;
  }

  // 35. Copies.
  s->preset_code = p->preset_code;
  s->write_info_tag = p->write_info_tag;
  s->bitrate_mode = p->bitrate_mode;
  s->substep_method = p->substep_mode;
  s->shaping_mode = p->noise_shaping_kind;
  s->subblock_gain_use = p->subblock_gain_mode;
  s->huffman_search = p->huffman_search_mode;
  s->cbr_bitrate_kbps = p->cbr_bitrate_kbps;
  s->abr_target_kbps = p->abr_target_kbps;
  s->compression_ratio = p->target_compression_ratio;

  // 36. Quantizer switches from the quality level.
  auto raise = [](int& field, int from, int to) {
    if (field == from) field = to;
  };
  switch (p->quality_level) {
    case 0:
    case 1:
    case 2:
      raise(s->shaping_mode, 0, 1);
      raise(s->substep_method, 0, 2);
      s->shaping_amplify = p->quality_level == 2 ? 1 : 2;
      s->shaping_stop = 1;
      raise(s->subblock_gain_use, -1, 1);
      s->huffman_search = 1;
      s->full_outer_search = p->quality_level == 0 ? 1 : 0;
      break;
    case 3:
    case 4:
      raise(s->shaping_mode, 0, 1);
      s->shaping_amplify = p->quality_level == 3 ? 1 : 0;
      s->shaping_stop = p->quality_level == 3 ? 1 : 0;
      raise(s->subblock_gain_use, -1, 1);
      s->huffman_search = 1;
      s->full_outer_search = 0;
      break;
    case 5:
    case 6:
      raise(s->shaping_mode, 0, 1);
      s->shaping_amplify = 0;
      s->shaping_stop = 0;
      raise(s->subblock_gain_use, -1, 1);
      s->huffman_search = 0;
      s->full_outer_search = 0;
      break;
    case 8:
      p->quality_level = 7;
      [[fallthrough]];
    case 7:
      s->shaping_mode = 0;
      s->shaping_amplify = 0;
      s->shaping_stop = 0;
      s->huffman_search = 0;
      s->full_outer_search =
          (p->bitrate_mode == RATE_VBR_NEW || p->bitrate_mode == RATE_VBR_MTRH) ? -1 : 0;
      break;
    default:  // 9
      s->shaping_mode = 0;
      s->shaping_amplify = 0;
      s->shaping_stop = 0;
      s->huffman_search = 0;
      s->full_outer_search = 0;
      break;
  }

  // 37. Automatic ATH adjustment.
  s->ath.adjust_kind = p->ath_adjust_kind < 0 ? 3 : p->ath_adjust_kind;
  s->ath.adjust_sensitivity =
      static_cast<float>(std::pow(10.0, -static_cast<double>(p->ath_adjust_sensitivity_db) / 10.0));

  // 38. Short blocks: allowed to differ between channels in stereo and joint stereo.
  if (p->short_block_policy == -1) p->short_block_policy = 0;
  if (p->short_block_policy == 0 && (p->channel_mode == MODE_STEREO || p->channel_mode == MODE_JOINT_STEREO))
    p->short_block_policy = 1;
  s->short_block_policy = p->short_block_policy;

  // 39. Model defaults.
  if (p->noise_compare_long < 0) p->noise_compare_long = 1;
  if (p->noise_compare_short < 0) p->noise_compare_short = 0;
  if (p->ms_mask_fix < 0) p->ms_mask_fix = 0;
  p->psy_tuning_bits |= 1;
  if (p->ath_formula < 0) p->ath_formula = 4;
  if (p->ath_curve_shape < 0) p->ath_curve_shape = 4.0f;
  if (p->interchannel_ratio < 0) p->interchannel_ratio = 0;
  if (p->temporal_masking < 0) p->temporal_masking = 1;

  // 40. Model and ATH copies.
  s->interchannel_ratio = p->interchannel_ratio;
  s->ms_mask_fix = p->ms_mask_fix;
  s->ath_offset_db = -p->ath_reduction_db;
  s->ath_offset_factor = static_cast<float>(std::pow(10.0, 0.1 * static_cast<double>(s->ath_offset_db)));
  s->ath_curve_shape = p->ath_curve_shape;
  s->ath_formula = p->ath_formula;
  s->use_ath_only = p->use_ath_only;
  s->use_ath_only_short = p->use_ath_only_short;
  s->ignore_ath = p->ignore_ath;
  s->noise_compare_long = p->noise_compare_long;
  s->noise_compare_short = p->noise_compare_short;
  s->temporal_masking = p->temporal_masking;

  // 41. Tuning bits: safe joint stereo and four signed masking offsets in quarter dB.
  s->safe_joint = p->psy_tuning_bits & 2;
  s->band_adjust_bass_db = 0.25f * static_cast<float>(signed_six_bits(p->psy_tuning_bits, 2));
  s->band_adjust_alto_db = 0.25f * static_cast<float>(signed_six_bits(p->psy_tuning_bits, 8));
  s->band_adjust_treble_db = 0.25f * static_cast<float>(signed_six_bits(p->psy_tuning_bits, 14));
  s->band_adjust_sfb21_db =
      0.25f * static_cast<float>(signed_six_bits(p->psy_tuning_bits, 20)) + s->band_adjust_treble_db;

  // 42. Input mixing: per-channel gains, or a downmix of stereo input to mono.
  const float gain = p->input_scale;
  s->mix_matrix[0][0] = gain * p->input_scale_left;
  s->mix_matrix[0][1] = 0;
  s->mix_matrix[1][0] = 0;
  s->mix_matrix[1][1] = gain * p->input_scale_right;
  if (s->input_channels == 2 && s->output_channels == 1) {
    const float m00 = s->mix_matrix[0][0], m01 = s->mix_matrix[0][1];
    const float m10 = s->mix_matrix[1][0], m11 = s->mix_matrix[1][1];
    s->mix_matrix[0][0] = (m00 + m10) * 0.5f;
    s->mix_matrix[0][1] = (m01 + m11) * 0.5f;
    s->mix_matrix[1][0] = 0;
    s->mix_matrix[1][1] = 0;
  }

  // 43. Padding of CBR frames.
  if (p->bitrate_mode == RATE_CBR) {
    s->padding_remainder = ((s->mpeg_version + 1) * s->cbr_bitrate_kbps * 72000) % s->output_rate_hz;
  } else {
    s->padding_remainder = 0;
  }
  s->padding_lag = s->padding_remainder;

  // 44. Start the bitstream: ID3 version 2 tag, then the reserved tag frame.
  s->frame_counter = 0;
  if (p->auto_write_id3) id3_write_v2(p);
  s->peak_sample = 0;
  // A tag frame or model that could not be set up leaves the state unusable for encoding.
  if (p->write_info_tag && init_info_tag(p) != 0) {
    s->validity_marker = 0;
    return -2;
  }

  // 45. Quantizer tables, then the psychoacoustic model.
  quantizer_init(s);
  if (init_psy_tables(p) != 0) {
    s->validity_marker = 0;
    return -2;
  }

  // 46. Largest frame the reservoir may plan.
  s->max_frame_bits = compute_max_frame_bits(s, p->buffer_constraint);
  return 0;
}
