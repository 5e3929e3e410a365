// The encoder's internal state, owned by the parameter handle.
//
// One record per handle, created zeroed (value-initialized) by encoder_set_defaults and destroyed by
// encoder_close. Groups that belong to one module are records of their own, declared in that module's
// header and held here by value; their memory is released by their own destructors.
#pragma once

#include <cstdint>
#include <memory>

#include "encoder/bit_reservoir.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_params.h"
#include "encoder/filterbank.h"
#include "encoder/gain_analysis.h"
#include "encoder/id3_tag.h"
#include "encoder/info_tag.h"
#include "encoder/psy_model.h"
#include "encoder/resampler.h"
#include "encoder/side_info.h"

struct frame_decoder;

// The quantization loop chosen at initialization; it codes one frame from the model's results.
// The argument list is fixed by the frame pipeline.
struct psy_ratio;
using quantize_frame_function = void (*)(encoder_state* state, const float pe[2][2],
                                         const float ms_energy_ratio[2], const psy_ratio ratio[2][2]);

// Samples per channel the frame buffer can hold: two frames plus the analysis look-ahead.
constexpr int FRAME_BUFFER_SAMPLES = 3984;
// The frame buffer starts with this many zeros ahead of the first input sample.
constexpr int FRAME_BUFFER_START_FILL = 528;
// samples_pending of a fresh stream: the 576-sample encoder delay plus one MPEG-1 frame.
constexpr int SAMPLES_PENDING_START = 1728;

struct encoder_state {
  // Header.
  uint32_t validity_marker;
  int filterbank_primed;             // the first frame has primed the filterbank

  // Derived configuration, written by encoder_init_params.
  int mpeg_version;                  // 1 MPEG-1, 0 MPEG-2 and MPEG-2.5
  int sample_rate_index;             // 0..2
  int sideinfo_len;                  // bytes of header, CRC word and side information
  int input_rate_hz;
  int output_rate_hz;
  int input_channels;
  int output_channels;
  int granules_per_frame;            // 2 above 24000 Hz, else 1
  int channel_mode;                  // final channel mode, never MODE_NOT_SET
  int force_mid_side;
  int use_free_format;
  int write_info_tag;
  int reservoir_disabled;
  int enforce_min_bitrate;
  int analysis_mode;
  int preset_code;
  int bitrate_mode;
  int crc_protection;
  int copyright_bit;
  int original_bit;
  int private_bit;
  int emphasis;
  int cbr_bitrate_kbps;
  int abr_target_kbps;
  int vbr_min_index;                 // bitrate-index limits of VBR and ABR frames
  int vbr_max_index;
  int max_frame_bits;                // largest frame the reservoir may plan
  float compression_ratio;
  int lowpass_hz;
  int highpass_hz;
  float lowpass1, lowpass2;          // transition-band edges as fractions of the Nyquist frequency
  float highpass1, highpass2;
  float band_amplitude[32];          // gain of each polyphase subband
  int find_loudness;
  int find_peak;
  int decode_to_measure;
  int shaping_mode;
  int subblock_gain_use;
  int huffman_search;
  int shaping_amplify;
  int shaping_stop;
  int full_outer_search;
  int substep_method;
  int use_sfb21_extra;
  int noise_compare_long;
  int noise_compare_short;
  int temporal_masking;
  int safe_joint;
  int short_block_policy;
  float interchannel_ratio;
  float ms_mask_fix;
  float ath_offset_db;
  float ath_offset_factor;
  float ath_curve_shape;
  int ath_formula;
  int use_ath_only;
  int use_ath_only_short;
  int ignore_ath;
  float min_level_floor_db;          // set by the quality presets for the model
  float ath_fixpoint_db;             // set by the quality presets for the model
  float band_adjust_bass_db;
  float band_adjust_alto_db;
  float band_adjust_treble_db;
  float band_adjust_sfb21_db;
  float mask_offset_long_db;
  float mask_offset_short_db;
  float mix_matrix[2][2];
  int encoder_delay;                 // 576
  quantize_frame_function quantize_frame;
  int cpu_features;                  // bit 0 MMX, 1 3DNow!, 2 SSE, 3 SSE2

  // Scalefactor band tables of the output rate.
  int long_band_start[23];
  int short_band_start[14];
  int band21_parts[7];
  int band12_parts[7];

  // Frame input: converted samples of the current call, and the buffer the frame pipeline reads.
  std::unique_ptr<float[]> in_buffer[2];         // in_buffer_capacity entries each
  int in_buffer_capacity;                        // grows, never shrinks
  float frame_buffer[2][FRAME_BUFFER_SAMPLES];   // samples per channel not yet encoded
  int frame_buffer_fill;                         // FRAME_BUFFER_START_FILL after create
  int samples_pending;                           // still to be encoded, counting the delay;
                                                 // SAMPLES_PENDING_START after create, 0 after flush
  int encoder_padding;                           // silence samples added at the end by the flush

  // Frame results, decided per frame by the pipeline.
  int bitrate_index;
  int padding_bit;
  int padding_lag;
  int padding_remainder;
  int mode_extension;
  int frame_counter;
  float pe_history[19];

  // Granule and side information.
  side_info l3_side;

  // Huffman region defaults by big-values count.
  uint8_t default_regions[576];

  // Psychoacoustic model.
  psy_state psy;
  psy_tables psy_table;
  ath_tables ath;

  // Quantizer.
  float long_band_factor[22];
  float short_band_factor[13];
  float masking_scale;
  int last_global_gain[2];
  int gain_search_step[2];
  int half_step_flags[SFB_SLOTS];

  // Resampler, filterbank, reservoir, bit writer, tag frame, loudness, ID3.
  resampler_state resampler;
  filterbank_state filterbank;
  reservoir_state reservoir;
  bit_writer writer;
  vbr_seek_table seek_table;
  gain_analyzer gain;
  id3_tag_spec id3;

  // Loudness and peak.
  float track_gain_db;               // the analyser's result in dB, as the flush read it
  int track_gain_tenths;             // track gain in tenths of a dB (0 when too little was analysed)
  float peak_sample;
  float clipping_scale;              // scale that avoids clipping; -1 when none is needed
  int clipping_gain_change;          // tenths of a dB at which the peak reaches full scale
  frame_decoder* measuring_decoder;  // owned; released with decoder_free

  // Message sinks, copied from the handle at initialization.
  report_function message_sink;
  report_function debug_sink;
  report_function error_sink;
};
