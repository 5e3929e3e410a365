// Test helpers for whole-encoder runs through the public interface: create, accessors,
// initialization, the encode entry in chunks of 1152 samples, flush, close.
#pragma once

#include <cstdint>
#include <vector>

namespace pl {

struct encode_setup {
  int rate = 44100;
  int channels = 2;          // input and output channels
  int kbps = 128;
  int channel_mode = -1;     // -1: the encoder's choice
  int quality = -1;          // -1: the default quality level
  bool info_tag = true;
  bool force_mid_side = false;
  bool crc = false;
  bool no_reservoir = false;
  int short_block_policy = -1;  // -1: the encoder's choice
  int noise_compare = -1;    // -1: the quality level's comparison method, else long and short
};

struct encode_output {
  std::vector<uint8_t> bytes;  // the whole stream as the encode calls and the flush returned it
  int init_result = 0;
  int error = 0;               // first negative result of an encode call or the flush
  int delay = 0;               // encoder delay in samples
  int padding = 0;             // samples the flush added at the end
  int frames = 0;              // audio frames encoded
  int lowest_reservoir = 0;    // smallest reservoir size in bits seen after any encode call
  int largest_main_data_begin = 0;  // largest main_data_begin seen after any encode call
};

// Encodes interleaved 16-bit samples.
encode_output encode(const std::vector<int16_t>& interleaved, const encode_setup& setup);

}  // namespace pl

namespace pl {

// Signal-to-noise ratio in dB of decoded against input (interleaved, same channel count) after
// lining them up (the delay 0..max_delay with the largest correlation on channel 0) and scaling the
// decoded signal by the least-squares gain, so that a level change (the presets scale the input)
// does not count as noise. Only input samples skip .. n - skip - 1 are compared (skip 0: all).
// *delay and *gain receive what was used.
double fitted_snr_db(const std::vector<int16_t>& input, const std::vector<int16_t>& decoded, int channels,
                     int max_delay, int* delay = nullptr, double* gain = nullptr, int skip = 0);

}  // namespace pl
