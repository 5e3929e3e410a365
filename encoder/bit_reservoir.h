// The bit reservoir's size and limits, in bits.
//
// Every frame adds its mean share of bits, every coded granule takes what it used, and what cannot be
// carried to the next frame (past reservoir_max, or a remainder of less than a byte) is drained as
// ancillary data before (resv_drain_pre) or after (resv_drain_post) the frame's main data.
#pragma once

#include <cstdint>

struct encoder_state;
struct granule_info;

struct reservoir_state {
  int ResvSize;                                // bits currently held; 0 at the start of the stream
  int reservoir_max;                           // largest reservoir allowed for the current frame
};

// Bits the granules of the current frame may use together (state->bitrate_index and padding_bit in
// force); stores the mean bits per granule in *mean_bits. Also resets resv_drain_pre.
int begin_frame_budget(encoder_state* state, int* mean_bits);

// Target bits of one granule and the extra bits it may borrow from the reservoir. cbr 1 gives back
// the granule's own mean share that the constant-bitrate loop has already counted.
void granule_budget(encoder_state* state, int mean_bits, int* target, int* extra, int cbr);

// Takes a granule's final bits (part2_3_length + part2_bits) out of the reservoir.
void charge_granule(encoder_state* state, const granule_info* granule);

// Adds the frame's mean bits and sets resv_drain_pre, resv_drain_post and main_data_begin so that
// the reservoir stays a whole number of bytes within reservoir_max.
void end_frame_budget(encoder_state* state, int mean_bits);
