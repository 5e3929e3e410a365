// Command-line option parser: turns the options after the destination selector into encoder
// parameters, input options and ID3 tag contents, shows the help screens on request and names the
// input and output files.
#pragma once

#include <cstddef>

#include "frontend/audio_reader.h"

struct encoder_params;

// Capacity of the caller's input and output name buffers, terminator included (1024 characters).
constexpr int NAME_BUFFER_SIZE = 1025;
// Capacity of the --out-dir buffer, terminator included (1023 characters).
constexpr int OUT_DIR_SIZE = 1024;

// Results of parse_options.
constexpr int PARSE_OK = 0;             // the run may go on
constexpr int PARSE_USAGE_ERROR = -1;   // a usage error or the short usage screen; a message was printed
constexpr int PARSE_SCREEN_SHOWN = -2;  // a help, version, licence or list screen was printed

// The front end's input options of the run (input kind, raw PCM layout, rate override, silence
// level, channel swap, MPEG delay override): parse_options writes them, the driver hands them to
// input_open.
input_options& run_input_options();

// Parses argv[1 .. argc-1] (argv[0] is the program name) into the handle, the front end's input
// options (run_input_options) and the ID3 tag. in_path and out_path are buffers of NAME_BUFFER_SIZE bytes; both are
// emptied first. gapless_paths/gapless_count describe an optional list of further input files for
// gapless encoding: gapless_count holds the list's capacity on entry and the number of files taken
// on success; this program passes null for both. Returns PARSE_OK, PARSE_USAGE_ERROR or
// PARSE_SCREEN_SHOWN.
int parse_options(encoder_params* params, int argc, char** argv, char* in_path, char* out_path,
                  char** gapless_paths, int* gapless_count);

// True when text equals name ignoring case (both must end together).
bool option_name_equals(const char* text, const char* name);
// True when the first n characters of text and name are equal ignoring case; a text shorter than n
// characters does not match.
bool option_prefix_equals(const char* text, const char* name, size_t n);

// Where the file-name part of a path starts and where its extension starts (the last "." of the
// file name, unless the name starts with it). Offsets into path; extension == path length when
// there is none.
struct file_name_parts {
  size_t name_start;
  size_t extension_start;
};
file_name_parts split_file_name(const char* path);

// True for the 21 audio extensions the output name replaces (".wav", ".mp3", ... ignoring case);
// extension includes its dot.
bool is_known_audio_extension(const char* extension);

// Builds the output name from the input name: out_dir (or the input's folder) + the input's file
// name without a known audio extension + ".mp3" (".wav" when decode_mode is set). An input that
// already carries the new extension keeps it unless out_dir is given, so the input is never
// overwritten. out_path must hold out_size bytes (NAME_BUFFER_SIZE). Returns 0, or -1 after
// printing "error: output file name too long".
int derive_output_name(const char* out_dir, const char* in_path, int decode_mode, char* out_path,
                       size_t out_size);

// Maps a --resample value (kHz, or Hz from 1000 on) to one of the nine MPEG output rates in Hz;
// prints "Illegal resample frequency: ..." and returns 0 (automatic) for anything else.
int resample_rate_from_text(double value);

// Results of load_album_art.
constexpr int ALBUM_ART_OK = 0;
constexpr int ALBUM_ART_NOT_FOUND = 1;
constexpr int ALBUM_ART_NO_MEMORY = 2;
constexpr int ALBUM_ART_READ_ERROR = 3;
constexpr int ALBUM_ART_UNSUPPORTED = 4;

// Reads the image file whole and hands it to the ID3 tag as album art. Prints the reason for every
// non-zero result on the error stream.
int load_album_art(encoder_params* params, const char* file_name);
