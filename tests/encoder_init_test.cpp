#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "encoder/config_report.h"
#include "encoder/encoder_init.h"
#include "encoder/encoder_state.h"
#include "encoder/quantize_abr_vbr.h"
#include "encoder/quantize_cbr.h"
#include "encoder/quantize_vbr_new.h"
#include "util/config_util.h"

namespace {

struct handle {
  encoder_params* p = zt::make_captured_params();
  ~handle() { encoder_close(p); }
};

// One worked example of initialization: parameters set before, values expected after.
struct init_case {
  const char* name;
  std::function<void(encoder_params*)> setup;
  int result;
  int cbr_kbps;      // -1 = not checked
  int lowpass_hz;    // checked when result is 0
  int output_rate_hz;
  int channel_mode;  // -1 = not checked
};

// The initialization examples: bitrate from the compression ratio, lowpass by bitrate and mode, the
// new-VBR output-rate table, bitrate rounding and the failure codes.
TEST(EncoderInit, WorkedExamples) {
  const init_case cases[] = {
      {"defaults", [](encoder_params*) {}, 0, 128, 17000, 44100, MODE_JOINT_STEREO},
      {"mono input", [](encoder_params* p) { p->input_channels = 1; }, 0, 64, 16500, 44100, MODE_MONO},
      {"mono 128 kbps",
       [](encoder_params* p) {
         p->input_channels = 1;
         p->cbr_bitrate_kbps = 128;
       },
       0, 128, 20500, 44100, MODE_MONO},
      {"cbr 100 -> 96 at 44100 Hz",
       [](encoder_params* p) {
         p->cbr_bitrate_kbps = 100;
         p->output_rate_hz = 44100;
       },
       0, 96, 15100, 44100, -1},
      {"cbr 104 -> 96 on the tie",
       [](encoder_params* p) {
         p->cbr_bitrate_kbps = 104;
         p->output_rate_hz = 44100;
       },
       0, 96, 15600 /* the lowpass takes the higher entry on its tie */, 44100, -1},
      // Without an output rate the lowpass of 100 kbps (15100 Hz) selects 32000 Hz.
      {"cbr 100 picks 32000 Hz", [](encoder_params* p) { p->cbr_bitrate_kbps = 100; }, 0, 96, 15100, 32000, -1},
      {"vbr mtrh q 9.5",
       [](encoder_params* p) {
         p->bitrate_mode = RATE_VBR_MTRH;
         p->vbr_quality = 9;
         p->vbr_quality_fraction = 0.5f;
       },
       0, -1, -1, 12000, -1},
      // The VBR lowpass tables, interpolated by the fraction.
      {"vbr old q 4.5",
       [](encoder_params* p) {
         p->bitrate_mode = RATE_VBR_OLD;
         p->vbr_quality = 4;
         p->vbr_quality_fraction = 0.5f;
       },
       0, -1, 16750, 44100, -1},
      {"vbr new q 6.25",
       [](encoder_params* p) {
         p->bitrate_mode = RATE_VBR_NEW;
         p->vbr_quality = 6;
         p->vbr_quality_fraction = 0.25f;
       },
       0, -1, 16275, 44100, -1},
      {"abr 8 kbps at 44100 Hz",
       [](encoder_params* p) {
         p->bitrate_mode = RATE_ABR;
         p->abr_target_kbps = 8;
         p->output_rate_hz = 44100;
       },
       0, -1, 5500 /* the lowpass of the clamped 32 kbps */, 44100, -1},
      {"abr 8 kbps, rate chosen",
       [](encoder_params* p) {
         p->bitrate_mode = RATE_ABR;
         p->abr_target_kbps = 8;
       },
       0, -1, 2000, 8000, -1},
      {"20000 Hz with loudness",
       [](encoder_params* p) {
         p->output_rate_hz = 20000;
         p->compute_loudness_gain = 1;
       },
       -6, -1, 0, 0, -1},
      {"20000 Hz without loudness", [](encoder_params* p) { p->output_rate_hz = 20000; }, -1, -1, 0, 0, -1},
      {"input without a rate", [](encoder_params* p) { p->input_rate_hz = 0; }, -1, -1, 0, 0, -1},
  };
  for (const init_case& c : cases) {
    SCOPED_TRACE(c.name);
    handle h;
    c.setup(h.p);
    ASSERT_EQ(encoder_init_params(h.p), c.result);
    if (c.result != 0) {
      EXPECT_EQ(h.p->state, nullptr);
      continue;
    }
    if (c.cbr_kbps >= 0) {
      EXPECT_EQ(h.p->cbr_bitrate_kbps, c.cbr_kbps);
    }
    EXPECT_EQ(h.p->lowpass_hz, c.lowpass_hz);
    EXPECT_EQ(h.p->output_rate_hz, c.output_rate_hz);
    EXPECT_EQ(h.p->state->output_rate_hz, c.output_rate_hz);
    if (c.channel_mode >= 0) {
      EXPECT_EQ(h.p->channel_mode, c.channel_mode);
    }
  }
}

// Defaults give a 128 kbps MPEG-1 joint-stereo stream at quality 3, with the derived values in the
// state and the ratio in use written back.
TEST(EncoderInit, DefaultsDeriveTheWholeConfiguration) {
  handle h;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  const encoder_state* s = h.p->state;
  EXPECT_EQ(h.p->quality_level, 3);
  EXPECT_FLOAT_EQ(h.p->target_compression_ratio, 11.025f);
  EXPECT_EQ(h.p->preset_code, 128);
  EXPECT_EQ(h.p->bitrate_mode, RATE_CBR);
  EXPECT_EQ(s->quantize_frame, &cbr_quantize_frame);
  EXPECT_EQ(s->validity_marker, ENCODER_VALID_MARKER);
  EXPECT_EQ(s->mpeg_version, 1);
  EXPECT_EQ(s->sample_rate_index, 0);
  EXPECT_EQ(s->granules_per_frame, 2);
  EXPECT_EQ(s->output_channels, 2);
  EXPECT_EQ(s->sideinfo_len, 36);
  EXPECT_EQ(s->bitrate_index, 9);
  EXPECT_EQ(s->padding_remainder, 42300);
  EXPECT_EQ(s->padding_lag, 42300);
  EXPECT_EQ(s->encoder_delay, 576);
  EXPECT_EQ(s->max_frame_bits, 15360);  // buffer constraint 2
  EXPECT_FLOAT_EQ(s->pe_history[18], 700.0f * 2 * 2);
  EXPECT_EQ(s->short_block_policy, 1);
  EXPECT_EQ(s->temporal_masking, 1);
  EXPECT_EQ(h.p->psy_tuning_bits & 1, 1);
  EXPECT_EQ(s->ath_formula, 4);
  EXPECT_FLOAT_EQ(s->ath_curve_shape, 4.0f);  // the 128 kbps preset row
  // The 128 kbps ABR row scales the input by 0.95, which ends up in the mixing matrix.
  EXPECT_FLOAT_EQ(s->mix_matrix[0][0], 0.95f);
  EXPECT_FLOAT_EQ(s->mix_matrix[1][1], 0.95f);
  EXPECT_FLOAT_EQ(s->mix_matrix[0][1], 0.0f);
  // Quality 3: noise shaping on, amplification 1, subblock gain on, Huffman search on.
  EXPECT_EQ(s->shaping_mode, 2);  // the row's scale switch asks for scalefac_scale shaping
  EXPECT_EQ(s->shaping_amplify, 1);
  EXPECT_EQ(s->shaping_stop, 1);
  EXPECT_EQ(s->subblock_gain_use, 1);
  EXPECT_EQ(s->huffman_search, 1);
  EXPECT_EQ(s->full_outer_search, 0);
  // 44100 Hz long bands end with starts 418 and 576, so band 21 splits in steps of 26.
  EXPECT_EQ(s->long_band_start[21], 418);
  EXPECT_EQ(s->band21_parts[1], 444);
  EXPECT_EQ(s->band21_parts[5], 548);
  EXPECT_EQ(s->band21_parts[6], 576);
  EXPECT_EQ(s->band12_parts[0], 136);
  EXPECT_EQ(s->band12_parts[1], 145);
  EXPECT_EQ(s->band12_parts[6], 192);
}

// VBR mtrh at quality 9.5 from 44100 Hz maps onto the 12000 Hz row: quality 5.25, no lowpass and
// the quality preset 450.
TEST(EncoderInit, NewVbrLowQualityLowersTheRate) {
  handle h;
  h.p->bitrate_mode = RATE_VBR_MTRH;
  h.p->vbr_quality = 9;
  h.p->vbr_quality_fraction = 0.5f;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  EXPECT_EQ(h.p->lowpass_hz, -1);
  EXPECT_EQ(h.p->vbr_quality, 5);
  EXPECT_NEAR(h.p->vbr_quality_fraction, 0.25f, 1e-5f);
  EXPECT_EQ(h.p->preset_code, 450);
  EXPECT_EQ(h.p->state->mpeg_version, 0);
  EXPECT_EQ(h.p->state->granules_per_frame, 1);
  EXPECT_EQ(h.p->state->lowpass1, 0.0f);
  EXPECT_EQ(h.p->state->lowpass2, 0.0f);
  EXPECT_EQ(h.p->ath_formula, 5);
  EXPECT_FLOAT_EQ(h.p->target_compression_ratio, 11.9f);  // quality 5
  EXPECT_EQ(h.p->state->vbr_max_index, 8);
  EXPECT_EQ(h.p->max_bitrate_kbps, 64);
}

// An ABR target is clamped to what the output rate allows, and a low target picks a low rate.
TEST(EncoderInit, AbrTargetFollowsTheOutputRate) {
  {
    handle h;
    h.p->bitrate_mode = RATE_ABR;
    h.p->abr_target_kbps = 8;
    h.p->output_rate_hz = 44100;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->abr_target_kbps, 32);
    EXPECT_EQ(h.p->state->quantize_frame, &abr_quantize_frame);
    EXPECT_EQ(h.p->min_bitrate_kbps, 32);
    EXPECT_EQ(h.p->max_bitrate_kbps, 320);
  }
  {
    handle h;
    h.p->bitrate_mode = RATE_ABR;
    h.p->abr_target_kbps = 8;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->abr_target_kbps, 8);
    EXPECT_EQ(h.p->output_rate_hz, 8000);
    EXPECT_EQ(h.p->max_bitrate_kbps, 64);
  }
}

// A 100 Hz highpass lies below the first subband's reach: it is switched off with a warning.
TEST(EncoderInit, TooLowHighpassIsDisabledWithAWarning) {
  handle h;
  h.p->highpass_hz = 100;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  EXPECT_EQ(zt::captured_text(), "Warning: highpass filter disabled.  highpass frequency too small\n");
  EXPECT_EQ(h.p->state->highpass1, 0.0f);
  EXPECT_EQ(h.p->state->highpass2, 0.0f);
  for (float g : h.p->state->band_amplitude) EXPECT_LE(g, 1.0f);
  EXPECT_EQ(h.p->state->band_amplitude[0], 1.0f);
}

// The subband gains pass the bands below the lowpass, block those above and taper in between.
TEST(EncoderInit, BandAmplitudeFollowsTheAdjustedEdges) {
  handle h;
  h.p->highpass_hz = 1000;
  h.p->highpass_width_hz = 1000;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  const encoder_state* s = h.p->state;
  // 17000 Hz at 44100 Hz: lowpass band 24, one band of taper.
  EXPECT_FLOAT_EQ(s->lowpass1, 0.75f);
  EXPECT_FLOAT_EQ(s->lowpass2, 24.0f / 31.0f);
  EXPECT_FLOAT_EQ(s->band_amplitude[23], 1.0f);
  EXPECT_NEAR(s->band_amplitude[24], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(s->band_amplitude[31], 0.0f);
  // Highpass 1000..2000 Hz: edges 0.0454 and 0.0907 become bands 1 and 2 + 0.75.
  EXPECT_FLOAT_EQ(s->highpass1, 1.0f / 31.0f);
  EXPECT_FLOAT_EQ(s->highpass2, 2.75f / 31.0f);
  EXPECT_FLOAT_EQ(s->band_amplitude[0], 0.0f);
  EXPECT_NEAR(s->band_amplitude[1], 0.0f, 1e-6f);
  EXPECT_GT(s->band_amplitude[2], 0.0f);
  EXPECT_LT(s->band_amplitude[2], 1.0f);
  EXPECT_FLOAT_EQ(s->band_amplitude[3], 1.0f);
}

// The quality level selects the quantizer switches; 8 becomes 7, and VBR clamps the level.
TEST(EncoderInit, QualitySwitches) {
  struct row {
    int mode, quality_in, quality_out, substep, amplify, stop, huffman, full_outer;
  };
  const row rows[] = {
      {RATE_CBR, 0, 0, 2, 2, 1, 1, 1},      {RATE_CBR, 2, 2, 2, 1, 1, 1, 0}, {RATE_CBR, 4, 4, 0, 0, 0, 1, 0},
      {RATE_CBR, 6, 6, 0, 0, 0, 0, 0},      {RATE_CBR, 8, 7, 0, 0, 0, 0, 0}, {RATE_CBR, 9, 9, 0, 0, 0, 0, 0},
      {RATE_VBR_NEW, 9, 7, 0, 0, 0, 0, -1}, {RATE_VBR_NEW, 4, 0, 2, 2, 1, 1, 1}, {RATE_VBR_MTRH, -1, 0, 2, 2, 1, 1, 1},
      {RATE_VBR_OLD, -1, 3, 0, 1, 1, 1, 0},
      {RATE_VBR_OLD, 8, 6, 0, 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " quality " << r.quality_in);
    handle h;
    h.p->bitrate_mode = r.mode;
    h.p->quality_level = r.quality_in;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->quality_level, r.quality_out);
    EXPECT_EQ(h.p->state->substep_method, r.substep);
    EXPECT_EQ(h.p->state->shaping_amplify, r.amplify);
    EXPECT_EQ(h.p->state->shaping_stop, r.stop);
    EXPECT_EQ(h.p->state->huffman_search, r.huffman);
    EXPECT_EQ(h.p->state->full_outer_search, r.full_outer);
    // Each mode runs its own rate-control loop.
    const quantize_frame_function loop = r.mode == RATE_CBR ? &cbr_quantize_frame
                                         : r.mode == RATE_VBR_OLD ? &old_vbr_quantize_frame
                                                                  : &vbr_frame_loop;
    EXPECT_EQ(h.p->state->quantize_frame, loop);
  }
}

// Loudness and decode-to-measure need the tag frame; decode-to-measure creates the measuring decoder
// (not in decode mode) and turns the peak search on; analysis mode drops the tag frame.
TEST(EncoderInit, TagDependentMeasures) {
  {
    handle h;
    h.p->write_info_tag = 0;
    h.p->compute_loudness_gain = 1;
    h.p->decode_to_measure = 1;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->compute_loudness_gain, 0);
    EXPECT_EQ(h.p->decode_to_measure, 0);
    EXPECT_EQ(h.p->state->find_peak, 0);
    EXPECT_EQ(h.p->state->measuring_decoder, nullptr);
  }
  {
    handle h;
    h.p->decode_to_measure = 1;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->state->find_peak, 1);
    EXPECT_NE(h.p->state->measuring_decoder, nullptr);
  }
  {
    handle h;
    h.p->decode_to_measure = 1;
    h.p->decode_mode = 1;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->state->measuring_decoder, nullptr);
  }
  {
    handle h;
    h.p->analysis_mode = 1;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    EXPECT_EQ(h.p->write_info_tag, 0);
    EXPECT_EQ(h.p->state->write_info_tag, 0);
  }
}

// VBR and ABR frames are limited to the table entries nearest the requested minimum and maximum.
TEST(EncoderInit, VbrBitrateLimits) {
  handle h;
  h.p->bitrate_mode = RATE_VBR_NEW;
  h.p->vbr_quality = 2;
  h.p->min_bitrate_kbps = 100;
  h.p->max_bitrate_kbps = 250;
  ASSERT_EQ(encoder_init_params(h.p), 0);
  EXPECT_EQ(h.p->min_bitrate_kbps, 96);
  EXPECT_EQ(h.p->max_bitrate_kbps, 256);
  EXPECT_EQ(h.p->state->vbr_min_index, 7);
  EXPECT_EQ(h.p->state->vbr_max_index, 13);
  EXPECT_EQ(h.p->state->bitrate_index, 1);
  EXPECT_EQ(h.p->state->padding_remainder, 0);
  EXPECT_EQ(h.p->lowpass_hz, 18500);
  EXPECT_EQ(h.p->preset_code, 480);
  EXPECT_EQ(h.p->state->temporal_masking, 0);
  EXPECT_EQ(h.p->state->use_sfb21_extra, 1);
  EXPECT_FLOAT_EQ(h.p->target_compression_ratio, 7.3f);
}

// Tuning bits carry four signed 6-bit offsets in quarter dB; the treble one also applies to band 21.
TEST(EncoderInit, TuningBitOffsets) {
  handle h;
  h.p->bitrate_mode = RATE_VBR_OLD;
  // bass +3 (12 quarters), alto -2 (-8 -> 56), treble +1 (4), band 21 -1 (-4 -> 60).
  h.p->psy_tuning_bits = (12 << 2) | (56 << 8) | (4 << 14) | (60 << 20);
  ASSERT_EQ(encoder_init_params(h.p), 0);
  EXPECT_FLOAT_EQ(h.p->state->band_adjust_bass_db, 3.0f);
  EXPECT_FLOAT_EQ(h.p->state->band_adjust_alto_db, -2.0f);
  EXPECT_FLOAT_EQ(h.p->state->band_adjust_treble_db, 1.0f);
  EXPECT_FLOAT_EQ(h.p->state->band_adjust_sfb21_db, 0.0f);
  EXPECT_EQ(h.p->state->safe_joint, 2);  // the old-VBR row 4 asks for safe joint stereo
}

// Bitrate helpers: nearest entry with the lower index on a tie, the MPEG-2.5 row below 16000 Hz,
// and indices only for exact table entries.
TEST(EncoderInitHelpers, Bitrates) {
  EXPECT_EQ(nearest_bitrate(100, 1, 44100), 96);
  EXPECT_EQ(nearest_bitrate(104, 1, 44100), 96);
  EXPECT_EQ(nearest_bitrate(500, 1, 44100), 320);
  EXPECT_EQ(nearest_bitrate(1, 1, 44100), 32);
  EXPECT_EQ(nearest_bitrate(150, 0, 22050), 144);
  EXPECT_EQ(nearest_bitrate(128, 0, 8000), 64);
  EXPECT_EQ(nearest_bitrate(INT32_MIN, 1, 44100), 32);
  EXPECT_EQ(nearest_bitrate(INT32_MAX, 1, 44100), 320);
  EXPECT_EQ(bitrate_index_of(128, 1, 44100), 9);
  EXPECT_EQ(bitrate_index_of(144, 0, 24000), 13);
  EXPECT_EQ(bitrate_index_of(80, 0, 11025), -1);
  EXPECT_EQ(bitrate_index_of(0, 1, 44100), -1);
  EXPECT_EQ(lowpass_for_bitrate(100), 15100);
  EXPECT_EQ(lowpass_for_bitrate(104), 15600);  // a tie goes to the higher entry
  EXPECT_EQ(lowpass_for_bitrate(1), 2000);
  EXPECT_EQ(lowpass_for_bitrate(1000), 20500);
  EXPECT_EQ(lowpass_for_bitrate(128), 17000);
}

// Rate helpers: indices and versions, the next standard rate and the output-rate choice.
TEST(EncoderInitHelpers, Rates) {
  const int rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
  const int indices[9] = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  for (int i = 0; i < 9; ++i) {
    int version = -5;
    EXPECT_EQ(rate_index_of(rates[i], &version), indices[i]);
    EXPECT_EQ(version, i < 3 ? 1 : 0);
  }
  int version = 7;
  EXPECT_EQ(rate_index_of(20000, &version), -1);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(next_standard_rate(42777), 44100);
  EXPECT_EQ(next_standard_rate(44101), 48000);
  EXPECT_EQ(next_standard_rate(1), 8000);
  EXPECT_EQ(choose_output_rate(44100, 17000), 44100);
  EXPECT_EQ(choose_output_rate(44100, 15100), 32000);
  EXPECT_EQ(choose_output_rate(44100, 2000), 8000);
  EXPECT_EQ(choose_output_rate(44100, -1), 44100);
  EXPECT_EQ(choose_output_rate(96000, -1), 48000);
  EXPECT_EQ(choose_output_rate(6000, -1), 44100);
  EXPECT_EQ(choose_output_rate(6000, 3000), 8000);     // below every rate: the smallest
  EXPECT_EQ(choose_output_rate(11000, 11000), 11025);  // 24000 wanted, the input is lower
  EXPECT_EQ(choose_output_rate(20000, 9000), 22050);
}

// Every rate with an index has band tables that rise to 576 and 192; the MPEG-2.5 rows follow the
// rule for 11025 and 12000 Hz and the list for 8000 Hz.
TEST(EncoderInitHelpers, BandTables) {
  const int rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
  encoder_state* a = new encoder_state();
  encoder_state* b = new encoder_state();
  for (int rate : rates) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(load_band_tables(a, rate), 0);
    EXPECT_EQ(a->long_band_start[0], 0);
    EXPECT_EQ(a->long_band_start[22], 576);
    EXPECT_EQ(a->short_band_start[13], 192);
    for (int i = 1; i < 23; ++i) EXPECT_LT(a->long_band_start[i - 1], a->long_band_start[i]);
    for (int i = 1; i < 14; ++i) EXPECT_LT(a->short_band_start[i - 1], a->short_band_start[i]);
  }
  load_band_tables(a, 11025);
  load_band_tables(b, 22050);
  for (int i = 0; i < 23; ++i) EXPECT_EQ(a->long_band_start[i], b->long_band_start[i]);
  load_band_tables(b, 16000);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(a->short_band_start[i], b->short_band_start[i]);
  load_band_tables(a, 8000);
  const int long8000[23] = {0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192,
                            232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576};
  const int short8000[14] = {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192};
  for (int i = 0; i < 23; ++i) EXPECT_EQ(a->long_band_start[i], long8000[i]);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(a->short_band_start[i], short8000[i]);
  EXPECT_EQ(load_band_tables(a, 20000), -1);
  delete a;
  delete b;
}

// The largest plannable frame follows the buffer constraint and the bitrate ceiling of the rate.
TEST(EncoderInitHelpers, MaxFrameBits) {
  encoder_state* s = new encoder_state();
  s->mpeg_version = 1;
  s->output_rate_hz = 44100;
  s->cbr_bitrate_kbps = 128;
  EXPECT_EQ(compute_max_frame_bits(s, 0), 11520);
  EXPECT_EQ(compute_max_frame_bits(s, 1), 8 * (2 * 320 * 72000 / 44100));
  EXPECT_EQ(compute_max_frame_bits(s, 2), 15360);
  s->cbr_bitrate_kbps = 400;
  EXPECT_EQ(compute_max_frame_bits(s, 1), 8 * (2 * 400 * 72000 / 44100));
  EXPECT_EQ(compute_max_frame_bits(s, 0), 15360);
  s->mpeg_version = 0;
  s->output_rate_hz = 8000;
  s->cbr_bitrate_kbps = 32;
  EXPECT_EQ(compute_max_frame_bits(s, 1), 8 * (64 * 72000 / 8000));
  EXPECT_EQ(compute_max_frame_bits(s, 2), 7680);
  delete s;
}

// The report prints what initialization decided: version line, then the lowpass band adjusted to the
// subband grid (16538 Hz - 17071 Hz for the defaults).
TEST(ConfigReport, Lines) {
  {
    handle h;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    zt::clear_captured();
    encoder_print_config(h.p);
    const std::string& text = zt::captured_text();
    EXPECT_EQ(text.rfind("ZEKO 3.99.5 32bits (", 0), 0u) << text;
    EXPECT_NE(text.find("\nUsing polyphase lowpass filter, transition band: 16538 Hz - 17071 Hz\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Resampling"), std::string::npos);
    EXPECT_EQ(text.find("Autoconverting"), std::string::npos);
  }
  {
    handle h;
    h.p->bitrate_mode = RATE_VBR_MTRH;
    h.p->vbr_quality = 9;
    h.p->vbr_quality_fraction = 0.5f;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    zt::clear_captured();
    encoder_print_config(h.p);
    const std::string& text = zt::captured_text();
    EXPECT_NE(text.find("\npolyphase lowpass filter disabled\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nResampling:  input 44.1 kHz  output 12 kHz\npolyphase lowpass filter disabled\n"),
              std::string::npos)
        << text;
  }
  {
    // Mono input is no downmix; stereo input encoded as mono is, and free format warns.
    handle mono;
    mono.p->input_channels = 1;
    ASSERT_EQ(encoder_init_params(mono.p), 0);
    zt::clear_captured();
    encoder_print_config(mono.p);
    EXPECT_EQ(zt::captured_text().find("Autoconverting"), std::string::npos);

    handle down;
    down.p->channel_mode = MODE_MONO;
    down.p->use_free_format = 1;
    down.p->cbr_bitrate_kbps = 400;
    ASSERT_EQ(encoder_init_params(down.p), 0);
    zt::clear_captured();
    encoder_print_config(down.p);
    const std::string& text = zt::captured_text();
    EXPECT_NE(text.find("Autoconverting from stereo to mono. Setting encoding to mono mode.\n"), std::string::npos);
    EXPECT_NE(text.find("Warning: many decoders cannot handle free format bitstreams\n"
                        "Warning: many decoders cannot handle free format bitrates >320 kbps (see documentation)\n"),
              std::string::npos)
        << text;
  }
  {
    handle h;
    h.p->highpass_hz = 1000;
    h.p->highpass_width_hz = 1000;
    ASSERT_EQ(encoder_init_params(h.p), 0);
    zt::clear_captured();
    encoder_print_config(h.p);
    // Bands 1 and 2.75 of 31 at 44100 Hz.
    EXPECT_NE(zt::captured_text().find("Using polyphase highpass filter, transition band:   711 Hz -  1956 Hz\n"),
              std::string::npos)
        << zt::captured_text();
  }
}

}  // namespace
