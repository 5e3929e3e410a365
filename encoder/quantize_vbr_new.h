// The default variable-bitrate quantizer. For every scalefactor band it finds the coarsest step whose
// noise stays within the band's allowed noise, turns the steps into a global gain, scalefactors and
// subblock gains the format can carry, quantizes and counts once, and only when the frame breaks a
// size limit flattens the steps until every granule fits. It then picks the smallest bitrate index
// that holds the frame and settles the reservoir.
#pragma once

#include "encoder/side_info.h"

struct encoder_state;
struct psy_ratio;

constexpr int CHANNEL_BIT_LIMIT = 4095;
constexpr int GRANULE_BIT_LIMIT = 7680;

// Frame entry of the variable-bitrate modes; sets state->bitrate_index. When the frame cannot be
// coded within the largest frame (an internal inconsistency) it reports the error and leaves
// state->bitrate_index at -1, which ends the run with an error.
void vbr_frame_loop(encoder_state* state, const float pe[2][2], const float ms_energy_ratio[2],
                    const psy_ratio ratio[2][2]);

// Allowed noise, per-index frame capacity, channel budgets and reservoir room of the frame (the
// granules are initialized and, for mid/side frames, converted). Returns 1 when the whole frame is
// analog silence.
int vbr_prepare(encoder_state* state, const float pe[2][2], const psy_ratio ratio[2][2],
                float allowed[2][2][SFB_SLOTS], int frame_capacity[16], int budgets[2][2], int* reservoir_room);

// Quantizes every granule and channel within the budgets (0 = silent granule, left unquantized).
// Returns the bits used (scalefactor and Huffman bits of all granules), or -1 after reporting an
// internal inconsistency.
int vbr_quantize_frame(encoder_state* state, float xp[2][2][GRANULE_LINES], const float allowed[2][2][SFB_SLOTS],
                       const int budgets[2][2]);

// The smallest step index at which the largest x^(3/4) value max_xp still quantizes within the
// largest codable value.
int lowest_scalefac(float max_xp);

// Splits granule_budget between the n channels in proportion to the fourth roots (or the square
// roots) of their current budgets ch_budget, then with two channels moves what either gets beyond
// its used bits + 32 to the other one and limits both to CHANNEL_BIT_LIMIT.
void split_channel_budgets(int granule_budget, int ch_budget[2], const int used[2], int n, bool fourth_root);
