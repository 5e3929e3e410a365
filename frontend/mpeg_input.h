// MPEG audio input: the front end's road through the frame decoder for layer I, II and III files.
//
// The reader (frontend/audio_reader.h) holds one `mpeg_input` inside its `sample_source` and calls
// the functions below when the input kind is one of INPUT_MP1 .. INPUT_MPEG_ANY.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/frame_decoder.h"

struct encoder_params;
struct sample_source;

// State of the MPEG road.
struct mpeg_input {
  frame_decoder* decoder = nullptr;  // owned; created by the header search, freed at the end
  mpeg_stream_info info{};           // stream facts of the first frame (and the latest decode)
  int free_format = 0;               // the first header had bitrate index 0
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

// Skips ID3v2 tags and an "AiD" header at the stream's position, finds the first acceptable frame
// header and lets a new decoder parse the first frame; fills `info`, and *delay and *padding from a
// Xing/Info frame. Returns 0, or -1 at the end of the stream.
int find_first_frame(sample_source* source, FILE* stream, mpeg_stream_info* info, int* delay, int* padding);

// 1 when the four bytes form an acceptable frame header for the input kind; narrows
// source->options.input_type to the layer of the first candidate as a side effect.
int mpeg_header_acceptable(sample_source* source, const unsigned char bytes[4]);

// Decodes the next frame from the stream. Returns samples per channel (> 0), or -1 at the end of
// the stream or on a decoding error (the decoder is then freed).
int decode_next_frame(sample_source* source, FILE* stream, int16_t left[1152], int16_t right[1152]);
