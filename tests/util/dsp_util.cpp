/*
 * Turns the reference text tables into band layouts and a Huffman decoder for checking the
 * encoder. table_rows splits a file into fields, which load_sfb_bands and load_reference
 * interpret. setup_band_state has to run before setup_granule, because the granule's band widths
 * are differences of the band starts stored in the state. The Huffman tables are built once, on
 * first use, and shared afterwards.
 */
#include "util/dsp_util.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "encoder/encoder_state.h"
#include "util/test_util.h"

namespace zt {

namespace {

std::vector<std::vector<std::string>> table_rows(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::string path = std::string(shared_dir()) + "/tables/" + name;
  FILE* f = fopen(path.c_str(), "r");
  // A missing file looks like an empty one. Callers notice through load_sfb_bands returning false
  // or through the loaded flag.
  if (!f) return rows;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == '\n') continue;
    std::istringstream ss(line);
    std::vector<std::string> fields;
    std::string w;
    while (ss >> w) fields.push_back(w);
    if (!fields.empty()) rows.push_back(fields);
  }
  fclose(f);
  return rows;
}

// Keeps leading zeros, which are part of a code word: code 1 with length 3 gives "001", distinct
// from "01".
std::string bit_string(unsigned code, int length) {
  std::string s;
  for (int i = length - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
  return s;
}

reference_huffman load_reference() {
  reference_huffman r;
  int cur = -1, row = 0;
  // A "table" line selects the current table and resets the row. The lines after it each hold one
  // x value, so the row counter is x.
  for (const auto& f : table_rows("huffman_big_values.txt")) {
    if (f[0] == "table") {
      cur = std::stoi(f[1]);
      r.big[cur].xlen = std::stoi(f[2]);
      r.big[cur].linbits = std::stoi(f[3]);
      row = 0;
      continue;
    }
    // Fields alternate between hexadecimal code and length, and the pair's position is y. Fields 2
    // and 3 therefore belong to y = 1.
    for (size_t i = 0; i + 1 < f.size(); i += 2) {
      unsigned code = std::stoul(f[i], nullptr, 16);
      int len = std::stoi(f[i + 1]);
      r.big[cur].codes[bit_string(code, len)] = {row, static_cast<int>(i / 2)};
    }
    ++row;
  }
  for (const auto& f : table_rows("huffman_count1.txt")) {
    int sel = f[0] == "A" ? 0 : 1;
    r.count1[sel][bit_string(std::stoul(f[6], nullptr, 16), std::stoi(f[7]))] = std::stoi(f[1]);
  }
  // A spot check on both files: one known header value, and a full set of 16 codes in the second
  // count1 table.
  r.loaded = r.big[1].xlen == 2 && r.count1[1].size() == 16;
  return r;
}

}  // namespace

bool load_sfb_bands(int rate, int long_start[23], int short_start[14]) {
  bool got_long = false, got_short = false;
  for (const auto& f : table_rows("sfb_bands.txt")) {
    if (f.size() < 2 || std::stoi(f[1]) != rate) continue;
    // A long row has 25 fields: the kind, the rate and 23 starts, which bound 22 bands. A short
    // row has 16, with 14 starts for 13 bands.
    if (f[0] == "long" && f.size() == 25) {
      for (int i = 0; i < 23; ++i) long_start[i] = std::stoi(f[2 + i]);
      got_long = true;
    } else if (f[0] == "short" && f.size() == 16) {
      for (int i = 0; i < 14; ++i) short_start[i] = std::stoi(f[2 + i]);
      got_short = true;
    }
  }
  return got_long && got_short;
}

bool setup_band_state(encoder_state* state, int rate) {
  if (!load_sfb_bands(rate, state->long_band_start, state->short_band_start)) return false;
  state->output_rate_hz = rate;
  state->granules_per_frame = rate > 24000 ? 2 : 1;
  state->mpeg_version = rate > 24000 ? 1 : 0;
  return true;
}

void setup_granule(const encoder_state* state, granule_info* gi, int block_type) {
  std::memset(gi->scalefacs, 0, sizeof gi->scalefacs);
  gi->part2_3_length = gi->big_values = gi->count1_end = gi->scalefac_compress = 0;
  gi->table_select[0] = gi->table_select[1] = gi->table_select[2] = 0;
  for (int& s : gi->subblock_gain) s = 0;
  gi->region0_count = gi->region1_count = gi->preflag = gi->scalefac_scale = 0;
  gi->count1table_select = gi->part2_bits = 0;
  gi->global_gain = 210;
  gi->block_type = block_type;
  gi->mixed_block_flag = 0;
  const bool low = state->output_rate_hz <= 8000;
  gi->long_sfb_count = low ? 17 : 21;
  gi->first_short_sfb = low ? 9 : 12;
  gi->psy_long_sfb_count = gi->long_sfb_count;
  gi->sfb_count = gi->long_sfb_count;
  gi->psy_sfb_count = gi->psy_long_sfb_count;
  gi->slen1_sfb_count = 11;
  // Fills 22 widths although at most 21 bands are counted, so the range above the last counted
  // band has a width too. Window 3 marks a long band.
  for (int i = 0; i < 22; ++i) {
    gi->sfb_width[i] = state->long_band_start[i + 1] - state->long_band_start[i];
    gi->sfb_window[i] = 3;
  }
  // Short blocks replace the long layout. Each band takes three neighbouring slots, one per
  // window, so 13 bands fill 39 slots, of which 36 are counted (27 at low rates). slen1_sfb_count
  // becomes 36 - 18 = 18, or 27 - 18 = 9.
  if (block_type == 2) {
    gi->first_short_sfb = 0;
    gi->long_sfb_count = 0;
    gi->sfb_count = gi->psy_sfb_count = 3 * (low ? 9 : 12);
    gi->slen1_sfb_count = gi->sfb_count - 18;
    gi->psy_long_sfb_count = 0;
    int slot = 0;
    for (int b = 0; b < 13; ++b)
      for (int w = 0; w < 3; ++w, ++slot) {
        gi->sfb_width[slot] = state->short_band_start[b + 1] - state->short_band_start[b];
        gi->sfb_window[slot] = w;
      }
  }
  gi->count1_region_bits = 0;
  gi->partition_sizes = nullptr;
  for (int& s : gi->slen) s = 0;
  gi->last_nonzero = 575;
}

const reference_huffman& reference_tables() {
  static const reference_huffman r = load_reference();
  return r;
}

// Reads bits until they spell a code of the table, then the extras in stream order: x's linbits,
// x's sign, y's linbits, y's sign. Changing that order would misread the rest of the stream.
bool reference_huffman::decode_pair(int table, bit_source& in, int* x, int* y) const {
  const big_table& t = big[table];
  std::string code;
  while (code.size() < 24) {
    code += in.get(1) ? '1' : '0';
    if (in.fail) return false;
    // No code word is the beginning of another, so the first match is the right one.
    auto it = t.codes.find(code);
    if (it == t.codes.end()) continue;
    int vx = it->second.first, vy = it->second.second;
    // 15 is the escape value: with 4 linbits reading 0011, x becomes 15 + 3 = 18.
    if (t.linbits && vx == 15) vx += in.get(t.linbits);
    if (vx && in.get(1)) vx = -vx;
    if (t.linbits && vy == 15) vy += in.get(t.linbits);
    if (vy && in.get(1)) vy = -vy;
    *x = vx;
    *y = vy;
    // Running out of bits in the linbits or signs also counts as failure, even though x and y have
    // been written.
    return !in.fail;
  }
  return false;
}

bool reference_huffman::decode_quad(int select, bit_source& in, int v[4]) const {
  std::string code;
  while (code.size() < 8) {
    code += in.get(1) ? '1' : '0';
    if (in.fail) return false;
    auto it = count1[select].find(code);
    if (it == count1[select].end()) continue;
    // The value's top bit is the first coefficient: 10 (binary 1010) gives 1, 0, 1, 0. The sign
    // bits follow the whole code word, one for each nonzero coefficient.
    for (int i = 0; i < 4; ++i) v[i] = (it->second >> (3 - i)) & 1;
    for (int i = 0; i < 4; ++i)
      if (v[i] && in.get(1)) v[i] = -v[i];
    return !in.fail;
  }
  return false;
}

}  // namespace zt
