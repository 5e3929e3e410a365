// Test helpers for the bitstream writer: a writer state set up for a given stream format, an
// independent frame reader (header, side information, main data through main_data_begin), an
// independent CRC-16, and decoding through libmpg123 and libmad.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder/encoder_params.h"
#include "encoder/encoder_state.h"

namespace bt {

struct stream_format {
  int rate = 44100;
  int channels = 2;
  int channel_mode = MODE_STEREO;          // MODE_MONO when channels is 1
  int kbps = 128;
  bool crc = false;
  bool reservoir = true;
  int bitrate_mode = RATE_CBR;
};

// An encoder state with the derived configuration that parameter initialization would give for the
// format (versions, rates, side-information length, band tables, bitrate index, max_frame_bits), the
// writer initialized, and the error sink collecting messages into errors().
struct writer_fixture {
  std::unique_ptr<encoder_state> state;
  encoder_params params{};                 // marked valid and pointing at state
  explicit writer_fixture(const stream_format& f);
  writer_fixture(const writer_fixture&) = delete;
  writer_fixture& operator=(const writer_fixture&) = delete;
  ~writer_fixture();
  // Every byte handed out so far (copy_finished_bytes with no limit).
  std::vector<uint8_t> bytes;
  void copy_out(int is_audio);
};

// Writes one frame of silence (zero spectrum, no scalefactor bits) through the reservoir steps and
// the writer, copies it out as audio and counts it into the seek table.
void write_silent_frame(writer_fixture& fx);

// Writes the bytes to a file, rewrites the tag frame in it (rewrite_info_tag) and returns the
// file's bytes; *result receives the rewrite's result when given.
std::vector<uint8_t> rewrite_in_file(writer_fixture& fx, const std::vector<uint8_t>& bytes, const std::string& path,
                                     int* result = nullptr);

// Messages sent to the error sink of any fixture since the last clear.
std::vector<std::string>& errors();

int bitrate_index_of(int rate, int kbps);  // -1 when the bitrate is not defined for the rate

// Bitwise CRC-16 (polynomial 0x8005) written from the definitions: MSB first from 0xFFFF (frame CRC)
// and reflected from 0 (CRC-16/ARC).
uint16_t crc16_msb(const uint8_t* data, size_t n, uint16_t init = 0xFFFF);
uint16_t crc16_arc(const uint8_t* data, size_t n);

// One side-information granule as read back.
struct read_granule {
  int part2_3_length, big_values, global_gain, scalefac_compress, window_switching, block_type, mixed_block;
  int table_select[3], subblock_gain[3], region0_count, region1_count, preflag, scalefac_scale, count1table;
};

struct read_frame {
  size_t offset;                           // byte offset of the header in the stream
  int sync, id, layer, protection, bitrate_index, rate_index, padding, private_bit, mode, mode_ext;
  int copyright, original, emphasis;
  int crc_word;                            // -1 without protection
  int main_data_begin, private_bits, scfsi[2][4];
  read_granule gr[2][2];
  int channels, granules, sideinfo_len, frame_len, rate;
  std::vector<uint8_t> main_data;          // this frame's main data, gathered through main_data_begin
};

// Reads every frame from offset on (stops at the first byte that is not a frame header). Frames
// whose main_data_begin reaches before the first frame read are reported in *bad_begin.
std::vector<read_frame> read_frames(const std::vector<uint8_t>& bytes, size_t offset, int* bad_begin = nullptr);

// Decoded PCM, interleaved 16-bit.
struct decoded {
  std::vector<int16_t> pcm;
  int channels = 0;
  int rate = 0;
  int errors = 0;                          // decoding errors reported
  int frames = 0;
};
decoded decode_mpg123(const std::vector<uint8_t>& mp3, bool gapless = false);
decoded decode_mad(const std::vector<uint8_t>& mp3);

}  // namespace bt
