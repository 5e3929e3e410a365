// Constant-bitrate rate control: per-granule bit targets from perceptual entropy, the shift of
// bits from side to mid, the global-gain search and the noise-shaping search of one granule (the
// last three are shared with the average and variable bitrate loops).
#pragma once

#include "encoder/side_info.h"

struct encoder_state;
struct psy_ratio;

constexpr int MAX_CHANNEL_GRANULE_BITS = 4095;  // part2_3_length is a 12-bit field
constexpr int MAX_GRANULE_BITS = 7680;          // both channels of one granule together

// Codes every granule of the frame in constant-bitrate mode and runs the reservoir's frame steps.
void cbr_quantize_frame(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                        const psy_ratio ratio[2][2]);

// Bit targets t[ch] of granule gr from its perceptual entropy and the reservoir; returns the bit
// limit of the granule. cbr is passed on to granule_budget.
int granule_bit_targets(encoder_state* state, const float pe[2][2], int targets[2], int mean_bits, int gr,
                        int cbr);

// Moves bits from side (t[1]) to mid (t[0]) by the side share of the energy.
void shift_side_bits(int targets[2], float side_ratio, int mean_bits, int limit);

// Step-size search: the smallest global gain (near the channel's last one) whose bits do not exceed
// desired_bits minus the scalefactor bits. Sets part2_3_length; returns the bits.
int search_global_gain(encoder_state* state, granule_info* granule, int desired_bits, int ch,
                       const float xp[GRANULE_LINES]);

// Noise-shaping search of one granule within target_bits. Returns the number of slots above their
// allowed noise in the best quantization found (100 with noise shaping off).
int search_quantization(encoder_state* state, granule_info* granule, const float allowed[SFB_SLOTS],
                        float xp[GRANULE_LINES], int ch, int target_bits);
