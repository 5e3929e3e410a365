// Test helpers for the frame decoder: decoding a whole stream in chunks of a given size (16-bit or
// float output), capturing the decoder's error reports, and reading the conformance streams.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decoder/frame_decoder.h"

namespace dt {

struct our_decode {
  std::vector<int16_t> pcm;      // interleaved when stereo
  std::vector<float> pcm_float;  // interleaved, 16-bit scale
  int channels = 0;
  int rate = 0;
  int frames = 0;                // calls that returned samples
  int max_samples_per_call = 0;
  std::vector<std::string> errors;  // reports of the error sink
  int delay = -2, padding = -2;     // from decode_chunk_with_info (-2: never set)
  mpeg_stream_info info{};          // the last stream facts
};

// Decodes `bytes` feeding `chunk` bytes per call (0 = everything at once) and draining after each.
our_decode decode_ours(const std::vector<uint8_t>& bytes, size_t chunk = 0, bool use_float = false);

// Collects the error sink's reports while alive (the sink is process-wide: one at a time).
void install_capture(frame_decoder* d, std::vector<std::string>* into);

// A conformance stream's bytes and its reference PCM.
std::vector<uint8_t> shared_file(const std::string& relative);
std::vector<int16_t> shared_pcm(const std::string& relative);

// Largest absolute difference over the first n samples.
int max_diff(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t n);

// Largest absolute difference between two decodes of the same stream at the best shift of whole
// granules (up to 8 either way) that keeps 90 % of `ours` compared; a large value when none does.
int best_shift_diff(const std::vector<int16_t>& ours, const std::vector<int16_t>& judge, int channels,
                    long* shift = nullptr);

// Runs fn with the process's standard error redirected; returns what was written there.
std::string capture_stderr(const std::function<void()>& fn);

// An Info frame (MPEG-1 Layer III, 128 kbps, no CRC) matching the rate and mode of the stream whose
// first header is `h`, carrying the frame count, encoder delay and padding.
std::vector<uint8_t> info_frame(const uint8_t* h, uint32_t frames, int delay, int padding);

}  // namespace dt
