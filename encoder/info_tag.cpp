/*
 * Keeps a placeholder MPEG Layer III frame at the head of the stream and later replaces it with a
 * finished frame holding the Xing or Info header, a seek table and encoder details. The encoder
 * state's seek_table is shared by each stage: init_info_tag resets it and emits the blank frame,
 * add_seek_frame feeds it bitrates, and build_tag_frame turns it into bytes. rewrite_info_tag then
 * puts those bytes over the blank frame, so it needs the audio finished and the settings behind
 * the frame size unchanged since init. parse_info_tag is the independent reading side and uses no
 * encoder state.
 */
#include "encoder/info_tag.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "encoder/bit_writer.h"
#include "encoder/crc16.h"
#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"
#include "encoder/report.h"

namespace bitstream_tables {
#include "encoder/tables/bitstream_tables.inc"
}
using bitstream_tables::HEADER_SAMPLE_RATES;
using bitstream_tables::LAYER3_KBPS;

namespace {

constexpr int SHORT_VERSION_BYTES = 9;  // the short version text, without a terminator

// Low nibble of the revision-and-method byte by bitrate_mode 0..6.
constexpr uint8_t METHOD_BY_MODE[7] = {1, 5, 3, 2, 4, 0, 3};

// Null comes back for a null handle, a wrong marker or a handle without state, so callers need
// just one null test.
encoder_state* valid_state(encoder_params* params) {
  if (params == nullptr || params->validity_marker != ENCODER_VALID_MARKER) return nullptr;
  return params->state;
}

// Writes big-endian, filling from the last byte backwards; bits that do not fit in the given byte
// count are dropped.
void put_be(uint8_t* at, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

uint32_t get_be(const uint8_t* at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | at[i];
  return v;
}

// With a variable or average bitrate no single rate describes the stream, so the tag frame gets a
// fixed rate per MPEG version. tag_frame_bytes and tag_frame_header must both use this value, or
// the header would announce a different length from the one written.
int tag_kbps(const encoder_state* state) {
  if (state->bitrate_mode == RATE_CBR) return state->cbr_bitrate_kbps;
  if (state->mpeg_version == 1) return 128;
  return state->output_rate_hz >= 16000 ? 64 : 32;
}

// The division truncates because the header never sets the padding bit: 128 kbps at 44100 Hz in
// MPEG-1 gives 2 * 72000 * 128 / 44100 = 417 bytes. Non-positive rates give 0, which fails
// init_info_tag's size check and so turns the tag off.
int tag_frame_bytes(const encoder_state* state) {
  const int kbps = tag_kbps(state);
  if (kbps <= 0 || state->output_rate_hz <= 0) return 0;
  return static_cast<int>((state->mpeg_version + 1) * 72000LL * kbps / state->output_rate_hz);
}

int stereo_mode_code(const encoder_state* state) {
  switch (state->channel_mode) {
    case MODE_STEREO: return 1;
    case MODE_JOINT_STEREO: return state->force_mid_side ? 4 : 3;
    case MODE_DUAL_CHANNEL: return 2;
    case MODE_MONO: return 0;
    default: return 7;
  }
}

int source_rate_code(int rate) {
  if (rate <= 32000) return 0;
  if (rate == 48000) return 2;
  if (rate > 48000) return 3;
  return 1;
}

// One matching condition is enough to set bit 0x20 of block byte 28. A disabled reservoir counts
// only at a constant bitrate below 320 kbps.
bool non_optimal(const encoder_state* state) {
  return state->short_block_policy == 2 || state->short_block_policy == 3 ||
         (state->lowpass_hz == -1 && state->highpass_hz == -1) ||
         (state->reservoir_disabled && state->bitrate_mode == RATE_CBR && state->cbr_bitrate_kbps < 320) ||
         state->ignore_ath || state->use_ath_only || state->ath_formula == 0 || state->input_rate_hz <= 32000;
}

// The 40-byte encoder-info block, without its tag CRC (bytes 38 and 39).
void fill_encoder_info(const encoder_params* params, const encoder_state* state, uint8_t* block) {
  // Reads music_length and music_crc as they stand, so the block is only right once the audio has
  // been written. The memset matters: fields skipped below, and the tail of a short version text,
  // must be 0.
  const vbr_seek_table& table = state->seek_table;
  std::memset(block, 0, ENCODER_INFO_SIZE);

  // A vbr_quality of 4 and a quality_level of 3 give (10 - 4) * 10 - 3 = 57. The floor of 0 keeps
  // a negative result from wrapping to a huge unsigned number.
  put_be(block + 0, static_cast<uint32_t>(std::max((10 - params->vbr_quality) * 10 - params->quality_level, 0)), 4);
  const char* version = get_short_version();
  for (int i = 0; i < SHORT_VERSION_BYTES && version[i] != '\0'; ++i) block[4 + i] = static_cast<uint8_t>(version[i]);
  const int mode = state->bitrate_mode;
  block[13] = (mode >= 0 && mode <= 6) ? METHOD_BY_MODE[mode] : 0;
  // Stored in units of 100 Hz, rounded: 16000 Hz gives 160, and anything above 25500 Hz is held at
  // 255.
  block[14] = static_cast<uint8_t>(std::clamp(static_cast<int>(state->lowpass_hz / 100.0 + 0.5), 0, 255));

  if (state->find_peak) {
    // Scales so that a sample of 32767 becomes 8388608 (2 to the 23rd). The limit is applied
    // before the cast because converting an out-of-range double to an integer is undefined.
    const double peak = std::fabs(std::trunc(state->peak_sample / 32767.0 * 8388608.0 + 0.5));
    put_be(block + 15, static_cast<uint32_t>(std::min(peak, 4294967295.0)), 4);
  }
  if (state->find_loudness) {
    // Sign and magnitude, not two's complement: 0x200 is the sign bit, so 65 gives 0x2C41 and -65
    // gives 0x2E41. The clamp to 510 keeps the magnitude in the nine bits below the sign.
    const int g = std::clamp(state->track_gain_tenths, -510, 510);
    put_be(block + 19, static_cast<uint32_t>(g >= 0 ? 0x2C00 + g : 0x2E00 - g), 2);
  }
  // Bytes 21-22: audiophile gain, always 0.

  int flags = (state->ath_formula & 15) | 0x10 | (state->safe_joint ? 0x20 : 0);
  // A gapless_total of -1 means no gapless set. Otherwise 0x80 says a track comes before this one
  // and 0x40 that one follows; the middle track of three gets both.
  if (params->gapless_total != -1) {
    if (params->gapless_index > 0) flags |= 0x80;
    if (params->gapless_index < params->gapless_total - 1) flags |= 0x40;
  }
  block[23] = static_cast<uint8_t>(flags);

  int kbps;
  if (mode == RATE_ABR) {
    kbps = state->abr_target_kbps;
  } else if (mode == RATE_CBR) {
    kbps = state->cbr_bitrate_kbps;
  } else {
    kbps = layer3_bitrate_kbps(state->mpeg_version, state->vbr_min_index);
  }
  block[24] = static_cast<uint8_t>(std::clamp(kbps, 0, 255));

  // Two 12-bit numbers share three bytes: delay 576 (0x240) and padding 1200 (0x4B0) become 24 04
  // B0. Both must stay within 0 to 4095, since a larger padding would spill into the delay's low
  // nibble.
  const int delay = state->encoder_delay;
  const int padding = state->encoder_padding;
  block[25] = static_cast<uint8_t>(delay >> 4);
  block[26] = static_cast<uint8_t>((delay << 4) + (padding >> 8));
  block[27] = static_cast<uint8_t>(padding);

  block[28] = static_cast<uint8_t>((state->shaping_mode & 3) | (stereo_mode_code(state) << 2) |
                                   (non_optimal(state) ? 0x20 : 0) | (source_rate_code(state->input_rate_hz) << 6));
  put_be(block + 30, static_cast<uint32_t>(state->preset_code) & 0xFFFF, 2);
  put_be(block + 32, static_cast<uint32_t>(table.music_length + table.tag_frame_size), 4);
  put_be(block + 36, state->writer.music_crc, 2);
}

}  // namespace

// Index 0 means free format in an MPEG header, and it is also what remains when no table entry
// equals the tag's bitrate. MPEG-1 at 128 kbps and 44100 Hz without CRC starts FF FB 90.
void tag_frame_header(const encoder_state* state, uint8_t header[4]) {
  const int kbps = tag_kbps(state);
  int index = 0;
  if (!state->use_free_format) {
    for (int i = 1; i < 15; ++i) {
      if (layer3_bitrate_kbps(state->mpeg_version, i) == kbps) index = i;
    }
  }
  const uint32_t sync = state->output_rate_hz < 16000 ? 0xFFE : 0xFFF;
  uint32_t h = sync << 20;
  h |= static_cast<uint32_t>(state->mpeg_version & 1) << 19;
  h |= 1u << 17;  // layer III
  // The header bit is inverted: 0 announces that a CRC follows.
  h |= static_cast<uint32_t>(state->crc_protection ? 0 : 1) << 16;
  h |= static_cast<uint32_t>(index) << 12;
  h |= static_cast<uint32_t>(state->sample_rate_index & 3) << 10;
  h |= static_cast<uint32_t>(state->private_bit & 1) << 8;
  h |= static_cast<uint32_t>(state->channel_mode & 3) << 6;
  h |= static_cast<uint32_t>(state->mode_extension & 3) << 4;
  h |= static_cast<uint32_t>(state->copyright_bit & 1) << 3;
  h |= static_cast<uint32_t>(state->original_bit & 1) << 2;
  h |= static_cast<uint32_t>(state->emphasis & 3);
  put_be(header, h, 4);
}

// Must run before the first audio frame is written, as the blank frame reserves the tag's place. A
// frame size that cannot hold the tag is no error: the tag is switched off in both state and
// params and 0 is returned. A failed allocation also switches it off but returns -1.
int init_info_tag(encoder_params* params) {
  encoder_state* state = valid_state(params);
  if (state == nullptr) return -1;
  vbr_seek_table& table = state->seek_table;

  table.tag_frame_size = tag_frame_bytes(state);
  if (table.tag_frame_size < state->sideinfo_len + TAG_PAYLOAD_SIZE || table.tag_frame_size > TAG_FRAME_MAX) {
    state->write_info_tag = 0;
    params->write_info_tag = 0;
    return 0;
  }

  table.frame_count = 0;
  table.music_length = 0;
  table.kbps_sum = 0;
  table.since_sample = 0;
  table.sample_count = 0;
  table.sample_every = 1;

  // A buffer from an earlier run is reused; its old contents do no harm because sample_count
  // starts again at 0.
  if (!table.VbrFrames) {
    table.VbrFrames.reset(new (std::nothrow) int[SEEK_TABLE_CAPACITY]());
    if (!table.VbrFrames) {
      table.capacity = 0;
      report_error(state, "Error: can't allocate VbrFrames buffer\n");
      state->write_info_tag = 0;
      params->write_info_tag = 0;
      return -1;
    }
  }
  table.capacity = SEEK_TABLE_CAPACITY;

  // A blank frame (valid header, empty body) keeps the place of the finished one.
  uint8_t frame[TAG_FRAME_MAX] = {};
  tag_frame_header(state, frame);
  // With CRC protection the blank frame carries a matching CRC, so decoders of the stream do not
  // reject it.
  if (state->crc_protection) store_frame_crc(state, frame);
  for (int i = 0; i < table.tag_frame_size; ++i) put_raw_bytes(state, frame[i], 1);
  return 0;
}

// Call once per audio frame, after bitrate_index is set. Stored values are running bitrate sums,
// not single bitrates, which lets build_toc read a position directly as a share of the total.
void add_seek_frame(encoder_state* state) {
  vbr_seek_table& table = state->seek_table;
  const int kbps = std::max(layer3_bitrate_kbps(state->mpeg_version, state->bitrate_index), 0);
  table.frame_count += 1;
  table.kbps_sum += kbps;
  table.since_sample += 1;
  if (table.since_sample < table.sample_every) return;
  if (table.sample_count < table.capacity) {
    table.VbrFrames[table.sample_count] = table.kbps_sum;
    table.sample_count += 1;
    table.since_sample = 0;
  }
  if (table.sample_count == table.capacity && table.capacity > 0) {
    // Thin the store: keep every second sample and sample half as often from now on.
    for (int i = 1; i < table.sample_count; i += 2) table.VbrFrames[i / 2] = table.VbrFrames[i];
    table.sample_every *= 2;
    table.sample_count /= 2;
  }
}

// Entry i tells how far into the stream, in 256ths, i percent of the playing time lies. Free
// format gets a straight line instead, and without samples the table stays all zero.
void build_toc(const encoder_state* state, uint8_t toc[TOC_ENTRIES]) {
  const vbr_seek_table& table = state->seek_table;
  std::memset(toc, 0, TOC_ENTRIES);
  if (state->use_free_format) {
    for (int i = 1; i < TOC_ENTRIES; ++i) toc[i] = static_cast<uint8_t>(255 * i / 100);
    return;
  }
  if (table.sample_count <= 0 || table.kbps_sum <= 0) return;
  for (int i = 1; i < TOC_ENTRIES; ++i) {
    const float j = static_cast<float>(i) / 100.0f;
    int k = static_cast<int>(std::floor(j * static_cast<float>(table.sample_count)));
    k = std::min(k, table.sample_count - 1);
    // With 200 samples of equal bitrate, entry 50 reads slot 100, which holds 101 shares: 101 *
    // 256 / 200 = 129. The wide type keeps the product from overflowing, and the limit of 255
    // covers a slot that equals the full sum.
    const long long entry = static_cast<long long>(table.VbrFrames[k]) * 256 / table.kbps_sum;
    toc[i] = static_cast<uint8_t>(std::min(entry, 255LL));
  }
}

// Returns 0 when there is no tag to write. A buffer that is too small is left untouched and the
// needed size is returned, so the caller must compare the result with its own size before using
// the bytes.
int build_tag_frame(encoder_params* params, uint8_t* buffer, int size) {
  encoder_state* state = valid_state(params);
  if (state == nullptr || !state->write_info_tag) return 0;
  const vbr_seek_table& table = state->seek_table;
  if (table.sample_count <= 0 || buffer == nullptr) return 0;
  const int frame_size = table.tag_frame_size;
  if (size < frame_size) return frame_size;

  std::memset(buffer, 0, static_cast<size_t>(frame_size));
  tag_frame_header(state, buffer);
  uint8_t toc[TOC_ENTRIES];
  build_toc(state, toc);

  // The marker offset leaves out the two CRC bytes, because parse_info_tag looks for the marker at
  // offsets that make no allowance for a CRC.
  const int t = state->sideinfo_len - (state->crc_protection ? 2 : 0);
  std::memcpy(buffer + t, state->bitrate_mode != RATE_CBR ? "Xing" : "Info", 4);
  put_be(buffer + t + 4, INFO_TAG_FLAGS, 4);
  put_be(buffer + t + 8, static_cast<uint32_t>(table.frame_count), 4);
  put_be(buffer + t + 12, static_cast<uint32_t>(table.music_length + table.tag_frame_size), 4);
  std::memcpy(buffer + t + 16, toc, TOC_ENTRIES);
  if (state->crc_protection) store_frame_crc(state, buffer);

  uint8_t* block = buffer + t + 116;
  fill_encoder_info(params, state, block);
  // Has to come last: it covers everything from the frame header up to block byte 37, including
  // the frame CRC stored above. Any later change to those bytes would invalidate it.
  const uint16_t crc = reflected_crc16(0, buffer, t + 116 + ENCODER_INFO_SIZE - 2);
  put_be(block + 38, crc, 2);
  return frame_size;
}

// The file must be open for both reading and writing without truncation. Returns 0 on success and
// also when no tag is due, -2 when a seek fails, -3 when fewer than 10 bytes can be read, and -1
// for the other failures.
int rewrite_info_tag(encoder_params* params, FILE* file) {
  encoder_state* state = valid_state(params);
  if (state == nullptr || file == nullptr) return -1;
  if (state->seek_table.sample_count <= 0) return -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return -2;
  if (std::ftell(file) <= 0) return -1;

  // Skip an ID3v2 tag: 10 header bytes plus the 28-bit size, 7 bits in each of bytes 6 to 9.
  if (std::fseek(file, 0, SEEK_SET) != 0) return -2;
  uint8_t head[10];
  if (std::fread(head, 1, sizeof head, file) != sizeof head) return -3;
  long id3_length = 0;
  if (std::memcmp(head, "ID3", 3) == 0) {
    id3_length = 10 + ((head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | (head[9] & 0x7F));
  }
  // This seek is needed even when id3_length is 0: it undoes the 10 bytes read above, and C
  // requires a reposition between reading and writing on the same stream.
  if (std::fseek(file, id3_length, SEEK_SET) != 0) return -2;

  uint8_t frame[TAG_FRAME_MAX];
  const int n = build_tag_frame(params, frame, sizeof frame);
  if (n > TAG_FRAME_MAX) return -1;
  if (n == 0) return 0;
  if (std::fwrite(frame, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n)) return -1;
  if (std::fflush(file) != 0) return -1;
  return 0;
}

// Returns 1 only when the whole tag was read. A 0 can leave out partly filled, and after a 1 the
// frames, bytes and toc fields are set only if their bit in flags is, so check flags before using
// them.
int parse_info_tag(info_tag_data* out, const uint8_t* frame, int size) {
  if (out == nullptr || frame == nullptr || size < 4) return 0;
  out->flags = 0;
  if (((frame[1] >> 1) & 3) != 1) return 0;  // layer III

  out->is_mpeg1 = (frame[1] >> 3) & 1;
  const int rate_index = (frame[2] >> 2) & 3;
  const int bitrate_index = frame[2] >> 4;
  // Both values are reserved or forbidden in an MPEG header, so they are turned away before the
  // tables are indexed.
  if (rate_index == 3 || bitrate_index == 15) return 0;
  // A second byte starting with 0xE marks the shortened sync that tag_frame_header writes below
  // 16000 Hz.
  const int row = out->is_mpeg1 ? 0 : ((frame[1] & 0xF0) == 0xE0 ? 2 : 1);
  out->sample_rate = HEADER_SAMPLE_RATES[row][rate_index];
  const int kbps = LAYER3_KBPS[out->is_mpeg1][bitrate_index];

  const bool mono = ((frame[3] >> 6) & 3) == 3;
  // Header plus side info: 4 + 32 or 4 + 17 bytes for MPEG-1, 4 + 17 or 4 + 9 for the lower sample
  // rates, the smaller of each for mono.
  int pos = out->is_mpeg1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
  if (pos + 8 > size) return 0;
  if (std::memcmp(frame + pos, "Xing", 4) != 0 && std::memcmp(frame + pos, "Info", 4) != 0) return 0;
  pos += 4;
  out->flags = static_cast<int>(get_be(frame + pos, 4));
  pos += 4;
  if (out->flags & 1) {
    if (pos + 4 > size) return 0;
    out->frames = static_cast<int>(get_be(frame + pos, 4));
    pos += 4;
  }
  if (out->flags & 2) {
    if (pos + 4 > size) return 0;
    out->bytes = static_cast<int>(get_be(frame + pos, 4));
    pos += 4;
  }
  if (out->flags & 4) {
    if (pos + TOC_ENTRIES > size) return 0;
    std::memcpy(out->toc, frame + pos, TOC_ENTRIES);
    pos += TOC_ENTRIES;
  }
  // Set beforehand so that a missing quality field can be told from a stored 0.
  out->quality = -1;
  if (out->flags & 8) {
    if (pos + 4 > size) return 0;
    out->quality = static_cast<int>(get_be(frame + pos, 4));
    pos += 4;
  }
  out->frame_size = static_cast<int>((out->is_mpeg1 + 1) * 72000LL * kbps / out->sample_rate);

  pos += 21;  // version text up to the bitrate byte of the encoder-info block
  if (pos + 3 > size) return 0;
  // Reverses the packing in fill_encoder_info: 24 04 B0 gives delay 576 and padding 1200. Values
  // above 3000 are reported as -1, meaning unknown.
  const int delay = (frame[pos] << 4) + (frame[pos + 1] >> 4);
  const int padding = ((frame[pos + 1] & 0x0F) << 8) + frame[pos + 2];
  out->delay = (delay >= 0 && delay <= 3000) ? delay : -1;
  out->padding = (padding >= 0 && padding <= 3000) ? padding : -1;
  return 1;
}
