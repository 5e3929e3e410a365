// MPEG audio input: the front end's road through the frame decoder for layer I, II and III files.
//
// The reader (frontend/audio_reader.h) holds one `mpeg_input` inside its `sample_source` and calls
// the functions below when the input kind is one of INPUT_MP1 .. INPUT_MPEG_ANY.
#pragma once

#include <cstdint>
#include <cstdio>

struct encoder_params;
struct sample_source;
struct frame_decoder;

// State of the MPEG road (the decoder instance, the stream facts of the first frame, ...).
struct mpeg_input {
  frame_decoder* decoder = nullptr;  // owned; created by the header search, freed at the end
  // FIXME: the stream facts and the header-search state land with the MPEG road.
};

// Opens `name` ("-" = standard input) and finds the first frame. Sets the handle's input channels,
// input rate and expected samples, sets source->mpeg_total_samples, may narrow
// source->options.input_type to one layer, and stores the encoder delay and padding found in a
// Xing/Info frame in *delay and *padding (the caller starts both at 0; -1 = value above 3000).
// Returns the open stream, or null after printing why.
FILE* open_mpeg_input(sample_source* source, encoder_params* params, const char* name, int* delay,
                      int* padding);

// Decodes the next frame into two arrays of 1152 16-bit samples. Returns samples per channel,
// 0 at the end (arrays zeroed), -1 when the channel count or the sample rate changed.
int read_mpeg_frame(sample_source* source, encoder_params* params, int16_t left[1152], int16_t right[1152]);

// Releases the decoder, if any.
void close_mpeg_input(sample_source* source);
