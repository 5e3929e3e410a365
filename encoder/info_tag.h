// Frame count, byte count and sampled frame sizes for the Xing/Info frame.
//
// The first frame of a stream (after an ID3v2 tag) is a tag frame: a Layer III frame with empty side
// information whose main data holds "Xing" (VBR/ABR) or "Info" (CBR), the frame and byte counts, a
// 100-entry seek table and a 40-byte encoder-info block. A blank frame is reserved when the stream
// starts; the finished frame is written over it in the output file at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

struct encoder_params;
struct encoder_state;

constexpr int TAG_FRAME_MAX = 2880;            // largest tag frame, bytes
constexpr int TAG_PAYLOAD_SIZE = 156;          // magic, flags, frames, bytes, 100 TOC, 40 encoder info
constexpr int SEEK_TABLE_CAPACITY = 400;       // sampled running sums kept
constexpr int TOC_ENTRIES = 100;
constexpr int ENCODER_INFO_SIZE = 40;
constexpr int INFO_TAG_FLAGS = 15;             // frames, bytes, table of contents and quality present

struct vbr_seek_table {
  int kbps_sum;                                // sum of the kbps of all frames added
  int since_sample;                            // frames added since the last stored sample
  int sample_every;                            // frames per stored sample; starts at 1
  int sample_count;                            // samples stored in VbrFrames
  int capacity;                                // size of VbrFrames: 400 once allocated
  std::unique_ptr<int[]> VbrFrames;            // stored running values of kbps_sum
  int frame_count;                             // audio frames added
  int music_length;                            // audio bytes handed to the caller (counted by the writer)
  int tag_frame_size;                          // bytes of the tag frame
};

// What parse_info_tag reads back from a tag frame.
struct info_tag_data {
  int is_mpeg1;
  int sample_rate;                             // Hz
  int flags;
  int frames;
  int bytes;
  int quality;                                 // -1 when absent
  uint8_t toc[TOC_ENTRIES];
  int frame_size;                              // bytes of the tag frame, without padding
  int delay;                                   // -1 when outside 0..3000
  int padding;                                 // -1 when outside 0..3000
};

// Resets the seek table and reserves a blank tag frame through the writer's raw-byte path. Switches
// write_info_tag off (returning 0) when the frame would be too small or too large. Returns 0, or -1
// when VbrFrames cannot be allocated.
int init_info_tag(encoder_params* params);

// Counts one audio frame (state->bitrate_index) into the seek table.
void add_seek_frame(encoder_state* state);

// Fills the 100-entry table of contents from the sampled running sums.
void build_toc(const encoder_state* state, uint8_t toc[TOC_ENTRIES]);

// The 4-byte header of the tag frame (padding 0, bitrate index of the tag's kbps).
void tag_frame_header(const encoder_state* state, uint8_t header[4]);

// Builds the finished tag frame into buffer. Returns tag_frame_size after filling it, tag_frame_size
// without writing when size is smaller, 0 when the handle is invalid, the tag is off, no sample was
// stored yet or buffer is null.
int build_tag_frame(encoder_params* params, uint8_t* buffer, int size);

// Writes the finished tag frame over the blank one in file (behind an ID3v2 tag). Returns 0 on
// success or when there is nothing to write, -1 on failure, -2 when the file cannot be positioned,
// -3 when its start cannot be read.
int rewrite_info_tag(encoder_params* params, FILE* file);

// Reads a tag frame from the size bytes at frame. Returns 1 and fills out when the frame carries a
// Xing/Info tag, else 0 (also when size is too short for the fields announced).
int parse_info_tag(info_tag_data* out, const uint8_t* frame, int size);
