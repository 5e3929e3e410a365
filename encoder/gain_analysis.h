// Loudness (ReplayGain) analysis: an equal-loudness filter per channel, the mean power of 50 ms
// windows, a histogram of their levels in hundredths of a dB and the level at the 95th percentile
// compared with the 64.82 dB reference.
#pragma once

#include <cstdint>

constexpr int GAIN_FILTER_ORDER = 10;         // history samples kept per filter stage
constexpr int GAIN_MAX_WINDOW = 2401;         // samples of the longest analysis window (48000 Hz)
constexpr int GAIN_HISTOGRAM_BINS = 12000;    // 0.01 dB steps from 0 to 119.99 dB
constexpr float GAIN_NOT_ENOUGH_SAMPLES = -24601.0f;  // track result when no window was completed
constexpr float GAIN_REFERENCE_DB = 64.82f;

struct gain_analyzer {
  int rate_row;                 // row 0..8 of the filter tables
  int window_length;            // samples per analysis window: ceil(rate / 20)
  int window_fill;              // samples of the current window seen so far
  double sum_left;              // sums of squared filtered samples of the current window
  double sum_right;
  // Work buffers: GAIN_FILTER_ORDER history samples followed by one window's piece.
  float input_buffer[2][GAIN_FILTER_ORDER + GAIN_MAX_WINDOW];
  float stage_buffer[2][GAIN_FILTER_ORDER + GAIN_MAX_WINDOW];   // equal-loudness filter output
  float output_buffer[2][GAIN_FILTER_ORDER + GAIN_MAX_WINDOW];  // highpass output
  uint32_t level_histogram[GAIN_HISTOGRAM_BINS];
};

// Sets the analyser up for a sample rate; returns 1, or 0 when the rate is not one of the nine
// MPEG rates.
int gain_init(gain_analyzer* analyzer, int rate);

// Analyses n samples per channel (floats in 16-bit units). channels 1 uses left for both channels
// (right is ignored and may be null). Returns 1, or 0 for a channel count other than 1 or 2 or an
// analyser that was not set up.
int gain_analyze(gain_analyzer* analyzer, const float* left, const float* right, int n, int channels);

// Track gain in dB of everything analysed since the last call (GAIN_NOT_ENOUGH_SAMPLES when no window
// was completed); resets the analyser for the next track.
float gain_track_result(gain_analyzer* analyzer);
