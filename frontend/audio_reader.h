// Audio file reader: opens the input (a file, or standard input for "-"), decides what kind of audio
// it holds, parses WAV and AIFF/AIFC headers, tells the encoder the channel count, rate and expected
// length, and delivers blocks of 32-bit samples (frontend/pcm_reader.h).
//
// Use: fill an `input_options` (the option parser does), then
//   sample_source source;
//   if (input_open(&source, params, &options, name) < 0) ...;   // before encoder_init_params
//   int32_t pcm[2][INPUT_FRAME_SAMPLES];
//   while ((n = input_read_frame(&source, params, pcm)) > 0) ...;
//   input_close(&source);
//
// An unreadable or unknown input ends the process with exit code 1 after a clear message on the
// error stream; the MPEG road reports its failures by making input_open return -1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "frontend/mpeg_input.h"

struct encoder_params;

// Samples per channel in one delivered block.
constexpr int INPUT_FRAME_SAMPLES = 1152;

// The expected sample count when the length is unknown.
constexpr uint32_t SAMPLES_UNKNOWN = 0xFFFFFFFFu;

// Input rates outside this range are refused as corrupt headers (Hz).
constexpr int MIN_INPUT_RATE_HZ = 1000;
constexpr int MAX_INPUT_RATE_HZ = 768000;

enum input_type_value : int {
  INPUT_UNKNOWN = 0,   // not chosen yet
  INPUT_RAW = 1,       // headerless PCM
  INPUT_WAV = 2,       // RIFF WAVE
  INPUT_AIFF = 3,      // AIFF or AIFC
  INPUT_MP1 = 4,       // MPEG audio layer I
  INPUT_MP2 = 5,       // MPEG audio layer II
  INPUT_MP3 = 6,       // MPEG audio layer III
  INPUT_MPEG_ANY = 7,  // MPEG audio, layer taken from the first frame found
  INPUT_OGG = 8,       // Ogg Vorbis (refused)
};

// Input options, set by the option parser.
struct input_options {
  int input_type = INPUT_UNKNOWN;
  int raw_bit_width = 16;          // --bitwidth
  int raw_signedness = -1;         // -1 not given, 1 --signed, 0 --unsigned
  int raw_big_endian = 0;          // 0 --little-endian (default), 1 --big-endian
  int swap_bytes_option = 0;       // -x
  int input_rate_override = 0;     // -s, Hz; 0 = take the rate from the header
  int silence_level = 0;           // messages below 10, notes below 9
  int swap_channels = 0;           // --swap-channel
  int mp3_delay_override = 0;      // --decode-mp3delay
  int mp3_delay_override_set = 0;
};

// The queue between reading and delivery: start skip and end hold-back.
struct sample_fifo {
  std::vector<int32_t> left, right;  // size() is the capacity in elements
  int element_size = 4;              // bytes per element
  int count = 0;                     // elements queued
  int skip_remaining = 0;            // samples still to drop from the start of the input
  int hold_back = 0;                 // samples at the end of the queue that are never delivered
};

// Reading state, one instance per run.
struct sample_source {
  input_options options;             // copy taken by input_open; input_type is settled here
  FILE* file = nullptr;              // the open input stream, or stdin
  int from_stdin = 0;                // the input is standard input (never closed)
  int bits_per_sample = 16;
  int swap_bytes = 0;                // per-format byte-order switch, combined with raw_big_endian
  int unsigned_8bit = 1;             // 8-bit samples are unsigned
  int float_samples = 0;             // 32-bit IEEE float samples (WAV format 3)
  int header_known = 0;              // a WAV/AIFF header gave the sample count: stop there
  uint32_t samples_read = 0;         // samples per channel delivered so far
  uint32_t header_samples = SAMPLES_UNKNOWN;      // the header's count, before start/end trimming
  uint32_t mpeg_total_samples = SAMPLES_UNKNOWN;  // sample count reported by the MPEG road
  sample_fifo fifo;
  mpeg_input mpeg;                   // the MPEG road's own state
};

// Opens the input named `name` ("-" = standard input) with the given options; sets the handle's
// expected_samples, input_channels and input_rate_hz. Returns 1 when open, -1 otherwise (the caller
// prints "Can't init infile '%s'\n"). May end the process with exit code 1 (see above).
int input_open(sample_source* source, encoder_params* params, const input_options* options, const char* name);

// Delivers at most INPUT_FRAME_SAMPLES samples per channel: left in pcm[0], right in pcm[1] (zeros
// for mono). Returns the count per channel, 0 at the end, negative after a read error (printed).
int input_read_frame(sample_source* source, encoder_params* params, int32_t pcm[2][INPUT_FRAME_SAMPLES]);

// Closes the input (not standard input), frees the queue and resets the state. Returns 0, or -1
// after printing "Could not close audio input file\n".
int input_close(sample_source* source);

// The input kind suggested by the name's last four characters (".wav", ".aif", ".raw", ".mp3", ...).
int input_type_from_extension(const char* name);

// Opens a PCM input (raw, WAV or AIFF) and parses its header; used by input_open.
FILE* open_pcm_input(sample_source* source, encoder_params* params, const char* name);

// Reads the first four bytes and parses a WAV or AIFF header; returns the input kind found
// (INPUT_UNKNOWN after printing a warning).
int detect_pcm_format(sample_source* source, encoder_params* params);

// Header parsers; the four-byte "RIFF" or "FORM" tag has been read. 1 accepted, 0 refused with a
// message, -1 corrupt.
int read_wave_header(sample_source* source, encoder_params* params);
int read_aiff_header(sample_source* source, encoder_params* params);

// Message helpers gated by the options' silence level: errors and warnings below 10, notes below 9.
void input_error(const sample_source* source, const char* format, ...) __attribute__((format(printf, 2, 3)));
void input_note(const sample_source* source, const char* format, ...) __attribute__((format(printf, 2, 3)));
