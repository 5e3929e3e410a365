#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_state.h"
#include "encoder/huffman.h"
#include "encoder/quantize_tables.h"
#include "util/dsp_util.h"
#include "util/test_util.h"

namespace {

using zt::bit_sink;
using zt::bit_source;

std::unique_ptr<encoder_state> make_state(int rate, int search = 0) {
  auto st = std::make_unique<encoder_state>();
  EXPECT_TRUE(zt::setup_band_state(st.get(), rate)) << rate;
  st->huffman_search = search;
  huffman_setup(st.get());
  return st;
}

// Region starts as a decoder derives them from the side information.
void decoder_regions(const encoder_state* st, const granule_info* gi, int* r1, int* r2) {
  if (gi->block_type == 0) {
    *r1 = st->long_band_start[gi->region0_count + 1];
    *r2 = st->long_band_start[gi->region0_count + gi->region1_count + 2];
  } else {
    *r1 = gi->block_type == 2 ? 3 * st->short_band_start[3] : st->long_band_start[8];
    *r2 = 576;
  }
  *r1 = std::min(*r1, gi->big_values);
  *r2 = std::min(*r2, gi->big_values);
}

// Writes the Huffman part of a granule (signed values) the way the bitstream carries it.
void write_granule(const encoder_state* st, const granule_info* gi, const int* sign, bit_sink& out) {
  int r1, r2;
  decoder_regions(st, gi, &r1, &r2);
  const int* q = gi->quantized;
  for (int i = 0; i < gi->big_values; i += 2) {
    const int region = i < r1 ? 0 : i < r2 ? 1 : 2;
    const int table = gi->table_select[region];
    if (table == 0) continue;
    uint64_t bits;
    const int n = huffman_pair_bits(table, q[i] * sign[i], q[i + 1] * sign[i + 1], &bits);
    out.put(bits, n);
  }
  for (int i = gi->big_values; i < gi->count1_end; i += 4) {
    uint32_t bits;
    const int n = huffman_quad_bits(gi->count1table_select, q[i] * sign[i], q[i + 1] * sign[i + 1],
                                    q[i + 2] * sign[i + 2], q[i + 3] * sign[i + 3], &bits);
    out.put(bits, n);
  }
}

// Decodes a granule with the reference tables from its side information; false on a bad code.
bool read_granule(const encoder_state* st, const granule_info* gi, const std::vector<uint8_t>& bits,
                  int out[576]) {
  const zt::reference_huffman& ref = zt::reference_tables();
  bit_source in{&bits};
  int r1, r2;
  decoder_regions(st, gi, &r1, &r2);
  std::memset(out, 0, 576 * sizeof(int));
  for (int i = 0; i < gi->big_values; i += 2) {
    const int region = i < r1 ? 0 : i < r2 ? 1 : 2;
    int table = gi->table_select[region];
    if (table == 14) table = 16;  // the side information carries 16
    if (table == 0) continue;
    if (!ref.decode_pair(table, in, &out[i], &out[i + 1])) return false;
  }
  int i = gi->big_values;
  while (in.pos < bits.size() && i + 4 <= 576) {
    int v[4];
    if (!ref.decode_quad(gi->count1table_select, in, v)) return false;
    for (int k = 0; k < 4; ++k) out[i + k] = v[k];
    i += 4;
  }
  return in.pos == bits.size();
}

// A random granule: decaying magnitudes up to max_value, silent above last_nonzero, random signs.
void random_granule(std::mt19937& rng, granule_info* gi, int sign[576], int max_value) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const int last = std::uniform_int_distribution<int>(0, 575)(rng);
  gi->last_nonzero = last;
  const int ones_from = static_cast<int>(last * u(rng));
  for (int i = 0; i < 576; ++i) {
    int v = 0;
    if (i <= last) {
      if (i >= ones_from)
        v = u(rng) < 0.4 ? 1 : 0;
      else
        v = static_cast<int>(std::pow(u(rng), 3.0) * (max_value + 1) * (1.0 - 0.8 * i / 576.0));
      v = std::min(v, max_value);
    }
    if (i < last && u(rng) < 0.02) v = max_value;
    gi->quantized[i] = v;
    sign[i] = u(rng) < 0.5 ? -1 : 1;
  }
}

int max_of(const int* p, int n) {
  int m = 0;
  for (int i = 0; i < n; ++i) m = std::max(m, p[i]);
  return m;
}

}  // namespace

// For every table, every code word with its signs and escape bits decodes back to the pair with a
// decoder built from the standard's code words, and the folded lengths equal the written lengths.
TEST(Huffman, EveryCodeDecodesWithReferenceTables) {
  const zt::reference_huffman& ref = zt::reference_tables();
  ASSERT_TRUE(ref.loaded);
  for (int table = 1; table < 32; ++table) {
    if (table == 4) continue;
    const int code_table = table == 14 ? 16 : table;
    const int xlen = ref.big[code_table].xlen;
    const int linbits = table == 14 ? 0 : ref.big[code_table].linbits;
    const huffman_table& t = HUFFMAN_TABLES.table[table];
    ASSERT_EQ(t.row_length, xlen) << table;
    std::vector<int> values;
    for (int v = 0; v < xlen; ++v) values.push_back(v);
    if (linbits) {
      values.push_back(15 + 1);
      values.push_back(15 + (1 << linbits) - 1);  // the largest value of the table
    }
    for (int x : values)
      for (int y : values)
        for (int sx : {1, -1})
          for (int sy : {1, -1}) {
            if ((x == 0 && sx < 0) || (y == 0 && sy < 0)) continue;
            uint64_t bits;
            const int n = huffman_pair_bits(table, sx * x, sy * y, &bits);
            bit_sink sink;
            sink.put(bits, n);
            sink.put(0b1011, 4);  // trailing bits must not be consumed
            bit_source in{&sink.bits};
            int dx, dy;
            ASSERT_TRUE(ref.decode_pair(code_table, in, &dx, &dy)) << "table " << table << " " << x << "," << y;
            EXPECT_EQ(dx, sx * x) << "table " << table;
            EXPECT_EQ(dy, sy * y) << "table " << table;
            EXPECT_EQ(in.pos, static_cast<size_t>(n)) << "table " << table;
            // The stored length covers the code and the signs (and, for table 14, the escape bits).
            const int cx = std::min(x, 15), cy = std::min(y, 15);
            const int esc = ((x >= 15) + (y >= 15)) * linbits;
            EXPECT_EQ(t.lengths[cx * xlen + cy] + esc, n) << "table " << table << " " << x << "," << y;
          }
  }
  for (int select = 0; select < 2; ++select) {
    for (int idx = 0; idx < 16; ++idx) {
      for (int signs = 0; signs < 16; ++signs) {
        int v[4], w[4];
        for (int k = 0; k < 4; ++k) v[k] = ((idx >> (3 - k)) & 1) * ((signs >> k) & 1 ? -1 : 1);
        uint32_t bits;
        const int n = huffman_quad_bits(select, v[0], v[1], v[2], v[3], &bits);
        EXPECT_EQ(n, HUFFMAN_TABLES.table[32 + select].lengths[idx]);
        bit_sink sink;
        sink.put(bits, n);
        bit_source in{&sink.bits};
        ASSERT_TRUE(ref.decode_quad(select, in, w));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(w[k], v[k]) << "count1 " << select << " index " << idx;
        EXPECT_EQ(in.pos, sink.bits.size());
      }
    }
  }
}

// The table picker's choice and cost match the written cost of every candidate table for the run's
// largest value, ties going to the lower table number (14 standing for 16 with escape bits).
TEST(Huffman, PickerChoosesCheapestCodableTable) {
  std::mt19937 rng(99);
  const int maxima[] = {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 30, 100, 1000, 8206};
  for (int m : maxima) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<int> q(2 * std::uniform_int_distribution<int>(1, 100)(rng));
      for (int& v : q) v = static_cast<int>(std::pow(std::uniform_real_distribution<double>(0, 1)(rng), 2) * (m + 1));
      for (int& v : q) v = std::min(v, m);
      q[std::uniform_int_distribution<size_t>(0, q.size() - 1)(rng)] = m;
      int bits = 7;
      const int table = pick_huffman_table(q.data(), q.data() + q.size(), &bits);
      // Candidates by the largest value: the tables of the group whose value range fits it best.
      std::vector<int> candidates;
      if (m == 1) candidates = {1};
      else if (m == 2) candidates = {2, 3};
      else if (m == 3) candidates = {5, 6};
      else if (m <= 5) candidates = {7, 8, 9};
      else if (m <= 7) candidates = {10, 11, 12};
      else if (m <= 15) candidates = {13, 14, 15};
      else
        for (int first : {16, 24}) {
          int t = first;
          while (m > 15 + HUFFMAN_TABLES.table[t].linbits_limit) ++t;
          candidates.push_back(t);
        }
      int best = BIG_BIT_COUNT, best_table = -1;
      for (int t : candidates) {
        int cost = 0;
        for (size_t i = 0; i < q.size(); i += 2) {
          uint64_t b;
          cost += huffman_pair_bits(t, q[i], q[i + 1], &b);  // table 14 is written as 16 with escape bits
        }
        if (cost < best) best = cost, best_table = t;
      }
      EXPECT_EQ(table, best_table) << "max " << m;
      EXPECT_EQ(bits, 7 + best) << "max " << m;
    }
  }
  std::vector<int> big = {8207, 0};
  int bits = 0;
  EXPECT_EQ(pick_huffman_table(big.data(), big.data() + 2, &bits), -1);
  EXPECT_EQ(bits, BIG_BIT_COUNT);
  std::vector<int> zero(10, 0);
  bits = 3;
  EXPECT_EQ(pick_huffman_table(zero.data(), zero.data() + 10, &bits), 0);
  EXPECT_EQ(bits, 3);
}

// For random granules of every block type and value range, at MPEG-1, MPEG-2 and MPEG-2.5 rates and
// with every search level, the bits counted equal the bits written and the written granule decodes
// back to the same values with the reference tables.
TEST(Huffman, CountedBitsEqualWrittenBits) {
  const unsigned seed = 20261222;
  std::mt19937 rng(seed);
  auto gi = std::make_unique<granule_info>();
  int sign[576], decoded[576];
  const int maxima[] = {1, 2, 3, 5, 7, 15, 16, 40, 8206};
  for (int rate : {44100, 22050, 8000}) {
    for (int search = 0; search < 3; ++search) {
      auto st = make_state(rate, search);
      for (int bt = 0; bt < 4; ++bt) {
        for (int m : maxima) {
          for (int trial = 0; trial < 4; ++trial) {
            zt::setup_granule(st.get(), gi.get(), bt);
            random_granule(rng, gi.get(), sign, m);
            int bits = count_granule_bits(st.get(), gi.get(), nullptr);
            if (search == 1) {
              gi->part2_3_length = bits;
              search_region_division(st.get(), gi.get());
              bits = gi->part2_3_length;
            }
            ASSERT_LT(bits, BIG_BIT_COUNT);
            bit_sink sink;
            write_granule(st.get(), gi.get(), sign, sink);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " rate " << rate << " search " << search
                                              << " block type " << bt << " max " << m << " trial " << trial);
            ASSERT_EQ(static_cast<int>(sink.bits.size()), bits);
            EXPECT_EQ(gi->big_values % 2, 0);
            EXPECT_EQ((gi->count1_end - gi->big_values) % 4, 0);
            EXPECT_LE(max_of(gi->quantized + gi->big_values, gi->count1_end - gi->big_values), 1);
            ASSERT_TRUE(read_granule(st.get(), gi.get(), sink.bits, decoded));
            for (int i = 0; i < 576; ++i) ASSERT_EQ(decoded[i], gi->quantized[i] * sign[i]) << "line " << i;
          }
        }
      }
    }
  }
}

// The exhaustive region search never costs more than the default division.
TEST(Huffman, RegionSearchNeverIncreasesBits) {
  std::mt19937 rng(4);
  auto gi = std::make_unique<granule_info>();
  int sign[576];
  auto st = make_state(44100, 0);
  int saved = 0;
  for (int trial = 0; trial < 200; ++trial) {
    zt::setup_granule(st.get(), gi.get(), trial % 4);
    random_granule(rng, gi.get(), sign, 1 + trial % 20);
    const int bits = count_granule_bits(st.get(), gi.get(), nullptr);
    gi->part2_3_length = bits;
    search_region_division(st.get(), gi.get());
    EXPECT_LE(gi->part2_3_length, bits);
    saved += bits - gi->part2_3_length;
  }
  EXPECT_GT(saved, 0);
}

// Edge cases of counting: an all-zero granule costs nothing; values of at most 1 whose count is not a
// multiple of 4 leave a big-values pair below the count1 region.
TEST(Huffman, CountEdgeCases) {
  auto st = make_state(44100);
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 0);
  std::memset(gi->quantized, 0, sizeof gi->quantized);
  EXPECT_EQ(count_granule_bits(st.get(), gi.get(), nullptr), 0);
  EXPECT_EQ(gi->big_values, 0);
  EXPECT_EQ(gi->count1_end, 0);
  EXPECT_EQ(gi->table_select[0], 0);

  // Six ones at lines 0..5: count1 covers 2..5, the pair 0..1 stays in big values.
  for (int i = 0; i < 6; ++i) gi->quantized[i] = 1;
  count_granule_bits(st.get(), gi.get(), nullptr);
  EXPECT_EQ(gi->count1_end, 6);
  EXPECT_EQ(gi->big_values, 2);
  EXPECT_EQ(gi->table_select[0], 1);
}

// Quantization follows the rule of the nearest reconstructed magnitude: value r when t lies at or
// above ((r-1)^(4/3) + r^(4/3))/2)^(3/4), else r - 1; a value that would exceed 8206 is not codable.
TEST(Quantize, FullQuantizationRule) {
  auto st = make_state(44100);
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 0);
  std::mt19937 rng(8);
  std::vector<float> xp(576);
  for (float& v : xp) v = static_cast<float>(std::pow(std::uniform_real_distribution<double>(0, 1)(rng), 3) * 500);
  gi->max_coeff_pow = *std::max_element(xp.begin(), xp.end());
  gi->global_gain = 200;
  const int bits = quantize_and_count(st.get(), xp.data(), gi.get(), nullptr);
  EXPECT_LT(bits, BIG_BIT_COUNT);
  const double step = std::pow(2.0, -0.1875 * (200 - 210));
  int checked = 0;
  for (int i = 0; i < 576; ++i) {
    const double t = double(xp[i]) * float(step);
    int r = static_cast<int>(std::floor(t + 0.5));
    double threshold = r > 0 ? std::pow((std::pow(r - 1.0, 4.0 / 3) + std::pow(double(r), 4.0 / 3)) / 2, 0.75) : 0;
    if (std::abs(t - threshold) < 1e-3) continue;  // too close to call in single precision
    const int want = r > 0 && t < threshold ? r - 1 : r;
    EXPECT_EQ(gi->quantized[i], want) << "line " << i << " t " << t;
    ++checked;
  }
  EXPECT_GT(checked, 500);
  gi->global_gain = 100;  // a far finer step: values above 8206
  EXPECT_EQ(quantize_and_count(st.get(), xp.data(), gi.get(), nullptr), BIG_BIT_COUNT);
}

// With a memo of the same global gain, bands whose step key did not change keep their values, and
// bands above the old count1 start whose step did not fall are quantized to 0 or 1 only.
TEST(Quantize, MemoRules) {
  auto st = make_state(44100);
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 0);
  std::vector<float> xp(576, 40.0f);
  gi->max_coeff_pow = 40.0f;
  gi->global_gain = 210;
  quant_memo memo{};
  memo.global_gain = 210;
  for (int s = 0; s < SFB_SLOTS; ++s) memo.band_step[s] = -1000;
  memo.band_step[3] = 210;  // band 3's key is unchanged
  memo.first_count1_sfb = 0;
  for (int i = 0; i < 576; ++i) gi->quantized[i] = 77;
  quantize_granule(st.get(), xp.data(), gi.get(), &memo);
  const int* lbs = st->long_band_start;
  for (int i = 0; i < 576; ++i) {
    const bool band3 = i >= lbs[3] && i < lbs[4];
    EXPECT_EQ(gi->quantized[i], band3 ? 77 : 40) << i;
  }
  // 0/1 quantization from band 10 on: key 210 is at least the memo's step 200 there.
  for (int s = 0; s < SFB_SLOTS; ++s) memo.band_step[s] = 200;
  memo.first_count1_sfb = 10;
  quantize_granule(st.get(), xp.data(), gi.get(), &memo);
  for (int i = 0; i < 576; ++i) EXPECT_EQ(gi->quantized[i], i < lbs[10] ? 40 : 1) << i;
}

// With the half-step rule on, values of a flagged band whose x^(3/4) lies below the raised rounding
// point are cleared; other bands keep their ordinary quantization.
TEST(Quantize, HalfStepRuleClearsSmallValuesOfFlaggedBands) {
  auto st = make_state(44100);
  st->substep_method = 2;
  st->half_step_flags[5] = 1;
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 0);
  // At global gain 210 the step factor is 1: 0.62 quantizes to 1 but lies below 0.6345.
  std::vector<float> xp(576, 0.62f);
  gi->max_coeff_pow = 0.62f;
  quantize_and_count(st.get(), xp.data(), gi.get(), nullptr);
  const int* lbs = st->long_band_start;
  for (int i = 0; i < 576; ++i) EXPECT_EQ(gi->quantized[i], i >= lbs[5] && i < lbs[6] ? 0 : 1) << i;
}

// Lines above last_nonzero are zero after quantization, whatever they held before.
TEST(Quantize, ClearsAboveLastNonzero) {
  auto st = make_state(48000);
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 2);
  std::vector<float> xp(576, 3.0f);
  gi->max_coeff_pow = 3.0f;
  gi->last_nonzero = 101;
  for (int i = 0; i < 576; ++i) gi->quantized[i] = 5;
  quantize_granule(st.get(), xp.data(), gi.get(), nullptr);
  for (int i = 0; i < 576; ++i) EXPECT_EQ(gi->quantized[i], i <= 101 ? 3 : 0) << i;
}

namespace {

// slen1/slen2 and the MPEG-2 scalefac_compress decoding rows, read from the standard's table text.
struct scalefactor_reference {
  int slen1[16] = {}, slen2[16] = {};
  struct lsf_row {
    int first, last, radix[4], preflag;
  };
  std::vector<lsf_row> lsf;  // the rows for channels without intensity stereo
};

scalefactor_reference load_scalefactor_reference() {
  scalefactor_reference r;
  std::string path = std::string(zt::shared_dir()) + "/tables/layer3_misc.txt";
  FILE* f = fopen(path.c_str(), "r");
  EXPECT_NE(f, nullptr);
  if (!f) return r;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    int v[16];
    if (sscanf(line, "slen1 %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]) == 16)
      std::copy(v, v + 16, r.slen1);
    if (sscanf(line, "slen2 %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4],
               &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]) == 16)
      std::copy(v, v + 16, r.slen2);
    int row, right;
    scalefactor_reference::lsf_row l;
    if (sscanf(line, "lsf_sfc %d %d %d %d %d %d %d %d %d", &row, &right, &l.first, &l.last, &l.radix[0], &l.radix[1],
               &l.radix[2], &l.radix[3], &l.preflag) == 9 && right == 0)
      r.lsf.push_back(l);
  }
  fclose(f);
  return r;
}

// Decodes an MPEG-2 scalefac_compress value into slen1..4 and the implied preflag.
bool decode_lsf(const scalefactor_reference& ref, int value, int slen[4], int* preflag) {
  for (const auto& l : ref.lsf) {
    if (value < l.first || value > l.last) continue;
    int v = value - l.first;
    slen[3] = v % l.radix[3];
    slen[2] = (v / l.radix[3]) % l.radix[2];
    slen[1] = (v / (l.radix[3] * l.radix[2])) % l.radix[1];
    slen[0] = v / (l.radix[3] * l.radix[2] * l.radix[1]);
    *preflag = l.preflag;
    return true;
  }
  return false;
}

}  // namespace

// MPEG-1: the chosen scalefac_compress holds every scalefactor in its slen bits, part2_bits is what
// the scalefactors then take, and no cheaper value would hold them.
TEST(Scalefactors, Mpeg1CompressIsCheapestThatFits) {
  const scalefactor_reference ref = load_scalefactor_reference();
  auto st = make_state(44100);
  auto gi = std::make_unique<granule_info>();
  std::mt19937 rng(17);
  for (int bt : {0, 2}) {
    for (int trial = 0; trial < 200; ++trial) {
      zt::setup_granule(st.get(), gi.get(), bt);
      const int lim1 = 1 << std::uniform_int_distribution<int>(0, 4)(rng);
      const int lim2 = 1 << std::uniform_int_distribution<int>(0, 3)(rng);
      for (int s = 0; s < gi->sfb_count; ++s)
        gi->scalefacs[s] = std::uniform_int_distribution<int>(0, (s < gi->slen1_sfb_count ? lim1 : lim2) - 1)(rng);
      ASSERT_EQ(count_scalefac_bits(st.get(), gi.get()), 0);
      const int k = gi->scalefac_compress;
      int bits = 0;
      for (int s = 0; s < gi->sfb_count; ++s) {
        const int slen = s < gi->slen1_sfb_count ? ref.slen1[k] : ref.slen2[k];
        EXPECT_LT(gi->scalefacs[s], 1 << slen);
        bits += slen;
      }
      EXPECT_EQ(gi->part2_bits, bits);
      int m1 = 0, m2 = 0;
      for (int s = 0; s < gi->sfb_count; ++s) (s < gi->slen1_sfb_count ? m1 : m2) = std::max(s < gi->slen1_sfb_count ? m1 : m2, gi->scalefacs[s]);
      for (int o = 0; o < 16; ++o) {
        if (m1 >= (1 << ref.slen1[o]) || m2 >= (1 << ref.slen2[o])) continue;
        EXPECT_GE(ref.slen1[o] * gi->slen1_sfb_count + ref.slen2[o] * (gi->sfb_count - gi->slen1_sfb_count), bits);
      }
    }
  }
  // A value of 16 in the first group cannot be coded.
  zt::setup_granule(st.get(), gi.get(), 0);
  gi->scalefacs[0] = 16;
  EXPECT_NE(count_scalefac_bits(st.get(), gi.get()), 0);
}

// MPEG-1 long blocks whose bands 11..20 reach the preemphasis get preflag and the reduced values.
TEST(Scalefactors, Mpeg1PreflagIsTaken) {
  auto st = make_state(44100);
  auto gi = std::make_unique<granule_info>();
  zt::setup_granule(st.get(), gi.get(), 0);
  const int base[10] = {1, 1, 1, 1, 2, 2, 3, 3, 3, 2};
  for (int s = 11; s < 21; ++s) gi->scalefacs[s] = base[s - 11] + (s == 15 ? 2 : 0);
  ASSERT_EQ(count_scalefac_bits(st.get(), gi.get()), 0);
  EXPECT_EQ(gi->preflag, 1);
  for (int s = 11; s < 21; ++s) EXPECT_EQ(gi->scalefacs[s], s == 15 ? 2 : 0);
  // One band below the preemphasis keeps preflag off.
  zt::setup_granule(st.get(), gi.get(), 0);
  for (int s = 11; s < 21; ++s) gi->scalefacs[s] = base[s - 11];
  gi->scalefacs[17] = 2;
  count_scalefac_bits(st.get(), gi.get());
  EXPECT_EQ(gi->preflag, 0);
}

// MPEG-2: the coded scalefac_compress decodes (by the standard's rule) to slens that hold every
// scalefactor of their partition, part2_bits follows from them, and values beyond the table's
// limits are refused without changes.
TEST(Scalefactors, Mpeg2PartitionsDecodeBack) {
  const scalefactor_reference ref = load_scalefactor_reference();
  ASSERT_EQ(ref.lsf.size(), 3u);
  auto st = make_state(22050);
  auto gi = std::make_unique<granule_info>();
  std::mt19937 rng(23);
  for (int bt : {0, 2}) {
    for (int preflag : {0, 1}) {
      for (int trial = 0; trial < 100; ++trial) {
        zt::setup_granule(st.get(), gi.get(), bt);
        gi->preflag = preflag;
        const int limits[2][4] = {{15, 15, 7, 7}, {7, 3, 0, 0}};
        const int* sizes = MPEG2_PARTITIONS[preflag ? 2 : 0][bt == 2 ? 1 : 0];
        int slot = 0;
        for (int p = 0; p < 4; ++p) {
          const int top = std::uniform_int_distribution<int>(0, limits[preflag][p])(rng);
          for (int i = 0; i < sizes[p]; ++i, ++slot) gi->scalefacs[slot] = std::uniform_int_distribution<int>(0, top)(rng);
        }
        ASSERT_EQ(count_scalefac_bits(st.get(), gi.get()), 0);
        int slen[4], implied;
        ASSERT_TRUE(decode_lsf(ref, gi->scalefac_compress, slen, &implied));
        EXPECT_EQ(implied, preflag);
        slot = 0;
        int bits = 0;
        for (int p = 0; p < 4; ++p) {
          EXPECT_EQ(slen[p], gi->slen[p]);
          for (int i = 0; i < sizes[p]; ++i, ++slot) EXPECT_LT(gi->scalefacs[slot], 1 << slen[p]);
          bits += slen[p] * sizes[p];
        }
        EXPECT_EQ(gi->part2_bits, bits);
        EXPECT_EQ(gi->partition_sizes, sizes);
      }
    }
  }
  zt::setup_granule(st.get(), gi.get(), 0);
  gi->preflag = 1;
  gi->scalefacs[0] = 8;   // partition 0 holds at most 7
  gi->scalefacs[12] = 4;  // partition 1 holds at most 3
  gi->part2_bits = 1234;
  EXPECT_EQ(count_scalefac_bits(st.get(), gi.get()), 2);
  EXPECT_EQ(gi->part2_bits, 1234);
}

// Finalizing: silent bands end with scalefactor 0, all-even scalefactors move to scalefac_scale 1,
// and a granule 1 equal to granule 0 shares all four groups and needs no scalefactor bits.
TEST(Scalefactors, FinalizeMarksScalesAndShares) {
  auto st = make_state(44100);
  side_info& side = st->l3_side;
  for (int gr = 0; gr < 2; ++gr) {
    granule_info* gi = &side.granules[gr][0];
    zt::setup_granule(st.get(), gi, 0);
    for (int i = 0; i < 576; ++i) gi->quantized[i] = i < st->long_band_start[20] ? 1 : 0;
    for (int s = 0; s < 21; ++s) gi->scalefacs[s] = 2 * (s % 4);
    gi->scalefacs[20] = 9;  // band 20 is silent: its value does not matter
    count_scalefac_bits(st.get(), gi);
  }
  finalize_scalefactors(st.get(), 0, 0, &side);
  const granule_info& g0 = side.granules[0][0];
  EXPECT_EQ(g0.scalefac_scale, 1);
  for (int s = 0; s < 20; ++s) EXPECT_EQ(g0.scalefacs[s], s % 4) << s;
  EXPECT_EQ(g0.scalefacs[20], 0);
  finalize_scalefactors(st.get(), 1, 0, &side);
  const granule_info& g1 = side.granules[1][0];
  for (int g = 0; g < 4; ++g) EXPECT_EQ(side.scfsi[0][g], 1) << g;
  for (int s = 0; s < 21; ++s) EXPECT_EQ(g1.scalefacs[s], -1) << s;
  EXPECT_EQ(g1.part2_bits, 0);
}
