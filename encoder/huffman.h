// Bit counting and coding choices of a quantized granule: the big-values and count1 regions, the
// Huffman table of each region, the region boundaries, the count1 table and the scalefactor
// compression (MPEG-1 with preflag and scfsi sharing, MPEG-2 partitions); and the quantization of a
// granule at a given global gain, which counting always follows.
#pragma once

#include <cstdint>

#include "encoder/huffman_tables.h"
#include "encoder/side_info.h"

struct encoder_state;

constexpr int BIG_BIT_COUNT = 100000;  // the count that marks a coding as impossible

// Fills state->default_regions from long_band_start. Called by quantizer_init.
void huffman_setup(encoder_state* state);

// Chooses the table for the pairs begin..end of quantized values (non-empty, even length), adds its
// cost to *bits and returns the table number (0..31, 14 meaning table 16 with escape bits), or -1
// after setting *bits to BIG_BIT_COUNT when a value exceeds 8206.
int pick_huffman_table(const int* begin, const int* end, int* bits);

// Counts an already quantized granule; sets big_values, count1_end, count1table_select,
// count1_region_bits, table_select, region0_count and region1_count. memo may be null.
int count_granule_bits(encoder_state* state, granule_info* granule, quant_memo* memo);

// Exhaustive search of region boundaries and the count1 start; updates the granule only when it
// finds fewer bits (part2_3_length holds the granule's current bits on entry).
void search_region_division(encoder_state* state, granule_info* granule);

// Quantizes the x^(3/4) values xr_pow at the granule's global gain and scalefactors into quantized
// and returns its Huffman bits (BIG_BIT_COUNT when the largest value would not fit). memo may be null.
int quantize_and_count(encoder_state* state, const float* xr_pow, granule_info* granule, quant_memo* memo);

// The quantization step of quantize_and_count (no counting).
void quantize_granule(const encoder_state* state, const float* xr_pow, granule_info* granule,
                      const quant_memo* memo);

// Scalefactor bits: MPEG-1 or MPEG-2 by granules_per_frame. Returns 0 and sets part2_bits (and the
// compression fields) when the scalefactors can be coded, non-zero when they cannot.
int count_scalefac_bits(const encoder_state* state, granule_info* granule);

// Settles the scalefactors of granule gr, channel ch once its quantization is final: marks empty
// bands, scalefac_scale, preflag, scfsi sharing between the MPEG-1 granules and the recount.
void finalize_scalefactors(encoder_state* state, int gr, int ch, side_info* l3_side);

// Bit strings for the writer. Both return the number of bits and store them MSB first in the low bits
// of *bits.
// One big-values pair of signed values x, y in table table_number (1..31; 14 is written as 16):
// code word, linbits of x, sign of x, linbits of y, sign of y. Values must fit the table.
int huffman_pair_bits(int table_number, int x, int y, uint64_t* bits);
// One count1 quadruple of signed values (each -1, 0 or 1) in count1 table select (0 = A, 1 = B):
// code word followed by the signs of the non-zero values in the order v, w, x, y.
int huffman_quad_bits(int select, int v, int w, int x, int y, uint32_t* bits);
