/*
 * Turns scaled spectrum lines into integers and looks for a cheap Layer III coding of them.
 * quantize_and_count is the main path: it quantizes the granule, then count_granule_bits splits
 * the lines into big values, values up to 1 and trailing zeros and picks a Huffman table for each
 * region in use. The choices and bit counts are left in granule_info. huffman_setup must have
 * filled the default region splits beforehand. finalize_scalefactors expects settled quantized
 * values and handles granule 0 before granule 1, and the last two functions build the code bits
 * themselves.
 */
#include "encoder/huffman.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "encoder/encoder_state.h"
#include "encoder/quantize_tables.h"

namespace {

const huffman_tables& H = HUFFMAN_TABLES;

// Region sizes (region0_count, region1_count) by the long band in which the big-values region ends.
constexpr int REGION_SPLIT_TABLE[23][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1},  // 0..5
    {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},  // 6..11
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6},  // 12..17
    {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},          // 18..22
};

// Scalefactor bits per slen1 and per slen2 bit for long, short and mixed blocks: the cost of a
// scalefac_compress value k is a * slen1(k) + b * slen2(k).
constexpr int SCALEFAC_COST_FACTORS[3][2] = {{11, 10}, {18, 18}, {17, 18}};

// The largest value each MPEG-2 partition can carry, for table numbers 0 and 2.
constexpr int MPEG2_MAX_VALUE[3][4] = {{15, 15, 7, 7}, {0, 0, 0, 0}, {7, 3, 0, 0}};
// Bits needed for a value 0..15.
constexpr int BITS_FOR_VALUE[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

// MPEG-1 scalefactor band groups that scfsi shares between the granules.
constexpr int SCFSI_GROUP_START[5] = {0, 6, 11, 16, 21};
constexpr int LONG_SCALEFAC_BANDS = 21;

// Lines are coded in pairs, so the range must have an even length. The pair (x, y) sits at x * row
// + y: with rows of 2, the pair (1, 0) uses entry 2.
int sum_lengths(const uint8_t* lengths, int row, const int* p, const int* end) {
  int sum = 0;
  for (; p < end; p += 2) sum += lengths[p[0] * row + p[1]];
  return sum;
}

// Adds up two tables in one pass: each entry carries one table's length in the upper 16 bits and
// the other's in the lower 16. A granule has at most 288 pairs, so the lower half could only carry
// into the upper one if the lengths averaged more than 227 bits.
uint32_t sum_packed(const uint32_t* packed, int row, const int* p, const int* end) {
  uint32_t sum = 0;
  for (; p < end; p += 2) sum += packed[p[0] * row + p[1]];
  return sum;
}

// Cheapest of three tables with the same row length; ties go to the lower number.
int pick_of_three(int first, const int* begin, const int* end, int* bits) {
  // The row length of the first table serves for all three, so callers may only pass a group whose
  // tables share it.
  const int row = H.table[first].row_length;
  int a = 0, b = 0, c = 0;
  const uint8_t* la = H.table[first].lengths;
  const uint8_t* lb = H.table[first + 1].lengths;
  const uint8_t* lc = H.table[first + 2].lengths;
  for (const int* p = begin; p < end; p += 2) {
    const int i = p[0] * row + p[1];
    a += la[i];
    b += lb[i];
    c += lc[i];
  }
  int best = first, cost = a;
  if (b < cost) best = first + 1, cost = b;
  if (c < cost) best = first + 2, cost = c;
  *bits += cost;
  return best;
}

// Handles maxima above 15. Values from 15 up are coded as 15 plus an extra field of linbits bits.
// Tables 16 to 23 share one set of code lengths and 24 to 31 another, so only the first table of
// each group with a large enough field has to be compared.
int pick_escape(int max, const int* begin, const int* end, int* bits) {
  // The extra field holds the amount above 15: a maximum of 20 needs a limit of at least 5. The
  // searches stop at 23 and 31 without testing those, relying on pick_huffman_table to reject
  // values beyond MAX_QUANTIZED_VALUE.
  const int need = max - 15;
  int t1 = 16;
  while (t1 < 23 && H.table[t1].linbits_limit < need) ++t1;
  int t2 = 24;
  while (t2 < 31 && H.table[t2].linbits_limit < need) ++t2;
  uint32_t packed = 0;
  int escapes = 0;
  for (const int* p = begin; p < end; p += 2) {
    int x = p[0], y = p[1];
    // A value of exactly 15 also counts as an escape, because its extra field is sent even when it
    // is 0.
    if (x >= 15) x = 15, ++escapes;
    if (y >= 15) y = 15, ++escapes;
    packed += H.pair_lengths_16_24[x * 16 + y];
  }
  const int a = static_cast<int>(packed >> 16) + escapes * H.table[t1].linbits;
  const int b = static_cast<int>(packed & 0xffff) + escapes * H.table[t2].linbits;
  if (a <= b) {
    *bits += a;
    return t1;
  }
  *bits += b;
  return t2;
}

// Best costs of the first two regions by the sum r0 + r1 of their band counts.
struct region_tabulation {
  // Entry r0 + r1 runs from 0 to 15 + 7 = 22. The other arrays are only meaningful where bits has
  // dropped below BIG_BIT_COUNT.
  int bits[23];
  int r0[23];
  int table0[23];
  int table1[23];
};

void tabulate_regions(const encoder_state* state, const granule_info* gi, region_tabulation* tab) {
  const int* lbs = state->long_band_start;
  const int* q = gi->quantized;
  const int bigv = gi->big_values;
  for (int s = 0; s < 23; ++s) tab->bits[s] = BIG_BIT_COUNT;
  for (int r0 = 0; r0 < 16; ++r0) {
    // The stored counts are one less than the number of bands, so region 0 ends at band r0 + 1 and
    // region 1 at band r0 + r1 + 2. Both loops stop when a region would reach big_values, since
    // region 2 must keep at least one pair here.
    const int a1 = lbs[r0 + 1];
    if (a1 >= bigv) break;
    int r0bits = 0;
    const int t0 = pick_huffman_table(q, q + a1, &r0bits);
    for (int r1 = 0; r1 < 8; ++r1) {
      const int a2 = lbs[r0 + r1 + 2];
      if (a2 >= bigv) break;
      int bits = r0bits;
      const int t1 = pick_huffman_table(q + a1, q + a2, &bits);
      if (tab->bits[r0 + r1] > bits) {
        tab->bits[r0 + r1] = bits;
        tab->r0[r0 + r1] = r0;
        tab->table0[r0 + r1] = t0;
        tab->table1[r0 + r1] = t1;
      }
    }
  }
}

// Tries every start of region 2 on the candidate coding; the granule takes the first improvement
// over its current bits in each step.
void try_region2(const encoder_state* state, const granule_info* candidate, granule_info* gi,
                 const region_tabulation* tab) {
  // r2 is the band where region 2 starts, and entry r2 - 2 holds the best split of the bands below
  // it. For r2 = 9 and a stored r0 of 4, region1_count becomes 9 - 2 - 4 = 3: bands 0 to 4, bands
  // 5 to 8, then region 2.
  const int* lbs = state->long_band_start;
  const int* q = candidate->quantized;
  const int bigv = candidate->big_values;
  for (int r2 = 2; r2 < 23; ++r2) {
    const int a2 = lbs[r2];
    if (a2 >= bigv) break;
    int bits = tab->bits[r2 - 2] + candidate->count1_region_bits;
    // Adding bands to the first two regions cannot make them cheaper, so once they alone reach the
    // current cost, no later start can win.
    if (gi->part2_3_length <= bits) break;
    const int t2 = pick_huffman_table(q + a2, q + bigv, &bits);
    if (gi->part2_3_length <= bits) continue;
    // The whole candidate is copied because its big_values and count1 fields may differ from those
    // in gi. The region fields are then set on top of it.
    std::memcpy(gi, candidate, sizeof(granule_info));
    gi->part2_3_length = bits;
    gi->region0_count = tab->r0[r2 - 2];
    gi->region1_count = r2 - 2 - tab->r0[r2 - 2];
    gi->table_select[0] = tab->table0[r2 - 2];
    gi->table_select[1] = tab->table1[r2 - 2];
    gi->table_select[2] = t2;
  }
}

inline float round_even(float x) {
  // Adding 2^23 rounds a float in [0, 2^22) to an integer, ties to even (float arithmetic is not
  // reassociated without fast-math options, so the two steps stay).
  const float t = x + 8388608.0f;
  return t - 8388608.0f;
}

void quantize_lines(const float* xp, int* out, int n, float step, const quantize_tables& qt) {
  for (int i = 0; i < n; ++i) {
    // The first rounding only selects an offset; the second, with that offset added, gives the
    // result. The clamp protects the table index and does not limit the value written.
    const float t = xp[i] * step;
    int r = static_cast<int>(round_even(t));
    if (r < 0) r = 0;
    if (r >= MAGNITUDE_TABLE_SIZE) r = MAGNITUDE_TABLE_SIZE - 1;
    out[i] = static_cast<int>(round_even(t + qt.rounding_offset[r]));
  }
}

void quantize_lines_01(const float* xp, int* out, int n, float step) {
  // The result is capped at 1, so 0.59 gives 0 while 0.60 and 3.2 both give 1. This is only usable
  // for bands already known to hold nothing larger.
  for (int i = 0; i < n; ++i) out[i] = xp[i] * step >= 0.5946f ? 1 : 0;
}

// Finds the cheapest scalefac_compress whose two field widths hold the largest scalefactors.
// Returns 0 on success and 1 if no width fits, leaving part2_bits at BIG_BIT_COUNT. It can also
// change the scalefactors, by moving the PRETAB amounts into preflag.
int mpeg1_scalefac_bits(granule_info* gi) {
  int kind = 0;
  int* sf = gi->scalefacs;
  if (gi->block_type == 2) {
    kind = gi->mixed_block_flag ? 2 : 1;
  } else if (!gi->preflag) {
    int sfb = 11;
    while (sfb < LONG_SCALEFAC_BANDS && sf[sfb] >= PRETAB[sfb]) ++sfb;
    if (sfb == LONG_SCALEFAC_BANDS) {
      gi->preflag = 1;
      for (sfb = 11; sfb < LONG_SCALEFAC_BANDS; ++sfb) sf[sfb] -= PRETAB[sfb];
    }
  }
  // The maxima start at 0, so negative markers do not count. In a long block, maxima of 5 and 2
  // need 3 and 2 bits, which cost 11 * 3 + 10 * 2 = 53.
  int m1 = 0, m2 = 0, sfb = 0;
  for (; sfb < gi->slen1_sfb_count; ++sfb) m1 = std::max(m1, sf[sfb]);
  for (; sfb < gi->sfb_count; ++sfb) m2 = std::max(m2, sf[sfb]);
  gi->part2_bits = BIG_BIT_COUNT;
  for (int k = 0; k < 16; ++k) {
    const int cost = SCALEFAC_COST_FACTORS[kind][0] * SLEN1_BITS[k] + SCALEFAC_COST_FACTORS[kind][1] * SLEN2_BITS[k];
    if (m1 < (1 << SLEN1_BITS[k]) && m2 < (1 << SLEN2_BITS[k]) && cost < gi->part2_bits) {
      gi->part2_bits = cost;
      gi->scalefac_compress = k;
    }
  }
  return gi->part2_bits == BIG_BIT_COUNT;
}

// Returns the number of partitions whose largest scalefactor is out of range, or 0 on success. The
// granule is written only on success.
int mpeg2_scalefac_bits(granule_info* gi) {
  const int table_number = gi->preflag ? 2 : 0;
  const int kind = gi->block_type == 2 ? 1 : 0;
  const int* partitions = MPEG2_PARTITIONS[table_number][kind];
  int max_value[4] = {0, 0, 0, 0};
  const int* sf = gi->scalefacs;
  int sfb = 0;
  for (int p = 0; p < 4; ++p) {
    if (kind == 1) {
      // For short blocks a partition size counts scalefactors of all three windows, so a third of
      // it is the number of bands.
      for (int i = 0; i < partitions[p] / 3; ++i, ++sfb)
        for (int w = 0; w < 3; ++w) max_value[p] = std::max(max_value[p], sf[sfb * 3 + w]);
    } else {
      for (int i = 0; i < partitions[p]; ++i, ++sfb) max_value[p] = std::max(max_value[p], sf[sfb]);
    }
  }
  int over = 0;
  for (int p = 0; p < 4; ++p)
    if (max_value[p] > MPEG2_MAX_VALUE[table_number][p]) ++over;
  if (over) return over;
  gi->partition_sizes = partitions;
  for (int p = 0; p < 4; ++p) gi->slen[p] = BITS_FOR_VALUE[max_value[p]];
  // Packs the widths into one number. Without preflag, widths 4, 4, 3, 3 give ((4 * 5 + 4) << 4) +
  // (3 << 2) + 3 = 399. With preflag only the first two partitions can be non-zero, and widths 3
  // and 2 give 500 + 9 + 2 = 511.
  if (table_number == 0)
    gi->scalefac_compress = ((gi->slen[0] * 5 + gi->slen[1]) << 4) + (gi->slen[2] << 2) + gi->slen[3];
  else
    gi->scalefac_compress = 500 + gi->slen[0] * 3 + gi->slen[1];
  gi->part2_bits = 0;
  for (int p = 0; p < 4; ++p) gi->part2_bits += gi->slen[p] * partitions[p];
  return 0;
}

// Lets granule 1 reuse a group of granule 0's scalefactors when all of them match. A negative
// value in granule 1 marks a silent band and matches anything. Reused bands are set to -1, meaning
// they are not sent.
void share_scalefactors(int ch, side_info* l3_side) {
  granule_info* g1 = &l3_side->granules[1][ch];
  const granule_info* g0 = &l3_side->granules[0][ch];
  for (int group = 0; group < 4; ++group) {
    int sfb = SCFSI_GROUP_START[group];
    for (; sfb < SCFSI_GROUP_START[group + 1]; ++sfb)
      if (g0->scalefacs[sfb] != g1->scalefacs[sfb] && g1->scalefacs[sfb] >= 0) break;
    if (sfb == SCFSI_GROUP_START[group + 1]) {
      for (sfb = SCFSI_GROUP_START[group]; sfb < SCFSI_GROUP_START[group + 1]; ++sfb) g1->scalefacs[sfb] = -1;
      l3_side->scfsi[ch][group] = 1;
    }
  }
  // Only bands that are still sent count towards the cost. With widths 3 and 2, sharing the first
  // group leaves 5 and 10 bands, so 3 * 5 + 2 * 10 = 35 bits instead of 53.
  int s1 = 0, c1 = 0, s2 = 0, c2 = 0, sfb = 0;
  for (; sfb < 11; ++sfb) {
    if (g1->scalefacs[sfb] == -1) continue;
    ++c1;
    s1 = std::max(s1, g1->scalefacs[sfb]);
  }
  for (; sfb < LONG_SCALEFAC_BANDS; ++sfb) {
    if (g1->scalefacs[sfb] == -1) continue;
    ++c2;
    s2 = std::max(s2, g1->scalefacs[sfb]);
  }
  for (int k = 0; k < 16; ++k) {
    if (s1 < (1 << SLEN1_BITS[k]) && s2 < (1 << SLEN2_BITS[k])) {
      const int c = SLEN1_BITS[k] * c1 + SLEN2_BITS[k] * c2;
      // The old choice stays unless this one is cheaper. It remains valid, because dropping bands
      // cannot raise either maximum.
      if (g1->part2_bits > c) {
        g1->part2_bits = c;
        g1->scalefac_compress = k;
      }
    }
  }
}

}  // namespace

// Precomputes region counts for every even big_values size n, stored as a pair at n - 2 and n - 1.
// If n ends in band step k = 14, the row {3, 4} gives bands 0 to 3, bands 4 to 8 and the rest as
// region 2.
void huffman_setup(encoder_state* state) {
  const int* lbs = state->long_band_start;
  for (int n = 2; n <= 576; n += 2) {
    int k = 1;
    while (k < 22 && lbs[k] < n) ++k;
    int r0 = REGION_SPLIT_TABLE[k][0];
    while (r0 >= 0 && lbs[r0 + 1] > n) --r0;
    // When no count fits below n, the table's value is restored; count_granule_bits then trims the
    // region to n.
    if (r0 < 0) r0 = REGION_SPLIT_TABLE[k][0];
    int r1 = REGION_SPLIT_TABLE[k][1];
    while (r1 >= 0 && lbs[r0 + r1 + 2] > n) --r1;
    if (r1 < 0) r1 = REGION_SPLIT_TABLE[k][1];
    state->default_regions[n - 2] = static_cast<uint8_t>(r0);
    state->default_regions[n - 1] = static_cast<uint8_t>(r1);
  }
}

// Picks the table by the largest magnitude and adds its cost to *bits, so calls for successive
// regions accumulate. Values must not be negative. A range that is empty or all zero costs nothing
// and gets table 0. A value that is too large overwrites *bits with BIG_BIT_COUNT and returns -1.
int pick_huffman_table(const int* begin, const int* end, int* bits) {
  int max = 0;
  for (const int* p = begin; p < end; ++p) max = std::max(max, *p);
  if (max > MAX_QUANTIZED_VALUE) {
    *bits = BIG_BIT_COUNT;
    return -1;
  }
  switch (max) {
    case 0:
      return 0;
    case 1:
      *bits += sum_lengths(H.table[1].lengths, 2, begin, end);
      return 1;
    case 2:
    case 3: {
      const uint32_t packed = max == 2 ? sum_packed(H.pair_lengths_2_3, 3, begin, end)
                                       : sum_packed(H.pair_lengths_5_6, 4, begin, end);
      const int first = max == 2 ? 2 : 5;
      const int a = static_cast<int>(packed >> 16), b = static_cast<int>(packed & 0xffff);
      if (a <= b) {
        *bits += a;
        return first;
      }
      *bits += b;
      return first + 1;
    }
    case 4:
    case 5:
      return pick_of_three(7, begin, end, bits);
    case 6:
    case 7:
      return pick_of_three(10, begin, end, bits);
    default:
      if (max <= 15) return pick_of_three(13, begin, end, bits);
      return pick_escape(max, begin, end, bits);
  }
}

int count_granule_bits(encoder_state* state, granule_info* gi, quant_memo* memo) {
  const int* q = gi->quantized;
  // Rounds up to an even count that covers last_nonzero: both 4 and 5 give 6, and -1 gives 0.
  int n = std::min((gi->last_nonzero + 2) & ~1, 576);
  if (n < 0) n = 0;
  if (memo) memo->first_count1_sfb = 0;
  while (n > 1 && (q[n - 2] | q[n - 1]) == 0) n -= 2;
  gi->count1_end = n;
  int a = 0, b = 0;
  const uint8_t* la = H.table[COUNT1_TABLE_A].lengths;
  const uint8_t* lb = H.table[COUNT1_TABLE_B].lengths;
  // Works down from the top in groups of four until one holds a value above 1. ORing the four
  // values tests them together, and what remains below is the big-values part, which stays even in
  // length.
  for (; n > 3; n -= 4) {
    const int v = q[n - 4], w = q[n - 3], x = q[n - 2], y = q[n - 1];
    if (static_cast<unsigned>(v | w | x | y) > 1) break;
    const int idx = v * 8 + w * 4 + x * 2 + y;
    a += la[idx];
    b += lb[idx];
  }
  int bits = a;
  gi->count1table_select = 0;
  if (a > b) {
    bits = b;
    gi->count1table_select = 1;
  }
  gi->count1_region_bits = bits;
  gi->big_values = n;
  if (n == 0) return bits;

  const int* lbs = state->long_band_start;
  int r1, r2;
  // Short blocks use a single boundary after the third short band, counted over its three windows,
  // so region 2 is empty.
  if (gi->block_type == 2) {
    r1 = std::min(3 * state->short_band_start[3], n);
    r2 = n;
  } else if (gi->block_type == 1 || gi->block_type == 3) {
    // The counts mean 7 + 1 = 8 and 13 + 1 = 14 bands, which together cover all 22 long bands and
    // leave region 2 empty.
    gi->region0_count = 7;
    gi->region1_count = 13;
    r1 = std::min(lbs[8], n);
    r2 = n;
  } else {
    gi->region0_count = state->default_regions[n - 2];
    gi->region1_count = state->default_regions[n - 1];
    r1 = lbs[gi->region0_count + 1];
    r2 = lbs[gi->region0_count + gi->region1_count + 2];
    // Region 2 has to be handled before r2 is trimmed to n, as its start would otherwise be lost.
    if (r2 < n) gi->table_select[2] = pick_huffman_table(q + r2, q + n, &bits);
    r1 = std::min(r1, n);
    r2 = std::min(r2, n);
  }
  if (r1 > 0) gi->table_select[0] = pick_huffman_table(q, q + r1, &bits);
  if (r1 < r2) gi->table_select[1] = pick_huffman_table(q + r1, q + r2, &bits);

  if (state->huffman_search == 2) {
    // The search compares against part2_3_length and only replaces the coding when it finds fewer
    // bits, so the current cost must be stored first.
    gi->part2_3_length = bits;
    search_region_division(state, gi);
    bits = gi->part2_3_length;
  }
  // From this band up every line is 0 or 1. quantize_granule uses that on the next pass to take
  // the faster 0/1 path.
  if (memo && gi->block_type == 0) {
    int sfb = 0;
    while (sfb < 22 && lbs[sfb] < gi->big_values) ++sfb;
    memo->first_count1_sfb = sfb;
  }
  return bits;
}

// Tries to improve the coding in gi in two rounds: first other region splits, then the same with
// the last big-values pair moved into the count1 part. Expects gi to be fully counted already.
void search_region_division(encoder_state* state, granule_info* gi) {
  if (gi->block_type == 2 && state->granules_per_frame == 1) return;
  const int* q = gi->quantized;
  const int* lbs = state->long_band_start;
  granule_info candidate;
  region_tabulation tab;
  std::memcpy(&candidate, gi, sizeof(granule_info));
  if (gi->block_type == 0) {
    tabulate_regions(state, gi, &tab);
    try_region2(state, &candidate, gi, &tab);
  }
  int n = candidate.big_values;
  // The pair can only move if both of its values are at most 1. That happens when the group of
  // four it belonged to was stopped by its lower pair.
  if (n == 0 || static_cast<unsigned>(q[n - 2] | q[n - 1]) > 1) return;
  // Starting two lines higher shifts the groups of four by one pair. With big_values 10 and
  // count1_end 18, the groups start at 16, 12 and 8, and big_values becomes 8. The two added lines
  // are zeros and must still lie within the 576 lines.
  n = gi->count1_end + 2;
  if (n > 576) return;
  std::memcpy(&candidate, gi, sizeof(granule_info));
  candidate.count1_end = n;
  int a = 0, b = 0;
  const uint8_t* la = H.table[COUNT1_TABLE_A].lengths;
  const uint8_t* lb = H.table[COUNT1_TABLE_B].lengths;
  for (; n > candidate.big_values; n -= 4) {
    const int idx = q[n - 4] * 8 + q[n - 3] * 4 + q[n - 2] * 2 + q[n - 1];
    a += la[idx];
    b += lb[idx];
  }
  candidate.big_values = n;
  candidate.count1table_select = 0;
  if (a > b) {
    a = b;
    candidate.count1table_select = 1;
  }
  candidate.count1_region_bits = a;
  if (candidate.block_type == 0) {
    // The tabulated costs still hold, since they cover only the first two regions and do not
    // depend on where the big values end.
    try_region2(state, &candidate, gi, &tab);
  } else {
    candidate.part2_3_length = a;
    int a1 = std::min(lbs[8], n);
    if (a1 > 0) candidate.table_select[0] = pick_huffman_table(q, q + a1, &candidate.part2_3_length);
    if (n > a1) candidate.table_select[1] = pick_huffman_table(q + a1, q + n, &candidate.part2_3_length);
    if (gi->part2_3_length > candidate.part2_3_length) std::memcpy(gi, &candidate, sizeof(granule_info));
  }
}

// Quantizes the granule, skipping bands that the memo shows to be unchanged. The step depends on
// global_gain alone, so any amplification by scalefactors must already be in xr_pow. A memo is
// only valid if gi->quantized still holds the values it describes.
void quantize_granule(const encoder_state* state, const float* xr_pow, granule_info* gi, const quant_memo* memo) {
  const quantize_tables& qt = quant_tables();
  const float step = qt.quant_step_factor[std::clamp(gi->global_gain, 0, QUANT_STEP_TABLE_SIZE - 1)];
  const bool memo_usable = memo && gi->global_gain == memo->global_gain;
  const int last_band = gi->block_type == 2 ? 38 : 21;
  int* out = gi->quantized;
  const float* xp = xr_pow;
  int j = 0;
  // Runs of consecutive bands of the same kind are quantized together.
  int run_full = 0, run_01 = 0;
  const float* run_xp = xp;
  int* run_out = out;
  auto flush_full = [&] {
    if (run_full) quantize_lines(run_xp, run_out, run_full, step, qt);
    run_full = 0;
  };
  auto flush_01 = [&] {
    if (run_01) quantize_lines_01(run_xp, run_out, run_01, step);
    run_01 = 0;
  };
  for (int sfb = 0; sfb <= last_band; ++sfb) {
    int key = -1;
    if (memo_usable || gi->block_type == 0) {
      // The band's effective gain, where a lower number means finer steps. With global_gain 210,
      // scalefactor 3 and no other terms, it is 210 - (3 << 1) = 204, or 198 with scalefac_scale
      // set.
      key = gi->global_gain - 8 * gi->subblock_gain[gi->sfb_window[sfb]] -
            ((gi->scalefacs[sfb] + (gi->preflag ? (sfb < 22 ? PRETAB[sfb] : 0) : 0)) << (gi->scalefac_scale + 1));
    }
    if (memo_usable && memo->band_step[sfb] == key) {
      // Unchanged band: keep its values, and quantize what has gathered before it.
      flush_full();
      flush_01();
    } else {
      int lines = gi->sfb_width[sfb];
      bool last = false;
      if (j + gi->sfb_width[sfb] > gi->last_nonzero) {
        // The band reaches past the highest line that may be non-zero: cut it there, clear
        // everything above and visit no later band.
        const int from = std::max(gi->last_nonzero, 0);
        std::fill(gi->quantized + from, gi->quantized + GRANULE_LINES, 0);
        lines = std::max(gi->last_nonzero - j + 1, 0);
        last = true;
      }
      if (!run_full && !run_01) {
        run_out = out;
        run_xp = xp;
      }
      // The band held only 0 and 1 last time and its step is now equal or coarser, so it cannot
      // exceed 1. A key of -1 never passes this test.
      if (memo && memo->first_count1_sfb > 0 && sfb >= memo->first_count1_sfb && memo->band_step[sfb] > 0 &&
          key >= memo->band_step[sfb]) {
        if (run_full) {
          flush_full();
          run_out = out;
          run_xp = xp;
        }
        run_01 += lines;
      } else {
        if (run_01) {
          flush_01();
          run_out = out;
          run_xp = xp;
        }
        run_full += lines;
      }
      // Ends the loop after this band and also skips the pointer advance below.
      if (last) sfb = last_band + 1;
      if (lines <= 0) {
        flush_01();
        flush_full();
        break;
      }
    }
    if (sfb <= last_band) {
      out += gi->sfb_width[sfb];
      xp += gi->sfb_width[sfb];
      j += gi->sfb_width[sfb];
    }
  }
  // At most one of the two runs is still pending, because a change of kind flushes the other, so
  // their order does not matter.
  flush_full();
  flush_01();
}

int quantize_and_count(encoder_state* state, const float* xr_pow, granule_info* gi, quant_memo* memo) {
  const quantize_tables& qt = quant_tables();
  const float step = qt.quant_step_factor[std::clamp(gi->global_gain, 0, QUANT_STEP_TABLE_SIZE - 1)];
  // Rejects a step that would push the largest line past MAX_QUANTIZED_VALUE, before anything in
  // the granule is changed.
  if (gi->max_coeff_pow > MAX_QUANTIZED_VALUE / step) return BIG_BIT_COUNT;
  quantize_granule(state, xr_pow, gi, memo);
  // In flagged bands, lines below the limit are forced to zero. This has to come before counting
  // so that the bit count matches the values kept.
  if (state->substep_method & 2) {
    const int gain = std::clamp(gi->global_gain + gi->scalefac_scale, 0, QUANT_STEP_TABLE_SIZE - 1);
    const float limit = 0.634521682242439f / qt.quant_step_factor[gain];
    int j = 0;
    for (int s = 0; s < gi->sfb_count; ++s) {
      const int width = gi->sfb_width[s];
      if (state->half_step_flags[s]) {
        for (int k = j; k < j + width && k < GRANULE_LINES; ++k)
          if (xr_pow[k] < limit) gi->quantized[k] = 0;
      }
      j += width;
    }
  }
  return count_granule_bits(state, gi, memo);
}

int count_scalefac_bits(const encoder_state* state, granule_info* gi) {
  return state->granules_per_frame == 2 ? mpeg1_scalefac_bits(gi) : mpeg2_scalefac_bits(gi);
}

// Rewrites the final scalefactors in a cheaper but equivalent form, then updates their bit count.
// Granule 0 must be done first, since granule 1 is compared with its finished values.
void finalize_scalefactors(encoder_state* state, int gr, int ch, side_info* l3_side) {
  granule_info* gi = &l3_side->granules[gr][ch];
  int* sf = gi->scalefacs;
  bool recount = false;
  int j = 0;
  for (int sfb = 0; sfb < gi->sfb_count; ++sfb) {
    const int width = gi->sfb_width[sfb];
    int l = j;
    while (l < j + width && gi->quantized[l] == 0) ++l;
    if (l == j + width) {
      sf[sfb] = -2;  // the band is silent: any scalefactor will do
      recount = true;
    }
    j += width;
  }
  if (!gi->scalefac_scale && !gi->preflag) {
    int all = 0;
    for (int sfb = 0; sfb < gi->sfb_count; ++sfb)
      if (sf[sfb] > 0) all |= sf[sfb];
    // If all positive scalefactors are even, halving them and doubling their unit changes nothing:
    // 4 << 1 equals 2 << 2. With preflag set this would not hold, because the PRETAB amounts would
    // be doubled as well.
    if (!(all & 1) && all != 0) {
      for (int sfb = 0; sfb < gi->sfb_count; ++sfb)
        if (sf[sfb] > 0) sf[sfb] >>= 1;
      gi->scalefac_scale = 1;
      recount = true;
    }
  }
  const bool mpeg1 = state->granules_per_frame == 2;
  if (!gi->preflag && gi->block_type != 2 && mpeg1) {
    // Silent bands do not stand in the way of preflag, as their scalefactor has no effect.
    int sfb = 11;
    while (sfb < LONG_SCALEFAC_BANDS && (sf[sfb] >= PRETAB[sfb] || sf[sfb] == -2)) ++sfb;
    if (sfb == LONG_SCALEFAC_BANDS) {
      for (sfb = 11; sfb < LONG_SCALEFAC_BANDS; ++sfb)
        if (sf[sfb] > 0) sf[sfb] -= PRETAB[sfb];
      gi->preflag = 1;
      recount = true;
    }
  }
  for (int i = 0; i < 4; ++i) l3_side->scfsi[ch][i] = 0;
  if (mpeg1 && gr == 1 && l3_side->granules[0][ch].block_type != 2 && l3_side->granules[1][ch].block_type != 2) {
    share_scalefactors(ch, l3_side);
    // share_scalefactors has already updated the cost, and a recount would charge for the shared
    // bands again.
    recount = false;
  }
  for (int sfb = 0; sfb < gi->sfb_count; ++sfb)
    if (sf[sfb] == -2) sf[sfb] = 0;
  if (recount) count_scalefac_bits(state, gi);
}

// Builds the bits of one pair, right-aligned with the first bit to send on top, and returns their
// number. The order is code, x extra field, x sign, y extra field, y sign. With a 4-bit field,
// (20, -1) is sent as the code for (15, 1), then 0101, 0 and 1.
int huffman_pair_bits(int table_number, int x, int y, uint64_t* bits) {
  if (table_number == 14) table_number = 16;
  if (table_number <= 0 || table_number > 31 || !H.table[table_number].codes) {
    *bits = 0;
    return 0;
  }
  const huffman_table& t = H.table[table_number];
  int ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
  uint64_t out = 0;
  int len = 0;
  auto put = [&](uint64_t v, int n) {
    out = (out << n) | (v & ((uint64_t(1) << n) - 1));
    len += n;
  };
  int ex = 0, ey = 0;
  if (t.linbits) {
    if (ax >= 15) ex = ax - 15, ax = 15;
    if (ay >= 15) ey = ay - 15, ay = 15;
  }
  const int idx = ax * t.row_length + ay;
  // The table lengths include one sign bit per non-zero value, which is why counting needs no sign
  // term. Here the signs are written separately, so they are taken off.
  put(t.codes[idx], t.lengths[idx] - (ax != 0) - (ay != 0));
  if (t.linbits && ax == 15) put(static_cast<uint64_t>(ex), t.linbits);
  if (ax) put(x < 0 ? 1 : 0, 1);
  if (t.linbits && ay == 15) put(static_cast<uint64_t>(ey), t.linbits);
  if (ay) put(y < 0 ? 1 : 0, 1);
  *bits = out;
  return len;
}

// The index has one bit per non-zero value, v on top, and the signs follow in the same order: (1,
// 0, -1, 0) gives index 10 and sign bits 01. The OR relies on the table's codes leaving their low
// bits zero for the signs, which the lengths already include.
int huffman_quad_bits(int select, int v, int w, int x, int y, uint32_t* bits) {
  const huffman_table& t = H.table[select ? COUNT1_TABLE_B : COUNT1_TABLE_A];
  const int vals[4] = {v, w, x, y};
  int idx = 0, signs = 0, nz = 0;
  for (int i = 0; i < 4; ++i) {
    idx = idx * 2 + (vals[i] != 0);
    if (vals[i]) {
      signs = signs * 2 + (vals[i] < 0);
      ++nz;
    }
  }
  *bits = static_cast<uint32_t>(t.codes[idx]) | static_cast<uint32_t>(signs);
  return t.lengths[idx];
}
