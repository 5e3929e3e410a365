// The encoder's output bit buffer with its ring of pending frame headers.
//
// Frames are written in two streams that the writer interleaves: main data (scalefactors, Huffman
// codes, ancillary fill) is appended bit by bit, while each frame's header and side information is
// composed into a ring entry and inserted into the byte stream only when the bit count reaches the
// entry's due position. That is how a frame's main data can begin in the free space of earlier
// frames (main_data_begin). Raw bytes (ID3 tags, the tag frame) go outside the frame structure and
// push all pending headers behind them.
#pragma once

#include <cstdint>
#include <memory>

struct encoder_state;
struct granule_info;

constexpr int MAX_HEADER_BUF = 256;            // ring entries of pending headers
constexpr int WRITER_BUFFER_SIZE = 147456;     // initial size of the output byte buffer
constexpr int PENDING_HEADER_BYTES = 40;       // room per ring entry (at most 38 used)
constexpr int MEASURE_SAMPLES = 1152;         // samples per channel of one decoded frame
constexpr int BITS_WRITTEN_REBASE = 1000000000;  // bits_written is rebased after a frame above this

// Frame-header and side-information field widths, in bits.
constexpr int HDR_SYNC_BITS = 12;
constexpr int HDR_ID_BITS = 1;
constexpr int HDR_LAYER_BITS = 2;
constexpr int HDR_PROTECTION_BITS = 1;
constexpr int HDR_BITRATE_BITS = 4;
constexpr int HDR_SAMPLERATE_BITS = 2;
constexpr int HDR_PADDING_BITS = 1;
constexpr int HDR_PRIVATE_BITS = 1;
constexpr int HDR_MODE_BITS = 2;
constexpr int HDR_MODE_EXT_BITS = 2;
constexpr int HDR_COPYRIGHT_BITS = 1;
constexpr int HDR_ORIGINAL_BITS = 1;
constexpr int HDR_EMPHASIS_BITS = 2;
constexpr int HDR_CRC_BITS = 16;
constexpr int SI_MAIN_DATA_BEGIN_BITS_MPEG1 = 9;
constexpr int SI_MAIN_DATA_BEGIN_BITS_MPEG2 = 8;
constexpr int SI_PRIVATE_BITS_MPEG1_MONO = 5;
constexpr int SI_PRIVATE_BITS_MPEG1_STEREO = 3;
constexpr int SI_SCFSI_BITS = 1;               // per band group and channel (MPEG-1)
constexpr int SI_PART2_3_LENGTH_BITS = 12;
constexpr int SI_BIG_VALUES_BITS = 9;          // counts pairs
constexpr int SI_GLOBAL_GAIN_BITS = 8;
constexpr int SI_SCALEFAC_COMPRESS_BITS_MPEG1 = 4;
constexpr int SI_SCALEFAC_COMPRESS_BITS_MPEG2 = 9;
constexpr int SI_WINDOW_SWITCHING_BITS = 1;
constexpr int SI_BLOCK_TYPE_BITS = 2;
constexpr int SI_MIXED_BLOCK_BITS = 1;
constexpr int SI_TABLE_SELECT_BITS = 5;
constexpr int SI_SUBBLOCK_GAIN_BITS = 3;
constexpr int SI_REGION0_COUNT_BITS = 4;
constexpr int SI_REGION1_COUNT_BITS = 3;
constexpr int SI_PREFLAG_BITS = 1;
constexpr int SI_SCALEFAC_SCALE_BITS = 1;
constexpr int SI_COUNT1TABLE_SELECT_BITS = 1;

// One frame's header, CRC word and side information, waiting for its place in the stream.
struct pending_header {
  int due_bit;                                 // bits_written at which the header enters the stream
  int fill_bits;                               // bits composed into bytes so far
  uint8_t bytes[PENDING_HEADER_BYTES];
};

struct bit_writer {
  std::unique_ptr<uint8_t[]> buffer;           // output bytes not yet handed to the caller
  int buffer_size;                             // bytes allocated in buffer
  int bits_written;                            // bits put into the stream since init or the last rebase
  int byte_index;                              // byte being filled; -1 when the buffer is empty
  int free_bits;                               // bits still free in that byte, 0..8
  pending_header header_ring[MAX_HEADER_BUF];
  int ring_head;                               // entry in which the next header is composed
  int ring_tail;                               // oldest entry not yet inserted
  int ancillary_bit;                           // next single ancillary bit, 0 or 1
  uint16_t music_crc;                          // CRC-16/ARC of every audio byte handed out
  int overflowed;                              // 1 once bytes were dropped because the buffer could not grow
  float measure_left[MEASURE_SAMPLES];         // decode-to-measure output of one frame
  float measure_right[MEASURE_SAMPLES];
};

// Kbps of a Layer III bitrate_index (0..14) for mpeg_version 1 (MPEG-1) or 0 (MPEG-2 and 2.5);
// 0 for index 0 (free format) and -1 for an index outside 0..14.
int layer3_bitrate_kbps(int mpeg_version, int bitrate_index);

// Sets up the writer for a new stream: empty buffer (allocated on the first call), empty ring,
// bit count 0. Returns 0, or -2 when the buffer cannot be allocated.
int bit_writer_init(encoder_state* state);

// Bits of the current frame from state->bitrate_index (free format: cbr_bitrate_kbps) and
// state->padding_bit; 0 when the bitrate is unusable.
int frame_bits(const encoder_state* state);

// Appends the n (0..32) low bits of value, most significant first, inserting any header that is
// due when a new byte starts.
void put_bits(encoder_state* state, uint32_t value, int n);

// Appends count copies of byte outside the frame structure (ID3 tags, the tag frame). Every pending
// and future header moves behind these bytes.
void put_raw_bytes(encoder_state* state, int byte, int count);

// Composes the frame header and side information of state->l3_side into the ring entry at ring_head
// (computing the CRC when crc_protection is on) and schedules the next header bits_per_frame later.
void compose_header(encoder_state* state, int bits_per_frame);

// Writes the scalefactors and Huffman codes of the frame's granules; returns the bits written.
int write_main_data(encoder_state* state);

// Huffman-codes the pairs [start, end) of a granule with one table; returns the bits written.
int write_pairs(encoder_state* state, granule_info* granule, int table, int start, int end);

// Huffman-codes the count1 quadruples of a granule; returns the bits written.
int write_quadruples(encoder_state* state, const granule_info* granule);

// Writes n ancillary bits: "ZEKO", the version text, then single alternating bits.
void write_ancillary(encoder_state* state, int n);

// Bits still free up to the end of the last composed frame (it equals the reservoir).
int count_flushbits(encoder_state* state);

// Writes one frame from state->l3_side after the reservoir's end-of-frame step. Returns 0, or -1 when
// the reservoir disagrees with the frame's main_data_begin (reported; the frame is broken).
int write_frame(encoder_state* state);

// Completes the last frame with ancillary data; the reservoir is empty afterwards.
void flush_final_frame(encoder_state* state);

// Copies all finished bytes to out. out_size 0 means no limit. is_audio 1 folds the bytes into
// music_crc and music_length (and the decode-to-measure figures). Returns the bytes copied, 0 when
// none are pending, -1 when out_size is non-zero and too small (nothing changes), -6 when the
// loudness analysis of the decoded bytes fails.
int copy_finished_bytes(encoder_state* state, uint8_t* out, int out_size, int is_audio);

// Computes the CRC of a complete frame in memory (header bytes 2-3 and side information bytes 6 to
// sideinfo_len - 1) and stores it in bytes 4 and 5, high byte first.
void store_frame_crc(const encoder_state* state, uint8_t* frame);
