/*
 * Unit tests for the encoder's settings record, its fast base-2 logarithm and its reporting
 * helpers. Most record tests take a fresh record from encoder_create through a small owning
 * wrapper, change it through the setters, then check both the return code and the stored field.
 * The lifetime test instead builds records by hand, to tell caller-owned storage from
 * library-owned storage. Sink tests collect formatted text in one file-wide string, which has to
 * be cleared before use because the recording sink appends to it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "decoder/frame_decoder.h"
#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "encoder/fast_log2.h"
#include "encoder/report.h"
#include "util/spine_util.h"

namespace {

// Ties an encoder record to a test's scope, so it is closed even when an ASSERT leaves the test
// early. If creation gave null, the destructor passes null to encoder_close, which the close test
// shows returns 0. The close result is ignored because these records are not initialized for
// encoding, and closing such a record reports -3.
struct handle {
  encoder_params* p = encoder_create();
  ~handle() { encoder_close(p); }
};

}  // namespace

// The record holds its 76 fields in the fixed order, each of them 32 bits wide except the pointers.
TEST(EncoderParams, FieldOrder) {
// The macro shortens the list below and is undefined right after it, so the single-letter name
// does not leak into the other tests.
#define F(name) offsetof(encoder_params, name)
  const size_t order[] = {
      F(validity_marker), F(expected_samples), F(input_channels), F(input_rate_hz), F(output_rate_hz),
      F(input_scale), F(input_scale_left), F(input_scale_right), F(analysis_mode), F(write_info_tag),
      F(decode_mode), F(quality_level), F(channel_mode), F(force_mid_side), F(use_free_format),
      F(compute_loudness_gain), F(decode_to_measure), F(auto_write_id3), F(gapless_total), F(gapless_index),
      F(substep_mode), F(noise_shaping_kind), F(subblock_gain_mode), F(huffman_search_mode),
      F(cbr_bitrate_kbps), F(target_compression_ratio), F(copyright_bit), F(original_bit), F(private_bit),
      F(emphasis), F(crc_protection), F(buffer_constraint), F(reservoir_disabled), F(noise_compare_long),
      F(noise_compare_short), F(ignore_sfb21_noise), F(short_masking_always), F(psy_tuning_bits),
      F(preset_code), F(bitrate_mode), F(vbr_quality_fraction), F(vbr_quality), F(abr_target_kbps),
      F(min_bitrate_kbps), F(max_bitrate_kbps), F(enforce_min_bitrate), F(lowpass_hz), F(highpass_hz),
      F(lowpass_width_hz), F(highpass_width_hz), F(mask_offset_long_db), F(mask_offset_short_db),
      F(use_ath_only), F(use_ath_only_short), F(ignore_ath), F(ath_formula), F(ath_curve_shape),
      F(ath_reduction_db), F(ath_adjust_kind), F(ath_adjust_sensitivity_db), F(short_block_policy),
      F(temporal_masking), F(interchannel_ratio), F(ms_mask_fix), F(tune_enabled), F(tune_offset_db),
      F(attack_threshold_long), F(attack_threshold_short), F(message_sink), F(debug_sink), F(error_sink),
      F(owned_by_library), F(state), F(allow_mmx), F(allow_3dnow), F(allow_sse)};
#undef F
  // The count is asserted, not just expected, because the loop below runs to a fixed 76 and would
  // read past the end of a shorter list. A field added to the record must be added here at its
  // position, and both numbers raised.
  ASSERT_EQ(sizeof order / sizeof order[0], 76u);
  EXPECT_EQ(order[0], 0u);
  // Strictly growing offsets prove the declaration order without fixing the pointer size, so the
  // check holds for 32-bit and 64-bit builds. The message counts fields from 1, so i = 1 is
  // reported as field 2.
  for (size_t i = 1; i < 76; ++i) EXPECT_GT(order[i], order[i - 1]) << "field " << i + 1;
  // 68 scalar fields of 4 bytes, then sinks, then the rest: no field is wider than a pointer.
  EXPECT_EQ(offsetof(encoder_params, message_sink), 68u * 4u);
  // Converting a negative number to uint32_t wraps modulo 2^32, so -487877 becomes 4294479419. The
  // cast keeps the comparison between two unsigned values.
  EXPECT_EQ(ENCODER_VALID_MARKER, static_cast<uint32_t>(-487877));
}

// A fresh handle carries the documented default of every field and of the state.
TEST(EncoderParams, Defaults) {
  handle h;
  encoder_params* p = h.p;
  // Both pointers are asserted because everything after this reads through them; a plain EXPECT
  // would carry on and dereference null.
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->state, nullptr);
  EXPECT_EQ(p->validity_marker, ENCODER_VALID_MARKER);
  EXPECT_EQ(p->expected_samples, 0xFFFFFFFFu);
  // Each row pairs the current value with its expected one, and the name identifies the field when
  // a check in the loop fails. The values are copied when the table is built, so the record must
  // already hold its defaults by then.
  struct int_row {
    const char* name;
    int value, expected;
  };
  const int_row ints[] = {
      {"input_channels", p->input_channels, 2}, {"input_rate_hz", p->input_rate_hz, 44100},
      {"output_rate_hz", p->output_rate_hz, 0}, {"analysis_mode", p->analysis_mode, 0},
      {"write_info_tag", p->write_info_tag, 1}, {"decode_mode", p->decode_mode, 0},
      {"quality_level", p->quality_level, -1}, {"channel_mode", p->channel_mode, 4},
      {"force_mid_side", p->force_mid_side, 0}, {"use_free_format", p->use_free_format, 0},
      {"compute_loudness_gain", p->compute_loudness_gain, 0}, {"decode_to_measure", p->decode_to_measure, 0},
      {"auto_write_id3", p->auto_write_id3, 1}, {"gapless_total", p->gapless_total, 0},
      {"gapless_index", p->gapless_index, 0}, {"substep_mode", p->substep_mode, 0},
      {"noise_shaping_kind", p->noise_shaping_kind, 0}, {"subblock_gain_mode", p->subblock_gain_mode, -1},
      {"huffman_search_mode", p->huffman_search_mode, 0}, {"cbr_bitrate_kbps", p->cbr_bitrate_kbps, 0},
      {"copyright_bit", p->copyright_bit, 0}, {"original_bit", p->original_bit, 1},
      {"private_bit", p->private_bit, 0}, {"emphasis", p->emphasis, 0}, {"crc_protection", p->crc_protection, 0},
      {"buffer_constraint", p->buffer_constraint, 2}, {"reservoir_disabled", p->reservoir_disabled, 0},
      {"noise_compare_long", p->noise_compare_long, -1}, {"noise_compare_short", p->noise_compare_short, -1},
      {"ignore_sfb21_noise", p->ignore_sfb21_noise, 0}, {"short_masking_always", p->short_masking_always, 0},
      {"psy_tuning_bits", p->psy_tuning_bits, 0}, {"preset_code", p->preset_code, 0},
      {"bitrate_mode", p->bitrate_mode, 0}, {"vbr_quality", p->vbr_quality, 4},
      {"abr_target_kbps", p->abr_target_kbps, 128}, {"min_bitrate_kbps", p->min_bitrate_kbps, 0},
      {"max_bitrate_kbps", p->max_bitrate_kbps, 0}, {"enforce_min_bitrate", p->enforce_min_bitrate, 0},
      {"lowpass_hz", p->lowpass_hz, 0}, {"highpass_hz", p->highpass_hz, 0},
      {"lowpass_width_hz", p->lowpass_width_hz, -1}, {"highpass_width_hz", p->highpass_width_hz, -1},
      {"use_ath_only", p->use_ath_only, 0}, {"use_ath_only_short", p->use_ath_only_short, 0},
      {"ignore_ath", p->ignore_ath, 0}, {"ath_formula", p->ath_formula, -1},
      {"ath_adjust_kind", p->ath_adjust_kind, -1}, {"short_block_policy", p->short_block_policy, -1},
      {"temporal_masking", p->temporal_masking, -1}, {"tune_enabled", p->tune_enabled, 0},
      {"owned_by_library", p->owned_by_library, 1}, {"allow_mmx", p->allow_mmx, 1},
      {"allow_3dnow", p->allow_3dnow, 1}, {"allow_sse", p->allow_sse, 1},
  };
  for (const auto& r : ints) EXPECT_EQ(r.value, r.expected) << r.name;
  // Floats get their own table so they are not converted to int. Exact comparison is fine here
  // because the expected values, 0, 1 and -1, are represented exactly.
  struct float_row {
    const char* name;
    float value, expected;
  };
  const float_row floats[] = {
      {"input_scale", p->input_scale, 1.0f}, {"input_scale_left", p->input_scale_left, 1.0f},
      {"input_scale_right", p->input_scale_right, 1.0f},
      {"target_compression_ratio", p->target_compression_ratio, 0.0f},
      {"vbr_quality_fraction", p->vbr_quality_fraction, 0.0f},
      {"mask_offset_long_db", p->mask_offset_long_db, 0.0f}, {"mask_offset_short_db", p->mask_offset_short_db, 0.0f},
      {"ath_curve_shape", p->ath_curve_shape, -1.0f}, {"ath_reduction_db", p->ath_reduction_db, 0.0f},
      {"ath_adjust_sensitivity_db", p->ath_adjust_sensitivity_db, 0.0f},
      {"interchannel_ratio", p->interchannel_ratio, -1.0f}, {"ms_mask_fix", p->ms_mask_fix, -1.0f},
      {"tune_offset_db", p->tune_offset_db, 0.0f}, {"attack_threshold_long", p->attack_threshold_long, -1.0f},
      {"attack_threshold_short", p->attack_threshold_short, -1.0f},
  };
  for (const auto& r : floats) EXPECT_EQ(r.value, r.expected) << r.name;
  EXPECT_EQ(p->message_sink, default_report_sink);
  EXPECT_EQ(p->debug_sink, default_report_sink);
  EXPECT_EQ(p->error_sink, default_report_sink);

  // The remaining defaults live in the separate state object that the record points to, not in the
  // record itself.
  const encoder_state* s = p->state;
  EXPECT_EQ(s->vbr_min_index, 1);
  EXPECT_EQ(s->vbr_max_index, 13);
  EXPECT_EQ(s->last_global_gain[0], 180);
  EXPECT_EQ(s->last_global_gain[1], 180);
  EXPECT_EQ(s->gain_search_step[0], 4);
  EXPECT_EQ(s->gain_search_step[1], 4);
  EXPECT_EQ(s->masking_scale, 1.0f);
  EXPECT_EQ(s->clipping_scale, -1.0f);
  EXPECT_EQ(s->track_gain_db, 0.0f);
  EXPECT_EQ(s->clipping_gain_change, 0);
  EXPECT_EQ(s->samples_pending, 1728);
  EXPECT_EQ(s->frame_buffer_fill, 528);
  EXPECT_EQ(s->encoder_padding, 0);
  EXPECT_EQ(s->validity_marker, 0u);  // set only by parameter initialization
  EXPECT_EQ(s->measuring_decoder, nullptr);

  // The getters of a fresh handle.
  EXPECT_EQ(get_channel_mode(p), 4);
  // These calls repeat defaults already checked as fields, this time through the getters, so a
  // getter that returns the wrong field shows up here.
  EXPECT_EQ(get_bitrate_mode(p), 0);
  EXPECT_EQ(get_vbr_quality(p), 4);
  EXPECT_EQ(get_abr_target_kbps(p), 128);
  EXPECT_EQ(get_input_rate_hz(p), 44100);
  EXPECT_EQ(get_input_channels(p), 2);
  EXPECT_EQ(get_write_info_tag(p), 1);
}

// Range-checked setters store values inside their range and refuse the others, leaving the old value.
TEST(EncoderParams, RangeChecks) {
  handle h;
  encoder_params* p = h.p;
  // Describes one integer setter whose accepted range is 0 to max inclusive. The member pointer
  // lets the loop read the field directly, so a setter and getter that are wrong in the same way
  // cannot hide each other.
  struct row {
    const char* name;
    int (*set)(encoder_params*, int);
    int encoder_params::*field;
    int max;
  };
  const row rows[] = {
      {"write_info_tag", set_write_info_tag, &encoder_params::write_info_tag, 1},
      {"decode_mode", set_decode_mode, &encoder_params::decode_mode, 1},
      {"channel_mode", set_channel_mode, &encoder_params::channel_mode, 4},
      {"force_mid_side", set_force_mid_side, &encoder_params::force_mid_side, 1},
      {"use_free_format", set_use_free_format, &encoder_params::use_free_format, 1},
      {"compute_loudness_gain", set_compute_loudness_gain, &encoder_params::compute_loudness_gain, 1},
      {"decode_to_measure", set_decode_to_measure, &encoder_params::decode_to_measure, 1},
      {"copyright_bit", set_copyright_bit, &encoder_params::copyright_bit, 1},
      {"original_bit", set_original_bit, &encoder_params::original_bit, 1},
      {"crc_protection", set_crc_protection, &encoder_params::crc_protection, 1},
      {"reservoir_disabled", set_reservoir_disabled, &encoder_params::reservoir_disabled, 1},
      {"buffer_constraint", set_buffer_constraint, &encoder_params::buffer_constraint, 2},
      {"emphasis", set_emphasis, &encoder_params::emphasis, 3},
      {"bitrate_mode", set_bitrate_mode, &encoder_params::bitrate_mode, 4},
      {"enforce_min_bitrate", set_enforce_min_bitrate, &encoder_params::enforce_min_bitrate, 1},
  };
  for (const row& r : rows) {
    // Values are tried in rising order, so the loop ends with max stored. For channel_mode it
    // stores 0 to 4 and leaves 4 behind.
    for (int v = 0; v <= r.max; ++v) {
      EXPECT_EQ(r.set(p, v), 0) << r.name << " " << v;
      EXPECT_EQ(p->*r.field, v) << r.name;
    }
    // Remembers the last accepted value, then tries the nearest value outside each end of the
    // range. For emphasis, 3 is kept while 4 and -1 are refused with -1, which shows that a
    // refusal returns before storing.
    const int kept = p->*r.field;
    EXPECT_EQ(r.set(p, r.max + 1), -1) << r.name;
    EXPECT_EQ(r.set(p, -1), -1) << r.name;
    EXPECT_EQ(p->*r.field, kept) << r.name;
  }
  // The channel count is tested apart from the table because its range starts at 1, not 0. The
  // default of 2 has to survive all three refusals before 1 is accepted.
  EXPECT_EQ(set_input_channels(p, 0), -1);
  EXPECT_EQ(set_input_channels(p, 3), -1);
  EXPECT_EQ(set_input_channels(p, -1), -1);
  EXPECT_EQ(get_input_channels(p), 2);
  EXPECT_EQ(set_input_channels(p, 1), 0);
  EXPECT_EQ(get_input_channels(p), 1);
  // The three refused values leave the default of -1 in place, although that default lies outside
  // the range the setter accepts. NaN needs its own case: every ordered comparison with it is
  // false, so a check written as "below 0 or above 1" would let it through.
  EXPECT_EQ(set_interchannel_ratio(p, 1.5f), -1);
  EXPECT_EQ(set_interchannel_ratio(p, -0.1f), -1);
  EXPECT_EQ(set_interchannel_ratio(p, NAN), -1);
  EXPECT_EQ(get_interchannel_ratio(p), -1.0f);
  EXPECT_EQ(set_interchannel_ratio(p, 1.0f), 0);
  EXPECT_EQ(get_interchannel_ratio(p), 1.0f);
}

// Clamping setters: quality level is never refused, VBR quality clamps and reports -1, the float
// form splits into whole and fraction, a CBR bitrate above 320 switches the reservoir off.
TEST(EncoderParams, ClampingAndSpecialSetters) {
  handle h;
  encoder_params* p = h.p;
  // Out-of-range levels are pulled to the nearest end, 12 to 9 and -3 to 0, and still return 0. A
  // caller cannot learn from the result that the value was changed.
  EXPECT_EQ(set_quality_level(p, 12), 0);
  EXPECT_EQ(p->quality_level, 9);
  EXPECT_EQ(set_quality_level(p, -3), 0);
  EXPECT_EQ(p->quality_level, 0);

  // The fraction is already 0 by default, so it is set to 0.5 first. Otherwise the check that the
  // whole-number setter clears it would pass even if the setter left it alone.
  p->vbr_quality_fraction = 0.5f;
  EXPECT_EQ(set_vbr_quality(p, 11), -1);
  EXPECT_EQ(get_vbr_quality(p), 9);
  EXPECT_EQ(p->vbr_quality_fraction, 0.0f);
  EXPECT_EQ(set_vbr_quality(p, -2), -1);
  EXPECT_EQ(get_vbr_quality(p), 0);
  EXPECT_EQ(set_vbr_quality(p, 6), 0);
  EXPECT_EQ(get_vbr_quality(p), 6);

  // 2.75 is exact in binary, so it splits into 2 and 0.75 without rounding and can be compared for
  // equality.
  EXPECT_EQ(set_vbr_quality_float(p, 2.75f), 0);
  EXPECT_EQ(p->vbr_quality, 2);
  EXPECT_EQ(p->vbr_quality_fraction, 0.75f);
  EXPECT_EQ(set_vbr_quality_float(p, 12.0f), -1);
  EXPECT_EQ(p->vbr_quality, 9);
  // The float form clamps to 9.999, not 9. The expected fraction is written as a subtraction
  // because 9.999f carries its own rounding, which the literal 0.999f need not match.
  EXPECT_EQ(p->vbr_quality_fraction, 9.999f - 9.0f);
  EXPECT_EQ(set_vbr_quality_float(p, -1.0f), -1);
  EXPECT_EQ(p->vbr_quality, 0);
  EXPECT_EQ(p->vbr_quality_fraction, 0.0f);

  // 320 is the boundary and leaves the reservoir on; only the larger rate switches it off. The 400
  // is stored as given, so this setter does not clamp or check against the bitrate table.
  EXPECT_EQ(set_cbr_bitrate_kbps(p, 320), 0);
  EXPECT_EQ(p->reservoir_disabled, 0);
  EXPECT_EQ(set_cbr_bitrate_kbps(p, 400), 0);
  EXPECT_EQ(get_cbr_bitrate_kbps(p), 400);
  EXPECT_EQ(p->reservoir_disabled, 1);

  // The stored kind is not the argument itself: 5 is stored as 2, and 0 is stored as 1.
  EXPECT_EQ(set_noise_shaping_scale(p, 5), 0);
  EXPECT_EQ(p->noise_shaping_kind, 2);
  EXPECT_EQ(set_noise_shaping_scale(p, 0), 0);
  EXPECT_EQ(p->noise_shaping_kind, 1);

  set_ms_mask_fix(p, 0.25);
  EXPECT_EQ(get_ms_mask_fix(p), 0.25f);

  // This setter returns the feature number it was given instead of 0, so success cannot be tested
  // by comparing with 0.
  EXPECT_EQ(set_cpu_feature(p, 1, 0), 1);
  EXPECT_EQ(p->allow_mmx, 0);
  EXPECT_EQ(set_cpu_feature(p, 2, 7), 2);  // anything but 1 switches off
  EXPECT_EQ(p->allow_3dnow, 0);
  EXPECT_EQ(set_cpu_feature(p, 3, 1), 3);
  EXPECT_EQ(p->allow_sse, 1);
  EXPECT_EQ(set_cpu_feature(p, 9, 0), 9);  // unknown feature: returned, nothing stored
  // Only allow_sse is still on, so the sum is 0 + 0 + 1. Had the unknown feature 9 cleared it, the
  // sum would be 0.
  EXPECT_EQ(p->allow_mmx + p->allow_3dnow + p->allow_sse, 1);
}

// Unchecked setters store their value unchanged and the getters read it back.
TEST(EncoderParams, StoreAndReadBack) {
  handle h;
  encoder_params* p = h.p;
  // Values such as -9 and 999 differ clearly from the defaults and show that these setters do no
  // range checking. The float cases compare equal because the same float is stored and read back,
  // even for 4.4f, which is not exact.
  EXPECT_EQ(set_expected_samples(p, 123456u), 0);
  EXPECT_EQ(get_expected_samples(p), 123456u);
  EXPECT_EQ(set_input_rate_hz(p, 8000), 0);
  EXPECT_EQ(get_input_rate_hz(p), 8000);
  EXPECT_EQ(set_input_scale(p, -2.5f), 0);
  EXPECT_EQ(get_input_scale(p), -2.5f);
  EXPECT_EQ(set_noise_compare_long(p, 77), 0);
  EXPECT_EQ(get_noise_compare_long(p), 77);
  EXPECT_EQ(set_noise_compare_short(p, -9), 0);
  EXPECT_EQ(get_noise_compare_short(p), -9);
  EXPECT_EQ(set_psy_tuning_bits(p, 0x3F00), 0);
  EXPECT_EQ(get_psy_tuning_bits(p), 0x3F00);
  EXPECT_EQ(set_abr_target_kbps(p, 999), 0);
  EXPECT_EQ(get_abr_target_kbps(p), 999);
  EXPECT_EQ(set_mask_offset_long_db(p, 1.5f), 0);
  EXPECT_EQ(get_mask_offset_long_db(p), 1.5f);
  EXPECT_EQ(set_mask_offset_short_db(p, -1.5f), 0);
  EXPECT_EQ(get_mask_offset_short_db(p), -1.5f);
  EXPECT_EQ(set_ath_curve_shape(p, 3.0f), 0);
  EXPECT_EQ(get_ath_curve_shape(p), 3.0f);
  EXPECT_EQ(set_ath_reduction_db(p, 4.0f), 0);
  EXPECT_EQ(get_ath_reduction_db(p), 4.0f);
  EXPECT_EQ(set_ath_adjust_sensitivity_db(p, -6.0f), 0);
  EXPECT_EQ(get_ath_adjust_sensitivity_db(p), -6.0f);
  EXPECT_EQ(set_attack_threshold_long(p, 4.4f), 0);
  EXPECT_EQ(get_attack_threshold_long(p), 4.4f);
  EXPECT_EQ(set_attack_threshold_short(p, 25.0f), 0);
  EXPECT_EQ(get_attack_threshold_short(p), 25.0f);
  EXPECT_EQ(set_lowpass_hz(p, -1), 0);
  EXPECT_EQ(p->lowpass_hz, -1);
  EXPECT_EQ(set_highpass_width_hz(p, 50), 0);
  EXPECT_EQ(p->highpass_width_hz, 50);
  EXPECT_EQ(set_min_bitrate_kbps(p, 32), 0);
  EXPECT_EQ(set_max_bitrate_kbps(p, 256), 0);
  EXPECT_EQ(p->min_bitrate_kbps + p->max_bitrate_kbps, 288);
  // Null is accepted as a sink and replaces the default one, which is how a caller silences that
  // kind of message.
  EXPECT_EQ(set_message_sink(p, nullptr), 0);
  EXPECT_EQ(p->message_sink, nullptr);
}

// An invalid handle is refused by every setter, reads as zero (channel mode 4), and closes as 0 with
// no effect; a second close of a caller-owned record does nothing.
TEST(EncoderParams, InvalidHandleAndClose) {
  EXPECT_EQ(encoder_is_valid(nullptr), 0);
  EXPECT_EQ(set_input_rate_hz(nullptr, 1), -1);
  EXPECT_EQ(set_vbr_quality_float(nullptr, 1.0f), -1);
  EXPECT_EQ(set_cpu_feature(nullptr, 1, 1), -1);
  EXPECT_EQ(set_preset(nullptr, 128), -1);
  EXPECT_EQ(get_input_rate_hz(nullptr), 0);
  EXPECT_EQ(get_channel_mode(nullptr), 4);
  EXPECT_EQ(get_interchannel_ratio(nullptr), 0.0f);
  EXPECT_EQ(get_encoder_delay(nullptr), 0);
  EXPECT_EQ(get_frame_samples(nullptr), 0);
  EXPECT_EQ(encoder_close(nullptr), 0);

  // A record owned by the caller: close frees only the state.
  encoder_params own{};
  // The record is caller storage, so encoder_set_defaults fills it in, attaches a state and leaves
  // owned_by_library at 0. That flag tells the close not to free the record itself.
  ASSERT_EQ(encoder_set_defaults(&own), 0);
  EXPECT_EQ(own.owned_by_library, 0);
  EXPECT_EQ(encoder_is_valid(&own), 1);
  // The close returns 0 only for a state that carries the marker. Setting it by hand stands in for
  // parameter initialization, so this test can reach the normal close path.
  own.state->validity_marker = ENCODER_VALID_MARKER;  // as after initialization
  own.state->measuring_decoder = decoder_create();    // released by the close
  EXPECT_EQ(encoder_close(&own), 0);
  // Clearing the marker and the state pointer makes the record invalid. The second close therefore
  // takes the invalid-handle path and returns 0 without freeing the state again, and the later
  // setter and getter calls treat the record like null.
  EXPECT_EQ(own.validity_marker, 0u);
  EXPECT_EQ(own.state, nullptr);
  EXPECT_EQ(encoder_close(&own), 0);
  EXPECT_EQ(set_input_rate_hz(&own, 1), -1);
  EXPECT_EQ(get_input_rate_hz(&own), 0);

  // A state that was never initialized is reported as -3, but the close still completes.
  encoder_params other{};
  ASSERT_EQ(encoder_set_defaults(&other), 0);
  EXPECT_EQ(encoder_close(&other), -3);
  EXPECT_EQ(other.state, nullptr);

  // A record made by encoder_create is freed by its close (checked by the sanitizer build).
  encoder_params* made = encoder_create();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->owned_by_library, 1);
  // The state was not initialized, hence -3, but the record is freed all the same. The pointer
  // must not be read after this line, unlike the caller-owned records above.
  EXPECT_EQ(encoder_close(made), -3);
}

// approx_log2 follows log2 within the table's interpolation error, exactly at powers of two, and
// its table holds log2(1 + i/512).
TEST(FastLog2, MatchesLog2) {
  // Fills the table, so it has to run before the table or approx_log2 is used.
  fast_log2_init();
  EXPECT_EQ(fast_log2_table[0], 0.0f);
  // The table has 513 points for 512 intervals. The extra end point, log2(2) = 1, gives the last
  // interval a right-hand neighbour to interpolate towards.
  EXPECT_EQ(fast_log2_table[512], 1.0f);
  // Entry 256 stands for 1 + 256/512 = 1.5, whose logarithm is about 0.585.
  EXPECT_FLOAT_EQ(fast_log2_table[256], static_cast<float>(std::log2(1.5)));
  // A power of two has an empty mantissa and so falls on table entry 0, leaving just the exponent:
  // 1/65536 gives -16 with no interpolation error.
  for (float x : {1.0f, 2.0f, 0.5f, 1024.0f, 1.0f / 65536.0f}) EXPECT_EQ(approx_log2(x), std::log2(x)) << x;
  float worst = 0;
  // Growing x by a factor that is not a power of two moves the mantissa at each step, so about
  // 2,500 samples spread over the table as well as over the exponents.
  for (double x = 1e-6; x < 1e9; x *= 1.0137) {
    // Both sides get x rounded to float, so the difference measures the approximation and not the
    // input rounding. Near 1e9 the logarithm is about 30, where neighbouring floats are about
    // 1.9e-6 apart; that exceeds the interpolation error of about 6.9e-7 and explains the looser
    // bound below.
    const float e = std::fabs(approx_log2(static_cast<float>(x)) - static_cast<float>(std::log2(static_cast<float>(x))));
    if (e > worst) worst = e;
  }
  // Linear interpolation between points 1/512 apart: error below (1/512)^2 / 8 / ln 2 plus rounding.
  EXPECT_LT(worst, 1.0e-5f);
}

// Version texts and the bitrate lookup with its refused rows and indices.
TEST(Report, VersionsAndBitrateLookup) {
  EXPECT_STREQ(get_version(), "3.99.5");
  EXPECT_STREQ(get_short_version(), "ZEKO3.99r");
  EXPECT_EQ(std::strlen(get_short_version()), 9u);
  EXPECT_STREQ(get_build_word(), "32bits");
  EXPECT_GT(std::strlen(get_web_address()), 0u);
  EXPECT_EQ(bitrate_lookup(1, 14), 320);
  EXPECT_EQ(bitrate_lookup(1, 1), 32);
  EXPECT_EQ(bitrate_lookup(0, 14), 160);
  EXPECT_EQ(bitrate_lookup(0, 1), 8);
  // Row 2 ends earlier than the other two: index 8 gives 64, and index 9 is refused although it is
  // a legal index for rows 0 and 1.
  EXPECT_EQ(bitrate_lookup(2, 8), 64);
  EXPECT_EQ(bitrate_lookup(2, 9), -1);
  EXPECT_EQ(bitrate_lookup(3, 1), -1);
  EXPECT_EQ(bitrate_lookup(-1, 1), -1);
  EXPECT_EQ(bitrate_lookup(1, 16), -1);
  EXPECT_EQ(bitrate_lookup(1, -1), -1);
  // The two ends of each row differ: index 0 is a valid lookup that yields 0, while index 15
  // yields -1. Callers must therefore test for a negative result, not for zero, to detect a
  // refusal.
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(bitrate_lookup(row, 0), 0);
    EXPECT_EQ(bitrate_lookup(row, 15), -1);
  }
}

namespace {

// A sink is a plain function with no context argument, so the recorded text has to live outside
// it.
std::string last_sink_text;
// Appends instead of overwriting, so one string shows which reports arrived and in what order.
// vsnprintf cuts a report at 255 characters plus the terminator, which is ample for the short
// texts used here.
void recording_sink(const char* format, va_list args) {
  char buf[256];
  vsnprintf(buf, sizeof buf, format, args);
  last_sink_text += buf;
}

}  // namespace

// Reports reach the chosen sink of the state formatted; a null state or sink swallows them.
TEST(Report, SinkPlumbing) {
  encoder_state* s = new encoder_state();
  last_sink_text.clear();
  report_message(s, "nothing %d", 1);  // null sinks
  report_message(nullptr, "nothing %d", 2);
  EXPECT_EQ(last_sink_text, "");
  // Only the message sink is set at first, which shows that the sinks are independent: the error
  // report that follows still goes nowhere.
  s->message_sink = recording_sink;
  report_message(s, "m%d ", 1);
  report_error(s, "dropped");  // the error sink is still null
  s->error_sink = recording_sink;
  report_error(s, "e%s", "2");
  // report_with takes its sink directly and needs no state. It returns 0 whether or not the sink
  // is null.
  EXPECT_EQ(report_with(recording_sink, " w%c", '3'), 0);
  EXPECT_EQ(report_with(nullptr, "x"), 0);
  // The text is built from "m1 ", "e2" and " w3" in call order. Any of the four swallowed reports
  // would appear in it as extra text.
  EXPECT_EQ(last_sink_text, "m1 e2 w3");
  delete s;
}

// The default sink writes to standard error and flushes at once.
TEST(Report, DefaultSinkWritesStandardError) {
  // Capturing has to start before the report is written, and fetching the captured text also ends
  // the capture and restores standard error.
  testing::internal::CaptureStderr();
  report_with(default_report_sink, "to stderr %d\n", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 7\n");
}
