// Quantization primitives shared by the rate-control loops: granule set-up, the allowed noise per
// scalefactor slot from the model's masking ratio and the ATH, noise measurement of a trial
// quantization, the comparison of two quantizations, amplification of distorted slots through
// their scalefactors, and small clean-up steps.
#pragma once

#include "encoder/side_info.h"

struct encoder_state;
struct psy_ratio;

// Prepares a granule (block_type and mixed_block_flag already set) for a new search: clears the
// coding fields, sets the slot layout and reorders short-block coefficients into slot order.
void granule_init(encoder_state* state, granule_info* granule);

// Fills xp with |x|^(3/4) up to last_nonzero (0 above) and sets max_coeff_pow. Returns 1, or 0 for
// a silent granule (its quantized values are then cleared).
int prepare_magnitudes(encoder_state* state, granule_info* granule, float xp[GRANULE_LINES]);

// Allowed noise energy per slot from the model's ratio and the ATH; also sets last_nonzero and
// band_above_cutoff. Returns the number of slots whose energy exceeds their ATH-based limit.
int allowed_noise(encoder_state* state, const psy_ratio* ratio, granule_info* granule,
                  float allowed[SFB_SLOTS]);

// Measures the noise of the granule's current quantization in every measured slot: dist[s] is
// noise / allowed, result gets the summary (bit_count untouched). memo may be null; with a memo,
// slots whose step key did not change reuse the stored noise, and the memo is updated.
void measure_noise(const granule_info* granule, const float allowed[SFB_SLOTS], float dist[SFB_SLOTS],
                   noise_result* result, quant_memo* memo);

// 1 when the candidate quantization is better than best under comparison method (0..9).
// Method 8 rewrites the candidate's peak_noise_db from dist.
int compare_quantizations(int method, const noise_result* best, noise_result* candidate,
                          const granule_info* granule, const float dist[SFB_SLOTS]);

// Amplifies the most distorted slots through their scalefactors (scaling xp to match) and, when the
// scalefactors no longer fit, tries scalefac_scale or the subblock gains. Returns 0 when the search
// must stop, 1 when it may go on.
int amplify_and_check(encoder_state* state, granule_info* granule, const float dist[SFB_SLOTS],
                      float xp[GRANULE_LINES], int refine);

// Zeroes small quantized values of slots with noise to spare, and recounts part2_3_length.
void truncate_small_values(encoder_state* state, granule_info* granule, const float allowed[SFB_SLOTS],
                           float work[GRANULE_LINES]);

// Clears coefficients below the ATH at the top of the spectrum (above the last coded band).
void silence_top_subbands(encoder_state* state, granule_info* granule);

// Converts granule gr of both channels from left/right to mid/side.
void mid_side_convert(side_info* side, int gr);

// The ATH energy x with the automatic adjustment factor applied around its floor.
float ath_with_adjustment(float factor, float ath, float floor_db, float fixpoint);
