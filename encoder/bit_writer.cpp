/*
 * Packs one Layer III frame at a time into a growable byte buffer and moves the finished bytes to
 * the caller. Because main data may start in space left by earlier frames, a frame's header and
 * side information are not written where they are composed: they wait in a ring, stamped with the
 * bit position where they are due, and are copied in when the output reaches it. For a frame,
 * write_frame adds the first drain, composes the header, writes scalefactors and Huffman codes,
 * adds the second drain and checks the result against the bit reservoir. It relies on
 * end_frame_budget having set the drains and main_data_begin. copy_finished_bytes then empties the
 * buffer between frames, and flush_final_frame fills up the last frame at the end.
 */
#include "encoder/bit_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/frame_decoder.h"
#include "encoder/crc16.h"
#include "encoder/gain_analysis.h"
#include "encoder/huffman_tables.h"
#include "encoder/report.h"
#include "encoder/encoder_state.h"

namespace bitstream_tables {
#include "encoder/tables/bitstream_tables.inc"
}
using bitstream_tables::LAYER3_KBPS;
using bitstream_tables::SCALEFAC_SLEN1;
using bitstream_tables::SCALEFAC_SLEN2;

namespace {

// The encoder's name, carried first in the ancillary fill (the version text follows it).
constexpr char ANCILLARY_TAG[] = "ZEKO";

// Makes room for one more byte plus a header at byte_index. Returns false (after reporting once and
// dropping the unhanded bytes) when the buffer cannot grow.
bool ensure_room(encoder_state* state) {
  bit_writer& w = state->writer;
  // byte_index is the byte about to be filled, so the room asked for covers a complete pending
  // header at that place plus the one data byte that follows it. start_byte can then copy a header
  // without a check of its own.
  const int need = w.byte_index + PENDING_HEADER_BYTES + 1;
  if (need <= w.buffer_size) return true;
  int size = std::max(w.buffer_size, WRITER_BUFFER_SIZE);
  while (size < need) size *= 2;
  uint8_t* grown = new (std::nothrow) uint8_t[size];
  if (grown == nullptr) {
    if (!w.overflowed) report_error(state, "Error: bit writer buffer full, output bytes lost\n");
    w.overflowed = 1;
    w.byte_index = 0;
    return false;
  }
  // The whole old buffer is copied, not just the part up to byte_index, and this must happen
  // before reset frees it.
  if (w.buffer) std::memcpy(grown, w.buffer.get(), static_cast<size_t>(w.buffer_size));
  w.buffer.reset(grown);
  w.buffer_size = size;
  return true;
}

// Starts a new output byte; inserts the oldest pending header first when it is due here.
void start_byte(encoder_state* state, bool look_at_ring) {
  bit_writer& w = state->writer;
  w.free_bits = 8;
  ++w.byte_index;
  if (!ensure_room(state)) return;
  if (look_at_ring) {
    pending_header& h = w.header_ring[w.ring_tail];
    // The test is for equality, so it relies on headers falling due on byte boundaries and on
    // bits_written passing through each due position. Positions count header bits too, which is
    // why bits_written moves on by the header's size below.
    if (h.due_bit == w.bits_written) {
      std::memcpy(&w.buffer[w.byte_index], h.bytes, static_cast<size_t>(state->sideinfo_len));
      w.byte_index += state->sideinfo_len;
      w.bits_written += 8 * state->sideinfo_len;
      w.ring_tail = (w.ring_tail + 1) % MAX_HEADER_BUF;
      if (!ensure_room(state)) return;
    }
  }
  // put_bits_common only ORs bits in, so a new byte must start at zero; after copy_finished_bytes
  // the buffer still holds old output here.
  w.buffer[w.byte_index] = 0;
}

// Writes the low n bits of value, highest bit first, in pieces that fit the current byte. With n =
// 10 and 3 free bits, value >> 7 fills the byte, then the remaining 7 bits go to the top of the
// next byte and leave free_bits at 1. With n = 0 nothing happens.
void put_bits_common(encoder_state* state, uint32_t value, int n, bool look_at_ring) {
  bit_writer& w = state->writer;
  while (n > 0) {
    // A byte is started only when a bit is waiting for it. Output that ends exactly at a due
    // position therefore leaves that header pending, and count_flushbits has to allow for this.
    if (w.free_bits == 0) start_byte(state, look_at_ring);
    const int k = std::min(n, w.free_bits);
    n -= k;
    w.free_bits -= k;
    // Here n is already the number of bits still to come after this piece. Shifting a 32-bit value
    // by 32 or more is undefined, so positions above bit 31 are sent as zeros.
    const uint32_t piece = (n >= 32 ? 0 : value >> n) & ((1u << k) - 1u);
    w.buffer[w.byte_index] = static_cast<uint8_t>(w.buffer[w.byte_index] | (piece << w.free_bits));
    w.bits_written += k;
  }
}

// Appends bits to a header being composed.
void put_header_bits(pending_header& h, uint32_t value, int n) {
  while (n > 0) {
    const int byte = h.fill_bits >> 3;
    // With fill_bits = 12 the target is byte 1 with 4 bits free, and the piece lands just below
    // the bits already there.
    const int free = 8 - (h.fill_bits & 7);
    const int k = std::min(n, free);
    n -= k;
    const uint32_t piece = (value >> n) & ((1u << k) - 1u);
    h.bytes[byte] = static_cast<uint8_t>(h.bytes[byte] | (piece << (free - k)));
    h.fill_bits += k;
  }
}

// Appends the side information of one granule and channel. A decoder finds the fields purely by
// their order and widths, so neither may change without the other end. The length sent must equal
// the bits that write_main_data later produces for this granule.
void put_granule_fields(encoder_state* state, pending_header& h, granule_info& g) {
  const bool mpeg1 = state->mpeg_version == 1;
  put_header_bits(h, static_cast<uint32_t>(g.part2_3_length + g.part2_bits), SI_PART2_3_LENGTH_BITS);
  put_header_bits(h, static_cast<uint32_t>(g.big_values / 2), SI_BIG_VALUES_BITS);
  put_header_bits(h, static_cast<uint32_t>(g.global_gain), SI_GLOBAL_GAIN_BITS);
  put_header_bits(h, static_cast<uint32_t>(g.scalefac_compress),
                  mpeg1 ? SI_SCALEFAC_COMPRESS_BITS_MPEG1 : SI_SCALEFAC_COMPRESS_BITS_MPEG2);
  // Table 14 is not defined by the standard; it stands for table 16 with the same code words.
  for (int& t : g.table_select) {
    // This changes the granule itself, so write_big_values later sees 16 as well.
    if (t == 14) t = 16;
  }
  // With window switching the region counts are not sent and only two table numbers are; the
  // decoder assumes fixed region boundaries. The third table number is sent only for normal
  // blocks.
  if (g.block_type != 0) {
    put_header_bits(h, 1, SI_WINDOW_SWITCHING_BITS);
    put_header_bits(h, static_cast<uint32_t>(g.block_type), SI_BLOCK_TYPE_BITS);
    put_header_bits(h, static_cast<uint32_t>(g.mixed_block_flag), SI_MIXED_BLOCK_BITS);
    for (int i = 0; i < 2; ++i) put_header_bits(h, static_cast<uint32_t>(g.table_select[i]), SI_TABLE_SELECT_BITS);
    for (int i = 0; i < 3; ++i) put_header_bits(h, static_cast<uint32_t>(g.subblock_gain[i]), SI_SUBBLOCK_GAIN_BITS);
  } else {
    put_header_bits(h, 0, SI_WINDOW_SWITCHING_BITS);
    for (int i = 0; i < 3; ++i) put_header_bits(h, static_cast<uint32_t>(g.table_select[i]), SI_TABLE_SELECT_BITS);
    put_header_bits(h, static_cast<uint32_t>(g.region0_count), SI_REGION0_COUNT_BITS);
    put_header_bits(h, static_cast<uint32_t>(g.region1_count), SI_REGION1_COUNT_BITS);
  }
  if (mpeg1) put_header_bits(h, static_cast<uint32_t>(g.preflag), SI_PREFLAG_BITS);
  put_header_bits(h, static_cast<uint32_t>(g.scalefac_scale), SI_SCALEFAC_SCALE_BITS);
  put_header_bits(h, static_cast<uint32_t>(g.count1table_select), SI_COUNT1TABLE_SELECT_BITS);
}

// Covers the last two bytes of the frame header and the side information, and skips bytes 4 and 5,
// which hold the CRC itself. The result is thus the same whether or not a CRC has been stored
// already. sideinfo_len counts the 4 header bytes and the 2 CRC bytes too.
uint16_t header_crc(const uint8_t* frame, int sideinfo_len) {
  uint16_t crc = FRAME_CRC_INIT;
  crc = frame_crc_byte(crc, frame[2]);
  crc = frame_crc_byte(crc, frame[3]);
  for (int i = 6; i < sideinfo_len; ++i) crc = frame_crc_byte(crc, frame[i]);
  return crc;
}

// Feeds copied-out audio bytes to the measuring decoder (peak and loudness of what was really
// encoded). Returns 0, or -6 when the loudness analysis fails.
int measure_decoded_bytes(encoder_state* state, const uint8_t* bytes, int n) {
  frame_decoder* decoder = state->measuring_decoder;
  if (decoder == nullptr) return 0;
  // Each decode call may deliver one full frame per channel, so the two measuring buffers must be
  // able to hold it.
  static_assert(MEASURE_SAMPLES == DECODER_MAX_FRAME_SAMPLES);
  float* left = state->writer.measure_left;
  float* right = state->writer.measure_right;
  int got = decode_chunk_float(decoder, bytes, static_cast<size_t>(n), left, right);
  while (got != 0) {
    if (got < 0) return 0;  // a decoding error adds nothing to peak and loudness
    const int channels = decoder_channels(decoder) == 2 ? 2 : 1;
    if (state->find_peak) {
      for (int c = 0; c < channels; ++c) {
        const float* s = c == 0 ? left : right;
        for (int i = 0; i < got; ++i) {
          // peak_sample carries over from call to call and holds the largest magnitude so far;
          // testing s and -s covers both signs.
          if (s[i] > state->peak_sample) {
            state->peak_sample = s[i];
          } else if (-s[i] > state->peak_sample) {
            state->peak_sample = -s[i];
          }
        }
      }
    }
    if (state->find_loudness && gain_analyze(&state->gain, left, right, got, channels) == 0) return -6;
    // One chunk can complete several frames. Calling again with no new input drains them one by
    // one until the decoder returns 0.
    got = decode_chunk_float(decoder, nullptr, 0, left, right);
  }
  return 0;
}

}  // namespace

// Gives -1 for an index outside 0..14, so 15, which the header field could hold, is rejected.
// Every version other than 1 shares row 0 of the table.
int layer3_bitrate_kbps(int mpeg_version, int bitrate_index) {
  if (bitrate_index < 0 || bitrate_index > 14) return -1;
  return LAYER3_KBPS[mpeg_version == 1 ? 1 : 0][bitrate_index];
}

// Resets the writer for a new stream and keeps a buffer that already exists. Returns -2 if the
// first allocation fails, in which case the positions and the reservoir are left as they were.
int bit_writer_init(encoder_state* state) {
  bit_writer& w = state->writer;
  if (!w.buffer) {
    w.buffer.reset(new (std::nothrow) uint8_t[WRITER_BUFFER_SIZE]);
    if (!w.buffer) {
      w.buffer_size = 0;
      return -2;
    }
    w.buffer_size = WRITER_BUFFER_SIZE;
  }
  w.ring_head = 0;
  w.ring_tail = 0;
  // The first header is due at bit 0; compose_header derives each later position from the one
  // before it.
  w.header_ring[0].due_bit = 0;
  w.bits_written = 0;
  w.free_bits = 0;
  // Index -1 with no free bits means no byte is open, so the first append starts byte 0.
  w.byte_index = -1;
  w.ancillary_bit = 0;
  w.overflowed = 0;
  state->reservoir.ResvSize = 0;
  return 0;
}

// Size of the current frame including header and side information, or 0 when the bitrate or sample
// rate is not usable. MPEG-1 at 128 kbps and 44100 Hz gives 2 * 72000 * 128 / 44100 = 417 whole
// bytes, so 3336 bits, or 3344 with padding_bit set. Bitrate index 0 takes the rate from
// cbr_bitrate_kbps instead.
int frame_bits(const encoder_state* state) {
  int kbps = state->bitrate_index == 0 ? state->cbr_bitrate_kbps
                                       : layer3_bitrate_kbps(state->mpeg_version, state->bitrate_index);
  if (kbps <= 0 || state->output_rate_hz <= 0) return 0;
  const long long bytes = (state->mpeg_version + 1) * 72000LL * kbps / state->output_rate_hz;
  return static_cast<int>(8 * (bytes + state->padding_bit));
}

void put_bits(encoder_state* state, uint32_t value, int n) { put_bits_common(state, value, n, true); }

// Appends bytes that are not part of a frame. The ring is bypassed because the first header is due
// at bit 0 and would otherwise be inserted, still uncomposed, before the first raw byte.
void put_raw_bytes(encoder_state* state, int byte, int count) {
  bit_writer& w = state->writer;
  for (int c = 0; c < count; ++c) {
    put_bits_common(state, static_cast<uint32_t>(byte) & 0xFFu, 8, false);
    // Moving every due position along with bits_written keeps the distance to the next header
    // unchanged.
    for (pending_header& h : w.header_ring) h.due_bit += 8;
  }
}

// Fills the ring slot at ring_head and puts nothing in the output; start_byte copies the slot when
// its position comes up. bits_per_frame sets how far behind this header the next one is due.
void compose_header(encoder_state* state, int bits_per_frame) {
  bit_writer& w = state->writer;
  side_info& side = state->l3_side;
  pending_header& h = w.header_ring[w.ring_head];
  const bool mpeg1 = state->mpeg_version == 1;
  const int channels = state->output_channels;
  h.fill_bits = 0;
  // Slots are reused and put_header_bits only ORs, so bits of an older header would otherwise show
  // through.
  std::memset(h.bytes, 0, sizeof h.bytes);

  // The twelfth sync bit is 0 for rates below 16000 Hz, which is how MPEG-2.5 is marked.
  put_header_bits(h, state->output_rate_hz < 16000 ? 0xFFE : 0xFFF, HDR_SYNC_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->mpeg_version), HDR_ID_BITS);
  put_header_bits(h, 1, HDR_LAYER_BITS);
  // The field is inverted: 0 announces that a CRC follows the header.
  put_header_bits(h, state->crc_protection ? 0 : 1, HDR_PROTECTION_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->bitrate_index), HDR_BITRATE_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->sample_rate_index), HDR_SAMPLERATE_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->padding_bit), HDR_PADDING_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->private_bit), HDR_PRIVATE_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->channel_mode), HDR_MODE_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->mode_extension), HDR_MODE_EXT_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->copyright_bit), HDR_COPYRIGHT_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->original_bit), HDR_ORIGINAL_BITS);
  put_header_bits(h, static_cast<uint32_t>(state->emphasis), HDR_EMPHASIS_BITS);
  // Reserves the 16 bits that store_frame_crc fills in once the side information is complete.
  if (state->crc_protection) put_header_bits(h, 0, HDR_CRC_BITS);

  if (mpeg1) {
    put_header_bits(h, static_cast<uint32_t>(side.main_data_begin), SI_MAIN_DATA_BEGIN_BITS_MPEG1);
    put_header_bits(h, static_cast<uint32_t>(side.private_bits),
                    channels == 2 ? SI_PRIVATE_BITS_MPEG1_STEREO : SI_PRIVATE_BITS_MPEG1_MONO);
    for (int ch = 0; ch < channels; ++ch) {
      for (int band = 0; band < 4; ++band) put_header_bits(h, static_cast<uint32_t>(side.scfsi[ch][band]), SI_SCFSI_BITS);
    }
    for (int gr = 0; gr < 2; ++gr) {
      for (int ch = 0; ch < channels; ++ch) put_granule_fields(state, h, side.granules[gr][ch]);
    }
  } else {
    put_header_bits(h, static_cast<uint32_t>(side.main_data_begin), SI_MAIN_DATA_BEGIN_BITS_MPEG2);
    // In MPEG-2 the private field is 1 bit for mono and 2 for stereo, so the channel count serves
    // as its width.
    put_header_bits(h, static_cast<uint32_t>(side.private_bits), channels);
    for (int ch = 0; ch < channels; ++ch) put_granule_fields(state, h, side.granules[0][ch]);
  }

  // This has to follow the last side information field, since the CRC covers them all.
  if (state->crc_protection) store_frame_crc(state, h.bytes);

  const int old = w.ring_head;
  w.ring_head = (w.ring_head + 1) % MAX_HEADER_BUF;
  w.header_ring[w.ring_head].due_bit = w.header_ring[old].due_bit + bits_per_frame;
  // Equal indices otherwise mean an empty ring, so a ring filled to the last slot could not be
  // told from one with nothing pending.
  if (w.ring_head == w.ring_tail) report_error(state, "Error: MAX_HEADER_BUF too small in bitstream.c \n");
}

// Expects a frame whose header and side information are complete, with room for the CRC in bytes 4
// and 5; the high byte goes first.
void store_frame_crc(const encoder_state* state, uint8_t* frame) {
  const uint16_t crc = header_crc(frame, state->sideinfo_len);
  frame[4] = static_cast<uint8_t>(crc >> 8);
  frame[5] = static_cast<uint8_t>(crc & 0xFF);
}

// Huffman-codes the lines start..end-1 two at a time and returns the bits written. Magnitudes come
// from quantized and signs from coeffs. Table 0 stands for a region of zeros and sends nothing, as
// does an empty range. start and end should be an even distance apart, because q[i + 1] is read
// for each pair.
int write_pairs(encoder_state* state, granule_info* granule, int table, int start, int end) {
  if (table <= 0 || table >= COUNT1_TABLE_A || start >= end) return 0;
  if (table == 14) table = 16;  // the same code words, each 15 followed by its escape bit
  const huffman_table& t = HUFFMAN_TABLES.table[table];
  if (t.codes == nullptr) return 0;
  const int linbits = t.linbits;
  const int* q = granule->quantized;
  const float* sign = granule->coeffs;
  int bits = 0;
  end = std::min(end, GRANULE_LINES);
  for (int i = start; i < end; i += 2) {
    int x = q[i];
    int y = q[i + 1];
    uint32_t ext = 0;
    int ext_bits = 0;
    int index;
    if (table >= 16) {
      // Values of 15 and more are sent as 15 followed by the excess in linbits bits.
      if (x >= 15) {
        ext = static_cast<uint32_t>(x - 15);
        ext_bits = linbits;
        x = 15;
      }
      if (x != 0) {
        // ext collects what follows the code word, in the order x excess, x sign, y excess, y
        // sign. With linbits 4, x = 17 positive and y = 3 negative, the index is 16 * 15 + 3 =
        // 243; the excess 2 gives 0010, then come the signs 0 and 1, so ext is 001001 in 6 bits.
        ext = (ext << 1) | (sign[i] < 0.0f ? 1u : 0u);
        ++ext_bits;
      }
      if (y >= 15) {
        ext = (ext << linbits) | static_cast<uint32_t>(y - 15);
        ext_bits += linbits;
        y = 15;
      }
      index = 16 * x + y;
    } else {
      // A value the table cannot hold would index past it; it is clipped (the granule was counted
      // with a table that fits, so this only guards against a caller's mistake).
      x = std::min(x, t.row_length - 1);
      y = std::min(y, t.row_length - 1);
      if (x != 0) {
        ext = sign[i] < 0.0f ? 1u : 0u;
        ext_bits = 1;
      }
      index = x * t.row_length + y;
    }
    if (y != 0) {
      ext = (ext << 1) | (sign[i + 1] < 0.0f ? 1u : 0u);
      ++ext_bits;
    }
    // The stored length includes the sign bits of the pair.
    const int code_bits = t.lengths[index] - (x != 0) - (y != 0);
    put_bits(state, t.codes[index], code_bits);
    put_bits(state, ext, ext_bits);
    bits += code_bits + ext_bits;
  }
  return bits;
}

// Codes the lines from big_values to count1_end in groups of four, where only zero or non-zero
// matters, so magnitudes here must not exceed 1. Lines past the last full group are not sent.
int write_quadruples(encoder_state* state, const granule_info* granule) {
  const huffman_table& t = HUFFMAN_TABLES.table[granule->count1table_select ? COUNT1_TABLE_B : COUNT1_TABLE_A];
  const int* q = granule->quantized;
  const float* sign = granule->coeffs;
  const int end = std::min(granule->count1_end, GRANULE_LINES);
  int bits = 0;
  for (int i = granule->big_values; i + 3 < end; i += 4) {
    const int index = 8 * (q[i] != 0) + 4 * (q[i + 1] != 0) + 2 * (q[i + 2] != 0) + (q[i + 3] != 0);
    // The stored code word leaves room below it for the signs of the non-zero values.
    uint32_t code = t.codes[index];
    int shift = 0;
    for (int k = 0; k < 4; ++k) {
      if (q[i + k] != 0) ++shift;
    }
    for (int k = 0; k < 4; ++k) {
      if (q[i + k] != 0) {
        --shift;
        // The first non-zero value takes the highest sign bit. For 1, 0, 1, 0 the index is 8 + 2 =
        // 10 and shift starts at 2, so the first sign goes to bit 1 and the second to bit 0.
        if (sign[i + k] < 0.0f) code |= 1u << shift;
      }
    }
    put_bits(state, code, t.lengths[index]);
    bits += t.lengths[index];
  }
  return bits;
}

namespace {

// Returns the bits written. MPEG-1 derives two field widths from scalefac_compress and changes
// from the first to the second at slen1_sfb_count; the other versions use four partitions, each
// with its own count and width. A width of 0 sends nothing for that band.
int write_scalefactors(encoder_state* state, const granule_info& g) {
  int bits = 0;
  if (state->mpeg_version == 1) {
    const int slen1 = SCALEFAC_SLEN1[g.scalefac_compress & 15];
    const int slen2 = SCALEFAC_SLEN2[g.scalefac_compress & 15];
    for (int s = 0; s < g.sfb_count && s < SFB_SLOTS; ++s) {
      if (g.scalefacs[s] == -1) continue;  // shared with granule 0 through scfsi
      const int slen = s < g.slen1_sfb_count ? slen1 : slen2;
      // Other negative values are sent as 0, since their sign bits would otherwise end up in the
      // field.
      put_bits(state, static_cast<uint32_t>(std::max(g.scalefacs[s], 0)), slen);
      bits += slen;
    }
  } else if (g.partition_sizes != nullptr) {
    int s = 0;
    for (int part = 0; part < 4; ++part) {
      for (int i = 0; i < g.partition_sizes[part] && s < SFB_SLOTS; ++i, ++s) {
        put_bits(state, static_cast<uint32_t>(std::max(g.scalefacs[s], 0)), g.slen[part]);
        bits += g.slen[part];
      }
    }
  }
  return bits;
}

// Splits the lines below big_values into regions and codes each with its own table. Capping each
// boundary at big_values makes regions beyond it empty, and write_pairs then returns 0 for them.
int write_big_values(encoder_state* state, granule_info& g) {
  int bits = 0;
  if (g.block_type == 2) {
    const int b = std::min(3 * state->short_band_start[3], g.big_values);
    bits += write_pairs(state, &g, g.table_select[0], 0, b);
    bits += write_pairs(state, &g, g.table_select[1], b, g.big_values);
  } else {
    // The counts are stored as one less than the number of bands. With region0_count 5 and
    // region1_count 2, region 0 ends at band 6 and region 1 at band 5 + 2 + 2 = 9.
    const int r0 = std::clamp(g.region0_count + 1, 0, 22);
    const int r1 = std::clamp(g.region0_count + g.region1_count + 2, 0, 22);
    const int b1 = std::min(state->long_band_start[r0], g.big_values);
    const int b2 = std::min(state->long_band_start[r1], g.big_values);
    bits += write_pairs(state, &g, g.table_select[0], 0, b1);
    bits += write_pairs(state, &g, g.table_select[1], b1, b2);
    // For block types 1 and 3 the header carries no third table number, so the region counts must
    // make this range empty.
    bits += write_pairs(state, &g, g.table_select[2], b2, g.big_values);
  }
  return bits;
}

}  // namespace

// Writes granule by granule and, within each, channel by channel, in the order a decoder reads
// them. The returned total leaves out headers that start_byte inserts on the way, since
// write_frame counts the header separately.
int write_main_data(encoder_state* state) {
  int bits = 0;
  const int granules = state->mpeg_version == 1 ? 2 : 1;
  for (int gr = 0; gr < granules; ++gr) {
    for (int ch = 0; ch < state->output_channels; ++ch) {
      granule_info& g = state->l3_side.granules[gr][ch];
      bits += write_scalefactors(state, g);
      bits += write_big_values(state, g);
      bits += write_quadruples(state, &g);
    }
  }
  return bits;
}

void write_ancillary(encoder_state* state, int n) {
  bit_writer& w = state->writer;
  // Text goes out in whole bytes only. With n = 44 the four tag letters use 32 bits, the remaining
  // 12 are too few for the version text, and the loop below fills them.
  for (int i = 0; ANCILLARY_TAG[i] != '\0' && n >= 8; ++i, n -= 8) {
    put_bits(state, static_cast<uint8_t>(ANCILLARY_TAG[i]), 8);
  }
  if (n >= 32) {
    const char* version = get_version();
    for (int i = 0; version[i] != '\0' && n >= 8; ++i, n -= 8) put_bits(state, static_cast<uint8_t>(version[i]), 8);
  }
  // Single bits, alternating when the reservoir is in use (all 0 without it), up to 16 per append.
  while (n > 0) {
    const int k = std::min(n, 16);
    uint32_t pattern = 0;
    if (!state->reservoir_disabled) {
      // The pattern is cut from the top so that its first bit equals ancillary_bit. After an odd
      // count the next bit must be the opposite: 3 bits from state 0 give 010, and the next append
      // starts with 1.
      pattern = (w.ancillary_bit ? 0xAAAAu : 0x5555u) >> (16 - k);
      w.ancillary_bit ^= k & 1;
    }
    put_bits(state, pattern, k);
    n -= k;
  }
}

// Returns how many bits must still be written to reach the end of the last composed frame. It uses
// frame_bits, so bitrate_index and padding_bit must still be those of that frame.
int count_flushbits(encoder_state* state) {
  bit_writer& w = state->writer;
  const int last = (w.ring_head + MAX_HEADER_BUF - 1) % MAX_HEADER_BUF;
  int flushbits = w.header_ring[last].due_bit - w.bits_written;
  // An empty ring whose last entry is not yet behind us means no frame was ever composed (only raw
  // bytes so far): there is no frame to complete.
  if (flushbits >= 0 && w.ring_head == w.ring_tail) return 0;
  if (flushbits >= 0) {
    // Headers from ring_tail to last are still to be inserted and take up part of the distance
    // without any fill. Last header due at 10000, 9000 bits written, one pending header of 288
    // bits and a frame of 3336 bits give 1000 - 288 + 3336 = 4048. With 12000 bits written that
    // header is already out, and the result is -2000 + 3336 = 1336.
    int pending = last - w.ring_tail + 1;
    if (last < w.ring_tail) pending += MAX_HEADER_BUF;
    flushbits -= pending * 8 * state->sideinfo_len;
  }
  flushbits += frame_bits(state);
  if (flushbits < 0) report_error(state, "strange error flushing buffer ... \n");
  return flushbits;
}

int write_frame(encoder_state* state) {
  side_info& side = state->l3_side;
  reservoir_state& resv = state->reservoir;
  bit_writer& w = state->writer;
  const int bits_per_frame = frame_bits(state);

  // This drain belongs to the space before the new header. end_frame_budget limits it to
  // main_data_begin bytes, so it can reach the header's due position but not pass it. The header
  // must then be in the ring before main data is written, because that data may cross the
  // position.
  write_ancillary(state, side.resv_drain_pre);
  compose_header(state, bits_per_frame);
  int bits = 8 * state->sideinfo_len;
  bits += write_main_data(state);
  write_ancillary(state, side.resv_drain_post);
  bits += side.resv_drain_post;

  // Whatever the frame leaves unused lets the next one start earlier. A frame of 3336 bits with
  // 288 of header and 2800 of data adds (3336 - 3088) / 8 = 31 bytes; a frame that used more than
  // its own size lowers the value.
  side.main_data_begin += (bits_per_frame - bits) / 8;

  // Bit positions in the ring, the reservoir's count and main_data_begin describe the same free
  // space. A mismatch here is only reported, while one in the next check also makes the function
  // return -1.
  if (count_flushbits(state) != resv.ResvSize) {
    report_error(state, "Internal buffer inconsistency. flushbits <> ResvSize");
  }
  int result = 0;
  if (8 * side.main_data_begin != resv.ResvSize) {
    result = -1;
    report_error(state,
                 "bit reservoir error: \n"
                 "l3_side->main_data_begin: %i \n"
                 "Resvoir size:             %i \n"
                 "resv drain (post)         %i \n"
                 "resv drain (pre)          %i \n"
                 "header and sideinfo:      %i \n"
                 "data bits:                %i \n"
                 "total bits:               %i (remainder: %i) \n"
                 "bitsperframe:             %i \n",
                 8 * side.main_data_begin, resv.ResvSize, side.resv_drain_post, side.resv_drain_pre,
                 8 * state->sideinfo_len, bits - 8 * state->sideinfo_len - side.resv_drain_post, bits, bits % 8,
                 bits_per_frame);
    report_error(state, "This is a fatal error.  It has several possible causes:");
    report_error(state, "90%%  ZEKO compiled with buggy version of gcc using advanced optimizations");
    report_error(state, " 9%%  Your system is overclocked");
    report_error(state, " 1%%  bug in ZEKO encoding library");
    // main_data_begin goes into the next header, so the reservoir is brought into line with it and
    // not the reverse.
    resv.ResvSize = 8 * side.main_data_begin;
  }

  // Only the distance between due_bit and bits_written matters, so subtracting the same amount
  // from both keeps the counters from overflowing in a long stream.
  if (w.bits_written > BITS_WRITTEN_REBASE) {
    for (pending_header& h : w.header_ring) h.due_bit -= w.bits_written;
    w.bits_written = 0;
  }
  return result;
}

// Fills the last frame to its full length; headers still pending are inserted by put_bits along
// the way. It must run before the final copy_finished_bytes. The reservoir is empty afterwards, so
// a following frame cannot reach back into this one.
void flush_final_frame(encoder_state* state) {
  const int flushbits = count_flushbits(state);
  if (flushbits < 0) return;
  write_ancillary(state, flushbits);
  state->reservoir.ResvSize = 0;
  state->l3_side.main_data_begin = 0;
}

// Moves all buffered bytes to out and returns their number. An out_size of 0 turns the size check
// off; on -1 nothing is consumed, so the call can be repeated with a larger buffer.
int copy_finished_bytes(encoder_state* state, uint8_t* out, int out_size, int is_audio) {
  bit_writer& w = state->writer;
  const int n = w.byte_index + 1;
  if (n <= 0) return 0;
  if ((out_size != 0 && n > out_size) || out == nullptr) return -1;
  std::memcpy(out, w.buffer.get(), static_cast<size_t>(n));
  w.byte_index = -1;
  // The last byte leaves with the others, so output must stand on a byte boundary here.
  // bits_written is kept, because the due positions in the ring are counted from the same origin.
  w.free_bits = 0;
  // Bytes that are not audio stay out of the music CRC, the music length and the measurements.
  if (!is_audio) return n;
  w.music_crc = reflected_crc16(w.music_crc, out, n);
  state->seek_table.music_length += n;
  // By now the bytes are in out and gone from the buffer, so -6 reports a failed measurement and
  // not lost output.
  if (state->decode_to_measure && measure_decoded_bytes(state, out, n) < 0) return -6;
  return n;
}
