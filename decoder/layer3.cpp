// Layer III decoding (ISO/IEC 11172-3 clause 2.4.3.4, with the low-sampling-frequency extensions of
// ISO/IEC 13818-3 and the MPEG-2.5 rates): side information, scalefactors, Huffman decoding,
// requantization, stereo processing, reordering, antialiasing, IMDCT and overlap-add.
#include <cmath>
#include <cstring>

#include "decoder/decoder_internal.h"
#include "decoder/decoder_tables.h"

namespace {

// 32 subbands of 18 lines.
constexpr int GRANULE_LINES = 576;
// big_values counts pairs of lines, so 288 pairs fill a granule.
constexpr int MAX_BIG_VALUES = 288;
constexpr int MAX_QUANT_VALUE = 8206;  // 15 + 2^13 - 1
// Index 256 - global_gain + 2 for mid/side lies between 1 and 258, well inside the table.
constexpr int GAIN_TABLE_SIZE = 256 + 118 + 4;

// Binary decoding trees of the Huffman tables: node n has children tree[2n], tree[2n + 1];
// a child >= 0 is a node index, a child < 0 is a leaf holding -(value + 1).
struct huffman_tree {
  // Points into g_tree_store, so there is nothing to free. A tree with nodes == 0 stands for a
  // table without codes.
  int16_t* child;  // pairs
  int nodes;
};

// Room for 32 pair trees of 600 nodes and 2 quadruple trees of 40, two children per node. The
// sizes have to match the capacities and strides in build_huffman.
int16_t g_tree_store[32 * 2 * 600 + 2 * 2 * 40];
huffman_tree g_pair_tree[32];
huffman_tree g_quad_tree[2];
float g_pow43[MAX_QUANT_VALUE + 1];
float g_gain[GAIN_TABLE_SIZE];
float g_half_pow[128];  // 2^(-n/2)
float g_cs[8], g_ca[8];
// Indexed by block type. hybrid_synthesis uses entries 0, 1 and 3, since short blocks take
// g_win_short.
float g_win_long[4][36];
float g_win_short[12];
float g_cos36[36][18];
float g_cos12[12][6];
bool g_ready = false;

// Enters each code from its top bit down, adding nodes where the path is new. Code 01 with value 5
// makes node 1 the 0-child of the root and stores -6 as the 1-child of node 1. The +1 keeps value
// 0 apart from an unset child. Returns the number of nodes used.
int build_tree(int16_t* store, int capacity, const uint32_t* codes, const uint8_t* lengths, const int* values,
               int count) {
  // Node 0 is the root; children start unset (0 means "no child yet": node 0 is never a child).
  int nodes = 1;
  store[0] = store[1] = 0;
  for (int i = 0; i < count; ++i) {
    int node = 0;
    for (int b = lengths[i] - 1; b >= 0; --b) {
      int bit = (codes[i] >> b) & 1;
      int16_t& slot = store[2 * node + bit];
      if (b == 0) {
        slot = static_cast<int16_t>(-(values[i] + 1));
      } else {
        if (slot <= 0) {
          // When the store is full the remaining codes are left out, and huffman_decode then fails
          // on those it cannot reach.
          if (nodes >= capacity) return nodes;
          store[2 * nodes] = store[2 * nodes + 1] = 0;
          slot = static_cast<int16_t>(nodes++);
        }
        node = slot;
      }
    }
  }
  return nodes;
}

void build_huffman() {
  int16_t* store = g_tree_store;
  uint32_t codes[256];
  uint8_t lengths[256];
  int values[256];
  for (int t = 0; t < 32; ++t) {
    int n = HUFFMAN_PAIR_OFFSET[t + 1] - HUFFMAN_PAIR_OFFSET[t];
    for (int i = 0; i < n; ++i) {
      const huffman_code_entry& e = HUFFMAN_PAIR_CODES[HUFFMAN_PAIR_OFFSET[t] + i];
      codes[i] = e.code;
      lengths[i] = e.length;
      // Packs the pair into one byte, which decode_spectrum splits again with v >> 4 and v & 15: x
      // = 1, y = 2 becomes 18.
      values[i] = e.x * 16 + e.y;
    }
    g_pair_tree[t].child = store;
    g_pair_tree[t].nodes = n > 0 ? build_tree(store, 600, codes, lengths, values, n) : 0;
    // The stride is fixed, so a table without codes still takes up its slot.
    store += 2 * 600;
  }
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 16; ++i) {
      codes[i] = HUFFMAN_QUAD_CODES[t][i].code;
      lengths[i] = HUFFMAN_QUAD_CODES[t][i].length;
      // The index itself is the value; its four bits are the four magnitudes, highest bit first.
      values[i] = i;
    }
    g_quad_tree[t].child = store;
    g_quad_tree[t].nodes = build_tree(store, 40, codes, lengths, values, 16);
    store += 2 * 40;
  }
}

// Decodes one code word; returns its value, or -1 for a code the table does not hold.
int huffman_decode(frame_decoder* d, const huffman_tree& tree) {
  int node = 0;
  // The depth limit ends the walk on any tree. Bits read before a failure stay consumed, and both
  // loops in decode_spectrum take the -1 as an all-zero group.
  for (int depth = 0; depth < 32; ++depth) {
    int child = tree.child[2 * node + static_cast<int>(decoder_get_bits(d, 1))];
    if (child < 0) return -child - 1;
    if (child == 0) return -1;
    node = child;
  }
  return -1;
}

// Filled by one of the two scalefactor readers, then used by decode_spectrum for gain and by
// intensity_stereo, where the right channel's scalefactors serve as stereo positions.
struct granule_scalefactors {
  int l[23];        // long bands 0..21 (22 repeats 21 for safety)
  int s[13][3];     // short bands 0..12 by window
  int l_max[23];    // largest value each band's width allows (MPEG-2 intensity: illegal position)
  int s_max[13];
  int intensity_scale;
};

// In a mixed block these long bands come first and short bands follow from band 3. build_segments,
// long_subbands and layer3_decode have to agree on this split.
int long_band_count_mixed(const frame_header& h) { return h.lsf ? 6 : 8; }

// MPEG-1 scalefactors with scfsi reuse of granule 0's values.
void read_scalefactors_mpeg1(frame_decoder* d, const granule_side& g, int gr, int ch, granule_scalefactors* sf,
                             const granule_scalefactors* gr0) {
  // One 4-bit code picks two widths: slen1 for long bands 0 to 10 and short bands 0 to 5, slen2
  // for the bands above.
  int slen1 = SLEN1[g.scalefac_compress & 15];
  int slen2 = SLEN2[g.scalefac_compress & 15];
  // In MPEG-1 position 7 marks a band that is not intensity coded.
  for (int i = 0; i < 23; ++i) sf->l_max[i] = 7;
  for (int i = 0; i < 13; ++i) sf->s_max[i] = 7;
  if (g.window_switching && g.block_type == 2) {
    // Clearing first gives short band 12, which has no scalefactor in the stream, the value 0.
    std::memset(sf->l, 0, sizeof(sf->l));
    std::memset(sf->s, 0, sizeof(sf->s));
    int first_short = 0;
    if (g.mixed_block) {
      for (int sfb = 0; sfb < 8; ++sfb) sf->l[sfb] = static_cast<int>(decoder_get_bits(d, slen1));
      first_short = 3;
    }
    for (int sfb = first_short; sfb < 12; ++sfb)
      for (int w = 0; w < 3; ++w) sf->s[sfb][w] = static_cast<int>(decoder_get_bits(d, sfb < 6 ? slen1 : slen2));
    return;
  }
  static const int GROUP_START[5] = {0, 6, 11, 16, 21};
  for (int group = 0; group < 4; ++group) {
    int bits = group < 2 ? slen1 : slen2;
    // Only granule 1 may reuse, group by group, and a reused group has no bits in the stream. For
    // granule 0 the caller passes the same object as sf and gr0, so it must not be read there.
    bool reuse = gr == 1 && d->side.scfsi[ch][group];
    for (int sfb = GROUP_START[group]; sfb < GROUP_START[group + 1]; ++sfb)
      sf->l[sfb] = reuse ? gr0->l[sfb] : static_cast<int>(decoder_get_bits(d, bits));
  }
  // Band 21 is coded without a scalefactor.
  sf->l[21] = sf->l[22] = 0;
}

// MPEG-2 scalefactors by the partitions of ISO/IEC 13818-3; returns the implied preflag.
int read_scalefactors_lsf(frame_decoder* d, const granule_side& g, bool intensity_right, granule_scalefactors* sf) {
  int value = g.scalefac_compress;
  int is_right = intensity_right ? 1 : 0;
  sf->intensity_scale = 0;
  // In an intensity coded right channel the lowest bit selects the intensity scale and only the
  // rest encodes the widths.
  if (is_right) {
    sf->intensity_scale = value & 1;
    value >>= 1;
  }
  const int* row = LSF_SFC[is_right ? 3 : 0];
  // A row applies when its intensity flag matches and the value lies in its range, columns 2 to 3.
  // Columns 4 to 7 are the radices used below and column 8 is the preflag. If no row matches, the
  // row chosen above stays.
  for (int r = 0; r < 6; ++r)
    if (LSF_SFC[r][1] == is_right && value >= LSF_SFC[r][2] && value <= LSF_SFC[r][3]) row = LSF_SFC[r];
  int v = value - row[2];
  int r1 = row[4], r2 = row[5], r3 = row[6], r4 = row[7];
  int slen[4];
  // The four widths are digits of a mixed-radix number. With radices 5, 5, 4, 4, v = 123 gives
  // slen 1, 2, 2, 3, as 1 * 80 + 2 * 16 + 2 * 4 + 3 = 123.
  slen[3] = v % r4;
  slen[2] = (v / r4) % r3;
  slen[1] = (v / (r4 * r3)) % r2;
  slen[0] = v / (r4 * r3 * r2);
  if (slen[0] >= r1) slen[0] = r1 - 1;
  // 0 is long, 1 short and 2 mixed; it selects how many scalefactors each of the four partitions
  // holds.
  int kind = (g.window_switching && g.block_type == 2) ? (g.mixed_block ? 2 : 1) : 0;
  const int* counts = LSF_NSFB[row[0]][kind];
  int values[40] = {};
  int maxes[40] = {};
  int k = 0;
  for (int part = 0; part < 4; ++part) {
    for (int j = 0; j < counts[part] && k < 40; ++j, ++k) {
      values[k] = static_cast<int>(decoder_get_bits(d, slen[part]));
      // A 3-bit partition has 7 as its largest value, the position that intensity_segment takes as
      // not intensity coded.
      maxes[k] = (1 << slen[part]) - 1;
    }
  }
  std::memset(sf->l, 0, sizeof(sf->l));
  std::memset(sf->s, 0, sizeof(sf->s));
  for (int i = 0; i < 23; ++i) sf->l_max[i] = 0;
  for (int i = 0; i < 13; ++i) sf->s_max[i] = 0;
  if (kind == 0) {
    for (int i = 0; i < 21; ++i) {
      sf->l[i] = values[i];
      sf->l_max[i] = maxes[i];
    }
  } else {
    int first = 0;
    // The values lie in one flat list. In a mixed block the first 6 belong to long bands, so the
    // short bands start at index 6, three windows per band.
    int at = 0;
    if (kind == 2) {
      for (int i = 0; i < 6; ++i) {
        sf->l[i] = values[i];
        sf->l_max[i] = maxes[i];
      }
      first = 3;
      at = 6;
    }
    for (int sfb = first; sfb < 12; ++sfb)
      for (int w = 0; w < 3; ++w, ++at) {
        sf->s[sfb][w] = values[at];
        sf->s_max[sfb] = maxes[at];
      }
  }
  sf->l_max[21] = sf->l_max[20];
  sf->s_max[12] = sf->s_max[11];
  // Replaces the preflag bit, which low-rate streams do not carry.
  return row[8];
}

// A run of lines in scan order that shares one scalefactor.
struct band_segment {
  // start and width count spectrum lines; sfb and window select the scalefactor.
  int start, width;
  int is_short;
  int sfb, window;
};

// Lists the segments by rising start line and returns their count. Callers need room for 39
// entries, the 13 * 3 of a pure short block; their arrays hold 40.
int build_segments(const frame_header& h, const granule_side& g, band_segment* seg) {
  const int* lb = SFB_LONG_START[h.sample_rate_index];
  const int* sb = SFB_SHORT_START[h.sample_rate_index];
  int n = 0;
  if (!(g.window_switching && g.block_type == 2)) {
    for (int sfb = 0; sfb < 22; ++sfb) seg[n++] = {lb[sfb], lb[sfb + 1] - lb[sfb], 0, sfb, 0};
    return n;
  }
  int first_short = 0;
  if (g.mixed_block) {
    int nl = long_band_count_mixed(h);
    for (int sfb = 0; sfb < nl; ++sfb) seg[n++] = {lb[sfb], lb[sfb + 1] - lb[sfb], 0, sfb, 0};
    first_short = 3;
  }
  for (int sfb = first_short; sfb < 13; ++sfb) {
    int width = sb[sfb + 1] - sb[sfb];
    for (int w = 0; w < 3; ++w) seg[n++] = {3 * sb[sfb] + w * width, width, 1, sfb, w};
  }
  return n;
}

// Huffman decoding and requantization of one granule and channel into xr (scan order).
// Returns false when the granule's bits were overrun.
bool decode_spectrum(frame_decoder* d, const granule_side& g, const granule_scalefactors& sf, int part2_start,
                     int preflag, float* xr, int* nonzero_end) {
  const frame_header& h = d->header;
  // part2_3_length counts scalefactor and Huffman bits together, so the end is measured from the
  // position before the scalefactors were read.
  int end = part2_start + g.part2_3_length;
  int vals[GRANULE_LINES];
  std::memset(vals, 0, sizeof(vals));
  std::memset(xr, 0, sizeof(float) * GRANULE_LINES);

  int b = g.big_values;
  // Region starts are in lines and big_values in pairs. With b = 100 and starts at pairs 18 and 50
  // the lengths are 18, 32 and 50; with the second start at 288 they are 18, 82 and 0.
  int r1 = g.region1_start / 2, r2 = g.region2_start / 2;
  int len[3];
  if (r1 < b) {
    len[0] = r1;
    if (r2 < b) {
      len[1] = r2 - r1;
      len[2] = b - r2;
    } else {
      len[1] = b - r1;
      len[2] = 0;
    }
  } else {
    len[0] = b;
    len[1] = len[2] = 0;
  }
  for (int& l : len)
    if (l < 0) {
      decoder_report(d->error_sink, "ruvo: Bogus region length (%d)\n", l);
      l = 0;
    }

  int i = 0;
  for (int region = 0; region < 3; ++region) {
    int t = g.table_select[region] & 31;
    const huffman_tree& tree = g_pair_tree[t];
    int linbits = HUFFMAN_LINBITS[t];
    for (int p = 0; p < len[region] && i + 1 < GRANULE_LINES; ++p, i += 2) {
      // The loop step still moves i on by 2, so these lines stay zero without using bits.
      if (tree.nodes == 0) continue;  // tables 0, 4 and 14: nothing coded
      int v = huffman_decode(d, tree);
      if (v < 0) v = 0;
      int x = v >> 4, y = v & 15;
      // The stream order is x's extra bits, x's sign, y's extra bits, y's sign. A value of 15 is
      // an escape: 15 plus extra bits of 9 gives 24. Zero has no sign bit.
      if (linbits && x == 15) x += static_cast<int>(decoder_get_bits(d, linbits));
      if (x && decoder_get_bits(d, 1)) x = -x;
      if (linbits && y == 15) y += static_cast<int>(decoder_get_bits(d, linbits));
      if (y && decoder_get_bits(d, 1)) y = -y;
      vals[i] = x;
      vals[i + 1] = y;
    }
    if (decoder_bit_position(d) > end) break;
  }
  if (decoder_bit_position(d) > end) {
    decoder_report(d->error_sink, "ruvo: Can't rewind stream by %d bits!\n", decoder_bit_position(d) - end);
    // Leaves the position at the granule's declared end. layer3_decode gives up the frame on this
    // result.
    decoder_set_bit_position(d, end);
    *nonzero_end = 0;
    return false;
  }
  const huffman_tree& quad = g_quad_tree[g.count1table_select & 1];
  // The quadruples continue at line i, where the pairs stopped, and run until the bits or the
  // lines are used up. Their values are -1, 0 or 1.
  while (decoder_bit_position(d) < end && i + 4 <= GRANULE_LINES) {
    int q = huffman_decode(d, quad);
    if (q < 0) q = 0;
    int v[4] = {(q >> 3) & 1, (q >> 2) & 1, (q >> 1) & 1, q & 1};
    for (int& x : v)
      if (x && decoder_get_bits(d, 1)) x = -1;
    // A quadruple that runs past the granule's bits is not part of the granule.
    if (decoder_bit_position(d) > end) break;
    // Stored only after the overrun check, so a quadruple cut off by the end leaves neither values
    // nor a moved i.
    for (int k = 0; k < 4; ++k) vals[i + k] = v[k];
    i += 4;
  }
  // Skips leftover bits or takes back the overrun of the last quadruple, so the next channel's
  // scalefactors start at the right bit.
  decoder_set_bit_position(d, end);

  int last = -1;
  for (int k = i - 1; k >= 0; --k)
    if (vals[k]) {
      last = k;
      break;
    }
  *nonzero_end = last + 1;

  band_segment seg[40];
  int nseg = build_segments(h, g, seg);
  float gain = g_gain[g.gain_index < 0 ? 0 : g.gain_index >= GAIN_TABLE_SIZE ? GAIN_TABLE_SIZE - 1 : g.gain_index];
  int shift = g.scalefac_scale ? 2 : 1;  // half steps per scalefactor unit
  // Segments are sorted by start, so the first one beyond the last non-zero line ends the work; xr
  // is already zero there.
  for (int s = 0; s < nseg && seg[s].start < *nonzero_end; ++s) {
    int half_steps;
    if (seg[s].is_short) {
      // One half step is a factor of 2^(-1/2), and a unit of subblock gain is four of them. Shift
      // 2, scalefactor 3 and subblock gain 1 give 6 + 4 = 10, a factor of 2^-5.
      half_steps = shift * sf.s[seg[s].sfb][seg[s].window] + 4 * g.subblock_gain[seg[s].window];
    } else {
      int sfb = seg[s].sfb;
      half_steps = shift * (sf.l[sfb] + (preflag ? PRETAB[sfb] : 0));
    }
    // g_half_pow has 128 entries.
    if (half_steps > 127) half_steps = 127;
    float factor = gain * g_half_pow[half_steps];
    for (int k = seg[s].start; k < seg[s].start + seg[s].width && k < GRANULE_LINES; ++k) {
      int v = vals[k];
      if (!v) continue;
      int a = v < 0 ? -v : v;
      if (a > MAX_QUANT_VALUE) a = MAX_QUANT_VALUE;
      // The power law applies to the magnitude, and the sign is put back afterwards.
      xr[k] = (v < 0 ? -g_pow43[a] : g_pow43[a]) * factor;
    }
  }
  return true;
}

// Intensity stereo on one band segment of the scan-order spectra.
void intensity_segment(float* l, float* r, const band_segment& s, int is_pos, int max_pos, bool lsf, int scale,
                       bool ms) {
  if (is_pos == max_pos) return;  // not intensity coded
  float kl, kr;
  // Positions outside the ratio tables leave both channels as they are: above 30 for low rates,
  // above 6 for MPEG-1.
  if (lsf) {
    if (is_pos < 0 || is_pos > 30) return;
    kl = static_cast<float>(IS2_KL[scale][is_pos]);
    kr = static_cast<float>(IS2_KR[scale][is_pos]);
  } else {
    if (is_pos < 0 || is_pos > 6) return;
    kl = static_cast<float>(IS1_KL[is_pos]);
    kr = static_cast<float>(IS1_KR[is_pos]);
  }
  // With mid/side on, layer3_side_info has added 2 to the gain index, a factor of 2^(-1/2).
  // Intensity bands skip the mid/side matrix in effect, so sqrt(2) takes that factor back.
  if (ms) {
    kl *= static_cast<float>(M_SQRT2);
    kr *= static_cast<float>(M_SQRT2);
  }
  for (int k = s.start; k < s.start + s.width && k < GRANULE_LINES; ++k) {
    // The left channel carries the signal for both, so it is saved before being overwritten.
    float v = l[k];
    l[k] = v * kl;
    r[k] = v * kr;
  }
}

// The exact comparison works because decode_spectrum clears xr and writes only lines with non-zero
// values.
bool segment_has_nonzero(const float* x, const band_segment& s) {
  for (int k = s.start; k < s.start + s.width && k < GRANULE_LINES; ++k)
    if (x[k] != 0.0f) return true;
  return false;
}

// `right_coded` is the right channel as decoded (before mid/side), which tells where its coded
// values end.
void intensity_stereo(const frame_header& h, const granule_side& g, const granule_scalefactors& sf, float* l,
                      float* r, const float* right_coded, bool ms) {
  band_segment seg[40];
  int nseg = build_segments(h, g, seg);
  bool lsf = h.lsf != 0;
  auto long_pos = [&](int sfb, int* max_pos) {
    // Band 21 has no position of its own and takes that of band 20.
    int use = sfb >= 21 ? 20 : sfb;
    *max_pos = lsf ? sf.l_max[use] : 7;
    return sf.l[use];
  };
  auto short_pos = [&](int sfb, int w, int* max_pos) {
    // Likewise short band 12 takes the position of band 11.
    int use = sfb >= 12 ? 11 : sfb;
    *max_pos = lsf ? sf.s_max[use] : 7;
    return sf.s[use][w];
  };
  if (!(g.window_switching && g.block_type == 2)) {
    int first = 0;
    // Intensity starts above the highest band with a coded right value. If the right channel is
    // all zero, first stays 0 and every band qualifies.
    for (int s = nseg - 1; s >= 0; --s)
      if (segment_has_nonzero(right_coded, seg[s])) {
        first = s + 1;
        break;
      }
    for (int s = first; s < nseg; ++s) {
      int max_pos;
      int pos = long_pos(seg[s].sfb, &max_pos);
      intensity_segment(l, r, seg[s], pos, max_pos, lsf, sf.intensity_scale, ms);
    }
    return;
  }
  // Short part: per window, the bands above the window's last non-zero band.
  bool short_nonzero = false;
  for (int w = 0; w < 3; ++w) {
    int first_sfb = -1;
    int last_nonzero_sfb = -1;
    // Each window is searched separately, so intensity may start at a different band in each of
    // the three.
    for (int s = 0; s < nseg; ++s) {
      if (!seg[s].is_short || seg[s].window != w) continue;
      if (first_sfb < 0) first_sfb = seg[s].sfb;
      if (segment_has_nonzero(right_coded, seg[s])) last_nonzero_sfb = seg[s].sfb;
    }
    if (last_nonzero_sfb >= 0) short_nonzero = true;
    for (int s = 0; s < nseg; ++s) {
      if (!seg[s].is_short || seg[s].window != w || seg[s].sfb <= last_nonzero_sfb) continue;
      int max_pos;
      int pos = short_pos(seg[s].sfb, w, &max_pos);
      intensity_segment(l, r, seg[s], pos, max_pos, lsf, sf.intensity_scale, ms);
    }
  }
  // The long part of a mixed block lies below the short part, so it can be intensity coded only
  // when the right channel has no short values in any window.
  if (g.mixed_block && !short_nonzero) {
    int first = 0;
    for (int s = 0; s < nseg; ++s)
      if (!seg[s].is_short && segment_has_nonzero(right_coded, seg[s])) first = s + 1;
    for (int s = first; s < nseg; ++s) {
      if (seg[s].is_short) break;
      int max_pos;
      int pos = long_pos(seg[s].sfb, &max_pos);
      intensity_segment(l, r, seg[s], pos, max_pos, lsf, sf.intensity_scale, ms);
    }
  }
}

// Reorders the short-block part of a granule from scan order into subband order.
void reorder_short(const frame_header& h, const granule_side& g, float* xr) {
  const int* sb = SFB_SHORT_START[h.sample_rate_index];
  int first = g.mixed_block ? 3 : 0;
  float tmp[GRANULE_LINES];
  int base = 3 * sb[first];
  // The move overlaps its own source, so it reads from a copy.
  std::memcpy(tmp, xr, sizeof(tmp));
  for (int sfb = first; sfb < 13; ++sfb) {
    int start = sb[sfb], width = sb[sfb + 1] - sb[sfb];
    for (int w = 0; w < 3; ++w)
      for (int j = 0; j < width; ++j) {
        int from = 3 * start + w * width + j;
        int to = 3 * (start + j) + w;
        if (from >= base && from < GRANULE_LINES && to < GRANULE_LINES) xr[to] = tmp[from];
      }
  }
}

// Long subbands of the granule (the rest are short).
int long_subbands(const frame_header& h, const granule_side& g) {
  if (!(g.window_switching && g.block_type == 2)) return 32;
  if (!g.mixed_block) return 0;
  return SFB_LONG_START[h.sample_rate_index][long_band_count_mixed(h)] / 18;
}

void antialias(float* xr, int long_sb) {
  int limit = long_sb >= 32 ? 32 : long_sb;
  for (int sb = 1; sb < limit; ++sb) {
    for (int i = 0; i < 8; ++i) {
      // Both inputs are read before either is written, since each output depends on both.
      float a = xr[18 * sb - 1 - i];
      float b = xr[18 * sb + i];
      xr[18 * sb - 1 - i] = a * g_cs[i] - b * g_ca[i];
      xr[18 * sb + i] = b * g_cs[i] + a * g_ca[i];
    }
  }
}

// IMDCT, windowing, overlap-add and frequency inversion into hybrid[time][subband].
// The lowest `mixed_sb` subbands of a mixed block take the normal long window, whatever the block type.
void hybrid_synthesis(const granule_side& g, int long_sb, int mixed_sb, const float* xr, float* overlap,
                      float hybrid[18][32]) {
  // Subbands above the last non-zero line only release their overlap.
  int active = 0;
  for (int k = GRANULE_LINES - 1; k >= 0; --k)
    if (xr[k] != 0.0f) {
      // A last non-zero line of 200 lies in subband 11, so 12 subbands are transformed. The search
      // has to follow antialias, which can move energy into the next subband.
      active = k / 18 + 1;
      break;
    }
  for (int sb = 0; sb < 32; ++sb) {
    const float* x = xr + 18 * sb;
    float* prev = overlap + 18 * sb;
    float z[36];
    if (sb >= active) {
      for (float& v : z) v = 0.0f;
    } else if (sb < long_sb) {
      // Start and stop windows apply only from mixed_sb up; a mixed flag keeps the subbands below
      // on the normal window.
      int bt = (g.window_switching && g.block_type != 2 && sb >= mixed_sb) ? g.block_type : 0;
      const float* win = g_win_long[bt];
      // Direct 18-line IMDCT giving 36 windowed values, of which 18 are output now and 18 in the
      // next granule.
      for (int i = 0; i < 36; ++i) {
        float sum = 0.0f;
        const float* c = g_cos36[i];
        for (int k = 0; k < 18; ++k) sum += x[k] * c[k];
        z[i] = sum * win[i];
      }
    } else {
      for (float& v : z) v = 0.0f;
      for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < 12; ++i) {
          float sum = 0.0f;
          for (int k = 0; k < 6; ++k) sum += x[3 * k + w] * g_cos12[i][k];
          // The three short transforms overlap by half: window w fills z[6 + 6w] to z[17 + 6w].
          // The first and last 6 values of z stay zero.
          z[6 + 6 * w + i] += sum * g_win_short[i];
        }
      }
    }
    for (int i = 0; i < 18; ++i) {
      float v = z[i] + prev[i];
      // The second half waits in the channel's overlap buffer for the next granule, so granules
      // have to pass here in order, once per channel. An inactive subband stores zeros after
      // releasing its old tail.
      prev[i] = z[18 + i];
      // Negates odd time slots of odd subbands to undo the frequency inversion of the filterbank.
      if ((sb & 1) && (i & 1)) v = -v;
      hybrid[i][sb] = v;
    }
  }
}

}  // namespace

// Has to run before a Layer III decode, which reads these tables without checking g_ready.
void layer3_tables_init() {
  if (g_ready) return;
  build_huffman();
  for (int i = 0; i <= MAX_QUANT_VALUE; ++i) g_pow43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
  // Index 46, which is global_gain 210, gives 1.0; four gain steps more, index 42, gives 2.0.
  for (int i = 0; i < GAIN_TABLE_SIZE; ++i) g_gain[i] = static_cast<float>(std::pow(2.0, -0.25 * (i - 256 + 210)));
  for (int i = 0; i < 128; ++i) g_half_pow[i] = static_cast<float>(std::pow(2.0, -0.5 * i));
  for (int i = 0; i < 8; ++i) {
    g_cs[i] = static_cast<float>(ALIAS_CS[i]);
    g_ca[i] = static_cast<float>(ALIAS_CA[i]);
  }
  for (int i = 0; i < 36; ++i) {
    double s36 = std::sin(M_PI / 36.0 * (i + 0.5));
    g_win_long[0][i] = static_cast<float>(s36);
    // Type 1 leads into short blocks: long rise, flat for 6 values, short fall, then 6 zeros. Type
    // 3 mirrors it on the way back.
    g_win_long[1][i] = static_cast<float>(i < 18 ? s36 : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12.0 * (i - 18 + 0.5)) : 0.0);
    g_win_long[3][i] = static_cast<float>(i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12.0 * (i - 6 + 0.5)) : i < 18 ? 1.0 : s36);
    g_win_long[2][i] = g_win_long[0][i];
    for (int k = 0; k < 18; ++k)
      g_cos36[i][k] = static_cast<float>(std::cos(M_PI / 72.0 * (2 * i + 1 + 18) * (2 * k + 1)));
  }
  for (int i = 0; i < 12; ++i) {
    g_win_short[i] = static_cast<float>(std::sin(M_PI / 12.0 * (i + 0.5)));
    for (int k = 0; k < 6; ++k) g_cos12[i][k] = static_cast<float>(std::cos(M_PI / 24.0 * (2 * i + 1 + 6) * (2 * k + 1)));
  }
  g_ready = true;
}

// Reads the side information into d->side, where layer3_decode and the functions it calls find it,
// so it has to run first for every frame.
int layer3_side_info(frame_decoder* d) {
  const frame_header& h = d->header;
  layer3_side& side = d->side;
  int channels = h.channels;
  bool ms = h.mode == 1 && (h.mode_extension & 2);
  if (!h.lsf) {
    side.main_data_begin = static_cast<int>(decoder_get_bits(d, 9));
    side.private_bits = static_cast<int>(decoder_get_bits(d, channels == 1 ? 5 : 3));
    for (int ch = 0; ch < channels; ++ch)
      for (int i = 0; i < 4; ++i) side.scfsi[ch][i] = static_cast<int>(decoder_get_bits(d, 1));
  } else {
    side.main_data_begin = static_cast<int>(decoder_get_bits(d, 8));
    side.private_bits = static_cast<int>(decoder_get_bits(d, channels == 1 ? 1 : 2));
    // Low-rate streams have no scfsi and one granule per frame, so there is nothing to reuse.
    for (int ch = 0; ch < 2; ++ch)
      for (int i = 0; i < 4; ++i) side.scfsi[ch][i] = -1;
  }
  int granules = h.lsf ? 1 : 2;
  int bits = 0;
  const int* lb = SFB_LONG_START[h.sample_rate_index];
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      granule_side& g = side.gr[gr][ch];
      g.part2_3_length = static_cast<int>(decoder_get_bits(d, 12));
      bits += g.part2_3_length;
      g.big_values = static_cast<int>(decoder_get_bits(d, 9));
      if (g.big_values > MAX_BIG_VALUES) {
        decoder_report(d->error_sink, "big_values too large! %i\n", g.big_values);
        // Keeps the pairs within the granule's 576 lines; decoding goes on with the capped count.
        g.big_values = MAX_BIG_VALUES;
      }
      g.global_gain = static_cast<int>(decoder_get_bits(d, 8));
      // A larger global_gain means a smaller index. Mid/side adds 2, a factor of 2^(-1/2), so
      // layer3_decode can use plain sums and differences.
      g.gain_index = 256 - g.global_gain + (ms ? 2 : 0);
      g.scalefac_compress = static_cast<int>(decoder_get_bits(d, h.lsf ? 9 : 4));
      g.window_switching = static_cast<int>(decoder_get_bits(d, 1));
      if (g.window_switching) {
        g.block_type = static_cast<int>(decoder_get_bits(d, 2));
        g.mixed_block = static_cast<int>(decoder_get_bits(d, 1));
        g.table_select[0] = static_cast<int>(decoder_get_bits(d, 5));
        g.table_select[1] = static_cast<int>(decoder_get_bits(d, 5));
        // With window switching the stream names two tables and no region boundaries. The first
        // boundary is implied, and region2_start = 576 leaves the third region empty.
        g.table_select[2] = 0;
        for (int i = 0; i < 3; ++i) g.subblock_gain[i] = static_cast<int>(decoder_get_bits(d, 3));
        if (g.block_type == 0)
          decoder_report(d->error_sink, "Blocktype == 0 and window-switching == 1 not allowed.\n");
        if (!h.lsf) {
          g.region1_start = 36;
        } else {
          g.region1_start = g.block_type == 2 ? 36 : 54;
          // Sample rate index 8 doubles the first boundary to 72 or 108 lines.
          if (h.sample_rate_index == 8) g.region1_start *= 2;
        }
        g.region2_start = 576;
      } else {
        for (int i = 0; i < 3; ++i) g.table_select[i] = static_cast<int>(decoder_get_bits(d, 5));
        int r0 = static_cast<int>(decoder_get_bits(d, 4));
        int r1 = static_cast<int>(decoder_get_bits(d, 3));
        // The stream holds band counts less one: r0 = 7 and r1 = 7 put the boundaries at long
        // bands 8 and 16. The sum can reach 24, beyond the last boundary, hence the cap at 22.
        int r0i = r0 + 1, r1i = r0 + r1 + 2;
        if (r0i > 22) {
          decoder_report(d->error_sink, "region0index > 22\n");
          r0i = 22;
        }
        if (r1i > 22) {
          decoder_report(d->error_sink, "region1index > 22\n");
          r1i = 22;
        }
        g.region1_start = lb[r0i];
        g.region2_start = lb[r1i];
        // d->side is reused from frame to frame, so fields that this branch does not read have to
        // be reset.
        g.block_type = 0;
        g.mixed_block = 0;
        for (int& s : g.subblock_gain) s = 0;
      }
      g.preflag = h.lsf ? 0 : static_cast<int>(decoder_get_bits(d, 1));
      g.scalefac_scale = static_cast<int>(decoder_get_bits(d, 1));
      g.count1table_select = static_cast<int>(decoder_get_bits(d, 1));
    }
  }
  // Main data bits that must come from this frame, beyond the main_data_begin bytes kept from
  // earlier ones: 3000 bits with 200 bytes held back leave 1400. The result can be negative.
  return bits - 8 * side.main_data_begin;
}

int layer3_decode(frame_decoder* d, pcm_output* out) {
  const frame_header& h = d->header;
  // Main data starts main_data_begin bytes back in the reservoir. If that step fails, the call
  // returns 0 without synthesizing anything.
  if (decoder_step_back(d, d->side.main_data_begin) != 0) return 0;
  int channels = h.channels;
  bool ms = h.mode == 1 && (h.mode_extension & 2);
  bool is = h.mode == 1 && (h.mode_extension & 1);
  int granules = h.lsf ? 1 : 2;
  // Kept for both granules, because granule 1 may copy scalefactors from granule 0.
  granule_scalefactors sf[2][2];
  float xr[2][GRANULE_LINES];
  float hybrid[2][18][32];
  for (int gr = 0; gr < granules; ++gr) {
    int nonzero_end[2] = {0, 0};
    for (int ch = 0; ch < channels; ++ch) {
      const granule_side& g = d->side.gr[gr][ch];
      // Taken before the scalefactors, because the granule's length includes them.
      int start = decoder_bit_position(d);
      int preflag = g.preflag;
      if (h.lsf)
        preflag = read_scalefactors_lsf(d, g, is && ch == 1, &sf[gr][ch]);
      else
        read_scalefactors_mpeg1(d, g, gr, ch, &sf[gr][ch], &sf[0][ch]);
      // Ends the frame early; if this is granule 1, the output of granule 0 has already gone to
      // the synthesis.
      if (!decode_spectrum(d, g, sf[gr][ch], start, preflag, xr[ch], &nonzero_end[ch])) return 0;
    }
    if (channels == 2) {
      float right_coded[GRANULE_LINES];
      // Copied before the mid/side step, since m - s makes the right channel non-zero wherever the
      // mid channel is, which would hide where its coded values end.
      if (is) std::memcpy(right_coded, xr[1], sizeof(right_coded));
      if (ms) {
        for (int i = 0; i < GRANULE_LINES; ++i) {
          float m = xr[0][i], s = xr[1][i];
          xr[0][i] = m + s;
          xr[1][i] = m - s;
        }
      }
      // The positions are the right channel's scalefactors, so its granule data describes the
      // bands for both channels.
      if (is) intensity_stereo(h, d->side.gr[gr][1], sf[gr][1], xr[0], xr[1], right_coded, ms);
    }
    for (int ch = 0; ch < channels; ++ch) {
      const granule_side& g = d->side.gr[gr][ch];
      // The order matters from here: antialias and hybrid_synthesis expect subband order, and the
      // IMDCT needs antialiased lines.
      if (g.window_switching && g.block_type == 2) reorder_short(h, g, xr[ch]);
      int long_sb = long_subbands(h, g);
      antialias(xr[ch], long_sb);
      int mixed_sb = (g.window_switching && g.mixed_block)
                         ? SFB_LONG_START[h.sample_rate_index][long_band_count_mixed(h)] / 18
                         : 0;
      hybrid_synthesis(g, long_sb, mixed_sb, xr[ch], d->overlap[ch], hybrid[ch]);
    }
    // Both channels of the granule are complete at this point, so each of the 18 slots can go out
    // as a stereo pair.
    for (int t = 0; t < 18; ++t) {
      if (channels == 1) {
        synth_mono(d, hybrid[0][t], out);
      } else {
        synth_channel(d, hybrid[0][t], 0, out);
        synth_channel(d, hybrid[1][t], 1, out);
        synth_advance_stereo(out);
      }
    }
  }
  return out->clipped;
}
