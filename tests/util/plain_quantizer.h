// A test-only plain quantizer and stream encoder: one global gain per granule and channel, chosen so
// that the granule fits its bit budget from the reservoir; all scalefactors 0; long blocks or forced
// short blocks; optional mid/side. It runs on the real filterbank, Huffman coding, reservoir and
// writer, so that independent decoders can judge the bitstream before the real rate control exists.
#pragma once

#include <cstdint>
#include <vector>

#include "bitstream_util.h"

namespace pq {

struct encode_options {
  bt::stream_format format;
  bool short_blocks = false;   // every granule a short block
  bool switching = false;      // block types cycling normal, start, short, short, stop
  bool mid_side = false;       // joint stereo with mid/side on in every frame
  bool info_tag = true;        // blank tag frame first, finished in memory at the end
  bool padding = true;         // padding bits that keep the average bitrate exact
  bool vbr = false;            // a random bitrate index in every frame ("Xing" tag)
  bool free_format = false;    // bitrate index 0, frames of format.kbps
  bool measure = false;        // decode-to-measure on: peak and loudness of the copied-out bytes
};

struct encode_result {
  std::vector<uint8_t> bytes;  // the whole stream, tag frame included
  int frames = 0;              // audio frames
  int tag_frame_size = 0;
  int largest_main_data_begin = 0;
  std::vector<std::string> errors;  // messages of the error sink
  float peak_sample = 0;       // with measure: the peak the writer found in its decoded output
  float track_gain_db = 0;     // with measure: the loudness analyser's track gain
};

// Quantizes the frame whose coefficients the filterbank left in state->l3_side (block types set),
// running the reservoir's frame and granule steps. Leaves everything ready for write_frame.
void plain_quantize_frame(encoder_state* state, bool mid_side);

// Encodes interleaved 16-bit PCM (channels as in the format) into a complete stream.
encode_result encode_pcm(const std::vector<int16_t>& interleaved, const encode_options& options);

// Signal-to-noise ratio in dB of decoded against the input, after finding the delay (0..search)
// that lines them up best on channel 0. *delay receives it.
double snr_db(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int channels,
              int* delay = nullptr, int search = 4000);

}  // namespace pq
