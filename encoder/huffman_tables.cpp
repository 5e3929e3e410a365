/*
 * Stored lengths already include the sign bits, so the raw code length is found by taking off one
 * bit for each non-zero value of the entry.
 */
#include "encoder/huffman_tables.h"

#include "encoder/tables/huffman_codes.inc"
#include "encoder/tables/layer3_coding.inc"

int huffman_code_length(int table_number, int index) {
  if (table_number < 0 || table_number >= HUFFMAN_TABLE_COUNT) return 0;
  const huffman_table& t = HUFFMAN_TABLES.table[table_number];
  if (!t.codes) return 0;
  int signs = 0;
  if (table_number >= COUNT1_TABLE_A) {
    signs = __builtin_popcount(static_cast<unsigned>(index));
  } else {
    signs = (index / t.row_length != 0) + (index % t.row_length != 0);
  }
  return t.lengths[index] - signs;
}
