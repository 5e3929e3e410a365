/*
 * Creates, defaults, validates and closes the encoder's parameter handle, and gives callers
 * checked access to its fields. Creation fills the record with defaults, many of them "not set"
 * values, and attaches a zeroed encoder_state. The setters and getters then go through store,
 * store_range and load, which test the handle's marker before they touch a field. Apart from
 * set_preset, which hands over to run_preset_code, the setters change only the handle's own record
 * and not the state. The handle and its state carry separate markers, and closing clears both
 * before memory is released.
 */
#include "encoder/encoder_params.h"

#include <cstring>
#include <new>

#include "decoder/frame_decoder.h"
#include "encoder/encoder_state.h"
#include "encoder/fast_log2.h"
#include "encoder/presets.h"
#include "encoder/report.h"

namespace {

bool handle_ok(const encoder_params* p) { return encoder_is_valid(p) != 0; }

// Stores v without a check; -1 for an invalid handle.
template <typename T, typename V>
int store(encoder_params* p, T encoder_params::*field, V v) {
  if (!handle_ok(p)) return -1;
  // The field type T and the value type V are deduced separately, so the cast is what turns the
  // caller's argument into the type the field holds.
  p->*field = static_cast<T>(v);
  return 0;
}

// Stores v when 0 <= v <= max (v taken as unsigned, so negative values fail).
int store_range(encoder_params* p, int encoder_params::*field, int v, unsigned max) {
  // One comparison covers both ends of the range: with max 1, a v of -1 becomes 4294967295 and is
  // refused just as 2 is.
  if (!handle_ok(p) || static_cast<unsigned>(v) > max) return -1;
  p->*field = v;
  return 0;
}

// The field's value, or zero for an invalid handle.
template <typename T>
T load(const encoder_params* p, T encoder_params::*field) {
  // T{} gives 0, 0.0f or a null pointer depending on the field. Zero is also a valid value of many
  // fields, so a caller cannot tell it from an invalid handle by the result alone.
  return handle_ok(p) ? p->*field : T{};
}

}  // namespace

// ---- Lifecycle ----------------------------------------------------------------------------------

encoder_params* encoder_create() {
  fast_log2_init();
  auto* p = new (std::nothrow) encoder_params();
  if (p == nullptr) return nullptr;
  // With a non-null p the only possible failure is the allocation of the state, so there is no
  // state to release and deleting the record is enough.
  if (encoder_set_defaults(p) != 0) {
    delete p;
    return nullptr;
  }
  // Must follow encoder_set_defaults, which overwrites the whole record and would reset this flag
  // to 0; encoder_close would then leave the record allocated.
  p->owned_by_library = 1;
  return p;
}

// Nothing in the old record is read, so p may point to storage that was never initialized. A
// record supplied by the caller keeps owned_by_library at 0, and encoder_close then releases its
// state but not the record itself.
int encoder_set_defaults(encoder_params* p) {
  if (p == nullptr) return -1;
  *p = encoder_params{};
  p->validity_marker = ENCODER_VALID_MARKER;
  p->state = new (std::nothrow) encoder_state();
  if (p->state == nullptr) return -1;

  // The state is already zeroed by its value-initialization; the non-zero starting values are what
  // this block adds. The state's own validity_marker is not among them and stays 0 here.
  encoder_state* s = p->state;
  s->vbr_min_index = 1;
  s->vbr_max_index = 13;
  s->last_global_gain[0] = s->last_global_gain[1] = 180;
  s->gain_search_step[0] = s->gain_search_step[1] = 4;
  s->masking_scale = 1.0f;
  s->samples_pending = SAMPLES_PENDING_START;
  s->frame_buffer_fill = FRAME_BUFFER_START_FILL;
  s->encoder_padding = 0;
  // -1 means that no scaling against clipping is needed, so 0 from the zeroed state would not do
  // as the starting value.
  s->clipping_scale = -1.0f;
  s->track_gain_db = 0.0f;
  s->clipping_gain_change = 0;
  s->find_loudness = 0;
  s->find_peak = 0;
  s->decode_to_measure = 0;

  // Fields not named in this block keep the 0 of the fresh record, which often has a meaning of
  // its own: lowpass_hz 0 asks for a choice at initialization, and min_bitrate_kbps 0 means no
  // limit.
  p->expected_samples = 0xFFFFFFFFu;
  p->input_channels = 2;
  p->input_rate_hz = 44100;
  p->output_rate_hz = 0;
  p->input_scale = 1.0f;
  p->input_scale_left = 1.0f;
  p->input_scale_right = 1.0f;
  p->write_info_tag = 1;
  // set_quality_level clamps to 0..9, so once it has been called this "not set" value cannot be
  // restored through it.
  p->quality_level = -1;
  p->channel_mode = MODE_NOT_SET;
  p->auto_write_id3 = 1;
  p->subblock_gain_mode = -1;
  p->original_bit = 1;
  p->buffer_constraint = 2;
  p->noise_compare_long = -1;
  p->noise_compare_short = -1;
  p->bitrate_mode = RATE_CBR;
  p->vbr_quality = 4;
  p->abr_target_kbps = 128;
  p->lowpass_width_hz = -1;
  p->highpass_width_hz = -1;
  p->ath_formula = -1;
  p->ath_curve_shape = -1.0f;
  p->ath_adjust_kind = -1;
  p->short_block_policy = -1;
  p->temporal_masking = -1;
  p->interchannel_ratio = -1.0f;
  p->ms_mask_fix = -1.0f;
  p->attack_threshold_long = -1.0f;
  p->attack_threshold_short = -1.0f;
  p->message_sink = default_report_sink;
  p->debug_sink = default_report_sink;
  p->error_sink = default_report_sink;
  p->allow_mmx = 1;
  p->allow_3dnow = 1;
  p->allow_sse = 1;
  return 0;
}

// Closing an invalid or null handle does nothing and returns 0. For a handle made by
// encoder_create the record itself is deleted, so the caller must drop the pointer afterwards.
int encoder_close(encoder_params* p) {
  if (!handle_ok(p)) return 0;
  // Cleared first, so a record that belongs to the caller and outlives this call is refused by
  // later accessors, and a second close returns 0 at the first test.
  p->validity_marker = 0;
  // -3 stays the result when the state is absent or its marker was never set, as when a handle is
  // closed straight after encoder_create. The memory is released all the same; the result only
  // reports the condition.
  int result = -3;
  if (p->state != nullptr) {
    encoder_state* s = p->state;
    if (s->validity_marker == ENCODER_VALID_MARKER) result = 0;
    s->validity_marker = 0;
    // The module groups release their own memory when the state is deleted, in member order; the
    // measuring decoder is the one block held by pointer.
    decoder_free(s->measuring_decoder);
    s->measuring_decoder = nullptr;
    delete s;
    // A caller-owned record survives the close, so its pointer must not keep the address of the
    // deleted state.
    p->state = nullptr;
  }
  if (p->owned_by_library) {
    p->owned_by_library = 0;
    delete p;
  }
  return result;
}

// The marker is read through p, so a non-null p must point to readable memory; a pointer to a
// record already deleted cannot be recognised here.
int encoder_is_valid(const encoder_params* p) {
  return p != nullptr && p->validity_marker == ENCODER_VALID_MARKER ? 1 : 0;
}

namespace {

// Stricter than handle_ok: the state must exist and carry its own marker as well.
// encoder_set_defaults leaves that marker at 0, so a handle fresh from encoder_create fails this
// test although its setters already work.
bool state_ok(const encoder_params* p) {
  return handle_ok(p) && p->state != nullptr && p->state->validity_marker == ENCODER_VALID_MARKER;
}

}  // namespace

int get_encoder_delay(const encoder_params* p) { return state_ok(p) ? p->state->encoder_delay : 0; }

int get_frame_samples(const encoder_params* p) {
  // A granule is 576 samples per channel, so two granules give 1152 and one gives 576.
  return state_ok(p) ? 576 * p->state->granules_per_frame : 0;
}

// ---- Accessors ----------------------------------------------------------------------------------

int set_expected_samples(encoder_params* p, uint32_t v) { return store(p, &encoder_params::expected_samples, v); }
uint32_t get_expected_samples(const encoder_params* p) { return load(p, &encoder_params::expected_samples); }

int set_input_channels(encoder_params* p, int v) {
  // Only 1 and 2 are channel counts; a negative count is refused like 0.
  if (!handle_ok(p) || v <= 0 || v > 2) return -1;
  p->input_channels = v;
  return 0;
}
int get_input_channels(const encoder_params* p) { return load(p, &encoder_params::input_channels); }

// Stored without a range check, so 0 or a negative rate is accepted at this point and still
// returns 0.
int set_input_rate_hz(encoder_params* p, int v) { return store(p, &encoder_params::input_rate_hz, v); }
int get_input_rate_hz(const encoder_params* p) { return load(p, &encoder_params::input_rate_hz); }
int set_output_rate_hz(encoder_params* p, int v) { return store(p, &encoder_params::output_rate_hz, v); }

int set_input_scale(encoder_params* p, float v) { return store(p, &encoder_params::input_scale, v); }
float get_input_scale(const encoder_params* p) { return load(p, &encoder_params::input_scale); }
int set_input_scale_left(encoder_params* p, float v) { return store(p, &encoder_params::input_scale_left, v); }
int set_input_scale_right(encoder_params* p, float v) { return store(p, &encoder_params::input_scale_right, v); }

int set_write_info_tag(encoder_params* p, int v) { return store_range(p, &encoder_params::write_info_tag, v, 1); }
int get_write_info_tag(const encoder_params* p) { return load(p, &encoder_params::write_info_tag); }
int set_decode_mode(encoder_params* p, int v) { return store_range(p, &encoder_params::decode_mode, v, 1); }
int get_decode_mode(const encoder_params* p) { return load(p, &encoder_params::decode_mode); }

// Out-of-range values are clamped and reported as success: 12 stores 9 and returns 0.
// set_vbr_quality clamps too but returns -1.
int set_quality_level(encoder_params* p, int v) {
  if (!handle_ok(p)) return -1;
  p->quality_level = v < 0 ? 0 : v > 9 ? 9 : v;
  return 0;
}

// The limit of 4 lets a caller pass MODE_NOT_SET and so hand the choice back to initialization.
int set_channel_mode(encoder_params* p, int v) { return store_range(p, &encoder_params::channel_mode, v, 4); }
// Does not use load, because its 0 for an invalid handle would read as MODE_STEREO.
int get_channel_mode(const encoder_params* p) { return handle_ok(p) ? p->channel_mode : MODE_NOT_SET; }
int set_force_mid_side(encoder_params* p, int v) { return store_range(p, &encoder_params::force_mid_side, v, 1); }
int set_use_free_format(encoder_params* p, int v) { return store_range(p, &encoder_params::use_free_format, v, 1); }
int get_use_free_format(const encoder_params* p) { return load(p, &encoder_params::use_free_format); }
int set_compute_loudness_gain(encoder_params* p, int v) {
  return store_range(p, &encoder_params::compute_loudness_gain, v, 1);
}
int set_decode_to_measure(encoder_params* p, int v) { return store_range(p, &encoder_params::decode_to_measure, v, 1); }

int set_message_sink(encoder_params* p, report_function f) { return store(p, &encoder_params::message_sink, f); }
int set_debug_sink(encoder_params* p, report_function f) { return store(p, &encoder_params::debug_sink, f); }
int set_error_sink(encoder_params* p, report_function f) { return store(p, &encoder_params::error_sink, f); }

int set_cbr_bitrate_kbps(encoder_params* p, int v) {
  if (!handle_ok(p)) return -1;
  // Frames above 320 kbps (free format) cannot use the reservoir.
  if (v > 320) p->reservoir_disabled = 1;
  // The bitrate itself is not checked. The reservoir flag is only ever raised here: setting 640
  // and then 128 leaves the reservoir disabled until set_reservoir_disabled(p, 0) is called.
  p->cbr_bitrate_kbps = v;
  return 0;
}
int get_cbr_bitrate_kbps(const encoder_params* p) { return load(p, &encoder_params::cbr_bitrate_kbps); }
int set_target_compression_ratio(encoder_params* p, float v) {
  return store(p, &encoder_params::target_compression_ratio, v);
}

int set_copyright_bit(encoder_params* p, int v) { return store_range(p, &encoder_params::copyright_bit, v, 1); }
int set_original_bit(encoder_params* p, int v) { return store_range(p, &encoder_params::original_bit, v, 1); }
int set_crc_protection(encoder_params* p, int v) { return store_range(p, &encoder_params::crc_protection, v, 1); }
int set_reservoir_disabled(encoder_params* p, int v) { return store_range(p, &encoder_params::reservoir_disabled, v, 1); }
int set_buffer_constraint(encoder_params* p, int v) { return store_range(p, &encoder_params::buffer_constraint, v, 2); }
int set_emphasis(encoder_params* p, int v) { return store_range(p, &encoder_params::emphasis, v, 3); }

// Uses the unchecked store because -1 is a meaningful value here; store_range would refuse it.
int set_noise_compare_long(encoder_params* p, int v) { return store(p, &encoder_params::noise_compare_long, v); }
int get_noise_compare_long(const encoder_params* p) { return load(p, &encoder_params::noise_compare_long); }
int set_noise_compare_short(encoder_params* p, int v) { return store(p, &encoder_params::noise_compare_short, v); }
int get_noise_compare_short(const encoder_params* p) { return load(p, &encoder_params::noise_compare_short); }
int set_ignore_sfb21_noise(encoder_params* p, int v) { return store(p, &encoder_params::ignore_sfb21_noise, v); }
int set_short_masking_always(encoder_params* p, int v) { return store(p, &encoder_params::short_masking_always, v); }
int set_psy_tuning_bits(encoder_params* p, int v) { return store(p, &encoder_params::psy_tuning_bits, v); }
int get_psy_tuning_bits(const encoder_params* p) { return load(p, &encoder_params::psy_tuning_bits); }

int set_bitrate_mode(encoder_params* p, int v) {
  if (!handle_ok(p) || v < RATE_CBR || v > RATE_VBR_MTRH) return -1;
  p->bitrate_mode = v;
  return 0;
}
int get_bitrate_mode(const encoder_params* p) { return load(p, &encoder_params::bitrate_mode); }

// Differs from the other setters in what -1 means: for a valid handle the clamped value has still
// been stored. Passing 11 stores 9 and returns -1.
int set_vbr_quality(encoder_params* p, int v) {
  if (!handle_ok(p)) return -1;
  int result = 0;
  if (v < 0) {
    v = 0;
    result = -1;
  } else if (v > 9) {
    v = 9;
    result = -1;
  }
  p->vbr_quality = v;
  // Drops a fraction left by set_vbr_quality_float; otherwise 4.5 followed by a whole 3 would
  // leave 3.5 in the two fields.
  p->vbr_quality_fraction = 0.0f;
  return result;
}
int get_vbr_quality(const encoder_params* p) { return load(p, &encoder_params::vbr_quality); }

int set_abr_target_kbps(encoder_params* p, int v) { return store(p, &encoder_params::abr_target_kbps, v); }
int get_abr_target_kbps(const encoder_params* p) { return load(p, &encoder_params::abr_target_kbps); }
int set_min_bitrate_kbps(encoder_params* p, int v) { return store(p, &encoder_params::min_bitrate_kbps, v); }
int set_max_bitrate_kbps(encoder_params* p, int v) { return store(p, &encoder_params::max_bitrate_kbps, v); }
int set_enforce_min_bitrate(encoder_params* p, int v) { return store_range(p, &encoder_params::enforce_min_bitrate, v, 1); }

// 0 (choose) and -1 (none) are legitimate values besides a frequency, so no range is enforced.
int set_lowpass_hz(encoder_params* p, int v) { return store(p, &encoder_params::lowpass_hz, v); }
int set_highpass_hz(encoder_params* p, int v) { return store(p, &encoder_params::highpass_hz, v); }
int set_lowpass_width_hz(encoder_params* p, int v) { return store(p, &encoder_params::lowpass_width_hz, v); }
int set_highpass_width_hz(encoder_params* p, int v) { return store(p, &encoder_params::highpass_width_hz, v); }

int set_mask_offset_long_db(encoder_params* p, float v) { return store(p, &encoder_params::mask_offset_long_db, v); }
float get_mask_offset_long_db(const encoder_params* p) { return load(p, &encoder_params::mask_offset_long_db); }
int set_mask_offset_short_db(encoder_params* p, float v) { return store(p, &encoder_params::mask_offset_short_db, v); }
float get_mask_offset_short_db(const encoder_params* p) { return load(p, &encoder_params::mask_offset_short_db); }

int set_ath_formula(encoder_params* p, int v) { return store(p, &encoder_params::ath_formula, v); }
int set_ath_curve_shape(encoder_params* p, float v) { return store(p, &encoder_params::ath_curve_shape, v); }
float get_ath_curve_shape(const encoder_params* p) { return load(p, &encoder_params::ath_curve_shape); }
int set_ath_reduction_db(encoder_params* p, float v) { return store(p, &encoder_params::ath_reduction_db, v); }
float get_ath_reduction_db(const encoder_params* p) { return load(p, &encoder_params::ath_reduction_db); }
int set_ath_adjust_sensitivity_db(encoder_params* p, float v) {
  return store(p, &encoder_params::ath_adjust_sensitivity_db, v);
}
float get_ath_adjust_sensitivity_db(const encoder_params* p) {
  return load(p, &encoder_params::ath_adjust_sensitivity_db);
}

int set_interchannel_ratio(encoder_params* p, float v) {
  // Written as a negated in-range test so that NaN, which fails both comparisons, is refused too.
  // Negative values are refused as well, so the default -1 cannot be restored through this setter.
  if (!handle_ok(p) || !(v >= 0.0f && v <= 1.0f)) return -1;
  p->interchannel_ratio = v;
  return 0;
}
float get_interchannel_ratio(const encoder_params* p) { return load(p, &encoder_params::interchannel_ratio); }

int set_attack_threshold_long(encoder_params* p, float v) { return store(p, &encoder_params::attack_threshold_long, v); }
float get_attack_threshold_long(const encoder_params* p) { return load(p, &encoder_params::attack_threshold_long); }
int set_attack_threshold_short(encoder_params* p, float v) { return store(p, &encoder_params::attack_threshold_short, v); }
float get_attack_threshold_short(const encoder_params* p) { return load(p, &encoder_params::attack_threshold_short); }

// The result of store is dropped, so a call with an invalid handle has no effect and the caller is
// not told.
void set_ms_mask_fix(encoder_params* p, double v) { store(p, &encoder_params::ms_mask_fix, static_cast<float>(v)); }
float get_ms_mask_fix(const encoder_params* p) { return load(p, &encoder_params::ms_mask_fix); }

// ---- Special setters ----------------------------------------------------------------------------

int set_vbr_quality_float(encoder_params* p, float x) {
  if (!handle_ok(p)) return -1;
  int result = 0;
  // Also catches NaN, which fails both comparisons below.
  if (!(x >= 0.0f)) {
    x = 0.0f;
    result = -1;
  } else if (x > 9.999f) {
    // The cap keeps the whole part at 9 or below and the fraction below 1, the ranges the two
    // fields promise.
    x = 9.999f;
    result = -1;
  }
  // x is not negative here, so truncation rounds down: 4.25 splits into 4 and 0.25. As in
  // set_vbr_quality, a clamped value is stored even though the result is -1.
  const int whole = static_cast<int>(x);
  p->vbr_quality = whole;
  p->vbr_quality_fraction = x - static_cast<float>(whole);
  return result;
}

// Writes 2 for any non-zero flag and 1 for zero, but never 0, so after a call the kind is no
// longer taken from the quality level.
int set_noise_shaping_scale(encoder_params* p, int flag) {
  return store(p, &encoder_params::noise_shaping_kind, flag != 0 ? 2 : 1);
}

int set_preset(encoder_params* p, int code) {
  if (!handle_ok(p)) return -1;
  // Recorded before the preset runs, and a failing result from run_preset_code does not undo it
  // here.
  p->preset_code = code;
  return run_preset_code(p, code, 1);
}

// Returns the feature number, not 0, on success. An unknown feature changes nothing and is
// returned in the same way, so the result does not show whether the number was recognised.
int set_cpu_feature(encoder_params* p, int feature, int value) {
  if (!handle_ok(p)) return -1;
  // Only exactly 1 allows the feature; any other value, 2 included, disables it.
  const int allowed = value == 1 ? 1 : 0;
  switch (feature) {
    case 1: p->allow_mmx = allowed; break;
    case 2: p->allow_3dnow = allowed; break;
    case 3: p->allow_sse = allowed; break;
    default: break;
  }
  return feature;
}
