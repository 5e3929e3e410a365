// The encoder's public parameter handle and its accessors.
//
// A caller creates the handle (encoder_create), sets parameters through the set_* accessors, calls
// encoder_init_params, encodes, flushes and finally closes the handle. The accessors store values
// unchanged and only check ranges; all derivation happens in encoder_init_params, which writes the
// values it really uses back into this record.
#pragma once

#include <cstdarg>
#include <cstdint>

struct encoder_state;

// A message sink: printf-style format plus its argument list. A null sink swallows the message.
using report_function = void (*)(const char* format, va_list args);

constexpr uint32_t ENCODER_VALID_MARKER = 0xFFF88E3Bu;  // -487877 as a signed 32-bit value

enum channel_mode_value : int {
  MODE_STEREO = 0,
  MODE_JOINT_STEREO = 1,
  MODE_DUAL_CHANNEL = 2,
  MODE_MONO = 3,
  MODE_NOT_SET = 4,
};

enum bitrate_mode_value : int {
  RATE_CBR = 0,
  RATE_VBR_NEW = 1,
  RATE_VBR_OLD = 2,
  RATE_ABR = 3,
  RATE_VBR_MTRH = 4,
};

// Fields in their fixed order. "Not set" values (-1, or 0 where 0 cannot be meant) are replaced by
// encoder_init_params.
struct encoder_params {
  uint32_t validity_marker;          // ENCODER_VALID_MARKER while the record is valid
  uint32_t expected_samples;         // input samples per channel, 0xFFFFFFFF = unknown
  int input_channels;                // 1 or 2
  int input_rate_hz;
  int output_rate_hz;                // 0 = choose at initialization
  float input_scale;                 // gain of both channels
  float input_scale_left;            // further gain of the left channel
  float input_scale_right;           // further gain of the right channel
  int analysis_mode;                 // frame-analysis mode; non-zero clears write_info_tag
  int write_info_tag;                // write the Xing/Info frame
  int decode_mode;                   // the front end decodes instead of encoding
  int quality_level;                 // 0 best .. 9 fastest, -1 = not set
  int channel_mode;                  // channel_mode_value
  int force_mid_side;
  int use_free_format;
  int compute_loudness_gain;
  int decode_to_measure;
  int auto_write_id3;                // ID3v2 at stream start, ID3v1 at flush
  int gapless_total;
  int gapless_index;
  int substep_mode;                  // 0..2, 0 = from the quality level
  int noise_shaping_kind;            // 0 = from the quality level, 1 normal, 2 with scalefac_scale
  int subblock_gain_mode;            // -1 = from the quality level
  int huffman_search_mode;           // 0..2
  int cbr_bitrate_kbps;              // 0 = not set
  float target_compression_ratio;    // rewritten to the ratio in use
  int copyright_bit;
  int original_bit;
  int private_bit;
  int emphasis;                      // 0..3
  int crc_protection;
  int buffer_constraint;             // 0 default, 1 strict, 2 maximum
  int reservoir_disabled;
  int noise_compare_long;            // -1 = from the preset
  int noise_compare_short;
  int ignore_sfb21_noise;            // -Y
  int short_masking_always;          // -Z value
  int psy_tuning_bits;               // bit 1 safe joint stereo; four signed 6-bit offsets (quarter dB)
  int preset_code;                   // last preset applied
  int bitrate_mode;                  // bitrate_mode_value
  float vbr_quality_fraction;        // 0 <= x < 1
  int vbr_quality;                   // 0 best .. 9
  int abr_target_kbps;
  int min_bitrate_kbps;              // 0 = none
  int max_bitrate_kbps;              // 0 = none
  int enforce_min_bitrate;
  int lowpass_hz;                    // 0 = choose, -1 = none
  int highpass_hz;                   // 0 or -1 = none
  int lowpass_width_hz;              // -1 = default
  int highpass_width_hz;             // -1 = default
  float mask_offset_long_db;
  float mask_offset_short_db;
  int use_ath_only;
  int use_ath_only_short;
  int ignore_ath;
  int ath_formula;                   // -1 = choose
  float ath_curve_shape;             // negative = choose
  float ath_reduction_db;
  int ath_adjust_kind;               // -1 = choose
  float ath_adjust_sensitivity_db;
  int short_block_policy;            // -1 = not set
  int temporal_masking;              // -1 = not set
  float interchannel_ratio;          // 0..1, negative = not set
  float ms_mask_fix;                 // negative = not set
  int tune_enabled;
  float tune_offset_db;
  float attack_threshold_long;       // negative = not set
  float attack_threshold_short;      // negative = not set
  report_function message_sink;
  report_function debug_sink;
  report_function error_sink;
  int owned_by_library;              // 1 when made by encoder_create: encoder_close frees the record
  encoder_state* state;
  int allow_mmx;
  int allow_3dnow;
  int allow_sse;
};

// Lifecycle.
encoder_params* encoder_create();
int encoder_set_defaults(encoder_params* params);
int encoder_close(encoder_params* params);
int encoder_is_valid(const encoder_params* params);
int get_encoder_delay(const encoder_params* params);
int get_frame_samples(const encoder_params* params);

// The accessor family: set_X returns 0 after storing, -1 (nothing stored) for an invalid handle or
// a refused value; get_X returns the value or 0 for an invalid handle.
int set_expected_samples(encoder_params* p, uint32_t v);
uint32_t get_expected_samples(const encoder_params* p);
int set_input_channels(encoder_params* p, int v);
int get_input_channels(const encoder_params* p);
int set_input_rate_hz(encoder_params* p, int v);
int get_input_rate_hz(const encoder_params* p);
int set_output_rate_hz(encoder_params* p, int v);
int set_input_scale(encoder_params* p, float v);
float get_input_scale(const encoder_params* p);
int set_input_scale_left(encoder_params* p, float v);
int set_input_scale_right(encoder_params* p, float v);
int set_write_info_tag(encoder_params* p, int v);
int get_write_info_tag(const encoder_params* p);
int set_decode_mode(encoder_params* p, int v);
int get_decode_mode(const encoder_params* p);
int set_quality_level(encoder_params* p, int v);
int set_channel_mode(encoder_params* p, int v);
int get_channel_mode(const encoder_params* p);
int set_force_mid_side(encoder_params* p, int v);
int set_use_free_format(encoder_params* p, int v);
int get_use_free_format(const encoder_params* p);
int set_compute_loudness_gain(encoder_params* p, int v);
int set_decode_to_measure(encoder_params* p, int v);
int set_message_sink(encoder_params* p, report_function f);
int set_debug_sink(encoder_params* p, report_function f);
int set_error_sink(encoder_params* p, report_function f);
int set_cbr_bitrate_kbps(encoder_params* p, int v);
int get_cbr_bitrate_kbps(const encoder_params* p);
int set_target_compression_ratio(encoder_params* p, float v);
int set_copyright_bit(encoder_params* p, int v);
int set_original_bit(encoder_params* p, int v);
int set_crc_protection(encoder_params* p, int v);
int set_reservoir_disabled(encoder_params* p, int v);
int set_buffer_constraint(encoder_params* p, int v);
int set_emphasis(encoder_params* p, int v);
int set_noise_compare_long(encoder_params* p, int v);
int get_noise_compare_long(const encoder_params* p);
int set_noise_compare_short(encoder_params* p, int v);
int get_noise_compare_short(const encoder_params* p);
int set_ignore_sfb21_noise(encoder_params* p, int v);
int set_short_masking_always(encoder_params* p, int v);
int set_psy_tuning_bits(encoder_params* p, int v);
int get_psy_tuning_bits(const encoder_params* p);
int set_bitrate_mode(encoder_params* p, int v);
int get_bitrate_mode(const encoder_params* p);
int set_vbr_quality(encoder_params* p, int v);
int get_vbr_quality(const encoder_params* p);
int set_abr_target_kbps(encoder_params* p, int v);
int get_abr_target_kbps(const encoder_params* p);
int set_min_bitrate_kbps(encoder_params* p, int v);
int set_max_bitrate_kbps(encoder_params* p, int v);
int set_enforce_min_bitrate(encoder_params* p, int v);
int set_lowpass_hz(encoder_params* p, int v);
int set_highpass_hz(encoder_params* p, int v);
int set_lowpass_width_hz(encoder_params* p, int v);
int set_highpass_width_hz(encoder_params* p, int v);
int set_mask_offset_long_db(encoder_params* p, float v);
float get_mask_offset_long_db(const encoder_params* p);
int set_mask_offset_short_db(encoder_params* p, float v);
float get_mask_offset_short_db(const encoder_params* p);
int set_ath_formula(encoder_params* p, int v);
int set_ath_curve_shape(encoder_params* p, float v);
float get_ath_curve_shape(const encoder_params* p);
int set_ath_reduction_db(encoder_params* p, float v);
float get_ath_reduction_db(const encoder_params* p);
int set_ath_adjust_sensitivity_db(encoder_params* p, float v);
float get_ath_adjust_sensitivity_db(const encoder_params* p);
int set_interchannel_ratio(encoder_params* p, float v);
float get_interchannel_ratio(const encoder_params* p);
int set_attack_threshold_long(encoder_params* p, float v);
float get_attack_threshold_long(const encoder_params* p);
int set_attack_threshold_short(encoder_params* p, float v);
float get_attack_threshold_short(const encoder_params* p);
void set_ms_mask_fix(encoder_params* p, double v);
float get_ms_mask_fix(const encoder_params* p);

// Special setters.
int set_vbr_quality_float(encoder_params* p, float x);
int set_noise_shaping_scale(encoder_params* p, int flag);
int set_preset(encoder_params* p, int code);
int set_cpu_feature(encoder_params* p, int feature, int value);
