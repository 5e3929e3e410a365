// Average-bitrate and old variable-bitrate rate control. Both loops pick the bitrate index of each
// frame themselves: the average loop quantizes every granule to a target from the mean bitrate and
// the perceptual entropy and then takes the smallest frame that keeps the reservoir non-negative; the
// old variable loop bisects, per granule, the fewest bits at which no band exceeds its allowed noise.
#pragma once

#include "encoder/side_info.h"

struct encoder_state;
struct psy_ratio;

// Codes the frame in average-bitrate mode and sets state->bitrate_index.
void abr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                        const psy_ratio ratio[2][2]);

// Bit targets t[gr][ch] of the average-bitrate loop; *silence_bits are the bits per granule and
// channel of the smallest frame (index 1), *frame_limit the bits the largest frame may use.
void abr_bit_targets(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2], int t[2][2],
                     int* silence_bits, int* frame_limit);

// Codes the frame in old variable-bitrate mode and sets state->bitrate_index.
void old_vbr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                            const psy_ratio ratio[2][2]);

// Sets up every granule of the frame for the old variable-bitrate search: allowed noise, frame sizes
// per index, lower and upper bit bounds, and the slot counts above the ATH. Returns 1 when the whole
// frame is analog silence.
int old_vbr_prepare(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                    const psy_ratio ratio[2][2], float allowed[2][2][SFB_SLOTS], int frame_sizes[16], int lo[2][2],
                    int hi[2][2], int over[2][2]);

// sizes[i] = the bits a frame of bitrate index i may use (1..vbr_max_index); leaves
// state->bitrate_index at vbr_max_index.
void frame_sizes_by_index(encoder_state* state, int sizes[16]);

// Bisects the fewest bits in [lo, hi] at which the granule has no band above its allowed noise and
// leaves the granule quantized at the best such count (or at the last trial when none was found).
void search_bits_for_granule(encoder_state* state, granule_info* granule, const float allowed[SFB_SLOTS],
                             float xp[GRANULE_LINES], int ch, int lo, int hi);

// After a frame that did not fit: lets the allowed noise grow towards the top bands and shrinks the
// upper bounds by 10 % (not below the lower bounds).
void raise_bit_pressure(encoder_state* state, float allowed[2][2][SFB_SLOTS], const int lo[2][2], int hi[2][2]);
