// The encoder's streaming interface: encode PCM, flush, rewrite the tag frame in the output file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "encoder/encoder_params.h"

struct encoder_state;

enum sample_type : int {
  SAMPLE_INT16 = 0,
  SAMPLE_INT32 = 1,
};

// Extra samples beyond one frame that the analysis of the frame's last granule reads.
constexpr int FRAME_LOOKAHEAD_SAMPLES = 752;

// Encodes n samples per channel of 32-bit PCM (full scale 2^31 maps to 32768). right is ignored
// for one input channel. out_size 0 means no limit. Returns the bytes written to out, or -3 for an
// invalid handle, -2 when the input buffer cannot be allocated, -6 when the loudness analysis
// fails, or the negative result of the frame pipeline or the copy-out.
int encoder_encode_int32(encoder_params* params, const int32_t* left, const int32_t* right, int n,
                         uint8_t* out, int out_size);
// Feeds silence until every sample is encoded, completes the last frame, computes the loudness
// and clipping figures and appends the ID3 version 1 tag. Returns bytes written or a negative
// code; 0 when there is nothing to flush.
int encoder_flush(encoder_params* params, uint8_t* out, int out_size);
// Rewrites the Xing/Info frame at the start of an already written file; failures are reported on
// the error sink only.
void encoder_update_info_tag(encoder_params* params, FILE* file);
// Bytes already waiting in the bit writer (after initialization: the ID3 version 2 tag and the
// blank Xing/Info frame), which the next encode call hands out before its frames; 0 for an invalid
// handle. A caller sizes its output buffer with it when a large tag might not fit.
int encoder_pending_bytes(const encoder_params* params);

// The routine behind both entries: converts through the mixing matrix with `scale`, then runs the
// frame loop. `left`/`right` point at int16_t or int32_t samples as `type` says; stride is the
// distance between successive samples of one channel.
int encode_samples(encoder_params* params, int n, const void* left, const void* right, uint8_t* out,
                   int out_size, sample_type type, int stride, float scale);
// Turns the loudness result and the peak into the tag's gain and clipping figures.
void finish_gain_values(encoder_state* state);

// Samples per channel in one frame (1152 or 576).
int frame_samples_of(const encoder_state* state);
// Samples per channel the frame buffer must hold before a frame is encoded.
int frame_needed_of(const encoder_state* state);
