// Parameter initialization: turns the caller's parameters into the derived configuration of
// encoder_state, creates the objects that depend on it and writes the values in use back into the
// handle.
#pragma once

#include "encoder/encoder_params.h"

struct encoder_state;

// Runs every initialization step. Returns 0; -1 when the output rate has no sample-rate index;
// -2 when an allocation fails; -6 when loudness analysis is asked for at a rate it does not
// support. On -1, -6 (and -2 for the analyser) the state is freed and params->state is null.
int encoder_init_params(encoder_params* params);

// Bitrates come from BITRATE_TABLE (encoder/report.h): row 0 MPEG-2, 1 MPEG-1, 2 MPEG-2.5.
// The bitrate of the row used for choosing (MPEG-2.5 below 16000 Hz, else `version`) that lies
// closest to kbps; on a tie the lower one.
int nearest_bitrate(int kbps, int version, int output_rate_hz);
// The index 0..14 of the row's positive entry equal to kbps, or -1.
int bitrate_index_of(int kbps, int version, int output_rate_hz);
// The header's sampling_frequency value 0..2 of a standard rate, with its version (1 MPEG-1,
// 0 MPEG-2 and 2.5) in *mpeg_version; -1 with version 0 for any other rate.
int rate_index_of(int rate_hz, int* mpeg_version);
// The smallest standard rate from 8000 to 44100 Hz not below hz, else 48000.
int next_standard_rate(int hz);
// The output rate for an input rate and the chosen lowpass (-1 = no lowpass).
int choose_output_rate(int input_rate_hz, int lowpass_hz);
// The default lowpass in Hz of a bitrate.
int lowpass_for_bitrate(int kbps);
// The row 0..16 of the 17 preset bitrates 8..320 closest to kbps (a tie takes the higher one).
int preset_bitrate_row(int kbps);
// The preset bitrates 8 .. 320 kbps in the order of preset_bitrate_row.
extern const int PRESET_BITRATES[17];

// Adjusts the filter edges lowpass1/2 and highpass1/2 to the 32-subband grid and fills
// band_amplitude; warns on the message sink when the highpass is too low to be realised.
void compute_band_amplitude(encoder_state* state);
// Largest frame in bits the reservoir may plan, from the buffer constraint (0, 1 or 2).
int compute_max_frame_bits(const encoder_state* state, int buffer_constraint);
// Copies the scalefactor band tables of the state's output rate and derives the band-21 and
// band-12 partitions. Returns 0, or -1 when the rate has no table.
int load_band_tables(encoder_state* state, int output_rate_hz);
