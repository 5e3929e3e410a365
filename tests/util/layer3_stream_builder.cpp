/*
 * Each frame is made in two halves: build_granule draws the fields of one granule and channel and
 * collects its scalefactor and Huffman bits, then build_layer3_stream packs those bits into one
 * long run of main data and writes the matching header and side information. Headers and main data
 * stay apart until the end, because a frame's main data may begin in the slots of earlier frames;
 * only then are they interleaved. One generator seeded from the shape feeds each draw, so adding,
 * removing or reordering a draw changes everything after it.
 */
#include "util/layer3_stream_builder.h"

#include <algorithm>
#include <random>

#include "decoder/decoder_tables.h"
#include "util/bit_sink.h"

namespace dt {

namespace {

// The order matters: the index divided by 3 picks the MPEG version and the index modulo 3 is the
// header's sampling-rate field. The same index selects the row of SFB_LONG_START.
const int RATES[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// ISO/IEC 13818-3: scalefactors per partition (rows 0..2; long, short, mixed).
// Rows 3..5 serve the right channel of MPEG-2 intensity-stereo frames.
const int NSFB[6][3][4] = {{{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
                           {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
                           {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
                           {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
                           {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
                           {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};

// The side-information fields of one granule and channel, with the main-data bits they describe.
// Once build_granule returns, part2_3_length equals data.bits.
struct granule {
  int part2_3_length = 0, big_values = 0, global_gain = 0, scalefac_compress = 0;
  int window_switching = 0, block_type = 0, mixed = 0, table_select[3] = {0, 0, 0}, subblock_gain[3] = {0, 0, 0};
  int region0 = 0, region1 = 0, preflag = 0, scalefac_scale = 0, count1_table = 0;
  bit_sink data;
};

// Writes one pair with table t; x and y within the table's range.
void put_pair(bit_sink& out, int t, int x, int y) {
  int xlen = HUFFMAN_XLEN[t], linbits = HUFFMAN_LINBITS[t];
  // With linbits, 15 is an escape: x = 20 is coded as 15 and the remaining 5 follows in the
  // linbits field. The bit order is code word, x extension, x sign, y extension, y sign, and a
  // zero value has no sign bit. Signs are fixed, so x is decoded as positive and y as negative.
  int cx = std::min(x, 15), cy = std::min(y, 15);
  const huffman_code_entry& e = HUFFMAN_PAIR_CODES[HUFFMAN_PAIR_OFFSET[t] + cx * xlen + cy];
  out.put(e.code, e.length);
  if (linbits && cx == 15) out.put(static_cast<uint32_t>(x - 15), linbits);
  if (x) out.put(0, 1);
  if (linbits && cy == 15) out.put(static_cast<uint32_t>(y - 15), linbits);
  if (y) out.put(1, 1);
}

// Table t must have a nonzero xlen, since it is the divisor here; build_granule skips the other
// tables before calling.
int random_value(std::mt19937& rng, int t) {
  int xlen = HUFFMAN_XLEN[t], linbits = HUFFMAN_LINBITS[t];
  int v = static_cast<int>(rng() % xlen);
  if (rng() % 4) v = std::min(v, static_cast<int>(rng() % 4));  // mostly small values
  // Only a value still at 15 after the capping is extended. The extension uses at most 6 bits even
  // where the table allows more, so values stay at or below 15 + 63 = 78.
  if (linbits && v == 15) v += static_cast<int>(rng() % (1u << std::min(linbits, 6)));
  return v;
}

// `small_scalefactors`: scalefactors of at most 3 bits (intensity positions 0..7 only).
// `intensity_right`: the right channel of an MPEG-2 intensity-stereo frame (its own partitions).
void build_granule(std::mt19937& rng, const l3_stream_shape& shape, bool lsf, int sr_index, int max_bits,
                   bool small_scalefactors, bool intensity_right, granule* g) {
  const int* lb = SFB_LONG_START[sr_index];
  // Draws whole granules until one fits the bit limit, resetting the granule each time. The number
  // of big-value pairs is shifted right by the attempt count, so from the ninth attempt on it is 0
  // or 1 and a fit soon turns up. max_bits must not be negative, because even an empty granule has
  // 0 bits and the loop would never end.
  for (int attempt = 0;; ++attempt) {
    *g = granule{};
    g->global_gain = 110 + static_cast<int>(rng() % 40);
    g->scalefac_scale = rng() & 1;
    g->count1_table = rng() & 1;
    if (shape.short_blocks && rng() % 2) {
      g->window_switching = 1;
      static const int TYPES[3] = {1, 2, 3};
      g->block_type = TYPES[rng() % 3];
      g->mixed = (rng() % 3) == 0 && shape.mixed_blocks;
      for (int& s : g->subblock_gain) s = static_cast<int>(rng() % 8);
    }
    static const int TABLES[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                 24, 25, 26, 27, 28, 29, 30, 31};
    for (int r = 0; r < 3; ++r) g->table_select[r] = TABLES[rng() % (sizeof TABLES / sizeof TABLES[0])];
    // With window switching the side information has room for two table numbers only, and r2 = 576
    // below leaves the third region empty.
    if (g->window_switching) g->table_select[2] = 0;
    g->region0 = static_cast<int>(rng() % 16);
    // Keeps region0 + region1 + 2 at or below 22, the last boundary index. For region0 = 15,
    // region1 is drawn from 0..5.
    g->region1 = static_cast<int>(rng() % (std::min(7, 20 - g->region0) + 1));
    // At most 288 pairs, which is all 576 lines.
    int big = static_cast<int>(rng() % 289) >> std::min(attempt, 8);
    g->big_values = big;
    // Region boundaries in lines, as the decoder derives them.
    int r1, r2;
    if (g->window_switching) {
      r1 = lsf ? (g->block_type == 2 ? 36 : 54) * (sr_index == 8 ? 2 : 1) : 36;
      r2 = 576;
    } else {
      r1 = lb[std::min(g->region0 + 1, 22)];
      r2 = lb[std::min(g->region0 + g->region1 + 2, 22)];
    }
    // Scalefactors.
    bit_sink& d = g->data;
    bool short_block = g->window_switching && g->block_type == 2;
    if (!lsf) {
      // Leaving out entries 14 and 15 avoids the 4-bit lengths.
      g->scalefac_compress = static_cast<int>(rng() % (small_scalefactors ? 14 : 16));
      g->preflag = short_block ? 0 : rng() & 1;
      int s1 = SLEN1[g->scalefac_compress], s2 = SLEN2[g->scalefac_compress];
      int n1, n2;
      if (short_block) {
        // A mixed block has 8 long bands and 3 short bands of 3 windows in the first group, 8 + 9
        // = 17; a pure short block has 6 * 3 = 18.
        n1 = g->mixed ? 17 : 18;
        n2 = 18;
      } else {
        n1 = 11;
        n2 = 10;
      }
      for (int i = 0; i < n1; ++i) d.put(rng() & ((1u << s1) - 1), s1);
      for (int i = 0; i < n2; ++i) d.put(rng() & ((1u << s2) - 1), s2);
    } else {
      int sfc = static_cast<int>(rng() % 512);
      int slen[4], row;
      if (intensity_right) {
        // The lowest bit of sfc does not affect the lengths here. For example, sfc = 300 gives v =
        // 150 and lengths 4, 1, 0, 0 with row 3.
        int v = sfc >> 1;
        if (v < 180) {
          slen[0] = v / 36, slen[1] = (v % 36) / 6, slen[2] = v % 6, slen[3] = 0, row = 3;
        } else if (v < 244) {
          v -= 180;
          slen[0] = v / 16, slen[1] = (v / 4) % 4, slen[2] = v % 4, slen[3] = 0, row = 4;
        } else {
          v -= 244;
          slen[0] = v / 3, slen[1] = v % 3, slen[2] = slen[3] = 0, row = 5;
        }
      } else if (sfc < 400) {
        // Splits the 9-bit value back into four lengths, as a decoder must. For sfc = 399, 399 >>
        // 4 is 24, giving 4 and 4, and the low four bits are 15, giving 3 and 3.
        slen[0] = (sfc >> 4) / 5, slen[1] = (sfc >> 4) % 5, slen[2] = (sfc & 15) >> 2, slen[3] = sfc & 3, row = 0;
      } else if (sfc < 500) {
        int v = sfc - 400;
        slen[0] = (v >> 2) / 5, slen[1] = (v >> 2) % 5, slen[2] = v & 3, slen[3] = 0, row = 1;
      } else {
        int v = sfc - 500;
        slen[0] = v / 3, slen[1] = v % 3, slen[2] = slen[3] = 0, row = 2;
      }
      g->scalefac_compress = sfc;
      int kind = short_block ? (g->mixed ? 2 : 1) : 0;
      for (int p = 0; p < 4; ++p)
        for (int i = 0; i < NSFB[row][kind][p]; ++i) d.put(rng() & ((1u << slen[p]) - 1), slen[p]);
    }
    // Big values.
    for (int i = 0; i < big; ++i) {
      int line = 2 * i;
      int t = g->table_select[line < r1 ? 0 : line < r2 ? 1 : 2];
      // Such a table has no code words: its pairs are zeros that cost no bits, but they still take
      // up their two lines.
      if (HUFFMAN_XLEN[t] == 0) continue;
      put_pair(d, t, random_value(rng, t), random_value(rng, t));
    }
    // Count1 quadruples up to a random line.
    int quads = static_cast<int>(rng() % (((576 - 2 * big) / 4) + 1));
    if (rng() % 2) quads = std::min(quads, static_cast<int>(rng() % 8));
    for (int q = 0; q < quads; ++q) {
      int idx = static_cast<int>(rng() % 16);
      if (rng() % 2) idx &= static_cast<int>(rng() % 16);
      const huffman_quad_entry& e = HUFFMAN_QUAD_CODES[g->count1_table][idx];
      d.put(e.code, e.length);
      // Sign bits follow the code word in line order, the highest bit of idx first, and only for
      // nonzero values.
      for (int k = 3; k >= 0; --k)
        if ((idx >> k) & 1) d.put(rng() & 1, 1);
    }
    if (static_cast<int>(d.bits) <= std::min(4095, max_bits)) {
      g->part2_3_length = static_cast<int>(d.bits);
      return;
    }
  }
}

// Covers the last two header bytes and the side information up to side_end, exclusive. Bytes 4 and
// 5 are skipped because they hold the checksum itself.
uint16_t crc16(const std::vector<uint8_t>& frame, size_t side_end) {
  uint32_t crc = 0xffff;
  auto fold = [&](uint8_t byte) {
    for (int i = 7; i >= 0; --i) {
      bool bit = ((byte >> i) & 1) ^ ((crc >> 15) & 1);
      crc = (crc << 1) & 0xffff;
      if (bit) crc ^= 0x8005;
    }
  };
  fold(frame[2]);
  fold(frame[3]);
  for (size_t i = 6; i < side_end; ++i) fold(frame[i]);
  return static_cast<uint16_t>(crc);
}

}  // namespace

std::vector<uint8_t> build_layer3_stream(const l3_stream_shape& shape) {
  std::mt19937 rng(shape.seed);
  // The rate must be one of RATES; find returns index 9 for another value, which is past the end
  // of the tables.
  int sr_index = static_cast<int>(std::find(RATES, RATES + 9, shape.rate) - RATES);
  bool lsf = sr_index >= 3;
  bool mpeg25 = sr_index >= 6;
  int channels = shape.channels;
  int mode = channels == 1 ? 3 : shape.mode;
  int kbps_index = 14;  // 320 kbps (MPEG-1), 160 kbps (MPEG-2 and 2.5)
  int kbps = BITRATE_KBPS[lsf][2][kbps_index];
  // The division rounds down and the padding bit is never set, so all frames have the same length:
  // 144000 * 320 / 44100 gives 1044 bytes.
  int frame_bytes = lsf ? 72000 * kbps / shape.rate : 144000 * kbps / shape.rate;
  int side_bytes = lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32);
  int head_bytes = 4 + (shape.crc ? 2 : 0) + side_bytes;
  int granules = lsf ? 1 : 2;
  // The largest distance the main_data_begin field can hold, 8 bits or 9 bits wide.
  int max_back = lsf ? 255 : 511;

  std::vector<uint8_t> main_stream;  // all main data, frame slots back to back
  std::vector<std::vector<uint8_t>> heads;
  // slot_start and data_pos count main-data bytes only, without headers and side information,
  // which is also how main_data_begin counts.
  long slot_start = 0;
  long data_pos = 0;
  for (int f = 0; f < shape.frames; ++f) {
    int capacity = frame_bytes - head_bytes;
    int mode_ext = 0;
    if (mode == 1) mode_ext = static_cast<int>(rng() % 4) & (shape.intensity ? 3 : 2);
    if (!shape.reservoir || f == 0) data_pos = std::max(data_pos, slot_start);
    long earliest = slot_start - max_back;
    // Bytes skipped here stay zero in main_stream and belong to no granule.
    if (data_pos < earliest) data_pos = earliest;
    long room_bits = (slot_start + capacity - data_pos) * 8;
    granule g[2][2];
    // An equal share for each granule and channel. For 44100 Hz stereo without CRC, a slot holds
    // 1044 - 36 = 1008 bytes; with 511 bytes of reservoir the room is 12152 bits, or 3038 each.
    // The shares never add up to more than the room, so the packed data ends inside this slot.
    int per = static_cast<int>(room_bits / (granules * channels));
    // The left channel is drawn first and kept; a right channel that does not match it is thrown
    // away and drawn again.
    for (int gr = 0; gr < granules; ++gr)
      for (int ch = 0; ch < channels; ++ch) {
        build_granule(rng, shape, lsf, sr_index, per, mode == 1 && ch == 1, lsf && ch == 1 && (mode_ext & 1),
                      &g[gr][ch]);
        // Joint stereo wants matching block types in both channels (decoders differ otherwise).
        if (mode == 1 && ch == 1 && (g[gr][1].window_switching != g[gr][0].window_switching ||
                              g[gr][1].block_type != g[gr][0].block_type || g[gr][1].mixed != g[gr][0].mixed))
          --ch;
      }
    // Main data bits of the frame, packed.
    bit_sink md;
    for (int gr = 0; gr < granules; ++gr)
      for (int ch = 0; ch < channels; ++ch) {
        const bit_sink& d = g[gr][ch].data;
        // Granules seldom end on a byte boundary, so they are joined bit by bit, highest bit
        // first. Only the frame's data as a whole starts on a byte.
        for (size_t i = 0; i < d.bits; ++i) md.put((d.bytes[i >> 3] >> (7 - (i & 7))) & 1, 1);
      }
    // Side information.
    bit_sink side;
    side.put(static_cast<uint32_t>(slot_start - data_pos), lsf ? 8 : 9);
    side.put(0, lsf ? (channels == 1 ? 1 : 2) : (channels == 1 ? 5 : 3));
    // Zero scalefactor-sharing bits: the second granule sends its own scalefactors, as
    // build_granule writes a full set each time.
    if (!lsf)
      for (int ch = 0; ch < channels; ++ch) side.put(0, 4);
    for (int gr = 0; gr < granules; ++gr)
      for (int ch = 0; ch < channels; ++ch) {
        const granule& x = g[gr][ch];
        side.put(x.part2_3_length, 12);
        side.put(x.big_values, 9);
        side.put(x.global_gain, 8);
        side.put(x.scalefac_compress, lsf ? 9 : 4);
        side.put(x.window_switching, 1);
        if (x.window_switching) {
          side.put(x.block_type, 2);
          side.put(x.mixed, 1);
          side.put(x.table_select[0], 5);
          side.put(x.table_select[1], 5);
          for (int s : x.subblock_gain) side.put(s, 3);
        } else {
          for (int t : x.table_select) side.put(t, 5);
          side.put(x.region0, 4);
          side.put(x.region1, 3);
        }
        if (!lsf) side.put(x.preflag, 1);
        side.put(x.scalefac_scale, 1);
        side.put(x.count1_table, 1);
      }
    // Header.
    std::vector<uint8_t> head(4, 0);
    int version = mpeg25 ? 0 : lsf ? 2 : 3;
    head[0] = 0xff;
    // The lowest bit is inverted in meaning: 0 announces a CRC. MPEG-1 without CRC gives 0xfb.
    head[1] = static_cast<uint8_t>(0xe0 | (version << 3) | (1 << 1) | (shape.crc ? 0 : 1));
    head[2] = static_cast<uint8_t>(((shape.free_format ? 0 : kbps_index) << 4) | ((sr_index % 3) << 2));
    head[3] = static_cast<uint8_t>((mode << 6) | (mode_ext << 4));
    // The placeholder must go in before the side information so that this starts at byte 6, where
    // crc16 expects it.
    if (shape.crc) head.insert(head.end(), {0, 0});
    head.insert(head.end(), side.bytes.begin(), side.bytes.end());
    if (shape.crc) {
      uint16_t c = crc16(head, head.size());
      head[4] = static_cast<uint8_t>(c >> 8);
      head[5] = static_cast<uint8_t>(c);
    }
    heads.push_back(head);
    // Place the main data.
    size_t need = static_cast<size_t>(slot_start + capacity);
    if (main_stream.size() < need) main_stream.resize(need, 0);
    // This may write into slots of earlier frames, which is why no frame is output before the loop
    // has ended.
    for (size_t i = 0; i < md.bytes.size(); ++i) main_stream[data_pos + i] = md.bytes[i];
    data_pos += static_cast<long>(md.bytes.size());
    slot_start += capacity;
    if (!shape.reservoir) data_pos = slot_start;
  }
  std::vector<uint8_t> out;
  long at = 0;
  for (const auto& head : heads) {
    int capacity = frame_bytes - head_bytes;
    out.insert(out.end(), head.begin(), head.end());
    // Puts each slot of main data behind its own header, whichever frame's granules the slot
    // contains.
    out.insert(out.end(), main_stream.begin() + at, main_stream.begin() + at + capacity);
    at += capacity;
  }
  return out;
}

}  // namespace dt
