#include "encoder/huffman.h"

#include "encoder/encoder_state.h"

void huffman_setup(encoder_state* state) {}
int pick_huffman_table(const int* begin, const int* end, int* bits) { *bits = BIG_BIT_COUNT; return -1; }
int count_granule_bits(encoder_state* state, granule_info* granule, quant_memo* memo) { return BIG_BIT_COUNT; }
void search_region_division(encoder_state* state, granule_info* granule) {}
int quantize_and_count(encoder_state* state, const float* xr_pow, granule_info* granule, quant_memo* memo) { return BIG_BIT_COUNT; }
void quantize_granule(const encoder_state* state, const float* xr_pow, granule_info* granule, const quant_memo* memo) {}
int count_scalefac_bits(const encoder_state* state, granule_info* granule) { return 1; }
void finalize_scalefactors(encoder_state* state, int gr, int ch, side_info* l3_side) {}
int huffman_pair_bits(int table_number, int x, int y, uint64_t* bits) { *bits = 0; return 0; }
int huffman_quad_bits(int select, int v, int w, int x, int y, uint32_t* bits) { *bits = 0; return 0; }
