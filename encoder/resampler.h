// Windowed-sinc (Blackman) resampler with a table of filters for fixed fractional positions.
//
// The filter table, the per-channel input histories and the per-channel fractional time are set up
// on the first resampled call; the time carry makes the output independent of how the input is cut
// into calls.
#pragma once

#include <cstdint>

struct encoder_state;

constexpr int RESAMPLE_MAX_STEPS = 320;                       // table rows per half input sample
constexpr int RESAMPLE_MAX_ROWS = 2 * RESAMPLE_MAX_STEPS + 1;  // 641
constexpr int RESAMPLE_MAX_TAPS = 33;                          // 32, or 33 for whole ratios

struct resampler_state {
  int resampler_ready;                                   // 0 until the table and histories exist
  int steps;                                             // rows per half sample of the table in use
  int filter_taps;                                       // 32 or 33
  float resample_table[RESAMPLE_MAX_ROWS][RESAMPLE_MAX_TAPS];
  float resample_history[2][RESAMPLE_MAX_TAPS];          // last filter_taps input samples per channel
  double resample_time[2];  // input-time position of the next output sample relative to the next block
};

// 1 when input_rate_hz and output_rate_hz differ by more than 0.05 %, else 0.
int resampling_needed(const encoder_state* state);

// One coefficient of the Blackman-windowed sinc: x in taps (0..order), cutoff relative to the input
// Nyquist frequency (0..1].
float blackman_tap(double x, float cutoff, int order);

// Resamples channel ch (0 or 1) of the input: writes at most wanted output samples to out from the
// available input samples at in; returns the number produced and stores the input consumed.
int resample_channel(encoder_state* state, float* out, int wanted, const float* in, int available,
                     int ch, int* consumed);

// Moves at most one frame (576 x granules_per_frame samples per channel) from src to dest, resampling
// when resampling_needed; n input samples are available per channel. Returns the samples produced
// per channel and stores the samples consumed per channel.
int fill_frame_buffer(encoder_state* state, float* const dest[2], const float* const src[2], int n,
                      int* consumed);
