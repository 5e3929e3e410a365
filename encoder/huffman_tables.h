// The Layer III Huffman code tables (ISO/IEC 11172-3 Annex B, Table 3-B.7; used unchanged by
// ISO/IEC 13818-3) in the form bit counting and writing share, and the scalefactor coding tables.
//
// Generated from the standard's tables by tools/gen_tables/gen_dsp_tables.py into
// encoder/tables/huffman_codes.inc.
#pragma once

#include <cstdint>

constexpr int HUFFMAN_TABLE_COUNT = 34;   // 0..31 big values, 32 count1 table A, 33 count1 table B
constexpr int COUNT1_TABLE_A = 32;
constexpr int COUNT1_TABLE_B = 33;

struct huffman_table {
  int row_length;          // values per row: 2, 3, 4, 6, 8 or 16 (0 for the empty tables 0 and 4)
  int linbits;             // escape bits of tables 16..31, else 0
  int linbits_limit;       // 2^linbits - 1 for tables 16..31, else 0
  // Big-values tables (index x * row_length + y; values of 15 or more use 15 in tables 13..31):
  //   codes   = the standard's code word (without sign bits and linbits),
  //   lengths = its length plus one sign bit for each non-zero value of the pair.
  // Table 14 has no codes; its lengths are table 16's plus one escape bit for each value 15.
  // Count1 tables (index 8v + 4w + 2x + y):
  //   codes   = the code word shifted left by the number of non-zero values (room for the signs),
  //   lengths = the code length plus that number.
  const uint16_t* codes;
  const uint8_t* lengths;
};

struct huffman_tables {
  huffman_table table[HUFFMAN_TABLE_COUNT];
  // Packed lengths for two-way searches: (length in the first table) << 16 | (length in the second).
  const uint32_t* pair_lengths_2_3;    // 9 entries, index 3x + y
  const uint32_t* pair_lengths_5_6;    // 16 entries, index 4x + y
  const uint32_t* pair_lengths_16_24;  // 256 entries, index 16 min(x,15) + min(y,15)
};

// The program's Huffman tables.
extern const huffman_tables HUFFMAN_TABLES;

// Raw code length (without sign bits) of entry index of a big-values table (1..31 except 4 and 14)
// or a count1 table (32, 33).
int huffman_code_length(int table_number, int index);

// ISO/IEC 11172-3 2.4.2.7: bits of the scalefactors of the first and second band groups by
// scalefac_compress (MPEG-1).
extern const int SLEN1_BITS[16];
extern const int SLEN2_BITS[16];

// ISO/IEC 11172-3 Table 3-B.6: preemphasis of long bands 0..21 when preflag is set.
extern const int PRETAB[22];

// ISO/IEC 13818-3 2.4.3.2 (nr_of_sfb_block): scalefactors per partition by table number 0..5 and block
// kind (0 long, 1 short, 2 mixed); short counts are band-windows.
extern const int MPEG2_PARTITIONS[6][3][4];

// ISO/IEC 11172-3 Table 3-B.9: alias-reduction coefficients, cs = 1/sqrt(1 + c^2), ca = c/sqrt(1 + c^2).
extern const float ALIAS_CS[8];
extern const float ALIAS_CA[8];
