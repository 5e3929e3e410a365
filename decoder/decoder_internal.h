// Internal records and functions shared by the decoder's source files.
#pragma once

#include <cstdint>

#include "decoder/frame_decoder.h"

// Sizes of the main-data areas: frame bytes plus room for the reservoir in front of them.
constexpr int MAX_FRAME_BYTES = 2880;                 // largest frame body kept
constexpr int MAIN_AREA_OFFSET = 512;                 // frame data start inside an area
constexpr int MAIN_AREA_SIZE = MAX_FRAME_BYTES + 1024;
constexpr int XING_PROBE_BYTES = 194;                 // bytes looked at for a Xing/Info frame
constexpr int MAX_ANCILLARY_KEPT = 512;

// Output room the core needs for one frame (interleaved stereo).
constexpr int PCM16_FRAME_BYTES = 4608;
constexpr int FLOAT_FRAME_BYTES = 9216;

// Synthesis scale: full scale of the 16-bit output.
constexpr float SYNTH_SCALE = 32768.0f;

// Header field widths and positions (bits from the most significant end of the 32-bit header word).
constexpr int HEADER_SYNC_BITS = 11;

struct frame_header {
  int channels;         // 1 or 2
  int single;           // channel choice, -1 for all
  int lsf;              // 0 MPEG-1, 1 MPEG-2 and MPEG-2.5
  int mpeg25;
  int layer;            // 1..3
  int crc;              // 1 when a CRC word follows the header
  int bitrate_index;    // 0..14
  int sample_rate_index;  // 0..8
  int padding;
  int private_bit;
  int mode;
  int mode_extension;
  int copyright;
  int original;
  int emphasis;
  int frame_size;       // bytes after the 4 header bytes; 0 for Layer III free format
  // Layer II and down-sampling fields.
  int sblimit;
  int alloc_table;      // index into LAYER2_ALLOC_TABLES
  int down_sample;
  int down_sample_sblimit;
};

// Side information of one granule and channel (Layer III).
struct granule_side {
  int part2_3_length;
  int big_values;
  int global_gain;          // raw 8-bit value
  int gain_index;           // index into the gain table (ms-stereo offset included)
  int scalefac_compress;
  int window_switching;
  int block_type;
  int mixed_block;
  int table_select[3];
  int subblock_gain[3];
  int region1_start;        // lines
  int region2_start;        // lines
  int preflag;
  int scalefac_scale;
  int count1table_select;
};

struct layer3_side {
  int main_data_begin;
  int private_bits;
  int scfsi[2][4];
  granule_side gr[2][2];
};

struct input_chunk {
  unsigned char* bytes;
  int size;
  int capacity;        // small additions are appended to the newest chunk while room remains
  int pos;
  input_chunk* next;   // newer
  input_chunk* prev;   // older
};

// Where one decode call writes its PCM.
struct pcm_output {
  unsigned char* base;
  int capacity;        // bytes
  int done;            // bytes written so far
  int is_float;
  int clipped;         // samples clipped (16-bit form)
};

struct frame_decoder {
  input_chunk* newest;
  input_chunk* oldest;
  int tag_seen;
  int tag_frames;
  int tag_delay;
  int tag_padding;
  int header_done, side_done, data_done;
  int free_format, prev_free_format;
  int buffered;
  int frame_bytes;
  int side_bytes;
  int data_bytes;
  int prev_frame_bytes;
  int prev_frame_bytes_no_padding;
  frame_header header;
  layer3_side side;
  unsigned char main_space[2][MAIN_AREA_SIZE];
  int space_index;
  int read_pointer;     // byte offset in main_space[space_index]
  int bit_index;
  uint32_t header_word;
  int read_failed;      // an internal read went past the queue or the area
  int skipped_pending;  // bytes dropped while no header was in the queue, not yet reported
  int64_t consumed;     // bytes taken from the queue so far
  int64_t scan_resume;  // stream position where an unsuccessful header search may go on

  // Layer III hybrid overlap, per channel: 32 subbands x 18 samples.
  float overlap[2][576];
  // Synthesis history: per channel a ring of 1024 matrixed values, and the ring offset.
  float synth_ring[2][1024];
  int synth_offset;

  int resync_pending;
  report_function error_sink;
  report_function debug_sink;
  report_function message_sink;
};

// Reports through one sink (null: nothing).
void decoder_report(report_function sink, const char* format, ...);

// Bit reading in the current main area.
uint32_t decoder_get_bits(frame_decoder* d, int count);
int decoder_bit_position(const frame_decoder* d);     // bits from the area start
void decoder_set_bit_position(frame_decoder* d, int bit_position);

// Layer III main-data step back; returns 0 or -1.
int decoder_step_back(frame_decoder* d, int bytes);

// Shared tables (built once).
void decoder_tables_init();

// Synthesis of 32 subband samples into the output: channel 0 or 1 of an interleaved pair, or mono.
void synth_channel(frame_decoder* d, const float* bands, int channel, pcm_output* out);
void synth_mono(frame_decoder* d, const float* bands, pcm_output* out);
// Advances the output after a stereo time slot (both channels written).
void synth_advance_stereo(pcm_output* out);
void synthesis_window_init(float scale);
const float* synthesis_window();   // 512 values, the walk of the half window (= -scale x D)
// The 32-point matrixing transform: out[m] = sum_k in[k] cos(pi m (2k + 1) / 64), m = 0..31.
void synthesis_dct32(const float* in, float* out);

// Layer decoders: decode the frame in the current area into out.
int layer1_decode(frame_decoder* d, pcm_output* out);
int layer2_decode(frame_decoder* d, pcm_output* out);
int layer3_side_info(frame_decoder* d);     // returns main-data bits
int layer3_decode(frame_decoder* d, pcm_output* out);
void layer2_select_table(frame_header* h);
void layer3_tables_init();
void layer12_tables_init();
