// PCM sample reading and conversion: unpacking of 8/16/24/32-bit integer and 32-bit float samples
// in either byte order into full-scale 32-bit integers, the sample queue with its start skip and
// end hold-back, channel swap and the header-known sample limit.
#pragma once

#include <cstdint>

#include "frontend/audio_reader.h"

// Reads one encoder frame of samples per channel from the input (before trimming) into left and
// right (each INPUT_FRAME_SAMPLES long). Returns samples per channel, 0 at the end, negative on error.
int read_samples(sample_source* source, encoder_params* params, int32_t* left, int32_t* right);

// Reads `count` interleaved samples (at most 2 * INPUT_FRAME_SAMPLES) as 32-bit integers into
// `buffer`. Returns the number of samples read, or -1 after printing why.
int read_pcm_ints(sample_source* source, int32_t* buffer, int count);

// Reads up to `count` samples of `bytes_per_sample` (1..4) bytes from the stream and widens them in
// place to 32 bits. For 8 bits `flag` means unsigned, for other widths big-endian. Float samples
// (source->float_samples) are then converted with clamping. Returns the number of samples read.
int unpack_samples(sample_source* source, int32_t* buffer, int bytes_per_sample, int count, int flag);

// The same widening on bytes already in memory: `count` samples of `bytes_per_sample` bytes from
// `bytes` into `out`. `out` may alias `bytes` (the widening runs from the last sample back).
void widen_samples(const uint8_t* bytes, int32_t* out, int bytes_per_sample, int count, int flag,
                   int float_samples);

// A 32-bit IEEE float sample as a full-scale integer, clamped at +-1.0 and rounded half away from
// zero (NaN gives 0).
int32_t float_sample_to_int(float x);

// Queue operations. fifo_put drops what remains of the start skip, appends the rest and returns
// the samples available for delivery (count - hold_back, may be <= 0). fifo_get moves at most
// min(max, available) samples out and returns that count.
int fifo_put(sample_fifo* fifo, int n, const int32_t* left, const int32_t* right);
int fifo_get(sample_fifo* fifo, int max, int32_t* left, int32_t* right, int available);
void fifo_reset(sample_fifo* fifo);

// Sets the start skip and end hold-back from the input kind, the options and the encoder delay and
// padding found in an MPEG stream (-1 = unknown).
void compute_trimming(sample_source* source, encoder_params* params, int delay, int padding);
